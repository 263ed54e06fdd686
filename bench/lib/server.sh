# Shared set-up of the benchmarks that drive a running voskarn-server: a private PostgreSQL cluster with a
# migrated database, user "bench" with an API token ($token), and `start_voskarn [options]`, which starts the
# server on a free port (sets vport and vpid). Everything is removed on exit. Sourced after `root` is set.
set -euo pipefail
cd "$root"
# VOSKARN_BENCH_NO_BUILD=1 runs the binaries already in $VOSKARN_BUILD_DIR (an older build, to compare).
[ -n "${VOSKARN_BENCH_NO_BUILD:-}" ] || bash scripts/build.sh >/dev/null
build=${VOSKARN_BUILD_DIR:-$root/build}

tmp=$(mktemp -d /tmp/voskarn-bench.XXXXXX)
chmod 755 "$tmp"
pids=()
source "$root/bench/lib/children.sh"
cleanup() {
  kill_own_children "${pids[@]}"
  sleep 0.2
  for p in "${pids[@]}"; do
    case $p in cgroup:*) rmdir "${p#cgroup:}" 2>/dev/null || true ;; esac
  done
  bash "$root/scripts/pg-cluster.sh" stop "$tmp/pg" || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# WARM=1 keeps every CPU of the machine busy with spinners of the lowest priority while the benchmark runs.
# On a virtual machine whose idle CPUs halt, a quiet machine runs a serial request-and-answer chain at a
# fraction of a busy machine's speed (each wake-up of a halted CPU, and the cold CPU after it); a warm run shows
# the figure without that cost, to be read beside a plain one. Spinners of the idle scheduling class do not
# serve: the scheduler counts their CPUs as idle. The load printed during a warm run counts the spinners.
if [ "${WARM:-0}" != 0 ]; then
  for _ in $(seq "$(nproc)"); do
    nice -n 19 sh -c 'while :; do :; done' &
    pids+=("$!")
  done
  echo "warm: $(nproc) spinners at the lowest priority keep the CPUs from halting"
fi

token=benchtoken0123456789abcdef012345
pgport=$(bash scripts/free-port.sh)
bash scripts/pg-cluster.sh start "$tmp/pg" "$pgport"
db="postgresql://postgres@127.0.0.1:$pgport/voskarn"
bash scripts/migrate-db.sh "$build/bin/voskarn-adm" "$db" >/dev/null
psql -qAt "$db" -c "insert into user_ (username, email, name) values ('bench', 'bench@example.org', 'Bench')" >/dev/null
psql -qAt "$db" -c "insert into api_token (token, name, user_id)
  select encode(sha256('$token'::bytea), 'hex'), 'bench', id from user_ where username = 'bench'" >/dev/null

start_voskarn() {
  mkdir -p "$tmp/repos" "$tmp/uploads"
  vport=$(bash scripts/free-port.sh)
  : >"$tmp/voskarn.log"
  SESSION_KEY=$(head -c 64 /dev/urandom | base64 -w 0) BASE_URL="http://127.0.0.1:$vport/" \
    "$build/bin/voskarn-server" --listen "127.0.0.1:$vport" --database-url "$db" --repos-dir "$tmp/repos" \
    --uploads-dir "$tmp/uploads" "$@" >"$tmp/voskarn.log" 2>&1 &
  vpid=$!
  pids+=("$vpid")
  for _ in $(seq 100); do grep -q "Listening" "$tmp/voskarn.log" 2>/dev/null && break; sleep 0.1; done
}

# Signs up user "viewer" through the sign-up form of the server at $1 and prints the session cookie it got.
sign_up_viewer() {
  local base=$1 jar="$tmp/cookies" csrf cookie
  csrf=$(curl -s -c "$jar" -b "$jar" "$base/signup" | sed -n 's/.*name="csrf_token" value="\([^"]*\)".*/\1/p' | head -1)
  curl -s -o /dev/null -c "$jar" -b "$jar" --data-urlencode "csrf_token=$csrf" --data-urlencode "username=viewer" \
    --data-urlencode "name=Viewer" --data-urlencode "email=viewer@example.org" --data-urlencode "password=viewer password" \
    "$base/signup"
  cookie=$(awk '$6 == "session" {print "session=" $7}' "$jar")
  [ -n "$cookie" ] || { echo "no session after signing up" >&2; exit 1; }
  echo "$cookie"
}

# The private repository "notes" of user "bench", made over the API; sets url to its record.
make_notes_repo() {
  url="http://127.0.0.1:$vport/api/v1/users/bench/repos/notes"
  curl -sf -o /dev/null -X POST -H "authorization: Bearer $token" -H 'content-type: application/json' \
    -d '{"name": "Notes", "slug": "notes", "visibility": "private", "default_branch": "main"}' "http://127.0.0.1:$vport/api/v1/users/bench/repos" \
    || { echo "could not create the repository" >&2; cat "$tmp/voskarn.log" >&2; exit 1; }
  curl -sf -o /dev/null -H "authorization: Bearer $token" "$url" || { echo "the record does not answer" >&2; exit 1; }
}

# What the stream benchmarks' rounds (bench/events/stream_event.sh) need of the server at $vport: the
# repository "notes" with a thread to reply on, and a clone of it to push from; exports VPORT, TOKEN and WORK.
make_stream_rounds() {
  make_notes_repo
  curl -sf -o /dev/null -X POST -H "authorization: Bearer $token" -H 'content-type: application/json' \
    -d '{"title":"bench","body":"the rounds reply here"}' "$url/threads"
  work=$tmp/work
  git init -q -b main "$work"
  git -C "$work" -c user.name=bench -c user.email=bench@example.org commit -q --allow-empty -m start
  git -C "$work" config user.name bench
  git -C "$work" config user.email bench@example.org
  git -C "$work" remote add origin "http://bench:$token@127.0.0.1:$vport/bench/notes.git"
  git -C "$work" push -q origin HEAD:main
  export VPORT=$vport TOKEN=$token WORK=$work
}

now() { date +%s.%N; }
hwm() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
# CPU seconds (user + system) a process has used so far.
# CPU seconds a process has run, to the microsecond: the sum over its threads' scheduler clocks (the tick
# counts of /proc/PID/stat are 10 ms steps, as long as a small fetch takes), plus, in those ticks, what threads
# that have ended ran (a pack answer's writer has a thread of its own, gone once the answer is written).
cpu() {
  local live ticks live_ticks
  live=$(cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}')
  ticks=$(sed 's/.*) //' /proc/"$1"/stat | awk '{print $12 + $13}')
  live_ticks=$(for t in /proc/"$1"/task/*/stat; do sed 's/.*) //' "$t" 2>/dev/null; done | awk '{s += $12 + $13} END {print s + 0}')
  awk -v ns="$live" -v all="$ticks" -v threads="$live_ticks" -v hz="$(getconf CLK_TCK)" \
    'BEGIN {gone = all - threads; if (gone < 0) gone = 0; printf "%.6f\n", ns / 1e9 + gone / hz}'
}
