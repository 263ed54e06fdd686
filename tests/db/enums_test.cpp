// Column enumerations: every word round-trips, through the codec and through the server; a word outside
// the list fails only that decode, with the column's text.
#include <gtest/gtest.h>

#include <tuple>

#include "db/enums.hpp"
#include "db/error.hpp"
#include "pg/value.hpp"

namespace {

using namespace models;

using AllEnums = std::tuple<TeamMemberRole, RepoVisibility, PublicRepoPullPolicy, RepoStatus, RepoForkStatus, RepoPullStatus,
                            RepoPullVisibility, RepoPullMergeOrigin, RepoPullReviewStatus, RepoThreadKind, RepoThreadStatus,
                            RepoThreadPriority, RepoThreadSize, RepoThreadReplyKind, RepoThreadReplyStatus, ApiTokenStatus,
                            SignupInviteStatus, FileUploadStatus, SkillStatus, TimerScheduleKind, TimerStatus, LockTicketStatus>;

// Takes one enumeration through each of its values. The void return type is what lets ASSERT_TRUE
// be used here, and a failed one leaves only this function, so the enumerations after it are still
// checked.
template <class E>
void check_round_trip() {
    // Every enumeration runs through the same lines, so the column name in the trace is what tells
    // a failure's type.
    SCOPED_TRACE(std::string(EnumInfo<E>::column));
    for (E v : all_values<E>()) {
        std::string w(word(v));
        auto back = pg::Codec<E>::decode(w);
        ASSERT_TRUE(back) << w;
        EXPECT_EQ(*back, v);
        EXPECT_EQ(pg::Value<E>::encode(v), w);
    }
    // An array of them, as a store binds a list of statuses.
    auto values = all_values<E>();
    // The whole vector is compared after decoding, so a lost, repeated or reordered element fails
    // as well as a wrong word.
    auto text = pg::Value<std::vector<E>>::encode(std::vector<E>(values.begin(), values.end()));
    auto decoded = pg::Value<std::vector<E>>::decode(text->data(), text->size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, std::vector<E>(values.begin(), values.end()));
}

TEST(Enums, EveryWordRoundTrips) {
    // The tuple's values are never used: each element only lends its type, and the comma fold
    // calls the check once per type, in tuple order.
    std::apply([](auto... e) { (check_round_trip<decltype(e)>(), ...); }, AllEnums{});
    // Adding a type to the tuple or dropping one fails here until the count is changed with it.
    EXPECT_EQ(std::tuple_size_v<AllEnums>, 22u);
}

TEST(Enums, DeclaredOrderMatchesTheWordList) {
    EXPECT_EQ(word(RepoPullStatus::Open), "open");
    EXPECT_EQ(word(RepoPullStatus::Merged), "merged");
    EXPECT_EQ(word(RepoPullMergeOrigin::Voskarn), "voskarn");
    EXPECT_EQ(word(LockTicketStatus::Deadlocked), "deadlocked");
    EXPECT_EQ(word(RepoThreadReplyKind::Implementation), "implementation");
    // Scoped enumerations compare by their underlying numbers, so this holds only while Open is
    // declared before Deleted.
    EXPECT_LT(RepoPullReviewStatus::Open, RepoPullReviewStatus::Deleted);
}

// Drops the decoded value and keeps only success or the error, which gives decoders of different
// enumerations one signature; the case table below can then hold them as plain function pointers.
template <class E>
std::expected<void, pg::Error> decode_as(std::string_view w) {
    auto v = pg::Codec<E>::decode(w);
    if (!v) return std::unexpected(v.error());
    return {};
}

TEST(Enums, UnknownWordsAreDriverErrorsWithTheColumnText) {
    struct Case {
        std::string_view word;
        std::expected<void, pg::Error> (*decode)(std::string_view);
        std::string_view message;
        std::string_view cause;
    };
    const Case cases[] = {
        // Exact comparison: case and surrounding spaces count.
        {"Open", &decode_as<RepoThreadStatus>, "repo_thread.status must be constrained to 'open', 'draft', 'closed', or 'done'", ""},
        {"active ", &decode_as<FileUploadStatus>, "file_upload.status must be constrained to 'active' or 'deleted'", ""},
        {"expired?", &decode_as<LockTicketStatus>, "lock_ticket.status is constrained", ""},
        {"", &decode_as<SignupInviteStatus>, "signup_invite.status must be constrained", ""},
        {"gone", &decode_as<RepoStatus>, "repo.status must be constrained by the database",
         "repo.status must be active, archived, or deleted"},
    };
    for (const auto& c : cases) {
        auto r = c.decode(c.word);
        // Fatal, because the next line reads the error, which exists only if the decode failed.
        ASSERT_FALSE(r) << c.word;
        DbError e = db_error(r.error());
        EXPECT_TRUE(e.is(DbError::Kind::Driver));
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.cause(), c.cause);
    }
    EXPECT_EQ(parse_repo_status("archived"), RepoStatus::Archived);
    // The direct parser gives the short text that the "gone" case above sees as the cause, beneath
    // the driver message.
    EXPECT_EQ(parse_repo_status("Archived").error(), "repo.status must be active, archived, or deleted");
}

}  // namespace
