#!/usr/bin/env bash
# Every write of every face, and the read of a repository record, on several builds side by side: teams, members, repositories, forks, threads,
# replies, pulls, locks and timers over REST, over MCP and through the pages' forms (a session cookie and the
# form's token), each measured with wrk at 1 and 8 clients against one voskarn-server per build (POOL pool
# connections, 8 by default), all on one cluster (a database of its own per build). The builds take turns case
# by case, ROUNDS times over, each round starting with another build, so that the load of the machine moves all
# of them alike and the spread of the ratios shows the noise. Beside each rate, what one write sends: the
# statements the database logged for it (BEGIN and COMMIT counted) and the server's sends (rounds to the
# database and the HTTP answer, counted with strace over COUNTED writes; a lock case counts an acquire and its
# release together).
#
# What a face does not offer has no case: MCP has no team, member, repository create or fork tool, and no
# thread create; the pages have no lock.
#
# Prints a line per run as it goes, then a markdown table: per case and client count the median rate of each
# build, each build's ratio to the anchor (the build labelled "anchor", else the first) as the median and the
# range over the rounds (each round's rate over the anchor's rate of that round), the statements and the sends a
# write, and the CPU time a write costs the server and the database (medians over the rounds). A ratio whose
# median is under 0.95 is marked "<"; answers that were no success (a refused form, records
# run out) are named under the table, since such a run measures something else. TABLE=FILE writes the table
# there as well.
#
#   bash bench/api/write_faces.sh
#   BUILDS="anchor=/work/base-ceee2d4/build current=$PWD/build previous=/work/base-d8f3294/build" (the default)
#   ROUNDS=3 SECONDS_PER_CASE=3 CLIENTS="1 8" CASES="rest:team-create mcp:repo-update" COUNTED=10
#   REPOS_ROOT=/dev/shm   (the repositories the servers make on a tmpfs: see below)
#   KEEP_LOGS=DIR   (where the log of a server that is gone is kept, /tmp/voskarn-bench-logs by default: the
#                    benchmark ends, naming the server and the kept log, instead of removing it with its folder)
#   VOSKARN_PG_FAST=1 ...   (a cluster without fsync: on a disk whose flush takes milliseconds the durable figures
#                            are the flush's, whatever the server does)
# A label may name a build twice ("anchor=A current=B anchor2=A"): the spread between two servers of one build
# is the noise the ratios stand in.
#   FRESH=run (the default), case or none: every run (FRESH=run) or every case (case) starts its build's server
#   again on a fresh copy of the seeded database and repositories. Without it each build writes into its own
#   database for the whole benchmark, so the faster build has more threads, replies, versions and events behind
#   each later case than the slower one, and a case measures what the cases before it left as much as the code.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
secs=${SECONDS_PER_CASE:-3}
pool=${POOL:-8}
rounds=${ROUNDS:-3}
counted=${COUNTED:-10}
clients=${CLIENTS:-1 8}
# Forks the first client may make in one run, half of it each other client: over REST (a user each), and through
# the form (teams of one user: the form reads every team of its user, so they stay few). The REST fork users
# also write the reviews, a user reviewing a pull once: as many as the fastest build writes in a run's seconds.
forks=${FORKS:-$(( 2500 * secs > 3000 ? 2500 * secs : 3000 ))}
pforks=${PAGE_FORKS:-400}
members=${MEMBERS:-4000} # members a thread may add in one run
# Pulls a thread may open in one run: more than the fastest build opens in a run's seconds, since a pull asked
# for past the branches made for it is refused, and a run of refusals measures the refusal, not the write.
pullk=${PULLS:-$(( 1500 * secs ))}
source "$root/bench/lib/packages.sh"
need_packages wrk strace
[ -n "${VOSKARN_BENCH_NO_BUILD:-}" ] || bash scripts/build.sh >/dev/null
builds=${BUILDS:-"anchor=/work/base-ceee2d4/build current=$root/build previous=/work/base-d8f3294/build"}
maxc=1
for c in $clients; do [ "$c" -le "$maxc" ] || maxc=$c; done

tmp=$(mktemp -d /tmp/voskarn-faces.XXXXXX)
chmod 755 "$tmp"
# The repositories the servers make, on a disk of their own when REPOS_ROOT names one (a tmpfs such as
# /dev/shm): a repository create writes a directory of files, and the page cache's writeback of thousands of
# them moves its rate far more, from run to run, than anything the server does.
repos_root=$tmp
[ -z "${REPOS_ROOT:-}" ] || repos_root=$(mktemp -d "$REPOS_ROOT/voskarn-faces-repos.XXXXXX")
fresh=${FRESH:-run}
case $fresh in run | case | none) ;; *) echo "FRESH is run, case or none" >&2; exit 2 ;; esac
declare -A port pid dbu cookie csrf bindir skey
source "$root/bench/lib/children.sh"
source "$root/bench/lib/server_logs.sh"
cleanup() {
  # A server that is gone keeps its log (bench/lib/server_logs.sh) before the folder holding it goes.
  for l in "${!pid[@]}"; do keep_gone_log "$l" "${pid[$l]}" "$tmp/$l.log" || true; done
  kill_own_children "${pid[@]}"
  sleep 0.2
  bash "$root/scripts/pg-cluster.sh" stop "$tmp/pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
  [ "$repos_root" = "$tmp" ] || rm -rf "$repos_root"
}
trap cleanup EXIT

