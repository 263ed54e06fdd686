// The attachment tools over HTTP: argument refusals in their order, attaching one upload and a whole group,
// the links' downloads, who may attach and detach, read-only targets, and the events of each change.
#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"
#include "db/repo.hpp"
#include "db/repo_thread.hpp"
#include "db/user.hpp"
#include "../shared/refused_tokens.hpp"
#include "more_fixture.hpp"
#include "vtest/server_log.hpp"
#include "vtest/world.hpp"

namespace {

using mcpmore::Answer;
using mcpmore::outcome;
using mcpmore::str;

// The server process and the database world are shared by the whole suite: the world writes
// threads, replies and pulls straight into the server's database, and the tests then act on them
// through the tools. Nothing is reset between tests, so rows, links and events pile up. Counts
// therefore mean something only against a count taken earlier in the same test, and a constraint
// or trigger added by one test has to be dropped before the next one runs.
class McpAttachments : public ::testing::Test {
protected:
    // The server comes first because the world is opened on its database address. Of the two
    // repositories, "pub" can be read by the other users, while "secret" is there to be hidden
    // from bob.
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "mcpatt"});
        for (const char* u : {"ann", "bob", "cid", "rhea"}) apitest::make_user(*srv, u);
        apitest::make_user(*srv, "chief", true);
        mcpmore::make_repo(*srv, "ann", "tok-ann", "pub", "public");
        mcpmore::make_repo(*srv, "ann", "tok-ann", "secret", "private");
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
    }
    // The world goes before the server whose database it uses.
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
        delete srv;
        srv = nullptr;
    }
    // Reads the user from the database, not through the API. A missing user is thrown, since
    // gtest's ASSERT macros cannot be used in a function that returns a value; gtest reports the
    // exception as a failure of the test.
    static models::User user(const std::string& name) {
        auto u = world->run(models::user::find_by_username(world->db(), name));
        if (!u) throw std::runtime_error("no user " + name);
        return *u;
    }
    // Finds repositories of ann's only; one with another owner has to be looked up directly, as
    // the refused token test does for rhea.
    static models::Repo repo(const std::string& slug) {
        auto r = world->run(models::repo::find_by_username(world->db(), "ann", slug));
        if (!r) throw std::runtime_error("no repo " + slug);
        return *r;
    }
    // The token is built from the name, so "bob" calls with "tok-bob". The arguments are raw JSON
    // text and may be empty or malformed in kind, which the refusal table relies on.
    static Answer tool(const std::string& name, const std::string& args, const std::string& who = "ann") {
        return mcpmore::call_tool(*srv, name, args, "tok-" + who);
    }
    // Stores a file in ann/pub as ann and gives back its UUID, not yet attached to anything. The
    // name is pasted into the JSON unescaped, so it must hold no quote or backslash; the bytes go
    // as base64 and may be anything. A refusal is recorded as a failure but does not stop the
    // test.
    static std::string upload(const std::string& filename, const std::string& bytes) {
        auto a = tool("create_file_upload",
                      R"({"repo":"ann/pub","filename":")" + filename + R"(","content_base64":")" + base::base64::encode(bytes) + R"("})");
        EXPECT_FALSE(a.error) << a.text;
        return str(a.json(), "uuid");
    }
    // The count is over all repositories and comes back as text, so callers turn it into a number
    // before adding to it.
    static std::string events(const std::string& kind) {
        return apitest::sql(*srv, "select count(*) from event where kind = '" + kind + "'");
    }
    // Counts the links of every target, which also catches one stored on a target the test did not
    // mean.
    static std::string links() { return apitest::sql(*srv, "select count(*) from content_attachment"); }
    static vtest::ServerProcess* srv;
    static vtest::World* world;
};

vtest::ServerProcess* McpAttachments::srv = nullptr;
vtest::World* McpAttachments::world = nullptr;

