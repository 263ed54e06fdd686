#!/usr/bin/env bash
# Lock pairs over REST against the SQL they need: acquire+release pairs per second over HTTP (wrk with
# bench/locks/pairs.lua, every client on a lock of its own in a team scope, one user and API token per client)
# beside pgbench on the same cluster running, per pair, the statements an acquisition and a release need:
#   calls:     the anchor: the server's own statements as the server sends them, one round a call: the call's
#              settings and the admitted lock call (acquire, then release of the ticket it answered), each
#              pair sent together as one compound query (pgbench's simple protocol; the server sends the
#              two as one pipeline, between the BEGIN and the COMMIT of its unit of work, which go in the same
#              round and which the anchor leaves out), with the same token, scope and lock name a REST client
#              names;
#   floor:     two transactions, each opened by the lock-graph transaction's time-outs and the guard row
#              locked for update; the acquisition inserts the held ticket (its fence token drawn in the insert)
#              and makes the lock held, the release finishes the ticket, frees the lock and inserts an event
#              (a lock-expired row, the one event a lock operation stores);
#   no-event:  the floor without the event insert, which a plain release does not make;
#   steps:     (STEPS=1) every statement the step-by-step operations run, one by one: find-or-create of the
#              lock, the expiry and hand-over statements, the request lookup, the token draw, the lock and
#              ticket writes, and for the release the ticket read under its row lock before and after.
# The cases run interleaved, ROUNDS times (3), at each client count of CLIENTS ("1 8 64"); each line gives the
# medians and the REST rate as a share of each script's. The figure to judge is the share of "calls": the other
# scripts send about twenty statements in as many rounds where a REST pair sends four in two.
#
# The cluster is durable as every benchmark's is, so at one client both sides wait mostly for the commits' flush
# to the disk; VOSKARN_PG_FAST=1 runs it without (fsync and synchronous_commit off), which shows what the
# calls themselves cost.
#
#   bash bench/locks/sql_pairs_bench.sh                    (SECONDS_PER_CASE=10, POOL=8, ROUNDS=3)
#   VOSKARN_PG_FAST=1 bash bench/locks/sql_pairs_bench.sh
#   STEPS=1 CLIENTS=1 ROUNDS=5 bash bench/locks/sql_pairs_bench.sh
#   VOSKARN_BUILD_DIR=/other/build VOSKARN_BENCH_NO_BUILD=1 bash bench/locks/sql_pairs_bench.sh   (an older build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
secs=${SECONDS_PER_CASE:-10}
pool=${POOL:-8}
rounds=${ROUNDS:-3}
source "$root/bench/lib/packages.sh"
need_packages wrk pgbench:postgresql-contrib
source "$root/bench/lib/server.sh"

psql -qAt "$db" >/dev/null <<'SQL'
insert into user_ (username, email, name)
  select 'bench' || g, 'bench' || g || '@example.org', 'Bench ' || g from generate_series(1, 64) g;
insert into api_token (token, name, user_id)
  select encode(sha256(('benchtoken' || lpad(g::text, 22, '0'))::bytea), 'hex'), 'bench', u.id
  from generate_series(1, 64) g join user_ u on u.username = 'bench' || g;
insert into team (name, slug) values ('Bench', 'bench-team');
insert into team_member (team_id, user_id, role)
  select t.id, u.id, 'member' from team t, user_ u where t.slug = 'bench-team' and u.username ~ '^bench[0-9]+$';
-- The scripts' own locks, one per pgbench client, so that they never meet the REST clients' locks; each with a
-- finished ticket, so that the lock scheduler does not remove it as idle before the script first takes it.
insert into named_lock (team_id, name)
  select t.id, 'sql-bench-' || g from team t, generate_series(0, 63) g where t.slug = 'bench-team';
insert into lock_ticket (request_uuid, lock_id, created_by_id, status, lease_seconds, wait_expires_at, finished_at)
  select gen_random_uuid(), l.id, u.id, 'released', 30, now(), now()
  from named_lock l, user_ u where l.name like 'sql-bench-%' and u.username = 'bench1';
SQL
team=$(psql -qAt "$db" -c "select id from team where slug = 'bench-team'")
ubase=$(psql -qAt "$db" -c "select id from user_ where username = 'bench1'")
start_voskarn --database-max-connections "$pool"

lock_cols="id, uuid, scope_user_id, team_id, repo_id, name, holder_user_id, hold_depth, lease_expires_at, fence_token, created_at, updated_at"
ticket_cols="id, uuid, request_uuid, lock_id, created_by_id, status, lease_seconds, wait_expires_at, fence_token, held_at, finished_at, created_at, updated_at"
guard="select set_config('lock_timeout', '2s', true) as lock_timeout, set_config('statement_timeout', '5s', true) as statement_timeout;
select id from lock_graph_guard where id = 1 for update;"

