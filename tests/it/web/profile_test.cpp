// A person's own area over HTTP against the real server: who reaches which page, the account and password
// forms (the current password, other sessions ending), API tokens (shown once, used against the REST API,
// revoked, deleted, the limit), teams and their members through the team operations (events, the last
// owner, e-mail addresses only for the person and staff), and sign-up invites with the site's limits.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "vtest/server_log.hpp"
#include "vtest/world.hpp"
#include "page_fixture.hpp"
#include "../shared/web_support.hpp"

namespace {

using webtest::Browser;
using webtest::error_detail;
using webtest::unescaped;

// A plain, case-sensitive substring search. An empty part is found in any text, so a case whose
// expected text may be empty has to be branched on before it gets here, as the member and invite
// tables below do with text.empty().
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using Fields = std::vector<std::pair<std::string, std::string>>;

// A template argument cannot be a string literal, so the tag has to be a named array with static
// storage before it can be handed to PageSuite.
constexpr char kTag[] = "webprofile";
// The helpers world, srv, as() and count() come from the base. Lambdas without captures use world
// further down, so it is not a per-object member and nothing here may count on having it alone.
// For that reason the tests keep to user names and slugs of their own, and several put the site
// settings back at their end. A new test should pick names no other test uses.
class WebProfile : public webtest::PageSuite<kTag> {
protected:
    // The page's form token, for a post from the same browser.
    static std::string token(Browser& b, const std::string& page) {
        // The token is read out of the page's hidden field, so the browser must be allowed to open
        // that page. A redirect to the sign-in page would fail the status check below instead of
        // quietly giving a token from elsewhere.
        auto r = b.get(page);
        // An EXPECT and not an ASSERT, because GoogleTest's fatal checks can only stand in
        // functions that return void. After a failure the caller goes on with whatever form_value
        // finds in the body.
        EXPECT_EQ(r.status, 200) << page << " " << r.body;
        return Browser::form_value(r.body, "csrf_token");
    }
    static std::string uuid_of(const models::Team& t) { return t.uuid.value.to_string(); }
};

// Runs each request once per viewer, in a new browser each time, and compares the answer with a
// table of status and error detail. A row's posts are sent by the owner and then again by staff,
// so their fields are chosen to leave the team as it was: otherwise the second sender would meet a
// different state.
TEST_F(WebProfile, WhoReachesWhichTeamPage) {
    auto owner = world->user("acc_owner");
    auto member = world->user("acc_member");
    auto outsider = world->user("acc_out");
    auto staff = world->user("acc_staff", {.staff = true});
    auto victim = world->user("acc_victim");
    // The victim is already a plain member. Posting the role "member" for them therefore changes
    // nothing and can be repeated, and adding them again ends in the form with status 200 and not
    // in a redirect, for the owner and for staff alike.
    auto team = world->team(
        "acc-team",
        {{owner, models::TeamMemberRole::Owner}, {member, models::TeamMemberRole::Member}, {victim, models::TeamMemberRole::Member}});
    const std::string t = "/profile/teams/" + uuid_of(team);
    const std::string victim_path = t + "/members/" + victim.uuid.value.to_string();

    // The order is the contract: a value is the position of that viewer both in the viewers list
    // and in every case's expect list. A new viewer has to be put at the same place in all three.
    enum Who { Anonymous, Outsider, Member, Owner, Staff };
    struct Case {
        std::string method, path;
        Fields fields;  // a post's fields besides csrf_token
        // Per viewer: the status, and for an error page its detail.
        std::vector<std::pair<int, std::string>> expect;
    };
    // signin and done hold the same values, a 303 without a detail, and differ only for the
    // reader. Where a redirect leads is compared further down for anonymous GETs alone, so a done
    // cell proves that the post was accepted but not where it went.
    const std::pair<int, std::string> signin{303, ""}, ok{200, ""}, done{303, ""};
    const std::pair<int, std::string> not_member{403, "forbidden: team_member"}, not_owner{403, "forbidden: team_owner"};
    // Without a session a GET is sent to the sign-in page, while a post is refused outright with
    // 401. The POST rows therefore start with no_session where the GET rows start with signin.
    const std::pair<int, std::string> no_session{401, "unauthorized: session"};
    // Reading the team and its member list needs membership or staff, while changing anything, and
    // even opening the form for a new member, needs the owner role or staff. The plain member's
    // column shows the difference: ok for the two reading pages, not_owner for the form and the
    // posts.
    const std::vector<Case> cases = {
        {"GET", "/profile", {}, {signin, ok, ok, ok, ok}},
        {"GET", "/profile/teams", {}, {signin, ok, ok, ok, ok}},
        {"GET", t, {}, {signin, not_member, ok, ok, ok}},
        {"GET", t + "/members", {}, {signin, not_member, ok, ok, ok}},
        {"GET", t + "/members/new", {}, {signin, not_owner, not_owner, ok, ok}},
        {"POST", t, {{"name", "Acc Team"}, {"slug", "acc-team"}}, {no_session, not_owner, not_owner, done, done}},
        {"POST", victim_path, {{"role", "member"}}, {no_session, not_owner, not_owner, done, done}},
        {"POST", t + "/members/new", {{"user_ref", "acc_victim"}, {"role", "member"}}, {no_session, not_owner, not_owner, ok, ok}},
    };
    // An empty optional stands for the anonymous viewer, who gets a bare Browser below and not one
    // from as().
    const std::vector<std::optional<models::User>> viewers = {std::nullopt, outsider, member, owner, staff};
    for (const auto& c : cases) {
        for (std::size_t who = 0; who < viewers.size(); ++who) {
            SCOPED_TRACE(c.method + " " + c.path + " as viewer " + std::to_string(who));
            Browser b = viewers[who] ? as(*viewers[who]) : Browser(*srv);
            vtest::HttpResponse r;
            if (c.method == "GET") {
                r = b.get(c.path);
            } else {
                Fields fields = c.fields;
                // The token comes from a page this viewer can open: /profile would only redirect
                // an anonymous browser, so that one takes its token from /signin. Each post thus
                // carries a real token, and a refusal in the table is due to the session or the
                // role and not to the form.
                fields.emplace_back("csrf_token", b.csrf_token(viewers[who] ? "/profile" : "/signin"));
                r = b.post_form(c.path, fields);
            }
            EXPECT_EQ(r.status, c.expect[who].first) << r.body;
            if (!c.expect[who].second.empty()) { EXPECT_EQ(error_detail(r.body), c.expect[who].second); }
            // The page asked for is carried along form-encoded, slashes included: /profile becomes
            // next=%2Fprofile. The expected value is built with the encoder from base::url and not
            // written out, because the team paths hold a UUID made at run time.
            if (who == Anonymous && c.method == "GET") {
                std::string next;
                base::url::form_encode_to(next, c.path);
                EXPECT_EQ(r.header("location").value_or(""), "/signin?next=" + next);
            }
        }
    }
    // A well-formed UUID of no team, in capitals, is named back in lower case; a malformed one never reaches a page.
    auto b = as(owner);
    const std::string unknown = "0A1B2C3D-0000-4000-8000-000000000000";
    auto missing = b.get("/profile/teams/" + unknown);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(error_detail(missing.body), "not found: team with uuid '0a1b2c3d-0000-4000-8000-000000000000' not found");
    // The two answers differ on purpose: text that is no UUID is a bad request, while a
    // well-formed one that names nothing is a 404 with the UUID in its detail.
    EXPECT_EQ(b.get("/profile/teams/not-a-uuid").status, 400);
    // The body is empty, so there is no form token in it, and still the answer is 405 and not the
    // 403 of a bad token: whether the path takes the method at all is settled first.
    EXPECT_EQ(b.send("POST", "/profile/teams", "", {{"content-type", "application/x-www-form-urlencoded"}}).status, 405);
    // The team is looked up before the owner check: one who owns no team hears that it does not exist.
    auto o = as(outsider);
    // Still in capitals as sent, while the expected detail below is in lower case, so these three
    // requests check the normalised spelling as well.
    const std::string gone = "/profile/teams/" + unknown;
    const std::string named = "not found: team with uuid '0a1b2c3d-0000-4000-8000-000000000000' not found";
    // The braced list is built in full before the loop starts, so the three requests go out in the
    // order written and only then are the answers compared. Both posts carry a valid token; with a
    // bad one they would be stopped before the team is looked up.
    for (auto r :
         {o.get(gone + "/members/new"), o.post_form(gone, {{"name", "X"}, {"slug", "x-x"}, {"csrf_token", o.csrf_token("/profile")}}),
          o.post_form(gone + "/members/new", {{"user_ref", "acc_victim"}, {"role", "member"}, {"csrf_token", o.csrf_token("/profile")}})}) {
        EXPECT_EQ(r.status, 404) << r.body.substr(0, 300);
        EXPECT_EQ(error_detail(r.body), named);
    }
}

// Literal segments win over a UUID beside them, lists and "new" pages answer GET only, and the invite pages
// answer under /profile although the profile routes do not hold them.
TEST_F(WebProfile, ProfilePathsAnswerTheirOwnMethodsOnly) {
    auto owner = world->user("rt_owner");
    auto team = world->team("rt-team", {{owner, models::TeamMemberRole::Owner}});
    auto repo = world->repo(owner, "rt-repo");
    const std::string r = "/profile/repos/" + repo.uuid.to_string();
    const std::string t = "/profile/teams/" + uuid_of(team);
    // No protection rule with this UUID is ever made. A GET on its delete path still has to answer
    // 405 and not 404, which shows that the method is judged without looking the rule up.
    const std::string rule = r + "/protections/0a1b2c3d-0000-4000-8000-000000000000";
    // The invite pages answer only while sign-up is on, invites are required and the creators
    // setting lets this person in. Without this update the /profile/invites row below would be a
    // 404.
    world->exec("update site_settings set signups_enabled = true, signups_require_invite = true, signup_invite_creators = 'anyone'");
    struct Case {
        std::string method, path;
        int status;
        std::string allow;  // for 405: the methods the path answers
    };
    // The "new" rows have a UUID route beside them, so a 200 means that the word was not taken for
    // a malformed UUID, which would be a 400. The HEAD row shows that a page answering GET answers
    // HEAD too. The last row is signed in and still 404: an unknown path is no redirect to some
    // other page.
    const std::vector<Case> cases = {
        {"GET", "/profile/repos/new", 200, ""},
        {"GET", "/profile/teams/new", 200, ""},
        {"GET", "/profile/timers/new", 200, ""},
        {"GET", r + "/protections/new", 200, ""},
        {"POST", "/profile/repos", 405, "GET,HEAD"},
        {"POST", t + "/repos", 405, "GET,HEAD"},
        {"POST", r + "/protections/new", 405, "GET,HEAD"},
        {"GET", rule + "/delete", 405, "POST"},
        {"GET", "/profile/tokens/new", 200, ""},
        {"POST", "/profile/tokens/new", 405, "GET,HEAD"},
        {"HEAD", "/profile/repos", 200, ""},
        {"GET", "/profile/invites", 200, ""},
        {"GET", "/profile/nowhere", 404, ""},
    };
    auto b = as(owner);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // Every request goes out with an empty body and no form token. That is enough here because
        // each POST in the table is meant to end at 405, before a form would be read.
        auto res = b.send(c.method, c.path, "", {{"content-type", "application/x-www-form-urlencoded"}});
        EXPECT_EQ(res.status, c.status) << res.body;
        if (c.status == 405) {
            std::string allow = res.header("allow").value_or("");
            // Only the spacing is evened out, so "GET, HEAD" and "GET,HEAD" compare equal. The
            // order of the methods still counts, so a server that listed HEAD first would fail.
            std::erase(allow, ' ');
            EXPECT_EQ(allow, c.allow);
        }
        if (c.method == "HEAD") { EXPECT_TRUE(res.body.empty()); }
    }
    // The settings belong to the whole site and outlive this test, so the invite gate is closed
    // again. The checks above are all EXPECTs, which let a failing case run on to this line.
    world->exec("update site_settings set signups_require_invite = false, signup_invite_creators = 'staff'");
}

