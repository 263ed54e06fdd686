// Uploads over HTTP: the view and its normalised content type, the access matrix of every route (uploader,
// team owner, plain member, reader of a public repository, outsider, staff), the refusal tables of create,
// read, update and list, downloads of active content as attachments, the size limit enforced while the body
// streams in (nothing left on disk, no descriptor left open), upload groups stored whole or not at all with
// their list, read and rename, and a 50 MiB round trip that the server never holds in memory.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <openssl/evp.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "../shared/refused_tokens.hpp"
#include "vtest/server_log.hpp"
#include "vtest/world.hpp"

namespace {

using apitest::call;
using apitest::error_of;
using apitest::json;
using apitest::outcome;
using apitest::str;

struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;  // empty: no content-type header
    std::string body;
    bool raw = false;  // the file name goes between the quotes as it is, its own quotes unescaped
};

const std::string kBoundary = "vk-boundary-7f3a";

std::string form_of(const std::vector<Part>& parts) {
    std::string out;
    for (const auto& p : parts) {
        out += "--" + kBoundary + "\r\ncontent-disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) {
            std::string quoted;
            for (char c : *p.filename) quoted += c == '"' && !p.raw ? std::string("\\\"") : std::string(1, c);
            out += "; filename=\"" + quoted + "\"";
        }
        out += "\r\n";
        if (!p.content_type.empty()) out += "content-type: " + p.content_type + "\r\n";
        out += "\r\n" + p.body + "\r\n";
    }
    return out + "--" + kBoundary + "--\r\n";
}

vtest::HttpResponse post_form(const vtest::ServerProcess& srv, const std::string& target, const std::string& token,
                              const std::vector<Part>& parts) {
    return call(srv, "POST", target, token, form_of(parts), "multipart/form-data; boundary=" + kBoundary);
}

std::size_t files_under(const std::string& dir) { return vtest::World::files_under(dir); }

std::string sha256_hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// A field of /proc/<pid>/status in kB.
long proc_status_kb(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// The most anonymous memory a process held while this lived, in kB, read from its status every millisecond. The
// anonymous pages only: the program's and its libraries' pages leave under the machine's memory pressure and come
// back when next touched, and one read back during the measure is not memory the process holds for a request.
class AnonymousPeak {
public:
    explicit AnonymousPeak(int pid) : pid_(pid), sampler_([this](std::stop_token stop) { watch(stop); }) {}
    long stop() {
        sampler_.request_stop();
        if (sampler_.joinable()) sampler_.join();
        sample();
        return peak_.load();
    }

private:
    void sample() {
        long now = proc_status_kb(pid_, "RssAnon");
        long seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {}
    }
    void watch(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    int pid_;
    std::atomic<long> peak_{-1};
    std::jthread sampler_;
};

std::size_t open_descriptors(int pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

constexpr std::uint64_t kLimit = 4096;

class ApiUpload : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(
            vtest::ServerProcess::Options{.extra_args = {"--uploads-max-size", std::to_string(kLimit), "--uploads-max-group-size", "10000",
                                                         "--uploads-max-group-members", "3"},
                                          .tag = "apiupload"});
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
        std::map<std::string, models::User> users;
        for (const char* name : {"ann", "bob", "dora", "carl"}) {
            users.emplace(name, world->user(name));
            tokens[name] = world->token(users.at(name));
        }
        users.emplace("sam", world->user("sam", {.staff = true}));
        tokens["sam"] = world->token(users.at("sam"));
        auto core = world->team("core", {{users.at("ann"), models::TeamMemberRole::Owner},
                                         {users.at("bob"), models::TeamMemberRole::Member},
                                         {users.at("dora"), models::TeamMemberRole::Member}});
        core_team = core;
        team_owner = users.at("ann");
        world->repo(users.at("ann"), "app", {.team = core.id, .visibility = models::RepoVisibility::Private});
        world->repo(users.at("ann"), "other", {.team = core.id, .visibility = models::RepoVisibility::Private});
        world->repo(users.at("ann"), "old", {.team = core.id});
        auto gone = world->repo(users.at("ann"), "gone", {.team = core.id});
        world->alter_repo(gone, "status = 'deleted'");
        world->repo(users.at("ann"), "pub", {.visibility = models::RepoVisibility::Public});
        world->repo(users.at("ann"), "priv", {.visibility = models::RepoVisibility::Private});
        world->repo(users.at("ann"), "listing", {.visibility = models::RepoVisibility::Private});
    }
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
        delete srv;
        srv = nullptr;
    }
    static inline models::Team core_team;
    static inline models::User team_owner;
    static std::string uploads_dir() { return srv->work_dir() + "/uploads"; }
    static vtest::HttpResponse upload(const std::string& repo, const std::string& who, const std::string& filename,
                                      const std::string& bytes, const std::string& type = "application/octet-stream",
                                      const std::string& description = "") {
        std::vector<Part> parts{{"file", filename, type, bytes}};
        if (!description.empty()) parts.push_back({"description", std::nullopt, "", description});
        return post_form(*srv, "/api/v1/" + repo + "/uploads", tokens[who], parts);
    }
    static std::string uploaded(const std::string& repo, const std::string& who, const std::string& filename = "notes.txt",
                                const std::string& bytes = "hello") {
        auto r = upload(repo, who, filename, bytes);
        EXPECT_EQ(r.status, 201) << r.body;
        return r.status == 201 ? str(json(r), "uuid") : std::string("missing");
    }
    static std::int64_t rows() { return world->count("select count(*)::bigint as n from file_upload"); }

    static vtest::ServerProcess* srv;
    static vtest::World* world;
    static std::map<std::string, std::string> tokens;
};

vtest::ServerProcess* ApiUpload::srv = nullptr;
vtest::World* ApiUpload::world = nullptr;
std::map<std::string, std::string> ApiUpload::tokens;

TEST_F(ApiUpload, CreateReadAndTheView) {
    auto created = upload("teams/core/repos/app", "bob", "report.txt", "abc", "", "first try ");
    ASSERT_EQ(created.status, 201) << created.body;
    auto view = json(created);
    std::vector<std::string> keys;
    for (const auto& kv : view.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "filename", "description", "content_type", "size_bytes", "created_at", "status",
                                              "created_by_uuid", "created_by_username"}))
        << "an upload in no group carries no group keys";
    EXPECT_EQ(str(view, "filename"), "report.txt");
    EXPECT_EQ(str(view, "description"), "first try ") << "descriptions are stored as sent";
    EXPECT_EQ(str(view, "size_bytes"), "3");
    EXPECT_EQ(str(view, "status"), "active");
    EXPECT_EQ(str(view, "created_by_username"), "bob");
    EXPECT_EQ(str(view, "content_type"), "text/plain") << "no declared type over UTF-8 reads as text";

    auto read = call(*srv, "GET", "/api/v1/teams/core/repos/app/uploads/" + str(view, "uuid"), tokens["ann"]);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.body, created.body);
}

// Text parts are read in the charset their own type names, a byte-order mark deciding and dropped; text that
// does not read in its charset is refused in the field's words. The group route reads its parts the same way.
TEST_F(ApiUpload, TextPartsAreReadInTheirCharset) {
    using namespace std::string_literals;
    const std::string cafe = "caf\xC3\xA9";
    struct Case {
        std::string what;
        Part text;
        std::string expected;  // "<description> | <content_type>", or the refusal
    };
    const std::vector<Case> cases = {
        {"UTF-8 description with a mark", {"description", std::nullopt, "", "\xEF\xBB\xBFhello"}, "hello | text/plain"},
        {"UTF-8 content type with a mark", {"content_type", std::nullopt, "", "\xEF\xBB\xBFtext/markdown"}, " | text/markdown"},
        {"Latin-1 description", {"description", std::nullopt, "text/plain; charset=ISO-8859-1", "caf\xE9"}, cafe + " | text/plain"},
        {"UTF-16 description with a mark",
         {"description", std::nullopt, "text/plain; charset=UTF-16",
          "\xFF\xFE"
          "c\0a\0f\0\xE9\0"s},
         cafe + " | text/plain"},
        {"UTF-16BE description, no mark",
         {"description", std::nullopt, "text/plain; charset=utf-16be", "\0c\0a\0f\0\xE9"s},
         cafe + " | text/plain"},
        {"UTF-16 content type", {"content_type", std::nullopt, "text/plain; charset=UTF-16LE", "t\0e\0x\0t\0/\0c\0s\0v\0"s}, " | text/csv"},
        {"an unknown charset reads UTF-8", {"description", std::nullopt, "text/plain; charset=x-none", cafe}, cafe + " | text/plain"},
        {"Latin-1 bytes without their charset",
         {"description", std::nullopt, "", "caf\xE9"},
         "400 multipart: Could not read file upload description."},
        {"bytes that are not ASCII",
         {"description", std::nullopt, "text/plain; charset=us-ascii", "caf\xE9"},
         "400 multipart: Could not read file upload description."},
        {"UTF-16 cut short",
         {"content_type", std::nullopt, "text/plain; charset=utf-16le", "t\0e"s},
         "400 multipart: Could not read file upload content type."},
        {"UTF-16 holding NUL",
         {"description", std::nullopt, "text/plain; charset=utf-16le", "a\0\0\0"s},
         "400 multipart: Could not read file upload description."},
    };
    // A repository of its own, whose uploads and groups no other case counts.
    auto ann = world->run(models::user::find_by_username(world->db(), "ann"));
    ASSERT_TRUE(ann.has_value());
    world->repo(*ann, "charsets");
    const std::string repo = "/api/v1/users/ann/repos/charsets";
    for (const auto& c : cases) {
        // The file first: a declared type sent after it is the one that counts.
        auto r = post_form(*srv, repo + "/uploads", tokens["ann"], {{"file", "a.txt", "", "plain words"}, c.text});
        const std::string got = r.status == 201 ? str(json(r), "description") + " | " + str(json(r), "content_type") : outcome(r);
        EXPECT_EQ(got, c.expected) << c.what;
    }
    auto group = post_form(
        *srv, repo + "/upload-groups", tokens["ann"],
        {{"name", std::nullopt, "text/plain; charset=ISO-8859-1", "caf\xE9"}, {"file", "1.txt", "", "1"}, {"file", "2.txt", "", "2"}});
    ASSERT_EQ(group.status, 201) << group.body;
    EXPECT_EQ(str(json(group), "name"), cafe);
}

