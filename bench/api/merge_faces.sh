#!/usr/bin/env bash
# A pull's merge on every face (REST, MCP, the pull page's form), on several builds side by side: one
# voskarn-server per build, all on one cluster (a database of its own per build), each seeded alike with a
# repository a face whose pulls each bring one commit of their own into main (every merge moves the branch: the
# first fast-forwards, the rest make merge commits). Per face and build: the statements the database logged for
# one merge (BEGIN and COMMIT counted; the fewest of three merges, as a background job of the server may add its
# own), and the time a merge takes as its client sees it, the median over MERGES merges a round, ROUNDS rounds,
# the builds taking turns merge by merge so that the machine's load moves all of them alike. The load is
# printed beside every figure. Prints a markdown table at the end; TABLE=FILE writes it there as well.
#
#   bash bench/api/merge_faces.sh
#   BUILDS="anchor=/work/wt/base95e/build previous=/work/wt/base377/build current=$PWD/build" (the default)
#   ROUNDS=3 MERGES=20 FACES="rest mcp page"
#   SHOW_STATEMENTS=1   (prints the first line of each statement a counted merge sent)
#   KEEP_LOGS=DIR   (where the log of a server that is gone is kept, /tmp/voskarn-bench-logs by default: the
#                    benchmark ends, naming the server and the kept log, instead of removing it with its folder)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
rounds=${ROUNDS:-3}
merges=${MERGES:-20}
faces=${FACES:-rest mcp page}
source "$root/bench/lib/packages.sh"
need_packages curl
[ -n "${VOSKARN_BENCH_NO_BUILD:-}" ] || bash scripts/build.sh >/dev/null
builds=${BUILDS:-"anchor=/work/wt/base95e/build previous=/work/wt/base377/build current=$root/build"}

