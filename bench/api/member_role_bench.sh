#!/usr/bin/env bash
# The cost of a member write as its team grows: a member's role changed over REST (PUT
# /api/v1/teams/{slug}/members/{username}, owner and member in turn), the same change through the team's
# members page (its role form, POST /profile/teams/{uuid}/members/{user uuid}, as user "viewer", an owner of
# the teams signed up through the sign-up form), and a member removed and added again in turn over REST
# (DELETE .../members/{username}, POST .../members), in a team of SMALL (10) and of LARGE (10,000) members,
# each with one client for SECONDS_PER_CASE seconds (5). Several builds can be measured side by side: BUILDS
# names them as NAME=BUILD_DIR (default: this tree's build), each with a database of its own migrated by its
# own voskarn-adm on one durable cluster and a server of its own; ROUNDS (3) rounds run every case of every
# build in turn, so that a change of the machine's load falls on all of them alike, and the median of the
# rounds is printed. Prints per build and case: requests/s, p50 and p99 latency in ms, the p50 against the
# small team's (the cost of the team's size), and the p50 against the first build's; the load beside each round.
#
#   bash bench/api/member_role_bench.sh
#   VOSKARN_BENCH_NO_BUILD=1 BUILDS="base=/work/base377/build main=/work/main/build new=build" bash bench/api/member_role_bench.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
secs=${SECONDS_PER_CASE:-5}
rounds=${ROUNDS:-3}
small=${SMALL:-10}
large=${LARGE:-10000}
source "$root/bench/lib/packages.sh"
need_packages wrk
[ -n "${VOSKARN_BENCH_NO_BUILD:-}" ] || bash scripts/build.sh >/dev/null
read -r -a builds <<<"${BUILDS:-this=$root/build}"

tmp=$(mktemp -d /tmp/voskarn-bench.XXXXXX)
chmod 755 "$tmp"
pids=()
source "$root/bench/lib/children.sh"
cleanup() {
  kill_own_children "${pids[@]}"
  sleep 0.2
  bash "$root/scripts/pg-cluster.sh" stop "$tmp/pg" || true
  rm -rf "$tmp"
}
trap cleanup EXIT

token=benchtoken0123456789abcdef012345
pgport=$(bash scripts/free-port.sh)
bash scripts/pg-cluster.sh start "$tmp/pg" "$pgport"

# The teams "small" and "large": user "bench" owns each, "target" is a member of each, and other users fill them
# to their size with "viewer", who owns each too once signed up; "joiner" belongs to neither (the removal and
# add case).
seed() {  # $1: database URL
  psql -qAt "$1" -v ON_ERROR_STOP=1 >/dev/null <<SQL
insert into user_ (username, email, name) values ('bench', 'bench@example.org', 'Bench'), ('target', 'target@example.org', 'Target'),
  ('joiner', 'joiner@example.org', 'Joiner');
insert into api_token (token, name, user_id) select encode(sha256('$token'::bytea), 'hex'), 'bench', id from user_ where username = 'bench';
insert into user_ (username, email, name) select 'filler' || g, 'filler' || g || '@example.org', 'Filler ' || g from generate_series(1, $large) g;
insert into team (slug, name) values ('small', 'Small'), ('large', 'Large');
insert into team_member (team_id, user_id, role)
  select t.id, u.id, case when u.username = 'bench' then 'owner' else 'member' end
  from team t, user_ u where u.username in ('bench', 'target');
insert into team_member (team_id, user_id, role)
  select t.id, u.id, 'member' from team t join user_ u on u.username like 'filler%'
  where substr(u.username, 7)::int <= case when t.slug = 'small' then $small - 3 else $large - 3 end;
analyze;
SQL
}