TEST_F(McpAttachments, RefusalsInTheirOrder) {
    // A real thread, so that the last rows of the table get past the target's lookup and are
    // refused for the upload, group or link instead.
    auto thread = world->thread(repo("pub"), user("ann"), "Refusals");
    const std::string n = std::to_string(thread.number);
    // Well formed, so it passes the UUID check, but no upload or group has it.
    const std::string nothing = "00000000-0000-4000-8000-00000000f00d";
    // Closes the JSON object, so the rows that end in it leave their own brace open:
    // {"repo":"ann/pub","thread_number":1.5 becomes whole once this is added. Rows that spell out
    // their own UUID argument close the object themselves.
    const std::string up = R"(,"upload_uuid":")" + nothing + R"("})";
    struct Case {
        std::string tool;
        std::string args;
        std::string who;
        std::string expected;
    };
    // One message serves every wrong combination: a thread with a pull, a reply without its
    // thread, and a review beside a thread.
    const std::string selection = "select exactly one target: --thread; --thread with --reply; --pull; or --pull with --review";
    // The rows follow the checks: argument types, then the combination of targets, the form of the
    // UUIDs, the repository, the target, and last the upload, group or link. 3000000000 is a whole
    // number but above 2147483647, the largest signed 32-bit value, so it gets the range message
    // and not the type one. A private repository is answered to bob as not found.
    const Case cases[] = {
        {"attach_file_upload", "", "ann", "Missing arguments."},
        {"detach_file_upload", "[]", "ann", "Missing required parameter 'repo'."},
        {"attach_file_upload", R"({"repo":"ann/pub","thread_number":1.5)" + up, "ann", "Parameter 'thread_number' must be an integer."},
        {"attach_file_upload", R"({"repo":"ann/pub","thread_number":"1")" + up, "ann", "Parameter 'thread_number' must be an integer."},
        {"attach_file_upload", R"({"repo":"ann/pub","thread_number":null)" + up, "ann", "Parameter 'thread_number' must be an integer."},
        {"attach_file_upload", R"({"repo":"ann/pub","thread_number":3000000000)" + up, "ann",
         "Parameter 'thread_number' is outside the supported range."},
        // Every argument's type is judged before the combination.
        {"attach_file_upload", R"({"repo":"ann/pub","thread_number":1,"pull_number":"2")" + up, "ann",
         "Parameter 'pull_number' must be an integer."},
        {"attach_file_upload", R"({"repo":"ann/pub","thread_number":1,"pull_number":2)" + up, "ann", selection},
        {"attach_file_upload", R"({"repo":"ann/pub","reply_number":1)" + up, "ann", selection},
        {"attach_file_upload", R"({"repo":"ann/pub","thread_number":1,"review_uuid":")" + nothing + R"(")" + up, "ann", selection},
        {"attach_file_upload", R"({"repo":"ann/pub","pull_number":1,"review_uuid":null)" + up, "ann",
         "Parameter 'review_uuid' must be a UUID string."},
        {"attach_file_upload", R"({"repo":"ann/pub","pull_number":1,"review_uuid":"x")" + up, "ann", "Invalid review UUID."},
        {"attach_file_upload", R"({"repo":"ann/pub","thread_number":1,"upload_uuid":7})", "ann",
         "Missing required parameter 'upload_uuid'."},
        {"detach_file_upload", R"({"repo":"ann/pub","thread_number":1,"upload_uuid":"x"})", "ann", "Invalid upload UUID."},
        {"attach_file_upload_group", R"({"repo":"ann/pub","thread_number":1,"upload_uuid":")" + nothing + R"("})", "ann",
         "Missing required parameter 'group_uuid'."},
        {"attach_file_upload_group", R"({"repo":"ann/pub","thread_number":1,"group_uuid":"x"})", "ann", "Invalid upload group UUID."},
        {"attach_file_upload", R"({"repo":"ann","thread_number":1)" + up, "ann",
         "Invalid repo path 'ann'. Expected 'teams/{team}/{repo}' or '{username}/{repo}'."},
        {"attach_file_upload", R"({"repo":"ann/secret","thread_number":1)" + up, "bob", "Repo not found."},
        {"attach_file_upload", R"({"repo":"ann/pub","thread_number":99999)" + up, "ann", "Attachment target not found."},
        {"attach_file_upload", R"({"repo":"ann/pub","thread_number":)" + n + up, "ann", "File upload not found."},
        {"attach_file_upload_group", R"({"repo":"ann/pub","thread_number":)" + n + R"(,"group_uuid":")" + nothing + R"("})", "ann",
         "File upload group not found."},
        {"detach_file_upload", R"({"repo":"ann/pub","thread_number":)" + n + up, "ann", "Attachment not found."},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed tool and arguments
    // tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(outcome(tool(c.tool, c.args, c.who)), c.expected) << c.tool << " " << c.args;
}

// The steps build on one another: the second attach needs the first link, the second detach needs
// it gone, and the last refusal needs the upload deleted.
TEST_F(McpAttachments, AttachDownloadAndDetachOneUpload) {
    auto thread = world->thread(repo("pub"), user("ann"), "Files");
    // Left without its closing brace; each call below adds the upload's UUID and closes the
    // object.
    const std::string target = R"({"repo":"ann/pub","thread_number":)" + std::to_string(thread.number);
    const std::string bytes = "a file, with a name to escape";
    // The name holds a space and two-byte UTF-8 letters, which the link must percent-encode. A hex
    // escape in C++ runs on over every hex digit that follows, so these end properly only because
    // "s" and a space come next; a letter from a to f there would be swallowed.
    const std::string uuid = upload("r\xc3\xa9sum\xc3\xa9 v1.txt", bytes);
    // Taken just before the attach, so the difference of one below belongs to that call alone.
    const std::string created_before = events("attachment-created");

    auto attached = tool("attach_file_upload", target + R"(,"upload_uuid":")" + uuid + R"("})");
    ASSERT_FALSE(attached.error) << attached.text;
    auto v = attached.json();
    // The comparison covers the order of the fields as well as their names, so moving a field in
    // the answer fails here.
    EXPECT_EQ(mcpmore::keys(v), (std::vector<std::string>{"uuid", "filename", "description", "content_type", "size_bytes", "created_at",
                                                          "status", "created_by_uuid", "created_by_username", "attached_by_uuid",
                                                          "attached_by_username", "attached_at", "detail_href", "content_href"}));
    const std::string detail = "/api/v1/users/ann/repos/pub/uploads/" + uuid;
    EXPECT_EQ(str(v, "detail_href"), detail);
    EXPECT_EQ(str(v, "content_href"), detail + "/content/r%C3%A9sum%C3%A9%20v1.txt");
    EXPECT_EQ(str(v, "attached_by_username"), "ann");
    // Bob follows the link exactly as the answer gave it, which shows both that the escaped name
    // leads back to the file and that a reader of the public repository may download it.
    auto download = apitest::call(*srv, "GET", str(v, "content_href"), "tok-bob");
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, bytes);
    EXPECT_EQ(std::stoi(events("attachment-created")), std::stoi(created_before) + 1);

    // Attaching twice is refused, not quietly accepted as done.
    EXPECT_EQ(outcome(tool("attach_file_upload", target + R"(,"upload_uuid":")" + uuid + R"("})")),
              "This upload is already attached to the target.");
    // A reader who neither wrote the thread nor may write to the repository can neither attach nor detach.
    EXPECT_EQ(outcome(tool("attach_file_upload", target + R"(,"upload_uuid":")" + upload("b", "b") + R"("})", "bob")),
              "Write access to the attachment target is required.");
    // The link still exists at this point, so the refusal is about bob's rights and not about a
    // missing link.
    EXPECT_EQ(outcome(tool("detach_file_upload", target + R"(,"upload_uuid":")" + uuid + R"("})", "bob")),
              "Write access to the attachment target is required.");

    // The UUID in any form; the answer writes it hyphenated in lower case.
    std::string upper = uuid;
    // The cast to unsigned char is needed because toupper is undefined for negative values of a
    // plain char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string deleted_before = events("attachment-deleted");
    // The UUID goes in upper case and within braces, as "{…}", although it was attached in its
    // plain form.
    auto detached = tool("detach_file_upload", target + R"(,"upload_uuid":"{)" + upper + R"(}"})");
    // The whole text is compared, so the order of the fields and the lack of spaces count too.
    EXPECT_EQ(detached.text, R"({"detached":true,"upload_uuid":")" + uuid + R"("})");
    EXPECT_EQ(std::stoi(events("attachment-deleted")), std::stoi(deleted_before) + 1);
    EXPECT_EQ(outcome(tool("detach_file_upload", target + R"(,"upload_uuid":")" + uuid + R"("})")), "Attachment not found.");
    // The upload itself stays.
    EXPECT_EQ(outcome(tool("get_file_upload", R"({"repo":"ann/pub","uuid":")" + uuid + R"("})")), "ok");

    // The deletion comes after the detach, and the answer that follows differs from "File upload
    // not found.": a deleted upload is still told apart from one that never existed.
    ASSERT_FALSE(tool("delete_file_upload", R"({"repo":"ann/pub","uuid":")" + uuid + R"("})").error);
    EXPECT_EQ(outcome(tool("attach_file_upload", target + R"(,"upload_uuid":")" + uuid + R"("})")),
              "This upload has been deleted and cannot be attached.");
}

