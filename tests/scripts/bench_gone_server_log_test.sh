#!/usr/bin/env bash
# The benchmarks that start several servers keep the log of one that is gone (bench/lib/server_logs.sh): a
# process that ended by itself has its log copied out of the folder the cleanup removes, once, and named on
# standard error with how it ended; one that still runs keeps nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/voskarn-bench-gone.XXXXXX)
alive=""
trap '[ -z "$alive" ] || kill "$alive" 2>/dev/null || true; rm -rf "$work"' EXIT
export KEEP_LOGS=$work/kept
source "$root/bench/lib/server_logs.sh"

status=0
fail() { echo "FAIL: $*" >&2; status=1; }
# A server that says why as it ends of a signal, and one that serves on.
sh -c 'echo "Listening on 127.0.0.1:1"; echo "ERROR voskarn::runtime::signals: the process ends on signal SIGSEGV"; kill -SEGV $$' \
  >"$work/gone.log" 2>&1 &
gone=$!
sh -c 'echo "Listening on 127.0.0.1:2"; exec sleep 300' >"$work/alive.log" 2>&1 &
alive=$!
# Held until each is in the state the case needs: the first ended (a zombie not yet waited for), the second
# running its sleep.
for _ in $(seq 3000); do ! running "$gone" && grep -q sleep "/proc/$alive/cmdline" 2>/dev/null && break; sleep 0.01; done

if keep_gone_log alive "$alive" "$work/alive.log" 2>"$work/said-alive"; then fail "a running server was taken for gone"; fi
[ ! -e "$KEEP_LOGS" ] || fail "a running server's log was kept"
keep_gone_log gone "$gone" "$work/gone.log" 2>"$work/said" || fail "a server that ended was not taken for gone"
kept=$(ls "$KEEP_LOGS"/*-gone-*-"$gone".log 2>/dev/null || true)
[ -n "$kept" ] && cmp -s "$kept" "$work/gone.log" || fail "the gone server's log was not kept whole: '$kept'"
grep -q "the server of gone (pid $gone) is gone, exit status 139; its log is kept at $kept" "$work/said" || fail "not named: $(cat "$work/said")"
grep -q "the process ends on signal SIGSEGV" "$work/said" || fail "its last lines were not shown: $(cat "$work/said")"
rm -f "$work/gone.log"
keep_gone_log gone "$gone" "$work/gone.log" 2>/dev/null || fail "a gone server counted as running the second time"
[ "$(ls "$KEEP_LOGS" | wc -l)" -eq 1 ] || fail "a gone server's log was kept twice: $(ls "$KEEP_LOGS")"
[ "$status" -eq 0 ] && echo "ok"
exit "$status"
