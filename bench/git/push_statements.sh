#!/usr/bin/env bash
# What one push costs the database and how long it takes, on several builds side by side: pushes of N branches
# (20 and 200 by default) and of a repository's worth of branches and tags (45 branches and 200 tags, 245 refs)
# into an empty repository, and small pushes (c1: one new commit on main of a repository that has it), over
# smart HTTP with the real git client, against one voskarn-server per build on one durable PostgreSQL cluster
# (a database of its own per build; every commit flushed). For each push: the statements the database logged
# for it (BEGIN and COMMIT counted; the fewest of COUNTED pushes, so that a background job of a server adds
# nothing), the commits the database counted for it (pg_stat_database's xact_commit, every statement outside a
# transaction being one) and the WAL flushes (pg_stat_wal's wal_sync, the cluster's, the other servers idle),
# both the mean over COUNTED pushes read once the servers' sessions reported them, and the push's wall time
# (the median of RUNS pushes, the builds taking turns push by push, without statement logging). Prints a line
# per push as it goes, then a table with each build's figures and the first build's speed against each other
# build (that build's time over the first's: under 0.95 the first is slower); the machine's load is printed
# beside each push and under the table.
#
#   bash bench/git/push_statements.sh
#   BUILDS="current=$PWD/build base95e=/work/wt/base95e/build base377=/work/wt/base377/build" (the default)
#   SHAPES="b20 b200 r245 c1" RUNS=15 COUNTED=3
#   SHAPES=c1 RUNS=60 BUILDS="current=$PWD/build base377=/work/base377/build"   (the small pushes alone)
#   KEEP_LOGS=DIR   (where the log of a server that is gone is kept, /tmp/voskarn-bench-logs by default)
#   SHOW_STATEMENTS=1   (prints the statements of each build's fewest push of each shape, as the database logged them)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
runs=${RUNS:-15}
counted=${COUNTED:-3}
shapes=${SHAPES:-b20 b200 r245 c1}
builds=${BUILDS:-"current=$root/build base95e=/work/wt/base95e/build base377=/work/wt/base377/build"}
[ -n "${VOSKARN_BENCH_NO_BUILD:-}" ] || bash scripts/build.sh >/dev/null

tmp=$(mktemp -d /tmp/voskarn-push-statements.XXXXXX)
chmod 755 "$tmp"
declare -A port pid dbu bindir
labels=()
source "$root/bench/lib/children.sh"
source "$root/bench/lib/server_logs.sh"
cleanup() {
  # A server that is gone keeps its log (bench/lib/server_logs.sh) before the folder holding it goes.
  for l in "${!pid[@]}"; do keep_gone_log "$l" "${pid[$l]}" "$tmp/$l.log" || true; done
  kill_own_children "${pid[@]}"
  sleep 0.2
  bash "$root/scripts/pg-cluster.sh" stop "$tmp/pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "$*" >&2; exit 1; }

pgport=$(bash scripts/free-port.sh)
bash scripts/pg-cluster.sh start "$tmp/pg" "$pgport" >/dev/null
cluster="postgresql://postgres@127.0.0.1:$pgport"
# Every logged statement names its database, so that a build's count is its own.
psql -qAt "$cluster/postgres" -c "alter system set log_line_prefix = '%m [%p] db=%d '" -c "select pg_reload_conf()" >/dev/null
token=benchtoken0123456789abcdef012345

for entry in $builds; do
  label=${entry%%=*} dir=${entry#*=}
  [ -x "$dir/bin/voskarn-server" ] || fail "no voskarn-server in $dir/bin"
  labels+=("$label")
  bindir[$label]=$dir
  dbu[$label]="$cluster/voskarn_$label"
  bash scripts/migrate-db.sh "$dir/bin/voskarn-adm" "${dbu[$label]}" >/dev/null
  psql -qAt "${dbu[$label]}" -c "insert into user_ (username, email, name) values ('bench', 'bench@example.org', 'Bench')" \
    -c "insert into api_token (token, name, user_id) select encode(sha256('$token'::bytea), 'hex'), 'bench', id from user_ where username = 'bench'" \
    >/dev/null
  mkdir -p "$tmp/$label/repos" "$tmp/$label/uploads"
  port[$label]=$(bash scripts/free-port.sh)
  SESSION_KEY=$(head -c 64 /dev/urandom | base64 -w 0) BASE_URL="http://127.0.0.1:${port[$label]}/" \
    "$dir/bin/voskarn-server" --listen "127.0.0.1:${port[$label]}" --database-url "${dbu[$label]}" \
    --repos-dir "$tmp/$label/repos" --uploads-dir "$tmp/$label/uploads" --timer-tick-interval 1h >"$tmp/$label.log" 2>&1 &
  pid[$label]=$!
  for _ in $(seq 300); do grep -q "Listening" "$tmp/$label.log" 2>/dev/null && break; sleep 0.1; done
  grep -q "Listening" "$tmp/$label.log" || fail "the server of $label did not start: $(tail -5 "$tmp/$label.log")"
done

# The history pushed: a line of 300 commits, branch b<i> at the i-th, tag t<i> at the (i+50)-th.
src=$tmp/src
git init -q -b main "$src"
for i in $(seq 300); do
  echo "$i" >"$src/f.txt"
  git -C "$src" add f.txt
  git -C "$src" -c user.name=b -c user.email=b@example.org commit -q -m "c$i"
  c=$(git -C "$src" rev-parse HEAD)
  [ "$i" -gt 200 ] || git -C "$src" branch -q "b$i" "$c"
  [ "$i" -le 50 ] || [ "$i" -gt 250 ] || git -C "$src" tag "t$((i - 50))" "$c"
done
# Each shape pushes from a clone of its own that holds its refs alone.
for shape in $shapes; do
  [ "$shape" != c1 ] || continue
  w=$tmp/shape-$shape
  git clone -q --bare "$src" "$w"
  for r in $(git -C "$w" for-each-ref --format='%(refname)' refs/tags); do git -C "$w" update-ref -d "$r"; done
  case $shape in
    b*) n=${shape#b} ;;
    r245) n=45
      for t in $(seq 200); do git -C "$w" tag "t$t" "$(git -C "$src" rev-parse "t$t")"; done ;;
    *) fail "unknown shape $shape" ;;
  esac
  for b in $(git -C "$w" for-each-ref --format='%(refname:short)' 'refs/heads/b*'); do
    [ "${b#b}" -le "$n" ] || git -C "$w" update-ref -d "refs/heads/$b"
  done
  git -C "$w" update-ref -d refs/heads/main
