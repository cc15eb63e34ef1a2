#!/usr/bin/env bash
# program_test.sh SCENARIO LAUNCHER TOOL_DIR SCREEN_DIR
#
# Runs the launcher built with the fixture page in a virtual X server (Xvfb) and a private session bus,
# against a local stand-in site and a private data folder, and checks one scenario:
#   starts_and_talks  the window appears fitted and centred; the page calls commands, is judged
#                     by the permissions and hears an event; a screenshot is kept
#   second_start      a second start exits 0, writes nothing and shows the hidden window
#   fallback          a page that never shows the window gets it shown after 4 s, logged once
#   close_ends        closing the window while no game runs ends the process with status 0
#   setup_fails       a data folder that cannot be created ends the process with status 101
#   scaled            on a 2560x1440 screen at scale 2 the window is fitted to 1161x648 logical
#                     pixels and centred
#   tray              the tray item carries its title, icon and menu; "Marrowgate" shows the
#                     window, "Sair / Quit" ends the process with status 0
#   late_answer       a command that the site answers after 15 s (longer than the engine keeps an
#                     idle script context) gets its answer, and the launcher still runs and
#                     answers 30 s later; an AddressSanitizer build reports nothing
#   stress            about a minute of calls of every kind from several callers at once (group
#                     commands, the launcher's inline and task commands, large unique answers
#                     from the main thread and from the core's threads, refusals), with two quiet
#                     spells of over 10 s while a late call is open, under MALLOC_PERTURB_: the
#                     launcher still runs and every call got its own answer
# Every scenario fails on a critical or a warning of GTK, GDK or GLib on the launcher's output.
set -euo pipefail

scenario=$1 launcher=$2 tools=$3 screens=$4
xclose=$tools/mg-x11-close
tray_host=$tools/mg-fake-tray-host
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/support/x_session.sh
source "$here/../support/x_session.sh"
screen=1920x1080x24
if [ "$scenario" = scaled ]; then screen=2560x1440x24; fi
x_session "$screen" "$0" "$@"

# The fixture page picks its part by the home folder's name.
home_name=home
case "$scenario" in
  fallback) home_name=stay-hidden ;;
  # A window hidden at a known moment: the fallback shows it, the page hides it again.
  second_start | tray) home_name=stay-hidden-hide-again ;;
  late_answer) home_name=late-answer ;;
  stress) home_name=stress ;;
esac
sandbox "$home_name"
mkdir -p "$work/site"
if [ "$scenario" = setup_fails ]; then
  # A file where the data folder's parent should be: the folder cannot be created.
  touch "$work/not-a-folder"
  export XDG_DATA_HOME=$work/not-a-folder
fi
# No GPU in the virtual display.
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
if [ "$scenario" = scaled ]; then export GDK_SCALE=2; fi

# The stand-in game site; only late_answer and stress need answers from it.
if [ "$scenario" = late_answer ] || [ "$scenario" = stress ]; then
  "$here/tools/slow_site.py" 15 >"$work/site.log" 2>&1 &
else
  python3 -m http.server 0 --bind 127.0.0.1 --directory "$work/site" >"$work/site.log" 2>&1 &
fi
pids+=($!)
wait_for 120 grep -q "port" "$work/site.log"
port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/site.log" | head -1)
export MARROWGATE_SITE=http://127.0.0.1:$port

log=$XDG_DATA_HOME/com.quillfen.marrowgate/launcher.log
logged() { [ -f "$log" ] && grep -qF -- "$1" "$log"; }
count_logged() { grep -cF -- "$1" "$log" 2>/dev/null || true; }
window() { xdotool search --name '^Marrowgate$' 2>/dev/null | head -1; }
visible_window() { xdotool search --onlyvisible --name '^Marrowgate$' 2>/dev/null | head -1; }
has_window() { [ -n "$(window)" ]; }
has_visible_window() { [ -n "$(visible_window)" ]; }

not_visible() { [ -z "$(visible_window)" ]; }
ended() { ! kill -0 "$launcher_pid" 2>/dev/null; }
position_is() {  # position_is WINDOW X Y
  xdotool getwindowgeometry "$1" | grep -q "Position: $2,$3 "
}

if [ "$scenario" = tray ]; then
  # The desktop's tray must be there before the launcher looks for it.
  "$tray_host" serve "$work/tray.item" >"$work/tray.out" 2>&1 &
  pids+=($!)
  wait_for 120 grep -q ready "$work/tray.out"
fi

# Memory the launcher frees is overwritten at once, so that a use after free shows soon.
if [ "$scenario" = stress ]; then export MALLOC_PERTURB_=165; fi

started=$SECONDS
"$launcher" >"$work/launcher.out" 2>&1 &
launcher_pid=$!
pids+=("$launcher_pid")

