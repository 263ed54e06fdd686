#!/usr/bin/env bash
# Repository page benchmark: one generated repository served by voskarn-server and by cgit (the Debian
# package, behind lighttpd as CGI, its cache off, syntax highlighting through its own filter), the same pages
# asked for by wrk with 1 and 8 concurrent clients, side by side in one run.
#
#   bash bench/web/pages_bench.sh          (COMMITS=3000 FILES=2000 SECONDS_PER_CASE=10 by default)
#
# Each case runs for SECONDS_PER_CASE seconds; CASES="history archive" (words of the page names) picks some.
# Pages: the tree of the root, the root in the file explorer (with each entry's newest commit), the blob page
# of a large source file with highlighting, the history page and a tar.gz archive of main. The generated
# repository is cached under $VOSKARN_BENCH_DIR (default /var/tmp/voskarn-bench).
COMMITS=${COMMITS:-3000} FILES=${FILES:-2000} SECONDS_PER_CASE=${SECONDS_PER_CASE:-10}
# The generated history plus one large C++ source file (our own sources) for the highlighted blob page.
src=${VOSKARN_BENCH_DIR:-/var/tmp/voskarn-bench}/web-$COMMITS-$FILES.git
extend_history() {
  head -c 120000 < <(cat src/web/repo/*.cpp src/web/repo/explorer/*.cpp src/git/utils/*.cpp) > "$1/big.cpp"
  git -C "$1" add big.cpp
  git -C "$1" -c user.name=Bench -c user.email=bench@example.org commit -qm "Add a large source file"
}
source "$(dirname "$0")/../git/lib.sh"
export DEBIAN_FRONTEND=noninteractive
need_packages wrk
python3 -c "import pygments" 2>/dev/null || apt-get install -y -qq python3-pygments >/dev/null

# voskarn-server with one public repository "big" owned by user "bench"
cp -a "$src" "$(bench_repo big)"
VOSKARN_LOG=warn start_voskarn --database-max-connections 8

# cgit on the same bare repository, with its own syntax-highlighting filter
mkdir -p "$tmp/cgit"
cp -a "$src" "$tmp/cgit/big.git"
start_cgit big "$tmp/cgit/big.git" "snapshots=tar.gz zip" "source-filter=/usr/lib/cgit/filters/syntax-highlighting.py"

v="http://127.0.0.1:$vport/bench/big"
c="http://127.0.0.1:$cport/cgit/big"
# name | voskarn URL | cgit URL
cases=(
  "tree of the root|$v/branches/main|$c/tree/"
  "explorer root|$v/files|$c/tree/"
  "highlighted blob|$v/files?path=big.cpp|$c/tree/big.cpp"
  "history|$v/files/history|$c/log/"
  "archive tar.gz|$v/archive/big-main.tar.gz|$c/snapshot/big-main.tar.gz"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r _ vu cu <<<"$entry"
  for u in "$vu" "$cu"; do
    code=$(curl -s -o /dev/null -w '%{http_code}' "$u")
    [ "$code" = 200 ] || { echo "not 200 ($code): $u" >&2; exit 1; }
  done
done

# Median latency (ms) and requests per second of one wrk run; WRK_RAW=1 shows wrk's own report too.
measure() {  # clients url
  local out
  out=$(wrk -t "$1" -c "$1" -d "${SECONDS_PER_CASE}s" --timeout 120s --latency "$2")
  [ "${WRK_RAW:-0}" = 1 ] && echo "$out" >&2
  local rps lat
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  lat=$(awk '$1 == "50%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /m$/) {sub(/m/,"",v); v*=60000} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v; exit}' <<<"$out")
  echo "${lat:-0} ${rps:-0}"
}

echo "repository: $COMMITS commits, $FILES files, pack $(du -sh "$src/objects/pack" | cut -f1); $SECONDS_PER_CASE s per case"
printf '%-20s %7s %14s %14s %14s %14s %7s\n' page clients "voskarn p50 ms" "voskarn req/s" "cgit p50 ms" "cgit req/s" ratio
for entry in "${cases[@]}"; do
  IFS='|' read -r name vu cu <<<"$entry"
  if [ -n "${CASES:-}" ]; then
    keep=0
    for w in $CASES; do [[ "$name" == *"$w"* ]] && keep=1; done
    [ "$keep" = 1 ] || continue
  fi
  for clients in 1 8; do
    read -r vl vr <<<"$(measure "$clients" "$vu")"
    read -r cl cr <<<"$(measure "$clients" "$cu")"
    ratio=n/a
    if [ "$(echo "$cl > 0" | bc -l)" = 1 ]; then ratio=$(printf '%.2f' "$(echo "$vl / $cl" | bc -l)"); fi
    printf '%-20s %7d %14.2f %14.1f %14.2f %14.1f %7s\n' "$name" "$clients" "$vl" "$vr" "$cl" "$cr" "$ratio"
  done
done
echo "ratio: voskarn median latency / cgit median latency (below 1: voskarn is faster)"
