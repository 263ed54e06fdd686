// The upload and upload group tools over HTTP: argument and access refusals as tables, the size limits at
// and one past their edges (judged before decoding), a file uploaded through a tool and downloaded over REST
// byte for byte, paging, who may edit and delete, and groups that are stored whole or not at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/base64.hpp"
#include "../shared/refused_tokens.hpp"
#include "more_fixture.hpp"
#include "vtest/server_log.hpp"

namespace {

using mcpmore::Answer;
using mcpmore::outcome;
using mcpmore::str;

// The base64 alphabet holds no quote, backslash or control character, so the result can be pasted
// between JSON quotes without escaping.
std::string b64(const std::string& bytes) { return base::base64::encode(bytes); }

// One server serves the whole suite, so uploads, groups and repository states left by one test are
// seen by the next. Tests therefore compare counts taken before and after a step, or work in a
// repository of their own: an exact listing such as the one of ann/paged holds only while no other
// test uploads there.
class McpUploads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The limits are small so that short strings reach their edges. 64 bytes a file, 100 a
        // group and 3 members also let each limit be hit alone: three files of 40 bytes each pass
        // the file limit and the member count, yet add up to 120. The tables below build their
        // sizes and expected messages from these numbers, so they change together.
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{
            .extra_args = {"--uploads-max-size", "64", "--uploads-max-group-size", "100", "--uploads-max-group-members", "3"},
            .tag = "mcpupl"});
        // The tests rely on each user's token being "tok-" followed by the name, which is how
        // tool() builds it from its caller argument.
        for (const char* u : {"ann", "bob", "cid", "own", "mem", "rhea"}) apitest::make_user(*srv, u);
        // The third argument makes chief staff, who below may edit others' uploads and groups and
        // still reads private, deleted and inactive repositories.
        apitest::make_user(*srv, "chief", true);
        apitest::make_team(*srv, "core", "own", "owner");
        apitest::make_team(*srv, "core", "mem");
        mcpmore::make_repo(*srv, "ann", "tok-ann", "pub", "public");
        mcpmore::make_repo(*srv, "ann", "tok-ann", "secret", "private");
        mcpmore::make_repo(*srv, "ann", "tok-ann", "old", "public");
        // Kept apart for the listing test, which expects exact pages of names.
        mcpmore::make_repo(*srv, "ann", "tok-ann", "paged", "public");
        mcpmore::make_repo(*srv, "teams/core", "tok-own", "work", "public");
        // The state is written straight to the database after the repository was made through the
        // helper. The statement picks by slug alone, so a slug that SQL changes must not be used
        // for a second repository in this suite.
        apitest::sql(*srv, "update repo set status = 'archived' where slug = 'old'");
    }
    static void TearDownTestSuite() {
        delete srv;
        // Cleared so that no later use can reach the deleted server through the shared pointer.
        srv = nullptr;
    }
    // `args` is sent as raw JSON text, which lets a test pass an array, a wrong type or nothing at
    // all; the empty string is the case the refusal table expects to be answered with "Missing
    // arguments."
    static Answer tool(const std::string& name, const std::string& args, const std::string& who = "ann") {
        return mcpmore::call_tool(*srv, name, args, "tok-" + who);
    }
    // `filename` is spliced into the JSON unescaped, so a caller must give it already escaped:
    // `line\nbreak` with a backslash and an n arrives as a name with a line break. `bytes` is the
    // raw content and is encoded here, so it may hold any byte.
    static Answer upload(const std::string& repo, const std::string& filename, const std::string& bytes, const std::string& who = "ann") {
        return tool("create_file_upload",
                    R"({"repo":")" + repo + R"(","filename":")" + filename + R"(","content_base64":")" + b64(bytes) + R"("})", who);
    }
    // Gives both table counts as one string, for instance "5 1" for five uploads and one group, so
    // one comparison covers both tables. Deleting through a tool only changes an upload's status,
    // so deleted uploads still count here.
    static std::string count_rows() {
        return apitest::sql(*srv, "select (select count(*) from file_upload) || ' ' || (select count(*) from file_upload_group)");
    }
    // Counts the stored contents on disk, next to count_rows() for the database. A missing
    // directory counts as zero, because the iterator would throw on it. Directories are not
    // counted, so an empty one left behind makes no difference.
    static std::size_t count_files() {
        std::size_t n = 0;
        std::filesystem::path dir = srv->work_dir() + "/uploads";
        if (!std::filesystem::exists(dir)) return 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
            if (e.is_regular_file()) ++n;
        return n;
    }
    static vtest::ServerProcess* srv;
};

// A static data member that is not inline needs this one definition outside the class.
vtest::ServerProcess* McpUploads::srv = nullptr;

