#!/usr/bin/env bash
# Probe of the reference store read while it is repacked: beside a loop of `git update-ref` (references only
# ever added) and `git pack-refs --all` (or `voskarn-adm repack-repos --mode gc`, MODE=gc) on one repository,
# v0 and v2 advertisements of voskarn-server (and git's own `upload-pack --advertise-refs` on the same
# directory, the anchor) and pushes that move existing names, delete them and create them again. Every reference that existed
# before a read began must be in it, and every push must be answered "ok" for each of its commands.
# Prints the misses and failures of each kind, the load beside them, and exits 1 when any read missed a
# reference or any push failed. Loopback only; bounded by READS reads (and PUSHES pushes) and by SECONDS.
#
#   bash bench/git/ref_store_probe.sh
#   VOSKARN_BUILD_DIR=/work/base-c/build VOSKARN_BENCH_NO_BUILD=1 bash bench/git/ref_store_probe.sh   (a base build)
#   READS=400 PUSHES=200 SECONDS_LIMIT=180 REFS=2000 ADD=100 MODE=pack-refs|gc
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
reads=${READS:-400} pushes=${PUSHES:-200} limit=${SECONDS_LIMIT:-180} refs=${REFS:-2000} mode=${MODE:-pack-refs}
add=${ADD:-100}  # new references a round of the churn
source "$root/bench/lib/server.sh"
start_voskarn
grep -q "Listening" "$tmp/voskarn.log" || { echo "voskarn-server did not start" >&2; tail -20 "$tmp/voskarn.log" >&2; exit 1; }

uuid=$(psql -qAt "$db" -c "insert into repo (created_by_id, name, slug) select id, 'probe', 'probe' from user_ where username = 'bench' returning uuid")
dir=$tmp/repos/${uuid:0:3}/$uuid
mkdir -p "$(dirname "$dir")"
git init -q --bare -b main "$dir"
w=$tmp/work
git init -q -b main "$w"
for i in 1 2; do git -C "$w" -c user.name=p -c user.email=p@example.org commit -q --allow-empty -m "c$i"; done
a=$(git -C "$w" rev-parse HEAD~1) b=$(git -C "$w" rev-parse HEAD)
git -C "$w" push -q "$dir" main
# The names that exist: flat and nested branches, tags; the pushes' own names apart.
{
  for i in $(seq "$refs"); do echo "create refs/heads/b$i $a"; done
  for i in $(seq $((refs / 4))); do echo "create refs/heads/p/$i/head $a"; echo "create refs/tags/t$i $a"; done
  for j in $(seq 0 9); do echo "create refs/heads/m$j $a"; echo "create refs/heads/x$j $a"; done
} | git -C "$dir" update-ref --stdin
git -C "$dir" for-each-ref --format='%(refname)' | grep -E '^refs/(heads|tags)/' | grep -vE '^refs/heads/[mx][0-9]$' | sort >"$tmp/existing"
git -C "$dir" pack-objects --stdout -q </dev/null >"$tmp/empty.pack"
deadline=$(( $(date +%s) + limit ))
: >"$tmp/added"

# The store's churn: new references, a few hundred existing ones moved (so that they are loose files again,
# flat and nested), a repack, again, until told to stop. No reference is ever removed.
(
  n=0 c=0
  while [ ! -e "$tmp/stop" ] && [ "$(date +%s)" -lt "$deadline" ]; do
    c=$((c + 1))
    if [ $((c % 2)) = 0 ]; then to=$a; else to=$b; fi
    {
      for i in $(seq $((c * 300 % refs + 1)) $((c * 300 % refs + 300))); do [ "$i" -gt "$refs" ] || echo "update refs/heads/b$i $to"; done
      for i in $(seq $((c * 75 % (refs / 4) + 1)) $((c * 75 % (refs / 4) + 75))); do [ "$i" -gt $((refs / 4)) ] || echo "update refs/heads/p/$i/head $to"; done
    } | git -C "$dir" update-ref --stdin 2>/dev/null || true
    # Known to exist only once update-ref is done.
    if for i in $(seq $((n + 1)) $((n + add))); do
      if [ $((i % 2)) = 0 ]; then echo "create refs/heads/add$i $a"; else echo "create refs/heads/new/$i/head $a"; fi
    done | git -C "$dir" update-ref --stdin 2>/dev/null; then
      for i in $(seq $((n + 1)) $((n + add))); do if [ $((i % 2)) = 0 ]; then echo "refs/heads/add$i"; else echo "refs/heads/new/$i/head"; fi; done >>"$tmp/added"
    fi
    n=$((n + add))
    if [ "$mode" = gc ]; then
      "$build/bin/voskarn-adm" repack-repos --mode gc --repos-dir "$tmp/repos" --lock-file "$tmp/repack.lock" "$uuid" >/dev/null 2>&1 || true
    else
      git -C "$dir" pack-refs --all 2>/dev/null || true
    fi
  done
) &
churn=$!
pids+=("$churn")

