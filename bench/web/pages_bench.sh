#!/usr/bin/env bash
# Repository page benchmark: one generated repository served by voskarn-server and by cgit (the Debian
# package, behind lighttpd as CGI, its cache off, syntax highlighting through its own filter), the same pages
# asked for by wrk with 1 and 8 concurrent clients, side by side in one run.
#
#   bash bench/web/pages_bench.sh          (COMMITS=3000 FILES=2000 SECONDS_PER_CASE=10 by default)
#
# Each case runs for SECONDS_PER_CASE seconds; CASES="history archive" (words of the page names) picks some.
# Pages: the tree of the root, the root in the file explorer (with each entry's newest commit), the blob page
# of a large source file with highlighting, the history page and a tar.gz archive of main. The generated
# repository is cached under $VOSKARN_BENCH_DIR (default /var/tmp/voskarn-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
COMMITS=${COMMITS:-3000} FILES=${FILES:-2000} SECONDS_PER_CASE=${SECONDS_PER_CASE:-10}
work=${VOSKARN_BENCH_DIR:-/var/tmp/voskarn-bench}
mkdir -p "$work"
chmod 755 "$work"
export DEBIAN_FRONTEND=noninteractive
command -v lighttpd >/dev/null || apt-get install -y -qq lighttpd >/dev/null
[ -x /usr/lib/cgit/cgit.cgi ] || apt-get install -y -qq --no-install-recommends cgit >/dev/null
command -v wrk >/dev/null || apt-get install -y -qq wrk >/dev/null
python3 -c "import pygments" 2>/dev/null || apt-get install -y -qq python3-pygments >/dev/null
bash scripts/build.sh >/dev/null
build=${VOSKARN_BUILD_DIR:-$root/build}

