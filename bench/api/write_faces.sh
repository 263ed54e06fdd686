#!/usr/bin/env bash
# Every kind of write on every face, on several builds side by side: teams, members, repositories, forks,
# threads, replies, pulls, locks and timers over REST, over MCP and through the pages' forms, each measured with
# wrk at 1 and 8 clients against one voskarn-server per build (POOL pool connections, 8 by default), all on one
# durable cluster (a database of its own per build). The builds take turns case by case, so that the load
# of the machine moves all of them alike. Beside each rate, what one write sends: the statements the database
# logged for it (BEGIN and COMMIT counted) and the server's sends (rounds to the database and the HTTP answer,
# counted with strace over ROUNDS writes).
#
# Prints per case and build req/s, p50 ms, the answers that were no success, statements and sends per write,
# and each build's rate as a share of the first build's ("ratio", the anchor).
#
#   bash bench/api/write_faces.sh
#   BUILDS="anchor=/work/base-ceee2d4/build current=$PWD/build previous=/work/base-d8f3294/build" (the default)
#   SECONDS_PER_CASE=4 CLIENTS="1 8" CASES="rest:team-create mcp:repo-update" ROUNDS=10
#   VOSKARN_PG_FAST=1 ...   (a cluster without fsync: on a disk whose flush takes milliseconds the durable figures
#                            are the flush's, whatever the server does)
# A label may name a build twice ("anchor=A current=B anchor2=A current2=B"): the spread between the two
# servers of one build is the noise the ratios stand in.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
secs=${SECONDS_PER_CASE:-4}
pool=${POOL:-8}
rounds_n=${ROUNDS:-10}
forks=${FORKS:-600}  # forks a thread may make in one run
source "$root/bench/lib/packages.sh"
need_packages wrk strace
[ -n "${VOSKARN_BENCH_NO_BUILD:-}" ] || bash scripts/build.sh >/dev/null
builds=${BUILDS:-"anchor=/work/base-ceee2d4/build current=$root/build previous=/work/base-d8f3294/build"}

tmp=$(mktemp -d /tmp/voskarn-faces.XXXXXX)
chmod 755 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.2
  bash "$root/scripts/pg-cluster.sh" stop "$tmp/pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

pgport=$(bash scripts/free-port.sh)
bash scripts/pg-cluster.sh start "$tmp/pg" "$pgport" >/dev/null
cluster="postgresql://postgres@127.0.0.1:$pgport"
token=benchtoken0123456789abcdef012345
vtoken=viewertoken0123456789abcdef0123

declare -A port pid dbu cookie csrf
labels=()
fail() { echo "$*" >&2; exit 1; }

