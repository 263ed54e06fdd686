#!/usr/bin/env bash
# Per-request cost of the REST face: a token-authenticated GET of one repository record, measured with wrk at
# 1 and 8 connections against voskarn-server (POOL pool connections, 8 by default), beside `pgbench -S` at 1 and 8 clients on
# the same PostgreSQL cluster. Prints requests/s, latency percentiles and the ratio to pgbench, and the CPU
# time one request cost the server and the database (all backends of the cluster), which the machine's load
# moves far less than the rates.
#
#   bash bench/api/rest_bench.sh            (SECONDS_PER_CASE=10 by default)
#   POOL=1 CLIENTS="1 2 4 8" bash bench/api/rest_bench.sh   (the server's default pool of one connection: the
#            last column is each case's rate as a share of one client's, flat when waiting for the connection
#            costs no more than the work)
#   ROUNDS=5 SECONDS_PER_CASE=3 ...   (the client counts in turn, ROUNDS times over, then each case's medians:
#            on a loaded machine the rates move between runs far more than between the cases)
#   READ=thread ...   (GET of a thread of the repository instead: a read that judges the token with the
#            repository's lookup and then reads the thread on the same connection)
#   READ=pull ...   (GET of a pull of the repository: the same lookup, then the pull, its visibility and its
#            two commits read from the repository on disk)
#   READ=event ...   (GET of the repository's creation event by id: the token judged beside the event's read,
#            then the event's scopes judged and the event rendered)
#   READ=events ...   (GET of the event list of the repository's scope: one read-only snapshot whose first read
#            judges the token, then the scope, the hiding scopes and the page)
#   READ=lock ...   (GET of a held lock ticket of the repository's scope: the token judged beside the
#            repository's lookup, the access decision, then the lock call's one round)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
secs=${SECONDS_PER_CASE:-10}
pool=${POOL:-8}
clients=${CLIENTS:-1 8}
rounds=${ROUNDS:-1}
source "$root/bench/lib/packages.sh"
need_packages wrk pgbench:postgresql-contrib
source "$root/bench/lib/server.sh"
start_voskarn --database-max-connections "$pool"
make_notes_repo
if [ "${READ:-repo}" = thread ]; then
  curl -sf -o /dev/null -X POST -H "authorization: Bearer $token" -H 'content-type: application/json' \
    -d '{"title": "Bench", "body": "A thread to read."}' "$url/threads" || { echo "could not create the thread" >&2; exit 1; }
  url="$url/threads/1"
elif [ "${READ:-repo}" = pull ]; then
  w="$tmp/pull-work"
  git init -q -b main "$w"
  gitc() { git -C "$w" -c user.name=b -c user.email=b@example.org "$@"; }
  echo one >"$w/a.txt" && gitc add . && gitc commit -qm one
  gitc checkout -qb change && echo two >>"$w/a.txt" && gitc commit -qam two
  gitc push -q "http://bench:$token@127.0.0.1:$vport/bench/notes.git" main change
  curl -sf -o /dev/null -X POST -H "authorization: Bearer $token" -H 'content-type: application/json' \
    -d '{"title": "Bench", "source_repo": "bench/notes", "source_ref": "change", "target_ref": "main"}' "$url/pulls" \
    || { echo "could not open the pull" >&2; exit 1; }
  url="$url/pulls/1"
elif [ "${READ:-repo}" = event ]; then
  event=$(psql -qAt "$db" -c "select max(id) from event")
  url="http://127.0.0.1:$vport/api/v1/events/$event"
elif [ "${READ:-repo}" = events ]; then
  url="http://127.0.0.1:$vport/api/v1/events?scope=repo:bench/notes"
elif [ "${READ:-repo}" = lock ]; then
  ticket=$(curl -sf -X POST -H "authorization: Bearer $token" -H 'content-type: application/json' \
    -d '{"request_uuid": "00000000-0000-4000-8000-000000000001", "lease_seconds": 300}' "$url/locks/bench/tickets" \
    | python3 -c 'import json, sys; print(json.load(sys.stdin)["uuid"])')
  url="$url/locks/bench/tickets/$ticket"
