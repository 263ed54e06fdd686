# kill_own_children PID...: sends SIGTERM to each PID that is still a child of the calling shell (in a subshell,
# the subshell's own: a benchmark that runs one server a run in a subshell cleans up there). A child the shell
# has already waited for (a server the benchmark stopped itself, or one that ended by itself) gave its number
# back, and on a busy machine the number soon names an unrelated process: another benchmark's server, or the
# server a test suite is talking to. Entries that are no number are skipped. Sourced by the benchmark scripts.
kill_own_children() {
  local p stat ppid
  for p in "$@"; do
    [[ $p =~ ^[0-9]+$ ]] || continue
    stat=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    # The command name in parentheses may hold spaces; the fields after it are the state, then the parent.
    read -r _ ppid _ <<<"${stat##*) }"
    [ "$ppid" = "$BASHPID" ] || continue
    kill "$p" 2>/dev/null || true
  done
}
