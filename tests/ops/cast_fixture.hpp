#pragma once
// The people the operation suites act as, on one world per test: boss owns what a case works on, alice and
// olga are other readers, chief is staff; the count of the events of one kind the operations stored; and a
// commit the database refuses, for the cases where an operation must undo what it did outside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

    template <class T>
    static void refused(const ops::Result<T>& r, ops::OpError::Kind kind, const std::string& code) {
        ASSERT_FALSE(r) << "accepted where " << code << " was expected";
        EXPECT_EQ(r.error().kind(), kind) << r.error().debug();
        EXPECT_EQ(r.error().code(), code) << r.error().debug();
    }

    models::User boss_, alice_, olga_, chief_;
};

}  // namespace ops_test