fi
curl -sf -o /dev/null -H "authorization: Bearer $token" "$url" || { echo "the read answers no 200: $url" >&2; exit 1; }

psql -qAt "$db" -c "create database pgbench" >/dev/null
pgbench -q -i -s 1 "postgresql://postgres@127.0.0.1:$pgport/pgbench" >/dev/null 2>&1

# CPU seconds used so far by the cluster's processes (the postmaster's children: backends and helpers).
db_cpu() {
  local pm t
  pm=$(head -1 "$tmp/pg/data/postmaster.pid")
  t=$(getconf CLK_TCK)
  for p in $(ps --ppid "$pm" -o pid=); do cat "/proc/$p/stat" 2>/dev/null; done | awk -v t="$t" '{s += $14 + $15} END {print s / t}'
}

echo "read: ${READ:-repo}; pool: $pool connections; load: $(uptime | sed 's/.*load average: //')"
header() {
  printf '%-8s %14s %10s %10s %10s %14s %8s %14s %12s %10s\n' clients "voskarn req/s" "p50 ms" "p99 ms" "max ms" "pgbench tps" ratio "server ms/req" "db ms/req" "of 1 client"
}
header
declare -A rates tpss
one=""
for round in $(seq "$rounds"); do
  for c in $clients; do
    s0=$(cpu "$vpid"); d0=$(db_cpu)
    out=$(wrk -t "$c" -c "$c" -d "${secs}s" --latency -H "authorization: Bearer $token" "$url")
    s1=$(cpu "$vpid"); d1=$(db_cpu)
    n=$(awk '/requests in/ {print $1}' <<<"$out")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    ms() {  # wrk prints "us", "ms" or "s"
      awk -v k="$1" '$1 == k {v = $2; if (v ~ /us$/) {sub(/us/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms/, "", v)} else {sub(/s/, "", v); v *= 1000}; print v}' <<<"$out"
    }
    p50=$(ms 50%); p99=$(ms 99%)
    max=$(awk '/Latency/ && !done {v = $4; done = 1; if (v ~ /us$/) {sub(/us/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms/, "", v)} else {sub(/s/, "", v); v *= 1000}; print v}' <<<"$out")
    tps=$(pgbench -S -n -c "$c" -j "$c" -T "$secs" "postgresql://postgres@127.0.0.1:$pgport/pgbench" 2>/dev/null \
          | awk '/^tps/ {print $3; exit}')
    [ -n "$one" ] || one=$rps
    rates[$c]="${rates[$c]:-} $rps"
    tpss[$c]="${tpss[$c]:-} $tps"
    printf '%-8s %14.0f %10.2f %10.2f %10.2f %14.0f %7.1f%% %14.4f %12.4f %10.2f\n' "$c" "$rps" "$p50" "$p99" "$max" "$tps" \
      "$(echo "100 * $rps / $tps" | bc -l)" "$(echo "1000 * ($s1 - $s0) / $n" | bc -l)" "$(echo "1000 * ($d1 - $d0) / $n" | bc -l)" \
      "$(echo "$rps / $one" | bc -l)"
  done
  one=""
done
if [ "$rounds" -gt 1 ]; then
  median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
  first=${clients%% *}
  base=$(median <<<"${rates[$first]}")
  echo "medians of $rounds rounds:"
  printf '%-8s %14s %14s %8s %10s\n' clients "voskarn req/s" "pgbench tps" ratio "of $first client"
  for c in $clients; do
    r=$(median <<<"${rates[$c]}"); t=$(median <<<"${tpss[$c]}")
    printf '%-8s %14.0f %14.0f %7.1f%% %10.2f\n' "$c" "$r" "$t" "$(echo "100 * $r / $t" | bc -l)" "$(echo "$r / $base" | bc -l)"
  done
fi
echo "load after: $(uptime | sed 's/.*load average: //')"
