#include "vtest/test_db.hpp"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

namespace vtest {
namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

std::string quote_ident(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string cluster_url() { return env_or("VOSKARN_TEST_PG_URL", ""); }

std::string database_url(const std::string& name) {
    // The cluster URL ends in "/postgres"; swap the database name.
    std::string url = cluster_url();
    auto slash = url.rfind('/');
    auto query = url.find('?', slash);
    std::string tail = query == std::string::npos ? "" : url.substr(query);
    return url.substr(0, slash + 1) + name + tail;
}

void admin_exec(const std::string& sql) {
    PGconn* conn = PQconnectdb(cluster_url().c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string err = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("test cluster connect failed: " + err);
    }
    PGresult* res = PQexec(conn, sql.c_str());
    auto status = PQresultStatus(res);
    std::string err = PQresultErrorMessage(res);
    PQclear(res);
    PQfinish(conn);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error("test cluster statement failed: " + sql + ": " + err);
}

static std::string make_database(const std::string& tag, const std::string& tmpl) {
    std::string name = fmt::format("t_{}_{}", tag, ::getpid());
    admin_exec("DROP DATABASE IF EXISTS " + quote_ident(name) + " WITH (FORCE)");
    admin_exec("CREATE DATABASE " + quote_ident(name) + " TEMPLATE " + quote_ident(tmpl));
    return database_url(name);
}

std::string fresh_database(const std::string& tag) {
    return make_database(tag, env_or("VOSKARN_TEST_TEMPLATE_DB", "voskarn_template"));
}

std::string empty_database(const std::string& tag) { return make_database(tag, "template0"); }

}  // namespace vtest
