#!/usr/bin/env bash
# Clone-and-fetch benchmark: one generated repository served by voskarn-server and by git http-backend
# behind lighttpd (CGI), both cloned and fetched by the same git client, runs alternating. Prints wall times,
# server CPU of a clone, peak server memory and the voskarn/http-backend ratios.
#
#   bash bench/git/clone_bench.sh            (COMMITS=3000 FILES=2000 RUNS=3 REPEAT=20 by default)
#   BITMAP=no bash bench/git/clone_bench.sh  (both servers without the reachability bitmap: the object walk)
#   TAGGED=yes bash bench/git/clone_bench.sh (the history plus annotated tags of a blob and of a tree)
#   PUSHED=1 bash bench/git/clone_bench.sh   (and 10, 100: pushes to a new branch since the repack, see below)
#
# Then REPEAT more clones in a row from voskarn-server: its resident size after the 1st, 2nd, 5th, 10th and
# last of them, and again after IDLE_AFTER seconds without requests (default 30), show whether memory is
# given back between requests; the ratio of the 10th to the 2nd is printed against its target (<= 1.10).
# MALLOC_ARENA_MAX and MALLOC_MMAP_THRESHOLD_ set in the environment reach the server. MEMORY_ONLY=1 runs
# the clones in a row alone (no http-backend, no timed rounds); with REPEAT of 60 or more the anonymous memory after
# the 60th and 150th clone is set against the 30th's:
#
#   MEMORY_ONLY=1 COMMITS=20000 FILES=4000 bash bench/git/clone_bench.sh   (a 120 MB pack)
#   MEMORY_ONLY=1 REPEAT=150 bash bench/git/clone_bench.sh
#
# The generated repository is cached under $VOSKARN_BENCH_DIR (default /var/tmp/voskarn-bench).
COMMITS=${COMMITS:-3000} FILES=${FILES:-2000} RUNS=${RUNS:-3} REPEAT=${REPEAT:-20} IDLE_AFTER=${IDLE_AFTER:-30}
if [ "${MEMORY_ONLY:-0}" = 1 ]; then RUNS=0; fi
if [ "$REPEAT" -lt 10 ]; then REPEAT=10; fi
source "$(dirname "$0")/lib.sh"

# Long histories keep a signing key or a tree of documents under a tag: with TAGGED=yes the served copies hold
# an annotated tag of a blob and one of a tree, repacked with the bitmap (made once, cached beside the history).
if [ "${TAGGED:-no}" = yes ]; then
  tagged=$work/src-$COMMITS-$FILES-tagged.git
  if [ ! -d "$tagged" ]; then
    rm -rf "$tagged.tmp"
    git clone -q --bare --no-local "$src" "$tagged.tmp"
    export GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.org
    key=$(echo "not really a public key" | git -C "$tagged.tmp" hash-object -w --stdin)
    git -C "$tagged.tmp" tag -a key-pub "$key" -m "the signing key"
    git -C "$tagged.tmp" tag -a docs "$(git -C "$tagged.tmp" rev-parse 'main~100^{tree}')" -m "the documents"
    git -C "$tagged.tmp" repack -adbq
    mv "$tagged.tmp" "$tagged"
  fi
  src=$tagged
fi