# pgbench client c is user bench(c+1) on lock sql-bench-c; a request uuid of its own for every pair.
floor_acquire="\\set uid :ubase + :client_id
\\set r random(1, 1000000000000)
begin;
$guard
insert into lock_ticket (request_uuid, lock_id, created_by_id, status, lease_seconds, wait_expires_at, fence_token, held_at)
select md5(:client_id::text || '-' || :r::text)::uuid, id, :uid, 'held', 30, now() + interval '30 seconds', nextval('named_lock_fence_seq'), now()
from named_lock where team_id = :team and name = 'sql-bench-' || :client_id
returning id as ticket_id, lock_id, fence_token \\gset
update named_lock set holder_user_id = :uid, hold_depth = 1, lease_expires_at = now() + interval '30 seconds',
    fence_token = :fence_token, updated_at = now()
where id = :lock_id and holder_user_id is null;
commit;"
floor_release_head="begin;
$guard
update lock_ticket set status = 'released', finished_at = now(), updated_at = now() where id = :ticket_id;
update named_lock set holder_user_id = null, hold_depth = 0, lease_expires_at = null, fence_token = null, updated_at = now()
where id = :lock_id;"
event="insert into event (kind, actor_user_id, scopes, summary)
values ('lock-expired', :uid, array['user:' || :uid], jsonb_build_object('lock_uuid', gen_random_uuid(), 'lock_name', 'sql-bench-' || :client_id,
        'fence_token', :fence_token::bigint, 'lease_expires_at', now()));"
printf '%s\n%s\n%s\ncommit;\n' "$floor_acquire" "$floor_release_head" "$event" >"$tmp/floor.sql"
printf '%s\n%s\ncommit;\n' "$floor_acquire" "$floor_release_head" >"$tmp/no-event.sql"

cat >"$tmp/steps.sql" <<SQL
\\set uid :ubase + :client_id
\\set r random(1, 1000000000000)
begin;
$guard
with inserted as (
    insert into named_lock (scope_user_id, team_id, repo_id, name)
    select null::bigint, :team::bigint, null::bigint, 'sql-bench-' || :client_id
    where not exists (
        select 1 from named_lock
        where scope_user_id is not distinct from null::bigint and team_id is not distinct from :team::bigint
          and repo_id is not distinct from null::bigint and name = 'sql-bench-' || :client_id)
    returning *
)
select id as lock_id from inserted
union all
select id from named_lock
where scope_user_id is not distinct from null::bigint and team_id is not distinct from :team::bigint
  and repo_id is not distinct from null::bigint and name = 'sql-bench-' || :client_id
  and not exists (select 1 from inserted)
limit 1 \\gset
select $lock_cols from named_lock where id = :lock_id for update;
update lock_ticket set status = 'expired', finished_at = now(), updated_at = now()
where lock_id = :lock_id and status = 'waiting' and wait_expires_at <= now();
select $ticket_cols from lock_ticket where lock_id = :lock_id and status = 'waiting' order by id limit 1 for update;
select $ticket_cols from lock_ticket where created_by_id = :uid and request_uuid = md5(:client_id::text || '-' || :r::text)::uuid;
select nextval('named_lock_fence_seq') as fence_token \\gset
update named_lock set holder_user_id = :uid, hold_depth = 1, lease_expires_at = now() + interval '30 seconds',
    fence_token = :fence_token, updated_at = now()
where id = :lock_id and holder_user_id is null
returning $lock_cols;
insert into lock_ticket (request_uuid, lock_id, created_by_id, status, lease_seconds, wait_expires_at, fence_token, held_at)
values (md5(:client_id::text || '-' || :r::text)::uuid, :lock_id, :uid, 'held', 30, now() + interval '30 seconds', :fence_token, now())
returning id as ticket_id, uuid as ticket_uuid \\gset
commit;
begin;
$guard
select $ticket_cols from lock_ticket where uuid = :ticket_uuid::uuid for update;
select $lock_cols from named_lock where id = :lock_id for update;
update lock_ticket set status = 'expired', finished_at = now(), updated_at = now()
where lock_id = :lock_id and status = 'waiting' and wait_expires_at <= now();
select $ticket_cols from lock_ticket where uuid = :ticket_uuid::uuid for update;
update lock_ticket set status = 'released', finished_at = now(), updated_at = now() where id = :ticket_id
returning $ticket_cols;
update named_lock set
    holder_user_id = case when hold_depth = 1 then null else holder_user_id end,
    hold_depth = greatest(hold_depth - 1, 0),
    lease_expires_at = case when hold_depth = 1 then null else lease_expires_at end,
    fence_token = case when hold_depth = 1 then null else fence_token end,
    updated_at = now()
where id = :lock_id and holder_user_id is not null
returning $lock_cols;
select $ticket_cols from lock_ticket where lock_id = :lock_id and status = 'waiting' order by id limit 1 for update;
commit;
SQL

# The anchor: what the server sends for one pair (see src/db/lock.cpp, kSetCallSettings and the admitted calls
# for a team scope), with the parameters written in: the token's digest, the team's slug, the lock's name, a
# request uuid of its own for every pair, lease 30 s, no wait, the current time.
settings="select set_config('lock_timeout', '2s', true) as lock_timeout,
       set_config('statement_timeout', '5s', true) as statement_timeout,
       set_config('enable_seqscan', 'off', true) as enable_seqscan"
