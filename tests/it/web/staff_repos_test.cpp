// The staff repository pages over HTTP against the real server: the list of every repository with its
// owners, one repository's settings and size limit (HEAD follows the default branch), and its status:
// archived, brought back, deleted, never restored.
#include "staff_fixture.hpp"

#include <filesystem>

#include "vtest/git_cli.hpp"

namespace {

using namespace webstaff;

// The tag is a template argument of the suite, and a string literal cannot be one directly, so it
// needs a named array with static storage. The unnamed namespace keeps this name apart from the
// kTag of other test sources.
constexpr char kTag[] = "webstaffrepos";
// The helpers are static: they work from the row passed in and from what the suite shares. Each
// test gives its users, teams and repositories a prefix of its own (rl, rs, rf, sa, st), so that a
// search or a count by name does not pick up rows another test made.
class WebStaffRepos : public StaffSuite<kTag> {
protected:
    static std::string path(const models::Repo& r) { return "/staff/repos/" + r.uuid.to_string(); }
    // Matches a whole element of the scopes array, so the events of repository 42 are not counted
    // for repository 4. Callers compare the count before and after a step, because earlier steps
    // on the same repository have left events too.
    static std::int64_t repo_events(const models::Repo& r) {
        return count("event where kind = 'repo-updated' and 'repo:" + std::to_string(r.id.value) + "' = any(scopes)");
    }
    // The settings form as the page shows it for `r`, with `changes` put over it.
    static Fields settings_form(Browser& b, const models::Repo& r, const Fields& changes) {
        // The page is fetched anew for each form, so the fields start from what is stored at that
        // moment and a post changes little beyond what the test names.
        auto page = b.get(path(r)).body;
        Fields f;
        for (std::string key : {"name", "description", "slug", "default_branch", "max_disk_bytes"}) f.emplace_back(key, field(page, key));
        // These two are not read from the page. A form built here posts an empty about text and
        // public visibility unless `changes` says otherwise, whatever the repository holds.
        f.emplace_back("about", "");
        f.emplace_back("visibility", "public");
        for (const auto& [k, v] : changes) {
            // A change to a field already in the form replaces its value in place; posting the
            // name twice would be a different request. A field the form lacks, such as
            // public_repo_pull_policy or require_private_pulls, is appended.
            bool replaced = false;
            for (auto& [fk, fv] : f)
                if (fk == k) fv = v, replaced = true;
            if (!replaced) f.emplace_back(k, v);
        }
        return f;
    }
};

// The four repositories are made in the order one, two, gone, team-repo, and the expected lists
// below lean on that order: without an order parameter the newest comes first.
TEST_F(WebStaffRepos, ListShowsEveryRepositoryWithItsOwner) {
    auto staff = world->user("rl_staff", {.staff = true});
    auto ann = world->user("rl_ann");
    auto team = world->team("rl-team", {{ann, models::TeamMemberRole::Owner}});
    auto one = world->repo(ann, "rl-one");
    // The status is written by SQL, so this test of the list does not depend on the status pages
    // working.
    world->alter_repo(world->repo(ann, "rl-two", {.visibility = models::RepoVisibility::Private}), "status = 'archived'");
    world->alter_repo(world->repo(ann, "rl-gone"), "status = 'deleted', is_active = false");
    // The percent sign in the name gives the search a wildcard character to find in real text.
    world->repo(ann, "rl-team-repo", {.team = team.id, .name = "Team 50% repo"});
    auto b = as(staff);
    // Returns the slugs in page order, so a comparison checks the sorting as well as the filter.
    // The pattern takes slugs starting with rl- and skips other rows, but a skipped row would
    // still use up a place on a page, which is why the paging case searches for rl- too.
    auto slugs = [&](const std::string& query) {
        auto r = b.get("/staff/repos?" + query);
        // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that
        // returns a value. On a wrong status the list is still built and compared.
        EXPECT_EQ(r.status, 200) << query << " " << r.body;
        std::vector<std::string> out;
        std::regex row("data-repo=\"(rl-[a-z-]+)\"");
        for (std::sregex_iterator it(r.body.begin(), r.body.end(), row), end; it != end; ++it) out.push_back((*it)[1]);
        return out;
    };
    using V = std::vector<std::string>;
    // The search is trimmed and ignores case: "+RL-T+" finds both slugs with rl-t. An underscore
    // stands for one character, so rl_t finds the same two. A UUID may stand in braces. An unknown
    // status such as "Deleted" filters nothing, though " deleted " is trimmed and works. An empty
    // order lists oldest first, unlike a missing one. With one row a page, page 2 holds the second
    // newest, rl-gone.
    const std::vector<std::pair<std::string, V>> cases = {
        {"search=rl-", {"rl-team-repo", "rl-gone", "rl-two", "rl-one"}},
        {"search=rl-&order=created_at", {"rl-one", "rl-two", "rl-gone", "rl-team-repo"}},
        {"search=rl-&order=", {"rl-one", "rl-two", "rl-gone", "rl-team-repo"}},
        {"search=+RL-T+", {"rl-team-repo", "rl-two"}},
        {"search=50%25", {"rl-team-repo"}},
        {"search=rl_t", {"rl-team-repo", "rl-two"}},
        {"search=rl%5C", {}},
        {"search=" + one.uuid.to_string(), {"rl-one"}},
        {"search=%7B" + one.uuid.to_string() + "%7D", {"rl-one"}},
        {"search=rl-&status=+deleted+", {"rl-gone"}},
        {"search=rl-&status=Deleted", {"rl-team-repo", "rl-gone", "rl-two", "rl-one"}},
        {"search=rl-&visibility=private", {"rl-two"}},
        {"search=rl-&per_page=1&page=2", {"rl-gone"}},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(slugs(query), expected) << query;
    // A trailing backslash is searched as itself; elsewhere it makes the next character literal.
    world->repo(ann, "bs-back", {.name = "Back\\slash"});
    // The stored name has a single backslash, Back\slash. The query decodes to back\, whose last
    // character has nothing after it to make literal, so it is looked for as a backslash.
    EXPECT_TRUE(contains(b.get("/staff/repos?search=back%5C").body, "data-repo=\"bs-back\""));
    // Decodes to back\%, where the backslash makes the percent sign literal. The text looked for
    // is "back%", which the name does not contain.
    EXPECT_FALSE(contains(b.get("/staff/repos?search=back%5C%25").body, "data-repo=\"bs-back\""));
    // The percent sign alone is a wildcard, so the same name is found again. Together with the
    // line above this shows that the backslash made the difference.
    EXPECT_TRUE(contains(b.get("/staff/repos?search=back%25").body, "data-repo=\"bs-back\""));
    auto page = b.get("/staff/repos?search=rl-");
    // The team's name may be followed by the end of the cell or by a line break; both layouts are
    // accepted.
    EXPECT_TRUE(contains(page.body, "rl-team</td>") || contains(page.body, "rl-team\n")) << "a team repository names its team";
    // A parameter given twice is refused rather than one value being picked, and a page size that
    // is not a number is refused rather than replaced by a default.
    EXPECT_EQ(b.get("/staff/repos?status=a&status=b").status, 400);
    EXPECT_EQ(b.get("/staff/repos?per_page=lots").status, 400);
    // The query is read before any gate: a visitor and a user who is not staff hear the same.
    EXPECT_EQ(Browser(*srv).get("/staff/repos?status=a&status=b").status, 400);
    EXPECT_EQ(as(ann).get("/staff/repos?per_page=lots").status, 400);
    // A page size is read up to the largest 32-bit count, with a plus sign or not; one more is unreadable.
    for (const auto& [size, status] : {std::pair{"4294967295", 200}, std::pair{"%2B4294967295", 200}, std::pair{"4294967296", 400}}) {
        // The plus sign is sent as %2B because a bare + in a query decodes to a blank.
        auto r = b.get(std::string("/staff/repos?search=rl-&per_page=") + size);
        EXPECT_EQ(r.status, status) << size;
        // Finding a row shows that the huge page size also works in the query behind the list; a
        // limit that overflowed there could answer 200 with nothing in it.
        if (status == 200) { EXPECT_TRUE(contains(r.body, "data-repo=\"rl-team-repo\"")) << size; }
    }
}

// The steps share one repository and build on each other: the limit kept, then sizes, then
// refusals that must leave the row alone, then the move of HEAD.
TEST_F(WebStaffRepos, SettingsSaveMoveHeadAndKeepAnUnchangedLimit) {
    auto staff = world->user("rs_staff", {.staff = true});
    auto rae = world->user("rs_rae");
    auto team = world->team("rs-team", {{rae, models::TeamMemberRole::Owner}});
    // A save sets HEAD in the bare repository, so the repository must exist on disk for a 303. The
    // last part of this test shows the answer when it does not.
    auto repo = world->repo(rae, "rs-repo", {.on_disk = true});
    // This repository and rs-team-taken hold the slugs that later posts collide with, one among
    // the user's own repositories and one among the team's.
    world->repo(rae, "rs-taken");
    auto team_repo = world->repo(rae, "rs-team-repo", {.team = team.id});
    world->repo(rae, "rs-team-taken", {.team = team.id});
    // The branch must exist before the save near the end can point the default branch at it.
    world->commit(repo, "dev", "DEV.md", "dev");
    // 1073741824 is 1024 * 1024 * 1024. The row is altered by SQL, and the returned copy replaces
    // `repo` so that it matches the store.
    repo = world->alter_repo(repo, "max_disk_bytes = 1073741824");
    auto b = as(staff);
    const std::string p = path(repo);

    EXPECT_TRUE(contains(b.get(p).body, "value=\"1073741824\"")) << "a limit that is not a round unit shows its bytes";
    const auto before = repo_events(repo);
    // Only the description differs, so the size posted is the text the page showed. Had the page
    // shown a rounded size, this save would have changed the limit without anyone asking.
    auto saved = post(b, p, settings_form(b, repo, {{"description", "changed"}}), p);
    ASSERT_EQ(saved.status, 303) << saved.body;
    EXPECT_EQ(count("repo where id = " + std::to_string(repo.id.value) + " and max_disk_bytes = 1073741824 and description = 'changed'"), 1)
        << "saving the unchanged size keeps the limit";
    EXPECT_EQ(repo_events(repo) - before, 1);
    EXPECT_TRUE(contains(b.get(p).body, "Repo updated."));

    // One typed size with its outcome. A negative number can mark a refusal because no accepted
    // size is negative: "-1" itself is refused.
    struct Size {
        std::string typed;
        std::int64_t stored;  // -1: refused with `text`
        std::string text;
    };
    // Decimal units count in thousands and binary ones in 1024s, in any letter case: 1 GB is
    // 1000000000, 1gib is 1073741824. Part of a byte is cut off, so 1.7 B stores 1, but a fraction
    // without a unit is refused. 9223372036854775807 is the largest signed 64-bit number; one more
    // is too large, as is 8 EiB, which is exactly 2 to the 63rd. A plain number of twenty nines
    // gets the format message instead.
    const std::vector<Size> sizes = {
        {"1 GB", 1000000000, ""},
        {"1gib", 1073741824, ""},
        {" 1.5 MB ", 1500000, ""},
        {".5 kB", 500, ""},
        {"1.7 B", 1, ""},
        {"+5", 5, ""},
        {"0", 0, ""},
        {"9223372036854775807", 9223372036854775807, ""},
        {"2 TB", 2000000000000, ""},
        {"1.5", -1, "Size must be a valid byte size such as '1 GB'."},
        {"GB", -1, "Size must be a valid byte size such as '1 GB'."},
        {"-1", -1, "Size must be a valid byte size such as '1 GB'."},
        {"1e9", -1, "Size must be a valid byte size such as '1 GB'."},
        {"1 bytes", -1, "Size must be a valid byte size such as '1 GB'."},
        {"1.2.3 GB", -1, "Size must be a valid byte size such as '1 GB'."},
        {"99999999999999999999", -1, "Size must be a valid byte size such as '1 GB'."},
        {"9223372036854775808", -1, "Size is too large."},
        {"10 EB", -1, "Size is too large."},
        {"8 EiB", -1, "Size is too large."},
        {"   ", -1, "All fields are required."},
    };
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.typed);
        auto r = post(b, p, settings_form(b, repo, {{"max_disk_bytes", s.typed}}), p);
        if (s.stored >= 0) {
            EXPECT_EQ(r.status, 303) << r.body;
            // This count takes a whole select whose column is named n, unlike the fixture's count,
            // which is given just the table and its condition. Here the stored value is wanted,
            // not a number of rows.
            EXPECT_EQ(world->count("select max_disk_bytes as n from repo where id = " + std::to_string(repo.id.value)), s.stored);
            // Follows the redirect by hand, since the post hands back the 303 itself. The page
            // then shows its notice here and not in the next case.
            b.get(p);
        } else {
            EXPECT_EQ(r.status, 200);
            EXPECT_TRUE(contains(unescaped(r.body), s.text)) << r.body;
            // The entry of blanks is left out of this check; for the others the form must hold the
            // text exactly as typed, unit and all.
            EXPECT_TRUE(contains(r.body, "value=\"" + s.typed + "\"") || s.typed == "   ") << "the typed text stays";
            webtest::expect_field_marked(r.body, "repo-max-disk", s.text);
        }
    }