// A forged team post is refused for its token before the team is looked up: it tells neither whether the team
// exists nor whether the sender owns it, and changes nothing.
TEST_F(WebProfile, ATeamPostChecksItsFormTokenBeforeTheTeam) {
    auto owner = world->user("tok_owner");
    auto outsider = world->user("tok_out");
    auto team = world->team("tok-team", {{owner, models::TeamMemberRole::Owner}});
    const std::string member = "/members/" + owner.uuid.value.to_string();
    // Each entry is a path below the team and the fields that would be accepted there with a good
    // token: rename, role change, removal and adding. The fields are valid so that only the token
    // can be the cause of a refusal.
    const std::vector<std::pair<std::string, Fields>> posts = {
        {"", {{"name", "Renamed"}, {"slug", "tok-team"}}},
        {member, {{"role", "member"}}},
        {member + "/remove", {}},
        {"/members/new", {{"user_ref", "tok_out"}, {"role", "member"}}},
    };
    // With a good token these two targets would answer differently, a 403 naming team_owner for
    // the first and a 404 for the second. Getting the same csrf page for both is what shows that
    // the sender learns nothing about the team.
    const std::vector<std::pair<std::string, models::User>> targets = {
        {uuid_of(team), outsider},                        // a team the sender does not own
        {"0a1b2c3d-0000-4000-8000-000000000000", owner},  // no team at all
    };
    for (const auto& [suffix, fields] : posts) {
        for (const auto& [team_uuid, sender] : targets) {
            const std::string path = "/profile/teams/" + team_uuid + suffix;
            SCOPED_TRACE(path);
            auto b = as(sender);
            // The result is dropped on purpose. The visit gives the browser a real token first, so
            // that the post is refused because "forged" does not match and not because the browser
            // had none at all.
            b.csrf_token("/profile");
            Fields forged = fields;
            forged.emplace_back("csrf_token", "forged");
            auto r = b.post_form(path, forged);
            EXPECT_EQ(r.status, 403) << r.body;
            EXPECT_EQ(error_detail(r.body), "csrf: Verification Failed.");
        }
    }
    // The expected name is the one world->team gave the team when it was made, "tok-team team".
    // Had any of the posts gone through, either the name would be "Renamed" or the member count
    // below would differ from the single owner.
    EXPECT_EQ(count("team where slug = 'tok-team' and name = 'tok-team team'"), 1);
    EXPECT_EQ(count("team_member where team_id = " + std::to_string(team.id.value)), 1);
}
// First sends a series of refused saves and checks that the row is untouched, then follows three
// good saves through the event table: activity only, name and address, and no change. The order
// matters, since the counts of events are running totals for this one person.
TEST_F(WebProfile, AccountFormSavesItsFieldsAndAsksThePasswordForANewEmail) {
    auto pat = world->user("pat", {.name = "Pat", .password = "pat secret"});
    // The second account exists for its address alone: a refused case asks for it in other
    // letters, and the activity text mentions the user.
    world->user("quinn", {.email = "quinn@example.com"});
    auto b = as(pat);
    auto page = b.get("/profile");
    ASSERT_EQ(page.status, 200);
    const std::string tok = Browser::form_value(page.body, "csrf_token");
    // Builds a full valid set of fields with the person's own username and lets a case add more at
    // the end. The same token is used for all the posts, so a token is not used up by a post.
    auto form = [&](const std::string& name, const std::string& email, const std::string& activity, Fields more = {}) {
        Fields f = {{"username", "pat"}, {"name", name}, {"email", email}, {"activity", activity}, {"csrf_token", tok}};
        for (auto& m : more) f.push_back(m);
        return f;
    };
    // The text alone cannot tell which input is at fault, because a blank name and a malformed
    // address share one sentence. The field id is what separates the two cases.
    struct Case {
        std::string what;
        Fields fields;
        int status;
        std::string text;   // the page's error text, or the error page's detail for 403
        std::string field;  // the id of the field the text is said beside
    };
    // Lengths are one past their bounds: 65 characters before the at sign, a 201-character name
    // and a 1001-character activity. Faults in the typed text itself answer 422, while the current
    // password and an address in use, which need the stored account, answer 200 with the form.
    // Addresses compare without regard to case, usernames exactly. The last case also has a blank
    // name and a bad address, yet answers 403: the token is judged before any field.
    const std::vector<Case> cases = {
        {"blank name", form("   ", "pat@example.com", ""), 422, "Username, name, and email are required.", "name"},
        {"bad address", form("Pat", "not-an-address", ""), 422, "Username, name, and email are required.", "email"},
        {"local part past 64", form("Pat", std::string(65, 'p') + "@example.com", ""), 422, "Username, name, and email are required.",
         "email"},
        {"long name", form(std::string(201, 'n'), "pat@example.com", ""), 422, "Name must be at most 200 characters.", "name"},
        {"long activity", form("Pat", "pat@example.com", std::string(1001, 'a')), 422, "Activity must be 1000 characters or fewer.",
         "activity"},
        {"username case", Fields{{"username", "PAT"}, {"name", "Pat"}, {"email", "pat@example.com"}, {"activity", ""}, {"csrf_token", tok}},
         403, "forbidden: username changes are only available in /staff"},
        // Two faults at once: the activity's bound, then the account rules, then the username.
        {"long activity and a blank name", form(" ", "pat@example.com", std::string(1001, 'a')), 422,
         "Activity must be 1000 characters or fewer.", "activity"},
        {"blank name and another username",
         Fields{{"username", "pat2"}, {"name", " "}, {"email", "pat@example.com"}, {"activity", ""}, {"csrf_token", tok}}, 422,
         "Username, name, and email are required.", "name"},
        {"new address without password", form("Pat", "pat2@example.com", ""), 200,
         "Enter your current password to change your email address.", "current_password"},
        {"new address, wrong password", form("Pat", "pat2@example.com", "", {{"current_password", "nope"}}), 200, "Invalid password.",
         "current_password"},
        {"someone's address", form("Pat", "QUINN@example.com", "", {{"current_password", "pat secret"}}), 200,
         "That email is already in use.", "email"},
        {"wrong token", Fields{{"username", "pat"}, {"name", ""}, {"email", "x"}, {"activity", ""}, {"csrf_token", "forged"}}, 403,
         "csrf: Verification Failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = b.post_form("/profile", c.fields);
        EXPECT_EQ(r.status, c.status) << r.body;
        // A 403 is an error page of its own and not the form, so it has a detail to compare but no
        // field to mark.
        if (c.status == 403) {
            EXPECT_EQ(error_detail(r.body), c.text);
        } else {
            EXPECT_TRUE(contains(unescaped(r.body), c.text)) << r.body;
            webtest::expect_field_marked(r.body, c.field, c.text);
        }
        // The case with somebody else's address sends the right password. The form that comes back
        // must not hold it, although the other typed values are shown again.
        EXPECT_FALSE(contains(r.body, "pat secret"));
    }
    // One row matching the original name and address after all the refusals proves that none of
    // them was stored in part.
    EXPECT_EQ(count("user_ where username = 'pat' and email = 'pat@example.com' and name = 'Pat'"), 1) << "nothing was stored";
    // "on" is what a browser sends for a checkbox that has no value of its own. It is refused here
    // as an input error, so the checkbox on the page has to carry "true", the value the saves
    // below use.
    EXPECT_EQ(b.post_form("/profile", form("Pat", "pat@example.com", "", {{"ping_mentions_enabled", "on"}})).status, 422);

    // A save of only the activity stores the activity event and no user-updated; an address change with the
    // password stores user-updated; saving again without a change stores nothing.
    const std::string mine = "event where actor_user_id = " + std::to_string(pat.id.value);
    // The spaces around the activity are dropped before it is stored, as the textarea shows a few
    // lines down. No user-updated event may follow, so the two flags sent here have to equal what
    // the account already holds; a different flag would be a change of the account itself.
    auto saved = b.post_form("/profile", form("Pat", "pat@example.com", "  reviewing @quinn  ",
                                              {{"ping_mentions_enabled", "true"}, {"ping_mentions_team_only", "true"}}));
    EXPECT_EQ(saved.status, 303);
    EXPECT_EQ(saved.header("location").value_or(""), "/profile");
    EXPECT_EQ(count(mine + " and kind = 'user-activity-updated'"), 1);
    EXPECT_EQ(count(mine + " and kind = 'user-updated'"), 0);
    auto shown = b.get("/profile");
    EXPECT_TRUE(contains(shown.body, "Profile updated.")) << shown.body;
    EXPECT_TRUE(contains(unescaped(shown.body), ">reviewing @quinn</textarea>"));
    // The notice was used up by the request just before this one, so the order of the two GETs is
    // part of the check.
    EXPECT_FALSE(contains(b.get("/profile").body, "Profile updated.")) << "a notice is shown once";

    // Name and address are sent with spaces and stored without them. The browser notification flag
    // is not among the fields and is stored as off, so an absent checkbox is read as false and not
    // as "leave it alone".
    auto moved = b.post_form(
        "/profile", form(" Pat P ", " pat.new@example.com ", "reviewing @quinn",
                         {{"current_password", "pat secret"}, {"ping_mentions_enabled", "true"}, {"ping_mentions_team_only", "true"}}));
    EXPECT_EQ(moved.status, 303) << moved.body;
    EXPECT_EQ(
        count("user_ where username = 'pat' and email = 'pat.new@example.com' and name = 'Pat P' and not browser_notifications_enabled"),
        1);
    EXPECT_EQ(count(mine + " and kind = 'user-updated'"), 1);
    EXPECT_EQ(count(mine + " and kind = 'user-activity-updated'"), 1) << "an unchanged activity stores no event";
    // Sends the stored values exactly as they now are. The address equals the stored one again, so
    // no current password is needed for this save.
    EXPECT_EQ(b.post_form("/profile", form("Pat P", "pat.new@example.com", "reviewing @quinn",
                                           {{"ping_mentions_enabled", "true"}, {"ping_mentions_team_only", "true"}}))
                  .status,
              303);
    EXPECT_EQ(count(mine + " and kind = 'user-updated'"), 1) << "a save without a change stores no event";
}

// Two browsers sign in to the same account. One changes the password and must stay signed in while
// the other must lose its session. The refusals come first and with the old password still valid,
// so that a change made by mistake would show in the cases after it.
TEST_F(WebProfile, PasswordChangeAsksTheCurrentOneAndEndsOtherSessions) {
    auto rita = world->user("rita", {.password = "old secret"});
    Browser here(*srv), elsewhere(*srv);
    ASSERT_EQ(here.sign_in("rita", "old secret").status, 303);
    ASSERT_EQ(elsewhere.sign_in("rita", "old secret").status, 303);
    const std::string tok = token(here, "/profile/password");
    struct Case {
        std::string current, password, confirm;
        int status;
        std::string text;
        std::string field;  // the id of the field the text is said beside
    };
    // A blank password or confirmation is an input error with 422, whereas a mismatch or a wrong
    // current password shows the form with 200. "new one" and "New one" do not match, so the
    // comparison is exact about letters. For a mismatch it is the confirmation field that is
    // marked, not the password.
    const std::vector<Case> cases = {
        {"old secret", "   ", "   ", 422, "Password and confirmation are required.", "password"},
        {"old secret", "new one", " ", 422, "Password and confirmation are required.", "password_confirm"},
        {"old secret", "new one", "New one", 200, "Passwords do not match.", "password_confirm"},
        {"wrong", "new one", "new one", 200, "Current password is incorrect.", "current_password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = here.post_form(
            "/profile/password",
            {{"current_password", c.current}, {"password", c.password}, {"password_confirm", c.confirm}, {"csrf_token", tok}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(contains(unescaped(r.body), c.text)) << r.body;
        webtest::expect_field_marked(r.body, c.field, c.text);
        // Neither the new nor the old password may come back in the page, not even as the value of
        // an input that was filled in correctly.
        EXPECT_FALSE(contains(r.body, "new one"));
        EXPECT_FALSE(contains(r.body, "old secret"));
    }
    // Both new-password fields are empty, which would be a 422 with a good token. The 403 shows
    // that the token is looked at first.
    auto forged = here.post_form(
        "/profile/password", {{"current_password", "old secret"}, {"password", ""}, {"password_confirm", ""}, {"csrf_token", "forged"}});
    EXPECT_EQ(forged.status, 403);

    // The password has spaces around it and the confirmation has none, and still they match: both
    // are trimmed before they are compared. Signing in with "new one" at the end confirms that the
    // trimmed text is what was stored.
    auto changed = here.post_form(
        "/profile/password",
        {{"current_password", "old secret"}, {"password", " new one "}, {"password_confirm", "new one"}, {"csrf_token", tok}});
    EXPECT_EQ(changed.status, 303) << changed.body;
    EXPECT_EQ(changed.header("location").value_or(""), "/profile/password");
    auto after = here.get("/profile/password");
    EXPECT_EQ(after.status, 200) << "the session that changed it stays signed in";
    EXPECT_TRUE(contains(after.body, "Password updated."));
    // A 303 on /profile is the redirect to the sign-in page that a browser without a session gets.
    EXPECT_EQ(elsewhere.get("/profile").status, 303) << "every other session is signed out";
    // A new browser, so that neither sign-in is helped by a session that is already open.
    Browser fresh(*srv);
    EXPECT_NE(fresh.sign_in("rita", "old secret").status, 303);
    EXPECT_EQ(fresh.sign_in("rita", "new one").status, 303) << "stored trimmed";
}

// A second browser is given the first one's cookies and tried before and after the sign-out. Only
// the server can end the copied session, since the copy keeps its cookies whatever the first
// browser is told to drop.
TEST_F(WebProfile, SignOutEndsThatSessionSoACopiedCookieSignsNobodyIn) {
    auto sol = world->user("sol", {.name = "Sol", .password = "sol secret"});
    Browser here(*srv), elsewhere(*srv);
    ASSERT_EQ(here.sign_in("sol", "sol secret").status, 303);
    ASSERT_EQ(elsewhere.sign_in("sol", "sol secret").status, 303);
    const std::string tok = token(here, "/profile");
    // Everything the browser holds, copied before it signs out.
    Browser copy(*srv);
    // Both cookies are needed. With the session cookie alone, the post further down could be
    // refused for its form token, and the test would no longer show that the ended session is the
    // reason.
    for (const std::string name : {"session", "Csrf_Token"}) {
        // The optional is dereferenced on the next line, so a browser without the cookie has to
        // stop the test here.
        ASSERT_TRUE(here.cookie(name)) << name;
        copy.set_cookie(name, *here.cookie(name));
    }
    // Without this check a copy that never worked at all would pass the rest of the test.
    ASSERT_EQ(copy.get("/profile").status, 200) << "the copy is signed in before the sign-out";
    auto out = here.post_form("/signout", {{"csrf_token", tok}});
    ASSERT_EQ(out.status, 303);

    auto page = copy.get("/profile");
    EXPECT_EQ(page.status, 303);
    EXPECT_EQ(page.header("location").value_or(""), "/signin?next=%2Fprofile");
    // The token is the one the signed-in browser used, and the username is unchanged, so with a
    // live session this would be an accepted save. The answer is the 401 that any post without a
    // session gets, and the name in the table stays as it was.
    auto post = copy.post_form(
        "/profile", {{"username", "sol"}, {"name", "Taken Over"}, {"email", "sol@example.com"}, {"activity", ""}, {"csrf_token", tok}});
    EXPECT_EQ(post.status, 401);
    EXPECT_EQ(error_detail(post.body), "unauthorized: session");
    EXPECT_EQ(count("user_ where username = 'sol' and name = 'Sol'"), 1) << "nothing was changed";
    // Only that session ended: the account's other one goes on, and signing in again works.
    EXPECT_EQ(elsewhere.get("/profile").status, 200);
    ASSERT_EQ(here.sign_in("sol", "sol secret").status, 303);
    EXPECT_EQ(here.get("/profile").status, 200);
}

// Follows one token through its life: refused forms, creation, the single showing of its text, use
// as a bearer token, revocation and deletion. Later steps depend on the text and the UUID read
// from the pages earlier, so the order cannot be changed.
TEST_F(WebProfile, TokensAreShownOnceWorkAgainstTheApiAndEndByRevokeAndDelete) {
    auto sam = world->user("sam");
    auto other = world->user("sam_other");
    auto staff = world->user("tok_staff", {.staff = true});
    auto b = as(sam);
    const std::string tok = token(b, "/profile/tokens");

    struct Refusal {
        std::string name, expires_in, text;
        std::string field;  // the id of the field the text is said beside
    };
    // The second case has both faults, a blank name and an unknown duration, and must report the
    // name: that is the order of the two checks. Durations are compared exactly, so "1D" is
    // refused although "1d" is a preset.
    const std::vector<Refusal> refusals = {
        {"   ", "1d", "Token name is required.", "token-name"},
        {"", "2w", "Token name is required.", "token-name"},
        {"ci", "1D", "Expiration must be one of the preset durations.", "token-expires"},
        {"ci", "30d", "Expiration must be one of the preset durations.", "token-expires"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name + "/" + c.expires_in);
        auto r = b.post_form("/profile/tokens", {{"name", c.name}, {"expires_in", c.expires_in}, {"csrf_token", tok}});
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(contains(unescaped(r.body), c.text)) << r.body;
        webtest::expect_field_marked(r.body, c.field, c.text);
    }
    EXPECT_EQ(count("api_token where user_id = " + std::to_string(sam.id.value)), 0);

    // Both values are sent with spaces. The name is stored as "deploy" and the duration is
    // recognised as "1d", so trimming comes before the check against the presets.
    auto created = b.post_form("/profile/tokens", {{"name", "  deploy  "}, {"expires_in", " 1d "}, {"csrf_token", tok}});
    ASSERT_EQ(created.status, 303);
    EXPECT_EQ(created.header("location").value_or(""), "/profile/tokens");
    auto list = b.get("/profile/tokens");
    // The page that carries the token's text must not be kept by any cache. The header belongs to
    // that one showing only: the next request for the same page has no cache-control header.
    EXPECT_EQ(list.header("cache-control").value_or(""), "no-store");
    EXPECT_TRUE(contains(list.body, "API token created."));
    // The match refers into list.body and does not copy it, so list has to stay alive and
    // unchanged until the text has been taken out of it.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(list.body, m, std::regex("value=\"([0-9a-f]{32})\" readonly data-created-token"))) << list.body;
    const std::string text = m[1];
    // The list shows the first 6 of the token's 32 characters and covers the other 26 with
    // asterisks, so the masked form is as long as the real one.
    EXPECT_TRUE(contains(list.body, "<code>" + text.substr(0, 6) + std::string(26, '*') + "</code>")) << "the hint and a mask";
    auto again = b.get("/profile/tokens");
    EXPECT_FALSE(contains(again.body, text)) << "the text is shown once";
    EXPECT_FALSE(again.header("cache-control").has_value());
    // One day is 24 hours from the moment of creation. The window of an hour on either side leaves
    // room for the time the test itself takes.
    EXPECT_EQ(count("api_token where name = 'deploy' and expires_at between now() + interval '23 hours' and now() + interval '25 hours'"),
              1);

    // Sends the request straight to the server and not through a Browser, so no session cookie
    // goes with it: the bearer token alone decides the answer.
    auto api = [&](const std::string& t) {
        vtest::HttpRequest req;
        req.target = "/api/v1/users/self";
        req.headers = {{"authorization", "Bearer " + t}};
        return srv->request(req);
    };
    EXPECT_EQ(api(text).status, 200);

    std::smatch u;
    // The UUID is taken from the second showing of the list, where the secret is already gone. It
    // is what the revoke and delete paths name the token by.
    ASSERT_TRUE(std::regex_search(again.body, u, std::regex("data-token=\"([0-9a-f-]{36})\"")));
    const std::string uuid = u[1];
    // The browser is held by pointer because the same signed-in person acts in several steps. The
    // three browsers have to be declared before the table and outlive the loop.
    struct Step {
        std::string action;
        Browser* by;
        int status;
        std::string detail;
    };
    auto other_b = as(other);
    auto staff_b = as(staff);
    // The steps form one sequence on one token. While it is active, deleting is refused and only
    // its owner can revoke it, staff included in the refusal. Once revoked, a second revoke is 403
    // api_token_inactive for the owner, but others still hear api_token_owner. Then the owner
    // deletes it, and a second delete finds nothing and is a 404.
    const std::vector<Step> steps = {
        {"delete", &b, 401, "unauthorized: api_token"},
        {"revoke", &other_b, 403, "forbidden: api_token_owner"},
        {"revoke", &staff_b, 403, "forbidden: api_token_owner"},
        {"revoke", &b, 303, ""},
        {"revoke", &b, 403, "forbidden: api_token_inactive"},
        // Whose token it is comes before its state.
        {"revoke", &other_b, 403, "forbidden: api_token_owner"},
        {"delete", &staff_b, 403, "forbidden: api_token_owner"},
        {"delete", &b, 303, ""},
        {"delete", &b, 404, "not found: api token with uuid '" + uuid + "' not found"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.action + " -> " + std::to_string(s.status));
        // The form token is fetched from the browser that sends the step, since one person's token
        // would not do for another's session.
        auto r = s.by->post_form("/profile/tokens/" + uuid + "/" + s.action, {{"csrf_token", s.by->csrf_token("/profile")}});
        EXPECT_EQ(r.status, s.status) << r.body;
        if (!s.detail.empty()) { EXPECT_EQ(error_detail(r.body), s.detail); }
        // Only the one successful revoke gets here. The API must stop accepting the text at once,
        // although the token's row still exists until the delete step.
        if (s.action == "revoke" && s.status == 303) {
            EXPECT_TRUE(contains(b.get("/profile/tokens").body, "API token revoked."));
            EXPECT_NE(api(text).status, 200) << "a revoked token opens nothing";
        }
    }
    EXPECT_FALSE(contains(b.get("/profile/tokens").body, uuid)) << "a deleted token is listed no more";
    // The token is already deleted, so with a good form token this would be a 404. The 403 shows
    // that the form token is checked before the API token is looked up.
    auto forged = b.post_form("/profile/tokens/" + uuid + "/revoke", {{"csrf_token", "forged"}});
    EXPECT_EQ(forged.status, 403);
}

// The token list's name filter, its four orders and the store's fallback order for any other text, and paging.
TEST_F(WebProfile, TokenListFiltersOrdersAndPages) {
    auto una = world->user("tl_una");
    auto b = as(una);
    // Fixed times, so that equal expiries are equal: created on the given hour, expiring at the given time.
    struct Made {
        std::string name;
        int created_hour;
        std::string expires_at;
        bool revoked;
    };
    // The part after the date is an offset in hours and not a time of day, so 30:00 is valid.
    // alpha and gamma share one expiry to test the tie, gamma is revoked, and delta has expired
    // without a change of its status.
    const std::vector<Made> made = {
        {"alpha", 1, "2100-01-01 10:00", false},    {"CI Deploy", 2, "2100-01-01 30:00", false},
        {"gamma", 3, "2100-01-01 10:00", true},     {"delta", 4, "2000-01-01 00:00", false},  // expired, never revoked
        {"deploy-b", 5, "2100-01-01 20:00", false},
    };
    for (const auto& m : made) {
        world->token(una, m.name);
        // Overwrites the times world->token gave. For "2100-01-01 30:00" the first ten characters
        // are the date and characters 11 and 12 are the hours, so the expiry becomes midnight plus
        // 30 hours, 2100-01-02 06:00 UTC. The minutes are not read.
        world->exec("update api_token set created_at = timestamptz '2026-01-01 00:00+00' + interval '" + std::to_string(m.created_hour) +
                    " hours', expires_at = timestamptz '" + m.expires_at.substr(0, 10) + " 00:00+00' + interval '" +
                    m.expires_at.substr(11, 2) + " hours'" + (m.revoked ? ", status = 'revoked'" : "") + " where name = '" + m.name +
                    "' and user_id = " + std::to_string(una.id.value));
    }
    // Returns the names in the order of the table rows. The pattern takes the first cell after
    // each row's data-token attribute, so it depends on the name being the first column.
    auto names = [&](const std::string& query) {
        auto r = b.get("/profile/tokens" + query);
        EXPECT_EQ(r.status, 200) << query << " " << r.body;
        std::vector<std::string> out;
        std::regex re("<tr data-token=\"[^\"]+\">\\s*<td>([^<]*)</td>");
        for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), re); it != std::sregex_iterator(); ++it) out.push_back((*it)[1]);
        return out;
    };
    using Names = std::vector<std::string>;
    // Created at hours 5, 4, 3, 2 and 1: the order when no order is asked for.
    const Names newest = {"deploy-b", "delta", "gamma", "CI Deploy", "alpha"};
    // The three usable tokens come first, created at hours 1, 2 and 5, then the revoked and the
    // expired one at hours 3 and 4.
    const Names usable_first = {"alpha", "CI Deploy", "deploy-b", "gamma", "delta"};  // then oldest first
    // An absent order means newest first, while an order that is present but unknown, even an
    // empty one, gives the fallback. By expiry, alpha stands before gamma in both directions, so
    // the tie is not reversed with the sort. The name filter ignores case and a blank one filters
    // nothing. Five tokens at two a page leave only the oldest, alpha, on page 3.
    const std::vector<std::pair<std::string, Names>> cases = {
        {"", newest},
        {"?order=-created_at", newest},
        {"?order=created_at", {"alpha", "CI Deploy", "gamma", "delta", "deploy-b"}},
        {"?order=-expires_at", {"CI Deploy", "deploy-b", "alpha", "gamma", "delta"}},  // equal expiries: older first
        {"?order=expires_at", {"delta", "alpha", "gamma", "deploy-b", "CI Deploy"}},
        {"?order=", usable_first},
        {"?order=Created_at", usable_first},
        {"?order=+created_at", usable_first},
        {"?name=deploy", {"deploy-b", "CI Deploy"}},
        {"?name=%20%20", newest},
        {"?per_page=2&page=3", {"alpha"}},
    };
    for (const auto& [query, want] : cases) {
        SCOPED_TRACE(query);
        EXPECT_EQ(names(query), want);
    }
    auto second = b.get("/profile/tokens?per_page=2&page=2");
    EXPECT_TRUE(contains(unescaped(second.body), "/profile/tokens?per_page=2&page=3\"")) << "a next link keeps per_page";
    EXPECT_TRUE(contains(unescaped(second.body), "/profile/tokens?per_page=2\"")) << "the previous link to page 1 has no page";
    // A page size that is no number and a parameter given twice are both refused as bad requests,
    // whereas an unknown order is merely replaced by the fallback.
    EXPECT_EQ(b.get("/profile/tokens?per_page=abc").status, 400);
    EXPECT_EQ(b.get("/profile/tokens?name=a&name=b").status, 400);
}

