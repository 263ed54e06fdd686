#!/usr/bin/env bash
# Fails when a folder under src/ includes a folder above it, when a library links one above it (or the
# libraries link in a cycle), when a face writes other than through an operation, and when a face compares
# a refusal's code or text. The layers, lowest first; a folder may include and link its own layer and any
# layer listed before it. A nested folder listed
# on its own is a layer of its own, with a library of its own; the rest of its parent folder stays
# in the parent's layer. The tree to look at is the repository, or the folder given as $1.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$scripts/.." && pwd)
if [ $# -gt 0 ]; then root=$(cd "$1" && pwd); fi
cd "$root/src"

layers=(
  base          # values, text, URLs, time: no knowledge of the system
  runtime       # the I/O threads, the blocking pool, spawn
  pg            # the PostgreSQL client
  tmpl          # the template engine
  highlight     # syntax highlighting of source text
  core          # pure rules: validation, paging values, paths, the access decision
  state         # the process's shared state record, handed to every operation
  db            # the stores
  repo_access   # repository access loaded from the stores
  files         # upload bytes on disk
  events        # event records, rendering, publishing
  skills        # a skill's scope and events: values only
  git           # Git storage, protocol and merges
  http          # the HTTP frame
  limits        # rate limits: rules, counters and subjects (the faces read the requests)
  ops           # one operation per action, for every face: nothing in it reads a request
  face          # what every face shares: the request's state, paging, shared views, the event stream
  git_http      # the Git smart HTTP routes
  api           # the REST face
  mcp           # the MCP face
  web           # the web face
  server        # the server program's assembly
  adm           # the administration program
)

# Folders that may reach only the layers named here, however high they sit.
# An entry may also name one file: runtime and highlight log through base's header-only log statements and
# reach nothing else of base.
declare -A only=(
  [base]=""
  [runtime]="base/log.hpp"
  [pg]="base"
  [tmpl]="base"
  [highlight]="base/log.hpp"
  # Pure rules: values in, values out; nothing of threads, connections or the state.
  [core]="base"
  [http]="base runtime"
  # Git is handed the stores' row types (the repository and pull records) and reaches no connection: see below.
  [git]="base runtime core db"
  # The limiter reads no request: the faces read what it counts (`face/rate_limit_request.hpp`).
  [limits]="base runtime pg core state db"
  # The operations know nothing of HTTP: no request, no face, no extractor.
  [ops]="base runtime pg core state db repo_access files events skills git limits"
  # No face reaches another face: what they share lives in face, ops and below.
  [api]="base runtime pg tmpl highlight core state db repo_access files events skills git http limits ops face"
  [mcp]="base runtime pg tmpl highlight core state db repo_access files events skills git http limits ops face"
  [web]="base runtime pg tmpl highlight core state db repo_access files events skills git http limits ops face"
  [git_http]="base runtime pg core state db repo_access files events skills git http limits ops face"
  # The administration program works on the database and the repositories on disk, never through a face or
  # an operation: the server's state is not there.
  [adm]="base runtime pg core db events git"
)

status=0
for dir in */; do
  dir=${dir%/}
  if [[ " ${layers[*]} " != *" $dir "* ]]; then
    echo "src/$dir: folder missing from the layer list in scripts/check-layers.sh"
    status=1
  fi
done

restricted=""
for l in "${!only[@]}"; do restricted+="$l=${only[$l]};"; done

# One line per include: <file>:<line>:<text>.
find . -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' \) | sed 's#^\./##' | sort |
  xargs grep -HE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' |
  awk -v layers="${layers[*]}" -v restricted="$restricted" '
    BEGIN {
      n = split(layers, list, " ")
      for (i = 1; i <= n; i++) rank[list[i]] = i
      m = split(restricted, pairs, ";")
      for (i = 1; i <= m; i++) {
        if (pairs[i] == "") continue
        eq = index(pairs[i], "=")
        name = substr(pairs[i], 1, eq - 1)
        limited[name] = 1
        allowed[name] = " " substr(pairs[i], eq + 1) " "
      }
      bad = 0
    }
    # The longest listed folder that holds the path.
    function layer_of(path,    i, best) {
      best = ""
      for (i = 1; i <= n; i++)
        if (index(path, list[i] "/") == 1 && length(list[i]) > length(best)) best = list[i]
      return best
    }
    {
      file = substr($0, 1, index($0, ":") - 1)
      text = substr($0, index($0, ":") + 1)
      split(text, q, "\"")
      target = q[2]
      from = layer_of(file)
      to = layer_of(target)
      if (from == "" || to == "" || from == to) next
      if (from in limited) {
        if (index(allowed[from], " " to " ") == 0 && index(allowed[from], " " target " ") == 0) {
          printf "src/%s: includes %s, but %s may include only:%s\n", file, target, from, allowed[from]
          bad = 1
        }
      } else if (rank[to] > rank[from]) {
        printf "src/%s: includes %s from layer %s, above %s\n", file, target, to, from
        bad = 1
      }
    }
    END { exit bad }
  ' || status=1

# Git reads the rows it is handed and runs no statement: no store function, no connection of the client.
git_store_calls=$(grep -rnE 'models::[a-z_]+::[a-z_]+[[:space:]]*\(|pg::(Executor|Pool|Transaction|Session)\b' git | sed 's/:[[:space:]]*/: /' || true)
if [ -n "$git_store_calls" ]; then
  printf '%s\n' "$git_store_calls" | sed 's#^#src/#; s#$# (git runs no statement: it is handed the rows)#'
  status=1
fi

# Layers that know nothing of another even through what they link: the operations and the limiter read no
# request, so nothing they link may bring the HTTP frame along.
declare -A never=(
  [ops]="http"
  [limits]="http"
)
never_list=""
for l in "${!never[@]}"; do never_list+="$l=${never[$l]};"; done

# The libraries link as the folders include: the same order, the same limits, and no cycle.
perl "$scripts/layers/links.pl" "$root/src" "${layers[*]}" "$restricted" "$never_list" || status=1
# The folders are added in the layers' order, so the build's own list reads as this one.
added=$(sed -n 's/^foreach(dir \(.*\))$/\1/p' "$root/src/CMakeLists.txt")
if [ "$added" != "${layers[*]}" ]; then
  echo "src/CMakeLists.txt: adds the folders '$added', the layer list here is '${layers[*]}'"
  status=1
fi

# The faces call operations for every write: no face opens a transaction, runs a statement that writes or
# calls a store function that does. Which store functions write is read from their statements, whatever
# their names.
faces=(api mcp web face git_http)
perl "$scripts/layers/face_writes.pl" "$root/src" "${faces[@]}" || status=1
# A face words an operation's refusal by its ops::Reason: a code or a text compared as a string breaks
# without a compile error when the operation renames it. The Git protocol's own answers to a client count as
# a face's too.
compared=$(perl "$scripts/layers/compared.pl" "$root/src" "${faces[@]}" git/protocol || true)
if [ -n "$compared" ]; then
  echo "$compared"
  status=1
fi

# The map a newcomer reads first lists the same layers in the same order.
doc="$root/docs/ARCHITECTURE.md"
mapped=$(awk -F'|' '/^## /{on=($0 ~ /^## Layers/)} on && /^\| `/{gsub(/[` ]/, "", $2); printf "%s ", $2}' "$doc")
if [ "$mapped" != "${layers[*]} " ]; then
  echo "docs/ARCHITECTURE.md: the layer table lists '$mapped', the layer list here '${layers[*]}'"
  status=1
fi
# A map, not a log: the detail of a folder goes to the README beside its code.
if [ "$(wc -l < "$doc")" -gt 300 ]; then
  echo "docs/ARCHITECTURE.md: $(wc -l < "$doc") lines, more than 300"
  status=1
fi

exit $status
