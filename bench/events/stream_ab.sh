#!/usr/bin/env bash
# Interleaved comparison of two builds on the live-stream benchmark (stream_bench.sh): PAIRS times A then B,
# each run under the benchmark lock (VOSKARN_BENCH_LOCK, default /tmp/voskarn-bench.lock), then the medians over all rounds of each side (server CPU per fan-out,
# delivery p50 and p99 as the clients read them, p99 as the bytes reached their sockets) and the B/A ratio of each pair's medians. A and B are build directories holding
# bin/voskarn-server and bin/voskarn-adm (copy a build's bin/ aside to keep it as an anchor).
#
#   bash bench/events/stream_ab.sh <build dir A> <build dir B>     (PAIRS=3 STREAMS=10000 ROUNDS=5 IDLE=2)
#
# Each run's p99 timed from the events' commits is read beside its minimal fan-out server's on the same
# threads, and beside the same server storing its events in the cluster (on each pair's line too, with the
# machine's load as each of its two runs began); the medians of each and of their ratios over the runs of each
# side close the output. VOSKARN_PG_FAST=1 runs them on a cluster
# without the log flush, whose time every figure from the commit holds on a durable one (stream_flush_ab.sh);
# RT=<priority> runs the servers and clients at that real-time priority (stream_bench.sh), so that on a machine
# others load the pairs are read alike.
#
# Both sides are read by the same client, this checkout's (CLIENT=python: the older one).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
a=$(realpath "$1") b=$(realpath "$2")
out=$(mktemp -d)
for pair in $(seq "${PAIRS:-3}"); do
  for side in A B; do
    dir=$a; [ "$side" = B ] && dir=$b
    cut -d' ' -f1-3 /proc/loadavg >"$out/$pair$side.load"
    echo "pair $pair $side: load $(cat "$out/$pair$side.load")"
    VOSKARN_BUILD_DIR=$dir VOSKARN_BENCH_NO_BUILD=1 ROUNDS=${ROUNDS:-5} IDLE=${IDLE:-2} \
      flock "${VOSKARN_BENCH_LOCK:-/tmp/voskarn-bench.lock}" bash "$root/bench/events/stream_bench.sh" >"$out/$pair$side.txt" 2>&1
  done
done
python3 - "$out" "${PAIRS:-3}" <<'PY'
import re, statistics as st, sys
out, pairs = sys.argv[1], int(sys.argv[2])
def read(path):
    # voskarn's own rounds only: the minimal fan-out servers' runs follow under the same line formats.
    t = open(path).read().split("\nminimal fan-out server")[0]
    return ([int(x) for x in re.findall(r"round \d+: .*server CPU (\d+) ms", t)],
            [float(x) for x in re.findall(r"from publish: p50 ([\d.]+) ms", t)],
            [float(x) for x in re.findall(r"from publish: .*p99 ([\d.]+) ms", t)],
            [int(x) for x in re.findall(r"server RSS (\d+) MiB", t)],
            [float(x) for x in re.findall(r"arrivals at the client sockets: .*p99 ([\d.]+) ms", t)])
allv = {"A": [[], [], [], [], []], "B": [[], [], [], [], []]}
STORED = r"streams from the commit, the anchor storing its events: voskarn median p99 ([\d.]+) ms .*anchor storing on the same threads ([\d.]+) ms .*ratio ([\d.]+)"
for p in range(1, pairs + 1):
    row = []
    for side in "AB":
        vals = read(f"{out}/{p}{side}.txt")
        for i, v in enumerate(vals): allv[side][i] += v
        row.append([st.median(v) if v else float("nan") for v in vals[:3]])
    loads = " / ".join(open(f"{out}/{p}{side}.load").read().strip() for side in "AB")
    commit = [re.search(r"streams from the commit: voskarn median p99 ([\d.]+) ms .*anchor on the same threads ([\d.]+) ms .*ratio ([\d.]+)",
                        open(f"{out}/{p}{side}.txt").read()) for side in "AB"]
    from_commit = "  from the commit p99 (ms, anchor, ratio): " + " | ".join(
        f"{side} {m.group(1)} {m.group(2)} {m.group(3)}" if m else f"{side} -" for side, m in zip("AB", commit))
    stored = [re.search(STORED, open(f"{out}/{p}{side}.txt").read()) for side in "AB"]
    if any(stored):
        from_commit += "; the anchor storing its events (anchor, ratio): " + " | ".join(
            f"{side} {m.group(2)} {m.group(3)}" if m else f"{side} -" for side, m in zip("AB", stored))
    print(f"pair {p}: A cpu/p50/p99 {row[0]}  B {row[1]}  B/A " + " ".join(f"{b / a:.2f}" if a else "-" for a, b in zip(*row)) +
          from_commit + f"; load A / B {loads}")
for side in "AB":
    cpu, p50, p99, rss, arrived = allv[side]
    if not cpu: print(side, "no results"); continue
    commit = [tuple(float(x) for x in m) for p in range(1, pairs + 1)
              for m in re.findall(r"streams from the commit: voskarn median p99 ([\d.]+) ms .*anchor on the same threads ([\d.]+) ms .*ratio ([\d.]+)",
                                  open(f"{out}/{p}{side}.txt").read())]
    if commit:
        print(f"{side}: from the commit p99 median {st.median(c[0] for c in commit):.2f} ms, the anchor on the same threads "
              f"{st.median(c[1] for c in commit):.2f} ms, ratio median {st.median(c[2] for c in commit):.2f} "
              f"(runs: {' '.join(f'{c[2]:.2f}' for c in commit)})")
    stored = [tuple(float(x) for x in m) for p in range(1, pairs + 1) for m in re.findall(STORED, open(f"{out}/{p}{side}.txt").read())]
    if stored:
        print(f"{side}: from the commit, the anchor storing its events: its p99 median {st.median(c[1] for c in stored):.2f} ms, "
              f"ratio median {st.median(c[2] for c in stored):.2f} (runs: {' '.join(f'{c[2]:.2f}' for c in stored)})")
    print(f"{side}: {len(cpu)} fan-outs; server CPU median {st.median(cpu)} ms; p50 median {st.median(p50):.1f} ms; "
          f"p99 median {st.median(p99):.1f} ms (range {min(p99):.0f}-{max(p99):.0f}); "
          f"p99 at the sockets median {st.median(arrived):.1f} ms; RSS max {max(rss)} MiB")
PY
echo "raw output: $out"
