// The upload pages over HTTP against the real server: creating uploads and groups within their limits (the
// form's token checked before any file is stored), the list with its filters and pages, the download, the
// edit and delete of one upload, attaching uploads to threads, uploading and attaching in one step, and who
// may do which on which repository.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vtest/server_log.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"
#include "../shared/web_support.hpp"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> all_matches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> out;
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) out.push_back((*it)[1]);
    return out;
}

// One part of a multipart body: a text field, or a file when `filename` is set.
struct Part {
    std::string name;
    std::string value;
    std::optional<std::string> filename;
    std::string content_type;
};
Part text(std::string name, std::string value) { return Part{std::move(name), std::move(value), std::nullopt, ""}; }
Part file(std::string filename, std::string content, std::string type = "text/plain") {
    return Part{"file", std::move(content), std::move(filename), std::move(type)};
}

std::string multipart_body(const std::vector<Part>& parts, const std::string& boundary) {
    std::string out;
    for (const auto& p : parts) {
        out += "--" + boundary + "\r\ncontent-disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) out += "; filename=\"" + *p.filename + "\"";
        out += "\r\n";
        if (!p.content_type.empty()) out += "content-type: " + p.content_type + "\r\n";
        out += "\r\n" + p.value + "\r\n";
    }
    return out + "--" + boundary + "--\r\n";
}

class WebUploads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{
            .extra_args = {"--uploads-max-size", "2000", "--uploads-max-group-size", "3000", "--uploads-max-group-members", "3"},
            .tag = "webuploads"});
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
        world->state().repos_dir = srv->repos_dir();
        ann = new models::User(world->user("ann", {.name = "Ann"}));
        bob = new models::User(world->user("bob"));
        boss = new models::User(world->user("boss", {.staff = true}));
        mia = new models::User(world->user("mia"));
        nia = new models::User(world->user("nia"));
        olga = new models::User(world->user("olga"));
        auto core = world->team(
            "core",
            {{*olga, models::TeamMemberRole::Owner}, {*mia, models::TeamMemberRole::Member}, {*nia, models::TeamMemberRole::Member}});
        world->repo(*ann, "tools", {.name = "Tools", .on_disk = true});
        world->repo(*ann, "secret", {.visibility = models::RepoVisibility::Private, .on_disk = true});
        world->repo(*ann, "old", {.on_disk = true});
        world->repo(*ann, "gone", {.on_disk = true});
        world->repo(*olga, "api", {.team = core.id, .visibility = models::RepoVisibility::Private, .name = "API", .on_disk = true});
        world->repo(*olga, "frozen", {.team = core.id, .on_disk = true});
    }
    static void TearDownTestSuite() {
        for (auto* u : {ann, bob, boss, mia, nia, olga}) delete u;
        delete world;
        delete srv;
    }

    static webtest::Browser as(const models::User* user) {
        webtest::Browser b(*srv);
        if (user) b.set_session({{"user_uuid", user->uuid.value.to_string()}});
        return b;
    }
    static std::string token(webtest::Browser& b) {
        std::string t = b.csrf_token("/");
        return t.empty() ? b.csrf_token("/signin") : t;
    }
    // Opens a thread through the form, as `b`'s user; the form's answer (303 to the thread).
    static vtest::HttpResponse new_thread(webtest::Browser& b, const std::string& repo, const std::string& title) {
        return b.post_form(repo + "/threads/new", {{"title", title},
                                                   {"body", "b"},
                                                   {"kind", "discussion"},
                                                   {"status", "open"},
                                                   {"priority", "now"},
                                                   {"size", "small"},
                                                   {"csrf_token", token(b)}});
    }
    // The status and what matters of an answer: where it leads, the refusal over a form shown again ("form: "
    // and its text), or an error page's detail.
    static std::pair<int, std::string> answer(const vtest::HttpResponse& r) {
        if (r.status == 303) return {r.status, r.header("location").value_or("")};
        static const std::regex form_error("data-page-error>([^<]*)<");
        std::smatch m;
        const std::string page = webtest::unescaped(r.body);
        if (std::regex_search(page, m, form_error)) return {r.status, "form: " + m[1].str()};
        return {r.status, webtest::error_detail(r.body)};
    }
    static vtest::HttpResponse post_multipart(webtest::Browser& b, const std::string& target, const std::vector<Part>& parts) {
        const std::string boundary = "----voskarn-upload-boundary";
        return b.send("POST", target, multipart_body(parts, boundary), {{"content-type", "multipart/form-data; boundary=" + boundary}});
    }
    // Posts the new-upload form: the token first, then the files and fields.
    static vtest::HttpResponse create(const models::User* user, const std::string& repo, std::vector<Part> parts) {
        auto b = as(user);
        parts.insert(parts.begin(), text("csrf_token", token(b)));
        return post_multipart(b, repo + "/uploads", parts);
    }
    // The UUIDs of the upload rows the list shows for `query`, in list order.
    static std::vector<std::string> listed(const models::User* user, const std::string& repo, const std::string& query) {
        auto b = as(user);
        auto r = b.get(repo + "/uploads" + query);
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 400);
        return all_matches(r.body, "data-upload=\"([0-9a-f-]{36})\"");
    }
    static std::string one_upload(const models::User* user, const std::string& repo, const std::string& filename) {
        auto found = listed(user, repo, "?search=" + filename);
        EXPECT_EQ(found.size(), 1u) << filename;
        return found.empty() ? std::string() : found.front();
    }
    // Ann's repository `slug` with one upload and a thread of hers, and a thread of her live repository `live`,
    // where a flash of the thread pages is read once `slug` is gone.
    struct GonePlace {
        std::string repo, upload, thread, number, live_thread;
    };
    static GonePlace gone_place(const std::string& slug, const std::string& live) {
        world->repo(*ann, slug, {.on_disk = true});
        world->repo(*ann, live, {.on_disk = true});
        GonePlace p{"/ann/" + slug, "", "", "", ""};
        EXPECT_EQ(create(ann, p.repo, {file(slug + ".txt", "a")}).status, 303);
        p.upload = one_upload(ann, p.repo, slug);
        auto owner = as(ann);
        p.thread = new_thread(owner, p.repo, slug).header("location").value_or("");
        p.number = p.thread.substr(p.thread.rfind('/') + 1);
        p.live_thread = new_thread(owner, "/ann/" + live, live).header("location").value_or("");
        EXPECT_FALSE(p.thread.empty() || p.live_thread.empty());
        return p;
    }
    static std::int64_t uploads_of(const std::string& slug) {
        return world->count("select count(*) as n from file_upload u join repo r on r.id = u.repo_id where r.slug = '" + slug + "'");
    }
    static std::size_t staged_files() { return vtest::World::files_under(std::filesystem::path(srv->work_dir()) / "uploads" / ".staging"); }

    static vtest::ServerProcess* srv;
    static vtest::World* world;
    static models::User *ann, *bob, *boss, *mia, *nia, *olga;
};

vtest::ServerProcess* WebUploads::srv = nullptr;
vtest::World* WebUploads::world = nullptr;
models::User* WebUploads::ann = nullptr;
models::User* WebUploads::bob = nullptr;
models::User* WebUploads::boss = nullptr;
models::User* WebUploads::mia = nullptr;
models::User* WebUploads::nia = nullptr;
models::User* WebUploads::olga = nullptr;

TEST_F(WebUploads, CreateStoresOneUploadOrAGroup) {
    // One file: one upload, the group fields ignored.
    auto single = create(ann, "/ann/tools", {file("single.txt", "just one"), text("group_name", "ignored")});
    EXPECT_EQ(answer(single), std::make_pair(303, std::string("/ann/tools/uploads")));
    EXPECT_EQ(world->count("select count(*) as n from file_upload where filename = 'single.txt' and description = ''"), 1);
    EXPECT_EQ(world->count("select count(*) as n from file_upload_group where name = 'ignored'"), 0);

    // Three files: one group named after the first, members in part order, the description stored untrimmed.
    auto group = create(ann, "/ann/tools",
                        {file("g1.txt", "one"), file("g2.txt", "two"), file("g3.png", "three"), text("description", "  every file  "),
                         text("group_name", "   "), text("group_description", "  the set  "), text("next", "/elsewhere")});
    EXPECT_EQ(answer(group), std::make_pair(303, std::string("/ann/tools/uploads")));
    EXPECT_EQ(world->count("select count(*) as n from file_upload_group where name = 'g1.txt + 2 more' and description = 'the set'"), 1);
    EXPECT_EQ(world->count("select count(*) as n from file_upload_group_member m join file_upload u on u.id = m.upload_id "
                           "where (u.filename, m.position) in (('g1.txt', 0), ('g2.txt', 1), ('g3.png', 2)) "
                           "and u.description = '  every file  '"),
              3);
    // A file sent without a type over text is text; posting to .../uploads/new stores alike.
    auto b = as(ann);
    auto again = post_multipart(b, "/ann/tools/uploads/new", {text("csrf_token", token(b)), file("plain.bin", "words", "")});
    EXPECT_EQ(answer(again).first, 303);
    EXPECT_EQ(world->count("select count(*) as n from file_upload where filename = 'plain.bin' and content_type = 'text/plain'"), 1);
    // A type of blanks is a type, the empty one, whether of spaces or of a tab: only a part without the header
    // declares none.
    for (const auto& [name, blank] : {std::pair{"spaces.bin", " "}, std::pair{"tab.bin", "\t"}}) {
        auto blanks = post_multipart(b, "/ann/tools/uploads/new", {text("csrf_token", token(b)), file(name, "words", blank)});
        EXPECT_EQ(answer(blanks).first, 303);
        EXPECT_EQ(world->count("select count(*) as n from file_upload where filename = '" + std::string(name) + "' and content_type = ''"),
                  1)
            << name;
    }

    // The list shows the group with its members and the ungrouped uploads, newest first.
    auto page = webtest::unescaped(as(ann).get("/ann/tools/uploads").body);
    EXPECT_TRUE(contains(page, "g1.txt + 2 more")) << page.substr(0, 2000);
    EXPECT_TRUE(contains(page, "3 files"));
    EXPECT_LT(page.find("plain.bin"), page.find("g1.txt + 2 more"));
    EXPECT_LT(page.find("g1.txt + 2 more"), page.find("single.txt"));
    EXPECT_EQ(staged_files(), 0u) << "nothing stays in the staging directory";
}

// The page form reads its text parts as the REST routes do: in the charset each part names, a byte-order mark
// deciding and dropped, and text that does not read in its charset refused in the field's words.
TEST_F(WebUploads, TextPartsAreReadInTheirCharset) {
    using namespace std::string_literals;
    auto stored = [](const std::string& filename) {
        return world->count("select count(*) as n from file_upload where filename = '" + filename + "' and description = 'caf\xC3\xA9'");
    };
    auto latin =
        create(ann, "/ann/tools", {file("latin.txt", "a"), Part{"description", "caf\xE9", std::nullopt, "text/plain; charset=latin1"}});
    EXPECT_EQ(answer(latin), std::make_pair(303, std::string("/ann/tools/uploads")));
    EXPECT_EQ(stored("latin.txt"), 1);
    auto marked = create(ann, "/ann/tools",
                         {file("marked.txt", "a"), text("description",
                                                        "\xEF\xBB\xBF"
                                                        "caf\xC3\xA9")});
    EXPECT_EQ(answer(marked), std::make_pair(303, std::string("/ann/tools/uploads")));
    EXPECT_EQ(stored("marked.txt"), 1);
    auto wide = create(ann, "/ann/tools",
                       {file("wide.txt", "a"), text("description",
                                                    "\xFE\xFF"
                                                    "\0c\0a\0f\0\xE9"s)});
    EXPECT_EQ(answer(wide), std::make_pair(303, std::string("/ann/tools/uploads")));
    EXPECT_EQ(stored("wide.txt"), 1);
    auto unread = create(ann, "/ann/tools", {file("unread.txt", "a"), text("description", "caf\xE9")});
    EXPECT_EQ(answer(unread), std::make_pair(400, std::string("bad request: Could not read file upload description.")));
    EXPECT_EQ(world->count("select count(*) as n from file_upload where filename = 'unread.txt'"), 0);
}

