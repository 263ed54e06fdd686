#!/usr/bin/env bash
# The page of a pull that changes many files (FILES=500, a few lines each, like a wide refactoring), and what
# the server keeps of a burst of it. Signed in as the pull's author, over a pool of 8 database connections:
#   1. the server's resident size settled before a burst, right after a burst of 8 clients for BURST seconds
#      (8), and 10 s after it, with the ratio of the last to the first (goal: at most 1.2x): first for the file
#      page of one changed file (a page that is not a pull), then for the pull page;
#   2. the pull page's p50 and p99 at 1 and 8 clients (wrk, SECONDS_PER_CASE each; goal: p99 under 150 ms at 8).
#
#   bash bench/web/wide_pull_bench.sh        (FILES=500 SECONDS_PER_CASE=10 BURST=8 by default)
#   VOSKARN_BUILD_DIR=/other/build VOSKARN_BENCH_NO_BUILD=1 bash bench/web/wide_pull_bench.sh   (an older build)
#   HOLD=120 bash bench/web/wide_pull_bench.sh   (the server kept up afterwards, to look into)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
FILES=${FILES:-500} secs=${SECONDS_PER_CASE:-10} burst=${BURST:-8}
source "$root/bench/lib/packages.sh"
need_packages wrk
source "$root/bench/lib/server.sh"
start_voskarn --database-max-connections 8
base="http://127.0.0.1:$vport"

cookie=$(sign_up_viewer "$base")

curl -sf -o /dev/null -X POST -H "authorization: Bearer $token" -H 'content-type: application/json' \
  -d '{"name": "Wide", "slug": "wide", "visibility": "public", "default_branch": "main"}' "$base/api/v1/users/bench/repos"
work="$tmp/work"
git init -q -b main "$work"
gitc() { git -C "$work" -c user.name=Bench -c user.email=bench@example.org "$@"; }
mkdir -p "$work/src"
for ((i = 1; i <= FILES; i++)); do
  seq 1 $((40 + i % 200)) | sed "s/^/file $i line /" >"$work/src/file-$i.txt"
done
gitc add -A && gitc commit -qm "Start"
gitc checkout -q -b refactor main
for ((i = 1; i <= FILES; i++)); do
  sed -i -e '3s/line/row/' -e '20s/line/row/' "$work/src/file-$i.txt"
  echo "added to $i" >>"$work/src/file-$i.txt"
done
gitc commit -qam "Touch every file"
bare=$(find "$tmp/repos" -mindepth 2 -maxdepth 2 -type d | head -1)
gitc push -q "$bare" --all
curl -sf -o /dev/null -X POST -H "authorization: Bearer $token" -H 'content-type: application/json' \
  -d '{"title": "Touch every file", "source_repo": "bench/wide", "source_ref": "refactor", "target_ref": "main"}' "$base/api/v1/users/bench/repos/wide/pulls" \
  || { echo "could not open the pull" >&2; tail -20 "$tmp/voskarn.log" >&2; exit 1; }

pull="$base/bench/wide/pulls/1"
file="$base/bench/wide/files?path=src/file-199.txt&ref=refactor"
for u in "$pull" "$file"; do
  code=$(curl -s -o "$tmp/page" -w '%{http_code}' -H "cookie: $cookie" "$u")
  [ "$code" = 200 ] || { echo "not 200 ($code): $u" >&2; tail -20 "$tmp/voskarn.log" >&2; exit 1; }
done
curl -s -H "cookie: $cookie" "$pull" >"$tmp/page"
echo "pull page: $(wc -c <"$tmp/page") bytes of HTML, $FILES files changed; load before: $(uptime | sed 's/.*load average: //')"

# The resident size once two readings a second apart agree within 512 KiB (at most 20 s).
settled() {
  local a b
  a=$(rss "$vpid")
  for _ in $(seq 20); do
    sleep 1
    b=$(rss "$vpid")
    [ $((b > a ? b - a : a - b)) -le 512 ] && break
    a=$b
  done
  echo "$b"
}
printf '\n%-30s %12s %12s %12s %8s\n' "burst of 8 clients, ${burst} s" "before KiB" "after KiB" "10 s KiB" ratio
for entry in "file page|$file" "pull page|$pull"; do
  IFS='|' read -r name url <<<"$entry"
  before=$(settled)
  wrk -t 8 -c 8 -d "${burst}s" --timeout 30s -H "cookie: $cookie" "$url" >/dev/null
  after=$(rss "$vpid")
  sleep 10
  later=$(rss "$vpid")
  printf '%-30s %12s %12s %12s %7.2fx\n' "$name" "$before" "$after" "$later" "$(echo "$later / $before" | bc -l)"
done

source "$root/bench/lib/wrk.sh"
wrk_table 30 "$secs" -H "cookie: $cookie" -- "pull page ($FILES files)|$pull"

echo "goals: pull page p99 < 150 ms at 8 clients; 10 s after a burst within 1.2x of before"
echo "load after: $(uptime | sed 's/.*load average: //')"
# HOLD=<seconds> keeps the server up afterwards, to look into it (bench/lib/heap/walk.sh PID).
if [ -n "${HOLD:-}" ]; then
  echo "server pid $vpid kept up for $HOLD s"
  sleep "$HOLD"
fi
