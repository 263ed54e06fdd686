// The get_thread_context tool over HTTP: the answer's shape and member order, the visible reply tree with
// edited and deleted replies, who may read it, and the argument refusals in their order.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <string>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "db/content_attachment.hpp"
#include "db/file_upload.hpp"
#include "db/repo.hpp"
#include "db/repo_thread.hpp"
#include "db/repo_thread_reply.hpp"
#include "db/user.hpp"
#include "vtest/world.hpp"

namespace {

// Checks a tool answer end to end: rows are written straight into the store and the answer is
// asked for over HTTP from a real server process reading the same database. The server and the
// world are made once and shared by every test here, along with the users and the two repositories
// of `ann`. Tests therefore add their own threads and take numbers from the rows they made instead
// of assuming them. The helpers write through `world`, `context` asks the question, and `must`
// turns a failed write into an exception that ends the test.
class McpThreadContext : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "mcpctx"});
        for (const char* u : {"ann", "bob", "cid"}) apitest::make_user(*srv, u);
        apitest::make_user(*srv, "chief", true);
        // Made over HTTP with ann's own token, so she is their creator and their paths are
        // `ann/notes` and `ann/secret`. The refusal cases count on the second being private.
        for (auto [slug, visibility] : {std::pair{"notes", "public"}, std::pair{"secret", "private"}}) {
            auto r = apitest::call(
                *srv, "POST", "/api/v1/users/ann/repos", "tok-ann",
                std::string(R"({"name":"n","slug":")") + slug + R"(","visibility":")" + visibility + R"(","default_branch":"main"})");
            ASSERT_EQ(r.status, 201) << r.body;
        }
        // Needs the running server, whose database URL it takes: what the tests write through
        // `world` is what the server reads.
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
    }
    static void TearDownTestSuite() {
        // The reverse of the setup: the world works on the server's database, so it goes before
        // the server does.
        delete world;
        world = nullptr;
        delete srv;
        srv = nullptr;
    }
    static models::User user(const std::string& name) { return must(world->run(models::user::find_by_username(world->db(), name))); }
    static models::Repo repo(const std::string& slug) { return must(world->run(models::repo::find_by_username(world->db(), "ann", slug))); }
    // A reply written as the faces write one: its own transaction, under `parent` when given.
    static models::RepoThreadReply reply(const models::RepoThread& thread, const models::User& author, std::optional<std::int32_t> parent,
                                         const std::string& body, const std::string& links = "[]") {
        // The reply becomes visible to the server, which reads through its own connection, once
        // the transaction commits. Leaving out the commit would make the tool answer without it.
        pg::Executor ex = world->db();
        auto tx = must(world->run(ex.begin()));
        models::ReplyContent content;
        content.body = body;
        // Links go in as raw JSON text, so a caller hands over a whole array, brackets included.
        content.links = pg::Json{links};
        auto made = must(world->run(models::repo_thread::create_reply(tx, thread.id, parent, content, author.id)));
        must(world->run(tx.commit()));
        return made;
    }
    // Adds a version to the reply `number` instead of rewriting it. The kind changes to a proposal
    // and no links are given, so a test can tell from kind, body and links together that the
    // answer shows the newest version and mixes in nothing of the first.
    static void edit(const models::RepoThread& thread, std::int32_t number, const std::string& body) {
        pg::Executor ex = world->db();
        auto tx = must(world->run(ex.begin()));
        models::ReplyContent content;
        content.body = body;
        content.kind = models::RepoThreadReplyKind::Proposal;
        must(world->run(models::repo_thread::create_reply_version(tx, thread.id, number, content)));
        must(world->run(tx.commit()));
    }
    // A soft delete: the reply keeps its number and its place as a parent, which is what lets a
    // deleted reply still stand above a live one.
    static void remove_reply(const models::RepoThread& thread, std::int32_t number) {
        must(world->run(models::repo_thread::soft_delete_reply(world->db(), thread.id, number)));
    }
    // The `must` overloads unwrap a result or throw, and GoogleTest reports the exception as a
    // failure of the running test. The ASSERT macros can't serve here, as they return without a
    // value and most of these helpers return one. Separate overloads exist because the two error
    // types tell their text differently, and because a void result has nothing to move out.
    template <class T>
    static T must(std::expected<T, models::DbError> r) {
        if (!r) throw std::runtime_error(r.error().debug());
        return std::move(*r);
    }
    static void must(std::expected<void, models::DbError> r) {
        if (!r) throw std::runtime_error(r.error().debug());
    }
    static void must(std::expected<void, pg::Error> r) {
        if (!r) throw std::runtime_error(r.error().message);
    }
    // Beginning a transaction fails with a `pg::Error`, which the template above doesn't accept,
    // so it has its own overload. The transaction is moved out to the caller, who must commit it.
    static pg::Transaction must(std::expected<pg::Transaction, pg::Error> r) {
        if (!r) throw std::runtime_error(r.error().message);
        return std::move(*r);
    }
    // An upload of the repository linked to a thread, or to one row of a reply.
    static models::FileUpload attach(const models::Repo& repo, const models::User& by, const std::string& filename,
                                     models::AttachmentTarget target) {
        // Metadata alone is handed over, no file content: the size of 3 is a declared figure, and
        // tests built on this can check names and paths but not a download.
        models::NewFileUpload upload{.repo_id = repo.id,
                                     .filename = filename,
                                     .description = "d",
                                     .content_type = "text/plain",
                                     .created_by_id = by.id,
                                     .size_bytes = 3};
        auto made = must(world->run(models::file_upload::create(world->db(), upload)));
        const models::NewContentAttachment link{.file_upload_id = made.id, .target = target, .attached_by_id = by.id};
        must(world->run(models::content_attachment::create(world->db(), link)));
        return made;
    }
    // The tool's one text item, and whether it is an error.
    static std::pair<std::string, bool> context(const std::string& arguments, const std::string& token = "tok-bob") {
        // The object stays open here and is closed by the first brace of the final `}}`; the
        // second closes the request. The arguments are spliced in as they are, so a case can send
        // a string, a null or an outsized number. An empty string leaves the member out
        // altogether, which differs from sending `null`.
        std::string params = R"({"name":"get_thread_context")";
        if (!arguments.empty()) params += R"(,"arguments":)" + arguments;
        auto r =
            apitest::call(*srv, "POST", "/api/v1/mcp", token, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}}");
        // A refusal by the tool also comes with status 200; it is told apart by the flag in the
        // result, not by HTTP. An answer without a `result` makes `at` throw, which fails the
        // test.
        EXPECT_EQ(r.status, 200) << r.body;
        auto result = boost::json::parse(r.body).at("result");
        // The flag may be missing from a good answer, and missing counts as no error.
        const auto* flag = result.as_object().if_contains("isError");
        return {std::string(result.at("content").at(0).at("text").as_string()), flag && flag->as_bool()};
    }
    // Boost.JSON keeps members in the order they were parsed, so comparing this list pins the
    // order in which the server wrote them as well as their names.
    static std::vector<std::string> keys(const boost::json::value& v) {
        std::vector<std::string> out;
        for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
        return out;
    }
    // Static, since the suite's setup runs before any fixture object exists and each test gets a
    // new one.
    static vtest::ServerProcess* srv;
    static vtest::World* world;
};

