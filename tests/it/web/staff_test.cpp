// The staff pages of the site and its accounts over HTTP against the real server: who reaches them, the site
// settings, the user list, creating and changing accounts (events, the last staff user), teams, personal
// repositories, passwords (other sessions end) and API tokens made for another user.
#include <functional>

#include "staff_fixture.hpp"
#include "vtest/server_log.hpp"

namespace {

using namespace webstaff;

// A string literal cannot itself be a template argument for a pointer or reference parameter, so
// the tag is a named array with static storage that StaffSuite can be instantiated on.
constexpr char kTag[] = "webstaff";
// TEST_F pastes its first argument into generated class names, so it needs a plain identifier.
// This empty subclass gives the template instance one.
class WebStaff : public StaffSuite<kTag> {};

TEST_F(WebStaff, EveryStaffPageRefusesAnyoneButStaff) {
    auto plain = world->user("gate_plain");
    auto staff = world->user("gate_staff", {.staff = true});
    // The posts of the table act on a third account, so they change neither the plain user nor the
    // staff user whose access is being compared. A post that altered the caller would blur the
    // rows after it.
    auto target = world->user("gate_target");
    auto repo = world->repo(target, "gate-repo");
    const std::string u = "/staff/users/" + uuid(target);
    const std::string r = "/staff/repos/" + repo.uuid.to_string();
    // This UUID is well formed but names no token. A staff user therefore gets past the gate and
    // ends in a 404, which tells "let in, nothing found" apart from a refusal at the gate.
    const std::string some_token = "/staff/users/" + uuid(target) + "/tokens/0a1b2c3d-0000-4000-8000-000000000000";
    // The closing number of a row is the status a staff user gets. The rows share one account and
    // one repository, so order counts: the repository's page and its status come before its
    // deletion, which is last. The team post names no team and the password post does not match
    // its confirmation, so the first only redirects with a message (303) and the second shows its
    // form again (200); neither changes the target.
    const std::vector<GateCase> cases = {
        {"GET", "/staff/site-settings", {}, 200},
        {"POST", "/staff/site-settings", {{"signups_enabled", "on"}}, 303},
        {"GET", "/staff/users", {}, 200},
        {"GET", "/staff/users/new", {}, 200},
        {"POST", "/staff/users/new", {{"username", "gate_new"}, {"name", "N"}, {"email", "gate_new@example.com"}}, 303},
        {"GET", u, {}, 200},
        {"POST",
         u,
         {{"username", "gate_target"}, {"name", "T"}, {"email", "gate_target@example.com"}, {"activity", ""}, {"is_active", "true"}},
         303},
        {"GET", u + "/teams", {}, 200},
        {"POST", u + "/teams", {{"team_ref", ""}, {"role", "member"}}, 303},
        {"GET", u + "/repos", {}, 200},
        {"GET", u + "/password", {}, 200},
        {"POST", u + "/password", {{"password", "pw"}, {"password_confirm", "other"}}, 200},
        {"GET", u + "/tokens", {}, 200},
        {"GET", u + "/tokens/new", {}, 200},
        {"POST", u + "/tokens", {{"name", "gate"}}, 303},
        {"POST", some_token + "/revoke", {}, 404},
        {"POST", some_token + "/delete", {}, 404},
        {"GET", "/staff/repos", {}, 200},
        {"GET", r, {}, 200},
        {"POST", r + "/status", {{"status", "active"}}, 303},
        {"POST", r + "/delete", {}, 303},
    };
    auto sb = as(staff);
    check_gates(cases, plain, sb);
    EXPECT_EQ(count("user_ where username = 'gate_new'"), 1) << "the staff post went through once";

    // The staff index redirects even an anonymous browser to the settings page and not to sign-in,
    // so the sign-in check falls to the page it points to.
    Browser anon(*srv);
    auto index = anon.get("/staff");
    EXPECT_EQ(index.status, 303);
    EXPECT_EQ(index.header("location").value_or(""), "/staff/site-settings");
    // An htmx request follows a 303 by itself and would swap the sign-in page into a fragment, so
    // the refusal is a 200 with an hx-redirect header that moves the whole page. The header's
    // value counts in any letter case, here TRUE. The query is percent-encoded with the path, so
    // "?search=a" stays inside next and does not become a parameter of the sign-in page.
    auto htmx = anon.get("/staff/users?search=a", {{"hx-request", "TRUE"}});
    EXPECT_EQ(htmx.status, 200);
    EXPECT_EQ(htmx.header("hx-redirect").value_or(""), "/signin?next=%2Fstaff%2Fusers%3Fsearch%3Da");
    EXPECT_EQ(anon.get("/staff/users/not-a-uuid").status, 400) << "the path reader runs before the gate";
    EXPECT_EQ(anon.get("/staff/users/not-a-uuid/tokens").status, 400);
    auto staff_b = as(staff);
    // The path exists but has no DELETE handler, and the answer is 405, not 404.
    EXPECT_EQ(staff_b.send("DELETE", "/staff/users", "").status, 405);
    EXPECT_EQ(staff_b.get("/staff/rate-limits/settings").status, 405) << "the literal segment wins over a rule's UUID";
    // A UUID in capitals is a valid path, so the answer is 404 for an unknown account and not 400.
    // The detail below prints it in lower case: 0A1B2C3D comes back as 0a1b2c3d, because the
    // message shows the parsed value and not the typed text.
    EXPECT_EQ(staff_b.get("/staff/users/0A1B2C3D-0000-4000-8000-000000000000").status, 404);
    EXPECT_EQ(error_detail(staff_b.get("/staff/users/0A1B2C3D-0000-4000-8000-000000000000/repos").body),
              "not found: user with uuid '0a1b2c3d-0000-4000-8000-000000000000' not found");
    // HEAD is answered on the page's GET route with the same status, and the body has to stay
    // empty.
    auto head = staff_b.send("HEAD", "/staff/users", "");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_TRUE(contains(staff_b.get("/").body, "data-staff-link")) << "staff find their way in";
    EXPECT_FALSE(contains(as(plain).get("/").body, "data-staff-link"));

    // The gate reads the account on every request: a staff flag taken off, or an account switched off, ends
    // the staff pages for a session that was let in a moment before.
    auto demoted = world->user("gate_demoted", {.staff = true});
    auto idle = world->user("gate_idle", {.staff = true});
    // Both sessions must have opened the page before the flags change. Otherwise a refusal further
    // down could come from a session that was never let in, which is why these two checks are
    // ASSERTs.
    auto db = as(demoted), ib = as(idle);
    ASSERT_EQ(db.get("/staff/users").status, 200);
    ASSERT_EQ(ib.get("/staff/users").status, 200);
    // The flags are changed with SQL and not through the staff pages, so nothing the site does
    // when an account is edited can end these sessions. Only reading the account again on the next
    // request can.
    world->exec("update user_ set is_staff = false where id = " + id(demoted));
    world->exec("update user_ set is_active = false where id = " + id(idle));
    // The two losses are answered differently. Someone signed in without the staff flag gets a 403
    // with a reason, while a switched-off account counts as signed out and is sent to sign in with
    // the page as its next target.
    auto refused = db.get("/staff/users");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(error_detail(refused.body), "forbidden: staff_only");
    auto signed_out = ib.get("/staff/users");
    EXPECT_EQ(signed_out.status, 303);
    EXPECT_EQ(signed_out.header("location").value_or(""), "/signin?next=%2Fstaff%2Fusers");
}

TEST_F(WebStaff, SiteSettingsAreSavedOrRefusedWithOneMessage) {
    auto staff = world->user("set_staff", {.staff = true});
    auto b = as(staff);
    // The settings form has no field for this switch. It starts as true because a form that took a
    // missing box for an unticked one would turn it to false, and the check after the loop would
    // then catch the loss.
    world->exec("update site_settings set rate_limits_enabled = true");
    struct Case {
        std::string name;
        Fields fields;
        std::string flash;  // the message the page shows next
        // The stored row after the post, as "enabled/required/age/max/creators"; empty when unchanged.
        std::string stored;
        std::string field = "";              // the id of the field a refusal is said beside
        std::vector<std::string> kept = {};  // what the refused form shows again as it was typed
    };
    // This text has to agree with the row the next statement writes. It is the starting value of
    // the comparison and stands until the first case that saves.
    const std::string before = "true/false/1w/3/staff";
    world->exec(
        "update site_settings set signups_enabled = true, signups_require_invite = false, signup_invite_min_account_age = '1w', "
        "signup_invite_max_per_24h = 3, signup_invite_creators = 'staff'");
    // A switch is on when its field is present, whatever its value: "false" and an empty value
    // both enable it. The saving cases come first and end on true/true/3mo/0/anyone, which differs
    // from the defaults in each part, so a refusal that still wrote something would show. When
    // invites are required, the age is judged before the creators and those before the maximum.
    // When they are not, the maximum goes first: 2w with -1 gives the maximum's message, 2w alone
    // the age's.
    const std::vector<Case> cases = {
        {"nothing ticked: the defaults", {}, "Settings saved.", "false/false/1w/3/staff"},
        {"any value of the switch enables", {{"signups_enabled", "false"}}, "Settings saved.", "true/false/1w/3/staff"},
        {"invites count only with sign-ups",
         {{"signups_require_invite", "on"}, {"signup_invite_max_per_24h", " +5 "}},
         "Settings saved.",
         "false/false/1w/5/staff"},
        {"all given",
         {{"signups_enabled", ""},
          {"signups_require_invite", ""},
          {"signup_invite_min_account_age", " 3mo "},
          {"signup_invite_max_per_24h", "0"},
          {"signup_invite_creators", "anyone"}},
         "Settings saved.",
         "true/true/3mo/0/anyone"},
        {"age outside the codes",
         {{"signups_enabled", ""},
          {"signups_require_invite", ""},
          {"signup_invite_min_account_age", "2w"},
          {"signup_invite_creators", "Staff"}},
         "Signup invite minimum account age must be one of: any, 1h, 1d, 3d, 1w, 1mo, 3mo, 1y.",
         "",
         "invite-age",
         {"<option value=\"2w\" selected>2w</option>", "<option value=\"Staff\" selected>Staff</option>",
          "id=\"signups-require-invite\" name=\"signups_require_invite\" value=\"true\" checked"}},
        {"creators in capitals",
         {{"signups_enabled", ""}, {"signups_require_invite", ""}, {"signup_invite_creators", "Staff"}},
         "Invite creators must be one of: staff, anyone.",
         "",
         "invite-creators",
         {"<option value=\"Staff\" selected>Staff</option>",
          "id=\"signups-require-invite\" name=\"signups_require_invite\" value=\"true\" checked"}},
        // Two faults: the invite choices before the maximum; choices that do not count are not judged at all.
        {"creators in capitals and a negative maximum",
         {{"signups_enabled", ""},
          {"signups_require_invite", ""},
          {"signup_invite_creators", "Staff"},
          {"signup_invite_max_per_24h", "-1"}},
         "Invite creators must be one of: staff, anyone.",
         "",
         "invite-creators"},
        {"an age that does not count and a negative maximum",
         {{"signups_enabled", ""}, {"signup_invite_min_account_age", "2w"}, {"signup_invite_max_per_24h", "-1"}},
         "Maximum signup invites per 24 hours must be a non-negative integer.",
         "",
         "invite-max"},
        {"an age that does not count is still one of the codes",
         {{"signups_enabled", ""}, {"signup_invite_min_account_age", "2w"}},
         "Signup invite minimum account age must be one of: any, 1h, 1d, 3d, 1w, 1mo, 3mo, 1y.",
         "",
         "invite-age"},
        {"negative maximum",
         {{"signup_invite_max_per_24h", "-1"}},
         "Maximum signup invites per 24 hours must be a non-negative integer.",
         "",
         "invite-max",
         {"value=\"-1\""}},
        {"fraction",
         {{"signup_invite_max_per_24h", "1.5"}},
         "Maximum signup invites per 24 hours must be a non-negative integer.",
         "",
         "invite-max",
         {"value=\"1.5\""}},
        {"inner blank",
         {{"signup_invite_max_per_24h", "5 5"}},
         "Maximum signup invites per 24 hours must be a non-negative integer.",
         "",
         "invite-max",
         {"value=\"5 5\""}},
        {"beyond 32 bits",
         {{"signup_invite_max_per_24h", "2147483648"}},
         "Maximum signup invites per 24 hours must be a non-negative integer.",
         "",
         "invite-max",
         {"value=\"2147483648\""}},
    };
    // The lambda captures nothing, which works because world has static storage. Flags are cast to
    // int and then to bigint so that each query hands back one bigint column called n, as the
    // other calls of world->count do.
    auto stored = [] {
        std::string out;
        out += world->count("select signups_enabled::int::bigint as n from site_settings") ? "true/" : "false/";
        out += world->count("select signups_require_invite::int::bigint as n from site_settings") ? "true/" : "false/";
        // The age is found by trying each known code for equality. The refused code 2w is in the
        // list so that storing it would be visible. A code outside the list adds nothing to the
        // text, and the comparison with the expected row then fails.
        for (std::string age : {"any", "1h", "1d", "3d", "1w", "1mo", "3mo", "1y", "2w"})
            if (world->count("select count(*)::bigint as n from site_settings where signup_invite_min_account_age = '" + age + "'"))
                out += age + "/";
        out += std::to_string(world->count("select signup_invite_max_per_24h::bigint as n from site_settings")) + "/";
        // Whatever is not 'anyone' reads as "staff" here, a stored "Staff" included. That would
        // still be noticed in the refused cases, because the row they start from holds "anyone".
        out += world->count("select count(*)::bigint as n from site_settings where signup_invite_creators = 'anyone'") ? "anyone" : "staff";
        return out;
    };
    // This holds the row as the latest saving case left it. A refused case has an empty stored
    // text, so it is compared with the row before it and has to leave that unchanged.
    std::string last = before;
    // The cases run on one session and one settings row, so they cannot be reordered freely. The
    // largest accepted maximum is bounded by a signed 32-bit integer: 2147483648 is one more than
    // 2147483647 and is refused with the same message as a fraction or a negative number.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post(b, "/staff/site-settings", c.fields);
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(r.header("location").value_or(""), "/staff/site-settings");
        if (!c.stored.empty()) last = c.stored;
        EXPECT_EQ(stored(), last);
        // Saved or refused, the post answers with a redirect, so the message, the marked field and
        // the typed values appear only on the page loaded after it. This has to be the first load
        // after the post, because showing the message uses it up.
        auto page = b.get("/staff/site-settings");
        // Messages are looked for in the unescaped body because HTML may write their characters as
        // entities. The kept values below are matched against the raw markup, attributes included.
        EXPECT_TRUE(contains(unescaped(page.body), c.flash)) << page.body;
        if (!c.field.empty()) webtest::expect_field_marked(page.body, c.field, c.flash);
        else EXPECT_FALSE(contains(page.body, "is-invalid"));
        for (const auto& typed : c.kept) EXPECT_TRUE(contains(page.body, typed)) << typed;
        EXPECT_FALSE(contains(unescaped(b.get("/staff/site-settings").body), c.flash)) << "a message is shown once";
    }
    EXPECT_EQ(world->count("select rate_limits_enabled::int::bigint as n from site_settings"), 1)
        << "this form leaves the rate-limit switch";
    // The settings are one row for the whole site, so they are put back to open sign-ups, without
    // invites or rate limits, before other tests use the same server.
    world->exec("update site_settings set signups_enabled = true, signups_require_invite = false, rate_limits_enabled = false");
}

