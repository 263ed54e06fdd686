// voskarn-server as a process: command line, start-up, and the router's answers over real HTTP.
#include "vtest/server_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

namespace {

using vtest::program_path;
using vtest::run_program;

// The four options the parser will not start without. The database URL is well formed but points
// at port 1, so these runs test the command line and start-up, not a database.
const std::vector<std::string> kRequired = {"--base-url", "http://127.0.0.1/", "--database-url", "postgres://127.0.0.1:1/x", "--repos-dir",
                                            "/tmp/r",     "--uploads-dir",     "/tmp/u"};

// Works on a copy, so kRequired stays the same for every test. The extra words go last, which some
// cases need: {"-E"} becomes the final word and has no value after it, and a "--" ends up behind
// the required options instead of in front of them.
std::vector<std::string> with_required(std::vector<std::string> extra) {
    auto a = kRequired;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// Runs the program to its end and hands back status, stdout and stderr, so it suits only runs that
// exit by themselves. Tests that need a server that stays up use vtest::ServerProcess. The cwd
// matters for the dotenv tests, which name their files by relative paths.
vtest::RunResult server(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}, const std::string& cwd = "") {
    return run_program(program_path("voskarn-server"), args, env, cwd);
}

TEST(ServerCommandLine, HelpAndVersion) {
    auto v = server({"--version"});
    EXPECT_EQ(v.status, 0);
    // Compared whole, so the line break at the end counts and nothing else may be printed.
    EXPECT_EQ(v.out, "voskarn-server 0.3.0\n");
    auto h = server({"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("Voskarn server"), std::string::npos);
    EXPECT_NE(h.out.find("--timer-tick-interval"), std::string::npos);
    EXPECT_NE(h.out.find("VOSKARN_SSE_TIMEOUT"), std::string::npos);
    // --help shows the long help texts, -h the short ones.
    EXPECT_NE(h.out.find("Defaults to `{BASE_URL}api/` when not provided."), std::string::npos) << h.out;
    // The full stop tells the two texts apart: the long help ends this sentence with one, the
    // short help checked below does not.
    EXPECT_NE(h.out.find("Database URL.\n"), std::string::npos) << h.out;
    auto s = server({"-h"});
    EXPECT_EQ(s.status, 0);
    EXPECT_NE(s.out.find("Canonical public base URL for the API surface\n"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("Database URL\n"), std::string::npos) << s.out;
    EXPECT_EQ(s.out.find("Defaults to"), std::string::npos) << s.out;
    EXPECT_EQ(server({"-V"}).out, "voskarn-server 0.3.0\n");
    // The help names DATABASE_URL but never shows its value, which may hold a password.
    auto secret = server({"--help"}, {{"DATABASE_URL", "postgres://u:hunter2@h/db"}});
    EXPECT_EQ(secret.out.find("hunter2"), std::string::npos);
}

TEST(ServerCommandLine, MissingRequiredOptionsAreNamed) {
    auto r = server({});
    // Status 2 is the parser's refusal, and one run must name all four options, so the parser may
    // not stop at the first one missing.
    EXPECT_EQ(r.status, 2);
    for (const char* o : {"--base-url", "--database-url", "--repos-dir", "--uploads-dir"}) EXPECT_NE(r.err.find(o), std::string::npos) << o;
}

TEST(ServerCommandLine, RefusedValuesExitWithStatusTwo) {
    // One refusal: args go behind the required options, env goes into the process's environment,
    // and text must turn up on stderr. An empty text is found in any output, so such a case checks
    // the status alone.
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string text;
    };
    const Case cases[] = {
        {{"--listen", "localhost:80"}, {}, "invalid socket address syntax"},
        {{"--listen", "8080"}, {}, "invalid socket address syntax"},
        {{}, {{"LISTEN", "8080"}}, "invalid socket address syntax"},
        {{"--api-base-url", "example.com/x"}, {}, "relative URL without a base"},
        {{"--uploads-max-size", "10 XB"}, {}, "couldn't parse"},
        {{"--sse-timeout", "90"}, {}, "time unit needed, for example 90sec or 90ms"},
        {{"--database-max-connections", "-1"}, {}, "invalid value '-1'"},
        {{"--database-max-connections", "4294967296"}, {}, "number too large"},
        {{"--database-max-connections", "0"}, {}, "invalid value '0'"},
        {{"--timer-tick-interval", "0s"}, {}, "invalid value '0s' for '--timer-tick-interval <TIMER_TICK_INTERVAL>'"},
        {{"--trusted-proxies", "10.0.0.1, proxy.local"}, {}, "invalid IP address: proxy.local"},
        {{}, {{"TRUSTED_PROXIES", "010.0.0.1"}}, "invalid IP address: 010.0.0.1"},
        {{"--no-such-option", "1"}, {}, ""},
        {{"--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2"}, {}, ""},
        {{"-E"}, {}, ""},
    };
    // The required options are all present in each run, so a status of 2 comes from the case's own
    // value and not from something left out.
    for (const auto& c : cases) {
        auto r = server(with_required(c.args), c.env);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args) << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
}

// A directory of its own for one test, removed with all it holds when the object goes out of
// scope. The tests pass its path as the working directory, so the server finds files by their bare
// names.
class TempDir {
public:
    TempDir() {
        // A writable array, since mkdtemp puts the real name over the X's in place. The result
        // points into this local array, so path has to take a copy before the constructor returns.
        char t[] = "/tmp/voskarn-cli.XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    // The stream is a temporary and closes at the end of the statement, so the content is in the
    // file before a server is started on it. A std::string is written by its length, so a zero
    // byte inside it is kept, which the nul.env case relies on.
    void write(const std::string& name, const std::string& content) const { std::ofstream(path + "/" + name) << content; }
    std::string path;
};

TEST(ServerDotenv, PreScanFindsTheFileInEveryForm) {
    TempDir d;
    // The file sets an invalid listen address, so a loaded file shows as status 2 naming that value.
    d.write("a.env", "LISTEN=nonsense:1\n");
    // This file's name begins with the equals sign. It is there for "-E=a.env" below: the short
    // form takes everything after the E as the name, while "--env=a.env" splits at the sign.
    d.write("=a.env", "LISTEN=equals:1\n");
    const std::vector<std::vector<std::string>> forms = {{"-E", "a.env"}, {"-Ea.env"}, {"--env", "a.env"}, {"--env=a.env"}};
    for (const auto& f : forms) {
        // No --listen is passed, so the LISTEN from the file reaches the parser, and its refusal
        // quotes the value.
        auto r = server(with_required(f), {}, d.path);
        EXPECT_NE(r.err.find("'nonsense:1'"), std::string::npos) << testing::PrintToString(f) << r.err;
    }
    // The scan goes past "--": a file that does not parse shows it was read.
    d.write("broken.env", "not an assignment\n");
    // Status 1 is a failed load and status 2 a refusal by the parser, so the 1 shows that the file
    // was read before the parser had its say.
    auto dashdash = server(with_required({"--", "-Ebroken.env"}), {}, d.path);
    EXPECT_EQ(dashdash.status, 1) << dashdash.err;
    auto eq = server(with_required({"-E=a.env"}), {}, d.path);
    EXPECT_NE(eq.err.find("'equals:1'"), std::string::npos) << eq.err;
    // Only the first option counts; the parser then refuses the second -E.
    d.write("b.env", "LISTEN=other:1\n");
    auto two = server(with_required({"-E", "a.env", "-E", "b.env"}), {}, d.path);
    EXPECT_EQ(two.status, 2);
    EXPECT_EQ(two.err.find("other:1"), std::string::npos);
}

TEST(ServerDotenv, EnvironmentWinsAndFirstAssignmentWins) {
    TempDir d;
    // One file for several rules: a byte order mark ahead of a comment, an export prefix, a name
    // assigned twice, and substitution with and without braces. BASE=abc makes SSE abcdef, which
    // the last line passes on. A line that did not parse would end the run before any listen
    // address was refused, so finding 'file:1' also shows that the whole file was accepted.
    d.write("x.env",
            "\xEF\xBB\xBF# comment\nexport LISTEN=file:1\nLISTEN=second:1\nBASE=abc\nSSE=\"${BASE}def\"\nVOSKARN_SSE_TIMEOUT=$SSE\n");
    auto r = server(with_required({"-E", "x.env"}), {}, d.path);
    EXPECT_NE(r.err.find("'file:1'"), std::string::npos) << r.err;
    // Same file, but LISTEN is already in the environment: the file fills in only what is unset.
    auto env_wins = server(with_required({"-E", "x.env"}), {{"LISTEN", "env:1"}}, d.path);
    EXPECT_NE(env_wins.err.find("'env:1'"), std::string::npos) << env_wins.err;
    // A value that is not UTF-8 counts as unset: the file's value replaces it.
    auto not_text = server(with_required({"-E", "x.env"}), {{"LISTEN", "\xff:1"}}, d.path);
    EXPECT_NE(not_text.err.find("'file:1'"), std::string::npos) << not_text.err;
    // SESSION_KEY is read after the load too.
    d.write("key.env", "SESSION_KEY=not-base64\n");
    // The listen address is valid here, so parsing succeeds and the run gets as far as the session
    // key. That is why the status is 101 and not 2.
    auto key = server(with_required({"-E", "key.env", "--listen", "127.0.0.1:0"}), {}, d.path);
    EXPECT_EQ(key.status, 101) << key.err;
    EXPECT_NE(key.err.find("SESSION_KEY must be valid base64"), std::string::npos) << key.err;
    // Substitution from an earlier line feeds a later option.
    d.write("y.env", "BASE=zz\nVOSKARN_SSE_TIMEOUT=\"1${BASE}\"\n");
    // "1${BASE}" becomes "1zz", read as the number 1 with the unit zz, and the error names that
    // unit.
    auto sub = server(with_required({"-E", "y.env"}), {}, d.path);
    EXPECT_NE(sub.err.find("unknown time unit zz"), std::string::npos) << sub.err;
}

TEST(ServerDotenv, LoadFailuresExitWithStatusOne) {
    TempDir d;
    d.write("bad.env", "GOOD=1\nthis is not an assignment\n");
    auto bad = server(with_required({"-E", "bad.env"}), {}, d.path);
    EXPECT_EQ(bad.status, 1);
    // Index 5 counts from zero within the bad line: "this " fills 0 to 4, and 5 is the first
    // letter of "is", where an equals sign was due. The good line before it does not shift the
    // count.
    EXPECT_EQ(bad.err, "Error parsing line: 'this is not an assignment', error at line index: 5\n");
    // Even --help fails when the named file is missing, because the load comes before the parser.
    // Hence the empty stdout.
    auto missing = server({"--help", "-E", "missing.env"}, {}, d.path);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("No such file or directory (os error 2): No such file or directory (os error 2)"), std::string::npos);
    auto empty = server(with_required({"--env="}), {}, d.path);
    EXPECT_EQ(empty.status, 1);
    // A directory opens but cannot be read: a failure, never an empty file.
    std::filesystem::create_directory(d.path + "/dir.env");
    auto dir = server(with_required({"-E", "dir.env"}), {}, d.path);
    EXPECT_EQ(dir.status, 1);
    EXPECT_EQ(dir.err, "Is a directory (os error 21): Is a directory (os error 21)\n");
    // The length is given because a plain literal would end at the zero byte and leave "A=x", a
    // valid assignment. The six bytes are A, =, x, zero, y and the line break.
    d.write("nul.env", std::string("A=x\0y\n", 6));
    auto nul = server(with_required({"-E", "nul.env"}), {}, d.path);
    EXPECT_EQ(nul.status, 1) << nul.err;
    // --env takes the next word whatever it looks like, so "--listen" is the file name here, and
    // no such file exists in the directory.
    auto named_listen = server(with_required({"--env", "--listen", "127.0.0.1:1"}), {}, d.path);
    EXPECT_EQ(named_listen.status, 1);
    // Without -E a .env in the working directory is not read.
    d.write(".env", "LISTEN=nonsense:1\n");
    auto none = server({"--version"}, {}, d.path);
    EXPECT_EQ(none.status, 0);
}

TEST(ServerStartup, SessionKeyFaultsAbortWithStatus101) {
    const std::string key = vtest::new_session_key();
    // An empty optional leaves SESSION_KEY out of the environment, which is a different case from
    // setting it to a wrong value.
    struct Case {
        std::optional<std::string> key;
        std::string text;
    };
    // 64 bytes make 88 base64 characters, the last two of them padding, so the first 86 are the
    // key without it. 84 characters without padding are 84 / 4 * 3 = 63 bytes: valid base64, one
    // byte short, and so a different message. White space before or after the key is refused, not
    // trimmed.
    const Case cases[] = {
        {std::nullopt, "SESSION_KEY must be set to a base64-encoded 64-byte key"},
        {key.substr(0, 86), "SESSION_KEY must be valid base64"},  // padding left off
        {key + "\n", "SESSION_KEY must be valid base64"},         // trailing line break
        {" " + key, "SESSION_KEY must be valid base64"},
        {std::string(84, 'A'), "SESSION_KEY is too short"},  // 63 bytes
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> env;
        if (c.key) env["SESSION_KEY"] = *c.key;
        auto r = server(with_required({"--listen", "127.0.0.1:0"}), env);
        EXPECT_EQ(r.status, 101) << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        // The key is checked before the server announces its address, so nobody waiting for that
        // line is told of a server that then aborts.
        EXPECT_EQ(r.out.find("Listening on"), std::string::npos);
    }
}

TEST(ServerStartup, UnparsableDatabaseUrlAndBusyPortExitWithStatusOne) {
    // Written out in full because with_required would leave its own --database-url in front of the
    // bad one. The session key is valid, so the failure can only be reported as status 1, not 101.
    auto bad = server({"--base-url", "http://127.0.0.1/", "--database-url", "postgres://[bad", "--repos-dir", "/tmp/r", "--uploads-dir",
                       "/tmp/u", "--listen", "127.0.0.1:0"},
                      {{"SESSION_KEY", vtest::new_session_key()}});
    EXPECT_EQ(bad.status, 1) << bad.err;
    // The top-level message alone: one line, nothing listening.
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
    EXPECT_EQ(bad.out.find("Listening on"), std::string::npos);
    // Holds its port until the test ends, so the second server, told to use the same one, cannot
    // bind it.
    vtest::ServerProcess first;
    auto busy =
        server(with_required({"--listen", "127.0.0.1:" + std::to_string(first.port())}), {{"SESSION_KEY", vtest::new_session_key()}});
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("in use"), std::string::npos) << busy.err;
}

TEST(ServerStartup, SchedulersStartAndLogTheirFailedTicks) {
    // No database answers on port 1: the first tick of each scheduler fails at once and says so.
    vtest::ServerProcess::Options opts;
    opts.database_url = "postgresql://postgres@127.0.0.1:1/none";
    opts.tag = "ticks";
    vtest::ServerProcess srv(opts);
    // A bound for a server that never logs, not a waiting time: the loop ends as soon as both
    // messages are there. The last output read is kept and is what the patterns below are tried
    // on.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::string out;
    while (std::chrono::steady_clock::now() < deadline) {
        out = srv.output();
        if (out.find("timer scheduler tick failed") != std::string::npos && out.find("lock scheduler tick failed") != std::string::npos)
            break;
    }
    // Each line names the module of the scheduler that failed, and the file and line of the statement.
    static const std::regex timer_line(
        R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN voskarn::ops::[a-z_:]+: src/ops/[a-z_/]+\.cpp:\d+: timer scheduler tick failed )");
    // Stricter than the timer's pattern, which allows any module and file under ops: here both are
    // fixed. The (^|\n) in front ties the timestamp to the start of a line.
    static const std::regex lock_line(
        R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN voskarn::ops::lock_scheduler: src/ops/lock_scheduler\.cpp:\d+: lock scheduler tick failed error=)");
    EXPECT_TRUE(std::regex_search(out, timer_line)) << out;
    EXPECT_TRUE(std::regex_search(out, lock_line)) << out;
}

TEST(ServerStartup, TheRequestTraceKeepsNoInviteAddress) {
    // Whoever holds an invite's address may sign up with it: the trace names the route and no more.
    vtest::ServerProcess::Options opts;
    // Warnings from everywhere, and debug only from the module that traces requests, so the lines
    // looked for below are written at all.
    opts.env["VOSKARN_LOG"] = "warn,voskarn::http::server=debug";
    opts.tag = "trace";
    vtest::ServerProcess srv(opts);
    const std::string invite = "0b6f1f0e-8c1e-4c55-9d3a-5f0e2f7d9a41";
    srv.get("/signup/invite/" + invite);
    // Sent after the invite's request has been answered, as a marker: once its own answered line
    // is in the output, the lines of the request before it are expected there too, and looking for
    // the invite's address is no longer too early.
    srv.get("/healthz");
    std::string out;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
         std::chrono::steady_clock::now() < deadline && out.find("answered method=GET path=/healthz ") == std::string::npos;)
        out = srv.output();
    // The space after the star matters: the path ends there, with nothing of the address behind
    // it.
    EXPECT_NE(out.find("request method=GET path=/signup/invite/* "), std::string::npos) << out;
    EXPECT_NE(out.find("answered method=GET path=/signup/invite/* "), std::string::npos) << out;
    EXPECT_EQ(out.find(invite), std::string::npos) << out;
}

// One server for all tests of this fixture, started before the first and ended after the last,
// which spares a process start for each. The tests share its state, so none may depend on another
// having run. The pointer is static because the suite's set-up and tear-down run without a fixture
// object.
class ServerHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { srv = new vtest::ServerProcess(); }
    static void TearDownTestSuite() { delete srv; }
    static vtest::ServerProcess* srv;
};
vtest::ServerProcess* ServerHttp::srv = nullptr;

