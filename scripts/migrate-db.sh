#!/usr/bin/env bash
# Creates the database at URL when it is missing and applies the pending schema migrations.
#   migrate-db.sh ADM_BINARY URL
set -euo pipefail
adm=$1 url=$2
"$adm" migrate create-db --database-url "$url"
"$adm" migrate run --database-url "$url"
