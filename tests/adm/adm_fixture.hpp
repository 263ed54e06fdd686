#pragma once
// Helpers of the voskarn-adm suites: a plain libpq connection for arranging and inspecting databases, and a
// runner for the built program.
#include <optional>
#include <string>
#include <vector>

#include <libpq-fe.h>

namespace admtest {

// The outcome of one statement: rows as text (nullopt for NULL), or the server's error.
struct Outcome {
    bool ok = false;
    std::vector<std::vector<std::optional<std::string>>> rows;
    std::string constraint;  // the constraint the server named, if any
    std::string message;
};

class Db {
public:
    explicit Db(const std::string& url);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Runs `sql` (one or more statements); a failure fails the current test.
    Outcome exec(const std::string& sql);
    // Runs `sql` and reports failure instead of failing the test.
    Outcome attempt(const std::string& sql);
    // The first column of the first row.
    std::string scalar(const std::string& sql);

private:
    PGconn* conn_ = nullptr;
};

// Applies the embedded up (or down) texts of versions [from, to] in order (down: from high to low), each in
// its own transaction, without tracking.
void apply_up(Db& db, int from, int to);
void apply_down(Db& db, int from, int to);
// The newest version the program carries.
int latest_version();

struct Run {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built voskarn-adm with `args`; `env` entries ("NAME=value") are added to a copy of the
// environment from which DATABASE_URL is removed.
Run run_adm(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

}  // namespace admtest