done

made=0
declare -A small
# small_push LABEL: one new commit on main of the build's repository "small" (made at the first call, main set
# to the history's tip behind the server's back); leaves the wall time in $took.
small_push() {
  local label=$1 uuid dir w=$tmp/small-$1 t0
  if [ -z "${small[$label]:-}" ]; then
    uuid=$(psql -qAt "${dbu[$label]}" -c "insert into repo (created_by_id, name, slug) select id, 'small', 'small' from user_ where username = 'bench' returning uuid")
    dir=$tmp/$label/repos/${uuid:0:3}/$uuid
    mkdir -p "$(dirname "$dir")"
    git init -q --bare -b main "$dir"
    git clone -q "$src" "$w"
    git -C "$w" push -q "$dir" main:main
    small[$label]=1
  fi
  git -C "$w" -c user.name=b -c user.email=b@example.org commit -q --allow-empty -m "small $made"
  made=$((made + 1))
  t0=$(date +%s.%N)
  git -C "$w" push -q "http://bench:$token@127.0.0.1:${port[$label]}/bench/small.git" main \
    || fail "the small push to $label failed: $(tail -5 "$tmp/$label.log")"
  took=$(echo "$(date +%s.%N) - $t0" | bc)
}

# push LABEL SHAPE: a fresh empty repository of user bench, pushed the shape's refs; leaves the wall time in
# $took.
push() {
  local label=$1 shape=$2 slug uuid dir t0
  [ "$shape" != c1 ] || { small_push "$label"; return; }
  made=$((made + 1))
  slug="p$made"
  uuid=$(psql -qAt "${dbu[$label]}" -c "insert into repo (created_by_id, name, slug) select id, '$slug', '$slug' from user_ where username = 'bench' returning uuid")
  dir=$tmp/$label/repos/${uuid:0:3}/$uuid
  mkdir -p "$(dirname "$dir")"
  git init -q --bare -b main "$dir"
  local refspecs=('refs/heads/*:refs/heads/*')
  [ "$shape" = r245 ] && refspecs+=('refs/tags/*:refs/tags/*')
  t0=$(date +%s.%N)
  git -C "$tmp/shape-$shape" push -q "http://bench:$token@127.0.0.1:${port[$label]}/bench/$slug.git" "${refspecs[@]}" \
    || fail "the push of $shape to $label failed: $(tail -5 "$tmp/$label.log")"
  took=$(echo "$(date +%s.%N) - $t0" | bc)
}
refs_of() { if [ "$1" = c1 ]; then echo 1; else git -C "$tmp/shape-$1" for-each-ref | wc -l; fi; }

