#!/usr/bin/env bash
# Live event streams: STREAMS clients hold /api/v1/tail-events?scope=self open on one server at its default
# pool size; the server's CPU use while they sit idle for IDLE seconds, its resident size, then ROUNDS real
# events of user "bench" fanned out to all of them (a push, a reply and a repository change in turn:
# stream_event.sh) with the delivery latency percentiles over the streams (timed from the event's creation, and
# from its commit: PostgreSQL's commit timestamp of the row, so without the write's own transaction),
# each against its target (p99 < 10 ms at 10,000 streams, < 3 ms at 1,000; RSS < 300 MB); then the clients
# close their streams and the server's resident size is followed for a few seconds. A second burst of as many
# streams and rounds follows, and the server's resident size a few seconds after it closed is printed at the
# end against the same after the first (target: no higher; what the first left, the reactors' records of its
# sockets and the allocator's free pages among them, serves the second). The same client then reads the minimal
# fan-out server (bench_fanout_anchor, fanout_anchor.cpp) with as many streams and pings, on one thread and
# then on as many threads as the server serves its connections on (ANCHOR_THREADS=<n> sets that count, 1 leaves
# the second run out), and the ratio of the median p99s is printed, with the median server CPU per fan-out of
# each (the figure to read on a loaded machine, where the wall figures are mostly waits for a processor); the
# lines "anchor (N threads): ..." give both anchors' p50, p99, split and CPU side by side. A third run has the
# anchor on as many threads commit each event to this cluster before it writes any stream (ANCHOR_STORE=0
# leaves it out): timed from the commit, whose stamp PostgreSQL takes before the flush to the disk, it is what a
# server that announces only what it stored could do, and its ratio is printed apart. stream_scale.sh runs this at several
# counts of streams and for several builds. The clients are bench_event_streams
# (stream_clients.cpp): THREADS epoll threads reading at the pace the kernel hands the bytes over (each
# resting PAUSE_US after a batch, 200 by default), so what is timed is the server's delivery. CLIENT=python
# runs the older client instead (stream_clients.py, WORKERS processes of Python, pings only, no anchor), whose
# own reading shows in its read-time figures.
#
#   bash bench/events/stream_bench.sh     (STREAMS=10000 IDLE=10 ROUNDS=6; STREAMS=1000 for the smaller target)
#
# PROFILE=<file> records the server's CPU profile over the fan-outs (perf record -e cpu-clock -g; read it with
# perf report -i <file>), the minimal fan-out server's into <file>.anchor (and <file>.anchor-<threads>);
# PROFILE_EVENTS=<events> records
# those events instead (sched:sched_switch: where the server's threads leave their processors).
# VOSKARN_BUILD_DIR=<dir> VOSKARN_BENCH_NO_BUILD=1 runs an older build's server; the client is always this
# checkout's (built into build/). PIN_CLIENTS=<cpu list> keeps the clients off the servers' processors (below).
# RT=<priority> runs the server, the clients and the minimal fan-out server at that real-time priority (chrt -f;
# the database and the rest of the machine stay as they are): on a machine loaded by others the fan-out's own
# latency then shows, with less of the wait for a processor in it. POOL=<n> sets the server's pool size instead of its default. BURST=<n> makes every
# round one push of n branches, n events published together and each timed (stream_event.sh); the anchor is
# still pinged once a round. HOLD=<s> keeps the server up that long before the streams open and again after
# they closed, to look into it (gdb, /proc/PID/smaps). QUERIES=1 has the database log every statement and prints how many
# repository-by-id selects the rounds cost (one per stream and event was the cost of judging each event in
# each stream; the logging slows every statement, so the latencies of such a run are not the figures).
STREAMS=${STREAMS:-10000} IDLE=${IDLE:-10} ROUNDS=${ROUNDS:-6}
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/lib/server.sh"
client=$root/build/bench/events/bench_event_streams
anchor=$root/build/bench/events/bench_fanout_anchor
if [ "${CLIENT:-}" != python ]; then
  if [ ! -f "$root/build/build.ninja" ]; then
    VOSKARN_BUILD_DIR=$root/build VOSKARN_CMAKE_ARGS=-DVOSKARN_BUILD_BENCH=ON bash scripts/build.sh --target bench_event_streams >/dev/null
  elif ! grep -qsx 'VOSKARN_BUILD_BENCH:BOOL=ON' "$root/build/CMakeCache.txt"; then
    cmake -S "$root" -B "$root/build" -DVOSKARN_BUILD_BENCH=ON >/dev/null
  fi
  cmake --build "$root/build" --target bench_event_streams bench_fanout_anchor >/dev/null