// The limit is advice on the form: at or past it the page says so, and a token is still made (the REST face
// makes them without any limit, so a refusal here would hold nobody back).
TEST_F(WebProfile, TokenLimitIsShownOnTheForm) {
    // Four usable tokens and one expired one make five rows. If expired tokens counted, the advice
    // would already be on the form; it has to appear only after the fifth usable token is made.
    auto tia = world->user("tia");
    for (int i = 0; i < 4; ++i) world->token(tia, "t" + std::to_string(i));
    // Inserted by hand, because the row has to lack the hint that a token made through the form
    // gets. It also shows how such a row is listed: 32 asterisks and no readable start.
    world->exec("insert into api_token (token, name, user_id, expires_at) values ('old-digest', 'old', " + std::to_string(tia.id.value) +
                ", now() - interval '1 day')");
    auto b = as(tia);
    EXPECT_FALSE(contains(b.get("/profile/tokens/new").body, "data-token-limit")) << "an expired token does not count";
    EXPECT_TRUE(contains(b.get("/profile/tokens").body, "<code>" + std::string(32, '*') + "</code>")) << "a token without a hint is masked";
    const std::string tok = token(b, "/profile/tokens/new");
    // No expires_in is sent at all and the token is still created, so the duration is optional,
    // unlike an unknown one, which is refused.
    EXPECT_EQ(b.post_form("/profile/tokens", {{"name", "fifth"}, {"csrf_token", tok}}).status, 303);
    EXPECT_TRUE(contains(b.get("/profile/tokens/new").body, "data-token-limit"));
    auto sixth = b.post_form("/profile/tokens", {{"name", "sixth"}, {"csrf_token", tok}});
    EXPECT_EQ(sixth.status, 303) << sixth.body;
    // Four from the loop, the expired one, the fifth and the sixth make 7. The expired token is
    // among them because expiry does not change its status; it is only left out when the limit is
    // judged.
    EXPECT_EQ(count("api_token where user_id = " + std::to_string(tia.id.value) + " and status = 'active'"), 7);
    EXPECT_TRUE(contains(b.get("/profile/tokens").body, "API token created."));
    auto refused = b.post_form("/profile/tokens", {{"name", "  "}, {"csrf_token", tok}});
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(contains(refused.body, "Token name is required."));
    EXPECT_TRUE(contains(refused.body, "data-token-limit")) << "the form shown again keeps the advice";
}

