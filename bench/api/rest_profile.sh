#!/usr/bin/env bash
# Server cost of one token-authenticated GET of a repository record (the request of rest_bench.sh), counted
# rather than timed, so the machine's load does not move the figure: the server runs under valgrind's
# callgrind, a warm-up is sent, the counters are zeroed, then REQUESTS requests go one after another over one
# kept-alive connection. Prints instructions per request (the whole process: I/O threads, database client,
# everything) and writes the profile for callgrind_annotate; with STRACE=1 it also counts the system calls per
# request of a second run, strace joining the server once it is warm.
#
#   bash bench/api/rest_profile.sh                 (REQUESTS=2000)
#   READ=members ...   (the member list of a team of the caller instead: the token judged beside the team's
#            lookup, then the member gate and the page)
#   READ=events ...   (the event list of the repository's scope: a read-only snapshot whose first read judges
#            the token)
#   READ=lock ...   (a lock ticket of the repository's scope: the token judged beside the repository's lookup,
#            the access decision, then the lock call)
#   callgrind_annotate --inclusive=yes <printed profile> | head -60
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
requests=${REQUESTS:-2000}
source "$root/bench/lib/packages.sh"
need_packages valgrind
[ "${STRACE:-}" != 1 ] || need_packages strace
source "$root/bench/lib/server.sh"
out=${PROFILE_OUT:-$root/build/rest_profile.callgrind}

# Sends $2 GETs of $1 over one connection, reading each answer whole; fails on any answer but 200.
client() {
  python3 - "$1" "$2" "$token" <<'PY'
import http.client, sys, urllib.parse
url, n, token = urllib.parse.urlsplit(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
c = http.client.HTTPConnection(url.hostname, url.port)
target = url.path + ("?" + url.query if url.query else "")
for _ in range(n):
    c.request("GET", target, headers={"authorization": "Bearer " + token})
    r = c.getresponse()
    r.read()
    if r.status != 200:
        sys.exit(f"answer {r.status}")
PY
}

# Like start_voskarn, with a command in front of the server and a longer wait for it to listen.
start_wrapped() {
  mkdir -p "$tmp/repos" "$tmp/uploads"
  vport=$(bash scripts/free-port.sh)
  : >"$tmp/voskarn.log"
  SESSION_KEY=$(head -c 64 /dev/urandom | base64 -w 0) BASE_URL="http://127.0.0.1:$vport/" \
    "$@" "$build/bin/voskarn-server" --listen "127.0.0.1:$vport" --database-url "$db" --repos-dir "$tmp/repos" \
    --uploads-dir "$tmp/uploads" --database-max-connections 8 >"$tmp/voskarn.log" 2>&1 &
  vpid=$!
  pids+=("$vpid")
  for _ in $(seq 600); do grep -q "Listening" "$tmp/voskarn.log" 2>/dev/null && return 0; sleep 0.1; done
  echo "the server did not start" >&2; cat "$tmp/voskarn.log" >&2; exit 1
}

prepare() {
  local url="http://127.0.0.1:$vport/api/v1/users/bench/repos/notes"
  curl -s -o /dev/null -X POST -H "authorization: Bearer $token" -H 'content-type: application/json' \
    -d '{"name": "Notes", "slug": "notes", "visibility": "private", "default_branch": "main"}' "http://127.0.0.1:$vport/api/v1/users/bench/repos"
  if [ "${READ:-repo}" = members ]; then
    curl -s -o /dev/null -X POST -H "authorization: Bearer $token" -H 'content-type: application/json' \
      -d '{"name": "Crew", "slug": "crew"}' "http://127.0.0.1:$vport/api/v1/teams"
    url="http://127.0.0.1:$vport/api/v1/teams/crew/members"
  elif [ "${READ:-repo}" = events ]; then
    url="http://127.0.0.1:$vport/api/v1/events?scope=repo:bench/notes"
  elif [ "${READ:-repo}" = lock ]; then
    local ticket
    ticket=$(curl -s -X POST -H "authorization: Bearer $token" -H 'content-type: application/json' \
      -d '{"request_uuid": "00000000-0000-4000-8000-000000000001", "lease_seconds": 300}' "$url/locks/bench/tickets" \
      | python3 -c 'import json, sys; print(json.load(sys.stdin)["uuid"])')
    url="$url/locks/bench/tickets/$ticket"
  fi
  client "$url" 200
  echo "$url"
}

rm -f "$out" "$out".*
start_wrapped valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=yes --compress-strings=no --compress-pos=no
url=$(prepare)
callgrind_control -z "$vpid" >/dev/null 2>&1
client "$url" "$requests"
callgrind_control -d "$vpid" >/dev/null 2>&1
kill "$vpid"; wait "$vpid" 2>/dev/null || true
# The dump taken after the requests is the file with the highest part number.
dump=$(ls -1 "$out".* 2>/dev/null | sort -t. -k3 -n | tail -1)
total=$(awk '/^summary:/ {print $2}' "$dump")
printf 'requests %d  instructions %d  per request %d\n' "$requests" "$total" $((total / requests))
echo "profile: $dump"

if [ "${STRACE:-}" = 1 ]; then
  # strace joins the running server after the warm-up, so only the counted requests' calls are counted
  # (start-up, the repository's creation and the first statements' preparation stay out).
  start_wrapped env
  url=$(prepare)
  strace -f -c -p "$vpid" -o "$tmp/strace.out" 2>/dev/null &
  spid=$!
  sleep 1
  client "$url" "$requests"
  kill -INT "$spid"; wait "$spid" 2>/dev/null || true
  kill "$vpid"; wait "$vpid" 2>/dev/null || true
  echo "system calls per request (of $requests):"
  awk -v n="$requests" 'NR > 2 && $0 !~ /^-/ {calls = ($4 ~ /^[0-9]+$/) ? $4 : 0; errors = ($5 ~ /^[0-9]+$/) ? $5 : 0; name = $NF
    if (name == "total") printf "  %-20s %8.2f\n", "all", calls / n
    else if (calls >= n / 20) printf "  %-20s %8.2f%s\n", name, calls / n, errors ? sprintf(" (%.2f failed)", errors / n) : ""}' "$tmp/strace.out"
fi