// "Who may invite: Anyone" gives people an Invites page only while sign-ups are open and need an invite; the
// settings page says so when the choice has no effect yet, and the people's page then answers 404.
TEST_F(WebStaff, SiteSettingsSayWhenAnyoneMayInviteHasNoEffectYet) {
    auto staff = world->user("idle_staff", {.staff = true});
    auto person = world->user("idle_person");
    auto b = as(staff);
    struct Case {
        std::string enabled, required, creators;
        bool idle;  // the page says the choice has no effect yet
    };
    // Of the rows with "anyone", only the one with both switches on lets the choice take effect.
    // The last row would have no effect on people either way, but its choice is "staff", so the
    // page has nothing to warn about.
    const std::vector<Case> cases = {
        {"true", "false", "anyone", true},
        {"false", "true", "anyone", true},
        {"true", "true", "anyone", false},
        {"true", "false", "staff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.enabled + "/" + c.required + "/" + c.creators);
        // The first two values are pasted into the statement as SQL boolean words and not as
        // quoted text, so a case may hold only "true" or "false" there.
        world->exec("update site_settings set signups_enabled = " + c.enabled + ", signups_require_invite = " + c.required +
                    ", signup_invite_creators = '" + c.creators + "'");
        const std::string page = unescaped(b.get("/staff/site-settings").body);
        EXPECT_TRUE(contains(page, "aria-describedby=\"invite-creators-help\"")) << "the choice is explained";
        EXPECT_EQ(contains(page, "data-invites-idle>"), c.idle) << page;
        // One flag drives both checks: the warning on the staff page and the 404 on the person's
        // page have to agree. The braces keep the macro, which expands to an if with an else, from
        // joining up with the outer if.
        if (c.creators == "anyone") { EXPECT_EQ(as(person).get("/profile/invites").status, c.idle ? 404 : 200); }
    }
    world->exec("update site_settings set signups_enabled = true, signups_require_invite = false, signup_invite_creators = 'staff'");
}

TEST_F(WebStaff, UserListSearchesFiltersOrdersAndPages) {
    // The accounts are made in the order staff, al, bo, cy, and the default listing is expected in
    // exactly the reverse. Adding an account or moving a line here changes the expected lists. The
    // shared prefix keeps accounts of other tests out of the searches.
    auto staff = world->user("ls_staff", {.staff = true, .name = "Lister"});
    auto al = world->user("ls_al", {.name = "Alma Lind"});
    auto bo = world->user("ls_bo", {.active = false, .name = "Bo"});
    auto cy = world->user("ls_cy", {.staff = true, .name = "Cy 100%"});
    auto team = world->team("ls-team", {{al, models::TeamMemberRole::Member}});
    auto empty = world->team("ls-empty");
    auto b = as(staff);
    // The helper returns the usernames in the order the rows appear on the page, so comparing the
    // vectors checks both the filter and the ordering.
    auto names = [&](const std::string& query) {
        auto r = b.get("/staff/users?" + query);
        EXPECT_EQ(r.status, 200) << query << " " << r.body;
        std::vector<std::string> out;
        std::regex row("data-user=\"(ls_[a-z]+)\"");
        // The iterators point into r.body, so the response has to be a named object that outlives
        // the loop. A default-constructed iterator marks the end. Pushing the first group copies
        // its text, and the result stays valid once r is gone.
        for (std::sregex_iterator it(r.body.begin(), r.body.end(), row), end; it != end; ++it) out.push_back((*it)[1]);
        return out;
    };
    using V = std::vector<std::string>;
    // Filter values that are not understood are ignored and not refused: is_active=TRUE still
    // lists the inactive ls_bo, and team_uuid=nope lists everyone. order=name gives creation
    // order, oldest first, and not the order of the display names, where Alma Lind would come
    // before Lister. The search is trimmed and ignores letter case, a percent sign in it works as
    // a wildcard ("ls_%" finds all four), and a trailing backslash finds nothing without causing
    // an error.
    const std::vector<std::pair<std::string, V>> cases = {
        {"search=ls_", {"ls_cy", "ls_bo", "ls_al", "ls_staff"}},
        {"search=ls_&order=-created_at", {"ls_cy", "ls_bo", "ls_al", "ls_staff"}},
        {"search=ls_&order=created_at", {"ls_staff", "ls_al", "ls_bo", "ls_cy"}},
        {"search=ls_&order=name", {"ls_staff", "ls_al", "ls_bo", "ls_cy"}},
        {"search=+ALMA+", {"ls_al"}},
        {"search=ls%5F%25", {"ls_cy", "ls_bo", "ls_al", "ls_staff"}},
        {"search=" + uuid(bo), {"ls_bo"}},
        {"search=ls_&is_active=false", {"ls_bo"}},
        {"search=ls_&is_active=TRUE", {"ls_cy", "ls_bo", "ls_al", "ls_staff"}},
        {"search=ls_&is_staff=true", {"ls_cy", "ls_staff"}},
        {"search=ls_&team_uuid=" + team.uuid.value.to_string(), {"ls_al"}},
        {"search=ls_&team_uuid=" + empty.uuid.value.to_string(), {}},
        {"search=ls_&team_uuid=nope", {"ls_cy", "ls_bo", "ls_al", "ls_staff"}},
        {"search=ls_%5C", {}},
        {"search=100%25", {"ls_cy"}},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(names(query), expected) << query;

    // Page links carry the query along with its keys sorted, an empty is_staff= included, and the
    // page number last. In the link back to page 1 the closing quote is part of the match, which
    // proves that nothing follows the search.
    auto page2 = b.get("/staff/users?search=ls_&per_page=1&page=2&is_staff=");
    EXPECT_TRUE(contains(unescaped(page2.body), "/staff/users?is_staff=&per_page=1&search=ls_&page=3")) << page2.body;
    EXPECT_TRUE(contains(unescaped(page2.body), "/staff/users?is_staff=&per_page=1&search=ls_\"")) << "page 1 carries no page";
    // Unlike the filters, the paging values are strict: a per_page that is not a number is a 400,
    // and so is a key given twice.
    EXPECT_EQ(b.get("/staff/users?per_page=x").status, 400);
    EXPECT_EQ(b.get("/staff/users?search=a&search=b").status, 400);
}

TEST_F(WebStaff, CreatedAccountsHaveNoPasswordAndOneEvent) {
    auto staff = world->user("new_staff", {.staff = true});
    world->user("new_taken", {.email = "taken@example.com"});
    auto b = as(staff);
    struct Case {
        Fields fields;
        int status;
        std::string text;   // the form's message, or the error page's detail
        std::string field;  // the id of the field the message is said beside
    };
    const std::string rules = "Username, name, and email are required.";
    // The username must be the first field of each row, because the loop reads it by position for
    // the trace and for the check of the typed value. Several rows sit one step outside a limit: a
    // username of 1 or 21 characters, a local part of 65, a name of 201. The "on" that a browser
    // sends for a plain checkbox is refused for is_staff with a 422, while "false" is accepted
    // further down.
    const std::vector<Case> cases = {
        {{{"username", "x"}, {"name", "N"}, {"email", "x@example.com"}}, 200, rules, "new-username"},
        {{{"username", std::string(21, 'a')}, {"name", "N"}, {"email", "x@example.com"}}, 200, rules, "new-username"},
        {{{"username", "new.dot"}, {"name", "N"}, {"email", "x@example.com"}}, 200, rules, "new-username"},
        {{{"username", "new_ok"}, {"name", "   "}, {"email", "x@example.com"}}, 200, rules, "new-name"},
        {{{"username", "new_ok"}, {"name", "N"}, {"email", "not-an-address"}}, 200, rules, "new-email"},
        {{{"username", "new_ok"}, {"name", "N"}, {"email", std::string(65, 'l') + "@example.com"}}, 200, rules, "new-email"},
        {{{"username", "new_ok"}, {"name", std::string(201, 'n')}, {"email", "x@example.com"}},
         200,
         "Name must be at most 200 characters.",
         "new-name"},
        {{{"username", "new_taken"}, {"name", "N"}, {"email", "x@example.com"}}, 200, "That username is already in use.", "new-username"},
        {{{"username", "new_ok"}, {"name", "N"}, {"email", "taken@example.com"}}, 200, "That email is already in use.", "new-email"},
        {{{"username", "admin"}, {"name", "N"}, {"email", "x@example.com"}}, 409, "conflict: reserved_user_username"},
        {{{"username", "new_ok"}, {"name", "N"}, {"email", "x@example.com"}, {"is_staff", "on"}}, 422, ""},
        // Two faults: the field rules before the store's, and the reserved name before a taken address.
        {{{"username", "new_taken"}, {"name", "  "}, {"email", "taken@example.com"}}, 200, rules, "new-name"},
        {{{"username", "admin"}, {"name", "N"}, {"email", "taken@example.com"}}, 409, "conflict: reserved_user_username"},
    };
    // A refusal takes one of two shapes. A 200 is the form again, with the message beside its
    // field and the typed values kept; a 409 or 422 is an error page whose detail is compared. An
    // empty text means that only the status is checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields[0].second + " " + c.text);
        auto r = post(b, "/staff/users/new", c.fields, "/staff/users/new");
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_TRUE(contains(unescaped(r.body), c.text)) << r.body;
            webtest::expect_field_marked(r.body, c.field, c.text);
            EXPECT_TRUE(contains(r.body, "value=\"" + c.fields[0].second + "\"")) << "the typed values stay";
        } else if (!c.text.empty()) {
            EXPECT_EQ(error_detail(r.body), c.text);
        }
    }
    EXPECT_EQ(count("user_ where username in ('new_ok', 'admin')"), 0);
    // The form token is judged before the fields.
    auto forged = b.post_form("/staff/users/new", {{"username", ""}, {"name", ""}, {"email", ""}, {"csrf_token", "forged"}});
    // The fields are all blank, which alone would have brought the form back with a 200. The 403
    // shows that they were never looked at.
    EXPECT_EQ(forged.status, 403) << forged.body;
    EXPECT_TRUE(error_detail(forged.body).starts_with("csrf: ")) << forged.body;

    auto made =
        post(b, "/staff/users/new",
             {{"username", "  new_ok  "}, {"name", " New OK "}, {"email", " ok@example.com "}, {"is_staff", "false"}}, "/staff/users/new");
    ASSERT_EQ(made.status, 303);
    const std::string location = made.header("location").value_or("");
    ASSERT_TRUE(location.starts_with("/staff/users/")) << location;
    // "/staff/users/" has 13 characters, so substr(13) is the UUID of the new account. The ASSERT
    // before it guarantees that length, without which substr could throw. The column is cast to
    // text, so a tail that is no UUID counts 0 rows and does not make the statement fail on a
    // cast.
    EXPECT_EQ(count("user_ where username = 'new_ok' and uuid::text = '" + location.substr(13) + "'"), 1);
    // The stored values are the trimmed ones. The password column holds '!', a marker in place of
    // a hash, and the sign-in attempt below types that very character to show that the marker does
    // not work as a password.
    EXPECT_EQ(
        count(
            "user_ where username = 'new_ok' and name = 'New OK' and email = 'ok@example.com' and hashed_password = '!' and not is_staff"),
        1);
    // The event is stored once and names no actor, although a staff user made the account. Its
    // summary carries the username.
    EXPECT_EQ(count("event where kind = 'user-created' and actor_user_id is null and summary->>'username' = 'new_ok'"), 1);
    // Creating an account leaves no notice in the session, unlike changing one, which leaves
    // staff_user_notice for the next page.
    EXPECT_TRUE(b.session().empty() || !b.session().contains("staff_user_notice"));
    Browser signin(*srv);
    EXPECT_NE(signin.sign_in("new_ok", "!").status, 303) << "nobody signs in before a password is set";

    // A username of 2 and of 20 characters, and an address whose local part has 64, are taken.
    const std::string twenty = "new_20_chars_exactly", local(64, 'l');
    // The check guards the literal itself. If someone edits it to 19 or 21 characters, the test
    // stops here and does not quietly stop testing the upper limit.
    ASSERT_EQ(twenty.size(), 20u);
    // The list in braces needs elements of one type, so the first pair is built from std::string
    // explicitly. Bare literals would make it a pair of character pointers, and the loop would not
    // compile.
    for (const auto& [username, email] :
         {std::pair{std::string("n2"), std::string("n2@example.com")}, std::pair{twenty, local + "@example.com"}}) {
        auto r = post(b, "/staff/users/new", {{"username", username}, {"name", "Edge"}, {"email", email}}, "/staff/users/new");
        EXPECT_EQ(r.status, 303) << username << " " << error_detail(r.body);
        EXPECT_EQ(count("user_ where username = '" + username + "' and email = '" + email + "'"), 1) << username;
    }
}

