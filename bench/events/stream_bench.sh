#!/usr/bin/env bash
# Live event streams: STREAMS clients hold /api/v1/tail-events open on one server; the server's CPU use while
# they sit idle for IDLE seconds, its resident size, then one event (a ping) fanned out to all of them with
# the delivery latency percentiles over the streams (timed from the event's creation), ROUNDS times. The
# clients are spread over WORKERS processes (default one per 1,000 streams) so their own reading stays small.
#
#   bash bench/events/stream_bench.sh     (STREAMS=10000 IDLE=10 ROUNDS=5)
#
# PROFILE=<file> records the server's CPU profile over the fan-outs (perf record -e cpu-clock -g; read it with
# perf report -i <file>). VOSKARN_BUILD_DIR=<dir> VOSKARN_BENCH_NO_BUILD=1 runs an older build's binaries.
STREAMS=${STREAMS:-10000} IDLE=${IDLE:-10} ROUNDS=${ROUNDS:-5}
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/lib/server.sh"
# One descriptor per stream, for the server and the client processes alike.
ulimit -n $(( STREAMS + 1024 )) 2>/dev/null || ulimit -n "$(ulimit -Hn)"
# Every stream is one user's and comes from one address: both caps are raised past the run's count, or the
# streams past them are refused (429, or the connection closed) while the clients wait for them.
start_voskarn --sse-timeout 1h --database-max-connections 8 \
  --max-connections-per-address $(( STREAMS + 64 )) --max-event-streams-per-user "$STREAMS"
python3 "$root/bench/events/stream_clients.py" "$vport" "$token" "$STREAMS" "$IDLE" "$ROUNDS" "$vpid" ${WORKERS:-}