TEST_F(ApiUpload, ContentTypeIsSettledFromDeclarationAndBytes) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
    struct Case {
        std::vector<Part> parts;
        std::string stored;
    };
    std::vector<Case> cases{
        {{{"file", "a.png", "text/plain", png}}, "image/png"},
        {{{"file", "a.bin", "application/octet-stream", std::string("\xff\xfe\x00", 3)}}, "application/octet-stream"},
        {{{"file", "a.bin", "application/octet-stream", "plain words"}}, "text/plain"},
        {{{"file", "a.csv", "Text/CSV; charset=utf-8", "a,b"}}, "text/csv"},
        {{{"file", "a.md", "text/plain", "# x"}, {"content_type", std::nullopt, "", "text/markdown"}}, "text/markdown"},
        {{{"content_type", std::nullopt, "", "text/markdown"}, {"file", "a.md", "text/html", "# x"}}, "text/html"},
        {{{"content_type", std::nullopt, "", "text/markdown"}, {"file", "a.md", "", "# x"}}, "text/plain"},
        // A declaration that names no type settles to none, unless the bytes name one.
        {{{"file", "a.txt", "text/plain", "# x"}, {"content_type", std::nullopt, "", ""}}, ""},
        {{{"file", "a.png", "text/plain", png}, {"content_type", std::nullopt, "", ""}}, "image/png"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto r = post_form(*srv, "/api/v1/users/ann/repos/pub/uploads", tokens["ann"], cases[i].parts);
        ASSERT_EQ(r.status, 201) << i << ": " << r.body;
        EXPECT_EQ(str(json(r), "content_type"), cases[i].stored) << "case " << i;
    }
}

TEST_F(ApiUpload, AccessMatrix) {
    // list, read, content, create, update, delete; each row on an upload of its own.
    struct Row {
        std::string repo, uploader, caller;
        std::vector<std::string> expected;
    };
    const std::string hidden = "404 not_found: Resource not found.";
    const std::string no_write = "403 file_upload: Repository membership or ownership is required to upload files.";
    const std::string no_update = "403 file_upload: You do not have permission to update this file upload.";
    const std::string no_delete = "403 file_upload: You do not have permission to delete this file upload.";
    std::vector<Row> table{
        {"teams/core/repos/app", "bob", "bob", {"200", "200", "200", "201", "200", "204"}},
        {"teams/core/repos/app", "bob", "ann", {"200", "200", "200", "201", "200", "204"}},
        {"teams/core/repos/app", "bob", "dora", {"200", "200", "200", "201", no_update, no_delete}},
        {"teams/core/repos/app", "bob", "carl", {hidden, hidden, hidden, hidden, hidden, hidden}},
        {"teams/core/repos/app", "bob", "sam", {"200", "200", "200", "201", "200", "204"}},
        {"users/ann/repos/pub", "ann", "carl", {"200", "200", "200", no_write, no_update, no_delete}},
        {"users/ann/repos/pub", "ann", "bob", {"200", "200", "200", no_write, no_update, no_delete}},
        {"users/ann/repos/priv", "ann", "carl", {hidden, hidden, hidden, hidden, hidden, hidden}},
        {"users/ann/repos/priv", "ann", "sam", {"200", "200", "200", "201", "200", "204"}},
    };
    for (const auto& row : table) {
        std::string base = "/api/v1/" + row.repo + "/uploads";
        std::string uuid = uploaded(row.repo, row.uploader);
        auto files_before = files_under(uploads_dir());
        std::vector<std::string> got{
            outcome(call(*srv, "GET", base, tokens[row.caller])),
            outcome(call(*srv, "GET", base + "/" + uuid, tokens[row.caller])),
            outcome(call(*srv, "GET", base + "/" + uuid + "/content", tokens[row.caller])),
            outcome(upload(row.repo, row.caller, "mine.txt", "x")),
            outcome(call(*srv, "PUT", base + "/" + uuid, tokens[row.caller], R"({"description":"changed"})")),
            outcome(call(*srv, "DELETE", base + "/" + uuid, tokens[row.caller])),
        };
        EXPECT_EQ(got, row.expected) << row.caller << " on " << row.repo;
        if (row.expected[3] != "201") { EXPECT_EQ(files_under(uploads_dir()), files_before) << "a refused create stores no file"; }
    }
}

TEST_F(ApiUpload, UploadsOfOneRepositoryAreNotReachedThroughAnother) {
    std::string uuid = uploaded("teams/core/repos/app", "bob");
    std::string elsewhere = "/api/v1/teams/core/repos/other/uploads/" + uuid;
    const std::string foreign = "404 file_upload: File upload not found.";
    for (const char* method : {"GET", "PUT", "DELETE"}) {
        auto r = call(*srv, method, elsewhere, tokens["ann"], std::string(method) == "PUT" ? R"({"description":"x"})" : "");
        EXPECT_EQ(outcome(r), foreign) << method;
    }
    EXPECT_EQ(outcome(call(*srv, "GET", elsewhere + "/content", tokens["ann"])), foreign);
    EXPECT_EQ(outcome(call(*srv, "GET", "/api/v1/users/ann/repos/app/uploads/" + uuid, tokens["ann"])),
              "404 not_found: Resource not found.")
        << "a team repository is not found under the user form";
    auto still = call(*srv, "GET", "/api/v1/teams/core/repos/app/uploads/" + uuid, tokens["bob"]);
    EXPECT_EQ(str(json(still), "description"), "") << "nothing changed through the other repository";
}

TEST_F(ApiUpload, RefusalsOfTheSingleUploadRoutes) {
    std::string uuid = uploaded("teams/core/repos/app", "bob");
    const std::string base = "/api/v1/teams/core/repos/app/uploads/";
    // Tokens the store refuses: one revoked, one of a user made inactive since.
    tokens["revoked"] = world->token(world->user("revoked"));
    tokens["quit"] = world->token(world->user("quit"));
    world->exec("update api_token set status = 'revoked' where user_id = (select id from user_ where username = 'revoked')");
    world->exec("update user_ set is_active = false where username = 'quit'");
    struct Case {
        std::string method, target, token, body, content_type, expected;
    };
    std::vector<Case> cases{
        {"GET", base + "not-a-uuid", "nope", "", "", "401 api_token: Invalid API token."},
        {"GET", base + "00000000-0000-0000-0000-000000000000", "bob", "", "", "404 not_found: Resource not found."},
        {"GET", base + "00000000-0000-0000-0000-000000000000/content/a.txt", "bob", "", "", "404 not_found: Resource not found."},
        {"PUT", base + uuid, "bob", "{\"description\":", "application/json", "400"},
        {"PUT", base + uuid, "bob", R"({"description":5})", "application/json", "422"},
        {"PUT", base + uuid, "bob", R"({"description":"a","description":"b"})", "application/json", "422"},
        {"PUT", base + uuid, "carl", "description=x", "text/plain", "415"},
        {"GET", "/api/v1/teams/core/repos/nope/uploads/" + uuid, "bob", "", "", "404 not_found: Resource not found."},
        // Such a token is refused ahead of the path and query and ahead of what the reads find.
        {"GET", base + "not-a-uuid", "revoked", "", "", "403 api_token_inactive: API token is inactive."},
        {"GET", base + "00000000-0000-0000-0000-000000000000", "quit", "", "", "403 user_inactive: User account is inactive."},
        {"GET", "/api/v1/teams/core/repos/nope/uploads/" + uuid, "revoked", "", "", "403 api_token_inactive: API token is inactive."},
        {"GET", "/api/v1/teams/core/repos/app/uploads?per_page=x", "quit", "", "", "403 user_inactive: User account is inactive."},
        {"GET", "/api/v1/teams/core/repos/app/upload-groups/not-a-uuid", "revoked", "", "",
         "403 api_token_inactive: API token is inactive."},
        {"GET", "/api/v1/teams/core/repos/nope/upload-groups", "quit", "", "", "403 user_inactive: User account is inactive."},
        {"PUT", base + uuid, "revoked", "{\"description\":", "application/json", "403 api_token_inactive: API token is inactive."},
    };
    for (const auto& c : cases) {
        auto r = call(*srv, c.method, c.target, c.token == "nope" ? "nope" : tokens[c.token], c.body, c.content_type);
        std::string got = c.expected.size() == 3 ? std::to_string(r.status) : outcome(r);
        EXPECT_EQ(got, c.expected) << c.method << " " << c.target << " " << c.body;
    }
    auto bad = call(*srv, "GET", base + "not-a-uuid", tokens["bob"]);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body.rfind("Invalid URL: ", 0), 0u) << bad.body;
    auto described = call(*srv, "GET", base + uuid, tokens["bob"]);
    EXPECT_EQ(str(json(described), "description"), "") << "refused updates change nothing";
}

