#!/usr/bin/env bash
# Thread page benchmark: the thread list of a repository holding 1,000 threads (with replies to count and
# participants to rank) and the page of a thread holding 5,000 replies (a wide and deep tree, a few replies
# edited into second versions, pull and commit links), asked for by wrk with 1 and 8 concurrent clients.
# Prints requests/s and p50/p99 latency per page.
#
#   bash bench/web/threads_bench.sh          (THREADS=1000 REPLIES=5000 SECONDS_PER_CASE=10 by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
THREADS=${THREADS:-1000} REPLIES=${REPLIES:-5000} secs=${SECONDS_PER_CASE:-10}
source "$root/bench/lib/packages.sh"
need_packages wrk
source "$root/bench/lib/server.sh"
start_voskarn --database-max-connections 8

psql -qAt "$db" >/dev/null <<SQL
insert into user_ (username, email, name)
  select 'user' || g, 'user' || g || '@example.org', 'User ' || g from generate_series(1, 20) g;
insert into repo (created_by_id, name, slug) select id, 'Plans', 'plans' from user_ where username = 'bench';
-- The threads, every fifth closed, each with a handful of replies by several users.
insert into repo_thread (repo_id, number, title, body, kind, status, priority, size, created_by_id, created_at)
  select r.id, g, 'Thread ' || g, repeat('Some words about thread ' || g || '. ', 12),
         (array['discussion', 'change', 'task'])[1 + g % 3], case when g % 5 = 0 then 'closed' else 'open' end,
         (array['now', 'later'])[1 + g % 2], (array['small', 'large'])[1 + g % 2],
         (select id from user_ where username = 'user' || (1 + g % 20)), now() - (g || ' minutes')::interval
  from repo r, generate_series(1, $THREADS) g where r.slug = 'plans';
insert into repo_thread_reply (thread_id, number, version, id_path, kind, status, body, created_by_id)
  select t.id, n, 1, text2ltree(n::text), (array['comment', 'proposal', 'decision'])[1 + n % 3], 'open',
         'Reply ' || n, (select id from user_ where username = 'user' || (1 + (t.number + n) % 20))
  from repo_thread t, generate_series(1, 6) n where t.number > 1;
-- Thread 1: the big one. Replies 1..500 are top-level; each later reply answers an earlier one, so the tree
-- is wide at the top and ten levels deep.
insert into repo_thread_reply (thread_id, number, version, id_path, kind, status, body, links, created_by_id)
  select t.id, n, 1, text2ltree(n::text), 'comment', 'open', 'Top reply ' || n,
         case when n % 50 = 0 then '[{"kind": "pull", "target": "1"}, {"kind": "commit", "target": "main"}]'::jsonb else '[]'::jsonb end,
         (select id from user_ where username = 'user' || (1 + n % 20))
  from repo_thread t, generate_series(1, least(500, $REPLIES)) n where t.number = 1;
SQL
# Deeper replies, each under the reply 500 numbers before it (its parent's path, then its own number): every
# top-level reply heads a chain up to ten levels deep.
for ((n = 501; n <= REPLIES; n += 500)); do
  last=$((n + 499 < REPLIES ? n + 499 : REPLIES))
  psql -qAt "$db" -c "
    do \$\$ declare i int; begin
      for i in $n..$last loop
        insert into repo_thread_reply (thread_id, number, version, id_path, kind, status, body, created_by_id)
          select p.thread_id, i, 1, p.id_path || text2ltree(i::text), 'comment', 'open', 'Nested reply ' || i,
                 (select id from user_ where username = 'user' || (1 + i % 20))
          from repo_thread_reply p join repo_thread t on t.id = p.thread_id
          where t.number = 1 and p.number = i - 500 and p.version = 1;
      end loop; end \$\$;" >/dev/null
done
# Some replies edited into a second version.
psql -qAt "$db" -c "
  insert into repo_thread_reply (thread_id, number, version, id_path, kind, status, body, created_by_id, reply_created_at)
    select thread_id, number, 2, id_path, kind, status, body || ' (edited)', created_by_id, created_at
    from repo_thread_reply where number % 97 = 0 and version = 1
      and thread_id = (select id from repo_thread where number = 1)" >/dev/null
psql -qAt "$db" -c "analyze" >/dev/null

list="http://127.0.0.1:$vport/bench/plans/threads"
thread="http://127.0.0.1:$vport/bench/plans/threads/1"
for u in "$list" "$thread" "$thread?sort=created&page=3"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' "$u")
  [ "$code" = 200 ] || { echo "not 200 ($code): $u" >&2; tail -20 "$tmp/voskarn.log" >&2; exit 1; }
done

source "$root/bench/lib/wrk.sh"
wrk_table 36 "$secs" -- "thread list (${THREADS} threads)|$list" "thread list, all statuses, by creation|$list?status=&sort=created" \
  "thread page (${REPLIES} replies)|$thread" "thread page, page 3 by creation|$thread?sort=created&page=3"