pgport=$(bash scripts/free-port.sh)
bash scripts/pg-cluster.sh start "$tmp/pg" "$pgport" >/dev/null
cluster="postgresql://postgres@127.0.0.1:$pgport"
# Every logged statement names its database, so that a build's count is its own.
psql -qAt "$cluster/postgres" -c "alter system set log_line_prefix = '%m [%p] db=%d '" -c "select pg_reload_conf()" >/dev/null
token=benchtoken0123456789abcdef012345
vtoken=viewertoken0123456789abcdef0123
mtoken=makertoken0123456789abcdef012345

labels=()
fail() { echo "$*" >&2; exit 1; }

start_server() {  # label: starts the build's server on its port and database, and waits until it listens
  local label=$1 p=${port[$1]}
  SESSION_KEY=${skey[$label]} BASE_URL="http://127.0.0.1:$p/" \
    "${bindir[$label]}/bin/voskarn-server" --listen "127.0.0.1:$p" --database-url "${dbu[$label]}" \
    --repos-dir "$repos_root/$label/repos" --uploads-dir "$tmp/$label/uploads" --database-max-connections "$pool" \
    >"$tmp/$label.log" 2>&1 &
  pid[$label]=$!
  for _ in $(seq 300); do grep -q "Listening" "$tmp/$label.log" 2>/dev/null && return; sleep 0.1; done
  fail "the server of $label did not start: $(tail -5 "$tmp/$label.log")"
}
# The form tokens of the page users: a server signs them with a key of its own start, so every start of a
# server needs them anew (the sessions stay good).
form_tokens() {  # label
  local u jar
  for u in viewer pmaker forker; do
    jar="$tmp/$1/$u.cookies"
    csrf[$1|$u]=$(curl -s -c "$jar" -b "$jar" "http://127.0.0.1:${port[$1]}/profile" | form_token)
    [ -n "${csrf[$1|$u]}" ] || fail "no form token for $u on $1"
    # The session and the form token's own cookie.
    cookie[$1|$u]=$(awk -F'\t' 'NF >= 7 {printf "%s%s=%s", n++ ? "; " : "", $6, $7}' "$jar")
  done
}
stop_server() {  # label
  ! keep_gone_log "$1" "${pid[$1]}" "$tmp/$1.log" || fail "the server of $1 ended before the benchmark stopped it"
  kill_own_children "${pid[$1]}"
  wait "${pid[$1]}" 2>/dev/null || true
}
# The seeded state every fresh run starts from: the database as a template (copied file by file, which is
# quicker than through the log for a database of this size) and the repositories' directories.
keep_seed() {  # label
  stop_server "$1"
  psql -qAt "$cluster/postgres" -c "create database voskarn_$1_seed template voskarn_$1 strategy file_copy" >/dev/null
  cp -a "$repos_root/$1/repos" "$repos_root/$1/seed"
  start_server "$1"
  form_tokens "$1"
}
refresh() {  # label: the build's server again, on a fresh copy of the seeded database and repositories
  stop_server "$1"
  psql -qAt "$cluster/postgres" -c "drop database voskarn_$1 with (force)" \
    -c "create database voskarn_$1 template voskarn_$1_seed strategy file_copy" >/dev/null
  rm -rf "$repos_root/$1/repos"
  cp -a "$repos_root/$1/seed" "$repos_root/$1/repos"
  start_server "$1"
  form_tokens "$1"
}

# The form token of a page, from its form.
form_token() { sed -n 's/.*name="csrf_token" value="\([^"]*\)".*/\1/p' | head -1; }

