// The reading collaboration tools over HTTP through the MCP endpoint: who may read what (repositories and
// private pulls), the refusals of paths and arguments, pull diffs with paging and filters, diffs between
// revisions, files and rules at a revision, branch protection, the caller's own review and a pull's context.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "db/branch_protection.hpp"
#include "collab_fixture.hpp"

namespace {

using collabtest::Answer;

// Drives the reading tools against one server and one world built once for the suite, and compares
// the answer texts and JSON with literal expectations. A test names a user, `call()` turns that
// name into a token, and the inherited `tool()` posts the request and unpacks the answer. The
// tests share `ann/code`, its pulls 1 and 2 and the token map. A test that alters `ann/code` or
// renames a table puts it back before the next one runs; the others mostly make users and
// repositories of their own under fresh names.
class McpCollabRead : public collabtest::CollabWorld {
protected:
    // `start()` has to come first, because `world` and `srv` are null until then and repositories
    // are laid out under the server's own directory. The names, pull numbers and file contents
    // made here are repeated as literals in the tests, so a change here changes their expected
    // texts.
    static void SetUpTestSuite() {
        start("mcpread");
        auto ann = world->user("ann");
        auto bob = world->user("bob");
        auto cat = world->user("cat");
        auto root = world->user("sue", {.staff = true});
        // Keyed by username, not by variable name: the staff user held in `root` is looked up as
        // "sue".
        for (const auto& u : {ann, bob, cat, root}) tokens[u.username.value] = world->token(u);
        auto crew = world->team("crew");
        world->member(crew, cat);

        // Kept on the heap through a static pointer because later tests ask for its directory and
        // revisions long after this function has returned.
        code = new models::Repo(repo(ann, "code"));
        commit(*code, "main", "CONTRIBUTING.md", "Be kind.\n");
        commit(*code, "main", "src/a.txt", "one\ntwo\nthree\n");
        // The last argument makes `topic` start from `main`; the two commits after it go on top.
        // Against `main`, `topic` then differs in three files: `src/a.txt` with two lines added
        // and one removed, and two new files of one line each. That gives the 4 insertions and 1
        // deletion the diff tests expect.
        commit(*code, "topic", "src/a.txt", "one\n2\nthree\nfour\n", "main");
        commit(*code, "topic", "docs/guide.md", "# Guide\n");
        // Shares the letters of `src` without lying in that directory, so a path filter of "src"
        // that compared bare prefixes would return two files instead of one.
        commit(*code, "topic", "srcx/b.txt", "b\n");
        // A lightweight and an annotated tag on topic: each names topic's commit.
        const std::string git = "git --git-dir=" + vtest::git_cli::quote(world->repo_dir(*code)) + " ";
        vtest::git_cli::sh(git + "tag light topic");
        vtest::git_cli::sh(git + "tag -a v1 -m release topic");
        // Pulls are numbered per repository, and the tests name these two as 1 and 2. Pull 2 runs
        // the other way, from `main` into `topic`.
        world->pull(*code, ann, {.source_ref = "topic"});  // 1
        world->pull(
            *code, bob,
            {.source_ref = "main", .target_ref = "topic", .visibility = models::RepoPullVisibility::Private});  // 2, bob's private pull

        // This repository and the next two each get a `topic` branch with `x.txt`, one pull and
        // one thread, so the same arguments (pull 1, thread 1, `x.txt` at `topic`) fit all three
        // and only the caller's access decides the answer.
        auto hidden = repo(ann, "hidden", {.visibility = models::RepoVisibility::Private});
        commit(hidden, "topic", "x.txt", "x\n", "main");
        world->pull(hidden, ann, {.source_ref = "topic"});
        world->thread(hidden, ann);

        // Created by ann but owned by the team, of which cat is a member and ann is not; this
        // separates the creator's rights from the team's.
        auto vault = repo(ann, "vault", {.team = crew.id, .visibility = models::RepoVisibility::Private});
        commit(vault, "topic", "x.txt", "x\n", "main");
        world->pull(vault, cat, {.source_ref = "topic"});
        world->thread(vault, cat);

        auto gone = repo(ann, "gone");
        commit(gone, "topic", "x.txt", "x\n", "main");
        world->pull(gone, ann, {.source_ref = "topic"});
        world->thread(gone, ann);
        // Set last, once the branch, the pull and the thread exist. The repository was made
        // without a private visibility, so it is the deleted state that shuts bob out.
        world->alter_repo(gone, "status = 'deleted'");
    }
    // The suite owns `code` and frees it here. `stop()` then ends the server before the world
    // whose database it is using.
    static void TearDownTestSuite() {
        delete code;
        code = nullptr;
        stop();
    }
    // `at` throws for a name without a token, so a user made inside a test must be put into
    // `tokens` first or be called through `tool()` with the token itself. Empty `args` sends no
    // "arguments" member at all, which differs from sending `{}`.
    static Answer call(const std::string& name, const std::string& args, const std::string& who) {
        return tool(name, args, tokens.at(who));
    }
    static inline std::map<std::string, std::string> tokens;
    static inline models::Repo* code = nullptr;
};

// Every tool that reads a repository refuses a caller who may not read it with the text of a missing one.
TEST_F(McpCollabRead, PrivateRepositoriesAreReadOnlyByThoseWhoMayReadThem) {
    // The "@" stands for the repository path and is replaced for each case, so each of the nine
    // tools is asked about each of the ten pairs of repository and caller.
    const std::vector<std::pair<std::string, std::string>> tools = {
        {"get_pull_context", R"({"repo":"@","pull_number":1})"},
        {"get_pull_protection", R"({"repo":"@","pull_number":1})"},
        {"get_my_pull_review", R"({"repo":"@","pull_number":1})"},
        {"get_pull_diff", R"({"repo":"@","pull_number":1})"},
        {"get_pull_files", R"({"repo":"@","pull_number":1})"},
        {"get_repo_rules", R"({"repo":"@"})"},
        {"get_file_at_ref", R"({"repo":"@","path":"x.txt","ref":"topic"})"},
        {"get_diff", R"({"repo":"@","source_ref":"topic","target_ref":"main"})"},
        {"get_thread_context", R"({"repo":"@","thread_number":1})"},
    };
    struct Case {
        std::string repo, caller, expected;
    };
    const std::vector<Case> cases = {
        {"ann/hidden", "ann", "ok"},
        {"ann/hidden", "sue", "ok"},
        {"ann/hidden", "bob", "Repo not found."},
        {"ann/hidden", "cat", "Repo not found."},
        {"teams/crew/vault", "cat", "ok"},
        {"teams/crew/vault", "sue", "ok"},
        // Creating a team repository gives no right of its own.
        {"teams/crew/vault", "ann", "Repo not found."},
        {"teams/crew/vault", "bob", "Repo not found."},
        // A deleted repository stays visible only to those who may manage it.
        {"ann/gone", "bob", "Repo not found."},
        {"ann/gone", "sue", "ok"},
    };
    for (const auto& [name, args_template] : tools) {
        for (const auto& c : cases) {
            // A copy, since the template is used again for the next case. Each template must hold
            // an "@": without one `find` gives `npos` and `replace` throws.
            std::string args = args_template;
            args.replace(args.find('@'), 1, c.repo);
            EXPECT_EQ(outcome(call(name, args, c.caller)), c.expected) << name << " " << c.repo << " as " << c.caller;
        }
    }
}

// A repository whose bare directory is not there: every tool that reads its Git data says it could not open
// it, after the caller's access was judged.
TEST_F(McpCollabRead, ARepositoryWithoutItsDirectorySaysSo) {
    auto dara = world->user("dara");
    // Goes to the world directly instead of through the fixture's `repo()`, which forces
    // `on_disk`. The row exists but no bare directory does, and bob may read the repository, so
    // the refusal comes from opening it and not from access.
    auto bare_gone = world->repo(dara, "bare-gone");
    world->pull(bare_gone, dara, {.source_ref = "topic"});
    const std::vector<std::pair<std::string, std::string>> tools = {
        {"get_pull_diff", R"({"repo":"dara/bare-gone","pull_number":1})"},
        {"get_pull_files", R"({"repo":"dara/bare-gone","pull_number":1})"},
        {"get_repo_rules", R"({"repo":"dara/bare-gone"})"},
        {"get_file_at_ref", R"({"repo":"dara/bare-gone","path":"x.txt","ref":"main"})"},
        {"get_diff", R"({"repo":"dara/bare-gone","source_ref":"topic","target_ref":"main"})"},
    };
    for (const auto& [name, args] : tools) EXPECT_EQ(outcome(call(name, args, "bob")), "Could not open repository.") << name;
}

// A comparison whose sides cannot be loaded: a tree the store no longer holds, or a revision that names no
// commit, is said by which side it is on.
TEST_F(McpCollabRead, AComparisonOfDamagedObjectsSaysWhichCouldNotBeLoaded) {
    auto evan = world->user("evan");
    auto torn = repo(evan, "torn");
    commit(torn, "topic", "only-on-topic.txt", "t\n", "main");
    const std::string git = "git --git-dir=" + vtest::git_cli::quote(world->repo_dir(torn)) + " ";
    // Runs git in the damaged repository and strips the trailing newline, so the printed id can be
    // used inside a path or another command.
    auto line = [&](const std::string& args) {
        std::string out = vtest::git_cli::sh(git + args);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    // Git stores a loose object under its id split in two: the first 2 hex digits name the
    // directory and the other 38 the file. An id starting with `ab12` lies in `objects/ab/12...`.
    const std::string tree = line("rev-parse topic^{tree}");
    const std::filesystem::path loose = world->repo_dir(torn) + "/objects/" + tree.substr(0, 2) + "/" + tree.substr(2);
    // The tree must still be a loose file. Had it been packed, removing this path would damage
    // nothing and the cases below would see a healthy repository.
    ASSERT_TRUE(std::filesystem::exists(loose)) << loose;
    std::filesystem::remove(loose);
    // A tag naming a blob: a revision that resolves, to no commit.
    vtest::git_cli::sh(git + "tag blobby " + line("rev-parse main:README.md"));
    struct Case {
        std::string source, target, expected;
    };
    // The commit of `topic` is intact and only its root tree is gone, so loading gets past the
    // commit and stops at the tree. `blobby` resolves but stops one step earlier. Each damaged
    // name is tried on both sides, to show that the message follows the side and not the kind of
    // damage.
    const std::vector<Case> cases = {
        {"topic", "main", "Source tree could not be loaded."},
        {"main", "topic", "Target tree could not be loaded."},
        {"blobby", "main", "Source commit could not be loaded."},
        {"main", "blobby", "Target commit could not be loaded."},
        // Both names are resolved before either commit is loaded.
        {"blobby", "nope", "Target ref 'nope' could not be resolved."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            outcome(call("get_diff", R"({"repo":"evan/torn","source_ref":")" + c.source + R"(","target_ref":")" + c.target + "\"}", "bob")),
            c.expected)
            << c.source << " " << c.target;
}

TEST_F(McpCollabRead, PrivatePullIsSeenByItsAuthorAndMaintainersOnly) {
    struct Case {
        std::string caller, expected;
    };
    // cat may read `ann/code`, so the refusal speaks of the pull ("Not found.") and not of the
    // repository.
    const std::vector<Case> cases = {{"bob", "ok"}, {"ann", "ok"}, {"sue", "ok"}, {"cat", "Not found."}};
    for (const char* name : {"get_pull_context", "get_pull_protection", "get_my_pull_review", "get_pull_diff", "get_pull_files"})
        for (const auto& c : cases)
            EXPECT_EQ(outcome(call(name, R"({"repo":"ann/code","pull_number":2})", c.caller)), c.expected) << name << " as " << c.caller;

    // In an archived repository nobody writes, so its owner and staff see their own private pulls only; the
    // author still sees theirs. A deleted or inactive repository is read only by its owner and staff, who see
    // its public pulls and, there too, no other's private pull; its author, who does not manage it, is told it
    // is not there.
    struct Row {
        std::string caller, private_pull, public_pull;
    };
    struct State {
        std::string name, set;
        std::vector<Row> rows;
    };
    // The two texts tell at which step a caller was stopped: `gone` when the repository itself is
    // refused, `hidden` when the repository is readable but the pull is not.
    const std::string gone = "Repo not found.", hidden = "Not found.";
    // Each row gives the answer for pull 2 (private) and then for pull 1 (public). For ann in the
    // archived state that is "Not found." and "ok": she still reads the repository and has lost
    // only the view of bob's pull.
    const std::vector<State> states = {
        {"archived", "status = 'archived'", {{"bob", "ok", "ok"}, {"ann", hidden, "ok"}, {"sue", hidden, "ok"}, {"cat", hidden, "ok"}}},
        {"deleted", "status = 'deleted'", {{"bob", gone, gone}, {"ann", hidden, "ok"}, {"sue", hidden, "ok"}, {"cat", gone, gone}}},
        {"inactive", "is_active = false", {{"bob", gone, gone}, {"ann", hidden, "ok"}, {"sue", hidden, "ok"}, {"cat", gone, gone}}},
    };
    for (const auto& state : states) {
        // This changes the repository the whole suite shares. The checks inside the loop are
        // `EXPECT`s, which do not leave the function, so the restoring update below is reached
        // even when a row fails.
        world->alter_repo(*code, state.set);
        for (const char* name : {"get_pull_context", "get_pull_protection", "get_my_pull_review", "get_pull_diff", "get_pull_files"})
            for (const auto& r : state.rows) {
                EXPECT_EQ(outcome(call(name, R"({"repo":"ann/code","pull_number":2})", r.caller)), r.private_pull)
                    << state.name << " " << name << " as " << r.caller;
                EXPECT_EQ(outcome(call(name, R"({"repo":"ann/code","pull_number":1})", r.caller)), r.public_pull)
                    << state.name << " public pull, " << name << " as " << r.caller;
            }
        // Sets both columns whichever one the state changed, so each state starts from an active
        // repository and the later tests find it so.
        world->alter_repo(*code, "status = 'active', is_active = true");
    }
}

// Every tool that names a pull by its number answers a private pull its caller may not see exactly as a
// number with no pull, reads and writes alike; nothing is changed.
TEST_F(McpCollabRead, HiddenPullAnswersAsAPullThatDoesNotExist) {
    // Each entry packs a tool name in quotes, a comma and its extra arguments as a JSON object.
    // The loop below splits at the first quote followed by a comma, so the name must come first
    // and hold no quote.
    const std::vector<std::string> tools_args = {
        R"("get_pull_context",{})",
        R"("get_pull_protection",{})",
        R"("get_my_pull_review",{})",
        R"("get_pull_diff",{})",
        R"("get_pull_files",{})",
        R"("update_pull",{"title":"Taken"})",
        R"("update_pull_status",{"status":"closed"})",
        R"("close_pull",{})",
        R"("reopen_pull",{})",
        R"("merge_pull",{})",
        R"("create_pull_review",{"status":"open","body":"Seen"})",
        R"("update_pull_review",{"review_uuid":"00000000-0000-4000-8000-000000000000","body":"Seen"})",
    };
    // Joins the fixed arguments and the extra ones into one object. `{}` just closes the head;
    // otherwise the opening brace of `extra` is dropped, so `{"title":"Taken"}` with number 3
    // becomes `{"repo":"ann/code","pull_number":3,"title":"Taken"}`.
    const auto args = [](std::string extra, int number) {
        const std::string head = R"({"repo":"ann/code","pull_number":)" + std::to_string(number);
        return extra == "{}" ? head + "}" : head + "," + extra.substr(1);
    };
    for (const auto& entry : tools_args) {
        // `comma` is the position of the closing quote. For `"merge_pull",{}` it is 11, so the
        // name is the 10 characters from index 1 and the arguments start at index 13.
        const auto comma = entry.find("\",");
        const std::string name = entry.substr(1, comma - 1), extra = entry.substr(comma + 2);
        SCOPED_TRACE(name);
        // Pull 2 is bob's private pull; cat reads the repository but may not see it; there is no pull 3.
        const Answer missing = call(name, args(extra, 3), "cat");
        // The same call with only the number changed. The comparison needs number 3 to be unused,
        // which holds because the test that opens another pull on `ann/code` is defined further
        // down and runs after this one.
        const Answer hidden = call(name, args(extra, 2), "cat");
        // Without this check the two comparisons below would also hold if both calls had
        // succeeded.
        EXPECT_TRUE(missing.error) << missing.text;
        EXPECT_EQ(hidden.error, missing.error);
        EXPECT_EQ(hidden.text, missing.text);
    }
    // Shows that the write tools left pull 2 alone: a close or merge would have changed its
    // status, an update its title. The query names no repository and counts on `ann/code` being
    // the one repository here with a second pull.
    EXPECT_EQ(world->count("select count(*) as n from repo_pull where number = 2 and status = 'open' and title <> 'Taken'"), 1);
}

TEST_F(McpCollabRead, PathAndArgumentRefusalsComeInTheirOrder) {
    // The tail of the message from the closing quote on; the cases put the prefix and the
    // offending path in front of it.
    const std::string invalid = "'. Expected 'teams/{team}/{repo}' or '{username}/{repo}'.";
    struct Case {
        std::string args, expected;
    };
    // 4294967297 is 2^32 + 1, so cutting it to 32 bits would give 1, a pull bob can read, and the
    // answer would be "ok". In `{"repo":"ann","pull_number":"1"}` both arguments are bad, and the
    // number is the one reported. A trailing slash after a bare owner ("ann/") still has the form
    // of a path and fails only at the lookup, whereas "ann/code/" does not have it.
    const std::vector<Case> cases = {
        {"", "Missing arguments."},
        {R"([1,2])", "Missing required parameter 'repo'."},
        {R"({"pull_number":1})", "Missing required parameter 'repo'."},
        {R"({"repo":7,"pull_number":1})", "Missing required parameter 'repo'."},
        // Two refusals at once: the repository's argument before the number's, the number's before the path's form.
        {R"({"repo":7})", "Missing required parameter 'repo'."},
        {R"({"repo":"ann","pull_number":"1"})", "Missing required parameter 'pull_number'."},
        {R"({"repo":"ann/code"})", "Missing required parameter 'pull_number'."},
        {R"({"repo":"ann/code","pull_number":1.5})", "Missing required parameter 'pull_number'."},
        {R"({"repo":"ann/code","pull_number":"1"})", "Missing required parameter 'pull_number'."},
        // A number outside 32 bits names no pull; it is never cut down to one that exists.
        {R"({"repo":"ann/code","pull_number":4294967297})", "Missing required parameter 'pull_number'."},
        {R"({"repo":"Teams/crew/vault","pull_number":1})", "Invalid repo path 'Teams/crew/vault" + invalid},
        {R"({"repo":"/ann/code","pull_number":1})", "Invalid repo path '/ann/code" + invalid},
        {R"({"repo":"ann/code/","pull_number":1})", "Invalid repo path 'ann/code/" + invalid},
        {R"({"repo":"ann","pull_number":1})", "Invalid repo path 'ann" + invalid},
        {R"({"repo":"ann/","pull_number":1})", "Not found."},
        {R"({"repo":"ANN/code","pull_number":1})", "Not found."},
        {R"({"repo":"teams/crew/code","pull_number":1})", "Not found."},
        {R"({"repo":"ann/vault","pull_number":1})", "Not found."},
        {R"({"repo":"ann/code","pull_number":0})", "Not found."},
        {R"({"repo":"ann/code","pull_number":99})", "Not found."},
    };
    for (const char* name : {"get_pull_files", "get_pull_context", "get_my_pull_review"})
        for (const auto& c : cases) EXPECT_EQ(outcome(call(name, c.args, "bob")), c.expected) << name << " " << c.args;
}

TEST_F(McpCollabRead, PullDiffPagesAndFilters) {
    auto whole = call("get_pull_diff", R"({"repo":"ann/code","pull_number":1})", "bob");
    ASSERT_FALSE(whole.error) << whole.text;
    auto v = whole.json();
    // Comparing vectors checks the order of the members as well as their names, since a parsed
    // object keeps the order of the text.
    EXPECT_EQ(keys(v),
              (std::vector<std::string>{"repo", "pull_number", "source_repo", "source_ref", "target_ref", "source_oid", "target_oid",
                                        "path", "offset", "limit", "file_count", "returned_file_count", "stat", "files", "content"}));
    EXPECT_EQ(str(v, "source_oid"), rev(*code, "topic"));
    EXPECT_EQ(str(v, "target_oid"), rev(*code, "main"));
    EXPECT_EQ(str(v, "source_repo"), "ann/code");
    EXPECT_EQ(v.at("file_count").as_int64(), 3);
    EXPECT_EQ(str(v, "path"), "null");
    EXPECT_EQ(str(v, "limit"), "null");
    // The index line carries full blob ids, which `rev` reads from the repository. The hunk header
    // counts 3 old lines and 4 new ones: two lines of context, one removed and two added.
    EXPECT_NE(str(v, "content")
                  .find("diff --git a/src/a.txt b/src/a.txt\nindex " + rev(*code, "main:src/a.txt") + ".." + rev(*code, "topic:src/a.txt") +
                        " 100644\n--- a/src/a.txt\n+++ b/src/a.txt\n"
                        "@@ -1,3 +1,4 @@\n one\n-two\n+2\n three\n+four\n"),
              std::string::npos)
        << str(v, "content");
    // A new file has forty zeros as its old id and `/dev/null` as its old side. In `@@ -0,0 +1 @@`
    // the count is left out for a single line.
    EXPECT_NE(str(v, "content")
                  .find("diff --git a/docs/guide.md b/docs/guide.md\nnew file mode 100644\nindex " + std::string(40, '0') + ".." +
                        rev(*code, "topic:docs/guide.md") + "\n--- /dev/null\n+++ b/docs/guide.md\n@@ -0,0 +1 @@\n+# Guide\n"),
              std::string::npos);
    EXPECT_NE(str(v, "stat").find(" src/a.txt | 3 ++-\n"), std::string::npos) << str(v, "stat");
    // The total is 2 added lines in `src/a.txt` plus 1 in each of the two new files. The words
    // stay plural even for a count of one.
    EXPECT_NE(str(v, "stat").find(" 3 files changed, 4 insertions(+), 1 deletions(-)\n"), std::string::npos) << str(v, "stat");

    // `extra` goes straight after a comma in the arguments, so it must not be empty. `file_count`
    // is the number of files after the path filter and before paging. The words "1st", "2nd" and
    // "3rd" in `paths` stand for positions in the whole diff.
    struct Case {
        std::string extra;
        std::int64_t file_count;
        std::vector<std::string> paths;
    };
    // Unusable values count as not given: a negative offset starts at the first file, a negative
    // or non-numeric limit sets no bound, and a path of 7 filters nothing. An offset of 3 is just
    // past the last file and gives an empty page, with `file_count` still 3. An empty path is a
    // real filter that matches no file.
    const std::vector<Case> cases = {
        {R"("offset":0,"limit":0)", 3, {}},
        {R"("offset":1,"limit":1)", 3, {"2nd"}},
        {R"("offset":3)", 3, {}},
        {R"("offset":-4,"limit":"ten")", 3, {"1st", "2nd", "3rd"}},
        {R"("limit":-1,"offset":2)", 3, {"3rd"}},
        {R"("path":"src")", 1, {"src/a.txt"}},
        {R"("path":"src/a.txt")", 1, {"src/a.txt"}},
        {R"("path":"src/")", 0, {}},
        {R"("path":"")", 0, {}},
        {R"("path":7)", 3, {"1st", "2nd", "3rd"}},
    };
    // The file order is taken from the whole diff instead of being written down, so the paging
    // cases check that pages are slices of it. The size check guards the indexing by position
    // below.
    std::vector<std::string> order;
    for (const auto& f : v.at("files").as_array()) order.push_back(str(f, "path"));
    ASSERT_EQ(order.size(), 3u);
    for (const auto& c : cases) {
        auto page = call("get_pull_files", R"({"repo":"ann/code","pull_number":1,)" + c.extra + "}", "bob");
        ASSERT_FALSE(page.error) << page.text;
        auto p = page.json();
        EXPECT_FALSE(p.as_object().contains("content"));
        EXPECT_EQ(p.at("file_count").as_int64(), c.file_count) << c.extra;
        std::vector<std::string> got, want;
        for (const auto& f : p.at("files").as_array()) got.push_back(str(f, "path"));
        for (const auto& w : c.paths) want.push_back(w == "1st" ? order[0] : w == "2nd" ? order[1] : w == "3rd" ? order[2] : w);
        EXPECT_EQ(got, want) << c.extra;
        EXPECT_EQ(p.at("returned_file_count").as_int64(), static_cast<std::int64_t>(want.size())) << c.extra;
        // A page without files has an empty stat and not a summary of zeros, even where
        // `file_count` is 3.
        if (want.empty()) { EXPECT_EQ(str(p, "stat"), "") << c.extra; }
    }
}

TEST_F(McpCollabRead, PullFromAnotherRepositoryIsDiffedFromItsHiddenHead) {
    auto bob = world->user("bobby");
    auto fork = repo(bob, "copy");
    // Overwrites the new repository's own `main` with the one from `ann/code`, so the two share
    // history and the pull's diff holds only what `feature` adds. The push is forced because it
    // need not be a fast-forward.
    vtest::git_cli::sh("git --git-dir=" + vtest::git_cli::quote(world->repo_dir(*code)) + " push -q -f " +
                       vtest::git_cli::quote(world->repo_dir(fork)) + " main:main");
    auto tip = commit(fork, "feature", "new.txt", "from the fork\n", "main");
    // This pull stays on the shared `ann/code` after the test. Its number is taken from the result
    // and not assumed.
    auto pull = world->pull(*code, bob, {.source_ref = "feature", .source = fork});
    auto answer = call("get_pull_diff", R"({"repo":"ann/code","pull_number":)" + std::to_string(pull.number) + "}", "cat");
    ASSERT_FALSE(answer.error) << answer.text;
    auto v = answer.json();
    EXPECT_EQ(str(v, "source_repo"), "bobby/copy");
    EXPECT_EQ(str(v, "source_oid"), tip);
    // The fork's commit can be read from the target repository itself under the pull's own
    // reference, although no branch there names it.
    EXPECT_EQ(rev(*code, "refs/pulls/" + std::to_string(pull.number) + "/head"), tip);
    // The whole text is compared, so any file from outside the `feature` commit would fail it.
    EXPECT_EQ(str(v, "content"), "diff --git a/new.txt b/new.txt\nnew file mode 100644\nindex " + std::string(40, '0') + ".." +
                                     rev(fork, "feature:new.txt") + "\n--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1 @@\n+from the fork\n");

    // Once the source branch is gone an open pull cannot be brought up to date.
    vtest::git_cli::sh("git --git-dir=" + vtest::git_cli::quote(world->repo_dir(fork)) + " branch -q -D feature");
    auto stale = call("get_pull_diff", R"({"repo":"ann/code","pull_number":)" + std::to_string(pull.number) + "}", "cat");
    EXPECT_EQ(outcome(stale), "Source ref could not be synchronized into the target repo.");
}

// Both diff tools write what `git apply` takes back: a checkout of the target with the diff applied holds
// the source's tree, for every kind of change a file can go through.
TEST_F(McpCollabRead, DiffsApplyWithGit) {
    auto pat = world->user("pat");
    // Stored in the shared map so that `call()` can find "pat" by name.
    tokens["pat"] = world->token(pat);
    auto patchy = repo(pat, "patchy");
    vtest::TempDir tmp;
    // `bare` is already quoted for the shell while `work` is the plain path, so `work` has to be
    // quoted wherever it enters a command.
    const std::string bare = vtest::git_cli::quote(world->repo_dir(patchy)), work = tmp / "work";
    const std::string in_work = "cd " + vtest::git_cli::quote(work) + " && ";
    // `printf '%b'` expands the backslash escapes in the shell: `\\n` in the source becomes a
    // newline and `\\0001` the byte 1. It adds no newline of its own, which is how `tail.txt`
    // comes to end without one.
    auto put = [&](const std::string& path, const std::string& bytes) {
        vtest::git_cli::sh(in_work + "printf '%b' " + vtest::git_cli::quote(bytes) + " > " + vtest::git_cli::quote(path));
    };
    vtest::git_cli::sh("git clone -q " + bare + " " + vtest::git_cli::quote(work));
    put("keep.txt", "a\\nb\\nc\\n");
    put("gone.txt", "bye\\n");
    put("old.txt", "1\\n2\\n3\\n4\\n5\\n6\\n");
    put("tool.sh", "echo\\n");
    // The zero byte makes git treat the file as binary; the topic version differs only in the
    // second byte.
    put("pic.bin", "\\0000\\0001");
    put("tail.txt", "x\\ny");
    put("crlf.txt", "p\\r\\nq\\r\\n");
    vtest::git_cli::sh(in_work + "git add -A && git commit -q -m base && git push -q origin main");
    vtest::git_cli::sh(in_work + "git checkout -q -b topic");
    put("keep.txt", "a\\nB\\nc\\n");
    // The rename has to come before `new.txt` is written, since `git mv` refuses a destination
    // that exists. `tool.sh` changes its mode and nothing else.
    vtest::git_cli::sh(in_work + "git rm -q gone.txt && git mv old.txt new.txt && chmod +x tool.sh");
    // Five of the six lines stay as they were, so the pair is similar enough to be found as a
    // rename although the content changed too.
    put("new.txt", "1\\n2\\n3\\n4\\n5\\nsix\\n");
    put("pic.bin", "\\0000\\0002");
    put("tail.txt", "x\\ny\\nz");
    put("crlf.txt", "p\\r\\nQ\\r\\n");
    put("added.txt", "new\\n");
    put("with space.txt", "s");
    vtest::git_cli::sh(in_work + "git add -A && git commit -q -m topic && git tag -a ready -m ready && git push -q origin topic ready");
    // The source is the annotated tag `ready` and not a branch, so this pull's diff also has to go
    // from the tag to its commit.
    world->pull(patchy, pat, {.source_ref = "ready"});
    const std::string topic_tree = rev(patchy, "topic^{tree}");

    const std::pair<std::string, std::string> calls[] = {
        {"get_diff", R"({"repo":"pat/patchy","source_ref":"topic","target_ref":"main"})"},
        {"get_diff", R"({"repo":"pat/patchy","source_ref":"ready","target_ref":"main"})"},
        {"get_pull_diff", R"({"repo":"pat/patchy","pull_number":1})"},
    };
    int round = 0;
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name + " " + args);
        auto answer = call(name, args, "pat");
        ASSERT_FALSE(answer.error) << answer.text;
        const std::string content = str(answer.json(), "content");
        // These markers show that the diff really contains a creation, a deletion, a mode change,
        // a rename, a binary change and a missing final newline; otherwise applying it would prove
        // less than it seems to.
        for (const char* kind :
             {"new file mode 100644", "deleted file mode 100644", "old mode 100644\nnew mode 100755",
              "rename from old.txt\nrename to new.txt", "Binary files a/pic.bin and b/pic.bin differ", "\\ No newline at end of file"})
            EXPECT_NE(content.find(kind), std::string::npos) << kind << "\n" << content;
        const std::string checkout = tmp / ("apply-" + std::to_string(++round));
        const std::string patch = checkout + ".patch";
        // The temporary stream closes at the end of the statement, so the patch is complete on
        // disk before git reads it. Binary mode keeps the carriage returns of `crlf.txt` as they
        // are.
        std::ofstream(patch, std::ios::binary) << content;
        // The clone checks out `main` but also brings the objects of `topic`. The patch needs
        // them: for `pic.bin` it carries no bytes, and `git apply` takes the new blob from the
        // object store by the full id on the index line.
        vtest::git_cli::sh("git clone -q -b main " + bare + " " + vtest::git_cli::quote(checkout));
        const std::string in_checkout = "cd " + vtest::git_cli::quote(checkout) + " && ";
        auto check = vtest::git_cli::run(in_checkout + "git apply --check " + vtest::git_cli::quote(patch));
        EXPECT_EQ(check.status, 0) << check.out << "\n" << content;
        // `--index` applies the patch to the index as well as to the files, and `git write-tree`
        // then prints the id of that index as a tree.
        auto applied = vtest::git_cli::run(in_checkout + "git apply --index " + vtest::git_cli::quote(patch) + " && git write-tree");
        EXPECT_EQ(applied.status, 0) << applied.out;
        // The first 40 characters are the id without its newline. Equal tree ids mean equal paths,
        // modes and bytes, so this one comparison covers each kind of change at once.
        EXPECT_EQ(applied.out.substr(0, 40), topic_tree);
    }
}

