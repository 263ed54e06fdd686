# A private PostgreSQL cluster with a migrated template database, as scripts/test.sh starts one: sets `pg`
# (the cluster's URL without a database) and exports VOSKARN_TEST_PG_URL and VOSKARN_TEST_TEMPLATE_DB for the
# benchmarks built on the test support. Removed on exit. Sourced after `root` and `build` are set.
pgdir=$(mktemp -d /tmp/voskarn-bench-pg.XXXXXX)
chmod 755 "$pgdir"
cleanup() { bash "$root/scripts/pg-cluster.sh" stop "$pgdir"; rm -rf "$pgdir"; }
trap cleanup EXIT
port=$(bash "$root/scripts/free-port.sh")
bash "$root/scripts/pg-cluster.sh" start "$pgdir" "$port"
pg="postgresql://postgres@127.0.0.1:$port"
export VOSKARN_TEST_PG_URL="$pg/postgres"
export VOSKARN_TEST_TEMPLATE_DB=voskarn_template
bash "$root/scripts/migrate-db.sh" "$build/bin/voskarn-adm" "$pg/$VOSKARN_TEST_TEMPLATE_DB" >/dev/null