fi
# One descriptor per stream, for the server and the client processes alike; the server keeps a quarter of its
# limit for its own work and accepts connections only within the rest.
ulimit -n $(( STREAMS * 4 / 3 + 1024 )) 2>/dev/null || ulimit -n "$(ulimit -Hn)"
have=$(ulimit -n)
if [ "$have" != unlimited ] && [ $(( STREAMS * 4 / 3 + 1024 )) -gt "$have" ]; then
  echo "$STREAMS streams cannot run here: the descriptor limit ($have, the hard limit $(ulimit -Hn)) holds about $(( (have - 1024) * 3 / 4 )) streams"
  exit 0
fi
# Every stream is one user's and comes from one address: both caps are raised past the run's count, or the
# streams past them are refused (429, or the connection closed) while the clients wait for them.
[ "${QUERIES:-0}" = 1 ] && psql -qAt "$db" -c "alter database voskarn set log_statement = 'all'" >/dev/null
# Each event's commit is timed by the database itself (pg_xact_commit_timestamp), which it keeps only when
# started so.
psql -qAt "$db" -c "alter system set track_commit_timestamp = on" >/dev/null
bash scripts/pg-cluster.sh stop "$tmp/pg" && bash scripts/pg-cluster.sh start "$tmp/pg" "$pgport"
# The stamp is taken as the commit record is written, before the log is flushed to the disk, and the commit is
# answered (and the event published) only after the flush: on a durable cluster every figure "from the commit"
# holds that flush, which the minimal fan-out server never does. VOSKARN_PG_FAST=1 runs the cluster without
# it, so the figures from the commit are the server's own.
if [ "$(psql -qAt "$db" -c "show synchronous_commit")" = on ]; then
  echo "cluster: durable (every commit flushed to the disk before it is answered: the figures from the commit hold the flush)"
else
  echo "cluster: without the flush (VOSKARN_PG_FAST=1: the figures from the commit are the server's own)"
fi
start_voskarn --sse-timeout 1h ${POOL:+--database-max-connections $POOL} \
  --max-connections-per-address $(( STREAMS + 64 )) --max-event-streams-per-user "$STREAMS"
if [ "${CLIENT:-}" = python ]; then
  python3 "$root/bench/events/stream_clients.py" "$vport" "$token" "$STREAMS" "$IDLE" "$ROUNDS" "$vpid" ${WORKERS:-}
  exit