# A server per build, its database seeded alike: staff user "bench" (token $token) with the team "crew", the
# public repository "notes" (main and feature, pull 1 of feature, 8 threads with a reply each, a timer) and "opens" (main and
# PULLS branches a client, for the pulls that are opened); user "viewer" (signed up through the form, token
# $vtoken) with the team "vcrew", the repositories "vnotes" and "vopens" alike, and a timer, whose forms the page
# cases post. The writes that make what stays (teams, repositories, forks) have users of their own, so that the
# others' actors keep a small site: "maker" (token $mtoken) makes teams and repositories over REST, "pmaker"
# (signed up) through the forms; over REST each fork is made by a user of its own, f<t>x<k> (a token each), as
# its personal fork; "forker" (signed up) forks through the form into its teams fv<t>x<k> (uuid of t and k).
# Users m<t>x<k> to be added as members.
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
  repos="$repos_root/$label/repos"
  mkdir -p "$repos" "$tmp/$label/uploads"
  p=$(bash scripts/free-port.sh)
  port[$label]=$p bindir[$label]=$dir
  # One key for every start of the build's server, so that the sessions signed up below stay good.
  skey[$label]=$(head -c 64 /dev/urandom | base64 -w 0)
  start_server "$label"
  base="http://127.0.0.1:$p"
  api() {  # token, method, path, body: fails on an answer that is no success
    curl -sf -o /dev/null -X "$2" -H "authorization: Bearer $1" -H 'content-type: application/json' -d "$4" "$base$3" ||
      fail "set-up $2 $3 failed on $label: $(curl -s -X "$2" -H "authorization: Bearer $1" -H 'content-type: application/json' -d "$4" "$base$3")"
  }
  work="$tmp/$label/work"
  git init -q -b main "$work"
  gitc() { git -C "$work" -c user.name=Bench -c user.email=bench@example.org "$@"; }
  echo start >"$work/a.txt" && gitc add -A && gitc commit -qm Start
  gitc checkout -q -b feature && echo change >"$work/b.txt" && gitc add -A && gitc commit -qm Change
  feature=$(gitc rev-parse HEAD)
  # repo token owner slug [branches]: creates the repository, pushes main and feature to it, and with
  # "branches" adds PULLS branches a client (s<t>x<k>, at feature) for pulls to be opened from.
  repo() {
    find "$repos" -mindepth 2 -maxdepth 2 -type d | sort >"$tmp/before"
    api "$1" POST "/api/v1/users/$2/repos" "{\"name\": \"$3\", \"slug\": \"$3\", \"visibility\": \"public\", \"default_branch\": \"main\"}"
    local bare
    bare=$(find "$repos" -mindepth 2 -maxdepth 2 -type d | sort | comm -13 "$tmp/before" -)
    [ -d "$bare" ] || fail "no directory for $2/$3 on $label"
    gitc push -q "$bare" main feature
    if [ "${4:-}" = branches ]; then
      for t in $(seq "$maxc"); do for k in $(seq "$pullk"); do echo "create refs/heads/s${t}x$k $feature"; done; done |
        git -C "$bare" update-ref --stdin
      git -C "$bare" pack-refs --all
    fi
  }
  home() {  # token, user, team, repository, repository with branches, timers' path: what a user's cases write to
    local r=/api/v1/users/$2/repos/$4
    api "$1" POST /api/v1/teams "{\"name\": \"$3\", \"slug\": \"$3\"}"
    repo "$1" "$2" "$4"
    repo "$1" "$2" "$5" branches
    for i in $(seq 8); do
      api "$1" POST "$r/threads" "{\"title\": \"Thread $i\", \"body\": \"\"}"
      api "$1" POST "$r/threads/$i/replies" '{"kind": "comment", "body": "A reply."}'
    done
    api "$1" POST "$r/pulls" "{\"title\": \"Pull\", \"source_repo\": \"$2/$4\", \"source_ref\": \"feature\", \"target_ref\": \"main\"}"
    api "$1" POST "$6" '{"message": "Tick", "schedule_kind": "once", "run_in": "30d"}'
  }
  home "$token" bench crew notes opens /api/v1/users/bench/repos/notes/timers

  signup() {  # username: signs up through the form; sets jar
    jar="$tmp/$label/$1.cookies"
    local c
    c=$(curl -s -c "$jar" -b "$jar" "$base/signup" | form_token)
    curl -s -o /dev/null -c "$jar" -b "$jar" --data-urlencode "csrf_token=$c" --data-urlencode "username=$1" \
      --data-urlencode "name=$1" --data-urlencode "email=$1@example.org" --data-urlencode "password=$1 password" "$base/signup"
    grep -q $'\tsession\t' "$jar" || fail "no session after signing up $1 on $label"
  }
  for u in viewer pmaker forker; do signup "$u"; done
  form_tokens "$label"
  psql -qAt "$db" -v ON_ERROR_STOP=1 >/dev/null <<SQL
insert into user_ (username, email, name) values ('maker', 'maker@example.org', 'Maker');
insert into api_token (token, name, user_id)
  select encode(sha256(t::bytea), 'hex'), u, id from user_
  join (values ('viewer', '$vtoken'), ('maker', '$mtoken')) as v(u, t) on username = u;
SQL
  home "$vtoken" viewer vcrew vnotes vopens /api/v1/users/viewer/timers
  psql -qAt "$db" -v ON_ERROR_STOP=1 >/dev/null <<SQL
insert into user_ (username, email, name)
  select 'm' || t || 'x' || k, 'm' || t || 'x' || k || '@example.org', 'M' from generate_series(1, $maxc) t, generate_series(1, $members) k;
insert into user_ (username, email, name)
  select 'f' || t || 'x' || k, 'f' || t || 'x' || k || '@example.org', 'F'
  from generate_series(1, $maxc) t, generate_series(1, case when t = 1 then $forks else $forks / 2 end) k;