// Changing and deleting an upload and changing a group judge the token in the change's first round, beside
// the repository's lookup: a token the store refuses is answered ahead of a fine change, a body the route or
// the operation refuses, a missing repository, upload or group and an upload the caller may not change, and
// nothing is changed.
TEST_F(ApiUpload, ARefusedTokenComesFirstOnEveryChangeAndChangesNothing) {
    const std::string app = "/api/v1/teams/core/repos/app";
    const auto mine = uploaded("teams/core/repos/app", "dora", "mine.txt");
    const auto theirs = uploaded("teams/core/repos/app", "bob", "theirs.txt");
    auto made = post_form(*srv, app + "/upload-groups", tokens["dora"],
                          {{"file", "a.txt", "text/plain", "a"}, {"file", "b.txt", "text/plain", "b"}});
    ASSERT_EQ(made.status, 201) << made.body;
    const auto group = str(json(made), "uuid");
    const std::string none = "11111111-2222-4333-8444-555555555555";
    // The answers once the token is fine.
    const std::vector<apitest::RestWrite> writes = {
        {"a fine change", "PUT", app + "/uploads/" + mine, R"({"description":"changed"})", "200"},
        {"a body that does not read", "PUT", app + "/uploads/" + mine, "{", "400"},
        {"an over-long description", "PUT", app + "/uploads/" + mine, R"({"description":")" + std::string(20000, 'd') + "\"}", "400"},
        {"no such repository", "PUT", "/api/v1/teams/core/repos/none/uploads/" + mine, R"({"description":"x"})", "404"},
        {"no such upload", "PUT", app + "/uploads/" + none, R"({"description":"x"})", "404"},
        {"another's upload", "PUT", app + "/uploads/" + theirs, R"({"description":"x"})", "403"},
        {"another's upload deleted", "DELETE", app + "/uploads/" + theirs, "", "403"},
        {"a blank group name", "PUT", app + "/upload-groups/" + group, R"({"name":"  "})", "400"},
        {"no such group", "PUT", app + "/upload-groups/" + none, R"({"name":"x"})", "404"},
        {"a fine group change", "PUT", app + "/upload-groups/" + group, R"({"name":"renamed"})", "200"},
        {"a fine delete", "DELETE", app + "/uploads/" + mine, "", "204"},
    };
    const auto stored = [] {
        return apitest::sql(*srv, "select string_agg(filename || '/' || description || '/' || status, ',' order by id) from file_upload") +
               " " + apitest::sql(*srv, "select string_agg(name || '/' || description, ',' order by id) from file_upload_group");
    };
    apitest::expect_rest_refusals_first(*srv, {"dora", tokens["dora"]}, writes, stored);
}

TEST_F(ApiUpload, UpdateAndDeleteLifecycle) {
    std::string uuid = uploaded("teams/core/repos/app", "bob");
    const std::string one = "/api/v1/teams/core/repos/app/uploads/" + uuid;
    struct Step {
        std::string body, description;
    };
    for (const auto& s : std::vector<Step>{{R"({"description":"  spaced  ","filename":"evil"})", "  spaced  "},
                                           {"{}", "  spaced  "},
                                           {R"({"description":null})", "  spaced  "},
                                           {R"({"description":""})", ""}}) {
        auto r = call(*srv, "PUT", one, tokens["bob"], s.body);
        ASSERT_EQ(r.status, 200) << s.body << ": " << r.body;
        EXPECT_EQ(str(json(r), "description"), s.description) << s.body;
        EXPECT_EQ(str(json(r), "filename"), "notes.txt") << s.body;
    }
    auto files_before = files_under(uploads_dir());
    EXPECT_EQ(call(*srv, "DELETE", one, tokens["bob"]).status, 204);
    auto again = call(*srv, "DELETE", one, tokens["bob"]);
    EXPECT_EQ(again.status, 204);
    EXPECT_TRUE(again.body.empty());
    EXPECT_EQ(outcome(call(*srv, "GET", one, tokens["bob"])), "404 file_upload: File upload not found.");
    EXPECT_EQ(outcome(call(*srv, "GET", one + "/content", tokens["bob"])), "404 file_upload: File upload not found.");
    auto listed = call(*srv, "GET", "/api/v1/teams/core/repos/app/uploads?search=" + uuid, tokens["bob"]);
    EXPECT_EQ(json(listed).at("results").as_array().size(), 0u) << "deleted uploads are not listed";
    auto renamed = call(*srv, "PUT", one, tokens["bob"], R"({"description":"after"})");
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(str(json(renamed), "status"), "deleted");
    EXPECT_EQ(files_under(uploads_dir()), files_before) << "a delete keeps the bytes";

    // An archived repository's uploads are described and deleted like any other: by its managers, and by their
    // creators whatever their role; a plain member still not another's.
    std::string kept = uploaded("teams/core/repos/old", "ann");
    std::string bobs = uploaded("teams/core/repos/old", "bob");
    world->exec("update repo set status = 'archived' where slug = 'old'");
    const std::string old = "/api/v1/teams/core/repos/old/uploads/";
    EXPECT_EQ(call(*srv, "PUT", old + kept, tokens["ann"], R"({"description":"x"})").status, 200);
    EXPECT_EQ(outcome(call(*srv, "PUT", old + kept, tokens["dora"], R"({"description":"x"})")),
              "403 file_upload: You do not have permission to update this file upload.");
    EXPECT_EQ(outcome(call(*srv, "DELETE", old + kept, tokens["dora"])),
              "403 file_upload: You do not have permission to delete this file upload.");
    EXPECT_EQ(call(*srv, "DELETE", old + kept, tokens["ann"]).status, 204);
    EXPECT_EQ(call(*srv, "PUT", old + bobs, tokens["bob"], R"({"description":"x"})").status, 200);
    EXPECT_EQ(call(*srv, "DELETE", old + bobs, tokens["bob"]).status, 204);
    EXPECT_EQ(str(json(call(*srv, "PUT", old + bobs, tokens["bob"], "{}")), "status"), "deleted");
    world->exec("update repo set status = 'active' where slug = 'old'");
    // The creator who is no longer a member keeps the right while the repository is readable to them.
    std::string left = uploaded("teams/core/repos/old", "dora");
    world->exec("delete from team_member where user_id = (select id from user_ where username = 'dora')");
    EXPECT_EQ(call(*srv, "DELETE", old + left, tokens["dora"]).status, 204);
    world->exec(
        "insert into team_member (team_id, user_id, role) select t.id, u.id, 'member' from team t, user_ u "
        "where t.slug = 'core' and u.username = 'dora'");
}

