// Sign-up invites against the real database.
#include "base/json.hpp"
#include "base/time.hpp"
#include "db/signup_invite.hpp"
#include "db/user.hpp"
#include "vtest/world.hpp"

using boost::asio::awaitable;
using models::DbError;
using models::SignupInviteStatus;
namespace invite = models::signup_invite;
namespace user = models::user;
using namespace std::chrono;

namespace {

using InviteStore = vtest::WorldTest;

// Builds the paging argument for the list calls from a request target. The parse result is
// dereferenced without a check, so a target must be one that from_request accepts. The default
// target has no query, so the default page size applies and must hold at least the four rows
// expected below.
core::paging::Paging page(std::string_view target = "/invites") {
    return *core::paging::Paging::from_request({"http://h/", "http://h/api/"}, target);
}

// Leaving the email as nullopt makes an invite tied to no address, while "" is passed on as a
// value. Callers keep the result in a named variable because of the limit CO_MUST puts on its
// arguments.
models::NewSignupInvite new_invite(models::UserId by, base::time::Timestamp expires, std::optional<std::string> email) {
    return models::NewSignupInvite{by, models::DateTime{expires}, std::move(email)};
}

// The steps depend on their order, because three invites are carried through the body. bare stays
// pending until it is accepted, first is deleted early and stays so, and second takes over the
// address that first gave up.
CO_TEST_F(InviteStore, WritesFollowTheStatusRules) {
    pg::Executor db = world().db();
    CO_MUST(staff, user::create(db, "inv_staff", "inv_staff@ex.com", "Staff", true));
    const auto in_a_day = base::time::now() + days(1);
    auto bare_input = new_invite(staff.id, in_a_day, std::nullopt);
    CO_MUST(bare, invite::create(db, bare_input));
    EXPECT_EQ(bare.status, SignupInviteStatus::Pending);
    EXPECT_FALSE(bare.email);
    EXPECT_FALSE(bare.user_id);
    EXPECT_FALSE(bare.accepted_at);

    auto first_input = new_invite(staff.id, in_a_day, "Guest@Ex.com");
    CO_MUST(first, invite::create(db, first_input));
    EXPECT_EQ(first.email, "Guest@Ex.com");
    // Differs from the first address only in letter case. The unique constraint still refuses it,
    // so addresses are compared without regard to case, although the stored text keeps the case it
    // was given.
    auto dup_input = new_invite(staff.id, in_a_day, "guest@ex.COM");
    auto dup = co_await invite::create(db, dup_input);
    CO_ASSERT(!dup);
    EXPECT_EQ(dup.error().constraint_name(), "unique_signup_invite_email");
    // An empty string is not the same as no address: nullopt was accepted above, while "" breaks a
    // constraint of its own.
    auto empty_input = new_invite(staff.id, in_a_day, "");
    auto empty = co_await invite::create(db, empty_input);
    CO_ASSERT(!empty);
    EXPECT_EQ(empty.error().constraint_name(), "valid_signup_invite_email");

    CO_MUST(deleted, invite::set_status(db, first.id, SignupInviteStatus::Deleted));
    EXPECT_EQ(deleted.status, SignupInviteStatus::Deleted);
    // Deleting a deleted invite succeeds again, so a repeated delete needs no special handling by
    // the caller.
    CO_MUST(deleted_again, invite::set_status(db, first.id, SignupInviteStatus::Deleted));
    CO_MUST(second, invite::create(db, dup_input));  // only a deleted invite holds the address now
    // Setting the status alone cannot accept an invite, because the constraint ties the accepted
    // status to accepted_at. accept() below fills in both, along with the user.
    auto to_accepted = co_await invite::set_status(db, second.id, SignupInviteStatus::Accepted);
    CO_ASSERT(!to_accepted);
    EXPECT_EQ(to_accepted.error().constraint_name(), "signup_invite_status_accepted_at");
    // An id that matches no row is reported as NotFound, not as a success that changed nothing.
    auto missing = co_await invite::set_status(db, 987654, SignupInviteStatus::Deleted);
    CO_ASSERT(!missing);
    EXPECT_EQ(missing.error().kind(), DbError::Kind::NotFound);

    models::SignupInviteChanges nothing;
    CO_MUST(unchanged, invite::update(db, second.id, nothing));
    EXPECT_EQ(unchanged.email, second.email);
    EXPECT_EQ(unchanged.expires_at, second.expires_at);
    // An email without email_set is ignored. The flag is what separates "leave the address alone"
    // from "clear it", as an empty optional alone could mean either.
    models::SignupInviteChanges ignored_email;
    ignored_email.email = "other@ex.com";
    CO_MUST(kept, invite::update(db, second.id, ignored_email));
    EXPECT_EQ(kept.email, second.email);
    models::SignupInviteChanges clear;
    // With the flag set and no email given, the address is cleared. The new expiry is applied in
    // the same update.
    clear.email_set = true;
    clear.expires_at = models::DateTime{in_a_day + hours(1)};
    CO_MUST(cleared, invite::update(db, second.id, clear));
    EXPECT_FALSE(cleared.email);
    EXPECT_EQ(cleared.expires_at.value, in_a_day + hours(1));
    // update() does not depend on the status: a deleted invite takes the changes and remains
    // deleted.
    CO_MUST(deleted_update, invite::update(db, first.id, clear));
    EXPECT_EQ(deleted_update.status, SignupInviteStatus::Deleted);

    // Acceptance: only a pending, unexpired invite, and then it cannot be deleted.
    CO_MUST(newcomer, user::create(db, "inv_new", "inv_new@ex.com", "New", false));
    CO_MUST(accepted, invite::accept(db, bare.id, newcomer.id));
    EXPECT_EQ(accepted.status, SignupInviteStatus::Accepted);
    EXPECT_EQ(accepted.user_id, newcomer.id);
    EXPECT_TRUE(accepted.accepted_at);
    // Unlike deletion, acceptance cannot be repeated, not even by the same user.
    auto accept_twice = co_await invite::accept(db, bare.id, newcomer.id);
    CO_ASSERT(!accept_twice);
    // The same constraint works in the other direction too: deleting would leave accepted_at
    // filled in under a status other than accepted.
    auto delete_accepted = co_await invite::set_status(db, bare.id, SignupInviteStatus::Deleted);
    CO_ASSERT(!delete_accepted);
    EXPECT_EQ(delete_accepted.error().constraint_name(), "signup_invite_status_accepted_at");
    // create() takes an expiry that has already passed, so the test needs no waiting to get an
    // expired invite. The refusal comes only at accept().
    auto expired_input = new_invite(staff.id, base::time::now() - seconds(1), std::nullopt);
    CO_MUST(expired, invite::create(db, expired_input));
    auto accept_expired = co_await invite::accept(db, expired.id, newcomer.id);
    CO_ASSERT(!accept_expired);

    CO_MUST(detail, invite::find_detail_for_creator(db, bare.uuid, staff.id));
    EXPECT_EQ(detail.created_by_username.value, "inv_staff");
    EXPECT_EQ(detail.user_username->value, "inv_new");
    EXPECT_EQ(detail.user_email->value, "inv_new@ex.com");
    // This invite was never accepted, so there is no user to show. The row must still be found,
    // with the user fields empty.
    CO_MUST(pending_detail, invite::find_detail_for_creator(db, expired.uuid, staff.id));
    EXPECT_FALSE(pending_detail.user_uuid);
    // The newcomer accepted this invite but did not create it, and gets the same NotFound as for
    // an invite that does not exist.
    auto other_creator = co_await invite::find_detail_for_creator(db, bare.uuid, newcomer.id);
    CO_ASSERT(!other_creator);
    EXPECT_EQ(other_creator.error().kind(), DbError::Kind::NotFound);
    // The creator's lookup hides deleted invites, while both lookups by uuid alone still return
    // them.
    auto deleted_detail = co_await invite::find_detail_for_creator(db, first.uuid, staff.id);
    CO_ASSERT(!deleted_detail);
    CO_MUST(deleted_by_uuid, invite::find_by_uuid(db, first.uuid));
    EXPECT_EQ(deleted_by_uuid.status, SignupInviteStatus::Deleted);
    CO_MUST(deleted_detail_by_uuid, invite::find_detail_by_uuid(db, first.uuid));
}

TEST_F(InviteStore, ListFiltersSearchesSortsAndPages) {
    wait([](pg::Executor db) -> awaitable<void> {
        CO_MUST(maker, user::create(db, "lst_maker", "lst_maker@ex.com", "Maker", false));
        CO_MUST(joiner, user::create(db, "lst_join", "lst_join@ex.com", "Joiner", false));
        CO_MUST(tx, db.begin());
        // Store calls from here on must use t. A call through db would run outside the
        // transaction, where the uncommitted seeds cannot be seen.
        pg::Executor t(tx);
        // now() is fixed within a transaction, so an expiry equal to it is exactly "at now".
        CO_MUST(clock, t.query_one("-- no parameters\nselect now() as now"));
        const auto now = clock.get<pg::Timestamp>("now");
        struct Seed {
            const char* email;
            microseconds expires_in;
        };
        // The first two seeds sit on either side of the expiry limit: one microsecond after now is
        // still pending, exactly now is already expired. The order matters as well, since made is
        // indexed by position below.
        const Seed seeds[] = {{"abc@ex.com", microseconds(1)},
                              {"at-now@ex.com", microseconds(0)},
                              {"100%sure@ex.com", hours(24)},
                              {"accepted@ex.com", hours(48)},
                              {"gone@ex.com", hours(72)}};
        std::vector<models::SignupInvite> made;
        for (const auto& s : seeds) {
            auto input = new_invite(maker.id, now + s.expires_in, std::string(s.email));
            CO_MUST(inv, invite::create(t, input));
            made.push_back(inv);
        }
        // Status and accepted_at are set in one statement because the constraint rejects either
        // without the other. Plain SQL also allows an acceptance time one hour in the past.
        CO_MUST(acc, t.execute("-- $1 - id\n-- $2 - user_id\nupdate signup_invite set status = 'accepted', "
                               "user_id = $2, accepted_at = now() - interval '1 hour' where id = $1",
                               made[3].id, joiner.id));
        CO_MUST(gone, invite::set_status(t, made[4].id, SignupInviteStatus::Deleted));

        auto emails = [](const std::vector<models::SignupInviteDetail>& rows) {
            std::vector<std::string> out;
            for (const auto& r : rows) out.push_back(r.invite.email.value_or("-"));
            return out;
        };
        auto p = page();
        struct Case {
            std::optional<std::string> status;
            std::optional<std::string> search;
            std::vector<std::string> want;  // under the default newest-first order
        };
        std::vector<Case> cases{
            {std::nullopt, std::nullopt, {"accepted@ex.com", "100%sure@ex.com", "at-now@ex.com", "abc@ex.com"}},
            {"all", std::nullopt, {"accepted@ex.com", "100%sure@ex.com", "at-now@ex.com", "abc@ex.com"}},
            {"pending", std::nullopt, {"100%sure@ex.com", "abc@ex.com"}},
            {"expired", std::nullopt, {"at-now@ex.com"}},
            {"accepted", std::nullopt, {"accepted@ex.com"}},
            {"deleted", std::nullopt, {}},
            {std::nullopt, "ab_@", {"abc@ex.com"}},
            {std::nullopt, "100%", {"100%sure@ex.com"}},
            {std::nullopt, "JOINER", {"accepted@ex.com"}},
            {std::nullopt, "gone", {}},
            {std::nullopt, "", {"accepted@ex.com", "100%sure@ex.com", "at-now@ex.com", "abc@ex.com"}},
        };
        for (const auto& c : cases) {
            invite::ListFilter f;
            f.status = c.status;
            f.search_text = c.search;
            // Limits the rows to this test's maker, so invites by other users cannot upset the
            // exact lists.
            f.created_by = maker.id;
            CO_MUST(rows, invite::list(t, f, p));
            EXPECT_EQ(emails(rows), c.want) << c.status.value_or("") << "/" << c.search.value_or("");
        }

        invite::ListFilter by_uuid;
        by_uuid.created_by = maker.id;
        by_uuid.search_text = made[0].uuid.to_string();
        by_uuid.search_uuid = made[0].uuid;
        CO_MUST(uuid_rows, invite::list(t, by_uuid, p));
        EXPECT_EQ(emails(uuid_rows), (std::vector<std::string>{"abc@ex.com"}));
        // search_uuid has no effect without search_text: all four visible invites come back, not
        // just the one with that uuid.
        invite::ListFilter uuid_alone;
        uuid_alone.created_by = maker.id;
        uuid_alone.search_uuid = made[0].uuid;
        CO_MUST(uuid_alone_rows, invite::list(t, uuid_alone, p));
        EXPECT_EQ(uuid_alone_rows.size(), 4u);

        invite::ListFilter sorted;
        sorted.created_by = maker.id;
        // Rows never accepted come first in ascending order, although PostgreSQL puts nulls last
        // there by default. The descending list is the exact reverse, ties included.
        sorted.sort = models::SignupInviteSort::Accepted;
        CO_MUST(acc_asc, invite::list(t, sorted, p));
        EXPECT_EQ(emails(acc_asc), (std::vector<std::string>{"abc@ex.com", "at-now@ex.com", "100%sure@ex.com", "accepted@ex.com"}));
        sorted.sort = models::SignupInviteSort::AcceptedDesc;
        CO_MUST(acc_desc, invite::list(t, sorted, p));
        EXPECT_EQ(emails(acc_desc), (std::vector<std::string>{"accepted@ex.com", "100%sure@ex.com", "at-now@ex.com", "abc@ex.com"}));
        sorted.sort = models::SignupInviteSort::Expires;
        CO_MUST(exp_asc, invite::list(t, sorted, p));
        EXPECT_EQ(emails(exp_asc).front(), "at-now@ex.com");
        sorted.sort = models::SignupInviteSort::Created;

        CO_MUST(made_today, invite::count_created_last_24h(t, maker.id));
        EXPECT_EQ(made_today, 4);  // the deleted one does not count
        CO_MUST(aged, t.execute("-- $1 - id\nupdate signup_invite set created_at = now() - interval '25 hours' "
                                "where id = $1",
                                made[0].id));
        CO_MUST(made_recently, invite::count_created_last_24h(t, maker.id));
        EXPECT_EQ(made_recently, 3);

        auto second_page = page("/invites?per_page=3&page=2");
        sorted.sort = models::SignupInviteSort::Created;
        CO_MUST(paged, invite::list(t, sorted, second_page));
        EXPECT_EQ(emails(paged), (std::vector<std::string>{"accepted@ex.com"}));
        // Undoes the seeds and the ageing. maker and joiner were created before the transaction
        // began, so the rollback does not remove them.
        auto rolled = co_await tx.rollback();
        EXPECT_TRUE(rolled);
    }(db()));
    // A leading minus selects the descending sort. Names must match exactly, so a capital letter
    // or a leading space gives nullopt.
    EXPECT_EQ(invite::parse_sort("-accepted"), models::SignupInviteSort::AcceptedDesc);
    EXPECT_EQ(invite::parse_sort("Created"), std::nullopt);
    EXPECT_EQ(invite::parse_sort(" created"), std::nullopt);
}

TEST_F(InviteStore, SerialisedForm) {
    models::SignupInvite i;
    i.uuid = *base::uuid::parse("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    i.created_at.value = sys_days{2025y / May / 1};
    i.expires_at.value = sys_days{2025y / May / 2} + 123456us;
    // Comparing the whole text fixes the key order too. Empty optionals are written as null, not
    // left out, and a fraction of a second appears only when there is one.
    EXPECT_EQ(base::json::write(invite::serialize_signup_invite(i)),
              R"({"uuid":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","created_at":"2025-05-01T00:00:00Z",)"
              R"("expires_at":"2025-05-02T00:00:00.123456Z","status":"pending","email":null,"accepted_at":null})");
}

}  // namespace
