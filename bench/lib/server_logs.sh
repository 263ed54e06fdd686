# What the benchmarks that start several servers keep of a server that is gone (ended by itself: a port
# found closed mid-case): its log, copied out of the benchmark's temporary folder, which the benchmark's
# cleanup removes and a server's next start truncates, into KEEP_LOGS (/tmp/voskarn-bench-logs by default),
# with a line on standard error naming the server, how it ended and where its log is. The server's log says
# why where the server could tell it (its last line names a signal that ended it). Sourced by the scripts.
kept_logs_dir=${KEEP_LOGS:-/tmp/voskarn-bench-logs}
declare -A server_log_kept

# running PID: whether the process runs; a child that ended and was not yet waited for (a zombie) does not.
running() {
  local stat state
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  read -r state _ <<<"${stat##*) }"
  [ "$state" != Z ] && [ "$state" != X ]
}

# keep_gone_log WHAT PID LOG: when the server PID no longer runs, keeps LOG (once a server), says so and
# returns 0; returns 1 while it runs.
keep_gone_log() {
  local what=$1 p=$2 log=$3 kept status=
  [[ $p =~ ^[0-9]+$ ]] || return 1
  running "$p" && return 1
  [ -z "${server_log_kept[$p]:-}" ] || return 0
  # Its status, when it is this shell's child not yet waited for: 128 + the signal that ended it.
  if wait "$p" 2>/dev/null; then status=0; else status=$?; fi
  [ "$status" = 127 ] && status="not known"
  mkdir -p "$kept_logs_dir"
  kept="$kept_logs_dir/$(basename "$0" .sh)-$what-$(date -u +%Y%m%dT%H%M%SZ)-$p.log"
  cp "$log" "$kept" 2>/dev/null || echo "(no log at $log)" >"$kept"
  server_log_kept[$p]=$kept
  {
    echo "the server of $what (pid $p) is gone, exit status $status; its log is kept at $kept, ending:"
    tail -n 5 "$kept" | sed 's/^/  /'
  } >&2
  return 0
}