declare -A port dbs cookie csrf
i=0
for entry in "${builds[@]}"; do
  name=${entry%%=*}
  dir=${entry#*=}
  i=$((i + 1))
  db="postgresql://postgres@127.0.0.1:$pgport/voskarn_$i"
  psql -qAt "postgresql://postgres@127.0.0.1:$pgport/postgres" -c "create database voskarn_$i" >/dev/null
  bash scripts/migrate-db.sh "$dir/bin/voskarn-adm" "$db" >/dev/null
  seed "$db"
  mkdir -p "$tmp/$name/repos" "$tmp/$name/uploads"
  p=$(bash scripts/free-port.sh)
  SESSION_KEY=$(head -c 64 /dev/urandom | base64 -w 0) BASE_URL="http://127.0.0.1:$p/" \
    "$dir/bin/voskarn-server" --listen "127.0.0.1:$p" --database-url "$db" --repos-dir "$tmp/$name/repos" \
    --uploads-dir "$tmp/$name/uploads" >"$tmp/$name.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 100); do grep -q "Listening" "$tmp/$name.log" 2>/dev/null && break; sleep 0.1; done
  port[$name]=$p
  dbs[$name]=$db
  # "viewer" signs up through the form and is made an owner of both teams; the members page gives the form token.
  jar="$tmp/$name.cookies"
  token_form=$(curl -s -c "$jar" -b "$jar" "http://127.0.0.1:$p/signup" | sed -n 's/.*name="csrf_token" value="\([^"]*\)".*/\1/p' | head -1)
  curl -s -o /dev/null -c "$jar" -b "$jar" --data-urlencode "csrf_token=$token_form" --data-urlencode "username=viewer" \
    --data-urlencode "name=Viewer" --data-urlencode "email=viewer@example.org" --data-urlencode "password=viewer password" \
    "http://127.0.0.1:$p/signup"
  psql -qAt "$db" -c "insert into team_member (team_id, user_id, role) select t.id, u.id, 'owner' from team t, user_ u
    where u.username = 'viewer'" >/dev/null
  small_uuid=$(psql -qAt "$db" -c "select uuid from team where slug = 'small'")
  csrf[$name]=$(curl -s -c "$jar" -b "$jar" "http://127.0.0.1:$p/profile/teams/$small_uuid/members" |
    sed -n 's/.*name="csrf_token" value="\([^"]*\)".*/\1/p' | head -1)
  # The session and the form token's cookie.
  cookie[$name]=$(awk '!/^# / && NF >= 7 {printf "%s%s=%s", sep, $6, $7; sep = "; "}' "$jar")
  case ${cookie[$name]} in *session=*) ;; *) echo "$name: no session after signing up" >&2; exit 1 ;; esac
  [ -n "${csrf[$name]}" ] || { echo "$name: no form token on the members page" >&2; exit 1; }
  target_uuid=$(psql -qAt "$db" -c "select uuid from user_ where username = 'target'")
  answer=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' -b "${cookie[$name]}" --data "csrf_token=${csrf[$name]}&role=member" \
    "http://127.0.0.1:$p/profile/teams/$small_uuid/members/$target_uuid")
  case $answer in *"/profile/teams/$small_uuid/members") ;; *) echo "$name: the role form answered $answer" >&2; exit 1 ;; esac
  echo "$name: $dir, $(psql -qAt "$db" -c "select string_agg(slug || ' ' || (select count(*) from team_member m where m.team_id = team.id), ', ') from team") members"
done

cat >"$tmp/role.lua" <<'LUA'
-- The member's role, member and owner in turn.
local n = 0
function init(args) team = args[1] end
function request()
  n = n + 1
  local role = n % 2 == 0 and "owner" or "member"
  return wrk.format("PUT", "/api/v1/teams/" .. team .. "/members/target", nil, '{"role":"' .. role .. '"}')
end
LUA
cat >"$tmp/join.lua" <<'LUA'
-- A member removed, then added again (the first request wrk asks for is not sent).
local n = 0
function init(args) team = args[1] end
function request()
  n = n + 1
  if n % 2 == 1 then
    return wrk.format("POST", "/api/v1/teams/" .. team .. "/members", nil, '{"username":"joiner","role":"member"}')
  end
  return wrk.format("DELETE", "/api/v1/teams/" .. team .. "/members/joiner")
end
LUA

cat >"$tmp/page.lua" <<'LUA'
-- The members page's role form: the member's role, member and owner in turn.
local n = 0
function init(args) path, token, cookie = args[1], args[2], args[3] end
function request()
  n = n + 1
  local role = n % 2 == 0 and "owner" or "member"
  -- Headers given here stand in for those of the command line.
  local headers = {["content-type"] = "application/x-www-form-urlencoded", ["cookie"] = cookie}
  return wrk.format("POST", path, headers, "csrf_token=" .. token .. "&role=" .. role)
