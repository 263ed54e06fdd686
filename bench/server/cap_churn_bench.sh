#!/usr/bin/env bash
# New connections at the listener's cap: voskarn-server started with a descriptor limit of 256 (so its cap of
# connections is what that limit leaves, printed), while idle_holder.py keeps connections open without asking
# anything, opening a new one whenever the server ends one. Measured: wrk at 1 and 8 clients asking /healthz,
# each request on a new connection (`connection: close`), for SECONDS_PER_CASE (5) each, ROUNDS (3) times over;
# how many connections the holder had to open again per second meanwhile; and the server's CPU time per
# connection it took (wrk's and the holder's); then each case's medians.
#   HOLD=past (the default): one connection more than the cap is held, under a header timeout of 1 s, so every
#            connection that comes makes the listener shed the oldest one waiting for a header.
#   HOLD=timeouts: sixteen fewer than the cap are held, under a header timeout of HEADER_TIMEOUT (100ms), so
#            every held connection is ended by the header timeout, and opened again.
#
#   bash bench/server/cap_churn_bench.sh
#   VOSKARN_BENCH_NO_BUILD=1 VOSKARN_BUILD_DIR=/path/to/other/build bash bench/server/cap_churn_bench.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
secs=${SECONDS_PER_CASE:-5}
rounds=${ROUNDS:-3}
clients=${CLIENTS:-1 8}
source "$root/bench/lib/packages.sh"
need_packages wrk python3
source "$root/bench/lib/server.sh"

limit=256
own=$(ulimit -Sn)
ulimit -Sn "$limit"
hold=${HOLD:-past}
case $hold in
  past) header_timeout=1s ;;
  timeouts) header_timeout=${HEADER_TIMEOUT:-100ms} ;;
  *) echo "HOLD is past or timeouts" >&2; exit 2 ;;
esac
start_voskarn --header-timeout "$header_timeout"
ulimit -Sn "$own"
grep -q "Listening" "$tmp/voskarn.log" || { echo "voskarn-server did not start" >&2; cat "$tmp/voskarn.log" >&2; exit 1; }
curl -sf -o /dev/null "http://127.0.0.1:$vport/healthz" || { echo "no health check answer" >&2; exit 1; }
# The listener's budget: a quarter of the limit (at least 64) kept beside what the process holds at its start.
in_use=$(ls "/proc/$vpid/fd" | wc -l)
cap=$((limit - in_use - 64))
[ "$cap" -gt 16 ] || cap=16
held=$((cap + 1))
[ "$hold" = past ] || held=$((cap - 16))
echo "descriptor limit $limit, $in_use held at the start: a cap of about $cap connections; holding $held, header timeout $header_timeout"
stop=$tmp/holder-stop
python3 "$root/bench/server/idle_holder.py" "$vport" "$held" 3600 "$stop" >"$tmp/holder.out" &
holder=$!
pids+=("$holder")
sleep 1

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
source "$root/bench/lib/wrk.sh"
echo "load: $(uptime | sed 's/.*load average: //')"
printf '%-8s %10s %10s %10s %10s %14s %14s\n' clients "req/s" "p50 ms" "p99 ms" errors "holder opens/s" "server us/conn"
declare -A rates costs
for round in $(seq "$rounds"); do
  for c in $clients; do
    opened0=$(cat "$stop.count" 2>/dev/null || echo 0)
    s0=$(cpu "$vpid")
    out=$(wrk -t "$c" -c "$c" -d "${secs}s" --timeout 10s --latency -H "connection: close" "http://127.0.0.1:$vport/healthz")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    errors=$(awk '/Socket errors/ {gsub(",", ""); print $4 + $6 + $8 + $10} /Non-2xx/ {n = $5} END {print n + 0}' <<<"$out" | paste -sd+ | bc)
    rates[$c]="${rates[$c]:-} $rps"
    opened1=$(cat "$stop.count" 2>/dev/null || echo 0)
    s1=$(cpu "$vpid")
    n=$(awk '/requests in/ {print $1}' <<<"$out")
    cost=$(echo "1000000 * ($s1 - $s0) / ($n + $opened1 - $opened0)" | bc -l)
    costs[$c]="${costs[$c]:-} $cost"
    printf '%-8s %10.0f %10.2f %10.2f %10s %14.0f %14.1f\n' "$c" "$rps" "$(wrk_ms 50% "$out")" "$(wrk_ms 99% "$out")" "$errors" \
      "$(echo "($opened1 - $opened0) / $secs" | bc -l)" "$cost"
  done
done
touch "$stop"
wait "$holder" || true
echo "the holder opened $(cat "$tmp/holder.out") connections again in all"
if [ "$rounds" -gt 1 ]; then
  echo "medians of $rounds rounds:"
  for c in $clients; do
    printf '%-8s %10.0f req/s %10.1f server us/conn\n' "$c" "$(median <<<"${rates[$c]}")" "$(median <<<"${costs[$c]}")"
  done
fi
echo "load after: $(uptime | sed 's/.*load average: //')"
