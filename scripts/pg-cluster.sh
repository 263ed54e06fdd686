#!/usr/bin/env bash
# A private PostgreSQL cluster for development and tests: no system service, trust auth on 127.0.0.1.
#   pg-cluster.sh start DIR PORT   initialise DIR if needed and start the server on PORT (a server already
#                                  running there with other settings or on another port is restarted)
#   pg-cluster.sh stop DIR         stop it
# The server is durable: every commit reaches the disk before it is answered, so a crash loses no committed
# row. VOSKARN_PG_FAST=1 trades that for speed (fsync, synchronous_commit and full_page_writes off), for a
# throw-away cluster such as the test run's; never for one that holds data to keep. The settings are given on
# the server's command line, which overrides postgresql.conf and postgresql.auto.conf.
# PostgreSQL refuses to run as root, so as root the cluster runs as the postgres user.
set -euo pipefail
cmd=$1 dir=$2
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
running() { as_pg "$pgbin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; }
case "$cmd" in
  start)
    port=$3
    if [ "${VOSKARN_PG_FAST:-0}" = 1 ]; then
      durability=off
    else
      durability=on
    fi
    mkdir -p "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir"
    if [ ! -f "$dir/data/PG_VERSION" ]; then
      as_pg "$pgbin/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
        || { cat "$dir/initdb.log" >&2; exit 1; }
    fi
    if running; then
      # The fourth line of postmaster.pid is the port the server listens on.
      live_port=$(sed -n 4p "$dir/data/postmaster.pid")
      want="$durability $durability $durability"
      have=$("$pgbin/psql" -h 127.0.0.1 -p "$live_port" -U postgres -d postgres -XAtc \
        "select string_agg(setting, ' ' order by name) from pg_settings
         where name in ('fsync', 'full_page_writes', 'synchronous_commit')" 2>/dev/null || true)
      [ "$live_port" = "$port" ] && [ "$have" = "$want" ] && exit 0
      as_pg "$pgbin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    fi
    if [ "$durability" = on ] && grep -qs 'fsync=off' "$dir/data/postmaster.opts"; then
      # The last run wrote without fsync: what it left in the kernel's cache goes to the disk before the
      # server counts on it.
      as_pg "$pgbin/initdb" -D "$dir/data" --sync-only >/dev/null
    fi
    as_pg mkdir -p "$dir/sock"
    as_pg "$pgbin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-p $port -k $dir/sock -c listen_addresses=127.0.0.1 -c max_connections=300 -c fsync=$durability -c synchronous_commit=$durability -c full_page_writes=$durability" \
      start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    ;;
  stop)
    if [ -f "$dir/data/postmaster.pid" ]; then
      as_pg "$pgbin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null || true
    fi
    ;;
  *) echo "usage: $0 start DIR PORT | stop DIR" >&2; exit 2 ;;
esac
