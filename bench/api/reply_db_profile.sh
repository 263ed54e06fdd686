#!/usr/bin/env bash
# What one reply written through the page costs the database, counted rather than timed, on several builds side
# by side: the cluster runs under valgrind's callgrind (its backends are forked under it), one voskarn-server
# per build on a database of its own with a pool of one connection, each signed in as a viewer whose
# repository has a thread. After a warm-up, 20 and then REQUESTS + 20 replies are posted through the thread's
# form one after another, each run on a fresh connection whose backend is ended after it (so that it writes its
# count), and the difference over REQUESTS is printed as the database's instructions per reply: the machine's load does not move them, so builds that send the same statements can be told apart
# from the noise of timed figures (the CPU time of a backend swings by half between runs of one build on a
# loaded machine). The schedulers' ticks are set an hour apart, so that no background statement is counted.
#
#   bash bench/api/reply_db_profile.sh                  (REQUESTS=200)
#   BUILDS="base377=/work/base377/build current=$PWD/build" VOSKARN_BENCH_NO_BUILD=1 bash bench/api/reply_db_profile.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
requests=${REQUESTS:-200}
builds=${BUILDS:-"current=$root/build"}
source "$root/bench/lib/packages.sh"
need_packages valgrind
[ -n "${VOSKARN_BENCH_NO_BUILD:-}" ] || bash scripts/build.sh >/dev/null

