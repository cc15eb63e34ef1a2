#!/usr/bin/env bash
# Reading a record whose unknown member nests 65 536 to 1 048 576 arrays deep (a document of
# 2 x depth bytes), one line per depth: the time and the time per MB (1 MB = 10^6 bytes), beside a
# document of the same length whose unknown member is a flat array of numbers; then the time per
# MB at the deepest against the shallowest, which stays near 1 when the reading is linear in the
# length. Every time is the best of several runs. Builds json_bench in BUILD_DIR (default
# build/release, configured as Release when it does not exist yet; a tree that exists is used as
# it is).
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
build=${BUILD_DIR:-$bench_root/build/release}
bench_build "$build" json_bench

figures=$("$build/bench/json/json_bench" 65536 131072 262144 524288 1048576)
first="" last=""
while read -r depth bytes deep_ms flat_ms; do
  line=$(awk -v d="$depth" -v b="$bytes" -v t="$deep_ms" -v f="$flat_ms" 'BEGIN {
    mb = b / 1e6
    printf "unknown member nested %d deep, %.2f MB: %.2f ms, %.1f ms/MB; flat member, same length: %.2f ms, %.1f ms/MB; deep / flat %.2f\n", d, mb, t, t / mb, f, f / mb, t / f
    printf "%.6f\n", t / mb
  }')
  head -n 1 <<<"$line"
  per_mb=$(tail -n 1 <<<"$line")
  [ -n "$first" ] || first=$per_mb
  last=$per_mb
done <<<"$figures"
awk -v a="$last" -v b="$first" 'BEGIN { printf "time per MB, nested 1048576 deep / 65536 deep: %.2f (target <= 1.5)\n", a / b }'