TEST_F(McpUploads, RefusalsOfTheSingleUploadTools) {
    // The tail of an otherwise fine request: it starts with a comma and leaves the object open, so
    // each row adds its own repo before it and the closing brace after it. With the rest in order,
    // the refusal can only come from the repository or the caller.
    const std::string ok = R"(,"filename":"f.txt","content_base64":"aGk=")";
    // Well formed but belonging to no upload, so a refusal comes from the lookup and not from
    // parsing the uuid.
    const std::string missing_uuid = "00000000-0000-4000-8000-00000000dead";
    struct Case {
        std::string tool;
        std::string args;
        std::string who;
        std::string expected;
    };
    // `expected` is the whole answer, not a part of it. The edges are one past the limit: "text/"
    // with 251 letters is 256 characters against 255, and 65 bytes stand against 64. In "A AA" the
    // space is symbol 32 at offset 1. Arguments given as an array are answered as an object
    // without `repo`, and a uuid of the wrong type as a missing one.
    const Case cases[] = {
        {"create_file_upload", "", "ann", "Missing arguments."},
        {"list_file_uploads", "", "ann", "Missing arguments."},
        {"create_file_upload", R"(["ann/pub"])", "ann", "Missing required parameter 'repo'."},
        {"create_file_upload", R"({"repo":"ann/pub"})", "ann", "Missing required parameter 'filename'."},
        {"create_file_upload", R"({"repo":"ann/pub","filename":"f"})", "ann", "Missing required parameter 'content_base64'."},
        {"create_file_upload", R"({"repo":"ann/nope")" + ok + "}", "ann", "Not found."},
        {"create_file_upload", R"({"repo":"ann/secret")" + ok + "}", "bob", "Repo not found."},
        {"create_file_upload", R"({"repo":"ann/old")" + ok + "}", "ann", "Archived repos are read-only."},
        // Archived is said to every caller, before the right to upload is asked, and before the content is read.
        {"create_file_upload", R"({"repo":"ann/old")" + ok + "}", "bob", "Archived repos are read-only."},
        {"create_file_upload", R"({"repo":"ann/old","filename":"f","content_base64":"*"})", "bob", "Archived repos are read-only."},
        {"create_file_upload", R"({"repo":"ann/old")" + ok + "}", "chief", "Archived repos are read-only."},
        {"create_file_upload", R"({"repo":"ann/pub")" + ok + "}", "bob", "Repository membership or ownership is required to upload files."},
        {"create_file_upload", R"({"repo":"ann/pub","content_type":"text/)" + std::string(251, 'x') + "\"" + ok + "}", "ann",
         "content_type must be at most 255 characters."},
        {"create_file_upload", R"({"repo":"ann/pub","filename":"f","content_base64":"A AA"})", "ann",
         "Invalid content_base64: Invalid symbol 32, offset 1."},
        {"create_file_upload", R"({"repo":"ann/pub","filename":"f","content_base64":")" + b64(std::string(65, 'x')) + R"("})", "ann",
         "File upload exceeds the maximum size of 64 bytes."},
        // A text that is no base64 is refused as such, however far past the limit its length is.
        {"create_file_upload", R"({"repo":"ann/pub","filename":"f","content_base64":")" + std::string(4000, '*') + R"("})", "ann",
         "Invalid content_base64: Invalid symbol 42, offset 0."},
        {"get_file_upload", R"({"repo":"ann/pub"})", "ann", "Missing required parameter 'uuid'."},
        {"get_file_upload", R"({"repo":"ann/pub","uuid":5})", "ann", "Missing required parameter 'uuid'."},
        {"get_file_upload", R"({"repo":"ann/pub","uuid":")" + missing_uuid + R"("})", "ann", "Not found."},
        {"delete_file_upload", R"({"repo":"ann/secret","uuid":")" + missing_uuid + R"("})", "bob", "Repo not found."},
        {"get_file_upload_content", R"({"repo":"a/b/c","uuid":")" + missing_uuid + R"("})", "ann",
         "Invalid repo path 'a/b/c'. Expected 'teams/{team}/{repo}' or '{username}/{repo}'."},
    };
    // Taken before the table and compared after it, so a call that is refused but still leaves a
    // row is noticed.
    const auto before = count_rows();
    for (const auto& c : cases) EXPECT_EQ(outcome(tool(c.tool, c.args, c.who)), c.expected) << c.tool << " " << c.args;
    EXPECT_EQ(count_rows(), before);
    auto bad = tool("get_file_upload", R"({"repo":"ann/pub","uuid":"nope"})");
    // Only the start is compared, as what follows the colon is the uuid parser's own detail.
    EXPECT_EQ(bad.text.rfind("Invalid uuid 'nope': ", 0), 0u) << bad.text;
}

