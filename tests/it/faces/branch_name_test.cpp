// The branch name rule on every face that names a branch to write: a repository's default branch made or
// changed over REST, MCP and the four web forms, and a branch pushed over Git. A refused name leaves the
// row, HEAD and the repository as they were; a long name within the rule is taken everywhere.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "base/base64.hpp"
#include "../mcp/more_fixture.hpp"
#include "vtest/git_cli.hpp"
#include "../web/page_fixture.hpp"

namespace {

using vtest::git_cli::quote;
using Fields = std::vector<std::pair<std::string, std::string>>;

// What a face answered: its status (MCP: 200 for a success, 400 for a tool error) and its words.
struct Said {
    int status = 0;
    std::string text;
    // Comparing both members lets one EXPECT_EQ check the status and the exact words together.
    bool operator==(const Said&) const = default;
};
// Found by argument-dependent lookup when an assertion prints a mismatch. The text is cut to 200
// characters so that a whole page does not flood the log.
std::ostream& operator<<(std::ostream& os, const Said& s) { return os << s.status << " " << s.text.substr(0, 200); }

// Four 50-byte components and a 51-byte one: 255 bytes, each component short enough to be a file.
std::string long_legal_name() {
    // The four loop rounds give 4 * (50 + 1) = 204 bytes with their slashes, and the last
    // component of 51 brings the name to 255. Tests below add one byte to this name or cut it at a
    // fixed offset, so changing these lengths changes what they check.
    std::string name;
    for (int i = 0; i < 4; ++i) name += std::string(50, static_cast<char>('a' + i)) + "/";
    return name + std::string(51, 'e');
}

// A named array with static storage is needed here, because a string literal cannot be passed
// directly as a template argument.
constexpr char kTag[] = "branchnames";
class BranchNameFaces : public webtest::PageSuite<kTag> {
protected:
    static void SetUpTestSuite() {
        // The server must be running before anything else here, since the next line asks it for
        // its repository directory.
        start({});
        // Repositories the world makes on disk then lie in the server's own directory, so the
        // tests can inspect the same files that the server changes.
        world->state().repos_dir = srv->repos_dir();
        // These copies are shared by all tests of the suite and are freed in TearDownTestSuite.
        // The order matters: the team needs ann as its owner, and the tokens need their users.
        ann = new models::User(world->user("bn_ann"));
        chief = new models::User(world->user("bn_chief", {.staff = true}));
        team = new models::Team(world->team("bn-team", {{*ann, models::TeamMemberRole::Owner}}));
        ann_token = world->token(*ann);
        chief_token = world->token(*chief);
    }
    static void TearDownTestSuite() {
        delete ann;
        delete chief;
        delete team;
        PageSuite::TearDownTestSuite();
    }

    // Repositories are spread over subdirectories named by the first three characters of the uuid:
    // one starting "abcd" lies under "abc/abcd...".
    static std::string dir_of(const std::string& uuid) { return srv->repos_dir() + "/" + uuid.substr(0, 3) + "/" + uuid; }
    // Gives the first line of HEAD without its newline, such as "ref: refs/heads/main". A file
    // that cannot be read gives an empty string, which fails the comparisons made with it.
    static std::string head_of(const std::string& dir) {
        std::ifstream in(dir + "/HEAD");
        std::string line;
        std::getline(in, line);
        return line;
    }
    // Reads the row straight from the database, so the check does not depend on how any face would
    // show it.
    static std::string stored_branch(const models::Repo& repo) {
        return apitest::sql(*srv, "select default_branch from repo where id = " + std::to_string(repo.id.value));
    }
    static void expect_fsck_clean(const std::string& dir) {
        // The output is searched as well as the exit status checked, so a complaint that git
        // prints while still exiting with 0 also fails the test.
        auto fsck = vtest::git_cli::run("git --git-dir=" + quote(dir) + " fsck --no-progress");
        EXPECT_EQ(fsck.status, 0) << fsck.out;
        EXPECT_EQ(fsck.out.find("invalid"), std::string::npos) << fsck.out;
        EXPECT_EQ(fsck.out.find("error"), std::string::npos) << fsck.out;
    }

