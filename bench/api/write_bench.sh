#!/usr/bin/env bash
# The cost of a write: replies created over REST (POST .../threads/N/replies) and over MCP (the create_reply
# tool), measured with wrk at 1 and 8 clients against voskarn-server (POOL pool connections, 8 by default),
# beside pgbench at 1 and 8 clients running a script of the same writes on the same cluster: the thread's row
# lock, the reply row (its first version) and the event, in one transaction. Every client writes to threads
# of its own in both (THREADS of them, in turn), so the thread lock serialises nobody. Prints requests/s, p50/p99 latency, the ratio to
# pgbench, and the CPU one write cost the server and the database; pgbench's own row ("pgb") gives the
# database CPU one of its transactions cost, measured the same way.
#
# Before measuring it records, with log_statement, what one reply of each face sends to the database and prints
# the count of statements (STATEMENTS=1 prints them too): what the pgbench script is to be compared with.
#
# PREFILL=N gives every thread N replies before the runs (written with the search trigger held back, then
# each thread's document rebuilt once), CLIENTS="1" runs only the one-client cases: what a reply costs on
# a long thread, e.g. THREADS=1 PREFILL=1000 CLIENTS=1.
#
#   bash bench/api/write_bench.sh            (SECONDS_PER_CASE=10 by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
secs=${SECONDS_PER_CASE:-10}
pool=${POOL:-8}
source "$root/bench/lib/packages.sh"
need_packages wrk pgbench:postgresql-contrib
source "$root/bench/lib/server.sh"
start_voskarn --database-max-connections "$pool"
make_notes_repo
base="http://127.0.0.1:$vport"
auth=(-H "authorization: Bearer $token" -H 'content-type: application/json')

# THREADS (50) threads per client, written to in turn, so that a thread holds about as many replies as a
# discussion does and not every write of the run: a reply's search document is made from its thread's text.
per=${THREADS:-50}
export url token
seq $((8 * per)) | xargs -P 8 -I{} sh -c 'curl -sf -o /dev/null -X POST -H "authorization: Bearer $token" \
  -H "content-type: application/json" -d "{\"title\": \"Bench {}\", \"body\": \"\"}" "$url/threads"' \
  || { echo "could not create the threads" >&2; exit 1; }

# One reply of each face with every statement logged: what a write sends.
psql -qAt "$db" -c "alter system set log_statement = 'all'" -c "select pg_reload_conf()" >/dev/null
sleep 0.5
log_one() {  # face, then the curl arguments of its one reply
  local face=$1 mark logged
  shift
  mark=$(wc -l <"$tmp/pg/server.log")
  curl -sf -o /dev/null "$@" || { echo "could not create a reply over $face" >&2; cat "$tmp/voskarn.log" >&2; exit 1; }
  sleep 0.5
  logged=$(tail -n +"$((mark + 1))" "$tmp/pg/server.log" | grep -E 'LOG:  (statement|execute)' | grep -v -E 'pg_reload_conf|alter system' || true)
  echo "statements of one $face reply: $(grep -c . <<<"$logged")"
  [ "${STATEMENTS:-}" != 1 ] || sed -E 's/.*LOG:  //' <<<"$logged"
}
log_one REST -X POST "${auth[@]}" -d '{"kind": "comment", "body": "warm-up"}' "$url/threads/1/replies"
log_one MCP -X POST "${auth[@]}" -d '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_reply","arguments":{"repo":"bench/notes","thread_number":1,"kind":"comment","body":"warm-up"}}}' "$base/api/v1/mcp"
psql -qAt "$db" -c "alter system reset log_statement" -c "select pg_reload_conf()" >/dev/null

user_id=$(psql -qAt "$db" -c "select id from user_ where username = 'bench'")
prefill=${PREFILL:-0}
if [ "$prefill" -gt 0 ]; then
  psql -qAt "$db" -v ON_ERROR_STOP=1 >/dev/null <<SQL
alter table repo_thread_reply disable trigger repo_thread_reply_search_document_update;
insert into repo_thread_reply (thread_id, number, version, id_path, kind, status, body, links, created_by_id)
select t.id, n.n + coalesce((select max(r.number) from repo_thread_reply r where r.thread_id = t.id), 0), 1,
       text2ltree((n.n + coalesce((select max(r.number) from repo_thread_reply r where r.thread_id = t.id), 0))::text),
       'comment', 'open', 'Reply ' || n.n || ' of the long thread, about harbours and ice.', '[]'::jsonb, $user_id
from repo_thread t, generate_series(1, $prefill) n(n);
alter table repo_thread_reply enable trigger repo_thread_reply_search_document_update;
update repo_thread set title = title;
SQL
  echo "replies per thread before the runs: $(psql -qAt "$db" -c "select max(number) from repo_thread_reply")"
fi
thread_base=$(psql -qAt "$db" -c "select min(id) from repo_thread")
# The event of the logged reply, copied as the script's event row.
read -r event_kind <<<"$(psql -qAt "$db" -c "select kind from event order by id desc limit 1")"
event_scopes=$(psql -qAt "$db" -c "select scopes::text from event order by id desc limit 1")
event_summary=$(psql -qAt "$db" -c "select summary::text from event order by id desc limit 1")