// Bob may attach here because the thread is his, though he has no write access to ann's
// repository. The upload was made by ann, so its creator and its attacher are different people and
// the answer has to keep the two apart.
TEST_F(McpAttachments, AThreadsAuthorAttachesAndOnlyTheAttacherNeedsNoFurtherRight) {
    auto thread = world->thread(repo("pub"), user("bob"), "Bob's");
    const std::string target = R"({"repo":"ann/pub","thread_number":)" + std::to_string(thread.number);
    const std::string uuid = upload("for-bob.txt", "x");
    auto attached = tool("attach_file_upload", target + R"(,"upload_uuid":")" + uuid + R"("})", "bob");
    ASSERT_FALSE(attached.error) << attached.text;
    EXPECT_EQ(str(attached.json(), "attached_by_username"), "bob");
    EXPECT_EQ(str(attached.json(), "created_by_username"), "ann");
    // A deleted thread takes no new attachment, but an existing one may still be removed by its attacher.
    apitest::sql(*srv, "update repo_thread set is_deleted = true where id = " + std::to_string(thread.id.value));
    // A new upload is used, so neither an earlier link nor a deleted file can explain the refusal;
    // only the thread's state can.
    EXPECT_EQ(outcome(tool("attach_file_upload", target + R"(,"upload_uuid":")" + upload("late.txt", "y") + R"("})", "bob")),
              "This attachment target is read-only.");
    EXPECT_EQ(outcome(tool("detach_file_upload", target + R"(,"upload_uuid":")" + uuid + R"("})", "bob")), "ok");
}

