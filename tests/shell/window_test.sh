#!/usr/bin/env bash
# window_test.sh SCENARIO LAUNCHER TOOL_DIR SCREEN_DIR
#
# The launcher built with the fixture page, in a virtual X server (Xvfb) and a private session bus,
# against a local stand-in site; the fixture's window_test.js drives the page side. Scenarios:
#   guard  the window keeps the launcher's own page: a navigation by script, a new window, a
#          print request and a link dropped from another program are refused (the site never
#          sees them, no dialog opens), the page stays, still runs commands and still hears
#          events, also after a walk to another page of its own and Back; the bridge is the top
#          document's alone
#   taps   under a window manager: a tap on the drag strip does not start a move, a held press
#          does, a double tap maximises
#   fitted on a 1366x768 screen under a window manager and an XEmbed tray, as on a player's
#          desktop: the window is mapped at its fitted size (1238x691) and not resized after, the
#          page is laid out at that size before it is shown and says the size the window has;
#          screenshots of the first moment and a little later are kept
# Every scenario fails on a critical or a warning of GTK, GDK or GLib on the launcher's output.
# Every wait is on a line in the launcher's log or on the window's state, with generous limits.
set -euo pipefail

scenario=$1 launcher=$2 tools=$3 screens=$4
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/support/x_session.sh
source "$here/../support/x_session.sh"
screen=1920x1080x24
if [ "$scenario" = fitted ]; then screen=1366x768x24; fi
x_session "$screen" "$0" "$@"

# The fixture page picks its part by the home folder's name.
sandbox "window-$scenario"
mkdir -p "$work/site"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
mkdir -p "$screens"

# The stand-in site logs every request it gets.
python3 -m http.server 0 --bind 127.0.0.1 --directory "$work/site" >"$work/site.log" 2>&1 &
pids+=($!)
wait_for 120 grep -q "port" "$work/site.log" || {
  echo "FAILED: the stand-in site starts"
  exit 1
}
port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/site.log" | head -1)
export MARROWGATE_SITE=http://127.0.0.1:$port

log=$XDG_DATA_HOME/com.quillfen.marrowgate/launcher.log
logged() { [ -f "$log" ] && grep -qF -- "fixture: $1" "$log"; }
# The launcher's window; under an XEmbed tray its docked icon is a small window of that name too.
window() {
  local w
  for w in $(xdotool search --onlyvisible --name '^Marrowgate$' 2>/dev/null); do
    if [ "$(xdotool getwindowgeometry --shell "$w" | sed -n 's/^WIDTH=//p')" -ge 200 ]; then
      echo "$w"
      return
    fi
  done
}
origin() { xdotool getwindowgeometry --shell "$(window)" | sed -n 's/^[XY]=//p' | paste -sd ' '; }
size() { xdotool getwindowgeometry --shell "$(window)" | sed -n 's/^\(WIDTH\|HEIGHT\)=//p' | paste -sd x; }
at_origin() { [ "$(origin)" = "$1" ]; }
has_size() { [ "$(size)" = "$1" ]; }
finish() {
  import -window root "$screens/window-$scenario.png" 2>/dev/null || true
  check "no critical or warning of GTK, GDK or GLib" glib_quiet "$work/launcher.out"
  echo "--- launcher output"
  cat "$work/launcher.out" 2>/dev/null || true
  echo "--- launcher.log"
  cat "$log" 2>/dev/null || true
  echo "--- site log"
  cat "$work/site.log"
  echo "$passes passed, $failures failed"
  [ "$failures" -eq 0 ]
  exit
}
fail_now() {
  echo "FAILED: $1"
  failures=$((failures + 1))
  finish
}

if [ "$scenario" = taps ] || [ "$scenario" = fitted ]; then
  metacity --no-composite --sm-disable >"$work/wm.out" 2>&1 &
  pids+=($!)
  wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"; }
  wait_for 60 wm_ready || fail_now "the window manager starts"
fi
if [ "$scenario" = fitted ]; then
  # A desktop's XEmbed tray (no StatusNotifier host on this bus): the tray icon docks there.
  trayer --edge bottom --align right >"$work/tray.out" 2>&1 &
  pids+=($!)
  tray_ready() { [ -n "$(xdotool search --onlyvisible --class trayer 2>/dev/null)" ]; }
  wait_for 60 tray_ready || fail_now "the XEmbed tray starts"
  # Sees the window's map and sizes in the X server's own order.
  "$tools/mg-x11-map-watch" Marrowgate 200 >"$work/map.out" 2>&1 &
  pids+=($!)
  wait_for 60 grep -q ready "$work/map.out" || fail_now "the map watch starts"
fi

"$launcher" >"$work/launcher.out" 2>&1 &
launcher_pid=$!
pids+=("$launcher_pid")

