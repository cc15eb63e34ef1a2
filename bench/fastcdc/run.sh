#!/usr/bin/env bash
# FastCDC figures, one line each:
#   the cut alone on one thread over 1 GiB of random bytes in memory (GB/s, 1 GB = 10^9 bytes),
#   one chunk after another and as two halves cut side by side (as chunk_file's workers do);
#   chunk_file (segments cut and hashed side by side, then joined) of a 1 GiB file and b3sum of
#   the same file, both with the file in the page cache, and the ratio b3sum time / chunk_file
#   time.
# Every time is the best of RUNS runs (default 5). Builds fastcdc_bench in BUILD_DIR (default
# build-bench, configured as Release when it does not exist yet; a tree that exists is used as it
# is). The file goes to TMPDIR, written in 64 KiB pieces as an install writes its staging copies.
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
build=${BUILD_DIR:-$bench_root/build-bench}
runs=${RUNS:-5}
size=$((1 << 30))
min=16384 avg=65536 max=262144

bench_need b3sum
bench_build "$build" fastcdc_bench
bench=$build/bench/fastcdc/fastcdc_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

field() { awk -v k="$1" '$1 == k { print $2 }'; }

cut=$("$bench" cut "$size" "$min" "$avg" "$max" "$runs")
echo "fastcdc cut, 1 thread, 1 GiB random, min 16 KiB avg 64 KiB max 256 KiB: $(field gbps <<<"$cut") GB/s; two halves side by side: $(field gbps_two <<<"$cut") GB/s"

file=$work/random.bin
"$bench" write "$file" "$size"
cat "$file" >/dev/null  # into the page cache for both tools

ours=$("$bench" chunk "$file" "$min" "$avg" "$max" "$runs" | field seconds)

theirs=
for _ in $(seq "$runs"); do
  t0=$(date +%s%N)
  b3sum "$file" >/dev/null
  t=$(( $(date +%s%N) - t0 ))
  if [ -z "$theirs" ] || [ "$t" -lt "$theirs" ]; then theirs=$t; fi
done
theirs=$(awk -v ns="$theirs" 'BEGIN { printf "%.4f", ns / 1e9 }')

echo "chunk_file, 1 GiB file written in 64 KiB pieces, $(nproc) threads: $ours s"
echo "b3sum, same file: $theirs s"
awk -v a="$theirs" -v b="$ours" \
  'BEGIN { printf "ratio b3sum time / chunk_file time: %.2f (target >= 0.45)\n", a / b }'