TEST_F(WebStaff, AccountChangesStoreTheirEventsAndKeepAStaffUser) {
    auto staff = world->user("upd_staff", {.staff = true});
    auto kim = world->user("upd_kim", {.name = "Kim"});
    world->user("upd_other", {.email = "upd_other@example.com"});
    auto b = as(staff);
    const std::string page = "/staff/users/" + uuid(kim);
    // The helper builds a complete form for kim, since a box missing from the post clears its
    // flag. Activity sits at index 3 and the loop below overwrites it by that index, so the order
    // of the fields matters.
    auto form = [](std::string username, std::string activity, Fields extra = {}) {
        Fields f = {{"username", std::move(username)},  {"name", "Kim"},       {"email", "upd_kim@example.com"},
                    {"activity", std::move(activity)},  {"is_active", "true"}, {"ping_mentions_enabled", "true"},
                    {"ping_mentions_team_only", "true"}};
        // An extra field whose key is already present replaces the value in place, and any other
        // is added at the end. This keeps the positions of the standard fields and avoids sending
        // a key twice.
        for (auto& e : extra) {
            bool replaced = false;
            for (auto& [k, v] : f)
                if (k == e.first) v = e.second, replaced = true;
            if (!replaced) f.push_back(e);
        }
        return f;
    };
    // Events are counted by the scope 'user:' plus kim's id, so events about other accounts do not
    // disturb the numbers.
    auto events = [&](const std::string& kind) {
        return count("event where kind = '" + kind + "' and 'user:" + id(kim) + "' = any(scopes)");
    };
    struct Case {
        std::string name;
        Fields fields;
        int status;
        std::string text;                // the page's message or the error detail
        std::int64_t updated, activity;  // events stored by this post
        std::string field = "";          // the id of the field a shown message is said beside
    };
    const std::string rules = "Username, name, and email are required.";
    // The saving rows build on one another, and an event is expected only for a real change. "
    // shipping  " is stored trimmed, so sending "shipping" in the next row adds no activity event
    // and only the username's change counts. The row of 1000 characters repeats the switch set
    // just before it, which leaves the activity as its sole change. The 1001 row also has a dot in
    // its username: the activity's message appears, so that is judged first.
    const std::vector<Case> cases = {
        {"unchanged", form("upd_kim", ""), 303, "User updated.", 0, 0},
        {"activity only", form("upd_kim", "  shipping  "), 303, "User updated.", 0, 1},
        {"letter case of the username", form("UPD_kim", "shipping"), 303, "User updated.", 1, 0},
        {"a mention switch", form("UPD_kim", "shipping", {{"ping_mentions_team_only", "false"}}), 303, "User updated.", 1, 0},
        {"1000 characters of several bytes", form("UPD_kim", "", {{"ping_mentions_team_only", "false"}}), 303, "User updated.", 0, 1},
        {"1001 characters", form("upd_kim.", ""), 200, "Activity must be 1000 characters or fewer.", 0, 0, "user-activity"},
        {"a dot", form("upd.kim", ""), 200, rules, 0, 0, "user-username"},
        {"a blank name", form("upd_kim", "", {{"name", " "}}), 200, rules, 0, 0, "user-name"},
        {"a local part past 64", form("upd_kim", "", {{"email", std::string(65, 'k') + "@example.com"}}), 200, rules, 0, 0, "user-email"},
        {"a taken address", form("upd_kim", "", {{"email", "upd_other@example.com"}}), 200, "That email is already in use.", 0, 0,
         "user-email"},
        {"reserved", form("admin", ""), 409, "conflict: reserved_user_username", 0, 0},
        // The reserved name is refused before the row is written, so before a taken address.
        {"reserved, with a taken address", form("admin", "", {{"email", "upd_other@example.com"}}), 409, "conflict: reserved_user_username",
         0, 0},
        {"a flag's browser default", form("upd_kim", "", {{"is_staff", "on"}}), 422, "", 0, 0},
    };
    // Each case is copied and not taken by reference, because the loop writes the long activity
    // texts into its fields and the table is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // The two long texts are filled in here and chosen by how the case's name begins, so
        // renaming those rows would send an empty activity and defeat them.
        if (c.name.starts_with("1000"))
            c.fields[3].second = [] {
                // Each added character takes two bytes in UTF-8, so the text is 1000 characters in
                // 2000 bytes. It is accepted, which shows that the limit counts characters and not
                // bytes.
                std::string t;
                for (int i = 0; i < 1000; ++i) t += "\xC3\xA9";
                return t;
            }();
        if (c.name.starts_with("1001")) c.fields[3].second = std::string(1001, 'a');
        // Earlier rows have already stored events for kim, so the counts are read before the post
        // and only the difference is compared.
        const auto updated = events("user-updated"), activity = events("user-activity-updated");
        auto r = post(b, page, c.fields, page);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 303) {
            EXPECT_EQ(r.header("location").value_or(""), page);
            EXPECT_TRUE(contains(unescaped(b.get(page).body), c.text));
        } else if (c.status == 200) {
            EXPECT_TRUE(contains(unescaped(r.body), c.text)) << r.body;
            webtest::expect_field_marked(r.body, c.field, c.text);
        } else if (!c.text.empty()) {
            EXPECT_EQ(error_detail(r.body), c.text);
        }
        EXPECT_EQ(events("user-updated") - updated, c.updated);
        EXPECT_EQ(events("user-activity-updated") - activity, c.activity);
    }
    // The refused rows mostly sent the username as upd_kim. The row still holding UPD_kim, the old
    // address and the cleared mention switch shows that none of them was partly written.
    EXPECT_EQ(count("user_ where id = " + id(kim) +
                    " and username = 'UPD_kim' and email = 'upd_kim@example.com' and not ping_mentions_team_only"),
              1);

    // Unticked boxes clear their flags; with one active staff user left, that user keeps both.
    EXPECT_EQ(post(b, page, form("UPD_kim", "", {{"is_active", "false"}}), page).status, 303);
    EXPECT_EQ(count("user_ where id = " + id(kim) + " and not is_active"), 1);
    // Other accounts in the same database may be staff too, and any active one of them would
    // satisfy the rule. They all lose the flag here so that upd_staff is the only staff user left.
    // Every test makes its own staff account afterwards.
    world->exec("update user_ set is_staff = false where is_staff and id <> " + id(staff));
    const std::string self = "/staff/users/" + uuid(staff);
    // The form leaves out is_staff, which counts as an unticked box: the staff user is trying to
    // take away their own flag. The refusal is a 200 with the form, and both flags stay set.
    Fields own = {
        {"username", "upd_staff"}, {"name", "upd_staff"}, {"email", "upd_staff@example.com"}, {"activity", ""}, {"is_active", "true"}};
    auto kept = post(b, self, own, self);
    EXPECT_EQ(kept.status, 200);
    EXPECT_TRUE(contains(unescaped(kept.body), "At least one active staff user must remain.")) << kept.body;
    EXPECT_EQ(count("user_ where id = " + id(staff) + " and is_staff and is_active"), 1);

    auto missing = b.post_form("/staff/users/0a1b2c3d-0000-4000-8000-000000000000", form("x_x", "", {{"csrf_token", "forged"}}));
    EXPECT_EQ(missing.status, 403) << "the token is checked before the account is looked up";
    EXPECT_TRUE(error_detail(missing.body).starts_with("csrf: "));
}

