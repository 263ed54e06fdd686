#!/usr/bin/env bash
# Where a fan-out's time goes inside the server, stage by stage: the live-stream benchmark (stream_bench.sh) run
# with user-space probes on the server's binary, recorded over the rounds by perf, then per event the moment the
# writer began to render its payloads (`events_server::event_json_payload`: its commit answered, the records it
# names in), when it handed it on (`events_server::feed::hand_on_sent`), when each I/O thread's shard began
# offering it to its streams (`Shard::offer_locked`) and when it was done, and how many streams each thread wrote
# to itself (`StreamBody::deliver_while_waiting`). Printed per event: the time from its commit to the render
# (what the clients saw from the commit to the first stream's socket, less the server's part from the render to
# the first send: the commit's answer, its wake-up and the write's own work), the render and hand-on, the
# hand-over (the writer's hand-on to the first and to the last shard that began), the offering (from a shard's
# start to its end, the slowest shard), and the whole of it, from the hand-on to the last shard's end; the
# medians close the output, beside the benchmark's own figures and the machine's load. RT=<priority> (handed on
# to stream_bench.sh) keeps the machine's other work from delaying the server's threads.
#
#   bash bench/events/fanout_stages.sh [build dir]     (STREAMS=1000 ROUNDS=9 IDLE=1; the build's bin/voskarn-server)
#
# The run takes the benchmark lock (VOSKARN_BENCH_LOCK, default /tmp/voskarn-bench.lock) as stream_ab.sh does;
# VOSKARN_PG_FAST=1 runs it on a cluster without the log flush (stream_bench.sh says what that changes).
#
# The database's side is probed too (the postgres binary's exported XLogFlush, its entry and return, and
# secure_write): per event, the log flush its commit waited for (on a durable cluster the write and fdatasync of
# the log, which every figure "from the commit" holds) and the time from that flush's end to the hand-on (the
# answer, the server's wake-up and what the write still does; with streams waiting the render runs before the
# COMMIT's answer, during the flush).
#
# The probes are the kernel's (uprobes through tracefs): the script needs root and a kernel that has them, and
# takes them away again at its end. Each probe hit costs the thread about a microsecond, so the figures are a
# little above a run without probes; they are for telling the stages apart, not for the benchmark's ratios.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(realpath "${1:-$root/build}")
bin=$dir/bin/voskarn-server
tracefs=/sys/kernel/tracing
[ -w "$tracefs/uprobe_events" ] || { echo "no writable $tracefs/uprobe_events: the stages cannot be probed here"; exit 0; }
out=$(mktemp -d /tmp/voskarn-stages.XXXXXX)
group=vfan$$
# A symbol's place in the file: the text segment's offset in the file is its address, as the linker lays it out.
at() {
  local addr seg
  addr=$(nm "$bin" | awk -v s="$1" '$3 == s {print $1; exit}')
  [ -n "$addr" ] || { echo "no symbol $1 in $bin" >&2; return 1; }
  seg=$(readelf -lW "$bin" | awk '$1 == "LOAD" && / R E / {print $2, $3; exit}')
  printf '0x%x' $(( 0x$addr - ${seg#* } + ${seg% *} ))
}
probe() {  # name, symbol, [r for the return]
  local off
  off=$(at "$2") || return 1
  echo "${3:-p}:$group/$1 $bin:$off" >>"$tracefs/uprobe_events"
}
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)/postgres
pg_probe() {  # name, exported symbol of the postgres binary, [r for the return]
  local addr seg
  addr=$(nm -D "$pgbin" | awk -v s="$2" '$3 == s {print $1; exit}')
  [ -n "$addr" ] || { echo "no symbol $2 in $pgbin" >&2; return 1; }
  seg=$(readelf -lW "$pgbin" | awk '$1 == "LOAD" && / R E / {print $2, $3; exit}')
  echo "${3:-p}:$group/$1 $pgbin:$(printf '0x%x' $(( 0x$addr - ${seg#* } + ${seg% *} )))" >>"$tracefs/uprobe_events"
}
cleanup() {
  for e in render hand offer done deliver flush flushed answer; do echo "-:$group/$e" >>"$tracefs/uprobe_events" 2>/dev/null; done
}
trap cleanup EXIT
probe render _ZN13events_server18event_json_payloadEPKN4tmpl11EnvironmentENS_13RenderedEventE &&
  probe hand _ZN13events_server4feed12hand_on_sentERKN2pg4PoolE &&
  probe offer _ZN13events_server4feed5Shard12offer_lockedERKSt6vectorISt10shared_ptrIKNS0_4ItemEESaIS6_EE &&
  probe done _ZN13events_server4feed5Shard12offer_lockedERKSt6vectorISt10shared_ptrIKNS0_4ItemEESaIS6_EE r &&
  probe deliver "$(nm "$bin" | awk '$3 ~ /StreamBody21deliver_while_waitingEv$/ {print $3; exit}')" &&
  pg_probe flush XLogFlush && pg_probe flushed XLogFlush r && pg_probe answer secure_write ||
  { echo "the probes could not be placed"; exit 1; }
echo "stages of $bin: load $(cut -d' ' -f1-3 /proc/loadavg)"
# Recorded on every processor for the whole run (per thread, perf would open an event for each thread, probe
# and processor: more than the streams leave of the descriptor limit). Only the server's binary has the probes.
perf record -q -a -e "$group:render,$group:hand,$group:offer,$group:done,$group:deliver,$group:flush,$group:flushed,$group:answer" \
  -o "$out/perf.data" 2>"$out/perf.log" &
perf_pid=$!
sleep 1
VOSKARN_BUILD_DIR=$dir VOSKARN_BENCH_NO_BUILD=1 STREAMS=${STREAMS:-1000} ROUNDS=${ROUNDS:-9} IDLE=${IDLE:-1} \
  flock "${VOSKARN_BENCH_LOCK:-/tmp/voskarn-bench.lock}" bash "$root/bench/events/stream_bench.sh" >"$out/bench.txt" 2>&1
kill -INT "$perf_pid"
wait "$perf_pid"
grep -E "^[0-9]+ streams (from the commit|at their sockets)" "$out/bench.txt"
perf script -i "$out/perf.data" -F tid,time,event 2>/dev/null >"$out/stages.txt"
python3 - "$out/stages.txt" "$out/bench.txt" <<'PY'
import re, statistics as st, sys
# The clients' time from each event's commit to its first stream's socket, in the order of the rounds.
own = open(sys.argv[2]).read().split("\nminimal fan-out server")[0]
firsts = [float(x) for x in re.findall(r"deliveries from the commit: .* first ([\d.]+) ms", own)]
rows = []
for line in open(sys.argv[1]):
    m = re.match(r"\s*(\d+)\s+([\d.]+):\s+\S+:(\w+):", line)
    if m: rows.append((float(m.group(2)) * 1000, int(m.group(1)), m.group(3)))
rows.sort()
# Each hand-on opens an event; what follows until the next one is its fan-out.
# The render of an event's payloads begins once its commit is answered and the records it names are in.
events, cur, render = [], None, None
flush_start, last_flush = {}, None  # a backend's flush under way; the last one done (start, end)
for t, tid, kind in rows:
    if kind == "flush":
        flush_start[tid] = t
        continue
    if kind == "flushed":
        if tid in flush_start: last_flush = (flush_start.pop(tid), t)
        continue
    if kind == "answer": continue
    if kind == "render":
        if render is None: render = t
    elif kind == "hand":
        # A render long before the hand-on was one of no stream's (an event before the streams opened).
        if render is not None and t - render > 50: render = None
        # The commit's flush is the last one that ended before the hand-on (within 5 ms of it).
        flushed = last_flush if last_flush and 0 <= t - last_flush[1] < 5 else None
        cur = {"render": render if render is not None else t, "hand": t, "offer": {}, "done": {}, "deliver": {}, "first": None,
               "flush": flushed}
        render = None
        events.append(cur)
    elif cur is not None:
        if kind == "offer": cur["offer"].setdefault(tid, t)
        elif kind == "done": cur["done"][tid] = t
        else:
            cur["deliver"][tid] = cur["deliver"].get(tid, 0) + 1
            if cur["first"] is None: cur["first"] = t
first, last, offering, whole, per_thread, rendering, answered, flushes, after_flush = [], [], [], [], [], [], [], [], []
events = [e for e in events if e["offer"] and e["done"]]
for i, e in enumerate(events, 1):
    if e["hand"] > e["render"]: rendering.append(e["hand"] - e["render"])
    # The first stream's send is taken for its arrival: what the clients saw from the commit less the server's
    # part from the render's start is the commit's answer, its wake-up and what the write did before rendering.
    before = None
    if i <= len(firsts) and e["first"] is not None and e["hand"] > e["render"]:
        before = firsts[i - 1] - (e["first"] - e["render"])
        answered.append(before)
    starts = sorted(e["offer"].values())
    spans = [e["done"][t] - e["offer"][t] for t in e["done"] if t in e["offer"]]
    end = max(e["done"].values())
    first.append(starts[0] - e["hand"]); last.append(starts[-1] - e["hand"])
    offering.append(max(spans)); whole.append(end - e["hand"])
    counts = sorted(e["deliver"].values())
    per_thread.append(st.median(counts) if counts else 0)
    told = f"commit to the render {before:.3f} ms; render to the hand-on {e['hand'] - e['render']:.3f} ms; " if before is not None else ""
    if e["flush"]:
        flushes.append(e["flush"][1] - e["flush"][0]); after_flush.append(e["hand"] - e["flush"][1])
        told += f"log flush {flushes[-1]:.3f} ms, its end to the hand-on {after_flush[-1]:.3f} ms; "
    print(f"event {i}: {told}{len(e['offer'])} shards; hand-on to the first shard's start {starts[0] - e['hand']:.3f} ms, to the last {starts[-1] - e['hand']:.3f} ms; "
          f"slowest shard's offering {max(spans):.3f} ms; hand-on to the last shard's end {end - e['hand']:.3f} ms; streams a thread {counts[:1]}..{counts[-1:]}")
if whole:
    if answered: print(f"medians over {len(answered)} events: commit to the render's start {st.median(answered):.3f} ms (its answer, the wake-up, the write's own work)")
    if flushes: print(f"medians over {len(flushes)} events: the database's log flush {st.median(flushes):.3f} ms, from its end to the hand-on {st.median(after_flush):.3f} ms")
    print(f"medians over {len(whole)} events: render to the hand-on {st.median(rendering):.3f} ms, hand-on to the first shard {st.median(first):.3f} ms, to the last shard {st.median(last):.3f} ms, "
          f"slowest offering {st.median(offering):.3f} ms, hand-on to the last end {st.median(whole):.3f} ms")
PY
echo "load $(cut -d' ' -f1-3 /proc/loadavg); raw output: $out"
