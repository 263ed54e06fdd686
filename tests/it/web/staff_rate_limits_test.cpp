// The staff rate-limit pages over HTTP against a real server that caches its rules for an hour: a rule made,
// changed or deleted on a page, and the site switch, govern the very next request; the rule form's checks and
// their order; the list in scope order with the switch.
#include "staff_fixture.hpp"

#include "../shared/api_fixture.hpp"

namespace {

using namespace webstaff;

// Drives the pages as a signed-in staff browser and checks the outcome in three places: the
// answer's status and text, row counts in the database, and, for the limits themselves, pings sent
// through the API with a user's token. The cases share one server and one world, so rules and the
// switch carry over when they run in one process. Each case therefore has its own names for users
// and scopes, and the cases that list or count the whole table clear it first. Within a case the
// steps build on each other: later expectations depend on the rules, counters and one-time
// messages that earlier requests left behind.
constexpr char kTag[] = "webstaffrates";
// The helpers are static and work on the suite's shared server and world. They keep no state of
// their own, so what one call stores stays there for the calls after it.
class WebStaffRateLimits : public StaffSuite<kTag> {
protected:
    // An hour outlasts the waits in these cases, so a rule cached before a change cannot expire by
    // luck: if a write on a page failed to reach the cache, the next ping would get the old answer
    // and the case would fail.
    static void SetUpTestSuite() { start({.extra_args = {"--rate-limit-settings-cache", "1h"}, .env = {{"VOSKARN_LOG", "info"}}}); }
    // A rule made through the new-rule page; its UUID from the redirect.
    static std::string make_rule(Browser& b, const std::string& scope, const std::string& max, const std::string& window,
                                 bool enabled = true) {
        // The box is sent only when ticked, as a browser does; leaving the field out is how a
        // disabled rule is asked for.
        Fields f{{"scope", scope}, {"max_requests", max}, {"window_seconds", window}};
        if (enabled) f.emplace_back("is_enabled", "true");
        auto r = post(b, "/staff/rate-limits/new", f, "/staff/rate-limits/new");
        EXPECT_EQ(r.status, 303) << scope << " " << r.body;
        auto location = r.header("location").value_or("");
        // The text after the last slash is the id: "/staff/rate-limits/<uuid>" gives the uuid.
        // With no location header rfind gives npos, npos + 1 wraps to 0, and the result is an
        // empty string; the status check above is not fatal, so the caller goes on with that empty
        // id.
        return location.substr(location.rfind('/') + 1);
    }
    // Gives the scopes in the order their rows stand in the page, so a comparison with a vector
    // checks order as well as content. They are unescaped because the attribute holds HTML-escaped
    // text.
    static std::vector<std::string> listed(const std::string& html) {
        std::vector<std::string> out;
        // The iterator keeps a pointer to the expression, so it must be a named object that
        // outlives the loop and not a temporary.
        std::regex row("data-rate-limit=\"([^\"]*)\"");
        for (std::sregex_iterator it(html.begin(), html.end(), row), end; it != end; ++it) out.push_back(unescaped((*it)[1]));
        return out;
    }
    // The address names rt_target, so the case must have created that user before it pings. The
    // request goes by API token, apart from the browser that edits the rules.
    static vtest::HttpResponse ping(const std::string& token) {
        return apitest::call(*srv, "POST", "/api/v1/users/rt_target/ping", token, R"({"body":"hi"})");
    }
    // The field's presence is the whole signal: on sends it with an empty value, off sends a form
    // without it. A field with the value "false" would not be a way to switch off.
    static vtest::HttpResponse switch_to(Browser& b, bool on) {
        Fields f;
        if (on) f.emplace_back("rate_limits_enabled", "");
        return post(b, "/staff/rate-limits/settings", f, "/staff/rate-limits");
    }
};

TEST_F(WebStaffRateLimits, OnlyStaffReachThem) {
    auto staff = world->user("ra_staff", {.staff = true});
    auto plain = world->user("ra_plain");
    auto sb = as(staff);
    const std::string rule = make_rule(sb, "ra:one", "1", "60");
    // A second rule is needed for the delete, so that the first is still there for the requests to
    // its own page.
    const std::string gone = make_rule(sb, "ra:gone", "1", "60");
    const std::string p = "/staff/rate-limits/" + rule;
    // The status in each row is what staff get. The settings post has no fields, which is the
    // switch's off position, so this case leaves limiting off. The post to the rule's page leaves
    // out is_enabled and so disables a rule that was made enabled.
    const std::vector<GateCase> cases = {
        {"GET", "/staff/rate-limits", {}, 200},
        {"GET", "/staff/rate-limits/new", {}, 200},
        {"GET", p, {}, 200},
        {"POST", "/staff/rate-limits/settings", {}, 303},
        {"POST", "/staff/rate-limits/new", {{"scope", "ra:new"}, {"max_requests", "2"}, {"window_seconds", "9"}}, 303},
        {"POST", p, {{"scope", "ra:one"}, {"max_requests", "3"}, {"window_seconds", "60"}}, 303},
        {"POST", "/staff/rate-limits/" + gone + "/delete", {}, 303},
    };
    check_gates(cases, plain, sb);
    // Both halves of the staff edit must have been stored: the maximum went from 1 to 3, and the
    // missing box turned the rule off.
    EXPECT_EQ(count("rate_limit_setting where scope = 'ra:one' and max_requests = 3 and not is_enabled"), 1);
    // One row is left of the two scopes: ra:new was created and ra:gone deleted. Two would mean
    // the delete did nothing, none that the create did nothing.
    EXPECT_EQ(count("rate_limit_setting where scope in ('ra:new', 'ra:gone')"), 1);
    Browser anon(*srv);
    // A malformed id is answered with 400 even to a visitor who is not signed in, so the id in the
    // path is judged before the visitor.
    EXPECT_EQ(anon.get("/staff/rate-limits/not-a-uuid").status, 400);
    // Nobody is refused before the form is read; staff get the reader's answer.
    EXPECT_EQ(anon.post_form("/staff/rate-limits/new", {{"scope", "x"}, {"csrf_token", "x"}}).status, 401);
    // The repeated csrf_token makes the form unreadable, yet the anonymous visitor gets 401 and
    // only staff see the 422.
    EXPECT_EQ(anon.post_form("/staff/rate-limits/settings", {{"csrf_token", "x"}, {"csrf_token", "y"}}).status, 401);
    EXPECT_EQ(sb.post_form("/staff/rate-limits/new", {{"scope", "x"}, {"csrf_token", "x"}}).status, 422);
    EXPECT_EQ(sb.post_form("/staff/rate-limits/settings", {{"csrf_token", "x"}, {"csrf_token", "y"}}).status, 422);
}

TEST_F(WebStaffRateLimits, ARuleTakesEffectAtOnceAndTheSwitchLiftsIt) {
    // The windows are fixed stretches of the clock, multiples of their length since the epoch: a window of a
    // minute may end between two pings of this case, which would then count afresh. The longest window there
    // is runs from 1970 to 2038, so every ping of the case is counted in one.
    const std::string kWholeCase = "2147483647";
    auto staff = world->user("rt_staff", {.staff = true});
    auto target = world->user("rt_target");
    auto pinger = world->user("rt_pinger");
    world->team("rt-team", {{target, models::TeamMemberRole::Owner}, {pinger, models::TeamMemberRole::Member}});
    const std::string token = world->token(pinger);
    auto b = as(staff);
    EXPECT_EQ(ping(token).status, 201) << "a new site has rate limiting off";
    // The padding around the scope is deliberate. The rule must be stored as api:ping-user to
    // match the pings further down; stored with its blanks, it would limit nothing.
    const std::string rule = make_rule(b, "  api:ping-user  ", "1", kWholeCase);
    EXPECT_EQ(count("rate_limit_setting where scope = 'api:ping-user'"), 1) << "the scope is stored trimmed";
    EXPECT_EQ(ping(token).status, 201) << "the switch is still off";
    ASSERT_EQ(switch_to(b, true).status, 303);
    EXPECT_EQ(count("site_settings where rate_limits_enabled"), 1);
    // This ping passes with a maximum of 1, so the earlier ones, sent while limiting was off, were
    // not counted. It uses up the window's single request.
    EXPECT_EQ(ping(token).status, 201);
    EXPECT_EQ(ping(token).status, 429) << "the second ping in the window is refused at once";
    const std::string p = "/staff/rate-limits/" + rule;
    ASSERT_EQ(
        post(b, p, {{"scope", "api:ping-user"}, {"max_requests", "5"}, {"window_seconds", kWholeCase}, {"is_enabled", "true"}}, p).status,
        303);
    // The window already holds at least the one ping that passed, which is below the new maximum
    // of 5. Editing the rule need not reset the count for this to pass.
    EXPECT_EQ(ping(token).status, 201) << "a raised maximum holds from the next request";
    ASSERT_EQ(post(b, p, {{"scope", "api:ping-user"}, {"max_requests", "1"}, {"window_seconds", kWholeCase}}, p).status, 303);
    EXPECT_EQ(ping(token).status, 201) << "a disabled rule limits nothing";
    // The empty value ticks the box again. With the maximum back at 1 the next ping is refused,
    // which shows that the count gathered before the edits still holds: a fresh count would have
    // let one ping through.
    ASSERT_EQ(post(b, p, {{"scope", "api:ping-user"}, {"max_requests", "1"}, {"window_seconds", kWholeCase}, {"is_enabled", ""}}, p).status,
              303);
    EXPECT_EQ(ping(token).status, 429);
    ASSERT_EQ(switch_to(b, false).status, 303);
    EXPECT_EQ(ping(token).status, 201) << "switched off, every request passes";
    ASSERT_EQ(switch_to(b, true).status, 303);
    // Turning the switch off and on again does not clear the window either, so the first ping
    // after it is refused.
    EXPECT_EQ(ping(token).status, 429);
    ASSERT_EQ(post(b, p + "/delete", {}, p).status, 303);
    EXPECT_EQ(ping(token).status, 201) << "a deleted rule limits nothing from the next request";
}

// Posts a table of forms in which each stored row becomes a precondition for later ones: the
// duplicate of rf:a needs the earlier rf:a, and the total afterwards needs an empty table at the
// start.
TEST_F(WebStaffRateLimits, TheFormIsCheckedInItsOrder) {
    world->exec("delete from rate_limit_setting");  // the cases before this one, in one process, leave theirs
    auto staff = world->user("rf_staff", {.staff = true});
    auto b = as(staff);
    const auto fresh = b.get("/staff/rate-limits/new").body;
    EXPECT_TRUE(contains(fresh, "id=\"rate-enabled\" name=\"is_enabled\" type=\"checkbox\" value=\"true\" checked"))
        << "a new rule starts enabled";
    const std::string max_text = "Maximum requests must be a positive integer.";
    const std::string window_text = "Window seconds must be a positive integer.";
    struct Case {
        std::string scope, max, window;
        std::string error;  // empty: stored with these numbers
        std::int64_t stored_max = 0;
        std::string field;  // the id of the field the error is said beside
    };
    // The first row breaks all three fields and gets only the maximum's error, so that check comes
    // first. Numbers are trimmed at the ends but not inside: " 10 " is stored as 10, "1 0" is
    // refused. A leading plus and leading zeros are accepted, a lone plus is not. The range ends
    // at 2147483647, the largest signed 32-bit value; one more is refused with the same text as a
    // non-number. Scopes differ by case, so RF:A is stored beside rf:a.
    const std::vector<Case> cases = {
        {"", "0", "x", max_text, 0, "rate-max"},
        {"a", "-5", "1", max_text, 0, "rate-max"},
        {"a", "1.5", "1", max_text, 0, "rate-max"},
        {"a", "1e3", "1", max_text, 0, "rate-max"},
        {"a", "1 0", "1", max_text, 0, "rate-max"},
        {"a", "2147483648", "1", max_text, 0, "rate-max"},
        {"a", "+", "1", max_text, 0, "rate-max"},
        {"a", "1", "0", window_text, 0, "rate-window"},
        {"a", "1", "", window_text, 0, "rate-window"},
        {" \t", "1", "1", "Scope is required.", 0, "rate-scope"},
        {std::string(201, 's'), "1", "1", "Scope must be at most 200 characters.", 0, "rate-scope"},
        {"rf:a", " 10 ", "60", "", 10},
        {"rf:b", "+10", "007", "", 10},
        {"rf:c", "2147483647", "2147483647", "", 2147483647},
        {"rf:a", "1", "1", "A rate limit for that scope already exists.", 0, "rate-scope"},
        {"RF:A", "1", "1", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope + "|" + c.max + "|" + c.window);
        auto r = post(b, "/staff/rate-limits/new", {{"scope", c.scope}, {"max_requests", c.max}, {"window_seconds", c.window}},
                      "/staff/rate-limits/new");
        if (c.error.empty()) {
            EXPECT_EQ(r.status, 303) << r.body;
            // The scope goes into the SQL as it stands, so a row meant to be stored needs a scope
            // without quotes or outer blanks. No is_enabled was posted, hence the rule must be
            // stored disabled.
            EXPECT_EQ(count("rate_limit_setting where scope = '" + c.scope + "' and max_requests = " + std::to_string(c.stored_max) +
                            " and not is_enabled"),
                      1);
            continue;
        }
        // A refused create is answered with the page itself, status 200, and the message in it. A
        // refused change of an existing rule redirects instead.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(page_error(r.body), c.error);
        webtest::expect_field_marked(r.body, c.field, c.error);
    }
    // The four are rf:a, rf:b, rf:c and RF:A; a fifth would mean that a refused form was stored
    // after all.
    EXPECT_EQ(count("rate_limit_setting"), 4);
    // The scope is taken already, yet the window's error is the one shown: the numbers are judged
    // before the duplicate is noticed.
    auto again =
        post(b, "/staff/rate-limits/new", {{"scope", " rf:a "}, {"max_requests", " 10 "}, {"window_seconds", "x"}, {"is_enabled", ""}},
             "/staff/rate-limits/new");
    EXPECT_EQ(page_error(again.body), window_text);
    EXPECT_EQ(field(again.body, "scope"), "rf:a") << "shown back trimmed";
    EXPECT_EQ(field(again.body, "max_requests"), "10") << "shown back trimmed";
    EXPECT_TRUE(contains(again.body, "name=\"is_enabled\" type=\"checkbox\" value=\"true\" checked"))
        << "an empty box value is still ticked";
    const std::string made = make_rule(b, "rf:empty-box", "1", "1", false);
    EXPECT_EQ(count("rate_limit_setting where scope = 'rf:empty-box' and not is_enabled"), 1);
    EXPECT_EQ(notice(b.get("/staff/rate-limits/" + made).body), "Rate limit created.");
    // The token is written by hand here, so the plain post_form is used. The other fields are
    // valid, which leaves the stale token as the only ground for the 403.
    EXPECT_EQ(
        b.post_form("/staff/rate-limits/new", {{"scope", "rf:z"}, {"max_requests", "1"}, {"window_seconds", "1"}, {"csrf_token", "stale"}})
            .status,
        403);
    EXPECT_EQ(count("rate_limit_setting where scope = 'rf:z'"), 0);
}

// Follows one rule through an accepted edit, refused edits and its deletion. The edit sets the
// maximum to 7, and the later checks use that number to tell the stored rule from the refused
// forms.
TEST_F(WebStaffRateLimits, ARulesPageChangesAndDeletesIt) {
    auto staff = world->user("rp_staff", {.staff = true});
    auto b = as(staff);
    const std::string rule = make_rule(b, "rp:one", "60", "30", false);
    make_rule(b, "rp:two", "1", "1");
    const std::string p = "/staff/rate-limits/" + rule;
    auto page = b.get(p).body;
    EXPECT_EQ(field(page, "max_requests"), "60");
    EXPECT_FALSE(contains(page, "name=\"is_enabled\" type=\"checkbox\" value=\"true\" checked")) << "a disabled rule's box is empty";

    std::string upper = rule;
    // The cast to unsigned char is required: std::toupper is undefined for negative values other
    // than EOF, and plain char may be signed. Digits and hyphens pass through unchanged.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto kept = post(b, "/staff/rate-limits/" + upper,
                     {{"scope", " rp:one "}, {"max_requests", "7"}, {"window_seconds", "30"}, {"is_enabled", "false"}}, p);
    ASSERT_EQ(kept.status, 303);
    EXPECT_EQ(kept.header("location").value_or(""), p) << "the redirect names the rule in lower case";
    EXPECT_EQ(notice(b.get(p).body), "Rate limit updated.");
    EXPECT_EQ(count("rate_limit_setting where scope = 'rp:one' and max_requests = 7 and is_enabled"), 1) << "any box value enables";