TEST_F(McpUploads, AnUploadThroughAToolDownloadsByteForByteOverRest) {
    std::string bytes;
    // The values run from 255 down to 255 - 63 * 3 = 66. The first byte, 0xFF, occurs nowhere in
    // valid UTF-8, so decoding as text must fail.
    for (int i = 0; i < 64; ++i) bytes += static_cast<char>(255 - i * 3);  // exactly the limit, not UTF-8
    auto made = upload("ann/pub", "blob.bin", bytes);
    ASSERT_FALSE(made.error) << made.text;
    auto v = made.json();
    // Comparing whole vectors pins the order that keys() gives as well as the names, so an added,
    // dropped or moved field fails here.
    EXPECT_EQ(mcpmore::keys(v), (std::vector<std::string>{"uuid", "filename", "description", "content_type", "size_bytes", "created_at",
                                                          "status", "created_by_uuid", "created_by_username"}));
    EXPECT_EQ(str(v, "size_bytes"), "64");
    EXPECT_EQ(str(v, "content_type"), "application/octet-stream");
    EXPECT_EQ(str(v, "created_by_username"), "ann");
    const std::string uuid = str(v, "uuid");

    // The same uuid is read through the other interface, which shows that both work on one stored
    // upload and that the base64 step lost nothing.
    auto rest = apitest::call(*srv, "GET", "/api/v1/users/ann/repos/pub/uploads/" + uuid + "/content", "tok-ann");
    ASSERT_EQ(rest.status, 200) << rest.body;
    EXPECT_EQ(rest.body, bytes);

    // Asking for text on bytes that are no text is not an error of the call: the base64 is
    // answered as usual, `content_text_error` says why there is no text, and `content_text` is
    // left out rather than sent empty.
    auto content = tool("get_file_upload_content", R"({"repo":"ann/pub","uuid":")" + uuid + R"(","decode_text":true})");
    ASSERT_FALSE(content.error) << content.text;
    EXPECT_EQ(str(content.json(), "content_base64"), b64(bytes));
    EXPECT_EQ(str(content.json(), "content_text_error"), "File upload content is not valid UTF-8.");
    EXPECT_EQ(content.json().as_object().count("content_text"), 0u);

    // Text: decoded when asked by either key, `decode_text` winning over `decoded`.
    auto text = upload("ann/pub", "note.txt", "h\xc3\xa9llo");
    const std::string text_uuid = str(text.json(), "uuid");
    EXPECT_EQ(str(text.json(), "content_type"), "text/plain");
    // Each row is a JSON fragment and whether text is expected. The third shows that a false
    // `decode_text` is final and does not fall through to `decoded`; the fourth that the string
    // "true" is not taken for the boolean.
    const std::pair<std::string, bool> flags[] = {{R"("decode_text":true)", true},
                                                  {R"("decoded":true)", true},
                                                  {R"("decode_text":false,"decoded":true)", false},
                                                  {R"("decode_text":"true")", false}};
    for (const auto& [flag, decoded] : flags) {
        // The fragment is appended after a trailing comma, so it must hold at least one key.
        auto c = tool("get_file_upload_content", R"({"repo":"ann/pub","uuid":")" + text_uuid + R"(",)" + flag + "}").json();
        EXPECT_EQ(c.as_object().count("content_text"), decoded ? 1u : 0u) << flag;
        if (decoded) { EXPECT_EQ(str(c, "content_text"), "h\xc3\xa9llo"); }
    }
    // A declared type is taken as given, cut at its first ";", trimmed and lower-cased, a media type or not: one
    // that names no type (empty, blank, or nothing before its first ";") settles to none unless the bytes name one.
    struct Declared {
        std::string type, bytes, stored;
    };
    // " Plain; q=1" is cut to " Plain", trimmed to "Plain" and lowered to "plain". The last row
    // keeps its capital accented letter, so lower-casing touches ASCII letters only. The second
    // row has an empty declaration, and there the eight signature bytes decide the type.
    for (const auto& d : std::vector<Declared>{{"", "plain words", ""},
                                               {"", std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
                                               {";charset=x", "plain words", ""},
                                               {"   ", "plain words", ""},
                                               {"; x", "plain words", ""},
                                               {" Plain; q=1", "plain words", "plain"},
                                               {"text/plain\\u0001", "plain words", "text/plain\x01"},
                                               {"text/pl\u00c9in", "plain words", "text/pl\u00c9in"}}) {
        auto typed = tool("create_file_upload", R"({"repo":"ann/pub","filename":"t","content_type":")" + d.type +
                                                    R"(","content_base64":")" + b64(d.bytes) + R"("})");
        ASSERT_FALSE(typed.error) << typed.text;
        EXPECT_EQ(str(typed.json(), "content_type"), d.stored) << d.type;
        // The bytes must come back whatever type was stored, even one holding a control character
        // that cannot stand in a response header.
        auto served =
            apitest::call(*srv, "GET", "/api/v1/users/ann/repos/pub/uploads/" + str(typed.json(), "uuid") + "/content", "tok-ann");
        EXPECT_EQ(served.body, d.bytes) << d.type;
    }
    // An empty file is stored too.
    auto empty = tool("create_file_upload", R"({"repo":"ann/pub","filename":"","content_base64":""})");
    // Both keys are present with empty values, which is not the same as missing: the single tool
    // takes an empty name, whereas a group refuses a blank one.
    ASSERT_FALSE(empty.error) << empty.text;
    EXPECT_EQ(str(empty.json(), "size_bytes"), "0");
}

// A file name is stored as given, an empty one empty; the download over REST carries its readable form, only
// what no header can carry dropped, "file" when nothing is left.
TEST_F(McpUploads, FileNamesAreStoredAsGivenAndServedReadable) {
    // The name as it should be stored. The table sends the same text with its quote escaped for
    // JSON.
    const std::string hostile = "\"><img src=x onerror=alert(1)>.svg";
    struct Case {
        // `sent_json` is the text between the JSON quotes, `stored` the name after JSON decoding,
        // and `disposition` the complete header expected on download.
        std::string sent_json, stored, disposition;
    };
    // In the first row the name's own leading quote is dropped and the one seen in the header is
    // the delimiter. In the third, U+001B and U+0085 go and "[1mbold.txt" stays. In the last,
    // dropping the bell character leaves a lone space, which counts as nothing, so "file" is
    // served.
    const Case cases[] = {
        {R"(\"><img src=x onerror=alert(1)>.svg)", hostile, "attachment; filename=\"><img src=x onerror=alert(1)>.svg\""},
        {R"(line\nbreak\r.txt)", "line\nbreak\r.txt", "attachment; filename=\"linebreak.txt\""},
        {R"(\u001b[1mbold\u0085.txt)", "\x1b[1mbold\xc2\x85.txt", "attachment; filename=\"[1mbold.txt\""},
        {"", "", "attachment; filename=\"file\""},
        {R"(\u0007 )", "\x07 ", "attachment; filename=\"file\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent_json);
        auto made = upload("ann/pub", c.sent_json, "x");
        ASSERT_FALSE(made.error) << made.text;
        EXPECT_EQ(str(made.json(), "filename"), c.stored);
        auto rest = apitest::call(*srv, "GET", "/api/v1/users/ann/repos/pub/uploads/" + str(made.json(), "uuid") + "/content", "tok-ann");
        ASSERT_EQ(rest.status, 200);
        // An absent header becomes an empty string, so it shows up as a failed comparison with the
        // expected text beside it.
        EXPECT_EQ(rest.header("content-disposition").value_or(""), c.disposition);
    }
    // Groups take their file names by another tool, so the storing of names as given is checked
    // there too, with a quote, a tab and the delete character.
    auto group = tool("create_file_upload_group", std::string(R"({"repo":"ann/pub","files":[)") +
                                                      R"({"filename":"\"><img src=x onerror=alert(1)>.svg","content_base64":"eA=="},)" +
                                                      R"({"filename":"tab\there\u007f.txt","content_base64":"eA=="}]})");
    ASSERT_FALSE(group.error) << group.text;
    // Held in a variable because `members` refers into it.
    const auto view = group.json();
    const auto& members = view.at("uploads").as_array();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(str(members.at(0), "filename"), hostile);
    EXPECT_EQ(str(members.at(1), "filename"), "tab\there\x7f.txt");
}