    // The callers pass an empty token, because post_page overwrites the csrf_token field with the
    // one taken from the page it loads.
    static Fields repo_form(const std::string& token, const std::string& slug, const std::string& branch) {
        return {{"name", "Repo " + slug}, {"description", ""},        {"about", ""},        {"slug", slug},
                {"visibility", "public"}, {"default_branch", branch}, {"csrf_token", token}};
    }
    // A form posted by a browser signed in as `user`, with the token of the form's own page; a refusal is the
    // form shown again ("form: " and what it says beside the default branch) or an error page's detail.
    static Said post_page(const models::User& user, const std::string& page, Fields fields, const std::string& action = "") {
        auto b = as(user);
        // The page is fetched first, in the same browser session that posts, since the token has
        // to belong to that session. `fields` is a by-value copy, so overwriting its token leaves
        // the caller's list alone.
        auto token = webtest::Browser::form_value(b.get(page).body, "csrf_token");
        for (auto& [k, v] : fields)
            if (k == "csrf_token") v = token;
        // Without an `action`, the form is posted back to the address it was read from.
        auto r = b.post_form(action.empty() ? page : action, fields);
        // A redirect counts as accepted here, so the 303 that the web faces give on success
        // reaches the caller with no words.
        if (r.status < 400) return {r.status, ""};
        // Matches only when the default_branch input itself is marked invalid and the message
        // directly follows it. `[^>]*` keeps the match inside that one tag, so an error beside
        // another field is not mistaken for this one. Being static, the pattern is compiled once.
        static const std::regex beside(
            "name=\"default_branch\"[^>]*aria-invalid=\"true\"[^>]*>\\s*<div class=\"invalid-feedback\" id=\"repo-field-error\">([^<]*)<");
        std::smatch m;
        const std::string shown = webtest::unescaped(r.body);
        // The "form: " prefix keeps a message shown beside the field distinct from an error page
        // with the same words.
        if (std::regex_search(shown, m, beside)) return {r.status, "form: " + m[1].str()};
        return {r.status, webtest::error_detail(r.body)};
    }
    // A form that answers a refusal with its page again (200): the page and whether it names `refusal`.
    static Said refused_on_page(const models::User& user, const std::string& page, Fields fields, const std::string& action,
                                const std::string& refusal) {
        auto b = as(user);
        auto token = webtest::Browser::form_value(b.get(page).body, "csrf_token");
        for (auto& [k, v] : fields)
            if (k == "csrf_token") v = token;
        auto r = b.post_form(action, fields);
        // Since the status is 200 for a refusal too, the words decide. When the refusal is
        // missing, the start of the page is returned instead, so the caller's comparison fails and
        // shows what came back.
        const bool named = webtest::unescaped(r.body).find(refusal) != std::string::npos;
        return {r.status, named ? refusal : webtest::unescaped(r.body).substr(0, 300)};
    }
    static Said rest(const std::string& method, const std::string& path, const std::string& token, const boost::json::object& body) {
        auto r = apitest::call(*srv, method, path, token, boost::json::serialize(body));
        // The body of a success is dropped, so an accepted call compares equal to its status with
        // an empty text.
        return {r.status, r.status >= 400 ? apitest::error_of(r) : ""};
    }
    static Said mcp_update(const std::string& repo, const std::string& branch) {
        boost::json::object args{{"repo", repo}, {"default_branch", branch}};
        // Acts with ann's token, so `repo` must be one she may change.
        auto a = mcpmore::call_tool(*srv, "update_repo", boost::json::serialize(args), ann_token);
        return {a.error ? 400 : 200, a.error ? a.text : ""};
    }