insert into api_token (token, name, user_id)
  select encode(sha256(('fork' || lpad(t::text, 4, '0') || 'x' || lpad(k::text, 6, '0') || '0123456789abcdefghi')::bytea), 'hex'), 'f', u.id
  from generate_series(1, $maxc) t, generate_series(1, case when t = 1 then $forks else $forks / 2 end) k, user_ u
  where u.username = 'f' || t || 'x' || k;
insert into team (name, slug, uuid)
  select 'F', 'fv' || t || 'x' || k, ('00000000-' || lpad(t::text, 4, '0') || '-4000-8000-' || lpad(k::text, 12, '0'))::uuid
  from generate_series(1, $maxc) t, generate_series(1, case when t = 1 then $pforks else $pforks / 2 end) k;
insert into team_member (team_id, user_id, role)
  select team.id, user_.id, 'owner' from team, user_
  where team.slug like 'fv%' and user_.username = 'forker';
SQL
  psql -qAt "$db" -c "analyze" >/dev/null
  [ "$fresh" = none ] || keep_seed "$label"
done

# The records the cases name: the same names on every build, their uuids differ.
ids() {  # label: sets timer, vtimer, vteam, vrepo, vuser of that build
  local db=${dbu[$1]}
  timer=$(psql -qAt "$db" -c "select t.uuid from timer t join repo r on r.id = t.repo_id where r.slug = 'notes' order by t.id limit 1")
  vtimer=$(psql -qAt "$db" -c "select t.uuid from timer t join user_ u on u.id = t.created_by_id where u.username = 'viewer' and t.repo_id is null and t.team_id is null order by t.id limit 1")
  vteam=$(psql -qAt "$db" -c "select uuid from team where slug = 'vcrew'")
  vrepo=$(psql -qAt "$db" -c "select uuid from repo where slug = 'vnotes'")
  vuser=$(psql -qAt "$db" -c "select uuid from user_ where username = 'viewer'")
}

mcp() {  # tool, arguments
  printf '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"%s","arguments":%s}}' "$1" "$2"
}

