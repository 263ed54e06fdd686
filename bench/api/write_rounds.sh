#!/usr/bin/env bash
# The sends of one write of each kind outside replies (accounts, tokens, teams and members, repositories, forks,
# invites, site settings, rate-limit rules; REST and MCP), counted rather than timed, so the machine's load
# does not move the figures: strace joins the warm server, REQUESTS writes of one kind go one after another
# over one kept-alive connection, and the server's sendto/sendmsg/writev calls per write are printed (the HTTP
# answer is one of them; every other is a round to the database). A write whose token is judged in its unit
# of work's first round sends fewer than one judged in rounds of its own first.
#
#   bash bench/api/write_rounds.sh                                   (REQUESTS=20)
#   VOSKARN_BUILD_DIR=/work/main/build VOSKARN_BENCH_NO_BUILD=1 bash bench/api/write_rounds.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
requests=${REQUESTS:-20}
source "$root/bench/lib/packages.sh"
need_packages strace
source "$root/bench/lib/server.sh"
source "$root/bench/lib/profile.sh"

start_wrapped env
base="http://127.0.0.1:$vport/api/v1"
psql -qAt "$db" -c "update user_ set is_staff = true where username = 'bench'" >/dev/null
api() {  # method, path, body: fails on an answer that is not a success
  curl -sf -o /dev/null -X "$1" -H "authorization: Bearer $token" -H 'content-type: application/json' -d "$3" "$base$2" ||
    { echo "set-up $1 $2 failed" >&2; cat "$tmp/voskarn.log" >&2; exit 1; }
}
make_notes_repo
api POST /teams '{"name": "Crew", "slug": "crew"}'
api POST /rate-limits '{"scope": "bench:rule", "max_requests": 1000, "window_seconds": 60, "is_enabled": false}'
api POST /signup-invites '{"expires_at": "1d"}'
# The teams the forks go to, one a fork.
for i in $(seq 0 $((requests - 1))) 1000 1001 1002; do api POST /teams "{\"name\": \"F\", \"slug\": \"fk$i\"}"; done
rule=$(psql -qAt "$db" -c "select uuid from rate_limit_setting limit 1")
invite=$(psql -qAt "$db" -c "select uuid from signup_invite limit 1")

# Sends $2 writes of kind $1 on one connection, numbered from $3; each kind repeats, or names a new record each
# time.
client() {
  python3 - "$1" "$2" "$3" "$vport" "$token" "$rule" "$invite" <<'PY'
import http.client, json, sys
kind, n, first, port, token, rule, invite = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), *sys.argv[5:8]
c = http.client.HTTPConnection("127.0.0.1", port)
headers = {"authorization": "Bearer " + token, "content-type": "application/json"}
def mcp(name, args):
    return "POST", "/api/v1/mcp", {"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": name, "arguments": args}}
def write(i):
    return {
        "user-update": ("PUT", "/api/v1/users/bench", {"name": "Bench"}),
        "token-create": ("POST", "/api/v1/api-tokens", {"name": "t%d" % i}),
        "team-create": ("POST", "/api/v1/teams", {"name": "T", "slug": "%s-t%d" % (kind, i)}),
        "team-update": ("PUT", "/api/v1/teams/crew", {"name": "Crew"}),
        "member-role": ("PUT", "/api/v1/teams/crew/members/bench", {"role": "owner"}),
        "repo-create": ("POST", "/api/v1/users/bench/repos", {"name": "R", "slug": "r%d" % i, "visibility": "public", "default_branch": "main"}),
        "repo-update": ("PUT", "/api/v1/users/bench/repos/notes", {"about": "Notes"}),
        "invite-update": ("PUT", "/api/v1/signup-invites/" + invite, {"expires_at": "1d"}),
        "settings-update": ("PUT", "/api/v1/site-settings", {"signups_enabled": True}),
        "rule-update": ("PUT", "/api/v1/rate-limits/" + rule, {"max_requests": 1000}),
        "fork-create": ("POST", "/api/v1/users/bench/repos/notes/forks", {"owner_team_slug": "fk%d" % i, "slug": "f%d" % i}),
        "mcp-repo-update": mcp("update_repo", {"repo": "bench/notes", "about": "Notes"}),
        "mcp-invite-update": mcp("update_signup_invite", {"uuid": invite, "expires_at": "1d"}),
        "mcp-settings-update": mcp("update_site_settings", {"signups_enabled": True}),
    }[kind]
for i in range(first, first + n):
    method, path, body = write(i)
    c.request(method, path, body=json.dumps(body), headers=headers)
    r = c.getresponse()
    text = r.read()
    if r.status >= 300 or b'"isError":true' in text:
        sys.exit(f"{kind}: answer {r.status}: {text[:200]!r}")
PY
}

for kind in user-update token-create team-create team-update member-role repo-create repo-update invite-update settings-update \
  rule-update fork-create mcp-repo-update mcp-invite-update mcp-settings-update; do
  client "$kind" 3 1000
  strace -f -c -e trace=sendto,sendmsg,writev -p "$vpid" -o "$tmp/strace.out" 2>/dev/null &
  spid=$!
  sleep 1
  client "$kind" "$requests" 0
  kill -INT "$spid"
  wait "$spid" 2>/dev/null || true
  sends=$(awk 'NR > 2 && $NF == "total" {print $4}' "$tmp/strace.out")
  awk -v k="$kind" -v s="${sends:-0}" -v n="$requests" 'BEGIN {printf "%-20s sends per write %5.2f\n", k, s / n}'
done
