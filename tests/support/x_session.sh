# shellcheck shell=bash
# Sourced by the window tests (bash): a virtual X server and a private session bus per test, and
# the waits and checks those tests share.
#
#   x_session SCREEN "$0" "$@"
#       Outside the session: starts Xvfb with one screen of SCREEN (e.g. 1920x1080x24) on a display
#       number of the server's own choosing (tests run side by side), picks the launcher's realm
#       bridge a range of UDP ports of its own (MG_BRIDGE_FIRST_PORT, which the test builds of the
#       launcher and the demo game read), runs the calling script again with the same arguments
#       inside a private session bus (dbus-run-session, which also gives it its own accessibility
#       bus) with a runtime folder of its own, stops the server and exits with the script's status.
#       Inside the session (the second run): returns at once.
#   free_udp_range COUNT
#       Prints the first of COUNT consecutive loopback UDP ports that were all free a moment ago.
#   sandbox [HOME_NAME]
#       Makes the test's private folder $work and points HOME ($work/HOME_NAME, default "home") and
#       the XDG folders (data, runtime, config, cache) into it. On exit the processes listed in
#       $pids are stopped and waited for, then $work is removed; a script with more to do first
#       defines before_cleanup.
#   wait_for SECONDS COMMAND...
#       Runs COMMAND until it succeeds; fails once SECONDS have passed. The limit counts wall
#       time, not tries, so a command that is slow on a busy machine does not shorten the wait.
#   glib_quiet FILE
#       Fails, printing them, when FILE (a program's standard error) holds a critical or a warning
#       logged through GLib: GTK's, GDK's, GLib's own or any library's on top of them.
#   check DESCRIPTION COMMAND...
#       Runs COMMAND and prints "ok: DESCRIPTION" or "FAILED: DESCRIPTION" with the seconds since
#       the session started, counting both in $passes and $failures.
#
# Limits in these tests are for a machine whose every core is busy with other work: a step that
# takes a second on a quiet machine may take thirty on a loaded one. Nothing waits on a fixed sleep
# where an event (a window mapped, a log line, a file, the page's state) can be waited on instead.

x_session() {
  local screen=$1
  shift
  if [ -n "${MG_X_SESSION_INNER:-}" ]; then return 0; fi
  export MG_X_SESSION_INNER=1
  if ! MG_BRIDGE_FIRST_PORT=$(free_udp_range 30); then
    echo "FAILED: no free range of 30 UDP ports for the bridge"
    exit 1
  fi
  export MG_BRIDGE_FIRST_PORT
  local display_file xvfb_log xvfb_pid runtime_dir status=0
  display_file=$(mktemp)
  xvfb_log=$(mktemp)
  runtime_dir=$(mktemp -d)
  # Xvfb writes the display number once it accepts clients.
  Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$display_file" 2>"$xvfb_log" &
  xvfb_pid=$!
  if ! wait_for 120 test -s "$display_file"; then
    echo "FAILED: the virtual X server did not start"
    status=1
  else
    DISPLAY=:$(head -1 "$display_file")
    export DISPLAY
    # A client must be able to open it before the test starts any.
    if ! wait_for 120 display_answers; then
      echo "FAILED: the virtual X server on $DISPLAY does not answer"
      status=1
    else
      # The accessibility bus, which the session bus starts on demand, names its socket after the
      # display number alone, in the runtime folder (else ~/.cache). A session still ending once
      # its display number has gone to the next test removes that test's socket with its own:
      # each session's services get a runtime folder of their own (sandbox gives the test's own
      # programs another).
      XDG_RUNTIME_DIR=$runtime_dir dbus-run-session -- "$@" || status=$?
    fi
  fi
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  # What the server said, for a test that failed.
  if [ "$status" -ne 0 ] && [ -s "$xvfb_log" ]; then
    echo "--- Xvfb (${DISPLAY:-no display})"
    cat "$xvfb_log"
  fi
  rm -f "$display_file" "$xvfb_log"
  rm -rf "$runtime_dir"
  exit "$status"
}

sandbox() {
  local home_name=${1:-home}
  work=$(mktemp -d)
  pids=()
  trap sandbox_cleanup EXIT
  mkdir -p "$work/$home_name" "$work/data" "$work/run"
  chmod 700 "$work/run"
  export HOME=$work/$home_name XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
  export XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
}

sandbox_cleanup() {
  if declare -F before_cleanup >/dev/null; then before_cleanup; fi
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # WebKit's helper processes are not the script's children: one may outlive a stopped launcher
  # for a moment and still write the page's storage into $work as it goes.
  wait_for 60 rm -rf "$work" 2>/dev/null || rm -rf "$work"
}

# Picked at random and bound as a whole once, to see that it is free. The ports lie below those the
# C++ tests pick (tests/support/udp_ports.hpp), which lie below the system's ephemeral range, so
# neither a test beside this one nor a socket bound to port 0 lands in them before the launcher
# binds them.
free_udp_range() {
  python3 - "$1" <<'PY'
import random
import socket
import sys

count = int(sys.argv[1])
with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
    ephemeral_low = int(f.read().split()[0])
low = max(1024, ephemeral_low - 24000)
high = max(low, ephemeral_low - 12000 - count)
for _ in range(100):
    first = random.randint(low, high)
    held = []
    try:
        for port in range(first, first + count):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            held.append(s)
            s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        for s in held:
            s.close()
    print(first)
    sys.exit(0)
sys.exit(1)
PY
}

display_answers() { xdotool getdisplaygeometry >/dev/null 2>&1; }

wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

passes=0
failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    passes=$((passes + 1))
    echo "ok: $what [${SECONDS} s]"
  else
    failures=$((failures + 1))
    echo "FAILED: $what [${SECONDS} s]"
  fi
}

glib_quiet() {
  ! grep -E '(CRITICAL|WARNING) \*\*' "$1"
}