case "$scenario" in
  starts_and_talks)
    check "the page shows the window" wait_for 180 logged "visible-after=true"
    check "the module imports its word table" logged "fixture: words ember"
    check "an inline script outside the policy hashes does not run" logged "fixture: inline script blocked"
    check "the page hears the event it emitted" logged 'fixture: event fixture-ping {"n":1,"text":"ä→"}'
    check "app group answers" logged 'fixture: app name ok "Marrowgate"'
    check "path group answers" logged 'fixture: path join ok "/a/c"'
    check "opener is refused" logged "fixture: opener refused Command hearth:opener|open_url not allowed by ACL"
    check "an ungranted window command is refused" logged "fixture: set_title refused Command hearth:window|set_title not allowed by ACL"
    check "letter case counts" logged "fixture: case refused Command hearth:window|IS_VISIBLE not allowed by ACL"
    check "a trailing blank counts" logged "fixture: blank refused Command hearth:window|is_visible  not allowed by ACL"
    check "a granted command the shell does not carry names itself" logged "fixture: tray refused Command hearth:tray|new is not available in this launcher"
    check "an unknown launcher command is not found" logged "fixture: unknown refused Command no_such_command not found"
    wait_for 60 has_visible_window || true
    win=$(visible_window)
    geometry=$(xdotool getwindowgeometry "$win")
    echo "$geometry"
    check "the window is 1376x768 on a 1920x1080 screen" grep -q "Geometry: 1376x768" <<<"$geometry"
    check "the window is centred" grep -q "Position: 272,156" <<<"$geometry"
    grep -F "fixture: animation frame" "$log" || true
    mkdir -p "$screens"
    import -window root "$screens/starts_and_talks.png" || echo "note: no screenshot"
    # A primary press on the drag strip (the fixture's top bar) moves the window with the pointer.
    # The move starts once the page has asked for it, so the pointer keeps moving to its end
    # point until the window has followed it there.
    read -r x0 y0 < <(xdotool getwindowgeometry "$win" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p')
    xdotool mousemove --sync $((x0 + 300)) $((y0 + 24))
    xdotool mousedown 1
    drag_on() {
      xdotool mousemove --sync $((x0 + 350)) $((y0 + 44))
      xdotool mousemove --sync $((x0 + 400)) $((y0 + 74))
      position_is "$win" $((x0 + 100)) $((y0 + 50))
    }
    check "dragging the strip moves the window" wait_for 60 drag_on
    xdotool mouseup 1
    # Whichever came first, the page or the 4 s fallback, the window is shown once and the
    # fallback speaks only when it had to show it. Nothing marks the fallback's silent end, so
    # this waits until well past its moment.
    while [ $((SECONDS - started)) -lt 12 ]; do sleep 1; done
    if logged "visible-before=false"; then
      check "no fallback line when the page showed the window" [ "$(count_logged 'page never showed')" -eq 0 ]
    else
      check "the fallback showed the window first, logged once" [ "$(count_logged 'page never showed the window; showing it')" -eq 1 ]
    fi
    ;;
  second_start)
    check "the window exists" wait_for 180 has_window
    check "the page hides the window the fallback showed" wait_for 180 logged "fixture: hidden again visible=false"
    check "the window is hidden" wait_for 60 not_visible
    mkdir -p "$work/second"
    status=0
    XDG_DATA_HOME=$work/second HOME=$work/second timeout 300 "$launcher" >"$work/second.out" 2>&1 || status=$?
    check "the second start exits 0" [ "$status" -eq 0 ]
    check "the second start writes nothing" bash -c "[ -z \"\$(ls -A '$work/second')\" ] && [ ! -s '$work/second.out' ]"
    cat "$work/second.out"
    check "the running window is shown" wait_for 60 has_visible_window
    check "the first instance still runs" kill -0 "$launcher_pid"
    ;;
  fallback)
    check "the page decided to stay hidden" wait_for 180 logged "fixture: staying hidden"
    check "the fallback shows the window and logs it" wait_for 120 logged "page never showed the window; showing it"
    check "the window is visible" wait_for 60 has_visible_window
    # The fallback runs once; a second line would come within its period, long past by now.
    while [ $((SECONDS - started)) -lt 12 ]; do sleep 1; done
    check "the fallback line is written once" [ "$(count_logged 'page never showed the window; showing it')" -eq 1 ]
    ;;
  close_ends)
    check "the page shows the window" wait_for 180 logged "fixture: shown"
    wait_for 60 has_visible_window || true
    "$xclose" "$(visible_window)"
    check "the process ends" wait_for 120 ended
    status=0
    wait "$launcher_pid" || status=$?
    check "with status 0" [ "$status" -eq 0 ]
    ;;
  setup_fails)
    check "the process ends" wait_for 180 ended
    status=0
    wait "$launcher_pid" || status=$?
    check "with status 101" [ "$status" -eq 101 ]
    check "saying why" grep -q "error while setting up the application: cannot create" "$work/launcher.out"
    ;;
  scaled)
    check "the page shows the window" wait_for 180 logged "visible-after=true"
    wait_for 60 has_visible_window || true
    geometry=$(xdotool getwindowgeometry "$(visible_window)")
    echo "$geometry"
    check "the window is 1161x648 logical pixels" grep -q "Geometry: 2322x1296" <<<"$geometry"
    check "the window is centred" grep -q "Position: 118,72" <<<"$geometry"
    ;;
  tray)
    check "the tray item registers" wait_for 180 test -s "$work/tray.item"
    "$tray_host" show "$work/tray.item" >"$work/tray.show" || true
    cat "$work/tray.show"
    check "its title is Marrowgate" grep -qx "Title=Marrowgate" "$work/tray.show"
    check "its menu is Marrowgate, then Sair / Quit" \
      bash -c "[ \"\$(grep '^item=' '$work/tray.show')\" = \$'item=Marrowgate\\nitem=Sair / Quit' ]"
    icon=$XDG_RUNTIME_DIR/com.quillfen.marrowgate/com.quillfen.marrowgate-tray.png
    check "its icon is the 32x32 window icon" bash -c "[ \"\$(identify -format '%m %wx%h' '$icon')\" = 'PNG 32x32' ]"
    check "it names that icon" grep -qx "IconName=com.quillfen.marrowgate-tray" "$work/tray.show"
    check "the page hides the window the fallback showed" wait_for 180 logged "fixture: hidden again visible=false"
    check "the window is hidden" wait_for 60 not_visible
    "$tray_host" click "$work/tray.item" "Marrowgate"
    check "\"Marrowgate\" shows the hidden window" wait_for 60 has_visible_window
    check "the launcher still runs after \"Marrowgate\"" kill -0 "$launcher_pid"
    "$tray_host" click "$work/tray.item" "Sair / Quit"
    check "\"Sair / Quit\" ends the process" wait_for 120 ended
    status=0
    wait "$launcher_pid" || status=$?
    check "with status 0" [ "$status" -eq 0 ]
    ;;
  late_answer)
    check "the page asks for the status" wait_for 180 logged "fixture: asking for the status"
    check "the site's late status reaches the page" \
      wait_for 120 logged 'fixture: status ok {"online":true,"players":7}'
    # The log's seconds: the answer came after the site's delay, not early from somewhere else.
    asked=$(grep -F "fixture: asking for the status" "$log" | cut -d' ' -f1 || true)
    answered=$(grep -F "fixture: status ok" "$log" | cut -d' ' -f1 || true)
    check "it came $((answered - asked)) s after the call" [ $((answered - asked)) -ge 14 ]
    check "30 s later the launcher still answers" \
      wait_for 240 logged 'fixture: 30 s later app name ok "Marrowgate"'
    check "and still runs" kill -0 "$launcher_pid"
    check "without a sanitizer report" \
      bash -c "! grep -qE 'AddressSanitizer|LeakSanitizer|runtime error:' '$work/launcher.out'"
    ;;
  stress)
    check "the page begins" wait_for 180 logged "fixture: stress begins"
    # Each step is about 25 s on a quiet machine; a dead launcher ends the wait at once.
    stress_step() { logged "$1" || ended; }
    for step in "burst 1" "burst 2" "burst 3" "done"; do
      wait_for 600 stress_step "fixture: stress $step " || true
      check "the stress run reaches $step" logged "fixture: stress $step "
      grep -F "fixture: stress $step " "$log" || true
    done
    check "the launcher still runs" kill -0 "$launcher_pid"
    tally=$(grep -F "fixture: stress done " "$log" | sed -n 's/.*made=\([0-9]*\) answered=\([0-9]*\) wrong=\([0-9]*\).*/\1 \2 \3/p' || true)
    read -r made answered wrong <<<"${tally:-0 -1 -1}"
    check "every one of the $made calls was answered ($answered)" [ "$made" -eq "$answered" ]
    check "every answer was the call's own ($wrong wrong)" [ "$wrong" -eq 0 ]
    check "many calls were made" [ "$made" -ge 300 ]
    ;;
  *)
    echo "unknown scenario $scenario"
    exit 2
    ;;
esac

check "no critical or warning of GTK, GDK or GLib" glib_quiet "$work/launcher.out"
if [ "$scenario" = second_start ]; then
  check "none from the second start either" glib_quiet "$work/second.out"
fi
echo "--- launcher output"
cat "$work/launcher.out"
echo "--- launcher.log"
cat "$log" 2>/dev/null || true
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
