// API tokens against the real database.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/time.hpp"
#include "db/api_token.hpp"
#include "vtest/world.hpp"

using boost::asio::awaitable;
using models::ApiTokenStatus;
using models::DbError;
namespace api_token = models::api_token;
namespace user = models::user;
using namespace std::chrono;

namespace {

using ApiTokenStore = vtest::WorldTest;

// The target has no query, so the default page and page size apply. That page must hold at least
// five rows, because the list test compares whole lists with it.
core::paging::Paging first_page() { return *core::paging::Paging::from_request({"http://h/", "http://h/api/"}, "/t"); }

// The stored digest is the one the database computes of the token text: every length (an empty text, one
// shorter and one longer than a digest block), the same text twice in a row on one thread, and on another thread.
CO_TEST_F(ApiTokenStore, DigestIsTheDatabasesSha256OfTheText) {
    pg::Executor db = world().db();
    // abc returns after a text of 202 bytes, so anything left over from an earlier digest would
    // show as a different value.
    const std::vector<std::string> texts{"", "abc", "benchtoken0000000000000000000001", std::string(200, 'x') + "\xc3\xa9", "abc"};
    for (const auto& text : texts) {
        // The database hashes the UTF-8 bytes of the text and encodes them in lower-case hex, so
        // digest must use the same bytes and the same case.
        CO_MUST(row, db.query_one("-- $1 - text\nselect encode(sha256(convert_to($1::text, 'UTF8')), 'hex') as d", text));
        EXPECT_EQ(api_token::digest(text), row.get<std::string>("d")) << text;
    }
    std::string elsewhere;
    // The join comes before the read of elsewhere, so the write from the other thread is finished
    // and needs no lock.
    std::thread([&] { elsewhere = api_token::digest("abc"); }).join();
    EXPECT_EQ(elsewhere, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

CO_TEST_F(ApiTokenStore, CreateStoresOnlyTheDigestAndLookupsFindIt) {
    pg::Executor db = world().db();
    CO_MUST(owner, user::create(db, "tok_owner", "tok_owner@ex.com", "", false));
    // With no expiry given, the stored one falls a year after creation, as the query below
    // confirms.
    std::optional<models::DateTime> no_expiry;
    // The blank name is stored untouched; create neither trims nor refuses it.
    CO_MUST(created, api_token::create(db, "   ", owner.id, no_expiry));
    CO_MUST(other, api_token::create(db, "second", owner.id, no_expiry));
    const auto& text = created.text;
    EXPECT_EQ(text.size(), 32u);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return isdigit(c) || (c >= 'a' && c <= 'f'); }));
    // Together with the 32 hex digits, a 4 at index 12 and one of 8, 9, a or b at index 16 give
    // the shape of a version 4 UUID without its hyphens.
    EXPECT_EQ(text[12], '4');
    EXPECT_NE(std::string("89ab").find(text[16]), std::string::npos);
    EXPECT_NE(text, other.text);
    // The record carries the digest, and the plain text comes back beside it from create. A caller
    // has to hand the text on at that point, since a later lookup returns the record alone.
    EXPECT_EQ(created.record.token, api_token::digest(text));
    EXPECT_EQ(created.record.name, "   ");
    EXPECT_EQ(created.record.status, ApiTokenStatus::Active);

    // The year is compared inside the database, with the same calendar arithmetic and the row's
    // own created_at, so neither leap years nor clock differences matter. The 64 characters are
    // the 32 bytes of a SHA-256 digest in hex.
    CO_MUST(stored, db.query_one("-- $1 - id\nselect token, expires_at = created_at + interval '1 year' as a_year "
                                 "from api_token where id = $1",
                                 created.record.id));
    EXPECT_EQ(stored.get<std::string>("token").size(), 64u);
    EXPECT_TRUE(stored.get<bool>("a_year"));

