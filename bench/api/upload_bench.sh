#!/usr/bin/env bash
# A large upload: one file of SIZE_MIB MiB (50 by default) posted to a repository's uploads over REST with curl,
# at the client's full speed and at SLOW_RATE (curl --limit-rate, 4M by default: a client sending slowly),
# each RUNS times (3 by default), interleaved. Prints for each case the median of the server's peak resident
# memory growth over the upload, as a share of the file (the anchor: a server holding the file whole grows by
# its size at least; one that streams it, by its buffers), and the median throughput.
#
# The peak is reset before each upload (/proc/PID/clear_refs), so a run measures its own upload only, after the
# highlighting module is in and a smaller upload and download have warmed the server.
#
#   bash bench/api/upload_bench.sh
#   VOSKARN_BUILD_DIR=/tmp/old VOSKARN_BENCH_NO_BUILD=1 bash bench/api/upload_bench.sh    (another build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
size_mib=${SIZE_MIB:-50}
slow=${SLOW_RATE:-4M}
runs=${RUNS:-3}
source "$root/bench/lib/server.sh"
size=$((size_mib * 1024 * 1024))
start_voskarn --uploads-max-size "$size"
make_notes_repo
auth=(-H "authorization: Bearer $token")

# The server loads its highlighting module in the background once it listens (tens of MiB); a highlighted
# file page waits for that load, so after one the runs measure their uploads alone: a public repository
# with one file, pushed over HTTP, and its file page.
curl -sf -o /dev/null -X POST "${auth[@]}" -H 'content-type: application/json' \
  -d '{"name": "Pages", "slug": "pages", "visibility": "public", "default_branch": "main"}' "http://127.0.0.1:$vport/api/v1/users/bench/repos" \
  || { echo "could not create the public repository" >&2; exit 1; }
git init -q -b main "$tmp/work"
echo "# Pages" >"$tmp/work/README.md"
git -C "$tmp/work" add README.md
git -C "$tmp/work" -c user.name=bench -c user.email=bench@example.org commit -q -m start
git -C "$tmp/work" push -q "http://bench:$token@127.0.0.1:$vport/bench/pages.git" HEAD:main
curl -sf -o /dev/null "http://127.0.0.1:$vport/bench/pages/files?path=README.md" || { echo "the file page does not answer" >&2; exit 1; }

head -c "$size" /dev/urandom >"$tmp/big.bin"
head -c $((4 << 20)) "$tmp/big.bin" >"$tmp/warm.bin"

# Posts $1 as the form's file at curl rate $2 (empty: unlimited); prints "seconds uuid".
upload() {
  local rate=() out t0 t1
  [ -z "$2" ] || rate=(--limit-rate "$2")
  t0=$(now)
  out=$(curl -sf "${rate[@]}" "${auth[@]}" -F "file=@$1;type=application/octet-stream" "$url/uploads") \
    || { echo "the upload failed" >&2; tail -20 "$tmp/voskarn.log" >&2; exit 1; }
  t1=$(now)
  echo "$(echo "$t1 - $t0" | bc -l) $(sed -E 's/.*"uuid":"([^"]+)".*/\1/' <<<"$out")"
}

read -r _ warm_uuid <<<"$(upload "$tmp/warm.bin" "")"
curl -sf -o /dev/null "${auth[@]}" "$url/uploads/$warm_uuid/content" || { echo "the download failed" >&2; exit 1; }

echo "file: $size_mib MiB; slow client: $slow/s; runs: $runs; load: $(uptime | sed 's/.*load average: //')"
declare -A growth=() speed=()
for run in $(seq "$runs"); do
  for case in normal slow; do
    rate=""
    [ "$case" = normal ] || rate=$slow
    echo 5 >"/proc/$vpid/clear_refs"
    before=$(hwm "$vpid")
    read -r secs uuid <<<"$(upload "$tmp/big.bin" "$rate")"
    after=$(hwm "$vpid")
    share=$(echo "($after - $before) * 1024 / $size" | bc -l)
    mibs=$(echo "$size_mib / $secs" | bc -l)
    printf '  run %d %-6s peak growth %7d kB = %.3f of the file, %7.1f MiB/s\n' "$run" "$case" $((after - before)) "$share" "$mibs"
    growth[$case]+="$share "
    speed[$case]+="$mibs "
    curl -sf -o /dev/null -X DELETE "${auth[@]}" "$url/uploads/$uuid" || true
  done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
for case in normal slow; do
  printf '%-6s median peak growth %.3f of the file (%.1f MiB), %.1f MiB/s\n' "$case" "$(median <<<"${growth[$case]}")" \
    "$(echo "$(median <<<"${growth[$case]}") * $size_mib" | bc -l)" "$(median <<<"${speed[$case]}")"
done
echo "load after: $(uptime | sed 's/.*load average: //')"
