#!/usr/bin/env bash
# Where the tail of one client's latency comes from: at 1 connection, the latency percentiles of
#   get     the token-authenticated GET of one repository record (the request of rest_bench.sh),
#   nodb    a request the REST face answers without the database (an unknown path under /api/v1: the frame,
#           the router and the JSON 404 only),
#   static  lighttpd serving a file of the record's size (an HTTP server doing next to nothing, measured by
#           the same client),
#   pgbench `pgbench -S` at 1 client on the same cluster (its per-transaction log),
# taken in turns ROUNDS times (get nodb static pgbench get ...), so the machine's load weighs on each alike.
# When the request without the database and the static file show the same tail as the GET, the tail is the
# machine's (threads waiting for a core), not the request's own work.
#
#   bash bench/api/rest_tail.sh            (SECONDS_PER_CASE=5, ROUNDS=3)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
secs=${SECONDS_PER_CASE:-5}
rounds=${ROUNDS:-3}
source "$root/bench/lib/packages.sh"
need_packages lighttpd
source "$root/bench/lib/server.sh"
start_voskarn --database-max-connections 8
make_notes_repo
mkdir -p "$tmp/www"
curl -sf -o "$tmp/www/record.json" -H "authorization: Bearer $token" "$url"
lport=$(bash scripts/free-port.sh)
printf 'server.document-root = "%s"\nserver.bind = "127.0.0.1"\nserver.port = %s\nserver.errorlog = "%s"\n' \
  "$tmp/www" "$lport" "$tmp/lighttpd.log" >"$tmp/lighttpd.conf"
lighttpd -D -f "$tmp/lighttpd.conf" &
pids+=("$!")
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$lport/record.json" && break; sleep 0.1; done
psql -qAt "$db" -c "create database pgbench" >/dev/null
pgbench -q -i -s 1 "postgresql://postgres@127.0.0.1:$pgport/pgbench" >/dev/null 2>&1

# wrk's percentiles in ms.
wrk_case() {
  local out
  out=$(wrk -t 1 -c 1 -d "${secs}s" --latency -H "authorization: Bearer $token" "$1")
  awk '
    function ms(v) { if (v ~ /us$/) { sub(/us/, "", v); return v / 1000 } if (v ~ /ms$/) { sub(/ms/, "", v); return v + 0 } sub(/s/, "", v); return v * 1000 }
    /Requests\/sec/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) } $1 == "90%" { p90 = ms($2) } $1 == "99%" { p99 = ms($2) }
    /Latency/ && !seen { seen = 1; max = ms($4) }
    END { printf "%10.0f %8.3f %8.3f %8.3f %8.2f\n", rps, p50, p90, p99, max }' <<<"$out"
}

pgbench_case() {
  rm -f "$tmp"/pgbench_log.*
  (cd "$tmp" && pgbench -S -n -c 1 -j 1 -T "$secs" -l --log-prefix=pgbench_log "postgresql://postgres@127.0.0.1:$pgport/pgbench" >/dev/null 2>&1)
  # Field 3 of the log is the transaction's latency in microseconds.
  cat "$tmp"/pgbench_log.* | awk '{print $3 / 1000}' | sort -n | awk -v s="$secs" '
    { v[NR] = $1 }
    END { printf "%10.0f %8.3f %8.3f %8.3f %8.2f\n", NR / s, v[int(NR * 0.5)], v[int(NR * 0.9)], v[int(NR * 0.99)], v[NR] }'
}

printf '%-8s %-6s %10s %8s %8s %8s %8s\n' case round "per s" "p50 ms" "p90 ms" "p99 ms" "max ms"
for r in $(seq "$rounds"); do
  printf '%-8s %-6s %s\n' get "$r" "$(wrk_case "$url")"
  printf '%-8s %-6s %s\n' nodb "$r" "$(wrk_case "http://127.0.0.1:$vport/api/v1/no-such-thing")"
  printf '%-8s %-6s %s\n' static "$r" "$(wrk_case "http://127.0.0.1:$lport/record.json")"
  printf '%-8s %-6s %s\n' pgbench "$r" "$(pgbench_case)"
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