    CO_MUST(found, api_token::find_by_token(db, text));
    EXPECT_EQ(found.uuid, created.record.uuid);
    CO_MUST(by_uuid, api_token::find_by_uuid(db, created.record.uuid));
    EXPECT_EQ(by_uuid.id, created.record.id);

    std::string upper = text, spaced = " " + text;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // The lookup takes the text exactly as given: a change of case or a leading space makes it
    // another token, and an empty text is simply not found.
    std::vector<std::string> near_misses{upper, spaced, ""};
    for (const auto& miss : near_misses) {
        auto r = co_await api_token::find_by_token(db, miss);
        // The plain ASSERT macros leave with a return statement, which a coroutine can't contain,
        // so tests that use co_await need this form.
        CO_ASSERT(!r);
        EXPECT_EQ(r.error().kind(), DbError::Kind::ApiTokenNotFound) << miss;
    }

    // No user has this id, so the insert fails on the foreign key, and the error passes on the
    // name of the constraint.
    auto bad_owner = co_await api_token::create(db, "x", models::UserId{999999}, no_expiry);
    CO_ASSERT(!bad_owner);
    EXPECT_EQ(bad_owner.error().constraint_name(), "api_token_user_id_fkey");
}

CO_TEST_F(ApiTokenStore, ResolutionTestsStatusThenExpiryThenUser) {
    pg::Executor db = world().db();
    CO_MUST(plain, user::create(db, "res_plain", "res_plain@ex.com", "", false));
    CO_MUST(staff, user::create(db, "res_staff", "res_staff@ex.com", "", true));
    const auto now = base::time::now();
    std::optional<models::DateTime> later = models::DateTime{now + hours(1)};
    // One microsecond is enough, because the clock has moved on by the time the token is resolved.
    // create accepts an expiry that already lies in the past.
    std::optional<models::DateTime> past = models::DateTime{now - microseconds(1)};
    CO_MUST(live, api_token::create(db, "live", plain.id, later));
    CO_MUST(expired, api_token::create(db, "expired", plain.id, past));
    CO_MUST(staff_token, api_token::create(db, "staff", staff.id, later));

    CO_MUST(who, api_token::resolve_user(db, live.record));
    EXPECT_EQ(who.id, plain.id);
    // The same record has just resolved to its user, so the refusal comes from the staff test
    // alone.
    auto not_staff = co_await api_token::resolve_staff_user(db, live.record);
    CO_ASSERT(!not_staff);
    EXPECT_EQ(not_staff.error().kind(), DbError::Kind::UserNotStaff);
    CO_MUST(boss, api_token::resolve_staff_user(db, staff_token.record));
    EXPECT_EQ(boss.id, staff.id);

    // Expiry is judged by the process clock against the record as loaded.
    auto at_edge = live.record;
    // This changes the copy in memory; the row keeps its expiry of an hour. The five seconds leave
    // room for a slow run between here and the check.
    at_edge.expires_at.value = base::time::now() + seconds(5);
    CO_MUST(edge, api_token::resolve_user(db, at_edge));

    auto gone = co_await api_token::resolve_user(db, expired.record);
    CO_ASSERT(!gone);
    EXPECT_EQ(gone.error().kind(), DbError::Kind::ApiTokenExpired);

    // Status comes before expiry, expiry before the user.
    CO_MUST(revoked_expired, api_token::revoke(db, expired.record));
    auto inactive = co_await api_token::resolve_user(db, revoked_expired);
    CO_ASSERT(!inactive);
    EXPECT_EQ(inactive.error().kind(), DbError::Kind::ApiTokenInactive);

    models::UserUpdate off;
    off.is_active = false;
    CO_MUST(plain_off, user::update(db, plain, off));
    CO_MUST(staff_off, user::update(db, staff, off));
    // This record was loaded before the revocation and still says Active, though its row is
    // revoked by now. Resolving it reports expiry, which shows two things: the status is taken
    // from the record passed in, and expiry is tested before the user, who is inactive too.
    auto expired_of_inactive = expired.record;
    auto e = co_await api_token::resolve_user(db, expired_of_inactive);
    CO_ASSERT(!e);
    EXPECT_EQ(e.error().kind(), DbError::Kind::ApiTokenExpired);
    // The same record resolved earlier in this test. Its owner has been switched off since, so the
    // user's state is read anew at each resolution.
    auto u = co_await api_token::resolve_user(db, live.record);
    CO_ASSERT(!u);
    EXPECT_EQ(u.error().kind(), DbError::Kind::UserInactive);
    // This user is staff but inactive, and the inactive state is what the staff path reports.
    auto s = co_await api_token::resolve_staff_user(db, staff_token.record);
    CO_ASSERT(!s);
    EXPECT_EQ(s.error().kind(), DbError::Kind::UserInactive);
}

