# Shared set-up of the Git benchmarks: a generated repository cached under $VOSKARN_BENCH_DIR (default
# /var/tmp/voskarn-bench), voskarn-server on a private PostgreSQL cluster, and git http-backend behind lighttpd
# (CGI) as the anchor (bench/lib/server.sh brings the server side). Sourced by the benchmark scripts, which
# set COMMITS and FILES first; the web page benchmarks use it for the repository and the server alone.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
work=${VOSKARN_BENCH_DIR:-/var/tmp/voskarn-bench}
mkdir -p "$work"
chmod 755 "$work"
source "$root/bench/lib/packages.sh"
need_packages lighttpd
source "$root/bench/lib/server.sh"

# The generated history under $src (default src-COMMITS-FILES.git in $work), made once; a script that wants
# more in its repository sets `src` and defines `extend_history WORKTREE` (called before the final repack).
src=${src:-$work/src-$COMMITS-$FILES.git}
if [ ! -d "$src" ]; then
  echo "generating $COMMITS commits over $FILES files ..."
  git init -q --bare "$src.tmp"
  python3 bench/git/make_repo.py "$COMMITS" "$FILES" | git -C "$src.tmp" fast-import --quiet
  git -C "$src.tmp" symbolic-ref HEAD refs/heads/main
  git -C "$src.tmp" branch base main~200
  if declare -F extend_history >/dev/null; then
    wt=$(mktemp -d)
    git clone -q "$src.tmp" "$wt/w"
    extend_history "$wt/w"
    git -C "$wt/w" push -q origin main
    rm -rf "$wt"
  fi
  git -C "$src.tmp" repack -adq
  mv "$src.tmp" "$src"
fi

# bench_repo SLUG: a public repository of user "bench"; prints the directory its bare repository goes in.
bench_repo() {
  local uuid
  uuid=$(psql -qAt "$db" -c "insert into repo (created_by_id, name, slug)
    select id, '$1', '$1' from user_ where username = 'bench' returning uuid")
  mkdir -p "$tmp/repos/${uuid:0:3}"
  echo "$tmp/repos/${uuid:0:3}/$uuid"
}

# start_backend: git http-backend behind lighttpd, serving $tmp/*.git, pushes allowed; each CGI run appends
# "peak-KiB user-s system-s" of its process tree to $tmp/backend-usage. Sets lport and lpid.
start_backend() {
  cat >"$tmp/backend.cgi" <<CGI
#!/bin/sh
exec /usr/bin/time -f "%M %U %S" -a -o "$tmp/backend-usage" /usr/lib/git-core/git-http-backend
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
server.stream-request-body = 2
server.max-request-size = 4194303
alias.url = ("/git/" => "$tmp/backend.cgi/")
cgi.assign = ("" => "")
setenv.add-environment = ("GIT_PROJECT_ROOT" => "$tmp", "GIT_HTTP_EXPORT_ALL" => "1")
CONF
  lighttpd -D -f "$tmp/lighttpd.conf" &
  lpid=$!
  pids+=("$lpid")
  # Where the machine allows it, lighttpd and every CGI run it starts count their CPU in a cpuacct group of
  # their own, to the nanosecond (the usage lines above are 10 ms steps, as long as a small fetch takes).
  backend_cg=/sys/fs/cgroup/cpuacct/voskarn-bench-$$
  if mkdir -p "$backend_cg" 2>/dev/null && echo "$lpid" >"$backend_cg/tasks" 2>/dev/null; then
    pids+=("cgroup:$backend_cg")
  else
    backend_cg=""
  fi
  sleep 0.5
}

# backend_cpu: CPU seconds lighttpd and its CGI runs have used so far, when they have a group of their own.
backend_cpu() { awk '{printf "%.6f\n", $1 / 1e9}' "$backend_cg/cpuacct.usage"; }

# start_cgit NAME DIR [cgitrc lines...]: cgit (the Debian package) on the bare repository DIR as NAME, its
# cache off, behind lighttpd as CGI at /cgit/NAME. Sets cport.
start_cgit() {
  [ -x /usr/lib/cgit/cgit.cgi ] || { export DEBIAN_FRONTEND=noninteractive; apt-get install -y -qq --no-install-recommends cgit >/dev/null; }
  local name=$1 dir=$2
  shift 2
  { echo "cache-size=0"; echo "virtual-root=/cgit/"; printf '%s\n' "$@"; echo "repo.url=$name"; echo "repo.path=$dir"; } >"$tmp/cgitrc"
  cport=$(bash scripts/free-port.sh)
  cat >"$tmp/cgit-lighttpd.conf" <<CONF
server.modules = ("mod_alias", "mod_cgi", "mod_setenv")
server.document-root = "$tmp"
server.port = $cport
server.bind = "127.0.0.1"
server.errorlog = "$tmp/cgit-lighttpd.err"
alias.url = ("/cgit" => "/usr/lib/cgit/cgit.cgi")
cgi.assign = ("" => "")
setenv.add-environment = ("CGIT_CONFIG" => "$tmp/cgitrc")
CONF
  lighttpd -D -f "$tmp/cgit-lighttpd.conf" &
  pids+=("$!")
  sleep 0.5
}