    // Every face that stores a default branch, each acting on `branch` for repository `target` (one that
    // exists, or a new one under `fresh` as its slug).
    struct Face {
        std::string what;
        // Each face uses only one of the two: those that create take `fresh` as the new slug and
        // ignore `target`, and those that update do the reverse.
        std::function<Said(const models::Repo& target, const std::string& fresh, const std::string& branch)> act;
        // What `act` must return, word for word, for a name outside the rule.
        Said refusal;
        // The status of a success, which differs by face: 201 for a REST creation, 200 for a REST
        // or MCP update, 303 for a web form.
        int accepted;
    };
    // The lambdas capture nothing and read the suite's static users, team and token when called,
    // so they may only run after SetUpTestSuite. A new face added to this list is covered by both
    // the refusal test and the long name test.
    static std::vector<Face> faces() {
        const Said rest_refusal{400, "400 default_branch: Default branch is not a valid Git branch name."};
        const Said page_refusal{400, "form: default branch is not a valid Git branch name"};
        return {
            {"REST create",
             [](const models::Repo&, const std::string& fresh, const std::string& branch) {
                 return rest("POST", "/api/v1/users/bn_ann/repos", ann_token,
                             {{"name", "n"}, {"slug", fresh}, {"visibility", "public"}, {"default_branch", branch}});
             },
             rest_refusal, 201},
            {"REST update",
             [](const models::Repo& target, const std::string&, const std::string& branch) {
                 return rest("PUT", "/api/v1/users/bn_ann/repos/" + target.slug, ann_token, {{"default_branch", branch}});
             },
             rest_refusal, 200},
            {"MCP update_repo",
             [](const models::Repo& target, const std::string&, const std::string& branch) {
                 return mcp_update("bn_ann/" + target.slug, branch);
             },
             {400, "Default branch is not a valid Git branch name."},
             200},
            {"web new personal repository",
             [](const models::Repo&, const std::string& fresh, const std::string& branch) {
                 return post_page(*ann, "/profile/repos/new", repo_form("", fresh, branch));
             },
             page_refusal, 303},
            {"web new team repository",
             [](const models::Repo&, const std::string& fresh, const std::string& branch) {
                 return post_page(*ann, "/profile/teams/" + team->uuid.value.to_string() + "/repos/new", repo_form("", fresh, branch));
             },
             page_refusal, 303},
            {"web repository settings",
             [](const models::Repo& target, const std::string&, const std::string& branch) {
                 // The target's own slug is sent back unchanged, so the default branch is the
                 // setting under test.
                 return post_page(*ann, "/profile/repos/" + target.uuid.to_string(), repo_form("", target.slug, branch));
             },
             page_refusal, 303},
            {"staff repository settings",
             [](const models::Repo& target, const std::string&, const std::string& branch) {
                 auto fields = repo_form("", target.slug, branch);
                 // The staff form takes this field on top of those that the owner's form has.
                 fields.emplace_back("max_disk_bytes", "1 GB");
                 return post_page(*chief, "/staff/repos/" + target.uuid.to_string(), fields);
             },
             page_refusal, 303},
            {"staff new team repository",
             [](const models::Repo&, const std::string& fresh, const std::string& branch) {
                 return post_page(*chief, "/staff/teams/" + team->uuid.value.to_string() + "/repos/new", repo_form("", fresh, branch));
             },
             page_refusal, 303},
        };
    }

