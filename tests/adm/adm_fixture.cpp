#include "adm_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "adm/migrations.hpp"

namespace admtest {

Db::Db(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) ADD_FAILURE() << "connect " << url << ": " << PQerrorMessage(conn_);
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    PQclear(PQexec(conn_, "set timezone to 'UTC'"));
}

Db::~Db() { PQfinish(conn_); }

Outcome Db::attempt(const std::string& sql) {
    Outcome o;
    PGresult* res = PQexec(conn_, sql.c_str());
    auto status = PQresultStatus(res);
    o.ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!o.ok) {
        o.message = PQresultErrorMessage(res);
        if (const char* c = PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME)) o.constraint = c;
    } else {
        for (int r = 0; r < PQntuples(res); ++r) {
            auto& row = o.rows.emplace_back();
            for (int c = 0; c < PQnfields(res); ++c)
                row.push_back(PQgetisnull(res, r, c) ? std::nullopt : std::optional<std::string>(PQgetvalue(res, r, c)));
        }
    }
    PQclear(res);
    return o;
}

Outcome Db::exec(const std::string& sql) {
    auto o = attempt(sql);
    if (!o.ok) ADD_FAILURE() << "statement failed: " << sql << "\n" << o.message;
    return o;
}

std::string Db::scalar(const std::string& sql) {
    auto o = exec(sql);
    if (o.rows.empty() || o.rows[0].empty() || !o.rows[0][0]) return "";
    return *o.rows[0][0];
}

namespace {

void apply(Db& db, int version, adm::migrations::Kind kind) {
    const auto* m = adm::migrations::find(version, kind);
    ASSERT_NE(m, nullptr) << "no migration " << version;
    auto o = db.attempt("begin;\n" + std::string(m->sql) + "\n;commit;");
    if (!o.ok) {
        db.attempt("rollback");
        FAIL() << "migration " << version << (kind == adm::migrations::Kind::Up ? " up" : " down") << ": " << o.message;
    }
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

void apply_up(Db& db, int from, int to) {
    for (int v = from; v <= to; ++v) apply(db, v, adm::migrations::Kind::Up);
}

void apply_down(Db& db, int from, int to) {
    for (int v = from; v >= to; --v) apply(db, v, adm::migrations::Kind::Down);
}

int latest_version() {
    int latest = 0;
    for (const auto& m : adm::migrations::all())
        if (m.kind == adm::migrations::Kind::Up) latest = std::max(latest, static_cast<int>(m.version));
    return latest;
}

Run run_adm(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    static std::atomic<int> counter = 0;  // runs may be started from several threads of one test
    std::string base = fmt::format("{}/adm-run-{}-{}", ::testing::TempDir(), ::getpid(), counter++);
    std::string cmd = "env -u DATABASE_URL";
    for (const auto& e : env) cmd += " " + shell_quote(e);
    cmd += " " + shell_quote(std::string(VOSKARN_BINARY_DIR) + "/bin/voskarn-adm");
    for (const auto& a : args) cmd += " " + shell_quote(a);
    cmd += " >" + base + ".out 2>" + base + ".err";
    int raw = std::system(cmd.c_str());
    Run r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(base + ".out");
    r.err = slurp(base + ".err");
    std::remove((base + ".out").c_str());
    std::remove((base + ".err").c_str());
    return r;
}

}  // namespace admtest