TEST_F(McpAttachments, AGroupIsAttachedWholeToAReplyOrNotAtAll) {
    auto thread = world->thread(repo("pub"), user("ann"), "Group");
    auto reply = world->reply(thread, user("ann"), "see files");
    auto made =
        tool("create_file_upload_group", R"({"repo":"ann/pub","files":[{"filename":"one","content_base64":"MQ=="},)"
                                         R"({"filename":"two","content_base64":"Mg=="},{"filename":"three","content_base64":"Mw=="}]})");
    ASSERT_FALSE(made.error) << made.text;
    const auto g = made.json();
    const std::string group = str(g, "uuid");
    // A reference into the parsed answer, which has to outlive it. The test counts on the members
    // keeping the order of the request: deleting index 1 removes "two" and leaves "one" and
    // "three".
    const auto& members = g.at("uploads").as_array();
    ASSERT_FALSE(tool("delete_file_upload", R"({"repo":"ann/pub","uuid":")" + str(members.at(1), "uuid") + R"("})").error);

    const std::string on_reply =
        R"({"repo":"ann/pub","thread_number":)" + std::to_string(thread.number) + R"(,"reply_number":)" + std::to_string(reply.number);
    // One member already linked there: the whole group fails and nothing more is linked.
    ASSERT_FALSE(tool("attach_file_upload", on_reply + R"(,"upload_uuid":")" + str(members.at(2), "uuid") + R"("})").error);
    // Counted after the single link to "three" was made. An equal count afterwards shows that
    // "one", which could have been linked, was not left attached when the group failed.
    const auto before = links();
    EXPECT_EQ(outcome(tool("attach_file_upload_group", on_reply + R"(,"group_uuid":")" + group + R"("})")),
              "This upload is already attached to the target.");
    EXPECT_EQ(links(), before);
    // Frees "three" again, as the group would otherwise be refused once more.
    ASSERT_FALSE(tool("detach_file_upload", on_reply + R"(,"upload_uuid":")" + str(members.at(2), "uuid") + R"("})").error);

    auto attached = tool("attach_file_upload_group", on_reply + R"(,"group_uuid":")" + group + R"("})");
    ASSERT_FALSE(attached.error) << attached.text;
    const auto a = attached.json();
    EXPECT_EQ(mcpmore::keys(a), (std::vector<std::string>{"attachments", "group_uuid"}));
    EXPECT_EQ(str(a, "group_uuid"), group);
    const auto& list = a.at("attachments").as_array();
    ASSERT_EQ(list.size(), 2u);  // the deleted member is left out
    EXPECT_EQ(str(list.at(0), "filename"), "one");
    EXPECT_EQ(str(list.at(1), "filename"), "three");
    // The same fourteen fields as a single attach gives, but here in alphabetical order.
    EXPECT_EQ(mcpmore::keys(list.at(0)),
              (std::vector<std::string>{"attached_at", "attached_by_username", "attached_by_uuid", "content_href", "content_type",
                                        "created_at", "created_by_username", "created_by_uuid", "description", "detail_href", "filename",
                                        "size_bytes", "status", "uuid"}));

    // This includes the member deleted earlier, so deleting an upload twice has to succeed as
    // well.
    for (const auto& m : members)
        ASSERT_FALSE(tool("delete_file_upload", R"({"repo":"ann/pub","uuid":")" + str(m, "uuid") + R"("})").error);
    // A new thread has no links, so the refusal can come only from the group having no active
    // member.
    auto other = world->thread(repo("pub"), user("ann"), "Empty group");
    EXPECT_EQ(outcome(tool("attach_file_upload_group", R"({"repo":"ann/pub","thread_number":)" + std::to_string(other.number) +
                                                           R"(,"group_uuid":")" + group + R"("})")),
              "This upload group has no active members.");
}