TEST_F(WebUploads, AFormSentAgainStoresItsFilesOnce) {
    auto b = as(ann);
    const std::string once = webtest::Browser::form_value(b.get("/ann/tools/uploads/new").body, "form_once");
    ASSERT_EQ(once.size(), 32u);
    const std::vector<Part> parts = {text("csrf_token", token(b)), text("form_once", once), file("once-a.txt", "a"),
                                     file("once-b.txt", "b")};
    EXPECT_EQ(answer(post_multipart(b, "/ann/tools/uploads", parts)), std::make_pair(303, std::string("/ann/tools/uploads")));
    EXPECT_EQ(answer(post_multipart(b, "/ann/tools/uploads", parts)), std::make_pair(303, std::string("/ann/tools/uploads")));
    EXPECT_EQ(world->count("select count(*) as n from file_upload where filename in ('once-a.txt', 'once-b.txt')"), 2);
    EXPECT_EQ(world->count("select count(*) as n from file_upload_group where name = 'once-a.txt + 1 more'"), 1);
    EXPECT_EQ(staged_files(), 0u) << "the second send's files are not kept";
}

TEST_F(WebUploads, CreateRefusalsStoreNothing) {
    const std::string big(2001, 'x');
    const std::string limit(2000, 'y');
    auto forged = as(ann);
    struct Case {
        const models::User* user;
        std::string repo;
        std::vector<Part> parts;
        bool with_token;
        std::pair<int, std::string> expected;
    };
    const std::vector<Case> cases = {
        {ann, "/ann/tools", {text("description", "only words")}, true, {400, "form: Upload file is required."}},
        // A file input left empty, as a browser sends it: no file, not a nameless empty one.
        {ann,
         "/ann/tools",
         {Part{"file", "", std::string(), "application/octet-stream"}, text("description", "none chosen")},
         true,
         {400, "form: Upload file is required."}},
        // The token is judged before what the form holds: a form without one, or with a forged one, is refused
        // for it, files or not.
        {ann, "/ann/tools", {text("description", "no token, no file")}, false, {400, "bad request: CSRF token is required."}},
        // The token must come before the files: a file part without a good one before it is refused at its
        // headers, before a byte of it is stored (else its size would be the first refusal).
        {ann, "/ann/tools", {file("early.txt", big), text("csrf_token", "late")}, false, {400, "bad request: CSRF token is required."}},
        {ann, "/ann/tools", {text("csrf_token", "forged"), file("forged.txt", big)}, false, {403, "csrf: Verification Failed."}},
        {ann, "/ann/tools", {Part{"file", "no name", std::nullopt, ""}}, true, {400, "bad request: Every upload must include a filename."}},
        // ... refused as its headers are read, before a later file passes a limit.
        {ann,
         "/ann/tools",
         {Part{"file", "no name", std::nullopt, ""}, file("big.txt", big)},
         true,
         {400, "bad request: Every upload must include a filename."}},
        // A text field that cannot be read is named, its own limit included.
        {ann,
         "/ann/tools",
         {file("a.txt", "a"), text("description", std::string(1024 * 1024 + 1, 'd'))},
         true,
         {400, "bad request: Could not read file upload description."}},
        {ann,
         "/ann/tools",
         {file("a.txt", "a"), file("b.txt", "b"), text("group_name", std::string(1024 * 1024 + 1, 'g'))},
         true,
         {400, "bad request: Could not read upload group name."}},
        // A body over the route's limit, declared so, is the group's size.
        {ann,
         "/ann/tools",
         {file("a.txt", "a"), text("junk", std::string(1024 * 1024 + 3001, 'j'))},
         true,
         {413, "payload too large: Upload group exceeds the maximum size of 3000 bytes."}},
        {ann,
         "/ann/tools",
         {file("a", "1"), file("b", "2"), file("c", "3"), file("d", "4")},
         true,
         {400, "bad request: An upload group may contain at most 3 files."}},
        {ann,
         "/ann/tools",
         {file("big.txt", big)},
         true,
         {413, "payload too large: File 'big.txt' exceeds the maximum size of 2000 bytes."}},
        {ann,
         "/ann/tools",
         {file("l1.txt", limit), file("l2.txt", limit)},
         true,
         {413, "payload too large: Upload group exceeds the maximum size of 3000 bytes."}},
        {ann, "/ann/tools", {text("csrf_token", "x"), text("more", "x")}, false, {403, "csrf: Verification Failed."}},
        {bob, "/ann/tools", {file("outsider.txt", "o")}, true, {403, "forbidden: file_upload"}},
        {nullptr, "/ann/tools", {file("anon.txt", "a")}, true, {303, "/signin"}},
        {bob, "/ann/secret", {file("hidden.txt", "h")}, true, {403, "forbidden: repo_owner"}},
        {mia, "/teams/core/frozen", {file("frozen.txt", "f")}, true, {403, "forbidden: repo_archived"}},
        {ann, "/ann/tools", {file("typed.txt", "t", "text/pl\xffin")}, true, {400, "bad request: Invalid multipart upload."}},
        {ann,
         "/ann/tools",
         {file("long.txt", "t"), text("description", std::string(1001, 'd'))},
         true,
         {400, "form: Description must be at most 1000 characters."}},
    };
    world->exec("update repo set status = 'archived' where slug = 'frozen'");
    const auto before = uploads_of("tools");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parts.empty() ? std::string() : c.parts.back().filename.value_or(c.parts.back().value));
        auto b = as(c.user);
        std::vector<Part> parts = c.parts;
        if (c.with_token) parts.insert(parts.begin(), text("csrf_token", token(b)));
        EXPECT_EQ(answer(post_multipart(b, c.repo + "/uploads", parts)), c.expected);
    }
    world->exec("update repo set status = 'active' where slug = 'frozen'");
    // A form sent without a file comes back with the file field marked, what was typed kept.
    {
        auto b = as(ann);
        auto r = post_multipart(b, "/ann/tools/uploads",
                                {text("csrf_token", token(b)), text("description", "typed words"), text("group_name", "kept group")});
        webtest::expect_field_marked(r.body, "upload-files", "Upload file is required.");
        const std::string page = webtest::unescaped(r.body);
        EXPECT_TRUE(contains(page, "value=\"typed words\"") && contains(page, "value=\"kept group\"")) << page;
    }
    EXPECT_EQ(uploads_of("tools"), before);
    EXPECT_EQ(uploads_of("frozen"), 0);
    EXPECT_EQ(staged_files(), 0u);
    // A file exactly at the limit is taken; a body that is no multipart form is refused as such.
    EXPECT_EQ(answer(create(ann, "/ann/tools", {file("limit.txt", limit)})).first, 303);
    // Parts of other names, files or not, pass unread and count toward no limit.
    const auto other_names = uploads_of("tools");
    EXPECT_EQ(answer(create(ann, "/ann/tools",
                            {file("o1.txt", "1"), Part{"junk", big, "junk.bin", ""}, file("o2.txt", "2"), Part{"File", "x", "x.txt", ""},
                             file("o3.txt", "3"), Part{"", big, "nameless.bin", ""}})),
              std::make_pair(303, std::string("/ann/tools/uploads")));
    EXPECT_EQ(uploads_of("tools"), other_names + 3);
    auto plain = forged.post_form("/ann/tools/uploads", {{"csrf_token", token(forged)}});
    EXPECT_EQ(plain.status, 400);
    EXPECT_TRUE(contains(webtest::error_detail(plain.body), "Invalid `boundary` for `multipart/form-data` request"));
}

