#!/usr/bin/env bash
# Upload forms whose text parts the server reads: COUNT forms (300 by default) posted one after another to a
# repository's uploads over REST with curl, each with a small file and two text parts (a description of 750
# characters, half of them outside ASCII, and a content type), in RUNS rounds (3 by default). Prints for each
# round the server's CPU time per form (its own threads' clocks, so the client's start-up costs nothing here)
# and the forms per second, then the medians. Every form stores an upload, removed again after its round.
#
#   bash bench/api/form_text_bench.sh
#   VOSKARN_BUILD_DIR=/tmp/old VOSKARN_BENCH_NO_BUILD=1 bash bench/api/form_text_bench.sh    (another build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
count=${COUNT:-300}
runs=${RUNS:-3}
source "$root/bench/lib/server.sh"
start_voskarn
make_notes_repo

printf 'a small file\n' >"$tmp/small.txt"
description=$(printf 'caf\xc3\xa9 %.0s' $(seq 150))
# One curl for the round, its forms from one config file (each block its own options, as `next` resets them).
for _ in $(seq "$count"); do
  printf 'url = "%s/uploads"\n-H "authorization: Bearer %s"\n-F "file=@%s;type=text/plain"\n-F "description=%s"\n-F "content_type=text/plain"\n-o /dev/null\n-s\n-f\nnext\n' \
    "$url" "$token" "$tmp/small.txt" "$description"
done | head -n -1 >"$tmp/forms.conf"

echo "forms: $count a round; runs: $runs; load: $(uptime | sed 's/.*load average: //')"
per=() rate=()
for run in $(seq "$runs"); do
  c0=$(cpu "$vpid")
  t0=$(now)
  curl -K "$tmp/forms.conf" || { echo "a form failed" >&2; tail -20 "$tmp/voskarn.log" >&2; exit 1; }
  t1=$(now)
  c1=$(cpu "$vpid")
  ms=$(echo "($c1 - $c0) * 1000 / $count" | bc -l)
  fps=$(echo "$count / ($t1 - $t0)" | bc -l)
  printf '  run %d: server CPU %.3f ms a form, %.1f forms/s\n' "$run" "$ms" "$fps"
  per+=("$ms")
  rate+=("$fps")
  psql -qAt "$db" -c "delete from file_upload" >/dev/null
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
printf 'median: server CPU %.3f ms a form, %.1f forms/s\n' "$(median <<<"${per[*]}")" "$(median <<<"${rate[*]}")"
echo "load after: $(uptime | sed 's/.*load average: //')"