admitted="with admitted as materialized (
    select user_.id as caller_id, null::bigint as scope_user_id, team.id as scope_team_id
    from api_token join user_ on user_.id = api_token.user_id, team
    where api_token.token = encode(sha256(('benchtoken' || lpad((:client_id + 1)::text, 22, '0'))::bytea), 'hex')::text
      and api_token.status = 'active'
      and api_token.expires_at >= now()::timestamptz and user_.is_active
      and lower(team.slug) = lower('bench-team'::text) and team.slug = 'bench-team'::text
      and (user_.is_staff or exists (
          select 1 from team_member where team_member.team_id = team.id
            and team_member.user_id = user_.id and team_member.role in ('owner', 'member')
          offset 0))
)"
call_columns="outcome, answer_lock_id, lock_uuid, lock_name, lock_lease_end, ticket_id, ticket_uuid,
    ticket_request_uuid, ticket_status, ticket_lease_seconds, ticket_wait_end, ticket_fence_token,
    ticket_held_at, ticket_finished_at, ticket_created_at, queue_position"
# pgbench joins the lines of one command with "\;" only where a line ends in it.
oneline() { tr '\n' ' '; }
{
  echo '\set r random(1, 1000000000000)'
  printf '%s \\;' "$(oneline <<<"$settings")"
  printf ' %s select admitted.caller_id, admitted.scope_user_id, admitted.scope_team_id, %s from admitted, lateral lock_acquire(admitted.scope_user_id, admitted.scope_team_id, null::bigint, %s, admitted.caller_id, md5(:client_id::text || %s || :r::text)::uuid, 30::integer, 0::integer, now()::timestamptz) \\gset call_\n' \
    "$(oneline <<<"$admitted")" "$(oneline <<<"$call_columns")" "('sql-bench-' || :client_id)::text" "'-'"
  printf '%s \\;' "$(oneline <<<"$settings")"
  printf ' %s select admitted.caller_id, admitted.scope_user_id, admitted.scope_team_id, %s from admitted, lateral lock_ticket_call(%s, admitted.scope_user_id, admitted.scope_team_id, null::bigint, %s, admitted.caller_id, %s, 0::integer, now()::timestamptz);\n' \
    "$(oneline <<<"$admitted")" "$(oneline <<<"$call_columns")" "'release'::text" "('sql-bench-' || :client_id)::text" "':call_ticket_uuid'::uuid"
} >"$tmp/calls.sql"

scripts=(calls floor no-event)
[ "${STEPS:-0}" = 1 ] && scripts+=(steps)
median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
declare -A got
echo "pool: $pool connections; $secs s a case, $rounds rounds; load before: $(uptime | sed 's/.*load average: //')"
for round in $(seq "$rounds"); do
  for c in ${CLIENTS:-1 8 64}; do
    out=$(wrk -t "$c" -c "$c" -d "${secs}s" -s "$root/bench/locks/pairs.lua" "http://127.0.0.1:$vport" \
            -- /api/v1/teams/bench-team benchtoken distinct | tail -n 1)
    rate=$(sed -n 's/.*pairs\/s=\([0-9.]*\).*/\1/p' <<<"$out")
    grep -q 'service-busy=0 other=0' <<<"$out" || echo "round $round rest $c: $out" >&2
    got[rest,$c]+="$rate "
    for s in "${scripts[@]}"; do
      mode=prepared
      [ "$s" = calls ] && mode=simple  # a compound query is sent whole only by the simple protocol
      pgbench -n -M "$mode" -c "$c" -j "$c" -T "$secs" -f "$tmp/$s.sql" -D team="$team" -D ubase="$ubase" "$db" \
        >"$tmp/pgbench.out" 2>&1 || true
      tps=$(awk '/^tps/ {print $3; exit}' "$tmp/pgbench.out")
      [ -n "$tps" ] || { echo "pgbench $s failed:" >&2; cat "$tmp/pgbench.out" >&2; exit 1; }
      got[$s,$c]+="$tps "
    done
    echo "round $round, $c clients: rest $rate$(for s in "${scripts[@]}"; do printf ', %s %s' "$s" "$(tr ' ' '\n' <<<"${got[$s,$c]}" | grep . | tail -n 1)"; done)"
  done
done
for c in ${CLIENTS:-1 8 64}; do
  r=$(tr ' ' '\n' <<<"${got[rest,$c]}" | grep . | median)
  line=$(printf 'clients=%-2d rest pairs/s=%.0f' "$c" "$r")
  for s in "${scripts[@]}"; do
    m=$(tr ' ' '\n' <<<"${got[$s,$c]}" | grep . | median)
    line+=$(printf '  %s pairs/s=%.0f ratio=%.2f' "$s" "$m" "$(echo "$r / $m" | bc -l)")
  done
  echo "$line"
done
echo "load after: $(uptime | sed 's/.*load average: //')"
