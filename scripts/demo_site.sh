# shellcheck shell=bash
# Sourced by scripts/run.
#
#   start_demo_site PROGRAM FOLDER
#       Starts the demo site PROGRAM in the background (its output in FOLDER/site.out and
#       FOLDER/site.err, its process id in $site_pid) and waits until it prints the address it
#       listens on, which it puts in $MARROWGATE_SITE. Fails with a message on standard error
#       when the site ends first or prints no address within $DEMO_SITE_WAIT seconds (default
#       120: a first start on a busy machine may be slow).
start_demo_site() {
  local program=$1 folder=$2
  local end=$((SECONDS + ${DEMO_SITE_WAIT:-120}))
  "$program" >"$folder/site.out" 2>"$folder/site.err" &
  site_pid=$!
  MARROWGATE_SITE=
  # The address is the first line, written whole once the site accepts connections.
  until [ -n "$MARROWGATE_SITE" ]; do
    if ! kill -0 "$site_pid" 2>/dev/null; then
      echo "the demo site ended before it gave its address:" >&2
      cat "$folder/site.err" >&2
      return 1
    fi
    if [ "$SECONDS" -ge "$end" ]; then
      echo "the demo site gave no address within ${DEMO_SITE_WAIT:-120} s" >&2
      return 1
    fi
    sleep 0.1
    MARROWGATE_SITE=$(sed -n '1{/^https\?:\/\/./p}' "$folder/site.out")
  done
  export MARROWGATE_SITE
}