TEST_F(ApiUpload, RefusalsOfCreate) {
    struct Case {
        std::string repo, who, body, content_type, expected;
    };
    const std::string big(kLimit + 1, 'z');
    const std::string exact(kLimit, 'z');
    auto form = [](std::vector<Part> p) { return form_of(p); };
    const std::string multipart = "multipart/form-data; boundary=" + kBoundary;
    std::vector<Case> cases{
        {"teams/core/repos/app", "bob", "{}", "application/json", "400"},
        {"teams/core/repos/app", "bob", form({{"description", std::nullopt, "", "only words"}}), multipart,
         "400 file_upload_filename: Upload file is required."},
        {"teams/core/repos/app", "bob", form({{"file", std::nullopt, "", "no name"}}), multipart,
         "400 file_upload_filename: Upload file is required."},
        {"teams/core/repos/app", "bob", "--" + kBoundary + "\r\nbroken", multipart, "400 multipart: Invalid multipart upload."},
        // A form that breaks inside a field names the field.
        {"teams/core/repos/app", "bob",
         "--" + kBoundary + "\r\ncontent-disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\ncut short", multipart,
         "400 multipart: Could not read upload body."},
        {"teams/core/repos/app", "bob",
         form({{"description", std::nullopt, "", std::string(1024 * 1024 + 1, 'd')}, {"file", "a.txt", "text/plain", "a"}}), multipart,
         "400 multipart: Could not read file upload description."},
        {"teams/core/repos/app", "bob", form({{"file", "a.txt", "text/plain", "a"}, {"content_type", std::nullopt, "", "text/\xff"}}),
         multipart, "400 multipart: Could not read file upload content type."},
        {"teams/core/repos/app", "bob", form({{"file", "big.txt", "text/plain", big}}), multipart,
         "413 file_upload_size: File upload exceeds the maximum size of 4096 bytes."},
        {"teams/core/repos/app", "bob", form({{"file", "big.txt", "text/plain", big}, {"file", "small.txt", "text/plain", "s"}}), multipart,
         "413 file_upload_size: File upload exceeds the maximum size of 4096 bytes."},
        {"teams/core/repos/old", "ann", form({{"file", "a.txt", "text/plain", "a"}}), multipart,
         "403 repo_archived: Archived repos are read-only."},
        // Its manager sees a deleted repository, which takes no new files: it is not there for them.
        {"teams/core/repos/gone", "ann", form({{"file", "a.txt", "text/plain", "a"}}), multipart, "404 repo_not_found: Repo not found."},
        {"teams/core/repos/gone", "bob", form({{"file", "a.txt", "text/plain", "a"}}), multipart, "404 not_found: Resource not found."},
    };
    world->exec("update repo set status = 'archived' where slug = 'old'");
    auto rows_before = rows();
    auto files_before = files_under(uploads_dir());
    for (const auto& c : cases) {
        auto r = call(*srv, "POST", "/api/v1/" + c.repo + "/uploads", tokens[c.who], c.body, c.content_type);
        std::string got = c.expected.size() == 3 ? std::to_string(r.status) : outcome(r);
        EXPECT_EQ(got, c.expected) << c.repo << " " << c.body.substr(0, 80);
        if (c.expected == "400") { EXPECT_EQ(r.body, "Invalid `boundary` for `multipart/form-data` request"); }
    }
    world->exec("update repo set status = 'active' where slug = 'old'");
    EXPECT_EQ(rows(), rows_before);
    EXPECT_EQ(files_under(uploads_dir()), files_before) << "refused uploads leave no file behind, staged parts included";

    auto at_limit = upload("teams/core/repos/app", "bob", "exact.txt", exact);
    ASSERT_EQ(at_limit.status, 201) << at_limit.body;
    EXPECT_EQ(str(json(at_limit), "size_bytes"), std::to_string(kLimit));
    auto second = post_form(*srv, "/api/v1/teams/core/repos/app/uploads", tokens["bob"],
                            {{"file", "first.txt", "text/plain", "1"}, {"file", "second.txt", "text/plain", "22"}});
    ASSERT_EQ(second.status, 201) << second.body;
    EXPECT_EQ(str(json(second), "filename"), "second.txt");
    EXPECT_EQ(str(json(second), "size_bytes"), "2");
    EXPECT_EQ(files_under(uploads_dir()), files_before + 2) << "the dropped first file part is not kept";
}

// A refusal of the caller or of the repository's state is the answer whatever fault the body carries: a
// request without a token, a stranger to a private repository, a reader without the write right and a writer
// on an archived repository are each refused as they are with a good body, on the single and the group route.
// Only a request that names no multipart form comes before the repository. The last row is a writer on an
// active repository: each body's own fault.
TEST_F(ApiUpload, TheCallersRefusalComesBeforeTheFaultsOfTheBody) {
    const std::vector<Part> nameless_file = {{"file", std::nullopt, "text/plain", std::string(kLimit + 1, 'n')}};
    const std::vector<Part> text_over = {{"description", std::nullopt, "", std::string(1024 * 1024 + 1, 'd')}};
    // Past the route's body limit (the group size plus 1 MiB) in parts that are passed over unread.
    const std::vector<Part> body_over = {{"junk", std::nullopt, "", std::string(600000, 'j')},
                                         {"junk", std::nullopt, "", std::string(600000, 'j')}};
    const std::string boundary = "400 <not json> Invalid `boundary` for `multipart/form-data` request";
    struct Row {
        std::string who, repo, route;
        // Answers to the nameless file, the text part over its limit, the body over the limit, the missing boundary.
        std::vector<std::string> expected;
    };
    auto same = [&](const std::string& refusal) { return std::vector<std::string>{refusal, refusal, refusal, boundary}; };
    const std::string anonymous = "401 api_token: Invalid API token.";
    const std::string hidden = "404 not_found: Resource not found.";
    const std::string archived = "403 repo_archived: Archived repos are read-only.";
    const std::vector<Row> rows_of_table = {
        {"", "users/ann/repos/pub", "uploads", {anonymous, anonymous, anonymous, anonymous}},
        {"", "users/ann/repos/pub", "upload-groups", {anonymous, anonymous, anonymous, anonymous}},
        {"carl", "users/ann/repos/priv", "uploads", same(hidden)},
        {"carl", "users/ann/repos/priv", "upload-groups", same(hidden)},
        {"carl", "users/ann/repos/pub", "uploads",
         same("403 file_upload: Repository membership or ownership is required to upload files.")},
        {"carl", "users/ann/repos/pub", "upload-groups",
         same("403 file_upload_group: Repository membership or ownership is required to upload files.")},
        {"ann", "teams/core/repos/old", "uploads", same(archived)},
        {"ann", "teams/core/repos/old", "upload-groups", same(archived)},
        {"bob",
         "teams/core/repos/app",
         "uploads",
         {"413 file_upload_size: File upload exceeds the maximum size of 4096 bytes.",
          "400 multipart: Could not read file upload description.",
          "413 file_upload_size: File upload exceeds the maximum size of 4096 bytes.", boundary}},
        {"bob",
         "teams/core/repos/app",
         "upload-groups",
         {"400 file_upload_filename: Every upload must include a filename.", "400 multipart: Could not read upload group description.",
          "413 file_upload_group_size: Upload group exceeds the maximum size of 10000 bytes.", boundary}},
    };
    world->exec("update repo set status = 'archived' where slug = 'old'");
    const auto rows_before = rows();
    const auto files_before = files_under(uploads_dir());
    for (const auto& row : rows_of_table) {
        SCOPED_TRACE((row.who.empty() ? std::string("no token") : row.who) + " " + row.route + " on " + row.repo);
        const std::string target = "/api/v1/" + row.repo + "/" + row.route;
        const std::string token = row.who.empty() ? std::string() : tokens[row.who];
        std::vector<std::string> got;
        for (const auto* parts : {&nameless_file, &text_over, &body_over}) got.push_back(outcome(post_form(*srv, target, token, *parts)));
        got.push_back(outcome(call(*srv, "POST", target, token, form_of(nameless_file), "multipart/form-data")));
        EXPECT_EQ(got, row.expected);
    }
    world->exec("update repo set status = 'active' where slug = 'old'");
    EXPECT_EQ(rows(), rows_before);
    EXPECT_EQ(files_under(uploads_dir()), files_before) << "no refused body leaves a file, staged or stored";
}

