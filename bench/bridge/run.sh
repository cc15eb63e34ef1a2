#!/usr/bin/env bash
# Builds and runs the realm bridge benchmark; prints one line per figure.
# Usage: bench/bridge/run.sh [build-dir] [round trips] [datagrams for the rate figures]
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
build="${1:-$bench_root/build-bridge}"
bench_configure=(-DMG_BUILD_SHELL=OFF)
bench_build "$build" bridge_bench
"$build/bench/bridge/bridge_bench" "${2:-20000}" "${3:-100000}"
