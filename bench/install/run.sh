#!/usr/bin/env bash
# Install, update and verify figures, one line each, from one run:
#   fresh install over loopback HTTP: patchtool install time / curl -Z --parallel-max 6 fetching
#   the same objects (latest.json, the manifest, every chunk object) from the same server, the
#   bound the install cannot beat; the same with the install going into a memory-backed folder
#   (BENCH_SHM, default /dev/shm), which leaves the disk out; the install / the larger of curl's
#   time and the time to write and flush the tree (the disk's bound); and / casync extract time;
#   the same install against all of the engine's work done on all cores without any fetching:
#   zstd -d of every chunk object, writing and flushing the tree, b3sum of it;
#   update v1 -> v2: bytes downloaded / stored size of the chunks that really changed, and
#   patchtool install time / casync extract --seed time;
#   verify (a repair run on an intact install) / b3sum of the same files;
#   peak memory of every run: the largest resident set (VmHWM, /usr/bin/time -v, child processes
#   included) and, for the fresh install, the peak of its private memory (RssAnon, sampled every
#   10 ms), which leaves out the page cache that mapped and read files bring in.
# The release is synthetic and the same on every run (install_bench_gen: 150 files, about 2 GiB;
# v2 changes about 5 % of the bytes). Both tools get the same trees, each published into its own
# store (patchtool publish, casync make --compression=zstd), and fetch them from the same local
# server (install_bench_server, HTTP/1.1 keep-alive on 127.0.0.1). The fresh install and curl are
# the medians of alternating rounds, every other figure is from a single run; each run starts
# with the page cache warm and nothing left to write to the disk.
#
# Environment: BUILD_DIR (default build-install-bench, configured with the project's default
# build type, RelWithDebInfo, when it does not exist yet; a tree that exists is used as it is,
# only the targets are built), BENCH_DIR (where the ~15 GiB of work files go; default TMPDIR,
# else /tmp), SCALE (a fraction of the release size, for a quick try; default 1), ROUNDS (of the
# fresh install and curl; default 3), BENCH_SHM (the memory-backed folder; default /dev/shm).
# Manual only: nothing runs it in CI.
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
build=${BUILD_DIR:-$bench_root/build-install-bench}
scale=${SCALE:-1}
rounds=${ROUNDS:-3}

bench_need casync b3sum zstd curl python3 /usr/bin/time
# The project's default build type, RelWithDebInfo.
bench_configure=(-DMG_BUILD_SHELL=OFF -DMG_BUILD_TESTS=OFF)
bench_build "$build" patchtool install_bench_gen install_bench_server
patchtool=$build/tools/patchtool/patchtool
gen=$build/bench/install/install_bench_gen
server=$build/bench/install/install_bench_server

# Made absolute: the floor of writing the tree copies from inside the install folder.
dir=$(cd "${BENCH_DIR:-${TMPDIR:-/tmp}}" && pwd)
work=$(mktemp -d "$dir/bench_install.XXXXXX")
shm=${BENCH_SHM:-/dev/shm}
mem=
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  if [ -n "$mem" ]; then rm -rf "$mem"; fi
}
trap cleanup EXIT

read -r _ v1_bytes _ v2_bytes _ changed_bytes <<<"$("$gen" "$work/tree" "$scale")"
v1=$work/tree/v1
v2=$work/tree/v2
files=$(find "$v1" -type f | wc -l)

# The sampler below waits 10 ms at a time on a pipe that never has data: `sleep` would start a
# process a hundred times a second, which here slowed the measured install by a fifth.
exec {nap}<> <(:)

