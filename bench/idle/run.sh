#!/usr/bin/env bash
# The launcher's CPU while its window is visible and idle: the page's ember animation runs for as
# long as the window shows, so this is what an open launcher costs the player's machine.
#
# Runs the launcher in a virtual X server (Xvfb, no GPU driver: any GL is Mesa's software
# renderer) against the local demo site, waits until the window shows and the page has settled,
# then counts the CPU time of the launcher and all its child processes (WebKit's web and network
# processes) over SECONDS_IDLE seconds (default 20), given in cores (CPU seconds per second). Two
# runs, each from a fresh start:
#   as built     the launcher's own choice: without a GPU render node it turns WebKit's
#                compositing off (what a player without a GPU driver gets)
#   peer         WebKit's accelerated compositing kept on (WEBKIT_DISABLE_COMPOSITING_MODE=0), here
#                over the software GL renderer
# A screenshot of each run's window goes to SHOTS (default: a new folder, named at the end) so the
# pictures can be compared: a mode that saves CPU by not drawing the page is no choice.
#
# Builds marrowgate-launcher and demo-site in BUILD_DIR (default build-bench, configured as
# Release with the shell when it does not exist yet).
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
build=${BUILD_DIR:-$bench_root/build-bench}
idle=${SECONDS_IDLE:-20}

if [ -z "${MG_IDLE_BENCH_INNER:-}" ]; then
  bench_need Xvfb dbus-run-session xdotool import
  bench_configure=(-DCMAKE_BUILD_TYPE=Release -DMG_BUILD_TESTS=OFF)
  bench_build "$build" marrowgate-launcher demo-site
  export MG_IDLE_BENCH_INNER=1 BUILD_DIR=$build
  export SHOTS=${SHOTS:-$(mktemp -d "${TMPDIR:-/tmp}/bench_idle_shots.XXXXXX")}
  mkdir -p "$SHOTS"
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

launcher=$build/launcher/marrowgate-launcher
site=$build/tools/demo-site/demo-site
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$site" >"$work/site.out" 2>"$work/site.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/site.out" ] && break; sleep 0.1; done
MARROWGATE_SITE=$(head -1 "$work/site.out")
export MARROWGATE_SITE
export LANG=C.UTF-8 LANGUAGE=en
unset LC_ALL LC_MESSAGES WEBKIT_DISABLE_COMPOSITING_MODE WEBKIT_FORCE_COMPOSITING_MODE

hz=$(getconf CLK_TCK)
# CPU ticks (user + system) of a process and all its descendants.
tree_ticks() {
  local total=0 pid
  local -a queue=("$1")
  while [ ${#queue[@]} -gt 0 ]; do
    pid=${queue[0]}
    queue=("${queue[@]:1}")
    if [ -r "/proc/$pid/stat" ]; then
      # Fields after the command name (which may hold spaces): utime is the 12th, stime the 13th.
      local rest
      rest=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
      total=$((total + $(awk '{ print $12 + $13 }' <<<"$rest")))
    fi
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do queue+=("$child"); done
  done
  echo "$total"
}
visible_window() { xdotool search --onlyvisible --name '^Marrowgate$' 2>/dev/null | head -1; }

measure() {  # measure NAME [ENV=VALUE...]: prints the cores used while idle
  local name=$1
  shift
  local home=$work/$name
  mkdir -p "$home/data" "$home/run" "$home/home"
  chmod 700 "$home/run"
  env HOME="$home/home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" \
    XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" "$@" "$launcher" \
    >"$home/launcher.out" 2>&1 &
  local pid=$!
  pids+=("$pid")
  local win=
  for _ in $(seq 600); do
    win=$(visible_window)
    [ -n "$win" ] && break
    sleep 0.1
  done
  if [ -z "$win" ]; then
    echo "the launcher's window did not show ($name)" >&2
    cat "$home/launcher.out" >&2
    exit 1
  fi
  # Start-up work (page load, site requests, first layout) is over well within this.
  sleep 8
  import -window "$win" "$SHOTS/$name.png"
  local t0 t1 start end
  t0=$(tree_ticks "$pid")
  start=$(date +%s%N)
  sleep "$idle"
  t1=$(tree_ticks "$pid")
  end=$(date +%s%N)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  awk -v t="$((t1 - t0))" -v hz="$hz" -v ns="$((end - start))" \
    'BEGIN { printf "%.2f", t / hz / (ns / 1e9) }'
}

ours=$(measure as-built)
theirs=$(measure compositing-on WEBKIT_DISABLE_COMPOSITING_MODE=0)
echo "launcher idle, window visible, ${idle} s, no GPU driver: as built ${ours} cores," \
  "compositing on over software GL ${theirs} cores (target: as built the cheaper, same picture)"
echo "screenshots: $SHOTS/as-built.png $SHOTS/compositing-on.png"