# The servers' periodic passes run at their start alone (--timer-tick-interval above), so that they add
# nothing to the counts. The database's count of commits of a build's database, and the cluster's WAL flushes.
commits_of() { psql -qAt "${dbu[$1]}" -c "select xact_commit from pg_stat_database where datname = current_database()"; }
flushes() { psql -qAt "${dbu[$1]}" -c "select wal_sync from pg_stat_wal"; }
# A session reports its counts once it has been idle for a while (ten seconds at most).
settle() { sleep 11; }

declare -A stmts times xacts syncs
# Commits and flushes: the mean over COUNTED pushes of each shape, without statement logging. The statements
# that read the counts are commits of their own (one reading before and after adds two), and so is the
# creation of each fresh repository: both taken off.
for label in "${labels[@]}"; do
  for shape in $shapes; do
    push "$label" "$shape"  # the repository and the server's connections are made outside the count
    settle
    c0=$(commits_of "$label") w0=$(flushes "$label")
    for _ in $(seq "$counted"); do push "$label" "$shape"; done
    settle
    c1=$(commits_of "$label") w1=$(flushes "$label")
    made_repos=$counted
    [ "$shape" != c1 ] || made_repos=0
    xacts[$label|$shape]=$(printf '%.1f' "$(echo "($c1 - $c0 - 2 - $made_repos) / $counted" | bc -l)")
    syncs[$label|$shape]=$(printf '%.1f' "$(echo "($w1 - $w0) / $counted" | bc -l)")
    echo "$label $shape: ${xacts[$label|$shape]} commits, ${syncs[$label|$shape]} WAL flushes a push (load $(cut -d' ' -f1-3 /proc/loadavg))"
  done
done

# Statements: the fewest over COUNTED pushes of each shape, with every statement logged.
for label in "${labels[@]}"; do
  psql -qAt "${dbu[$label]}" -c "alter system set log_statement = 'all'" -c "select pg_reload_conf()" >/dev/null
  sleep 0.3
  for shape in $shapes; do
    s=
    for _ in $(seq "$counted"); do
      mark=$(wc -l <"$tmp/pg/server.log")
      push "$label" "$shape"
      sleep 0.3
      tail -n +"$((mark + 1))" "$tmp/pg/server.log" | grep " db=voskarn_$label " | grep -E 'LOG:  (statement|execute)' \
        | sed 's/^.* db=[^ ]* LOG:  //' >"$tmp/statements" || true
      m=$(grep -c . "$tmp/statements" || true)
      if [ -z "$s" ] || [ "$m" -lt "$s" ]; then s=$m; cp "$tmp/statements" "$tmp/fewest"; fi
    done
    stmts[$label|$shape]=$s
    echo "$label $shape ($(refs_of "$shape") refs): $s statements"
    [ -z "${SHOW_STATEMENTS:-}" ] || sed 's/^/    /' "$tmp/fewest"
  done
  psql -qAt "${dbu[$label]}" -c "alter system reset log_statement" -c "select pg_reload_conf()" >/dev/null
done

# Times: the builds take turns push by push.
for shape in $shapes; do
  for run in $(seq "$runs"); do
    for label in "${labels[@]}"; do
      push "$label" "$shape"
      times[$label|$shape]="${times[$label|$shape]:-} $took"
      echo "$label $shape run $run: $took s (load $(cut -d' ' -f1-3 /proc/loadavg))"
    done
  done
done

median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
first=${labels[0]}
echo
echo "load: $(uptime)"
head="| push | refs |"
sep="| --- | --- |"
for label in "${labels[@]}"; do head+=" $label statements | $label commits | $label flushes | $label time (s) |"; sep+=" --- | --- | --- | --- |"; done
for label in "${labels[@]:1}"; do head+=" $first speed / $label |"; sep+=" --- |"; done
echo "$head"
echo "$sep"
for shape in $shapes; do
  line="| $shape | $(refs_of "$shape") |"
  declare -A med
  for label in "${labels[@]}"; do
    # shellcheck disable=SC2086
    med[$label]=$(median ${times[$label|$shape]})
    line+=" ${stmts[$label|$shape]} | ${xacts[$label|$shape]} | ${syncs[$label|$shape]} | ${med[$label]} |"
  done
  for label in "${labels[@]:1}"; do line+=" $(printf '%.2f' "$(echo "${med[$label]} / ${med[$first]}" | bc -l)") |"; done
  unset med
  echo "$line"
done
