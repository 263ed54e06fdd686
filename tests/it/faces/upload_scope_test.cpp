// Who may put files into a repository and who may change an upload, held to one rule on every face: REST,
// MCP and the pages each answer a (caller, repository state) row the same way, and a refused create stores
// nothing. A face that composes the rule on its own, in an order of its own, answers one row otherwise. The
// one face whose own order differs is the MCP single-upload tool: it says an archived repository is read-only
// to every caller before it asks who may upload there.
#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "../shared/api_fixture.hpp"
#include "../mcp/more_fixture.hpp"
#include "../web/page_fixture.hpp"
#include "vtest/test_db.hpp"

namespace {

const std::string kBoundary = "us-boundary-41c2";

// The text fields, then one file part per name (each holding `bytes`).
std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields, const std::vector<std::string>& filenames,
                      const std::string& bytes) {
    std::string out;
    for (const auto& [name, value] : fields)
        out += "--" + kBoundary + "\r\ncontent-disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    for (const auto& filename : filenames)
        out += "--" + kBoundary + "\r\ncontent-disposition: form-data; name=\"file\"; filename=\"" + filename +
               "\"\r\ncontent-type: text/plain\r\n\r\n" + bytes + "\r\n";
    return out + "--" + kBoundary + "--\r\n";
}

// One answer in the rule's terms, whatever words the face says it in.
std::string verdict(bool ok, const std::string& said) {
    if (ok) return "allowed";
    if (said.find("repo_archived") != std::string::npos || said.find("Archived repos are read-only.") != std::string::npos)
        return "archived";
    if (said.find("repo_not_found") != std::string::npos || said.find("Repo not found.") != std::string::npos ||
        said.find("not found: repo with slug") != std::string::npos)
        return "not found";
    if (said.find("file_upload") != std::string::npos || said.find("membership or ownership") != std::string::npos ||
        said.find("permission to") != std::string::npos)
        return "no right";
    return "other: " + said.substr(0, 200);
}

constexpr char kTag[] = "uploadscope";
class UploadScopeFaces : public webtest::PageSuite<kTag> {
protected:
    static void SetUpTestSuite() {
        start({.database_url = vtest::fresh_database(kTag)});
        world->state().repos_dir = srv->repos_dir();
        ann = new models::User(world->user("us_ann"));
        bob = new models::User(world->user("us_bob"));
        sue = new models::User(world->user("us_sue", {.staff = true}));
        world->repo(*ann, "open", {});
        world->repo(*ann, "frozen", {});
        world->repo(*ann, "gone", {});
        world->repo(*ann, "shut", {});
        world->exec("update repo set status = 'archived' where slug = 'frozen'");
        world->exec("update repo set status = 'deleted' where slug = 'gone'");
        world->exec("update repo set is_active = false where slug = 'shut'");
        tokens = {world->token(*ann), world->token(*bob), world->token(*sue)};
    }
    static void TearDownTestSuite() {
        delete ann;
        delete bob;
        delete sue;
        PageSuite::TearDownTestSuite();
    }
    static std::size_t who(const models::User* u) { return u == ann ? 0 : u == bob ? 1 : 2; }

    static std::string rest_create(const models::User* u, const std::string& slug, bool group = false) {
        const std::string body =
            multipart({}, group ? std::vector<std::string>{"r1.txt", "r2.txt"} : std::vector<std::string>{"r.txt"}, "rest");
        auto r = apitest::call(*srv, "POST", "/api/v1/users/us_ann/repos/" + slug + (group ? "/upload-groups" : "/uploads"), tokens[who(u)],
                               body, "multipart/form-data; boundary=" + kBoundary);
        return verdict(r.status == 201, apitest::outcome(r));
    }
    static std::string mcp_create(const models::User* u, const std::string& slug) {
        boost::json::object args{{"repo", "us_ann/" + slug}, {"filename", "m.txt"}, {"content_base64", base::base64::encode("mcp")}};
        auto a = mcpmore::call_tool(*srv, "create_file_upload", boost::json::serialize(args), tokens[who(u)]);
        return verdict(!a.error, a.text);
    }
    static std::string mcp_group(const models::User* u, const std::string& slug) {
        boost::json::array files;
        for (const char* name : {"g1.txt", "g2.txt"}) files.push_back(boost::json::object{{"filename", name}, {"content_base64", "eA=="}});
        boost::json::object args{{"repo", "us_ann/" + slug}, {"files", files}};
        auto a = mcpmore::call_tool(*srv, "create_file_upload_group", boost::json::serialize(args), tokens[who(u)]);
        return verdict(!a.error, a.text);
    }
    static std::string web_create(const models::User* u, const std::string& slug) {
        auto b = as(*u);
        const std::string token = b.csrf_token("/");
        auto r = b.send("POST", "/us_ann/" + slug + "/uploads", multipart({{"csrf_token", token}}, {"w.txt"}, "web"),
                        {{"content-type", "multipart/form-data; boundary=" + kBoundary}});
        if (r.status == 404) return verdict(false, "not found: repo with slug");
        return verdict(r.status == 303, webtest::error_detail(r.body));
    }

