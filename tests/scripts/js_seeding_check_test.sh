#!/usr/bin/env bash
# scripts/check-js-seeding.sh passes on the tree, and on a small tree of its own it fails for each way a test
# file writes a row (only the harness may), also with the statement's words on separate lines, while reads and
# prose that merely contain the words pass.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check=$root/scripts/check-js-seeding.sh
work=$(mktemp -d /tmp/voskarn-js-seeding.XXXXXX)
trap 'rm -rf "$work"' EXIT

status=0
bash "$check" || { echo "FAIL: the tree's JavaScript tests write rows" >&2; status=1; }

plant() {  # plant <file under tests/> <line>: a fresh small tree with that one line in it
  rm -rf "$work/tests"
  mkdir -p "$work/tests/js" "$work/tests/suite/node_modules/pkg" "$(dirname "$work/tests/$1")"
  echo 'psql(url, "update user_ set is_staff = true where username = $1");' > "$work/tests/js/harness.mjs"
  echo 'db.query("insert into t values (1)");' > "$work/tests/suite/node_modules/pkg/index.mjs"
  echo "$2" > "$work/tests/$1"
}
expect() {  # expect <0|1> <what>
  local rc=0
  bash "$check" "$work" 2>/dev/null || rc=$?
  if [ "$rc" != "$1" ]; then echo "FAIL: $2 (exit $rc, wanted $1)" >&2; status=1; fi
}

plant suite/a.test.mjs 'const ok = server.sql(`select count(*) from user_`); // the page updated the list'
expect 0 "a read, a harness write and a package's own file"
for line in 'server.sql(`INSERT INTO repo (name) values ($1)`);' \
            'sql(url, "update site_settings set rate_limits_enabled = true");' \
            'server.sql("delete from rate_limit_setting where scope = 1");' \
            'q(`update "user_" set is_staff = true`);'; do
  plant suite/a.test.mjs "$line"
  expect 1 "a test file writing: $line"
done
# Read whole: a statement split over lines or blanks of any kind, as a template literal or a joined string holds it.
for text in $'server.sql(`insert\n  into repo (name) values ($1)`);' \
            $'sql(url, `update site_settings\n    set rate_limits_enabled = true`);' \
            $'server.sql(`delete\r\nfrom rate_limit_setting`);' \
            $'q("update \t user_ \t set is_staff = true");'; do
  plant suite/a.test.mjs "$text"
  expect 1 "a test file writing over a line break or blanks: $text"
done
# The words of a statement apart in prose or code on separate lines are no statement.
plant suite/a.test.mjs $'// the rows we insert\n// into the page come from the site\nconst updated = "update";\nconst set = new Set();'
expect 0 "prose and code whose words only neighbour over lines"
# The refusal names the file and the line the statement begins on.
plant suite/a.test.mjs $'const a = 1;\nserver.sql(`delete\n  from api_token`);'
named=$(bash "$check" "$work" 2>&1 || true)
case $named in *"tests/suite/a.test.mjs:2: delete from"*) ;; *) echo "FAIL: the refusal does not name the line: $named" >&2; status=1 ;; esac
plant browser/helper.mjs 'server.sql("insert into api_token (token) values (1)");'
expect 1 "a helper module beside the tests writing a row"
plant openapi/client/workflow.ts 'await db.query("delete from api_token");'
expect 1 "a TypeScript client of the tests writing a row"
exit $status