TEST_F(McpAttachments, AMergedPullTakesNoAttachment) {
    auto pull = world->pull(repo("pub"), user("ann"));
    const std::string target = R"({"repo":"ann/pub","pull_number":)" + std::to_string(pull.number);
    const std::string uuid = upload("p.txt", "p");
    // Attached while the pull is still open, so that there is a link to remove once it is merged.
    auto attached = tool("attach_file_upload", target + R"(,"upload_uuid":")" + uuid + R"("})");
    ASSERT_FALSE(attached.error) << attached.text;
    // The row is turned into a merged pull directly, with its merge columns set in the same
    // statement; no Git merge takes place.
    apitest::sql(
        *srv,
        "update repo_pull set status = 'merged', merged_by_id = created_by_id, merged_at = now(), merge_commit_oid = repeat('a', 40), "
        "source_oid_at_merge = repeat('b', 40), target_oid_before_merge = repeat('c', 40) where id = " +
            std::to_string(pull.id.value));
    EXPECT_EQ(outcome(tool("attach_file_upload", target + R"(,"upload_uuid":")" + upload("q.txt", "q") + R"("})")),
              "This attachment target is read-only.");
    // Merging closes the pull to new attachments, yet an existing one can still be removed.
    EXPECT_EQ(outcome(tool("detach_file_upload", target + R"(,"upload_uuid":")" + uuid + R"("})")), "ok");
}

}  // namespace