vtest::ServerProcess* McpThreadContext::srv = nullptr;
vtest::World* McpThreadContext::world = nullptr;

TEST_F(McpThreadContext, ThreadWithItsVisibleReplyTree) {
    // Five replies in a new thread cover the cases: 1 is edited and has a child, 3 is deleted with
    // nothing below, 4 is deleted above the live 5. The numbers in the expected lines below rest
    // on this order of creation.
    auto ann = user("ann");
    auto bob = user("bob");
    auto thread = world->thread(repo("notes"), ann, "Plan");
    // Carries a link so that the edit below, which gives none, can show that the links of the old
    // version are gone.
    auto first = reply(thread, bob, std::nullopt, "first", R"([{"kind":"thread","target":"3"}])");  // 1
    reply(thread, ann, first.number, "under first");                                                // 2
    auto gone = reply(thread, bob, std::nullopt, "gone");                                           // 3: deleted, nothing below
    auto masked = reply(thread, bob, std::nullopt, "masked");                                       // 4: deleted, a live reply below
    reply(thread, ann, masked.number, "still here");                                                // 5
    // Edited after reply 2 was put under it: the child names its parent by number, so it must
    // still hang under version 2.
    edit(thread, first.number, "first, edited");
    remove_reply(thread, gone.number);
    remove_reply(thread, masked.number);

    auto [text, error] = context(R"({"repo":"ann/notes","thread_number":)" + std::to_string(thread.number) + "}");
    ASSERT_FALSE(error) << text;
    auto answer = boost::json::parse(text);
    // The exact list also fails when a member is added, moved or renamed, so a change of the
    // answer's shape has to be made here too.
    EXPECT_EQ(keys(answer), (std::vector<std::string>{"thread", "replies"}));
    const auto& t = answer.at("thread");
    EXPECT_EQ(keys(t), (std::vector<std::string>{"uuid", "number", "title", "body", "kind", "status", "is_deleted", "priority", "size",
                                                 "created_by_uuid", "created_by_username", "created_at", "updated_at", "attachments"}));
    EXPECT_EQ(t.at("uuid").as_string(), thread.uuid.to_string());
    EXPECT_EQ(t.at("number"), thread.number);
    EXPECT_EQ(t.at("title"), "Plan");
    EXPECT_EQ(t.at("is_deleted"), false);
    EXPECT_EQ(t.at("created_by_username"), "ann");
    // No attachments means an empty array, not a missing member.
    EXPECT_EQ(t.at("attachments"), boost::json::array());

    // "number version parent kind deleted author body links"
    std::vector<std::string> replies;
    // Each reply is flattened to one line so that a single comparison covers content, order and
    // absence. Reply 5, for example, becomes `5 v1 4 comment ann still here []`: number, version,
    // parent, kind, author, body, links.
    for (const auto& r : answer.at("replies").as_array()) {
        // A top-level reply has no such member at all and prints `-`. A member holding null would
        // print `null` and fail the comparison.
        const auto* parent = r.as_object().if_contains("parent_reply_number");
        replies.push_back(boost::json::serialize(r.at("number")) + " v" + boost::json::serialize(r.at("version")) + " " +
                          (parent ? boost::json::serialize(*parent) : "-") + " " + std::string(r.at("kind").as_string()) + " " +
                          (r.at("is_deleted").as_bool() ? "deleted " : "") + std::string(r.at("created_by_username").as_string()) + " " +
                          std::string(r.at("body").as_string()) + " " + boost::json::serialize(r.at("links")));
        EXPECT_EQ(r.at("attachments"), boost::json::array());
    }
    // Reply 3 is missing, while 4 stays as a placeholder because 5 below it is live. The
    // placeholder hides bob's name and the body but keeps the number, so the parent of 5 can still
    // be found in the answer.
    EXPECT_EQ(replies, (std::vector<std::string>{
                           R"(1 v2 - proposal bob first, edited [])",
                           R"(2 v1 1 comment ann under first [])",
                           R"(4 v1 - comment deleted -deleted- [deleted] [])",
                           R"(5 v1 4 comment ann still here [])",
                       }));
    const auto& edited = answer.at("replies").at(0);
    // This reply is top-level, so the list has no `parent_reply_number`; where that member stands
    // is checked on its child, reply 2, as the third key.
    EXPECT_EQ(keys(edited),
              (std::vector<std::string>{"number", "version", "kind", "status", "is_deleted", "body", "links", "created_by_uuid",
                                        "created_by_username", "created_at", "updated_at", "attachments"}));
    // Compared as text, which agrees with time as long as both stamps share one sortable layout.
    // They may be equal, hence not a strict comparison.
    EXPECT_LE(edited.at("created_at").as_string(), edited.at("updated_at").as_string());
    EXPECT_EQ(keys(answer.at("replies").at(1)).at(2), "parent_reply_number");

    // A thread without replies still carries its attachments.
    auto quiet = world->thread(repo("notes"), ann, "Quiet");
    auto [quiet_text, quiet_error] = context(R"({"repo":"ann/notes","thread_number":)" + std::to_string(quiet.number) + "}");
    ASSERT_FALSE(quiet_error) << quiet_text;
    // No replies gives an empty array, so a reader can walk `replies` without asking whether it is
    // there.
    EXPECT_EQ(boost::json::parse(quiet_text).at("replies"), boost::json::array());
}