TEST_F(McpUploads, ListingPagesAndLeavesDeletedUploadsOut) {
    std::vector<std::string> uuids;
    // The names are uploaded in the order a, b, c and listed newest first, so two to a page gives
    // "cb" and then "a".
    for (const char* name : {"a", "b", "c"}) uuids.push_back(str(upload("ann/paged", name, name).json(), "uuid"));
    // Joins the names of one page into a single string, so one comparison checks both which
    // uploads are listed and their order.
    auto names = [](const Answer& a) {
        std::string out;
        const auto v = a.json();
        for (const auto& r : v.at("results").as_array()) out += std::string(r.at("filename").as_string());
        return out;
    };
    // Bob has no tie to the repository; that it is public is enough to list it.
    auto first = tool("list_file_uploads", R"({"repo":"ann/paged","per_page":2})", "bob");
    EXPECT_EQ(names(first), "cb");
    EXPECT_EQ(str(first.json(), "page"), "1");
    EXPECT_EQ(str(first.json(), "per_page"), "2");
    EXPECT_EQ(names(tool("list_file_uploads", R"({"repo":"ann/paged","per_page":2,"page":2})", "bob")), "a");
    // Page 0 is raised to 1, while a `per_page` of the wrong type is ignored and the default of 20
    // used, although the text "2" looks like a number.
    auto defaults = tool("list_file_uploads", R"({"repo":"ann/paged","page":0,"per_page":"2"})", "bob");
    EXPECT_EQ(str(defaults.json(), "page"), "1");
    EXPECT_EQ(str(defaults.json(), "per_page"), "20");
    // Values that are merely too large are lowered to 100 instead of being refused.
    auto clamped = tool("list_file_uploads", R"({"repo":"ann/paged","page":150,"per_page":1000})", "bob");
    EXPECT_EQ(str(clamped.json(), "page"), "100");
    EXPECT_EQ(str(clamped.json(), "per_page"), "100");
    for (const char* name : {"list_file_uploads", "list_file_upload_groups"}) {
        // 4294967297 is 2^32 + 1 and 4294967298 is 2^32 + 2. Cut to 32 bits they would pass for
        // page 1 and a page size of 2, so they must be refused and not wrapped or clamped.
        EXPECT_EQ(outcome(tool(name, R"({"repo":"ann/paged","page":4294967297})", "bob")),
                  "Parameter 'page' is outside the supported range.");
        EXPECT_EQ(outcome(tool(name, R"({"repo":"ann/paged","per_page":4294967298})", "bob")),
                  "Parameter 'per_page' is outside the supported range.");
    }

    EXPECT_EQ(tool("delete_file_upload", R"({"repo":"ann/paged","uuid":")" + uuids[1] + R"("})").text, "Deleted file upload.");
    // Deleting again answers the same as the first time, so a caller may repeat the call.
    EXPECT_EQ(tool("delete_file_upload", R"({"repo":"ann/paged","uuid":")" + uuids[1] + R"("})").text, "Deleted file upload.");
    EXPECT_EQ(names(tool("list_file_uploads", R"({"repo":"ann/paged"})", "bob")), "ca");
    // A uuid that exists but is deleted, or belongs to another repository, is answered "File
    // upload not found."; a uuid that exists nowhere gets the shorter "Not found." in the refusal
    // table.
    EXPECT_EQ(outcome(tool("get_file_upload", R"({"repo":"ann/paged","uuid":")" + uuids[1] + R"("})")), "File upload not found.");
    EXPECT_EQ(outcome(tool("get_file_upload_content", R"({"repo":"ann/paged","uuid":")" + uuids[1] + R"("})")), "File upload not found.");
    // An upload of another repository is not found here, though the caller could read it there.
    EXPECT_EQ(outcome(tool("get_file_upload", R"({"repo":"ann/pub","uuid":")" + uuids[0] + R"("})")), "File upload not found.");
    // A deleted upload's description can still be changed.
    auto described = tool("update_file_upload", R"({"repo":"ann/paged","uuid":")" + uuids[1] + R"(","description":"gone"})");
    // The update answers with the upload's view, which shows that changing the description did not
    // bring the upload back.
    EXPECT_EQ(str(described.json(), "description"), "gone");
    EXPECT_EQ(str(described.json(), "status"), "deleted");
}

