#!/usr/bin/env bash
# BLAKE3 figures against b3sum, one line each:
#   hash_bytes on one thread over 1 GiB in memory, per code path (GB/s, 1 GB = 10^9 bytes);
#   hash_bytes of 64 KiB and of 16 KiB inputs one after another through the same 1 GiB, against
#   hash_bytes of the whole 1 GiB, as the ratio of their speeds;
#   hash_bytes (widest path) vs b3sum --num-threads 1 on the same bytes, as b3sum time / our time;
#   the same with our side also mapping the file and hashing it on one thread, as b3sum does;
#   the file read in 64 KiB blocks on one thread vs b3sum --no-mmap (page faults left out);
#   hash_file of a 1 GiB file in the page cache vs b3sum with all threads, likewise.
# The file is written in 64 KiB pieces, as an install writes its staging copies (written in one
# piece, the page cache keeps it in large folios that every reader gets through faster).
# Every time is the best of RUNS runs (default 5). b3sum's times are per pass over the file with
# its process start-up taken off (bench_blake3.cpp says how). Builds bench_blake3 in BUILD_DIR
# (default build-blake3-bench, configured as Release when it does not exist yet). The file goes
# to BENCH_DIR (default TMPDIR, else /tmp). On a machine short of memory the page cache may drop
# the file mid-run and the figures then measure the disk; BENCH_DIR=/dev/shm keeps it in memory
# (tmpfs), at the price of slower page faults for both tools.
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
build=${BUILD_DIR:-$bench_root/build-blake3-bench}
runs=${RUNS:-5}
size=$((1 << 30))

bench_need b3sum
bench_build "$build" bench_blake3

dir=${BENCH_DIR:-${TMPDIR:-/tmp}}
work=$(mktemp -d "$dir/bench_blake3.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$build/bench/blake3/bench_blake3" "$work/random.bin" "$size" "$runs" | while read -r kind a b c d e; do
  case $kind in
    backend) echo "hash_bytes, 1 thread, 1 GiB in memory, $a: $b GB/s" ;;
    small)
      echo "hash_bytes of one $((a / 1024)) KiB input vs of 1 GiB, 1 thread, widest path: $b GB/s vs $c GB/s, ratio $d" ;;
    single) echo "hash_bytes 1 thread vs b3sum --num-threads 1, 1 GiB: ours ${a} s, b3sum ${b} s, ratio $c" ;;
    mapped) echo "mapped file hashed on 1 thread vs b3sum --num-threads 1, 1 GiB: ours ${a} s, b3sum ${b} s, ratio $c" ;;
    read) echo "file read in 64 KiB blocks on 1 thread vs b3sum --no-mmap, 1 GiB: ours ${a} s, b3sum ${b} s, ratio $c" ;;
    file) echo "hash_file vs b3sum, all $d threads, 1 GiB file written in 64 KiB pieces, in the page cache ($dir): ours ${a} s, b3sum ${b} s, ratio $c (target >= 0.9)" ;;
  esac
done