    // Holds a pointer to one of the test's local repositories, so the table must not outlive them.
    // The field is left empty when the answer marks no control, or when the text is itself a piece
    // of the page's markup.
    struct Refusal {
        const models::Repo* repo;
        Fields changes;
        int status;
        std::string text;
        std::string field = "";  // the control the form's error is said beside as well
    };
    // Three kinds of answer are told apart: the form again with 200, the form again with 400 for a
    // branch name Git would not take, and an error page for the reserved slug and the unreadable
    // checkbox. Slugs collide whatever their letter case, and the message depends on whether a
    // user or a team owns the repository.
    const std::vector<Refusal> refusals = {
        {&repo, {{"visibility", "Public"}}, 200, "Visibility must be public or private.", "repo-visibility"},
        {&repo, {{"public_repo_pull_policy", "anyone"}}, 200, "Pull policy must be any, team, or owner.", "repo-policy"},
        {&repo,
         {{"public_repo_pull_policy", "team"}},
         200,
         "The `team` public pull policy is only available for team repos.",
         "repo-policy"},
        {&repo, {{"slug", "RS-TAKEN"}}, 200, "That slug is already in use for this user.", "repo-slug"},
        {&team_repo, {{"slug", "rs-team-taken"}}, 200, "That slug is already in use for this team.", "repo-slug"},
        {&repo, {{"slug", "a b"}}, 200, "Repo slugs must be 2-40 characters of letters, numbers, '_' or '-'.", "repo-slug"},
        {&repo, {{"default_branch", " "}}, 200, "All fields are required.", "repo-branch"},
        {&repo, {{"slug", "settings"}}, 409, "conflict: reserved_repo_slug"},
        {&repo, {{"default_branch", "a..b"}}, 400, "default branch is not a valid Git branch name", "repo-branch"},
        {&repo, {{"require_private_pulls", "on"}}, 422, ""},
        // Two faults at once: visibility, policy, the team policy, the size, the branch, then the save's slug.
        {&repo,
         {{"visibility", "Public"}, {"public_repo_pull_policy", "anyone"}},
         200,
         "Visibility must be public or private.",
         "repo-visibility"},
        {&repo,
         {{"public_repo_pull_policy", "anyone"}, {"max_disk_bytes", "1.5"}},
         200,
         "Pull policy must be any, team, or owner.",
         "repo-policy"},
        {&repo,
         {{"public_repo_pull_policy", "team"}, {"max_disk_bytes", "1.5"}},
         200,
         "The `team` public pull policy is only available for team repos.",
         "repo-policy"},
        {&repo,
         {{"max_disk_bytes", "1.5"}, {"default_branch", "a..b"}},
         200,
         "Size must be a valid byte size such as '1 GB'.",
         "repo-max-disk"},
        {&repo, {{"default_branch", "a..b"}, {"slug", "RS-TAKEN"}}, 400, "default branch is not a valid Git branch name", "repo-branch"},
        // A text over its bound is named beside its field, what was typed kept.
        {&repo, {{"name", std::string(201, 'n')}}, 200, "id=\"repo-field-error\">Name must be at most 200 characters.</div>"},
        {&repo,
         {{"description", std::string(1001, 'd')}},
         200,
         "value=\"" + std::string(1001, 'd') + "\" maxlength=\"1000\" aria-invalid=\"true\" aria-describedby=\"repo-field-error\">"},
        {&team_repo, {{"about", std::string(65537, 'a')}}, 200, "id=\"repo-field-error\">About must be at most 65536 characters.</div>"},
    };
    for (const auto& c : refusals) {
        // The trace names the first change; in a case with two faults the second shows in the
        // expected message or not at all.
        SCOPED_TRACE(c.changes[0].first + "=" + c.changes[0].second);
        auto r = post(b, path(*c.repo), settings_form(b, *c.repo, c.changes), path(*c.repo));
        EXPECT_EQ(r.status, c.status) << r.body;
        // A form shown again, whatever its status, says it beside the field and keeps what was typed.
        if (c.status == 200 || !c.field.empty()) {
            // The page escapes quotes and backticks or may do so, hence the comparison with the
            // unescaped body.
            EXPECT_TRUE(contains(unescaped(r.body), c.text)) << r.body;
            if (!c.field.empty()) webtest::expect_field_marked(r.body, c.field, c.text);
            // Takes the branch from the first change, so a new case that expects 400 must list
            // default_branch first.
            if (c.status == 400) { EXPECT_TRUE(contains(r.body, "value=\"" + c.changes[0].second + "\"")) << "the branch as typed"; }
        } else if (!c.text.empty()) {
            EXPECT_EQ(error_detail(r.body), c.text);
        }
    }
    // One look after all the refusals is enough for these two columns: had a refused post changed
    // the slug or the visibility, the row would no longer match.
    EXPECT_EQ(count("repo where id = " + std::to_string(repo.id.value) + " and slug = 'rs-repo' and visibility = 'public'"), 1);