// One upload by the plain member and one by the team's owner, so each rule can be tried from both
// sides: a creator, a manager, staff, another member and an outsider.
TEST_F(McpUploads, WhoMayEditAndDeleteAnUpload) {
    auto mine = upload("teams/core/work", "m.txt", "m", "mem");
    auto owners = upload("teams/core/work", "o.txt", "o", "own");
    ASSERT_FALSE(mine.error) << mine.text;
    const std::string m = str(mine.json(), "uuid");
    const std::string o = str(owners.json(), "uuid");
    // Sends the fixed description "x" each time; the later check that a description of the wrong
    // type changes nothing counts on finding that value.
    auto edit = [](const std::string& uuid, const std::string& who) {
        return outcome(tool("update_file_upload", R"({"repo":"teams/core/work","uuid":")" + uuid + R"(","description":"x"})", who));
    };
    EXPECT_EQ(edit(o, "mem"), "You do not have permission to update this file upload.");
    EXPECT_EQ(outcome(tool("delete_file_upload", R"({"repo":"teams/core/work","uuid":")" + o + R"("})", "mem")),
              "You do not have permission to delete this file upload.");
    // The repository is public, so an outsider is told that the permission is missing, not that
    // the repository is.
    EXPECT_EQ(edit(o, "bob"), "You do not have permission to update this file upload.");
    EXPECT_EQ(edit(m, "mem"), "ok");
    // The team's owner may change a member's upload, though the member may not change the owner's.
    EXPECT_EQ(edit(m, "own"), "ok");
    EXPECT_EQ(edit(o, "chief"), "ok");
    // Without a description nothing changes, and the current view is answered.
    auto same = tool("update_file_upload", R"({"repo":"teams/core/work","uuid":")" + m + R"(","description":5})", "mem");
    // The number 5 is no string and is treated as if no description had been sent, so the "x" of
    // the earlier edits remains.
    EXPECT_EQ(str(same.json(), "description"), "x");
    // An archived repository's uploads are changed as any other: by their creator, not by another member.
    apitest::sql(*srv, "update repo set status = 'archived' where slug = 'work'");
    EXPECT_EQ(edit(m, "mem"), "ok");
    EXPECT_EQ(edit(o, "mem"), "You do not have permission to update this file upload.");
    EXPECT_EQ(tool("delete_file_upload", R"({"repo":"teams/core/work","uuid":")" + m + R"("})", "mem").text, "Deleted file upload.");
    // The server is shared by the suite, so the repository is put back to the state it was set up
    // in.
    apitest::sql(*srv, "update repo set status = 'active' where slug = 'work'");
}

