#!/usr/bin/env bash
# Fails when a JavaScript test file writes to the database itself: an SQL `insert into`, `update ... set`
# or `delete from` in a .mjs, .js or .ts file under tests/ other than the harness (tests/js/harness.mjs),
# which makes accounts and tokens through the site and keeps the few states no face can make. A row written
# beside the system skips its rules (a reserved username, say) and its events, so a test seeded that way can
# pass on a site no person could reach. The tree to look at is the repository, or the folder given as $1.
# Each file is read whole, so a statement whose words a line break or any run of blanks parts (`insert` at
# the end of one line of a template literal, `into` on the next) counts as well; found at the line it starts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -gt 0 ]; then root=$1; fi
cd "$root"

files=$(find tests -name node_modules -prune -o -type f \( -name '*.mjs' -o -name '*.js' -o -name '*.ts' \) -print \
  | grep -v '^tests/js/harness\.mjs$' | sort)
# perl -0777 reads a file as one string, where \s also matches a line break. Prints file:line: the words found.
found=$(echo "$files" | sed '/^$/d' | xargs -r -d '\n' perl -0777 -ne '
  while (/\b(insert\s+into|update\s+[a-z_."]+\s+set|delete\s+from)\b/gi) {
    my $line = 1 + (substr($_, 0, $-[0]) =~ tr/\n//);
    (my $words = $1) =~ s/\s+/ /g;
    print "$ARGV:$line: $words\n";
  }' || true)
if [ -n "$found" ]; then
  echo "JavaScript tests write to the database outside tests/js/harness.mjs; make the state through the site (the harness's" >&2
  echo "accounts, tokens and REST client), or, for a state no face can make, in a harness function that says why:" >&2
  echo "$found" >&2
  exit 1
fi