// One person has two teams: a plain member in one and, once the form is accepted, the owner of
// another. The lists, the rename and the view without a form all rest on that difference in role.
TEST_F(WebProfile, TeamsAreListedCreatedAndRenamed) {
    auto uma = world->user("uma");
    auto member = world->user("uma_peer");
    auto b = as(uma);
    auto mine = world->team("uma-core", {{uma, models::TeamMemberRole::Member}, {member, models::TeamMemberRole::Owner}});
    const std::string tok = token(b, "/profile/teams/new");

    struct Create {
        std::string name, slug;
        int status;
        std::string text;   // page text for 200, error detail for others
        std::string field;  // the control the refusal is said beside, if one
    };
    // Status 200 means that the form is shown again, 409 is an error page. A taken slug is
    // recognised in capitals too. The reserved check comes before the slug's shape, so "ops.git"
    // is a conflict and not a message about letters, and the blank name comes before both.
    const std::vector<Create> creates = {
        {"   ", "ops", 200, "Name and slug are required."},
        {"Ops", "a b", 200, "Team slugs must be 2-40 characters of letters, numbers, '_' or '-'.", "team-slug"},
        {"Ops", "UMA-CORE", 200, "That slug is already in use.", "team-slug"},
        {"Ops", "admin", 409, "conflict: reserved_team_slug"},
        // A reserved ending is the reserved slug's page, though the slug rule refuses its dot too.
        {"Ops", "ops.git", 409, "conflict: reserved_team_slug"},
        // The form's own rule before the store's: a blank name with a slug the store would refuse.
        {"   ", "admin", 200, "Name and slug are required."},
        {"   ", "a b", 200, "Name and slug are required."},
    };
    for (const auto& c : creates) {
        SCOPED_TRACE(c.slug);
        auto r = b.post_form("/profile/teams/new", {{"name", c.name}, {"slug", c.slug}, {"csrf_token", tok}});
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_TRUE(contains(unescaped(r.body), c.text)) << r.body;
            // The slug is given back exactly as typed, "a b" or "UMA-CORE" included, so the person
            // can correct it and need not start again.
            EXPECT_TRUE(contains(unescaped(r.body), "name=\"slug\" type=\"text\" value=\"" + c.slug + "\"")) << "the typed slug is kept";
            // A blank name gives a message about two fields at once, so no single field is named
            // in those cases and none is checked.
            if (!c.field.empty()) webtest::expect_field_marked(r.body, c.field, c.text);
        } else {
            EXPECT_EQ(error_detail(r.body), c.text);
        }
    }
    // Name and slug are trimmed before they are stored, as the query below shows. It also checks
    // that the person who creates a team becomes its owner in the same step.
    auto created = b.post_form("/profile/teams/new", {{"name", " Uma Ops "}, {"slug", " uma-ops "}, {"csrf_token", tok}});
    ASSERT_EQ(created.status, 303) << created.body;
    const std::string location = created.header("location").value_or("");
    EXPECT_TRUE(std::regex_match(location, std::regex("/profile/teams/[0-9a-f-]{36}"))) << location;
    EXPECT_EQ(
        count(
            "team_member join team on team.id = team_id where team.slug = 'uma-ops' and team.name = 'Uma Ops' and role = 'owner' and user_id = " +
            std::to_string(uma.id.value)),
        1);
    EXPECT_EQ(count("event where kind = 'team-created' and actor_user_id = " + std::to_string(uma.id.value)), 1);
    auto settings = b.get(location);
    EXPECT_TRUE(contains(settings.body, "Team created."));

    struct Listing {
        std::string query;
        std::vector<std::string> teams;  // in order
    };
    // A role in capitals is no known role and filters nothing, so both teams are listed. The
    // search does not mind case and also takes a team's UUID. Ordered by -member_count, uma-core
    // with two members stands before uma-ops with one.
    const std::vector<Listing> listings = {
        {"", {"uma-ops", "uma-core"}},
        {"?role=owner", {"uma-ops"}},
        {"?role=Owner", {"uma-ops", "uma-core"}},
        {"?search=CORE", {"uma-core"}},
        {"?search=" + uuid_of(mine), {"uma-core"}},
        {"?order=-member_count", {"uma-core", "uma-ops"}},
        {"?per_page=1", {"uma-ops"}},
    };
    for (const auto& l : listings) {
        SCOPED_TRACE(l.query);
        auto page = b.get("/profile/teams" + l.query);
        ASSERT_EQ(page.status, 200);
        std::vector<std::string> seen;
        std::regex row("data-team=\"([^\"]+)\"");
        for (std::sregex_iterator it(page.body.begin(), page.body.end(), row), end; it != end; ++it) seen.push_back((*it)[1]);
        EXPECT_EQ(seen, l.teams);
    }
    EXPECT_TRUE(contains(b.get("/profile/teams?per_page=1").body, "rel=\"next\""));
    EXPECT_EQ(b.get("/profile/teams?per_page=x").status, 400);
    // A switched-off team stays in its member's list.
    world->exec("update team set is_active = false where id = " + std::to_string(mine.id.value));
    EXPECT_TRUE(contains(b.get("/profile/teams").body, "data-team=\"uma-core\""));
    // The team is switched on again because its settings page is opened at the end as a plain
    // member.
    world->exec("update team set is_active = true where id = " + std::to_string(mine.id.value));

    const std::string settings_tok = Browser::form_value(settings.body, "csrf_token");
    // "Uma-Ops" differs from the stored slug only in its capitals and still counts as a change, so
    // the comparison is exact. It is an error page and not the form, since the owner cannot mend
    // it there.
    auto slug_change = b.post_form(location, {{"name", "Uma Ops"}, {"slug", "Uma-Ops"}, {"csrf_token", settings_tok}});
    EXPECT_EQ(slug_change.status, 403);
    EXPECT_EQ(error_detail(slug_change.body), "forbidden: team slug changes are only available in /staff");
    // The form's rule comes before the slug's: a blank name with another slug is shown again.
    auto blank_and_slug = b.post_form(location, {{"name", " "}, {"slug", "Uma-Ops"}, {"csrf_token", settings_tok}});
    EXPECT_EQ(blank_and_slug.status, 200);
    EXPECT_TRUE(contains(unescaped(blank_and_slug.body), "Name and slug are required.")) << blank_and_slug.body;
    // The slug with spaces around it equals the stored one once trimmed, so this is a rename only
    // and is allowed.
    auto renamed = b.post_form(location, {{"name", "Uma Operations"}, {"slug", " uma-ops "}, {"csrf_token", settings_tok}});
    EXPECT_EQ(renamed.status, 303);
    EXPECT_TRUE(contains(b.get(location).body, "Team updated."));
    EXPECT_EQ(count("team where slug = 'uma-ops' and name = 'Uma Operations'"), 1);
    // A single event, so neither of the two refused saves before it wrote one.
    EXPECT_EQ(count("event where kind = 'team-updated' and actor_user_id = " + std::to_string(uma.id.value)), 1);

    // A plain member sees the settings without the form.
    auto peer_view = b.get("/profile/teams/" + uuid_of(mine));
    EXPECT_EQ(peer_view.status, 200);
    EXPECT_FALSE(contains(peer_view.body, "Save team"));
}

// Works on one team through additions, role changes and removals, with each table relying on the
// state the one before it left. At the end of the additions the members are vic and wes as owners
// and xan, who is a switched-off account, as a plain member.
TEST_F(WebProfile, MembersChangeThroughTheTeamOperations) {
    auto vic = world->user("vic", {.name = "Vic V"});
    // A blank display name makes the messages fall back to the username: "wes is already a
    // member." where vic is called by name, "Vic V".
    auto wes = world->user("wes", {.name = "  ", .email = "wes@example.com"});
    auto xan = world->user("xan", {.active = false});
    auto yul = world->user("yul");
    auto staff = world->user("mem_staff", {.staff = true});
    auto team = world->team("vic-team", {{vic, models::TeamMemberRole::Owner}});
    const std::string t = "/profile/teams/" + uuid_of(team);
    auto b = as(vic);
    const std::string tok = token(b, t + "/members/new");

    struct Add {
        std::string user_ref, role;
        std::string text;        // empty: added
        std::string field = "";  // the id of the field the text is said beside
    };
    // Blank input is told first, then the shape of the identifier, then the role, then whether the
    // user exists: "x" with the role "Owner" hears only about the identifier. vic's own address is
    // recognised, in capitals too, while that of wes is not. wes is added by username with a
    // trimmed role, after which a second attempt is refused. A switched-off account can be added
    // by its UUID.
    const std::vector<Add> adds = {
        {"   ", "member", "User identifier and role are required.", "user_ref"},
        {"wes", " ", "User identifier and role are required.", "role"},
        {"x", "Owner", "User identifier must be a UUID, username, or email address.", "user_ref"},
        {"wes", "Owner", "Role must be owner or member.", "role"},
        {"nobody-here", "member", "User not found.", "user_ref"},
        // Another user's e-mail address names nobody to an owner who is not staff: it would tell whose it is.
        {" WES@EXAMPLE.COM ", " owner ", "User not found.", "user_ref"},
        {"VIC@example.com", "member", "Vic V is already a member.", "user_ref"},
        {"wes", " owner ", ""},
        {"wes", "member", "wes is already a member.", "user_ref"},
        {"vic", "member", "Vic V is already a member.", "user_ref"},
        {xan.uuid.value.to_string(), "member", ""},
    };
    for (const auto& a : adds) {
        SCOPED_TRACE(a.user_ref);
        auto r = b.post_form(t + "/members/new", {{"user_ref", a.user_ref}, {"role", a.role}, {"csrf_token", tok}});
        if (a.text.empty()) {
            EXPECT_EQ(r.status, 303) << r.body;
            EXPECT_EQ(r.header("location").value_or(""), t + "/members");
        } else {
            EXPECT_EQ(r.status, 200);
            EXPECT_TRUE(contains(unescaped(r.body), a.text)) << r.body;
            webtest::expect_field_marked(r.body, a.field, a.text);
        }
    }
    EXPECT_TRUE(contains(b.get(t + "/members").body, "Member added."));
    // Two additions succeeded, wes and xan. The nine refusals stored no event.
    EXPECT_EQ(count("event where kind = 'member-added' and actor_user_id = " + std::to_string(vic.id.value)), 2);

    // Takes the fields by value, so the token is added to a copy and the table's entry stays as it
    // is. The token comes from the browser that acts, which lets staff use the same helper later.
    auto change = [&](Browser& by, const models::User& who, const std::string& action, Fields fields) {
        fields.emplace_back("csrf_token", by.csrf_token("/profile"));
        return by.post_form(t + "/members/" + who.uuid.value.to_string() + action, fields);
    };
    // Unlike the form for a new member, a refused change is answered with a redirect to the member
    // list and the reason is shown there as a message.
    struct Change {
        std::string what;
        models::User who;
        std::string action;
        Fields fields;
        int status;
        std::string flash;  // the members page's message, or the error page's detail for 404
    };
    // wes starts as an owner, so vic is the last one only after the demotion, and both attempts on
    // vic have to come later. Setting the role somebody already has is accepted. Removing xan
    // twice gives a message the first time and a 404 the second.
    const std::vector<Change> changes = {
        {"blank role", wes, "", {{"role", "  "}}, 303, "Role is required."},
        {"capital role", wes, "", {{"role", "OWNER"}}, 303, "Role must be owner or member."},
        {"same role", wes, "", {{"role", " owner "}}, 303, "Member role updated."},
        {"not a member", yul, "", {{"role", "member"}}, 404, "not found: user with uuid '" + yul.uuid.value.to_string() + "' not found"},
        // The role is judged before the member is looked for.
        {"capital role, not a member", yul, "", {{"role", "OWNER"}}, 303, "Role must be owner or member."},
        {"demote one of two owners", wes, "", {{"role", "member"}}, 303, "Member role updated."},
        {"demote the last owner", vic, "", {{"role", "member"}}, 303, "A team must keep at least one owner."},
        {"remove the last owner", vic, "/remove", {}, 303, "A team must keep at least one owner."},
        {"remove a member", xan, "/remove", {}, 303, "Member removed."},
        {"remove again", xan, "/remove", {}, 404, "not found: user with uuid '" + xan.uuid.value.to_string() + "' not found"},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        auto r = change(b, c.who, c.action, c.fields);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 404) {
            EXPECT_EQ(error_detail(r.body), c.flash);
        } else {
            EXPECT_EQ(r.header("location").value_or(""), t + "/members");
            // Opening the list also uses the message up. Each case must therefore fetch the page,
            // or the next one would be shown this one's message.
            EXPECT_TRUE(contains(unescaped(b.get(t + "/members").body), c.flash));
        }
    }
    // A UUID that belongs to no account comes back to the list with a message, whereas an existing
    // user who is not in the team, yul above, is a 404.
    auto unknown_user = b.post_form(t + "/members/0a1b2c3d-0000-4000-8000-000000000000", {{"role", "member"}, {"csrf_token", tok}});
    EXPECT_EQ(unknown_user.status, 303);
    EXPECT_TRUE(contains(b.get(t + "/members").body, "User not found."));
    auto blank_for_nobody = b.post_form(t + "/members/0a1b2c3d-0000-4000-8000-000000000000", {{"role", " "}, {"csrf_token", tok}});
    EXPECT_EQ(blank_for_nobody.status, 303);
    EXPECT_TRUE(contains(b.get(t + "/members").body, "Role is required.")) << "the role before the user";
    // vic is the only owner left: wes was demoted, and the refused demotion and removal of vic
    // changed nothing.
    EXPECT_EQ(count("team_member where team_id = " + std::to_string(team.id.value) + " and role = 'owner'"), 1);
    // Two role events: the change to the role wes already had and the demotion. So a role change
    // without effect stores an event too, unlike an account save without a change.
    EXPECT_EQ(count("event where kind = 'member-role-updated' and actor_user_id = " + std::to_string(vic.id.value)), 2);
    EXPECT_EQ(count("event where kind = 'member-removed' and actor_user_id = " + std::to_string(vic.id.value)), 1);

    // E-mail addresses of other members are for staff: shown and searched for them only.
    world->member(team, yul);
    // A plain member sees the list, but searching for part of another member's address finds no
    // row. Otherwise the search would confirm an address the page hides. The %40 in the query is
    // the at sign.
    auto peer = as(yul);
    auto peer_view = peer.get(t + "/members");
    EXPECT_FALSE(contains(peer_view.body, "wes@example.com"));
    EXPECT_TRUE(contains(peer_view.body, "yul@example.com")) << "a member sees their own address";
    EXPECT_FALSE(contains(peer.get(t + "/members?search=wes%40example").body, "data-member=\"wes\""));
    auto staff_b = as(staff);
    EXPECT_TRUE(contains(staff_b.get(t + "/members").body, "wes@example.com"));
    EXPECT_TRUE(contains(staff_b.get(t + "/members?search=wes%40example").body, "data-member=\"wes\""));
    // Staff manage a team they are not in.
    EXPECT_EQ(change(staff_b, yul, "", {{"role", "owner"}}).status, 303);
    // vic and now yul. The promotion went through although staff have no membership in the team.
    EXPECT_EQ(count("team_member where team_id = " + std::to_string(team.id.value) + " and role = 'owner'"), 2);
}

