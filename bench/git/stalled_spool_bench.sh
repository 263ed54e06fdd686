#!/usr/bin/env bash
# Clients that ask for a pack larger than one answer may spool (256 MiB) and read nothing, on voskarn-server with
# its default bounds: beside 16 of them from 4 addresses, and beside 32 from 8, another client's clone of a small
# repository, timed (goal: under 2 s), and when the server dropped the stalled connections.
#
#   bash bench/git/stalled_spool_bench.sh   (BIG_MB=288: the incompressible content of the large repository)
#
# The large repository is made once under VOSKARN_BENCH_DIR (default /var/tmp/voskarn-bench) and reused.
# VOSKARN_BENCH_NO_BUILD=1 VOSKARN_BUILD_DIR=<an older build> runs that build instead, to compare.
BIG_MB=${BIG_MB:-288}
set -euo pipefail
work=${VOSKARN_BENCH_DIR:-/var/tmp/voskarn-bench}
mkdir -p "$work"
export GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.org GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.org

src=$work/stalled-$BIG_MB.git
if [ ! -d "$src" ]; then
  echo "generating a repository of $BIG_MB MiB that does not compress ..."
  w=$work/stalled-$BIG_MB.work
  rm -rf "$w" "$src.tmp"
  git init -q -b main "$w"
  for i in $(seq 8); do head -c $((BIG_MB * 131072)) /dev/urandom >"$w/blob$i.bin"; done
  git -C "$w" add -A && git -C "$w" commit -q -m big
  git clone -q --bare "$w" "$src.tmp"
  git -C "$src.tmp" repack -adq
  rm -rf "$w"
  mv "$src.tmp" "$src"
fi
# The shared set-up serves it (it is made already, so nothing is generated there).
source "$(dirname "$0")/lib.sh"

big=$(bench_repo big)
cp -a "$src" "$big"
wt=$tmp/small
git init -q -b main "$wt"
echo hello >"$wt/README" && git -C "$wt" add -A && git -C "$wt" commit -q -m small
git clone -q --bare "$wt" "$(bench_repo small)"
echo "pack of the large repository: $(du -m "$big"/objects/pack/*.pack | cut -f1) MiB"

start_voskarn
v="http://127.0.0.1:$vport/bench"
want=$(git -C "$big" rev-parse main)
for shape in "16 4" "32 8"; do
  set -- $shape
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
  python3 bench/git/hostile_readers_bench.py stalled "$vport" /bench/big.git/git-upload-pack "$want" "$v/small.git" "$1" "$2"
done
echo "server peak RSS: $(hwm "$vpid") KiB; load after: $(cut -d' ' -f1-3 /proc/loadavg)"