tmp=$(mktemp -d /tmp/voskarn-reply-db.XXXXXX)
chmod 755 "$tmp"
declare -A port pid dbu
labels=()
pgpid=
source "$root/bench/lib/children.sh"
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
cleanup() {
  kill_own_children "${pid[@]}"
  [ -z "$pgpid" ] || { as_pg "$pgbin/pg_ctl" -D "$tmp/pg/data" -m immediate stop >/dev/null 2>&1 || true; }
  bash "$root/scripts/pg-cluster.sh" stop "$tmp/pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "$*" >&2; exit 1; }

# The databases migrated and seeded on a plain cluster (migrations under callgrind would take minutes).
pgport=$(bash scripts/free-port.sh)
VOSKARN_PG_FAST=1 bash scripts/pg-cluster.sh start "$tmp/pg" "$pgport" >/dev/null
cluster="postgresql://postgres@127.0.0.1:$pgport"
token=benchtoken0123456789abcdef012345
for entry in $builds; do
  label=${entry%%=*} dir=${entry#*=}
  [ -x "$dir/bin/voskarn-server" ] || fail "no voskarn-server in $dir/bin"
  labels+=("$label")
  dbu[$label]="$cluster/voskarn_$label"
  bash scripts/migrate-db.sh "$dir/bin/voskarn-adm" "${dbu[$label]}" >/dev/null
done
bash scripts/pg-cluster.sh stop "$tmp/pg" >/dev/null

# The same cluster again, under callgrind; only the counters of the servers' backends are read.
mkdir -p "$tmp/cg"
chown postgres:postgres "$tmp/cg" 2>/dev/null || true
as_pg valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$tmp/cg/pg.%p" --collect-atstart=yes \
  "$pgbin/postgres" -D "$tmp/pg/data" -p "$pgport" -k "$tmp/pg/sock" -c listen_addresses=127.0.0.1 -c fsync=off \
  -c synchronous_commit=off -c full_page_writes=off -c autovacuum=off >"$tmp/pg/valgrind.log" 2>&1 &
pgpid=$!
for _ in $(seq 600); do psql -qAt "$cluster/postgres" -c 'select 1' >/dev/null 2>&1 && break; sleep 0.2; done
psql -qAt "$cluster/postgres" -c 'select 1' >/dev/null || fail "the cluster did not start under callgrind: $(tail -5 "$tmp/pg/valgrind.log")"

for entry in $builds; do
  label=${entry%%=*} dir=${entry#*=}
  mkdir -p "$tmp/$label/repos" "$tmp/$label/uploads"
  port[$label]=$(bash scripts/free-port.sh)
  SESSION_KEY=$(head -c 64 /dev/urandom | base64 -w 0) BASE_URL="http://127.0.0.1:${port[$label]}/" \
    "$dir/bin/voskarn-server" --listen "127.0.0.1:${port[$label]}" --database-url "${dbu[$label]}" \
    --repos-dir "$tmp/$label/repos" --uploads-dir "$tmp/$label/uploads" --database-max-connections 1 \
    --timer-tick-interval 1h >"$tmp/$label.log" 2>&1 &
  pid[$label]=$!
  for _ in $(seq 300); do grep -q "Listening" "$tmp/$label.log" 2>/dev/null && break; sleep 0.1; done
  grep -q "Listening" "$tmp/$label.log" || fail "the server of $label did not start: $(tail -5 "$tmp/$label.log")"
done

declare -A counted
for label in "${labels[@]}"; do
  base="http://127.0.0.1:${port[$label]}"
  jar="$tmp/$label/cookies"
  csrf=$(curl -s -c "$jar" -b "$jar" "$base/signup" | sed -n 's/.*name="csrf_token" value="\([^"]*\)".*/\1/p' | head -1)
  curl -s -o /dev/null -c "$jar" -b "$jar" --data-urlencode "csrf_token=$csrf" --data-urlencode "username=viewer" \
    --data-urlencode "name=Viewer" --data-urlencode "email=viewer@example.org" --data-urlencode "password=viewer password" "$base/signup"
  psql -qAt "${dbu[$label]}" -c "insert into api_token (token, name, user_id)
    select encode(sha256('$token'::bytea), 'hex'), 'bench', id from user_ where username = 'viewer'" >/dev/null
  curl -sf -o /dev/null -X POST -H "authorization: Bearer $token" -H 'content-type: application/json' \
    -d '{"name": "Notes", "slug": "vnotes", "visibility": "public", "default_branch": "main"}' "$base/api/v1/users/viewer/repos" \
    || fail "no repository on $label"
  curl -sf -o /dev/null -X POST -H "authorization: Bearer $token" -H 'content-type: application/json' \
    -d '{"title": "T", "body": "B"}' "$base/api/v1/users/viewer/repos/vnotes/threads" || fail "no thread on $label"
  csrf=$(curl -s -c "$jar" -b "$jar" "$base/viewer/vnotes/threads/1" | sed -n 's/.*name="csrf_token" value="\([^"]*\)".*/\1/p' | head -1)
  [ -n "$csrf" ] || fail "no form token on $label"
  # $1 replies over one kept connection; every answer must be the form's redirect.
  post() {
    local urls=()
    for _ in $(seq "$1"); do urls+=("$base/viewer/vnotes/threads/1/replies"); done
    curl -s -o /dev/null -w '%{http_code}\n' -b "$jar" --data "csrf_token=$csrf&body=A+reply.&kind=comment&status=open" "${urls[@]}" \
      | sort | uniq -c | awk '$2 != 303 {bad = 1} END {exit bad}' || fail "a reply on $label was refused"
  }
  post 20
  # The instructions of the backends that served `post $1` from a fresh connection: the backends are ended
  # first (the pool connects again), and again after, so that each writes its whole count as it exits.
  backends() { psql -qAt "$cluster/postgres" -c "select pid from pg_stat_activity where datname = 'voskarn_$label' and backend_type = 'client backend'"; }
  measure() {
    local b total=0 served
    for b in $(backends); do psql -qAt "$cluster/postgres" -c "select pg_terminate_backend($b)" >/dev/null; done
    post "$1"
    served=$(backends)
    [ -n "$served" ] || fail "no backend of $label"
    for b in $served; do psql -qAt "$cluster/postgres" -c "select pg_terminate_backend($b)" >/dev/null; done
    for b in $served; do
      for _ in $(seq 300); do grep -qs '^summary:' "$tmp/cg/pg.$b" && break; sleep 0.1; done
      grep -qs '^summary:' "$tmp/cg/pg.$b" || fail "no profile of backend $b of $label"
      total=$((total + $(awk '/^summary:/ {print $2}' "$tmp/cg/pg.$b")))
    done
    echo "$total"
  }
  few=$(measure 20)
  many=$(measure $((requests + 20)))
  total=$((many - few))
  counted[$label]=$total
  printf '%-10s replies %d  database instructions %d  per reply %d  (load %s)\n' "$label" "$requests" "$total" $((total / requests)) \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
done
first=${labels[0]}
for label in "${labels[@]:1}"; do
  printf '%s / %s database instructions a reply: %.4f\n' "$label" "$first" "$(echo "${counted[$label]} / ${counted[$first]}" | bc -l)"
done