// The invite list: one's own invites only, never deleted ones, the six sorts, the status filter (trimmed, exact
// letters), the search by UUID in any of its spellings, and paging.
TEST_F(WebProfile, CreateFormsSentAgainLandWhereTheFirstSendWent) {
    // Each create form is sent twice with the values its page handed out, and the second send must
    // land where the first did without making a second record. Then the form is sent once more
    // without the one-time value, to show what the rest of the rules do on their own.
    auto oda = world->user("once_oda");
    world->exec("update user_ set created_at = now() - interval '400 days' where username = 'once_oda'");
    world->exec(
        "update site_settings set signups_enabled = true, signups_require_invite = true, signup_invite_creators = 'anyone', "
        "signup_invite_min_account_age = 'any', signup_invite_max_per_24h = 0");
    // mia is in the team already, so she can be named as an approver. nia is left out of it,
    // because one of the cases adds her.
    auto mia = world->user("once_mia");
    auto nia = world->user("once_nia");
    auto crew = world->team("once-oda-crew", {{oda, models::TeamMemberRole::Owner}, {mia, models::TeamMemberRole::Member}});
    const std::string team = "/profile/teams/" + crew.uuid.value.to_string();
    const std::string repo = team + "/repos/" + world->repo(oda, "once-oda-repo", {.team = crew.id}).uuid.to_string();
    auto rules_b = as(oda);
    // The approver form lives on the page of a protection rule, so a rule has to exist before the
    // table is built. The redirect after its creation gives the address of that page.
    const std::string rules_token = Browser::form_value(rules_b.get(repo + "/protections/new").body, "csrf_token");
    auto made_rule =
        rules_b.post_form(repo + "/protections", {{"branch_pattern", "main"}, {"require_num_approvals", "1"}, {"csrf_token", rules_token}});
    ASSERT_EQ(made_rule.status, 303) << made_rule.body.substr(0, 600);
    const std::string rule = made_rule.header("location").value_or("");
    const Fields timer = {{"schedule_kind", "once"}, {"once_kind", "after"}, {"run_in", "5m"}, {"timezone", "UTC"}, {"status", "active"}};
    // Takes the first list by value and appends to that copy, so the shared timer fields can be
    // used for several cases without growing.
    auto with = [](Fields f, const Fields& more) {
        f.insert(f.end(), more.begin(), more.end());
        return f;
    };
    // rows is a table name with its condition, which count() turns into a number. It has to match
    // the case's own record only, since records of other tests may be in the same table.
    struct Case {
        std::string what, page, action;
        Fields fields;
        std::string rows;  // where the made record is counted
        int plain = 1;     // how many there are once the form is sent without its value
    };
    // plain stays 1 where a rule of its own stops a second record: the slug, the address or the
    // membership is already taken. A token and a timer have no such rule, so the send without the
    // value makes another one and the count becomes 2.
    const std::vector<Case> cases = {
        {"team", "/profile/teams/new", "/profile/teams/new", {{"name", "Once"}, {"slug", "once-oda"}}, "team where slug = 'once-oda'"},
        {"token",
         "/profile/tokens/new",
         "/profile/tokens",
         {{"name", "once token"}, {"expires_in", "1d"}},
         "api_token where name = 'once token'",
         2},
        {"own timer", "/profile/timers/new", "/profile/timers", with(timer, {{"message", "own once"}}), "timer where message = 'own once'",
         2},
        {"team member",
         team + "/members/new",
         team + "/members/new",
         {{"user_ref", "once_nia"}, {"role", "member"}},
         "team_member where user_id = " + std::to_string(nia.id.value)},
        {"approver",
         rule,
         rule + "/approvers",
         {{"user_ref", "once_mia"}},
         "branch_protection_approver where user_id = " + std::to_string(mia.id.value)},
        {"invite",
         "/profile/invites/new",
         "/profile/invites/new",
         {{"email", "once@example.com"}, {"expires_in", "1d"}},
         "signup_invite where email = 'once@example.com'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = as(oda);
        // The status alone would not tell a repeated create from a recognised one. Only the equal
        // location and the count of one together show that the second send was answered from the
        // first.
        auto sent = webtest::send_form_twice(b, c.page, c.action, c.fields);
        ASSERT_EQ(sent.first.status, 303) << sent.first.body.substr(0, 600);
        EXPECT_EQ(sent.second.status, 303) << sent.second.body.substr(0, 600);
        EXPECT_EQ(sent.second.header("location"), sent.first.header("location"));
        EXPECT_EQ(count(c.rows), 1);
        // Without the value (a page opened before forms carried one) the form does what it always did.
        Fields plain = c.fields;
        // Fetches the page anew for a form token and leaves out the one-time value the page also
        // offers. The answer is not looked at, because it differs by case: some are refused and
        // some make a record. The count is what decides.
        plain.emplace_back("csrf_token", Browser::form_value(b.get(c.page).body, "csrf_token"));
        b.post_form(c.action, plain);
        EXPECT_EQ(count(c.rows), c.plain) << "a slug, an address or a member already held is refused; a token or a timer is made again";
    }
}

// The new-timer and new-skill forms of a team or a repository carry no one-time value: each send is a create of
// its own. The same timer form sent twice makes two timers; the same skill form sent twice is refused the
// second time for its name, which the first send took.
TEST_F(WebProfile, TimerAndSkillFormsSentTwiceAreTwoCreates) {
    // Sends the same fields twice from one browser for timers and skills on each kind of page:
    // one's own, a repository's, a team's and the staff pages of a team.
    auto tia = world->user("twice_tia");
    auto staff = world->user("twice_staff", {.staff = true});
    auto crew = world->team("twice-crew", {{tia, models::TeamMemberRole::Owner}});
    const std::string staff_team = "/staff/teams/" + crew.uuid.value.to_string();
    const std::string team = "/profile/teams/" + crew.uuid.value.to_string();
    const std::string repo = team + "/repos/" + world->repo(tia, "twice-repo", {.team = crew.id}).uuid.to_string();
    // A repository without a team, so its pages are under /profile/repos and not under the team's
    // path.
    const std::string own_repo = "/profile/repos/" + world->repo(tia, "twice-own").uuid.to_string();
    const Fields timer = {{"schedule_kind", "once"}, {"once_kind", "after"}, {"run_in", "5m"}, {"timezone", "UTC"}, {"status", "active"}};
    const Fields skill = {{"description", "d"}, {"instructions", ""}};
    auto with = [](Fields f, const Fields& more) {
        f.insert(f.end(), more.begin(), more.end());
        return f;
    };
    // The pointer lets most rows leave the person out. It refers to a local of the test, which
    // outlives the table.
    struct Case {
        std::string what, base;
        Fields fields;
        std::string rows;
        int second_status, made;
        const models::User* who = nullptr;  // the team's owner when none
    };
    // A timer has no unique name, so the second send is a 303 again and two rows exist. A skill's
    // name is unique within its scope, so the second send shows the form with 200 and one row
    // remains.
    const std::vector<Case> cases = {
        {"team timer", team + "/timers", with(timer, {{"message", "team twice"}}), "timer where message = 'team twice'", 303, 2},
        {"repository timer", repo + "/timers", with(timer, {{"message", "repo twice"}}), "timer where message = 'repo twice'", 303, 2},
        {"own repository timer", own_repo + "/timers", with(timer, {{"message", "own twice"}}), "timer where message = 'own twice'", 303,
         2},
        {"own skill", "/profile/skills", with(skill, {{"name", "twice-own"}}), "skill where slug = 'twice-own'", 200, 1},
        {"team skill", team + "/skills", with(skill, {{"name", "twice-team"}}), "skill where slug = 'twice-team'", 200, 1},
        {"repository skill", repo + "/skills", with(skill, {{"name", "twice-repo"}}), "skill where slug = 'twice-repo'", 200, 1},
        {"staff team timer", staff_team + "/timers", with(timer, {{"message", "staff twice"}}), "timer where message = 'staff twice'", 303,
         2, &staff},
        {"staff team skill", staff_team + "/skills", with(skill, {{"name", "twice-staff"}}), "skill where slug = 'twice-staff'", 200, 1,
         &staff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = as(c.who ? *c.who : tia);
        const std::string form = b.get(c.base + "/new").body;
        // Sent as a browser sends it: with every value the page handed out.
        Fields fields = c.fields;
        fields.emplace_back("csrf_token", Browser::form_value(form, "csrf_token"));
        // The value is taken along if the page has one, as a browser would do. Should one of these
        // forms begin to carry it, the second send would no longer be a create of its own, and the
        // expected counts would show it.
        if (const std::string once = Browser::form_value(form, "form_once"); !once.empty()) fields.emplace_back("form_once", once);
        auto first = b.post_form(c.base, fields);
        ASSERT_EQ(first.status, 303) << first.body.substr(0, 600);
        auto second = b.post_form(c.base, fields);
        EXPECT_EQ(second.status, c.second_status) << second.body.substr(0, 600);
        // For timers both answers point to the same address although two records were made, so the
        // location cannot tell them apart and the count below has to.
        if (c.second_status == 200)
            EXPECT_TRUE(contains(webtest::unescaped(second.body), "A skill with this name already exists in this scope.")) << second.body;
        else EXPECT_EQ(second.header("location"), first.header("location"));
        EXPECT_EQ(count(c.rows), c.made);
    }
}

// A text over its length comes back beside its own field, with what was typed kept; nothing is stored. The
// timer forms and the skill forms answer 200 and say it as the page's error too, as every other refusal of
// theirs; the others say it beside the field only, as the input error it is.
TEST_F(WebProfile, OverLongTextsAreShownAgainBesideTheirFields) {
    // Each case types a text that is too long, then looks for the message beside the field, the
    // typed text still in the form and no stored row. The same rules are tried on a person's own
    // pages and on the staff pages.
    auto lou = world->user("long_lou");
    auto staff = world->user("long_staff", {.staff = true});
    auto crew = world->team("long-crew", {{lou, models::TeamMemberRole::Owner}});
    const std::string own_team = "/profile/teams/" + crew.uuid.value.to_string();
    const std::string staff_team = "/staff/teams/" + crew.uuid.value.to_string();
    const std::string staff_tokens = "/staff/users/" + lou.uuid.value.to_string() + "/tokens";
    // The name, the message and the skill name are one character past their bounds of 200, 4000
    // and 64. The instructions are exactly 262144 bytes, which is the bound itself: the limit is
    // on the whole SKILL.md, so the name and description added to it take it over.
    const std::string long_name(201, 'n'), long_message(4001, 'm'), long_skill(65, 'a'), long_instructions(262144, 'i');
    std::string long_description;
    // One character more than the 1024 allowed. The letter takes two bytes in UTF-8, so the text
    // is 2050 bytes long and also shows that such letters come back whole in the form.
    for (int i = 0; i < 1025; ++i) long_description += "λ";
    const Fields timer = {{"schedule_kind", "once"}, {"once_kind", "after"}, {"run_in", "5m"}, {"timezone", "UTC"}, {"status", "active"}};
    auto with = [](Fields f, const Fields& more) {
        f.insert(f.end(), more.begin(), more.end());
        return f;
    };
    const std::string name_rule = "Name must be at most 200 characters.", token_name_rule = "Token name must be at most 200 characters.";
    // kept is the piece of markup that must hold the typed text: a value attribute for an input,
    // the end of the element for a textarea. The default status 400 fits the team and token forms;
    // timers and skills set 200.
    struct Case {
        std::string what;
        const models::User* who;
        std::string page, action;
        Fields fields;
        std::string field_id, message, kept;
        std::string rows;  // what must not have been stored
        int status = 400;
    };
    const std::vector<Case> cases = {
        {"timer message", &lou, "/profile/timers/new", "/profile/timers", with(timer, {{"message", long_message}}), "timer-message",
         "A timer message must be 4000 characters or fewer.", ">" + long_message + "</textarea>", "timer where length(message) > 4000",
         200},
        {"team timer message", &lou, own_team + "/timers/new", own_team + "/timers", with(timer, {{"message", long_message}}),
         "timer-message", "A timer message must be 4000 characters or fewer.", ">" + long_message + "</textarea>",
         "timer where length(message) > 4000", 200},
        {"skill name",
         &lou,
         "/profile/skills/new",
         "/profile/skills",
         {{"name", long_skill}, {"description", "d"}, {"instructions", ""}},
         "skill-name",
         "Skill name must be 1-64 lowercase kebab-case characters",
         "value=\"" + long_skill + "\"",
         "skill where created_by_id = " + std::to_string(lou.id.value),
         200},
        {"skill description",
         &lou,
         "/profile/skills/new",
         "/profile/skills",
         {{"name", "fine"}, {"description", long_description}, {"instructions", ""}},
         "skill-description",
         "Skill description must be 1-1024 characters",
         "value=\"" + long_description + "\"",
         "skill where created_by_id = " + std::to_string(lou.id.value),
         200},
        {"skill instructions",
         &lou,
         "/profile/skills/new",
         "/profile/skills",
         {{"name", "fine"}, {"description", "d"}, {"instructions", long_instructions}},
         "instructions",
         "Canonical SKILL.md content must be at most 262144 bytes",
         ">" + long_instructions + "</textarea>",
         "skill where created_by_id = " + std::to_string(lou.id.value),
         200},
        {"new team",
         &lou,
         "/profile/teams/new",
         "/profile/teams/new",
         {{"name", long_name}, {"slug", "long-made"}},
         "team-name",
         name_rule,
         "value=\"" + long_name + "\"",
         "team where slug = 'long-made'"},
        {"team",
         &lou,
         own_team,
         own_team,
         {{"name", long_name}, {"slug", "long-crew"}},
         "team-name",
         name_rule,
         "value=\"" + long_name + "\"",
         "team where length(name) > 200"},
        {"token",
         &lou,
         "/profile/tokens/new",
         "/profile/tokens",
         {{"name", long_name}, {"expires_in", "1d"}},
         "token-name",
         token_name_rule,
         "value=\"" + long_name + "\"",
         "api_token where length(name) > 200"},
        {"staff new team",
         &staff,
         "/staff/teams/new",
         "/staff/teams/new",
         {{"name", long_name}, {"slug", "long-staff"}},
         "team-name",
         name_rule,
         "value=\"" + long_name + "\"",
         "team where slug = 'long-staff'"},
        {"staff team",
         &staff,
         staff_team,
         staff_team,
         {{"name", long_name}, {"slug", "long-crew"}, {"is_active", "true"}},
         "team-name",
         name_rule,
         "value=\"" + long_name + "\"",
         "team where length(name) > 200"},
        {"staff token",
         &staff,
         staff_tokens + "/new",
         staff_tokens,
         {{"name", long_name}, {"expires_in", "1d"}},
         "token-name",
         token_name_rule,
         "value=\"" + long_name + "\"",
         "api_token where length(name) > 200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = as(*c.who);
        const std::string form = b.get(c.page).body;
        Fields fields = c.fields;
        fields.emplace_back("csrf_token", Browser::form_value(form, "csrf_token"));
        // Added only when the page carries it, because the forms in the table differ in this.
        const std::string once = Browser::form_value(form, "form_once");
        if (!once.empty()) fields.emplace_back("form_once", once);
        auto r = b.post_form(c.action, fields);
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 600);
        // The page escapes what it shows, so it is unescaped once here and the messages and typed
        // texts can be compared as they are written in the table.
        const std::string page = webtest::unescaped(r.body);
        const std::string beside = "id=\"" + c.field_id + "-error\">" + c.message + "</div>";
        EXPECT_TRUE(page.find(beside) != std::string::npos) << page.substr(0, 3000);
        // Compares the first place the message occurs anywhere in the page with its place inside
        // the field's error element. They are equal only if nothing earlier in the page says it,
        // such as an error at the top. The timer and skill forms are the opposite case and must
        // have the page's error as well.
        if (c.status == 400) EXPECT_EQ(page.find(c.message), page.find(beside) + beside.find(c.message)) << "said beside the field only";
        else EXPECT_TRUE(page.find("data-page-error>" + c.message) != std::string::npos) << "the page's error" << page.substr(0, 3000);
        EXPECT_TRUE(page.find(c.kept) != std::string::npos) << "what was typed is kept";
        // The conditions look for the overlong value or the record that would hold it, so a text
        // cut to its limit and stored under the same slug would be noticed for the new teams.
        EXPECT_EQ(count(c.rows), 0);
    }
}

TEST_F(WebProfile, InviteListSortsFiltersAndPages) {
    auto ivy = world->user("il_ivy");
    auto used = world->user("il_used");
    auto other = world->user("il_other");
    // The list page is reachable only with these three settings; with others it would be a 404 and
    // each query below would fail on its status.
    world->exec("update site_settings set signups_enabled = true, signups_require_invite = true, signup_invite_creators = 'anyone'");
    // email, creator, created (hours after a fixed day), expires (hours after it; 1000 is far ahead), status,
    // accepted (hours after it, or -1)
    struct Made {
        std::string email;
        const models::User* by;
        int created, expires;
        std::string status;
        int accepted;
    };
    // A million hours is about 114 years, so those invites do not run out. b ran out at 03:00 on
    // the first day while its status still says pending. c was accepted after d although it was
    // created earlier, which keeps the sort by acceptance apart from the one by creation.
    const std::vector<Made> made = {
        {"a@example.com", &ivy, 1, 1000000, "pending", -1}, {"b@example.com", &ivy, 2, 3, "pending", -1},  // b expired
        {"c@example.com", &ivy, 3, 1000000, "accepted", 5}, {"d@example.com", &ivy, 4, 1000000, "accepted", 4},
        {"e@example.com", &ivy, 5, 1000000, "deleted", -1}, {"f@example.com", &other, 6, 1000000, "pending", -1},
    };
    for (std::size_t i = 0; i < made.size(); ++i) {
        const auto& m = made[i];
        const std::string at = "timestamptz '2026-01-01 00:00+00' + interval '";
        // Written straight to the table, because the form cannot set the times. The last digit of
        // the UUID is the letter of the address, "abcdef"[i], so a row can be recognised by
        // either, and the table can hold six rows at most. user_id and accepted_at are both null
        // or both set.
        world->exec(
            "insert into signup_invite (uuid, created_by_id, created_at, expires_at, status, email, user_id, accepted_at) values ('00000000-0000-4000-8000-00000000000" +
            std::string(1, "abcdef"[i]) + "', " + std::to_string(m.by->id.value) + ", " + at + std::to_string(m.created) + " hours', " +
            at + std::to_string(m.expires) + " hours', '" + m.status + "', '" + m.email + "', " +
            (m.accepted < 0 ? "null, null" : std::to_string(used.id.value) + ", " + at + std::to_string(m.accepted) + " hours'") + ")");
    }
    auto b = as(ivy);
    // Returns one letter per row, in order, so an expected list is a short string such as "dcba".
    // The pattern takes the single character before the at sign, which is why every address here
    // starts with just one.
    auto rows = [&](const std::string& query) {
        auto r = b.get("/profile/invites" + query);
        EXPECT_EQ(r.status, 200) << query << " " << r.body;
        std::string out;
        std::regex re("<tr data-invite=\"[^\"]+\">\\s*<td><a [^>]*>(.)@");
        for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), re); it != std::sregex_iterator(); ++it) out += (*it)[1];
        return out;
    };
    // e is deleted and f is somebody else's, so neither is ever listed. a, c and d expire
    // together: they come as a, c, d going up and d, c, a going down, so here ties turn with the
    // direction. b counts as expired and not as pending, judged by its time. An unknown sort or
    // status is passed over. A page size of 0 is taken as 1, and a page past the end is empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "dcba"},
        {"?sort=created", "abcd"},
        {"?sort=-accepted", "cdba"},  // never accepted last, newest id first among them
        {"?sort=accepted", "abdc"},   // never accepted first
        {"?sort=expires", "bacd"},
        {"?sort=-expires", "dcab"},
        {"?sort=Created", "dcba"},
        {"?status=%20pending%20", "a"},
        {"?status=Pending", "dcba"},
        {"?status=accepted", "dc"},
        {"?status=expired", "b"},
        {"?status=all", "dcba"},
        {"?search=%20%20", "dcba"},
        {"?search=00000000-0000-4000-8000-00000000000C", "c"},
        {"?search=%7B00000000-0000-4000-8000-00000000000d%7D", "d"},
        {"?search=urn:uuid:00000000-0000-4000-8000-00000000000b", "b"},
        {"?search=00000000"
         "0000"
         "4000"
         "8000"
         "00000000000A",
         "a"},
        {"?search=B%40EXAMPLE", "b"},
        {"?search=00000000-0000-4000-8000-00000000000f", ""},  // another person's invite
        {"?per_page=0", "d"},
        {"?per_page=1&page=4", "a"},
        {"?per_page=1&page=5", ""},
    };
    for (const auto& [query, want] : cases) {
        SCOPED_TRACE(query);
        EXPECT_EQ(rows(query), want);
    }
    auto first = unescaped(b.get("/profile/invites?per_page=2&page_num=0").body);
    EXPECT_TRUE(contains(first, "page=2\"")) << "a next link";
    EXPECT_FALSE(contains(first, "rel=\"prev\"")) << "page 0 is page 1, without a previous link";
    // Four invites at two a page make two pages. The link back from page 9 goes to page 8 and not
    // to the last page that has rows.
    auto beyond = unescaped(b.get("/profile/invites?per_page=2&page=9").body);
    EXPECT_TRUE(contains(beyond, "page=8\"")) << "a page beyond the last links back";
    // Text that is no number is a bad request, unlike the 0 above, which is raised to the smallest
    // size.
    EXPECT_EQ(b.get("/profile/invites?per_page=abc").status, 400);
    // Closes the invite gate of the shared settings again.
    world->exec("update site_settings set signups_require_invite = false, signup_invite_creators = 'staff'");
}

