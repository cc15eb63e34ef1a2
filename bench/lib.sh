# shellcheck shell=bash
# Sourced by every bench/*/run.sh: the repository's root and building what a benchmark runs.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# How a build folder that does not exist yet is configured; a run.sh may set its own before
# calling bench_build.
bench_configure=(-DCMAKE_BUILD_TYPE=Release -DMG_BUILD_SHELL=OFF -DMG_BUILD_TESTS=OFF)

# bench_build DIR TARGET...: builds the targets in DIR. A DIR that holds a configured tree is used
# as it is, whatever it was configured with; any other is configured with bench_configure first.
# The build's output shows only when it fails, and the run then ends.
bench_build() {
  local dir=$1 log
  shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$bench_root" -B "$dir" -G Ninja "${bench_configure[@]}" >/dev/null
  fi
  if ! log=$(cmake --build "$dir" --target "$@" 2>&1); then
    echo "$log" >&2
    exit 1
  fi
}

# bench_need TOOL...: ends the run unless every tool is installed.
bench_need() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
  done
}