    static inline models::User* ann = nullptr;
    static inline models::User* chief = nullptr;
    static inline models::Team* team = nullptr;
    static inline std::string ann_token, chief_token;
};

TEST_F(BranchNameFaces, EveryFaceRefusesABadNameAndLeavesTheRepositoryWhole) {
    auto target = world->repo(*ann, "bn-target", {.on_disk = true});
    // Counted after the target is made, so the number should stand still through every refused
    // attempt.
    const auto repos_before = count("repo");
    const std::pair<std::string, std::string> bad[] = {
        {"300 characters", std::string(300, 'a')},
        {"a leading dash", "-x"},
        {"two dots", "a..b"},
        {"a .lock end", "x.lock"},
    };
    for (const auto& face : faces()) {
        for (const auto& [what, name] : bad) {
            SCOPED_TRACE(face.what + ", " + what);
            // With eight faces and four names this runs 32 times. The slug "bn-fresh" can be
            // reused because no attempt should create a repository; if one did, the count below
            // would show it.
            EXPECT_EQ(face.act(target, "bn-fresh", name), face.refusal);
        }
    }
    // Half a million characters over MCP: refused as any other bad name.
    EXPECT_EQ(mcp_update("bn_ann/bn-target", std::string(500000, 'b')), (Said{400, "Default branch is not a valid Git branch name."}));

    EXPECT_EQ(count("repo"), repos_before) << "no face made a repository";
    EXPECT_EQ(stored_branch(target), "main");
    // The row and HEAD are checked separately, because a face could refuse after changing just one
    // of them.
    EXPECT_EQ(head_of(world->repo_dir(target)), "ref: refs/heads/main");
    expect_fsck_clean(world->repo_dir(target));
    vtest::TempDir tmp;
    // A clone shows that the repository can still be read through its HEAD, beyond having files
    // that look right.
    vtest::git_cli::sh("git clone -q " + quote(world->repo_dir(target)) + " " + quote(tmp / "c"));
    EXPECT_EQ(vtest::git_cli::sh("cat " + quote(tmp / "c/README.md")), "hello\n");
}

TEST_F(BranchNameFaces, EveryFaceTakesALongNameWithinTheRule) {
    const std::string name = long_legal_name();
    ASSERT_EQ(name.size(), 255u);
    int n = 0;
    for (const auto& face : faces()) {
        SCOPED_TRACE(face.what);
        // Each face gets its own pair of slugs: the first has "bn-long-1" to create and
        // "bn-long-1-t" to update, so no face meets the rows of an earlier one.
        const std::string slug = "bn-long-" + std::to_string(++n);
        auto target = world->repo(*ann, slug + "-t", {.on_disk = true});
        auto said = face.act(target, slug, name);
        // An ASSERT, since the lookups below make no sense if the face refused the name.
        ASSERT_EQ(said.status, face.accepted) << said;
        // The repository the face acted on: the one it made, or the one it changed.
        auto uuid = apitest::sql(
            *srv, "select uuid from repo where slug in ('" + slug + "', '" + slug + "-t') and default_branch = '" + name + "'");
        ASSERT_FALSE(uuid.empty());
        EXPECT_EQ(head_of(dir_of(uuid)), "ref: refs/heads/" + name);
        expect_fsck_clean(dir_of(uuid));
    }

    // The branch itself can be pushed, and a clone checks it out as HEAD.
    auto target = world->repo(*ann, "bn-long-push", {.on_disk = true});
    // HEAD now names a branch that has no commit yet.
    ASSERT_EQ(mcp_update("bn_ann/bn-long-push", name), (Said{200, ""}));
    const std::string dir = world->repo_dir(target);
    vtest::TempDir tmp;
    // The clone has nothing to check out for that HEAD, so the working branch is started
    // explicitly from origin/main.
    vtest::git_cli::sh("git clone -q " + quote(dir) + " " + quote(tmp / "w") + " 2>&1 && cd " + quote(tmp / "w") +
                       " && git checkout -q -b " + quote(name) + " origin/main");
    // The token travels as the password of HTTP basic authentication, so the push and the second
    // clone pass through the server and not through the directory on disk.
    auto url = "http://x:" + ann_token + "@127.0.0.1:" + std::to_string(srv->port()) + "/bn_ann/bn-long-push.git";
    vtest::git_cli::sh("cd " + quote(tmp / "w") + " && git push -q " + quote(url) + " " + quote(name));
    vtest::git_cli::sh("git clone -q " + quote(url) + " " + quote(tmp / "c"));
    // After the push HEAD resolves to a commit, so a fresh clone lands on the long branch by
    // itself.
    EXPECT_EQ(vtest::git_cli::sh("git -C " + quote(tmp / "c") + " symbolic-ref HEAD"), "refs/heads/" + name + "\n");
    EXPECT_EQ(vtest::git_cli::sh("cat " + quote(tmp / "c/README.md")), "hello\n");
}

TEST_F(BranchNameFaces, APushNamesNoBranchOutsideTheRule) {
    auto target = world->repo(*ann, "bn-push", {.on_disk = true});
    const std::string url = "http://x:" + ann_token + "@127.0.0.1:" + std::to_string(srv->port()) + "/bn_ann/bn-push.git";
    vtest::TempDir tmp;
    vtest::git_cli::sh("git clone -q " + quote(url) + " " + quote(tmp / "w"));
    const std::string work = "cd " + quote(tmp / "w") + " && ";
    // One byte over the 255 accepted above. The longest component is 52 bytes, so the length of
    // the whole name is the reason for refusal, not the file system.
    const std::string too_long = long_legal_name() + "f";  // 256 bytes in components git can store
    for (const std::string& name : {std::string("-x"), too_long}) {
        SCOPED_TRACE(name.substr(0, 20));
        // The full "HEAD:refs/heads/-x" form keeps git from reading "-x" as an option, so the name
        // reaches the server and is refused there.
        auto push = vtest::git_cli::run(work + "git push --porcelain " + quote(url) + " " + quote("HEAD:refs/heads/" + name));
        EXPECT_NE(push.status, 0) << push.out;
        EXPECT_NE(push.out.find("invalid ref name"), std::string::npos) << push.out;
    }
    // Listing the refs on disk proves that nothing was written, which the client's failure alone
    // would not.
    auto refs = vtest::git_cli::sh("git --git-dir=" + quote(world->repo_dir(target)) + " for-each-ref --format='%(refname)' refs/heads");
    EXPECT_EQ(refs, "refs/heads/main\n");
    expect_fsck_clean(world->repo_dir(target));
    // A name within the rule still lands.
    vtest::git_cli::sh(work + "git push -q " + quote(url) + " HEAD:refs/heads/feature/ok");
}

// A pull names two branches that a merge may write: each face refuses a name outside the rule even when a
// ref of that name exists on disk (made by hand), and no merge writes such a branch.
TEST_F(BranchNameFaces, EveryPullFaceRefusesARefOutsideTheRuleThatExistsOnDisk) {
    auto target = world->repo(*ann, "bn-pulls", {.on_disk = true});
    const std::string dir = world->repo_dir(target);
    // Gives the repository a second, valid branch, to fill whichever side of a pull is not under
    // test.
    world->commit(target, "feature", "f.txt", "f\n", "main");
    // The first 247 bytes are the four components with their slashes (204) and 43 of the 'e's. A
    // slash and 15 more bytes make 263, with no component over 50, so git can store the ref as a
    // file.
    const std::string long_name = long_legal_name().substr(0, 247) + "/" + std::string(15, 'z');  // 263 bytes
    ASSERT_EQ(long_name.size(), 263u);
    const std::vector<std::pair<std::string, std::string>> bad = {{"a leading dash", "-dash"}, {"263 bytes", long_name}, {"@", "@"}};
    // update-ref writes the refs directly, past the server's rule. As the branches exist, a
    // refusal below can only be about the name and not about a missing branch.
    for (const auto& [what, name] : bad)
        vtest::git_cli::sh("git --git-dir=" + quote(dir) + " update-ref " + quote("refs/heads/" + name) + " main");
    // A valid pull from "feature" to "main", which the update faces try to change and which must
    // come through untouched.
    auto existing = world->pull(target, *ann, {.source_ref = "feature"});
    const std::string api = "/api/v1/users/bn_ann/repos/bn-pulls/pulls";
    auto mcp = [](const std::string& tool, boost::json::object args) {
        // Added here so that each call lists only the arguments it tests.
        args["repo"] = "bn_ann/bn-pulls";
        auto a = mcpmore::call_tool(*srv, tool, boost::json::serialize(args), ann_token);
        return Said{a.error ? 400 : 200, a.error ? a.text : ""};
    };
    const std::string source_refused = "Source branch is not a valid Git branch name.";
    const std::string target_refused = "Target branch is not a valid Git branch name.";
    auto web_create = [](const std::string& source, const std::string& target_ref, const std::string& refusal) {
        // The empty csrf_token is filled in by refused_on_page from the page it loads first.
        return refused_on_page(
            *ann, "/bn_ann/bn-pulls/pulls/create",
            {{"source_repo", "bn_ann/bn-pulls"}, {"source_ref", source}, {"target_ref", target_ref}, {"title", "t"}, {"csrf_token", ""}},
            "/bn_ann/bn-pulls/pulls/create", refusal);
    };
    // Includes the existing pull, so any rise means that a refused creation still left a row.
    const auto pulls_before = count("repo_pull");
    for (const auto& [what, name] : bad) {
        SCOPED_TRACE(what);
        // Source, then target, on every face that creates a pull or changes its refs.
        EXPECT_EQ(rest("POST", api, ann_token,
                       {{"source_repo", "bn_ann/bn-pulls"}, {"source_ref", name}, {"target_ref", "main"}, {"title", "t"}}),
                  (Said{400, "400 source_ref: Source branch is not a valid Git branch name."}));
        EXPECT_EQ(rest("POST", api, ann_token,
                       {{"source_repo", "bn_ann/bn-pulls"}, {"source_ref", "feature"}, {"target_ref", name}, {"title", "t"}}),
                  (Said{400, "400 target_ref: Target branch is not a valid Git branch name."}));
        // An update sends just the changed ref, so the rule has to hold for a partial body too.
        EXPECT_EQ(rest("PUT", api + "/" + std::to_string(existing.number), ann_token, {{"source_ref", name}}),
                  (Said{400, "400 source_ref: Source branch is not a valid Git branch name."}));
        EXPECT_EQ(rest("PUT", api + "/" + std::to_string(existing.number), ann_token, {{"target_ref", name}}),
                  (Said{400, "400 target_ref: Target branch is not a valid Git branch name."}));
        EXPECT_EQ(mcp("create_pull", {{"source_ref", name}, {"title", "t"}}), (Said{400, "Source branch is not a valid Git branch name."}));
        EXPECT_EQ(mcp("create_pull", {{"source_ref", "feature"}, {"target_ref", name}, {"title", "t"}}),
                  (Said{400, "Target branch is not a valid Git branch name."}));
        EXPECT_EQ(mcp("update_pull", {{"pull_number", existing.number}, {"source_ref", name}}),
                  (Said{400, "Source branch is not a valid Git branch name."}));
        EXPECT_EQ(mcp("update_pull", {{"pull_number", existing.number}, {"target_ref", name}}),
                  (Said{400, "Target branch is not a valid Git branch name."}));
        EXPECT_EQ(web_create(name, "main", source_refused), (Said{200, source_refused}));
        EXPECT_EQ(web_create("feature", name, target_refused), (Said{200, target_refused}));
        const std::string at = "/bn_ann/bn-pulls/pulls/" + std::to_string(existing.number);
        // The edit page is read at one address and posted to another, so both are passed on. Both
        // refs are always sent, the good one with the value it already has.
        auto edit = [&](const std::string& source, const std::string& target_ref, const std::string& refusal) {
            return refused_on_page(
                *ann, at + "/edit",
                {{"source_ref", source}, {"target_ref", target_ref}, {"title", "t"}, {"status", "open"}, {"csrf_token", ""}},
                at + "/update", refusal);
        };
        EXPECT_EQ(edit(name, "main", source_refused), (Said{200, source_refused}));
        EXPECT_EQ(edit("feature", name, target_refused), (Said{200, target_refused}));
    }
    EXPECT_EQ(count("repo_pull"), pulls_before) << "no face made a pull";
    // The stored refs are read back after all the updates, to catch a face that refused in words
    // but saved the change.
    EXPECT_EQ(apitest::sql(*srv, "select source_ref || ' ' || target_ref from repo_pull where id = " + std::to_string(existing.id.value)),
              "feature main");
}

// A pull stored with such a target before the rule is not merged into it: the branch does not move.
TEST_F(BranchNameFaces, AMergeWritesNoBranchOutsideTheRule) {
    auto target = world->repo(*ann, "bn-merge", {.on_disk = true});
    const std::string dir = world->repo_dir(target);
    world->commit(target, "feature", "f.txt", "f\n", "main");
    // Starts at main, which lacks the commit on "feature", so a merge that went through would have
    // to move this ref.
    vtest::git_cli::sh("git --git-dir=" + quote(dir) + " update-ref refs/heads/-dash main");
    // The world stores the pull without going through the faces tested above, which would refuse
    // this target.
    auto stored = world->pull(target, *ann, {.source_ref = "feature", .target_ref = "-dash"});
    const std::string before = vtest::git_cli::rev(dir, "refs/heads/-dash");
    // The name is well formed enough for git and the ref exists, so the merge has to apply the
    // rule itself instead of relying on the checks made when a pull is created.
    EXPECT_EQ(rest("POST", "/api/v1/users/bn_ann/repos/bn-merge/pulls/" + std::to_string(stored.number) + "/merge", ann_token, {}),
              (Said{400, "400 repo_pull_merge_invalid_target_ref: Target ref is not a valid branch reference."}));
    // The commit is compared as well, since an error answer does not prove that the ref stayed
    // put.
    EXPECT_EQ(vtest::git_cli::rev(dir, "refs/heads/-dash"), before);
}

// A command line whose ref name holds a space is the client's fault, refused as such.
TEST_F(BranchNameFaces, AReceivePackCommandWithASpaceInItsNameIsTheClientsFault) {
    world->repo(*ann, "bn-space", {.on_disk = true});
    // In the Git protocol an all-zero old id asks for a ref to be created.
    const std::string zero(40, '0');
    // The NUL parts the command from the capabilities. It is appended as a one-character string
    // because a literal holding it would be cut off there when converted to std::string.
    const std::string line = zero + " " + std::string(40, 'a') + " refs/heads/a b" + std::string(1, '\0') + "report-status\n";
    char len[5];
    // A packet's length is four hex digits and counts those digits too: the line is 111 bytes, so
    // 115 is written as "0073". The buffer holds the four digits and the terminator.
    std::snprintf(len, sizeof len, "%04zx", line.size() + 4);
    vtest::HttpRequest req;
    req.method = "POST";
    req.target = "/bn_ann/bn-space.git/git-receive-pack";
    req.headers = {{"authorization", "Basic " + base::base64::encode("x:" + ann_token)},
                   {"content-type", "application/x-git-receive-pack-request"}};
    // "0000" is the flush packet that ends the command list. No pack follows, so the answer has to
    // come from reading the command.
    req.body = std::string(len) + line + "0000";
    // The request is built by hand because the git client would itself reject a ref name with a
    // space and never send it.
    auto r = srv->request(req);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("malformed command"), std::string::npos) << r.body;
}

}  // namespace
