#!/usr/bin/env bash
# How long an anonymous reference listing (info/refs) waits while a flood of MCP get_diff calls from four
# loopback addresses, more at once than the blocking pool has threads, keeps the long jobs' places full. Prints
# the listings' times (fastest, median, slowest), the flood's answers (diffs and "busy") and the load.
#
#   bash bench/mcp/git_work_flood_bench.sh              (SECONDS_OF_FLOOD=6 LISTINGS=9 by default)
#   VOSKARN_BENCH_NO_BUILD=1 VOSKARN_BUILD_DIR=/path/to/older/build bash bench/mcp/git_work_flood_bench.sh
SECONDS_OF_FLOOD=${SECONDS_OF_FLOOD:-6} LISTINGS=${LISTINGS:-9}
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/lib/server.sh"

# The public repository bench/big: 60 long files on main, each changed every 97th line on topic, so one diff
# between the two is seconds of a processor's work when many run at once.
uuid=$(psql -qAt "$db" -c "insert into repo (created_by_id, name, slug)
  select id, 'big', 'big' from user_ where username = 'bench' returning uuid")
bare="$tmp/repos/${uuid:0:3}/$uuid"
mkdir -p "$(dirname "$bare")"
git init -q --bare "$bare"
git -C "$bare" symbolic-ref HEAD refs/heads/main
work="$tmp/work"
git init -q -b main "$work"
make_files() {
  for i in $(seq 1 60); do
    awk -v i="$i" -v t="$1" 'BEGIN{for(n=1;n<=8000;n++) print ((t && n%97==0) ? "changed " : "line ") n " of file " i " with text to compare"}' \
      >"$work/f$i.txt"
  done
}
make_files 0
git -C "$work" add -A && git -C "$work" -c user.name=b -c user.email=b@example.org commit -qm many
git -C "$work" checkout -qb topic
make_files 1
git -C "$work" -c user.name=b -c user.email=b@example.org commit -qam changed
git -C "$work" push -q "$bare" main topic

start_voskarn
base="http://127.0.0.1:$vport"
body='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_diff","arguments":{"repo":"bench/big","source_ref":"topic","target_ref":"main"}}}'
callers=$(($(nproc) * 4 + 64))
end=$(echo "$(now) + $SECONDS_OF_FLOOD" | bc)
flood=()
for c in $(seq "$callers"); do
  (
    source=127.0.0.$((c % 4 + 2))
    while [ "$(echo "$(now) < $end" | bc)" = 1 ]; do
      answer=$(curl -s --interface "$source" -H "authorization: Bearer $token" -H 'content-type: application/json' -d "$body" "$base/api/v1/mcp")
      case $answer in
        *"changed 97 of file 1 "*) echo diff ;;
        *"busy with other long requests"*) echo busy; sleep 0.2 ;;
        *) echo other ;;
      esac
    done >"$tmp/flood-$c"
  ) &
  flood+=("$!")
done
sleep 1
: >"$tmp/listings"
for _ in $(seq "$LISTINGS"); do
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' "$base/bench/big.git/info/refs?service=git-upload-pack" >>"$tmp/listings"
  sleep 0.2
done
wait "${flood[@]}"
refused=$(awk '$1 != 200' "$tmp/listings" | wc -l)
sort -k2 -n "$tmp/listings" | awk -v load="$(cut -d' ' -f1-3 /proc/loadavg)" '{t[NR] = $2}
  END {printf "info/refs during the flood: %d listings, fastest %.3f s, median %.3f s, slowest %.3f s (load %s)\n",
       NR, t[1], t[int((NR + 1) / 2)], t[NR], load}'
cat "$tmp"/flood-* | sort | uniq -c | awk -v callers="$callers" '{printf "%s %s, ", $1, $2} END {printf "from %d callers\n", callers}'
[ "$refused" = 0 ] || { echo "$refused listings were not answered 200" >&2; exit 1; }