    static std::string rest_change(const models::User* u, const std::string& slug, const std::string& uuid) {
        auto r = apitest::call(*srv, "PUT", "/api/v1/users/us_ann/repos/" + slug + "/uploads/" + uuid, tokens[who(u)],
                               R"({"description":"rest"})");
        return verdict(r.status == 200, apitest::outcome(r));
    }
    static std::string mcp_change(const models::User* u, const std::string& slug, const std::string& uuid) {
        boost::json::object args{{"repo", "us_ann/" + slug}, {"uuid", uuid}, {"description", "mcp"}};
        auto a = mcpmore::call_tool(*srv, "update_file_upload", boost::json::serialize(args), tokens[who(u)]);
        return verdict(!a.error, a.text);
    }
    static std::string web_change(const models::User* u, const std::string& slug, const std::string& uuid) {
        auto b = as(*u);
        const std::string token = b.csrf_token("/");
        auto r = b.post_form("/us_ann/" + slug + "/uploads/" + uuid + "/update", {{"description", "web"}, {"csrf_token", token}});
        return verdict(r.status == 303, webtest::error_detail(r.body));
    }
    static std::int64_t uploads_in(const std::string& slug) {
        return world->count("select count(*) as n from file_upload u join repo r on r.id = u.repo_id where r.slug = '" + slug + "'");
    }

    static inline models::User *ann = nullptr, *bob = nullptr, *sue = nullptr;
    static inline std::vector<std::string> tokens;
};