end
LUA

ms() {  # wrk prints "us", "ms" or "s"
  awk -v k="$1" '$1 == k {v = $2; if (v ~ /us$/) {sub(/us/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms/, "", v)} else {sub(/s/, "", v); v *= 1000}; print v}' <<<"$2"
}
results="$tmp/results"
: >"$results"
for r in $(seq "$rounds"); do
  echo "round $r, load: $(cut -d' ' -f1-3 /proc/loadavg)"
  for kase in role page join; do
    for team in small large; do
      for entry in "${builds[@]}"; do
        name=${entry%%=*}
        # wrk asks the script for one request before the run and never sends it, so the first request sent is
        # the removal: the member is in before each run, whatever the run before it left.
        psql -qAt "${dbs[$name]}" -c "insert into team_member (team_id, user_id, role) select t.id, u.id, 'member'
          from team t, user_ u where t.slug = '$team' and u.username = 'joiner' on conflict do nothing" >/dev/null
        changes() { psql -qAt "${dbs[$name]}" -c "select count(*) from event where kind = 'member-role-updated'"; }
        before=$(changes)
        if [ "$kase" = page ]; then
          team_uuid=$(psql -qAt "${dbs[$name]}" -c "select uuid from team where slug = '$team'")
          target_uuid=$(psql -qAt "${dbs[$name]}" -c "select uuid from user_ where username = 'target'")
          out=$(wrk -t 1 -c 1 -d "${secs}s" --latency -s "$tmp/page.lua" "http://127.0.0.1:${port[$name]}" \
                  -- "/profile/teams/$team_uuid/members/$target_uuid" "${csrf[$name]}" "${cookie[$name]}")
          # Every answer is a redirect; each must have changed the role once.
          sent=$(awk '/requests in/ {print $1}' <<<"$out")
          made=$(( $(changes) - before ))
          if [ $(( sent - made )) -gt 1 ]; then echo "$name page $team: $sent requests, $made role changes" >&2; tail -5 "$tmp/$name.log" >&2; exit 1; fi
        else
          out=$(wrk -t 1 -c 1 -d "${secs}s" --latency -H "authorization: Bearer $token" -H 'content-type: application/json' \
                  -s "$tmp/$kase.lua" "http://127.0.0.1:${port[$name]}" -- "$team")
          if grep -q "Non-2xx" <<<"$out"; then echo "$name $kase $team: answers that are not 2xx" >&2; grep Non-2xx <<<"$out" >&2; tail -5 "$tmp/$name.log" >&2; exit 1; fi
        fi
        echo "$name $kase $team $(awk '/Requests\/sec/ {print $2}' <<<"$out") $(ms 50% "$out") $(ms 99% "$out")" >>"$results"
      done
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

# The median of the rounds of each build, case and team.
first=${builds[0]%%=*}
python3 - "$results" "$first" "${builds[@]%%=*}" <<'PY'
import sys, statistics
path, first, names = sys.argv[1], sys.argv[2], sys.argv[3:]
rows = {}
for line in open(path):
    name, kase, team, rps, p50, p99 = line.split()
    rows.setdefault((name, kase, team), []).append((float(rps), float(p50), float(p99)))
med = {k: tuple(statistics.median(x[i] for x in v) for i in range(3)) for k, v in rows.items()}
print(f"{'build':<8} {'case':<5} {'team':<6} {'req/s':>9} {'p50 ms':>9} {'p99 ms':>9} {'/small':>8} {'/' + first:>9}")
for kase in ("role", "page", "join"):
    for team in ("small", "large"):
        for name in names:
            rps, p50, p99 = med[(name, kase, team)]
            grow = p50 / med[(name, kase, "small")][1]
            versus = p50 / med[(first, kase, team)][1]
            print(f"{name:<8} {kase:<5} {team:<6} {rps:>9.0f} {p50:>9.3f} {p99:>9.3f} {grow:>7.2f}x {versus:>8.2f}x")
PY
