#!/usr/bin/env bash
# quit_while_playing_test.sh LAUNCHER DEMO_SITE TRAY_HOST
#
# The real launcher (its own page, built to trust the demo release key) in a virtual X server and a
# private session bus, against the local demo site, with private data folders and a stand-in for
# the desktop's tray. A player signs in, installs the demo release, plays it, and while the game
# still runs (and its realm traffic goes through the bridge) quits from the tray: the launcher ends
# at once with status 0 and says nothing of a fault; the game goes on until it ends by itself.
#
# Freed memory is filled with a pattern (MALLOC_PERTURB_), so that a part of the launcher torn
# down out of order is more likely to show than to pass unnoticed; an AddressSanitizer build of
# the launcher reports it on its standard error, which is checked too.
set -euo pipefail

launcher=$1 site=$2 tray_host=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/support/x_session.sh
source "$here/../support/x_session.sh"
# shellcheck source=scripts/demo_site.sh
source "$here/../../scripts/demo_site.sh"
x_session 1920x1080x24 "$0" "$@"

sandbox home
# The game outlives the launcher by design; it is let go here if a check failed before.
before_cleanup() { touch "$work/game-may-end" 2>/dev/null || true; }
export LANG=C.UTF-8 LANGUAGE=en
unset LC_ALL LC_MESSAGES
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=0
# The demo game stays in the game until this file exists (the launcher gives it no such option).
export MG_DEMO_GAME_STAY_UNTIL=$work/game-may-end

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
logged() { grep -qE "$1" "$log"; }
game_runs() { pgrep -f "^$game/marrowgate.x86_64" >/dev/null; }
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

# The desktop's tray must be there before the launcher looks for it.
"$tray_host" serve "$work/tray.item" >"$work/tray.out" 2>&1 &
pids+=($!)
wait_for 120 grep -q ready "$work/tray.out" || fail_now "the stand-in tray is up"

MALLOC_PERTURB_=165 "$launcher" >"$work/launcher.out" 2>&1 &
launcher_pid=$!
pids+=("$launcher_pid")

wait_for 240 shows login-account || fail_now "the page shows its sign-in inputs"
check "the tray item registers" wait_for 120 test -s "$work/tray.item"
type_into login-account demo demo || fail_now "the account field takes what is typed"
type_into login-password demo "••••" || fail_now "the password field takes what is typed"
click login-go
wait_for 120 hidden login-account || fail_now "the player is signed in"
wait_for 120 says play INSTALL || fail_now "the play button offers the install"
click play
wait_for 600 says play PLAY || fail_now "the demo release installs and the button offers to play"

click play
check "the game starts" wait_for 120 logged " game 0\.1\.0 started as demo$"
# On the test's own range of ports (x_session), where the demo game sends too.
check "its realm traffic goes through the bridge" \
  wait_for 120 logged " bridge $MG_BRIDGE_FIRST_PORT connected$"
check "the game is running when the player quits" game_runs

"$tray_host" click "$work/tray.item" "Sair / Quit"
quit_at=$SECONDS
check "\"Sair / Quit\" ends the launcher" wait_for 30 bash -c "! kill -0 $launcher_pid 2>/dev/null"
echo "the launcher ended $((SECONDS - quit_at)) s after the quit"
check "promptly" [ $((SECONDS - quit_at)) -le 10 ]
status=0
wait "$launcher_pid" || status=$?
check "with status 0" [ "$status" -eq 0 ]
check "without a sanitizer report" bash -c "! grep -qE 'AddressSanitizer|LeakSanitizer|runtime error:' '$work/launcher.out'"
check "no critical or warning of GTK, GDK or GLib" glib_quiet "$work/launcher.out"

# The launcher does not take the game with it; the game ends on its own, unharmed.
check "the game still runs after the launcher" game_runs
touch "$work/game-may-end"
check "and then ends by itself" wait_for 30 bash -c "! pgrep -f '^$game/marrowgate.x86_64' >/dev/null"
finish 0
