#!/usr/bin/env bash
# Named-lock throughput: acquire+release pairs per second at 1, 8 and 64 clients, every client on a lock of
# its own ("distinct") and all on one lock ("contended": wait 0, a busy answer is counted and the client asks
# again at once), and how many answers were "lock service is busy".
#   rest:    over HTTP, wrk with bench/locks/pairs.lua against voskarn-server (POOL database connections,
#            16 by default: two per core of the 8-core machine, what scripts/run.sh picks there), locks of a
#            team scope, one member user with its own API token per client.
#            Per REST case also the CPU that voskarn-server and the database backends spent per pair (from
#            /proc), which shows where a pair's time goes.
#   library: bench_locks, the lock operations called in-process against the database, one pool connection
#            per client, one user per client (no server, no HTTP): the anchor. The REST lines are printed
#            after it, each ending with its rate as a share of the library's in the same case ("of-library").
#
#   bash bench/locks/lock_bench.sh                  (SECONDS_PER_CASE=10, POOL=16)
#   VOSKARN_BUILD_DIR=/other/build VOSKARN_BENCH_NO_BUILD=1 bash bench/locks/lock_bench.sh   (an older build)
#   CLIENTS="1" MODES="distinct" LIBRARY=0 bash bench/locks/lock_bench.sh   (only those REST cases, no library run:
#                                                                             short runs to interleave many times)
#   ANALYZE=1 bash bench/locks/lock_bench.sh        (statistics for the seeded tables before the first case)
#   SCOPE=repo bash bench/locks/lock_bench.sh       (locks of a repository of the team, whose calls judge the
#                                                    repository's row, held in share mode, in every call)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
secs=${SECONDS_PER_CASE:-10}
pool=${POOL:-16}
source "$root/bench/lib/packages.sh"
need_packages wrk
source "$root/bench/lib/server.sh"
if [ -z "${VOSKARN_BENCH_NO_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -DVOSKARN_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target bench_locks >/dev/null
fi

psql -qAt "$db" >/dev/null <<'SQL'
insert into user_ (username, email, name)
  select 'bench' || g, 'bench' || g || '@example.org', 'Bench ' || g from generate_series(1, 64) g;
insert into api_token (token, name, user_id)
  select encode(sha256(('benchtoken' || lpad(g::text, 22, '0'))::bytea), 'hex'), 'bench', u.id
  from generate_series(1, 64) g join user_ u on u.username = 'bench' || g;
insert into team (name, slug) values ('Bench', 'bench-team');
insert into team_member (team_id, user_id, role)
  select t.id, u.id, 'member' from team t, user_ u where t.slug = 'bench-team' and u.username ~ '^bench[0-9]+$';
SQL
# ANALYZE=1: statistics for the seeded tables first, as autovacuum gathers them about a minute into a run (the
# plans over these small tables change with them). Not the lock tables: analyzed empty, they would keep plans
# fit for an empty table while the run fills them.
[ "${ANALYZE:-0}" = 1 ] && psql -qAt "$db" -c "analyze user_, api_token, team, team_member" >/dev/null
start_voskarn --database-max-connections "$pool"
prefix=/api/v1/teams/bench-team
if [ "${SCOPE:-team}" = repo ]; then
  psql -qAt "$db" -c "update team_member set role = 'owner' where user_id = (select id from user_ where username = 'bench1')" >/dev/null
  curl -sf -o /dev/null -X POST -H "authorization: Bearer benchtoken$(printf '%022d' 1)" -H 'content-type: application/json' \
    -d '{"name": "Bench repo", "slug": "bench-repo", "visibility": "private", "default_branch": "main"}' \
    "http://127.0.0.1:$vport/api/v1/teams/bench-team/repos" || { echo "could not create the team's repository" >&2; exit 1; }
  prefix=/api/v1/teams/bench-team/repos/bench-repo
fi
# CPU seconds of the cluster's backends (the children of its postmaster) so far.
db_cpu() {
  local total=0 p
  for p in $(pgrep -P "$(head -n 1 "$tmp/pg/data/postmaster.pid")"); do
    total=$(echo "$total + $(cpu "$p" 2>/dev/null || echo 0)" | bc -l)
  done
  echo "$total"
}
echo "load before: $(uptime | sed 's/.*load average: //')"
rest=()
for mode in ${MODES:-distinct contended}; do
  for c in ${CLIENTS:-1 8 64}; do
    s0=$(cpu "$vpid"); d0=$(db_cpu)
    out=$(wrk -t "$c" -c "$c" -d "${secs}s" -s "$root/bench/locks/pairs.lua" "http://127.0.0.1:$vport" \
            -- "$prefix" benchtoken "$mode" | tail -n 1)
    s1=$(cpu "$vpid"); d1=$(db_cpu)
    n=$(sed -n 's/.*pairs=\([0-9]*\).*/\1/p' <<<"$out")
    per() { if [ "${n:-0}" -gt 0 ]; then printf '%.2f' "$(echo "1000 * ($2 - $1) / $n" | bc -l)"; else echo -; fi; }
    rest+=("$(printf 'rest     %-10s clients=%-3d %s server-cpu-ms/pair=%s db-cpu-ms/pair=%s' "$mode" "$c" "${out% pairs=*}" \
      "$(per "$s0" "$s1")" "$(per "$d0" "$d1")")")
  done
done
kill_own_children "$vpid"; wait "$vpid" 2>/dev/null || true

if [ "${LIBRARY:-1}" = 0 ]; then
  printf '%s\n' "${rest[@]}"
  echo "load after: $(uptime | sed 's/.*load average: //')"
  exit 0
fi
lockbench=$(find "$build" -name bench_locks -type f -perm -u+x | head -n 1)
[ -n "$lockbench" ] || { echo "bench_locks is not built in $build" >&2; exit 1; }
library=$(VOSKARN_BENCH_PG_URL=$db "$lockbench" "$secs")
sed 's/^/library  /' <<<"$library"
# Each REST case beside the same case called in-process: its rate as a share of the library's.
for line in "${rest[@]}"; do
  read -r _ mode clients _ <<<"$line"
  lib=$(awk -v m="$mode" -v c="$clients" '$1 == m && $2 == c {v = $3; sub(/pairs\/s=/, "", v); if (v == "") v = $4; print v}' <<<"$library")
  r=$(sed -n 's/.*pairs\/s=\([0-9.]*\).*/\1/p' <<<"$line")
  echo "$line of-library=$(awk -v r="$r" -v l="$lib" 'BEGIN {if (l > 0) printf "%.2f", r / l; else print "-"}')"
done
echo "load after: $(uptime | sed 's/.*load average: //')"
