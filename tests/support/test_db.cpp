#include "vtest/test_db.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <unistd.h>
#include <vector>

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

// The databases this process made and has not dropped. What is left when the process ends is dropped then, so
// that a cluster of the developer's own, which outlives every run, keeps no copy per case that made one. Only the
// process that made them drops them: a forked child that exits leaves its parent's databases alone.
class MadeDatabases {
public:
    void add(const std::string& name) {
        std::lock_guard lock(mu_);
        if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
    }
    void remove(const std::string& name) {
        std::lock_guard lock(mu_);
        std::erase(names_, name);
    }
    ~MadeDatabases();

private:
    const pid_t owner_ = ::getpid();
    std::mutex mu_;
    std::vector<std::string> names_;
};

MadeDatabases& made_databases() {
    static MadeDatabases made;
    return made;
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
    if (cluster_url().empty()) throw std::runtime_error(kNoClusterMessage);
    PGconn* conn = PQconnectdb(cluster_url().c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string err = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("test cluster connect failed: " + err);
    }
    // The server's notices ("does not exist, skipping") are no news to a test.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    PGresult* res = PQexec(conn, sql.c_str());
    auto status = PQresultStatus(res);
    std::string err = PQresultErrorMessage(res);
    PQclear(res);
    PQfinish(conn);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error("test cluster statement failed: " + sql + ": " + err);
}

static std::string create_database(const std::string& name, const std::string& tmpl) {
    admin_exec("DROP DATABASE IF EXISTS " + quote_ident(name) + " WITH (FORCE)");
    admin_exec("CREATE DATABASE " + quote_ident(name) + " TEMPLATE " + quote_ident(tmpl));
    made_databases().add(name);
    return database_url(name);
}

static std::string template_name() { return env_or("VOSKARN_TEST_TEMPLATE_DB", "voskarn_template"); }

std::string fresh_database(const std::string& tag) { return create_database(fmt::format("t_{}_{}", tag, ::getpid()), template_name()); }

std::string empty_database(const std::string& tag) { return create_database(fmt::format("t_{}_{}", tag, ::getpid()), "template0"); }

std::string copy_of_template(const std::string& name) {
    // A file copy is the quicker way to copy a small template.
    admin_exec("CREATE DATABASE " + quote_ident(name) + " TEMPLATE " + quote_ident(template_name()) + " STRATEGY FILE_COPY");
    made_databases().add(name);
    return database_url(name);
}

void drop_database(const std::string& name) {
    try {
        admin_exec("DROP DATABASE IF EXISTS " + quote_ident(name) + " WITH (FORCE)");
        made_databases().remove(name);
    } catch (const std::exception&) {}
}

std::string database_name(const std::string& url) {
    const std::string path = url.substr(0, url.find('?'));
    return path.substr(path.rfind('/') + 1);
}

namespace {

MadeDatabases::~MadeDatabases() {
    if (::getpid() != owner_ || cluster_url().empty()) return;
    for (const auto& name : names_) {
        try {
            admin_exec("DROP DATABASE IF EXISTS " + quote_ident(name) + " WITH (FORCE)");
        } catch (const std::exception&) {}
    }
}

}  // namespace

}  // namespace vtest