fi
# What the events need: the repository, a thread on it and a clone to push from.
[ -n "${RT:-}" ] && chrt -a -f -p "$RT" "$vpid" >/dev/null
rt=(); [ -n "${RT:-}" ] && rt=(chrt -f "$RT")
# PIN_CLIENTS=<cpu list>: the clients (and the events they make) on those processors, the server and the minimal
# fan-out server on all the others, so that the clients' reading neither takes the servers' processors nor
# preempts a fan-out's sends (over loopback each send wakes a reader).
on_clients=() on_servers=()
if [ -n "${PIN_CLIENTS:-}" ]; then
  servers=$(python3 -c '
import os, sys
pinned = set()
for part in sys.argv[1].split(","):
    lo, _, hi = part.partition("-")
    pinned.update(range(int(lo), int(hi or lo) + 1))
print(",".join(str(c) for c in sorted(os.sched_getaffinity(0) - pinned)))' "$PIN_CLIENTS")
  on_clients=(taskset -c "$PIN_CLIENTS") on_servers=(taskset -c "$servers")
  taskset -a -p -c "$servers" "$vpid" >/dev/null
  echo "clients on processors $PIN_CLIENTS, the servers on $servers"
fi
make_stream_rounds
# One event of each kind the rounds make, before the size is read: the first of a kind loads its template,
# which the server keeps from then on whatever its streams. Read only during the rounds, that one-time load
# would count as memory the streams left behind (and lie scattered among theirs). WARM_KINDS=0 leaves it out.
if [ "${WARM_KINDS:-1}" != 0 ]; then
  for r in 1000 1001 1002; do bash "$root/bench/events/stream_event.sh" "$r"; done
fi
[ "${QUERIES:-0}" = 1 ] && export STATEMENT_LOG=$tmp/pg/server.log MARK=$tmp/mark
# The server still grows for a moment after the set-up push has answered (by 3-10 MiB here): read just then,
# the size before the streams would be short of the server's idle size. It is read once the size has settled
# (two readings a second apart within 512 KiB, for 40 s at most).
pushed_kb=$(rss "$vpid") last=0 waited=0
for _ in $(seq 40); do
  now_kb=$(rss "$vpid")
  [ $(( now_kb - last )) -lt 512 ] && [ $(( last - now_kb )) -lt 512 ] && break
  last=$now_kb waited=$(( waited + 1 ))
  sleep 1
done
echo "server RSS right after the set-up push: $(( pushed_kb / 1024 )) MiB; settled $(( now_kb / 1024 )) MiB after $waited s"
echo "voskarn-server: load $(uptime)"
[ -n "${HOLD:-}" ] && { echo "server $vpid held $HOLD s before the streams"; sleep "$HOLD"; }
COMMITS="psql -qAt -F ' ' '$db' -c 'select id, (extract(epoch from pg_xact_commit_timestamp(xmin)) * 1000000000)::bigint from event where pg_xact_commit_timestamp(xmin) is not null'" \
TRIGGER="bash $root/bench/events/stream_event.sh" EVENTS_PER_ROUND=${BURST:-1} PAUSE_US=${PAUSE_US:-200} \
  "${on_clients[@]}" "${rt[@]}" "$client" "$vport" "$token" "$STREAMS" "$IDLE" "$ROUNDS" "$vpid" ${THREADS:-} | tee "$tmp/voskarn.out"
[ -n "${HOLD:-}" ] && { echo "server $vpid held $HOLD s after the streams"; sleep "$HOLD"; }
if [ "${QUERIES:-0}" = 1 ]; then
  # The statements from the first round's event on: the streams were all open by then.
  first=$(( $(cat "$tmp/mark" 2>/dev/null || echo 0) + 1 ))
  echo "repository-by-id selects over the $ROUNDS events to $STREAMS streams: $(tail -n +"$first" "$tmp/pg/server.log" | grep -c 'where repo.id = \$1::bigint')"
fi
# The second burst: as many streams and rounds again, a short idle.
echo "a second burst of $STREAMS streams"
env -u STATEMENT_LOG -u MARK TRIGGER="bash $root/bench/events/stream_event.sh" EVENTS_PER_ROUND=${BURST:-1} PAUSE_US=${PAUSE_US:-200} \
  "${on_clients[@]}" "${rt[@]}" "$client" "$vport" "$token" "$STREAMS" 1 "$ROUNDS" "$vpid" ${THREADS:-} >"$tmp/voskarn-second.out"
grep -E '^(round|[0-9.]+ s after)' "$tmp/voskarn-second.out"
kill_own_children "$vpid"
# The anchor, read by the same client with as many streams and rounds (pings of its own): once on one thread,
# then on as many threads as the server serves its connections on, which tells what any server of that many
# threads could do here. The server makes one I/O thread per online processor (std::thread::hardware_concurrency,
# blind to the affinity: taskset and PIN_CLIENTS do not change it) and serves its connections on all but the one
# that accepts them.
online=$(getconf _NPROCESSORS_ONLN)
anchor_threads=${ANCHOR_THREADS:-$(( online > 1 ? online - 1 : 1 ))}
# run_anchor THREADS OUT [PROFILE [DATABASE]]: stops the anchor once its client is done, so that it holds no
# processor (nor its streams' memory) while the next one runs. With DATABASE (a database of the benchmark's
# cluster) the anchor commits each event there before it writes any stream, and its deliveries are timed from
# those commits.
run_anchor() {
  local aport apid commits=
  aport=$(bash scripts/free-port.sh)
  ANCHOR_DATABASE=${4:-} "${on_servers[@]}" "${rt[@]}" "$anchor" "$aport" "$1" >"$2.log" 2>&1 &
  apid=$!
  pids+=("$apid")
  for _ in $(seq 50); do grep -q Listening "$2.log" 2>/dev/null && break; sleep 0.1; done
  if [ -n "${4:-}" ]; then
    echo "minimal fan-out server storing its events, on $1 threads: load $(uptime)"
    commits="psql -qAt -F ' ' '$4' -c 'select id, (extract(epoch from pg_xact_commit_timestamp(xmin)) * 1000000000)::bigint from anchor_event where pg_xact_commit_timestamp(xmin) is not null'"
  elif [ "$1" = 1 ]; then echo "minimal fan-out server: load $(uptime)"; else echo "minimal fan-out server on $1 threads: load $(uptime)"; fi
  COMMITS=$commits PROFILE=${3:-} PAUSE_US=${PAUSE_US:-200} "${on_clients[@]}" "${rt[@]}" "$client" "$aport" "$token" "$STREAMS" 1 "$ROUNDS" "$apid" ${THREADS:-} | tee "$2"
  kill_own_children "$apid"
  wait "$apid" 2>/dev/null || true
}
run_anchor 1 "$tmp/anchor.out" ${PROFILE:+$PROFILE.anchor}
[ "$anchor_threads" -gt 1 ] && run_anchor "$anchor_threads" "$tmp/anchor-threads.out" ${PROFILE:+$PROFILE.anchor-$anchor_threads}
# The same anchor storing its events in this cluster as they are made, on the server's count of threads: timed
# from the commit as voskarn-server is, with what the cluster's commit costs after its stamp (on a durable one,
# the flush to the disk) in both. ANCHOR_STORE=0 leaves it out.
if [ "${ANCHOR_STORE:-1}" != 0 ]; then
  anchor_db=${db%/*}/anchor
  psql -qAt "$db" -c "create database anchor" >/dev/null
  run_anchor "$anchor_threads" "$tmp/anchor-stored.out" "${PROFILE:+$PROFILE.anchor-stored}" "$anchor_db"
fi
p99() { sed -n 's/^target p99 < 50 ms: median p99 \([0-9.]*\) ms.*/\1/p' "$1"; }
p50() { sed -n 's/^event [0-9]*: [0-9]* deliveries from publish: p50 \([0-9.]*\) ms.*/\1/p' "$1" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# The server's resident size a few seconds after the second burst closed its streams, against the same after
# the first (the target: no higher).
after() { sed -n 's/^\([0-9.]*\) s after the streams closed: server RSS \([0-9]*\) MiB.*/\1 \2/p' "$1" | tail -1; }
read -r at first_mib <<<"$(after "$tmp/voskarn.out")"
read -r _ second_mib <<<"$(after "$tmp/voskarn-second.out")"
if [ -n "${first_mib:-}" ] && [ -n "${second_mib:-}" ]; then
  awk -v at="$at" -v n="$STREAMS" -v a="$first_mib" -v b="$second_mib" 'BEGIN {
    printf "server RSS %s s after a second burst of %d streams closed: %d MiB against %d MiB after the first, ratio %.2f (target <= 1.00)\n", at, n, b, a, (a > 0 ? b / a : 0)
  }'
else
  echo "server RSS after the second burst: no reading (see $tmp/voskarn-second.out)"
fi
cpu() { sed -n 's/^round [0-9]*: .*server CPU \([0-9]*\) ms.*/\1/p' "$1" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
v=$(p99 "$tmp/voskarn.out") a=$(p99 "$tmp/anchor.out")
target="target < 10 ms"; [ "$STREAMS" -le 1000 ] && target="target < 3 ms"; [ "$STREAMS" -gt 10000 ] && target="no target"
awk -v v="$v" -v a="$a" -v vp="$(p50 "$tmp/voskarn.out")" -v ap="$(p50 "$tmp/anchor.out")" -v n="$STREAMS" -v t="$target" \
  -v vc="$(cpu "$tmp/voskarn.out")" -v ac="$(cpu "$tmp/anchor.out")" 'BEGIN {
  printf "%d streams: voskarn median p50 %.1f ms, p99 %.1f ms (%s), server CPU %d ms per fan-out; minimal fan-out server p50 %.1f ms, p99 %.1f ms, CPU %d ms per fan-out; ratio of p99 %.2f (target <= 1.2)\n", n, vp, v, t, vc, ap, a, ac, (a > 0 ? v / a : 0)
}'
# The same deliveries in two parts: until the first stream had the event at its socket (the write, its commit
# and the publication: the same for any count of streams), and from then until 99% of them had it (the fan-out
# itself); medians over the events.
median() { sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)]}'; }
arrivals() { sed -n 's/^event [0-9]*: [0-9]* arrivals at the client sockets: .*p99 \([0-9.]*\) ms, .*first \([0-9.]*\) ms/\1 \2/p' "$1"; }
split() { echo "$(arrivals "$1" | awk '{print $2}' | median) $(arrivals "$1" | awk '{print $1 - $2}' | median)"; }
read -r vf vs <<<"$(split "$tmp/voskarn.out")"
read -r af as <<<"$(split "$tmp/anchor.out")"
echo "$STREAMS streams at their sockets: voskarn first $vf ms after the event's creation, 99% of them $vs ms later; minimal fan-out server first $af ms, 99% $as ms later"
# Both anchors side by side, the one-thread one and the one on the server's count of threads ("first" and
# "+fan-out" as above, at the sockets; p50 and p99 as the clients read them).
anchor_line() {
  local f s
  read -r f s <<<"$(split "$2")"
  awk -v t="$1" -v p50="$(p50 "$2")" -v p99="$(p99 "$2")" -v f="$f" -v s="$s" -v c="$(cpu "$2")" -v v="$v" 'BEGIN {
    printf "anchor (%d thread%s): p50 %.1f ms, p99 %.1f ms, first %.1f ms, +fan-out %.1f ms, CPU %d ms per fan-out; voskarn p99 %.2f of it\n",
      t, (t == 1 ? "" : "s"), p50, p99, f, s, c, (p99 > 0 ? v / p99 : 0)
  }'
}
anchor_line 1 "$tmp/anchor.out"
[ -f "$tmp/anchor-threads.out" ] && anchor_line "$anchor_threads" "$tmp/anchor-threads.out"
# Timed from each event's commit (the minimal fan-out server's events commit as they are made): the fan-out
# from where the change is stored, without the write's own transaction before it, against the anchor on the
# same count of threads (the one-thread anchor when only that one ran).
cp99() { sed -n 's/^from the commit: .*; \([0-9.]*\) ms (arrived at their sockets)/\1/p' "$1" | head -1; }
cread() { sed -n 's/^from the commit: median p99 \([0-9.]*\) ms over.*/\1/p' "$1" | head -1; }
same=$tmp/anchor.out; [ -f "$tmp/anchor-threads.out" ] && same=$tmp/anchor-threads.out
awk -v n="$STREAMS" -v v="$(cread "$tmp/voskarn.out")" -v va="$(cp99 "$tmp/voskarn.out")" -v a1="$(cread "$tmp/anchor.out")" \
  -v a="$(cread "$same")" -v aa="$(cp99 "$same")" -v t="$anchor_threads" 'BEGIN {
  printf "%d streams from the commit: voskarn median p99 %.2f ms (%.2f at the sockets); anchor (1 thread) %.2f ms; anchor on the same threads %.2f ms (%.2f at the sockets); ratio %.2f (target <= 1.2)\n",
    n, v, va, a1, a, aa, (a > 0 ? v / a : 0)
}'
if [ -f "$tmp/anchor-stored.out" ]; then
  awk -v n="$STREAMS" -v v="$(cread "$tmp/voskarn.out")" -v va="$(cp99 "$tmp/voskarn.out")" \
    -v a="$(cread "$tmp/anchor-stored.out")" -v aa="$(cp99 "$tmp/anchor-stored.out")" 'BEGIN {
    printf "%d streams from the commit, the anchor storing its events: voskarn median p99 %.2f ms (%.2f at the sockets); anchor storing on the same threads %.2f ms (%.2f at the sockets); ratio %.2f (target <= 1.2)\n",
      n, v, va, a, aa, (a > 0 ? v / a : 0)
  }'
fi
echo "load $(uptime)"
