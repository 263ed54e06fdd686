#pragma once
// Databases for tests. The test script starts one private PostgreSQL cluster per run and migrates a
// template database once; every test process gets its own copies, so suites run in parallel. A database
// test without its cluster fails: it never passes or skips unnoticed.
#include <string>

namespace vtest {

// libpq URL of the cluster's maintenance database (from VOSKARN_TEST_PG_URL); empty when no cluster runs.
std::string cluster_url();

// The text of the failure of a database test run without its cluster.
inline constexpr const char* kNoClusterMessage =
    "VOSKARN_TEST_PG_URL is unset: this database test needs the test cluster that scripts/test.sh starts";

// libpq URL of a database named `name` on the test cluster.
std::string database_url(const std::string& name);

// Every database made below is dropped when its process ends, if nothing dropped it before; whoever is done with
// one sooner drops it at once (`drop_database`).

// Creates a fresh database copied from the migrated template (VOSKARN_TEST_TEMPLATE_DB) and returns its URL.
// The copy is unique to this process and `tag`; an existing database of that name is dropped first.
std::string fresh_database(const std::string& tag);

// Creates an empty database (no schema) and returns its URL.
std::string empty_database(const std::string& tag);

// Creates the database `name` copied from the migrated template and returns its URL.
std::string copy_of_template(const std::string& name);

// Drops the database `name`, closing its sessions; a failure is ignored.
void drop_database(const std::string& name);

// The database name of a libpq URL of the cluster (the last path segment, without the query).
std::string database_name(const std::string& url);

// A condition on pg_locks (`lock` names the view in the statement) that keeps the locks of the database the
// statement runs in: the view shows every database of the cluster, and the copies of one template share the
// oids of their tables, so another process's test holding the same lock would count as well.
inline std::string in_this_database(const std::string& lock = "pg_locks") {
    return lock + ".database = (select oid from pg_database where datname = current_database())";
}

// Runs one SQL text on the maintenance database; throws on error.
void admin_exec(const std::string& sql);

}  // namespace vtest

// Fails the current test (and ends the function) when the test script did not start a cluster.
#define VTEST_REQUIRE_PG()                                                        \
    do {                                                                          \
        if (::vtest::cluster_url().empty()) FAIL() << ::vtest::kNoClusterMessage; \
    } while (0)