TEST_F(ServerHttp, ListensOnTheAssignedPort) { EXPECT_GT(srv->port(), 0); }

TEST_F(ServerHttp, UnknownPathIsTheWebFacesNotFoundPage) {
    auto r = srv->get("/no/such/page/at/all");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("content-type").value_or(""), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<h1 class=\"h3\" id=\"error-title\">Not Found</h1>"), std::string::npos) << r.body;
}

TEST_F(ServerHttp, ApiEntryPointsRedirectToTheDocs) {
    for (const char* p : {"/api", "/api/", "/api/v1", "/api/v1/"}) {
        auto r = srv->get(p);
        EXPECT_EQ(r.status, 303) << p;
        EXPECT_EQ(r.header("location").value_or(""), "/docs/api") << p;
    }
    // Below the API an unknown path gets a JSON error, not the HTML page that the rest of the site
    // answers with.
    auto nf = srv->get("/api/v1/no-such-resource");
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.body, R"({"error":"not_found","detail":"Not found."})");
    EXPECT_EQ(nf.header("content-type").value_or(""), "application/json");
}

TEST_F(ServerHttp, WrongMethodAnswers405WithAllow) {
    struct Case {
        std::string method, target, allow;
    };
    // Allow is compared as a whole string, so the order and the commas without spaces count. Where
    // GET is allowed, HEAD is listed with it. The first two rows are a pair: upload-pack takes
    // only POST, info/refs only reading.
    const Case cases[] = {
        {"GET", "/owner1/project/git-upload-pack", "POST"},
        {"POST", "/owner1/project/info/refs", "GET,HEAD"},
        {"PUT", "/api/v1/mcp", "GET,HEAD,POST"},
        {"DELETE", "/api/v1", "GET,HEAD"},
        {"GET", "/alice/ping", "POST"},
    };
    for (const auto& c : cases) {
        auto r = srv->request({c.method, c.target, {}, ""});
        EXPECT_EQ(r.status, 405) << c.method << " " << c.target;
        EXPECT_EQ(r.header("allow").value_or(""), c.allow) << c.target;
    }
}