// The brief caller of a token answers as the whole lookup and its resolution do, token by token: the same
// refusal, or the same user with the same standing.
CO_TEST_F(ApiTokenStore, CallerAnswersAsTheResolvedUser) {
    pg::Executor db = world().db();
    CO_MUST(plain, user::create(db, "brief_plain", "brief_plain@ex.com", "", false));
    CO_MUST(staff, user::create(db, "brief_staff", "brief_staff@ex.com", "", true));
    CO_MUST(gone, user::create(db, "brief_gone", "brief_gone@ex.com", "", true));
    const auto now = base::time::now();
    std::optional<models::DateTime> later = models::DateTime{now + hours(1)};
    std::optional<models::DateTime> past = models::DateTime{now - seconds(1)};
    CO_MUST(live, api_token::create(db, "live", plain.id, later));
    CO_MUST(boss, api_token::create(db, "boss", staff.id, later));
    CO_MUST(expired, api_token::create(db, "expired", staff.id, past));
    CO_MUST(revoked, api_token::create(db, "revoked", plain.id, later));
    CO_MUST(deleted, api_token::create(db, "deleted", plain.id, later));
    CO_MUST(inactive, api_token::create(db, "inactive", gone.id, later));
    CO_MUST(revoked_row, api_token::revoke(db, revoked.record));
    // A token has to be revoked before it can be removed, so the deleted case takes both steps.
    CO_MUST(deleted_row, api_token::revoke(db, deleted.record));
    CO_MUST(deleted_gone, api_token::remove(db, deleted_row));
    models::UserUpdate off;
    off.is_active = false;
    CO_MUST(gone_off, user::update(db, gone, off));

    // "id:staff:active" or the refusal's kind.
    auto whole = [&](const std::string& text) -> awaitable<std::string> {
        auto token = co_await api_token::find_by_token(db, text);
        if (!token) co_return token.error().debug();
        auto user = co_await api_token::resolve_user(db, *token);
        if (!user) co_return user.error().debug();
        co_return fmt::format("{}:{}:{}", user->id.value, user->is_staff.value, user->is_active.value);
    };
    auto brief = [&](const std::string& text) -> awaitable<std::string> {
        auto caller = co_await api_token::find_caller(db, text);
        if (!caller) co_return caller.error().debug();
        // check_caller gets no executor, so it judges by what find_caller loaded: one trip to the
        // database, where the long way makes two calls with one.
        if (auto usable = api_token::check_caller(*caller); !usable) co_return usable.error().debug();
        co_return fmt::format("{}:{}:{}", caller->user_id.value, caller->is_staff.value, caller->is_active.value);
    };
    // A deleted token gives the same answer as a text that was never issued, while revoked and
    // expired tokens each keep their own refusal. The expired token belongs to an active staff
    // user, so nothing but its expiry can refuse it.
    const std::pair<std::string, std::string> cases[] = {
        {live.text, fmt::format("{}:false:true", plain.id.value)},
        {boss.text, fmt::format("{}:true:true", staff.id.value)},
        {expired.text, "ApiTokenExpired"},
        {revoked.text, "ApiTokenInactive"},
        {deleted.text, "ApiTokenNotFound"},
        {inactive.text, "UserInactive"},
        {"no such token", "ApiTokenNotFound"},
    };
    for (const auto& [text, outcome] : cases) {
        // Both ways are held against the literal outcome, not just against each other, so a
        // mistake they share would still fail.
        EXPECT_EQ(co_await brief(text), outcome);
        EXPECT_EQ(co_await whole(text), outcome);
    }
}

