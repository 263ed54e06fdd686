# Shared pieces of the benchmarks that count rather than time (bench/api/*_profile.sh): the server started
# behind a command (valgrind, or `env` for a plain run) and the system calls of a strace count per request.
# Sourced after bench/lib/server.sh.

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

# Prints the calls of strace -c output $1 per request of $2: all of them, then each made at least once in
# twenty requests, with the share that failed.
syscalls_per_request() {
  awk -v n="$2" 'NR > 2 && $0 !~ /^-/ {calls = ($4 ~ /^[0-9]+$/) ? $4 : 0; errors = ($5 ~ /^[0-9]+$/) ? $5 : 0; name = $NF
    if (name == "total") printf "  %-20s %8.2f\n", "all", calls / n
    else if (calls >= n / 20) printf "  %-20s %8.2f%s\n", name, calls / n, errors ? sprintf(" (%.2f failed)", errors / n) : ""}' "$1"
}

# The instructions the server runs for what the command in the arguments sends: the server under callgrind
# writing to $1, `prepare` (the caller's set-up and warm-up), the counters zeroed, the command, a dump. Sets
# `dump` (the profile written after the command: the file with the highest part number) and `counted`.
count_instructions() {
  local out=$1
  shift
  start_wrapped valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=yes --compress-strings=no --compress-pos=no
  prepare
  callgrind_control -z "$vpid" >/dev/null 2>&1
  "$@"
  callgrind_control -d "$vpid" >/dev/null 2>&1
  kill_own_children "$vpid"; wait "$vpid" 2>/dev/null || true
  dump=$(ls -1 "$out".* 2>/dev/null | sort -t. -k3 -n | tail -1)
  counted=$(awk '/^summary:/ {print $2}' "$dump")
}

# The system calls of what the command in the arguments sends, as strace -c counts them into
# $tmp/strace.out: strace joins the plain server after `prepare`, so start-up, set-up and the first
# statements' preparation stay out.
count_syscalls() {
  local spid
  start_wrapped env
  prepare
  strace -f -c -p "$vpid" -o "$tmp/strace.out" 2>/dev/null &
  spid=$!
  sleep 1
  "$@"
  kill -INT "$spid"; wait "$spid" 2>/dev/null || true
  kill_own_children "$vpid"; wait "$vpid" 2>/dev/null || true
}
