#!/usr/bin/env bash
# Installs what is missing (Debian packages, the pinned packages of the JavaScript suites), builds, starts one
# private PostgreSQL cluster, migrates a template database, runs every test suite in parallel and stops the
# cluster.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/node-deps.sh
bash scripts/build.sh
build=${VOSKARN_BUILD_DIR:-$root/build}

pgdir=$(mktemp -d /tmp/voskarn-test-pg.XXXXXX)
chmod 755 "$pgdir"
cleanup() { bash "$root/scripts/pg-cluster.sh" stop "$pgdir"; rm -rf "$pgdir"; }
trap cleanup EXIT
port=$(bash scripts/free-port.sh)
bash scripts/pg-cluster.sh start "$pgdir" "$port"

export VOSKARN_TEST_PG_URL="postgresql://postgres@127.0.0.1:$port/postgres"
export VOSKARN_TEST_TEMPLATE_DB=voskarn_template
bash scripts/migrate-db.sh "$build/bin/voskarn-adm" "postgresql://postgres@127.0.0.1:$port/$VOSKARN_TEST_TEMPLATE_DB"

jobs=${VOSKARN_TEST_JOBS:-$(( $(nproc) * 2 ))}
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900 "$@"