// A declared type is taken as the content-type rule settles it (cut at ";", trimmed, lower-cased), a media type or
// not, on the part's header and in the content_type field alike, for an upload and a group's file; a download
// answers one that no header can carry as unknown bytes. A header that is not readable text (NUL, bytes that are
// not UTF-8), and a type over its length limit, are refused and nothing is stored.
TEST_F(ApiUpload, DeclaredTypesAreStoredAsSettledAndAnsweredSafely) {
    struct Case {
        std::string header;                // the file part's own content type
        std::optional<std::string> field;  // a content_type part after the file part
        std::string stored;                // the stored content type, or the refusal
        std::string served;                // the download's content-type
    };
    const std::string octets = "application/octet-stream";
    const std::vector<Case> cases{
        {"text/plain\x01", std::nullopt, "text/plain\x01", octets},
        {"text/plain\x7f", std::nullopt, "text/plain\x7f", octets},
        {"Text/PL\xef\xbf\xbdIN; q=1", std::nullopt, "text/pl\xef\xbf\xbdin", octets},
        {"plain", std::nullopt, "plain", octets},
        {"x;charset=y", std::nullopt, "x", octets},
        {"text/plain", "no type", "no type", octets},
        {"text/plain", "text/plain\x01", "text/plain\x01", octets},
        {"text/plain", " Text/CSV ", "text/csv", "text/csv"},
        {std::string("text/pl\0in", 10), std::nullopt, "400 multipart: Invalid multipart upload.", ""},
        {"text/pl\xffin", std::nullopt, "400 multipart: Invalid multipart upload.", ""},
        {"text/" + std::string(251, 'x'), std::nullopt, "400 validation_error: content_type must be at most 255 characters.", ""},
        {"text/plain", "text/" + std::string(251, 'x'), "400 validation_error: content_type must be at most 255 characters.", ""},
    };
    const std::string bytes = "plain words";  // no signature: the declared type stands
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header + " | " + c.field.value_or("-"));
        std::vector<Part> parts{{"file", "a.txt", c.header, bytes}};
        if (c.field) parts.push_back({"content_type", std::nullopt, "", *c.field});
        const auto rows_before = rows();
        const auto files_before = files_under(uploads_dir());
        auto r = post_form(*srv, "/api/v1/teams/core/repos/app/uploads", tokens["bob"], parts);
        if (c.served.empty()) {
            EXPECT_EQ(outcome(r), c.stored);
            if (!c.field) {
                auto g = post_form(*srv, "/api/v1/teams/core/repos/app/upload-groups", tokens["bob"],
                                   {parts.front(), {"file", "b.txt", "text/plain", "b"}});
                EXPECT_EQ(outcome(g), c.stored);
            }
            EXPECT_EQ(rows(), rows_before);
            EXPECT_EQ(files_under(uploads_dir()), files_before);
            continue;
        }
        ASSERT_EQ(r.status, 201) << r.body;
        EXPECT_EQ(str(json(r), "content_type"), c.stored);
        auto got = call(*srv, "GET", "/api/v1/teams/core/repos/app/uploads/" + str(json(r), "uuid") + "/content", tokens["bob"]);
        ASSERT_EQ(got.status, 200) << got.body;
        EXPECT_EQ(got.header("content-type").value_or(""), c.served);
        EXPECT_EQ(got.header("x-content-type-options").value_or(""), "nosniff");
        EXPECT_EQ(got.body, bytes);
        if (c.field) continue;
        auto g = post_form(*srv, "/api/v1/teams/core/repos/app/upload-groups", tokens["bob"],
                           {parts.front(), {"file", "b.txt", "text/plain", "b"}});
        ASSERT_EQ(g.status, 201) << g.body;
        EXPECT_EQ(str(json(g).at("uploads").as_array().at(0), "content_type"), c.stored);
    }

    // An empty field declares the empty type over the part's header, which the bytes do not override here.
    auto typed = post_form(*srv, "/api/v1/teams/core/repos/app/uploads", tokens["bob"],
                           {{"file", "a.txt", "text/plain; charset=utf-8", "a"}, {"content_type", std::nullopt, "", ""}});
    ASSERT_EQ(typed.status, 201) << typed.body;
    EXPECT_EQ(str(json(typed), "content_type"), "");
}

// A declaration that names no type (blanks, or nothing before its first ";") declares the empty type, in the
// content_type field and on a part's header of an upload or a group alike, a header of spaces as one of a tab:
// stored empty, its bytes under "bin".
TEST_F(ApiUpload, ADeclarationNamingNoTypeStoresTheEmptyType) {
    const std::string bytes = "plain words";  // no signature: the declared type stands
    auto stored_as = [](const boost::json::value& upload) {
        std::size_t found = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(uploads_dir()))
            if (e.path().filename() == str(upload, "uuid") + ".bin") ++found;
        return str(upload, "content_type") + (found == 1 ? " in bin" : " elsewhere");
    };
    for (const std::string declared : {";charset=x", "   ", " ", "\t", "; x", "\t;q=1", "\xc2\xa0;x"}) {
        SCOPED_TRACE(declared);
        auto field = post_form(*srv, "/api/v1/teams/core/repos/app/uploads", tokens["bob"],
                               {{"file", "a.txt", "text/plain", bytes}, {"content_type", std::nullopt, "", declared}});
        ASSERT_EQ(field.status, 201) << field.body;
        EXPECT_EQ(stored_as(json(field)), " in bin");
        // A header of blanks is a header: it declares the empty type, as the field does.
        auto header = post_form(*srv, "/api/v1/teams/core/repos/app/uploads", tokens["bob"], {{"file", "b.txt", declared, bytes}});
        ASSERT_EQ(header.status, 201) << header.body;
        EXPECT_EQ(stored_as(json(header)), " in bin");
        auto group = post_form(*srv, "/api/v1/teams/core/repos/app/upload-groups", tokens["bob"],
                               {{"file", "c.txt", declared, bytes}, {"file", "d.txt", "text/plain", bytes}});
        ASSERT_EQ(group.status, 201) << group.body;
        EXPECT_EQ(stored_as(json(group).at("uploads").as_array().at(0)), " in bin");
        auto got = call(*srv, "GET", "/api/v1/teams/core/repos/app/uploads/" + str(json(header), "uuid") + "/content", tokens["bob"]);
        EXPECT_EQ(got.body, bytes);
    }
}

// A type stored before it was judged is still answered as a valid header value: the bytes' type unknown.
TEST_F(ApiUpload, ADownloadOfABadStoredTypeAnswersOctetStream) {
    for (const std::string& stored :
         {std::string("'application/x-th' || chr(65533) || 'ing'"), std::string("'application/x-thing' || chr(1)")}) {
        auto made = upload("users/ann/repos/pub", "ann", "thing.bin", "\x01\x02", "application/x-thing");
        ASSERT_EQ(made.status, 201) << made.body;
        const std::string uuid = str(json(made), "uuid");
        world->exec("update file_upload set content_type = " + stored + " where uuid = '" + uuid + "'");
        auto r = call(*srv, "GET", "/api/v1/users/ann/repos/pub/uploads/" + uuid + "/content", tokens["carl"]);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("content-type").value_or(""), "application/octet-stream");
        EXPECT_EQ(r.body, "\x01\x02");
    }
}

TEST_F(ApiUpload, RefusedBodiesLeaveNoDescriptorOpen) {
    const std::string big(kLimit * 4, 'q');
    auto refuse = [&] { return upload("teams/core/repos/app", "bob", "big.txt", big).status; };
    ASSERT_EQ(refuse(), 413);
    auto before = open_descriptors(srv->pid());
    for (int i = 0; i < 25; ++i) ASSERT_EQ(refuse(), 413);
    EXPECT_LT(open_descriptors(srv->pid()), before + 10) << "each refused file part would keep its staging descriptor";
}

TEST_F(ApiUpload, ActiveContentIsServedAsAnAttachment) {
    struct Case {
        std::string filename, declared, bytes, type, disposition;
    };
    std::vector<Case> cases{
        {"page.html", "text/html", "<script>alert(1)</script>", "text/html", "attachment; filename=\"page.html\""},
        {"logo.svg", "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml", "attachment; filename=\"logo.svg\""},
        {"say \"hi\".txt", "text/plain", "hi", "text/plain", "attachment; filename=\"say hi.txt\""},
        {"empty.txt", "text/plain", "", "text/plain", "attachment; filename=\"empty.txt\""},
    };
    for (const auto& c : cases) {
        auto made = upload("users/ann/repos/pub", "ann", c.filename, c.bytes, c.declared);
        ASSERT_EQ(made.status, 201) << made.body;
        std::string base = "/api/v1/users/ann/repos/pub/uploads/" + str(json(made), "uuid") + "/content";
        for (const std::string& target : {base, base + "/any/thing/else"}) {
            auto r = call(*srv, "GET", target, tokens["carl"]);
            ASSERT_EQ(r.status, 200) << target;
            EXPECT_EQ(r.body, c.bytes) << target;
            EXPECT_EQ(r.header("content-type").value_or(""), c.type) << target;
            EXPECT_EQ(r.header("content-disposition").value_or(""), c.disposition) << target;
            EXPECT_EQ(r.header("x-content-type-options").value_or(""), "nosniff");
            EXPECT_EQ(r.header("cache-control").value_or(""), "private, no-store");
            EXPECT_EQ(r.header("cross-origin-resource-policy").value_or(""), "same-origin");
            EXPECT_EQ(r.header("content-length").value_or(""), std::to_string(c.bytes.size()));
        }
        auto head = call(*srv, "HEAD", base, tokens["carl"]);
        EXPECT_EQ(head.status, 200);
        EXPECT_TRUE(head.body.empty());
        EXPECT_EQ(head.header("content-length").value_or(""), std::to_string(c.bytes.size()));
    }
}

