#!/usr/bin/env bash
# The HTTP client against curl, on the install benchmark's server (HTTP/1.1 keep-alive on
# 127.0.0.1), one line each:
#   one request after another on one connection, 4000 objects of 1 KiB: time per request, ours
#   (http_bench, the patch source's client on two threads) against curl fetching the same list in
#   one process; with so little to send, a request's time is mostly what the client and the server
#   spend between a reply's last byte and the next reply's first, and the server is the same;
#   in the same runs, the time from a reply's last byte to the next request on that connection,
#   as the server sees it (the median over each run's requests, install_bench_server's "/.gaps"):
#   the client's turnaround, plus the loopback's and the server's wake-up, the same for both;
#   six requests at a time, 8000 objects of 64 KiB (random bytes, the size of a typical chunk):
#   ours against curl -Z --parallel-max 6.
# Every figure is the median of RUNS runs (default 5), the tools taking turns.
#
# Environment: BUILD_DIR (default build/rel; a tree that exists is used as it is, only the
# targets are built), RUNS.
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
build=${BUILD_DIR:-$bench_root/build/rel}
runs=${RUNS:-5}

bench_need curl python3
bench_configure=(-DMG_BUILD_SHELL=OFF -DMG_BUILD_TESTS=OFF)
bench_build "$build" http_bench install_bench_server
bench=$build/bench/http/http_bench
server=$build/bench/install/install_bench_server

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$work/www" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(21)
for name, count, size in (("small", 4000, 1024), ("big", 8000, 65536)):
    os.makedirs(os.path.join(root, name))
    with open(os.path.join(root, name + ".list"), "w") as lst:
        for i in range(count):
            path = f"{name}/{i:05d}"
            with open(os.path.join(root, path), "wb") as f:
                f.write(rng.randbytes(size))
            lst.write(path + "\n")
PY
"$server" "$work/www" "$work/port" 4 &
server_pid=$!
for _ in $(seq 100); do [ -f "$work/port" ] && break; sleep 0.05; done
base=http://127.0.0.1:$(cat "$work/port")
for name in small big; do
  sed "s|.*|url = \"$base/&\"\noutput = /dev/null|" "$work/www/$name.list" >"$work/$name.curl"
done

now() { date +%s.%N; }
# Runs a command, prints its wall time in seconds.
timed() {
  local t0
  t0=$(now)
  "$@" >/dev/null
  awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.4f\n", b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The median gap the server saw since it was last asked, in ms.
gap() { curl -s "$base/.gaps" | awk '{ print $2 }'; }

# Each pair in turn, after one warm-up of both; also the median of each run's gap.
compare() {
  local name=$1 parallel=$2
  shift 2
  : >"$work/ours" && : >"$work/theirs" && : >"$work/ours.gap" && : >"$work/theirs.gap"
  "$bench" "$base" "$work/www/$name.list" "$parallel" >/dev/null
  "$@" -K "$work/$name.curl"
  gap >/dev/null
  for _ in $(seq "$runs"); do
    timed "$bench" "$base" "$work/www/$name.list" "$parallel" >>"$work/ours"
    gap >>"$work/ours.gap"
    timed "$@" -K "$work/$name.curl" >>"$work/theirs"
    gap >>"$work/theirs.gap"
  done
  ours=$(median <"$work/ours")
  theirs=$(median <"$work/theirs")
  ours_gap=$(median <"$work/ours.gap")
  theirs_gap=$(median <"$work/theirs.gap")
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

compare small 1 curl -s
n=$(wc -l <"$work/www/small.list")
per() { awk -v t="$1" -v n="$n" 'BEGIN { printf "%.3f", 1000 * t / n }'; }
echo "one request after another, $n objects of 1 KiB: ours $(per "$ours") ms, curl $(per "$theirs") ms per request, ratio $(ratio "$ours" "$theirs")"
ms() { awk -v t="$1" 'BEGIN { printf "%.3f", t }'; }
echo "from a reply's last byte to the next request on that connection, as the server sees it: ours $(ms "$ours_gap") ms (target <= 0.15 ms), curl $(ms "$theirs_gap") ms"
compare big 6 curl -s --no-progress-meter -Z --parallel-max 6
n=$(wc -l <"$work/www/big.list")
echo "six at a time, $n objects of 64 KiB: ours ${ours} s, curl -Z --parallel-max 6 ${theirs} s, ratio $(ratio "$ours" "$theirs")"
