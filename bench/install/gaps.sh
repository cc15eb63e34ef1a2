#!/usr/bin/env bash
# The longest stretch without a progress report, from an install's first report to its `done`,
# on a release of many small files and a few large ones (install_bench_many: 50 000 small files
# and five of 200 MiB by default), from a local release folder:
#   fresh install; the same run again with nothing to do; the update to v2, which rebuilds the
#   large files and cuts their old versions for the chunks they still hold.
# Each line gives the longest gap, the two reports around it and the run's wall time, followed
# by every other gap over a second. The reports are patchtool install's (the launcher's throttle:
# the first of every phase, each that reaches its total, else one per 120 ms), timed as they
# arrive on its line-buffered output.
#
# Environment: BUILD_DIR (default build-install-bench, configured with the project's default
# build type when it does not exist yet), PATCHTOOL (another patchtool to time, an older build
# say; the generator still comes from BUILD_DIR), BENCH_DIR (where the ~5 GiB of work files go;
# default TMPDIR, else /tmp), FILES (small files; default 50000), LARGE_MIB (size of each large
# file; default 200), ROUNDS (of each scenario; default 1). Manual only: nothing runs it in CI.
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
build=${BUILD_DIR:-$bench_root/build-install-bench}
files=${FILES:-50000}
large=${LARGE_MIB:-200}
rounds=${ROUNDS:-1}

bench_need python3
bench_configure=(-DMG_BUILD_SHELL=OFF -DMG_BUILD_TESTS=OFF)
bench_build "$build" patchtool install_bench_many
patchtool=${PATCHTOOL:-$build/tools/patchtool/patchtool}
gen=$build/bench/install/install_bench_many

dir=${BENCH_DIR:-${TMPDIR:-/tmp}}
work=$(mktemp -d "$dir/bench_gaps.XXXXXX")
trap 'rm -rf "$work"' EXIT

read -r _ files_v1 _ files_v2 _ bytes_v1 <<<"$("$gen" "$work/tree" "$files" "$large")"
"$patchtool" keygen "$work/release" >/dev/null
publish() {
  "$patchtool" publish --key "$work/release.key" --version "$1" --build "$2" \
    --launch packs/pack0.pck "$3" "$4" >/dev/null
}

# gaps NAME COMMAND...: runs an install, timing each report line as it arrives.
gaps() {
  local name=$1
  shift
  sync
  python3 - "$name" "$@" <<'PY'
import subprocess, sys, time
name, cmd = sys.argv[1], sys.argv[2:]
start = time.monotonic()
proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
lines = [(time.monotonic(), line.strip()) for line in proc.stdout]
if proc.wait() != 0:
    sys.exit(f"{name}: the install failed")
end = time.monotonic()
gaps = sorted(((lines[i][0] - lines[i - 1][0], i) for i in range(1, len(lines))), reverse=True)
def around(gap, i):
    return f"{gap:.2f} s after {lines[i - 1][1]}, before {lines[i][1]}"
longest = around(*gaps[0]) if gaps else "none, one report"
print(f"{name}: longest gap {longest}; {len(lines)} reports, {end - start:.2f} s in all")
for gap, i in gaps[1:]:
    if gap <= 1.0:
        break
    print(f"  also {around(gap, i)}")
PY
}

echo "release: v1 $files_v1 files, $bytes_v1 bytes; v2 $files_v2 files"
publish 1.0.0 100 "$work/tree/v1" "$work/rel1"
publish 2.0.0 200 "$work/tree/v2" "$work/rel2"
for ((round = 1; round <= rounds; round++)); do
  rm -rf "$work/game"
  gaps "fresh install" "$patchtool" install --key "$work/release.pub" "$work/rel1" "$work/game"
  gaps "nothing to do" "$patchtool" install --key "$work/release.pub" "$work/rel1" "$work/game"
  gaps "update to v2" "$patchtool" install --key "$work/release.pub" "$work/rel2" "$work/game"
done
