#!/usr/bin/env bash
# Pushes of many references on several builds side by side, and on the installed `git http-backend` given
# the same bodies (the anchor, labelled "git"): creations of N branches into an empty repository (20, 200,
# 3000 and 20000 by default), and 20000 branches moved or deleted in a repository that holds them loose or
# packed (put there by the local git before the push). Each push is a receive-pack request posted with curl.
# For each push: its wall time (the median of RUNS pushes, the builds and the anchor taking turns), the most
# descriptors the server held meanwhile (sampled from /proc/<pid>/fd; "-" for the anchor, whose work is done
# by a child per request), or "failed" when the push was refused or a reference was not reported moved. One
# voskarn-server per build on one durable PostgreSQL cluster of the script's own; the anchor is
# `git http-backend` run as a CGI program per request by a small Python server. The server's descriptor
# limit is the shell's (`ulimit -n`). The machine's load is printed beside each push and under the table,
# with the first build's speed against each other build and the anchor (the other's time over the first's:
# under 0.95 the first is slower), and the first build's time over the anchor's (the target's measure).
#
# Besides, a repository of N references read or pushed one reference: its v0 advertisement (aN, a GET of
# info/refs) and v2 ls-refs (vN), and a push creating one new branch (oN), with the N branches loose (as
# listed), packed (apN, vpN, opN) or loose and nested as pulls leave them (anN, vnN, onN: refs/pulls/<i>/head).
#
#   bash bench/git/many_refs_bench.sh
#   BUILDS="current=$PWD/build main=/work/main/build" (the default)
#   SHAPES="c20 c200 c3000 c20000 m20000 mp20000 d20000 dp20000" RUNS=3 ANCHOR=1 (0: no git http-backend)
#   SHAPES="a20000 ap20000 v20000 vp20000 o20000 op20000 on20000" (the reads and one-reference pushes)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
runs=${RUNS:-3}
shapes=${SHAPES:-c20 c200 c3000 c20000 m20000 mp20000 d20000 dp20000}
builds=${BUILDS:-"current=$root/build main=/work/main/build"}
anchor=${ANCHOR:-1}

