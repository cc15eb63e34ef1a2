#!/usr/bin/env bash
# picker_test.sh LAUNCHER
#
# Runs the launcher built with the picker fixture page in a virtual X server of its own and a
# private session bus. The page asks for the install folder; the real folder picker opens, is
# cancelled with Escape, and the page hears null while "launcher.json" stays unwritten.
set -euo pipefail

launcher=$1
if [ -z "${MG_PICKER_TEST_INNER:-}" ]; then
  # Xvfb picks a free display number itself, so runs side by side never share a display.
  export MG_PICKER_TEST_INNER=1
  display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
  export DISPLAY=:$(head -1 "$display_file")
  rm -f "$display_file"
  status=0
  dbus-run-session -- "$0" "$@" || status=$?
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  exit "$status"
fi

work=$(mktemp -d)
launcher_pid=
cleanup() {
  if [ -n "$launcher_pid" ]; then kill "$launcher_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/data" "$work/run"
chmod 700 "$work/run"
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
export XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
# Nothing here needs the site; nothing listens on this port.
export MARROWGATE_SITE=http://127.0.0.1:9
# The picker the desktop offers without a portal: GTK's own dialog.
unset GTK_USE_PORTAL

data=$XDG_DATA_HOME/com.quillfen.marrowgate
log=$data/launcher.log
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    failures=$((failures + 1))
    echo "FAILED: $what"
  fi
}
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$(($1 * 10))
  shift
  for _ in $(seq "$limit"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
logged() { [ -f "$log" ] && grep -qF -- "$1" "$log"; }
# The launcher's visible file chooser dialog, by its window role.
picker_window() {
  local w
  for w in $(xdotool search --onlyvisible --class com.quillfen.marrowgate 2>/dev/null); do
    if xprop -id "$w" WM_WINDOW_ROLE 2>/dev/null | grep -q '"GtkFileChooserDialog"'; then
      echo "$w"
      return 0
    fi
  done
  return 1
}
has_picker() { picker_window >/dev/null; }
no_picker() { ! picker_window >/dev/null; }

"$launcher" >"$work/launcher.out" 2>&1 &
launcher_pid=$!

check "the page asks for the folder" wait_for 60 logged "page: picker: opening"
check "the folder picker opens" wait_for 30 has_picker
win=$(picker_window || true)
if [ -n "$win" ]; then
  xdotool windowfocus --sync "$win" 2>/dev/null || xdotool windowfocus "$win" || true
  xdotool key --clearmodifiers Escape
fi
check "cancelling answers null" wait_for 30 logged "page: picker: answer ok null"
check "the picker is gone" wait_for 10 no_picker
check "nothing was saved" [ ! -e "$data/launcher.json" ]
check "the launcher still runs" kill -0 "$launcher_pid"

echo "--- launcher output"
cat "$work/launcher.out"
echo "--- launcher.log"
cat "$log" 2>/dev/null || true
[ "$failures" -eq 0 ]