TEST_F(McpCollabRead, DiffBetweenRevisions) {
    const std::string topic = rev(*code, "topic"), main = rev(*code, "main");
    struct Case {
        std::string source, target, expected;
    };
    const std::vector<Case> cases = {
        {"topic", "main", "ok"},
        {topic, main, "ok"},
        {"refs/heads/topic", "HEAD", "ok"},
        {"nope", "main", "Source ref 'nope' could not be resolved."},
        {"topic", "nope", "Target ref 'nope' could not be resolved."},
        {"", "main", "Source ref '' could not be resolved."},
        // Names reach branches, tags, HEAD and what they reach: no revision syntax, no hidden pull heads.
        {"topic~1", "main", "Source ref 'topic~1' could not be resolved."},
        {":/Guide", "main", "Source ref ':/Guide' could not be resolved."},
        {"refs/pulls/1/head", "main", "Source ref 'refs/pulls/1/head' could not be resolved."},
        {"light", "main", "ok"},
        {"v1", "main", "ok"},
        {"refs/tags/v1", "main", "ok"},
        {"main", "v1", "ok"},
    };
    for (const auto& c : cases) {
        auto a = call("get_diff", R"({"repo":"ann/code","source_ref":")" + c.source + R"(","target_ref":")" + c.target + "\"}", "bob");
        EXPECT_EQ(outcome(a), c.expected) << c.source << " " << c.target;
    }
    // The diff leads from the target to the source, so what `topic` has and `main` lacks counts as
    // inserted. Swapping the sides below turns 4 insertions and 1 deletion into 1 and 4, and the
    // added guide into a deleted file.
    auto forward = call("get_diff", R"({"repo":"ann/code","source_ref":"topic","target_ref":"main"})", "bob").json();
    EXPECT_EQ(keys(forward), (std::vector<std::string>{"repo", "source_ref", "target_ref", "source_oid", "target_oid", "stat", "content"}));
    EXPECT_EQ(str(forward, "source_oid"), topic);
    auto backward = call("get_diff", R"({"repo":"ann/code","source_ref":"main","target_ref":"topic"})", "bob").json();
    EXPECT_NE(str(forward, "stat").find("4 insertions(+), 1 deletions(-)"), std::string::npos);
    EXPECT_NE(str(backward, "stat").find("1 insertions(+), 4 deletions(-)"), std::string::npos) << str(backward, "stat");
    EXPECT_NE(str(backward, "content").find("diff --git a/docs/guide.md b/docs/guide.md\ndeleted file mode 100644\n"), std::string::npos);
    EXPECT_NE(str(backward, "content").find("\n--- a/docs/guide.md\n+++ /dev/null\n@@ -1 +0,0 @@\n-# Guide\n"), std::string::npos);
    // A tag names the commit it points to: the same diff as its branch, with the commit's id.
    for (const char* tag : {"light", "v1"}) {
        auto tagged = call("get_diff", std::string(R"({"repo":"ann/code","target_ref":"main","source_ref":")") + tag + "\"}", "bob").json();
        EXPECT_EQ(str(tagged, "source_oid"), topic) << tag;
        EXPECT_EQ(str(tagged, "content"), str(forward, "content")) << tag;
    }
    // Two equal sides are an answer with empty texts, not an error.
    auto same = call("get_diff", R"({"repo":"ann/code","source_ref":"main","target_ref":"main"})", "bob").json();
    EXPECT_EQ(str(same, "stat"), "");
    EXPECT_EQ(str(same, "content"), "");
    for (const auto& [args, expected] : std::vector<std::pair<std::string, std::string>>{
             {R"({"repo":"ann/code","target_ref":"main"})", "Missing required parameter 'source_ref'."},
             {R"({"repo":"ann/code","source_ref":"main"})", "Missing required parameter 'target_ref'."},
             {R"({"source_ref":"main","target_ref":"main"})", "Missing required parameter 'repo'."}})
        EXPECT_EQ(outcome(call("get_diff", args, "bob")), expected);
}