TEST_F(McpThreadContext, AttachmentsOfTheThreadAndOfEachReply) {
    auto ann = user("ann");
    auto notes = repo("notes");
    auto thread = world->thread(notes, ann, "With files");
    // One reply with a file and one without, so that a file given to the wrong reply, or to both,
    // shows up.
    auto answered = reply(thread, ann, std::nullopt, "with a file");
    reply(thread, ann, std::nullopt, "without");
    auto on_thread = attach(notes, ann, "plan a.txt", models::AttachmentTarget{.thread_id = thread.id});
    // Linked to the id the reply had when first written. The edit comes after this on purpose: the
    // lookup has to find the file from the reply's later version.
    auto on_reply = attach(notes, ann, "notes.txt", models::AttachmentTarget{.reply_id = answered.id});
    // Edited after the file was attached: the file stays with the reply.
    edit(thread, answered.number, "with a file, edited");

    auto [text, error] = context(R"({"repo":"ann/notes","thread_number":)" + std::to_string(thread.number) + "}");
    ASSERT_FALSE(error) << text;
    auto answer = boost::json::parse(text);
    const auto& files = answer.at("thread").at("attachments").as_array();
    // Stops the test before `files[0]` is read from an empty array.
    ASSERT_EQ(files.size(), 1u) << text;
    EXPECT_EQ(files[0].at("filename"), "plan a.txt");
    const std::string upload_path = "/api/v1/users/ann/repos/notes/uploads/" + on_thread.uuid.value.to_string();
    EXPECT_EQ(files[0].at("detail_href").as_string(), upload_path);
    // The file name becomes a path segment, so its space is percent-encoded: `plan a.txt` ends as
    // `plan%20a.txt`, while `filename` keeps the plain form.
    EXPECT_EQ(files[0].at("content_href").as_string(), upload_path + "/content/plan%20a.txt");
    const auto& replies = answer.at("replies").as_array();
    ASSERT_EQ(replies.size(), 2u) << text;
    ASSERT_EQ(replies[0].at("attachments").as_array().size(), 1u) << text;
    EXPECT_EQ(replies[0].at("attachments").at(0).at("uuid").as_string(), on_reply.uuid.value.to_string());
    EXPECT_EQ(replies[1].at("attachments"), boost::json::array());
    EXPECT_EQ(files[0].at("attached_by_username"), "ann");
}

