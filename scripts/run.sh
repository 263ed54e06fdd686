#!/usr/bin/env bash
# Quick start: installs what is missing, builds, starts a private PostgreSQL cluster, creates and migrates
# the database, makes a session key once, and runs voskarn-server on 127.0.0.1.
#   VOSKARN_DEV_DIR  where the cluster, the key, repositories and uploads live (default /var/tmp/voskarn-dev)
#   VOSKARN_PORT     the server's port (default 8080)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh
build=${VOSKARN_BUILD_DIR:-$root/build}
dev=${VOSKARN_DEV_DIR:-/var/tmp/voskarn-dev}
mkdir -p "$dev"
chmod 755 "$dev"

pgport_file="$dev/pg-port"
[ -f "$pgport_file" ] || bash scripts/free-port.sh >"$pgport_file"
pgport=$(cat "$pgport_file")
# Durable: this cluster keeps the users' data. One left running by an earlier start stays up when it already
# is; one started before without fsync is restarted durable.
bash scripts/pg-cluster.sh start "$dev/pg" "$pgport"
export DATABASE_URL="postgresql://postgres@127.0.0.1:$pgport/voskarn"
bash scripts/migrate-db.sh "$build/bin/voskarn-adm" "$DATABASE_URL"

if [ ! -s "$dev/session-key" ]; then
  if "$build/bin/voskarn-adm" gen-session-key >"$dev/session-key.tmp" 2>/dev/null; then
    mv "$dev/session-key.tmp" "$dev/session-key"
  else
    head -c 64 /dev/urandom | base64 -w 0 >"$dev/session-key"
  fi
  chmod 600 "$dev/session-key"
fi
export SESSION_KEY=$(cat "$dev/session-key")
port=${VOSKARN_PORT:-8080}
export BASE_URL=${BASE_URL:-http://127.0.0.1:$port/}
mkdir -p "$dev/repos" "$dev/uploads"
# The server's own default is one database connection; here the pool follows the machine, two per core (at
# most 32), unless the environment or an option after the command says otherwise.
export DATABASE_MAX_CONNECTIONS=${DATABASE_MAX_CONNECTIONS:-$(( $(nproc) * 2 > 32 ? 32 : $(nproc) * 2 ))}
echo "voskarn: http://127.0.0.1:$port/"
exec "$build/bin/voskarn-server" --listen "127.0.0.1:$port" --database-url "$DATABASE_URL" \
  --repos-dir "$dev/repos" --uploads-dir "$dev/uploads" "$@"