// A file name is stored as sent, whichever way the client quoted it, an empty one empty; the download's header
// carries it readable: what no header can carry is dropped there, and a name with nothing left is "file".
TEST_F(ApiUpload, FileNamesAreStoredAsSentAndServedReadable) {
    const std::string hostile = "\"><img src=x onerror=alert(1)>.svg";
    const std::string served = "attachment; filename=\"><img src=x onerror=alert(1)>.svg\"";
    struct Case {
        std::string sent;
        bool raw;
        std::string stored, disposition;
    };
    const std::vector<Case> cases{
        {hostile, false, hostile, served},
        {hostile, true, hostile, served},  // the name's own quote left unescaped
        {"%22><img src=x onerror=alert(1)>.svg", true, "%22><img src=x onerror=alert(1)>.svg",
         "attachment; filename=\"%22><img src=x onerror=alert(1)>.svg\""},  // as browsers write a quote
        {"", true, "", "attachment; filename=\"file\""},
        {" \t ", true, " \t ", "attachment; filename=\"file\""},
        {"\"\"", false, "\"\"", "attachment; filename=\"file\""},
        {" tab\there.txt ", true, " tab\there.txt ", "attachment; filename=\"tabhere.txt\""},
        {"na\xc3\xafve \xe6\x96\x87.txt", false, "na\xc3\xafve \xe6\x96\x87.txt", "attachment; filename=\"na\xc3\xafve \xe6\x96\x87.txt\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        auto made =
            post_form(*srv, "/api/v1/users/ann/repos/pub/uploads", tokens["ann"], {{"file", c.sent, "image/svg+xml", "<svg/>", c.raw}});
        ASSERT_EQ(made.status, 201) << made.body;
        EXPECT_EQ(str(json(made), "filename"), c.stored);
        auto r = call(*srv, "GET", "/api/v1/users/ann/repos/pub/uploads/" + str(json(made), "uuid") + "/content", tokens["carl"]);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-disposition").value_or(""), c.disposition);
        EXPECT_EQ(r.header("x-content-type-options").value_or(""), "nosniff");
    }
    // The members of a group are stored by the same rule.
    auto group = post_form(*srv, "/api/v1/users/ann/repos/priv/upload-groups", tokens["ann"],
                           {{"file", hostile, "", "a", true}, {"file", "", "", "b", true}});
    ASSERT_EQ(group.status, 201) << group.body;
    const auto view = json(group);
    const auto& members = view.at("uploads").as_array();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(str(members[0], "filename"), hostile);
    EXPECT_EQ(str(members[1], "filename"), "");
    EXPECT_EQ(str(view, "name"), hostile + " + 1 more");
    // An empty name stored before is offered under the fallback as well.
    auto before = uploaded("users/ann/repos/pub", "ann", "was-empty.txt");
    apitest::sql(*srv, "update file_upload set filename = '' where uuid = '" + before + "'");
    auto old = call(*srv, "GET", "/api/v1/users/ann/repos/pub/uploads/" + before + "/content", tokens["ann"]);
    EXPECT_EQ(old.header("content-disposition").value_or(""), "attachment; filename=\"file\"");
}

TEST_F(ApiUpload, MissingBytesAnswerNotFound) {
    auto made = upload("users/ann/repos/pub", "ann", "vanish.txt", "soon gone", "text/plain");
    ASSERT_EQ(made.status, 201);
    std::string uuid = str(json(made), "uuid");
    auto repo_uuid = apitest::sql(*srv, "select uuid::text from repo where slug = 'pub'");
    std::filesystem::path file =
        std::filesystem::path(uploads_dir()) / repo_uuid.substr(0, 3) / repo_uuid / uuid.substr(0, 3) / (uuid + ".txt");
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    std::filesystem::remove(file);
    const std::size_t from = srv->output().size();
    EXPECT_EQ(outcome(call(*srv, "GET", "/api/v1/users/ann/repos/pub/uploads/" + uuid + "/content", tokens["ann"])),
              "404 file_upload: File upload not found.");
    // The bytes that could not be read are not logged.
    const std::string said = srv->output().substr(from);
    EXPECT_TRUE(vtest::lines_fitting(said, "WARN *").empty() && vtest::lines_fitting(said, "ERROR *").empty()) << said;
}

TEST_F(ApiUpload, ListFiltersSortsAndPages) {
    const std::string repo = "users/ann/repos/listing";
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
    std::vector<std::string> made;
    for (auto [name, bytes, type] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"b.png", png + "12345", "image/png"},
                                                                        {"A.txt", "1", "text/plain"},
                                                                        {"c.pdf", "%PDF-1.4 x", "application/pdf"},
                                                                        {"d.txt", "1234", "text/plain"}}) {
        auto r = upload(repo, "ann", name, bytes, type, name == "c.pdf" ? "quarterly 100% report" : "");
        ASSERT_EQ(r.status, 201) << r.body;
        made.push_back(str(json(r), "uuid"));
    }
    auto names = [&](const std::string& query) {
        auto r = call(*srv, "GET", "/api/v1/" + repo + "/uploads" + query, tokens["sam"]);
        std::vector<std::string> out;
        if (r.status != 200) return std::vector<std::string>{outcome(r)};
        auto page = json(r);
        for (const auto& v : page.at("results").as_array()) out.push_back(std::string(v.at("filename").as_string()));
        return out;
    };
    using V = std::vector<std::string>;
    struct Case {
        std::string query;
        V expected;
    };
    std::vector<Case> cases{
        {"", {"d.txt", "c.pdf", "A.txt", "b.png"}},
        {"?sort=filename", {"A.txt", "b.png", "c.pdf", "d.txt"}},
        {"?sort=-size", {"b.png", "c.pdf", "d.txt", "A.txt"}},
        {"?content_type=image", {"b.png"}},
        {"?content_type=+image+&content_type=text&content_type=image", {"d.txt", "A.txt", "b.png"}},
        {"?content_type=other", {"c.pdf"}},
        {"?content_type=", {"d.txt", "c.pdf", "A.txt", "b.png"}},
        {"?search=REPORT", {"c.pdf"}},
        {"?search=" + made[1], {"A.txt"}},
        {"?sort=created&per_page=2&page=2", {"c.pdf", "d.txt"}},
        {"?sort=Size", {"400 file_upload_list: sort must use a supported upload sort value"}},
        {"?sort=", {"400 file_upload_list: sort must use a supported upload sort value"}},
        {"?content_type=Image", {"400 file_upload_list: unsupported upload content type 'Image'"}},
    };
    for (const auto& c : cases) EXPECT_EQ(names(c.query), c.expected) << c.query;

    auto page = call(*srv, "GET", "/api/v1/" + repo + "/uploads?per_page=1&page_num=2&sort=size", tokens["ann"]);
    ASSERT_EQ(page.status, 200) << page.body;
    auto body = json(page);
    std::vector<std::string> keys;
    for (const auto& kv : body.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (V{"next", "previous", "results"}));
    const std::string list = "http://127.0.0.1/api/v1/" + repo + "/uploads?per_page=1&sort=size";
    EXPECT_EQ(str(body, "next"), list + "&page=3");
    EXPECT_EQ(str(body, "previous"), list) << "page 1 is linked without a page pair";
    EXPECT_EQ(body.at("results").as_array().size(), 1u);

    for (const std::string query : {"?per_page=x", "?page=1&page=2", "?search=%00", "?search=%FF"}) {
        auto r = call(*srv, "GET", "/api/v1/" + repo + "/uploads" + query, tokens["ann"]);
        EXPECT_EQ(r.status, 400) << query << ": " << r.body;
        EXPECT_EQ(r.body.rfind("Failed to deserialize query string", 0), 0u) << query << ": " << r.body;
    }
}

