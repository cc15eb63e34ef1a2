#!/usr/bin/env bash
# install_test.sh LAUNCHER DEMO_SITE RELEASE_TREE SCREEN_DIR
#
# The real launcher (its own page, built to trust the demo release key) in a virtual X server and a
# private session bus, against the local demo site, with private data folders. A player's road:
# the window shows the page; the demo account signs in by typing into the page's own inputs; the
# play button installs the demo release; the install ends with the state file written, the files
# equal to the release tree, and the page saying it is ready. Screenshots of each step are kept in
# SCREEN_DIR.
#
# The page is read through the accessibility bus (page_probe.py): where its inputs and buttons are
# on the screen and what its labels say. Every click and key press goes through the X server.
set -euo pipefail

launcher=$1 site=$2 tree=$3 screens=$4
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/support/x_session.sh
source "$here/../support/x_session.sh"
# shellcheck source=scripts/demo_site.sh
source "$here/../../scripts/demo_site.sh"
x_session 1920x1080x24 "$0" "$@"

sandbox home
# The page picks its language from the locale when none is stored; the checks read English words.
export LANG=C.UTF-8 LANGUAGE=en
unset LC_ALL LC_MESSAGES
# No GPU in the virtual display; the web view's accessibility tree must be published.
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=0
mkdir -p "$screens"
rm -f "$screens"/*.png

start_demo_site "$site" "$work" || {
  echo "FAILED: the demo site starts"
  exit 1
}
pids+=("$site_pid")
echo "demo site at $MARROWGATE_SITE"

data=$XDG_DATA_HOME/com.quillfen.marrowgate
log=$data/launcher.log
game=$data/game
# shellcheck source=tests/program/page_actions.sh
source "$here/page_actions.sh"
shot() { import -window root "$screens/$1.png" || echo "note: no screenshot $1"; }
# The bottom bar's words are not in the accessibility tree (their box has no size), so the ready
# state is read from the screen: the page draws a full bar and the check mark beside the version
# only when the installed game is the latest release, the same moment it writes "100% READY".
# Positions are the page's design pixels; the window is at the design size, so one design pixel
# is one screen pixel from the window's corner.
window_origin() {
  local win
  win=$(xdotool search --onlyvisible --name '^Marrowgate$' | head -1)
  xdotool getwindowgeometry --shell "$win" | sed -n 's/^[XY]=//p' | paste -sd ' '
}
window_size() {
  xdotool getwindowgeometry "$(xdotool search --onlyvisible --name '^Marrowgate$' | head -1)" |
    sed -n 's/.*Geometry: //p'
}
measure() {  # measure SHOT X Y W H FX: FX over the region at design pixels X,Y of size WxH
  local x0 y0
  read -r x0 y0 < <(window_origin)
  convert "$1" -crop "$4x$5+$((x0 + $2))+$((y0 + $3))" +repage -format "%[fx:$6]" info:
}
ready_marks() {  # ready_marks SHOT
  # The far end of the bar carries the ember fill, not the dark trough.
  [ "$(measure "$1" 760 670 20 11 'mean.r > 0.5 && mean.r > 2 * mean.b')" = 1 ] &&
    # Some pixels of the green check mark (embers drifting by are orange, never green).
    [ "$(convert "$1" -crop "$(mark_box)" +repage -fx 'g > 0.5 && g > 1.2 * r' -format '%[fx:mean > 0.03]' info:)" = 1 ]
}
mark_box() {
  local x0 y0
  read -r x0 y0 < <(window_origin)
  echo "26x23+$((x0 + 276))+$((y0 + 701))"
}
not_ready() { [ -s "$1" ] && ! ready_marks "$1"; }
ready_on_screen() {
  # Uncompressed: writing a PNG of the whole screen takes a busy machine many seconds.
  import -window root "$work/now.ppm" 2>/dev/null && ready_marks "$work/now.ppm" 2>/dev/null
}
fail_now() {
  echo "FAILED: $1"
  finish 1
}
finish() {
  echo "--- launcher output"
  cat "$work/launcher.out" 2>/dev/null || true
  echo "--- launcher.log"
  cat "$log" 2>/dev/null || true
  echo "$passes passed, $((failures + ${1:-0})) failed"
  [ "$failures" -eq 0 ] && [ "${1:-0}" -eq 0 ]
  exit
}

"$launcher" >"$work/launcher.out" 2>&1 &
launcher_pid=$!
pids+=("$launcher_pid")

# Start: the page is up, asks for an account and has heard the site.
wait_for 240 shows login-account || fail_now "the page shows its sign-in inputs"
design_size() { [ "$(window_size 2>/dev/null)" = 1376x768 ]; }
check "the window is at the page's design size" wait_for 60 design_size
check "the play button asks to log in" wait_for 120 says play "LOG IN"
check "the realm line comes from the site" wait_for 120 says realm-state "● Realm online · 42 players"
shot 1-started

# Sign in as a player would: click each field, type, press the sign-in button.
check "the account field takes what is typed" type_into login-account demo demo
check "the password field takes what is typed, hidden" type_into login-password demo "••••"
click login-go || fail_now "the sign-in button is on the screen"
check "the sign-in view goes away" wait_for 120 hidden login-account
check "the play button offers the install" wait_for 120 says play INSTALL
check "the friends list comes from the site" wait_for 120 holds friends-list Morwen
check "the login token is kept" grep -q '"token"' "$data/launcher.json"
check "the token file is for its owner only" [ "$(stat -c %a "$data/launcher.json")" = 600 ]
shot 2-signed-in
check "the signed-in screen shows no ready state yet" not_ready "$screens/2-signed-in.png"

# Install with the play button.
click play || fail_now "the play button is on the screen"
installed() {
  [ -f "$game/.marrowgate/state.json" ] && diff -r --exclude=.marrowgate "$tree" "$game" >/dev/null
}
# The run ends either way; a refused or failed one says so in the log and stops the wait.
install_ended() { [ -f "$game/.marrowgate/state.json" ] || grep -q "update failed" "$log"; }
wait_for 600 install_ended || true
check "the install state is written" test -f "$game/.marrowgate/state.json"
check "the run logged no failure" bash -c "! grep 'update failed' '$log'"
check "the installed files are the demo release" wait_for 60 installed
check "the page shows the ready state (full bar, check mark)" wait_for 300 ready_on_screen
check "the play button offers to play" wait_for 120 says play PLAY
shot 3-installed
check "the token is never logged" bash -c "! grep -q demo-token '$log'"
check "the launcher still runs" kill -0 "$launcher_pid"
check "no critical or warning of GTK, GDK or GLib" glib_quiet "$work/launcher.out"
echo "--- install state"
cat "$game/.marrowgate/state.json" || true
echo
finish 0
