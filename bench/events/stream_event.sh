#!/usr/bin/env bash
# One real event of user "bench" for the live-stream benchmark, by round: a push to bench/notes (round 1, 4,
# ...), a reply on its thread 1 (2, 5, ...), a change of the repository (3, 6, ...); each reaches every stream
# of bench's own scope. Reads VPORT, TOKEN and WORK (a clone of bench/notes) from the environment.
#
# BURST=<n> makes every round one push of n branches instead (main and n-1 new ones), n events published
# together.
#
#   bash bench/events/stream_event.sh ROUND
set -euo pipefail
round=$1
if [ "${BURST:-1}" -gt 1 ]; then
  git -C "$WORK" commit -q --allow-empty -m "round $round of the benchmark"
  refs=(HEAD:main)
  for i in $(seq 2 "$BURST"); do refs+=("HEAD:refs/heads/round-$round-$i"); done
  git -C "$WORK" push -q origin "${refs[@]}" 2>/dev/null
  exit
fi
# With STATEMENT_LOG and MARK set, the number of lines in the statement log before the first event goes to MARK.
if [ "$round" = 1 ] && [ -n "${STATEMENT_LOG:-}" ]; then wc -l <"$STATEMENT_LOG" >"$MARK"; fi
api="http://127.0.0.1:$VPORT/api/v1/users/bench/repos/notes"
case $(( (round - 1) % 3 )) in
  0)
    git -C "$WORK" commit -q --allow-empty -m "round $round of the benchmark"
    git -C "$WORK" push -q origin HEAD:main 2>/dev/null
    ;;
  1)
    curl -sf -o /dev/null -X POST -H "authorization: Bearer $TOKEN" -H 'content-type: application/json' \
      -d "{\"kind\":\"comment\",\"body\":\"round $round of the benchmark\"}" "$api/threads/1/replies"
    ;;
  2)
    curl -sf -o /dev/null -X PUT -H "authorization: Bearer $TOKEN" -H 'content-type: application/json' \
      -d "{\"description\":\"round $round of the benchmark\"}" "$api"
    ;;
esac