# The generated history, plus one large C++ source file (our own sources) for the highlighted blob page.
src="$work/web-$COMMITS-$FILES.git"
if [ ! -d "$src" ]; then
  echo "generating $COMMITS commits over $FILES files ..."
  git init -q --bare "$src.tmp"
  python3 bench/git/make_repo.py "$COMMITS" "$FILES" | git -C "$src.tmp" fast-import --quiet
  git -C "$src.tmp" symbolic-ref HEAD refs/heads/main
  wt=$(mktemp -d)
  git clone -q "$src.tmp" "$wt/w"
  head -c 120000 < <(cat src/web/repo/*.cpp src/web/repo/explorer/*.cpp src/git/utils/*.cpp) > "$wt/w/big.cpp"
  git -C "$wt/w" add big.cpp
  git -C "$wt/w" -c user.name=Bench -c user.email=bench@example.org commit -qm "Add a large source file"
  git -C "$wt/w" push -q origin main
  rm -rf "$wt"
  git -C "$src.tmp" repack -adq
  mv "$src.tmp" "$src"
fi

tmp=$(mktemp -d /tmp/voskarn-webbench.XXXXXX)
chmod 755 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bash "$root/scripts/pg-cluster.sh" stop "$tmp/pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# voskarn-server with one public repository "big" owned by user "bench"
pgport=$(bash scripts/free-port.sh)
bash scripts/pg-cluster.sh start "$tmp/pg" "$pgport" >/dev/null
db="postgresql://postgres@127.0.0.1:$pgport/voskarn"
bash scripts/migrate-db.sh "$build/bin/voskarn-adm" "$db" >/dev/null
uuid=$(psql -qAt "$db" -c "with u as (insert into user_ (username, email, name) values ('bench', 'bench@example.org', 'Bench') returning id)
  insert into repo (created_by_id, name, slug) select id, 'Big', 'big' from u returning uuid")
mkdir -p "$tmp/repos/${uuid:0:3}" "$tmp/uploads"
cp -a "$src" "$tmp/repos/${uuid:0:3}/$uuid"
vport=$(bash scripts/free-port.sh)
SESSION_KEY=$(head -c 64 /dev/urandom | base64 -w 0) VOSKARN_LOG=warn \
  "$build/bin/voskarn-server" --listen "127.0.0.1:$vport" --base-url "http://127.0.0.1:$vport/" --database-url "$db" \
  --repos-dir "$tmp/repos" --uploads-dir "$tmp/uploads" --database-max-connections 8 >"$tmp/voskarn.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do grep -q "Listening" "$tmp/voskarn.log" 2>/dev/null && break; sleep 0.1; done

# cgit on the same bare repository, cache off, behind lighttpd as CGI
mkdir -p "$tmp/cgit"
cp -a "$src" "$tmp/cgit/big.git"
cat >"$tmp/cgitrc" <<RC
cache-size=0
virtual-root=/cgit/
snapshots=tar.gz zip
source-filter=/usr/lib/cgit/filters/syntax-highlighting.py
repo.url=big
repo.path=$tmp/cgit/big.git
RC
lport=$(bash scripts/free-port.sh)
cat >"$tmp/lighttpd.conf" <<CONF
server.modules = ("mod_alias", "mod_cgi", "mod_setenv")
server.document-root = "$tmp"
server.port = $lport
server.bind = "127.0.0.1"
server.errorlog = "$tmp/lighttpd.err"
alias.url = ("/cgit" => "/usr/lib/cgit/cgit.cgi")
cgi.assign = ("" => "")
setenv.add-environment = ("CGIT_CONFIG" => "$tmp/cgitrc")
CONF
lighttpd -D -f "$tmp/lighttpd.conf" &
pids+=("$!")
sleep 0.5

v="http://127.0.0.1:$vport/bench/big"
c="http://127.0.0.1:$lport/cgit/big"
# name | voskarn URL | cgit URL
cases=(
  "tree of the root|$v/branches/main|$c/tree/"
  "explorer root|$v/files|$c/tree/"
  "highlighted blob|$v/files?path=big.cpp|$c/tree/big.cpp"
  "history|$v/files/history|$c/log/"
  "archive tar.gz|$v/archive/big-main.tar.gz|$c/snapshot/big-main.tar.gz"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r _ vu cu <<<"$entry"
  for u in "$vu" "$cu"; do
    code=$(curl -s -o /dev/null -w '%{http_code}' "$u")
    [ "$code" = 200 ] || { echo "not 200 ($code): $u" >&2; exit 1; }
  done
done

# Median latency (ms) and requests per second of one wrk run; WRK_RAW=1 shows wrk's own report too.
measure() {  # clients url
  local out
  out=$(wrk -t "$1" -c "$1" -d "${SECONDS_PER_CASE}s" --timeout 120s --latency "$2")
  [ "${WRK_RAW:-0}" = 1 ] && echo "$out" >&2
  local rps lat
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  lat=$(awk '$1 == "50%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /m$/) {sub(/m/,"",v); v*=60000} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v; exit}' <<<"$out")
  echo "${lat:-0} ${rps:-0}"
}

echo "repository: $COMMITS commits, $FILES files, pack $(du -sh "$src/objects/pack" | cut -f1); $SECONDS_PER_CASE s per case"
printf '%-20s %7s %14s %14s %14s %14s %7s\n' page clients "voskarn p50 ms" "voskarn req/s" "cgit p50 ms" "cgit req/s" ratio
for entry in "${cases[@]}"; do
  IFS='|' read -r name vu cu <<<"$entry"
  if [ -n "${CASES:-}" ]; then
    keep=0
    for w in $CASES; do [[ "$name" == *"$w"* ]] && keep=1; done
    [ "$keep" = 1 ] || continue
  fi
  for clients in 1 8; do
    read -r vl vr <<<"$(measure "$clients" "$vu")"
    read -r cl cr <<<"$(measure "$clients" "$cu")"
    ratio=n/a
    if [ "$(echo "$cl > 0" | bc -l)" = 1 ]; then ratio=$(printf '%.2f' "$(echo "$vl / $cl" | bc -l)"); fi
    printf '%-20s %7d %14.2f %14.1f %14.2f %14.1f %7s\n' "$name" "$clients" "$vl" "$vr" "$cl" "$cr" "$ratio"
  done
done
echo "ratio: voskarn median latency / cgit median latency (below 1: voskarn is faster)"