# face:kind -> "MODE|METHOD|PATH|BODY" for build $1 (after ids).
case_line() {
  local r=/api/v1/users/bench/repos/notes v=/viewer/vnotes who tok tk
  who=$(actor_of "$2")
  tok=csrf_token=${csrf[$1|$who]:-}
  tk='"repo":"bench/notes","message":"Tick","schedule_kind":"once","run_in":"30d"'
  case $2 in
    rest:team-create) echo "plain|POST|/api/v1/teams|{\"name\":\"T\",\"slug\":\"t{n}\"}" ;;
    rest:team-update) echo "plain|PUT|/api/v1/teams/crew|{\"name\":\"Crew\"}" ;;
    rest:member-add) echo "plain|POST|/api/v1/teams/crew/members|{\"username\":\"m{t}x{k}\",\"role\":\"member\"}" ;;
    rest:member-role) echo "plain|PUT|/api/v1/teams/crew/members/bench|{\"role\":\"owner\"}" ;;
    rest:repo-create) echo "plain|POST|/api/v1/users/maker/repos|{\"name\":\"R\",\"slug\":\"r{n}\",\"visibility\":\"public\",\"default_branch\":\"main\"}" ;;
    rest:repo-get) echo "plain|GET|$r|" ;;
    rest:repo-update) echo "plain|PUT|$r|{\"about\":\"Notes\"}" ;;
    rest:fork-create) echo "plain|POST|/api/v1/users/viewer/repos/vnotes/forks|{\"slug\":\"c{n}\"}" ;;
    rest:thread-create) echo "plain|POST|$r/threads|{\"title\":\"T\",\"body\":\"\"}" ;;
    rest:thread-update) echo "plain|PATCH|$r/threads/{t}|{\"title\":\"Thread\"}" ;;
    rest:reply-create) echo "plain|POST|$r/threads/{t}/replies|{\"kind\":\"comment\",\"body\":\"A reply.\"}" ;;
    rest:reply-update) echo "plain|PATCH|$r/threads/{t}/replies/1|{\"body\":\"A reply.\"}" ;;
    rest:review-create) echo "plain|POST|$r/pulls/1/reviews|{\"status\":\"open\",\"body\":\"A review.\"}" ;;
    rest:pull-create) echo "plain|POST|/api/v1/users/bench/repos/opens/pulls|{\"title\":\"P\",\"source_repo\":\"bench/opens\",\"source_ref\":\"s{t}x{k}\",\"target_ref\":\"main\"}" ;;
    rest:pull-update) echo "plain|PUT|$r/pulls/1|{\"title\":\"Pull\"}" ;;
    rest:lock-pair) echo "lock|/api/v1/teams/crew|bench|" ;;
    rest:timer-create) echo "plain|POST|$r/timers|{\"message\":\"Tick\",\"schedule_kind\":\"once\",\"run_in\":\"30d\"}" ;;
    rest:timer-update) echo "plain|PUT|$r/timers/$timer|{\"message\":\"Tick\"}" ;;
    mcp:repo-update) echo "plain|POST|/api/v1/mcp|$(mcp update_repo '{"repo":"bench/notes","about":"Notes"}')" ;;
    mcp:thread-update) echo "plain|POST|/api/v1/mcp|$(mcp update_thread '{"repo":"bench/notes","thread_number":{t},"title":"Thread"}')" ;;
    mcp:reply-create) echo "plain|POST|/api/v1/mcp|$(mcp create_reply '{"repo":"bench/notes","thread_number":{t},"kind":"comment","body":"A reply."}')" ;;
    mcp:reply-update) echo "plain|POST|/api/v1/mcp|$(mcp update_reply '{"repo":"bench/notes","thread_number":{t},"reply_number":1,"body":"A reply."}')" ;;
    mcp:pull-create) echo "plain|POST|/api/v1/mcp|$(mcp create_pull '{"repo":"bench/opens","title":"P","source_repo":"bench/opens","source_ref":"s{t}x{k}","target_ref":"main"}')" ;;
    mcp:pull-update) echo "plain|POST|/api/v1/mcp|$(mcp update_pull '{"repo":"bench/notes","pull_number":1,"title":"Pull"}')" ;;
    mcp:lock-pair) echo "mcplock|/api/v1/mcp|bench|\"team\":\"crew\"" ;;
    mcp:timer-create) echo "plain|POST|/api/v1/mcp|$(mcp create_timer "{$tk}")" ;;
    mcp:timer-update) echo "plain|POST|/api/v1/mcp|$(mcp update_timer "{\"repo\":\"bench/notes\",\"timer_uuid\":\"$timer\",\"message\":\"Tick\"}")" ;;
    page:team-create) echo "plain|POST|/profile/teams/new|$tok&name=T&slug=vt{n}&description=" ;;
    page:team-update) echo "plain|POST|/profile/teams/$vteam|$tok&name=VCrew&slug=vcrew&description=" ;;
    page:member-add) echo "plain|POST|/profile/teams/$vteam/members/new|$tok&user_ref=m{t}x{k}&role=member" ;;
    page:member-role) echo "plain|POST|/profile/teams/$vteam/members/$vuser|$tok&role=owner" ;;
    page:repo-create) echo "plain|POST|/profile/repos/new|$tok&name=R&slug=vr{n}&description=&about=&default_branch=main&visibility=public&public_repo_pull_policy=any" ;;
    page:repo-update) echo "plain|POST|/profile/repos/$vrepo|$tok&name=VNotes&slug=vnotes&description=&about=Notes&default_branch=main&visibility=public&public_repo_pull_policy=any" ;;
    page:fork-create) echo "plain|POST|/viewer/vnotes/fork|$tok&name=Copy&slug=c{n}&owner=team:{u}&visibility=public" ;;
    page:thread-create) echo "plain|POST|$v/threads/new|$tok&title=T&body=&kind=task&status=open&priority=later&size=small" ;;
    page:thread-update) echo "plain|POST|$v/threads/{t}/update|$tok&title=Thread&body=&kind=task&status=open&priority=later&size=small" ;;
    page:reply-create) echo "plain|POST|$v/threads/{t}/replies|$tok&body=A+reply.&kind=comment&status=open" ;;
    page:reply-update) echo "plain|POST|$v/threads/{t}/replies/1/update|$tok&body=A+reply.&kind=comment&status=open" ;;
    page:pull-create) echo "plain|POST|/viewer/vopens/pulls/create|$tok&source_repo=viewer/vopens&source_ref=s{t}x{k}&target_ref=main&title=P&body=&status=open" ;;
    page:pull-update) echo "plain|POST|$v/pulls/1/update|$tok&title=Pull&body=&source_ref=feature&target_ref=main&status=open" ;;
    page:timer-create) echo "plain|POST|/profile/timers|$tok&message=Tick&schedule_kind=once&once_kind=after&run_in=30d&status=active" ;;
    page:timer-update) echo "plain|POST|/profile/timers/$vtimer|$tok&message=Tick&schedule_kind=once&once_kind=after&run_in=30d&status=active" ;;
    *) fail "no case $2" ;;
  esac
}
actor_of() {  # face:kind: the user who writes
  case $1 in
    rest:team-create | rest:repo-create) echo maker ;;
    page:team-create | page:repo-create) echo pmaker ;;
    page:fork-create) echo forker ;;
    page:*) echo viewer ;;
    *) echo bench ;;
  esac
}
headers_of() {  # label, face:kind: the header arguments of wrk and curl
  local who
  who=$(actor_of "$2")
  case $2 in
    page:*) printf '%s\n' -H "cookie: ${cookie[$1|$who]}" -H 'content-type: application/x-www-form-urlencoded' ;;
    *)
      declare -A tokens=([bench]=$token [maker]=$mtoken)
      printf '%s\n' -H "authorization: Bearer ${tokens[$who]}" -H 'content-type: application/json' ;;
  esac
}
auth_of() {  # face:kind: the authorization of each request, when each has a user of its own
  # A user reviews a pull once: each review is another user's (the fork users').
  case $1 in rest:fork-create | rest:review-create) echo 'Bearer fork{T}x{K}0123456789abcdefghi' ;; esac
}
expect_of() {  # face:kind: how a success answers
  case $1 in page:*) echo 3xx ;; mcp:*) echo mcp ;; *) echo 2xx ;; esac
}