tmp=$(mktemp -d /tmp/voskarn-many-refs.XXXXXX)
chmod 755 "$tmp"
declare -A port pid dbu
labels=()
source "$root/bench/lib/children.sh"
cleanup() {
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
token=benchtoken0123456789abcdef012345

for entry in $builds; do
  label=${entry%%=*} dir=${entry#*=}
  [ -x "$dir/bin/voskarn-server" ] || fail "no voskarn-server in $dir/bin"
  labels+=("$label")
  dbu[$label]="$cluster/voskarn_$label"
  bash scripts/migrate-db.sh "$dir/bin/voskarn-adm" "${dbu[$label]}" >/dev/null
  psql -qAt "${dbu[$label]}" -c "insert into user_ (username, email, name) values ('bench', 'bench@example.org', 'Bench')" \
    -c "insert into api_token (token, name, user_id) select encode(sha256('$token'::bytea), 'hex'), 'bench', id from user_ where username = 'bench'" \
    >/dev/null
  mkdir -p "$tmp/$label/repos" "$tmp/$label/uploads"
  port[$label]=$(bash scripts/free-port.sh)
  SESSION_KEY=$(head -c 64 /dev/urandom | base64 -w 0) BASE_URL="http://127.0.0.1:${port[$label]}/" \
    "$dir/bin/voskarn-server" --listen "127.0.0.1:${port[$label]}" --database-url "${dbu[$label]}" \
    --repos-dir "$tmp/$label/repos" --uploads-dir "$tmp/$label/uploads" >"$tmp/$label.log" 2>&1 &
  pid[$label]=$!
  for _ in $(seq 300); do grep -q "Listening" "$tmp/$label.log" 2>/dev/null && break; sleep 0.1; done
  grep -q "Listening" "$tmp/$label.log" || fail "the server of $label did not start: $(tail -5 "$tmp/$label.log")"
done

if [ "$anchor" = 1 ]; then
  labels+=(git)
  mkdir -p "$tmp/git/repos"
  cat >"$tmp/cgi.py" <<'PY'
# Runs `git http-backend` for each request, as a web server runs a CGI program.
import http.server, os, subprocess, sys
root = sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        self.do_POST("GET")
    def do_POST(self, method="POST"):
        n = int(self.headers.get("content-length", "0"))
        body = self.rfile.read(n)
        path, _, query = self.path.partition("?")
        env = dict(os.environ, GIT_PROJECT_ROOT=root, GIT_HTTP_EXPORT_ALL="1", PATH_INFO=path, QUERY_STRING=query,
                   REQUEST_METHOD=method, CONTENT_TYPE=self.headers.get("content-type", ""), CONTENT_LENGTH=str(n),
                   GIT_PROTOCOL=self.headers.get("git-protocol", ""),
                   REMOTE_USER="bench", REMOTE_ADDR="127.0.0.1", GATEWAY_INTERFACE="CGI/1.1", SERVER_PROTOCOL="HTTP/1.1")
        out = subprocess.run(["git", "http-backend"], input=body, env=env, stdout=subprocess.PIPE).stdout
        crlf, lf = out.find(b"\r\n\r\n"), out.find(b"\n\n")
        if crlf >= 0 and (lf < 0 or crlf < lf):
            head, rest = out[:crlf], out[crlf + 4:]
        else:
            head, rest = out[:lf], out[lf + 2:]
        status, headers = 200, []
        for line in head.splitlines():
            key, _, value = line.partition(b":")
            if key.strip().lower() == b"status":
                status = int(value.split()[0])
            elif key.strip():
                headers.append((key.strip().decode(), value.strip().decode()))
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("content-length", str(len(rest)))
        self.end_headers()
        self.wfile.write(rest)
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
PY
  port[git]=$(bash scripts/free-port.sh)
  python3 "$tmp/cgi.py" "${port[git]}" "$tmp/git/repos" >"$tmp/git.log" 2>&1 &
  pid[git]=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:${port[git]}/" && break; sleep 0.1; done
fi

# The history: a line of 301 commits; branch b<i> at commit i mod 300 ("old"), or at i mod 300 + 1 ("new",
# a fast-forward of old), main at the last.
src=$tmp/src
git init -q -b main "$src"
for i in $(seq 301); do
  echo "$i" >"$src/f.txt"
  git -C "$src" add f.txt
  git -C "$src" -c user.name=b -c user.email=b@example.org commit -q -m "c$i"
done
mapfile -t line < <(git -C "$src" rev-list --reverse main)
zero=0000000000000000000000000000000000000000
# The request bodies, written once: the command list (report-status asked), then the pack of the whole line
# for creations, an empty one for moves; deletions send no pack. The bodies go to
# the server as they are, so that a push's time is the server's: the git client's own matching of 20000
# refspecs takes minutes.
git -C "$src" pack-objects --revs --stdout -q <<<main >"$tmp/line.pack"
# Moves send the empty pack a client sends when the server holds every object (git's receive-pack wants one).
git -C "$src" pack-objects --stdout -q </dev/null >"$tmp/empty.pack"
cat >"$tmp/body.py" <<'PY'
import sys
out = open(sys.argv[1], "wb")
for n, cmd in enumerate(sys.stdin.buffer.read().splitlines()):
    payload = cmd + (b"\0report-status" if n == 0 else b"") + b"\n"
    out.write(b"%04x" % (len(payload) + 4) + payload)
out.write(b"0000")
if len(sys.argv) > 2:
    out.write(open(sys.argv[2], "rb").read())
PY
body() { python3 "$tmp/body.py" "$@"; }  # OUT [PACK] < "old new name" lines
for shape in $shapes; do
  n=${shape//[!0-9]/}
  case $shape in
    c*) for i in $(seq "$n"); do echo "$zero ${line[$(( i % 300 ))]} refs/heads/b$i"; done | body "$tmp/$shape.body" "$tmp/line.pack" ;;
    m*) for i in $(seq "$n"); do echo "${line[$(( i % 300 ))]} ${line[$(( i % 300 + 1 ))]} refs/heads/b$i"; done | body "$tmp/$shape.body" "$tmp/empty.pack" ;;
    d*) for i in $(seq "$n"); do echo "${line[$(( i % 300 ))]} $zero refs/heads/b$i"; done | body "$tmp/$shape.body" ;;
    o*) echo "$zero ${line[300]} refs/heads/one" | body "$tmp/$shape.body" "$tmp/empty.pack" ;;
    a* | v*) ;;
    *) fail "unknown shape $shape" ;;
  esac
