// The static-file service: files of its directory only, whatever the path spells.
#include "runtime/runtime.hpp"
#include "http/static_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class StaticFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/voskarn-static.XXXXXX";
        root = mkdtemp(t);
        fs::create_directories(root / "static" / "css");
        fs::create_directories(root / "static" / "dir");
        std::ofstream(root / "static" / "css" / "site.css") << "body{}";
        std::ofstream(root / "static" / "app.JS") << "let x;";
        std::ofstream(root / "secret.txt") << "secret";
        fs::create_symlink(root / "secret.txt", root / "static" / "out.txt");
        fs::create_symlink(root / "static" / "css" / "site.css", root / "static" / "in.css");
        fs::create_directory_symlink(root, root / "static" / "up");
        fs::create_directories(root / "static" / "guide");
        std::ofstream(root / "static" / "guide" / "index.html") << "<h1>guide</h1>";
        fs::create_directories(root / "static" / "leak");
        fs::create_symlink(root / "secret.txt", root / "static" / "leak" / "index.html");
    }
    void TearDown() override { fs::remove_all(root); }

    http::Response get(const std::string& target) {
        runtime::Runtime rt(1, 1);  // not kept: see router_test.cpp
        http::Router r = http::static_files("/static", root / "static");
        http::Request req(http::Method::Get, "GET", target, {});
        return rt.block_on(r.handle(req));
    }

    fs::path root;
};

TEST_F(StaticFiles, ServesInsideAndRefusesEveryWayOut) {
    struct Case {
        std::string target;
        int status;
        std::string type, body;
    };
    const Case cases[] = {
        {"/static/css/site.css", 200, "text/css", "body{}"},
        {"/static/app.JS", 200, "text/javascript", "let x;"},
        {"/static/in.css", 200, "text/css", "body{}"},  // a link that stays inside
        {"/static/../secret.txt", 404, "", ""},
        {"/static/%2e%2e/secret.txt", 404, "", ""},
        {"/static/css/%2E%2E/%2E%2E/secret.txt", 404, "", ""},
        {"/static/css/..%2f..%2fsecret.txt", 404, "", ""},
        {"/static/..%5csecret.txt", 404, "", ""},
        {"/static/%2fetc/passwd", 404, "", ""},
        {"/static//etc/passwd", 404, "", ""},
        {"/static/css/site.css%00.png", 400, "", ""},  // text with NUL is bad input before any lookup
        {"/static/out.txt", 404, "", ""},              // a link that points outside
        {"/static/up/secret.txt", 404, "", ""},        // a directory link that points outside
        {"/static/dir", 404, "", ""},                  // a folder without an index page is no listing
        {"/static/dir/", 404, "", ""},
        {"/static/guide", 200, "text/html", "<h1>guide</h1>"},  // a folder answers its index page
        {"/static/guide/", 200, "text/html", "<h1>guide</h1>"},
        {"/static/guide//", 404, "", ""},
        {"/static/css/..%2fguide", 404, "", ""},
        {"/static/leak", 404, "", ""},  // an index page that points outside
        {"/static/up", 404, "", ""},    // a folder outside, through a link
        {"/static/up/", 404, "", ""},
        {"/static", 404, "", ""},  // the root has no index page here
        {"/static/", 404, "", ""},
        {"/static/./css/site.css", 404, "", ""},
        {"/static/missing.css", 404, "", ""},
    };
    for (const auto& c : cases) {
        auto res = get(c.target);
        EXPECT_EQ(res.status, c.status) << c.target;
        if (c.status != 200) {
            EXPECT_EQ(res.body.find("secret"), std::string::npos) << c.target;
            continue;
        }
        EXPECT_EQ(std::string(res.headers.get("content-type").value_or("")), c.type) << c.target;
        EXPECT_EQ(res.body, c.body) << c.target;
    }
}

// The prefix alone, with or without its "/", is the root folder: its index page when it has one.
TEST_F(StaticFiles, TheRootFolderAnswersItsIndexPage) {
    std::ofstream(root / "static" / "index.html") << "<p>home</p>";
    for (const char* target : {"/static", "/static/"}) {
        auto res = get(target);
        EXPECT_EQ(res.status, 200) << target;
        EXPECT_EQ(std::string(res.headers.get("content-type").value_or("")), "text/html") << target;
        EXPECT_EQ(res.body, "<p>home</p>") << target;
    }
}

}  // namespace