case "$scenario" in
  guard)
    wait_for 90 logged "shown site=$MARROWGATE_SITE" || fail_now "the page shows the window"
    check "frames get no bridge; page scripts never see the channel" \
      wait_for 30 logged "frame bridge=undefined frame channel=undefined page channel=undefined"
    check "the page is still there after a navigation by script" \
      wait_for 60 logged "still here after script navigation; window.open gave null"
    check "the site never saw the navigation or the new window" \
      bash -c "! grep -qE 'GET /(by-script|new-window)' '$work/site.log'"
    check "window.print() comes back" wait_for 60 logged "print came back"
    check "and no print dialog opened" bash -c "[ -z \"\$(xdotool search --name '^Print\$' 2>/dev/null)\" ]"
    check "the page hears an event after the refused navigation" \
      wait_for 60 logged "after refused navigation heard"
    wait_for 30 logged "ready for drop" || fail_now "the page waits for the drop"

    # Drag a link out of another program's window and drop it on the launcher's window.
    read -r x0 y0 < <(origin)
    "$tools/mg-drag-source" "$MARROWGATE_SITE/dropped.html" 20 960 >"$work/drag.out" 2>&1 &
    pids+=($!)
    wait_for 60 grep -q ready "$work/drag.out" || fail_now "the drag source shows its window"
    source_window=$(xdotool search --sync --onlyvisible --name '^drag source$' | head -1)
    xdotool mousemove --sync --window "$source_window" 120 50
    xdotool mousedown 1
    # Small steps first, so that the source sees a drag begin; then across to the page.
    for i in 1 2 3 4 5 6; do xdotool mousemove_relative --sync 4 -4; done
    for i in $(seq 1 12); do
      xdotool mousemove --sync $((20 + 120 + (x0 + 700 - 140) * i / 12)) $((960 + 50 + (y0 + 500 - 1010) * i / 12))
    done
    wait_for 30 logged "a drag came over the page" || true
    check "the drag reached the page" logged "a drag came over the page"
    xdotool mousemove_relative --sync 3 3
    xdotool mouseup 1
    # The page still runs commands: its button answers a real click.
    xdotool mousemove --sync $((x0 + 450)) $((y0 + 360)) click 1
    check "after the drop the page stays and still runs commands" wait_for 60 logged "poked 1"
    check "the site never saw the dropped link" bash -c "! grep -qF 'GET /dropped' '$work/site.log'"
    check "the page hears an event after the drop" wait_for 60 logged "after drop heard"
    check "a walk to the page's own second page comes back" wait_for 60 logged "away"
    check "after Back the page hears events again" wait_for 90 logged "back heard"
    check "no document was restored deaf from a cache" bash -c "! grep -q 'fixture: back restored' '$log'"
    ;;
  taps)
    wait_for 90 logged "shown" || fail_now "the page shows the window"
    wait_for 30 bash -c "[ -n \"\$(xdotool search --onlyvisible --name '^Marrowgate$' 2>/dev/null)\" ]" ||
      fail_now "the window is visible"
    read -r x0 y0 < <(origin)
    start="$x0 $y0"
    strip_x=$((x0 + 600)) strip_y=$((y0 + 24))

    # A tap: press and release at once, as a touchpad does.
    xdotool mousemove --sync "$strip_x" "$strip_y" mousedown 1 mouseup 1
    wait_for 60 logged "press detail=1" || fail_now "the page sees the tap"
    # Were the window stuck to the pointer, it would follow it now and the press on the button
    # would go to the window manager, not the page.
    xdotool mousemove --sync $((x0 + 200)) $((y0 + 200))
    xdotool mousemove --sync $((x0 + 450)) $((y0 + 360)) click 1
    check "after a tap the page gets the next click" wait_for 60 logged "poked 1"
    check "a tap does not move the window" at_origin "$start"

    # A held press moves the window with the pointer.
    xdotool mousemove --sync "$strip_x" "$strip_y" mousedown 1
    wait_for 60 bash -c "[ \$(grep -cF 'fixture: press detail=' '$log') -ge 2 ]" ||
      fail_now "the page sees the held press"
    # The window manager takes the move over once the page's request has come through, which on
    # a busy machine may be well after the press: the pointer keeps moving (while the button is
    # held) until the window follows it, and is released where it should take the window.
    step=0
    drag_on() {
      step=$((step + 1))
      xdotool mousemove --sync $((strip_x + 100 - step % 2)) $((strip_y + 50))
      ! at_origin "$start"
    }
    check "a held press on the strip moves the window" wait_for 60 drag_on
    xdotool mousemove --sync $((strip_x + 101)) $((strip_y + 50))
    xdotool mousemove --sync $((strip_x + 100)) $((strip_y + 50)) mouseup 1
    check "the window goes where the pointer took it" wait_for 30 at_origin "$((x0 + 100)) $((y0 + 50))"

    # Two quick taps maximise. The held press above must not count as the first of them: the
    # taps come more than a double press's interval (400 ms) after it.
    sleep 1
    read -r x1 y1 < <(origin)
    xdotool mousemove --sync $((x1 + 600)) $((y1 + 24)) click --repeat 2 --delay 120 1
    check "a double tap maximises the window" wait_for 30 has_size 1920x1080
    ;;
  fitted)
    wait_for 120 grep -q "^mapped" "$work/map.out" || fail_now "the window is mapped"
    import -window root "$screens/window-fitted-first.png" 2>/dev/null || true
    wait_for 90 logged "shown" || fail_now "the page shows the window"
    wait_for 30 bash -c "[ -n \"\$(xdotool search --onlyvisible --name '^Marrowgate$' 2>/dev/null)\" ]" ||
      fail_now "the window is visible"
    import -window root "$screens/window-fitted-shown.png" 2>/dev/null || true
    cat "$work/map.out"
    check "the window is mapped at its fitted size" grep -qx "mapped 1238x691" "$work/map.out"
    check "and keeps that size" bash -c "! grep -q '^configured' '$work/map.out'"
    check "the window is 1238x691" has_size 1238x691
    check "and centred" at_origin "64 38"
    check "the page is laid out at the window's size before it is shown" \
      grep -qE "fixture: before show visible=(true|false) inner=1238x691" "$log"
    check "the page says the size the window has" logged "shown $(size)"
    ;;
  *)
    echo "unknown scenario $scenario"
    exit 2
    ;;
esac
finish