// The static files' own root answers as any missing file there does: an empty 404, outside the site's layout.
TEST_F(ServerHttp, TheStaticRootIsAnEmpty404) {
    for (const char* target : {"/static", "/static/", "/static/no-such.css"}) {
        auto r = srv->get(target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, "") << target;
        // header() gives an optional, so this asks that the header is absent, not merely empty.
        EXPECT_FALSE(r.header("content-type")) << target;
    }
}

TEST_F(ServerHttp, HeadIsAnsweredByGetWithoutBody) {
    auto get = srv->get("/api/v1/no-such-resource");
    auto head = srv->request({"HEAD", "/api/v1", {}, ""});
    // The same 303 that GET gives for this path, so HEAD goes through the GET route and loses only
    // the body.
    EXPECT_EQ(head.status, 303);
    EXPECT_EQ(head.body, "");
    auto head_mcp = srv->request({"HEAD", "/api/v1/mcp", {}, ""});
    // Only a refusal of the method is ruled out. What the route answers otherwise is left open.
    EXPECT_NE(head_mcp.status, 405);
    EXPECT_EQ(head_mcp.body, "");
}

TEST_F(ServerHttp, OversizedBodyIs413AndGitRoutesHaveNoLimit) {
    // Page routes that take no uploads read at most 1 MiB (the sign-in form, which asks for no account; a page
    // that does sends a visitor to sign in first, whatever the body).
    std::string big(1024 * 1024 + 1, 'x');
    const std::vector<std::pair<std::string, std::string>> form{{"content-type", "application/x-www-form-urlencoded"}};
    EXPECT_EQ(srv->request({"POST", "/signin", form, big}).status, 413);
    std::string fits(1024 * 1024, 'x');
    EXPECT_NE(srv->request({"POST", "/signin", form, fits}).status, 413);
    // The same body that gave 413 above gives 401 here: the question of who is asking comes before
    // the size of the body.
    EXPECT_EQ(srv->request({"POST", "/profile", form, big}).status, 401);
    // The REST face finds its route first (its handlers refuse a body over the limit when they ask for it): a
    // path it does not have is not found, whatever the body.
    auto r = srv->request({"POST", "/api/v1/anything", {{"content-type", "application/json"}}, big});
    EXPECT_EQ(r.status, 404);
    auto ok = srv->request({"POST", "/api/v1/anything", {{"content-type", "application/json"}}, fits});
    EXPECT_EQ(ok.status, 404);
    // Git bodies pass no router limit: the (not yet built) Git face answers, not the limit.
    auto git = srv->request({"POST", "/owner1/project/git-upload-pack", {}, big});
    EXPECT_NE(git.status, 413);
}

