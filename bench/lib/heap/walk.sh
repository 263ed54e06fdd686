#!/usr/bin/env bash
# What holds a running process's allocator memory resident: each arena's resident pages, its live bytes, the
# resident pages with nothing live on them, and the kinds of live block that keep the most pages (see walk.py).
# Needs root, gdb and libc's debugging symbols (libc6-dbg); the process stops twice for a moment while gdb reads
# the arenas and names the symbols. Takes about a minute for a few hundred MiB of heap.
#
#   bash bench/lib/heap/walk.sh PID [TOPN]     (the stream benchmark's HOLD=<s> keeps its server up for this)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pid=$1
work=$(mktemp -d /tmp/heap-walk.XXXXXX)
trap 'rm -rf "$work"' EXIT
ARENAS_OUT=$work/arenas.json gdb -q -p "$pid" -batch -ex "source $here/arenas_gdb.py" >/dev/null 2>"$work/gdb.err" ||
  { cat "$work/gdb.err" >&2; exit 1; }
WORDS_OUT=$work/words.json TOPN=0 python3 "$here/walk.py" "$pid" "$work/arenas.json" >/dev/null
WORDS_IN=$work/words.json SYMBOLS_OUT=$work/symbols.json gdb -q -p "$pid" -batch -ex "source $here/symbols_gdb.py" \
  >/dev/null 2>>"$work/gdb.err"
TOPN=${2:-8} python3 "$here/walk.py" "$pid" "$work/arenas.json" "$work/symbols.json"