# Runs a command under /usr/bin/time -v; sets `secs` (wall time), `peak` (largest resident set,
# MiB) and `anon` (the command's own largest RssAnon, MiB, sampled every 10 ms).
measure() {
  local name=$1
  shift
  local t0 t1 tpid pid key value _ kib=0
  # Each run starts with nothing left for the disk to write: the trees and stores made before it
  # (several GiB) would otherwise still be going to the disk while it runs.
  sync
  t0=$(date +%s.%N)
  /usr/bin/time -v -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  tpid=$!
  pid=
  while kill -0 "$tpid" 2>/dev/null; do
    if [ -z "$pid" ]; then
      # The list has no line end: read reports the end of the file even when it read a pid.
      read -r pid _ <"/proc/$tpid/task/$tpid/children" 2>/dev/null || true
    fi
    if [ -n "$pid" ]; then
      while read -r key value _; do
        if [ "$key" = RssAnon: ]; then
          [ "$value" -gt "$kib" ] && kib=$value
          break
        fi
      done 2>/dev/null <"/proc/$pid/status" || true
    fi
    read -r -t 0.01 -u "$nap" || true
  done
  if ! wait "$tpid"; then
    echo "$name failed:" >&2
    tail -n 20 "$work/$name.err" >&2
    exit 1
  fi
  t1=$(date +%s.%N)
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  peak=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$work/$name.time")
  anon=$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
larger() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }
median() {
  printf '%s\n' "$@" | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# Body bytes the server has sent so far.
served() { curl -s "$base/.served" | awk '{ print $2 }'; }

# Both stores, then the server over them.
www=$work/www
mkdir -p "$www"
"$patchtool" keygen "$work/release" >/dev/null
publish() {
  "$patchtool" publish --key "$work/release.key" --version "$1" --build "$2" \
    --launch bin/game.x86_64 "$3" "$www/patch" | sed -n 's/.*manifest \([0-9a-f]*\)$/\1/p'
}
manifest1=$(publish 1.0.0 100 "$v1")
casync make --compression=zstd --store="$www/castore" "$work/v1.caidx" "$v1" >/dev/null

"$server" "$www" "$work/port" 4 &
server_pid=$!
for _ in $(seq 100); do [ -f "$work/port" ] && break; sleep 0.05; done
base=http://127.0.0.1:$(cat "$work/port")

echo "release: $files files, $v1_bytes bytes; v2 changes $changed_bytes bytes ($(awk -v a="$changed_bytes" -v b="$v1_bytes" 'BEGIN { printf "%.1f", 100 * a / b }') %)"

# Fresh install, against fetching the same objects with curl.
python3 - "$www/patch/manifests/$manifest1.json" "$base/patch" >"$work/fetch.curl" <<'EOF'
import json, sys
with open(sys.argv[1]) as f:
    m = json.load(f)
base = sys.argv[2]
paths = ["latest.json", "manifests/" + sys.argv[1].rsplit("/", 1)[1]]
seen = set()
for e in m["files"]:
    for c in e["chunks"]:
        if c["h"] not in seen:
            seen.add(c["h"])
            paths.append(f"chunks/{c['h'][:2]}/{c['h']}.zst")
for p in paths:
    print(f'url = "{base}/{p}"\noutput = /dev/null')
EOF
objects=$(grep -c '^url' "$work/fetch.curl")
# Alternating rounds, medians: single runs here move by a fifth. The last round's install stays
# for the verify and the update below.
if [ -d "$shm" ] && [ "$(df --output=avail -B1 "$shm" | tail -n 1)" -gt $((2 * v1_bytes)) ]; then
  mem=$(mktemp -d "$shm/bench_install.XXXXXX")
fi
curl_runs=() ours_runs=() mem_runs=()
ours_fresh_peak=0 ours_fresh_anon=0
for ((round = 1; round <= rounds; round++)); do
  measure curl_fetch curl -s --no-progress-meter --fail -Z --parallel-max 6 -K "$work/fetch.curl"
  curl_runs+=("$secs")
  rm -rf "$work/ours"
  measure ours_fresh "$patchtool" install --key "$work/release.pub" "$base/patch" "$work/ours"
  ours_runs+=("$secs")
  ours_fresh_peak=$(larger "$ours_fresh_peak" "$peak")
  ours_fresh_anon=$(larger "$ours_fresh_anon" "$anon")
  # The same install into a memory-backed folder: the disk left out, so that only the fetching
  # bounds it, as it bounds curl writing to /dev/null.
  if [ -n "$mem" ]; then
    rm -rf "$mem/ours"
    measure ours_fresh_mem "$patchtool" install --key "$work/release.pub" "$base/patch" "$mem/ours"
    mem_runs+=("$secs")
  fi
done
if [ -n "$mem" ]; then
  rm -rf "$mem/ours"
  # What writing as many bytes there costs without any other work, on as many writers as the
  # install's decoders: on a virtual machine whose memory the host hands out on first touch, new
  # pages are far from free.
  measure fill_mem sh -c 'for i in $(seq "$3"); do head -c "$(($1 / $3))" /dev/zero >"$2.$i" & done; wait' \
    sh "$v1_bytes" "$mem/fill" "$(nproc)"
  fill_mem=$secs
  rm -f "$mem"/fill.*
fi
curl_fetch=$(median "${curl_runs[@]}")
ours_fresh=$(median "${ours_runs[@]}")
measure casync_fresh casync extract --store="$base/castore" "$work/v1.caidx" "$work/ca1"
ca_fresh=$secs ca_fresh_peak=$peak
echo "fresh install over loopback HTTP, medians of $rounds alternating rounds: ours ${ours_fresh} s (${ours_runs[*]}), curl -Z --parallel-max 6 fetching the same $objects objects ${curl_fetch} s (${curl_runs[*]}), ratio $(ratio "$ours_fresh" "$curl_fetch") (target <= 1.5)"
if [ -n "$mem" ]; then
  mem_fresh=$(median "${mem_runs[@]}")
  echo "fresh install into memory ($shm, the disk left out): ours ${mem_fresh} s (${mem_runs[*]}), curl ${curl_fetch} s, ratio $(ratio "$mem_fresh" "$curl_fetch") (target <= 1.5)"
  echo "fresh install into memory vs the larger of its two bounds, fetching (curl ${curl_fetch} s) and writing the release's $v1_bytes bytes into $shm (head -c on $(nproc) writers, ${fill_mem} s): ratio $(ratio "$mem_fresh" "$(larger "$curl_fetch" "$fill_mem")")"
else
  echo "fresh install into memory: skipped, $shm is missing or has less than $((2 * v1_bytes)) bytes free"
fi
echo "fresh install over loopback HTTP: ours ${ours_fresh} s, casync extract ${ca_fresh} s, ratio $(ratio "$ours_fresh" "$ca_fresh")"

# All of the engine's work but the fetching, each part on all cores: decoding every chunk object,
# writing and flushing the tree, hashing it.
cores=$(nproc)
measure floor_zstd sh -c 'find "$1" -name "*.zst" -print0 | xargs -0 -P "$2" -n 256 zstd -dcq >/dev/null' \
  sh "$www/patch/chunks" "$cores"
floor_zstd=$secs
# shellcheck disable=SC2016
copy_files='for f; do mkdir -p "$0/${f%/*}"; dd if="$f" of="$0/$f" bs=1M conv=fsync status=none; done'
measure floor_write sh -c 'cd "$1" && find . -path ./.marrowgate -prune -o -type f -print0 |
  xargs -0 -P "$3" -n 4 sh -c "$4" "$2"' sh "$work/ours" "$work/copy" "$cores" "$copy_files"
floor_write=$secs
rm -rf "$work/copy"
measure b3sum_tree sh -c \
  'find "$1" -path "$1/.marrowgate" -prune -o -type f -print0 | xargs -0 b3sum >/dev/null' sh \
  "$work/ours"
b3=$secs b3_peak=$peak
floor=$(awk -v a="$floor_zstd" -v b="$floor_write" -v c="$b3" 'BEGIN { printf "%.2f", a + b + c }')
bound=$(larger "$curl_fetch" "$floor_write")
echo "fresh install vs the larger of its two bounds, fetching (curl ${curl_fetch} s) and writing and flushing the tree (${floor_write} s): ours ${ours_fresh} s, ratio $(ratio "$ours_fresh" "$bound")"
echo "fresh install vs the engine's work on all $cores cores (zstd -d of every chunk object ${floor_zstd} s + writing and flushing the tree ${floor_write} s + b3sum of it ${b3} s = ${floor} s): ours ${ours_fresh} s, ratio $(ratio "$ours_fresh" "$floor")"

# Verify: a repair run on the intact install against b3sum of the same files.
measure ours_verify "$patchtool" install --repair --key "$work/release.pub" "$base/patch" "$work/ours"
ours_verify=$secs ours_verify_peak=$peak
echo "verify (repair run on an intact install): ours ${ours_verify} s, b3sum ${b3} s, ratio $(ratio "$ours_verify" "$b3")"

# Update v1 -> v2.
manifest2=$(publish 2.0.0 200 "$v2")
casync make --compression=zstd --store="$www/castore" "$work/v2.caidx" "$v2" >/dev/null
changed_stored=$(python3 - "$www/patch/manifests/$manifest1.json" "$www/patch/manifests/$manifest2.json" <<'EOF'
import json, sys
def chunks(path):
    with open(path) as f:
        m = json.load(f)
    out = {}
    for e in m["files"]:
        for c in e["chunks"]:
            out[c["h"]] = c["z"]
    return out
old, new = chunks(sys.argv[1]), chunks(sys.argv[2])
print(sum(z for h, z in new.items() if h not in old))
EOF
)
before=$(served)
measure ours_update "$patchtool" install --key "$work/release.pub" "$base/patch" "$work/ours"
ours_update=$secs ours_update_peak=$peak
ours_bytes=$(($(served) - before))
before=$(served)
measure casync_update casync extract --seed="$work/ca1" --store="$base/castore" "$work/v2.caidx" "$work/ca2"
ca_update=$secs ca_update_peak=$peak
ca_bytes=$(($(served) - before))
echo "update v1 -> v2: ours downloaded $ours_bytes bytes, the changed chunks are $changed_stored bytes stored, ratio $(ratio "$ours_bytes" "$changed_stored") (casync downloaded $ca_bytes bytes)"
echo "update v1 -> v2: ours ${ours_update} s, casync extract --seed ${ca_update} s, ratio $(ratio "$ours_update" "$ca_update")"

echo "peak memory, fresh install: ours ${ours_fresh_anon} MiB RssAnon (target <= 64 MiB), ${ours_fresh_peak} MiB VmHWM; casync extract ${ca_fresh_peak} MiB VmHWM"
echo "peak memory, update: ours ${ours_update_peak} MiB, casync extract --seed ${ca_update_peak} MiB"
echo "peak memory, verify: ours ${ours_verify_peak} MiB, b3sum ${b3_peak} MiB"

# Figures of a wrong result mean nothing: both installs must hold exactly v2.
if ! diff -rq --exclude=.marrowgate "$v2" "$work/ours" >&2; then
  echo "the updated install differs from v2" >&2
  exit 1
fi
if ! diff -rq "$v2" "$work/ca2" >&2; then
  echo "casync's extracted tree differs from v2" >&2
  exit 1
fi
echo "both installs match v2 byte for byte"