TEST_F(ServerHttp, GitRoutesCarryNoSessionCookie) {
    // The bad cookie is sent on purpose. On other routes it makes the server send a clearing
    // cookie, as the next test shows, so no Set-Cookie here means that the session is left alone
    // on Git routes.
    auto r = srv->get("/owner1/project.git/info/refs?service=git-upload-pack", {{"cookie", "session=garbage"}});
    EXPECT_TRUE(r.headers_named("set-cookie").empty());
}

TEST_F(ServerHttp, TamperedSessionCookieIsReadAsSignedOutAndCleared) {
    auto r = srv->get("/api/v1/no-such-resource", {{"cookie", "session=dGFtcGVyZWQgY29va2llIHZhbHVlIHRoYXQgaXMgbG9uZw=="}});
    EXPECT_EQ(r.status, 404);
    auto cookies = r.headers_named("set-cookie");
    // An ASSERT, since the lines below index the first cookie.
    ASSERT_EQ(cookies.size(), 1u);
    // rfind from position 0 matches only at the start, so the cookie's value must be empty.
    // Together with Max-Age=0 this makes the browser drop it.
    EXPECT_EQ(cookies[0].rfind("session=;", 0), 0u) << cookies[0];
    EXPECT_NE(cookies[0].find("Max-Age=0"), std::string::npos);
    EXPECT_EQ(cookies[0].find("Secure"), std::string::npos) << cookies[0];
}

TEST(ServerHttps, BothCookiesAreSecureUnderAnHttpsBaseUrl) {
    vtest::ServerProcess::Options opts;
    // Secure follows the configured base URL. The same tampered cookie on the fixture's server
    // above is cleared without the attribute.
    opts.base_url = "https://forge.example/";
    opts.tag = "https";
    vtest::ServerProcess srv(opts);
    auto session = srv.get("/api/v1/no-such-resource", {{"cookie", "session=dGFtcGVyZWQgY29va2llIHZhbHVlIHRoYXQgaXMgbG9uZw=="}});
    auto cleared = session.headers_named("set-cookie");
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_NE(cleared[0].find("; Secure"), std::string::npos) << cleared[0];
    // A page with a form issues the CSRF token cookie to a browser that has none.
    auto page = srv.get("/signin");
    auto csrf = page.headers_named("set-cookie");
    // Exactly one: this request carried no session cookie, so there is none to clear and only the
    // token is set.
    ASSERT_EQ(csrf.size(), 1u) << page.status;
    EXPECT_EQ(csrf[0].rfind("Csrf_Token=", 0), 0u) << csrf[0];
    EXPECT_NE(csrf[0].find("; Secure"), std::string::npos) << csrf[0];
}

}  // namespace