cat >"$tmp/reply.lua" <<'LUA'
-- wrk -t N -c N: wrk thread i writes replies to threads (i-1)*per+1 .. i*per of the repository in turn.
local made = 0
function setup(thread) made = made + 1; thread:set("id", made) end
function init(args)
  mode, target, per = args[1], args[2], tonumber(args[3])
  turn = 0
end
function request()
  local number = (id - 1) * per + turn % per + 1
  turn = turn + 1
  if mode == "rest" then
    return wrk.format("POST", target .. "/threads/" .. number .. "/replies", nil,
      '{"kind":"comment","body":"A reply of the write benchmark."}')
  end
  return wrk.format("POST", "/api/v1/mcp", nil,
    '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_reply","arguments":'
    .. '{"repo":"bench/notes","thread_number":' .. number .. ',"kind":"comment","body":"A reply of the write benchmark."}}}')
end
LUA

cat >"$tmp/reply.sql" <<'SQL'
\set thread :thread_base + :client_id * :per + random(0, :per - 1)
begin;
select id from repo_thread where id = :thread for update;
with next as (
    select coalesce(max(n.number), 0) + 1 as number from repo_thread_reply n where n.thread_id = :thread
)
insert into repo_thread_reply (thread_id, number, version, id_path, kind, status, body, links, created_by_id)
select :thread, next.number, 1, text2ltree(next.number::text), 'comment', 'open', 'A reply of the write benchmark.',
       '[]'::jsonb, :user_id
from next;
insert into event (kind, actor_user_id, scopes, summary) values (:event_kind, :user_id, :event_scopes::text[], :event_summary::jsonb);
commit;
SQL

# CPU seconds used so far by the cluster's processes: the postmaster's live children (backends and helpers)
# and, through the postmaster's own count of the children it reaped, those that ended (pgbench's backends).
db_cpu() {
  local pm t
  pm=$(head -1 "$tmp/pg/data/postmaster.pid")
  t=$(getconf CLK_TCK)
  { sed 's/.*) //' "/proc/$pm/stat" | awk '{print "reaped", $14 + $15}'
    for p in $(ps --ppid "$pm" -o pid=); do sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print "live", $12 + $13}'; done
  } | awk -v t="$t" '{s += $2} END {print s / t}'
}
ms() {  # wrk prints "us", "ms" or "s"
  awk -v k="$1" '$1 == k {v = $2; if (v ~ /us$/) {sub(/us/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms/, "", v)} else {sub(/s/, "", v); v *= 1000}; print v}' <<<"$2"
}

echo "pool: $pool connections; load: $(uptime | sed 's/.*load average: //')"
# "made": replies the database gained per request answered (1.00 when every write was one reply).
replies() { psql -qAt "$db" -c "select count(*) from repo_thread_reply"; }
printf '%-5s %-8s %10s %10s %10s %8s %12s %8s %14s %12s\n' face clients "req/s" "p50 ms" "p99 ms" made "pgbench tps" ratio "server ms/req" "db ms/req"
for c in ${CLIENTS:-1 8}; do
  d0=$(db_cpu)
  tps=$(pgbench -n -M prepared -c "$c" -j "$c" -T "$secs" -f "$tmp/reply.sql" -D thread_base="$thread_base" -D per="$per" \
          -D user_id="$user_id" -D event_kind="$event_kind" -D event_scopes="$event_scopes" -D event_summary="$event_summary" \
          "$db" >"$tmp/pgbench.out" 2>&1 || true; awk '/^tps/ {print $3; exit}' "$tmp/pgbench.out")
  sleep 0.5  # its backends reaped
  d1=$(db_cpu)
  [ -n "$tps" ] || { echo "pgbench failed:" >&2; cat "$tmp/pgbench.out" >&2; exit 1; }
  # The anchor's own row: its transactions per second and the database CPU one of them cost (pgbench's
  # backends end with the run, so the count is read before they go: see db_cpu).
  n=$(awk '/number of transactions actually processed/ {print $NF; exit}' "$tmp/pgbench.out")
  n=${n%%/*}
  printf '%-5s %-8s %10.0f %10s %10s %8s %12.0f %7.1f%% %14s %12.4f\n' pgb "$c" "$tps" - - - "$tps" 100 - \
    "$(echo "1000 * ($d1 - $d0) / $n" | bc -l)"
  for face in rest mcp; do
    r0=$(replies); s0=$(cpu "$vpid"); d0=$(db_cpu)
    out=$(wrk -t "$c" -c "$c" -d "${secs}s" --latency -H "authorization: Bearer $token" -H 'content-type: application/json' \
            -s "$tmp/reply.lua" "$base" -- "$face" "/api/v1/users/bench/repos/notes" "$per")
    s1=$(cpu "$vpid"); d1=$(db_cpu); r1=$(replies)
    n=$(awk '/requests in/ {print $1}' <<<"$out")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    made=$(echo "($r1 - $r0) / $n" | bc -l)
    printf '%-5s %-8s %10.0f %10.2f %10.2f %8.2f %12.0f %7.1f%% %14.4f %12.4f\n' "$face" "$c" "$rps" "$(ms 50% "$out")" "$(ms 99% "$out")" \
      "$made" "${tps:-0}" "$(echo "100 * $rps / ${tps:-1}" | bc -l)" "$(echo "1000 * ($s1 - $s0) / $n" | bc -l)" \
      "$(echo "1000 * ($d1 - $d0) / $n" | bc -l)"
  done
done
echo "load after: $(uptime | sed 's/.*load average: //')"