# Before a run: what the last run made and the case makes again is undone, so every run starts alike
# (the members it added leave, the pulls it opened are closed, the forks it made are marked failed so that their
# teams may fork again, the teams it made lose their maker, so that the maker's own reads stay small). After a fork run, the copies it started finish before anything else is measured.
reset_for() {  # label, face:kind
  local db=${dbu[$1]}
  case $2 in
    *:member-add) psql -qAt "$db" -c "delete from team_member where user_id in (select id from user_ where username like 'm%x%')" >/dev/null ;;
    *:pull-create) psql -qAt "$db" -c "update repo_pull set status = 'closed' where status = 'open' and source_ref like 's%x%'" >/dev/null ;;
    *:team-create) psql -qAt "$db" -c "delete from team_member where user_id in (select id from user_ where username in ('maker', 'pmaker'))" >/dev/null ;;
    *:fork-create) psql -qAt "$db" -c "update repo_fork set status = 'failed' where status = 'completed'" >/dev/null ;;
    *:review-create) psql -qAt "$db" -c "delete from repo_pull_review where created_by_id in (select id from user_ where username like 'f%x%')" >/dev/null ;;
  esac
}
settle_after() {  # label, face:kind
  case $2 in
    *:member-add | *:pull-create | *:team-create | *:review-create) reset_for "$1" "$2" ;;
    *:fork-create)
      for _ in $(seq 600); do
        [ "$(psql -qAt "${dbu[$1]}" -c "select count(*) from repo_fork where status = 'pending'")" = 0 ] && return
        sleep 0.2
      done
      echo "forks still pending on $1" >&2 ;;
  esac
}

# Three writes with their statements logged (the fewest counts: a background job of the server may add its
# own), then COUNTED writes under strace: "statements sends" per write; for a lock, per pair (acquire and release).
run_counted=0
counts() {  # label, face:kind
  local label=$1 kase=$2 line mode method path body mark s m n spid expect auth
  IFS='|' read -r mode method path body <<<"$(case_line "$label" "$2")"
  mapfile -t hdr < <(headers_of "$label" "$2")
  expect=$(expect_of "$2")
  auth=$(auth_of "$2")
  send() {  # method, path, body: one request, its answer in $tmp/answer
    local st to
    read -r st to < <(curl -s -o "$tmp/answer" -w '%{http_code} %{redirect_url}\n' -X "$1" "${hdr[@]}" -d "$3" "http://127.0.0.1:${port[$label]}$2")
    # A write that is refused is no write: told, so that the case is mended rather than measured. A form that
    # sends the browser to sign in was not taken either.
    case $expect in
      3xx) [[ $st == 3* && $to != */signin* ]] ;;
      mcp) [ "$st" = 200 ] && ! grep -q '"isError":true' "$tmp/answer" ;;
      *) [ "$st" -lt 300 ] ;;
    esac || echo "$kase on $label: answer $st $to: $(head -c 300 "$tmp/answer")" >&2
  }
  one() {  # n: sends one write numbered n (thread 1, prefix 0), or one lock pair
    local k=$(( $1 % 1000 + 1 )) p=${path//\{n\}/$1} b=${body//\{n\}/$1} lock="$path-c$1" ticket a
    p=${p//\{t\}/1} b=${b//\{t\}/1} p=${p//\{k\}/$k} b=${b//\{k\}/$k}
    b=${b//\{p\}/0} b=${b//\{u\}/$(printf '00000000-0001-4000-8000-%012d' "$k")}
    if [ -n "$auth" ]; then
      a=${auth//\{T\}/0001} a=${a//\{K\}/$(printf '%06d' "$k")}
      hdr=(-H "authorization: $a" -H 'content-type: application/json')
    fi
    case $mode in
      plain) send "$method" "$p" "$b" ;;
      lock)
        send POST "$method/locks/$lock/tickets" "{\"request_uuid\":\"$(cat /proc/sys/kernel/random/uuid)\",\"lease_seconds\":30,\"wait_seconds\":0}"
        ticket=$(grep -o '"uuid":"[0-9a-f-]*"' "$tmp/answer" | head -1 | cut -d'"' -f4)
        send DELETE "$method/locks/$lock/tickets/$ticket" "" ;;
      mcplock)
        send POST "$method" "$(mcp acquire_lock "{$body,\"lock_name\":\"$lock\",\"request_uuid\":\"$(cat /proc/sys/kernel/random/uuid)\",\"lease_seconds\":30,\"wait_seconds\":0}")"
        ticket=$(grep -o '\\"uuid\\":\\"[0-9a-f-]*' "$tmp/answer" | head -1 | grep -o '[0-9a-f-]*$')
        send POST "$method" "$(mcp release_lock_ticket "{$body,\"lock_name\":\"$lock\",\"ticket_uuid\":\"$ticket\"}")" ;;
    esac
  }
  reset_for "$label" "$2"
  run_counted=$((run_counted + 1))
  n=$((900000000 + run_counted * 1000))
  psql -qAt "${dbu[$label]}" -c "alter system set log_statement = 'all'" -c "select pg_reload_conf()" >/dev/null
  sleep 0.3
  s=
  for i in 1 2 3; do
    mark=$(wc -l <"$tmp/pg/server.log")
    one $((n + 20 + i))
    sleep 0.3
    m=$(tail -n +"$((mark + 1))" "$tmp/pg/server.log" | grep " db=voskarn_$label " | grep -E 'LOG:  (statement|execute)' | grep -c . || true)
    [ -n "$s" ] && [ "$s" -le "$m" ] || s=$m
  done
  psql -qAt "${dbu[$label]}" -c "alter system reset log_statement" -c "select pg_reload_conf()" >/dev/null
  strace -f -c -e trace=sendto,sendmsg,writev -p "${pid[$label]}" -o "$tmp/strace.out" 2>/dev/null &
  spid=$!
  sleep 0.5
  for i in $(seq "$counted"); do one $((n + i)); done
  kill -INT "$spid"
  wait "$spid" 2>/dev/null || true
  settle_after "$label" "$2"
  awk -v s="$s" -v n="$counted" 'NR > 2 && $NF == "total" {t = $4} END {printf "%s %.1f\n", s, t / n}' "$tmp/strace.out"
}

