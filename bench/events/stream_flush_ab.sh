#!/usr/bin/env bash
# What the log flush of a durable cluster weighs in the live-stream benchmark's figures "from the commit": one
# build's stream_bench.sh run PAIRS times on a durable cluster and on one without the flush (VOSKARN_PG_FAST=1),
# in turn, each under the benchmark lock (VOSKARN_BENCH_LOCK, default /tmp/voskarn-bench.lock). PostgreSQL
# stamps a commit as it writes its record, before the flush, and answers it after: on the durable cluster every
# delivery timed from the commit holds the flush, which the minimal fan-out server, read beside it on the same
# threads, never does (stream_bench.sh also reads it storing its events, timed from those commits). Per run: the median p99 from the commit, the median time from the commit to the first
# stream's socket (the write's answer from the database, its publication and the hand-over), the anchor's p99
# and the ratio, with the machine's load; then the medians of each side.
#
#   bash bench/events/stream_flush_ab.sh [build dir]     (PAIRS=3 STREAMS=1000 ROUNDS=9 IDLE=1)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(realpath "${1:-$root/build}")
out=$(mktemp -d)
for pair in $(seq "${PAIRS:-3}"); do
  for side in durable fast; do
    fast=0; [ "$side" = fast ] && fast=1
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    VOSKARN_PG_FAST=$fast VOSKARN_BUILD_DIR=$dir VOSKARN_BENCH_NO_BUILD=1 STREAMS=${STREAMS:-1000} ROUNDS=${ROUNDS:-9} IDLE=${IDLE:-1} \
      flock "${VOSKARN_BENCH_LOCK:-/tmp/voskarn-bench.lock}" bash "$root/bench/events/stream_bench.sh" >"$out/$pair-$side.txt" 2>&1
    python3 - "$out/$pair-$side.txt" "$pair" "$side" "$load" <<'PY'
import re, statistics as st, sys
path, pair, side, load = sys.argv[1:]
t = open(path).read()
own = t.split("\nminimal fan-out server")[0]
first = [float(x) for x in re.findall(r"deliveries from the commit: .* first ([\d.]+) ms", own)]
m = re.search(r"streams from the commit: voskarn median p99 ([\d.]+) ms .*anchor on the same threads ([\d.]+) ms .*ratio ([\d.]+)", t)
if not m or not first:
    print(f"pair {pair} {side}: no result (load {load})"); sys.exit()
print(f"pair {pair} {side:7}: from the commit p99 {m.group(1)} ms, to the first socket {st.median(first):.2f} ms; "
      f"anchor on the same threads {m.group(2)} ms; ratio {m.group(3)}; load {load}")
PY
  done
done | tee "$out/summary.txt"
python3 - "$out/summary.txt" <<'PY'
import re, statistics as st, sys
rows = {}
for line in open(sys.argv[1]):
    m = re.match(r"pair \d+ (\w+)\s*: from the commit p99 ([\d.]+) ms, to the first socket ([\d.]+) ms; anchor on the same threads ([\d.]+) ms; ratio ([\d.]+)", line)
    if m: rows.setdefault(m.group(1), []).append([float(x) for x in m.groups()[1:]])
for side, r in rows.items():
    print(f"{side:7}: medians over {len(r)} runs: p99 from the commit {st.median(x[0] for x in r):.2f} ms, to the first socket "
          f"{st.median(x[1] for x in r):.2f} ms, anchor {st.median(x[2] for x in r):.2f} ms, ratio {st.median(x[3] for x in r):.2f}")
PY
echo "load $(cut -d' ' -f1-3 /proc/loadavg); raw output: $out"