TEST_F(WebUploads, ListFiltersSortsAndPages) {
    world->repo(*ann, "shelf", {.on_disk = true});
    const std::string repo = "/ann/shelf";
    ASSERT_EQ(create(ann, repo, {file("b-notes.txt", "text here")}).status, 303);
    ASSERT_EQ(create(ann, repo, {file("a-image.png", "\x89PNG\r\n\x1a\n....", "image/png")}).status, 303);
    ASSERT_EQ(create(ann, repo, {file("c-data.bin", std::string("\xff\xfe\x00", 3), "application/octet-stream")}).status, 303);
    ASSERT_EQ(
        create(ann, repo, {file("m1.txt", "x"), file("m2.png", "\x89PNG\r\n\x1a\nxx", "image/png"), text("group_name", "Mixed")}).status,
        303);
    const std::string notes = one_upload(ann, repo, "b-notes");
    struct Case {
        std::string query;
        int status;
        std::vector<std::string> shown;  // in this order
    };
    const std::vector<Case> cases = {
        {"", 200, {"Mixed", "c-data.bin", "a-image.png", "b-notes.txt"}},
        {"?sort=filename", 200, {"a-image.png", "b-notes.txt", "c-data.bin", "Mixed"}},
        {"?content_type=image", 200, {"Mixed", "a-image.png"}},
        {"?content_type=other", 200, {"c-data.bin"}},
        {"?content_type=%20%20&content_type=text", 200, {"Mixed", "b-notes.txt"}},
        {"?search=" + notes, 200, {"b-notes.txt"}},
        {"?search=m2", 200, {"Mixed"}},
        {"?sort=name", 400, {"sort must use a supported upload sort value"}},
        {"?sort=Size", 400, {"sort must use a supported upload sort value"}},
        {"?content_type=Image", 400, {"unsupported upload content type 'Image'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = as(nullptr).get(repo + "/uploads" + c.query);
        EXPECT_EQ(r.status, c.status);
        const std::string page = c.status == 200 ? webtest::unescaped(r.body) : webtest::error_detail(r.body);
        std::size_t last = 0;
        for (const auto& s : c.shown) {
            auto at = page.find(s, last);
            EXPECT_NE(at, std::string::npos) << s;
            if (at != std::string::npos) last = at;
        }
        if (c.status == 200) {
            for (const char* other : {"a-image.png", "b-notes.txt", "c-data.bin", "Mixed"}) {
                bool expected = std::find(c.shown.begin(), c.shown.end(), other) != c.shown.end();
                EXPECT_EQ(contains(page, other), expected) << other;
            }
        }
    }
    // The repository is found before the filters are judged: one that is not there is the answer, whatever
    // the query asks.
    for (const std::string query : {"?sort=name", "?content_type=Image"}) {
        SCOPED_TRACE(query);
        auto r = as(nullptr).get("/ann/no-shelf/uploads" + query);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(webtest::error_detail(r.body), "not found: repo with slug 'no-shelf' not found");
    }
    // Paging keeps the filters and says when there is more.
    auto first = webtest::unescaped(as(nullptr).get(repo + "/uploads?sort=filename&per_page=2").body);
    EXPECT_TRUE(contains(first, "per_page=2")) << "the next link keeps the page size";
    EXPECT_TRUE(contains(first, "rel=\"next\""));
    EXPECT_FALSE(contains(first, "rel=\"prev\""));
    auto last = webtest::unescaped(as(nullptr).get(repo + "/uploads?sort=filename&per_page=2&page=2").body);
    EXPECT_TRUE(contains(last, "c-data.bin"));
    EXPECT_FALSE(contains(last, "rel=\"next\""));
    EXPECT_TRUE(contains(last, "rel=\"prev\""));
    auto empty = webtest::unescaped(as(nullptr).get("/ann/old/uploads").body);
    EXPECT_TRUE(contains(empty, "No uploads yet."));
}

TEST_F(WebUploads, ListAccessAndRowRights) {
    // In a team repository a plain member manages only their own uploads; the owner and staff every one.
    ASSERT_EQ(create(mia, "/teams/core/api", {file("mia-rights.txt", "m")}).status, 303);
    ASSERT_EQ(create(nia, "/teams/core/api", {file("nia-rights.txt", "n")}).status, 303);
    struct Case {
        const models::User* viewer;
        int status;
        std::size_t delete_forms;
        bool can_create;
    };
    const std::vector<Case> cases = {
        {nullptr, 303, 0, false}, {bob, 403, 0, false}, {mia, 200, 1, true}, {olga, 200, 2, true}, {boss, 200, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.viewer ? c.viewer->username.value : "anonymous");
        auto r = as(c.viewer).get("/teams/core/api/uploads?search=-rights");
        EXPECT_EQ(r.status, c.status);
        if (r.status != 200) continue;
        EXPECT_EQ(all_matches(webtest::unescaped(r.body), "action=\"([^\"]*/delete)\"").size(), c.delete_forms);
        EXPECT_EQ(contains(r.body, "/uploads/new"), c.can_create);
    }
    // The access matrix of the list over the repository's states.
    world->exec("update repo set status = 'archived' where slug = 'old'; update repo set status = 'deleted' where slug = 'gone'");
    struct Matrix {
        std::string repo;
        std::vector<int> statuses;  // anonymous, outsider, reader (bob on public), writer (mia), manager (olga), staff
    };
    const std::vector<const models::User*> viewers = {nullptr, bob, bob, mia, olga, boss};
    const std::vector<Matrix> matrix = {
        {"/ann/tools", {200, 200, 200, 200, 200, 200}},
        {"/teams/core/api", {303, 403, 403, 200, 200, 200}},
        {"/ann/old", {200, 200, 200, 200, 200, 200}},
        {"/ann/gone", {404, 404, 404, 404, 404, 404}},
    };
    for (const auto& m : matrix) {
        for (std::size_t i = 0; i < viewers.size(); ++i) {
            SCOPED_TRACE(m.repo + " viewer " + std::to_string(i));
            EXPECT_EQ(as(viewers[i]).get(m.repo + "/uploads").status, m.statuses[i]);
        }
    }
    // Only writers see the new-upload form; an archived repository still shows it, disabled.
    EXPECT_EQ(as(bob).get("/ann/tools/uploads/new").status, 403);
    EXPECT_EQ(answer(as(nullptr).get("/ann/tools/uploads/new")),
              std::make_pair(303, std::string("/signin?next=%2Fann%2Ftools%2Fuploads%2Fnew")));
    EXPECT_EQ(as(ann).get("/ann/old/uploads/new").status, 200);
    world->exec("update repo set status = 'active' where slug in ('old', 'gone')");
}

// A visitor is sent to sign in before anything is looked up, on a repository that exists and on one that
// does not alike; a signed-in person then meets the repository's own answer.
// A form's token is judged before its repository: a forged form learns nothing of the repository or of the
// poster's rights there, and no file of it is stored. A good token gets the repository's refusal, whether the
// body carries a file or not.
TEST_F(WebUploads, TheTokenIsJudgedBeforeTheRepository) {
    struct Case {
        const models::User* user;
        std::string target;
        bool good_token;
        bool with_file;
        std::pair<int, std::string> expected;
    };
    const std::pair<int, std::string> forged{403, "csrf: Verification Failed."};
    const std::vector<Case> cases = {
        {bob, "/ann/tools/uploads", false, true, forged},
        {bob, "/ann/secret/uploads", false, true, forged},
        {mia, "/teams/core/frozen/uploads", false, true, forged},
        {ann, "/ann/nowhere/uploads", false, true, forged},
        {bob, "/ann/secret/attachments/upload", false, true, forged},
        {mia, "/teams/core/frozen/attachments/upload", false, true, forged},
        {bob, "/ann/tools/uploads", true, false, {403, "forbidden: file_upload"}},
        {mia, "/teams/core/frozen/attachments/upload", true, false, {403, "forbidden: repo_archived"}},
    };
    world->exec("update repo set status = 'archived' where slug = 'frozen'");
    const auto before = uploads_of("tools");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + (c.good_token ? " good token" : " forged token"));
        auto b = as(c.user);
        std::vector<Part> parts = {text("csrf_token", c.good_token ? token(b) : std::string("forged")), text("thread_number", "1")};
        if (c.with_file) parts.push_back(file("early.txt", "e"));
        EXPECT_EQ(answer(post_multipart(b, c.target, parts)), c.expected);
    }
    world->exec("update repo set status = 'active' where slug = 'frozen'");
    EXPECT_EQ(uploads_of("tools"), before);
    EXPECT_EQ(uploads_of("frozen"), 0);
    EXPECT_EQ(staged_files(), 0u);
}

TEST_F(WebUploads, SignInComesBeforeTheRepository) {
    const std::string none = "/00000000-0000-0000-0000-000000000000";
    struct Case {
        std::string method, target;
        std::pair<int, std::string> visitor;
        int signed_in;
    };
    const std::vector<Case> cases = {
        {"GET", "/ann/nowhere/uploads/new", {303, "/signin?next=%2Fann%2Fnowhere%2Fuploads%2Fnew"}, 404},
        {"GET", "/ann/tools/uploads/new", {303, "/signin?next=%2Fann%2Ftools%2Fuploads%2Fnew"}, 200},
        {"GET", "/ann/nowhere/uploads" + none + "/edit", {303, "/signin"}, 404},
        {"GET", "/ann/tools/uploads" + none + "/edit", {303, "/signin"}, 404},
        {"POST", "/ann/nowhere/uploads", {303, "/signin"}, 404},
        {"POST", "/nobody/tools/uploads/new", {303, "/signin"}, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        for (const models::User* who : std::vector<const models::User*>{nullptr, ann}) {
            auto b = as(who);
            vtest::HttpResponse r;
            if (c.method == "GET") r = b.get(c.target);
            else r = post_multipart(b, c.target, {text("csrf_token", token(b)), file("a.txt", "a")});
            if (!who) EXPECT_EQ(answer(r), c.visitor);
            else EXPECT_EQ(r.status, c.signed_in);
        }
    }
}

// Who sends a form with files, and to where, is judged before what the rest of its body holds: a visitor is
// sent to sign in, a form without a token ahead of its parts or with a forged one is refused as such, and a good
// token then meets the repository's refusal (and, where the form stores a file itself, the writer's and the
// archived state's), whatever fault comes after it. A body that names no multipart form it can read carries no
// token: the forms that store a file themselves refuse it for that, while the thread, reply, pull and review
// forms, which read such a body as their plain form, refuse it before. Those forms judge the right to write
// and the archived state with the body's other refusals, after them. Each row is a form and a sender, each
// column a faulty body; the last rows of each form are senders it refuses for nothing before the body.
TEST_F(WebUploads, TheSenderIsRefusedBeforeTheFaultsOfTheBody) {
    enum class Form { Uploads, Attach, Thread, Reply, Pull, Review };
    struct Sender {
        std::string name;
        const models::User* user;
        std::string repo;
        std::optional<std::string> token;  // none: the body carries no token; "": the user's own
    };
    const Sender visitor{"visitor", nullptr, "/ann/tools", ""}, untokened{"no token", ann, "/ann/tools", std::nullopt},
        forged{"forged token", ann, "/ann/tools", "forged"}, stranger{"stranger to a private repository", bob, "/ann/secret", ""},
        reader{"reader without the write right", bob, "/ann/tools", ""},
        archived{"writer on an archived repository", mia, "/teams/core/frozen", ""}, writer{"writer", ann, "/ann/tools", ""};
    using Answer = std::pair<int, std::string>;
    const Answer signin{303, "/signin"}, no_token{400, "bad request: CSRF token is required."},
        bad_token{403, "csrf: Verification Failed."};
    const Answer hidden{403, "forbidden: repo_owner"}, no_right{403, "forbidden: file_upload"}, frozen{403, "forbidden: repo_archived"};
    const Answer file_limit{413, "payload too large: File upload exceeds the maximum size of 2000 bytes."};
    const Answer no_boundary{400, "Invalid `boundary` for `multipart/form-data` request"},
        no_form{400, "bad request: Invalid multipart form."};
    // The faulty bodies, after the token: a file part without a filename, over the upload size; a text part over
    // its limit; the body past the route's limit (the group size plus 1 MiB); a body sent without a boundary.
    auto bodies = [](Form f) {
        const bool own_file = f == Form::Uploads || f == Form::Attach;
        const std::string file_name = own_file ? "file" : "attachment_file";
        const std::string text_name = own_file ? "description" : "body";
        return std::vector<std::vector<Part>>{{Part{file_name, std::string(2001, 'n'), std::nullopt, "text/plain"}},
                                              {text(text_name, std::string(1024 * 1024 + 1, 't'))},
                                              {text("junk", std::string(600000, 'j')), text("junk", std::string(600000, 'j'))},
                                              {file("fine.txt", "fine")}};
    };
    struct Row {
        Form form;
        Sender sender;
        std::vector<Answer> expected;  // one per body
    };
    auto same = [&](Answer a, Answer before_the_token) { return std::vector<Answer>{a, a, a, before_the_token}; };
    const Answer form_field{400, "bad request: Could not read create form field."};
    const std::vector<Answer> inner_form = {file_limit, form_field, form_field, no_form};
    std::vector<Row> rows = {
        {Form::Uploads,
         writer,
         {{400, "bad request: Every upload must include a filename."},
          {400, "bad request: Could not read file upload description."},
          {413, "payload too large: Upload group exceeds the maximum size of 3000 bytes."},
          no_token}},
        {Form::Attach, writer, {file_limit, {400, "bad request: Could not read file upload description."}, file_limit, no_token}},
    };
    for (Form f : {Form::Uploads, Form::Attach, Form::Thread, Form::Reply, Form::Pull, Form::Review}) {
        const bool own_file = f == Form::Uploads || f == Form::Attach;
        const Answer unreadable = own_file ? no_token : no_form;
        rows.push_back({f, visitor, same(signin, signin)});
        rows.push_back({f, untokened, same(no_token, unreadable)});
        rows.push_back({f, forged, same(bad_token, unreadable)});
        rows.push_back({f, stranger, same(hidden, unreadable)});
        rows.push_back({f, reader, own_file ? same(no_right, unreadable) : inner_form});
        rows.push_back({f, archived, own_file ? same(frozen, unreadable) : inner_form});
        if (!own_file) rows.push_back({f, writer, inner_form});
    }
    auto path = [](Form f) -> std::string {
        switch (f) {
            case Form::Uploads: return "/uploads";
            case Form::Attach: return "/attachments/upload";
            case Form::Thread: return "/threads/new";
            case Form::Reply: return "/threads/1/replies";
            case Form::Pull: return "/pulls/create";
            case Form::Review: return "/pulls/1/reviews";
        }
        return "";
    };
    world->exec("update repo set status = 'archived' where slug = 'frozen'");
    const auto uploads_before = world->count("select count(*) as n from file_upload");
    const auto threads_before = world->count("select count(*) as n from repo_thread");
    for (const auto& row : rows) {
        const std::string target = row.sender.repo + path(row.form);
        SCOPED_TRACE(target + " by " + row.sender.name);
        auto b = as(row.sender.user);
        const auto faulty = bodies(row.form);
        std::vector<Answer> got;
        for (std::size_t i = 0; i < faulty.size(); ++i) {
            std::vector<Part> parts = faulty[i];
            if (row.sender.token) parts.insert(parts.begin(), text("csrf_token", row.sender.token->empty() ? token(b) : *row.sender.token));
            const std::string boundary = "----voskarn-order-boundary";
            const std::string type = i + 1 == faulty.size() ? "multipart/form-data" : "multipart/form-data; boundary=" + boundary;
            got.push_back(answer(b.send("POST", target, multipart_body(parts, boundary), {{"content-type", type}})));
        }
        EXPECT_EQ(got, row.expected);
    }
    world->exec("update repo set status = 'active' where slug = 'frozen'");
    EXPECT_EQ(world->count("select count(*) as n from file_upload"), uploads_before);
    EXPECT_EQ(world->count("select count(*) as n from repo_thread"), threads_before);
    EXPECT_EQ(staged_files(), 0u);
}

// A body of another type sent to a form that stores files is judged after its sender, as every form is: a
// visitor is sent to sign in, a token it carries (only URL-encoded pairs can) must be there and verify, then the
// repository's, the writer's and the archived refusals answer, and only then the body's own fault. Each row is a
// sender, each column a route; every row is sent as URL-encoded pairs, and once more as plain text, which
// carries no token.
TEST_F(WebUploads, ABodyOfAnotherTypeIsJudgedAfterItsSender) {
    using Answer = std::pair<int, std::string>;
    const Answer no_token{400, "bad request: CSRF token is required."};
    struct Row {
        std::string name;
        const models::User* user;
        std::string repo;
        std::optional<std::string> token;  // none: the pairs carry no token; "": the user's own
        Answer expected;                   // the same on every route
    };
    const std::vector<Row> rows = {
        {"visitor", nullptr, "/ann/tools", "", {303, "/signin"}},
        {"no token", ann, "/ann/tools", std::nullopt, no_token},
        {"forged token", ann, "/ann/tools", "forged", {403, "csrf: Verification Failed."}},
        {"stranger to a private repository", bob, "/ann/secret", "", {403, "forbidden: repo_owner"}},
        {"no such repository", ann, "/ann/nowhere", "", {404, "not found: repo with slug 'nowhere' not found"}},
        {"no such owner", ann, "/nobody/tools", "", {404, "not found: user with username 'nobody' not found"}},
        {"reader without the write right", bob, "/ann/tools", "", {403, "forbidden: file_upload"}},
        {"writer on an archived repository", mia, "/teams/core/frozen", "", {403, "forbidden: repo_archived"}},
        {"writer", ann, "/ann/tools", "", {400, "Invalid `boundary` for `multipart/form-data` request"}},
    };
    world->exec("update repo set status = 'archived' where slug = 'frozen'");
    const auto before = world->count("select count(*) as n from file_upload");
    for (const auto& row : rows) {
        for (const std::string route : {"/uploads", "/uploads/new", "/attachments/upload"}) {
            SCOPED_TRACE(row.repo + route + " by " + row.name);
            auto b = as(row.user);
            std::string pairs = "description=words&thread_number=1";
            if (row.token) pairs = "csrf_token=" + (row.token->empty() ? token(b) : *row.token) + "&" + pairs;
            auto sent = b.send("POST", row.repo + route, pairs, {{"content-type", "application/x-www-form-urlencoded"}});
            EXPECT_EQ(answer(sent), row.expected);
            auto plain = b.send("POST", row.repo + route, pairs, {{"content-type", "text/plain"}});
            EXPECT_EQ(answer(plain), row.user ? no_token : row.expected) << "as plain text";
        }
    }
    world->exec("update repo set status = 'active' where slug = 'frozen'");
    EXPECT_EQ(world->count("select count(*) as n from file_upload"), before);
}

TEST_F(WebUploads, DownloadStreamsTheStoredBytes) {
    const std::string bytes = std::string("line one\r\n\0binary\xff", 18);
    ASSERT_EQ(create(ann, "/ann/tools", {file("report \\\"final\\\".bin", bytes, "application/octet-stream")}).status, 303);
    const std::string uuid = one_upload(ann, "/ann/tools", "final");
    const std::string base = "/ann/tools/uploads/" + uuid + "/content";
    for (const std::string& target : {base, base + "/report%20%22final%22.bin", base + "/any/thing"}) {
        SCOPED_TRACE(target);
        auto r = as(bob).get(target);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.body, bytes);
        EXPECT_EQ(r.header("content-disposition").value_or(""), "attachment; filename=\"report final.bin\"");
        EXPECT_EQ(r.header("x-content-type-options").value_or(""), "nosniff");
        EXPECT_EQ(r.header("cache-control").value_or(""), "private, no-store");
        EXPECT_EQ(r.header("cross-origin-resource-policy").value_or(""), "same-origin");
        EXPECT_EQ(r.header("content-type").value_or(""), "application/octet-stream");
    }
    // Sign-in first, back to the download; another repository's path, a removed file and a deleted upload are
    // not found.
    EXPECT_EQ(answer(as(nullptr).get(base)).second, "/signin?next=%2Fann%2Ftools%2Fuploads%2F" + uuid + "%2Fcontent");
    EXPECT_EQ(answer(as(ann).get("/ann/old/uploads/" + uuid + "/content")), std::make_pair(404, std::string("not found: file_upload")));
    EXPECT_EQ(as(ann).get("/ann/tools/uploads/00000000-0000-0000-0000-000000000000/content").status, 404);
    EXPECT_EQ(as(ann).get("/ann/tools/uploads/not-a-uuid/content").status, 400);
    ASSERT_EQ(create(ann, "/ann/tools", {file("vanishing.txt", "soon gone")}).status, 303);
    const std::string vanishing = one_upload(ann, "/ann/tools", "vanishing");
    world->exec("update file_upload set status = 'deleted' where uuid = '" + vanishing + "'");
    EXPECT_EQ(as(ann).get("/ann/tools/uploads/" + vanishing + "/content").status, 404);
}