TEST_F(McpThreadContext, RefusalsInTheirOrder) {
    auto ann = user("ann");
    auto open_thread = world->thread(repo("notes"), ann, "Open");
    auto hidden = world->thread(repo("secret"), ann, "Hidden");
    auto deleted = world->thread(repo("notes"), ann, "Deleted");
    // Removed through the store before the cases run. Its repository stays readable, so the
    // refusal comes from the thread, and it holds for `tok-chief` as well.
    must(world->run(models::repo_thread::remove(world->db(), deleted.id)));
    const std::string open_n = std::to_string(open_thread.number);
    const std::string hidden_n = std::to_string(hidden.number);
    // One question and its outcome. The arguments are raw JSON, or empty for none.
    struct Case {
        std::string arguments;
        std::string token;
        std::string expected;  // the error text; "ok" for an answer
    };
    // The checks run in this order: arguments present, `repo` a string, `thread_number` an integer
    // in range, the path's form, the repository, the thread. 3.0 is a double and
    // 9223372036854775808 is one past the signed 64-bit maximum, so both count as missing.
    // 4294967296 is 2^32: cut to 32 bits, that sum would be the open thread's own number and
    // wrongly answer with it. -1 is in range and merely finds nothing. `ann/` has the right form
    // with an empty slug, so it fails at the lookup, unlike `ann/notes/`.
    const Case cases[] = {
        {"", "tok-bob", "Missing arguments."},
        {"null", "tok-bob", "Missing arguments."},
        {R"("ann/notes")", "tok-bob", "Missing required parameter 'repo'."},
        {R"({"thread_number":1})", "tok-bob", "Missing required parameter 'repo'."},
        {R"({"repo":7,"thread_number":"x"})", "tok-bob", "Missing required parameter 'repo'."},
        {R"({"repo":"ann/notes"})", "tok-bob", "Missing required parameter 'thread_number'."},
        {R"({"repo":"ann/notes","thread_number":"3"})", "tok-bob", "Missing required parameter 'thread_number'."},
        {R"({"repo":"ann/notes","thread_number":3.0})", "tok-bob", "Missing required parameter 'thread_number'."},
        {R"({"repo":"ann/notes","thread_number":9223372036854775808})", "tok-bob", "Missing required parameter 'thread_number'."},
        // A number beyond a thread number's range names no thread rather than another one.
        {R"({"repo":"ann/notes","thread_number":)" + std::to_string(4294967296LL + open_thread.number) + "}", "tok-bob",
         "Missing required parameter 'thread_number'."},
        {R"({"repo":"ann/notes","thread_number":-1})", "tok-bob", "Not found."},
        {R"({"repo":"ann","thread_number":1})", "tok-bob",
         "Invalid repo path 'ann'. Expected 'teams/{team}/{repo}' or '{username}/{repo}'."},
        {R"({"repo":"Teams/x/y","thread_number":1})", "tok-bob",
         "Invalid repo path 'Teams/x/y'. Expected 'teams/{team}/{repo}' or '{username}/{repo}'."},
        {R"({"repo":"ann/notes/","thread_number":1})", "tok-bob",
         "Invalid repo path 'ann/notes/'. Expected 'teams/{team}/{repo}' or '{username}/{repo}'."},
        {R"({"repo":"ann/","thread_number":1})", "tok-bob", "Not found."},
        {R"({"repo":"ANN/notes","thread_number":1})", "tok-bob", "Not found."},
        {R"({"repo":"teams/ann/notes","thread_number":1})", "tok-bob", "Not found."},
        {R"({"repo":"ann/secret","thread_number":)" + hidden_n + "}", "tok-bob", "Repo not found."},
        // Two refusals at once: the arguments before the path's form, the repository's read before its thread.
        {R"({"repo":"ann","thread_number":"x"})", "tok-bob", "Missing required parameter 'thread_number'."},
        {R"({"repo":"ann/secret","thread_number":999999})", "tok-bob", "Repo not found."},
        {R"({"repo":"ann/secret","thread_number":)" + hidden_n + "}", "tok-ann", "ok"},
        {R"({"repo":"ann/secret","thread_number":)" + hidden_n + "}", "tok-chief", "ok"},
        {R"({"repo":"ann/notes","thread_number":)" + std::to_string(deleted.number) + "}", "tok-bob", "Not found."},
        {R"({"repo":"ann/notes","thread_number":)" + std::to_string(deleted.number) + "}", "tok-chief", "Not found."},
        {R"({"repo":"ann/notes","thread_number":)" + open_n + "}", "tok-cid", "ok"},
    };
    for (const auto& c : cases) {
        auto [text, error] = context(c.arguments, c.token);
        // `ok` is a marker, not a text to compare: the answer itself is JSON, and its content is
        // the other tests' business.
        if (c.expected == "ok") {
            EXPECT_FALSE(error) << c.arguments << " " << c.token << " -> " << text;
        } else {
            EXPECT_TRUE(error) << c.arguments;
            EXPECT_EQ(text, c.expected) << c.arguments << " " << c.token;
        }
    }
}

