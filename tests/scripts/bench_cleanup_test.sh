#!/usr/bin/env bash
# The benchmarks' cleanup (bench/lib/children.sh) ends the processes that are still the calling shell's own
# children, a subshell's too, and leaves alone every other number it holds: a process that is not its child (what a number the script has
# already waited for names once the machine has handed it on) and an entry that is no number.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/lib/children.sh"
work=$(mktemp -d /tmp/voskarn-bench-cleanup.XXXXXX)
stranger=""
trap '[ -z "$stranger" ] || kill "$stranger" 2>/dev/null || true; rm -rf "$work"' EXIT

# Running, not ended: a process whose new parent has not waited for it yet still shows, in state Z.
running() {
  local stat state
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  read -r state _ <<<"${stat##*) }"
  [ "$state" != Z ]
}

status=0
sleep 300 &
own=$!
# Started by a subshell that ends at once: it runs on, the child of another process.
(sleep 300 >/dev/null 2>&1 & echo $! >"$work/stranger")
stranger=$(cat "$work/stranger")
running "$stranger" || { echo "FAIL: the stranger did not start" >&2; exit 1; }

kill_own_children "$own" "$stranger" "cgroup:$work/none" ""
# The first fatal signal sent decides how the child ended: 143 when the cleanup's SIGTERM came before this one.
kill -KILL "$own" 2>/dev/null || true
ended=0
wait "$own" || ended=$?
[ "$ended" -eq 143 ] || { echo "FAIL: its own child was not ended by the cleanup (status $ended)" >&2; status=1; }
running "$stranger" || { echo "FAIL: a process that is not its child was signalled" >&2; status=1; }

# A benchmark that runs its server in a subshell of its own (one server a run) cleans up there: the server is
# that subshell's child, not the script's.
(
  sleep 300 &
  inner=$!
  kill_own_children "$inner"
  kill -KILL "$inner" 2>/dev/null || true
  ended=0
  wait "$inner" || ended=$?
  [ "$ended" -eq 143 ]
) || { echo "FAIL: a subshell's own child was not ended by its cleanup" >&2; status=1; }
[ "$status" -eq 0 ] && echo "ok"
exit "$status"