    // The blanks around "private" are trimmed, whereas a capital letter, as in "Public" above, is
    // refused.
    auto moved = post(b, p, settings_form(b, repo, {{"default_branch", "dev"}, {"visibility", " private "}}), p);
    ASSERT_EQ(moved.status, 303) << moved.body;
    // Asks Git itself rather than the server. The command prints a line end, which is why the
    // expected text has one.
    EXPECT_EQ(vtest::git_cli::run("git --git-dir " + world->repo_dir(repo) + " symbolic-ref HEAD", false).out, "refs/heads/dev\n");
    EXPECT_EQ(count("repo where id = " + std::to_string(repo.id.value) + " and default_branch = 'dev' and visibility = 'private'"), 1);

    // With no bare repository behind the row, HEAD cannot follow the save: the row stays and the page names why.
    auto bare_gone = world->repo(rae, "rs-no-disk");
    // Made without on_disk, so there is a row but no directory for Git to work on.
    auto lost = post(b, path(bare_gone), settings_form(b, bare_gone, {{"description", "lost"}}), path(bare_gone));
    EXPECT_EQ(lost.status, 500);
    EXPECT_EQ(error_detail(lost.body), "internal server error: repo_head_sync_failed");
    EXPECT_EQ(count("repo where id = " + std::to_string(bare_gone.id.value) + " and description = 'lost'"), 0);
}

