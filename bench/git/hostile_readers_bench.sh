#!/usr/bin/env bash
# Git and MCP Git work beside hostile readers, on voskarn-server alone:
#   - clones of a repository of BIG_MB mebibytes of incompressible data and of a generated history (COMMITS
#     commits over FILES files): wall time, and the server's peak resident size before and after, which shows
#     whether memory grows with the pack's size;
#   - STALLED clients (from 127.0.0.2..5) that ask for the large pack and read nothing, and beside them another
#     client's clone of a small repository: its wall time, and when the server dropped the stalled connections;
#   - CALLERS MCP clients (from 127.0.0.2..5) calling get_diff on a large change for FLOOD seconds, and anonymous
#     info/refs answered meanwhile: their median and slowest time.
#
#   bash bench/git/hostile_readers_bench.sh   (BIG_MB=128 COMMITS=3000 FILES=2000 RUNS=3 STALLED=16 CALLERS=124 FLOOD=5)
#
# VOSKARN_BENCH_NO_BUILD=1 VOSKARN_BUILD_DIR=<an older build> runs that build instead, to compare.
BIG_MB=${BIG_MB:-128} COMMITS=${COMMITS:-3000} FILES=${FILES:-2000} RUNS=${RUNS:-3} STALLED=${STALLED:-16}
CALLERS=${CALLERS:-124} FLOOD=${FLOOD:-5}
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/bench/lib/server.sh"
work=${VOSKARN_BENCH_DIR:-/var/tmp/voskarn-bench}
mkdir -p "$work"

# The generated history, made once and shared with the other Git benchmarks.
src=$work/src-$COMMITS-$FILES.git
if [ ! -d "$src" ]; then
  echo "generating $COMMITS commits over $FILES files ..."
  git init -q --bare "$src.tmp"
  python3 bench/git/make_repo.py "$COMMITS" "$FILES" | git -C "$src.tmp" fast-import --quiet
  git -C "$src.tmp" symbolic-ref HEAD refs/heads/main
  git -C "$src.tmp" branch base main~200
  git -C "$src.tmp" repack -adq
  mv "$src.tmp" "$src"
fi

# bench_repo SLUG: a public repository of user "bench"; prints the directory its bare repository goes in.
bench_repo() {
  local uuid
  uuid=$(psql -qAt "$db" -c "insert into repo (created_by_id, name, slug)
    select id, '$1', '$1' from user_ where username = 'bench' returning uuid")
  mkdir -p "$tmp/repos/${uuid:0:3}"
  echo "$tmp/repos/${uuid:0:3}/$uuid"
}

# filled SLUG: the bare repository of bench's public SLUG, filled from the work tree $wt.
filled() {
  local dir
  dir=$(bench_repo "$1")
  git clone -q --bare "$wt" "$dir"
  git -C "$dir" repack -adq
  echo "$dir"
}
export GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.org GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.org
wt=$tmp/big
git init -q -b main "$wt"
for i in $(seq 8); do head -c $((BIG_MB * 131072)) /dev/urandom >"$wt/blob$i.bin"; done
git -C "$wt" add -A && git -C "$wt" commit -q -m big
big=$(filled big)
wt=$tmp/small
git init -q -b main "$wt"
echo hello >"$wt/README" && git -C "$wt" add -A && git -C "$wt" commit -q -m small
filled small >/dev/null
# A change of 60 long files in many places: each diff is real work.
wt=$tmp/diffs
git init -q -b main "$wt"
files() { for i in $(seq 60); do awk -v i="$i" -v t="$1" 'BEGIN{for(n=1;n<=8000;n++) print ((t && n%97==0) ? "changed " : "line ") n " of file " i " with text to compare"}' >"$wt/f$i.txt"; done; }
files 0 && git -C "$wt" add -A && git -C "$wt" commit -q -m many
git -C "$wt" checkout -q -b topic && files 1 && git -C "$wt" commit -q -am changed && git -C "$wt" checkout -q main
filled diffs >/dev/null
cp -a "$src" "$(bench_repo history)"

start_voskarn --long-jobs 16
v="http://127.0.0.1:$vport/bench"
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"

for repo in history big; do
  times=()
  before=$(hwm "$vpid")
  for _ in $(seq "$RUNS"); do
    rm -rf "$tmp/c"; t0=$(now)
    git clone -q --bare "$v/$repo.git" "$tmp/c" || { echo "clone of $repo failed" >&2; exit 1; }
    times+=("$(echo "$(now) - $t0" | bc)")
  done
  echo "clone $repo ($(du -sm "$tmp/c" | cut -f1) MiB): median $(median "${times[@]}") s of ${times[*]}; server peak RSS $before -> $(hwm "$vpid") KiB"
done
rm -rf "$tmp/c"

python3 bench/git/hostile_readers_bench.py stalled "$vport" /bench/big.git/git-upload-pack \
  "$(git -C "$big" rev-parse main)" "$v/small.git" "$STALLED"
echo "server peak RSS after the stalled readers: $(hwm "$vpid") KiB"
python3 bench/git/hostile_readers_bench.py flood "$vport" "$token" bench/diffs topic main \
  "/bench/history.git/info/refs?service=git-upload-pack" "$CALLERS" "$FLOOD"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