    // Each entry holds the posted fields, the message expected and the id of the field it is shown
    // beside. The first needs rp:two, made above, to collide with; the second breaks all three
    // fields and gets the maximum's error.
    const std::vector<std::tuple<Fields, std::string, std::string>> refused = {
        {{{"scope", "rp:two"}, {"max_requests", "1"}, {"window_seconds", "1"}},
         "A rate limit for that scope already exists.",
         "rate-scope"},
        {{{"scope", ""}, {"max_requests", "0"}, {"window_seconds", "0"}}, "Maximum requests must be a positive integer.", "rate-max"},
        {{{"scope", "rp:one"}, {"max_requests", "7"}, {"window_seconds", "-1"}},
         "Window seconds must be a positive integer.",
         "rate-window"},
        {{{"scope", " "}, {"max_requests", "7"}, {"window_seconds", "30"}}, "Scope is required.", "rate-scope"},
    };
    for (const auto& [fields, text, id] : refused) {
        // A refused change also answers 303, so the status alone does not tell it from a success.
        // The message waits for the next page load, which is why the page is fetched exactly once
        // per entry and kept in a variable.
        ASSERT_EQ(post(b, p, fields, p).status, 303);
        auto shown = b.get(p).body;
        EXPECT_EQ(page_error(shown), text);
        webtest::expect_field_marked(shown, id, text);
        // The first two entries posted 1 and 0, so a 7 here comes from the database and not from
        // the refused form, unlike the new-rule page, which shows back what was typed.
        EXPECT_EQ(field(shown, "max_requests"), "7") << "the page shows the stored rule";
    }
    EXPECT_FALSE(contains(b.get(p).body, "is-invalid")) << "the refusal is said once";
    EXPECT_EQ(count("rate_limit_setting where scope = 'rp:one' and max_requests = 7"), 1);
    // The form is valid, so the request gets as far as looking up the rule, and the missing rule
    // decides the answer.
    EXPECT_EQ(post(b, "/staff/rate-limits/0a1b2c3d-0000-4000-8000-000000000000",
                   {{"scope", "x"}, {"max_requests", "1"}, {"window_seconds", "1"}}, p)
                  .status,
              404);
    EXPECT_EQ(b.get("/staff/rate-limits/0a1b2c3d-0000-4000-8000-000000000000").status, 404);
    // The form is judged before the rule is looked up: a bad form for no rule is the form's refusal, which
    // the list then shows.
    auto unjudged = post(b, "/staff/rate-limits/0a1b2c3d-0000-4000-8000-000000000000",
                         {{"scope", " "}, {"max_requests", "1"}, {"window_seconds", "1"}}, p);
    ASSERT_EQ(unjudged.status, 303) << unjudged.body;
    EXPECT_EQ(unjudged.header("location").value_or(""), "/staff/rate-limits/0a1b2c3d-0000-4000-8000-000000000000");
    EXPECT_EQ(page_error(b.get("/staff/rate-limits").body), "Scope is required.");

