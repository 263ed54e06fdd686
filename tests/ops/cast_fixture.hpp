#pragma once
// The people the operation suites act as, on one world per test: boss owns what a case works on, alice and
// olga are other readers, chief is staff, and, where a suite asks for it, the team crew (owner boss, member
// mate); a table case's outcome; the count of the events of one kind the operations stored; a
// commit the database refuses, for the cases where an operation must undo what it did outside it; and a row
// lock held from the side, for the cases where concurrent writes must be judged one after the other.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "ops/error.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/world.hpp"

namespace ops_test {

class CastTest : public vtest::WorldTest {
protected:
    void SetUp() override {
        WorldTest::SetUp();
        if (HasFatalFailure()) return;
        boss_ = user("boss");
        alice_ = user("alice");
        olga_ = user("olga");
        chief_ = user("chief", {.staff = true});
    }

    // The team "crew": boss its owner, mate a member.
    void make_crew() {
        mate_ = user("mate");
        crew_ = team("crew");
        member(crew_, boss_, models::TeamMemberRole::Owner);
        member(crew_, mate_);
    }

    std::int64_t events(const std::string& kind) { return count("select count(*)::bigint as n from event where kind = '" + kind + "'"); }

    // From now on a COMMIT fails for any transaction that wrote a row of `table` matching `condition` (SQL
    // over `new`): a deferred constraint trigger raises at the commit, after every statement succeeded.
    void refuse_commit_of(const std::string& table, const std::string& condition) {
        const std::string fn = "refuse_commit_of_" + table;
        exec("create function " + fn + "() returns trigger language plpgsql as $$ begin if " + condition +
             " then raise exception 'commit refused by the test'; end if; return null; end $$;"
             "create constraint trigger " +
             fn + " after insert or update on " + table + " deferrable initially deferred for each row execute function " + fn + "()");
    }

    // The branch HEAD of a bare repository names (without refs/heads/).
    static std::string head_branch(const std::string& bare) {
        auto name = vtest::git_cli::sh("git -C " + vtest::git_cli::quote(bare) + " symbolic-ref --short HEAD");
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        return name;
    }

    // Waits until `n` backends of this database wait on a lock, within a generous bound.
    void until_lock_waiters(std::int64_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        const std::string waiting =
            "select count(*)::bigint as n from pg_stat_activity where datname = current_database() and wait_event_type = 'Lock'";
        while (count(waiting) < n) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the writers never came to wait on the lock");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Runs `first` and `second` at once while a transaction of the test's own holds what `statement` (a
    // `select ... for update`) locks, lets go once both wait on it, and answers both outcomes: two writes that
    // must be judged one after the other, caught in the act.
    template <class A, class B>
    std::pair<A, B> both_while_held(const std::string& statement, boost::asio::awaitable<A> first, boost::asio::awaitable<B> second) {
        auto tx = wait(db().begin());
        if (!tx) throw std::runtime_error("begin: " + tx.error().message);
        auto locked = wait(pg::Executor(*tx).query("-- no parameters\n" + statement));
        if (!locked) throw std::runtime_error("hold: " + locked.error().message);
        auto a = spawn(std::move(first));
        auto b = spawn(std::move(second));
        until_lock_waiters(2);
        auto released = wait(tx->rollback());
        if (!released) throw std::runtime_error("rollback: " + released.error().message);
        return {settle(a), settle(b)};
    }

    template <class T>
    static void refused(const ops::Result<T>& r, ops::OpError::Kind kind, const std::string& code) {
        ASSERT_FALSE(r) << "accepted where " << code << " was expected";
        EXPECT_EQ(r.error().kind(), kind) << r.error().debug();
        EXPECT_EQ(r.error().code(), code) << r.error().debug();
    }

    // One case of a table: refused as `kind` with `code`, or accepted where no kind is expected. True when
    // it was accepted.
    template <class T>
    static bool judged(const ops::Result<T>& r, std::optional<ops::OpError::Kind> kind, const std::string& code) {
        if (kind) {
            refused(r, *kind, code);
            return false;
        }
        EXPECT_TRUE(r) << r.error().debug();
        return r.has_value();
    }

    models::User boss_, alice_, olga_, chief_;
    models::User mate_;
    models::Team crew_;
};

}  // namespace ops_test