TEST_F(UploadScopeFaces, EveryFaceAnswersTheSameCallerAndStateWithTheSameVerdict) {
    struct Row {
        const models::User* const* caller;
        std::string slug, expected;
        std::string single_tool;  // the MCP single-upload tool's verdict, where its own order gives another
    };
    // A non-writer learns nothing of the repository's state from the faces that ask the right first; the
    // single-upload tool tells every reader of an archived repository that it is read-only. A deleted or
    // inactive repository, seen only by its manager and staff, is not there for new files on any face.
    const std::vector<Row> creates = {
        {&ann, "open", "allowed"},
        {&ann, "frozen", "archived"},
        {&sue, "frozen", "archived"},
        {&bob, "open", "no right"},
        {&bob, "frozen", "no right", "archived"},
        {&ann, "gone", "not found"},
        {&sue, "gone", "not found"},
        {&ann, "shut", "not found"},
        {&sue, "shut", "not found"},
    };
    for (const auto& row : creates) {
        const auto* u = *row.caller;
        const std::string where = u->username.value + " " + row.slug;
        const auto before = uploads_in(row.slug);
        EXPECT_EQ(rest_create(u, row.slug), row.expected) << "REST upload, " << where;
        EXPECT_EQ(rest_create(u, row.slug, true), row.expected) << "REST group, " << where;
        EXPECT_EQ(mcp_create(u, row.slug), row.single_tool.empty() ? row.expected : row.single_tool) << "MCP upload, " << where;
        EXPECT_EQ(mcp_group(u, row.slug), row.expected) << "MCP group, " << where;
        EXPECT_EQ(web_create(u, row.slug), row.expected) << "web, " << where;
        EXPECT_EQ(uploads_in(row.slug) - before, row.expected == "allowed" ? 7 : 0) << where;
    }

    // Changing: the repository's manager always, nobody else, in an active repository as in an archived one.
    world->exec("update repo set status = 'active' where slug = 'frozen'");
    ASSERT_EQ(rest_create(ann, "frozen"), "allowed");
    world->exec("update repo set status = 'archived' where slug = 'frozen'");
    const std::vector<Row> changes = {
        {&ann, "open", "allowed"},
        {&ann, "frozen", "allowed"},
        {&bob, "open", "no right"},
        {&bob, "frozen", "no right"},
    };
    for (const auto& row : changes) {
        const auto* u = *row.caller;
        const std::string uuid = apitest::sql(
            *srv, "select u.uuid::text from file_upload u join repo r on r.id = u.repo_id where r.slug = '" + row.slug + "' limit 1");
        ASSERT_FALSE(uuid.empty()) << row.slug;
        EXPECT_EQ(rest_change(u, row.slug, uuid), row.expected) << "REST " << u->username.value << " " << row.slug;
        EXPECT_EQ(mcp_change(u, row.slug, uuid), row.expected) << "MCP " << u->username.value << " " << row.slug;
        EXPECT_EQ(web_change(u, row.slug, uuid), row.expected) << "web " << u->username.value << " " << row.slug;
    }
    // An upload's creator changes it whatever their role now (bob writes to neither repository), as long as
    // the repository is readable to them, archived or not.
    for (const std::string slug : {"open", "frozen"}) {
        const std::string uuid = apitest::sql(*srv,
                                              "insert into file_upload (repo_id, filename, content_type, size_bytes, created_by_id) "
                                              "select r.id, 'b.txt', 'text/plain', 1, u.id from repo r, user_ u where r.slug = '" +
                                                  slug + "' and u.username = 'us_bob' returning uuid::text");
        ASSERT_FALSE(uuid.empty()) << slug;
        EXPECT_EQ(rest_change(bob, slug, uuid), "allowed") << "REST creator " << slug;
        EXPECT_EQ(mcp_change(bob, slug, uuid), "allowed") << "MCP creator " << slug;
        EXPECT_EQ(web_change(bob, slug, uuid), "allowed") << "web creator " << slug;
    }
}

// An upload whose bytes are gone from the disk is not found on every face that serves its content, and the
// failure is not logged: REST 404 "file_upload", the MCP tool "File upload not found.".
TEST_F(UploadScopeFaces, AnUploadWhoseBytesAreGoneFromTheDiskIsNotFound) {
    boost::json::object args{{"repo", "us_ann/open"}, {"filename", "lost.txt"}, {"content_base64", base::base64::encode("lost bytes")}};
    auto made = mcpmore::call_tool(*srv, "create_file_upload", boost::json::serialize(args), tokens[0]);
    ASSERT_FALSE(made.error) << made.text;
    const std::string uuid(boost::json::parse(made.text).at("uuid").as_string());
    const std::string content = "/api/v1/users/us_ann/repos/open/uploads/" + uuid + "/content";
    const boost::json::object read{{"repo", "us_ann/open"}, {"uuid", uuid}};
    ASSERT_EQ(apitest::call(*srv, "GET", content, tokens[0]).status, 200);
    std::size_t removed = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(srv->work_dir() + "/uploads"))
        if (e.is_regular_file() && e.path().filename().string().starts_with(uuid)) removed += std::filesystem::remove(e.path());
    ASSERT_EQ(removed, 1u);
    const std::size_t log_from = srv->output().size();
    EXPECT_EQ(apitest::error_of(apitest::call(*srv, "GET", content, tokens[0])), "404 file_upload: File upload not found.");
    EXPECT_EQ(apitest::error_of(apitest::call(*srv, "GET", content + "/lost.txt", tokens[0])), "404 file_upload: File upload not found.");
    auto tool = mcpmore::call_tool(*srv, "get_file_upload_content", boost::json::serialize(read), tokens[0]);
    EXPECT_TRUE(tool.error);
    EXPECT_EQ(tool.text, "File upload not found.");
    const std::string log = srv->output().substr(log_from);
    EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
    EXPECT_EQ(log.find(" WARN "), std::string::npos) << log;
}

}  // namespace
