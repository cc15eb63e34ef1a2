#!/usr/bin/env bash
# Builds and runs the realm bridge benchmark; prints one line per figure.
# Usage: bench/bridge/run.sh [build-dir] [round trips] [datagrams for the rate figures]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-bridge}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DMG_BUILD_SHELL=OFF >/dev/null
fi
cmake --build "$build" --target bridge_bench >/dev/null
"$build/bench/bridge/bridge_bench" "${2:-20000}" "${3:-100000}"