# A server per build, its database seeded alike: staff user "bench" (token $token) with the team "crew", the
# public repository "notes" (on disk: main and feature, pull 1 of feature, 8 threads, a timer); user "viewer"
# (signed up through the form, token $vtoken) with the team "vcrew", the repository "vnotes" and a timer,
# whose forms the page cases post.
for pair in $builds; do
  label=${pair%%=*} dir=${pair#*=}
  [ -x "$dir/bin/voskarn-server" ] || fail "no server in $dir"
  labels+=("$label")
  psql -qAt "$cluster/postgres" -c "create database voskarn_$label" >/dev/null
  db="$cluster/voskarn_$label"
  dbu[$label]=$db
  bash scripts/migrate-db.sh "$dir/bin/voskarn-adm" "$db" >/dev/null
  psql -qAt "$db" >/dev/null <<SQL
insert into user_ (username, email, name, is_staff) values ('bench', 'bench@example.org', 'Bench', true);
insert into api_token (token, name, user_id) select encode(sha256('$token'::bytea), 'hex'), 'bench', id from user_ where username = 'bench';
SQL
  mkdir -p "$tmp/$label/repos" "$tmp/$label/uploads"
  p=$(bash scripts/free-port.sh)
  port[$label]=$p
  SESSION_KEY=$(head -c 64 /dev/urandom | base64 -w 0) BASE_URL="http://127.0.0.1:$p/" \
    "$dir/bin/voskarn-server" --listen "127.0.0.1:$p" --database-url "$db" --repos-dir "$tmp/$label/repos" \
    --uploads-dir "$tmp/$label/uploads" --database-max-connections "$pool" >"$tmp/$label.log" 2>&1 &
  pid[$label]=$!
  pids+=("$!")
  for _ in $(seq 100); do grep -q "Listening" "$tmp/$label.log" 2>/dev/null && break; sleep 0.1; done
  base="http://127.0.0.1:$p"
  api() {  # token, method, path, body: fails on an answer that is no success
    curl -sf -o /dev/null -X "$2" -H "authorization: Bearer $1" -H 'content-type: application/json' -d "$4" "$base$3" ||
      fail "set-up $2 $3 failed on $label: $(curl -s -X "$2" -H "authorization: Bearer $1" -H 'content-type: application/json' -d "$4" "$base$3")"
  }
  api "$token" POST /api/v1/teams '{"name": "Crew", "slug": "crew"}'
  api "$token" POST /api/v1/users/bench/repos '{"name": "Notes", "slug": "notes", "visibility": "public", "default_branch": "main"}'
  for i in $(seq 8); do api "$token" POST /api/v1/users/bench/repos/notes/threads "{\"title\": \"Thread $i\", \"body\": \"\"}"; done
  work="$tmp/$label/work"
  git init -q -b main "$work"
  gitc() { git -C "$work" -c user.name=Bench -c user.email=bench@example.org "$@"; }
  echo start >"$work/a.txt" && gitc add -A && gitc commit -qm Start
  gitc checkout -q -b feature && echo change >"$work/b.txt" && gitc add -A && gitc commit -qm Change
  bare=$(find "$tmp/$label/repos" -mindepth 2 -maxdepth 2 -type d | head -1)
  gitc push -q "$bare" --all
  api "$token" POST /api/v1/users/bench/repos/notes/pulls '{"title": "Pull", "source_repo": "bench/notes", "source_ref": "feature", "target_ref": "main"}'
  api "$token" POST /api/v1/users/bench/repos/notes/timers '{"message": "Tick", "schedule_kind": "once", "run_in": "30d"}'

  jar="$tmp/$label/cookies"
  c=$(curl -s -c "$jar" -b "$jar" "$base/signup" | sed -n 's/.*name="csrf_token" value="\([^"]*\)".*/\1/p' | head -1)
  curl -s -o /dev/null -c "$jar" -b "$jar" --data-urlencode "csrf_token=$c" --data-urlencode "username=viewer" \
    --data-urlencode "name=Viewer" --data-urlencode "email=viewer@example.org" --data-urlencode "password=viewer password" "$base/signup"
  grep -q $'\tsession\t' "$jar" || fail "no session after signing up on $label"
  csrf[$label]=$(curl -s -c "$jar" -b "$jar" "$base/profile" | sed -n 's/.*name="csrf_token" value="\([^"]*\)".*/\1/p' | head -1)
  # The session and the form token's own cookie.
  cookie[$label]=$(awk -F'\t' 'NF >= 7 {printf "%s%s=%s", n++ ? "; " : "", $6, $7}' "$jar")
  [ -n "${csrf[$label]}" ] || fail "no form token on $label"
  psql -qAt "$db" -c "insert into api_token (token, name, user_id) select encode(sha256('$vtoken'::bytea), 'hex'), 'viewer', id from user_ where username = 'viewer'" >/dev/null
  api "$vtoken" POST /api/v1/teams '{"name": "VCrew", "slug": "vcrew"}'
  api "$vtoken" POST /api/v1/users/viewer/repos '{"name": "VNotes", "slug": "vnotes", "visibility": "public", "default_branch": "main"}'
  api "$vtoken" POST /api/v1/users/viewer/timers '{"message": "Tick", "schedule_kind": "once", "run_in": "30d"}'
  # The teams forks go to, one a fork (a team holds one fork of a repository): fk<clients>x<thread>x<turn>, and
  # fk0x1x<i> for the counted forks.
  psql -qAt "$db" -v ON_ERROR_STOP=1 >/dev/null <<SQL
insert into team (name, slug)
  select 'F', 'fk' || p || 'x' || t || 'x' || k
  from (values (0, 1), (1, 1), (8, 1), (8, 2), (8, 3), (8, 4), (8, 5), (8, 6), (8, 7), (8, 8)) as pt(p, t), generate_series(1, $forks) k;
insert into team_member (team_id, user_id, role)
  select team.id, user_.id, 'owner' from team, user_ where team.slug like 'fk%' and user_.username = 'bench';
SQL
  psql -qAt "$db" -c "analyze" >/dev/null
done

# The records the cases name: the same names on every build, their uuids differ.
ids() {  # label: sets timer, vtimer, vteam, vrepo, vuser of that build
  local db=${dbu[$1]}
  timer=$(psql -qAt "$db" -c "select t.uuid from timer t join repo r on r.id = t.repo_id where r.slug = 'notes'")
  vtimer=$(psql -qAt "$db" -c "select t.uuid from timer t join user_ u on u.id = t.created_by_id where u.username = 'viewer'")
  vteam=$(psql -qAt "$db" -c "select uuid from team where slug = 'vcrew'")
  vrepo=$(psql -qAt "$db" -c "select uuid from repo where slug = 'vnotes'")
  vuser=$(psql -qAt "$db" -c "select uuid from user_ where username = 'viewer'")
}

mcp() {  # tool, arguments
  printf '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"%s","arguments":%s}}' "$1" "$2"
}

# face:kind -> "MODE|METHOD|PATH|BODY" for build $1 (after ids).
case_line() {
  local r=/api/v1/users/bench/repos/notes
  case $2 in
    rest:team-create) echo "plain|POST|/api/v1/teams|{\"name\":\"T\",\"slug\":\"t{n}\"}" ;;
    rest:team-update) echo "plain|PUT|/api/v1/teams/crew|{\"name\":\"Crew\"}" ;;
    rest:member-role) echo "plain|PUT|/api/v1/teams/crew/members/bench|{\"role\":\"owner\"}" ;;
    rest:repo-create) echo "plain|POST|/api/v1/users/bench/repos|{\"name\":\"R\",\"slug\":\"r{n}\",\"visibility\":\"public\",\"default_branch\":\"main\"}" ;;
    rest:repo-update) echo "plain|PUT|$r|{\"about\":\"Notes\"}" ;;
    rest:fork-create) echo "plain|POST|/api/v1/users/viewer/repos/vnotes/forks|{\"owner_team_slug\":\"fk{p}x{t}x{k}\",\"slug\":\"vcopy\"}" ;;
    rest:thread-create) echo "plain|POST|$r/threads|{\"title\":\"T\",\"body\":\"\"}" ;;
    rest:reply-create) echo "plain|POST|$r/threads/{t}/replies|{\"kind\":\"comment\",\"body\":\"A reply.\"}" ;;
    rest:pull-update) echo "plain|PUT|$r/pulls/1|{\"title\":\"Pull\"}" ;;
    rest:lock-pair) echo "lock|/api/v1/teams/crew|bench|" ;;
    rest:timer-update) echo "plain|PUT|$r/timers/$timer|{\"message\":\"Tick\"}" ;;
    mcp:repo-update) echo "plain|POST|/api/v1/mcp|$(mcp update_repo '{"repo":"bench/notes","about":"Notes"}')" ;;
    mcp:thread-update) echo "plain|POST|/api/v1/mcp|$(mcp update_thread '{"repo":"bench/notes","thread_number":{t},"title":"Thread"}')" ;;
    mcp:reply-create) echo "plain|POST|/api/v1/mcp|$(mcp create_reply '{"repo":"bench/notes","thread_number":{t},"kind":"comment","body":"A reply."}')" ;;
    mcp:pull-update) echo "plain|POST|/api/v1/mcp|$(mcp update_pull '{"repo":"bench/notes","pull_number":1,"title":"Pull"}')" ;;
    mcp:timer-update) echo "plain|POST|/api/v1/mcp|$(mcp update_timer "{\"repo\":\"bench/notes\",\"timer_uuid\":\"$timer\",\"message\":\"Tick\"}")" ;;
    page:team-update) echo "plain|POST|/profile/teams/$vteam|csrf_token=${csrf[$1]}&name=VCrew&slug=vcrew&description=" ;;
    page:member-role) echo "plain|POST|/profile/teams/$vteam/members/$vuser|csrf_token=${csrf[$1]}&role=owner" ;;
    page:repo-update) echo "plain|POST|/profile/repos/$vrepo|csrf_token=${csrf[$1]}&name=VNotes&slug=vnotes&description=&about=Notes&default_branch=main&visibility=public&public_repo_pull_policy=any" ;;
    page:timer-update) echo "plain|POST|/profile/timers/$vtimer|csrf_token=${csrf[$1]}&message=Tick&schedule_kind=once&run_in=30d" ;;
    *) fail "no case $2" ;;
  esac
}
headers_of() {  # label, face: the header arguments of wrk and curl
  case $2 in
    page) printf '%s\n' -H "cookie: ${cookie[$1]}" -H 'content-type: application/x-www-form-urlencoded' ;;
    *) printf '%s\n' -H "authorization: Bearer $token" -H 'content-type: application/json' ;;
  esac
}

