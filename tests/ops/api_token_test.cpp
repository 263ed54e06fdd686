// The API token operations called directly, as every face calls them: the text is answered once and only
// its digest kept, only staff make a token for someone else, and a token goes from active to revoked to
// deleted, each step its owner's or staff's and refused from any other state.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/uuid.hpp"
#include "db/api_token.hpp"
#include "ops/api_token.hpp"
#include "cast_fixture.hpp"

namespace {

using ops::OpError;
using Kind = OpError::Kind;
using Status = models::ApiTokenStatus;

class ApiTokenOpsTest : public ops_test::CastTest {
protected:
    // Without a username the token is made for the actor; with one, for the named user, which is
    // the case the staff rule judges.
    ops::Result<models::NewApiToken> create(const models::User& actor, std::optional<std::string> username = std::nullopt,
                                            std::string name = "deploy") {
        return wait(ops::api_token::create(state(), actor, {.name = std::move(name), .username = std::move(username)}));
    }
};

TEST_F(ApiTokenOpsTest, TheTextIsAnsweredOnceAndSignsInAsItsOwner) {
    // Taken before the call, so the measured lifetime is the token's thirty days plus the time
    // until the expiry was set. It therefore cannot fall below thirty days, and the bound of
    // thirty-one leaves room for a slow run.
    const auto before = base::time::now();
    auto own = create(alice_);
    ASSERT_TRUE(own) << own.error().debug();
    EXPECT_EQ(own->record.user_id, alice_.id);
    EXPECT_EQ(own->text.size(), 32u);
    // The stored column holds the digest, so the query for the plain text must count zero, while
    // the lookup further down is handed the plain text and still finds the row.
    EXPECT_EQ(own->record.token, models::api_token::digest(own->text));
    EXPECT_EQ(count("select count(*)::bigint as n from api_token where token = '" + own->text + "'"), 0) << "the text is never stored";
    // Thirty days unless asked otherwise.
    const auto lifetime = own->record.expires_at.value - before;
    EXPECT_GE(lifetime, std::chrono::hours(24 * 30));
    EXPECT_LE(lifetime, std::chrono::hours(24 * 31));
    auto found = wait(models::api_token::find_by_token(db(), own->text));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->uuid, own->record.uuid);

    auto given = create(chief_, std::string("olga"));
    ASSERT_TRUE(given) << given.error().debug();
    EXPECT_EQ(given->record.user_id, olga_.id);
    refused(create(alice_, std::string("olga")), Kind::Forbidden, "staff_only");
    refused(create(chief_, std::string("ghost")), Kind::NotFound, "not_found");
    refused(create(alice_, std::nullopt, std::string(201, 'n')), Kind::Invalid, "validation_error");
    // The two tokens are alice's own and the one staff made for olga; the three refusals before
    // this line left no row.
    EXPECT_EQ(count("select count(*)::bigint as n from api_token"), 2);
}

TEST_F(ApiTokenOpsTest, ATokenIsRevokedThenDeletedByItsOwnerOrStaffOnly) {
    auto made = create(alice_);
    ASSERT_TRUE(made) << made.error().debug();
    const auto uuid = made->record.uuid;
    auto revoke = [&](const models::User& actor) { return wait(ops::api_token::revoke(state(), actor, uuid)); };
    auto remove = [&](const models::User& actor) { return wait(ops::api_token::remove(state(), actor, uuid)); };

    // The steps build on each other, so their order must stay. While the token is active, removing
    // it is a conflict even for its owner; once it is revoked, a second revoke is a conflict even
    // for staff, and a stranger is still forbidden to remove it.
    refused(revoke(olga_), Kind::Forbidden, "staff_or_token_owner");
    refused(remove(alice_), Kind::Conflict, "api_token_not_revoked");
    auto revoked = revoke(alice_);
    ASSERT_TRUE(revoked) << revoked.error().debug();
    EXPECT_EQ(revoked->status, Status::Revoked);
    refused(revoke(chief_), Kind::Conflict, "api_token_not_active");
    refused(remove(olga_), Kind::Forbidden, "staff_or_token_owner");
    ASSERT_TRUE(remove(chief_));
    refused(wait(ops::api_token::find(db(), alice_, uuid)), Kind::NotFound, "not_found");
    // After the deletion the former owner gets "not found", the same answer as for a uuid that
    // never existed.
    refused(remove(alice_), Kind::NotFound, "not_found");
    EXPECT_FALSE(wait(models::api_token::find_by_token(db(), made->text)));
    refused(wait(ops::api_token::find(db(), chief_, *base::uuid::parse("00000000-0000-4000-8000-000000000000"))), Kind::NotFound,
            "not_found");
}

}  // namespace
