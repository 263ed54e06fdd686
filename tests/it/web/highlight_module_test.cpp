// The highlighting module as the server finds it: beside the program's own file. A copy of the server in a
// directory of its own refuses to start without the module there, and with a file there that is no module it
// serves code pages unhighlighted and says why once in its log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"
#include "../shared/web_support.hpp"

namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
    return n;
}

// The server's program file alone in a fresh directory (a hard link when the file system allows one).
struct LoneServer {
    fs::path dir;
    fs::path program;
    LoneServer() {
        char tmpl[] = "/tmp/voskarn-lone.XXXXXX";
        dir = mkdtemp(tmpl);
        program = dir / "voskarn-server";
        std::error_code ec;
        fs::create_hard_link(vtest::program_path("voskarn-server"), program, ec);
        if (ec) fs::copy_file(vtest::program_path("voskarn-server"), program);
    }
    ~LoneServer() { fs::remove_all(dir); }
};

TEST(HighlightModule, ServerWithoutItRefusesToStartAndWithABrokenOneShowsCodePlain) {
    LoneServer lone;
    const std::string module = (lone.dir / "voskarn-highlight.so").string();
    {
        auto run = vtest::run_program(
            lone.program.string(),
            {"--listen", "127.0.0.1:0", "--base-url", "http://127.0.0.1/", "--database-url", "postgresql://postgres@127.0.0.1:1/none",
             "--repos-dir", lone.dir.string(), "--uploads-dir", lone.dir.string()},
            {{"SESSION_KEY", vtest::new_session_key()}});
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(contains(run.err, "the highlighting module " + module + " cannot be read: No such file or directory")) << run.err;
        EXPECT_FALSE(contains(run.out, "Listening"));
    }

    std::ofstream(module) << "not a shared object\n";
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.tag = "lone", .program = lone.program.string()});
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    world.state().repos_dir = srv.repos_dir();
    auto ann = world.user("ann");
    auto tools = world.repo(ann, "tools", {.name = "Tools"});
    vtest::git_cli::sh("bash " + vtest::git_cli::quote(std::string(VOSKARN_TESTS_IT_DIR) + "/fixtures/web_repo.sh") + " " +
                       vtest::git_cli::quote(world.repo_dir(tools)));
    webtest::Browser b(srv);
    for (const std::string path : {"src/main.c", "src/lib/util.py"}) {
        SCOPED_TRACE(path);
        auto r = b.get("/ann/tools/files?path=" + path);
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(contains(r.body, "id=\"L1\"")) << r.body.substr(0, 600);
        EXPECT_FALSE(contains(r.body, "data-language"));
        EXPECT_FALSE(contains(r.body, "voskarn-syntax"));
    }
    // The C file's string, escaped as any text is.
    EXPECT_TRUE(contains(b.get("/ann/tools/files?path=src/main.c").body, "\"a &lt; b &amp; c"));
    EXPECT_EQ(count(srv.output(), "syntax highlighting is off: cannot load " + module), 1u) << srv.output();
}

}  // namespace
