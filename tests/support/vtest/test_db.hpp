#pragma once
// Databases for tests. The test script starts one private PostgreSQL cluster per run and migrates a
// template database once; every test process gets its own copy, so suites run in parallel.
#include <string>

namespace vtest {

// libpq URL of the cluster's maintenance database (from VOSKARN_TEST_PG_URL); empty when no cluster runs.
std::string cluster_url();

// libpq URL of a database named `name` on the test cluster.
std::string database_url(const std::string& name);

// Creates a fresh database copied from the migrated template (VOSKARN_TEST_TEMPLATE_DB) and returns its URL.
// The copy is unique to this process and `tag`; an existing database of that name is dropped first.
std::string fresh_database(const std::string& tag);

// Creates an empty database (no schema) and returns its URL.
std::string empty_database(const std::string& tag);

// Runs one SQL text on the maintenance database; fails the current test on error.
void admin_exec(const std::string& sql);

}  // namespace vtest

// Skips the current test when the test script did not start a cluster.
#define VTEST_REQUIRE_PG()                                           \
    do {                                                             \
        if (::vtest::cluster_url().empty()) GTEST_SKIP() << "no test cluster (VOSKARN_TEST_PG_URL unset)"; \
    } while (0)
