#!/usr/bin/env bash
# Pull page benchmark: the pull list of a repository holding 1,000 pulls, 200 of them open against a protected
# branch (each open pull on a page has its protection judged for the signed-in viewer, Git included), and the
# page of one pull whose changes are 2,000 lines, asked for by wrk with 1 and 8 concurrent clients, signed in.
# Prints requests/s and p50/p99 latency per page.
#
#   bash bench/web/pulls_bench.sh          (PULLS=1000 OPEN=200 DIFF_LINES=2000 SECONDS_PER_CASE=10 by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
PULLS=${PULLS:-1000} OPEN=${OPEN:-200} DIFF_LINES=${DIFF_LINES:-2000} secs=${SECONDS_PER_CASE:-10}
source "$root/bench/lib/packages.sh"
need_packages wrk
source "$root/bench/lib/server.sh"
start_voskarn --database-max-connections 8
base="http://127.0.0.1:$vport"

# A viewer signed in through the sign-up form: the protection state is judged for signed-in viewers only.
cookie=$(sign_up_viewer "$base")

# The repository: main, one branch per open pull (a commit each), and "wide", whose commit changes
# DIFF_LINES lines of one file.
curl -sf -o /dev/null -X POST -H "authorization: Bearer $token" -H 'content-type: application/json' \
  -d '{"name": "Orchard", "slug": "orchard", "visibility": "public", "default_branch": "main"}' "$base/api/v1/users/bench/repos"
work="$tmp/work"
git init -q -b main "$work"
gitc() { git -C "$work" -c user.name=Bench -c user.email=bench@example.org "$@"; }
seq 1 "$DIFF_LINES" | sed 's/^/line /' >"$work/big.txt"
gitc add -A && gitc commit -qm "Start"
for ((i = 1; i <= OPEN; i++)); do
  gitc checkout -q -b "topic-$i" main
  echo "change $i" >"$work/topic.txt"
  gitc add -A && gitc commit -qm "Topic $i"
done
gitc checkout -q -b wide main
seq 1 "$DIFF_LINES" | sed 's/^/changed line /' >"$work/big.txt"
gitc commit -qam "Change every line"
bare=$(find "$tmp/repos" -mindepth 2 -maxdepth 2 -type d | head -1)
gitc push -q "$bare" --all

psql -qAt "$db" >/dev/null <<SQL
insert into branch_protection (repo_id, branch_pattern, require_pull, require_pull_single_commit, require_fastforward,
                               require_num_approvals)
  select id, 'main', true, true, true, 1 from repo where slug = 'orchard';
-- Pull 1 brings "wide"; pulls 2..OPEN the topic branches; the rest are closed.
insert into repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, title, body, created_by_id,
                       status, visibility, created_at)
  select r.id, 'main', r.id, case when g = 1 then 'wide' when g <= $OPEN then 'topic-' || g else 'gone-' || g end, g,
         'Pull ' || g, 'About pull ' || g, r.created_by_id, case when g <= $OPEN then 'open' else 'closed' end, 'public',
         now() - (($PULLS - g) || ' minutes')::interval
  from repo r, generate_series(1, $PULLS) g where r.slug = 'orchard';
analyze;
SQL

list="$base/bench/orchard/pulls"
pull="$base/bench/orchard/pulls/1"
for u in "$list" "$pull"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "cookie: $cookie" "$u")
  [ "$code" = 200 ] || { echo "not 200 ($code): $u" >&2; tail -20 "$tmp/voskarn.log" >&2; exit 1; }
done
# Read whole before searching: grep -q would close the pipe early.
listed=$(curl -s -H "cookie: $cookie" "$list?status=open")
grep -q 'data-protection="pending"' <<<"$listed" || { echo "no protection state on the list" >&2; exit 1; }
shown=$(curl -s -H "cookie: $cookie" "$pull")
grep -q "data-insertions=\"$DIFF_LINES\"" <<<"$shown" || { echo "the pull page lacks its diff" >&2; exit 1; }

source "$root/bench/lib/wrk.sh"
wrk_table 44 "$secs" -H "cookie: $cookie" -- "pull list, open first page (20 judged)|$list?status=open" \
  "pull list, 100 a page|$list?status=open&per_page=100" "pull list, closed page 5|$list?status=closed&page=5" \
  "pull page (${DIFF_LINES}-line diff)|$pull"
