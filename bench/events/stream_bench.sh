#!/usr/bin/env bash
# Live event streams: STREAMS clients hold /api/v1/tail-events open on one server; the server's CPU use while
# they sit idle for IDLE seconds, its resident size, then one event (a ping) fanned out to all of them with
# the delivery latency percentiles over the streams (timed from the event's creation), ROUNDS times, each
# against its target (p99 < 50 ms, RSS < 300 MB). The clients are bench_event_streams (stream_clients.cpp):
# THREADS epoll threads reading at the pace the kernel hands the bytes over (each resting PAUSE_US after a
# batch, 200 by default), so what is timed is the server's delivery. CLIENT=python runs the older client
# instead (stream_clients.py, WORKERS processes of Python), whose own reading shows in its read-time figures.
#
#   bash bench/events/stream_bench.sh     (STREAMS=10000 IDLE=10 ROUNDS=5)
#
# PROFILE=<file> records the server's CPU profile over the fan-outs (perf record -e cpu-clock -g; read it with
# perf report -i <file>). VOSKARN_BUILD_DIR=<dir> VOSKARN_BENCH_NO_BUILD=1 runs an older build's server; the
# client is always this checkout's (built into build/).
STREAMS=${STREAMS:-10000} IDLE=${IDLE:-10} ROUNDS=${ROUNDS:-5}
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/lib/server.sh"
client=$root/build/bench/events/bench_event_streams
if [ "${CLIENT:-}" != python ]; then
  if [ ! -f "$root/build/build.ninja" ]; then
    VOSKARN_BUILD_DIR=$root/build VOSKARN_CMAKE_ARGS=-DVOSKARN_BUILD_BENCH=ON bash scripts/build.sh --target bench_event_streams >/dev/null
  elif ! grep -qsx 'VOSKARN_BUILD_BENCH:BOOL=ON' "$root/build/CMakeCache.txt"; then
    cmake -S "$root" -B "$root/build" -DVOSKARN_BUILD_BENCH=ON >/dev/null
  fi
  cmake --build "$root/build" --target bench_event_streams >/dev/null
fi
# One descriptor per stream, for the server and the client processes alike.
ulimit -n $(( STREAMS + 1024 )) 2>/dev/null || ulimit -n "$(ulimit -Hn)"
# Every stream is one user's and comes from one address: both caps are raised past the run's count, or the
# streams past them are refused (429, or the connection closed) while the clients wait for them.
start_voskarn --sse-timeout 1h --database-max-connections 8 \
  --max-connections-per-address $(( STREAMS + 64 )) --max-event-streams-per-user "$STREAMS"
if [ "${CLIENT:-}" = python ]; then
  python3 "$root/bench/events/stream_clients.py" "$vport" "$token" "$STREAMS" "$IDLE" "$ROUNDS" "$vpid" ${WORKERS:-}
else
  PAUSE_US=${PAUSE_US:-200} "$client" "$vport" "$token" "$STREAMS" "$IDLE" "$ROUNDS" "$vpid" ${THREADS:-}
fi
