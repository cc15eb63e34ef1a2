#!/usr/bin/env bash
# Builds ui/fonts/Cinzel.ttf from the variable Cinzel font (weight axis 400-900) published on npm as
# WOFF2, adds the rightwards arrow that the font lacks (cinzel_arrow.py), and keeps its SIL Open
# Font License beside it. Needs npm, woff2_decompress (package woff2) and python3-fonttools.
set -euo pipefail
cd "$(dirname "$0")/../.."

version="5.3.0"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

(cd "$work" && npm pack --silent "@fontsource-variable/cinzel@${version}" >/dev/null && tar xzf ./*.tgz)
# The latin subset holds every letter of Portuguese and English; the page needs nothing beyond it
# but the arrow it writes between two versions.
cp "$work/package/files/cinzel-latin-wght-normal.woff2" "$work/Cinzel.woff2"
woff2_decompress "$work/Cinzel.woff2"
/usr/bin/python3 tools/font/cinzel_arrow.py "$work/Cinzel.ttf" "$work/Cinzel-arrow.ttf"
install -m 0644 "$work/Cinzel-arrow.ttf" ui/fonts/Cinzel.ttf
install -m 0644 "$work/package/LICENSE" ui/fonts/OFL.txt
echo "ui/fonts/Cinzel.ttf: $(stat -c %s ui/fonts/Cinzel.ttf) bytes"