TEST_F(McpCollabRead, FilesAndRulesAtARevision) {
    auto rules = call("get_repo_rules", R"({"repo":"ann/code"})", "bob");
    EXPECT_EQ(rules.text, R"({"contributing":"Be kind.\n","agents":null})");
    auto latin = repo(world->user("dan"), "latin");
    // The byte `e9` on its own is not valid UTF-8, so the file cannot be given as JSON text; the
    // answer is null, the same as for a missing file.
    commit(latin, "main", "AGENTS.md", "caf\xe9\n");
    EXPECT_EQ(call("get_repo_rules", R"({"repo":"dan/latin"})", "bob").text, R"({"contributing":null,"agents":null})");
    // A repository on disk without a commit has no revision to read from, and that too gives nulls
    // instead of a refusal.
    auto empty = world->repo(world->user("eve"), "empty", {.on_disk = true, .empty = true});
    EXPECT_EQ(call("get_repo_rules", R"({"repo":"eve/empty"})", "bob").text, R"({"contributing":null,"agents":null})");

    struct Case {
        std::string args, answer;
    };
    // A `ref` of 7 is not a string and falls back to `HEAD`, while an empty string counts as given
    // and resolves to nothing. A directory, a file that exists only on `topic`, and a name with
    // revision syntax all give null content inside a normal answer.
    const std::vector<Case> cases = {
        {R"({"repo":"ann/code","path":"src/a.txt"})", R"({"path":"src/a.txt","ref":"HEAD","content":"one\ntwo\nthree\n"})"},
        {R"({"repo":"ann/code","path":"src/a.txt","ref":"topic"})",
         R"({"path":"src/a.txt","ref":"topic","content":"one\n2\nthree\nfour\n"})"},
        {R"({"repo":"ann/code","path":"src/a.txt","ref":7})", R"({"path":"src/a.txt","ref":"HEAD","content":"one\ntwo\nthree\n"})"},
        {R"({"repo":"ann/code","path":"src/a.txt","ref":""})", R"({"path":"src/a.txt","ref":"","content":null})"},
        {R"({"repo":"ann/code","path":"src"})", R"({"path":"src","ref":"HEAD","content":null})"},
        {R"({"repo":"ann/code","path":"docs/guide.md"})", R"({"path":"docs/guide.md","ref":"HEAD","content":null})"},
        {R"({"repo":"ann/code","path":"src/a.txt","ref":"topic~1"})", R"({"path":"src/a.txt","ref":"topic~1","content":null})"},
        {R"({"repo":"dan/latin","path":"AGENTS.md"})", R"({"path":"AGENTS.md","ref":"HEAD","content":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(call("get_file_at_ref", c.args, "bob").text, c.answer) << c.args;
    EXPECT_EQ(outcome(call("get_file_at_ref", R"({"repo":"ann/code"})", "bob")), "Missing required parameter 'path'.");
}

TEST_F(McpCollabRead, ProtectionAsTheCallerWouldFaceItWhenMerging) {
    auto fay = world->user("fay");
    auto guarded = repo(fay, "guarded");
    commit(guarded, "topic", "t.txt", "t\n", "main");
    world->pull(guarded, world->user("gus"), {.source_ref = "topic"});
    pg::Executor db = world->db();
    // Two approvals are required on `main` and the pull has none, hence "pending" and "0/2
    // approvals recorded." below.
    world->run(models::branch_protection::create(db, guarded.id, {.branch_pattern = "main", .require_num_approvals = 2}));
    const std::string args = R"({"repo":"fay/guarded","pull_number":1})";
    auto judged = call("get_pull_protection", args, "bob").json();
    EXPECT_EQ(keys(judged),
              (std::vector<std::string>{"pull_number", "target_ref", "status", "merge_blocked", "merge_blocked_reason", "rules"}));
    EXPECT_EQ(str(judged, "status"), "pending");
    EXPECT_EQ(str(judged, "merge_blocked_reason"), "0/2 approvals recorded.");

    const std::string tip = rev(guarded, "topic");
    // Marks the pull as merged directly in the database, with no merge in git; the tip merely
    // serves as an existing commit id for the three id columns.
    world->exec("update repo_pull set status = 'merged', merged_by_id = created_by_id, merged_at = now(), merge_commit_oid = '" + tip +
                "', source_oid_at_merge = '" + tip + "', target_oid_before_merge = '" + tip +
                "' where target_repo_id = " + std::to_string(guarded.id.value));
    // The rule on `main` still exists, but once the pull is merged it is no longer judged: the
    // list of rules is empty and nothing blocks.
    EXPECT_EQ(call("get_pull_protection", args, "bob").text,
              R"({"pull_number":1,"target_ref":"main","status":"ok","merge_blocked":false,"merge_blocked_reason":null,"rules":[]})");
}

TEST_F(McpCollabRead, OwnReviewAndPullContext) {
    auto hal = world->user("hal");
    auto ivy = world->user("ivy", {.staff = true});
    // These tokens stay in local variables and go to `tool()` directly, past the map that `call()`
    // reads.
    const std::string hal_token = world->token(hal), ivy_token = world->token(ivy);
    auto repo_h = repo(hal, "ctx");
    commit(repo_h, "topic", "t.txt", "t\n", "main");
    auto jon = world->user("jon");
    auto pull = world->pull(repo_h, jon, {.source_ref = "topic"});
    const std::string jon_token = world->token(jon);
    world->review(pull, ivy, models::RepoPullReviewStatus::Approved, "fine");
    // A withdrawn review is listed to nobody, its author included.
    auto kim = world->user("kim");
    const std::string kim_token = world->token(kim);
    world->review(pull, kim, models::RepoPullReviewStatus::Deleted, "withdrawn");
    const std::string args = R"({"repo":"hal/ctx","pull_number":1})";
    EXPECT_EQ(tool("get_my_pull_review", args, kim_token).text, R"({"pull_number":1,"review":null})");
    auto kims = tool("get_pull_context", args, kim_token).json();
    EXPECT_EQ(str(kims, "my_review"), "null");
    // Two reviews were stored, by ivy and kim; one is left after the withdrawn one is dropped. The
    // size is asserted because the next line reads element 0.
    ASSERT_EQ(kims.at("reviews").as_array().size(), 1u);
    EXPECT_EQ(str(kims.at("reviews").at(0).at("created_by"), "username"), "ivy");

    EXPECT_EQ(tool("get_my_pull_review", args, hal_token).text, R"({"pull_number":1,"review":null})");
    auto mine = tool("get_my_pull_review", args, ivy_token).json();
    EXPECT_EQ(keys(mine.at("review")), (std::vector<std::string>{"uuid", "status", "body", "created_at", "updated_at"}));
    EXPECT_EQ(str(mine.at("review"), "status"), "approved");
    EXPECT_EQ(str(mine.at("review"), "updated_at"), "null");

    auto context = tool("get_pull_context", args, jon_token).json();
    EXPECT_EQ(keys(context), (std::vector<std::string>{"pull", "reviews", "my_review", "permissions"}));
    EXPECT_EQ(keys(context.at("pull")).size(), 24u);
    EXPECT_EQ(keys(context.at("pull")).back(), "attachments");
    EXPECT_EQ(str(context, "my_review"), "null");
    const auto& author = context.at("reviews").at(0).at("created_by");
    EXPECT_EQ(str(author, "username"), "ivy");
    // Someone else's e-mail address and staff flag stay hidden from a caller who is neither them nor staff.
    EXPECT_EQ(str(author, "email"), "null");
    // ivy is staff, so for jon this false is the hidden value and not the real one; her own call
    // just below gets true.
    EXPECT_EQ(author.at("is_staff").as_bool(), false);
    auto as_staff = tool("get_pull_context", args, ivy_token).json();
    EXPECT_EQ(as_staff.at("reviews").at(0).at("created_by").at("is_staff").as_bool(), true);
    EXPECT_EQ(keys(as_staff.at("my_review")).back(), "attachments");

    struct Case {
        std::string token, permissions;
    };
    // `can_reopen` is false throughout because the pull is open. ivy already has a review, so she
    // may update it but not create another; the other three have none and get the reverse. bob
    // holds no role here and may still review.
    const std::vector<Case> cases = {
        // The author: changes and closes, but only a maintainer merges.
        {jon_token,
         R"({"can_update_content":true,"can_update_refs":true,"can_close":true,"can_reopen":false,"can_merge":false,"can_create_review":true,"can_update_review":false})"},
        // A maintainer who did not write it moves no refs.
        {hal_token,
         R"({"can_update_content":true,"can_update_refs":false,"can_close":true,"can_reopen":false,"can_merge":true,"can_create_review":true,"can_update_review":false})"},
        {ivy_token,
         R"({"can_update_content":true,"can_update_refs":true,"can_close":true,"can_reopen":false,"can_merge":true,"can_create_review":false,"can_update_review":true})"},
        {tokens.at("bob"),
         R"({"can_update_content":false,"can_update_refs":false,"can_close":false,"can_reopen":false,"can_merge":false,"can_create_review":true,"can_update_review":false})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(boost::json::serialize(tool("get_pull_context", args, c.token).json().at("permissions")), c.permissions);
}

}  // namespace

namespace {

// A read whose table the store cannot reach answers the tools' database text, whichever read it was.
TEST_F(McpCollabRead, AReadWhoseStoreFailsIsTheDatabaseText) {
    struct Case {
        const char* table;
        const char* tool;
        const char* args;
    };
    const Case cases[] = {
        {"repo_pull", "get_pull_context", R"({"repo":"ann/code","pull_number":1})"},
        {"repo_pull", "get_pull_protection", R"({"repo":"ann/code","pull_number":1})"},
        {"repo_pull", "get_my_pull_review", R"({"repo":"ann/code","pull_number":1})"},
        {"repo_pull", "get_pull_diff", R"({"repo":"ann/code","pull_number":1})"},
        {"repo_pull", "get_pull_files", R"({"repo":"ann/code","pull_number":1})"},
        {"repo_pull_review", "get_my_pull_review", R"({"repo":"ann/code","pull_number":1})"},
        {"repo", "get_repo_rules", R"({"repo":"ann/code"})"},
        {"repo", "get_diff", R"({"repo":"ann/code","source_ref":"topic","target_ref":"main"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " without " + c.table);
        // The table is renamed, not dropped, so its rows survive and the repository comes back
        // whole.
        world->exec(std::string("alter table ") + c.table + " rename to " + c.table + "_away");
        // `tool()` also expects HTTP status 200, so the failure has to arrive as a tool's error
        // answer and not as a failed request.
        auto failed = call(c.tool, c.args, "ann");
        // Renamed back before any check is made, so a failed expectation cannot leave the table
        // missing for the next case.
        world->exec(std::string("alter table ") + c.table + "_away rename to " + c.table);
        EXPECT_EQ(failed.error ? failed.text : "ok", "An internal error occurred.");
        // The same call must work again at once, which shows that the table is back and that the
        // failed read left the server able to answer.
        EXPECT_FALSE(call(c.tool, c.args, "ann").error);
    }
}

}  // namespace
