#!/usr/bin/env bash
# Idle memory of voskarn-server: a fresh server on a private PostgreSQL cluster, no requests but the health
# check that shows it is up. Prints its resident size (VmRSS, and the anonymous and file-backed parts) right
# after it starts listening and again after IDLE seconds (default 10), against the target of 35 MB.
#
#   bash bench/server/idle_rss_bench.sh
#   MALLOC_ARENA_MAX=2 bash bench/server/idle_rss_bench.sh   (the environment reaches the server)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/bench/lib/server.sh"
IDLE=${IDLE:-10}

status() {  # the three sizes of the server's /proc status, in KiB
  awk '/^VmRSS/ {r = $2} /^RssAnon/ {a = $2} /^RssFile/ {f = $2} END {printf "RSS %6d KiB  anonymous %6d KiB  file %6d KiB\n", r, a, f}' \
    "/proc/$vpid/status"
}

start_voskarn
grep -q "Listening" "$tmp/voskarn.log" || { echo "voskarn-server did not start" >&2; cat "$tmp/voskarn.log" >&2; exit 1; }
curl -sf -o /dev/null "http://127.0.0.1:$vport/healthz" || { echo "no health check answer" >&2; exit 1; }
printf 'after start:   %s' "$(status)"; echo
sleep "$IDLE"
printf 'after %3d s:   %s' "$IDLE" "$(status)"; echo
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$vpid/status")
printf 'idle RSS %.1f MB against the target of 35 MB: %.2fx; threads %d; load %s\n' "$(echo "$rss / 1024" | bc -l)" \
  "$(echo "$rss / (35 * 1024)" | bc -l)" "$(ls "/proc/$vpid/task" | wc -l)" "$(cut -d' ' -f1-3 /proc/loadavg)"
