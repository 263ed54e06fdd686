#!/usr/bin/env bash
# Memory of large MCP bodies: six create_file_upload calls of SIZE_MIB mebibytes of file each (about a third
# more as base64), two from each of three users, sent at once. Prints the server's resident size before, its
# peak while it reads and stores them, and the growth against the bodies' total size; exits 1 when the growth
# reaches LIMIT times that total. A body is held once, as the parsed value, while it is read and stored.
#
#   bash bench/mcp/large_bodies_bench.sh                 (SIZE_MIB=16 LIMIT=1.5 by default)
#   VOSKARN_BENCH_NO_BUILD=1 VOSKARN_BUILD_DIR=/path/to/older/build bash bench/mcp/large_bodies_bench.sh
SIZE_MIB=${SIZE_MIB:-16} LIMIT=${LIMIT:-1.5}
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/lib/server.sh"

users=(bench bench2 bench3)
for u in bench2 bench3; do
  psql -qAt "$db" -c "insert into user_ (username, email, name) values ('$u', '$u@example.org', '$u')" >/dev/null
  psql -qAt "$db" -c "insert into api_token (token, name, user_id)
    select encode(sha256('$token-$u'::bytea), 'hex'), '$u', id from user_ where username = '$u'" >/dev/null
done
token_of() { if [ "$1" = bench ]; then echo "$token"; else echo "$token-$1"; fi; }

start_voskarn --uploads-max-size "$((SIZE_MIB + 1)) MiB"
base="http://127.0.0.1:$vport"
for u in "${users[@]}"; do
  curl -sf -o /dev/null -X POST -H "authorization: Bearer $(token_of "$u")" -H 'content-type: application/json' \
    -d '{"name": "Files", "slug": "files", "visibility": "private", "default_branch": "main"}' "$base/api/v1/users/$u/repos" \
    || { echo "could not create the repository of $u" >&2; cat "$tmp/voskarn.log" >&2; exit 1; }
done

# One body per user (both of a user's calls send the same one).
for u in "${users[@]}"; do
  python3 - "$u" "$SIZE_MIB" >"$tmp/body-$u.json" <<'PY'
import base64, os, sys
user, mib = sys.argv[1], int(sys.argv[2])
content = base64.b64encode(os.urandom(mib * 1024 * 1024)).decode()
sys.stdout.write('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_file_upload","arguments":'
                 '{"repo":"%s/files","filename":"f.bin","content_base64":"%s"}}}' % (user, content))
PY
done
total=0
for u in "${users[@]}"; do total=$((total + 2 * $(stat -c %s "$tmp/body-$u.json"))); done

# A first call of each kind warms the server (its pools, the statements), so the peak counts the bodies only.
curl -sf -o /dev/null -H "authorization: Bearer $token" -H 'content-type: application/json' \
  -d '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_file_upload","arguments":{"repo":"bench/files","filename":"w","content_base64":"AAAA"}}}' \
  "$base/api/v1/mcp"
sleep 1
echo 5 >"/proc/$vpid/clear_refs"
before=$(rss "$vpid")
t0=$(now)
calls=()
for u in "${users[@]}"; do
  for i in 1 2; do
    curl -s -o "$tmp/answer-$u-$i" -w '%{http_code}\n' -H "authorization: Bearer $(token_of "$u")" \
      -H 'content-type: application/json' --data-binary "@$tmp/body-$u.json" "$base/api/v1/mcp" >"$tmp/status-$u-$i" &
    calls+=("$!")
  done
done
wait "${calls[@]}"
elapsed=$(echo "$(now) - $t0" | bc)
peak=$(hwm "$vpid")
failed=0
for u in "${users[@]}"; do
  for i in 1 2; do
    status=$(cat "$tmp/status-$u-$i")
    if [ "$status" != 200 ] || grep -q '"isError":true' "$tmp/answer-$u-$i"; then
      echo "call $u/$i: $status $(head -c 300 "$tmp/answer-$u-$i")"
      failed=1
    fi
  done
done
growth=$(((peak - before) * 1024))
ratio=$(echo "scale=2; $growth / $total" | bc)
printf 'bodies: 6 x %s MiB of file, %s MiB in all, sent at once in %.1f s (load %s)\n' "$SIZE_MIB" "$((total / 1048576))" \
  "$elapsed" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'server resident: %s MiB before, %s MiB at its peak: growth %s MiB, %s times the bodies (limit %s)\n' \
  "$((before / 1024))" "$((peak / 1024))" "$((growth / 1048576))" "$ratio" "$LIMIT"
[ "$failed" = 0 ] || { echo "some calls failed" >&2; exit 1; }
if [ "$(echo "$ratio >= $LIMIT" | bc)" = 1 ]; then echo "the growth reaches the limit" >&2; exit 1; fi
