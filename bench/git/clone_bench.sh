#!/usr/bin/env bash
# Clone-and-fetch benchmark: one generated repository served by voskarn-server and by git http-backend
# behind lighttpd (CGI), both cloned and fetched by the same git client. Prints wall times, peak server
# memory and the voskarn/http-backend ratios.
#
#   bash bench/git/clone_bench.sh            (COMMITS=3000 FILES=2000 RUNS=3 by default)
#
# The generated repository is cached under $VOSKARN_BENCH_DIR (default /var/tmp/voskarn-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
COMMITS=${COMMITS:-3000} FILES=${FILES:-2000} RUNS=${RUNS:-3}
work=${VOSKARN_BENCH_DIR:-/var/tmp/voskarn-bench}
mkdir -p "$work"
chmod 755 "$work"
command -v lighttpd >/dev/null || { export DEBIAN_FRONTEND=noninteractive; apt-get install -y -qq lighttpd >/dev/null; }
bash scripts/build.sh >/dev/null
build=${VOSKARN_BUILD_DIR:-$root/build}

src="$work/src-$COMMITS-$FILES.git"
if [ ! -d "$src" ]; then
  echo "generating $COMMITS commits over $FILES files ..."
  git init -q --bare "$src.tmp"
  python3 bench/git/make_repo.py "$COMMITS" "$FILES" | git -C "$src.tmp" fast-import --quiet
  git -C "$src.tmp" repack -adq
  git -C "$src.tmp" symbolic-ref HEAD refs/heads/main
  git -C "$src.tmp" branch base main~200
  mv "$src.tmp" "$src"
fi

tmp=$(mktemp -d /tmp/voskarn-bench.XXXXXX)
chmod 755 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bash "$root/scripts/pg-cluster.sh" stop "$tmp/pg" || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# voskarn-server with one public repository owned by user "bench"
pgport=$(bash scripts/free-port.sh)
bash scripts/pg-cluster.sh start "$tmp/pg" "$pgport"
db="postgresql://postgres@127.0.0.1:$pgport/voskarn"
bash scripts/migrate-db.sh "$build/bin/voskarn-adm" "$db" >/dev/null
uuid=$(psql -qAt "$db" -c "with u as (insert into user_ (username, email, name) values ('bench', 'bench@example.org', 'Bench') returning id)
  insert into repo (created_by_id, name, slug) select id, 'Bench', 'bench' from u returning uuid")
mkdir -p "$tmp/repos/${uuid:0:3}" "$tmp/uploads"
cp -a "$src" "$tmp/repos/${uuid:0:3}/$uuid"
vport=$(bash scripts/free-port.sh)
SESSION_KEY=$(head -c 64 /dev/urandom | base64 -w 0) BASE_URL="http://127.0.0.1:$vport/" \
  "$build/bin/voskarn-server" --listen "127.0.0.1:$vport" --database-url "$db" --repos-dir "$tmp/repos" \
  --uploads-dir "$tmp/uploads" >"$tmp/voskarn.log" 2>&1 &
vpid=$!
pids+=("$vpid")
for _ in $(seq 100); do grep -q "Listening" "$tmp/voskarn.log" 2>/dev/null && break; sleep 0.1; done

# git http-backend behind lighttpd; each CGI run records the peak RSS of its process tree
cp -a "$src" "$tmp/backend.git"
cat >"$tmp/backend.cgi" <<CGI
#!/bin/sh
exec /usr/bin/time -f %M -a -o "$tmp/backend-rss" /usr/lib/git-core/git-http-backend
CGI
chmod +x "$tmp/backend.cgi"
lport=$(bash scripts/free-port.sh)
cat >"$tmp/lighttpd.conf" <<CONF
server.modules = ("mod_alias", "mod_cgi", "mod_setenv")
server.document-root = "$tmp"
server.port = $lport
server.bind = "127.0.0.1"
server.errorlog = "$tmp/lighttpd.err"
server.stream-response-body = 2
alias.url = ("/git/" => "$tmp/backend.cgi/")
cgi.assign = ("" => "")
setenv.add-environment = ("GIT_PROJECT_ROOT" => "$tmp", "GIT_HTTP_EXPORT_ALL" => "1")
CONF
lighttpd -D -f "$tmp/lighttpd.conf" &
lpid=$!
pids+=("$lpid")
sleep 0.5

now() { date +%s.%N; }
# median of RUNS wall times of a command
timed() {
  local ts=()
  for _ in $(seq "$RUNS"); do
    rm -rf "$tmp/c"
    local t0; t0=$(now)
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    ts+=("$(echo "$(now) - $t0" | bc)")
  done
  printf '%s\n' "${ts[@]}" | sort -n | sed -n "$(( (RUNS + 1) / 2 ))p"
}
fetch_run() {  # a clone of main~200 fetching the newest 200 commits
  git clone -q --bare --single-branch -b base "file://$src" "$tmp/c" && git -C "$tmp/c" fetch -q "$1" main:main
}
hwm() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

v_url="http://127.0.0.1:$vport/bench/bench.git"
b_url="http://127.0.0.1:$lport/git/backend.git"
v_clone=$(timed git clone -q --bare "$v_url" "$tmp/c")
v_fetch=$(timed fetch_run "$v_url")
v_mem=$(hwm "$vpid")
b_clone=$(timed git clone -q --bare "$b_url" "$tmp/c")
b_fetch=$(timed fetch_run "$b_url")
b_mem=$(( $(sort -n "$tmp/backend-rss" | tail -1) + $(hwm "$lpid") ))

echo "repository: $COMMITS commits, $FILES files, pack $(du -sh "$src/objects/pack" | cut -f1); median of $RUNS runs"
printf '%-22s %12s %12s %8s\n' "" voskarn http-backend ratio
printf '%-22s %12.3f %12.3f %8.2f\n' "clone wall time (s)" "$v_clone" "$b_clone" "$(echo "$v_clone / $b_clone" | bc -l)"
printf '%-22s %12.3f %12.3f %8.2f\n' "fetch wall time (s)" "$v_fetch" "$b_fetch" "$(echo "$v_fetch / $b_fetch" | bc -l)"
printf '%-22s %12d %12d %8.2f\n' "peak server RSS (KiB)" "$v_mem" "$b_mem" "$(echo "$v_mem / $b_mem" | bc -l)"