# The CPU time a run costs, per write, from the start of wrk to its end: the server's (its threads and the Git
# processes it waited for) and the cluster's backends' (the build's own, since the builds run in turn; a backend
# that ended during the run is left out), from /proc in clock ticks. Work a write leaves running past the run
# (a fork's copy) is not counted.
ticks_of() {  # pid: user and system time of the process and its waited-for children
  awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat" 2>/dev/null || echo 0
}
backend_ticks() {  # "pid ticks" for every process of the cluster but the postmaster
  local p
  for p in $(pgrep -P "$(head -1 "$tmp/pg/data/postmaster.pid")"); do echo "$p $(ticks_of "$p")"; done
}
per_write_us() {  # ticks, writes
  awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.0f", (n > 0 ? t * 1e6 / hz / n : 0)}'
}

ms() {  # wrk prints "us", "ms" or "s"
  awk -v k="$1" '$1 == k {v = $2; if (v ~ /us$/) {sub(/us/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms/, "", v)} else {sub(/s/, "", v); v *= 1000}; print v}' <<<"$2"
}

# What changes a record first, then what makes records (the tables they grow would weigh on the changes), forks
# last: their copies are the heaviest background work a write leaves.
# The one-client read of a repository record (rest_bench.sh's) first: the cost of the frame every write pays.
all_cases="rest:repo-get rest:team-update rest:member-add rest:member-role rest:repo-update rest:thread-update rest:reply-update
  rest:pull-update rest:lock-pair rest:timer-update
  mcp:repo-update mcp:thread-update mcp:reply-update mcp:pull-update mcp:lock-pair mcp:timer-update
  page:team-update page:member-add page:member-role page:repo-update page:thread-update page:reply-update
  page:pull-update page:timer-update
  rest:team-create rest:repo-create rest:thread-create rest:reply-create rest:review-create rest:pull-create rest:timer-create
  mcp:reply-create mcp:pull-create mcp:timer-create
  page:team-create page:repo-create page:thread-create page:reply-create page:pull-create page:timer-create
  rest:fork-create page:fork-create"
