// The staff pages of branch-protection rules over HTTP against the real server: any repository's rules
// (personal, a team's, archived, deleted), paged in the statement; the rule form and its refusals; every
// column written on a save; approvers within the activity, membership and read rules; the candidate list
// that offers a search instead of cutting silently.
#include "staff_fixture.hpp"

#include <chrono>
#include <thread>

#include "../shared/api_fixture.hpp"

namespace {

using namespace webstaff;

constexpr char kTag[] = "webstaffprot";
// Rules stay in the database from one test to the next, and a pattern may occur once per
// repository. Each test therefore makes its own users and repositories under its own prefix and
// mostly counts by repository or rule.
class WebStaffProtections : public StaffSuite<kTag> {
protected:
    // The list and the target of a creation share this path; only the empty form lives under
    // "/new".
    static std::string rules(const models::Repo& r) { return "/staff/repos/" + r.uuid.to_string() + "/protections"; }
    // The numeric id is for SQL conditions; the paths use the repository's UUID.
    static std::string rid(const models::Repo& r) { return std::to_string(r.id.value); }
    // A rule made through the create page; its UUID from the redirect.
    static std::string make_rule(Browser& b, const models::Repo& r, const std::string& pattern, Fields extra = {}) {
        // The number of approvals is always sent, because a form without it is answered 422. The
        // checkboxes are left out unless a test passes them in extra, and a box left out is stored
        // as false.
        Fields f{{"branch_pattern", pattern}, {"require_num_approvals", "0"}};
        for (auto& e : extra) f.push_back(e);
        auto res = post(b, rules(r), f, rules(r) + "/new");
        EXPECT_EQ(res.status, 303) << pattern << " " << res.body;
        auto location = res.header("location").value_or("");
        return location.substr(location.rfind('/') + 1);
    }
    // The approver paths and the delete path of a rule are built by appending to this.
    static std::string rule_page(const models::Repo& r, const std::string& rule) { return rules(r) + "/" + rule; }
    // A second name for token, for a test that keeps the result in a local variable called token:
    // inside that variable's own initializer the name already means the variable, so the inherited
    // function could not be called there.
    static std::string token_of(Browser& b, const std::string& page) { return token(b, page); }
    // The patterns a page lists, in order.
    static std::vector<std::string> listed(const std::string& html) {
        std::vector<std::string> out;
        std::regex row("data-protection=\"([^\"]*)\"");
        // A pattern is free text and may be escaped in the attribute, so it is decoded before it
        // is compared.
        for (std::sregex_iterator it(html.begin(), html.end(), row), end; it != end; ++it) out.push_back(unescaped((*it)[1]));
        return out;
    }
};

TEST_F(WebStaffProtections, OnlyStaffReachThemOnEveryKindOfRepository) {
    auto staff = world->user("pa_staff", {.staff = true});
    auto plain = world->user("pa_plain");
    auto owner = world->user("pa_owner");
    // The plain user is made an owner of the team, so the 403 answers on the team's repository
    // show that a team role does not open the staff pages.
    auto team = world->team("pa-team", {{owner, models::TeamMemberRole::Owner}, {plain, models::TeamMemberRole::Owner}});
    auto sb = as(staff);
    struct Repo {
        std::string label;
        models::Repo repo;
    };
    // The gate and the staff access are run on each kind, so neither privacy nor an archived or
    // deleted state may change the outcome.
    std::vector<Repo> repos = {
        {"personal", world->repo(owner, "pa-personal")},
        {"private team", world->repo(owner, "pa-team-repo", {.team = team.id, .visibility = models::RepoVisibility::Private})},
        {"archived", world->alter_repo(world->repo(owner, "pa-archived"), "status = 'archived'")},
        {"deleted", world->alter_repo(world->repo(owner, "pa-deleted"), "status = 'deleted', is_active = false")},
    };
    for (const auto& [label, repo] : repos) {
        SCOPED_TRACE(label);
        const std::string base = rules(repo);
        const std::string rule = make_rule(sb, repo, "main");
        // A second rule for the deletion, so that the first is still there to be counted
        // afterwards.
        const std::string other = make_rule(sb, repo, "gone");
        const std::string rp = rule_page(repo, rule);
        // The rows run in order and depend on it: the approver must have been added before the
        // next row can remove them. This also leaves no approver behind.
        const std::vector<GateCase> cases = {
            {"GET", base, {}, 200},
            {"GET", base + "/new", {}, 200},
            {"GET", rp, {}, 200},
            {"POST", base, {{"branch_pattern", "dev"}, {"require_num_approvals", "1"}}, 303},
            {"POST", rp, {{"branch_pattern", "main"}, {"require_num_approvals", "2"}, {"require_pull", "true"}}, 303},
            {"POST", rp + "/approvers", {{"user_ref", "pa_owner"}}, 303},
            {"POST", rp + "/approvers/" + uuid(owner) + "/delete", {}, 303},
            {"POST", rule_page(repo, other) + "/delete", {}, 303},
        };
        SCOPED_TRACE("a team owner is no staff user");
        check_gates(cases, plain, sb, base);
        // The rule was made with 0 approvals and no pull requirement, so this row can only be the
        // result of the staff update.
        EXPECT_EQ(count("branch_protection where repo_id = " + rid(repo) +
                        " and branch_pattern = 'main' and require_num_approvals = 2 and require_pull"),
                  1);
        EXPECT_EQ(count("branch_protection where repo_id = " + rid(repo) + " and branch_pattern = 'dev'"), 1);
        EXPECT_EQ(count("branch_protection where repo_id = " + rid(repo) + " and branch_pattern = 'gone'"), 0);
    }
    // The path is read before anyone is asked who they are, the form after.
    Browser anon(*srv);
    // A repository that is no UUID is a 400 for a visitor, not a redirect to sign in.
    EXPECT_EQ(anon.get("/staff/repos/nope/protections").status, 400);
    // This form lacks the number of approvals and a token. The visitor gets 401 for it, while
    // staff, below, get 422 for the same form.
    EXPECT_EQ(anon.post_form("/staff/repos/" + repos[0].repo.uuid.to_string() + "/protections", {{"branch_pattern", "x"}}).status, 401);
    EXPECT_EQ(sb.post_form("/staff/repos/" + repos[0].repo.uuid.to_string() + "/protections", {{"branch_pattern", "x"}}).status, 422);
}

TEST_F(WebStaffProtections, ListIsPagedAndTellsWhatIsMissing) {
    auto staff = world->user("pl_staff", {.staff = true});
    auto owner = world->user("pl_owner");
    auto team = world->team("pl-team", {{owner, models::TeamMemberRole::Owner}});
    auto repo = world->repo(owner, "pl-repo", {.team = team.id});
    auto empty = world->repo(owner, "pl-empty");
    // 101 rules, so that the largest page is full and still has a next one.
    world->exec("insert into branch_protection (repo_id, branch_pattern) select " + rid(repo) +
                ", 'rule-' || lpad(n::text, 3, '0') from generate_series(1, 101) as n");
    auto b = as(staff);
    struct Case {
        std::string query;
        std::size_t rows;
        std::string first;
        bool next, previous;
    };
    // The default page holds 20 rows, so 101 rules fill five pages and leave one for the sixth.
    // Sizes are clamped to 1 to 100: 0 gives one row, 101 and 500 give a hundred. A page past the
    // end is empty but still links back. The numbers in the patterns are padded to three digits,
    // so text order is number order.
    const std::vector<Case> cases = {
        {"", 20, "rule-001", true, false},
        {"?page=2", 20, "rule-021", true, true},
        {"?page_num=6", 1, "rule-101", false, true},
        {"?page=9", 0, "", false, true},
        {"?per_page=0", 1, "rule-001", true, false},
        {"?per_page=500", 100, "rule-001", true, false},
        {"?per_page=101", 100, "rule-001", true, false},
        {"?per_page=100&page=2", 1, "rule-101", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = b.get(rules(repo) + c.query);
        ASSERT_EQ(r.status, 200);
        auto rows = listed(r.body);
        EXPECT_EQ(rows.size(), c.rows);
        // The page past the end has no first row, and front on an empty vector is undefined.
        if (!rows.empty()) { EXPECT_EQ(rows.front(), c.first); }
        EXPECT_EQ(contains(r.body, "rel=\"next\""), c.next);
        EXPECT_EQ(contains(r.body, "rel=\"prev\""), c.previous);
    }
    EXPECT_TRUE(contains(unescaped(b.get(rules(repo) + "?page=2").body),
                         "href=\"http://127.0.0.1/staff/repos/" + repo.uuid.to_string() + "/protections\" rel=\"prev\""))
        << "page 1 is linked without a page pair";
    // Only whole numbers are clamped. An empty value, a repeated key, a word or a negative number
    // is refused, so -1 is not treated like 0.
    for (const std::string bad : {"?per_page=", "?per_page=1&per_page=2", "?page=x", "?per_page=-1"})
        EXPECT_EQ(b.get(rules(repo) + bad).status, 400) << bad;
    auto none = b.get(rules(empty));
    EXPECT_TRUE(contains(none.body, "data-empty")) << "an empty list says so";
    EXPECT_EQ(b.get("/staff/repos/0a1b2c3d-0000-4000-8000-000000000000/protections").status, 404);
    // Upper-case digits in the path are accepted; the message shows the UUID in lower case, which
    // means it was parsed and written out again.
    EXPECT_EQ(error_detail(b.get("/staff/repos/0A1B2C3D-0000-4000-8000-000000000000/protections").body),
              "not found: repo with uuid '0a1b2c3d-0000-4000-8000-000000000000' not found");
}

TEST_F(WebStaffProtections, CreateShowsRefusalsWithWhatWasTyped) {
    auto staff = world->user("pc_staff", {.staff = true});
    auto owner = world->user("pc_owner");
    auto repo = world->repo(owner, "pc-repo");
    auto other = world->repo(owner, "pc-other");
    auto b = as(staff);
    const std::string base = rules(repo);
    auto fresh = b.get(base + "/new").body;
    // A new rule starts with the fast-forward box ticked and the pull box not. The whole attribute
    // text is matched, so a change in the order of the attributes breaks this check as well.
    EXPECT_TRUE(
        contains(fresh, "id=\"protection-require_fastforward\" name=\"require_fastforward\" type=\"checkbox\" value=\"true\" checked"));
    EXPECT_FALSE(contains(fresh, "name=\"require_pull\" type=\"checkbox\" value=\"true\" checked"));

    struct Case {
        Fields fields;
        int status;
        std::string text;        // the page error (200), or the start of the 422 body
        std::string stored;      // a pattern that must be stored after the post, if any
        std::string field = "";  // the id of the field a page error is said beside
    };
    // Rows that store a rule affect the later ones: " main " is stored as "main", so the next
    // "main" clashes, while "Main" is another pattern. 32767 is the largest 16-bit signed number;
    // 32768 does not fit and fails while the form is read, with 422. A -1 does fit, so it gets as
    // far as the page's own message. The checkbox value must be "true"; "on" cannot be read.
    const std::vector<Case> cases = {
        {{{"branch_pattern", "   "}, {"require_num_approvals", "3"}, {"require_pull", "true"}},
         200,
         "Branch pattern is required.",
         "",
         "protection-pattern"},
        {{{"branch_pattern", "x"}, {"require_num_approvals", "-1"}},
         200,
         "Required approvals must be 0 or greater.",
         "",
         "protection-approvals"},
        {{{"branch_pattern", ""}, {"require_num_approvals", "-1"}}, 200, "Branch pattern is required.", "", "protection-pattern"},
        {{{"branch_pattern", " main "}, {"require_num_approvals", "32767"}}, 303, "", "main"},
        {{{"branch_pattern", "main"}, {"require_num_approvals", "0"}},
         200,
         "A protection for that branch pattern already exists.",
         "",
         "protection-pattern"},
        {{{"branch_pattern", "Main"}, {"require_num_approvals", "0"}, {"unknown", "x"}}, 303, "", "Main"},
        // The private-pulls flag of the personal form is no field of this one: ignored like any other key.
        {{{"branch_pattern", "pp"}, {"require_num_approvals", "0"}, {"require_private_pulls", "on"}}, 303, "", "pp"},
        {{{"branch_pattern", "y"}, {"require_num_approvals", "32768"}}, 422, "Failed to deserialize form body: ", ""},
        {{{"branch_pattern", "y"}, {"require_num_approvals", ""}}, 422, "Failed to deserialize form body: ", ""},
        {{{"branch_pattern", "y"}, {"require_num_approvals", "0"}, {"require_pull", "on"}}, 422, "Failed to deserialize form body: ", ""},
        {{{"branch_pattern", "y"}}, 422, "Failed to deserialize form body: missing field `require_num_approvals`", ""},
    };
    for (const auto& c : cases) {
        // The last row has a single field, so the second is looked at only when it exists.
        SCOPED_TRACE(c.fields.front().second + " " + (c.fields.size() > 1 ? c.fields[1].second : ""));
        auto r = post(b, base, c.fields, base + "/new");
        EXPECT_EQ(r.status, c.status) << r.body;
        // The statuses mark two kinds of refusal: 200 is the form shown again with a message, 422
        // a body that could not be read into the form at all.
        if (c.status == 200) {
            EXPECT_EQ(page_error(r.body), c.text);
            webtest::expect_field_marked(r.body, c.field, c.text);
            EXPECT_TRUE(contains(unescaped(r.body), "action=\"" + base + "\"")) << "the form posts to create again";
        }
        if (c.status == 422) { EXPECT_TRUE(r.body.starts_with(c.text)) << r.body; }
        if (!c.stored.empty()) {
            EXPECT_EQ(count("branch_protection where repo_id = " + rid(repo) + " and branch_pattern = '" + c.stored + "'"), 1);
        }
    }
    // Posts the first row of the table again to look at the form itself: the blank pattern is
    // trimmed to nothing, but the other entries are kept.
    auto kept = post(b, base, {{"branch_pattern", "   "}, {"require_num_approvals", "3"}, {"require_pull", "true"}}, base + "/new");
    EXPECT_EQ(field(kept.body, "branch_pattern"), "") << "the pattern is shown trimmed";
    EXPECT_EQ(field(kept.body, "require_num_approvals"), "3");
    EXPECT_TRUE(contains(kept.body, "name=\"require_pull\" type=\"checkbox\" value=\"true\" checked"));
    // The three are "main", "Main" and "pp".
    EXPECT_EQ(count("branch_protection where repo_id = " + rid(repo)), 3);
    // The clashing "main" asked for 0 approvals; the stored 32767 shows that it did not overwrite
    // the rule.
    EXPECT_EQ(count("branch_protection where repo_id = " + rid(repo) + " and branch_pattern = 'main' and require_num_approvals = 32767"),
              1);

    // The same pattern elsewhere is another rule; the new rule's page shows the notice once.
    Fields f{{"branch_pattern", "main"}, {"require_num_approvals", "0"}};
    // The token comes from the other repository's form and is accepted here, so it belongs to the
    // browser's session and not to one page.
    auto made = post(b, rules(other), f, base + "/new");
    ASSERT_EQ(made.status, 303);
    const auto location = made.header("location").value_or("");
    EXPECT_TRUE(location.starts_with(rules(other) + "/"));
    EXPECT_EQ(notice(b.get(location).body), "Branch protection created.");
    EXPECT_EQ(notice(b.get(location).body), "");
    EXPECT_EQ(count("event where kind like '%protection%'"), 0) << "rules store no events";

    // The token is judged before anything is looked up.
    Fields forged{{"branch_pattern", "z"}, {"require_num_approvals", "0"}, {"csrf_token", "forged"}};
    // This repository does not exist, yet the answer is 403. The same path with a good token,
    // below, is a 404.
    EXPECT_EQ(b.post_form("/staff/repos/0a1b2c3d-0000-4000-8000-000000000000/protections", forged).status, 403);
    EXPECT_EQ(b.post_form(base, forged).status, 403);
    EXPECT_EQ(post(b, "/staff/repos/0a1b2c3d-0000-4000-8000-000000000000/protections",
                   {{"branch_pattern", "z"}, {"require_num_approvals", "0"}}, base)
                  .status,
              404);
    // Counted over all repositories, since the posts went to two different ones.
    EXPECT_EQ(count("branch_protection where branch_pattern = 'z'"), 0);
}

TEST_F(WebStaffProtections, UpdateWritesEveryColumnAndKeepsRulesToTheirRepository) {
    auto staff = world->user("pu_staff", {.staff = true});
    auto owner = world->user("pu_owner");
    auto repo = world->repo(owner, "pu-repo");
    auto other = world->repo(owner, "pu-other");
    auto b = as(staff);
    // Made with two boxes ticked, so that the next save, which sends neither, has something to
    // clear.
    const std::string rule = make_rule(b, repo, "main", {{"require_pull", "true"}, {"allow_owner_bypass", "true"}});
    // This rule serves the clash further down. The next one has the pattern "main" in another
    // repository, which is allowed.
    make_rule(b, repo, "taken");
    const std::string elsewhere = make_rule(b, other, "main");
    const std::string rp = rule_page(repo, rule);
    const std::string where = "branch_protection where uuid = '" + rule + "'";

    // A browser sends nothing for an unticked box, so a form without the three keys means that all
    // three are off.
    auto same = post(b, rp, {{"branch_pattern", "main"}, {"require_num_approvals", "1"}}, rp);
    ASSERT_EQ(same.status, 303) << "saving the rule's own pattern is no clash";
    EXPECT_EQ(same.header("location").value_or(""), rp);
    EXPECT_EQ(count(where + " and not require_pull and not require_fastforward and not allow_owner_bypass and require_num_approvals = 1"),
              1)
        << "unticked boxes are written as false";
    EXPECT_EQ(notice(b.get(rp).body), "Branch protection updated.");

    auto clash = post(b, rp, {{"branch_pattern", " taken "}, {"require_num_approvals", "4"}}, rp);
    // A refused save shows the form again with 200 and stores nothing; an accepted one redirects
    // to the rule's page.
    EXPECT_EQ(clash.status, 200);
    EXPECT_EQ(page_error(clash.body), "A protection for that branch pattern already exists.");
    EXPECT_EQ(field(clash.body, "branch_pattern"), "taken") << "the form holds what was typed";
    EXPECT_TRUE(contains(clash.body, "Protection of <code>main</code>")) << "beside the stored rule";
    auto blank = post(b, rp, {{"branch_pattern", "\t "}, {"require_num_approvals", "4"}}, rp);
    EXPECT_EQ(page_error(blank.body), "Branch pattern is required.");
    auto both = post(b, rp, {{"branch_pattern", " "}, {"require_num_approvals", "-1"}}, rp);
    EXPECT_EQ(both.status, 200);
    EXPECT_EQ(page_error(both.body), "Branch pattern is required.") << "the pattern is judged before the approvals";
    // The refused saves asked for 4 approvals or -1, so the 1 from the first save must still be
    // there.
    EXPECT_EQ(count(where + " and branch_pattern = 'main' and require_num_approvals = 1"), 1) << "refused saves change nothing";

    // Another repository's rule is not this one's, on every route.
    const std::string foreign = rules(repo) + "/" + elsewhere;
    // The responses are collected first and then held to one and the same answer, so a route added
    // later only needs another entry.
    std::vector<vtest::HttpResponse> refused;
    refused.push_back(b.get(foreign));
    refused.push_back(post(b, foreign, {{"branch_pattern", "x"}, {"require_num_approvals", "0"}}, rp));
    // The rule is looked up before the form is judged.
    refused.push_back(post(b, foreign, {{"branch_pattern", " "}, {"require_num_approvals", "-1"}}, rp));
    refused.push_back(post(b, foreign + "/delete", {}, rp));
    refused.push_back(post(b, foreign + "/approvers", {{"user_ref", "pu_owner"}}, rp));
    for (const auto& r : refused) {
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(error_detail(r.body), "not found: branch_protection");
    }
    // A rule that exists nowhere is also a 404, but its message names the UUID, unlike that of a
    // foreign rule.
    EXPECT_EQ(error_detail(b.get(rules(repo) + "/0a1b2c3d-0000-4000-8000-000000000000").body),
              "not found: branch protection with uuid '0a1b2c3d-0000-4000-8000-000000000000' not found");
    // The delete sent through the wrong repository left the rule in place.
    EXPECT_EQ(count("branch_protection where uuid = '" + elsewhere + "'"), 1);
    // A stale token changes nothing even when the form would fail its checks.
    auto stale = b.post_form(rp, {{"branch_pattern", ""}, {"require_num_approvals", "-3"}, {"csrf_token", "stale"}});
    EXPECT_EQ(stale.status, 403);
}

TEST_F(WebStaffProtections, ApproversAreActiveMembersWhoCanReadTheRepository) {
    auto staff = world->user("pp_staff", {.staff = true});
    auto owner = world->user("pp_owner", {.name = "Olive Owner"});
    auto member = world->user("pp_member", {.name = "Mia Member"});
    auto idle = world->user("pp_idle", {.active = false});
    auto outsider = world->user("pp_outsider", {.email = "Pp.Outsider@Example.com"});
    auto team = world->team(
        "pp-team",
        {{owner, models::TeamMemberRole::Owner}, {member, models::TeamMemberRole::Member}, {idle, models::TeamMemberRole::Member}});
    auto team_repo = world->repo(owner, "pp-team-repo", {.team = team.id});
    auto personal = world->repo(owner, "pp-personal");
    auto secret = world->repo(owner, "pp-secret", {.visibility = models::RepoVisibility::Private});
    auto b = as(staff);
    // Three rules for three situations: a team's repository, a personal one with the default
    // visibility, and a private personal one.
    const std::string tr = rule_page(team_repo, make_rule(b, team_repo, "main"));
    const std::string pr = rule_page(personal, make_rule(b, personal, "main"));
    const std::string sr = rule_page(secret, make_rule(b, secret, "main"));

    struct Case {
        std::string rule, user_ref, flash;  // the notice or the error the page shows next
        bool added;
    };
    // The reference is trimmed, and names and addresses match in any case. pp_idle is a member, so
    // the activity rule alone turns them away; pp_staff shows that being staff does not replace
    // membership. pp_outsider is refused on the team's rule, accepted on the personal one and
    // refused on the private one. The third row needs the first to have run, as it adds the same
    // user again.
    const std::vector<Case> cases = {
        {tr, "  pp_member ", "Approver added.", true},
        {tr, "PP_OWNER", "Approver added.", true},
        {tr, "pp_member", "Mia Member is already an approver.", false},
        {tr, "pp_idle", "Approvers must be active users.", false},
        {tr, "pp_outsider", "Approvers for team repos must be team members.", false},
        {tr, "pp_staff", "Approvers for team repos must be team members.", false},
        {tr, "   ", "User UUID, username, or email is required.", false},
        {tr, "no such user!", "User identifier must be a UUID, username, or email address.", false},
        {tr, "0a1b2c3d-0000-4000-8000-000000000000", "User not found.", false},
        {tr, "nobody@example.com", "User not found.", false},
        {pr, "pp.outsider@example.COM", "Approver added.", true},
        {sr, "pp_outsider", "Approvers must be able to read the repository.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule + " " + c.user_ref);
        auto r = post(b, c.rule + "/approvers", {{"user_ref", c.user_ref}}, c.rule);
        // Both outcomes redirect to the rule, so the status does not tell them apart; only the
        // message on the next page does.
        ASSERT_EQ(r.status, 303) << r.body;
        EXPECT_EQ(r.header("location").value_or(""), c.rule);
        auto page = b.get(c.rule).body;
        EXPECT_EQ(c.added ? notice(page) : page_error(page), c.flash);
        // A refusal is said beside the approver's field too.
        if (!c.added) webtest::expect_field_marked(page, "approver-ref", c.flash);
        else EXPECT_FALSE(contains(page, "is-invalid"));
    }
    // The three rows marked as added. The count takes in the whole table, so a test that runs
    // earlier must remove the approvers it adds.
    EXPECT_EQ(count("branch_protection_approver"), 3);
    auto shown = b.get(tr).body;
    EXPECT_TRUE(contains(shown, "data-approver=\"pp_member\"") && contains(shown, "data-approver=\"pp_owner\""));
    EXPECT_TRUE(contains(shown, "<option value=\"pp_idle\">")) << "every member is a candidate, inactive ones too";

    // Removing: an approver who has since gone inactive goes like any other; others are not approvers here.
    world->exec("update user_ set is_active = false where id = " + id(member));
    // The order matters again: the first removal succeeds and makes the second one fail.
    // pp_outsider is an approver of the personal rule but not of this one, while a UUID that no
    // user has gets its own message.
    const std::vector<std::pair<std::string, std::string>> removals = {
        {uuid(member), "Approver removed."},
        {uuid(member), "Approver not found."},
        {uuid(outsider), "Approver not found."},
        {"0a1b2c3d-0000-4000-8000-000000000000", "User not found."},
    };
    for (const auto& [who, text] : removals) {
        auto r = post(b, tr + "/approvers/" + who + "/delete", {}, tr);
        ASSERT_EQ(r.status, 303);
        auto page = b.get(tr).body;
        // The expected text also decides where to look, in the notice or in the error.
        EXPECT_EQ(text == "Approver removed." ? notice(page) : page_error(page), text) << who;
    }
    // A malformed UUID in the path is a plain 400, not a redirect with a message.
    EXPECT_EQ(post(b, tr + "/approvers/not-a-uuid/delete", {}, tr).status, 400);
    // Deleting the rule takes its approvers with it.
    auto gone = post(b, tr + "/delete", {}, tr);
    // pp_owner is still an approver at this point, so the rule is deleted while it has one.
    ASSERT_EQ(gone.status, 303);
    EXPECT_EQ(gone.header("location").value_or(""), rules(team_repo));
    EXPECT_EQ(notice(b.get(rules(team_repo)).body), "Branch protection deleted.");
    EXPECT_EQ(
        count("branch_protection_approver a join branch_protection p on p.id = a.branch_protection_id where p.repo_id = " + rid(team_repo)),
        0);
    // The rule's own page is gone by now, so the token is taken from the list.
    EXPECT_EQ(post(b, tr + "/delete", {}, rules(team_repo)).status, 404) << "a rule is deleted once";
}

// The team has 103 members: the owner, 101 numbered users and Zed. That is just over the 100
// candidates a page offers, while the small team with its single member stays far below.
TEST_F(WebStaffProtections, MoreMembersThanOfferedBringASearch) {
    auto staff = world->user("pm_staff", {.staff = true});
    auto owner = world->user("pm_owner");
    auto team = world->team("pm-team", {{owner, models::TeamMemberRole::Owner}});
    auto small = world->team("pm-small", {{owner, models::TeamMemberRole::Owner}});
    for (int i = 0; i < 101; ++i) world->member(team, world->user("pm_m" + std::to_string(i)));
    // The only member with "zed" in the name, so the search must narrow the list to exactly one.
    world->member(team, world->user("pm_zed", {.name = "Zed Last"}));
    auto repo = world->repo(owner, "pm-repo", {.team = team.id});
    auto small_repo = world->repo(owner, "pm-small-repo", {.team = small.id});
    auto b = as(staff);
    const std::string rp = rule_page(repo, make_rule(b, repo, "main"));
    const std::string small_rp = rule_page(small_repo, make_rule(b, small_repo, "main"));
    // Counts the options whose value starts with this test's user prefix, which leaves out any
    // other option on the page. Moving one character on after each hit keeps find from returning
    // the same place for ever.
    auto options = [](const std::string& html) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = html.find("<option value=\"pm_", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    auto all = b.get(rp).body;
    EXPECT_EQ(options(all), 100u);
    EXPECT_TRUE(contains(all, "data-member-search")) << "the cut list offers a search";
    // The query decodes to " zed "; it is trimmed for the search and shown trimmed in the search
    // field.
    auto found = b.get(rp + "?member_search=+zed+").body;
    EXPECT_EQ(options(found), 1u);
    EXPECT_TRUE(contains(found, "<option value=\"pm_zed\">"));
    EXPECT_EQ(field(found, "member_search"), "zed");
    EXPECT_FALSE(contains(b.get(small_rp).body, "data-member-search")) << "a short list needs none";
    // As with the paging keys, a repeated key is refused and neither value is picked.
    EXPECT_EQ(b.get(rp + "?member_search=a&member_search=b").status, 400);
    // A member found by the search is added like any other.
    EXPECT_EQ(post(b, rp + "/approvers", {{"user_ref", "pm_zed"}}, rp).status, 303);
    EXPECT_EQ(notice(b.get(rp).body), "Approver added.");
}

TEST_F(WebStaffProtections, AMembershipEndingMeanwhileAdmitsNoApprover) {
    auto staff = world->user("pk_staff", {.staff = true});
    auto owner = world->user("pk_owner");
    auto leaving = world->user("pk_leaving");
    auto team = world->team("pk-team", {{owner, models::TeamMemberRole::Owner}, {leaving, models::TeamMemberRole::Member}});
    auto repo = world->repo(owner, "pk-repo", {.team = team.id});
    auto b = as(staff);
    const std::string rp = rule_page(repo, make_rule(b, repo, "main"));
    // Fetched before the other session starts, so that the post below is a single request and
    // falls within the two seconds the removal stays open.
    const std::string token = token_of(b, rp);
    // Another session removes the membership and holds its transaction open while the approver is added.
    const std::string removal = "begin; delete from team_member where team_id = " + std::to_string(team.id.value) +
                                " and user_id = " + id(leaving) + "; select pg_sleep(2); commit;";
    // The thread uses local variables by reference and must be joined before they go. No ASSERT
    // may stand between here and the join: it would leave the function with the thread still
    // joinable, and that ends the process.
    std::thread remover([&] {
        // The SQL is put between single quotes for the shell, so it must not contain any itself;
        // it is built from numbers and keywords only.
        apitest::sh("psql -X -q -v ON_ERROR_STOP=1 -d " + apitest::shell_quote(srv->database_url()) + " -c '" + removal + "' >/dev/null");
    });
    // Waits until the other session is seen in pg_sleep: by then its delete has run and its commit
    // has not. Without this the post could arrive before the delete. The query leaves out its own
    // session, whose text contains the pattern too. The loop gives up after 200 rounds of 25 ms,
    // about 5 seconds.
    for (int i = 0;
         i < 200 && apitest::sql(*srv,
                                 "select count(*) from pg_stat_activity where datname = current_database() and query like '%pg_sleep(2)%' "
                                 "and wait_event = 'PgSleep' and pid <> pg_backend_pid()") == "0";
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto r = b.post_form(rp + "/approvers", {{"user_ref", "pk_leaving"}, {"csrf_token", token}});
    // Joined before the assertions, so a failing one cannot leave the thread behind, and the
    // removal is committed by the time the page is read.
    remover.join();
    ASSERT_EQ(r.status, 303);
    EXPECT_EQ(page_error(b.get(rp).body), "Approvers for team repos must be team members.")
        << "the add waited for the removal and judged the membership as it ended";
    // Checks the table as well as the message, so an approver stored in spite of the refusal would
    // show up.
    EXPECT_EQ(count("branch_protection_approver where user_id = " + id(leaving)), 0);
}

}  // namespace