TEST_F(McpUploads, GroupsAreStoredWholeOrNotAtAll) {
    // The eight bytes of the PNG signature and four more, 12 in all; the group at the limits below
    // counts on this length.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
    auto file = [](const std::string& name, const std::string& bytes) {
        return R"({"filename":")" + name + R"(","content_base64":")" + b64(bytes) + R"("})";
    };
    // `files` is the whole JSON value of the parameter, so a row can pass a number or a broken
    // list. `more` holds further fields and must begin with a comma.
    auto create = [](const std::string& files, const std::string& more = "") {
        return tool("create_file_upload_group", R"({"repo":"ann/pub","files":)" + files + more + "}");
    };
    const std::string big(40, 'b');
    // The rows fix the order of the checks as well as the messages. A single file of 100 bytes is
    // refused for the count, not for its size, and a bad base64 in the second file wins over the
    // first file being too large. A file may also be a list of exactly four values, hence the rows
    // with three and five. The name " x " is reported as 'x', so it is trimmed before the content
    // is decoded.
    const std::pair<std::string, std::string> refusals[] = {
        {"[]", "At least one upload file is required."},
        {"[" + file("a", "a") + "]", "An upload group requires at least two files."},
        {"[" + file("a", "a") + "," + file("b", "b") + "," + file("c", "c") + "," + file("d", "d") + "]",
         "An upload group may contain at most 3 files."},
        {"[" + file("a", std::string(65, 'a')) + "," + file("b", "b") + "]", "File 'a' exceeds the maximum size of 64 bytes."},
        {"[" + file("a", big) + "," + file("b", big) + "," + file("c", big) + "]",
         "The upload group exceeds the maximum aggregate size of 100 bytes."},
        {"5", "Invalid files parameter: invalid type: integer `5`, expected a sequence"},
        {"[true]", "Invalid files parameter: invalid type: boolean `true`, expected struct FileUploadGroupFileInput"},
        {R"([{"content_base64":""}])", "Invalid files parameter: missing field `filename`"},
        {R"([{"filename":"a"}])", "Invalid files parameter: missing field `content_base64`"},
        {R"([{"filename":null,"content_base64":""}])", "Invalid files parameter: invalid type: null, expected a string"},
        {R"([["a","","text/plain"]])",
         "Invalid files parameter: invalid length 3, expected struct FileUploadGroupFileInput with 4 elements"},
        {R"([["a","","text/plain","","x"]])", "Invalid files parameter: invalid length 5, expected fewer elements in array"},
        {R"([{"filename":"  ","content_base64":""},{"filename":"b","content_base64":""}])", "Every upload must include a filename."},
        {R"([{"filename":" x ","content_base64":"ab*c"},{"filename":"b","content_base64":""}])",
         "Invalid content_base64 for 'x': Invalid symbol 42, offset 2."},
        // Every file is read before the group is judged, and the count before the sizes.
        {"[" + file("a", std::string(100, 'a')) + "]", "An upload group requires at least two files."},
        {"[" + file("a", std::string(100, 'a')) + "," + file("b", "b") + "," + file("c", "c") + "," + file("d", "d") + "]",
         "An upload group may contain at most 3 files."},
        {"[" + file("a", std::string(100, 'a')) + R"(,{"filename":"b","content_base64":"*"}])",
         "Invalid content_base64 for 'b': Invalid symbol 42, offset 0."},
        {"[" + file("a", std::string(100, 'a')) + R"(,{"filename":" ","content_base64":""}])", "Every upload must include a filename."},
        {R"([{"filename":"a","content_type":"text/)" + std::string(251, 'x') + R"(","content_base64":""},)" + file("b", "b") + "]",
         "content_type must be at most 255 characters."},
    };
    // Rows and files are both noted before any refusal, as a batch could leave content on disk
    // without a row, or the other way round.
    const auto rows = count_rows();
    const auto on_disk = count_files();
    for (const auto& [files, expected] : refusals) EXPECT_EQ(outcome(create(files)), expected) << files;
    const std::string archived = R"({"repo":"ann/old","files":[)" + file("a", std::string(100, 'a')) + "," + file("b", "b") + "]}";
    // The first file is over the size limit, yet the archived state is what is answered: it is
    // judged after the files are read and before their sizes.
    EXPECT_EQ(outcome(tool("create_file_upload_group", archived)), "Archived repos are read-only.");
    // The archived state is the batch's refusal: every file of the group is read before it, the right to upload
    // after it.
    EXPECT_EQ(outcome(tool("create_file_upload_group", R"({"repo":"ann/old","files":[{"filename":" ","content_base64":""}]})")),
              "Every upload must include a filename.");
    EXPECT_EQ(outcome(tool("create_file_upload_group", R"({"repo":"ann/old","files":[{"filename":"x","content_base64":"*"}]})")),
              "Invalid content_base64 for 'x': Invalid symbol 42, offset 0.");
    // With an empty list an outsider is told of the missing right on an archived repository just
    // as on a live one, and not that at least one file is required.
    EXPECT_EQ(outcome(tool("create_file_upload_group", R"({"repo":"ann/old","files":[]})", "bob")),
              "Repository membership or ownership is required to upload files.");
    EXPECT_EQ(outcome(tool("create_file_upload_group", R"({"repo":"ann/pub"})")), "Missing required parameter 'files'.");
    EXPECT_EQ(outcome(tool("create_file_upload_group", R"({"repo":"ann/pub","files":[]})", "bob")),
              "Repository membership or ownership is required to upload files.");
    // One comparison after all the refusals, the archived ones included, covers the "not at all"
    // half of the test.
    EXPECT_EQ(count_rows(), rows);
    EXPECT_EQ(count_files(), on_disk);

    // At the limits: three members, 100 bytes together; the default name; a signature sets the type, and a
    // declaration that names none declares the empty type.
    auto made = create("[" + file("a.txt", std::string(34, 'a')) + R"(,["pic","d",null,")" + b64(png + std::string(21, 'p')) +
                           R"("],["c","","; x",")" + b64(std::string(33, 'c')) + R"("]])",
                       R"(,"name":"  ","description":7)");
    // The sizes are 34 + (12 + 21) + 33 = 100, exactly the limit. Two members are given as lists
    // in the order name, description, content type, content. The blank group name is treated as
    // none and the description 7 as empty.
    ASSERT_FALSE(made.error) << made.text;
    auto g = made.json();
    EXPECT_EQ(mcpmore::keys(g), (std::vector<std::string>{"uuid", "name", "description", "created_at", "created_by_uuid",
                                                          "created_by_username", "member_count", "total_size_bytes", "uploads"}));
    // Made from the first file's name and the number of the others: three files give "+ 2 more".
    EXPECT_EQ(str(g, "name"), "a.txt + 2 more");
    EXPECT_EQ(str(g, "description"), "");
    EXPECT_EQ(str(g, "member_count"), "3");
    EXPECT_EQ(str(g, "total_size_bytes"), "100");
    const auto& members = g.at("uploads").as_array();
    // The declared type was null, so the signature decides; the next member declared "; x", which
    // settles to the empty type.
    EXPECT_EQ(str(members.at(1), "content_type"), "image/png");
    EXPECT_EQ(str(members.at(1), "description"), "d");
    EXPECT_EQ(str(members.at(2), "content_type"), "");
    // Positions count from zero, so the third member is at 2.
    EXPECT_EQ(str(members.at(2), "group_position"), "2");
    EXPECT_EQ(str(members.at(2), "group_uuid"), str(g, "uuid"));
    // Each member's content is a file of its own, so a stored group adds three.
    EXPECT_EQ(count_files(), on_disk + 3);
    const std::string group = str(g, "uuid");

    // A deleted member keeps its place and still counts.
    ASSERT_FALSE(tool("delete_file_upload", R"({"repo":"ann/pub","uuid":")" + str(members.at(0), "uuid") + R"("})").error);
    // Read as bob, who may look at a group of a public repository though he may not upload to it.
    auto read = tool("get_file_upload_group", R"({"repo":"ann/pub","uuid":")" + group + R"("})", "bob").json();
    EXPECT_EQ(str(read.at("uploads").at(0), "status"), "deleted");
    EXPECT_EQ(str(read, "member_count"), "3");
    auto listed = tool("list_file_upload_groups", R"({"repo":"ann/pub"})", "bob").json();
    // Earlier tests may have left groups in ann/pub, so finding this one first depends on groups
    // being listed newest first.
    EXPECT_EQ(str(listed.at("results").at(0), "uuid"), group);

    const std::string other = "00000000-0000-4000-8000-00000000beef";
    EXPECT_EQ(outcome(tool("get_file_upload_group", R"({"repo":"ann/pub","uuid":")" + other + R"("})")), "Not found.");
    // The group exists, but in ann/pub; asked for through another repository of the same owner it
    // is not found.
    EXPECT_EQ(outcome(tool("get_file_upload_group", R"({"repo":"ann/paged","uuid":")" + group + R"("})")), "File upload group not found.");

    // Renaming: the creator or a manager; a blank name is refused, a name of another type is no name.
    auto rename = [&](const std::string& fields, const std::string& who) {
        return tool("update_file_upload_group", R"({"repo":"ann/pub","uuid":")" + group + R"(")" + fields + "}", who);
    };
    EXPECT_EQ(outcome(rename(R"(,"name":"x")", "bob")), "Only the group creator or a repository manager can edit this group.");
    EXPECT_EQ(outcome(rename(R"(,"name":"  ")", "ann")), "Upload group name cannot be empty.");
    // The name 5 is ignored and the description is still applied, trimmed from " about " to
    // "about".
    EXPECT_EQ(str(rename(R"(,"name":5,"description":" about ")", "ann").json(), "description"), "about");
    // Staff may edit as a manager does. A null name changes nothing, and the answer also shows
    // that the earlier refused and ignored names left the default one in place.
    EXPECT_EQ(str(rename(R"(,"name":null)", "chief").json(), "name"), "a.txt + 2 more");
    EXPECT_EQ(str(rename(R"(,"name":" Shots ","description":"")", "ann").json(), "name"), "Shots");
}

}  // namespace