// A file name is stored as sent on both ways a page uploads (a client may leave the name's own quote
// unescaped, as here), an empty one empty, shown escaped, and offered for download under its readable form
// ("file" when nothing readable is left).
TEST_F(WebUploads, FileNamesAreStoredAsSent) {
    const std::string hostile = "\"><img src=x onerror=alert(1)>.svg";
    auto stored = [](const std::string& name) {
        return world->count(
            "select count(*) as n from file_upload u join repo r on r.id = u.repo_id "
            "where r.slug = 'tools' and u.filename = $q$" +
            name + "$q$");
    };
    ASSERT_EQ(create(ann, "/ann/tools", {file(hostile, "<svg/>", "image/svg+xml")}).status, 303);
    EXPECT_EQ(stored(hostile), 1);
    const std::string uuid = one_upload(ann, "/ann/tools", "onerror");
    auto page = as(ann).get("/ann/tools/uploads");
    EXPECT_FALSE(contains(page.body, "<img src=x")) << "the name is text on the page";
    EXPECT_TRUE(contains(webtest::unescaped(page.body), hostile));
    auto r = as(bob).get("/ann/tools/uploads/" + uuid + "/content");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-disposition").value_or(""), "attachment; filename=\"><img src=x onerror=alert(1)>.svg\"");
    EXPECT_EQ(r.header("x-content-type-options").value_or(""), "nosniff");

    const auto empty_before = stored("");
    const auto file_before = stored("file");
    ASSERT_EQ(create(ann, "/ann/tools", {file("", "nameless")}).status, 303);
    EXPECT_EQ(stored(""), empty_before + 1);
    EXPECT_EQ(stored("file"), file_before);

    // Uploaded and attached in one step: the same name.
    auto b = as(ann);
    auto made = new_thread(b, "/ann/tools", "Names");
    const std::string thread = made.header("location").value_or("");
    ASSERT_FALSE(thread.empty()) << made.status;
    const std::string number = thread.substr(thread.rfind('/') + 1);
    auto attached =
        post_multipart(b, "/ann/tools/attachments/upload",
                       {text("csrf_token", token(b)), text("thread_number", number), text("next", thread), file(hostile, "again")});
    EXPECT_EQ(answer(attached), std::make_pair(303, thread));
    EXPECT_EQ(stored(hostile), 2);
}

TEST_F(WebUploads, EditUpdateAndDeleteFollowTheChangeRule) {
    ASSERT_EQ(create(mia, "/teams/core/api", {file("mia-doc.txt", "doc"), text("description", "first")}).status, 303);
    const std::string uuid = one_upload(mia, "/teams/core/api", "mia-doc");
    const std::string one = "/teams/core/api/uploads/" + uuid;
    struct Case {
        const models::User* viewer;
        std::pair<int, std::string> expected;
    };
    const std::vector<Case> edit = {
        {mia, {200, ""}},
        {olga, {200, ""}},
        {boss, {200, ""}},
        {nia, {403, "forbidden: file_upload"}},
        {bob, {403, "forbidden: team_member"}},
        {nullptr, {303, "/signin"}},
    };
    for (const auto& c : edit) {
        SCOPED_TRACE(c.viewer ? c.viewer->username.value : "anonymous");
        auto r = as(c.viewer).get(one + "/edit");
        auto got = answer(r);
        if (got.first == 200) got.second.clear();
        if (got.first == 303) got.second = got.second.substr(0, 7);
        EXPECT_EQ(got, c.expected);
    }
    auto page = as(mia).get(one + "/edit");
    EXPECT_TRUE(contains(webtest::unescaped(page.body), "/content/mia%2Ddoc.txt"));

    // An empty description shows the form again; a forged token is refused before the upload is looked up.
    auto b = as(mia);
    auto empty = b.post_form(one + "/update", {{"description", ""}, {"csrf_token", token(b)}});
    EXPECT_EQ(empty.status, 200);
    EXPECT_TRUE(contains(empty.body, "Description is required."));
    EXPECT_EQ(answer(b.post_form("/teams/core/api/uploads/00000000-0000-0000-0000-000000000000/update",
                                 {{"description", "x"}, {"csrf_token", "forged"}}))
                  .first,
              403);
    EXPECT_EQ(b.post_form(one + "/update", {{"description", "x"}}).status, 422);
    // Sign-in and the token come before the repository: a missing or unreadable repository is not told apart
    // from a readable one by a forged or anonymous post; with both guards passed it is 404.
    for (const std::string action : {"/update", "/delete"}) {
        SCOPED_TRACE(action);
        const Fields forged_fields = {{"description", "x"}, {"csrf_token", "forged"}};
        EXPECT_EQ(answer(b.post_form("/teams/core/nothing/uploads/" + uuid + action, forged_fields)).first, 403);
        EXPECT_EQ(answer(as(bob).post_form(one + action, forged_fields)).first, 403);
        auto anonymous =
            answer(as(nullptr).post_form("/teams/core/nothing/uploads/" + uuid + action, {{"description", "x"}, {"csrf_token", "x"}}));
        EXPECT_EQ(std::make_pair(anonymous.first, anonymous.second.substr(0, 7)), std::make_pair(303, std::string("/signin")));
        auto hidden = as(bob);
        EXPECT_EQ(answer(hidden.post_form(one + action, {{"description", "x"}, {"csrf_token", token(hidden)}})),
                  std::make_pair(403, std::string("forbidden: team_member")));
    }
    EXPECT_EQ(answer(as(nia).post_form(one + "/update", {{"description", "nia's"}, {"csrf_token", token(b)}})).first, 403);
    auto saved = b.post_form(one + "/update", {{"description", " second "}, {"status", "deleted"}, {"csrf_token", token(b)}});
    EXPECT_EQ(answer(saved), std::make_pair(303, std::string("/teams/core/api/uploads")));
    EXPECT_EQ(world->count("select count(*) as n from file_upload where uuid = '" + uuid +
                           "' and description = ' second ' and status = 'active'"),
              1);

    // While the repository is archived its uploads are changed as ever: by the creator and the manager, by
    // no other member.
    world->exec("update repo set status = 'archived' where slug = 'api'");
    EXPECT_EQ(as(mia).get(one + "/edit").status, 200);
    EXPECT_EQ(as(olga).get(one + "/edit").status, 200);
    EXPECT_EQ(answer(as(nia).get(one + "/edit")), std::make_pair(403, std::string("forbidden: file_upload")));
    world->exec("update repo set status = 'active' where slug = 'api'");

    // Deleting is soft: the row and the bytes stay, every single-upload route then finds nothing, and the list
    // shows it no more.
    const std::string listed = "/teams/core/api/uploads?search=mia-doc";
    EXPECT_TRUE(contains(as(mia).get(listed).body, uuid));
    const auto files_before = vtest::World::files_under(std::filesystem::path(srv->work_dir()) / "uploads");
    EXPECT_EQ(answer(as(nia).post_form(one + "/delete", {{"csrf_token", token(b)}})).first, 403);
    EXPECT_EQ(answer(b.post_form(one + "/delete", {{"csrf_token", token(b)}})),
              std::make_pair(303, std::string("/teams/core/api/uploads")));
    EXPECT_EQ(world->count("select count(*) as n from file_upload where uuid = '" + uuid + "' and status = 'deleted'"), 1);
    EXPECT_EQ(vtest::World::files_under(std::filesystem::path(srv->work_dir()) / "uploads"), files_before);
    EXPECT_EQ(answer(b.post_form(one + "/delete", {{"csrf_token", token(b)}})).first, 404);
    EXPECT_EQ(as(mia).get(one + "/edit").status, 404);
    EXPECT_EQ(as(mia).get(one + "/content").status, 404);
    EXPECT_FALSE(contains(as(mia).get(listed).body, uuid));
    EXPECT_FALSE(contains(as(boss).get(listed).body, uuid)) << "not for staff either";
}