TEST_F(ApiUpload, GroupsAreStoredWholeOrNotAtAll) {
    const std::string repo = "teams/core/repos/app";
    const std::string groups = "/api/v1/" + repo + "/upload-groups";
    auto made = post_form(*srv, groups, tokens["bob"],
                          {{"description", std::nullopt, "", "  nightly build  "},
                           {"file", "a.txt", "text/plain", "first"},
                           {"file", "b.log", "", "second!"},
                           {"file", "c.png", "text/plain", std::string("\x89PNG\r\n\x1a\n", 8)},
                           {"name", std::nullopt, "", "   "},
                           {"file_description", std::nullopt, "", " shared "}});
    ASSERT_EQ(made.status, 201) << made.body;
    auto view = json(made);
    std::vector<std::string> keys;
    for (const auto& kv : view.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "name", "description", "created_at", "created_by_uuid", "created_by_username",
                                              "member_count", "total_size_bytes", "uploads"}));
    EXPECT_EQ(str(view, "name"), "a.txt + 2 more") << "a blank name takes the default";
    EXPECT_EQ(str(view, "description"), "nightly build");
    EXPECT_EQ(str(view, "member_count"), "3");
    EXPECT_EQ(str(view, "total_size_bytes"), "20");
    const auto& uploads = view.at("uploads").as_array();
    ASSERT_EQ(uploads.size(), 3u);
    std::vector<std::string> got;
    for (const auto& u : uploads)
        got.push_back(str(u, "filename") + "|" + str(u, "group_position") + "|" + str(u, "content_type") + "|" + str(u, "description") +
                      "|" + (str(u, "group_uuid") == str(view, "uuid") ? "in" : "out"));
    EXPECT_EQ(got, (std::vector<std::string>{"a.txt|0|text/plain| shared |in", "b.log|1|text/plain| shared |in",
                                             "c.png|2|image/png| shared |in"}));
    auto read = call(*srv, "GET", groups + "/" + str(view, "uuid"), tokens["carl"]);
    EXPECT_EQ(outcome(read), "404 not_found: Resource not found.") << "outsiders do not see a private repository's groups";
    read = call(*srv, "GET", groups + "/" + str(view, "uuid"), tokens["dora"]);
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(read.body, made.body);
    auto member = call(*srv, "GET", "/api/v1/" + repo + "/uploads/" + str(uploads[1], "uuid"), tokens["dora"]);
    EXPECT_EQ(str(json(member), "group_position"), "1");

    struct Case {
        std::string repo, who;
        std::vector<Part> parts;
        std::string expected;
    };
    auto f = [](std::string name, std::string bytes) { return Part{"file", std::move(name), "text/plain", std::move(bytes)}; };
    const std::string k4(4000, 'k');
    std::vector<Case> cases{
        {repo, "bob", {f("one.txt", "1")}, "400 file_upload_group: An upload group requires at least two files."},
        {repo, "bob", {{"name", std::nullopt, "", "empty"}}, "400 file_upload_group: At least one upload file is required."},
        {repo,
         "bob",
         {f("1", "1"), f("2", "2"), f("3", "3"), f("4", "4")},
         "400 file_upload_group_members: An upload group may contain at most 3 files."},
        {repo,
         "bob",
         {f("1", k4), f("2", k4), f("3", k4)},
         "413 file_upload_group_size: Upload group exceeds the maximum size of 10000 bytes."},
        // The file over the per-file limit is named, wherever it stands.
        {repo,
         "bob",
         {f("1", "1"), f("2", std::string(kLimit + 1, 'x'))},
         "413 file_upload_size: File '2' exceeds the maximum size of 4096 bytes."},
        {repo,
         "bob",
         {f("big one.bin", std::string(kLimit + 1, 'x')), f("after.txt", "1")},
         "413 file_upload_size: File 'big one.bin' exceeds the maximum size of 4096 bytes."},
        {repo,
         "bob",
         {f("1", "1"), {"file", std::nullopt, "", "nameless"}},
         "400 file_upload_filename: Every upload must include a filename."},
        // Refused when its headers are read, before a later file could pass a limit.
        {repo,
         "bob",
         {{"file", std::nullopt, "", "nameless"}, f("2", std::string(kLimit + 1, 'x'))},
         "400 file_upload_filename: Every upload must include a filename."},
        {"users/ann/repos/pub",
         "carl",
         {f("1", "1"), f("2", "2")},
         "403 file_upload_group: Repository membership or ownership is required to upload files."},
        {"users/ann/repos/priv", "carl", {f("1", "1"), f("2", "2")}, "404 not_found: Resource not found."},
        {"teams/core/repos/old", "ann", {f("1", "1"), f("2", "2")}, "403 repo_archived: Archived repos are read-only."},
        // A form that breaks inside a field names the field.
        {repo,
         "bob",
         {f("1", "1"), {"name", std::nullopt, "", std::string(1024 * 1024 + 1, 'n')}, f("2", "2")},
         "400 multipart: Could not read upload group name."},
        {repo,
         "bob",
         {{"description", std::nullopt, "", std::string(1024 * 1024 + 1, 'd')}, f("1", "1"), f("2", "2")},
         "400 multipart: Could not read upload group description."},
        {repo,
         "bob",
         {f("1", "1"), f("2", "2"), {"file_description", std::nullopt, "", std::string(1024 * 1024 + 1, 'f')}},
         "400 multipart: Could not read file upload description."},
    };
    world->exec("update repo set status = 'archived' where slug = 'old'");
    auto rows_before = rows();
    auto groups_before = world->count("select count(*)::bigint as n from file_upload_group");
    auto files_before = files_under(uploads_dir());
    for (const auto& c : cases)
        EXPECT_EQ(outcome(post_form(*srv, "/api/v1/" + c.repo + "/upload-groups", tokens[c.who], c.parts)), c.expected) << c.expected;
    const std::string cut = "--" + kBoundary + "\r\ncontent-disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\ncut short";
    EXPECT_EQ(outcome(call(*srv, "POST", groups, tokens["bob"], cut, "multipart/form-data; boundary=" + kBoundary)),
              "400 multipart: Could not read upload body.");
    world->exec("update repo set status = 'active' where slug = 'old'");

    // A failure while the batch stores its files undoes the whole group: the repository's byte directory is
    // made impossible to create.
    auto repo_uuid = apitest::sql(*srv, "select uuid::text from repo where slug = 'other'");
    std::filesystem::path blocked = std::filesystem::path(uploads_dir()) / repo_uuid.substr(0, 3);
    std::filesystem::create_directories(blocked);
    { std::ofstream(blocked / repo_uuid) << "in the way"; }
    const std::size_t log_from = srv->output().size();
    auto failed = post_form(*srv, "/api/v1/teams/core/repos/other/upload-groups", tokens["bob"], {f("1", "1"), f("2", "2")});
    EXPECT_EQ(outcome(failed), "500 upload_write: Could not write upload bytes.");
    std::filesystem::remove(blocked / repo_uuid);
    // Told once, for the member whose bytes could not be placed; the batch stops there.
    const std::string log = srv->output().substr(log_from);
    EXPECT_EQ(vtest::lines_fitting(log, "ERROR voskarn::ops::upload_ops: failed to write upload batch member error=* upload_uuid=*").size(),
              1u)
        << log;
    EXPECT_EQ(vtest::lines_fitting(log, "ERROR *").size(), 1u) << log;

    EXPECT_EQ(rows(), rows_before);
    EXPECT_EQ(world->count("select count(*)::bigint as n from file_upload_group"), groups_before);
    EXPECT_EQ(files_under(uploads_dir()), files_before) << "refused and failed groups leave no file, staged or stored";
}

// Only the parts named `file` are files of the group: any other part, whatever it carries, passes unread and
// counts toward no limit, neither the number of files nor their sizes.
TEST_F(ApiUpload, GroupPartsOfOtherNamesPassUnread) {
    const std::string big(kLimit * 2, 'j');
    auto made = post_form(*srv, "/api/v1/teams/core/repos/app/upload-groups", tokens["bob"],
                          {{"file", "a.txt", "text/plain", "1"},
                           {"junk", "junk.bin", "", big},
                           {"File", "b.txt", "text/plain", "2"},
                           {"file", "c.txt", "text/plain", "3"},
                           {"junk", "more.bin", "", "j"},
                           {"", "nameless.bin", "", big},
                           {"file", "d.txt", "text/plain", "4"}});
    ASSERT_EQ(made.status, 201) << made.body;
    const auto view = json(made);
    EXPECT_EQ(str(view, "member_count"), "3");
    EXPECT_EQ(str(view, "total_size_bytes"), "3");
    std::vector<std::string> names;
    for (const auto& u : view.at("uploads").as_array()) names.push_back(str(u, "filename"));
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "c.txt", "d.txt"}));
    // A request whose file parts are all misnamed has none.
    EXPECT_EQ(outcome(post_form(*srv, "/api/v1/teams/core/repos/app/upload-groups", tokens["bob"],
                                {{"File", "a.txt", "text/plain", "1"}, {"files", "b.txt", "text/plain", "2"}})),
              "400 file_upload_group: At least one upload file is required.");
    // The single upload reads by name too: a `description` sent as a file part is its text.
    auto single = post_form(*srv, "/api/v1/teams/core/repos/app/uploads", tokens["bob"],
                            {{"junk", "junk.bin", "", big}, {"description", "d.txt", "text/plain", "as text"}, {"file", "a.txt", "", "1"}});
    ASSERT_EQ(single.status, 201) << single.body;
    EXPECT_EQ(str(json(single), "description"), "as text");
}

TEST_F(ApiUpload, GroupsListReadAndUpdate) {
    const std::string groups = "/api/v1/users/ann/repos/pub/upload-groups";
    auto empty = call(*srv, "GET", "/api/v1/teams/core/repos/other/upload-groups", tokens["ann"]);
    EXPECT_EQ(empty.body, R"({"next":null,"previous":null,"results":[]})");
    std::vector<std::string> made;
    for (const char* name : {"first", "second", "third"}) {
        auto r = post_form(*srv, groups, tokens["ann"],
                           {{"name", std::nullopt, "", name}, {"file", "x.txt", "", "x"}, {"file", "y.txt", "", "yy"}});
        ASSERT_EQ(r.status, 201) << r.body;
        made.push_back(str(json(r), "uuid"));
    }
    auto page = call(*srv, "GET", groups + "?per_page=2&page=2", tokens["carl"]);
    ASSERT_EQ(page.status, 200) << page.body;
    auto body = json(page);
    EXPECT_EQ(body.at("results").as_array().size(), 1u);
    EXPECT_EQ(str(body.at("results").as_array()[0], "name"), "first") << "newest first";
    EXPECT_EQ(str(body, "next"), "null");
    EXPECT_EQ(str(body, "previous"), "http://127.0.0.1" + groups + "?per_page=2");

    // A deleted member stays in its group, counted, at its position.
    auto first = json(call(*srv, "GET", groups + "/" + made[0], tokens["ann"]));
    std::string member = str(first.at("uploads").as_array()[0], "uuid");
    ASSERT_EQ(call(*srv, "DELETE", "/api/v1/users/ann/repos/pub/uploads/" + member, tokens["ann"]).status, 204);
    auto after = json(call(*srv, "GET", groups + "/" + made[0], tokens["ann"]));
    EXPECT_EQ(str(after, "member_count"), "2");
    EXPECT_EQ(str(after, "total_size_bytes"), "3");
    EXPECT_EQ(str(after.at("uploads").as_array()[0], "status"), "deleted");
    EXPECT_EQ(str(after.at("uploads").as_array()[0], "group_position"), "0");

    struct Case {
        std::string target, who, body, expected;
    };
    const std::string one = groups + "/" + made[1];
    std::vector<Case> cases{
        {one, "carl", R"({"name":"x"})", "403 file_upload_group: Only the group creator or a repository manager can edit this group."},
        {one, "ann", R"({"name":"  "})", "400 file_upload_group_name: Upload group name cannot be empty."},
        {one, "ann", R"({"name":5})", "422"},
        {"/api/v1/teams/core/repos/other/upload-groups/" + made[1], "ann", R"({"name":"x"})",
         "404 file_upload_group: Upload group not found."},
        {groups + "/00000000-0000-0000-0000-000000000000", "ann", R"({"name":"x"})", "404 not_found: Resource not found."},
        {one, "ann", R"({"name":"  renamed ","description":" about "})", "200"},
        {one, "sam", R"({"description":null})", "200"},
    };
    for (const auto& c : cases) {
        auto r = call(*srv, "PUT", c.target, tokens[c.who], c.body);
        std::string got = c.expected.size() == 3 ? std::to_string(r.status) : outcome(r);
        EXPECT_EQ(got, c.expected) << c.who << " " << c.body;
    }
    auto renamed = json(call(*srv, "GET", one, tokens["carl"]));
    EXPECT_EQ(str(renamed, "name"), "renamed");
    EXPECT_EQ(str(renamed, "description"), "about");
    EXPECT_EQ(str(renamed, "member_count"), "2");
}

