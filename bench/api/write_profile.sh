#!/usr/bin/env bash
# Server cost of one reply written over REST (POST .../threads/N/replies) and over MCP (tools/call
# create_reply), the writes of write_bench.sh, counted rather than timed, so the machine's load does not move
# the figures: the server runs under valgrind's callgrind, a warm-up is sent on each face, the counters are
# zeroed, then REQUESTS replies go one after another over one kept-alive connection, REST first, then MCP, with
# a dump between them. Prints instructions per reply of each face (the whole process) and writes the two
# profiles for callgrind_annotate; with STRACE=1 it also counts each face's system calls per reply in a second
# run, strace joining the warm server.
#
#   bash bench/api/write_profile.sh                (REQUESTS=500)
#   callgrind_annotate --inclusive=yes <printed profile> | head -60
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
requests=${REQUESTS:-500}
source "$root/bench/lib/packages.sh"
need_packages valgrind
[ "${STRACE:-}" != 1 ] || need_packages strace
source "$root/bench/lib/server.sh"
source "$root/bench/lib/profile.sh"
out=${PROFILE_OUT:-$root/build/write_profile.callgrind}

# Sends $2 replies over face $1 (rest or mcp) on one connection, each to one of ten threads in turn, reading
# each answer whole; fails on any answer but the face's success.
client() {
  python3 - "$1" "$2" "$vport" "$token" <<'PY'
import http.client, json, sys
face, n, port, token = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
c = http.client.HTTPConnection("127.0.0.1", port)
headers = {"authorization": "Bearer " + token, "content-type": "application/json"}
for i in range(n):
    thread = i % 10 + 1
    if face == "rest":
        path, want = f"/api/v1/users/bench/repos/notes/threads/{thread}/replies", 201
        body = {"kind": "comment", "body": "A reply of the write benchmark."}
    else:
        path, want = "/api/v1/mcp", 200
        body = {"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "create_reply", "arguments": {
            "repo": "bench/notes", "thread_number": thread, "kind": "comment", "body": "A reply of the write benchmark."}}}
    c.request("POST", path, body=json.dumps(body), headers=headers)
    r = c.getresponse()
    text = r.read()
    if r.status != want or (face == "mcp" and b'"isError":true' in text):
        sys.exit(f"answer {r.status}: {text[:200]!r}")
PY
}

# The repository and its ten threads (once per cluster), then a warm-up on both faces.
prepare() {
  if [ -z "${prepared:-}" ]; then
    make_notes_repo
    for i in $(seq 10); do
      curl -sf -o /dev/null -X POST -H "authorization: Bearer $token" -H 'content-type: application/json' \
        -d "{\"title\": \"Thread $i\", \"body\": \"\"}" "$url/threads" || { echo "could not create a thread" >&2; exit 1; }
    done
    prepared=1
  fi
  client rest 50
  client mcp 50
}

rm -f "$out".rest* "$out".mcp*
for face in rest mcp; do
  count_instructions "$out.$face" client "$face" "$requests"
  printf '%-5s replies %d  instructions %d  per reply %d\n' "$face" "$requests" "$counted" $((counted / requests))
  echo "      profile: $dump"
done

if [ "${STRACE:-}" = 1 ]; then
  for face in rest mcp; do
    count_syscalls client "$face" "$requests"
    echo "$face: system calls per reply (of $requests):"
    syscalls_per_request "$tmp/strace.out" "$requests"
  done
fi
