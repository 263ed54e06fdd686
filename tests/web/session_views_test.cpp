// Against a real database: the signed-in user behind a session and the guards' answers for every kind of
// visitor; the upstream path of forks; pages of masked token rows.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/repo_fork.hpp"
#include "db/user.hpp"
#include "face/session_age.hpp"
#include "http/session.hpp"
#include "vtest/world.hpp"
#include "web/guards.hpp"
#include "web/session.hpp"
#include "web/shared/forks.hpp"
#include "web/shared/tokens.hpp"

namespace {

using web::WebError;
using K = WebError::Kind;

class WebSessionUser : public vtest::WorldTest {};

// What a guard answered, as one text: the username, or the error's debug form.
std::string outcome(const web::session::GuardResult& r) {
    if (r) return r->username.value;
    return r.error().debug();
}

// Runs six visitors through the guards. The first two guards answer a plain error for a visitor
// who is not signed in; the _or_signin ones answer a redirect that carries the asked address
// along.
TEST_F(WebSessionUser, GuardsAnswerEveryKindOfVisitor) {
    auto ann = world().user("ann");
    auto root = world().user("boss", {.staff = true});
    auto idle = world().user("idle", {.active = false});
    // One visitor and the expected outcome() text of each guard call. session_kept tells whether
    // the session still holds its other data after require_user.
    struct Case {
        std::string name;
        std::optional<std::string> user_uuid;
        std::string require_user, require_staff, or_signin_get, or_signin_htmx, or_signin_htmx_post, staff_or_signin;
        bool session_kept;
    };
    // The next parameter is the request's own path and query, percent-encoded to fit in one value:
    // /teams/core?x=1 has / as %2F, ? as %3F and = as %3D.
    const std::string to_signin = "Redirect(\"/signin?next=%2Fteams%2Fcore%3Fx%3D1\")";
    const std::string htmx = "HtmxRedirect(\"/signin?next=%2Fteams%2Fcore%3Fx%3D1\")";
    const std::string unauth = "Unauthorized(\"session\")";
    // ann is signed in but not staff, so both staff guards answer Forbidden and never the sign-in
    // page. The last three rows carry a user_uuid that leads to no usable account: they get the
    // signed-out answers and also lose their session, while a visitor without a user_uuid keeps
    // it.
    const std::vector<Case> cases = {
        {"signed out", std::nullopt, unauth, unauth, to_signin, htmx, to_signin, to_signin, true},
        {"active", ann.uuid.to_string(), "ann", "Forbidden(\"staff_only\")", "ann", "ann", "ann", "Forbidden(\"staff_only\")", true},
        {"staff", root.uuid.to_string(), "boss", "boss", "boss", "boss", "boss", "boss", true},
        {"inactive", idle.uuid.to_string(), unauth, unauth, to_signin, htmx, to_signin, to_signin, false},
        {"unknown", "00000000-0000-4000-8000-000000000000", unauth, unauth, to_signin, htmx, to_signin, to_signin, false},
        {"unreadable", "not a uuid", unauth, unauth, to_signin, htmx, to_signin, to_signin, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A guard may clear the session it is given, so each call below starts from a new one. The
        // stamp uses generation 0, where a new account starts; without it, a row could fail for
        // the stamp and not for the kind of visitor it is about.
        auto fresh = [&] {
            http::Session s;
            s.insert("theme", "darkly");
            if (c.user_uuid) {
                s.insert("user_uuid", *c.user_uuid);
                face::session_age::stamp(s, 0);
            }
            return s;
        };
        // The context holds a pointer to the session, not a copy, so s has to live until the guard
        // has been waited for.
        auto ctx = [](http::Method m, bool htmx_request, http::Session& s) {
            return web::RequestContext{htmx_request, m, "/teams/core?x=1", &s};
        };
        http::Session s = fresh();
        EXPECT_EQ(outcome(wait(web::session::require_user(state(), s))), c.require_user);
        // theme has nothing to do with signing in, so its loss shows that the whole session was
        // cleared and not just user_uuid.
        EXPECT_EQ(s.get("theme").has_value(), c.session_kept);
        s = fresh();
        EXPECT_EQ(outcome(wait(web::session::require_staff_user(state(), s))), c.require_staff);
        s = fresh();
        EXPECT_EQ(outcome(wait(web::session::require_user_or_signin(state(), ctx(http::Method::Get, false, s)))), c.or_signin_get);
        s = fresh();
        EXPECT_EQ(outcome(wait(web::session::require_user_or_signin(state(), ctx(http::Method::Get, true, s)))), c.or_signin_htmx);
        s = fresh();
        // An htmx POST from a signed-out visitor gets the plain Redirect; in this table the
        // HtmxRedirect form belongs to the htmx GET alone.
        EXPECT_EQ(outcome(wait(web::session::require_user_or_signin(state(), ctx(http::Method::Post, true, s)))), c.or_signin_htmx_post);
        s = fresh();
        // A plain POST is held to the same expectation as a plain GET, hence the shared column.
        EXPECT_EQ(outcome(wait(web::session::require_user_or_signin(state(), ctx(http::Method::Post, false, s)))), c.or_signin_get);
        s = fresh();
        EXPECT_EQ(outcome(wait(web::session::require_staff_or_signin(state(), ctx(http::Method::Get, false, s)))), c.staff_or_signin);
    }
}

// Walks one account through generations 0, 1 and 2, and checks at each step which sessions still
// sign in. The steps build on each other, so their order matters.
TEST_F(WebSessionUser, SessionsEndWithTheirLifetimeAndGeneration) {
    auto ann = world().user("ann", {.password = "first secret"});
    // A reference, so that the 24-hour lifetime set next applies to each later call that is given
    // st.
    auto& st = state();
    st.session_lifetime = std::chrono::hours(24);
    const auto now = std::chrono::system_clock::now();
    // Makes a session issued age ago with the given generation and tells whether it still signs
    // ann in. It also checks that theme survives exactly when the sign-in does.
    auto user_of = [&](std::chrono::system_clock::duration age, std::int64_t generation) {
        http::Session s;
        s.insert("user_uuid", ann.uuid.to_string());
        s.insert("theme", "darkly");
        face::session_age::stamp(s, generation, now - age);
        auto found = wait(web::session::load_session_user(st, s));
        // A session that has ended is not a failure: the call succeeds and holds no user. found
        // therefore stands for the store having answered, and *found for a user being there.
        EXPECT_TRUE(found);
        const bool signed_in = found && *found;
        EXPECT_EQ(s.get("theme").has_value(), signed_in) << "a session that ends is cleared";
        return signed_in;
    };
    // Setting a first password ends nothing: the account starts at generation 0.
    EXPECT_TRUE(user_of(std::chrono::hours(23), 0));
    // Generation 0 is right here, so age alone ends this one: 25 hours against a lifetime of 24.
    EXPECT_FALSE(user_of(std::chrono::hours(25), 0));
    // Here the age is fine and the generation is ahead of the account's 0. It is refused too, so a
    // session must match the generation and not merely be no older than it.
    EXPECT_FALSE(user_of(std::chrono::hours(1), 1));
    {
        http::Session legacy;  // made before sessions carried an issue time
        legacy.insert("user_uuid", ann.uuid.to_string());
        // With no stamp there is neither an age nor a generation to compare, and the session
        // counts as ended, not as an error.
        auto found = wait(web::session::load_session_user(st, legacy));
        ASSERT_TRUE(found);
        EXPECT_FALSE(*found);
    }
    // A changed password moves the generation on: sessions made before end, a new sign-in holds.
    ASSERT_TRUE(wait(models::user::set_hashed_password(world().db(), ann, "second secret")));
    // One minute old and well within the lifetime, but the account is now at generation 1.
    EXPECT_FALSE(user_of(std::chrono::minutes(1), 0));
    EXPECT_TRUE(user_of(std::chrono::minutes(1), 1));
    // So does deactivation, and the generation stays moved when the account comes back.
    exec("update user_ set is_active = false where id = " + std::to_string(ann.id.value));
    // Deactivating moved the generation from 1 to 2 and this update adds nothing, as the two
    // checks below show. Both statements name is_active alone, so the move is made in the database
    // and not by the model's code.
    exec("update user_ set is_active = true where id = " + std::to_string(ann.id.value));
    EXPECT_FALSE(user_of(std::chrono::minutes(1), 1));
    EXPECT_TRUE(user_of(std::chrono::minutes(1), 2));
    // A sign-in stamps the account's current generation and the time.
    http::Session fresh;
    // ann was loaded before the password and is_active changes, so the 2 checked next cannot come
    // from this object; it has to be read from the store.
    ASSERT_TRUE(wait(web::session::start_user_session(st, fresh, ann)));
    EXPECT_EQ(fresh.get("session_generation"), "2");
    auto found = wait(web::session::load_session_user(st, fresh));
    ASSERT_TRUE(found && *found);
}

// A query that fails must come out as an Internal error. Treated as "no such user", it would send
// a signed-in visitor to the sign-in page and clear the session.
TEST_F(WebSessionUser, StoreFailuresAreNeverRedirects) {
    auto ann = world().user("ann");
    http::Session s;
    s.insert("user_uuid", ann.uuid.to_string());
    face::session_age::stamp(s, 0);
    // With the table renamed, the lookup of the user fails in the database itself, which is
    // different from finding no row.
    exec("alter table user_ rename to user_gone");
    web::RequestContext ctx{false, http::Method::Get, "/x", &s};
    auto r = wait(web::session::require_user_or_signin(state(), ctx));
    // The name is put back before the assertions, because a failing ASSERT returns from the test
    // at once and would leave the table renamed.
    exec("alter table user_gone rename to user_");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), WebError(K::Internal, "db_error"));
    EXPECT_EQ(s.get("user_uuid"), ann.uuid.to_string()) << "a store failure leaves the session as it was";
}

