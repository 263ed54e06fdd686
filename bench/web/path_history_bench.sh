#!/usr/bin/env bash
# What the first page of a path's history costs when the path changed once, near the root of a long history:
# the walk goes down the whole history to find it. Both pages that walk so, the commit list filtered by the
# path and the file explorer's history of it, served by voskarn-server, beside
# `git log -1 -- PATH` on the same bare repository (the git client's own walk, which stops at its first find).
# Prints, for each page, the median wall time of RUNS requests of one client and the time of 8 clients making
# RUNS requests each, for both, and the voskarn/git ratios.
#
#   REPO=/path/to/git.git BENCH_PATH=some/path bash bench/web/path_history_bench.sh
#   bash bench/web/path_history_bench.sh    (no REPO: a generated history of COMMITS=60000 commits, whose
#                                            root alone adds rare/first.txt)
#
# REPO is copied, never changed; its default branch must be "main" or be named in BRANCH.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
RUNS=${RUNS:-5} COMMITS=${COMMITS:-60000} BRANCH=${BRANCH:-main}
source "$root/bench/lib/server.sh"

repo="$tmp/history.git"
if [ -n "${REPO:-}" ]; then
  : "${BENCH_PATH:?BENCH_PATH names the path to filter on}"
  git clone -q --bare --no-local "$REPO" "$repo"
  path=$BENCH_PATH
else
  bash tests/it/fixtures/large_history.sh "$repo" "$COMMITS" 200 >/dev/null
  git -C "$repo" repack -adq
  path=rare/first.txt
fi

uuid=$(psql -qAt "$db" -c "insert into repo (created_by_id, name, slug, default_branch)
  select id, 'history', 'history', '$BRANCH' from user_ where username = 'bench' returning uuid")
mkdir -p "$tmp/repos/${uuid:0:3}"
# Eight clients of one address: the per-address share of long jobs must let them all walk.
start_voskarn --long-jobs-per-address 8
cp -a "$repo" "$tmp/repos/${uuid:0:3}/$uuid"

quoted=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$path")
commits_url="http://127.0.0.1:$vport/bench/history/commits?path=$quoted"
explorer_url="http://127.0.0.1:$vport/bench/history/files/history?path=$quoted"
url=$commits_url
found=$(git -C "$repo" log -1 --format=%H "$BRANCH" -- "$path")
for url in "$commits_url" "$explorer_url"; do
  code=$(curl -s -o "$tmp/page" -w '%{http_code}' "$url")
  [ "$code" = 200 ] || { echo "GET $url answered $code" >&2; head -c 400 "$tmp/page" >&2; exit 1; }
  grep -q "data-commit=\"$found\"" "$tmp/page" || { echo "$url does not list $found, which git finds" >&2; exit 1; }
done

commits=$(git -C "$repo" rev-list --count "$BRANCH")
deep=$(git -C "$repo" rev-list --count "$found..$BRANCH")

median() {  # RUNS timings of a command, one after another
  for _ in $(seq "$RUNS"); do
    local t0; t0=$(now); "$@" >/dev/null; echo "$(now) - $t0" | bc
  done | sort -n | sed -n "$(( (RUNS + 1) / 2 ))p"
}
parallel8() {  # 8 clients running the command RUNS times each
  local t0; t0=$(now)
  for _ in $(seq 8); do (for _ in $(seq "$RUNS"); do "$@" >/dev/null; done) & done
  wait
  echo "$(now) - $t0" | bc
}
page() { curl -sf -o /dev/null "$url"; }
gitlog() { git -C "$repo" log -1 --format=%H "$BRANCH" -- "$path"; }

echo "history: $commits commits on $BRANCH; $path last changed by $found, $deep commits below the tip; median of $RUNS runs"
printf '%-52s %10s %10s %7s\n' "" voskarn "git log" ratio
for which in "filtered commit list" "explorer history"; do
  if [ "$which" = "filtered commit list" ]; then url=$commits_url; else url=$explorer_url; fi
  vm=$(median page); gm=$(median gitlog)
  printf '%-52s %10.3f %10.3f %7.2f\n' "$which: first page, 1 client (s)" "$vm" "$gm" "$(echo "$vm / $gm" | bc -l)"
  vp=$(parallel8 page); gp=$(parallel8 gitlog)
  printf '%-52s %10.3f %10.3f %7.2f\n' "$which: first page, 8 clients x $RUNS (s)" "$vp" "$gp" "$(echo "$vp / $gp" | bc -l)"
done