done
# old N [nested]: the repository a shape of N references starts from, made once: main, and b<i> at their old
# commits (nested: refs/pulls/<i>/head, as pulls leave them), put there by git. Prints its directory.
old() {
  local d=$tmp/old-$1${2:+-nested}
  if [ ! -d "$d" ]; then
    git clone -q --bare "$src" "$d"
    for i in $(seq "$1"); do
      if [ -n "${2:-}" ]; then echo "update refs/pulls/$i/head ${line[$(( i % 300 ))]}"; else echo "update refs/heads/b$i ${line[$(( i % 300 ))]}"; fi
    done | git -C "$d" update-ref --stdin
  fi
  echo "$d"
}
# The v2 ls-refs request a client sends for a fetch of everything.
printf '0014command=ls-refs\n0015agent=git/2.39.5\n0001000csymrefs\n0009peel\n0000' >"$tmp/ls-refs.body"

# Samples the descriptors of process $1 until the file $2 appears; prints the most seen.
sampler() {
  python3 - "$1" "$2" <<'PY'
import os, sys
pid, stop = sys.argv[1], sys.argv[2]
peak = 0
while True:
    done = os.path.exists(stop)
    try:
        peak = max(peak, len(os.listdir(f"/proc/{pid}/fd")))
    except OSError:
        break
    if done:
        break
print(peak)
PY
}

made=0
# push LABEL SHAPE: a fresh repository of user bench, prepared as the shape says, then the shape's body
# posted; leaves the wall time (or "failed(...)") in $took and the descriptors' peak in $fds.
push() {
  local label=$1 shape=$2 slug uuid dir t0 n=${2//[!0-9]/} status oks
  made=$((made + 1))
  slug="p$made"
  local url
  if [ "$label" = git ]; then
    dir=$tmp/git/repos/$slug.git
    url="http://127.0.0.1:${port[git]}/$slug.git/git-receive-pack"
  else
    uuid=$(psql -qAt "${dbu[$label]}" -c "insert into repo (created_by_id, name, slug) select id, '$slug', '$slug' from user_ where username = 'bench' returning uuid")
    dir=$tmp/$label/repos/${uuid:0:3}/$uuid
    url="http://127.0.0.1:${port[$label]}/bench/$slug.git/git-receive-pack"
  fi
  mkdir -p "$(dirname "$dir")"
  git init -q --bare -b main "$dir"
  if [[ $shape == ?n* ]]; then
    git -C "$dir" fetch -q "$(old "$n" nested)" 'refs/heads/*:refs/heads/*' 'refs/pulls/*:refs/pulls/*'
  elif [[ $shape != c* ]]; then
    git -C "$dir" fetch -q "$(old "$n")" 'refs/heads/*:refs/heads/*'
    [[ $shape != ?p* ]] || git -C "$dir" pack-refs --all
  fi
  rm -f "$tmp/stop"
  sampler "${pid[$label]}" "$tmp/stop" >"$tmp/fds" &
  local spid=$!
  t0=$(date +%s.%N)
  case $shape in
    a*) status=$(curl -s -o "$tmp/answer" -w '%{http_code}' -u "bench:$token" "${url%/git-receive-pack}/info/refs?service=git-upload-pack") ;;
    v*) status=$(curl -s -o "$tmp/answer" -w '%{http_code}' -u "bench:$token" -H 'git-protocol: version=2' \
      -H 'content-type: application/x-git-upload-pack-request' --data-binary "@$tmp/ls-refs.body" "${url%/git-receive-pack}/git-upload-pack") ;;
    *) status=$(curl -s -o "$tmp/answer" -w '%{http_code}' -u "bench:$token" -H 'content-type: application/x-git-receive-pack-request' \
      --data-binary "@$tmp/$shape.body" "$url") ;;
  esac
  took=$(echo "$(date +%s.%N) - $t0" | bc)
  touch "$tmp/stop"
  wait "$spid"
  fds=$(cat "$tmp/fds")
  [ "$label" != git ] || fds=-
  case $shape in
    a* | v*) oks=$(grep -aoE 'refs/(heads/b|pulls/)[0-9]+' "$tmp/answer" | grep -c . || true)
      [[ $shape != ?n* ]] || oks=$n  # pull heads are not advertised
      ;;
    o*) oks=$(grep -ao 'ok refs/heads/' "$tmp/answer" | grep -c . || true); [ "$oks" != 1 ] || oks=$n ;;
    *) oks=$(grep -ao 'ok refs/heads/' "$tmp/answer" | grep -c . || true) ;;
  esac
  if [ "$status" != 200 ]; then took="failed(HTTP$status)"
  elif [ "$oks" != "$n" ]; then took="failed($oks-of-$n)"; fi
  rm -rf "$dir"
}

