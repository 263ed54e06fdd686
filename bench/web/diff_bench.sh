#!/usr/bin/env bash
# History page benchmark: the commit page of a large commit, the comparison of two distant tags and the first
# page of the history, served by
# voskarn-server and by cgit (Debian's package, CGI behind lighttpd, its cache off) from the same generated
# bare repository. Prints the median wall time of one client and the time of 8 clients making RUNS requests
# each, for both servers, and the voskarn/cgit ratios.
#
#   bash bench/web/diff_bench.sh            (COMMITS=3000 FILES=2000 RUNS=5 by default)
#
# The large commit is the repository's first (every file added); the tags are main~(COMMITS-1000) and main.
# The generated repository is shared with bench/git/clone_bench.sh under $VOSKARN_BENCH_DIR.
COMMITS=${COMMITS:-3000} FILES=${FILES:-2000} RUNS=${RUNS:-5}
source "$(dirname "$0")/../git/lib.sh"

repo="$tmp/bench.git"
cp -a "$src" "$repo"
old_tag_at=$((COMMITS - 1000))
git -C "$repo" tag -a -m "old" bench-old "main~$old_tag_at"
git -C "$repo" tag -a -m "new" bench-new main
large=$(git -C "$repo" rev-list --max-parents=0 main)
old_id=$(git -C "$repo" rev-parse "bench-old^{commit}")
new_id=$(git -C "$repo" rev-parse "bench-new^{commit}")

# voskarn-server with the repository as the public repository bench/bench
cp -a "$repo" "$(bench_repo bench)"
VOSKARN_LOG=warn start_voskarn

start_cgit bench "$repo" "enable-http-clone=0" "max-stats=0"

v="http://127.0.0.1:$vport/bench/bench"
c="http://127.0.0.1:$cport/cgit/bench"
v_commit="$v/commit/$large"
c_commit="$c/commit/?id=$large"
v_compare="$v/compare?source=bench-old&target=bench-new"
v_log="$v/commits"
c_log="$c/log/"
c_compare="$c/diff/?id=$new_id&id2=$old_id"
for url in "$v_commit" "$c_commit" "$v_compare" "$c_compare" "$v_log" "$c_log"; do
  code=$(curl -s -o "$tmp/page" -w '%{http_code}' "$url")
  [ "$code" = 200 ] || { echo "GET $url answered $code" >&2; head -c 400 "$tmp/page" >&2; exit 1; }
done

# median wall time of RUNS requests, one after another
median() {
  for _ in $(seq "$RUNS"); do curl -s -o /dev/null -w '%{time_total}\n' "$1"; done | sort -n | sed -n "$(( (RUNS + 1) / 2 ))p"
}
# wall time of 8 clients making RUNS requests each
parallel8() {
  local t0; t0=$(date +%s.%N)
  seq $((8 * RUNS)) | xargs -P 8 -I{} curl -s -o /dev/null "$1"
  echo "$(date +%s.%N) - $t0" | bc
}
row() {  # label, voskarn url, cgit url
  local vm cm vp cp
  vm=$(median "$2"); cm=$(median "$3"); vp=$(parallel8 "$2"); cp=$(parallel8 "$3")
  printf '%-50s %10.3f %10.3f %7.2f\n' "$1, 1 client (s)" "$vm" "$cm" "$(echo "$vm / $cm" | bc -l)"
  printf '%-50s %10.3f %10.3f %7.2f\n' "$1, 8 clients x $RUNS (s)" "$vp" "$cp" "$(echo "$vp / $cp" | bc -l)"
}

files=$(git -C "$repo" ls-tree -r --name-only "$large" | wc -l)
changed=$(git -C "$repo" diff --name-only "$old_id" "$new_id" | wc -l)
echo "repository: $COMMITS commits, $FILES files; commit $large adds $files files;"
echo "tags bench-old (main~$old_tag_at) and bench-new (main): $changed files differ; median of $RUNS runs"
printf '%-50s %10s %10s %7s\n' "" voskarn cgit ratio
row "commit page of the large commit" "$v_commit" "$c_commit"
row "compare of the two tags" "$v_compare" "$c_compare"
row "first history page of main" "$v_log" "$c_log"
