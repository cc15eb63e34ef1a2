#!/usr/bin/env bash
# scripts/run's start of the demo site: it goes on with the site's address, or stops with a
# message when the site ends or gives none, never with an empty address.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/demo_site.sh
source "$here/../../scripts/demo_site.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# Stand-ins for the site: each a small script.
site() {
  printf '#!/usr/bin/env bash\n%s\n' "$2" >"$work/$1"
  chmod +x "$work/$1"
}
site slow 'sleep 1; echo http://127.0.0.1:4567; exec sleep 600'
site dies 'echo "cannot bind 127.0.0.1:0: no" >&2; exit 3'
site silent 'exec sleep 600'
site garbage 'echo "listening"; exec sleep 600'

# Each case in a subshell of its own: its variables and the site it started stay there.
run_case() {
  local name=$1 wait=$2
  mkdir -p "$work/$name.d"
  (
    DEMO_SITE_WAIT=$wait
    status=0
    start_demo_site "$work/$name" "$work/$name.d" 2>"$work/$name.d/message" || status=$?
    echo "$status ${MARROWGATE_SITE:-}" >"$work/$name.d/result"
    kill "$site_pid" 2>/dev/null
    wait 2>/dev/null
  )
}

run_case slow 600
[ "$(cat "$work/slow.d/result")" = "0 http://127.0.0.1:4567" ] ||
  fail "a site that takes a moment gives its address: $(cat "$work/slow.d/result")"

run_case dies 600
[ "$(cat "$work/dies.d/result")" = "1 " ] || fail "a site that ends fails the start"
if ! grep -q "ended before it gave its address" "$work/dies.d/message" ||
  ! grep -q "cannot bind" "$work/dies.d/message"; then
  fail "a site that ends is reported with what it said: $(cat "$work/dies.d/message")"
fi

for name in silent garbage; do
  run_case "$name" 2
  [ "$(cat "$work/$name.d/result")" = "1 " ] || fail "a $name site fails the start"
  grep -q "gave no address within 2 s" "$work/$name.d/message" ||
    fail "a $name site is reported: $(cat "$work/$name.d/message")"
done

[ "$failures" -eq 0 ] && echo "ok: the demo site's start"
exit "$failures"