TEST_F(WebUploads, AttachAndDetachOnThreads) {
    world->repo(*olga, "board",
                {.team = world->team("board", {{*olga, models::TeamMemberRole::Owner}, {*mia, models::TeamMemberRole::Member}}).id,
                 .on_disk = true});
    const std::string repo = "/teams/board/board";
    ASSERT_EQ(create(mia, repo, {file("att-a.txt", "a"), file("att-b.txt", "b"), text("group_name", "Pair")}).status, 303);
    ASSERT_EQ(create(mia, repo, {file("att-c.txt", "c")}).status, 303);
    const auto pair = listed(mia, repo, "?search=Pair");
    ASSERT_EQ(pair.size(), 2u);
    const std::string a = pair[0];
    const std::string b_uuid = pair[1];
    const std::string c = one_upload(mia, repo, "att-c");
    const std::string group = all_matches(as(mia).get(repo + "/uploads?search=Pair").body, "data-group=\"([0-9a-f-]{36})\"").at(0);

    auto b = as(mia);
    // mia's own thread; olga's thread, which mia did not write.
    auto own = new_thread(b, repo, "Mine");
    ASSERT_EQ(own.status, 303);
    const std::string thread = own.header("location").value_or("");
    auto ob = as(olga);
    auto theirs = new_thread(ob, repo, "Olga's");
    const std::string olga_thread = theirs.header("location").value_or("");
    const std::string number = thread.substr(thread.rfind('/') + 1);
    const std::string olga_number = olga_thread.substr(olga_thread.rfind('/') + 1);

    auto attach = [&](Fields extra) {
        Fields f = {{"next", thread}, {"csrf_token", token(b)}};
        for (auto& e : extra) f.push_back(e);
        return b.post_form(repo + "/attachments/attach", f);
    };
    auto flash_on = [&](const std::string& path) { return webtest::unescaped(b.get(path).body); };
    const auto events_before = world->count("select count(*) as n from event where kind = 'attachment-created'");
    struct Case {
        Fields fields;
        std::string flash;  // on the thread page
    };
    const std::vector<Case> cases = {
        {{{"thread_number", number}}, "Select at least one upload."},
        {{{"thread_number", number}, {"group_uuid", group}, {"upload_uuid", b_uuid}}, "Attached 2 files."},
        {{{"thread_number", number}, {"upload_uuid", c}, {"upload_uuid", c}}, "Attached 1 file."},
        {{{"thread_number", number}, {"upload_uuid", a}}, "This upload is already attached to the target."},
        {{{"thread_number", olga_number}, {"upload_uuid", a}}, "Write access to the attachment target is required."},
        {{{"thread_number", "999"}, {"upload_uuid", a}}, "Attachment target not found."},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.flash);
        EXPECT_EQ(answer(attach(cs.fields)), std::make_pair(303, thread));
        EXPECT_TRUE(contains(flash_on(thread), cs.flash));
    }
    EXPECT_EQ(world->count("select count(*) as n from event where kind = 'attachment-created'") - events_before, 3);
    // Form refusals: no target combination, an unreadable number, a missing `next`.
    EXPECT_EQ(
        answer(attach({{"reply_number", "1"}, {"upload_uuid", a}})),
        std::make_pair(
            400, std::string("bad request: select exactly one target: --thread; --thread with --reply; --pull; or --pull with --review")));
    EXPECT_EQ(attach({{"thread_number", "abc"}}).status, 422);
    EXPECT_EQ(b.post_form(repo + "/attachments/attach", {{"csrf_token", token(b)}, {"thread_number", number}}).status, 422);
    // A `next` elsewhere goes back to the repository.
    EXPECT_EQ(answer(b.post_form(repo + "/attachments/attach",
                                 {{"next", "//evil.example/x"}, {"csrf_token", token(b)}, {"thread_number", number}, {"upload_uuid", a}})),
              std::make_pair(303, repo));

    // The thread page lists them and offers the attach forms.
    auto page = flash_on(thread);
    EXPECT_TRUE(contains(page, "/attachments/attach"));
    EXPECT_TRUE(contains(page, "/attachments/upload"));
    EXPECT_TRUE(contains(page, "/content/att%2Da.txt"));

    // Detaching: whoever attached may, in an archived repository too.
    auto detach = [&](webtest::Browser& who, const std::string& upload) {
        return who.post_form(repo + "/attachments/detach",
                             {{"next", thread}, {"csrf_token", token(who)}, {"thread_number", number}, {"upload_uuid", upload}});
    };
    world->exec("update repo set status = 'archived' where slug = 'board'");
    world->exec("update repo_thread set created_by_id = " + std::to_string(olga->id.value) + " where title = 'Mine'");
    EXPECT_EQ(answer(detach(b, a)).first, 303);
    EXPECT_TRUE(contains(flash_on(thread), "Attachment removed."));
    world->exec("update repo set status = 'active' where slug = 'board'");
    EXPECT_EQ(answer(detach(b, a)).first, 303);
    EXPECT_TRUE(contains(flash_on(thread), "Attachment not found."));
    EXPECT_EQ(world->count("select count(*) as n from event where kind = 'attachment-deleted'"), 1);
}

// A repository that is deleted or inactive is still found for its owner and for staff when they attach there;
// the attach action refuses it in its own order: the target fields first (400 for no target), the empty choice,
// then "Repo not found." as the flash every attaching failure is, with the way back, and nothing attached. (The
// thread page itself answers such a repository as missing, so the flash is read on a page of a live one.)
TEST_F(WebUploads, AttachingInARepositoryThatIsGoneIsRefusedAfterTheTarget) {
    const GonePlace place = gone_place("attic", "porch");
    const std::string &repo = place.repo, &upload = place.upload, &thread = place.thread, &number = place.number,
                      &live_thread = place.live_thread;
    ASSERT_FALSE(HasFailure());
    const std::string selection =
        "bad request: select exactly one target: --thread; --thread with --reply; --pull; or --pull with --review";
    for (const std::string gone : {"status = 'deleted'", "is_active = false"}) {
        world->exec("update repo set " + gone + " where slug = 'attic'");
        for (const models::User* who : {ann, boss}) {
            SCOPED_TRACE(gone + " as " + who->username.value);
            auto b = as(who);
            auto attach = [&](Fields target) {
                Fields f = {{"next", thread}, {"csrf_token", token(b)}, {"upload_uuid", upload}};
                f.insert(f.end(), target.begin(), target.end());
                return answer(b.post_form(repo + "/attachments/attach", f));
            };
            EXPECT_EQ(attach({{"reply_number", "1"}}), std::make_pair(400, selection));
            EXPECT_EQ(attach({{"thread_number", number}, {"pull_number", "1"}}), std::make_pair(400, selection));
            EXPECT_EQ(attach({{"thread_number", number}}), std::make_pair(303, thread));
            EXPECT_TRUE(contains(webtest::unescaped(b.get(live_thread).body), "Repo not found."));
            const Fields nothing = {{"next", thread}, {"csrf_token", token(b)}, {"thread_number", number}};
            EXPECT_EQ(answer(b.post_form(repo + "/attachments/attach", nothing)), std::make_pair(303, thread));
            EXPECT_TRUE(contains(webtest::unescaped(b.get(live_thread).body), "Select at least one upload."));
        }
        world->exec("update repo set status = 'active', is_active = true where slug = 'attic'");
    }
    EXPECT_EQ(world->count("select count(*) as n from content_attachment a join file_upload u on u.id = a.file_upload_id where u.uuid = '" +
                           upload + "'"),
              0);
}

// Upload-and-attach in a repository that is deleted or inactive: its owner and staff have the form read and
// its target chosen (each refusal of those steps as in a live one), then the flash "Repo not found." and the
// way back, with no upload, attachment or staged file left; anyone else hears the repository is missing.
TEST_F(WebUploads, UploadingAndAttachingInARepositoryThatIsGoneIsRefusedAfterTheTarget) {
    const GonePlace place = gone_place("loft", "stair");
    const std::string &repo = place.repo, &thread = place.thread, &number = place.number, &live_thread = place.live_thread;
    ASSERT_FALSE(HasFailure());
    const auto uploads_before = uploads_of("loft");
    const std::string selection =
        "bad request: select exactly one target: --thread; --thread with --reply; --pull; or --pull with --review";
    for (const std::string gone : {"status = 'deleted'", "is_active = false"}) {
        world->exec("update repo set " + gone + " where slug = 'loft'");
        for (const models::User* who : {ann, boss}) {
            SCOPED_TRACE(gone + " as " + who->username.value);
            auto b = as(who);
            auto send = [&](std::vector<Part> target, bool with_file = true) {
                std::vector<Part> parts = {text("csrf_token", token(b)), text("next", thread)};
                parts.insert(parts.end(), target.begin(), target.end());
                if (with_file) parts.push_back(file("late.txt", "late bytes"));
                return answer(post_multipart(b, repo + "/attachments/upload", parts));
            };
            EXPECT_EQ(send({text("reply_number", "1")}), std::make_pair(400, selection));
            EXPECT_EQ(send({text("thread_number", "abc")}),
                      std::make_pair(400, std::string("bad request: Invalid thread_number attachment selector.")));
            EXPECT_EQ(send({text("thread_number", number)}, false),
                      std::make_pair(400, std::string("bad request: Upload file is required.")));
            EXPECT_EQ(send({text("thread_number", number)}), std::make_pair(303, thread));
            EXPECT_TRUE(contains(webtest::unescaped(b.get(live_thread).body), "Repo not found."));
        }
        auto stranger = as(bob);
        EXPECT_EQ(post_multipart(stranger, repo + "/attachments/upload",
                                 {text("csrf_token", token(stranger)), text("thread_number", number), file("late.txt", "late bytes")})
                      .status,
                  404);
        world->exec("update repo set status = 'active', is_active = true where slug = 'loft'");
    }
    EXPECT_EQ(uploads_of("loft"), uploads_before);
    EXPECT_EQ(world->count("select count(*) as n from content_attachment a join repo_thread t on t.id = a.thread_id join repo r on "
                           "r.id = t.repo_id where r.slug = 'loft'"),
              0);
    EXPECT_EQ(staged_files(), 0u);
}