// Walks one invite through the gate, the age rule, the daily limit, a change, its acceptance and
// another one's deletion. first is the address of the first invite made, and most later steps use
// it.
TEST_F(WebProfile, InvitesFollowTheSiteSettingsAndLimits) {
    auto zed = world->user("zed");
    auto ola = world->user("ola");
    auto staff = world->user("inv_staff", {.staff = true});
    auto b = as(zed);
    // The setting is compared exactly: "Anyone" in capitals is no known value and opens the pages
    // to nobody. The error detail names the page and not the reason.
    world->exec("update site_settings set signups_enabled = true, signups_require_invite = true, signup_invite_creators = 'Anyone'");
    for (const auto& path : {"/profile/invites", "/profile/invites/new"}) {
        auto r = b.get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(error_detail(r.body), "not found: profile_invites");
        EXPECT_EQ(as(staff).get(path).status, 404) << "staff too";
    }
    // The link on the profile page follows the same gate as the pages themselves, so nobody is
    // sent to a 404.
    EXPECT_FALSE(contains(b.get("/profile").body, "href=\"/profile/invites\""));
    // From here on the limit is two invites a day and the account must be a week old. Both numbers
    // are used below: 8 days pass the age rule, and the third creation meets the limit.
    world->exec(
        "update site_settings set signup_invite_creators = 'anyone', signup_invite_min_account_age = '1w', signup_invite_max_per_24h = 2");
    EXPECT_TRUE(contains(b.get("/profile").body, "href=\"/profile/invites\""));

    // A young account sees why and cannot post.
    auto young = b.get("/profile/invites/new");
    EXPECT_TRUE(contains(young.body, "Your account must be at least 1 week old to create invites."));
    // The page of a young account still opens with 200, but its inputs are disabled.
    EXPECT_TRUE(contains(young.body, "<fieldset disabled>"));
    // Both accounts are made older than the week, so age plays no part in what follows.
    world->exec("update user_ set created_at = now() - interval '8 days' where username in ('zed', 'ola')");

    const std::string tok = token(b, "/profile/invites/new");
    struct Create {
        std::string email, expires_in, text;  // empty text: created
        std::string field = "";               // the id of the field the text is said beside, if any
    };
    const std::vector<Create> creates = {
        {"a@example.com", "1w", "Expiration must be one of `1h`, `1d`, or `3d`.", "expires_in"},
        {std::string(300, 'e') + "@example.com", "2d", "Expiration must be one of `1h`, `1d`, or `3d`.", "expires_in"},
        {std::string(300, 'e') + "@example.com", "1d", "Email must be at most 254 characters.", "email"},
        {"no-at-sign", "1d", "Enter a valid email address or leave it blank.", "email"},
        {" friend@example.com ", " 1d ", ""},
        {"", "1h", ""},
        {"third@example.com", "3d", "You have reached the maximum number of invites per day."},
        // The limit is told before the expiry choice is read.
        {"fourth@example.com", "1w", "You have reached the maximum number of invites per day."},
    };
    std::string first;
    for (const auto& c : creates) {
        SCOPED_TRACE(c.email);
        auto r = b.post_form("/profile/invites/new", {{"email", c.email}, {"expires_in", c.expires_in}, {"csrf_token", tok}});
        if (c.text.empty()) {
            ASSERT_EQ(r.status, 303) << r.body;
            if (first.empty()) first = r.header("location").value_or("");
        } else {
            EXPECT_EQ(r.status, 200);
            EXPECT_TRUE(contains(unescaped(r.body), c.text)) << r.body;
            // The daily limit is nobody's typing mistake, so in that case no input may be marked
            // as invalid.
            if (!c.field.empty()) webtest::expect_field_marked(r.body, c.field, c.text);
            else EXPECT_FALSE(contains(r.body, "is-invalid"));
        }
    }
    EXPECT_EQ(count("signup_invite where email = 'friend@example.com'"), 1);
    auto shown = b.get(first);
    ASSERT_EQ(shown.status, 200);
    EXPECT_TRUE(contains(shown.body, "Invite created."));
    // Cuts the UUID off the end of the redirect: everything after the last slash. The link to hand
    // out is built from the same UUID as the invite's own page.
    EXPECT_TRUE(contains(unescaped(shown.body), "http://127.0.0.1/signup/invite/" + first.substr(first.rfind('/') + 1)));
    EXPECT_TRUE(contains(shown.body, "<option value=\"1d\" selected>"));

    // Only one's own invites: another person's reads as absent everywhere.
    auto other = as(ola);
    // The token has to come from this person's own browser, or the deletion below would stop at
    // the form token and the 404 would not be reached.
    const std::string other_tok = token(other, "/profile/invites");
    EXPECT_EQ(error_detail(other.get(first).body), "not found: signup_invite");
    EXPECT_EQ(other.post_form(first + "/delete", {{"csrf_token", other_tok}}).status, 404);
    EXPECT_FALSE(contains(other.get("/profile/invites").body, "data-invite="));

    const std::string page_tok = Browser::form_value(shown.body, "csrf_token");
    // A refused change is said beside its field on the invite's page, what was typed shown again once.
    struct Change {
        std::string email, expires_in, text, field;
    };
    // The refusal travels through a redirect: the post answers 303, and the next GET shows the
    // message, the marked field and the typed address. The GET after that shows the stored address
    // again, which also proves that the refused change was not saved.
    for (const auto& c : std::vector<Change>{{"x", "3d", "Enter a valid email address or leave it blank.", "email"},
                                             {"new@example.com", "1w", "Expiration must be one of `1h`, `1d`, or `3d`.", "expires_in"}}) {
        SCOPED_TRACE(c.field);
        auto bad = b.post_form(first, {{"email", c.email}, {"expires_in", c.expires_in}, {"csrf_token", page_tok}});
        EXPECT_EQ(bad.status, 303);
        auto again = b.get(first);
        EXPECT_TRUE(contains(unescaped(again.body), c.text));
        webtest::expect_field_marked(again.body, c.field, c.text);
        EXPECT_TRUE(contains(unescaped(again.body), "name=\"email\" type=\"email\" value=\"" + c.email + "\""))
            << "the typed address is kept";
        auto later = b.get(first);
        EXPECT_FALSE(contains(later.body, "is-invalid")) << "the refusal is shown once";
        EXPECT_TRUE(contains(later.body, "name=\"email\" type=\"email\" value=\"friend@example.com\""));
    }
    // A blank address is stored as null, an invite for anybody. Three days ahead is more than two,
    // while the one day it was created with would not be, so the query shows that the new expiry
    // was stored.
    EXPECT_EQ(b.post_form(first, {{"email", "  "}, {"expires_in", "3d"}, {"csrf_token", page_tok}}).status, 303);
    EXPECT_EQ(count("signup_invite where email is null and expires_at > now() + interval '2 days'"), 1);
    EXPECT_TRUE(contains(b.get(first).body, "Invite updated."));

    // An accepted invite is changed no more.
    world->exec("update signup_invite set status = 'accepted', accepted_at = now(), user_id = " + std::to_string(ola.id.value) +
                " where uuid = '" + first.substr(first.rfind('/') + 1) + "'");
    // Asks for one hour. Had this been stored, the expiry would lie within two days and the count
    // below, which wants more than two, would be 0.
    auto accepted = b.post_form(first, {{"email", ""}, {"expires_in", "1h"}, {"csrf_token", page_tok}});
    EXPECT_EQ(accepted.status, 303);
    auto accepted_page = b.get(first);
    EXPECT_TRUE(contains(accepted_page.body, "Accepted signup invites cannot be changed."));
    EXPECT_FALSE(contains(accepted_page.body, "ola@example.com")) << "the person who used it is named, not their address";
    const std::string accepted_uuid = first.substr(first.rfind('/') + 1);
    EXPECT_EQ(
        count("signup_invite where uuid = '" + accepted_uuid + "' and status = 'accepted' and expires_at > now() + interval '2 days'"), 1);
    // The search finds the person by the name shown, never by the address they are not shown, nor does a
    // pattern let the creator test guesses of it.
    const std::vector<std::pair<std::string, bool>> searches = {
        {"ola", true}, {"ola%40example.com", false}, {"ola%40", false}, {"%25%40example%25", false}, {"%40example", false},
    };
    for (const auto& [text, listed] : searches) {
        // The texts in the table are already percent-encoded and are put into the path as they
        // are. "%25%40example%25" reaches the server as %@example%, a pattern that would match the
        // address if its signs were taken as wildcards.
        auto r = b.get("/profile/invites?search=" + text);
        ASSERT_EQ(r.status, 200) << text;
        EXPECT_EQ(contains(r.body, "data-invite=\"" + accepted_uuid + "\""), listed) << text;
    }

    // Deleting the other invite.
    auto listed = b.get("/profile/invites?status=pending");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listed.body, m, std::regex("data-invite=\"([0-9a-f-]{36})\"")));
    const std::string pending = "/profile/invites/" + std::string(m[1]);
    EXPECT_EQ(b.post_form(pending + "/delete", {{"csrf_token", page_tok}}).status, 303);
    EXPECT_TRUE(contains(b.get("/profile/invites").body, "Invite deleted."));
    // The invite's page is gone at once for its creator too.
    EXPECT_EQ(b.get(pending).status, 404);
    world->exec(
        "update site_settings set signups_require_invite = false, signup_invite_min_account_age = '1w', signup_invite_max_per_24h = 3, "
        "signup_invite_creators = 'staff'");
}