# A repository that took pushes since its last repack: with PUSHED=N the served copies carry N pushes to a branch
# "pushed" made after the repack (the first changes 500 files, each later one a file), so that the clones want a tip
# the bitmapped pack does not hold (made once, cached beside the history):
#
#   PUSHED=1 bash bench/git/clone_bench.sh; PUSHED=10 ...; PUSHED=100 ...
PUSHED=${PUSHED:-0}
if [ "$PUSHED" -gt 0 ]; then
  pushed=$work/$(basename "$src" .git)-pushed-$PUSHED.git
  if [ ! -d "$pushed" ]; then
    rm -rf "$pushed.tmp"
    cp -a "$src" "$pushed.tmp"
    export GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.org GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.org
    pw=$(mktemp -d)
    git clone -q "$pushed.tmp" "$pw/w"
    git -C "$pw/w" checkout -qb pushed
    git -C "$pw/w" ls-files | sed -n 1,500p >"$pw/files"
    for i in $(seq "$PUSHED"); do
      if [ "$i" = 1 ]; then
        while read -r f; do echo "pushed $i" >>"$pw/w/$f"; done <"$pw/files"
      else
        echo "pushed $i" >>"$pw/w/$(sed -n "$(( (i - 1) % 500 + 1 ))p" "$pw/files")"
      fi
      git -C "$pw/w" commit -qam "push $i"
      git -C "$pw/w" push -q origin pushed
    done
    rm -rf "$pw"
    mv "$pushed.tmp" "$pushed"
  fi
  src=$pushed
fi