CO_TEST_F(ApiTokenStore, LifecycleMovesOneWay) {
    pg::Executor db = world().db();
    CO_MUST(owner, user::create(db, "life_owner", "life_owner@ex.com", "", false));
    std::optional<models::DateTime> past = models::DateTime{base::time::now() - hours(1)};
    CO_MUST(t, api_token::create(db, "t", owner.id, past));

    // The token is still active, and remove reports it as not found: it accepts revoked tokens
    // alone.
    auto early_delete = co_await api_token::remove(db, t.record);
    CO_ASSERT(!early_delete);
    EXPECT_EQ(early_delete.error().kind(), DbError::Kind::ApiTokenNotFound);

    CO_MUST(revoked, api_token::revoke(db, t.record));  // expired but active: can be revoked
    EXPECT_EQ(revoked.status, ApiTokenStatus::Revoked);
    // t.record still says Active, as it was loaded before the first revocation. The refusal
    // therefore comes from the row's present status, unlike resolve_user, which trusts the record
    // it is given.
    auto again = co_await api_token::revoke(db, t.record);
    CO_ASSERT(!again);
    EXPECT_EQ(again.error().kind(), DbError::Kind::ApiTokenInactive);
    // A revoked token can still be looked up, which lets resolution answer that it is inactive
    // instead of unknown.
    CO_MUST(still_found, api_token::find_by_token(db, t.text));
    EXPECT_EQ(still_found.status, ApiTokenStatus::Revoked);

    CO_MUST(deleted, api_token::remove(db, t.record));
    EXPECT_EQ(deleted.status, ApiTokenStatus::Deleted);
    auto twice = co_await api_token::remove(db, t.record);
    CO_ASSERT(!twice);
    EXPECT_EQ(twice.error().kind(), DbError::Kind::ApiTokenNotFound);
    // Revoking fails the same way for a deleted token as for a revoked one, so there is no way
    // back from either state.
    auto revoke_deleted = co_await api_token::revoke(db, t.record);
    CO_ASSERT(!revoke_deleted);
    EXPECT_EQ(revoke_deleted.error().kind(), DbError::Kind::ApiTokenInactive);

    // Deletion hides the token from both lookups, but the error kinds differ: by text it is
    // ApiTokenNotFound, by uuid the general NotFound.
    auto by_text = co_await api_token::find_by_token(db, t.text);
    CO_ASSERT(!by_text);
    EXPECT_EQ(by_text.error().kind(), DbError::Kind::ApiTokenNotFound);
    auto by_uuid = co_await api_token::find_by_uuid(db, t.record.uuid);
    CO_ASSERT(!by_uuid);
    EXPECT_EQ(by_uuid.error().kind(), DbError::Kind::NotFound);
}