// The 50 MiB round trip runs against a server whose upload limit is exactly that size.
// The lists of uploads and of upload groups, and a group's read, for each caller and each state of the repository:
// a live or archived repository lists them (deleted uploads left out, a group keeping its deleted member) to
// whoever reads it; a private one to its team and staff; a deleted or inactive one only to who may manage it
// (the team's owner) and to staff. Everyone else hears of a repository that is not there.
TEST_F(ApiUpload, ListsOfEachStateOfTheRepositoryForEachCaller) {
    auto states = world->repo(team_owner, "states", {.team = core_team.id});
    const std::string base = "/api/v1/teams/core/repos/states";
    auto grouped = post_form(*srv, base + "/upload-groups", tokens["bob"],
                             {{"name", std::nullopt, "", "pair"}, {"file", "x.txt", "", "x"}, {"file", "y.txt", "", "yy"}});
    ASSERT_EQ(grouped.status, 201) << grouped.body;
    const std::string group = str(json(grouped), "uuid");
    const auto made = json(grouped);
    const std::string dropped = str(made.at("uploads").as_array().at(1), "uuid");
    ASSERT_EQ(call(*srv, "DELETE", base + "/uploads/" + dropped, tokens["bob"]).status, 204);
    uploaded("teams/core/repos/states", "dora", "alone.txt");

    auto listed = [&](const std::string& who) {
        auto uploads = call(*srv, "GET", base + "/uploads", tokens[who]);
        if (uploads.status != 200) return outcome(uploads);
        std::string out;
        const auto upload_rows = json(uploads);
        for (const auto& u : upload_rows.at("results").as_array()) out += std::string(u.at("filename").as_string()) + " ";
        auto groups = call(*srv, "GET", base + "/upload-groups", tokens[who]);
        if (groups.status != 200) return "groups " + outcome(groups);
        const auto group_rows = json(groups);
        for (const auto& g : group_rows.at("results").as_array()) out += "[" + std::string(g.at("name").as_string()) + "] ";
        auto one = call(*srv, "GET", base + "/upload-groups/" + group, tokens[who]);
        if (one.status != 200) return "group " + outcome(one);
        const auto members = json(one);
        for (const auto& u : members.at("uploads").as_array()) out += std::string(u.at("status").as_string()) + " ";
        return out;
    };
    const std::string all = "alone.txt x.txt [pair] active deleted ", hidden = "404 not_found: Resource not found.";
    struct State {
        std::string name, set;
        // ann (the team's owner), bob and dora (members, the uploaders), carl (outsider), sam (staff)
        std::map<std::string, std::string> sees;
    };
    const std::vector<State> table{
        {"live",
         "status = 'active', is_active = true, visibility = 'public'",
         {{"ann", all}, {"bob", all}, {"dora", all}, {"carl", all}, {"sam", all}}},
        {"archived",
         "status = 'archived', is_active = true, visibility = 'public'",
         {{"ann", all}, {"bob", all}, {"dora", all}, {"carl", all}, {"sam", all}}},
        {"private",
         "status = 'active', is_active = true, visibility = 'private'",
         {{"ann", all}, {"bob", all}, {"dora", all}, {"carl", hidden}, {"sam", all}}},
        {"deleted",
         "status = 'deleted', is_active = true, visibility = 'public'",
         {{"ann", all}, {"bob", hidden}, {"dora", hidden}, {"carl", hidden}, {"sam", all}}},
        {"inactive",
         "status = 'active', is_active = false, visibility = 'public'",
         {{"ann", all}, {"bob", hidden}, {"dora", hidden}, {"carl", hidden}, {"sam", all}}},
        {"deleted private",
         "status = 'deleted', is_active = true, visibility = 'private'",
         {{"ann", all}, {"bob", hidden}, {"dora", hidden}, {"carl", hidden}, {"sam", all}}},
    };
    for (const auto& state : table) {
        world->alter_repo(states, state.set);
        for (const auto& [who, expected] : state.sees) EXPECT_EQ(listed(who), expected) << state.name << " as " << who;
    }
}

class ApiUploadLarge : public ::testing::Test {};

TEST_F(ApiUploadLarge, FiftyMebibytesStreamThroughWithoutBeingHeld) {
    constexpr std::size_t kSize = 50u * 1024 * 1024;
    vtest::ServerProcess srv(
        vtest::ServerProcess::Options{.extra_args = {"--uploads-max-size", std::to_string(kSize)}, .tag = "apiuplarge"});
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    world.state().repos_dir = srv.repos_dir();
    auto ann = world.user("ann");
    std::string token = world.token(ann);
    world.repo(ann, "big", {.on_disk = true});
    // The server loads its highlighting module in the background once it listens, tens of MiB of it; on a busy
    // machine that load can still be going on while the upload is measured. A highlighted file page waits for
    // the load, so after it the module is in and the measure sees the round trip alone.
    ASSERT_EQ(call(srv, "GET", "/ann/big/files?path=README.md", "").status, 200);

    std::string bytes(kSize, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (std::size_t i = 0; i < kSize; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        bytes[i] = static_cast<char>(x >> 24);
    }
    bytes[0] = '\xff';  // no file signature, not UTF-8

    // A smaller round trip first, so the baseline already holds what the first upload and download touch
    // (pool threads, their allocator arenas, the connection buffers).
    auto warm = post_form(srv, "/api/v1/users/ann/repos/big/uploads", token,
                          {{"file", "warm.bin", "application/octet-stream", bytes.substr(0, 4 << 20)}});
    ASSERT_EQ(warm.status, 201) << warm.body;
    ASSERT_EQ(call(srv, "GET", "/api/v1/users/ann/repos/big/uploads/" + str(json(warm), "uuid") + "/content", token).body.size(), 4u << 20);
    long before = proc_status_kb(srv.pid(), "RssAnon");
    ASSERT_GT(before, 0);
    AnonymousPeak peak(srv.pid());

    auto made = post_form(srv, "/api/v1/users/ann/repos/big/uploads", token, {{"file", "build.bin", "application/octet-stream", bytes}});
    ASSERT_EQ(made.status, 201) << made.body.substr(0, 300);
    EXPECT_EQ(str(json(made), "size_bytes"), std::to_string(kSize));
    auto got = call(srv, "GET", "/api/v1/users/ann/repos/big/uploads/" + str(json(made), "uuid") + "/content/build.bin", token);
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.header("content-length").value_or(""), std::to_string(kSize));
    EXPECT_EQ(got.body.size(), kSize);
    EXPECT_EQ(sha256_hex(got.body), sha256_hex(bytes));

    long after = peak.stop();
    // Held whole, either way the file would raise the peak by its own size at least, for as long as it is written
    // or sent; streamed, by buffers. Half the file tells the two apart whatever else the machine runs; how small
    // the buffers are is the benchmark's (bench/api/upload_bench.sh).
    EXPECT_LT(after - before, static_cast<long>(kSize / 2 / 1024))
        << "peak anonymous memory grew by " << (after - before) << " kB for a " << kSize / 1024 << " kB file";

    std::string over = bytes + "!";
    bytes.clear();
    auto refused = post_form(srv, "/api/v1/users/ann/repos/big/uploads", token, {{"file", "over.bin", "application/octet-stream", over}});
    EXPECT_EQ(outcome(refused), "413 file_upload_size: File upload exceeds the maximum size of 52428800 bytes.");
    EXPECT_EQ(vtest::World::files_under(srv.work_dir() + "/uploads"), 2u) << "the refused file is not left staged";
    EXPECT_EQ(world.count("select count(*)::bigint as n from file_upload"), 2);
}

}  // namespace