TEST_F(WebStaff, AccountsJoinTeamsByUuidOrSlug) {
    auto staff = world->user("tm_staff", {.staff = true});
    // The account is switched off on purpose: the rows below add it to teams all the same.
    auto lee = world->user("tm_lee", {.active = false});
    auto alpha = world->team("tm-alpha");
    auto beta = world->team("tm-beta", false);
    auto b = as(staff);
    const std::string page = "/staff/users/" + uuid(lee);
    // A refusal goes back to the account's page, where the form is: said beside its field, what was typed kept.
    struct Case {
        std::string team_ref, role;
        std::string location, flash;  // where the browser goes and what it shows there
        std::string field = "";       // the control a refusal is said beside
        std::vector<std::string> kept = {};
    };
    // The rows run in order, and the second add of tm-alpha needs the first to have worked. A
    // blank team is reported before a bad role. The role is trimmed and read in any letter case,
    // so " Owner" comes back as the selected value owner, while a slug must match exactly:
    // TM-ALPHA is not tm-alpha. A UUID may stand in braces or in capitals, and an unknown one is
    // printed in lower case while the field keeps what was typed. Only a successful add leads to
    // the teams page.
    const std::vector<Case> cases = {
        {"  ", "bogus", page, "Team and role are required.", "team-ref", {"<option value=\"bogus\" selected>bogus</option>"}},
        {"tm-alpha",
         "admin",
         page,
         "Role must be member or owner.",
         "team-role",
         {"value=\"tm-alpha\"", "<option value=\"admin\" selected>admin</option>"}},
        {"  tm-alpha ", " Owner ", page + "/teams", "Member added."},
        {"tm-alpha", "member", page, "User is already a member.", "team-ref", {"value=\"tm-alpha\""}},
        {"{" + beta.uuid.value.to_string() + "}", "member", page + "/teams", "Member added."},
        {"TM-ALPHA",
         " Owner",
         page,
         "team with slug 'TM-ALPHA' not found",
         "team-ref",
         {"value=\"TM-ALPHA\"", "<option value=\"owner\" selected>Owner</option>"}},
        {"0A1B2C3D-0000-4000-8000-000000000000",
         "member",
         page,
         "team with uuid '0a1b2c3d-0000-4000-8000-000000000000' not found",
         "team-ref",
         {"value=\"0A1B2C3D-0000-4000-8000-000000000000\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.team_ref + "/" + c.role);
        auto r = post(b, page + "/teams", {{"team_ref", c.team_ref}, {"role", c.role}}, page);
        EXPECT_EQ(r.status, 303) << r.body;
        EXPECT_EQ(r.header("location").value_or(""), c.location);
        // The page is read once and all checks use that copy, because loading it uses up the
        // message and the kept values.
        const auto shown = b.get(c.location).body;
        EXPECT_TRUE(contains(unescaped(shown), c.flash)) << shown;
        if (!c.field.empty()) webtest::expect_field_marked(shown, c.field, c.flash);
        for (const auto& typed : c.kept) EXPECT_TRUE(contains(unescaped(shown), typed)) << typed;
    }
    // The last row of the table was a refusal and its page has been loaded once, so this second
    // load has to come back without a marked field.
    EXPECT_FALSE(contains(b.get(page).body, "is-invalid")) << "a refusal is shown once";
    EXPECT_EQ(count("team_member where user_id = " + id(lee) + " and team_id = " + std::to_string(alpha.id.value) + " and role = 'owner'"),
              1)
        << "a second add keeps the first role";
    auto list = b.get(page + "/teams?order=-created_at");
    // The place of each marker in the body stands for its place in the list. tm-beta was joined
    // after tm-alpha, so it has to come earlier.
    EXPECT_LT(list.body.find("data-team=\"tm-beta\""), list.body.find("data-team=\"tm-alpha\"")) << "newest first";
    EXPECT_FALSE(contains(b.get(page + "/teams?search=alp_a&is_active=false").body, "data-team=\"tm-alpha\""));
    // The underscore of "alp_a" stands for any one character and matches the h of alpha. Taken
    // literally it would find nothing. The line before runs the same search with a filter that
    // excludes the team.
    EXPECT_TRUE(contains(b.get(page + "/teams?search=alp_a").body, "data-team=\"tm-alpha\"")) << "the search keeps its wildcards";
    EXPECT_EQ(b.get(page + "/teams?search=tm%5C").status, 200);
    EXPECT_EQ(b.get(page + "/teams?per_page=").status, 400);
}

// An account's page and its teams page use up the messages meant for them before they look the account up:
// a message left for a page that then finds no account is not shown later on another account's page.
TEST_F(WebStaff, AccountPagesTakeTheirMessagesBeforeTheAccount) {
    auto staff = world->user("msg_staff", {.staff = true});
    auto ada = world->user("msg_ada", {.name = "Ada"});
    world->team("msg-team");
    auto b = as(staff);
    const std::string page = "/staff/users/" + uuid(ada);
    // This is a well-formed UUID of no account, so the pages built on it reach the lookup and fail
    // there, not at the reading of the path.
    const std::string gone = "/staff/users/0a1b2c3d-0000-4000-8000-00000000abcd";
    struct Case {
        std::string name;
        // The function returns void because an ASSERT inside leaves with a plain return. It leaves
        // only this function and not the test, so the loop checks for the message again before
        // going on.
        std::function<void()> leave;  // the post that leaves the message
        std::string key, missing_page;
    };
    // Saving without changing anything is enough here: the notice is left even when nothing
    // differs from the stored account.
    const Fields unchanged = {{"username", "msg_ada"}, {"name", "Ada"},       {"email", "msg_ada@example.com"},
                              {"activity", ""},        {"is_active", "true"}, {"ping_mentions_enabled", "true"}};
    // The order of the last two cases matters. The third really adds the account to msg-team, and
    // only because of that does the same post in the fourth fail as a second add and leave an
    // error. The lambdas hold b and page by reference, and both outlive the table.
    const std::vector<Case> cases = {
        {"the account's notice", [&] { ASSERT_EQ(post(b, page, unchanged, page).status, 303); }, "staff_user_notice", gone},
        {"a team error on the account's page",
         [&] {
             ASSERT_EQ(post(b, page + "/teams", {{"team_ref", " "}, {"role", "member"}}, page).status, 303);
         },
         "staff_user_team_error", gone},
        {"a team notice on the teams page",
         [&] {
             ASSERT_EQ(post(b, page + "/teams", {{"team_ref", "msg-team"}, {"role", "member"}}, page).status, 303);
         },
         "staff_user_team_notice", gone + "/teams"},
        {"a team error on the teams page",
         [&] {
             ASSERT_EQ(post(b, page + "/teams", {{"team_ref", "msg-team"}, {"role", "member"}}, page).status, 303);
         },
         "staff_user_team_error", gone + "/teams"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave();
        // Without this the last check of the loop would also pass when no message had been left at
        // all.
        ASSERT_TRUE(b.session().contains(c.key));
        // The messages were left by posts about Ada's account, yet the page of another, unknown
        // account takes them. They belong to the session and the kind of page, not to one account.
        auto r = b.get(c.missing_page);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(error_detail(r.body), "not found: user with uuid '0a1b2c3d-0000-4000-8000-00000000abcd' not found");
        EXPECT_FALSE(b.session().contains(c.key)) << "taken by the page it was meant for";
    }
}

TEST_F(WebStaff, PersonalRepositoriesOfAnAccount) {
    auto staff = world->user("pr_staff", {.staff = true});
    auto pia = world->user("pr_pia");
    auto team = world->team("pr-team", {{pia, models::TeamMemberRole::Owner}});
    // The repositories are made in the order the lists are checked against, with the default order
    // newest first. Only pr-one, pr-two and pr-archived may show up: a deleted one, one that is
    // switched off, and one that belongs to a team are left out even though the same user made
    // them.
    world->repo(pia, "pr-one");
    world->repo(pia, "pr-two", {.visibility = models::RepoVisibility::Private});
    world->alter_repo(world->repo(pia, "pr-archived"), "status = 'archived'");
    world->alter_repo(world->repo(pia, "pr-gone"), "status = 'deleted'");
    world->alter_repo(world->repo(pia, "pr-idle"), "is_active = false");  // an active status, but off
    world->repo(pia, "pr-team-repo", {.team = team.id});
    auto b = as(staff);
    // The slugs are returned in page order. The query is passed with its question mark, so an
    // empty text asks for the page without any.
    auto slugs = [&](const std::string& query) {
        auto r = b.get("/staff/users/" + uuid(pia) + "/repos" + query);
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<std::string> out;
        std::regex row("data-repo=\"([a-z-]+)\"");
        for (std::sregex_iterator it(r.body.begin(), r.body.end(), row), end; it != end; ++it) out.push_back((*it)[1]);
        return out;
    };
    using V = std::vector<std::string>;
    // The extra parentheses are needed because the preprocessor splits macro arguments at commas
    // that stand only inside braces. V{} has no comma and does without them.
    EXPECT_EQ(slugs(""), (V{"pr-archived", "pr-two", "pr-one"}));
    EXPECT_EQ(slugs("?order=created_at"), (V{"pr-one", "pr-two", "pr-archived"}));
    // The plus signs are blanks and are trimmed off. In the next line "Private" with a capital is
    // not a known value, and the filter is ignored, so all three repositories are listed.
    EXPECT_EQ(slugs("?visibility=+private+"), (V{"pr-two"}));
    EXPECT_EQ(slugs("?visibility=Private"), (V{"pr-archived", "pr-two", "pr-one"}));
    EXPECT_EQ(slugs("?search=+TWO+"), (V{"pr-two"}));
    // Searching for the owner's own UUID lists all three repositories, so it does not empty the
    // list. A page of 0, two lines on, is answered as the first page: with one row per page it
    // shows pr-archived, the newest.
    EXPECT_EQ(slugs("?search=" + uuid(pia)), (V{"pr-archived", "pr-two", "pr-one"}));
    EXPECT_EQ(slugs("?search=pr%5C"), V{});
    EXPECT_EQ(slugs("?per_page=1&page=0"), (V{"pr-archived"}));
}

TEST_F(WebStaff, StaffSetAPasswordAndTheUsersOtherSessionsEnd) {
    auto staff = world->user("pw_staff", {.staff = true});
    auto ula = world->user("pw_ula", {.password = "old secret"});
    auto b = as(staff);
    const std::string page = "/staff/users/" + uuid(ula) + "/password";
    // The user signs in on a browser of their own before the password changes, and opens a page
    // that needs a session. That makes the later redirect proof that a working session ended.
    Browser ula_b(*srv);
    ASSERT_EQ(ula_b.sign_in("pw_ula", "old secret").status, 303);
    ASSERT_EQ(ula_b.get("/profile").status, 200);
    struct Case {
        std::string password, confirm, text;
        std::string field;  // the id of the field the text is said beside
    };
    // Blanks alone count as nothing typed, even when both fields hold the same blanks. The message
    // is placed by what is missing: "a" with a blank confirmation marks the confirmation, not the
    // password.
    const std::vector<Case> refusals = {
        {"   ", "   ", "Password and confirmation are required.", "new-password"},
        {"a", " ", "Password and confirmation are required.", "new-password-confirm"},
        {"a", "b", "Passwords do not match.", "new-password-confirm"},
    };
    for (const auto& c : refusals) {
        auto r = post(b, page, {{"password", c.password}, {"password_confirm", c.confirm}}, page);
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(contains(unescaped(r.body), c.text)) << r.body;
        webtest::expect_field_marked(r.body, c.field, c.text);
    }
    EXPECT_EQ(b.post_form(page, {{"password", "x"}, {"password_confirm", "x"}, {"csrf_token", ""}}).status, 403);
    // An empty form token is refused before the fields are judged.
    auto blank = b.post_form(page, {{"password", " "}, {"password_confirm", "y"}, {"csrf_token", ""}});
    EXPECT_EQ(blank.status, 403) << blank.body;
    EXPECT_TRUE(error_detail(blank.body).starts_with("csrf: ")) << blank.body;
    // The password has blanks around it and the confirmation has none, and they are still accepted
    // as equal. Both are therefore trimmed before they are compared, and the trimmed text is what
    // gets stored.
    auto set = post(b, page, {{"password", "  new secret  "}, {"password_confirm", "new secret"}}, page);
    ASSERT_EQ(set.status, 303);
    EXPECT_EQ(set.header("location").value_or(""), page);
    EXPECT_TRUE(contains(b.get(page).body, "Password updated."));
    EXPECT_FALSE(contains(b.get(page).body, "Password updated."));
    EXPECT_EQ(ula_b.get("/profile").status, 303) << "the user's other sessions end";
    Browser again(*srv);
    EXPECT_EQ(again.sign_in("pw_ula", "new secret").status, 303) << "the trimmed password signs in";
    EXPECT_EQ(b.get("/profile").status, 200) << "the staff user's own session stays";
}

// The staff page sets any account's password, the staff user's own included, asking no password of theirs:
// their other sessions end and the one that set it stays signed in.
TEST_F(WebStaff, StaffSetTheirOwnPasswordThereAndStaySignedIn) {
    auto self = world->user("pw_self", {.staff = true, .password = "old secret"});
    auto b = as(self);
    const std::string page = "/staff/users/" + uuid(self) + "/password";
    // The same account is signed in on two browsers. Only this second one may lose its session;
    // the one that sends the form has to keep its own.
    Browser elsewhere(*srv);
    ASSERT_EQ(elsewhere.sign_in("pw_self", "old secret").status, 303);
    ASSERT_EQ(elsewhere.get("/profile").status, 200);
    // The form has just the new password and its confirmation, with no field for the current one,
    // and is accepted for the staff user's own account too.
    auto set = post(b, page, {{"password", "new secret"}, {"password_confirm", "new secret"}}, page);
    ASSERT_EQ(set.status, 303) << set.body;
    EXPECT_EQ(set.header("location").value_or(""), page);
    auto shown = b.get(page);
    EXPECT_EQ(shown.status, 200) << "the session that set it stays signed in";
    EXPECT_TRUE(contains(shown.body, "Password updated."));
    EXPECT_EQ(b.get("/staff/users").status, 200);
    EXPECT_EQ(elsewhere.get("/profile").status, 303) << "the account's other sessions end";
    Browser fresh(*srv);
    // Both sign-ins start from a browser without a session, so the answers depend on the password
    // alone: the old one is refused and the new one works.
    EXPECT_NE(fresh.sign_in("pw_self", "old secret").status, 303);
    EXPECT_EQ(fresh.sign_in("pw_self", "new secret").status, 303);
}

TEST_F(WebStaff, TokensMadeForAnotherUserAreTheirsAndShownOnce) {
    auto staff = world->user("tk_staff", {.staff = true});
    auto vic = world->user("tk_vic");
    auto other = world->user("tk_other");
    auto b = as(staff);
    const std::string list = "/staff/users/" + uuid(vic) + "/tokens";
    struct Refusal {
        Fields fields;
        std::string text, kept;
        std::string field;  // the id of the field the text is said beside
    };
    // The durations are matched exactly apart from outer blanks: "1W" and "1 d" are refused, while
    // " 1w " is accepted below. A refused choice stays selected even though it is not one of the
    // offered ones. The blank name comes back as an empty value, not as the blanks that were
    // typed.
    const std::vector<Refusal> refusals = {
        {{{"name", "   "}}, "Token name is required.", "value=\"\"", "token-name"},
        {{{"name", "ci"}, {"expires_in", "1W"}},
         "Expiration must be one of the preset durations.",
         "value=\"1W\" selected",
         "token-expires"},
        {{{"name", "ci"}, {"expires_in", "1 d"}}, "Expiration must be one of the preset durations.", "value=\"ci\"", "token-expires"},
        // Both wrong: the name is judged before the expiry.
        {{{"name", " "}, {"expires_in", "1W"}}, "Token name is required.", "value=\"1W\" selected", "token-name"},
    };
    for (const auto& c : refusals) {
        auto r = post(b, list, c.fields, list + "/new");
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(contains(unescaped(r.body), c.text)) << r.body;
        webtest::expect_field_marked(r.body, c.field, c.text);
        EXPECT_TRUE(contains(r.body, c.kept)) << r.body;
    }
    auto made = post(b, list, {{"name", " deploy "}, {"expires_in", " 1w "}}, list + "/new");
    ASSERT_EQ(made.status, 303);
    EXPECT_EQ(made.header("location").value_or(""), list);
    // The name is stored trimmed. The expiry is held to a window of two hours around seven days,
    // because the moment it was computed differs a little from the now() of this query.
    EXPECT_EQ(count("api_token where user_id = " + id(vic) +
                    " and name = 'deploy' and expires_at between now() + interval '6 days 23 hours' and now() + interval '7 days 1 hour'"),
              1);
    EXPECT_EQ(count("api_token where user_id = " + id(staff)), 0) << "the token is the listed user's";
    // This has to be the first load of the list after the token was made, as the text is handed
    // out on that load alone. The page carries a secret, hence the no-store header.
    auto shown = b.get(list);
    EXPECT_EQ(shown.header("cache-control").value_or(""), "no-store");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(shown.body, m, std::regex("value=\"([0-9a-f]{32})\" readonly data-created-token"))) << shown.body;
    // The match refers to shown.body, which is still alive here. Copying it into a string keeps
    // the text for the checks below.
    const std::string text = m[1];
    EXPECT_TRUE(contains(shown.body, "API token created."));
    EXPECT_FALSE(contains(b.get(list).body, text)) << "shown once";
    // The request is kept in a variable because it is sent twice: now, where it has to act as
    // tk_vic and not as the staff user, and after the token is gone, where it has to fail.
    vtest::HttpRequest self;
    self.target = "/api/v1/users/self";
    self.headers = {{"authorization", "Bearer " + text}};
    auto me = srv->request(self);
    EXPECT_EQ(me.status, 200);
    EXPECT_TRUE(contains(me.body, "\"tk_vic\"")) << me.body;
    // The log is read only after the token has been both shown and used, so the check that its
    // text never appears covers those requests too.
    EXPECT_TRUE(contains(srv->output(), "api token created for another user")) << "staff making a token for someone is traced";
    EXPECT_FALSE(contains(srv->output(), text)) << "never its text";

    // Together with "deploy" these four make five tokens. The form then shows the limit mark, yet
    // the post of a sixth still goes through.
    for (int i = 0; i < 4; ++i) world->token(vic, "t" + std::to_string(i));
    EXPECT_TRUE(contains(b.get(list + "/new").body, "data-token-limit"));
    EXPECT_EQ(post(b, list, {{"name", "sixth"}}, list + "/new").status, 303) << "staff are not held to the limit";

    std::smatch row;
    // The body is copied into a named string because the matches point into the text searched, and
    // a temporary would be gone before row is read. The pattern ties the UUID to the row named
    // deploy, since the list now has six.
    const std::string listed = b.get(list).body;
    ASSERT_TRUE(std::regex_search(listed, row, std::regex("data-token=\"([0-9a-f-]{36})\">\\s*<td>deploy</td>"))) << listed;
    const std::string token_uuid = row[1];
    const std::string other_list = "/staff/users/" + uuid(other) + "/tokens";
    struct Step {
        std::string base, action;
        int status;
        std::string detail;
    };
    // One token is taken through its states, so each step depends on those before it. An active
    // token cannot be deleted (401), nor can it be revoked through another account's pages (403).
    // The same revoke then succeeds once and fails the second time because the token is no longer
    // active. Only after that does the delete work, and repeating it finds nothing.
    const std::vector<Step> steps = {
        {list, "delete", 401, "unauthorized: api_token"},
        {other_list, "revoke", 403, "forbidden: api_token_owner"},
        {list, "revoke", 303, ""},
        {list, "revoke", 403, "forbidden: api_token_inactive"},
        {list, "delete", 303, ""},
        {list, "delete", 404, "not found: api token with uuid '" + token_uuid + "' not found"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.base + " " + s.action);
        // The form token is taken from vic's list even for the step under the other account, so
        // that step fails on the owner of the API token and not on the form.
        auto r = post(b, s.base + "/" + token_uuid + "/" + s.action, {}, list);
        EXPECT_EQ(r.status, s.status) << r.body;
        if (!s.detail.empty()) { EXPECT_EQ(error_detail(r.body), s.detail); }
    }
    EXPECT_EQ(srv->request(self).status, 401) << "a revoked token opens nothing";
    // Making, revoking and deleting tokens stores no event. For tokens made by staff, the log line
    // checked above is the trace.
    EXPECT_EQ(count("event where kind like 'api-token%'"), 0);
    // A forged form token for an account that does not exist: the token is judged before the account is
    // looked up, on the create as on the revoke and the delete.
    const std::string nobody = "/staff/users/0a1b2c3d-0000-4000-8000-000000000000/tokens";
    // Past the token, the account is looked up before its API token: neither exists, the account is named.
    for (const std::string action : {"revoke", "delete"}) {
        // The form token is valid this time, so the request gets as far as the lookups. The two
        // UUIDs differ in their last digit, which makes clear which of them the error names.
        auto r = post(b, nobody + "/0a1b2c3d-0000-4000-8000-00000000000f/" + action, {}, list);
        EXPECT_EQ(r.status, 404) << action;
        EXPECT_EQ(error_detail(r.body), "not found: user with uuid '0a1b2c3d-0000-4000-8000-000000000000' not found") << action;
    }
    for (const std::string& path : {nobody, nobody + "/" + token_uuid + "/revoke", nobody + "/" + token_uuid + "/delete"}) {
        SCOPED_TRACE(path);
        auto r = b.post_form(path, {{"name", "forged"}, {"csrf_token", "forged"}});
        EXPECT_EQ(r.status, 403) << r.body;
        EXPECT_TRUE(error_detail(r.body).starts_with("csrf: ")) << r.body;
    }
    // The create under the unknown account carried this name, and so would any token it had made.
    EXPECT_EQ(count("api_token where name = 'forged'"), 0);
}

TEST_F(WebStaff, CreateFormsSentAgainLandWhereTheFirstSendWent) {
    auto staff = world->user("once_staff", {.staff = true});
    auto sam = world->user("once_sam");
    const std::string tokens = "/staff/users/" + uuid(sam) + "/tokens";
    const std::string rules = "/staff/repos/" + world->repo(sam, "once-rules").uuid.to_string() + "/protections";
    auto crew = world->team("once-crew", {{sam, models::TeamMemberRole::Owner}});
    const std::string team = "/staff/teams/" + crew.uuid.value.to_string();
    const std::string team_repos = team + "/repos/new";
    auto una = world->user("once_una");
    const std::string crew_repo = "/staff/repos/" + world->repo(sam, "once-crew-rules", {.team = crew.id}).uuid.to_string();
    // The approver case needs the page of an existing rule. The rule is made through the site and
    // not in the database because the redirect gives its address.
    auto rules_b = as(staff);
    const std::string rules_token = Browser::form_value(rules_b.get(crew_repo + "/protections/new").body, "csrf_token");
    auto made_rule = rules_b.post_form(crew_repo + "/protections",
                                       {{"branch_pattern", "main"}, {"require_num_approvals", "1"}, {"csrf_token", rules_token}});
    ASSERT_EQ(made_rule.status, 303) << made_rule.body.substr(0, 600);
    const std::string rule = made_rule.header("location").value_or("");
    struct Case {
        std::string what, page, action;
        Fields fields;
        std::string rows;  // where the made record is counted
        // The default of 1 fits records with something unique in them, where the second staff
        // user's post is refused. Token names may repeat, so that case expects 2.
        int theirs = 1;    // how many there are once another staff user sends the same value
    };
    const std::vector<Case> cases = {
        {"team", "/staff/teams/new", "/staff/teams/new", {{"name", "Once"}, {"slug", "once-staff"}}, "team where slug = 'once-staff'"},
        {"token", tokens + "/new", tokens, {{"name", "staff once"}, {"expires_in", "1d"}}, "api_token where name = 'staff once'", 2},
        {"user",
         "/staff/users/new",
         "/staff/users/new",
         {{"username", "once_made"}, {"name", "Once Made"}, {"email", "once-made@example.com"}},
         "user_ where username = 'once_made'"},
        {"team member",
         team + "/members/new",
         team + "/members/new",
         {{"user_ref", "once_una"}, {"role", "member"}},
         "team_member where user_id = " + std::to_string(una.id.value)},
        {"approver",
         rule,
         rule + "/approvers",
         {{"user_ref", "once_sam"}},
         "branch_protection_approver where user_id = " + std::to_string(sam.id.value)},
        {"invite",
         "/staff/invites/new",
         "/staff/invites/new",
         {{"email", "staff-once@example.com"}, {"expires_in", "1d"}},
         "signup_invite where email = 'staff-once@example.com'"},
        {"protection",
         rules + "/new",
         rules,
         {{"branch_pattern", "release/*"}, {"require_num_approvals", "0"}},
         "branch_protection where branch_pattern = 'release/*'"},
        {"rate limit",
         "/staff/rate-limits/new",
         "/staff/rate-limits/new",
         {{"scope", "once-scope"}, {"max_requests", "5"}, {"window_seconds", "60"}},
         "rate_limit_setting where scope = 'once-scope'"},
        {"team repository",
         team_repos,
         team_repos,
         {{"name", "Crew repo"},
          {"description", ""},
          {"about", ""},
          {"slug", "once-crew-repo"},
          {"visibility", "public"},
          {"default_branch", "main"}},
         "repo where slug = 'once-crew-repo'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts on a new session, so nothing a previous form left behind can affect the
        // comparison.
        auto b = as(staff);
        auto sent = webtest::send_form_twice(b, c.page, c.action, c.fields);
        ASSERT_EQ(sent.first.status, 303) << sent.first.body.substr(0, 600);
        EXPECT_EQ(sent.second.status, 303) << sent.second.body.substr(0, 600);
        // The repeated send gets the first one's redirect and not a refusal for a name already
        // taken. With the count of 1 below, this shows that the repeat was recognised and made
        // nothing.
        EXPECT_EQ(sent.second.header("location"), sent.first.header("location"));
        EXPECT_EQ(count(c.rows), 1);
        // Another staff user's send of the value is their own.
        auto other = as(world->user("once_staff_" + std::to_string(&c - cases.data()), {.staff = true}));
        // The second staff user sends the same fields and the same form_once value, but with a
        // csrf_token from their own session, since the first user's would not fit it. Their
        // username ends in the case's index, worked out from the address of c, so c has to stay a
        // reference into the vector.
        Fields theirs = c.fields;
        theirs.emplace_back("csrf_token", Browser::form_value(other.get(c.page).body, "csrf_token"));
        theirs.emplace_back("form_once", sent.once);
        // The answer is not looked at because it differs by form, a refusal for most and a
        // redirect for the token. The count below is what tells them apart.
        other.post_form(c.action, theirs);
        EXPECT_EQ(count(c.rows), c.theirs)
            << "a name, address, pattern or member already held is refused; a token or a timer is made again";
    }
}

// The staff account writes the store refuses: an account whose user-created event is refused is made and the
// loss told at warn; a change whose user-updated event is refused is kept and told alike; a password or a token
// the store refuses is a logged 500 that changes nothing.
TEST_F(WebStaff, AnEventOrAWriteTheStoreRefusesIsToldAsItsKindGives) {
    auto staff = world->user("sw_staff", {.staff = true});
    auto kim = world->user("sw_kim", {.name = "Kim", .email = "sw_kim@example.com", .password = "kept secret"});
    auto b = as(staff);
    const std::string page = "/staff/users/" + uuid(kim);
    // The user's id is passed as a parameter and not captured. A coroutine copies its parameters
    // into its own frame, while captures live in the lambda object, which may be gone when the
    // coroutine resumes. The hash is read before any case runs so that it can be compared
    // afterwards.
    const std::string hash = world->run([](std::string user_id) -> boost::asio::awaitable<std::string> {
        auto db = world->db();
        auto row = co_await db.query_one("select hashed_password as h from user_ where id = " + user_id);
        co_return row ? row->get<std::string>("h") : std::string();
    }(id(kim)));
    struct Case {
        std::string what, table, when, body;  // the trigger: before `when` on `table`, its function's body
        std::string target;
        Fields fields;
        std::string token_page;
        int status;
        std::string check;  // a count that must be 1 afterwards
        std::vector<std::pair<std::string, std::string>> lines;
    };
    const std::string raise = "raise exception 'refused by the test';";
    // The statuses show the difference: losing an event leaves the account's write in place and
    // the post still redirects, while losing the write itself is a 500. The password case then
    // looks for the very hash read at the start, and the token case for an account with no token
    // at all. The name changed in the second case does not affect these, as they go by username.
    const std::vector<Case> cases = {
        {"an account whose event is refused",
         "event",
         "insert",
         webtest::refuse_event_body("user-created"),
         "/staff/users/new",
         {{"username", "sw_made"}, {"name", "Made"}, {"email", "sw_made@example.com"}},
         "/staff/users/new",
         303,
         "user_ where username = 'sw_made'",
         webtest::event_lost_lines("user-created")},
        {"a change whose event is refused",
         "event",
         "insert",
         webtest::refuse_event_body("user-updated"),
         page,
         {{"username", "sw_kim"}, {"name", "Kim Changed"}, {"email", "sw_kim@example.com"}, {"activity", ""}, {"is_active", "true"}},
         page,
         303,
         "user_ where username = 'sw_kim' and name = 'Kim Changed'",
         webtest::event_lost_lines("user-updated")},
        {"a password the store refuses",
         "user_",
         "update",
         raise,
         page + "/password",
         {{"password", "new secret"}, {"password_confirm", "new secret"}},
         page + "/password",
         500,
         "user_ where username = 'sw_kim' and hashed_password = '" + hash + "'",
         webtest::internal_lines(page + "/password")},
        {"a token the store refuses",
         "api_token",
         "insert",
         raise,
         page + "/tokens",
         {{"name", "never"}, {"expires_in", "1d"}},
         page + "/tokens/new",
         500,
         "user_ u where username = 'sw_kim' and not exists (select 1 from api_token t where t.user_id = u.id)",
         webtest::internal_lines(page + "/tokens")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The form token is fetched before the trigger exists, so loading the form cannot run into
        // the refusal. Only the post itself meets it.
        const std::string form_token = token(b, c.token_page);
        // The trigger is in force only around this one post, and what comes back is the response
        // together with the log written meanwhile. The function and trigger share one name across
        // the cases, so each must be gone before the next is set up.
        const auto [r, tail] = webtest::post_while_refused(
            *srv, [](const std::string& sql) { world->exec(sql); }, b, c.target, c.fields, form_token, "refuse_write",
            webtest::refusal_sql("refuse_write", "before " + c.when + " on " + c.table, c.body));
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
        // The check is written so that 1 is right for both kinds of case: it finds the row that
        // was kept, or the row that was left as it was.
        EXPECT_EQ(count(c.check), 1);
        webtest::expect_told(tail, c.lines);
    }
}

// The staff pages while the store cannot give what they read: the logged 500 "db_error" of a driver failure.
TEST_F(WebStaff, AStaffPageWhoseReadTheStoreCannotGiveIsA500) {
    auto staff = world->user("sx_staff", {.staff = true});
    auto target = world->user("sx_target");
    const std::string u = "/staff/users/" + uuid(target);
    auto b = as(staff);
    // Each page is paired with a table it reads for itself. The account table is not among them:
    // the gate reads the account on every request, so without it the failure would come from the
    // gate and say nothing about the page. The rate-limit page is paired with site_settings, where
    // its switch is stored.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/staff/site-settings", "site_settings"},
        {"/staff/rate-limits", "site_settings"},
        {"/staff/teams", "team"},
        {u + "/teams", "team_member"},
        {u + "/repos", "repo"},
        {u + "/tokens", "api_token"},
    };
    for (const auto& [page, table] : cases) {
        SCOPED_TRACE(page + " without " + table);
        webtest::expect_unreadable(
            *srv, [](const std::string& sql) { world->exec(sql); }, b, page, table);
    }
}

}  // namespace
