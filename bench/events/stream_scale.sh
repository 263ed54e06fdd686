#!/usr/bin/env bash
# The live-stream benchmark (stream_bench.sh) at several counts of streams and for several builds, one run per
# build and count under the benchmark lock (VOSKARN_BENCH_LOCK, default /tmp/voskarn-bench.lock), then one
# table: per build and count the delivery p50 and p99 over the streams (medians over the rounds' events, timed
# from each event's creation), the same split where the first stream had the event, the server CPU per fan-out, the same of the minimal fan-out server read by the
# same client beside it, on one thread and on as many threads as the server serves its connections on
# (ANCHOR_THREADS is handed on), and the machine's load as the run began and ended.
#
#   bash bench/events/stream_scale.sh [build dir ...]     (COUNTS="1000 10000 30000" ROUNDS=6 IDLE=2)
#
# Without build dirs it runs this checkout's build/; each build dir holds bin/voskarn-server and bin/voskarn-adm.
# PIN_CLIENTS=<cpu list> is handed on (the clients on those processors, the servers on the others).
# A count that the descriptor limit cannot hold (the server and the client each keep one descriptor per
# stream, the server a quarter of its limit for its own work) is left out and says so.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=("$root/build")
counts=${COUNTS:-1000 10000 30000}
out=$(mktemp -d)
hard=$(ulimit -Hn)
rows=()
for dir in "${builds[@]}"; do
  dir=$(realpath "$dir")
  for n in $counts; do
    if [ "$hard" != unlimited ] && [ $(( n * 4 / 3 + 1024 )) -gt "$hard" ]; then
      rows+=("$(printf '%-10s %6d  left out: the descriptor limit here (%s) holds about %d streams' "$(basename "$(dirname "$dir")")" "$n" "$hard" $(( (hard - 1024) * 3 / 4 )))")
      continue
    fi
    file=$out/$(basename "$(dirname "$dir")")-$n.txt
    before=$(cut -d' ' -f1-3 /proc/loadavg)
    VOSKARN_BUILD_DIR=$dir VOSKARN_BENCH_NO_BUILD=1 STREAMS=$n ROUNDS=${ROUNDS:-6} IDLE=${IDLE:-2} \
      flock "${VOSKARN_BENCH_LOCK:-/tmp/voskarn-bench.lock}" bash "$root/bench/events/stream_bench.sh" >"$file" 2>&1
    after=$(cut -d' ' -f1-3 /proc/loadavg)
    line=$(grep -E "^$n streams: voskarn" "$file" | tail -1)
    if [ -z "$line" ]; then
      rows+=("$(printf '%-10s %6d  no result (%s)' "$(basename "$(dirname "$dir")")" "$n" "$(grep -E 'refused|stopping|INCOMPLETE' "$file" | head -1)")")
      continue
    fi
    # The anchor on the server's count of threads, when the run had one.
    threaded=$(sed -n -E 's/^anchor \(([0-9]+) threads\): p50 ([0-9.]+) ms, p99 ([0-9.]+) ms, first [0-9.]+ ms, \+fan-out ([0-9.]+) ms, CPU ([0-9]+) ms.*/\1 \2 \3 \4 \5/p' "$file")
    split=$(sed -n -E "s/^$n streams at their sockets: voskarn first ([0-9.]+) ms after the event's creation, 99% of them ([0-9.]+) ms later; minimal fan-out server first ([0-9.]+) ms, 99% ([0-9.]+) ms later/\1 \2 \3 \4/p" "$file")
    rows+=("$(sed -E 's/^[0-9]+ streams: voskarn median p50 ([0-9.]+) ms, p99 ([0-9.]+) ms \(([^)]*)\), server CPU ([0-9]+) ms per fan-out; minimal fan-out server p50 ([0-9.]+) ms, p99 ([0-9.]+) ms, CPU ([0-9]+) ms.*/\1 \2 \4 \5 \6 \7 \3/' <<<"$line" |
      awk -v b="$(basename "$(dirname "$dir")")" -v n="$n" -v l0="$before" -v l1="$after" -v sp="$split" -v th="$threaded" '{
        t = $7; for (i = 8; i <= NF; i++) t = t " " $i
        split(sp, x, " ")
        many = "(none)"
        if (split(th, y, " ") == 5) many = sprintf("%2d thr p50 %6.1f  p99 %6.1f  +%5.1f  CPU %4d ms", y[1], y[2], y[3], y[4], y[5])
        printf "%-10s %6d  p50 %6.1f  p99 %6.1f  first %5.1f +%5.1f  CPU %4d ms | anchor p50 %6.1f  p99 %6.1f  +%5.1f  CPU %4d ms | anchor %s | load %s -> %s (%s)", b, n, $1, $2, x[1], x[2], $3, $4, $5, x[4], $6, many, l0, l1, t
      }')")
  done
done
# "first" is when the first stream had the event at its socket (the write, its commit, the publication), "+" how
# much later 99% of the streams had it (the fan-out itself).
[ -n "${PIN_CLIENTS:-}" ] && echo "clients on processors $PIN_CLIENTS, the servers on the others"
echo "build       tails  voskarn-server (ms; CPU per fan-out)                      | minimal fan-out server, 1 thread              | the same on the server's threads                      | load (1, 5, 15 min)"
printf '%s\n' "${rows[@]}"
echo "raw output: $out"
