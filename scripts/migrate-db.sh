#!/usr/bin/env bash
# Creates and migrates the database at URL with voskarn-adm (once it carries the migrations).
#   migrate-db.sh ADM_BINARY URL
set -euo pipefail
adm=$1 url=$2
if "$adm" migrate --help >/dev/null 2>&1; then
  "$adm" migrate create-db --database-url "$url"
  "$adm" migrate run --database-url "$url"
else
  echo "note: $adm has no migrate command yet; database left empty" >&2
fi
