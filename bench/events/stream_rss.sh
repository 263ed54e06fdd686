#!/usr/bin/env bash
# What a burst of live streams leaves resident in voskarn-server, burst after burst: one server per build on a
# private cluster, BURSTS bursts (3 by default) of STREAMS streams (10,000) each, each burst ROUNDS events (a
# push, a reply and a repository change in turn, stream_event.sh) fanned out to all of them, then its streams
# closed. SETTLE seconds after each burst closed (8 by default: the trimming thread has walked by then) it
# prints the server's resident size and where it lies (/proc/PID/smaps_rollup's anonymous part, and the
# anonymous mappings of the allocator's arenas, the rest of the anonymous memory and the file-backed pages from
# /proc/PID/smaps); with MALLOC_INFO=1 also the allocator's own account (malloc_info, called through gdb while
# the process stops for a moment): the bytes the arenas hold from the system, those free in them, and the
# thread caches' share is what neither counts. Then the size after each burst against the size after the first
# (the target: the second keeps no more than the first), for each build and as a table.
#
#   bash bench/events/stream_rss.sh [build dir ...]       (STREAMS=10000 BURSTS=3 ROUNDS=3 SETTLE=8)
#
# TRIM_AGAIN=1 calls malloc_trim(0) in the server (through gdb) after each reading and reads again: what a
# trim then would still give back. HEAPS=<file> appends each arena heap's resident KiB by address, a line a
# burst, to see which arenas grow. FILL=<n> publishes n more events before the streams open (1024 fills the
# event channel's ring, so what a burst's events add is no longer part of the growth). The allocator's options
# reach the server through the environment (GLIBC_TUNABLES=glibc.malloc.tcache_count=0 runs it without the
# threads' caches, MALLOC_ARENA_MAX=<n>).
#
# Without build dirs it runs this checkout's build/. The client is always this checkout's bench_event_streams.
# Each run is one server: a build's bursts follow one another in it, and the builds take turns when REPEAT=<n>
# asks for more than one run each.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=("$root/build")
STREAMS=${STREAMS:-10000} BURSTS=${BURSTS:-3} ROUNDS=${ROUNDS:-3} SETTLE=${SETTLE:-8} REPEAT=${REPEAT:-1} FILL=${FILL:-0}
client=$root/build/bench/events/bench_event_streams
if [ ! -x "$client" ]; then
  grep -qsx 'VOSKARN_BUILD_BENCH:BOOL=ON' "$root/build/CMakeCache.txt" || cmake -S "$root" -B "$root/build" -DVOSKARN_BUILD_BENCH=ON >/dev/null
  cmake --build "$root/build" --target bench_event_streams >/dev/null
fi
ulimit -n $(( STREAMS * 4 / 3 + 1024 )) 2>/dev/null || ulimit -n "$(ulimit -Hn)"
out=$(mktemp -d /tmp/voskarn-stream-rss.XXXXXX)

# sizes PID: the resident size and its parts, in KiB: "rss anon arenas other_anon file". An arena's memory is
# the main heap ([heap]) and the anonymous mappings of the other arenas' heaps, each 64 MiB of address space
# aligned to 64 MiB (the allocator reserves them whole and makes what it uses readable); other anonymous
# memory is the threads' stacks, blocks mapped on their own and the libraries' own mappings.
sizes() {
  python3 - "$@" <<'EOF'
import re, sys
pid = sys.argv[1]
anon = next(int(l.split()[1]) for l in open(f'/proc/{pid}/smaps_rollup') if l.startswith('Anonymous:'))
rss = arenas = other = files = 0
kind = None
for line in open(f'/proc/{pid}/smaps'):
    m = re.match(r'([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$', line)
    if m:
        start, end, name = int(m[1], 16), int(m[2], 16), m[3].strip()
        heap = name == '[heap]' or (not name and start % (64 << 20) == 0 and end - start <= 64 << 20)
        kind = 'arenas' if heap else 'files' if name.startswith('/') else 'other'
    elif line.startswith('Rss:'):
        kb = int(line.split()[1])
        rss += kb
        if kind == 'arenas': arenas += kb
        elif kind == 'files': files += kb
        else: other += kb
print(rss, anon, arenas, other, files)
if len(sys.argv) > 2:
    heaps = {}
    for line in open(f'/proc/{pid}/smaps'):
        m = re.match(r'([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$', line)
        if m:
            start, end, name = int(m[1], 16), int(m[2], 16), m[3].strip()
            cur = start if (name == '[heap]' or (not name and start % (64 << 20) == 0 and end - start <= 64 << 20)) else None
        elif line.startswith('Rss:') and cur is not None:
            heaps[cur] = int(line.split()[1])
    print(' '.join(f'{a:x}:{heaps[a]}' for a in sorted(heaps)), file=open(sys.argv[2], 'a'))
EOF
}

