#!/usr/bin/env bash
# Small uploads to one repository at once: a file of SIZE bytes (1024 by default) posted to the same
# repository's uploads over REST by wrk at 1 and 8 clients, SECONDS_PER_CASE seconds each (10 by default).
# Every upload judges the repository on its row held to its commit, so this is that hold at its worst: all
# clients on the one row. Prints requests/s and p50/p99 latency per client count, with the machine's load.
#
#   bash bench/api/upload_rate.sh
#   VOSKARN_BUILD_DIR=/work/prev/build VOSKARN_BENCH_NO_BUILD=1 bash bench/api/upload_rate.sh    (another build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
size=${SIZE:-1024}
secs=${SECONDS_PER_CASE:-10}
source "$root/bench/lib/packages.sh"
need_packages wrk
source "$root/bench/lib/server.sh"
start_voskarn --database-max-connections 8
make_notes_repo

boundary=voskarnbenchboundary
head -c "$size" /dev/zero | tr '\0' 'u' >"$tmp/file.txt"
{
  printf -- '--%s\r\ncontent-disposition: form-data; name="file"; filename="small.txt"\r\ncontent-type: text/plain\r\n\r\n' "$boundary"
  cat "$tmp/file.txt"
  printf -- '\r\n--%s--\r\n' "$boundary"
} >"$tmp/body"
curl -sf -o /dev/null -X POST -H "authorization: Bearer $token" -H "content-type: multipart/form-data; boundary=$boundary" \
  --data-binary @"$tmp/body" "$url/uploads" || { echo "an upload is refused" >&2; cat "$tmp/voskarn.log" >&2; exit 1; }
cat >"$tmp/upload.lua" <<LUA
local f = io.open("$tmp/body", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["authorization"] = "Bearer $token"
wrk.headers["content-type"] = "multipart/form-data; boundary=$boundary"
done = function(summary, latency, requests)
  local bad = summary.errors.status + summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout
  io.write(string.format("RESULT %.1f %.2f %.2f %d\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, bad))
end
LUA
for clients in 1 8; do
  out=$(wrk -t "$clients" -c "$clients" -d "${secs}s" -s "$tmp/upload.lua" "$url/uploads" | grep '^RESULT')
  read -r _ rate p50 p99 bad <<<"$out"
  echo "clients=$clients uploads/s=$rate p50_ms=$p50 p99_ms=$p99 failed=$bad load=$(cut -d' ' -f1 /proc/loadavg)"
done
