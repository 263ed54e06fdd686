// The server over a templates directory of its own: a broken template, or no directory at all, stops no start;
// the pages that draw what is missing answer 500 and the others serve. A guide sees the documentation frame's keys
// and nothing of its handler's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vtest/server_process.hpp"

namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct TemplatesCopy {
    fs::path dir;
    TemplatesCopy() {
        char tmpl[] = "/tmp/voskarn-templates.XXXXXX";
        dir = mkdtemp(tmpl);
        fs::copy(fs::path(VOSKARN_SOURCE_DIR) / "templates", dir / "templates", fs::copy_options::recursive);
    }
    ~TemplatesCopy() { fs::remove_all(dir); }
    void write(const std::string& name, const std::string& text) const { std::ofstream(dir / "templates" / name) << text; }
};

TEST(WebTemplatesDir, ABrokenTemplateFailsItsOwnPageAlone) {
    TemplatesCopy copy;
    copy.write("docs/theme.html", "{% if %}");
    copy.write("docs/guides/locks.html",
               "{% if api_url is defined %}api_url {{ api_url }}{% else %}frame keys only{% endif %} for {{ docs_active }}");
    vtest::ServerProcess srv(
        vtest::ServerProcess::Options{.extra_args = {"--templates-dir", (copy.dir / "templates").string()}, .tag = "brokentpl"});
    EXPECT_TRUE(contains(srv.output(), "template docs/theme.html does not compile")) << srv.output();
    EXPECT_EQ(srv.get("/docs/theme").status, 500);
    for (const char* page : {"/docs", "/docs/guides", "/docs/guides/repositories-and-teams", "/signin"})
        EXPECT_EQ(srv.get(page).status, 200) << page;
    auto guide = srv.get("/docs/guides/locks");
    EXPECT_EQ(guide.status, 200);
    EXPECT_TRUE(contains(guide.body, "frame keys only for guides-locks")) << guide.body;
    EXPECT_FALSE(contains(guide.body, "api_url")) << guide.body;
}

TEST(WebTemplatesDir, NoTemplatesDirectoryStopsNoStart) {
    vtest::ServerProcess srv(
        vtest::ServerProcess::Options{.extra_args = {"--templates-dir", "/nonexistent/voskarn-templates"}, .tag = "notpl"});
    EXPECT_TRUE(contains(srv.output(), "could not list templates (/nonexistent/voskarn-templates")) << srv.output();
    EXPECT_EQ(srv.get("/healthz").status, 200);
    // The pages have nothing to draw; the error page is drawn from the data directory's own templates.
    auto page = srv.get("/signin");
    EXPECT_EQ(page.status, 500);
    EXPECT_TRUE(contains(page.body, "Server Error")) << page.body;
    EXPECT_EQ(srv.get("/api/v1/openapi.json").status, 200);
}

}  // namespace