// A repository that is deleted or inactive is still found for its owner and for staff when they detach there;
// the detach action refuses it after the target fields (400 for no target) with the flash "Repo not found."
// and the way back, and nothing is taken off, not even by whoever attached it. (The thread page answers such
// a repository as missing, so the flash is read on a page of a live one.)
TEST_F(WebUploads, DetachingInARepositoryThatIsGoneTakesNothingOff) {
    const GonePlace place = gone_place("shed", "yard");
    const std::string &repo = place.repo, &upload = place.upload, &thread = place.thread, &number = place.number,
                      &live_thread = place.live_thread;
    ASSERT_FALSE(HasFailure());
    auto owner = as(ann);
    ASSERT_EQ(answer(owner.post_form(repo + "/attachments/attach",
                                     {{"next", thread}, {"csrf_token", token(owner)}, {"thread_number", number}, {"upload_uuid", upload}})),
              std::make_pair(303, thread));
    const auto events_before = world->count("select count(*) as n from event where kind = 'attachment-deleted'");
    const std::string selection =
        "bad request: select exactly one target: --thread; --thread with --reply; --pull; or --pull with --review";
    for (const std::string gone : {"status = 'deleted'", "is_active = false"}) {
        world->exec("update repo set " + gone + " where slug = 'shed'");
        for (const models::User* who : {ann, boss}) {
            SCOPED_TRACE(gone + " as " + who->username.value);
            auto b = as(who);
            auto detach = [&](Fields target) {
                Fields f = {{"next", thread}, {"csrf_token", token(b)}, {"upload_uuid", upload}};
                f.insert(f.end(), target.begin(), target.end());
                return answer(b.post_form(repo + "/attachments/detach", f));
            };
            EXPECT_EQ(detach({{"reply_number", "1"}}), std::make_pair(400, selection));
            EXPECT_EQ(detach({{"thread_number", number}}), std::make_pair(303, thread));
            EXPECT_TRUE(contains(webtest::unescaped(b.get(live_thread).body), "Repo not found."));
        }
        world->exec("update repo set status = 'active', is_active = true where slug = 'shed'");
    }
    EXPECT_EQ(world->count("select count(*) as n from content_attachment a join file_upload u on u.id = a.file_upload_id where u.uuid = '" +
                           upload + "'"),
              1);
    EXPECT_EQ(world->count("select count(*) as n from event where kind = 'attachment-deleted'"), events_before);
}

// A body over the route's limit (here 1 MiB and 3000 bytes), declared so as every browser declares it, is
// read until the limit is met and worded by where it fell: in a text part by that part, in a file by the file
// limit, between parts (a part the form passes over) by the form's limit; a URL-encoded form as a form it
// cannot read. Two text parts of 700000 bytes each put the limit well inside the second. (A selection part is
// judged once read, so the first of two is a UUID padded with the white space its reading trims.)
TEST_F(WebUploads, FormsWithUploadsWordABodyOverTheLimit) {
    auto b = as(ann);
    const std::string big(700000, 'o');
    const std::string padded_uuid = std::string(700000, ' ') + "00000000-0000-0000-0000-000000000001";
    const std::vector<std::pair<std::string, std::string>> thread_fields = {
        {"title", "Too much"}, {"body", "b"}, {"kind", "discussion"}, {"status", "open"}, {"priority", "now"}, {"size", "small"}};
    const std::string file_limit = "payload too large: File upload exceeds the maximum size of 2000 bytes.";
    struct Case {
        std::string target;
        std::vector<Part> parts;  // after the token
        std::pair<int, std::string> answer;
    };
    auto thread_with = [&](std::vector<Part> extra) {
        std::vector<Part> parts;
        for (const auto& [k, v] : thread_fields) parts.push_back(text(k, v));
        for (auto& e : extra) parts.push_back(std::move(e));
        return parts;
    };
    const std::pair<int, std::string> field_text{400, "bad request: Could not read create form field."};
    const std::vector<Case> cases = {
        {"/ann/tools/threads/new", thread_with({text("note", big), text("more", big)}), field_text},
        {"/ann/tools/threads/1/replies", {text("body", big), text("note", big)}, field_text},
        {"/ann/tools/pulls/create", {text("title", big), text("body", big)}, field_text},
        {"/ann/tools/pulls/1/reviews", {text("status", "open"), text("body", big), text("note", big)}, field_text},
        {"/ann/tools/threads/new",
         thread_with({text("attachment_description", big), text("attachment_description", big)}),
         {400, "bad request: Could not read attachment description."}},
        {"/ann/tools/threads/new",
         thread_with({text("attachment_upload_uuid", padded_uuid), text("attachment_upload_uuid", big)}),
         {400, "bad request: Could not read attachment selection."}},
        {"/ann/tools/threads/new",
         thread_with({text("attachment_group_uuid", padded_uuid), text("attachment_group_uuid", big)}),
         {400, "bad request: Could not read attachment group selection."}},
        {"/ann/tools/threads/new",
         thread_with({text("note", std::string(1047000, 'o')), Part{"attachment_file", std::string(40000, 'f'), "big.txt", "text/plain"}}),
         {413, file_limit}},
        {"/ann/tools/uploads",
         {text("description", big), text("description", big)},
         {400, "bad request: Could not read file upload description."}},
        {"/ann/tools/uploads", {text("group_name", big), text("group_name", big)}, {400, "bad request: Could not read upload group name."}},
        {"/ann/tools/uploads",
         {text("group_description", big), text("group_description", big)},
         {400, "bad request: Could not read upload group description."}},
        {"/ann/tools/uploads",
         {text("junk", big), text("junk", big)},
         {413, "payload too large: Upload group exceeds the maximum size of 3000 bytes."}},
        {"/ann/tools/attachments/upload",
         {text("thread_number", "1"), text("description", big), text("description", big)},
         {400, "bad request: Could not read file upload description."}},
        {"/ann/tools/attachments/upload",
         {text("thread_number", "1"), text("next", big), text("next", big)},
         {400, "bad request: Could not read file upload form field."}},
        {"/ann/tools/attachments/upload", {text("thread_number", "1"), text("junk", big), text("junk", big)}, {413, file_limit}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.parts.back().name);
        std::vector<Part> parts{text("csrf_token", token(b))};
        parts.insert(parts.end(), c.parts.begin(), c.parts.end());
        EXPECT_EQ(answer(post_multipart(b, c.target, parts)), c.answer);
    }
    Fields form(thread_fields.begin(), thread_fields.end());
    form.push_back({"csrf_token", token(b)});
    form.push_back({"note", std::string(1024 * 1024 + 3001, 'o')});
    EXPECT_EQ(answer(b.post_form("/ann/tools/threads/new", form)),
              std::make_pair(400, std::string("bad request: Invalid form submission.")));
    EXPECT_EQ(world->count("select count(*) as n from repo_thread where title = 'Too much'"), 0);
}

// A form with uploads is judged part by part as it is read: the first part it refuses is the answer, and what
// comes after it (a file over the upload size, named or not, a text part over its limit, the body past the
// route's limit) is not read. Each row is a refused part ahead of such a rest, sent to each of the four forms.
TEST_F(WebUploads, AFormWithUploadsEndsAtItsFirstRefusedPart) {
    using Answer = std::pair<int, std::string>;
    auto attachment_file = [](std::string filename, std::string content) {
        return Part{"attachment_file", std::move(content), std::move(filename), "text/plain"};
    };
    const std::string over(2001, 'o');
    const Answer bad_upload{400, "bad request: Invalid attachment upload UUID."},
        bad_group{400, "bad request: Invalid attachment group UUID."},
        only_one{400, "bad request: Only one new attachment may be uploaded."};
    struct Row {
        std::string what;
        std::vector<Part> parts;  // after the token
        Answer answer;
    };
    const std::vector<Row> rows = {
        {"a bad upload UUID before a file over the size",
         {text("attachment_upload_uuid", "zzz"), attachment_file("big.txt", over)},
         bad_upload},
        {"a bad group UUID before a file over the size",
         {text("attachment_group_uuid", "zzz"), attachment_file("big.txt", over)},
         bad_group},
        {"a bad upload UUID before a nameless file over the size",
         {text("attachment_upload_uuid", ""), attachment_file("", over)},
         bad_upload},
        {"a bad group UUID before a text part over its limit",
         {text("attachment_group_uuid", "zzz"), text("note", std::string(1024 * 1024 + 1, 'n'))},
         bad_group},
        {"a bad upload UUID before the body passes the route's limit",
         {text("attachment_upload_uuid", "zzz"), text("note", std::string(600000, 'n')), text("note", std::string(600000, 'n'))},
         bad_upload},
        {"a second named file before a file over the size",
         {attachment_file("a.txt", "a"), attachment_file("b.txt", "b"), attachment_file("big.txt", over)},
         only_one},
        {"a second named file before an unreadable part",
         {attachment_file("a.txt", "a"), attachment_file("b.txt", "b"), text("attachment_description", std::string(1024 * 1024 + 1, 'd'))},
         only_one},
        // What passes is still read on: an empty file input, and a nameless file within the size.
        {"a bad UUID after parts that pass",
         {attachment_file("", ""), attachment_file("", "within"), attachment_file("a.txt", "a"), text("attachment_upload_uuid", "zzz"),
          attachment_file("big.txt", over)},
         bad_upload},
    };
    auto b = as(ann);
    const auto uploads_before = world->count("select count(*) as n from file_upload");
    for (const std::string form : {"/threads/new", "/threads/1/replies", "/pulls/create", "/pulls/1/reviews"}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(form + ": " + row.what);
            std::vector<Part> parts{text("csrf_token", token(b)), text("title", "Refused part"), text("body", "b")};
            parts.insert(parts.end(), row.parts.begin(), row.parts.end());
            EXPECT_EQ(answer(post_multipart(b, "/ann/tools" + form, parts)), row.answer);
        }
    }
    EXPECT_EQ(world->count("select count(*) as n from file_upload"), uploads_before);
    EXPECT_EQ(world->count("select count(*) as n from repo_thread where title = 'Refused part'"), 0);
    EXPECT_EQ(staged_files(), 0u);
}

