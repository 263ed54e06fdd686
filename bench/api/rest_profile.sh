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
#   READ=thread ...   (a thread of the repository: the token judged with the repository's lookup, then the
#            thread read on the same connection)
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
source "$root/bench/lib/profile.sh"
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

# The repository and a warm-up; sets url to its record.
prepare() {
  url="http://127.0.0.1:$vport/api/v1/users/bench/repos/notes"
  curl -s -o /dev/null -X POST -H "authorization: Bearer $token" -H 'content-type: application/json' \
    -d '{"name": "Notes", "slug": "notes", "visibility": "private", "default_branch": "main"}' "http://127.0.0.1:$vport/api/v1/users/bench/repos"
  if [ "${READ:-repo}" = members ]; then
    curl -s -o /dev/null -X POST -H "authorization: Bearer $token" -H 'content-type: application/json' \
      -d '{"name": "Crew", "slug": "crew"}' "http://127.0.0.1:$vport/api/v1/teams"
    url="http://127.0.0.1:$vport/api/v1/teams/crew/members"
  elif [ "${READ:-repo}" = thread ]; then
    curl -sf -o /dev/null -X POST -H "authorization: Bearer $token" -H 'content-type: application/json' \
      -d '{"title": "Bench", "body": "A thread to read."}' "$url/threads"
    url="$url/threads/1"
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
}
# The counted GETs, of the record prepare made on the server running now.
counted_gets() { client "$url" "$requests"; }

rm -f "$out" "$out".*
count_instructions "$out" counted_gets
printf 'requests %d  instructions %d  per request %d\n' "$requests" "$counted" $((counted / requests))
echo "profile: $dump"

if [ "${STRACE:-}" = 1 ]; then
  count_syscalls counted_gets
  echo "system calls per request (of $requests):"
  syscalls_per_request "$tmp/strace.out" "$requests"
fi