// Who reads a thread, for each state of its repository: a deleted or inactive repository reads only for those
// who may manage it (its creator, the owning team's owners) and staff, an archived one reads as a live one does,
// and a private one only for those who may read it (its creator, staff, the owning team's members); everyone
// else is answered as if it were gone.
TEST_F(McpThreadContext, EachCallerReadsTheThreadsOfTheRepositoriesItMayRead) {
    // One user for each relation to a repository. The `tc_` names keep them apart from the suite's
    // own users, who live in the same database.
    auto maker = world->user("tc_maker");
    auto stranger = world->user("tc_stranger");
    auto member = world->user("tc_member");
    auto owner = world->user("tc_owner");
    auto elsewhere = world->user("tc_elsewhere");
    auto staff = world->user("tc_staff", {.staff = true});
    auto crew = world->team("tc-crew", {{owner, models::TeamMemberRole::Owner}, {member, models::TeamMemberRole::Member}});
    // Owner of another team: shows that owning some team opens nothing of `tc-crew`.
    world->team("tc-other", {{elsewhere, models::TeamMemberRole::Owner}});
    const auto priv = models::RepoVisibility::Private;
    // The path as a caller writes it, next to the row it should lead to; the row is used to write
    // the thread.
    struct Place {
        std::string path;
        models::Repo repo;
    };
    // `set` is the text of an SQL assignment, such as `is_active = false`, applied to the finished
    // repository; empty leaves it as made.
    auto personal = [&](const std::string& slug, vtest::RepoOptions o, const std::string& set = "") {
        auto r = world->repo(maker, slug, o);
        return Place{"tc_maker/" + slug, set.empty() ? r : world->alter_repo(r, set)};
    };
    // The options come by value, so setting the team here doesn't reach the caller's copy. The
    // path takes the `teams/` form with the team's name, not the creator's.
    auto teamed = [&](const std::string& slug, vtest::RepoOptions o, const std::string& set = "") {
        o.team = crew.id;
        // The team's owner makes them, so the maker stands in none of them.
        auto r = world->repo(owner, slug, o);
        return Place{"teams/tc-crew/" + slug, set.empty() ? r : world->alter_repo(r, set)};
    };
    // This order is the index for `tokens` and for every row's `seen`; a new caller needs a new
    // column in all the rows.
    const std::vector<models::User> callers = {stranger, maker, member, owner, elsewhere, staff};
    std::vector<std::string> tokens;
    for (const auto& c : callers) tokens.push_back(world->token(c, "tc"));
    const std::string ok = "ok", gone = "Repo not found.";
    struct Row {
        Place place;
        std::vector<std::string> seen;  // per caller, in the order above
    };
    // Read a row against the callers. For `tc-tpriv`, a private team repository, the stranger, the
    // maker and the outside owner are refused, while member, owner and staff read. Once it is
    // deleted, as in `tc-tgone`, the member is refused too and the owner and staff remain.
    const std::vector<Row> rows = {
        {personal("tc-pub", {}), {ok, ok, ok, ok, ok, ok}},
        {personal("tc-priv", {.visibility = priv}), {gone, ok, gone, gone, gone, ok}},
        {personal("tc-arch", {}, "status = 'archived'"), {ok, ok, ok, ok, ok, ok}},
        {personal("tc-arch-priv", {.visibility = priv}, "status = 'archived'"), {gone, ok, gone, gone, gone, ok}},
        {personal("tc-gone", {}, "status = 'deleted'"), {gone, ok, gone, gone, gone, ok}},
        {personal("tc-idle", {}, "is_active = false"), {gone, ok, gone, gone, gone, ok}},
        {teamed("tc-tpub", {}), {ok, ok, ok, ok, ok, ok}},
        {teamed("tc-tpriv", {.visibility = priv}), {gone, gone, ok, ok, gone, ok}},
        {teamed("tc-tarch-priv", {.visibility = priv}, "status = 'archived'"), {gone, gone, ok, ok, gone, ok}},
        {teamed("tc-tgone", {.visibility = priv}, "status = 'deleted'"), {gone, gone, gone, ok, gone, ok}},
        {teamed("tc-tidle", {}, "is_active = false"), {gone, gone, gone, ok, gone, ok}},
    };
    for (const auto& row : rows) {
        // Written straight into the store, so a deleted or inactive repository can hold a thread
        // too. The author is the team's owner throughout, who is still refused in `tc-priv`:
        // having written a thread gives no right to read it.
        auto thread = world->thread(row.place.repo, owner, "Held");
        auto answer = world->reply(thread, owner, "an answer");
        const std::string args = R"({"repo":")" + row.place.path + R"(","thread_number":)" + std::to_string(thread.number) + "}";
        for (std::size_t who = 0; who < callers.size(); ++who) {
            // Names the repository and the caller in a failure, as the checks below are the same
            // for all 66 pairs.
            SCOPED_TRACE(row.place.path + " as " + callers[who].username.value);
            auto [text, error] = context(args, tokens[who]);
            if (row.seen[who] == ok) {
                ASSERT_FALSE(error) << text;
                auto got = boost::json::parse(text);
                EXPECT_EQ(got.at("thread").at("title").as_string(), "Held");
                ASSERT_EQ(got.at("replies").as_array().size(), 1u);
                EXPECT_EQ(got.at("replies").at(0).at("number").as_int64(), answer.number);
            } else {
                EXPECT_TRUE(error);
                // The same text whether the repository is private, deleted or inactive, so the
                // refusal doesn't tell which.
                EXPECT_EQ(text, row.seen[who]);
            }
        }
    }
}

}  // namespace