anchor=${labels[0]}
for l in "${labels[@]}"; do [ "$l" = anchor ] && anchor=anchor; done
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "pool: $pool connections; ${secs}s a run; $rounds rounds; fresh: $fresh; load: $load_before; anchor: $anchor"
printf '%-18s %-7s %-5s %-10s %9s %8s %8s %8s %8s\n' case clients round build "req/s" "p50 ms" refused "srv us" "db us"
declare -A rate stm snd bad srvcpu dbcpu
run=0
nl=${#labels[@]}
for kase in ${CASES:-$all_cases}; do
  for label in "${labels[@]}"; do
    [ "$fresh" = none ] || refresh "$label"
    ids "$label"
    read -r "stm[$kase|$label]" "snd[$kase|$label]" <<<"$(counts "$label" "$kase")"
  done
  for c in $clients; do
    for r in $(seq "$rounds"); do
      for j in $(seq 0 $((nl - 1))); do
        label=${labels[$(((j + r - 1) % nl))]}
        [ "$fresh" != run ] || refresh "$label"
        ids "$label"
        reset_for "$label" "$kase"
        run=$((run + 1))
        IFS='|' read -r mode method path body <<<"$(case_line "$label" "$kase")"
        mapfile -t hdr < <(headers_of "$label" "$kase")
        srv0=$(ticks_of "${pid[$label]}")
        backend_ticks >"$tmp/db0"
        out=$(wrk -t "$c" -c "$c" -d "${secs}s" --latency "${hdr[@]}" -s "$root/bench/api/writes.lua" "http://127.0.0.1:${port[$label]}" \
                -- "$mode" "$method" "$path" "$body" "$run" "$((c * 100 + r))" "$(expect_of "$kase")" "$(auth_of "$kase")")
        # A server whose port closed mid-run measured nothing: its log is kept and the benchmark ends.
        ! keep_gone_log "$label" "${pid[$label]}" "$tmp/$label.log" || fail "the server of $label ended during $kase at $c clients, round $r"
        # Read before the settling: its own statements (undoing what the run made) are no write's cost.
        srv1=$(ticks_of "${pid[$label]}")
        backend_ticks >"$tmp/db1"
        settle_after "$label" "$kase"
        writes=$(awk '/requests in/ {print $1}' <<<"$out")
        srvcpu[$kase|$c|$label|$r]=$(per_write_us $((srv1 - srv0)) "$writes")
        dbcpu[$kase|$c|$label|$r]=$(per_write_us "$(awk 'NR == FNR {b[$1] = $2; next} {t += $2 - b[$1]} END {print t + 0}' "$tmp/db0" "$tmp/db1")" "$writes")
        rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
        refused=$(awk '$1 == "refused" {print $2}' <<<"$out")
        rate[$kase|$c|$label|$r]=$rps
        [ "${refused:-0}" = 0 ] || bad[$kase|$c|$label]=$(( ${bad[$kase|$c|$label]:-0} + refused ))
        printf '%-18s %-7s %-5s %-10s %9.0f %8.2f %8s %8s %8s\n' "$kase" "$c" "$r" "$label" "$rps" "$(ms 50% "$out")" "${refused:-0}" \
          "${srvcpu[$kase|$c|$label|$r]}" "${dbcpu[$kase|$c|$label|$r]}"
      done
    done
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# The table: medians over the rounds, and each round's ratio to the anchor's rate of that round.
others=()
for l in "${labels[@]}"; do [ "$l" = "$anchor" ] || others+=("$l"); done
median() { sort -g | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
table() {
  local head="| case | clients |" rule="|---|---|" l
  for l in "${labels[@]}"; do head+=" $l req/s |"; rule+="---:|"; done
  for l in "${others[@]}"; do head+=" $l/$anchor median (min-max) |"; rule+="---|"; done
  head+=" statements a write ($(IFS=/; echo "${labels[*]}")) | sends a write ($(IFS=/; echo "${labels[*]}")) |"
  head+=" server CPU µs a write ($(IFS=/; echo "${labels[*]}")) | database CPU µs a write ($(IFS=/; echo "${labels[*]}")) |"
  rule+="---|---|---|---|"
  echo "$head"
  echo "$rule"
  for kase in ${CASES:-$all_cases}; do
    for c in $clients; do
      local line="| $kase | $c |" st="" sn="" sc="" dc="" ratios med lo hi
      for l in "${labels[@]}"; do
        line+=" $(for r in $(seq "$rounds"); do echo "${rate[$kase|$c|$l|$r]}"; done | median | xargs printf '%.0f') |"
        st+="${st:+ / }${stm[$kase|$l]}" sn+="${sn:+ / }${snd[$kase|$l]}"
        sc+="${sc:+ / }$(for r in $(seq "$rounds"); do echo "${srvcpu[$kase|$c|$l|$r]}"; done | median | xargs printf '%.0f')"
        dc+="${dc:+ / }$(for r in $(seq "$rounds"); do echo "${dbcpu[$kase|$c|$l|$r]}"; done | median | xargs printf '%.0f')"
      done
      for l in "${others[@]}"; do
        ratios=$(for r in $(seq "$rounds"); do echo "${rate[$kase|$c|$l|$r]} / ${rate[$kase|$c|$anchor|$r]}" | bc -l; done)
        med=$(median <<<"$ratios") lo=$(sort -g <<<"$ratios" | head -1) hi=$(sort -g <<<"$ratios" | tail -1)
        line+=" $(awk -v m="$med" -v a="$lo" -v b="$hi" 'BEGIN {printf "%s%.2f (%.2f-%.2f)", m < 0.95 ? "< " : "", m, a, b}') |"
      done
      echo "$line $st | $sn | $sc | $dc |"
    done
  done
  echo
  echo "Load before $load_before, after $load_after; ${secs}s a run, $rounds rounds, pool $pool, fresh: $fresh; \"<\": median under 0.95 of $anchor."
  local key k
  for key in "${!bad[@]}"; do
    IFS='|' read -r -a k <<<"$key"
    echo "- ${k[0]} at ${k[1]} clients on ${k[2]}: ${bad[$key]} answers refused over the rounds (those runs measured refusals)"
  done | sort
}
echo
table | tee "${TABLE:-/dev/null}"