CO_TEST_F(ApiTokenStore, ListOrdersFiltersAndPages) {
    pg::Executor db = world().db();
    CO_MUST(owner, user::create(db, "list_owner", "list_owner@ex.com", "", false));
    const auto now = base::time::now();
    struct Seed {
        const char* name;
        int created_days_ago;
        int expires_in_days;
        bool revoke;
    };
    // The ages are all different, so order by creation is unambiguous. The first and third rows
    // share an expiry of 365 days, which makes a tie when sorting by expiry.
    const Seed seeds[] = {
        {"old usable", 30, 365, false}, {"My LAB key", 20, 10, false}, {"revoked", 10, 365, true},
        {"expired", 40, -1, false},     {"abc", 5, 100, false},        {"deleted", 1, 50, true},
    };
    for (const auto& s : seeds) {
        std::optional<models::DateTime> exp = models::DateTime{now + days(s.expires_in_days)};
        std::string_view name = s.name;
        CO_MUST(t, api_token::create(db, name, owner.id, exp));
        // create takes no creation time, so the row is aged directly. The expiry was passed in
        // explicitly and doesn't move with it.
        CO_MUST(aged, db.execute("-- $1 - id\n-- $2 - days\nupdate api_token set created_at = now() - make_interval("
                                 "days => $2) where id = $1",
                                 t.record.id, s.created_days_ago));
        if (s.revoke) {
            CO_MUST(r, api_token::revoke(db, t.record));
            // Removal follows the revocation above, as remove demands. This row must then be
            // missing from every list below.
            if (std::string_view(s.name) == "deleted") { CO_MUST(d, api_token::remove(db, r)); }
        }
    }
    auto names = [](const std::vector<models::ApiToken>& ts) {
        std::vector<std::string> out;
        for (const auto& t : ts) out.push_back(t.name);
        return out;
    };
    auto paging = first_page();
    std::optional<std::string> no_filter;
    std::optional<api_token::Ordering> no_order;
    // Without an ordering, usable tokens come first and the rest after them, oldest first within
    // each group: ages 30, 20 and 5 days, then 40 for the expired and 10 for the revoked token.
    CO_MUST(usable_first, api_token::list_for_user(db, owner.id, no_filter, no_order, paging));
    EXPECT_EQ(names(usable_first), (std::vector<std::string>{"old usable", "My LAB key", "abc", "expired", "revoked"}));

    // The true flag means descending: 365, 365, 100, 10 and -1 days. In the tie, the token created
    // earlier comes first.
    std::optional<api_token::Ordering> by_expiry = api_token::Ordering{"expires_at", true};
    CO_MUST(expiry_desc, api_token::list_for_user(db, owner.id, no_filter, by_expiry, paging));
    EXPECT_EQ(names(expiry_desc), (std::vector<std::string>{"old usable", "revoked", "abc", "My LAB key", "expired"}));

    // Given in upper case, the column yields plain order by age, 40, 30, 20, 10 and 5 days, with
    // no grouping by usability.
    std::optional<api_token::Ordering> odd = api_token::Ordering{"CREATED_AT", false};
    CO_MUST(plain, api_token::list_for_user(db, owner.id, no_filter, odd, paging));
    EXPECT_EQ(names(plain), (std::vector<std::string>{"expired", "old usable", "My LAB key", "revoked", "abc"}));

    struct Filter {
        std::string text;
        std::vector<std::string> want;
    };
    // The filter matches anywhere in the name, ignores case and works as an SQL LIKE pattern: the
    // underscore in a_c stands for the b of abc, and % matches every name.
    std::vector<Filter> filters{
        {"lab", {"My LAB key"}}, {"a_c", {"abc"}}, {"%", {"expired", "old usable", "My LAB key", "revoked", "abc"}}};
    for (const auto& f : filters) {
        std::optional<std::string> filter = f.text;
        CO_MUST(got, api_token::list_for_user(db, owner.id, filter, odd, paging));
        EXPECT_EQ(names(got), f.want) << f.text;
    }

    // Page 2 of size 2 skips expired and old usable, then returns three rows, not two. The row
    // beyond the page size is enough to tell that a further page exists.
    auto page2 = *core::paging::Paging::from_request({"http://h/", "http://h/api/"}, "/t?per_page=2&page=2");
    CO_MUST(second, api_token::list_for_user(db, owner.id, no_filter, odd, page2));
    EXPECT_EQ(names(second), (std::vector<std::string>{"My LAB key", "revoked", "abc"}));
}

}  // namespace