tmp=$(mktemp -d /tmp/voskarn-merge-faces.XXXXXX)
chmod 755 "$tmp"
declare -A port pid dbu cookie csrf
source "$root/bench/lib/children.sh"
source "$root/bench/lib/server_logs.sh"
cleanup() {
  # A server that is gone keeps its log (bench/lib/server_logs.sh) before the folder holding it goes.
  for l in "${!pid[@]}"; do keep_gone_log "$l" "${pid[$l]}" "$tmp/$l.log" || true; done
  kill_own_children "${pid[@]}"
  sleep 0.2
  bash "$root/scripts/pg-cluster.sh" stop "$tmp/pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "$*" >&2; exit 1; }

pgport=$(bash scripts/free-port.sh)
bash scripts/pg-cluster.sh start "$tmp/pg" "$pgport" >/dev/null
cluster="postgresql://postgres@127.0.0.1:$pgport"
# Every logged statement names its database, so that a build's count is its own.
psql -qAt "$cluster/postgres" -c "alter system set log_line_prefix = '%m [%p] db=%d '" -c "select pg_reload_conf()" >/dev/null
token=mergetoken0123456789abcdef012345
# Pulls a face merges over the whole run: the counted merges and every round's.
per_face=$((3 + rounds * merges))
form_token() { sed -n 's/.*name="csrf_token" value="\([^"]*\)".*/\1/p' | head -1; }

labels=()
for pair in $builds; do
  label=${pair%%=*} dir=${pair#*=}
  [ -x "$dir/bin/voskarn-server" ] || fail "no server in $dir"
  labels+=("$label")
  psql -qAt "$cluster/postgres" -c "create database voskarn_$label" >/dev/null
  db="$cluster/voskarn_$label"
  dbu[$label]=$db
  bash scripts/migrate-db.sh "$dir/bin/voskarn-adm" "$db" >/dev/null
  mkdir -p "$tmp/$label/repos" "$tmp/$label/uploads"
  p=$(bash scripts/free-port.sh)
  port[$label]=$p
  SESSION_KEY=$(head -c 64 /dev/urandom | base64 -w 0) BASE_URL="http://127.0.0.1:$p/" \
    "$dir/bin/voskarn-server" --listen "127.0.0.1:$p" --database-url "$db" --repos-dir "$tmp/$label/repos" \
    --uploads-dir "$tmp/$label/uploads" >"$tmp/$label.log" 2>&1 &
  pid[$label]=$!
  for _ in $(seq 300); do grep -q "Listening" "$tmp/$label.log" 2>/dev/null && break; sleep 0.1; done
  grep -q "Listening" "$tmp/$label.log" || fail "the server of $label did not start: $(tail -5 "$tmp/$label.log")"
  base="http://127.0.0.1:$p"
  # The merging user signs up through the form (the page face's session) and gets a token (REST and MCP).
  jar="$tmp/$label/cookies"
  c=$(curl -s -c "$jar" -b "$jar" "$base/signup" | form_token)
  curl -s -o /dev/null -c "$jar" -b "$jar" --data-urlencode "csrf_token=$c" --data-urlencode "username=merger" \
    --data-urlencode "name=Merger" --data-urlencode "email=merger@example.org" --data-urlencode "password=merger password" "$base/signup"
  grep -q $'\tsession\t' "$jar" || fail "no session after signing up on $label"
  csrf[$label]=$(curl -s -c "$jar" -b "$jar" "$base/profile" | form_token)
  cookie[$label]=$(awk -F'\t' 'NF >= 7 {printf "%s%s=%s", n++ ? "; " : "", $6, $7}' "$jar")
  psql -qAt "$db" -c "insert into api_token (token, name, user_id)
    select encode(sha256('$token'::bytea), 'hex'), 'bench', id from user_ where username = 'merger'" >/dev/null
  api() {  # method, path, body
    curl -sf -o /dev/null -X "$1" -H "authorization: Bearer $token" -H 'content-type: application/json' -d "$3" "$base$2" ||
      fail "set-up $1 $2 failed on $label"
  }
  # A repository a face, with a branch a pull: one commit of its own on main's first commit.
  for face in $faces; do
    before=$(find "$tmp/$label/repos" -mindepth 2 -maxdepth 2 -type d | sort)
    api POST /api/v1/users/merger/repos "{\"name\": \"m-$face\", \"slug\": \"m-$face\", \"visibility\": \"public\", \"default_branch\": \"main\"}"
    bare=$(comm -13 <(echo "$before") <(find "$tmp/$label/repos" -mindepth 2 -maxdepth 2 -type d | sort))
    [ -d "$bare" ] || fail "no directory for m-$face on $label"
    work="$tmp/$label/work-$face"
    git init -q -b main "$work"
    git -C "$work" -c user.name=M -c user.email=m@example.org commit -q --allow-empty -m Start
    first=$(git -C "$work" rev-parse HEAD)
    for k in $(seq "$per_face"); do
      echo "create refs/heads/s$k $(git -C "$work" -c user.name=M -c user.email=m@example.org commit-tree "$first^{tree}" -p "$first" -m "Change $k")"
    done | git -C "$work" update-ref --stdin
    git -C "$work" push -q "$bare" 'refs/heads/*:refs/heads/*'
    for k in $(seq "$per_face"); do
      api POST "/api/v1/users/merger/repos/m-$face/pulls" \
        "{\"title\": \"P$k\", \"source_repo\": \"merger/m-$face\", \"source_ref\": \"s$k\", \"target_ref\": \"main\"}"
    done
  done
  psql -qAt "$db" -c "analyze" >/dev/null
done

declare -A next_pull
merge_one() {  # label, face: merges the face's next pull; prints the seconds it took
  local label=$1 face=$2 n out st base
  n=$((${next_pull[$label|$face]:-0} + 1))
  next_pull[$label|$face]=$n
  base="http://127.0.0.1:${port[$label]}"
  case $face in
    rest)
      out=$(curl -s -o "$tmp/answer" -w '%{http_code} %{time_total}' -X POST -H "authorization: Bearer $token" \
        -H 'content-type: application/json' -d '{}' "$base/api/v1/users/merger/repos/m-rest/pulls/$n/merge") ;;
    mcp)
      out=$(curl -s -o "$tmp/answer" -w '%{http_code} %{time_total}' -X POST -H "authorization: Bearer $token" \
        -H 'content-type: application/json' \
        -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"merge_pull\",\"arguments\":{\"repo\":\"merger/m-mcp\",\"pull_number\":$n}}}" \
        "$base/api/v1/mcp") ;;
    page)
      out=$(curl -s -o "$tmp/answer" -w '%{http_code} %{time_total}' -X POST -H "cookie: ${cookie[$label]}" \
        -H 'content-type: application/x-www-form-urlencoded' --data-urlencode "csrf_token=${csrf[$label]}" \
        "$base/merger/m-page/pulls/$n/merge") ;;
  esac
  read -r st secs <<<"$out"
  case $face in
    rest) [ "$st" = 200 ] ;;
    mcp) [ "$st" = 200 ] && ! grep -q '"isError":true' "$tmp/answer" ;;
    page) [ "$st" = 303 ] ;;
  esac || fail "$face merge $n on $label: answer $st: $(head -c 300 "$tmp/answer")"
  # A refused page merge comes back 303 too: the pull must be merged. (This check's statement is left out of
  # the counts.)
  [ "$(psql -qAt "${dbu[$label]}" -c "/* the benchmark's check */ select p.status from repo_pull p
      join repo r on r.id = p.target_repo_id where r.slug = 'm-$face' and p.number = $n")" = merged ] || fail "$face merge $n on $label left the pull unmerged"
  echo "$secs"
}

