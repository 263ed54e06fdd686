#!/usr/bin/env bash
# Code pages of minified files: one public repository "demo" of user "bench" holding the minified scripts and
# stylesheets of the site's own packages (web-assets: Bootstrap's bundle and htmx, Bootstrap's and a Bootswatch
# theme's stylesheets) joined into one line each (a 1 MB script, a 300 KB stylesheet), 5,000 lines of our own
# C++ and a 40-line file, beside a second public repository "other" (three commits of this checkout's src/base,
# src/runtime and src/http) to clone.
# Three cases, each on a fresh server, against its goal:
#   1. the page of the 1 MB one-line file, alone: its median time, under 1 s;
#   2. the 40-line file's page: its p50 while 8 clients read the 5,000-line file's page over and over, within 3x
#      of its p50 alone;
#   3. with 70 code pages of the long-line files in flight (from 8 loopback addresses, each asked again as it
#      ends), another client's clone of "other" and the pages /bench/demo/files and /bench/demo/commits/main:
#      each under 2 s.
#   4. a heavy client's flood: the page of a 1 MB TypeScript file of 255 lines just under the line bound, each
#      `f(` repeated (the library's time on such a line grows with the square of its length), read over and
#      over by 64 clients from 4 loopback addresses, then by 8 from one, then by as many clients as the
#      highlighting queue has places from 3 addresses (each at its share) and a third more from 4; beside each,
#      another address's 40-line page: its p50 alone and during the flood, and how many of its pages came back
#      highlighted (goal: all);
#   5. the 40-line and the 5,000-line pages under wrk at 1, 4 and 8 clients: requests/s, p50, and the server's
#      processor time a page (compare two builds by running this against each).
# A request is given up after LIMIT seconds (default 30): such a figure reads ">LIMIT".
#
#   bash bench/web/highlight_bench.sh                    (RUNS=21 requests per p50 by default)
#   CASES="4 5" SECONDS_PER_CASE=10 bash bench/web/highlight_bench.sh      (some of the cases; wrk's seconds)
#   VOSKARN_BENCH_NO_BUILD=1 VOSKARN_BUILD_DIR=/work/base-d8f3294/build bash bench/web/highlight_bench.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/bench/lib/server.sh"
source "$root/bench/lib/wrk.sh"
RUNS=${RUNS:-21} LIMIT=${LIMIT:-30} CASES=${CASES:-1 2 3 4 5} secs=${SECONDS_PER_CASE:-10}
source "$root/bench/lib/packages.sh"
need_packages wrk
case_on() { [[ " $CASES " == *" $1 "* ]]; }