TEST_F(WebUploads, UploadAndAttachInOneStep) {
    auto team = world->team("desk", {{*olga, models::TeamMemberRole::Owner}, {*mia, models::TeamMemberRole::Member}});
    world->repo(*olga, "desk", {.team = team.id, .on_disk = true});
    const std::string repo = "/teams/desk/desk";
    auto b = as(mia);
    auto made = new_thread(b, repo, "Drop");
    const std::string thread = made.header("location").value_or("");
    const std::string number = thread.substr(thread.rfind('/') + 1);
    auto ob = as(olga);
    auto theirs = new_thread(ob, repo, "Olga drop");
    const std::string olga_number = theirs.header("location").value_or("").substr(theirs.header("location").value_or("").rfind('/') + 1);

    auto other = as(nullptr);
    auto send = [&](const models::User* who, std::vector<Part> parts, bool with_token = true) {
        webtest::Browser& br = who == mia ? b : other;
        if (who != mia) br = as(who);
        if (with_token) parts.insert(parts.begin(), text("csrf_token", token(br)));
        return post_multipart(br, repo + "/attachments/upload", parts);
    };
    const auto files_before = vtest::World::files_under(std::filesystem::path(srv->work_dir()) / "uploads");
    // Success: the upload, its attachment and its event; back to `next` with the notice.
    auto ok = send(mia, {text("thread_number", number), text("next", thread), file("dropped.txt", "dropped bytes"),
                         text("description", "via thread")});
    EXPECT_EQ(answer(ok), std::make_pair(303, thread));
    EXPECT_TRUE(contains(webtest::unescaped(b.get(thread).body), "Uploaded and attached file."));
    EXPECT_EQ(world->count("select count(*) as n from content_attachment a join file_upload u on u.id = a.file_upload_id "
                           "where u.filename = 'dropped.txt' and u.description = 'via thread'"),
              1);
    EXPECT_EQ(vtest::World::files_under(std::filesystem::path(srv->work_dir()) / "uploads"), files_before + 1);

    struct Case {
        const models::User* who;
        std::vector<Part> parts;
        bool with_token;
        std::pair<int, std::string> expected;
    };
    const std::vector<Case> cases = {
        {mia, {text("thread_number", "abc"), file("x.txt", "x")}, true, {400, "bad request: Invalid thread_number attachment selector."}},
        {mia,
         {text("thread_number", ""), text("pull_number", "+0x"), file("x.txt", "x")},
         true,
         {400, "bad request: Invalid pull_number attachment selector."}},
        {mia, {text("thread_number", number)}, true, {400, "bad request: Upload file is required."}},
        {mia, {file("x.txt", std::string(2001, 'x')), text("thread_number", number)}, false, {400, "bad request: CSRF token is required."}},
        {mia,
         {text("thread_number", number), file("x.txt", std::string(2001, 'x'))},
         true,
         {413, "payload too large: File upload exceeds the maximum size of 2000 bytes."}},
        {bob, {text("thread_number", number), file("x.txt", "x")}, true, {403, "forbidden: file_upload"}},
        {nullptr, {text("thread_number", number), file("x.txt", "x")}, true, {303, "/signin"}},
        // Bounded and judged as every upload is, before anything is stored; a description over its bound is said
        // beside it on the page the form is on.
        {mia,
         {text("thread_number", number), text("next", thread), file("x.txt", "x"), text("description", std::string(1001, 'd'))},
         true,
         {303, thread}},
        {mia,
         {text("thread_number", number), file("x.txt", "x", "text/" + std::string(251, 'x'))},
         true,
         {400, "bad request: content_type must be at most 255 characters."}},
        {mia, {text("thread_number", number), file("x.txt", "x", "text/pl\xffin")}, true, {400, "bad request: Invalid multipart upload."}},
        // The target's own rule: the upload is not kept.
        {mia, {text("thread_number", olga_number), text("next", thread), file("refused.txt", "r")}, true, {303, thread}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.second);
        EXPECT_EQ(answer(send(c.who, c.parts, c.with_token)), c.expected);
        if (c.parts.size() == 4 && c.parts[3].name == "description") {
            const auto shown = b.get(thread).body;
            webtest::expect_field_marked(shown, "attach-description-t" + number + "r", "Description must be at most 1000 characters.");
            EXPECT_TRUE(contains(shown, "Choose the file again.")) << "the file is not kept";
        }
    }
    EXPECT_TRUE(contains(webtest::unescaped(b.get(thread).body), "Write access to the attachment target is required."));
    // A refused description comes back in its field as it was typed, without the page's script, while it fits
    // the session that carries it; a longer one is said not to be kept.
    for (const auto& [length, kept] : {std::pair{1001, true}, std::pair{2000, false}}) {
        SCOPED_TRACE(length);
        const std::string typed(length, 'k');
        EXPECT_EQ(answer(send(mia, {text("thread_number", number), text("next", thread), file("x.txt", "x"), text("description", typed)})),
                  std::make_pair(303, thread));
        const std::string shown = webtest::unescaped(b.get(thread).body);
        EXPECT_EQ(contains(shown, "value=\"" + typed + "\""), kept);
        EXPECT_EQ(contains(shown, "The description was too long to keep here."), !kept);
        webtest::expect_field_marked(shown, "attach-description-t" + number + "r", "Description must be at most 1000 characters.");
    }
    world->exec("update repo set status = 'archived' where slug = 'desk'");
    EXPECT_EQ(answer(send(mia, {text("thread_number", number), file("late.txt", "l")})),
              std::make_pair(403, std::string("forbidden: repo_archived")));
    // The archived state is the refusal before the writer: an outsider is told so too.
    EXPECT_EQ(answer(send(bob, {text("thread_number", number), file("late.txt", "l")})),
              std::make_pair(403, std::string("forbidden: repo_archived")));
    world->exec("update repo set status = 'active' where slug = 'desk'");
    EXPECT_EQ(uploads_of("desk"), 1);
    EXPECT_EQ(vtest::World::files_under(std::filesystem::path(srv->work_dir()) / "uploads"), files_before + 1);
    EXPECT_EQ(staged_files(), 0u);
}

// A file takes its time to come in: a repository archived meanwhile takes it from nobody, on the upload page,
// the upload-and-attach form and the REST upload alike. The body is held open while its file part is being
// staged, the repository archived, then the rest sent.
TEST_F(WebUploads, ARepositoryArchivedWhileAFileComesInStoresNothing) {
    const std::string boundary = "----voskarn-held-boundary";
    const std::string bytes(1500, 'h');
    struct Case {
        std::string slug, face;
    };
    for (const auto& c : std::vector<Case>{{"late_page", "page"}, {"late_attach", "attach"}, {"late_rest", "rest"}}) {
        SCOPED_TRACE(c.face);
        auto repo = world->repo(*ann, c.slug, {.on_disk = true});
        auto b = as(ann);
        std::vector<Part> parts;
        std::string target, auth;
        if (c.face == "rest") {
            target = "/api/v1/users/ann/repos/" + c.slug + "/uploads";
            auth = "authorization: Bearer " + world->token(*ann, c.slug) + "\r\n";
        } else {
            parts.push_back(text("csrf_token", token(b)));
            auth = "cookie: " + b.cookie_header() + "\r\n";
            target = "/ann/" + c.slug + (c.face == "page" ? "/uploads" : "/attachments/upload");
        }
        if (c.face == "attach") {
            auto made = new_thread(b, "/ann/" + c.slug, "Held");
            ASSERT_EQ(made.status, 303) << made.body.substr(0, 300);
            parts.push_back(text("thread_number", "1"));
            auth = "cookie: " + b.cookie_header() + "\r\n";
        }
        parts.push_back(file("held.txt", bytes));
        const std::string body = multipart_body(parts, boundary);
        const std::size_t cut = body.find(bytes) + bytes.size() / 2;
        const std::string head = "POST " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n" + auth +
                                 "content-type: multipart/form-data; boundary=" + boundary +
                                 "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, cut);
        const std::size_t staged_before = staged_files();
        int fd = vtest::connect_from("127.0.0.1", srv->port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        // The file part is being staged: every check that comes before the body has been passed.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             staged_files() == staged_before && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GT(staged_files(), staged_before) << "the file part never reached the staging directory";
        world->alter_repo(repo, "status = 'archived'");
        const std::string rest = body.substr(cut);
        ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
        std::string answer;
        char buf[8192];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer.substr(0, 600);
        EXPECT_TRUE(contains(answer, "repo_archived")) << answer.substr(0, 600);
        EXPECT_EQ(uploads_of(c.slug), 0);
    }
}

// What each upload page answers when the disk or the store fails it, where it says so, and the lines the log
// gets: a file that cannot be placed in the uploads directory (the repository's directory there is a plain
// file), a batch whose commit the store refuses, an attach, an edit and a delete whose statement the store
// refuses. A failure the page words as a flash leaves the error lines the operation writes, and nothing else.
TEST_F(WebUploads, WhatTheDiskOrTheStoreRefusesIsAnsweredWhereAndLoggedAsGiven) {
    auto blocked_repo = world->repo(*ann, "blocked", {.on_disk = true});
    world->repo(*ann, "refusing", {.on_disk = true});
    const std::string blocked = "/ann/blocked", refusing = "/ann/refusing";
    const std::filesystem::path uploads = std::filesystem::path(srv->work_dir()) / "uploads";
    const std::string repo_uuid = blocked_repo.uuid.to_string();
    std::filesystem::create_directories(uploads / repo_uuid.substr(0, 3));
    { std::ofstream(uploads / repo_uuid.substr(0, 3) / repo_uuid) << "in the way"; }
    auto b = as(ann);
    const std::string blocked_thread = new_thread(b, blocked, "Blocked").header("location").value_or("");
    const std::string refusing_thread = new_thread(b, refusing, "Refusing").header("location").value_or("");
    ASSERT_FALSE(blocked_thread.empty() || refusing_thread.empty());
    ASSERT_EQ(create(ann, refusing, {file("kept.txt", "kept"), text("description", "kept")}).status, 303);
    const std::string kept = one_upload(ann, refusing, "kept");
    // The same upload attached to a second thread, for a detach the store refuses.
    const std::string attached_thread = new_thread(b, refusing, "Attached").header("location").value_or("");
    const std::string attached_number = attached_thread.substr(attached_thread.rfind('/') + 1);
    ASSERT_EQ(answer(b.post_form(
                         refusing + "/attachments/attach",
                         {{"next", attached_thread}, {"csrf_token", token(b)}, {"thread_number", attached_number}, {"upload_uuid", kept}}))
                  .first,
              303);
    const std::string refuse =
        "create function refuse_upload() returns trigger language plpgsql as $$ begin raise exception "
        "'refused by the test'; end $$; ";
    struct Case {
        std::string what;
        std::string fault;  // SQL that makes the store refuse, dropped with the function after the request
        std::function<vtest::HttpResponse()> send;
        std::pair<int, std::string> expected;
        std::string flash_on;  // the page the flash is read on, when the answer is a redirect
        std::string flash;
        // The WARN and ERROR lines the request leaves, in order, each as a pattern of its text.
        std::vector<std::pair<std::string, std::string>> lines;
        std::string internal_fields;  // what the internal error's line holds, when there is one
    };
    const std::string uuid_re = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
    const std::string fivexx = "request returned server error method=POST uri=";
    const std::vector<Case> cases = {
        {"a new upload that cannot be placed",
         "",
         [&] { return create(ann, blocked, {file("lost.txt", "lost bytes")}); },
         {500, "internal server error: upload_write"},
         "",
         "",
         {{"ERROR", "failed to write upload batch member error=.+ upload_uuid=" + uuid_re},
          {"ERROR", fivexx + blocked + "/uploads status=500 Internal Server Error"}},
         ""},
        {"a group whose second file cannot be placed",
         "",
         [&] {
             return create(ann, blocked, {file("one.txt", "1"), file("two.txt", "2")});
         },
         {500, "internal server error: upload_write"},
         "",
         "",
         {{"ERROR", "failed to write upload batch member error=.+ upload_uuid=" + uuid_re},
          {"ERROR", fivexx + blocked + "/uploads status=500 Internal Server Error"}},
         ""},
        {"a new upload whose commit is refused",
         refuse + "create constraint trigger refuse_upload after insert on file_upload deferrable initially deferred for each row "
                  "execute function refuse_upload()",
         [&] { return create(ann, refusing, {file("never.txt", "never")}); },
         {500, "internal server error: db_error"},
         "",
         "",
         webtest::internal_lines(refusing + "/uploads"),
         " code=db_error context=operation caller="},
        {"a file uploaded and attached that cannot be placed",
         "",
         [&] {
             return post_multipart(
                 b, blocked + "/attachments/upload",
                 {text("csrf_token", token(b)), text("thread_number", "1"), text("next", blocked_thread), file("lost.txt", "lost bytes")});
         },
         {303, blocked_thread},
         blocked_thread,
         "Unable to store file upload.",
         {{"ERROR", "failed to write upload-and-attach bytes error=.+"}},
         ""},
        {"an attach the store refuses",
         refuse + "create trigger refuse_upload before insert on content_attachment for each row execute function refuse_upload()",
         [&] {
             return b.post_form(refusing + "/attachments/attach",
                                {{"next", refusing_thread}, {"csrf_token", token(b)}, {"thread_number", "1"}, {"upload_uuid", kept}});
         },
         {303, refusing_thread},
         refusing_thread,
         "Unable to update attachments.",
         {},
         ""},
        {"a detach the store refuses",
         refuse + "create trigger refuse_upload before delete on content_attachment for each row execute function refuse_upload()",
         [&] {
             return b.post_form(
                 refusing + "/attachments/detach",
                 {{"next", attached_thread}, {"csrf_token", token(b)}, {"thread_number", attached_number}, {"upload_uuid", kept}});
         },
         {303, attached_thread},
         attached_thread,
         "Unable to update attachments.",
         {},
         ""},
        {"an edit the store refuses",
         refuse + "create trigger refuse_upload before update on file_upload for each row execute function refuse_upload()",
         [&] {
             return b.post_form(refusing + "/uploads/" + kept + "/update", {{"description", "changed"}, {"csrf_token", token(b)}});
         },
         {500, "internal server error: db_error"},
         "",
         "",
         webtest::internal_lines(refusing + "/uploads/" + kept + "/update"),
         " code=db_error context="},
        {"a delete the store refuses",
         refuse + "create trigger refuse_upload before update on file_upload for each row execute function refuse_upload()",
         [&] {
             return b.post_form(refusing + "/uploads/" + kept + "/delete", {{"csrf_token", token(b)}});
         },
         {500, "internal server error: db_error"},
         "",
         "",
         webtest::internal_lines(refusing + "/uploads/" + kept + "/delete"),
         " code=db_error context="},
    };
    const auto files_before = vtest::World::files_under(uploads);
    const auto uploads_before = world->count("select count(*) as n from file_upload");
    const auto attached_before = world->count("select count(*) as n from content_attachment");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.fault.empty()) world->exec(c.fault);
        const std::size_t logged = srv->output().size();
        auto r = c.send();
        const std::string tail = srv->output().substr(logged);
        if (!c.fault.empty()) world->exec("drop function refuse_upload() cascade");
        EXPECT_EQ(answer(r), c.expected) << r.body.substr(0, 400);
        if (!c.flash_on.empty()) { EXPECT_TRUE(contains(webtest::unescaped(b.get(c.flash_on).body), c.flash)); }
        webtest::expect_told(tail, c.lines);
        if (!c.internal_fields.empty()) { EXPECT_TRUE(contains(tail, c.internal_fields)) << tail; }
        EXPECT_EQ(world->count("select count(*) as n from file_upload"), uploads_before);
        EXPECT_EQ(world->count("select count(*) as n from content_attachment"), attached_before);
        EXPECT_EQ(vtest::World::files_under(uploads), files_before) << "no byte file stays behind";
    }
    EXPECT_EQ(world->count("select count(*) as n from file_upload where description = 'kept' and status = 'active'"), 1);
    EXPECT_EQ(staged_files(), 0u);
}