    auto deleted = post(b, p + "/delete", {}, p);
    ASSERT_EQ(deleted.status, 303);
    EXPECT_EQ(deleted.header("location").value_or(""), "/staff/rate-limits");
    EXPECT_EQ(notice(b.get("/staff/rate-limits").body), "Rate limit deleted.");
    // The list is named as the last argument here because the rule's own page is gone by now and
    // answers 404.
    EXPECT_EQ(post(b, p + "/delete", {}, "/staff/rate-limits").status, 404) << "a rule is deleted once";
    EXPECT_EQ(b.get(p).status, 404);
}

TEST_F(WebStaffRateLimits, ListInScopeOrderWithTheSwitch) {
    // The cases before this one, in one process, leave their rules and may leave the switch on.
    world->exec("delete from rate_limit_setting");
    world->exec("update site_settings set rate_limits_enabled = false");
    auto staff = world->user("rl_staff", {.staff = true});
    auto b = as(staff);
    // Made in the order c, a, b, so a list in order of creation would not pass for one in scope
    // order.
    for (const std::string scope : {"rl:c", "rl:a", "rl:b"}) make_rule(b, scope, "1", "1");
    // Puts two unrelated settings at known values, so that the check after the switching can see
    // whether saving the switch overwrote them.
    world->exec("update site_settings set signups_enabled = true, signup_invite_creators = 'anyone'");
    auto list = [&](const std::string& query) { return listed(b.get("/staff/rate-limits" + query).body); };
    using V = std::vector<std::string>;
    // The parentheses around the braced list are needed: the preprocessor would otherwise split
    // the macro's arguments at the commas inside the braces.
    EXPECT_EQ(list(""), (V{"rl:a", "rl:b", "rl:c"}));
    EXPECT_EQ(list("?per_page=2"), (V{"rl:a", "rl:b"}));
    EXPECT_EQ(list("?per_page=2&page=2"), (V{"rl:c"}));
    EXPECT_EQ(list("?page_num=0&per_page=1"), (V{"rl:a"}));
    // A page past the end is an empty list and no error, while a page that is not a number is
    // refused with 400.
    EXPECT_EQ(list("?page=5"), V{});
    EXPECT_EQ(b.get("/staff/rate-limits?page=x").status, 400);
    // Three rules fill a page of three exactly. A next link here would lead to an empty page, so a
    // full page alone must not produce one.
    auto three = b.get("/staff/rate-limits?per_page=3").body;
    EXPECT_FALSE(contains(three, "rel=\"next\""));
    auto page = b.get("/staff/rate-limits").body;
    EXPECT_TRUE(contains(page, "data-rate-state>Off<"));
    EXPECT_TRUE(contains(page, ">Rate limiting for the whole site</label>")) << "the switch's label names it, the badge tells its state";
    EXPECT_FALSE(contains(page, "Rate limiting is on"));
    ASSERT_EQ(switch_to(b, true).status, 303);
    // This load uses up the saved message, so it is kept in a variable for both checks; the load
    // after it must show none.
    page = b.get("/staff/rate-limits").body;
    EXPECT_EQ(notice(page), "Rate limit settings saved.");
    EXPECT_TRUE(contains(page, "data-rate-state>On<"));
    EXPECT_EQ(notice(b.get("/staff/rate-limits").body), "") << "shown once";
    ASSERT_EQ(switch_to(b, false).status, 303);
    EXPECT_EQ(count("site_settings where not rate_limits_enabled and signups_enabled and signup_invite_creators = 'anyone'"), 1)
        << "the switch changes nothing else";
    // The switch leaves the rules alone: all three are still enabled after it was turned on and
    // off.
    EXPECT_EQ(count("rate_limit_setting where is_enabled"), 3);
}

