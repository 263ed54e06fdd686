// How the pages word what they show: excerpts as text, counts with their nouns, a pull's state in its
// sentence, a refused form pointing at its field, and tabs offered only to those they open for.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "db/repo.hpp"
#include "db/team.hpp"
#include "repo_fixture.hpp"

namespace {

using webrepo::contains;
using webrepo::WebRepo;

// What a browser sends from the first form of `html` that holds the field `field`, as the page shows it: its
// action and its fields (text inputs and hidden ones, checked boxes, text areas, the chosen option of each list).
struct ShownForm {
    // Empty when no form holds the field, which a caller can test before it posts.
    std::string action;
    // Pairs in the order the scans below find them: inputs first, then text areas, then lists,
    // whatever their order in the form. A name that occurs twice is kept twice.
    std::vector<std::pair<std::string, std::string>> fields;
};
// Works on the text of the page with regular expressions, so it relies on double-quoted attributes
// and on tags with no bare '>' inside a value. The first place where `field` is named decides the
// form, and that place must lie inside one.
ShownForm shown_form(const std::string& html, const std::string& field) {
    const auto named = html.find("name=\"" + field + "\"");
    if (named == std::string::npos) return {};
    // Searching backwards from the field passes over earlier forms of the page and stops at the
    // one that encloses it.
    const auto open = html.rfind("<form", named);
    const auto close = html.find("</form>", named);
    const std::string form = html.substr(open, close - open);
    // The leading `\s` makes the name match whole: asked for `name`, the attribute `data-name="x"`
    // does not match, since a hyphen stands before it. Values are unescaped because a browser
    // posts `&` where the page has `&amp;`. A missing attribute gives "", the same as an empty
    // one.
    auto attr = [](const std::string& tag, const std::string& name) {
        std::smatch m;
        return std::regex_search(tag, m, std::regex("\\s" + name + "=\"([^\"]*)\"")) ? webtest::unescaped(m[1].str()) : std::string();
    };
    ShownForm out{attr(form.substr(0, form.find('>')), "action"), {}};
    // `[\s\S]` is used because `.` does not match a line feed here, and text areas and lists may
    // span lines. The lazy `*?` stops at the first closing tag; a greedy match would run two text
    // areas into one.
    const std::regex input("<input([^>]*)>"), area("<textarea([^>]*)>([\\s\\S]*?)</textarea>"),
        list("<select([^>]*)>([\\s\\S]*?)</select>"), option("<option([^>]*)>");
    for (std::sregex_iterator it(form.begin(), form.end(), input), end; it != end; ++it) {
        const std::string tag = (*it)[1].str(), type = attr(tag, "type"), name = attr(tag, "name");
        // A control without a name is not submitted, and a button counts only when it is the one
        // pressed, so none of these belong to the fields.
        if (name.empty() || type == "submit" || type == "button" || type == "file") continue;
        // An unchecked box is absent from a submission rather than sent empty. `checked` may stand
        // without a value, which `attr` could not read, so the raw tag is searched.
        if ((type == "checkbox" || type == "radio") && tag.find(" checked") == std::string::npos) continue;
        out.fields.emplace_back(name, attr(tag, "value"));
    }
    for (std::sregex_iterator it(form.begin(), form.end(), area), end; it != end; ++it)
        out.fields.emplace_back(attr((*it)[1].str(), "name"), webtest::unescaped((*it)[2].str()));
    for (std::sregex_iterator it(form.begin(), form.end(), list), end; it != end; ++it) {
        const std::string options = (*it)[2].str();
        // The first option stands until one marked selected replaces it: for options a, b
        // (selected) and c, it is a, then b, and c leaves it at b. With none marked the first one
        // is sent, as a browser does for a drop-down list.
        std::string chosen;
        // `end` from the outer loop serves here too, since a default-constructed iterator equals
        // any finished one, whatever text it ran over.
        for (std::sregex_iterator o(options.begin(), options.end(), option); o != end; ++o)
            if (chosen.empty() || (*o)[1].str().find(" selected") != std::string::npos) chosen = attr((*o)[1].str(), "value");
        out.fields.emplace_back(attr((*it)[1].str(), "name"), chosen);
    }
    return out;
}

class WebWording : public WebRepo {
protected:
    // The pages address a team by its uuid while the fixture knows it by slug. The lookup is
    // dereferenced unchecked, so the team core must exist.
    static std::string core_uuid() { return world->run(models::team::find_by_slug(world->db(), "core"))->uuid.value.to_string(); }
};

// An excerpt is the body as written, on one line: its marks stay, each line feed is a space.
TEST_F(WebWording, ThreadListExcerptsAreTheirBodyOnOneLine) {
    // The body is then written straight into the row. In the SQL `E'...'` string each `\n` becomes
    // a real line feed, so a blank line between paragraphs is two line feeds and has to show as
    // two spaces.
    auto t = world->thread(*tools, *ann, "Marked up");
    world->exec(
        "update repo_thread set body = E'## Plan\\n\\n**Bold** and _soft_ with `code` and [a link](https://x.example).\\n\\n"
        "- one\\n- two\\n\\n```\\nfenced()\\n```' where id = " +
        std::to_string(t.id.value));
    auto b = as(nullptr);
    const std::string page = body(b, "/ann/tools/threads?status=");
    const std::string mark = "data-thread=\"" + std::to_string(t.number) + "\"";
    // This must stop the test when the row is missing: the `substr` on the next line would throw
    // if the mark were not found.
    ASSERT_TRUE(contains(page, mark)) << page.substr(0, 800);
    const std::string item = page.substr(page.find(mark), 1200);
    // The `>` before and `</p>` after pin the whole text of the element, so an excerpt cut short
    // or with anything added would fail too.
    EXPECT_TRUE(
        contains(item, ">## Plan  **Bold** and _soft_ with `code` and [a link](https://x.example).  - one - two  ``` fenced() ```</p>"))
        << item;
}

TEST_F(WebWording, CountsCarryTheirNounInTheRightNumber) {
    auto b = as(nullptr);
    struct Case {
        std::string target, present, absent;
    };
    // Zero takes the plural and one the singular. `absent` is the count of one with a plural noun,
    // which would slip through if only the right wording were looked for. The directory src/lib is
    // asked for twice because the files page and the branch page each show the counts.
    const std::vector<Case> cases = {
        {"/ann/tools/files?path=src%2Flib", "0 directories, 1 file, 0 others", "1 files"},
        {"/ann/tools/files?path=docs", "1 directory, 1 file, 0 others", "1 directories"},
        {"/ann/tools/branches/main/src/lib", "0 directories, 1 file, 0 others", "1 files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string page = body(b, c.target);
        EXPECT_TRUE(contains(page, c.present)) << page.substr(0, 1500);
        EXPECT_FALSE(contains(page, c.absent));
    }
    // The team core has one owner (olga) beside its member.
    auto owner = as(olga);
    const std::string team = body(owner, "/profile/teams/" + core_uuid());
    EXPECT_TRUE(contains(team, "2 (1 owner, 2 active)")) << team;
    // The staff page of the same team has to give the same counts in the same words.
    auto staff = as(boss);
    EXPECT_TRUE(contains(body(staff, "/staff/teams/" + core_uuid()), "2 (1 owner, 2 active)"));
}

TEST_F(WebWording, CountsOfPullsAndTheLandingTitleReadAsSentences) {
    auto b = as(ann);
    // The count expected below is exactly one, so the repository must have no other open pull when
    // this runs.
    auto pull = world->pull(*tools, *bob, {.source_ref = "feature/counted", .title = "Counted pull"});
    const std::string threads = body(b, "/ann/tools/threads");
    // The angle brackets make the count the whole text of its element, so "11 open pull" would not
    // pass.
    EXPECT_TRUE(contains(threads, ">1 open pull<")) << threads.substr(0, 2000);
    EXPECT_FALSE(contains(threads, "1 open pulls"));
    // Closed again once counted, so this test leaves no open pull of its own in the repository.
    world->exec("update repo_pull set status = 'closed' where id = " + std::to_string(pull.id.value));

    auto anonymous = as(nullptr);
    const std::string landing = body(anonymous, "/");
    // The landing page has the site's name alone as its title, while an inner page puts its own
    // title and a dot before it, as the last check shows.
    EXPECT_TRUE(contains(landing, "<title>Voskarn</title>")) << landing.substr(0, 400);
    EXPECT_TRUE(contains(body(b, "/ann/tools/threads/new"), " · Voskarn</title>"));
}

TEST_F(WebWording, BodyFieldsTakeNoMoreThanTheSiteKeeps) {
    auto b = as(ann);
    auto t = world->thread(*tools, *ann, "Bounded bodies");
    // The per-reply fields exist only once there is a reply; as the thread's first one it is
    // number 1, which the edit address and the ids below count on.
    world->reply(t, *ann, "a reply");
    const std::string thread = body(b, "/ann/tools/threads/" + std::to_string(t.number));
    const std::string edit = body(b, "/ann/tools/threads/" + std::to_string(t.number) + "/replies/1/edit");
    struct Case {
        std::string page, field;
    };
    // The pages are fetched once, before the loop. The thread page serves two cases because it
    // holds both the field for a new reply and the one tied to reply 1. Each string needs `id` and
    // `name` side by side in that order.
    const std::vector<Case> cases = {
        {body(b, "/ann/tools/threads/new"), "id=\"field-body\" name=\"body\""},
        {thread, "id=\"field-body\" name=\"body\""},
        {thread, "id=\"reply-body-1\" name=\"body\""},
        {edit, "id=\"reply-edit-body-1\" name=\"body\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        const auto at = c.page.find(c.field);
        ASSERT_NE(at, std::string::npos);
        // Cutting at the next `>` keeps the check to this field's own tag, so a limit on another
        // field cannot satisfy it. The attribute must come after the name, as the text before `at`
        // is left out.
        const std::string tag = c.page.substr(at, c.page.find('>', at) - at);
        EXPECT_TRUE(contains(tag, "maxlength=\"65536\"")) << tag;
    }
}

TEST_F(WebWording, APullsSentenceFollowsItsState) {
    auto pull = world->pull(*tools, *bob, {.source_ref = "feature/x", .title = "Wording pull"});
    const std::string path = "/ann/tools/pulls/" + std::to_string(pull.number);
    struct Case {
        std::string status, said, not_said;
    };
    // The rows change one and the same pull in turn. A pull that can still be merged is told in
    // the present tense, and one that is closed or merged in the past.
    const std::vector<Case> cases = {
        {"open", "bob</a> wants to merge", "asked to merge"},
        {"draft", "bob</a> wants to merge", "asked to merge"},
        {"closed", "bob</a> asked to merge", "wants to merge"},
        {"merged", "bob</a> asked to merge", "wants to merge"},
    };
    auto b = as(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string oid = rev("main");
        // Only the merged row fills the columns that record a merge. The tip of main serves as all
        // three commit ids, so no merge has to be made in the repository for the page to show the
        // state.
        const std::string merged = c.status != "merged"
                                       ? ""
                                       : ", merged_by_id = " + std::to_string(ann->id.value) + ", merged_at = now(), merge_commit_oid = '" +
                                             oid + "', source_oid_at_merge = '" + oid + "', target_oid_before_merge = '" + oid + "'";
        world->exec("update repo_pull set status = '" + c.status + "'" + merged + " where id = " + std::to_string(pull.id.value));
        const std::string page = body(b, path);
        EXPECT_TRUE(contains(page, c.said)) << page.substr(page.find("data-pull-status"), 400);
        EXPECT_FALSE(contains(page, c.not_said));
    }
}

TEST_F(WebWording, ARefusedNewRepositoryMarksTheFieldItIsAbout) {
    auto b = as(ann);
    const std::string form = body(b, "/profile/repos/new");
    EXPECT_TRUE(
        contains(form, "id=\"repo-name\" name=\"name\" type=\"text\" value=\"\" maxlength=\"200\" required data-slug-target=\"repo-slug\""))
        << "the new form fills the slug from the name";
    // The untouched form carries no mark, so a mark found in the answers below comes from the
    // refusal.
    EXPECT_FALSE(contains(form, "is-invalid"));
    struct Case {
        std::string name, slug, visibility, field, message;
    };
    // A blank name and a blank slug are refused in the same words, so only the marked field tells
    // those two rows apart. "x" is one character, below the least of two, and "tools" is a slug
    // the same person already uses.
    const std::vector<Case> cases = {
        {"Bad slug", "x", "public", "repo-slug", "Repo slugs must be 2-40 characters of letters, numbers, '_' or '-'."},
        {"Taken", "tools", "public", "repo-slug", "That slug is already in use."},
        {"", "blank-name", "public", "repo-name", "Repo name, slug, visibility, and default branch are required."},
        {"No slug", "", "public", "repo-slug", "Repo name, slug, visibility, and default branch are required."},
        {"Odd", "odd-vis", "secret", "repo-visibility", "Repo visibility must be public or private."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field + " " + c.message);
        // Each row is a complete form with a fresh token, wrong in one field only, so the refusal
        // can be about nothing else.
        auto r = b.post_form("/profile/repos/new", {{"name", c.name},
                                                    {"slug", c.slug},
                                                    {"description", ""},
                                                    {"about", ""},
                                                    {"visibility", c.visibility},
                                                    {"default_branch", "main"},
                                                    {"public_repo_pull_policy", "any"},
                                                    {"csrf_token", b.csrf_token("/profile/repos/new")}});
        // A refusal on this form is a normal page with status 200, unlike the form for a new
        // thread, which answers 400.
        EXPECT_EQ(r.status, 200);
        const std::string page = webtest::unescaped(r.body);
        EXPECT_TRUE(contains(page, "is-invalid\" id=\"" + c.field + "\"")) << page.substr(page.find("<form"), 1500);
        // The first and last occurrence are the same position only when there is a single one;
        // that there is one at all was checked just above.
        EXPECT_EQ(page.find("is-invalid"), page.rfind("is-invalid")) << "one field is marked";
        EXPECT_TRUE(contains(page, "aria-invalid=\"true\""));
        EXPECT_TRUE(contains(page, "<div class=\"invalid-feedback\" id=\"repo-field-error\">" + c.message + "</div>"));
        EXPECT_TRUE(contains(page, "value=\"" + c.name + "\"")) << "what was typed stays";
    }
}

// A team form sent with a blank name or slug keeps the one message above the form, and marks the blank
// field (or both), described by that message; a field that was filled is not marked.
TEST_F(WebWording, ABlankTeamFieldIsMarkedBesideTheMessage) {
    const std::string core = core_uuid();
    struct Form {
        // The token is read from `page` and the form is posted to `action`; `extra` holds what the
        // staff forms send besides the name and slug.
        const models::User* who;
        std::string page, action;
        std::vector<std::pair<std::string, std::string>> extra;
    };
    const std::vector<Form> forms = {
        {olga, "/profile/teams/new", "/profile/teams/new", {}},
        {olga, "/profile/teams/" + core, "/profile/teams/" + core, {}},
        {boss, "/staff/teams/new", "/staff/teams/new", {{"is_active", "true"}}},
        {boss, "/staff/teams/" + core, "/staff/teams/" + core, {{"is_active", "true"}}},
    };
    struct Blank {
        std::string name, slug;
    };
    // The opening tag of the input `id`.
    auto input = [](const std::string& page, const std::string& id) {
        // Going back from the id to the start of the tag brings in the attributes written before
        // the id, such as the class.
        const auto at = page.rfind("<input", page.find("id=\"" + id + "\""));
        return at == std::string::npos ? std::string() : page.substr(at, page.find('>', at) - at);
    };
    for (const auto& f : forms) {
        auto b = as(f.who);
        // The three rows blank the name, the slug, and both. The last uses a single space, so a
        // text of nothing but spaces has to count as blank.
        for (const auto& c : {Blank{"", "core"}, Blank{"Core", ""}, Blank{" ", " "}}) {
            SCOPED_TRACE(f.action + " name '" + c.name + "' slug '" + c.slug + "'");
            std::vector<std::pair<std::string, std::string>> fields{
                {"name", c.name}, {"slug", c.slug}, {"csrf_token", b.csrf_token(f.page)}};
            fields.insert(fields.end(), f.extra.begin(), f.extra.end());
            auto r = b.post_form(f.action, fields);
            EXPECT_EQ(r.status, 200);
            const std::string page = webtest::unescaped(r.body);
            EXPECT_TRUE(contains(page, "id=\"page-error\" data-page-error>Name and slug are required.</div>")) << page.substr(0, 2000);
            // `find_first_not_of` gives npos for "" and for " " alike, so `blank` is true for
            // both. For the row with name "" and slug "core" the name input must carry all three
            // marks and the slug input none, because each check compares for equality with
            // `blank`.
            for (const auto& [id, blank] : {std::pair{std::string("team-name"), c.name.find_first_not_of(' ') == std::string::npos},
                                            std::pair{std::string("team-slug"), c.slug.find_first_not_of(' ') == std::string::npos}}) {
                SCOPED_TRACE(id);
                const std::string tag = input(page, id);
                ASSERT_FALSE(tag.empty());
                EXPECT_EQ(contains(tag, "aria-invalid=\"true\""), blank) << tag;
                EXPECT_EQ(contains(tag, "is-invalid"), blank) << tag;
                // The message above the form has the id page-error; the input is tied to it by
                // holding that id in its own tag.
                EXPECT_EQ(contains(tag, "page-error"), blank) << tag;
            }
        }
    }
}

// A team repository's settings page names the team that owns it, for an owner and a member alike; a personal
// repository's names its person.
TEST_F(WebWording, ARepositorysSettingsPageNamesItsOwner) {
    pg::Executor db = world->db();
    const auto team = *world->run(models::team::find_by_slug(db, "core"));
    const auto api = *world->run(models::repo::find_by_team_slug(db, "core", "api"));
    const std::string page = "/profile/teams/" + team.uuid.to_string() + "/repos/" + api.uuid.to_string();
    // Both viewers get the same sentence with the same link, so it does not depend on being an
    // owner of the team.
    for (const models::User* who : {olga, mia}) {
        SCOPED_TRACE(who->username.value);
        auto b = as(who);
        EXPECT_TRUE(contains(body(b, page), "owned by the team <a href=\"/teams/core\" data-repo-team><bdi>" + team.name + "</bdi></a>"));
    }
    auto b = as(ann);
    // The person's name is plain text here, not a link, and `\s` allows for line breaks and
    // indentation around it in the page.
    EXPECT_TRUE(std::regex_search(body(b, "/profile/repos/" + tools->uuid.to_string()), std::regex("owned by\\s+Ann Owner\\s")));
}

// A text over its length is refused in the words of the form it was typed into: the field's label, never the
// name it is sent under ("body must be at most ..."). Each form is sent as the page shows it, with one field
// made too long.
TEST_F(WebWording, ATextOverItsLengthIsRefusedInTheFormsOwnWords) {
    auto t = world->thread(*tools, *ann, "Long words");
    world->reply(t, *ann, "a reply");
    auto p = world->pull(*tools, *bob, {.source_ref = "feature/x", .title = "Long pull"});
    const std::string thread = "/ann/tools/threads/" + std::to_string(t.number);
    const std::string pull = "/ann/tools/pulls/" + std::to_string(p.number);
    // Each text is one character over its limit: 65537 against 65536, 301 against 300, 201 against
    // 200 and 1001 against 1000. A limit set even one too high would let it pass.
    const std::string body_text(65537, 'b'), title_text(301, 't'), name_text(201, 'n'), line_text(1001, 'd');
    // 2 + 250 + 4 = 256 characters, two over the limit of 254, and still shaped like an address so
    // that the length is what is refused.
    const std::string email_text = "a@" + std::string(250, 'e') + ".com";
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const models::User* who;
        // `field` both finds the form on the page and names the text to make too long, except in
        // the merge row. `internal` is used only to explain a failure.
        std::string page, field, value, said, internal;
        std::string marked;  // the control the refusal is said beside ("" where it is said over the form only)
        Fields filled = {};  // the other fields a person fills in first
    };
    const std::vector<Case> cases = {
        {ann, "/ann/tools/threads/new", "title", title_text, "Title must be at most 300 characters.", "title must be", "field-title"},
        {ann, "/ann/tools/threads/new", "body", body_text, "Body must be at most 65536 characters.", "body must be", "field-body"},
        {ann, thread + "/edit", "title", title_text, "Title must be at most 300 characters.", "title must be", "field-title"},
        {ann, thread + "/edit", "body", body_text, "Body must be at most 65536 characters.", "body must be", "field-body"},
        {ann, thread, "body", body_text, "Reply must be at most 65536 characters.", "body must be", "field-body"},
        {ann, thread + "/replies/1/edit", "body", body_text, "Reply must be at most 65536 characters.", "body must be",
         "reply-edit-body-1"},
        {bob, "/ann/tools/pulls/create?source=a-b&target=main", "title", title_text, "Title must be at most 300 characters.",
         "title must be", "field-title"},
        {bob, "/ann/tools/pulls/create?source=a-b&target=main", "body", body_text, "Description must be at most 65536 characters.",
         "body must be", "field-body"},
        {bob, pull + "/edit", "title", title_text, "Title must be at most 300 characters.", "title must be", "field-title"},
        {bob, pull + "/edit", "body", body_text, "Description must be at most 65536 characters.", "body must be", "field-body"},
        {ann, pull, "expected_source_oid", "", "Merge commit message must be at most 65536 characters.", "message must be", ""},
        {boss, pull + "?tab=reviews&review_action=new", "body", body_text, "Review must be at most 65536 characters.", "body must be", ""},
        {bob, "/ann/tools/fork", "name", name_text, "Name must be at most 200 characters.", "name must be", "fork-name"},
        {ann, "/profile", "name", name_text, "Name must be at most 200 characters.", "name must be", "name"},
        {ann,
         "/profile/repos/new",
         "description",
         line_text,
         "Description must be at most 1000 characters.",
         "description must be",
         "repo-description",
         {{"name", "Long"}, {"slug", "long-words"}}},
        {ann, "/profile/tokens/new", "name", name_text, "Token name must be at most 200 characters.", "name must be", "token-name"},
        {boss,
         "/staff/users/new",
         "name",
         name_text,
         "Name must be at most 200 characters.",
         "name must be",
         "new-name",
         {{"username", "longname"}, {"email", "longname@example.com"}}},
        {boss, "/staff/invites/new", "email", email_text, "Email must be at most 254 characters.", "email must be", "email"},
        {boss,
         "/staff/rate-limits/new",
         "scope",
         std::string(201, 's'),
         "Scope must be at most 200 characters.",
         "scope must be",
         "rate-scope",
         {{"max_requests", "5"}, {"window_seconds", "60"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who->username.value + " " + c.page + " " + c.field);
        auto b = as(c.who);
        const std::string page = body(b, c.page);
        auto form = shown_form(page, c.field);
        // An empty action means the page has no form with the field, and there would be nothing to
        // send.
        ASSERT_FALSE(form.action.empty()) << page.substr(0, 600);
        // The merge form has its message field only when a merge commit is made; it is sent all the same.
        const std::string field = c.field == "expected_source_oid" ? "message" : c.field;
        // The merge row names expected_source_oid only to find its form. Its own value is unused,
        // and the long body goes into `message` instead.
        const std::string value = c.field == "expected_source_oid" ? body_text : c.value;
        // What the page shows for the field is dropped before the long text is appended, so the
        // name is sent once. It also has to come before the filling below, or a title under test
        // would be filled in as well.
        std::erase_if(form.fields, [&](const auto& f) { return f.first == field; });
        // A new form's title and other needed fields are filled, as a person would, so the refusal is the long
        // field's.
        Fields filled = c.filled;
        // Added for every row, yet harmless to forms without a title, because the loop fills only
        // names that the form has and that are empty. An edit form keeps the title it shows.
        filled.emplace_back("title", "A title");
        for (auto& [name, shown] : form.fields)
            for (const auto& [want, text] : filled)
                if (name == want && shown.empty()) shown = text;
        form.fields.emplace_back(field, value);
        auto r = b.post_form(form.action, form.fields);
        // A refusal left for the page the form returns to is read there.
        std::string answer = r.status == 303 ? body(b, r.header("location").value_or("")) : webtest::unescaped(r.body);
        EXPECT_TRUE(contains(answer, c.said)) << r.status << " " << answer.substr(0, 3000);
        // Counts the occurrences of a piece of text in the answer, moving one character on after
        // each find.
        auto times = [&](const std::string& part) {
            std::size_t n = 0;
            for (auto at = answer.find(part); at != std::string::npos; at = answer.find(part, at + 1)) ++n;
            return n;
        };
        // Each wanted sentence holds "must be at most" once, so equal counts mean that every such
        // phrase belongs to it, whether it is shown once or both over the form and beside the
        // field. An added "body must be at most 65536 characters." would make it two against one.
        EXPECT_EQ(times("must be at most"), times(c.said)) << "no other wording of the refusal, such as \"" << c.internal << "\"";
        // Beside the field it is about, where it stands, with what was typed kept.
        if (c.marked.empty()) continue;
        webtest::expect_field_marked(answer, c.marked, c.said);
        EXPECT_TRUE(contains(answer, value)) << "the typed text is kept";
    }
}

TEST_F(WebWording, TeamTabsShowOnlyThePagesTheViewerMayOpen) {
    const std::string team = "/profile/teams/" + core_uuid();
    const std::string timers = "href=\"" + team + "/timers\"";
    struct Case {
        const models::User* viewer;
        bool sees_timers;
    };
    for (const auto& c : std::vector<Case>{{olga, true}, {mia, false}}) {
        SCOPED_TRACE(c.viewer->username.value);
        auto b = as(c.viewer);
        // The page itself is asked first, so the expectation for the tab is tied to what the
        // server allows this viewer.
        EXPECT_EQ(b.get(team + "/timers").status, c.sees_timers ? 200 : 403) << "the tab is there exactly when its page opens";
        for (const std::string& page : {team, team + "/members", team + "/repos", team + "/repos/new", team + "/skills"}) {
            SCOPED_TRACE(page);
            const std::string html = body(b, page);
            // The members tab is expected for both viewers. It shows that the tabs were drawn at
            // all, without which a missing timers tab would prove nothing.
            EXPECT_TRUE(contains(html, "href=\"" + team + "/members\"")) << html.substr(0, 400);
            EXPECT_EQ(contains(html, timers), c.sees_timers);
        }
    }
}

TEST_F(WebWording, ABodyOverTheLimitIsTheLayouts413Page) {
    auto b = as(ann);
    const std::string token = b.csrf_token("/profile");
    // 1,048,586 bytes, ten over 1 MiB, in this one field, so the request is too large whatever the
    // other fields add.
    const std::string activity(1024 * 1024 + 10, 'a');
    auto r = b.post_form("/profile", {{"name", "Ann"}, {"email", "ann@example.com"}, {"activity", activity}, {"csrf_token", token}});
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(r.header("content-type").value_or("").starts_with("text/html")) << r.header("content-type").value_or("");
    EXPECT_TRUE(contains(r.body, "<title>Payload Too Large")) << r.body.substr(0, 400);
    EXPECT_TRUE(contains(r.body, "Failed to buffer the request body: length limit exceeded"));
    EXPECT_TRUE(contains(r.body, "href=\"/profile\"")) << "the navbar of the signed-in user";
    // An htmx request keeps the bare text; the REST face its own answer.
    auto htmx = b.post_form("/profile", {{"activity", activity}, {"csrf_token", token}}, {{"hx-request", "true"}});
    EXPECT_EQ(htmx.status, 413);
    EXPECT_EQ(htmx.body, "Failed to buffer the request body: length limit exceeded");
    // The text is not JSON although the header says so, yet 413 is expected: the size has to be
    // judged before the content is parsed.
    auto api = b.send("PUT", "/api/v1/users/ann/activity", activity,
                      {{"authorization", "Bearer " + world->token(*ann)}, {"content-type", "application/json"}});
    EXPECT_EQ(api.status, 413);
    EXPECT_FALSE(contains(api.body, "<html"));
}

TEST_F(WebWording, TitlesAndNamesAreBoundedAndLongTitlesFitTheirListLine) {
    auto b = as(ann);
    const auto threads_before = world->count("select count(*)::bigint as n from repo_thread");
    // Far over the 300 characters of a title but well below the size that the test above sees
    // refused with 413, so the answer comes from the title's own rule.
    const std::string huge(200'000, 't');
    auto r = b.post_form("/ann/tools/threads/new", {{"title", huge},
                                                    {"body", "Body"},
                                                    {"kind", "discussion"},
                                                    {"status", "open"},
                                                    {"priority", "now"},
                                                    {"size", "small"},
                                                    {"csrf_token", b.csrf_token("/ann/tools/threads/new")}});
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(contains(r.body, "Title must be at most 300 characters.")) << r.body.substr(0, 600);
    EXPECT_TRUE(contains(r.body, "id=\"field-title\"")) << "the form comes back";
    EXPECT_TRUE(contains(r.body, ">Body</textarea>")) << "with what was typed";
    // The same count as before shows that the refused form stored nothing.
    EXPECT_EQ(world->count("select count(*)::bigint as n from repo_thread"), threads_before);

    // Other forms name the field they refuse.
    auto team = b.post_form("/profile/teams/new",
                            {{"name", std::string(201, 'n')}, {"slug", "longname"}, {"csrf_token", b.csrf_token("/profile/teams/new")}});
    EXPECT_TRUE(contains(webtest::unescaped(team.body), "Name must be at most 200 characters.")) << team.body.substr(0, 800);
    EXPECT_EQ(world->count("select count(*)::bigint as n from team where slug = 'longname'"), 0);

    // The longest title takes one line of the list and keeps its whole text in its title.
    const std::string longest = "Long " + std::string(295, 'x');
    auto t = world->thread(*tools, *ann, longest);
    const std::string list = body(b, "/ann/tools/threads?status=");
    // The whole title stays in the page, and the `text-truncate` class leaves the shortening to
    // the browser, which is why the full text can be looked for in the attribute.
    EXPECT_TRUE(contains(list, "class=\"fw-semibold d-inline-block text-truncate mw-100\" href=\"/ann/tools/threads/" +
                                   std::to_string(t.number) + "\" title=\"" + longest + "\" data-list-title>"))
        << list.substr(list.find("thread-list"), 1200);
}

}  // namespace