// An upload whose creator's row is gone (made so with the store's reference checks off for the one statement):
// its edit page and its update are the store's not found, and the description stays.
TEST_F(WebUploads, AnUploadWhoseCreatorCannotBeLoadedIsTheStoresNotFound) {
    world->repo(*ann, "orphaned", {.on_disk = true});
    ASSERT_EQ(create(ann, "/ann/orphaned", {file("orphan.txt", "o"), text("description", "kept")}).status, 303);
    const std::string uuid = one_upload(ann, "/ann/orphaned", "orphan");
    world->exec(
        "with off as materialized (select set_config('session_replication_role', 'replica', true)) "
        "update file_upload set created_by_id = -1 from off where uuid = '" +
        uuid + "'");
    const std::string one = "/ann/orphaned/uploads/" + uuid;
    auto b = as(ann);
    EXPECT_EQ(answer(b.get(one + "/edit")), std::make_pair(404, std::string("not found: not_found")));
    EXPECT_EQ(answer(b.post_form(one + "/update", {{"description", "changed"}, {"csrf_token", token(b)}})),
              std::make_pair(404, std::string("not found: not_found")));
    EXPECT_EQ(world->count("select count(*) as n from file_upload where uuid = '" + uuid + "' and description = 'kept'"), 1);
    world->exec("delete from file_upload where uuid = '" + uuid + "'");
}

// The upload list's groups in each state of a team repository, for each viewer: a group shows with its live
// members only, a group of deleted members not at all; a deleted or inactive repository is missing to everyone
// signed in who may read it in some state (its owner and staff too, as every repository page answers it), and
// whoever may not read a private one hears what a live private one answers (sign in, or the team's refusal).
// The new-upload link follows the writer's right, not the state, as the list gives it.
TEST_F(WebUploads, GroupsOfEachStateShowToWhoMayReadTheList) {
    struct State {
        std::string slug, set;
        models::RepoVisibility visibility;
        // anonymous, stranger (bob), member (nia, not the uploader), owner (olga), staff (boss): the page's
        // status, or a refusal text
        std::vector<std::string> seen;
    };
    const std::string listed = "listed", missing = "404";
    const std::vector<State> states = {
        {"shelf-live", "", models::RepoVisibility::Public, {listed, listed, listed, listed, listed}},
        {"shelf-arch", "status = 'archived'", models::RepoVisibility::Public, {listed, listed, listed, listed, listed}},
        {"shelf-del", "status = 'deleted'", models::RepoVisibility::Public, {missing, missing, missing, missing, missing}},
        {"shelf-off", "is_active = false", models::RepoVisibility::Public, {missing, missing, missing, missing, missing}},
        {"shelf-priv", "", models::RepoVisibility::Private, {"signin", "forbidden: team_member", listed, listed, listed}},
        {"shelf-pdel",
         "status = 'deleted'",
         models::RepoVisibility::Private,
         {"signin", "forbidden: team_member", missing, missing, missing}},
        {"shelf-poff",
         "is_active = false",
         models::RepoVisibility::Private,
         {"signin", "forbidden: team_member", missing, missing, missing}},
    };
    const std::vector<const models::User*> viewers = {nullptr, bob, nia, olga, boss};
    auto core = world->count("select id as n from team where slug = 'core'");
    for (const auto& st : states) {
        SCOPED_TRACE(st.slug);
        world->exec("insert into repo (created_by_id, team_id, name, slug, visibility, default_branch) values (" +
                    std::to_string(olga->id.value) + ", " + std::to_string(core) + ", '" + st.slug + "', '" + st.slug + "', '" +
                    (st.visibility == models::RepoVisibility::Private ? "private" : "public") + "', 'main')");
        const std::string repo = "/teams/core/" + st.slug;
        // A group of two of which one is deleted later, and a group whose only live member is deleted too.
        ASSERT_EQ(create(mia, repo, {file(st.slug + "-a.txt", "a"), file(st.slug + "-b.txt", "b"), text("group_name", "Kept")}).status,
                  303);
        ASSERT_EQ(create(mia, repo, {file(st.slug + "-c.txt", "c"), file(st.slug + "-d.txt", "d"), text("group_name", "Emptied")}).status,
                  303);
        world->exec("update file_upload set status = 'deleted' where filename in ('" + st.slug + "-b.txt', '" + st.slug + "-c.txt', '" +
                    st.slug + "-d.txt')");
        if (!st.set.empty()) world->exec("update repo set " + st.set + " where slug = '" + st.slug + "'");
        for (std::size_t v = 0; v < viewers.size(); ++v) {
            SCOPED_TRACE(viewers[v] ? viewers[v]->username.value : "anonymous");
            auto r = as(viewers[v]).get(repo + "/uploads");
            std::string seen;
            if (r.status == 200) {
                const std::string page = webtest::unescaped(r.body);
                const auto groups = all_matches(page, "data-group=\"([0-9a-f-]{36})\"");
                const auto uploads = all_matches(page, "data-upload=\"([0-9a-f-]{36})\"");
                seen = groups.size() == 1 && uploads.size() == 1 && contains(page, st.slug + "-a.txt") && !contains(page, "Emptied") &&
                               !contains(page, st.slug + "-b.txt")
                           ? listed
                           : "groups " + std::to_string(groups.size()) + ", uploads " + std::to_string(uploads.size());
                // The link to the form follows the right to write, whatever the state.
                EXPECT_EQ(contains(page, repo + "/uploads/new"), viewers[v] == nia || viewers[v] == olga || viewers[v] == boss);
            } else if (r.status == 303) {
                seen = r.header("location").value_or("").starts_with("/signin?next=") ? "signin" : "303";
            } else if (r.status == 404) {
                seen = missing;
            } else {
                seen = webtest::error_detail(r.body);
            }
            EXPECT_EQ(seen, st.seen[v]);
        }
    }
}

// In an archived repository no page offers a new file, nor the attach forms of a section, while a live one
// offers them to its writers: the thread page (the thread's section and the reply form), the new-thread form
// (shown, with its picker), the pull page, its review form and the new-pull form (which an archived repository
// refuses). The upload list keeps its link to the form, which refuses the files
// once they are sent. A section lists its deleted uploads in both states, without their downloads.
TEST_F(WebUploads, NoPageOffersANewFileOrAnAttachmentInAnArchivedRepository) {
    auto team = world->team("stall", {{*olga, models::TeamMemberRole::Owner}, {*mia, models::TeamMemberRole::Member}});
    auto stall = world->repo(*olga, "stall", {.team = team.id, .on_disk = true});
    world->commit(stall, "topic", "topic.txt", "a change\n", "main");
    world->pull(stall, *mia, {.source_ref = "topic"});
    const std::string repo = "/teams/stall/stall";
    ASSERT_EQ(create(mia, repo, {file("stall-a.txt", "a")}).status, 303);
    ASSERT_EQ(create(mia, repo, {file("stall-b.txt", "b")}).status, 303);
    auto mb = as(mia);
    const std::string thread = new_thread(mb, repo, "Stall").header("location").value_or("");
    ASSERT_FALSE(thread.empty());
    for (const std::string name : {"stall-a", "stall-b"}) {
        const std::string upload = one_upload(mia, repo, name);
        ASSERT_EQ(answer(mb.post_form(repo + "/attachments/attach", {{"next", thread},
                                                                     {"csrf_token", token(mb)},
                                                                     {"thread_number", thread.substr(thread.rfind('/') + 1)},
                                                                     {"upload_uuid", upload}})),
                  std::make_pair(303, thread));
    }
    // An attached upload deleted afterwards stays in the section, without its download.
    world->exec("update file_upload set status = 'deleted' where filename = 'stall-b.txt'");

    // What a page offers: a new file in a picker, the section's upload form, the section's attach form.
    auto offers = [&](const std::string& html) {
        std::string out;
        if (contains(html, "name=\"attachment_file\"")) out += "new file;";
        if (contains(html, repo + "/attachments/upload")) out += "upload form;";
        if (contains(html, repo + "/attachments/attach\"")) out += "attach form;";
        return out;
    };
    struct Row {
        std::string path;
        // What the page offers in each state: to the uploader (the thread's and the pull's author), to the
        // team's owner, who may not change another's thread or pull, and to staff.
        std::vector<std::string> live, archived;
        bool htmx = false;  // a fragment the pull page asks for
        int archived_status = 200;
    };
    const std::string all = "upload form;attach form;";
    const std::vector<std::string> picker = {"new file;", "new file;", "new file;"}, none = {"", "", ""};
    const std::vector<Row> rows = {
        {thread, {all, "", all}, none},
        {repo + "/threads/new", picker, none},
        {repo + "/pulls/1", {all, all, all}, none},
        {repo + "/pulls/1/reviews/new", picker, none, true},
        // An archived repository takes no pull: the form answers its refusal, with no picker.
        {repo + "/pulls/create?source_repo=teams%2Fstall%2Fstall&source_ref=topic&target_ref=main", picker, none, false, 403},
    };
    for (const bool archived : {false, true}) {
        if (archived) world->alter_repo(stall, "status = 'archived'");
        const std::vector<const models::User*> viewers = {mia, olga, boss};
        for (std::size_t v = 0; v < viewers.size(); ++v) {
            const auto* who = viewers[v];
            for (const auto& row : rows) {
                SCOPED_TRACE(std::string(archived ? "archived " : "live ") + who->username.value + " " + row.path);
                std::vector<std::pair<std::string, std::string>> headers;
                if (row.htmx) headers.emplace_back("hx-request", "true");
                auto r = as(who).get(row.path, headers);
                ASSERT_EQ(r.status, archived ? row.archived_status : 200) << r.body.substr(0, 300);
                const std::string page = webtest::unescaped(r.body);
                EXPECT_EQ(offers(page), archived ? row.archived[v] : row.live[v]);
                // The attached upload stays listed with its download either way.
                if (row.path == thread) {
                    EXPECT_TRUE(contains(page, "/content/stall%2Da.txt"));
                    EXPECT_TRUE(contains(page, "text-decoration-line-through\">stall-b.txt</span>"));
                    EXPECT_FALSE(contains(page, "/content/stall%2Db.txt"));
                }
            }
            EXPECT_TRUE(contains(webtest::unescaped(as(who).get(repo + "/uploads").body), repo + "/uploads/new")) << who->username.value;
        }
    }
    world->alter_repo(stall, "status = 'active'");
}

}  // namespace