# malloc_info PID: the allocator's account of itself, through gdb: "arenas held_from_system_KiB free_KiB".
malloc_account() {
  local xml=$out/malloc-$1-$RANDOM.xml
  gdb -q -p "$1" -batch -ex "call (int)malloc_info(0, (void*)fopen(\"$xml\", \"w\"))" -ex 'call (int)fflush(0)' >/dev/null 2>&1 || true
  [ -s "$xml" ] || { echo "- - -"; return; }
  python3 - "$xml" <<'EOF'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
heaps = root.findall('heap')
held = free = 0
each = []
for h in heaps:
    hh = int(h.find("system[@type='current']").get('size'))
    ff = sum(int(t.get('size')) for t in h.findall('total'))
    held += hh
    free += ff
    each.append(f"{(hh - ff) // 1024}")
print(len(heaps), held // 1024, free // 1024, ' '.join(each))
EOF
}

declare -A after
for run in $(seq "$REPEAT"); do
  for dir in "${builds[@]}"; do
    dir=$(realpath "$dir")
    label=$(basename "$(dirname "$dir")")
    log=$out/$label-$run.txt
    (
      export VOSKARN_BUILD_DIR=$dir VOSKARN_BENCH_NO_BUILD=1
      source "$root/bench/lib/server.sh"
      start_voskarn --sse-timeout 1h --max-connections-per-address $(( STREAMS + 64 )) --max-event-streams-per-user "$STREAMS"
      grep -q Listening "$tmp/voskarn.log" || { echo "the server did not start: $(tail -3 "$tmp/voskarn.log")"; exit 1; }
      make_stream_rounds
      # One event of each kind first: the first of a kind loads what the server keeps from then on.
      for r in 1000 1001 1002; do bash "$root/bench/events/stream_event.sh" "$r"; done
      # The channel keeps the newest events for late streams; filled first, each burst's events take the place
      # of the oldest rather than adding to what it keeps.
      for r in $(seq 1003 $(( 1002 + FILL ))); do bash "$root/bench/events/stream_event.sh" "$r"; done
      sleep 2
      read -r r a h o f <<<"$(sizes "$vpid")"
      echo "before the streams: RSS $((r / 1024)) MiB (anonymous $((a / 1024)), arenas $((h / 1024)), other anonymous $((o / 1024)), files $((f / 1024))); load $(cut -d' ' -f1 /proc/loadavg)"
      for b in $(seq "$BURSTS"); do
        TRIGGER="bash $root/bench/events/stream_event.sh" EVENTS_PER_ROUND=1 PAUSE_US=200 \
          "$client" "$vport" "$token" "$STREAMS" 1 "$ROUNDS" "$vpid" >"$tmp/burst-$b.out" 2>&1 ||
          { echo "burst $b failed: $(grep -E 'refused|stopping|could not' "$tmp/burst-$b.out" | head -1)"; exit 1; }
        peak=$(sed -n 's/^round [0-9]*: .*server RSS \([0-9]*\) MiB.*/\1/p' "$tmp/burst-$b.out" | sort -n | tail -1)
        sleep "$SETTLE"
        read -r r a h o f <<<"$(sizes "$vpid" ${HEAPS:+"$HEAPS"})"
        acct=
        if [ "${MALLOC_INFO:-0}" = 1 ]; then
          read -r n held free each <<<"$(malloc_account "$vpid")"
          acct="; malloc_info: $n arenas hold $((held / 1024)) MiB from the system, $(((held - free) / 1024)) MiB of it in use (KiB in use by arena: $each)"
          read -r r a h o f <<<"$(sizes "$vpid")"
        fi
        if [ "${TRIM_AGAIN:-0}" = 1 ]; then
          gdb -q -p "$vpid" -batch -ex 'call (int)malloc_trim(0)' >/dev/null 2>&1 || true
          read -r r2 _ h2 _ _ <<<"$(sizes "$vpid")"
          acct="$acct; a trim called now leaves RSS $((r2 / 1024)) MiB, arenas $((h2 / 1024))"
        fi
        echo "after burst $b: RSS $((r / 1024)) MiB (anonymous $((a / 1024)), arenas $((h / 1024)), other anonymous $((o / 1024)), files $((f / 1024)))$acct; peak $peak MiB; load $(cut -d' ' -f1 /proc/loadavg)"
        echo "rss $b $r"
      done
    ) >"$log" 2>&1 || true
    echo "== $label, run $run"
    grep -v '^rss ' "$log"
    first=$(awk '$1 == "rss" && $2 == 1 {print $3}' "$log")
    for b in $(seq 2 "$BURSTS"); do
      this=$(awk -v b="$b" '$1 == "rss" && $2 == b {print $3}' "$log")
      [ -n "$first" ] && [ -n "$this" ] || continue
      ratio=$(awk -v a="$first" -v x="$this" 'BEGIN {printf "%.3f", x / a}')
      after[$label|$b]="${after[$label|$b]:-} $ratio"
      echo "burst $b against burst 1: $((this / 1024)) MiB against $((first / 1024)) MiB, ratio $ratio (target <= 1.00)"
    done
  done
done
if [ "$REPEAT" -gt 1 ] || [ ${#builds[@]} -gt 1 ]; then
  echo
  echo "| build | burst | RSS after it / after the first, each run |"
  echo "| --- | --- | --- |"
  for dir in "${builds[@]}"; do
    label=$(basename "$(dirname "$(realpath "$dir")")")
    for b in $(seq 2 "$BURSTS"); do echo "| $label | $b |${after[$label|$b]:-} |"; done
  done
fi
echo "load $(uptime)"
echo "raw output: $out"