// An enabled rule counts nothing while rate limiting is off for the whole site: the list, which shows the switch,
// says so, and says "Enabled" only once the switch is on; a rule's own page shows the rule's own state.
TEST_F(WebStaffRateLimits, AnEnabledRuleSaysItHasNoEffectWhileTheSiteIsOff) {
    world->exec("delete from rate_limit_setting");
    auto staff = world->user("ri_staff", {.staff = true});
    auto b = as(staff);
    const std::string on = make_rule(b, "ri:on", "1", "60");
    const std::string off = make_rule(b, "ri:off", "1", "60", false);
    // Reads one row's state from the list. The text is cut at the row's end, so a row without a
    // state gives "none" and does not borrow the next row's; a scope that is not listed gives
    // "missing". The returns are all spelled as std::string because a lambda's deduced return type
    // must be the same for each.
    auto state = [](const std::string& html, const std::string& scope) {
        const auto at = html.find("data-rate-limit=\"" + scope + "\"");
        if (at == std::string::npos) return std::string("missing");
        std::smatch m;
        const std::string row = html.substr(at, html.find("</tr>", at) - at);
        return std::regex_search(row, m, std::regex("data-rule-state=\"([a-z]+)\"")) ? m[1].str() : std::string("none");
    };
    struct Case {
        bool site_on;
        std::string on_state;
        bool says_idle;
    };
    // Off comes first, then on, with the same two rules throughout. Only the enabled rule's state
    // in the list follows the switch, from "idle" to "enabled"; the disabled one reads "disabled"
    // both times.
    for (const auto& c : {Case{false, "idle", true}, Case{true, "enabled", false}}) {
        SCOPED_TRACE(c.site_on ? "site on" : "site off");
        ASSERT_EQ(switch_to(b, c.site_on).status, 303);
        const std::string list = b.get("/staff/rate-limits").body;
        EXPECT_EQ(state(list, "ri:on"), c.on_state);
        EXPECT_EQ(state(list, "ri:off"), "disabled");
        EXPECT_EQ(contains(list, "data-rules-idle>"), c.says_idle);
        const std::string rule = b.get("/staff/rate-limits/" + on).body;
        EXPECT_TRUE(contains(rule, "data-rule-state=\"enabled\"")) << rule;
        EXPECT_FALSE(contains(rule, "data-rules-idle>"));
        EXPECT_TRUE(contains(b.get("/staff/rate-limits/" + off).body, "data-rule-state=\"disabled\""));
    }
    // The loop ends with the switch on; it is turned off again so that a case run later in the
    // same process does not start with limiting on.
    ASSERT_EQ(switch_to(b, false).status, 303);
}