class WebSharedViews : public vtest::WorldTest {};

// An upstream's path depends on where it lives: /ann/notes for a repo of ann's own,
// /teams/core/app for one in a team, although ann made both. The fork marked failed still has its
// upstream path, so the status plays no part.
TEST_F(WebSharedViews, ForkUpstreamPaths) {
    auto ann = world().user("ann");
    auto team = world().team("core");
    auto personal = world().repo(ann, "notes");
    auto owned = world().repo(ann, "app", {.team = team.id});
    auto fork_of_personal = world().repo(ann, "notes-fork");
    auto fork_of_team = world().repo(ann, "app-fork");
    wait(models::repo_fork::create_for_user(db(), fork_of_personal.id, personal.id, ann.id, ann.id));
    auto failed = wait(models::repo_fork::create_for_user(db(), fork_of_team.id, owned.id, ann.id, ann.id));
    // Needed before failed->id is read in the next statement.
    ASSERT_TRUE(failed);
    exec("update repo_fork set status = 'failed' where id = " + std::to_string(failed->id));

    // Folds the three outcomes into one text: the error's debug form, the path, or "none" for a
    // repo that is no fork.
    auto path = [&](const models::Repo& r) {
        auto v = wait(web::shared::forks::load_fork_info(db(), r));
        if (!v) return v.error().debug();
        return v->value_or("none");
    };
    EXPECT_EQ(path(personal), "none");
    EXPECT_EQ(path(fork_of_personal), "/ann/notes");
    EXPECT_EQ(path(fork_of_team), "/teams/core/app");
    // The foreign key would refuse an upstream id that no repo has, so it goes first. A fork row
    // whose upstream is missing must then answer NotFound, not "none", which would pass it off as
    // an ordinary repo.
    exec("alter table repo_fork drop constraint if exists repo_fork_upstream_repo_id_fkey");
    exec("update repo_fork set upstream_repo_id = 999999 where repo_id = " + std::to_string(fork_of_personal.id.value));
    EXPECT_EQ(path(fork_of_personal), "NotFound(\"not_found\")");
}

