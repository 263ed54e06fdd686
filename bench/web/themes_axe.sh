#!/usr/bin/env bash
# axe over one page of every page template in each of the picker's 27 themes (tests/browser/themes.test.mjs
# with VOSKARN_THEMES=all), on a PostgreSQL cluster of its own; prints the serious and critical nodes per theme
# and fails when a theme has any. Takes long (about 140 pages in each theme): run by hand, not by ctest.
#
#   bash bench/web/themes_axe.sh
#   VOSKARN_THEMES=darkly,solar bash bench/web/themes_axe.sh        (a chosen few)
#   VOSKARN_THEME_WORKERS=6 ...       (themes checked at once; 4 by default)
#   VOSKARN_THEME_REPORT=/tmp/themes.json ...   (every node of every theme, as JSON)
#   VOSKARN_THEME_STATIC=/tmp/old-static ...    (the stylesheets of another tree, to count them)
#   VOSKARN_THEME_PAGES='^/docs' ...            (only the pages whose path matches)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
[ -n "${VOSKARN_BENCH_NO_BUILD:-}" ] || bash scripts/build.sh >/dev/null
build=${VOSKARN_BUILD_DIR:-$root/build}
command -v chromium >/dev/null || { echo "chromium is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
bash scripts/npm-ci.sh tests/browser >/dev/null
bash scripts/build-assets.sh

tmp=$(mktemp -d /tmp/voskarn-themes.XXXXXX)
# The cluster runs as the postgres user, which must reach its data directory inside this one.
chmod 755 "$tmp"
cleanup() {
  bash "$root/scripts/pg-cluster.sh" stop "$tmp/pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
pgport=$(bash scripts/free-port.sh)
VOSKARN_PG_FAST=1 bash scripts/pg-cluster.sh start "$tmp/pg" "$pgport" >/dev/null
bash scripts/migrate-db.sh "$build/bin/voskarn-adm" "postgresql://postgres@127.0.0.1:$pgport/voskarn_template" >/dev/null

export VOSKARN_SERVER=$build/bin/voskarn-server
export VOSKARN_TEST_PG_URL=postgresql://postgres@127.0.0.1:$pgport/postgres VOSKARN_TEST_TEMPLATE_DB=voskarn_template
export VOSKARN_THEMES=${VOSKARN_THEMES:-all} VOSKARN_THEME_WORKERS=${VOSKARN_THEME_WORKERS:-4}
echo "themes: $VOSKARN_THEMES, $VOSKARN_THEME_WORKERS at once; load: $(uptime | sed 's/.*load average: //')"
cd tests/browser
# The runner names each test as it ends and prints the per-theme counts it reports.
node --test --test-reporter=tap themes.test.mjs
