// A user named by a face is found ignoring letter case, active or not, and a name that names nobody is the
// refusal every operation answers, quoting the name as it was written.
#include <gtest/gtest.h>

#include <string>

#include "cast_fixture.hpp"
#include "ops/user_lookup.hpp"

namespace {

using ops::OpError;

class UserLookupTest : public ops_test::CastTest {};

TEST_F(UserLookupTest, FindsAnyAccountByNameInAnyLetterCaseAndRefusesNobodyInTheWordsGiven) {
    const auto gone = user("Gone", {.active = false});
    struct Case {
        const char* written;
        const models::User* found;  // none: refused
    } cases[] = {
        {"alice", &alice_}, {"ALICE", &alice_}, {"aLiCe", &alice_},  {"gone", &gone},
        {"GONE", &gone},    {"alic", nullptr},  {"alice ", nullptr}, {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.written + "'");
        auto r = wait(ops::find_user(db(), c.written));
        if (c.found) {
            ASSERT_TRUE(r) << r.error().debug();
            EXPECT_EQ(r->id, c.found->id);
            EXPECT_EQ(r->username.value, c.found->username.value) << "the stored letter case, not the one written";
            continue;
        }
        refused(r, OpError::Kind::NotFound, "not_found");
        EXPECT_EQ(r.error().message(), std::string("user with username '") + c.written + "' not found.");
    }
}

}  // namespace
