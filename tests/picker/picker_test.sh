#!/usr/bin/env bash
# picker_test.sh LAUNCHER
#
# Runs the launcher built with the picker fixture page in a virtual X server of its own and a
# private session bus. The page asks for the install folder; the real folder picker opens, is
# cancelled with Escape, and the page hears null while "launcher.json" stays unwritten. The picker
# has no title of its own and shows the application's name.
set -euo pipefail

launcher=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/support/x_session.sh
source "$here/../support/x_session.sh"
x_session 1920x1080x24 "$0" "$@"

sandbox home
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
# Nothing here needs the site; nothing listens on this port.
export MARROWGATE_SITE=http://127.0.0.1:9
# The picker the desktop offers without a portal: GTK's own dialog.
unset GTK_USE_PORTAL

data=$XDG_DATA_HOME/com.quillfen.marrowgate
log=$data/launcher.log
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
pids+=("$launcher_pid")

check "the page asks for the folder" wait_for 180 logged "page: picker: opening"
check "the folder picker opens" wait_for 120 has_picker
check "its title is the application's name" bash -c "[ \"\$(xdotool getwindowname $(picker_window))\" = Marrowgate ]"
# Escape once the dialog has the keyboard focus, again if a busy machine let the key go astray
# before the dialog was ready for it.
cancel() {
  local win
  if win=$(picker_window); then
    xdotool windowfocus --sync "$win" 2>/dev/null || xdotool windowfocus "$win" 2>/dev/null || true
    xdotool key --clearmodifiers Escape
  fi
  wait_for 10 logged "page: picker: answer ok null"
}
check "cancelling answers null" wait_for 180 cancel
check "the picker is gone" wait_for 60 no_picker
check "nothing was saved" [ ! -e "$data/launcher.json" ]
check "the launcher still runs" kill -0 "$launcher_pid"
check "no critical or warning of GTK, GDK or GLib" glib_quiet "$work/launcher.out"

echo "--- launcher output"
cat "$work/launcher.out"
echo "--- launcher.log"
cat "$log" 2>/dev/null || true
[ "$failures" -eq 0 ]