# One write with its statements logged, then ROUNDS writes under strace: "statements sends" per write.
run_counted=0
counts() {  # label, face:kind
  local label=$1 face=${2%%:*} line mode method path body mark logged s n spid
  IFS='|' read -r mode method path body <<<"$(case_line "$label" "$2")"
  mapfile -t hdr < <(headers_of "$label" "$face")
  [ "$mode" = plain ] || { echo "- -"; return; }
  one() {  # n: sends one write numbered n (thread 1)
    local p=${path//\{n\}/$1} b=${body//\{n\}/$1}
    p=${p//\{t\}/1} b=${b//\{t\}/1}
    b=${b//\{p\}/0} b=${b//\{k\}/$(( $1 % 1000 + 1 ))}
    curl -s -o "$tmp/answer" -w '%{http_code}' -X "$method" "${hdr[@]}" -d "$b" "http://127.0.0.1:${port[$label]}$p" >"$tmp/status"
    # A write that is refused is no write: told, so that the case is mended rather than measured.
    if [ "$(cat "$tmp/status")" -ge 400 ] || grep -q '"isError":true' "$tmp/answer"; then
      echo "$2 on $label: answer $(cat "$tmp/status"): $(head -c 300 "$tmp/answer")" >&2
    fi
  }
  run_counted=$((run_counted + 1))
  n=$((900000000 + run_counted * 1000))
  psql -qAt "${dbu[$label]}" -c "alter system set log_statement = 'all'" -c "select pg_reload_conf()" >/dev/null
  sleep 0.3
  mark=$(wc -l <"$tmp/pg/server.log")
  one "$n" "$2"
  sleep 0.3
  psql -qAt "${dbu[$label]}" -c "alter system reset log_statement" -c "select pg_reload_conf()" >/dev/null
  s=$(tail -n +"$((mark + 1))" "$tmp/pg/server.log" | grep -E 'LOG:  (statement|execute)' | grep -v -E 'pg_reload_conf|alter system' | grep -c . || true)
  strace -f -c -e trace=sendto,sendmsg,writev -p "${pid[$label]}" -o "$tmp/strace.out" 2>/dev/null &
  spid=$!
  sleep 0.5
  for i in $(seq "$rounds_n"); do one $((n + i)) "$2"; done
  kill -INT "$spid"
  wait "$spid" 2>/dev/null || true
  awk -v s="$s" -v n="$rounds_n" 'NR > 2 && $NF == "total" {t = $4} END {printf "%s %.2f\n", s, t / n}' "$tmp/strace.out"
}

ms() {  # wrk prints "us", "ms" or "s"
  awk -v k="$1" '$1 == k {v = $2; if (v ~ /us$/) {sub(/us/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms/, "", v)} else {sub(/s/, "", v); v *= 1000}; print v}' <<<"$2"
}

# Forks last: a fork is answered before its copy is made, and the copies go on in the background for a while.
all_cases="rest:team-create rest:team-update rest:member-role rest:repo-create rest:repo-update rest:thread-create
  rest:reply-create rest:pull-update rest:lock-pair rest:timer-update mcp:repo-update mcp:thread-update mcp:reply-create
  mcp:pull-update mcp:timer-update page:team-update page:member-role page:repo-update rest:fork-create"
echo "pool: $pool connections; ${secs}s a case; load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-18s %-8s %-9s %9s %8s %7s %6s %6s %7s\n' case clients build "req/s" "p50 ms" failed stmts sends ratio
run=0
for kase in ${CASES:-$all_cases}; do
  declare -A stm snd
  for label in "${labels[@]}"; do
    ids "$label"
    read -r stm[$label] snd[$label] <<<"$(counts "$label" "$kase")"
  done
  for c in ${CLIENTS:-1 8}; do
    anchor_rps=
    for label in "${labels[@]}"; do
      ids "$label"
      run=$((run + 1))
      IFS='|' read -r mode method path body <<<"$(case_line "$label" "$kase")"
      mapfile -t hdr < <(headers_of "$label" "${kase%%:*}")
      out=$(wrk -t "$c" -c "$c" -d "${secs}s" --latency "${hdr[@]}" -s "$root/bench/api/writes.lua" "http://127.0.0.1:${port[$label]}" \
              -- "$mode" "$method" "$path" "$body" "$run" "$c")
      rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
      bad=$(awk '/Non-2xx or 3xx/ {print $NF}' <<<"$out")
      [ -n "$anchor_rps" ] || anchor_rps=$rps
      printf '%-18s %-8s %-9s %9.0f %8.2f %7s %6s %6s %7.2f\n' "$kase" "$c" "$label" "$rps" "$(ms 50% "$out")" "${bad:-0}" \
        "${stm[$label]}" "${snd[$label]}" "$(echo "$rps / $anchor_rps" | bc -l)"
    done
  done
  unset stm snd
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