url="http://bench:$token@127.0.0.1:$vport/bench/probe.git"
# reader KIND COUNT: COUNT reads of one kind, each against the names that existed before it began; leaves
# "reads misses most-missed" in $tmp/reads-KIND.
reader() {
  local kind=$1 count=$2 done=0 misses=0 most=0 m k
  while [ "$done" -lt "$count" ] && [ ! -e "$tmp/stop" ] && [ "$(date +%s)" -lt "$deadline" ]; do
    k=$(wc -l <"$tmp/added")
    case $kind in
      v0) curl -s "$url/info/refs?service=git-upload-pack" >"$tmp/listing-$kind" ;;
      v2) git -c protocol.version=2 ls-remote "$url" >"$tmp/listing-$kind" 2>/dev/null || : >"$tmp/listing-$kind" ;;
      git) git upload-pack --advertise-refs "$dir" >"$tmp/listing-$kind" 2>/dev/null || : >"$tmp/listing-$kind" ;;
    esac
    m=$({ head -n "$k" "$tmp/added"; cat "$tmp/existing"; } | sort -u |
      comm -23 - <(grep -aoE 'refs/(heads|tags)/[^ ^]+' "$tmp/listing-$kind" | sort -u) | wc -l)
    done=$((done + 1))
    if [ "$m" -gt 0 ]; then misses=$((misses + 1)); [ "$m" -le "$most" ] || most=$m; fi
  done
  echo "$done $misses $most" >"$tmp/reads-$kind"
}
for kind in v0 v2 git; do
  reader "$kind" $((reads / 3)) &
  pids+=("$!")
done

# The pushes, meanwhile: m<j> moved to the other commit, x<j> deleted where it stands or created again where
# it stood (j of ten: each was written loose by the push before and packed since, or not yet).
push_fail=0 push_500=0 push_ng=0 push_done=0 zero=0000000000000000000000000000000000000000
declare -A m_at x_there
for j in $(seq 0 9); do m_at[$j]=$a x_there[$j]=1; done
while [ "$push_done" -lt "$pushes" ] && [ "$(date +%s)" -lt "$deadline" ]; do
  push_done=$((push_done + 1))
  j=$((push_done % 10))
  if [ "${m_at[$j]}" = "$a" ]; then m_from=$a m_to=$b; else m_from=$b m_to=$a; fi
  if [ "${x_there[$j]}" = 1 ]; then x_from=$a x_to=$zero; else x_from=$zero x_to=$a; fi
  printf '%s %s refs/heads/m%s\n%s %s refs/heads/x%s\n' "$m_from" "$m_to" "$j" "$x_from" "$x_to" "$j" |
    python3 -c '
import sys
out = sys.stdout.buffer
for n, cmd in enumerate(sys.stdin.buffer.read().splitlines()):
    payload = cmd + (b"\0report-status" if n == 0 else b"") + b"\n"
    out.write(b"%04x" % (len(payload) + 4) + payload)
out.write(b"0000")
out.write(open(sys.argv[1], "rb").read())' "$tmp/empty.pack" >"$tmp/push.body"
  status=$(curl -s -o "$tmp/answer" -w '%{http_code}' -u "bench:$token" -H 'content-type: application/x-git-receive-pack-request' \
    --data-binary "@$tmp/push.body" "http://127.0.0.1:$vport/bench/probe.git/git-receive-pack")
  oks=$(grep -ao 'ok refs/heads/' "$tmp/answer" | grep -c . || true)
  # What the repository holds now, whatever the answer.
  m_at[$j]=$(git -C "$dir" rev-parse "refs/heads/m$j")
  if git -C "$dir" rev-parse -q --verify "refs/heads/x$j" >/dev/null; then x_there[$j]=1; else x_there[$j]=0; fi
  if [ "$status" != 200 ]; then push_fail=$((push_fail + 1)); push_500=$((push_500 + 1))
  elif [ "$oks" != 2 ]; then push_fail=$((push_fail + 1)); push_ng=$((push_ng + 1)); grep -ao 'ng refs/heads/.*' "$tmp/answer" | head -1 >&2 || true
  fi
done
# The readers end by their count or the deadline.
for _ in $(seq $((limit * 2 + 60))); do
  [ -e "$tmp/reads-v0" ] && [ -e "$tmp/reads-v2" ] && [ -e "$tmp/reads-git" ] && break
  sleep 0.5
done
touch "$tmp/stop"
wait "$churn" 2>/dev/null || true
added=$(wc -l <"$tmp/added")
echo "build: $build; mode $mode; $refs flat + $((refs / 4)) nested branches + $((refs / 4)) tags, $added added meanwhile"
declare -A misses
for kind in v0 v2 git; do
  read -r n m most <"$tmp/reads-$kind"
  misses[$kind]=$m
  label=$kind; [ "$kind" != git ] || label="git upload-pack (anchor)"
  echo "$label: $m of $n reads missed references (at most $most in one)"
done
echo "pushes: $push_fail of $push_done failed ($push_500 answered non-200, $push_ng with a command refused)"
echo "load: $(uptime)"
[ "${misses[v0]}" = 0 ] && [ "${misses[v2]}" = 0 ] && [ "$push_fail" = 0 ]