namespace {

// The attachment tools judge the token in the change's first round, beside the repository's lookup: a token
// the store refuses is answered by the endpoint ahead of a fine change, a missing or bad argument, a missing
// repository, target or link and a repository the caller may only read, and no link or event is stored or
// removed.
TEST_F(McpAttachments, ARefusedTokenComesFirstOnAttachAndDetachAndStoresNothing) {
    // Rhea needs a repository she may write to, or the "fine" calls below could not succeed;
    // ann/pub serves as the one she may only read.
    mcpmore::make_repo(*srv, "rhea", "tok-rhea", "own", "public");
    auto own = world->run(models::repo::find_by_username(world->db(), "rhea", "own"));
    ASSERT_TRUE(own);
    const auto t = world->thread(*own, user("rhea"));
    const auto theirs = world->thread(repo("pub"), user("ann"));
    // The fixture's own upload helper stores in ann/pub as ann, so this one stores in rhea's
    // repository with her token.
    const auto put = [](const std::string& name) {
        auto a = mcpmore::call_tool(
            *srv, "create_file_upload",
            R"({"repo":"rhea/own","filename":")" + name + R"(","content_base64":")" + base::base64::encode("b") + R"("})", "tok-rhea");
        EXPECT_FALSE(a.error) << a.text;
        return str(a.json(), "uuid");
    };
    // Three uploads for three cases: this one is free to be attached, the next is attached
    // beforehand so it can be detached, and the last exists but has no link to remove.
    const std::string fresh = put("fresh.txt");
    const std::string linked = put("linked.txt");
    const std::string loose = put("loose.txt");
    const auto on = [](const std::string& repo, std::int64_t thread, const std::string& upload) {
        return R"({"repo":")" + repo + R"(","thread_number":)" + std::to_string(thread) + R"(,"upload_uuid":")" + upload + R"("})";
    };
    // Made before the stored counts are read, since the fine detach needs a link to remove.
    ASSERT_EQ(outcome(mcpmore::call_tool(*srv, "attach_file_upload", on("rhea/own", t.number, linked), "tok-rhea")), "ok");
    // The answers once the token is fine.
    const std::vector<apitest::McpWrite> writes = {
        {"a fine attach", "attach_file_upload", on("rhea/own", t.number, fresh), "ok"},
        {"no arguments", "attach_file_upload", "", "Missing arguments."},
        {"a bad upload uuid", "attach_file_upload", on("rhea/own", t.number, "x"), "Invalid upload UUID."},
        {"no such repository", "attach_file_upload", on("rhea/none", t.number, fresh), ""},
        {"no such thread", "attach_file_upload", on("rhea/own", 999, fresh), ""},
        {"a repository it may only read", "attach_file_upload", on("ann/pub", theirs.number, fresh), ""},
        {"a link that is not there", "detach_file_upload", on("rhea/own", t.number, loose), ""},
        {"a fine detach", "detach_file_upload", on("rhea/own", t.number, linked), "ok"},
    };
    // Joins the number of links and the number of attachment events into one text, such as "3 7",
    // so a single comparison notices a change in either.
    const auto stored = [] { return links() + " " + apitest::sql(*srv, "select count(*) from event where kind like 'attachment-%'"); };
    apitest::expect_mcp_refusals_first(*srv, {"rhea", "tok-rhea"}, writes, stored);
}

TEST_F(McpAttachments, AStoreFailureIsLoggedAsAnErrorInTheToolsWords) {
    // The attachment row refused by the database for no fault of the caller's: the tools' one store answer, logged.
    auto thread = world->thread(repo("pub"), user("ann"), "Refused links");
    const std::string uuid = upload("kept-out.txt", "bytes");
    // "not valid" makes PostgreSQL skip the rows already there, which would otherwise make this
    // statement fail, while new rows are still checked. An attacher's positive id breaks the rule,
    // so the next insert is refused.
    apitest::sql(*srv, "alter table content_attachment add constraint no_failing_link check (attached_by_id < 0) not valid");
    auto failed = tool("attach_file_upload",
                       R"({"repo":"ann/pub","thread_number":)" + std::to_string(thread.number) + R"(,"upload_uuid":")" + uuid + R"("})");
    // Dropped before the answer is checked, so the constraint does not reach the tests that
    // follow.
    apitest::sql(*srv, "alter table content_attachment drop constraint no_failing_link");
    EXPECT_EQ(outcome(failed), "Unable to update attachments.");
    // The caller gets only the general words; the constraint's name appears in the log. That name
    // belongs to this test alone, so the server's whole output can be searched.
    EXPECT_EQ(vtest::lines_fitting(srv->output(), "ERROR *: attachment tool failed error=*no_failing_link*").size(), 1u) << srv->output();
}

// The group's attachment and a detach, whose statement the store refuses: the tools' one store answer, one error
// line with the store's words, and every link as it was (the group's first member is not left attached).
TEST_F(McpAttachments, AGroupOrADetachTheStoreRefusesIsLoggedInTheToolsWords) {
    auto thread = world->thread(repo("pub"), user("ann"), "Refused group and detach");
    const std::string n = std::to_string(thread.number);
    auto group =
        tool("create_file_upload_group",
             R"({"repo":"ann/pub","files":[{"filename":"g1.txt","content_base64":"MQ=="},{"filename":"g2.txt","content_base64":"Mg=="}]})");
    ASSERT_FALSE(group.error) << group.text;
    const std::string group_uuid = str(group.json(), "uuid");
    const std::string single = upload("detached-not.txt", "bytes");
    // The link has to exist before the triggers do, so that the detach reaches its delete
    // statement.
    ASSERT_EQ(outcome(tool("attach_file_upload", R"({"repo":"ann/pub","thread_number":)" + n + R"(,"upload_uuid":")" + single + R"("})")),
              "ok");
    struct Case {
        const char* tool;
        std::string args;
        const char* trigger;
    };
    // Each tool is paired with the statement it depends on: inserting links for the group,
    // deleting one for the detach. The trigger text is a fragment, completed in the loop by
    // "create" before it and the function call after it.
    const Case cases[] = {
        {"attach_file_upload_group", R"({"repo":"ann/pub","thread_number":)" + n + R"(,"group_uuid":")" + group_uuid + R"("})",
         "trigger refuse_link before insert on content_attachment for each row"},
        {"detach_file_upload", R"({"repo":"ann/pub","thread_number":)" + n + R"(,"upload_uuid":")" + single + R"("})",
         "trigger refuse_link before delete on content_attachment for each row"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        // Links and both kinds of event are compared as one text, so a link or event left behind
        // by the failed change shows up.
        const std::string before = links() + " " + events("attachment-created") + " " + events("attachment-deleted");
        // Both cases raise the same words, so the second would find two matching lines if it
        // searched the log from the start.
        const std::size_t log_from = srv->output().size();
        // The function is created first because the trigger refers to it. Its exception aborts the
        // statement that fired it.
        apitest::sql(*srv, std::string("create function refuse_link() returns trigger language plpgsql as $$ begin raise exception "
                                       "'refused by the test'; end $$; create ") +
                               c.trigger + " execute function refuse_link();");
        auto failed = tool(c.tool, c.args);
        // The trigger goes first, as PostgreSQL will not drop a function a trigger still uses.
        // Both names are created again in the next round, so both must be gone by then.
        apitest::sql(*srv, "drop trigger refuse_link on content_attachment; drop function refuse_link();");
        EXPECT_EQ(outcome(failed), "Unable to update attachments.");
        const std::string log = srv->output().substr(log_from);
        EXPECT_EQ(vtest::lines_fitting(log, "ERROR *: attachment tool failed error=*refused by the test*").size(), 1u) << log;
        // The line before finds the expected error; this one makes sure it is the only error
        // logged for the call.
        EXPECT_EQ(vtest::lines_fitting(log, "ERROR *").size(), 1u) << log;
        EXPECT_EQ(links() + " " + events("attachment-created") + " " + events("attachment-deleted"), before);
    }
}

}  // namespace