declare -A times peaks
for shape in $shapes; do
  for run in $(seq "$runs"); do
    for label in "${labels[@]}"; do
      push "$label" "$shape"
      times[$label|$shape]="${times[$label|$shape]:-} $took"
      if [ "$fds" = - ]; then peaks[$label|$shape]=-
      elif [ "${peaks[$label|$shape]:-0}" -ge "$fds" ]; then :
      else peaks[$label|$shape]=$fds; fi
      echo "$label $shape run $run: $took s, peak $fds descriptors (load $(cut -d' ' -f1-3 /proc/loadavg))"
    done
  done
done

median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
first=${labels[0]}
echo
echo "load: $(uptime); descriptor limit $(ulimit -Sn) soft, $(ulimit -Hn) hard"
head="| push |"
sep="| --- |"
for label in "${labels[@]}"; do head+=" $label time (s) | $label peak fds |"; sep+=" --- | --- |"; done
for label in "${labels[@]:1}"; do head+=" $first speed / $label |"; sep+=" --- |"; done
[ "$anchor" != 1 ] || { head+=" $first time / git |"; sep+=" --- |"; }
echo "$head"
echo "$sep"
for shape in $shapes; do
  line="| $shape |"
  declare -A med
  for label in "${labels[@]}"; do
    # shellcheck disable=SC2086
    if [[ ${times[$label|$shape]} == *failed* ]]; then med[$label]=$(printf '%s\n' ${times[$label|$shape]} | grep failed | head -1)
    else med[$label]=$(median ${times[$label|$shape]}); fi
    line+=" ${med[$label]} | ${peaks[$label|$shape]} |"
  done
  for label in "${labels[@]:1}"; do
    if [[ ${med[$label]} == failed* || ${med[$first]} == failed* ]]; then line+=" - |"
    else line+=" $(printf '%.2f' "$(echo "${med[$label]} / ${med[$first]}" | bc -l)") |"; fi
  done
  if [ "$anchor" = 1 ]; then
    if [[ ${med[git]} == failed* || ${med[$first]} == failed* ]]; then line+=" - |"
    else line+=" $(printf '%.2f' "$(echo "${med[$first]} / ${med[git]}" | bc -l)") |"; fi
  fi
  unset med
  echo "$line"
done
