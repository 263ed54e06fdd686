#!/usr/bin/env bash
# What the passes every server runs at each timer tick cost on an idle server (the finishing of ended
# servers' pushes and forks, the removal of their leftovers, timers, locks, event confinement): one server per
# build, side by side on one PostgreSQL cluster, each with a database and a repositories directory of its own
# holding REPOS repositories (each with a few branches), a tick of TICK seconds and no requests. Over IDLE
# seconds it prints, per build, the server's CPU time per tick and the commits its database counted per tick
# (pg_stat_database's xact_commit: every statement outside a transaction is one), with the machine's load.
#
#   bash bench/server/idle_pass_bench.sh
#   BUILDS="current=$PWD/build base=/work/main/build" REPOS=300 TICK=1 IDLE=30 ROUNDS=3
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
repos=${REPOS:-300}
tick=${TICK:-1}
idle=${IDLE:-30}
rounds=${ROUNDS:-3}
builds=${BUILDS:-"current=$root/build"}
[ -n "${VOSKARN_BENCH_NO_BUILD:-}" ] || bash scripts/build.sh >/dev/null

tmp=$(mktemp -d /tmp/voskarn-idle-pass.XXXXXX)
chmod 755 "$tmp"
declare -A port pid dbu bindir
labels=()
source "$root/bench/lib/children.sh"
cleanup() {
  kill_own_children "${pid[@]}"
  sleep 0.2
  bash "$root/scripts/pg-cluster.sh" stop "$tmp/pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

cpu() {  # CPU seconds a process has used (its threads' scheduler clocks)
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.6f\n", s / 1e9}'
}
commits() { psql -qAt "$1" -c "select xact_commit from pg_stat_database where datname = current_database()"; }

pgport=$(bash scripts/free-port.sh)
bash scripts/pg-cluster.sh start "$tmp/pg" "$pgport" >/dev/null
token=benchtoken0123456789abcdef012345
for entry in $builds; do
  label=${entry%%=*}
  labels+=("$label")
  bindir[$label]=${entry#*=}/bin
  dbu[$label]="postgresql://postgres@127.0.0.1:$pgport/idle_$label"
  bash scripts/migrate-db.sh "${bindir[$label]}/voskarn-adm" "${dbu[$label]}" >/dev/null
  psql -qAt "${dbu[$label]}" -c "insert into user_ (username, email, name) values ('bench', 'bench@example.org', 'Bench')" >/dev/null
  psql -qAt "${dbu[$label]}" -c "insert into api_token (token, name, user_id)
    select encode(sha256('$token'::bytea), 'hex'), 'bench', id from user_ where username = 'bench'" >/dev/null
  mkdir -p "$tmp/$label/repos" "$tmp/$label/uploads"
  port[$label]=$(bash scripts/free-port.sh)
  SESSION_KEY=$(head -c 64 /dev/urandom | base64 -w 0) BASE_URL="http://127.0.0.1:${port[$label]}/" \
    "${bindir[$label]}/voskarn-server" --listen "127.0.0.1:${port[$label]}" --database-url "${dbu[$label]}" \
    --repos-dir "$tmp/$label/repos" --uploads-dir "$tmp/$label/uploads" --timer-tick-interval "${tick}s" \
    >"$tmp/$label.log" 2>&1 &
  pid[$label]=$!
  for _ in $(seq 100); do grep -q "Listening" "$tmp/$label.log" 2>/dev/null && break; sleep 0.1; done
  grep -q "Listening" "$tmp/$label.log" || { echo "$label did not start" >&2; cat "$tmp/$label.log" >&2; exit 1; }
done

# The same repositories for every build, each with three branches pushed over Git.
src="$tmp/src"
git init -q -b main "$src"
git -C "$src" -c user.name=b -c user.email=b@example.org commit -q --allow-empty -m one
git -C "$src" branch b1
git -C "$src" branch b2
for label in "${labels[@]}"; do
  base="http://127.0.0.1:${port[$label]}"
  for i in $(seq "$repos"); do
    curl -sf -o /dev/null -X POST -H "authorization: Bearer $token" -H 'content-type: application/json' \
      -d "{\"name\": \"R$i\", \"slug\": \"r$i\", \"visibility\": \"public\", \"default_branch\": \"main\"}" \
      "$base/api/v1/users/bench/repos" || { echo "$label: could not create r$i" >&2; exit 1; }
    git -C "$src" push -q "http://bench:$token@127.0.0.1:${port[$label]}/bench/r$i.git" main b1 b2 2>/dev/null ||
      { echo "$label: could not push r$i" >&2; exit 1; }
  done
done
echo "$repos repositories a build, tick ${tick} s, idle ${idle} s a round; load $(cut -d' ' -f1-3 /proc/loadavg)"

declare -A cpu_sum commit_sum
for label in "${labels[@]}"; do cpu_sum[$label]=0; commit_sum[$label]=0; done
sleep "$((2 * tick))"
for round in $(seq "$rounds"); do
  declare -A c0 x0
  for label in "${labels[@]}"; do c0[$label]=$(cpu "${pid[$label]}"); x0[$label]=$(commits "${dbu[$label]}"); done
  sleep "$idle"
  for label in "${labels[@]}"; do
    c=$(awk -v a="${c0[$label]}" -v b="$(cpu "${pid[$label]}")" -v t="$((idle / tick))" 'BEGIN {printf "%.3f", (b - a) * 1000 / t}')
    # The reading itself is one commit.
    x=$(awk -v a="${x0[$label]}" -v b="$(commits "${dbu[$label]}")" -v t="$((idle / tick))" 'BEGIN {printf "%.2f", (b - a - 1) / t}')
    printf 'round %d  %-10s CPU %8s ms a tick  commits %6s a tick  load %s\n' "$round" "$label" "$c" "$x" "$(cut -d' ' -f1-3 /proc/loadavg)"
    cpu_sum[$label]=$(awk -v s="${cpu_sum[$label]}" -v c="$c" 'BEGIN {print s + c}')
    commit_sum[$label]=$(awk -v s="${commit_sum[$label]}" -v c="$x" 'BEGIN {print s + c}')
  done
done
first=${labels[0]}
for label in "${labels[@]}"; do
  printf '%-10s mean CPU %8.3f ms a tick  commits %6.2f a tick' "$label" \
    "$(awk -v s="${cpu_sum[$label]}" -v r="$rounds" 'BEGIN {print s / r}')" \
    "$(awk -v s="${commit_sum[$label]}" -v r="$rounds" 'BEGIN {print s / r}')"
  if [ "$label" != "$first" ]; then
    printf '  %s CPU over %s: %.2fx' "$first" "$label" \
      "$(awk -v a="${cpu_sum[$first]}" -v b="${cpu_sum[$label]}" 'BEGIN {print (b > 0) ? a / b : 0}')"
  fi
  echo
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
