#!/usr/bin/env bash
# read_manifest of a generated 50 MB manifest: throughput and peak memory, beside Boost.JSON's
# document parser on the same bytes. Usage: bench/manifest/run.sh [BUILD_DIR]
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
build=${1:-$bench_root/build/release}
bench_build "$build" manifest_bench
bin="$build/bench/manifest/manifest_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bin" generate "$work/manifest.json" 50 >/dev/null
read -r _ ours_first ours ours_peak doc_mb _ <<<"$("$bin" read "$work/manifest.json")"
read -r _ dom_first dom dom_peak _ _ <<<"$("$bin" dom "$work/manifest.json")"
echo "manifest size: $doc_mb MB"
echo "read_manifest first run: $ours_first MB/s"
echo "read_manifest best of 7: $ours MB/s"
echo "read_manifest peak memory: $ours_peak MiB (the $doc_mb MB document included)"
echo "boost::json::parse (document tree) first run: $dom_first MB/s"
echo "boost::json::parse (document tree) best of 7: $dom MB/s"
echo "boost::json::parse peak memory: $dom_peak MiB (document included)"
read -r _ touch <<<"$("$bin" touch 128)"
echo "first touch of fresh memory on this machine: $touch MB/s (bounds every first run)"
awk -v a="$ours" -v b="$dom" 'BEGIN { printf "read_manifest / boost::json::parse throughput (best): %.2f\n", a / b }'