// The profile's writes that the store refuses: each answers its failure's page, stores nothing, and leaves the
// lines its kind gives (an internal error and the frame's 5xx line for a driver failure); a team-created event
// the store refuses is told at warn and the team is made all the same.
TEST_F(WebProfile, AWriteTheStoreRefusesIsAnsweredAndLogged) {
    // Each case installs a trigger that makes one kind of write fail, sends a form that needs that
    // write and checks the page, the rows and the log. The team and the token named here are what
    // must survive all of it.
    auto pia = world->user("sf_pia");
    auto mate = world->user("sf_mate");
    auto team = world->team("sf-team", {{pia, models::TeamMemberRole::Owner}, {mate, models::TeamMemberRole::Member}});
    auto b = as(pia);
    const std::string tok = token(b, "/profile/tokens");
    // The token has two uses: it is the row that must still be there after refused creations, and
    // the one whose revocation is refused.
    ASSERT_EQ(b.post_form("/profile/tokens", {{"name", "kept"}, {"expires_in", "1d"}, {"csrf_token", tok}}).status, 303);
    // Reads the UUID from the database, since the form's redirect does not name the token. The
    // lambda captures nothing, so the coroutine does not depend on the closure object. A missing
    // row would give an empty string.
    const std::string kept = world->run([]() -> boost::asio::awaitable<std::string> {
        auto db = world->db();
        auto row = co_await db.query_one("select uuid::text as u from api_token where name = 'kept'");
        co_return row ? row->get<std::string>("u") : std::string();
    }());
    const std::string member = "/profile/teams/" + uuid_of(team) + "/members/" + mate.uuid.value.to_string();
    // An exception without a code or constraint name. It stands for a failure the application has
    // no rule for, so it must end as a 500 with db_error and not as a conflict.
    const std::string raise = "raise exception 'refused by the test';";
    // when and table are joined to the trigger's clause, for example "before insert on api_token".
    // An empty list of lines means that nothing may be logged at warn or error, as for a conflict.
    struct Case {
        std::string what, table, when, body;  // the trigger: before `when` on `table`, its function's body
        std::string path;
        Fields fields;
        std::pair<int, std::string> expect;
        std::string check;                                       // a count that must be 1 afterwards
        std::vector<std::pair<std::string, std::string>> lines;  // the WARN and ERROR lines, as patterns of their text
        int new_teams = 0;
    };
    const auto internal = webtest::internal_lines(".*");
    auto newcomer = world->user("sf_new");
    const std::string team_page = "/profile/teams/" + uuid_of(team);
    // Gives 1 as long as the team exists and the newcomer is not in it, so the absence of a
    // membership can be checked by the same "count is 1" rule as the other cases.
    const std::string not_in =
        "team t where slug = 'sf-team' and not exists (select 1 from team_member m where m.team_id = t.id and "
        "m.user_id = " +
        std::to_string(newcomer.id.value) + ")";
    // The error code and the constraint name decide the page. The unique slug index is a message
    // in the form with 200, other named constraints are a 409 with that name, and an unnamed
    // failure is a 500. A lost event does not undo the write. Order counts for the newcomer,
    // refused first and then added, and for mate, whose role and membership stay as they were.
    const std::vector<Case> cases = {
        {"a token the store refuses",
         "api_token",
         "insert",
         raise,
         "/profile/tokens",
         {{"name", "never"}, {"expires_in", "1d"}},
         {500, "internal server error: db_error"},
         "api_token where name = 'kept'",
         internal},
        {"a token clashing with an index",
         "api_token",
         "insert",
         "raise exception using errcode = 'unique_violation', constraint = 'token_clash_by_test';",
         "/profile/tokens",
         {{"name", "never"}, {"expires_in", "1d"}},
         {409, "conflict: token_clash_by_test"},
         "api_token where name = 'kept'",
         {}},
        {"a revoke the store refuses",
         "api_token",
         "update",
         raise,
         "/profile/tokens/" + kept + "/revoke",
         {},
         {500, "internal server error: db_error"},
         "api_token where name = 'kept' and status = 'active'",
         internal},
        {"a team the store refuses",
         "team",
         "insert",
         raise,
         "/profile/teams/new",
         {{"name", "Never"}, {"slug", "sf-never"}},
         {500, "internal server error: db_error"},
         "team where slug = 'sf-team'",
         internal},
        {"a team whose event the store refuses",
         "event",
         "insert",
         webtest::refuse_event_body("team-created"),
         "/profile/teams/new",
         {{"name", "Made"}, {"slug", "sf-made"}},
         {303, ""},
         "team where slug = 'sf-made'",
         webtest::event_lost_lines("team-created"),
         1},
        {"a team the slug index refuses",
         "team",
         "insert",
         "raise exception using errcode = 'unique_violation', constraint = 'unique_team_slug';",
         "/profile/teams/new",
         {{"name", "Never"}, {"slug", "sf-never"}},
         {200, "That slug is already in use."},
         "team where slug = 'sf-team'",
         {}},
        {"a team the slug check refuses",
         "team",
         "insert",
         "raise exception using errcode = 'check_violation', constraint = 'valid_team_slug';",
         "/profile/teams/new",
         {{"name", "Never"}, {"slug", "sf-never"}},
         {409, "conflict: valid_team_slug"},
         "team where slug = 'sf-team'",
         {}},
        {"a team the reserved check refuses",
         "team",
         "insert",
         "raise exception using errcode = 'check_violation', constraint = 'reserved_team_slug';",
         "/profile/teams/new",
         {{"name", "Never"}, {"slug", "sf-never"}},
         {409, "conflict: reserved_team_slug"},
         "team where slug = 'sf-team'",
         {}},
        {"a team change the slug index refuses",
         "team",
         "update",
         "raise exception using errcode = 'unique_violation', constraint = 'unique_team_slug';",
         team_page,
         {{"name", "Changed"}, {"slug", "sf-team"}},
         {200, "That slug is already in use."},
         "team where slug = 'sf-team' and name <> 'Changed'",
         {}},
        {"a team change another rule refuses",
         "team",
         "update",
         "raise exception using errcode = 'check_violation', constraint = 'team_rule_by_test';",
         team_page,
         {{"name", "Changed"}, {"slug", "sf-team"}},
         {409, "conflict: team_rule_by_test"},
         "team where slug = 'sf-team' and name <> 'Changed'",
         {}},
        {"a team change the store refuses",
         "team",
         "update",
         raise,
         team_page,
         {{"name", "Changed"}, {"slug", "sf-team"}},
         {500, "internal server error: db_error"},
         "team where slug = 'sf-team' and name <> 'Changed'",
         internal},
        {"a team change whose event the store refuses",
         "event",
         "insert",
         webtest::refuse_event_body("team-updated"),
         team_page,
         {{"name", "Renamed"}, {"slug", "sf-team"}},
         {303, ""},
         "team where slug = 'sf-team' and name = 'Renamed'",
         webtest::event_lost_lines("team-updated")},
        {"a member the store refuses",
         "team_member",
         "insert",
         raise,
         team_page + "/members/new",
         {{"user_ref", "sf_new"}, {"role", "member"}},
         {500, "internal server error: db_error"},
         not_in,
         internal},
        {"a member whose event the store refuses",
         "event",
         "insert",
         webtest::refuse_event_body("member-added"),
         team_page + "/members/new",
         {{"user_ref", "sf_new"}, {"role", "member"}},
         {303, ""},
         "team_member where user_id = " + std::to_string(newcomer.id.value),
         webtest::event_lost_lines("member-added")},
        {"a role change the store refuses",
         "team_member",
         "update",
         raise,
         member,
         {{"role", "owner"}},
         {500, "internal server error: db_error"},
         "team_member where user_id = " + std::to_string(mate.id.value) + " and role = 'member'",
         internal},
        {"a removal the store refuses",
         "team_member",
         "delete",
         raise,
         member + "/remove",
         {},
         {500, "internal server error: db_error"},
         "team_member where user_id = " + std::to_string(mate.id.value),
         internal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, because the case whose event is lost does create a team.
        const auto tokens = count("api_token"), teams = count("team");
        // The refusal is in force only around this one post. The result is the answer together
        // with the log written meanwhile, which is compared with the expected lines at the end of
        // the loop.
        const auto [r, tail] = webtest::post_while_refused(
            *srv, [](const std::string& sql) { world->exec(sql); }, b, c.path, c.fields, tok, "refuse_write",
            webtest::refusal_sql("refuse_write", "before " + c.when + " on " + c.table, c.body));
        EXPECT_EQ(r.status, c.expect.first) << r.body.substr(0, 300);
        // A 200 is a form with the message in it, a 303 is a write that stood and has no text to
        // compare, and the other statuses are error pages with a detail.
        if (c.expect.first == 200) {
            EXPECT_TRUE(contains(r.body, c.expect.second)) << r.body;
        } else if (c.expect.first != 303) {
            EXPECT_EQ(error_detail(r.body), c.expect.second);
        }
        EXPECT_EQ(count(c.check), 1);
        // No case may create a token, while new_teams is 1 for the one case in which the team is
        // made although its event is lost.
        EXPECT_EQ(count("api_token"), tokens);
        EXPECT_EQ(count("team"), teams + c.new_teams);
        webtest::expect_told(tail, c.lines);
    }
}

// The invite pages while the store cannot give what they read (the invites, or the site settings their gate
// reads first): each is the logged 500 "db_error" of a driver failure.
TEST_F(WebProfile, AnInvitePageWhoseReadTheStoreCannotGiveIsA500) {
    // An invite is made first so that there is a page for a single invite to open. The form must
    // work normally up to this point; only then is a table made unreadable for one request at a
    // time.
    auto ira = world->user("rd_ira");
    world->exec(
        "update site_settings set signups_enabled = true, signups_require_invite = true, signup_invite_creators = 'anyone', "
        "signup_invite_min_account_age = 'any', signup_invite_max_per_24h = 0");
    auto b = as(ira);
    const std::string tok = token(b, "/profile/invites/new");
    ASSERT_EQ(b.post_form("/profile/invites/new", {{"email", "read@example.com"}, {"expires_in", "1d"}, {"csrf_token", tok}}).status, 303);
    const std::string invite = "/profile/invites/" + world->run([]() -> boost::asio::awaitable<std::string> {
        auto db = world->db();
        auto row = co_await db.query_one("select uuid::text as u from signup_invite where email = 'read@example.com'");
        co_return row ? row->get<std::string>("u") : std::string();
    }());
    // The list page appears twice, because it reads the settings to decide who may enter and then
    // the invites. Each of the two reads can fail on its own and must lead to the same answer.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/profile/invites", "signup_invite"},
        {invite, "signup_invite"},
        {"/profile/invites", "site_settings"},
        {"/profile/invites/new", "site_settings"},
    };
    for (const auto& [page, table] : cases) {
        SCOPED_TRACE(page + " without " + table);
        webtest::expect_unreadable(
            *srv, [](const std::string& sql) { world->exec(sql); }, b, page, table);
    }
    // The invite was made only for these reads and is removed by its address.
    world->exec("delete from signup_invite where email = 'read@example.com'");
}

