#!/usr/bin/env bash
# Fork benchmarks against voskarn-server on a private PostgreSQL cluster.
#
# copy: forks of one large generated repository (COMMITS=20000 FILES=4000 by default: a pack of about 120 MB),
#   each timed from the fork request until its fork-completed event arrives, beside the anchor `git clone --bare
#   --local` of the same repository. Prints wall time, CPU (the server's own; the git process's) and peak memory
#   (the server's high-water mark growth over the forks; git's peak RSS), and the ratios (goal: within 2x).
# flood: one user with TEAMS teams sends FLOOD fork requests (default 60) of UPSTREAMS medium repositories
#   (the default clone_bench history, copied) at once, while another client reads the small repository
#   "tiny": info/refs and a clone, in a row, until every fork has completed. Prints those reads' median and
#   slowest times (goal: info/refs < 0.5 s, clone < 2 s) and when the last fork completed.
#
#   bash bench/git/fork_bench.sh              (both; RUNS=3 copies)
#   MODE=copy RUNS=5 bash bench/git/fork_bench.sh
#   MODE=flood FLOOD=60 TEAMS=12 UPSTREAMS=5 bash bench/git/fork_bench.sh
#   MODE=flood HIDDEN=yes bash bench/git/fork_bench.sh  (upstreams with a hidden pull head off their branches:
#                                                       every fork is packed by git, not linked)
#
# Generated repositories are cached under $VOSKARN_BENCH_DIR (default /var/tmp/voskarn-bench).
MODE=${MODE:-both} RUNS=${RUNS:-3} FLOOD=${FLOOD:-60} TEAMS=${TEAMS:-12} UPSTREAMS=${UPSTREAMS:-5}
COMMITS=${COMMITS:-20000} FILES=${FILES:-4000}
if [ "$MODE" = flood ]; then COMMITS=3000 FILES=2000; fi
source "$(dirname "$0")/lib.sh"
large=$src
if [ "$MODE" != copy ]; then
  medium=$work/src-3000-2000.git
  if [ ! -d "$medium" ]; then
    echo "generating the medium history ..."
    git init -q --bare "$medium.tmp"
    python3 bench/git/make_repo.py 3000 2000 | git -C "$medium.tmp" fast-import --quiet
    git -C "$medium.tmp" symbolic-ref HEAD refs/heads/main
    git -C "$medium.tmp" repack -adq
    mv "$medium.tmp" "$medium"
  fi
fi

# A second account, "forker", with a token and TEAMS teams it belongs to (made in the store, as the server's
# own tests do not need to: the benchmark measures forks, not sign-ups).
ftoken=forkertoken0123456789abcdef01234
psql -qAt "$db" -c "insert into user_ (username, email, name) values ('forker', 'forker@example.org', 'Forker')" >/dev/null
psql -qAt "$db" -c "insert into api_token (token, name, user_id)
  select encode(sha256('$ftoken'::bytea), 'hex'), 'forker', id from user_ where username = 'forker'" >/dev/null
teams=$(( TEAMS > RUNS ? TEAMS : RUNS ))
for i in $(seq "$teams"); do
  psql -qAt "$db" -c "insert into team (name, slug) values ('Crew $i', 'crew-$i')" >/dev/null
  psql -qAt "$db" -c "insert into team_member (team_id, user_id, role)
    select t.id, u.id, 'member' from team t, user_ u where t.slug = 'crew-$i' and u.username = 'forker'" >/dev/null
done

start_voskarn
api="http://127.0.0.1:$vport/api/v1"
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
slowest() { printf '%s\n' "$@" | sort -g | tail -1; }
# fork UPSTREAM TEAM: asks for a fork into team TEAM.
fork() {
  curl -sf -o /dev/null -X POST -H "authorization: Bearer $ftoken" -H 'content-type: application/json' \
    -d "{\"owner_team_slug\": \"$2\"}" "$api/users/bench/repos/$1/forks" || { echo "fork of $1 into $2 refused" >&2; exit 1; }
}

