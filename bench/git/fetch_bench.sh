#!/usr/bin/env bash
# Incremental fetch benchmark: a client that is 1 or 100 commits behind main fetches main from
# voskarn-server and from git http-backend behind lighttpd (CGI), holding 3 or ~250 references (every one of
# them sent as a have), and a client holding all of main that fetches one new commit dated before main's
# newest (a rebase or a wrong clock makes such commits). Runs alternate between the two servers; prints median
# wall time, server CPU, requests, objects received and the voskarn/http-backend ratios, and checks each
# voskarn-fetched client with fsck.
#
#   bash bench/git/fetch_bench.sh            (COMMITS=3000 FILES=2000 RUNS=5 REFS=250 by default)
#   REFS=2500 CASES=late bash bench/git/fetch_bench.sh   (only the back-dated commit, with 2,500 references)
#
# CASES picks among "1 100 late" (commits behind, or the back-dated commit).
#
# The served repository is the generated history plus 100 newer commits on main and REFS-3 branches spread
# over the older history, repacked with a reachability bitmap as `git repack -adb` writes it.
COMMITS=${COMMITS:-3000} FILES=${FILES:-2000} RUNS=${RUNS:-5} REFS=${REFS:-250} CASES=${CASES:-1 100 late}
# The back-dated commit's date: by default newer than the generated history below main's newest hundred;
# LATE_DATE=1600000000 dates it before all of it, so a walk ordered by date meets every held commit first.
LATE_DATE=${LATE_DATE:-1668464000}
source "$(dirname "$0")/lib.sh"

# The served history, made once: src, 100 more commits on main, branches b/NNN every 10 commits below
# main~100 (every commit when REFS is too many for that), keep/at-1, keep/at-100 marking where the clients stand
# (removed from the served copies), and `late`: one commit on main dated before main's newest hundred.
gen=$work/fetch2-$COMMITS-$FILES-$REFS.git
[ "$LATE_DATE" = 1668464000 ] || gen=$work/fetch2-$COMMITS-$FILES-$REFS-late$LATE_DATE.git
if [ ! -d "$gen" ]; then
  echo "generating the fetch repository ..."
  git clone -q --bare --no-local "$src" "$gen.tmp"
  git -C "$gen.tmp" branch keep/at-100 main
  python3 - "$FILES" <<'PY' | git -C "$gen.tmp" fast-import --quiet
import sys
nfiles = int(sys.argv[1])
out = sys.stdout
out.write("reset refs/heads/main\nfrom refs/heads/main^0\n\n")
for c in range(100):
    i = (c * 37) % nfiles
    path = "src/mod%02d/sub%d/file%04d.txt" % (i % 40, i % 7, i)
    msg = "newer change %d\n" % c
    body = "".join("newer line %d of change %d\n" % (k, c) for k in range(40))
    out.write("commit refs/heads/main\ncommitter Bench <bench@example.org> %d +0000\n" % (1_700_000_000 + 60 * c))
    out.write("data %d\n%s" % (len(msg), msg))
    out.write("M 100644 inline %s\ndata %d\n%s\n" % (path, len(body.encode()), body))
PY
  git -C "$gen.tmp" branch keep/at-1 main~1
  step=$(( (COMMITS - 1) / (REFS - 3) )); [ "$step" -gt 10 ] && step=10; [ "$step" -lt 1 ] && step=1
  for i in $(seq 0 $((REFS - 4))); do git -C "$gen.tmp" branch "$(printf 'b/%03d' "$i")" "keep/at-100~$((i * step))"; done
  late_tree=$(git -C "$gen.tmp" rev-parse 'main^{tree}')
  late=$(echo "late change" | GIT_AUTHOR_DATE="@$LATE_DATE +0000" GIT_COMMITTER_DATE="@$LATE_DATE +0000" \
    GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.org GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.org \
    git -C "$gen.tmp" commit-tree "$late_tree" -p main)
  git -C "$gen.tmp" branch late "$late"
  git -C "$gen.tmp" repack -adbq
  mv "$gen.tmp" "$gen"
fi

served() {  # DIR: a copy of the served history without the client marks
  cp -a "$gen" "$1"
  git -C "$1" update-ref -d refs/heads/keep/at-1
  git -C "$1" update-ref -d refs/heads/keep/at-100
}
served "$(bench_repo bench)"
start_voskarn
served "$tmp/backend.git"
start_backend

