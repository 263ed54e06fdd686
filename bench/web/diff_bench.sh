#!/usr/bin/env bash
# History page benchmark: the commit page of a large commit and the comparison of two distant tags, served by
# voskarn-server and by cgit (Debian's package, CGI behind lighttpd, its cache off) from the same generated
# bare repository. Prints the median wall time of one client and the time of 8 clients making RUNS requests
# each, for both servers, and the voskarn/cgit ratios.
#
#   bash bench/web/diff_bench.sh            (COMMITS=3000 FILES=2000 RUNS=5 by default)
#
# The large commit is the repository's first (every file added); the tags are main~(COMMITS-1000) and main.
# The generated repository is shared with bench/git/clone_bench.sh under $VOSKARN_BENCH_DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
COMMITS=${COMMITS:-3000} FILES=${FILES:-2000} RUNS=${RUNS:-5}
work=${VOSKARN_BENCH_DIR:-/var/tmp/voskarn-bench}
mkdir -p "$work"
chmod 755 "$work"
command -v lighttpd >/dev/null || { export DEBIAN_FRONTEND=noninteractive; apt-get install -y -qq lighttpd >/dev/null; }
[ -x /usr/lib/cgit/cgit.cgi ] || { export DEBIAN_FRONTEND=noninteractive; apt-get install -y -qq cgit >/dev/null; }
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
  bash "$root/scripts/pg-cluster.sh" stop "$tmp/pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

repo="$tmp/bench.git"
cp -a "$src" "$repo"
old_tag_at=$((COMMITS - 1000))
git -C "$repo" tag -a -m "old" bench-old "main~$old_tag_at"
git -C "$repo" tag -a -m "new" bench-new main
large=$(git -C "$repo" rev-list --max-parents=0 main)
old_id=$(git -C "$repo" rev-parse "bench-old^{commit}")
new_id=$(git -C "$repo" rev-parse "bench-new^{commit}")

# voskarn-server with the repository as the public repository bench/bench
pgport=$(bash scripts/free-port.sh)
bash scripts/pg-cluster.sh start "$tmp/pg" "$pgport" >/dev/null
db="postgresql://postgres@127.0.0.1:$pgport/voskarn"
bash scripts/migrate-db.sh "$build/bin/voskarn-adm" "$db" >/dev/null
uuid=$(psql -qAt "$db" -c "with u as (insert into user_ (username, email, name) values ('bench', 'bench@example.org', 'Bench') returning id)
  insert into repo (created_by_id, name, slug) select id, 'Bench', 'bench' from u returning uuid")
mkdir -p "$tmp/repos/${uuid:0:3}" "$tmp/uploads"
cp -a "$repo" "$tmp/repos/${uuid:0:3}/$uuid"
vport=$(bash scripts/free-port.sh)
SESSION_KEY=$(head -c 64 /dev/urandom | base64 -w 0) BASE_URL="http://127.0.0.1:$vport/" VOSKARN_LOG=warn \
  "$build/bin/voskarn-server" --listen "127.0.0.1:$vport" --database-url "$db" --repos-dir "$tmp/repos" \
  --uploads-dir "$tmp/uploads" >"$tmp/voskarn.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do grep -q "Listening" "$tmp/voskarn.log" 2>/dev/null && break; sleep 0.1; done

# cgit as CGI behind lighttpd, cache off
cat >"$tmp/cgitrc" <<RC
cache-size=0
virtual-root=/cgit/
enable-http-clone=0
max-stats=0
repo.url=bench
repo.path=$repo
RC
cat >"$tmp/cgit.cgi" <<CGI
#!/bin/sh
CGIT_CONFIG="$tmp/cgitrc" exec /usr/lib/cgit/cgit.cgi
CGI
chmod +x "$tmp/cgit.cgi"
lport=$(bash scripts/free-port.sh)
cat >"$tmp/lighttpd.conf" <<CONF
server.modules = ("mod_alias", "mod_cgi")
server.document-root = "$tmp"
server.port = $lport
server.bind = "127.0.0.1"
server.errorlog = "$tmp/lighttpd.err"
alias.url = ("/cgit/" => "$tmp/cgit.cgi/")
cgi.assign = ("" => "")
CONF
lighttpd -D -f "$tmp/lighttpd.conf" &
pids+=("$!")
sleep 0.5

v="http://127.0.0.1:$vport/bench/bench"
c="http://127.0.0.1:$lport/cgit/bench"
v_commit="$v/commit/$large"
c_commit="$c/commit/?id=$large"
v_compare="$v/compare?source=bench-old&target=bench-new"
c_compare="$c/diff/?id=$new_id&id2=$old_id"
for url in "$v_commit" "$c_commit" "$v_compare" "$c_compare"; do
  code=$(curl -s -o "$tmp/page" -w '%{http_code}' "$url")
  [ "$code" = 200 ] || { echo "GET $url answered $code" >&2; head -c 400 "$tmp/page" >&2; exit 1; }
done

# median wall time of RUNS requests, one after another
median() {
  for _ in $(seq "$RUNS"); do curl -s -o /dev/null -w '%{time_total}\n' "$1"; done | sort -n | sed -n "$(( (RUNS + 1) / 2 ))p"
}
# wall time of 8 clients making RUNS requests each
parallel8() {
  local t0; t0=$(date +%s.%N)
  seq $((8 * RUNS)) | xargs -P 8 -I{} curl -s -o /dev/null "$1"
  echo "$(date +%s.%N) - $t0" | bc
}
row() {  # label, voskarn url, cgit url
  local vm cm vp cp
  vm=$(median "$2"); cm=$(median "$3"); vp=$(parallel8 "$2"); cp=$(parallel8 "$3")
  printf '%-50s %10.3f %10.3f %7.2f\n' "$1, 1 client (s)" "$vm" "$cm" "$(echo "$vm / $cm" | bc -l)"
  printf '%-50s %10.3f %10.3f %7.2f\n' "$1, 8 clients x $RUNS (s)" "$vp" "$cp" "$(echo "$vp / $cp" | bc -l)"
}

files=$(git -C "$repo" ls-tree -r --name-only "$large" | wc -l)
changed=$(git -C "$repo" diff --name-only "$old_id" "$new_id" | wc -l)
echo "repository: $COMMITS commits, $FILES files; commit $large adds $files files;"
echo "tags bench-old (main~$old_tag_at) and bench-new (main): $changed files differ; median of $RUNS runs"
printf '%-50s %10s %10s %7s\n' "" voskarn cgit ratio
row "commit page of the large commit" "$v_commit" "$c_commit"
row "compare of the two tags" "$v_compare" "$c_compare"
