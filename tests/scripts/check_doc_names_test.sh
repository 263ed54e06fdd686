#!/usr/bin/env bash
# scripts/check-doc-names.sh passes on a small tree whose notes name only what its code has, and fails for
# each dead name planted in one of its notes: a function, a member, a name under the wrong namespace, one of
# a brace list, a file, a folder, a pattern nothing matches, a name the code keeps only in a comment, a file
# that holds no code; for a folder with no note; and for a folder's note over 60 lines. Each refusal has to
# name the note, the line and the name (or the folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check=$root/scripts/check-doc-names.sh
work=$(mktemp -d /tmp/voskarn-doc-names.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0

fresh() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/src/ops" "$work/tree/src/api" "$work/tree/docs" "$work/tree/tests/ops"
  cat > "$work/tree/src/ops/unit_of_work.hpp" <<'EOF'
#pragma once
namespace ops {
class UnitOfWork {
public:
    static int begin();
    int commit_and_publish();
};
int run_push_followups();
}  // namespace ops
EOF
  cat > "$work/tree/src/api/error.cpp" <<'EOF'
namespace api {
int api_error_from_op() { return 0; }
int api_error_from_db() { return 0; }
}  // namespace api
EOF
  cat > "$work/tree/src/ops/README.md" <<'EOF'
# ops: the operations (`ops::`)
- An operation begins an `ops::UnitOfWork` (`UnitOfWork::begin`), then `commit_and_publish()`.
- `ops::run_push_followups(repo, refs)` lives in `unit_of_work.hpp` (`src/ops/unit_of_work.hpp`, `ops/`).
- The faces map with `api::api_error_from_{op,db}`, in `api/*.cpp`; the rest is `std::vector` and friends.
- Not paths of this tree: `refs/heads/*`, `<repos>/.spool`, `text/html`, `/api/v1/repos`.
EOF
  printf '# api: the REST face (`api::`)\nIt maps with `api::api_error_from_op`.\n' > "$work/tree/src/api/README.md"
  printf '# Architecture\nThe operations are in `src/ops` (`ops::UnitOfWork`).\n' > "$work/tree/docs/ARCHITECTURE.md"
  printf '# Tests\n`tests/ops` tests `ops::`.\n' > "$work/tree/tests/README.md"
}
expect() {  # expect <0|1> <what> [text the refusal holds]
  local out rc=0
  out=$(bash "$check" "$work/tree" 2>&1) || rc=$?
  if [ "$rc" != "$1" ]; then
    echo "FAIL: $2 (exit $rc, wanted $1): $out" >&2
    status=1
  elif [ $# -gt 2 ] && [[ "$out" != *"$3"* ]]; then
    echo "FAIL: $2: the refusal does not say '$3': $out" >&2
    status=1
  fi
}
plant() {  # plant <note> <line>: the line added to the note, as its line 6
  fresh
  echo "$2" >> "$work/tree/$1"
}

fresh
expect 0 "notes naming only what the code has"

# Each row: the note, the line planted in it, what the case is, and what the refusal must say.
cases=(
  "src/ops/README.md|- Then \`ops::take_back\` undoes it.|a dead function|src/ops/README.md:6: \`ops::take_back\`"
  "src/ops/README.md|- \`ops::UnitOfWork::finish\` ends it.|a dead member|\`ops::UnitOfWork::finish\`"
  "src/ops/README.md|- \`models::UnitOfWork\` is the store's.|a live name under a namespace that does not hold it|\`models::UnitOfWork\`"
  "src/ops/README.md|- And \`api::api_error_from_{op,lock_error}\` for locks.|a dead name in a brace list|\`api::api_error_from_lock_error\`"
  "src/ops/README.md|- \`store_best_effort(uow)\` stores it.|a dead call with its arguments|\`store_best_effort\`"
  "src/ops/README.md|- See \`src/ops/unit_of_work.cpp\`.|a dead file|\`src/ops/unit_of_work.cpp\`: no such file"
  "src/ops/README.md|- See \`api/protections.cpp\`.|a dead file under src/ named from another folder|\`api/protections.cpp\`"
  "src/ops/README.md|- The faces: \`api/pull*.cpp\`.|a pattern nothing matches|\`api/pull*.cpp\`"
  "src/ops/README.md|- And \`ops/locks/\`.|a dead folder|\`ops/locks/\`"
  "src/ops/README.md|- The loop is in \`scheduler.cpp\`.|a dead bare file name|\`scheduler.cpp\`"
  "docs/ARCHITECTURE.md|The scheduler is \`ops::tick_loop\`.|a dead name in the map|docs/ARCHITECTURE.md:3: \`ops::tick_loop\`"
  "tests/README.md|The world is \`vtest::World\`.|a dead name in the tests' note|tests/README.md:3: \`vtest::World\`"
)
for row in "${cases[@]}"; do
  IFS='|' read -r note line what said <<< "$row"
  plant "$note" "$line"
  expect 1 "$what" "$said"
done
# A note that grew into a log.
fresh
for i in $(seq 1 56); do echo "- line $i." >> "$work/tree/src/ops/README.md"; done
expect 1 "a folder's note of 61 lines" 'src/ops/README.md: 61 lines'
fresh
for i in $(seq 1 55); do echo "- line $i." >> "$work/tree/src/ops/README.md"; done
expect 0 "a folder's note of 60 lines"
# A name the code has only in its comments is gone, in every kind of file that has comments.
for planted in "src/ops/unit_of_work.hpp|// ops::take_back was folded into commit." \
  "src/ops/unit_of_work.hpp|/* take_back(ops::UnitOfWork&) */" "src/ops/undo.sql|-- take_back" \
  "src/ops/undo.sh|# take_back"; do
  IFS='|' read -r file text <<< "$planted"
  plant src/ops/README.md "- Then \`take_back\` undoes it."
  echo "$text" >> "$work/tree/$file"
  expect 1 "a name kept only in a comment of $file" "src/ops/README.md:6: \`take_back\`"
done
plant src/ops/README.md "- Then \`take_back\` undoes it."
printf 'namespace ops {\nconst char* kWhy = "// not a comment"; int take_back();\n}\n' > "$work/tree/src/ops/undo.cpp"
expect 0 "a name after a string that holds two slashes"
# A file named by a note that holds no code.
plant src/ops/README.md "- Pulls are made in \`src/ops/pull_create.cpp\`."
printf '// Pulls are made here.\n#include "ops/unit_of_work.hpp"\n\n' > "$work/tree/src/ops/pull_create.cpp"
expect 1 "a named file that holds only a comment and an include" "\`src/ops/pull_create.cpp\`: an empty file"
plant src/ops/README.md "- Pulls are made in \`src/ops/pull_create.cpp\`."
: > "$work/tree/src/ops/pull_create.cpp"
expect 1 "a named file of no bytes" "\`src/ops/pull_create.cpp\`: an empty file"
fresh
printf '#pragma once\n// Moved to unit_of_work.hpp.\n' > "$work/tree/src/ops/pull_create.hpp"
expect 1 "a source file under src/ that holds no code, named by no note" "src/ops/pull_create.hpp: an empty file"
# A folder with no note of its own, named by no note above it.
fresh
mkdir -p "$work/tree/src/ops/locks"
echo 'namespace ops { int lock(); }' > "$work/tree/src/ops/locks/lock.cpp"
expect 1 "a nested folder no note names" "src/ops/locks: no note"
echo '- The locks are in `locks/`.' >> "$work/tree/src/ops/README.md"
expect 0 "a nested folder its parent's note names"
fresh
mkdir -p "$work/tree/src/files"
echo 'namespace files { int stage(); }' > "$work/tree/src/files/stage.cpp"
expect 1 "a folder under src/ with no note" "src/files: no note"
# Code blocks are examples, not names.
plant src/ops/README.md $'```\n`ops::take_back`\n```'
expect 0 "a name inside a code block"
exit $status