# The repository "demo": the files of the cases, made from this checkout's own sources.
w=$tmp/demo
mkdir -p "$w/dist" "$w/src"
one_line() {  # bytes file...: the files joined into one line, repeated to the size
  local bytes=$1 size
  shift
  size=$(cat "$@" | wc -c)
  for _ in $(seq $((bytes / size + 1))); do cat "$@"; done | tr '\n' ' ' | head -c "$bytes" || true
}
packages=web-assets/node_modules
[ -f "$packages/htmx.org/dist/htmx.min.js" ] || bash scripts/build-assets.sh >/dev/null
# The source map's line comment would make the rest of the joined line a comment.
grep -hv sourceMappingURL "$packages/bootstrap/dist/js/bootstrap.bundle.min.js" "$packages/htmx.org/dist/htmx.min.js" >"$tmp/scripts.js"
one_line 1048576 "$tmp/scripts.js" >"$w/dist/app.min.js"
one_line 307200 "$packages/bootstrap/dist/css/bootstrap.min.css" "$packages/bootswatch/dist/flatly/bootstrap.min.css" >"$w/dist/site.min.css"
cat src/*/*.cpp | head -n 5000 >"$w/src/big.cpp" || true
head -n 40 src/highlight/text.cpp >"$w/src/small.cpp"
# 255 lines of 4,000 bytes: 1 MB, each line under the 4,096-byte bound.
awk 'BEGIN { l = ""; for (i = 0; i < 2000; i++) l = l "f("; for (n = 0; n < 255; n++) print l }' >"$w/src/heavy.ts"
git -C "$w" init -q -b main
git -C "$w" add -A
git -C "$w" -c user.name=Bench -c user.email=bench@example.org commit -qm "Minified assets and sources"
repo_from() {  # slug bare-source: a public repository of user "bench" holding the source's main
  local uuid
  uuid=$(psql -qAt "$db" -c "insert into repo (created_by_id, name, slug, visibility)
    select id, '$1', '$1', 'public' from user_ where username = 'bench' returning uuid")
  mkdir -p "$tmp/repos/${uuid:0:3}"
  git clone -q --bare "$2" "$tmp/repos/${uuid:0:3}/$uuid"
  git -C "$tmp/repos/${uuid:0:3}/$uuid" symbolic-ref HEAD refs/heads/main
}
repo_from demo "$w"
o=$tmp/other-src
mkdir -p "$o"
git -C "$o" init -q -b main
for d in base runtime http; do
  cp -r "src/$d" "$o/"
  git -C "$o" add -A
  git -C "$o" -c user.name=Bench -c user.email=bench@example.org commit -qm "Add $d"
done
repo_from other "$o"

v() { echo "http://127.0.0.1:$vport/bench/demo$1"; }
page() { v "/files?path=$1"; }
fresh_server() {
  if [ -n "${vpid:-}" ]; then kill_own_children "$vpid"; wait "$vpid" 2>/dev/null || true; fi
  VOSKARN_LOG=warn start_voskarn --database-max-connections 8
  curl -sf -o /dev/null "http://127.0.0.1:$vport/healthz" || { echo "voskarn-server did not start" >&2; cat "$tmp/voskarn.log" >&2; exit 1; }
}
# Seconds one request takes; LIMIT+ when it was given up or not answered 200.
timed() {
  local out
  out=$(curl -s -o /dev/null --max-time "$LIMIT" -w '%{http_code} %{time_total}' "$@" || true)
  if [ "${out%% *}" = 200 ]; then echo "${out#* }"; else echo "$LIMIT+"; fi
}
p50() {  # url: the median of RUNS requests one after another
  for _ in $(seq "$RUNS"); do timed "$1"; done | sort -n | sed -n "$(((RUNS + 1) / 2))p"
}
clone_time() {
  local t0 t1
  rm -rf "$tmp/clone"
  t0=$(now)
  if timeout "$LIMIT" git -c credential.helper= clone -q "http://127.0.0.1:$vport/bench/other" "$tmp/clone" 2>/dev/null; then
    t1=$(now)
    echo "$t1 - $t0" | bc
  else
    echo "$LIMIT+"
  fi
}
# A figure against its goal: "ratio" is figure / goal (below 1 meets it); a figure given up shows ">".
verdict() {  # label figure goal
  local f=$1 g=$3
  case $2 in
    *+) printf '%-66s %10s %8s %8s\n' "$1" ">${2%+}" "$g" ">$(echo "${2%+} / $g" | bc -l | xargs printf '%.2f')" ;;
    *) printf '%-66s %10.3f %8s %8.2f\n' "$1" "$2" "$g" "$(echo "$2 / $g" | bc -l)" ;;
  esac
}
loops=()
start_loops() {  # count url...: clients each asking the urls in turn, each from one of ADDRESSES (8) loopback addresses
  local n=$1 a=${ADDRESSES:-8}
  shift
  for i in $(seq "$n"); do
    (while :; do for u in "$@"; do curl -s -o /dev/null --max-time "$LIMIT" --interface "127.0.0.$((2 + i % a))" "$u" || true; done; done) &
    loops+=("$!")
  done
}
# RUNS requests of the url one after another from 127.0.0.40 (an address no loop uses): the p50 of their
# seconds, then how many came back 200 with highlighted lines.
visitor() {
  local out hl=0 times=()
  for _ in $(seq "$RUNS"); do
    out=$(curl -s --max-time "$LIMIT" --interface 127.0.0.40 -w '\n%{http_code} %{time_total}' "$1" || true)
    if [ "$(tail -n1 <<<"$out" | cut -d' ' -f1)" = 200 ]; then
      times+=("$(tail -n1 <<<"$out" | cut -d' ' -f2)")
      grep -q voskarn-syntax <<<"$out" && hl=$((hl + 1))
    else
      times+=("$LIMIT+")
    fi
  done
  echo "$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((RUNS + 1) / 2))p") $hl"
}
stop_loops() {
  kill_own_children "${loops[@]}"
  for p in "${loops[@]}"; do wait "$p" 2>/dev/null || true; done
  loops=()
}
trap 'stop_loops; cleanup' EXIT

echo "demo: $(wc -c <"$w/dist/app.min.js") B one-line script, $(wc -c <"$w/dist/site.min.css") B one-line stylesheet," \
  "$(wc -l <"$w/src/big.cpp")-line and $(wc -l <"$w/src/small.cpp")-line C++, $(wc -c <"$w/src/heavy.ts") B of 255 lines of TypeScript; other: $(du -sk "$o/.git" | cut -f1) KiB;" \
  "build $build; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-66s %10s %8s %8s\n' "" "seconds" "goal" "ratio"

if case_on 1; then
fresh_server
one=$(RUNS=5 p50 "$(page dist/app.min.js)")
verdict "1. page of the 1 MB one-line script, alone (median of 5)" "$one" 1
fi

if case_on 2; then
fresh_server
timed "$(page src/small.cpp)" >/dev/null
idle=$(p50 "$(page src/small.cpp)")
start_loops 8 "$(page src/big.cpp)"
sleep 2
busy=$(p50 "$(page src/small.cpp)")
stop_loops
printf '%-66s %10s\n' "2. page of the 40-line file alone, p50 of $RUNS" "$idle"
printf '%-66s %10s\n' "   the same while 8 clients read the 5,000-line file, p50 of $RUNS" "$busy"
case $busy in
  *+) printf '%-66s %10s %8s %8s\n' "   p50 with the 8 clients / p50 alone" ">" 3 ">" ;;
  *) printf '%-66s %10.2f %8s %8.2f\n' "   p50 with the 8 clients / p50 alone" "$(echo "$busy / $idle" | bc -l)" 3 "$(echo "$busy / $idle / 3" | bc -l)" ;;
esac
fi

if case_on 3; then
fresh_server
# For reading the figures below: the same at the machine's load, with nothing else asked of the server.
printf '%-66s %10s\n' "3. (clone of another repository alone, for reference)" "$(clone_time)"
start_loops 35 "$(page dist/app.min.js)"
start_loops 35 "$(page dist/site.min.css)"
sleep 3
for round in 1 2 3; do
  verdict "3. clone of another repository, 70 long-line pages in flight (#$round)" "$(clone_time)" 2
  verdict "   /bench/demo/files (#$round)" "$(timed "$(v /files)")" 2
  verdict "   /bench/demo/commits/main (#$round)" "$(timed "$(v /commits/main)")" 2
done
stop_loops
fi

if case_on 4; then
fresh_server
timed "$(page src/small.cpp)" >/dev/null
read -r idle hl <<<"$(visitor "$(page src/small.cpp)")"
printf '%-66s %10s %8s\n' "4. another address's 40-line page alone: p50 of $RUNS, highlighted" "$idle" "$hl/$RUNS"
# The queue's places, as the server counts them: 24 for each highlighting thread, a quarter of the processors
# (at least two, at most eight).
threads=$(($(getconf _NPROCESSORS_ONLN) / 4))
places=$((24 * (threads < 2 ? 2 : threads > 8 ? 8 : threads)))
for flood in "64 4" "8 1" "$places 3" "$((places * 4 / 3)) 4"; do
  read -r n a <<<"$flood"
  ADDRESSES=$a start_loops "$n" "$(page src/heavy.ts)"
  sleep 3
  read -r busy hl <<<"$(visitor "$(page src/small.cpp)")"
  read -r listing _ <<<"$(visitor "$(v "/files?path=src")")"
  stop_loops
  printf '%-66s %10s %8s\n' "   the same while $n clients from $a address(es) read the heavy file" "$busy" "$hl/$RUNS"
  printf '%-66s %10s\n' "     (beside it: its p50 of the listing of src/, which highlights nothing)" "$listing"
done
fi

if case_on 5; then
fresh_server
printf '%-66s %8s %10s %10s\n' "5. page under wrk, clients" "req/s" "p50 ms" "cpu ms/pg"
for f in small.cpp big.cpp; do
  timed "$(page "src/$f")" >/dev/null
  for c in 1 4 8; do
    before=$(cpu "$vpid")
    out=$(wrk -t "$c" -c "$c" -d "${secs}s" --timeout 30s --latency "$(page "src/$f")")
    after=$(cpu "$vpid")
    n=$(awk '/requests in/ {print $1}' <<<"$out")
    printf '%-66s %8s %10s %10.3f\n' "   $f, $c" "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" "$(wrk_ms 50% "$out")" \
      "$(echo "($after - $before) * 1000 / $n" | bc -l)"
  done
done
fi
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