// A save whose commit the store refuses after HEAD moved: HEAD goes back to the branch still stored, the row
// keeps its values, the page is a logged 500; a save whose repo-updated event the store refuses is kept, its
// HEAD moved, the loss told at warn.
TEST_F(WebStaffRepos, ASaveTheStoreRefusesPutsHeadBackAndALostEventIsTold) {
    auto staff = world->user("rf_staff", {.staff = true});
    auto rae = world->user("rf_rae");
    auto repo = world->repo(rae, "rf-repo", {.on_disk = true});
    world->commit(repo, "dev", "DEV.md", "dev");
    auto b = as(staff);
    const std::string p = path(repo);
    // Runs Git on each call, so it gives the HEAD of that moment and not one remembered from
    // before the post.
    const auto head = [&] { return vtest::git_cli::run("git --git-dir " + world->repo_dir(repo) + " symbolic-ref HEAD", false).out; };
    struct Case {
        std::string what, refusal;  // the SQL that makes the store refuse, taken away as refuse_save
        int status;
        std::string head, stored;  // HEAD and the stored default branch afterwards
        std::vector<std::pair<std::string, std::string>> lines;
    };
    // The first trigger is deferred, so it fires at commit, when the statements have run and HEAD
    // has already moved; an ordinary trigger would refuse the update itself. The order of the
    // cases matters: the refused one leaves main stored, from which the second can then move to
    // dev.
    const std::vector<Case> cases = {
        {"a commit refused",
         "create function refuse_save() returns trigger language plpgsql as $$ begin raise exception "
         "'refused by the test'; end $$; create constraint trigger refuse_save after update on repo deferrable "
         "initially deferred for each row execute function refuse_save()",
         500, "refs/heads/main\n", "main", webtest::internal_lines(p)},
        {"an event refused", webtest::refusal_sql("refuse_save", "before insert on event", webtest::refuse_event_body("repo-updated")), 303,
         "refs/heads/dev\n", "dev", webtest::event_lost_lines("repo-updated")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The form and the token are fetched while the store still works, so the post is the one
        // request the refusal can touch.
        const Fields form = settings_form(b, repo, {{"default_branch", "dev"}});
        const std::string form_token = token(b, p);
        world->exec(c.refusal);
        Fields fields = form;
        fields.emplace_back("csrf_token", form_token);
        // Marks the end of the server's output so far. What follows the mark belongs to this post,
        // so lines from earlier requests cannot satisfy the check.
        const std::size_t logged = srv->output().size();
        auto r = b.post_form(p, fields);
        const std::string tail = srv->output().substr(logged);
        // The refusal is dropped before the checks, so the next case can read its pages and save
        // again.
        world->exec(webtest::drop_refusal("refuse_save"));
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
        EXPECT_EQ(head(), c.head);
        EXPECT_EQ(count("repo where id = " + std::to_string(repo.id.value) + " and default_branch = '" + c.stored + "'"), 1);
        webtest::expect_told(tail, c.lines);
    }
}

// An archived or deleted repository's settings are refused on its status before any field is looked at: a form
// with a field fault of each kind gets the status refusal, not that fault, and nothing is stored.
TEST_F(WebStaffRepos, ArchivedAndDeletedRepositoriesRefuseTheSaveBeforeAnyField) {
    auto staff = world->user("sa_staff", {.staff = true});
    auto sue = world->user("sa_sue");
    world->repo(sue, "sa-taken");
    // Both repositories exist on disk, so a save that got past the status would not fail for want
    // of a bare repository and hide the difference.
    auto archived = world->alter_repo(world->repo(sue, "sa-archived", {.on_disk = true}), "status = 'archived'");
    auto deleted = world->alter_repo(world->repo(sue, "sa-deleted", {.on_disk = true}), "status = 'deleted', is_active = false");
    auto b = as(staff);
    // The last entry is no fault: a form in good order must be refused as well, and its
    // description is what the count below looks for.
    const std::vector<Fields> faults = {
        {{"name", "  "}},           {{"max_disk_bytes", "1.5"}},           {{"max_disk_bytes", "10 EB"}}, {{"default_branch", "a..b"}},
        {{"visibility", "Public"}}, {{"public_repo_pull_policy", "team"}}, {{"slug", "sa-taken"}},        {{"name", std::string(201, 'n')}},
        {{"description", "saved"}},
    };
    for (const auto& [repo, refusal] : {std::pair{&archived, "forbidden: repo_archived"}, std::pair{&deleted, "forbidden: repo_deleted"}}) {
        for (const auto& fault : faults) {
            // The fault's value is cut to 20 characters, because one of the names is 201 long.
            SCOPED_TRACE(repo->slug + " " + fault[0].first + "=" + fault[0].second.substr(0, 20));
            auto r = post(b, path(*repo), settings_form(b, *repo, fault), path(*repo));
            EXPECT_EQ(r.status, 403) << r.body.substr(0, 300);
            EXPECT_EQ(error_detail(r.body), refusal);
        }
        // Checked once per repository, after all the forms: name and slug are as they were and the
        // description did not become "saved".
        EXPECT_EQ(count("repo where id = " + std::to_string(repo->id.value) + " and name = '" + repo->name +
                        "' and description <> 'saved' and slug = '" + repo->slug + "'"),
                  1);
    }
}

// The steps run on one repository, each starting from the status the step before it left, so they
// cannot be reordered freely.
TEST_F(WebStaffRepos, StatusActionsArchiveRestoreAndDeleteForGood) {
    auto staff = world->user("st_staff", {.staff = true});
    auto sol = world->user("st_sol");
    auto team = world->team("st-team", {{sol, models::TeamMemberRole::Owner}});
    auto repo = world->repo(sol, "st-repo", {.team = team.id, .on_disk = true});
    auto b = as(staff);
    const std::string p = path(repo);
    struct Step {
        std::string action, status;  // status: the posted text for "status"
        std::string location, flash;
        std::int64_t events;
        std::string stored;
    };
    // A step that changes nothing stores no event: asking for "archived" twice gives one event and
    // then none. The word is trimmed but its case counts, and "deleted" is no status to ask for
    // here; deletion has its own address and leads to the list of deleted repositories.
    const std::vector<Step> steps = {
        {"status", "active", p, "Repository is already active.", 0, "active"},
        {"status", "Archived", p, "Status must be active or archived.", 0, "active"},
        {"status", "deleted", p, "Status must be active or archived.", 0, "active"},
        {"status", "  archived ", p, "Repository archived.", 1, "archived"},
        {"status", "archived", p, "Repository is already archived.", 0, "archived"},
        {"status", "active", p, "Repository unarchived.", 1, "active"},
        {"status", "archived", p, "Repository archived.", 1, "archived"},
        {"delete", "", "/staff/repos?status=deleted", "Repository deleted.", 1, "deleted"},
        {"status", "active", p, "Deleted repositories cannot be restored here.", 0, "deleted"},
        // A deleted repository is told so before the status word is read.
        {"status", "Archived", p, "Deleted repositories cannot be restored here.", 0, "deleted"},
        {"delete", "", p, "Repository is already deleted.", 0, "deleted"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.action + " " + s.status);
        const auto before = repo_events(repo);
        Fields fields;
        // A deletion has no field of its own, so its form goes out without one.
        if (s.action == "status") fields.emplace_back("status", s.status);
        auto r = post(b, p + "/" + s.action, fields, "/staff/repos");
        EXPECT_EQ(r.status, 303) << r.body;
        EXPECT_EQ(r.header("location").value_or(""), s.location);
        EXPECT_TRUE(contains(unescaped(b.get(s.location).body), s.flash));
        EXPECT_EQ(repo_events(repo) - before, s.events);
        EXPECT_EQ(count("repo where id = " + std::to_string(repo.id.value) + " and status = '" + s.stored + "'"), 1);
    }
    // Four is the sum of the steps above that stored an event: archived, unarchived, archived
    // again, deleted.
    EXPECT_EQ(count("event where kind = 'repo-updated' and 'team:" + std::to_string(team.id.value) + "' = any(scopes)"), 4)
        << "a team repository's events reach its team";
    EXPECT_TRUE(std::filesystem::exists(world->repo_dir(repo))) << "deleting keeps the repository on disk";

    // Every post checks its token before it looks at the repository, a refusal's flash included.
    for (std::string action : {"/status", "/delete"}) {
        // The repository is deleted by now, so a post that looked at it first would answer with a
        // redirect and a message instead of this 403.
        auto forged = b.post_form(p + action, {{"status", "active"}, {"csrf_token", "forged"}});
        EXPECT_EQ(forged.status, 403) << action;
        EXPECT_TRUE(error_detail(forged.body).starts_with("csrf: ")) << action;
    }
    auto shown = b.get(p);
    EXPECT_EQ(shown.status, 200);
    EXPECT_TRUE(contains(shown.body, "disabled")) << "a deleted repository's form cannot be sent";
    // The values can still be read from the disabled form, which lets the test send what a browser
    // would not and see the server refuse it.
    auto save = post(b, p, settings_form(b, repo, {}), p);
    EXPECT_EQ(save.status, 403);
    EXPECT_EQ(error_detail(save.body), "forbidden: repo_deleted");
    // The token comes from the list, since a repository that does not exist has no page to take
    // one from.
    auto missing = post(b, "/staff/repos/0a1b2c3d-0000-4000-8000-000000000000/status", {{"status", "active"}}, "/staff/repos");
    EXPECT_EQ(error_detail(missing.body), "not found: repo with uuid '0a1b2c3d-0000-4000-8000-000000000000' not found");
}

}  // namespace