// Uses five tokens, t0 to t4, with t1 expired and t2 revoked. Both stay in the listing, so the row
// counts below are out of five.
TEST_F(WebSharedViews, TokenPagesAreMaskedAndPaged) {
    auto ann = world().user("ann");
    std::map<std::string, std::string> texts;  // name: the token's text
    for (int i = 0; i < 5; ++i) texts["t" + std::to_string(i)] = world().token(ann, "t" + std::to_string(i));
    exec("update api_token set expires_at = now() - interval '1 day' where name = 't1'");
    exec("update api_token set status = 'revoked' where name = 't2'");
    auto page = [&](std::uint32_t num, std::uint32_t size) {
        core::paging::Paging p;
        p.link_base.url = "http://localhost/profile/tokens";
        p.page_num = num;
        p.per_page = size;
        auto r = wait(web::shared::tokens::load_user_tokens(db(), ann.id, std::nullopt, std::nullopt, p));
        EXPECT_TRUE(r);
        return *r;
    };
    struct Case {
        std::uint32_t num, size;
        std::size_t rows;
        bool next, previous;
    };
    // Five rows in pages of 2 give 2, 2 and 1. Page 0 reads as page 1, and a size of 0 gives one
    // row. A page that holds exactly the last row, as 1/5 does, has no next.
    const std::vector<Case> cases = {
        {0, 2, 2, true, false},  {1, 2, 2, true, false}, {2, 2, 2, true, true},     {3, 2, 1, false, true},
        {1, 5, 5, false, false}, {1, 0, 1, true, false}, {1, 500, 5, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.num) + "/" + std::to_string(c.size));
        auto p = page(c.num, c.size);
        EXPECT_EQ(p.results.size(), c.rows);
        EXPECT_EQ(p.next.has_value(), c.next);
        EXPECT_EQ(p.previous.has_value(), c.previous);
    }
    // Page 2 links on to ?page=3, but back to the bare address: the first page is named without a
    // page parameter.
    EXPECT_EQ(page(2, 2).next.value_or(""), "http://localhost/profile/tokens?page=3");
    EXPECT_EQ(page(2, 2).previous.value_or(""), "http://localhost/profile/tokens");

    auto all = page(1, 10);
    std::size_t expired_active = 0, revoked = 0;
    // The mask shows the token's own first 6 characters, never anything of its digest: ann's tokens are told
    // apart by their masks as by their texts.
    for (const auto& r : all.results) {
        SCOPED_TRACE(r.name);
        // Asserted first because the expected mask is built from 6 shown characters and 26 stars,
        // which add up to a token's 32.
        ASSERT_EQ(texts.at(r.name).size(), 32u);
        EXPECT_EQ(r.token_display, texts.at(r.name).substr(0, 6) + std::string(26, '*'));
        // Expiry does not switch a token off: t1 is active and expired at once, while the revoked
        // t2 is not active. Each counter reaches 1 only if its row was found with those flags.
        if (r.name == "t1") expired_active += r.is_active && r.is_expired;
        if (r.name == "t2") revoked += r.is_revoked && !r.is_active;
    }
    EXPECT_EQ(expired_active, 1u);
    EXPECT_EQ(revoked, 1u);
    // A token made before hints were stored shows the fixed mask.
    exec("update api_token set hint = null where name = 't3'");
    // Kept in a variable because find_if needs both ends of the same vector, and the iterator it
    // returns is used afterwards.
    const auto rows = page(1, 10).results;
    auto unhinted = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.name == "t3"; });
    ASSERT_NE(unhinted, rows.end());
    EXPECT_EQ(unhinted->token_display, std::string(32, '*'));
    auto v = web::shared::tokens::token_rows(all);
    // A reference into v, so v has to outlive it.
    const auto& first = v.as_object().at("results").as_array().at(0).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : first) keys.emplace_back(kv.key());
    // The comparison is exact, so a field added to the rows, such as anything of the digest, fails
    // here.
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "name", "token_display", "created_at", "expires_at", "is_active", "is_revoked",
                                              "is_expired"}));
    // On a first page the key is still there, with null as its value.
    EXPECT_TRUE(v.as_object().at("previous").is_null());
}

}  // namespace
