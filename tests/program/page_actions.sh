# shellcheck shell=bash
# Sourced by the whole-program tests after tests/support/x_session.sh: the page's elements by their
# ids, read through the accessibility bus (page_probe.py), and a player's clicks and typing through
# the X server. Needs $here (the folder of page_probe.py).

probe() { timeout 120 /usr/bin/python3 "$here/page_probe.py" "$@" 2>/dev/null; }
says() { [ "$(probe text "$1")" = "$2" ]; }  # says ID TEXT
shows() { probe center "$1" >/dev/null; }
focused() { probe focused "$1"; }
hidden() { ! shows "$1"; }
holds() { probe holds "$1" "$2"; }  # holds ID TEXT: TEXT is somewhere in it
click() {  # click ID: a real pointer click on the element's centre, once it is on the screen
  local at x y
  at=$(wait_for 120 probe center "$1") || return 1
  read -r x y <<<"$at"
  xdotool mousemove --sync "$x" "$y" click 1
}
type_into() {  # type_into ID TEXT SHOWN: click, type once the field has the focus, until it shows SHOWN
  # The web view takes pointer and key events on separate paths: keys typed before the click has
  # moved the focus, or a click sent while keys are still on their way, puts letters in the wrong
  # field. What the field holds is read back; keys lost on the way mean clearing it and typing
  # again.
  local try
  for try in 1 2 3 4 5; do
    if click "$1" && wait_for 120 focused "$1"; then
      xdotool key --clearmodifiers ctrl+a BackSpace
      xdotool type --delay 60 "$2"
      if wait_for 60 says "$1" "$3"; then return 0; fi
    fi
    echo "note: $1 holds \"$(probe text "$1" || true)\" after typing (try $try)"
  done
  return 1
}