namespace {

// Changing and deleting an upload and changing a group judge the token in the change's first round, beside
// the repository's lookup: a token the store refuses is answered by the endpoint ahead of a fine change, a bad
// argument, a missing repository, upload or group and an upload the caller may not change, and nothing is
// changed.
TEST_F(McpUploads, ARefusedTokenComesFirstOnEveryChangeAndChangesNothing) {
    // A repository of rhea's own, so her fine changes are allowed and a refusal of them can only
    // be about the token.
    mcpmore::make_repo(*srv, "rhea", "tok-rhea", "own", "public");
    const auto mine = upload("rhea/own", "mine.txt", "m", "rhea");
    ASSERT_FALSE(mine.error) << mine.text;
    // Made by ann in her own repository, which gives the row in which rhea has no right to delete.
    const auto theirs = upload("ann/pub", "theirs.txt", "t");
    ASSERT_FALSE(theirs.error) << theirs.text;
    const auto made =
        tool("create_file_upload_group",
             R"({"repo":"rhea/own","files":[{"filename":"a.txt","content_base64":"YQ=="},{"filename":"b.txt","content_base64":"Yg=="}]})",
             "rhea");
    ASSERT_FALSE(made.error) << made.text;
    const auto mine_uuid = str(mine.json(), "uuid");
    const auto group = str(made.json(), "uuid");
    // A well-formed uuid that no upload or group has, for the rows about a missing target.
    const std::string none = "11111111-2222-4333-8444-555555555555";
    // Builds the arguments with the object closed after `rest`, which is either empty or begins
    // with a comma.
    const auto at = [](const std::string& repo, const std::string& uuid, const std::string& rest) {
        return R"({"repo":")" + repo + R"(","uuid":")" + uuid + "\"" + rest + "}";
    };
    // The answers once the token is fine.
    const std::vector<apitest::McpWrite> writes = {
        {"a fine change", "update_file_upload", at("rhea/own", mine_uuid, R"(,"description":"changed")"), "ok"},
        {"a bad uuid", "update_file_upload", at("rhea/own", "x", ""), ""},
        {"an over-long description", "update_file_upload",
         at("rhea/own", mine_uuid, R"(,"description":")" + std::string(20000, 'd') + "\""), ""},
        {"no such repository", "update_file_upload", at("rhea/none", mine_uuid, ""), ""},
        {"no such upload", "delete_file_upload", at("rhea/own", none, ""), ""},
        {"another's upload", "delete_file_upload", at("ann/pub", str(theirs.json(), "uuid"), ""), ""},
        {"a blank group name", "update_file_upload_group", at("rhea/own", group, R"(,"name":"  ")"), ""},
        {"no such group", "update_file_upload_group", at("rhea/own", none, R"(,"name":"x")"), ""},
        {"a fine group change", "update_file_upload_group", at("rhea/own", group, R"(,"name":"renamed")"), "ok"},
        {"a fine delete", "delete_file_upload", at("rhea/own", mine_uuid, ""), "ok"},
    };
    // Puts the changeable fields of all uploads and groups into one string. Ordering by id keeps
    // the text the same between calls as long as nothing changes, so two snapshots can be compared
    // directly. It is handed over as a function so that it can be taken again.
    const auto stored = [] {
        return apitest::sql(*srv, "select string_agg(filename || '/' || description || '/' || status, ',' order by id) from file_upload") +
               " " + apitest::sql(*srv, "select string_agg(name || '/' || description, ',' order by id) from file_upload_group");
    };
    // The uploads and the group must have been made before this point, while rhea's token is still
    // good, since the writes carry their uuids.
    apitest::expect_mcp_refusals_first(*srv, {"rhea", "tok-rhea"}, writes, stored);
}