namespace {

// The store failing while the thread or its replies are read: the tools' database text, whichever read failed.
TEST_F(McpThreadContext, AReadTheStoreCannotMakeIsTheDatabaseText) {
    // A thread with a reply that reads well while both tables are in place, so the errors below
    // come from the renaming alone.
    auto ann = user("ann");
    auto thread = world->thread(repo("notes"), ann, "Stored");
    reply(thread, ann, std::nullopt, "a reply");
    const std::string args = R"({"repo":"ann/notes","thread_number":)" + std::to_string(thread.number) + "}";
    // With `repo_thread` away the thread can't be read; with `repo_thread_reply` away the thread
    // can, and the failure comes at its replies.
    for (const char* table : {"repo_thread", "repo_thread_reply"}) {
        SCOPED_TRACE(table);
        world->exec(std::string("alter table ") + table + " rename to " + table + "_away");
        auto [text, error] = context(args);
        // Put back before the checks: the other tests use the same database, and the next pass
        // needs this table whole.
        world->exec(std::string("alter table ") + table + "_away rename to " + table);
        EXPECT_TRUE(error);
        EXPECT_EQ(text, "An internal error occurred.");
        // The same question now succeeds, which shows that the table is back and that the failed
        // read left the server able to answer.
        EXPECT_FALSE(context(args).second);
    }
}

}  // namespace