# voskarn-server with one public repository owned by user "bench", and the anchor
BITMAP=${BITMAP:-yes}
served() {  # DIR: a copy of the generated repository, without its bitmap when BITMAP=no
  cp -a "$src" "$1"
  if [ "$BITMAP" = no ]; then rm -f "$1"/objects/pack/*.bitmap; fi
}
served "$(bench_repo bench)"
start_voskarn
if [ "$RUNS" -gt 0 ]; then
  served "$tmp/backend.git"
  start_backend
fi

fetch_run() {  # a clone of main~200 fetching the newest 200 commits
  git clone -q --bare --single-branch -b base "file://$src" "$tmp/c" && git -C "$tmp/c" fetch -q "$1" main:main
}
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }

v_url="http://127.0.0.1:$vport/bench/bench.git"
b_url="http://127.0.0.1:${lport:-0}/git/backend.git"
# RUNS rounds, voskarn and http-backend alternating: wall time and server CPU (voskarn-server's own; the
# anchor's CGI process trees as /usr/bin/time reports them) of each clone and fetch.
vc=() bc=() vcc=() bcc=() vf=() bf=()
for _ in $(seq "$RUNS"); do
  rm -rf "$tmp/c"; c0=$(cpu "$vpid"); t0=$(now)
  git clone -q --bare "$v_url" "$tmp/c" || { echo "voskarn clone failed" >&2; exit 1; }
  vc+=("$(echo "$(now) - $t0" | bc)"); vcc+=("$(echo "$(cpu "$vpid") - $c0" | bc)")
  rm -rf "$tmp/c"; : >"$tmp/backend-usage"; t0=$(now)
  git clone -q --bare "$b_url" "$tmp/c" || { echo "http-backend clone failed" >&2; exit 1; }
  bc+=("$(echo "$(now) - $t0" | bc)"); bcc+=("$(awk '{s += $2 + $3} END {print s + 0}' "$tmp/backend-usage")")
done
# peak during the clones: voskarn-server's high-water mark (the process lives on), the anchor's largest
# CGI process tree plus its web server
if [ "$RUNS" -gt 0 ]; then
  v_mem=$(hwm "$vpid")
  b_mem=$(( $(sort -n "$tmp/backend-usage" | tail -1 | cut -d' ' -f1) + $(hwm "$lpid") ))
fi
for _ in $(seq "$RUNS"); do
  rm -rf "$tmp/c"; t0=$(now); fetch_run "$v_url" >/dev/null 2>&1 || { echo "voskarn fetch failed" >&2; exit 1; }
  vf+=("$(echo "$(now) - $t0" | bc)")
  rm -rf "$tmp/c"; t0=$(now); fetch_run "$b_url" >/dev/null 2>&1 || { echo "http-backend fetch failed" >&2; exit 1; }
  bf+=("$(echo "$(now) - $t0" | bc)")
done
echo "voskarn-server RSS before the clones in a row: $(rss "$vpid") KiB; load $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A rss_at anon_at
for i in $(seq "$REPEAT"); do
  rm -rf "$tmp/c"; git clone -q --bare "$v_url" "$tmp/c"
  rss_at[$i]=$(rss "$vpid"); anon_at[$i]=$(awk '/RssAnon/ {print $2}' "/proc/$vpid/status")
  case $i in 1 | 2 | 5 | 10 | 30 | 60 | 150 | "$REPEAT")
    printf 'voskarn-server RSS after clone %d: %d KiB (anonymous %d KiB)\n' "$i" "${rss_at[$i]}" "${anon_at[$i]}" ;;
  esac
done
# Serial clones whose memory keeps growing: anonymous memory at the 60th and 150th clone against the 30th.
if [ "$REPEAT" -ge 60 ]; then
  printf 'anonymous memory after clone 60 against clone 30: %.3f (target <= 1.05)' "$(echo "${anon_at[60]} / ${anon_at[30]}" | bc -l)"
  [ "$REPEAT" -ge 150 ] && printf '; clone 150 against clone 30: %.3f (target <= 1.10)' "$(echo "${anon_at[150]} / ${anon_at[30]}" | bc -l)"
  printf '; load %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
fi
rm -rf "$tmp/c"
sleep "$IDLE_AFTER"
rss_idle=$(rss "$vpid")
printf 'voskarn-server RSS %d s after the last clone: %d KiB\n' "$IDLE_AFTER" "$rss_idle"
printf 'RSS after the 10th clone against after the 2nd: %.3f (target <= 1.10); after %d s idle against the 2nd: %.3f; load %s\n' \
  "$(echo "${rss_at[10]} / ${rss_at[2]}" | bc -l)" "$IDLE_AFTER" "$(echo "$rss_idle / ${rss_at[2]}" | bc -l)" "$(cut -d' ' -f1-3 /proc/loadavg)"
[ "$RUNS" -gt 0 ] || exit 0
v_clone=$(median "${vc[@]}"); b_clone=$(median "${bc[@]}"); v_cpu=$(median "${vcc[@]}"); b_cpu=$(median "${bcc[@]}")
v_fetch=$(median "${vf[@]}"); b_fetch=$(median "${bf[@]}")

bitmap=no; [ "$BITMAP" != no ] && ls "$src"/objects/pack/*.bitmap >/dev/null 2>&1 && bitmap=yes
echo "repository: $COMMITS commits, $FILES files$([ "${TAGGED:-no}" = yes ] && echo ", tags of a blob and a tree")$([ "$PUSHED" -gt 0 ] && echo ", $PUSHED pushes since the repack"), pack $(du -sh "$src/objects/pack" | cut -f1), bitmap $bitmap; median of $RUNS runs, A B interleaved"
printf '%-22s %12s %12s %8s\n' "" voskarn http-backend ratio
printf '%-22s %12.3f %12.3f %8.2f\n' "clone wall time (s)" "$v_clone" "$b_clone" "$(echo "$v_clone / $b_clone" | bc -l)"
printf '%-22s %12.3f %12.3f %8.2f\n' "clone server CPU (s)" "$v_cpu" "$b_cpu" "$(echo "$v_cpu / ($b_cpu + 0.0001)" | bc -l)"
printf '%-22s %12.3f %12.3f %8.2f\n' "fetch wall time (s)" "$v_fetch" "$b_fetch" "$(echo "$v_fetch / $b_fetch" | bc -l)"
printf '%-22s %12d %12d %8.2f\n' "clone peak RSS (KiB)" "$v_mem" "$b_mem" "$(echo "$v_mem / $b_mem" | bc -l)"
printf 'voskarn-server RSS after 1 more clone: %d KiB, after %d: %d KiB (%+.1f%%)\n' "${rss_at[1]}" "$REPEAT" "${rss_at[$REPEAT]}" \
  "$(echo "100 * (${rss_at[$REPEAT]} - ${rss_at[1]}) / ${rss_at[1]}" | bc -l)"