load() { cut -d' ' -f1 /proc/loadavg; }
declare -A stm stm_load
for face in $faces; do
  for label in "${labels[@]}"; do
    psql -qAt "${dbu[$label]}" -c "alter system set log_statement = 'all'" -c "select pg_reload_conf()" >/dev/null
    sleep 0.3
    s=
    for _ in 1 2 3; do
      mark=$(wc -l <"$tmp/pg/server.log")
      merge_one "$label" "$face" >/dev/null
      sleep 0.3
      tail -n +"$((mark + 1))" "$tmp/pg/server.log" | grep " db=voskarn_$label " | grep -E 'LOG:  (statement|execute)' |
        grep -v "the benchmark's check" >"$tmp/logged" || true
      m=$(grep -c . "$tmp/logged" || true)
      if [ -z "$s" ] || [ "$m" -lt "$s" ]; then
        s=$m
        cp "$tmp/logged" "$tmp/fewest"
      fi
    done
    psql -qAt "${dbu[$label]}" -c "alter system reset log_statement" -c "select pg_reload_conf()" >/dev/null
    stm[$face|$label]=$s stm_load[$face|$label]=$(load)
    echo "statements: $face $label $s (load ${stm_load[$face|$label]})"
    if [ -n "${SHOW_STATEMENTS:-}" ]; then
      sed -E 's/^.* (statement|execute [^:]*): /  /' "$tmp/fewest" | cut -c1-160
    fi
  done
done

median() { sort -g | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
declare -A ms ms_load
nl=${#labels[@]}
for face in $faces; do
  for r in $(seq "$rounds"); do
    for label in "${labels[@]}"; do : >"$tmp/times-$label"; done
    l0=$(load)
    for i in $(seq "$merges"); do
      for j in $(seq 0 $((nl - 1))); do
        label=${labels[$(((j + i + r) % nl))]}
        merge_one "$label" "$face" >>"$tmp/times-$label"
      done
    done
    l1=$(load)
    ms_load[$face|$r]="$l0-$l1"
    for label in "${labels[@]}"; do
      ms[$face|$label|$r]=$(awk '{print $1 * 1000}' "$tmp/times-$label" | median)
      printf 'time: %-4s round %s %-10s %8.1f ms (load %s)\n' "$face" "$r" "$label" "${ms[$face|$label|$r]}" "${ms_load[$face|$r]}"
    done
  done
done

# The build compared with each of the others: "current" when one is labelled so, else the last.
subject=${labels[$((nl - 1))]}
for l in "${labels[@]}"; do [ "$l" = current ] && subject=current; done
table() {
  local head="| face |" rule="|---|" l
  for l in "${labels[@]}"; do head+=" $l statements (load) |"; rule+="---:|"; done
  for l in "${labels[@]}"; do head+=" $l ms a merge |"; rule+="---:|"; done
  for l in "${labels[@]}"; do [ "$l" = "$subject" ] || { head+=" $subject speed over $l, median (min-max) |"; rule+="---|"; }; done
  head+=" load over the timed rounds |"
  rule+="---|"
  echo "$head"
  echo "$rule"
  for face in $faces; do
    local line="| $face |" loads="" ratios med lo hi
    for l in "${labels[@]}"; do line+=" ${stm[$face|$l]} (${stm_load[$face|$l]}) |"; done
    for l in "${labels[@]}"; do
      line+=" $(for r in $(seq "$rounds"); do echo "${ms[$face|$l|$r]}"; done | median | xargs printf '%.1f') |"
    done
    # The other build's time over the subject's, round by round: over 1, the subject merges faster.
    for l in "${labels[@]}"; do
      [ "$l" = "$subject" ] && continue
      ratios=$(for r in $(seq "$rounds"); do echo "${ms[$face|$l|$r]} / ${ms[$face|$subject|$r]}" | bc -l; done)
      med=$(median <<<"$ratios") lo=$(sort -g <<<"$ratios" | head -1) hi=$(sort -g <<<"$ratios" | tail -1)
      line+=" $(awk -v m="$med" -v a="$lo" -v b="$hi" 'BEGIN {printf "%s%.2f (%.2f-%.2f)", m < 0.95 ? "< " : "", m, a, b}') |"
    done
    for r in $(seq "$rounds"); do loads+="${loads:+, }${ms_load[$face|$r]}"; done
    echo "$line $loads |"
  done
  echo
  echo "$merges merges a round, $rounds rounds; a speed is the other build's time over $subject's (over 1: $subject is faster); \"<\": under 0.95."
}
echo
table | tee "${TABLE:-/dev/null}"