// The invite, account and password forms while the store refuses their write: the error page the store's
// failure maps to (a driver failure 500 and logged, a check naming a constraint its 409), nothing changed; the
// account's user-updated event refused: the save stands and the event's loss is told.
TEST_F(WebProfile, AnInviteAccountOrPasswordWriteTheStoreRefusesIsAnsweredAndLogged) {
    // The password is set explicitly because the password form asks for it, and the last line
    // signs in with it to show that it still holds.
    auto ivy = world->user("wr_ivy", {.name = "Ivy", .password = "ivy secret"});
    world->exec(
        "update site_settings set signups_enabled = true, signups_require_invite = true, signup_invite_creators = 'anyone', "
        "signup_invite_min_account_age = '1w', signup_invite_max_per_24h = 0");
    // The minimum age is one week in these settings, so the new account is made eight days old;
    // otherwise the first invite below could not be made.
    world->exec("update user_ set created_at = now() - interval '8 days' where username = 'wr_ivy'");
    auto b = as(ivy);
    const std::string tok = token(b, "/profile/invites/new");
    ASSERT_EQ(b.post_form("/profile/invites/new", {{"email", "kept@example.com"}, {"expires_in", "1d"}, {"csrf_token", tok}}).status, 303);
    const std::string invite = world->run([]() -> boost::asio::awaitable<std::string> {
        auto db = world->db();
        auto row = co_await db.query_one("select uuid::text as u from signup_invite where email = 'kept@example.com'");
        co_return row ? row->get<std::string>("u") : std::string();
    }());
    const std::string raise = "raise exception 'refused by the test';";
    // Names a constraint the application does not know. Its name appears in the answer, which
    // shows that the 409 is made from what the database reports.
    const std::string check = "raise exception using errcode = 'check_violation', constraint = 'invite_check_by_test';";
    const std::string kept_invite = "signup_invite where email = 'kept@example.com' and status = 'pending'";
    const std::string kept_user = "user_ where username = 'wr_ivy' and name = 'Ivy'";
    // Several checks per case, because an account save writes to more than one table and each part
    // has to be shown unchanged.
    struct Case {
        std::string what, table, when, body;
        std::string path;
        Fields fields;
        std::pair<int, std::string> expect;
        std::vector<std::string> checks;  // counts that must be 1 afterwards
        std::vector<std::pair<std::string, std::string>> lines;
    };
    const auto internal = webtest::internal_lines(".*");
    // Deleting an invite is refused by an update trigger, so a deletion is a change of the row and
    // not its removal. When the activity cannot be stored the new name must not be either: the two
    // writes stand or fall together. The save whose event is lost goes last, because it really
    // changes the name that the earlier checks rely on.
    const std::vector<Case> cases = {
        {"an invite the store refuses",
         "signup_invite",
         "insert",
         raise,
         "/profile/invites/new",
         {{"email", "never@example.com"}, {"expires_in", "1d"}},
         {500, "internal server error: db_error"},
         {kept_invite},
         internal},
        {"an invite a check refuses",
         "signup_invite",
         "insert",
         check,
         "/profile/invites/new",
         {{"email", "never@example.com"}, {"expires_in", "1d"}},
         {409, "conflict: invite_check_by_test"},
         {kept_invite},
         {}},
        {"an invite change the store refuses",
         "signup_invite",
         "update",
         raise,
         "/profile/invites/" + invite,
         {{"email", "changed@example.com"}, {"expires_in", "3d"}},
         {500, "internal server error: db_error"},
         {kept_invite},
         internal},
        {"an invite change a check refuses",
         "signup_invite",
         "update",
         check,
         "/profile/invites/" + invite,
         {{"email", "changed@example.com"}, {"expires_in", "3d"}},
         {409, "conflict: invite_check_by_test"},
         {kept_invite},
         {}},
        {"an invite deletion the store refuses",
         "signup_invite",
         "update",
         raise,
         "/profile/invites/" + invite + "/delete",
         {},
         {500, "internal server error: db_error"},
         {kept_invite},
         internal},
        {"an account save the store refuses",
         "user_",
         "update",
         raise,
         "/profile",
         {{"username", "wr_ivy"}, {"name", "Never"}, {"email", "wr_ivy@example.com"}, {"activity", ""}},
         {500, "internal server error: db_error"},
         {kept_user},
         internal},
        {"an activity the store refuses",
         "user_activity",
         "insert or update",
         raise,
         "/profile",
         {{"username", "wr_ivy"}, {"name", "Never"}, {"email", "wr_ivy@example.com"}, {"activity", "busy now"}},
         {500, "internal server error: db_error"},
         {kept_user,
          "user_ where username = 'wr_ivy' and not exists (select 1 from "
          "user_activity a where a.user_id = user_.id and a.activity = 'busy now')"},
         internal},
        {"a password the store refuses",
         "user_",
         "update",
         raise,
         "/profile/password",
         {{"current_password", "ivy secret"}, {"password", "new secret"}, {"password_confirm", "new secret"}},
         {500, "internal server error: db_error"},
         {kept_user},
         internal},
        {"an account save whose event the store refuses",
         "event",
         "insert",
         webtest::refuse_event_body("user-updated"),
         "/profile",
         {{"username", "wr_ivy"}, {"name", "Ivy Two"}, {"email", "wr_ivy@example.com"}, {"activity", ""}},
         {303, ""},
         {"user_ where username = 'wr_ivy' and name = 'Ivy Two'"},
         webtest::event_lost_lines("user-updated")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Compared again after the post, so a refused creation that left a row under any address
        // would be noticed.
        const auto invites = count("signup_invite");
        const auto [r, tail] = webtest::post_while_refused(
            *srv, [](const std::string& sql) { world->exec(sql); }, b, c.path, c.fields, tok, "refuse_write",
            webtest::refusal_sql("refuse_write", "before " + c.when + " on " + c.table, c.body));
        EXPECT_EQ(r.status, c.expect.first) << r.body.substr(0, 300);
        // In this table whatever is not a 303 is an error page, so there is no branch for a form
        // shown again.
        if (c.expect.first != 303) { EXPECT_EQ(error_detail(r.body), c.expect.second); }
        for (const auto& k : c.checks) EXPECT_EQ(count(k), 1) << k;
        EXPECT_EQ(count("signup_invite"), invites);
        webtest::expect_told(tail, c.lines);
    }
    // The password was never changed: the old one still signs in.
    EXPECT_EQ(Browser(*srv).sign_in("wr_ivy", "ivy secret").status, 303);
}

}  // namespace
