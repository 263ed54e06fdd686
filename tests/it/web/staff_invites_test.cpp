// The staff sign-up invite pages over HTTP against the real server: the list of every creator's invites
// (searched, filtered, sorted, paged, never the deleted ones), creating one with an expiry choice and an
// optional address, its page with the sign-up link and state, and changes, which only a pending invite takes.
#include "staff_fixture.hpp"

namespace {

using namespace webstaff;

// A template parameter of type const char* takes a named array but not a string literal, so the
// suite's tag needs this constant.
constexpr char kTag[] = "webstaffinvites";
// The server and world are set up once for the suite, so rows made by one test are still there in
// the next. That is why each test names its users with its own prefix, and why counts are compared
// with an earlier count or narrowed to one invite or creator.
class WebStaffInvites : public StaffSuite<kTag> {
protected:
    // An invite made through the new-invite page; its UUID from the redirect.
    static std::string make_invite(Browser& b, const std::string& email, const std::string& expires_in = "1d") {
        // The page is loaded first for its token and then posted to, so one call makes two
        // requests.
        auto r = post(b, "/staff/invites/new", {{"email", email}, {"expires_in", expires_in}}, "/staff/invites/new");
        // EXPECT and not ASSERT, because an ASSERT can only be used in a function that returns
        // void. After a failure the helper goes on and returns whatever the location holds.
        EXPECT_EQ(r.status, 303) << email << " " << r.body;
        auto location = r.header("location").value_or("");
        // Takes what follows the last slash: "/staff/invites/0a1b" would give "0a1b". With no
        // location, rfind returns npos, npos + 1 wraps to 0, and the result is the empty string.
        return location.substr(location.rfind('/') + 1);
    }
    // Table and condition in one piece, so that callers can append " and ..." and hand the result
    // to count. The invite is pasted into the SQL unescaped, so it must be a plain UUID.
    static std::string where(const std::string& invite) { return "signup_invite where uuid = '" + invite + "'"; }
    // Puts the invite in its accepted state directly in the table, without a sign-up. Status, user
    // and time are set together, while expires_at and email stay as they were, which later checks
    // rely on.
    static void accept(const std::string& invite, const models::User& by) {
        world->exec("update signup_invite set status = 'accepted', user_id = " + id(by) + ", accepted_at = now() where uuid = '" + invite +
                    "'");
    }
    // The UUIDs come in page order, so comparing the result with an expected vector checks the
    // sorting as well as the selection.
    static std::vector<std::string> listed(const std::string& html) {
        std::vector<std::string> out;
        // The iterator keeps a pointer to the regex, so it has to be a named object that outlives
        // the loop. A default-constructed iterator marks the end.
        std::regex row("data-invite=\"([0-9a-f-]+)\"");
        for (std::sregex_iterator it(html.begin(), html.end(), row), end; it != end; ++it) out.push_back((*it)[1]);
        return out;
    }
    // Gives the label first and the colour class second, as in "Pending text-bg-info", so one
    // comparison covers both. A page without the badge gives an empty string, which equals none of
    // the expected values.
    static std::string status_of(const std::string& html) {
        std::smatch m;
        if (std::regex_search(html, m, std::regex("class=\"badge (text-bg-[a-z]+)\" data-invite-status>([A-Za-z]+)<")))
            return std::string(m[2]) + " " + std::string(m[1]);
        return {};
    }
};

// The gate cases really change the invites: the last step of each post case is a staff post that
// goes through. The counts after check_gates look for exactly those changes.
TEST_F(WebStaffInvites, OnlyStaffReachThem) {
    auto staff = world->user("ia_staff", {.staff = true});
    auto plain = world->user("ia_plain");
    auto sb = as(staff);
    const std::string invite = make_invite(sb, "");
    // The withdrawal gets an invite of its own, so the address change and the deletion can each be
    // checked on a separate row.
    const std::string gone = make_invite(sb, "");
    const std::string p = "/staff/invites/" + invite;
    // The last number is what staff get with their own token. For each post, the visitor, the
    // plain user and the forged token are tried before that, with the same fields.
    const std::vector<GateCase> cases = {
        {"GET", "/staff/invites", {}, 200},
        {"GET", "/staff/invites/new", {}, 200},
        {"GET", p, {}, 200},
        {"POST", "/staff/invites/new", {{"email", ""}, {"expires_in", "1h"}}, 303},
        {"POST", p, {{"email", "ia@example.com"}, {"expires_in", "3d"}}, 303},
        {"POST", "/staff/invites/" + gone + "/delete", {}, 303},
    };
    check_gates(cases, plain, sb);
    EXPECT_EQ(count(where(invite) + " and email = 'ia@example.com'"), 1);
    EXPECT_EQ(count(where(gone) + " and status = 'deleted'"), 1);
    Browser anon(*srv);
    // A malformed UUID is answered 400 even to a visitor, who would be sent to sign in for a
    // well-formed one: the path is parsed before the gate.
    EXPECT_EQ(anon.get("/staff/invites/nope").status, 400);
    EXPECT_EQ(anon.post_form("/staff/invites/new", {{"email", ""}, {"csrf_token", "x"}}).status, 401) << "the gate before the form";
    // The token "x" is wrong too, yet the answer names the missing field, so for staff the shape
    // of the form is judged before its token.
    EXPECT_EQ(sb.post_form("/staff/invites/new", {{"email", ""}, {"csrf_token", "x"}}).body,
              "Failed to deserialize form body: missing field `expires_in`");
    // A well-formed UUID that no invite has is a 404, unlike the unparsable one above.
    EXPECT_EQ(sb.get("/staff/invites/0a1b2c3d-0000-4000-8000-000000000000").status, 404);
}

// Walks a table of posts that build on each other, then checks the stored rows. The counts by
// creator must come before the last invite of the test, which would add one more row without an
// address.
TEST_F(WebStaffInvites, CreateTakesAChoiceAndAnOptionalAddress) {
    auto staff = world->user("ic_staff", {.staff = true});
    auto b = as(staff);
    auto fresh = b.get("/staff/invites/new");
    EXPECT_EQ(field(fresh.body, "email"), "");
    EXPECT_TRUE(contains(fresh.body, "<option value=\"1d\" selected>"));
    struct Case {
        std::string email, expires_in;
        std::string error;       // empty: created
        std::string field = "";  // the id of the field the error is said beside
    };
    const std::string bad_choice = "Expiration must be one of `1h`, `1d`, or `3d`.";
    // The order matters: the third row stores the address that the fourth, differing only in case,
    // then clashes with. The first two rows show that invites without an address do not clash.
    // Blanks around a choice are dropped, but "1D" is not read as "1d", nor "24h" as a day. The
    // last address has 300 + 12 = 312 characters, over the limit of 254.
    const std::vector<Case> cases = {
        {"", " 1d ", ""},
        {"   ", "3d", ""},
        {"Mixed.Case@Example.com", "1h", ""},
        {"mixed.case@example.COM", "1h", "A pending invite for this email address already exists.", "email"},
        {"x@example.com", "1D", bad_choice, "expires_in"},
        {"x@example.com", "2d", bad_choice, "expires_in"},
        {"x@example.com", "24h", bad_choice, "expires_in"},
        {"x@example.com", "", bad_choice, "expires_in"},
        {" no-at-sign ", " 3d ", "Enter a valid email address or leave it blank.", "email"},
        {" no-at-sign ", "2d", bad_choice, "expires_in"},  // the choice is judged before the address is stored
        {std::string(300, 'e') + "@example.com", "3d", "Email must be at most 254 characters.", "email"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email + "|" + c.expires_in);
        // Counted anew for each row, because the table already holds the invites of earlier rows
        // and may hold those of other tests.
        const auto before = count("signup_invite");
        auto r = post(b, "/staff/invites/new", {{"email", c.email}, {"expires_in", c.expires_in}}, "/staff/invites/new");
        if (c.error.empty()) {
            EXPECT_EQ(r.status, 303) << r.body;
            EXPECT_EQ(count("signup_invite") - before, 1);
            continue;
        }
        // A refused creation shows the form again in the same answer, with status 200, and does
        // not redirect.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(page_error(r.body), c.error);
        webtest::expect_field_marked(r.body, c.field, c.error);
        EXPECT_EQ(count("signup_invite"), before) << "nothing is stored";
    }
    auto kept = post(b, "/staff/invites/new", {{"email", " no-at-sign "}, {"expires_in", " 3d "}}, "/staff/invites/new");
    EXPECT_EQ(field(kept.body, "email"), "no-at-sign") << "the form holds the trimmed text";
    EXPECT_TRUE(contains(kept.body, "<option value=\"3d\" selected>"));
    // The two are the first two rows of the table, with the addresses "" and "   ". Both are
    // stored as null and not as an empty text.
    EXPECT_EQ(count("signup_invite where email is null and created_by_id = " + id(staff)), 2) << "a blank address binds nothing";
    // The clash check ignores case, but the stored text keeps it.
    EXPECT_EQ(count("signup_invite where email = 'Mixed.Case@Example.com'"), 1) << "stored as typed";
    // The expiry was reckoned from the moment of the post, so by now it lies slightly less than a
    // day ahead; the lower bound allows a minute for the run. Of this creator's three invites only
    // the " 1d " one falls in that window, as the others end after an hour and after three days.
    EXPECT_EQ(
        count(
            "signup_invite where expires_at between now() + interval '1 day' - interval '1 minute' and now() + interval '1 day' and created_by_id = " +
            id(staff)),
        1);

    auto made = post(b, "/staff/invites/new", {{"email", ""}, {"expires_in", "1h"}}, "/staff/invites/new");
    const auto location = made.header("location").value_or("");
    EXPECT_TRUE(location.starts_with("/staff/invites/"));
    EXPECT_EQ(notice(b.get(location).body), "Invite created.");
    // The same page is fetched a second time: the first fetch used the notice up.
    EXPECT_EQ(notice(b.get(location).body), "") << "shown once";
}

// One invite is taken through pending, expired, pending again and accepted, and a second one
// through deletion. Each step starts from the state the one before left, so the steps cannot be
// reordered.
TEST_F(WebStaffInvites, OnlyAPendingInviteChanges) {
    auto staff = world->user("ip_staff", {.staff = true, .name = "Ivy Staff"});
    auto joiner = world->user("ip_joiner", {.name = "Jo Joiner", .email = "jo@example.com"});
    auto b = as(staff);
    const std::string invite = make_invite(b, "first@example.com");
    const std::string p = "/staff/invites/" + invite;

    auto page = b.get(p).body;
    EXPECT_EQ(status_of(page), "Pending text-bg-info");
    EXPECT_TRUE(contains(unescaped(page), "value=\"http://127.0.0.1/signup/invite/" + invite + "\""));
    EXPECT_TRUE(contains(unescaped(page), "href=\"/staff/users/" + uuid(staff) + "\">Ivy Staff</a>"));
    // The invite was made with the helper's default choice, "1d".
    EXPECT_TRUE(contains(page, "<option value=\"1d\" selected>"));

    // A bad choice changes nothing, not even the address sent with it. Each refusal is said beside its field, what
    // was typed shown again once.
    struct Change {
        std::string email, expires_in, text, field;
    };
    // Unlike on the creation page, a refused change redirects back to the invite, and the message
    // waits for the next page load. Each round therefore fetches the page twice: once to see the
    // refusal and once to see the stored address back in the form.
    for (const auto& c : std::vector<Change>{{"other@example.com", "1w", "Expiration must be one of `1h`, `1d`, or `3d`.", "expires_in"},
                                             {"not an address", "1d", "Enter a valid email address or leave it blank.", "email"},
                                             // Both wrong: the choice is judged before the address.
                                             {"not an address", "2d", "Expiration must be one of `1h`, `1d`, or `3d`.", "expires_in"}}) {
        SCOPED_TRACE(c.field);
        auto bad = post(b, p, {{"email", c.email}, {"expires_in", c.expires_in}}, p);
        ASSERT_EQ(bad.status, 303);
        EXPECT_EQ(bad.header("location").value_or(""), p);
        const std::string again = b.get(p).body;
        EXPECT_EQ(page_error(again), c.text);
        webtest::expect_field_marked(again, c.field, c.text);
        // The typed text is compared in full and after unescaping, so the check does not depend on
        // how the page encodes it.
        EXPECT_TRUE(contains(unescaped(again), "name=\"email\" type=\"email\" value=\"" + c.email + "\"")) << "the typed address is kept";
        EXPECT_EQ(count(where(invite) + " and email = 'first@example.com'"), 1);
        const std::string later = b.get(p).body;
        EXPECT_FALSE(contains(later, "is-invalid")) << "the refusal is shown once";
        EXPECT_TRUE(contains(later, "name=\"email\" type=\"email\" value=\"first@example.com\""));
    }

    // An expired pending invite shows so, defaults to "1h", and a new expiry makes it pending again.
    world->exec("update signup_invite set expires_at = now() - interval '1 hour', created_at = now() - interval '2 hours' where uuid = '" +
                invite + "'");
    page = b.get(p).body;
    // Only the times in the row were moved, its status was not, so the page derives "Expired" from
    // expires_at.
    EXPECT_EQ(status_of(page), "Expired text-bg-danger");
    EXPECT_TRUE(contains(page, "<option value=\"1h\" selected>"));
    ASSERT_EQ(post(b, p, {{"email", "  "}, {"expires_in", "3d"}}, p).status, 303);
    page = b.get(p).body;
    EXPECT_EQ(notice(page), "Invite updated.");
    EXPECT_EQ(status_of(page), "Pending text-bg-info");
    EXPECT_TRUE(contains(page, "<option value=\"3d\" selected>"));
    // Three days are 72 hours from the post; asking for more than 71 leaves an hour for the run
    // and still rules out the shorter choices.
    EXPECT_EQ(count(where(invite) + " and email is null and expires_at > now() + interval '71 hours'"), 1)
        << "a blank address removes the binding";

    // Accepted: shown with who used it, and neither changed nor withdrawn.
    accept(invite, joiner);
    page = b.get(p).body;
    EXPECT_EQ(status_of(page), "Accepted text-bg-success");
    EXPECT_TRUE(contains(unescaped(page), "href=\"/staff/users/" + uuid(joiner) + "\">Jo Joiner</a> (jo@example.com)"));
    EXPECT_TRUE(contains(page, "data-invite-final"));
    // The token is taken from the list page, so the post does not depend on what the page of an
    // accepted invite still offers.
    EXPECT_EQ(post(b, p, {{"email", ""}, {"expires_in", "1h"}}, "/staff/invites").status, 303);
    EXPECT_EQ(page_error(b.get(p).body), "Accepted signup invites cannot be changed.");
    EXPECT_EQ(post(b, p + "/delete", {}, "/staff/invites").status, 303);
    EXPECT_EQ(page_error(b.get(p).body), "Accepted signup invites cannot be changed.");
    // The refused change asked for "1h"; had it been taken, the expiry would now be about an hour
    // ahead and not three days.
    EXPECT_EQ(count(where(invite) + " and status = 'accepted' and expires_at > now() + interval '71 hours'"), 1);

    // Deleted: the page still shows it; deleting again is what was asked; changing it is refused.
    const std::string other = make_invite(b, "");
    const std::string q = "/staff/invites/" + other;
    auto deleted = post(b, q + "/delete", {}, q);
    ASSERT_EQ(deleted.status, 303);
    // A deletion leads to the list and not back to the invite, so the notice is looked for there.
    EXPECT_EQ(deleted.header("location").value_or(""), "/staff/invites");
    EXPECT_EQ(notice(b.get("/staff/invites").body), "Invite deleted.");
    EXPECT_EQ(status_of(b.get(q).body), "Deleted text-bg-secondary");
    EXPECT_EQ(post(b, q + "/delete", {}, "/staff/invites").header("location").value_or(""), "/staff/invites");
    EXPECT_EQ(post(b, q, {{"email", ""}, {"expires_in", "1h"}}, "/staff/invites").status, 303);
    EXPECT_EQ(page_error(b.get(q).body), "Deleted invites cannot be changed.");
    EXPECT_EQ(count(where(other) + " and status = 'deleted'"), 1);
    // For a known invite the choice "bad" would be a 303 with a message, so the 404 shows which
    // check comes first.
    EXPECT_EQ(post(b, "/staff/invites/0a1b2c3d-0000-4000-8000-000000000000", {{"email", ""}, {"expires_in", "bad"}}, q).status, 404)
        << "an unknown invite is not found before its form is judged";
}

// Four invites get fixed roles: a is accepted, c belongs to another creator, d is deleted and e is
// expired. Every expected list below follows from these roles and from the times set by SQL.
TEST_F(WebStaffInvites, ListShowsEveryCreatorsInvitesButNotDeletedOnes) {
    world->exec("delete from signup_invite");  // the cases before this one, in one process, leave theirs
    auto staff = world->user("il_staff", {.staff = true});
    auto maker = world->user("il_maker", {.name = "Maker Person"});
    auto joiner = world->user("il_joiner", {.name = "Joining Person"});
    auto b = as(staff);
    const std::string a = make_invite(b, "alpha@example.com", "1h");
    const std::string c = make_invite(b, "gamma@example.com", "3d");
    const std::string d = make_invite(b, "");
    const std::string e = make_invite(b, "expired@example.com");
    // The page stores the signed-in user as creator, so another creator's invite is made by
    // changing the row.
    world->exec("update signup_invite set created_by_id = " + id(maker) + " where uuid = '" + c + "'");
    world->exec("update signup_invite set expires_at = now() - interval '1 minute' where uuid = '" + e + "'");
    accept(a, joiner);
    // The invites were made moments apart, so their creation times are spread by whole days: a
    // goes back 4 days, c 3, e 2 and d 1. Newest first is then e, c, a, with d left out.
    world->exec("update signup_invite set created_at = created_at - interval '1 day' * (case uuid::text when '" + a + "' then 4 when '" +
                c + "' then 3 when '" + e + "' then 2 else 1 end) where created_by_id in (" + id(staff) + ", " + id(maker) + ")");
    ASSERT_EQ(post(b, "/staff/invites/" + d + "/delete", {}, "/staff/invites").status, 303);
    using V = std::vector<std::string>;
    // By expiry, e ended a minute ago, a has an hour and c three days, which gives e, a, c. By
    // acceptance only a has a time: the others come first ascending and last descending, with
    // their own order turned round as well.
    const std::vector<std::pair<std::string, V>> cases = {
        {"", {e, c, a}},
        {"?status=all", {e, c, a}},
        {"?status=pending", {c}},
        {"?status=+pending+", {c}},
        {"?status=expired", {e}},
        {"?status=accepted", {a}},
        {"?status=Pending", {e, c, a}},
        {"?sort=created", {a, c, e}},
        {"?sort=+created", {e, c, a}},
        {"?sort=expires", {e, a, c}},
        {"?sort=-expires", {c, a, e}},
        {"?sort=accepted", {c, e, a}},
        {"?sort=-accepted", {a, e, c}},
        {"?search=MAKER", {c}},
        {"?search=joining", {a}},
        {"?search=il_joiner%40", {a}},
        {"?search=+gamma+", {c}},
        {"?search=" + a, {a}},
        {"?search=+++", {e, c, a}},
        {"?per_page=2", {e, c}},
        {"?per_page=2&page=2", {a}},
        {"?per_page=0", {e}},
    };
    // In a query "+" is a blank and "%40" is "@". Status and search are trimmed, but " created" is
    // not taken as "created", so that row falls back to newest first, just as the unknown status
    // "Pending" falls back to all. A page size of 0 counts as 1.
    for (const auto& [query, expected] : cases) {
        auto r = b.get("/staff/invites" + query);
        ASSERT_EQ(r.status, 200) << query;
        EXPECT_EQ(listed(r.body), expected) << query;
    }
    // Three invites are visible, so a page of two leaves one over for a next page.
    auto two = b.get("/staff/invites?per_page=2").body;
    EXPECT_TRUE(contains(two, "rel=\"next\"") && !contains(two, "rel=\"prev\""));
    auto three = b.get("/staff/invites?per_page=3").body;
    EXPECT_FALSE(contains(three, "rel=\"next\"")) << "exactly a page of invites has no next page";
    auto all = unescaped(b.get("/staff/invites").body);
    EXPECT_TRUE(contains(all, "value=\"http://127.0.0.1/signup/invite/" + c + "\""));
    EXPECT_TRUE(contains(all, "href=\"/staff/users/" + uuid(maker) + "\">Maker Person</a>"));
    EXPECT_TRUE(contains(all, "href=\"/staff/users/" + uuid(joiner) + "\">Joining Person</a>"));
    // Looks for the UUID in the whole page, so a leftover link to it would be caught too, not just
    // a row.
    EXPECT_FALSE(contains(all, d)) << "a deleted invite is never listed";
    // Unknown names fall back to a default, but a repeated key or a page size that is no number is
    // refused outright.
    EXPECT_EQ(b.get("/staff/invites?sort=a&sort=b").status, 400);
    EXPECT_EQ(b.get("/staff/invites?per_page=x").status, 400);
}

// An invite's write the store refuses: another constraint is a conflict page naming it, any other failure a
// logged 500; the invite stays as it was and nothing new is stored.
TEST_F(WebStaffInvites, AWriteTheStoreRefusesIsAnsweredAsItsFailure) {
    auto staff = world->user("iw_staff", {.staff = true});
    auto b = as(staff);
    const std::string kept = make_invite(b, "kept@example.com");
    const std::string p = "/staff/invites/" + kept;
    // The first body raises an error with a constraint's name attached, which the server can pass
    // on in its conflict answer. The second is a plain exception without one, which ends as a
    // general database error.
    const std::string other = "raise exception using errcode = 'check_violation', constraint = 'invite_refused_by_test';";
    const std::string driver = "raise exception 'refused by the test';";
    struct Case {
        std::string what, when, body;  // the trigger on signup_invite: before `when`, its function's body
        std::string target;
        Fields fields;
        std::string token_page;
        std::pair<int, std::string> expect;
        bool logged;
    };
    const Fields made = {{"email", "never@example.com"}, {"expires_in", "1d"}};
    const Fields changed = {{"email", "changed@example.com"}, {"expires_in", "3d"}};
    // The delete rows use an update trigger, because withdrawing an invite only changes its status
    // and removes no row.
    const std::vector<Case> cases = {
        {"a create another constraint refuses",
         "insert",
         other,
         "/staff/invites/new",
         made,
         "/staff/invites/new",
         {409, "conflict: invite_refused_by_test"},
         false},
        {"a create the store refuses",
         "insert",
         driver,
         "/staff/invites/new",
         made,
         "/staff/invites/new",
         {500, "internal server error: db_error"},
         true},
        {"an update another constraint refuses", "update", other, p, changed, p, {409, "conflict: invite_refused_by_test"}, false},
        {"an update the store refuses", "update", driver, p, changed, p, {500, "internal server error: db_error"}, true},
        {"a delete another constraint refuses", "update", other, p + "/delete", {}, p, {409, "conflict: invite_refused_by_test"}, false},
        {"a delete the store refuses", "update", driver, p + "/delete", {}, p, {500, "internal server error: db_error"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto invites = count("signup_invite");
        // Fetched before the helper is called, so loading the page is not part of what happens
        // while writes are refused.
        const std::string form_token = token(b, c.token_page);
        // The helper is given a way to run SQL and the statements that set up the refusal. The
        // lambda needs no capture, since world is a static member of the suite. What it returns
        // beside the response is compared below with the expected log lines.
        const auto [r, tail] = webtest::post_while_refused(
            *srv, [](const std::string& sql) { world->exec(sql); }, b, c.target, c.fields, form_token, "refuse_invite",
            webtest::refusal_sql("refuse_invite", "before " + c.when + " on signup_invite", c.body));
        EXPECT_EQ(r.status, c.expect.first) << r.body.substr(0, 300);
        EXPECT_EQ(error_detail(r.body), c.expect.second);
        EXPECT_EQ(count("signup_invite"), invites);
        // Also the starting point of the next row: each case relies on the invite still being as
        // it was made.
        EXPECT_EQ(count(where(kept) + " and email = 'kept@example.com' and status = 'pending'"), 1);
        // Both branches of the conditional need the same type, so the empty list is spelled out.
        // It stands for the conflicts, which must leave no error lines.
        webtest::expect_told(tail, c.logged ? webtest::internal_lines(c.target) : std::vector<std::pair<std::string, std::string>>{});
    }
}

}  // namespace
