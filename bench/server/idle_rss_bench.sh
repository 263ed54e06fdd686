#!/usr/bin/env bash
# Idle memory of voskarn-server: a fresh server on a private PostgreSQL cluster, no requests but the health
# check that shows it is up. Prints its resident size (VmRSS, and the anonymous and file-backed parts) right
# after it starts listening and again after IDLE seconds (default 10), against the target of 35 MB; then what
# the first highlighted page adds (a C file and a Python file of a public repository, put on disk directly).
#
#   bash bench/server/idle_rss_bench.sh
#   MALLOC_ARENA_MAX=2 bash bench/server/idle_rss_bench.sh   (the environment reaches the server)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/bench/lib/server.sh"
IDLE=${IDLE:-10}

status() {  # the three sizes of the server's /proc status, in KiB
  awk '/^VmRSS/ {r = $2} /^RssAnon/ {a = $2} /^RssFile/ {f = $2} END {printf "RSS %6d KiB  anonymous %6d KiB  file %6d KiB\n", r, a, f}' \
    "/proc/$vpid/status"
}

start_voskarn
grep -q "Listening" "$tmp/voskarn.log" || { echo "voskarn-server did not start" >&2; cat "$tmp/voskarn.log" >&2; exit 1; }
curl -sf -o /dev/null "http://127.0.0.1:$vport/healthz" || { echo "no health check answer" >&2; exit 1; }
printf 'after start:   %s' "$(status)"; echo
sleep "$IDLE"
printf 'after %3d s:   %s' "$IDLE" "$(status)"; echo
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$vpid/status")
printf 'idle RSS %.1f MB against the target of 35 MB: %.2fx; threads %d; load %s\n' "$(echo "$rss / 1024" | bc -l)" \
  "$(echo "$rss / (35 * 1024)" | bc -l)" "$(ls "/proc/$vpid/task" | wc -l)" "$(cut -d' ' -f1-3 /proc/loadavg)"

# The first highlighted pages: the module and the two languages' definitions load then.
uuid=$(psql -qAt "$db" -c "insert into repo (created_by_id, name, slug, visibility)
  select id, 'code', 'code', 'public' from user_ where username = 'bench' returning uuid")
bare=$tmp/repos/${uuid:0:3}/$uuid
mkdir -p "$(dirname "$bare")"
git init -q --bare -b main "$bare"
w=$tmp/w
git init -q -b main "$w"
printf 'int main(void) {\n    return 0;\n}\n' >"$w/main.c"
printf 'def main():\n    return "x"\n' >"$w/tool.py"
git -C "$w" add . && git -C "$w" -c user.name=b -c user.email=b@example.org commit -qm code && git -C "$w" push -q "$bare" main
for f in main.c tool.py; do
  curl -sf "http://127.0.0.1:$vport/bench/code/files?path=$f" | grep -q 'voskarn-syntax-keyword' ||
    { echo "the page of $f is not highlighted" >&2; exit 1; }
done
sleep 1
printf 'after the first highlighted pages: %s' "$(status)"; echo