if [ "$MODE" != flood ]; then
  cp -a "$large" "$(bench_repo big)"
  # The outcome is read from the forker's event stream, so no status polls cost the server anything.
  curl -sN -H "authorization: Bearer $ftoken" "$api/tail-events?scope=self" >"$tmp/events" &
  pids+=("$!")
  for _ in $(seq 200); do grep -q ': ok' "$tmp/events" && break; sleep 0.05; done
  completed() { grep -c '^event: fork-completed' "$tmp/events" || true; }
  vw=() vc=() gw=() gc=() gm=()
  mem0=$(hwm "$vpid")
  for i in $(seq "$RUNS"); do
    c0=$(cpu "$vpid"); t0=$(now)
    fork big "crew-$i"
    until [ "$(completed)" -ge "$i" ]; do
      grep -q '^event: fork-failed' "$tmp/events" && { echo "the fork failed" >&2; exit 1; }
      sleep 0.005
    done
    vw+=("$(echo "$(now) - $t0" | bc)"); vc+=("$(echo "$(cpu "$vpid") - $c0" | bc)")
    rm -rf "$tmp/anchor.git"
    /usr/bin/time -f "%e %U %S %M" -o "$tmp/anchor-usage" git clone -q --bare --local "$large" "$tmp/anchor.git"
    read -r w u_s s_s m <"$tmp/anchor-usage"
    gw+=("$w"); gc+=("$(echo "$u_s + $s_s" | bc)"); gm+=("$m")
  done
  rm -rf "$tmp/anchor.git"
  v_mem=$(( $(hwm "$vpid") - mem0 ))
  v_wall=$(median "${vw[@]}"); g_wall=$(median "${gw[@]}"); v_cpu=$(median "${vc[@]}"); g_cpu=$(median "${gc[@]}"); g_mem=$(slowest "${gm[@]}")
  echo "copy: repository of $COMMITS commits, $FILES files, pack $(du -sh "$large/objects/pack" | cut -f1); median of $RUNS forks; load $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-30s %12s %16s %8s\n' "" voskarn "clone --local" ratio
  printf '%-30s %12.3f %16.3f %8.2f\n' "wall time (s)" "$v_wall" "$g_wall" "$(echo "$v_wall / ($g_wall + 0.001)" | bc -l)"
  printf '%-30s %12.3f %16.3f %8.2f\n' "CPU (s)" "$v_cpu" "$g_cpu" "$(echo "$v_cpu / ($g_cpu + 0.001)" | bc -l)"
  printf '%-30s %12d %16d %8.2f\n' "peak memory (KiB; growth)" "$v_mem" "$g_mem" "$(echo "$v_mem / $g_mem" | bc -l)"
  echo "(a fork's wall time and CPU include its request, its row and events; the outcome is read off the event stream)"
fi

if [ "$MODE" != copy ]; then
  for i in $(seq "$UPSTREAMS"); do
    d=$(bench_repo "mid-$i")
    cp -a "$medium" "$d"
    # HIDDEN=yes: a hidden pull head on a commit no branch holds, so each fork is packed, not linked
    if [ "${HIDDEN:-no}" = yes ]; then
      git -C "$d" update-ref refs/pulls/1/head "$(git -C "$d" -c user.name=B -c user.email=b@example.org commit-tree -p main -m hidden 'main^{tree}')"
    fi
  done
  tiny_dir=$(bench_repo tiny)
  git init -q --bare -b main "$tiny_dir"
  w=$(mktemp -d); git -C "$w" init -q -b main; echo small >"$w/readme.txt"
  git -C "$w" add readme.txt; git -C "$w" -c user.name=B -c user.email=b@example.org commit -qm small
  git -C "$w" push -q "$tiny_dir" main; rm -rf "$w"
  tiny="http://127.0.0.1:$vport/bench/tiny.git"

  t_start=$(now)
  requests=()
  n=0
  while [ "$n" -lt "$FLOOD" ]; do
    for i in $(seq "$UPSTREAMS"); do
      [ "$n" -lt "$FLOOD" ] || break
      team=$(( n / UPSTREAMS % TEAMS + 1 ))
      fork "mid-$i" "crew-$team" &
      requests+=("$!")
      n=$((n + 1))
    done
  done
  for r in "${requests[@]}"; do wait "$r"; done
  made=$(psql -qAt "$db" -c "select count(*) from repo_fork f join user_ u on u.id = f.created_by_id where u.username = 'forker'")
  echo "flood: $made fork requests of $UPSTREAMS repositories ($(du -sh "$medium/objects/pack" | cut -f1) each) into $TEAMS teams sent in $(echo "$(now) - $t_start" | bc) s"
  refs_t=() clone_t=()
  while :; do
    pending=$(psql -qAt "$db" -c "select count(*) from repo_fork where status = 'pending'")
    t0=$(now); curl -s -o /dev/null --interface 127.0.0.2 -m 60 "$tiny/info/refs?service=git-upload-pack"; refs_t+=("$(echo "$(now) - $t0" | bc)")
    rm -rf "$tmp/tiny-clone"; t0=$(now); git clone -q "$tiny" "$tmp/tiny-clone"; clone_t+=("$(echo "$(now) - $t0" | bc)")
    [ "$pending" -gt 0 ] || break
  done
  failed=$(psql -qAt "$db" -c "select count(*) from repo_fork where status <> 'completed'")
  printf 'forks completed after %.1f s (%d not completed); load %s\n' "$(echo "$(now) - $t_start" | bc)" "$failed" "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-28s %8s %8s %8s %8s\n' "another client's reads" count median slowest goal
  printf '%-28s %8d %8.3f %8.3f %8s\n' "info/refs (s)" "${#refs_t[@]}" "$(median "${refs_t[@]}")" "$(slowest "${refs_t[@]}")" "< 0.5"
  printf '%-28s %8d %8.3f %8.3f %8s\n' "clone of a small repo (s)" "${#clone_t[@]}" "$(median "${clone_t[@]}")" "$(slowest "${clone_t[@]}")" "< 2"
  printf 'voskarn-server peak RSS %d KiB\n' "$(hwm "$vpid")"
fi