// The upload tools' lists and a group's read for each caller in each state of a team repository: whoever reads a
// live or archived repository; its team and staff when it is private; only its team's owner and staff when it is
// deleted or inactive. Every other caller is told the repository is not there.
TEST_F(McpUploads, ListsOfEachStateOfTheRepositoryForEachCaller) {
    // The slug is used by this test alone, because the state changes below pick the repository by
    // slug.
    mcpmore::make_repo(*srv, "teams/core", "tok-own", "states", "public");
    ASSERT_FALSE(upload("teams/core/states", "alone.txt", "a", "mem").error);
    auto made = tool(
        "create_file_upload_group",
        R"({"repo":"teams/core/states","files":[{"filename":"x.txt","content_base64":"eA=="},{"filename":"y.txt","content_base64":"eQ=="}]})",
        "mem");
    ASSERT_FALSE(made.error) << made.text;
    const std::string group = str(made.json(), "uuid");
    // Folds three calls into one string. The first refusal ends it, and its prefix names the call:
    // none for the uploads list, "groups " for the groups list, "group " for the single read. A
    // caller who is refused the list but could still read a group would go unnoticed only after
    // that first refusal. The return type is deduced, so each return must give a std::string.
    auto seen = [&](const std::string& who) {
        auto uploads = tool("list_file_uploads", R"({"repo":"teams/core/states"})", who);
        if (uploads.error) return uploads.text;
        std::string out;
        const auto rows = uploads.json();
        for (const auto& r : rows.at("results").as_array()) out += std::string(r.at("filename").as_string()) + " ";
        auto groups = tool("list_file_upload_groups", R"({"repo":"teams/core/states"})", who);
        if (groups.error) return "groups " + groups.text;
        out += std::to_string(groups.json().at("results").as_array().size()) + " group ";
        auto one = tool("get_file_upload_group", R"({"repo":"teams/core/states","uuid":")" + group + R"("})", who);
        if (one.error) return "group " + one.text;
        return out + str(one.json(), "member_count");
    };
    // Newest first, the group's y.txt and x.txt come before alone.txt; then follow the one group
    // listed and its member count of 2. `gone` has no prefix, so it matches only a refusal by the
    // first of the three calls.
    const std::string all = "y.txt x.txt alone.txt 1 group 2", gone = "Repo not found.";
    struct State {
        // `set` is the SQL assignment list that brings the repository into the state.
        std::string name, set;
        // own (the team's owner), mem (member, the uploader), cid (outsider), chief (staff)
        std::map<std::string, std::string> sees;
    };
    // Each row sets all three columns, so a state does not depend on the row before it and rows
    // can be added or moved freely.
    const std::vector<State> table{
        {"live", "status = 'active', is_active = true, visibility = 'public'", {{"own", all}, {"mem", all}, {"cid", all}, {"chief", all}}},
        {"archived",
         "status = 'archived', is_active = true, visibility = 'public'",
         {{"own", all}, {"mem", all}, {"cid", all}, {"chief", all}}},
        {"private",
         "status = 'active', is_active = true, visibility = 'private'",
         {{"own", all}, {"mem", all}, {"cid", gone}, {"chief", all}}},
        {"deleted",
         "status = 'deleted', is_active = true, visibility = 'public'",
         {{"own", all}, {"mem", gone}, {"cid", gone}, {"chief", all}}},
        {"inactive",
         "status = 'active', is_active = false, visibility = 'public'",
         {{"own", all}, {"mem", gone}, {"cid", gone}, {"chief", all}}},
    };
    for (const auto& state : table) {
        apitest::sql(*srv, "update repo set " + state.set + " where slug = 'states'");
        // The callers of one state are tried against the same repository row, and a failure names
        // both the state and the caller.
        for (const auto& [who, expected] : state.sees) EXPECT_EQ(seen(who), expected) << state.name << " as " << who;
    }
    // Leaves the repository public and active for whatever runs next on the shared server.
    apitest::sql(*srv, "update repo set status = 'active', is_active = true, visibility = 'public' where slug = 'states'");
}

}  // namespace

// The store refusing an upload's row: the batch answers the store's own words (the driver's text for a
// failure of the database), told once in the log, and nothing of it stays, neither rows nor bytes on disk.
TEST_F(McpUploads, ABatchTheStoreRefusesIsLoggedOnceAndLeavesNothing) {
    struct Case {
        const char* what;
        std::string tool, args;
    };
    // The two members of the group case; one row of a group being refused must undo the batch as a
    // whole.
    const std::string f = R"({"filename":"a.txt","content_base64":")" + b64("aaa") + R"("})";
    const std::string g = R"({"filename":"b.txt","content_base64":")" + b64("bbb") + R"("})";
    const Case cases[] = {
        {"one upload", "create_file_upload", R"({"repo":"ann/pub","filename":"a.txt","content_base64":")" + b64("aaa") + R"("})"},
        {"a group", "create_file_upload_group", R"({"repo":"ann/pub","files":[)" + f + "," + g + "]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string rows = count_rows();
        const std::size_t files = count_files();
        // Remembers where the server's output ends now, so that the log lines counted below come
        // from this case and not from earlier tests.
        const std::size_t log_from = srv->output().size();
        // A trigger that raises on each insert into file_upload makes the database itself fail the
        // write, after the arguments, the rights and the sizes have passed.
        apitest::sql(*srv, R"(create function refuse_upload() returns trigger language plpgsql as $$
                              begin raise exception 'upload refused by the test'; end $$;
                              create trigger refuse_upload before insert on file_upload for each row execute function refuse_upload();)");
        auto failed = tool(c.tool, c.args);
        // Removed before anything is checked, as later uploads on the shared server would fail
        // too. The trigger goes first because PostgreSQL will not drop a function that a trigger
        // still uses.
        apitest::sql(*srv, "drop trigger refuse_upload on file_upload; drop function refuse_upload();");
        EXPECT_EQ(mcpmore::outcome(failed), "upload refused by the test");
        const std::string log = srv->output().substr(log_from);
        // The exact line must appear once. The next check counts error lines of any text, so a
        // second report of the same failure in other words fails as well.
        EXPECT_EQ(
            vtest::lines_fitting(log, "ERROR voskarn::mcp::tools::upload: file upload batch tool failed error=upload refused by the test")
                .size(),
            1u)
            << log;
        EXPECT_EQ(vtest::lines_fitting(log, "ERROR *").size(), 1u) << log;
        EXPECT_EQ(count_rows(), rows);
        // Content written before the row was refused must be gone again; the row count alone would
        // not show a file left on disk.
        EXPECT_EQ(count_files(), files);
    }
}