// A rule's write the store refuses: another constraint is a conflict with its name, a rule gone between its
// load and the statement is not found, any other failure a logged 500; nothing changes.
TEST_F(WebStaffRateLimits, AWriteTheStoreRefusesIsAnsweredAsItsFailure) {
    auto staff = world->user("rw_staff", {.staff = true});
    auto b = as(staff);
    const std::string rule = make_rule(b, "rw:kept", "60", "30");
    const std::string p = "/staff/rate-limits/" + rule;
    const Fields create = {{"scope", "rw:never"}, {"max_requests", "1"}, {"window_seconds", "1"}};
    const Fields change = {{"scope", "rw:kept"}, {"max_requests", "7"}, {"window_seconds", "30"}};
    // The error carries a constraint name of its own, so it must come back as a conflict with that
    // name and not as the message for a scope that already exists.
    const std::string other = "raise exception using errcode = 'check_violation', constraint = 'rule_refused_by_test';";
    const std::string driver = "raise exception 'refused by the test';";
    struct Case {
        std::string what, when, body;  // the trigger on rate_limit_setting: before `when`, its function's body
        std::string target;
        Fields fields;
        std::string token_page;
        std::pair<int, std::string> expect;
        bool logged;
    };
    // In PostgreSQL a row trigger that returns null before an update or delete skips the row
    // without an error. The statement then touches no rows, just as if the rule had been deleted
    // after it was loaded, and must be answered with 404. The plain exception names no constraint
    // and must end as a 500.
    const std::vector<Case> cases = {
        {"a create another constraint refuses",
         "insert",
         other,
         "/staff/rate-limits/new",
         create,
         "/staff/rate-limits/new",
         {409, "conflict: rule_refused_by_test"},
         false},
        {"a create the store refuses",
         "insert",
         driver,
         "/staff/rate-limits/new",
         create,
         "/staff/rate-limits/new",
         {500, "internal server error: db_error"},
         true},
        {"an update of a rule gone meanwhile", "update", "return null;", p, change, p, {404, "not found: not_found"}, false},
        {"an update the store refuses", "update", driver, p, change, p, {500, "internal server error: db_error"}, true},
        {"a delete of a rule gone meanwhile", "delete", "return null;", p + "/delete", {}, p, {404, "not found: not_found"}, false},
        {"a delete the store refuses", "delete", driver, p + "/delete", {}, p, {500, "internal server error: db_error"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The form token is fetched before the trigger's SQL is handed over, so the page is loaded
        // under ordinary conditions and only the post meets the refusal.
        const std::string form_token = token(b, c.token_page);
        const auto [r, tail] = webtest::post_while_refused(
            *srv, [](const std::string& sql) { world->exec(sql); }, b, c.target, c.fields, form_token, "refuse_rule",
            webtest::refusal_sql("refuse_rule", "before " + c.when + " on rate_limit_setting", c.body));
        EXPECT_EQ(r.status, c.expect.first) << r.body.substr(0, 300);
        EXPECT_EQ(error_detail(r.body), c.expect.second);
        // One row covers both directions: rw:never was not inserted and rw:kept was not deleted.
        // The next check covers the update, which would have turned the 60 into 7.
        EXPECT_EQ(count("rate_limit_setting where scope like 'rw:%'"), 1);
        EXPECT_EQ(count("rate_limit_setting where scope = 'rw:kept' and max_requests = 60"), 1);
        // Only the 500 answers are expected in the log; for the 404 and 409 answers the list of
        // expected lines is empty.
        webtest::expect_told(tail, c.logged ? webtest::internal_lines(c.target) : std::vector<std::pair<std::string, std::string>>{});
    }
}

}  // namespace
