#!/usr/bin/env bash
# Crowded clones: CLIENTS clients from ADDRESSES addresses (through --trusted-proxies and x-forwarded-for) clone
# a large repository (the generated history of COMMITS commits over FILES files) from voskarn-server at once, or
# fetch every reference of it into an empty repository, and SMALL_AFTER seconds later another client clones a
# small repository. Prints the small clone's wall time and answer, its ratio to the 2 s goal, and how many of the
# large clones completed and the slowest of them. The server runs with its default gate of pack jobs. The kind
# "shuffled" sends each client's fetch of every reference as one upload-pack request of its own, the wants of
# every reference listed in an order of that client's (and the first of them twice): answers that want the same
# objects share one pack however they list them.
#
#   bash bench/git/crowded_clones_bench.sh   (COMMITS=20000 FILES=4000 ROUNDS="16/4 32/8" KINDS="clone everything shuffled" SMALL_AFTER=1)
#
# VOSKARN_BENCH_NO_BUILD=1 VOSKARN_BUILD_DIR=<an older build> runs that build instead, to compare.
COMMITS=${COMMITS:-20000} FILES=${FILES:-4000} ROUNDS=${ROUNDS:-16/4 32/8} KINDS=${KINDS:-clone everything shuffled}
SMALL_AFTER=${SMALL_AFTER:-1}
GOAL=2
source "$(dirname "$0")/lib.sh"

big=$(bench_repo big)
cp -a "$src" "$big"
# Branches enough for the wants of a fetch of every reference to come in many orders.
git -C "$big" rev-list --max-count=200 main | awk '{ print "create refs/heads/line-" NR " " $1 }' | git -C "$big" update-ref --stdin
small=$(bench_repo small)
git init -q --bare -b main "$small"
git -C "$small" fast-import --quiet <<'STREAM'
commit refs/heads/main
committer Ann <ann@example.com> 1700000000 +0000
data 6
Start
M 100644 inline README.md
data 6
small

STREAM
start_voskarn --trusted-proxies 127.0.0.1
base="http://127.0.0.1:$vport/bench"
echo "large repository: $COMMITS commits over $FILES files, pack $(du -sh "$big/objects/pack" | cut -f1); $(nproc) processors"
echo "load before: $(uptime | sed 's/.*load average: //')"
printf '%-10s %-11s %8s %6s %7s %9s %10s\n' clients kind "small s" answer "x goal" completed "slowest s"

now() { date +%s.%N; }
for round in $ROUNDS; do
  clients=${round%/*} addresses=${round#*/}
  for kind in $KINDS; do
    rm -rf "$tmp/crowd" && mkdir -p "$tmp/crowd"
    if [ "$kind" = shuffled ]; then
      git ls-remote "$base/big.git" | awk '$2 != "HEAD" { print $1 }' >"$tmp/crowd/wants"
      for i in $(seq 0 $((clients - 1))); do
        python3 - "$tmp/crowd/wants" "$i" >"$tmp/crowd/body$i" <<'PY'
import random, sys
wants = open(sys.argv[1]).read().split()
random.Random(int(sys.argv[2])).shuffle(wants)
wants.append(wants[0])
out = []
for n, w in enumerate(wants):
    line = "want " + w + (" side-band-64k ofs-delta" if n == 0 else "") + "\n"
    out.append("%04x%s" % (len(line) + 4, line))
sys.stdout.write("".join(out) + "0000" + "0009done\n")
PY
      done
    fi
    crowd=()
    for i in $(seq 0 $((clients - 1))); do
      (
        header="X-Forwarded-For: 127.0.0.$((2 + i % addresses))"
        dest="$tmp/crowd/c$i.git"
        start=$(now) status=0
        if [ "$kind" = clone ]; then
          git -c http.extraHeader="$header" clone -q --bare "$base/big.git" "$dest" 2>"$tmp/crowd/err$i" || status=$?
        elif [ "$kind" = shuffled ]; then
          code=$(curl -s -o "$tmp/crowd/pack$i" -w '%{http_code}' -H "$header" -H 'Content-Type: application/x-git-upload-pack-request' \
            --data-binary @"$tmp/crowd/body$i" "$base/big.git/git-upload-pack") || status=$?
          [ "$code" = 200 ] && head -c 4096 "$tmp/crowd/pack$i" | grep -qa PACK || status=1
        else
          git init -q --bare "$dest"
          git -c http.extraHeader="$header" -C "$dest" fetch -q "$base/big.git" '+refs/*:refs/*' 2>"$tmp/crowd/err$i" || status=$?
        fi
        echo "$status $(echo "$(now) - $start" | bc)" >"$tmp/crowd/done$i"
      ) &
      crowd+=("$!")
    done
    sleep "$SMALL_AFTER"
    start=$(now)
    answer=ok
    git clone -q "$base/small.git" "$tmp/crowd/small" 2>"$tmp/crowd/small-err" ||
      answer=$(grep -o 'error: [0-9][0-9][0-9]\|HTTP [0-9][0-9][0-9]' "$tmp/crowd/small-err" | head -1 | tr ' ' _)
    small_s=$(echo "$(now) - $start" | bc)
    [ -n "$answer" ] || answer=failed
    for p in "${crowd[@]}"; do wait "$p" || true; done
    completed=0 slowest=0
    for i in $(seq 0 $((clients - 1))); do
      read -r status secs <"$tmp/crowd/done$i"
      if [ "$kind" = shuffled ]; then
        [ "$status" = 0 ] && completed=$((completed + 1))
      else
        [ "$status" = 0 ] && [ "$(git -C "$tmp/crowd/c$i.git" rev-parse refs/heads/main 2>/dev/null)" = "$(git -C "$big" rev-parse refs/heads/main)" ] &&
          completed=$((completed + 1))
      fi
      slowest=$(echo "if ($secs > $slowest) $secs else $slowest" | bc)
    done
    printf '%-10s %-11s %8.2f %6s %7.2f %9s %10.1f\n' "$clients/$addresses" "$kind" "$small_s" "$answer" "$(echo "$small_s / $GOAL" | bc -l)" \
      "$completed/$clients" "$slowest"
  done
done
rm -rf "$tmp/crowd"
echo "load after: $(uptime | sed 's/.*load average: //')"