# Client templates: main N commits behind (or all of main for the late commit), plus 2 or REFS-1
# remote-tracking branches.
for n in $CASES; do
  for held in 3 "$REFS"; do
    c="$tmp/client-$n-$held"
    git init -q --bare "$c"
    if [ "$n" = late ]; then specs=("refs/heads/main:refs/remotes/origin/main")
    else specs=("refs/heads/keep/at-$n:refs/remotes/origin/main"); fi
    if [ "$held" = 3 ]; then specs+=("refs/heads/b/000:refs/remotes/origin/b/000" "refs/heads/b/001:refs/remotes/origin/b/001")
    else specs+=("refs/heads/b/*:refs/remotes/origin/b/*"); fi
    git -C "$c" fetch -q --no-tags "$gen" "${specs[@]}"
    git -C "$c" repack -adq
  done
done

objects() {  # objects a repository holds, loose and packed
  git -C "$1" count-objects -v | awk '/^count:|^in-pack:/ {s += $2} END {print s}'
}
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }

v_url="http://127.0.0.1:$vport/bench/bench.git"
b_url="http://127.0.0.1:$lport/git/backend.git"
echo "repository: $COMMITS+100 commits, $FILES files, pack $(du -sh "$gen/objects/pack" | cut -f1); median of $RUNS runs, A B interleaved"
# Requests and haves of one untraced-for-time fetch (the client's own trace of what it sent).
talk() {  # URL REFSPEC: "requests/haves"
  rm -rf "$tmp/t"; cp -a "$tmp/client-$n-$held" "$tmp/t"
  GIT_TRACE_CURL="$tmp/curl.trace" GIT_TRACE_CURL_NO_DATA=1 GIT_TRACE_PACKET="$tmp/packet.trace" \
    git -C "$tmp/t" fetch -q --no-tags "$1" "$2" >/dev/null 2>&1
  echo "$(grep -c 'Send header: POST' "$tmp/curl.trace")/$(grep -c '> have ' "$tmp/packet.trace")"
  rm -f "$tmp/curl.trace" "$tmp/packet.trace"; rm -rf "$tmp/t"
}
printf '%-24s %10s %10s %7s %10s %10s %7s %8s %8s %9s %9s\n' "" "v wall" "b wall" ratio "v cpu" "b cpu" ratio "v objs" "b objs" "v req/hv" "b req/hv"
for n in $CASES; do
  for held in 3 "$REFS"; do
    vt=() bt=() vc=() bc_=() vo=0 bo=0
    refspec=main:refs/remotes/origin/main; [ "$n" = late ] && refspec=late:refs/remotes/origin/late
    for run in $(seq "$RUNS"); do
      for side in v b; do
        rm -rf "$tmp/c"; cp -a "$tmp/client-$n-$held" "$tmp/c"
        before=$(objects "$tmp/c")
        url=$v_url; [ "$side" = b ] && url=$b_url
        : >"$tmp/backend-usage"
        c0=$(cpu "$vpid"); b0=0; [ -n "$backend_cg" ] && b0=$(backend_cpu); t0=$(now)
        git -C "$tmp/c" fetch -q --no-tags "$url" "$refspec" || { echo "fetch from $side failed" >&2; exit 1; }
        t=$(echo "$(now) - $t0" | bc)
        got=$(( $(objects "$tmp/c") - before ))
        if [ "$side" = v ]; then
          vt+=("$t"); vc+=("$(echo "$(cpu "$vpid") - $c0" | bc)"); vo=$got
          if [ "$run" = 1 ]; then
            git -C "$tmp/c" fsck --no-progress >/dev/null 2>&1 || { echo "voskarn-fetched client is not fsck-clean" >&2; exit 1; }
          fi
        else
          if [ -n "$backend_cg" ]; then bc_+=("$(echo "$(backend_cpu) - $b0" | bc)")
          else bc_+=("$(awk '{s += $2 + $3} END {print s + 0}' "$tmp/backend-usage")"); fi
          bt+=("$t"); bo=$got
        fi
      done
    done
    mvt=$(median "${vt[@]}"); mbt=$(median "${bt[@]}"); mvc=$(median "${vc[@]}"); mbc=$(median "${bc_[@]}")
    cr=-; [ "$(echo "$mbc > 0" | bc)" = 1 ] && cr=$(printf %.2f "$(echo "$mvc / $mbc" | bc -l)")
    label="$n new, $held refs held"; [ "$n" = late ] && label="1 back-dated, $held refs"
    printf '%-24s %10.3f %10.3f %7.2f %10.4f %10.4f %7s %8d %8d %9s %9s\n' "$label" "$mvt" "$mbt" \
      "$(echo "$mvt / $mbt" | bc -l)" "$mvc" "$mbc" "$cr" "$vo" "$bo" "$(talk "$v_url" "$refspec")" "$(talk "$b_url" "$refspec")"
  done
done
