// Pushing over smart HTTP with the real git client against the running server, and what a push leaves
// behind: refs, objects, events, hidden pull heads, review approvals and indirectly merged pulls.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <iterator>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <thread>

#include "runtime/server_marks.hpp"
#include "db/user.hpp"
#include "limited_server_fixture.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_log.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"
#include "vtest/world.hpp"

using namespace vtest::git_cli;
using vtest::TempDir;
namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

constexpr const char* kAliceToken = "vskt_alice_push_token";
constexpr const char* kBobToken = "vskt_bob_push_token";
constexpr const char* kCarolToken = "vskt_carol_push_token";
constexpr const char* kDaveToken = "vskt_dave_push_token";
constexpr const char* kErinToken = "vskt_erin_push_token";

std::string psql(const std::string& url, const std::string& sql) {
    auto out = sh("psql -qAt " + quote(url) + " -c " + quote(sql));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

struct Users {
    std::string alice, bob, carol, dave, erin, team;  // erin is staff and in no team
};

class GitPush : public ::testing::Test {
protected:
    struct Repo {
        std::string id, uuid, dir, path;  // path: the URL path, /alice/<slug> or /teams/core/<slug>
    };

    static inline vtest::ServerProcess* server = nullptr;
    static inline Users* users = nullptr;
    static inline int repo_counter = 0;
    static inline TempDir* spool_dir = nullptr;
    TempDir tmp;

    static void SetUpTestSuite() {
        if (vtest::cluster_url().empty()) return;
        vtest::ServerProcess::Options opts;
        opts.tag = "git_push";
        // A temporary directory of the suite's own, so the spool files of this server alone are counted.
        spool_dir = new TempDir();
        opts.env["TMPDIR"] = spool_dir->path();
        server = new vtest::ServerProcess(opts);
        users = new Users();
        const auto& db = server->database_url();
        vtest::World world(vtest::WorldOptions{.database_url = db});
        auto add_user = [&](const std::string& name, const char* token, bool staff = false) {
            std::string id = std::to_string(world.user(name, {.staff = staff, .email = name + "@example.org"}).id.value);
            psql(db, "insert into api_token (token, name, user_id) values (encode(sha256(convert_to('" + std::string(token) +
                         "', 'UTF8')), 'hex'), 'git', " + id + ")");
            return id;
        };
        users->alice = add_user("alice", kAliceToken);
        users->bob = add_user("bob", kBobToken);
        users->carol = add_user("carol", kCarolToken);
        users->dave = add_user("dave", kDaveToken);
        users->erin = add_user("erin", kErinToken, true);
        users->team = psql(db, "insert into team (name, slug) values ('Core', 'core') returning id");
        psql(db, "insert into team_member (team_id, user_id, role) values (" + users->team + ", " + users->carol + ", 'member'), (" +
                     users->team + ", " + users->dave + ", 'owner')");
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        delete users;
        users = nullptr;
        delete spool_dir;
        spool_dir = nullptr;
    }
    void SetUp() override {
        VTEST_REQUIRE_PG();
        ASSERT_TRUE(server && users) << "the suite's server did not start";
    }

    // No push body's file is left: push bodies spool beside the repositories, and nothing of this server's
    // should land in its temporary directory either.
    static bool no_spool_files() { return !spooling_a_body() && fs::is_empty(spool_dir->path()); }

    // Whether a push body's file is in the spool, in the server's own folder there.
    static bool spooling_a_body() {
        std::error_code ec;
        const fs::path spool = runtime::server_marks::marks_dir(server->repos_dir());
        for (fs::recursive_directory_iterator it(spool, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->path().filename().string().starts_with("voskarn-receive-pack-")) return true;
        return false;
    }

    static std::string db() { return server->database_url(); }

public:
    static std::string db_url() { return server->database_url(); }

protected:
    static std::string sql(const std::string& q) { return psql(db(), q); }

    // A repository row with an empty bare directory; a team repository when `team` is set.
    Repo make_repo(bool team = false) {
        std::string slug = "proj" + std::to_string(++repo_counter);
        std::string row = sql("insert into repo (created_by_id, name, slug, team_id) values (" + users->alice + ", '" + slug + "', '" +
                              slug + "', " + (team ? users->team : "null") + ") returning id || ' ' || uuid");
        Repo r;
        r.id = row.substr(0, row.find(' '));
        r.uuid = row.substr(row.find(' ') + 1);
        r.dir = server->repos_dir() + "/" + r.uuid.substr(0, 3) + "/" + r.uuid;
        r.path = team ? "/teams/core/" + slug : "/alice/" + slug;
        fs::create_directories(fs::path(r.dir).parent_path());
        sh("git init -q --bare -b main " + quote(r.dir));
        return r;
    }

    static std::string url(const Repo& r, const std::string& user, const char* token) {
        return "http://" + user + ":" + token + "@127.0.0.1:" + std::to_string(server->port()) + r.path + ".git";
    }

    // A work tree with one commit on main whose origin is the repository, pushed as `user`.
    std::string work(const Repo& r, const std::string& name, const std::string& user = "alice", const char* token = kAliceToken) {
        std::string w = tmp / name;
        sh("git init -q -b main " + quote(w));
        sh("git -C " + quote(w) + " remote add origin " + quote(url(r, user, token)));
        return w;
    }
    static std::string commit(const std::string& w, const std::string& what) {
        sh("echo " + quote(what) + " > " + quote(w + "/" + what + ".txt") + " && git -C " + quote(w) + " add -A && git -C " + quote(w) +
           " commit -q -m " + quote(what));
        return rev(w, "HEAD");
    }
    static ShResult git_in(const std::string& w, const std::string& args) { return run("git -C " + quote(w) + " " + args); }

    static std::string server_ref(const Repo& r, const std::string& name) {
        auto res = run("git -C " + quote(r.dir) + " rev-parse -q --verify " + quote(name), false);
        return res.status == 0 ? trimmed(res.out) : "";
    }
    static void expect_sound(const Repo& r) {
        sh("git -C " + quote(r.dir) + " fsck --strict --no-dangling");
        EXPECT_FALSE(fs::exists(r.dir + "/objects/info/alternates"));
        if (fs::exists(r.dir + "/objects/quarantine")) { EXPECT_TRUE(fs::is_empty(r.dir + "/objects/quarantine")); }
    }
    // "<kind> <ref_name>" of the repository's events, oldest first.
    static std::string events_of(const Repo& r) {
        return sql(
            "select string_agg(kind || ' ' || coalesce(summary->>'ref_name', summary->>'pull_number'), ',' order by id) from event "
            "where scopes && array['repo:" +
            r.id + "']");
    }

    // The live event stream of alice's own events, open and listening.
    static std::unique_ptr<vtest::OpenStream> alices_stream() {
        auto stream = std::make_unique<vtest::OpenStream>(
            server->port(),
            vtest::HttpRequest{.target = "/api/v1/tail-events?scope=self", .headers = {{"authorization", "Bearer "s + kAliceToken}}});
        EXPECT_TRUE(stream->wait_for(": ok\n\n")) << stream->current().body;
        return stream;
    }
    // Waits for each text in turn, each after the one before, on the stream.
    static void expect_in_order(vtest::OpenStream& stream, const std::vector<std::string>& texts) {
        size_t at = 0;
        for (const auto& t : texts) {
            ASSERT_TRUE(stream.wait_for(t, at)) << "missing " << t << " in\n" << stream.current().body;
            at = stream.current().body.find(t, at) + t.size();
        }
    }

    static vtest::HttpResponse post(const Repo& r, const std::string& body, std::vector<std::pair<std::string, std::string>> headers,
                                    bool auth = true) {
        vtest::HttpRequest req;
        req.quiet = vtest::kProcessPatience;
        req.method = "POST";
        req.target = r.path + "/git-receive-pack";
        req.headers = std::move(headers);
        if (auth) req.headers.emplace_back("authorization", std::string("Bearer ") + kAliceToken);
        req.body = body;
        return server->request(req);
    }
};

std::string pkt(const std::string& s) {
    char head[5];
    std::snprintf(head, sizeof head, "%04zx", s.size() + 4);
    return head + s;
}

const std::string Z(40, '0');

TEST_F(GitPush, BranchesTagsForcedUpdatesAndDeletionsWithTheirEvents) {
    Repo r = make_repo();
    auto stream = alices_stream();
    std::string w = work(r, "w");
    std::string c1 = commit(w, "one");
    auto pushed = git_in(w, "push -q origin main");
    ASSERT_EQ(pushed.status, 0) << pushed.out;
    std::string c2 = commit(w, "two");
    ASSERT_EQ(git_in(w, "push -q origin main main:refs/heads/topic").status, 0);
    ASSERT_EQ(git_in(w, "tag -a v1 -m release && git -C " + quote(w) + " tag light HEAD~1").status, 0);
    ASSERT_EQ(git_in(w, "push -q origin v1 light").status, 0);
    // A forced update of topic to an unrelated history, and deletions of a branch and a tag.
    ASSERT_EQ(git_in(w, "checkout -q --orphan lone").status, 0);
    std::string lone = commit(w, "lone");
    auto forced = git_in(w, "push -q --force origin lone:topic");
    ASSERT_EQ(forced.status, 0) << forced.out;
    EXPECT_EQ(server_ref(r, "refs/heads/topic"), lone);
    ASSERT_EQ(git_in(w, "push -q origin :topic :light").status, 0);

    EXPECT_EQ(server_ref(r, "refs/heads/main"), c2);
    EXPECT_EQ(server_ref(r, "refs/heads/topic"), "");
    EXPECT_EQ(server_ref(r, "refs/tags/light"), "");
    EXPECT_EQ(server_ref(r, "refs/tags/v1^{commit}"), c2);
    expect_sound(r);
    EXPECT_EQ(events_of(r),
              "repo-branch-created refs/heads/main,repo-branch-pushed refs/heads/main,repo-branch-created refs/heads/topic,"
              "repo-tag-created refs/tags/v1,repo-tag-created refs/tags/light,repo-branch-force-pushed refs/heads/topic,"
              "repo-branch-deleted refs/heads/topic,repo-tag-deleted refs/tags/light");
    // Summary of a personal repository's event, scopes without a team.
    EXPECT_EQ(sql("select summary::text || ' ' || array_to_string(scopes, ',') from event where kind = 'repo-branch-pushed' and "
                  "scopes && array['repo:" +
                  r.id + "']"),
              "{\"new_oid\": \"" + c2 + "\", \"old_oid\": \"" + c1 + "\", \"ref_name\": \"refs/heads/main\", \"repo_slug\": \"" +
                  r.path.substr(7) + "\", \"team_slug\": null, \"actor_username\": \"alice\", \"owner_username\": \"alice\"} repo:" + r.id +
                  ",user:" + users->alice);
    // Published as well as stored, in the same order.
    std::vector<std::string> published;
    for (const char* kind : {"repo-branch-created", "repo-branch-pushed", "repo-branch-created", "repo-tag-created", "repo-tag-created",
                             "repo-branch-force-pushed", "repo-branch-deleted", "repo-tag-deleted"})
        published.push_back("event: "s + kind + "\n");
    expect_in_order(*stream, published);
}

TEST_F(GitPush, RefusalsReachTheClient) {
    Repo r = make_repo();
    std::string w = work(r, "w");
    commit(w, "one");
    ASSERT_EQ(git_in(w, "push -q origin main").status, 0);
    std::string before = server_ref(r, "refs/heads/main");

    auto del = git_in(w, "push origin :main");
    EXPECT_NE(del.status, 0);
    EXPECT_NE(del.out.find("deleting default branch is not allowed"), std::string::npos) << del.out;

    // Atomic: one refused command keeps the other from being applied.
    commit(w, "two");
    auto atomic = git_in(w, "push --atomic origin main:refs/heads/fresh :main");
    EXPECT_NE(atomic.status, 0);
    EXPECT_EQ(server_ref(r, "refs/heads/fresh"), "");
    EXPECT_EQ(server_ref(r, "refs/heads/main"), before);
    // Nothing applied, nothing announced.
    EXPECT_EQ(events_of(r), "repo-branch-created refs/heads/main");
    auto plain = git_in(w, "push origin main:refs/heads/fresh :main");
    EXPECT_NE(plain.status, 0);
    EXPECT_EQ(server_ref(r, "refs/heads/fresh"), rev(w, "HEAD"));
    expect_sound(r);
}

TEST_F(GitPush, BranchProtectionJudgesThePushersStanding) {
    Repo r = make_repo(true);
    // Carol created the repository and is only a member of its team: that makes her no owner.
    sql("update repo set created_by_id = " + users->carol + " where id = " + r.id);
    std::string carol = work(r, "carol", "carol", kCarolToken);
    commit(carol, "one");
    ASSERT_EQ(git_in(carol, "push -q origin main").status, 0);
    sql("insert into branch_protection (repo_id, branch_pattern, require_owner_merge, require_fastforward) values (" + r.id +
        ", 'main', true, true)");
    sql("insert into branch_protection (repo_id, branch_pattern, require_pull, allow_owner_bypass) values (" + r.id +
        ", 'release/*', true, true)");
    commit(carol, "two");
    auto refused = git_in(carol, "push origin main main:release/v1");
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.out.find("branch protection requires repo owner for direct push"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("branch protection requires pull request"), std::string::npos) << refused.out;

    // The team's owner passes both: the owner rule, and the pull rule that allows owner bypass.
    std::string dave = work(r, "dave", "dave", kDaveToken);
    ASSERT_EQ(git_in(dave, "pull -q origin main").status, 0);
    std::string tip = commit(dave, "three");
    auto allowed = git_in(dave, "push origin main main:release/v1");
    EXPECT_EQ(allowed.status, 0) << allowed.out;
    EXPECT_EQ(server_ref(r, "refs/heads/main"), tip);
    EXPECT_EQ(server_ref(r, "refs/heads/release/v1"), tip);
    // Fast-forward only, owner or not.
    ASSERT_EQ(git_in(dave, "reset -q --hard HEAD~1").status, 0);
    auto rewind = git_in(dave, "push --force origin main");
    EXPECT_NE(rewind.status, 0);
    EXPECT_NE(rewind.out.find("non-fast-forward"), std::string::npos) << rewind.out;
    EXPECT_EQ(server_ref(r, "refs/heads/main"), tip);
    // A team repository's summary names the team and no owner.
    EXPECT_EQ(sql("select count(*) from event where scopes @> array['repo:" + r.id + "', 'team:" + users->team +
                  "'] and summary->>'team_slug' = 'core' and summary->'owner_username' = 'null'::jsonb"),
              "3");

    // Staff counts as owner without being in the team; so does the owning user of a personal repository.
    std::string erin = work(r, "erin", "erin", kErinToken);
    ASSERT_EQ(git_in(erin, "pull -q origin main").status, 0);
    tip = commit(erin, "four");
    auto staff = git_in(erin, "push origin main");
    EXPECT_EQ(staff.status, 0) << staff.out;
    EXPECT_EQ(server_ref(r, "refs/heads/main"), tip);
    Repo mine = make_repo();
    sql("insert into branch_protection (repo_id, branch_pattern, require_owner_merge) values (" + mine.id + ", 'main', true)");
    std::string alice = work(mine, "alice");
    tip = commit(alice, "one");
    auto owner = git_in(alice, "push origin main");
    EXPECT_EQ(owner.status, 0) << owner.out;
    EXPECT_EQ(server_ref(mine, "refs/heads/main"), tip);
}

TEST_F(GitPush, EndpointChecksComeInOrder) {
    Repo r = make_repo();
    std::string cmds = pkt(Z + " " + Z + " refs/heads/x\0report-status\n"s) + "0000";
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        bool auth;
        int status;
        std::string body;
    } cases[] = {
        {{{"content-type", "text/plain"}}, false, 401, "0014ERR unauthorized0000"},
        {{{"content-type", "text/plain"}}, true, 415, ""},
        {{{"content-type", "Application/x-git-receive-pack-request"}}, true, 415, ""},
        {{}, true, 415, ""},
        {{{"content-type", "application/x-git-receive-pack-request"}, {"git-protocol", "version=2"}},
         true,
         400,
         pkt("ERR protocol version 2 is not supported").substr(0) + "0000"},
        {{{"content-type", "application/x-git-receive-pack-request"}, {"git-protocol", "a=b, VERSION=2"}},
         true,
         400,
         pkt("ERR protocol version 2 is not supported") + "0000"},
        {{{"content-type", "application/x-git-receive-pack-request; charset=x"}, {"git-protocol", "version=2:x=y"}},
         true,
         200,
         "000eunpack ok\n0014ok refs/heads/x\n0000"},
        // The body is handed on as received: a content-encoding is not undone.
        {{{"content-type", "application/x-git-receive-pack-request"}, {"content-encoding", "gzip"}},
         true,
         200,
         "000eunpack ok\n0014ok refs/heads/x\n0000"},
    };
    for (const auto& c : cases) {
        auto res = post(r, cmds, c.headers, c.auth);
        EXPECT_EQ(res.status, c.status) << c.body;
        EXPECT_EQ(res.body, c.body);
    }
    // A command list the client wrote wrong is its fault, not the server's.
    auto bad = post(r, pkt("nonsense\n") + "0000", {{"content-type", "application/x-git-receive-pack-request"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, pkt("ERR invalid old oid") + "0000");
    EXPECT_EQ(bad.header("content-type").value_or(""), "application/x-git-receive-pack-result");
    // A repository whose row exists but whose directory does not.
    Repo gone = make_repo();
    fs::remove_all(gone.dir);
    auto missing = post(gone, cmds, {{"content-type", "application/x-git-receive-pack-request"}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");
    // Two refusals at once: the content type before the protocol, both before the repository is opened.
    struct Pair {
        const char* what;
        const Repo& repo;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body;
    };
    const Pair pairs[] = {
        {"a wrong type asking for v2", r, {{"content-type", "text/plain"}, {"git-protocol", "version=2"}}, 415, ""},
        {"v2 where the repository is not on disk",
         gone,
         {{"content-type", "application/x-git-receive-pack-request"}, {"git-protocol", "version=2"}},
         400,
         pkt("ERR protocol version 2 is not supported") + "0000"},
        {"a wrong type where the repository is not on disk", gone, {{"content-type", "text/plain"}}, 415, ""},
    };
    for (const auto& c : pairs) {
        auto res = post(c.repo, cmds, c.headers);
        EXPECT_EQ(res.status, c.status) << c.what;
        EXPECT_EQ(res.body, c.body) << c.what;
    }
    // Nobody's spool file outlives its request.
    EXPECT_TRUE(no_spool_files());
}

// The database failing while the push reads the repository's rules is the server's fault, answered 500 with an
// empty body as every database failure of a Git endpoint is; nothing is applied and no spool file is left.
TEST_F(GitPush, ADatabaseFailureAnswersAnEmpty500) {
    Repo r = make_repo();
    std::string w = work(r, "w");
    std::string c1 = commit(w, "one");
    ASSERT_EQ(git_in(w, "push -q origin main").status, 0);
    std::string cmds = pkt(Z + " " + c1 + " refs/heads/x\0report-status\n"s) + "0000";
    // The rules' table is out of reach; signing in and finding the repository read other tables.
    const std::size_t log_from = server->output().size();
    sql("alter table branch_protection rename to branch_protection_away");
    auto res = post(r, cmds, {{"content-type", "application/x-git-receive-pack-request"}});
    sql("alter table branch_protection_away rename to branch_protection");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "");
    const std::string logged = server->output().substr(log_from);
    EXPECT_EQ(vtest::lines_fitting(logged, "ERROR voskarn::git_http::receive_pack: failed to load branch protections error=*").size(), 1u)
        << logged;
    EXPECT_EQ(server_ref(r, "refs/heads/x"), "");
    EXPECT_TRUE(no_spool_files());
    // With the table back the same push goes through.
    auto again = post(r, cmds, {{"content-type", "application/x-git-receive-pack-request"}});
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, "000eunpack ok\n0014ok refs/heads/x\n0000");
}

// The body is taken up to the limit exactly; one byte more is refused, and no spool file is left either way.
TEST_F(GitPush, BodyLimitIsExact) {
    Repo r = make_repo();
    std::string cmds = pkt(Z + " " + Z + " refs/heads/x\0report-status\n"s) + "0000" + "PACK";
    std::string body = cmds + std::string(268435456 - cmds.size(), '\0');
    auto at_limit = post(r, body, {{"content-type", "application/x-git-receive-pack-request"}});
    EXPECT_EQ(at_limit.status, 200);
    // Read whole and handed on: the pack behind the commands is what gets refused.
    EXPECT_NE(at_limit.body.find("ng refs/heads/x failed to write pack bundle"), std::string::npos) << at_limit.body;
    EXPECT_TRUE(no_spool_files());
    body.push_back('\0');
    auto over = post(r, body, {{"content-type", "application/x-git-receive-pack-request"}});
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.body, pkt("ERR request body too large") + "0000");
    EXPECT_TRUE(no_spool_files());
    expect_sound(r);
}

// A reference cannot be both a file and a directory: refs/heads/x and refs/heads/x/y never live side by side.
// The clashing command is refused on its own line, loose or packed, whether the other name exists already
// or comes in the same push; the rest of a plain push still lands, an atomic push lands nothing.
TEST_F(GitPush, RefNamesThatClashAsFileAndDirectoryAreRefusedPerCommand) {
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed refs" : "loose refs");
        Repo r = make_repo();
        std::string w = work(r, packed ? "wp" : "wl");
        std::string c1 = commit(w, "one");
        ASSERT_EQ(git_in(w, "push -q origin main main:refs/heads/x main:refs/heads/deep/y main:refs/tags/t").status, 0);
        if (packed) sh("git -C " + quote(r.dir) + " pack-refs --all");
        std::string c2 = commit(w, "two");
        struct Case {
            std::string args;
            std::vector<std::string> ok, refused;  // full reference names
            std::string clash_with;                // named by the refusal; none in an atomic push, whose transaction
                                                   // fails as a whole, as Git's does
        };
        std::vector<Case> cases = {
            {"main:refs/heads/x/y main:refs/heads/fresh", {"refs/heads/fresh"}, {"refs/heads/x/y"}, "refs/heads/x"},
            {"main:refs/heads/deep main:refs/heads/fresh2", {"refs/heads/fresh2"}, {"refs/heads/deep"}, "refs/heads/deep/y"},
            {"main:refs/heads/both main:refs/heads/both/y/z", {"refs/heads/both"}, {"refs/heads/both/y/z"}, "refs/heads/both"},
            {"main:refs/tags/t/u", {}, {"refs/tags/t/u"}, "refs/tags/t"},
            {"--atomic main:refs/heads/atom main:refs/heads/x/z", {}, {"refs/heads/atom", "refs/heads/x/z"}, ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args);
            auto res = git_in(w, "push --porcelain origin " + c.args);
            EXPECT_NE(res.status, 0);
            for (const auto& name : c.ok) {
                EXPECT_NE(res.out.find(":" + name + "\t[new"), std::string::npos) << res.out;
                EXPECT_EQ(server_ref(r, name), c2);
            }
            for (const auto& name : c.refused) {
                const std::string why = c.clash_with.empty() ? "atomic transaction failed" : "ref name conflicts with " + c.clash_with;
                EXPECT_NE(res.out.find(":" + name + "\t[remote rejected] (" + why + ")"), std::string::npos) << res.out;
                EXPECT_EQ(server_ref(r, name), "");
            }
        }
        // What stood before is untouched.
        for (std::string name : {"refs/heads/x", "refs/heads/deep/y", "refs/tags/t", "refs/heads/main"}) EXPECT_EQ(server_ref(r, name), c1);
        expect_sound(r);
    }
}

// A reference the push removes frees its name for one the same push creates below or above it, loose or
// packed, whatever the order of the commands: both apply, as Git applies them.
TEST_F(GitPush, ARefThePushRemovesMakesWayForOneItCreatesWhereItStood) {
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed refs" : "loose refs");
        Repo r = make_repo();
        std::string w = work(r, packed ? "wp" : "wl");
        std::string c1 = commit(w, "one");
        ASSERT_EQ(git_in(w, "push -q origin main main:refs/heads/topic main:refs/heads/deep/y main:refs/heads/late").status, 0);
        if (packed) sh("git -C " + quote(r.dir) + " pack-refs --all");
        sh("git -C " + quote(w) + " branch topic");
        struct Case {
            std::string args;
            std::string gone, made;
        } cases[] = {
            {":refs/heads/topic topic:refs/heads/topic/old", "refs/heads/topic", "refs/heads/topic/old"},
            {":refs/heads/deep/y main:refs/heads/deep", "refs/heads/deep/y", "refs/heads/deep"},
            {"main:refs/heads/late/r :refs/heads/late", "refs/heads/late", "refs/heads/late/r"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args);
            auto res = git_in(w, "push --porcelain origin " + c.args);
            EXPECT_EQ(res.status, 0) << res.out;
            EXPECT_NE(res.out.find(":" + c.gone + "\t[deleted]"), std::string::npos) << res.out;
            EXPECT_NE(res.out.find(":" + c.made + "\t[new"), std::string::npos) << res.out;
            EXPECT_EQ(server_ref(r, c.gone), "");
            EXPECT_EQ(server_ref(r, c.made), c1);
        }
        EXPECT_EQ(sh("git -C " + quote(r.dir) + " for-each-ref --format='%(refname)' refs/heads"),
                  "refs/heads/deep\nrefs/heads/late/r\nrefs/heads/main\nrefs/heads/topic/old\n");
        expect_sound(r);
    }
}

TEST_F(GitPush, HistoriesWithSubmodulesArePushedWhole) {
    Repo r = make_repo();
    std::string w = work(r, "w");
    commit(w, "readme");
    add_submodule_history(w);
    auto refs_of = [](const std::string& dir) {
        return sh("git -C " + quote(dir) + " for-each-ref --format='%(objectname) %(refname)' refs/heads refs/tags");
    };
    auto pushed = git_in(w, "push -q origin 'refs/heads/*:refs/heads/*' 'refs/tags/*:refs/tags/*'");
    ASSERT_EQ(pushed.status, 0) << pushed.out;
    EXPECT_EQ(refs_of(r.dir), refs_of(w));
    expect_sound(r);

    // The submodule comes back deeper in the tree, at an older commit of its own, and travels alone.
    sh("git -C " + quote(w) + " update-index --add --cacheinfo 160000," + rev(w + ".lib", "HEAD~1") + ",third_party/deep/lib");
    sh("echo notes > " + quote(w + "/notes.txt") + " && git -C " + quote(w) + " add notes.txt && git -C " + quote(w) +
       " commit -q -m 'library again' && git -C " + quote(w) + " tag -a back -m back");
    pushed = git_in(w, "push -q origin main back");
    ASSERT_EQ(pushed.status, 0) << pushed.out;
    EXPECT_EQ(refs_of(r.dir), refs_of(w));
    expect_sound(r);
}

TEST_F(GitPush, PackWithMissingObjectIsRefusedWithoutATrace) {
    Repo r = make_repo();
    std::string w = work(r, "w");
    commit(w, "one");
    ASSERT_EQ(git_in(w, "push -q origin main").status, 0);
    std::string base = rev(w, "HEAD");
    std::string c2 = commit(w, "two");
    std::string pack_file = tmp / "p.pack";
    sh("echo " + c2 + " | git -C " + quote(w) + " pack-objects -q --stdout > " + quote(pack_file));
    std::ifstream in(pack_file, std::ios::binary);
    std::string pack((std::istreambuf_iterator<char>(in)), {});
    const std::size_t log_from = server->output().size();
    auto res = post(r, pkt(base + " " + c2 + " refs/heads/main\0report-status\n"s) + "0000" + pack,
                    {{"content-type", "application/x-git-receive-pack-request"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find("unpack error failed to write pack bundle"), std::string::npos) << res.body;
    EXPECT_NE(res.body.find("ng refs/heads/main failed to write pack bundle"), std::string::npos) << res.body;
    EXPECT_EQ(server_ref(r, "refs/heads/main"), base);
    // The writer's refusal is logged at error level, in its own words.
    EXPECT_EQ(
        vtest::lines_fitting(server->output().substr(log_from),
                             "ERROR voskarn::git::protocol::quarantine: failed to write pack bundle error=packfile is missing * objects")
            .size(),
        1u)
        << server->output().substr(log_from);
    expect_sound(r);
}

// A command list of (old, new, name) commands asking for report-status, without a pack.
std::string command_list(const std::vector<std::array<std::string, 3>>& cmds) {
    std::string body;
    for (std::size_t i = 0; i < cmds.size(); ++i)
        body += pkt(cmds[i][0] + " " + cmds[i][1] + " " + cmds[i][2] + (i == 0 ? "\0report-status\n"s : "\n"s));
    return body + "0000";
}

// One reference named twice in a push, over HTTP: the first command goes on and the repeat is refused, as Git's
// receive-pack refuses it; what moved is told once, and no other reference's pull is touched.
TEST_F(GitPush, ARefNamedTwiceMovesOnceAndTheRepeatIsRefused) {
    Repo r = make_repo();
    std::string w = work(r, "w");
    std::string c1 = commit(w, "one");
    ASSERT_EQ(git_in(w, "push -q origin main main:refs/tags/t1").status, 0);
    std::string c2 = commit(w, "two");
    ASSERT_EQ(git_in(w, "push -q origin main:refs/heads/other").status, 0);
    // A pull from other, approved: only a push that moved other sends its review back to open.
    const std::string pull =
        sql("insert into repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, title, created_by_id) values (" + r.id +
            ", 'main', " + r.id + ", 'other', 1, 'Other', " + users->bob + ") returning id");
    sql("insert into repo_pull_review (repo_pull_id, created_by_id, status) values (" + pull + ", " + users->carol + ", 'approved')");
    const std::string before = events_of(r);
    struct Case {
        std::string what;
        std::vector<std::array<std::string, 3>> cmds;  // old, new, name
        std::string body;
        std::string refs;  // every ref afterwards
    } cases[] = {
        {"two creates of one branch",
         {{Z, c1, "refs/heads/twin"}, {Z, c1, "refs/heads/twin"}},
         pkt("unpack ok\n") + pkt("ok refs/heads/twin\n") + pkt("ng refs/heads/twin failed to update ref\n") + "0000",
         "refs/heads/main " + c1 + "\nrefs/heads/other " + c2 + "\nrefs/heads/twin " + c1 + "\nrefs/tags/t1 " + c1 + "\n"},
        {"two updates of main",
         {{c1, c2, "refs/heads/main"}, {c1, c2, "refs/heads/main"}},
         pkt("unpack ok\n") + pkt("ok refs/heads/main\n") + pkt("ng refs/heads/main failed to update ref\n") + "0000",
         "refs/heads/main " + c2 + "\nrefs/heads/other " + c2 + "\nrefs/heads/twin " + c1 + "\nrefs/tags/t1 " + c1 + "\n"},
        // A command that leaves its ref as it is beside a repeat: it is answered and moves nothing.
        {"other left as it is beside two creates of one branch",
         {{c2, c2, "refs/heads/other"}, {Z, c1, "refs/heads/pair"}, {Z, c1, "refs/heads/pair"}},
         pkt("unpack ok\n") + pkt("ok refs/heads/other\n") + pkt("ok refs/heads/pair\n") +
             pkt("ng refs/heads/pair failed to update ref\n") + "0000",
         "refs/heads/main " + c2 + "\nrefs/heads/other " + c2 + "\nrefs/heads/pair " + c1 + "\nrefs/heads/twin " + c1 + "\nrefs/tags/t1 " +
             c1 + "\n"},
        {"a tag deleted and created",
         {{c1, Z, "refs/tags/t1"}, {Z, c1, "refs/tags/t1"}},
         pkt("unpack ok\n") + pkt("ok refs/tags/t1\n") + pkt("ng refs/tags/t1 ref already exists\n") + "0000",
         "refs/heads/main " + c2 + "\nrefs/heads/other " + c2 + "\nrefs/heads/pair " + c1 + "\nrefs/heads/twin " + c1 + "\n"},
    };
    const std::size_t log_from = server->output().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = post(r, command_list(c.cmds), {{"content-type", "application/x-git-receive-pack-request"}});
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(sh("git -C " + quote(r.dir) + " for-each-ref --format='%(refname) %(objectname)'"), c.refs);
    }
    const std::string log = server->output().substr(log_from);
    EXPECT_TRUE(vtest::lines_fitting(log, "ERROR *").empty()) << log;
    // Main's move merges the pull from other, whose review then stays as it was.
    EXPECT_EQ(events_of(r), before +
                                ",repo-branch-created refs/heads/twin,pull-merged 1,repo-branch-pushed refs/heads/main,"
                                "repo-branch-pushed refs/heads/other,repo-branch-created refs/heads/pair,repo-tag-deleted refs/tags/t1");
    EXPECT_EQ(sql("select status from repo_pull_review where repo_pull_id = " + pull), "approved");
    EXPECT_EQ(sql("select count(*) from push_intent where repo_id = " + r.id), "0");
    expect_sound(r);
}

// A command list the client wrote wrong is refused whole as its own mistake: a name that is not UTF-8,
// whatever the command. Nothing changes.
TEST_F(GitPush, CommandListsNamingARefNotInTextAreTheClientsMistake) {
    Repo r = make_repo();
    std::string w = work(r, "w");
    std::string c1 = commit(w, "one");
    ASSERT_EQ(git_in(w, "push -q origin main main:refs/tags/t1").status, 0);
    const std::string bad = "\xff\xfe";
    struct Case {
        std::string what;
        std::vector<std::array<std::string, 3>> cmds;  // old, new, name
        std::string says;
    } cases[] = {
        {"a branch in bad UTF-8", {{Z, c1, "refs/heads/" + bad}}, "ref name is not valid UTF-8"},
        {"a tag in bad UTF-8", {{Z, c1, "refs/tags/v" + bad}}, "ref name is not valid UTF-8"},
        {"a deletion in bad UTF-8", {{Z, c1, "refs/heads/ok"}, {c1, Z, "refs/heads/" + bad}}, "ref name is not valid UTF-8"},
    };
    const std::size_t log_from = server->output().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = post(r, command_list(c.cmds), {{"content-type", "application/x-git-receive-pack-request"}});
        EXPECT_EQ(res.status, 400);
        EXPECT_EQ(res.body, pkt("ERR " + c.says) + "0000");
    }
    EXPECT_EQ(sh("git -C " + quote(r.dir) + " for-each-ref --format='%(refname) %(objectname)'"),
              "refs/heads/main " + c1 + "\nrefs/tags/t1 " + c1 + "\n");

    // A pack whose first object claims a size no memory holds: the indexer fails to write it, which the client
    // is told in the writer's words and the server logs as an error.
    std::string pack = "PACK"s + "\0\0\0\2\0\0\3\xe8"s + "\x9f\xff\xff\xff\xff\xff\x0f"s;
    std::uint32_t x = 88;
    while (pack.size() < (1u << 20)) {
        x = x * 1103515245u + 12345u;
        pack.push_back(static_cast<char>(x >> 24));
    }
    std::string c2 = commit(w, "two");
    auto res = post(r, pkt(c1 + " " + c2 + " refs/heads/main\0report-status\n"s) + "0000" + pack,
                    {{"content-type", "application/x-git-receive-pack-request"}});
    EXPECT_EQ(res.status, 200);
    const std::string said = "failed to write pack bundle: ";
    const std::size_t at = res.body.find("unpack error " + said);
    ASSERT_NE(at, std::string::npos) << res.body;
    const std::size_t end = res.body.find('\n', at);
    const std::string reason = res.body.substr(at + 13, end - at - 13);
    EXPECT_NE(reason.find("memory"), std::string::npos) << reason;
    EXPECT_EQ(res.body, pkt("unpack error " + reason + "\n") + pkt("ng refs/heads/main " + reason + "\n") + "0000");
    EXPECT_EQ(server_ref(r, "refs/heads/main"), c1);
    const std::string log = server->output().substr(log_from);
    EXPECT_EQ(vtest::lines_fitting(log, "ERROR * failed to write pack bundle error=" + reason.substr(said.size())).size(), 1u) << log;
    expect_sound(r);
}

// Another writer holds main (Git's own lock file is where it holds it) when this push comes to write it: the
// reference transaction fails, so the request fails whole with nothing moved, the other ref of the push
// included, and the server logs the failed edit.
TEST_F(GitPush, APushThatFindsItsRefTakenFailsWhole) {
    Repo r = make_repo();
    std::string w = work(r, "w");
    const std::string c1 = commit(w, "one");
    ASSERT_EQ(git_in(w, "push -q origin main").status, 0);
    const std::string c2 = commit(w, "two");
    const std::size_t log_from = server->output().size();
    std::ofstream(r.dir + "/refs/heads/main.lock") << c1 << "\n";
    auto lost = git_in(w, "push origin main main:refs/heads/beside");
    fs::remove(r.dir + "/refs/heads/main.lock");
    EXPECT_NE(lost.status, 0);
    EXPECT_NE(lost.out.find("HTTP 500"), std::string::npos) << lost.out;
    EXPECT_EQ(server_ref(r, "refs/heads/main"), c1);
    EXPECT_EQ(server_ref(r, "refs/heads/beside"), "");
    EXPECT_EQ(events_of(r), "repo-branch-created refs/heads/main");
    const std::string log = server->output().substr(log_from);
    EXPECT_EQ(vtest::lines_fitting(log, "ERROR * failed to edit references error=*main.lock*").size(), 1u) << log;
    auto again = git_in(w, "push origin main");
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(server_ref(r, "refs/heads/main"), c2);
    expect_sound(r);
}

TEST_F(GitPush, ConcurrentPushesToOneBranchOneWinsNothingLost) {
    Repo r = make_repo();
    std::string a = work(r, "a");
    commit(a, "base");
    ASSERT_EQ(git_in(a, "push -q origin main").status, 0);
    std::string b = work(r, "b");
    ASSERT_EQ(git_in(b, "pull -q origin main").status, 0);
    const std::size_t log_from = server->output().size();
    for (int round = 0; round < 3; ++round) {
        std::string ca = commit(a, "a" + std::to_string(round));
        std::string cb = commit(b, "b" + std::to_string(round));
        ShResult ra, rb;
        std::thread ta([&] { ra = git_in(a, "push origin main"); });
        std::thread tb([&] { rb = git_in(b, "push origin main"); });
        ta.join();
        tb.join();
        ASSERT_NE(ra.status == 0, rb.status == 0) << ra.out << "\n---\n" << rb.out;
        EXPECT_EQ(server_ref(r, "refs/heads/main"), ra.status == 0 ? ca : cb);
        // The loser was refused its ref, whenever the winner moved it: never a failed request.
        const ShResult& lost = ra.status == 0 ? rb : ra;
        EXPECT_NE(lost.out.find("main -> main"), std::string::npos) << lost.out;
        EXPECT_EQ(lost.out.find("HTTP 5"), std::string::npos) << lost.out;
        // The loser merges what won and pushes again: both lines of work end up on main.
        std::string& loser = ra.status == 0 ? b : a;
        ASSERT_EQ(git_in(loser, "pull -q --no-rebase --no-edit origin main").status, 0);
        ASSERT_EQ(git_in(loser, "push -q origin main").status, 0);
        std::string winner = ra.status == 0 ? a : b;
        ASSERT_EQ(git_in(winner, "pull -q --no-rebase --no-edit origin main").status, 0);
        EXPECT_EQ(run("git -C " + quote(r.dir) + " merge-base --is-ancestor " + ca + " main && git -C " + quote(r.dir) +
                      " merge-base --is-ancestor " + cb + " main")
                      .status,
                  0);
    }
    EXPECT_EQ(vtest::error_lines(server->output().substr(log_from)), "") << "a lost race is no fault of the server's";
    expect_sound(r);
}

// A push whose body comes slowly, sent by hand: its commands and the start of its pack, then nothing until
// `meanwhile` has run (once the server has admitted the push and taken a spool file for its body), then the
// rest. Gives the answer.
vtest::HttpResponse push_paused(int port, const std::string& path, const std::string& token, const std::string& body,
                                const std::function<void()>& meanwhile, const std::function<bool()>& admitted) {
    const int fd = vtest::connect_from("127.0.0.1", port);
    EXPECT_GE(fd, 0);
    auto send_all = [fd](std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };
    const std::string head = "POST " + path +
                             "/git-receive-pack HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n"
                             "content-type: application/x-git-receive-pack-request\r\nauthorization: Bearer " +
                             token + "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::size_t first = body.size() / 2;
    EXPECT_TRUE(send_all(head) && send_all(std::string_view(body).substr(0, first)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!admitted() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(admitted()) << "the server never took the push in";
    meanwhile();
    EXPECT_TRUE(send_all(std::string_view(body).substr(first)));
    std::string raw;
    char buf[65536];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    vtest::HttpResponse res;
    const auto end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos) {
        ADD_FAILURE() << "no answer: " << raw;
        return res;
    }
    res.status = std::stoi(raw.substr(9, 3));
    res.body = raw.substr(end + 4);
    return res;
}

// What admitted a push is judged again when its refs move, however long its body took to come: a change
// committed while the client was still sending is never passed over. A change to private leaves the owner
// who pushes free to write, and the push's event is stored as the repository now stands.
TEST_F(GitPush, AChangeMadeWhileTheBodyComesDecidesThePush) {
    struct Case {
        std::string what;
        std::function<void(const Repo&, const std::string& token_digest)> change;
        std::string reason;  // empty: the push is accepted
    };
    const std::vector<Case> cases = {
        {"a protection requiring pulls created",
         [](const Repo& r, const std::string&) {
             sql("insert into branch_protection (repo_id, branch_pattern, require_pull) values (" + r.id + ", 'main', true)");
         },
         "branch protection requires pull request"},
        {"the repository archived",
         [](const Repo& r, const std::string&) { sql("update repo set status = 'archived' where id = " + r.id); }, "forbidden"},
        {"the pusher's token revoked",
         [](const Repo&, const std::string& digest) { sql("update api_token set status = 'revoked' where token = '" + digest + "'"); },
         "unauthorized"},
        {"the repository made inactive",
         [](const Repo& r, const std::string&) { sql("update repo set is_active = false where id = " + r.id); }, "repository not found"},
        {"the repository deleted", [](const Repo& r, const std::string&) { sql("update repo set status = 'deleted' where id = " + r.id); },
         "repository not found"},
        {"the repository made private",
         [](const Repo& r, const std::string&) { sql("update repo set visibility = 'private' where id = " + r.id); }, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Repo r = make_repo();
        // A token of the push's own, so that revoking it touches no other push of the suite.
        const std::string token = "vskt_paused_push_" + std::to_string(++n);
        const std::string digest = sql("select encode(sha256(convert_to('" + token + "', 'UTF8')), 'hex')");
        sql("insert into api_token (token, name, user_id) values ('" + digest + "', 'paused', " + users->alice + ")");
        std::string w = work(r, "paused" + std::to_string(n));
        const std::string tip = commit(w, "one");
        const std::string pack = tmp / ("pack" + std::to_string(n));
        sh("echo " + tip + " | git -C " + quote(w) + " pack-objects --revs --stdout -q > " + quote(pack));
        std::ifstream in(pack, std::ios::binary);
        const std::string body = pkt(Z + " " + tip + " refs/heads/main\0report-status\n"s) + "0000" +
                                 std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto res = push_paused(
            server->port(), r.path, token, body, [&] { c.change(r, digest); }, spooling_a_body);
        EXPECT_EQ(res.status, 200) << res.body;
        if (c.reason.empty()) {
            EXPECT_EQ(res.body, "000eunpack ok\n0017ok refs/heads/main\n0000");
            EXPECT_EQ(server_ref(r, "refs/heads/main"), tip);
            EXPECT_EQ(events_of(r), "repo-branch-created refs/heads/main");
            // Stored as the repository now stands: confined to those who may read it.
            EXPECT_EQ(sql("select count(*) from event where scopes && array['repo:" + r.id + "'] and confined_by is not null"), "1");
        } else {
            EXPECT_EQ(res.body, "000eunpack ok\n" + pkt("ng refs/heads/main " + c.reason + "\n") + "0000");
            EXPECT_EQ(server_ref(r, "refs/heads/main"), "");
            EXPECT_EQ(events_of(r), "");
        }
        expect_sound(r);
    }
    EXPECT_TRUE(no_spool_files());
}

template <class F>
bool within_a_minute(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A psql session that runs `statement` in a transaction and keeps it open, holding what it locked, until it is
// dropped; made once the statement has run.
class HeldSession {
public:
    HeldSession(const std::string& url, const std::string& statement) : url_(url) {
        pipe_ = ::popen(("psql -X -q " + quote(url_) + " > /dev/null 2>&1").c_str(), "w");
        if (!pipe_) return;
        std::fputs(("begin;\n" + statement + ";\nselect pg_sleep(600);\n").c_str(), pipe_);
        std::fflush(pipe_);
        const std::string sleeping =
            "select count(*) from pg_stat_activity where datname = current_database() and query like 'select pg_sleep(600)%' and "
            "state = 'active'";
        EXPECT_TRUE(within_a_minute([&] { return psql(url_, sleeping) == "1"; })) << "the session never held " << statement;
    }
    ~HeldSession() {
        if (!pipe_) return;
        psql(url_,
             "select pg_terminate_backend(pid) from pg_stat_activity where datname = current_database() "
             "and query like '%pg_sleep(600)%' and pid <> pg_backend_pid()");
        ::pclose(pipe_);
    }
    HeldSession(const HeldSession&) = delete;
    HeldSession& operator=(const HeldSession&) = delete;

private:
    std::string url_;
    FILE* pipe_ = nullptr;
};

// Whether a session other than this one waits for a lock in a statement holding `marker`.
bool waits_for_lock(const std::string& marker) {
    return psql(GitPush::db_url(),
                "select count(*) from pg_stat_activity where datname = current_database() and wait_event_type = 'Lock' and query like '%" +
                    marker + "%' and pid <> pg_backend_pid()") == "1";
}

// Once a push's judgement has read the pusher's standing and the rules, a change to any of them waits until
// the push's refs have moved: the push is held between its judgement and its move by a session that keeps the
// repository's last rule locked, which the push locks after the rest.
TEST_F(GitPush, AChangeToWhatThePushJudgedWaitsUntilItsRefsHaveMoved) {
    struct Case {
        std::string what;
        std::function<std::string(const Repo&, const std::string& user_id, const std::string& token_digest)> change;
    };
    const std::vector<Case> cases = {
        {"main's rule made to require pulls",
         [](const Repo& r, const std::string&, const std::string&) {
             return "update branch_protection set require_pull = true where repo_id = " + r.id + " and branch_pattern = 'main'";
         }},
        {"the pusher's token revoked",
         [](const Repo&, const std::string&, const std::string& digest) {
             return "update api_token set status = 'revoked' where token = '" + digest + "'";
         }},
        {"the pusher deactivated",
         [](const Repo&, const std::string& user, const std::string&) { return "update user_ set is_active = false where id = " + user; }},
        {"the pusher removed from the team",
         [](const Repo&, const std::string& user, const std::string&) {
             return "delete from team_member where team_id = " + users->team + " and user_id = " + user;
         }},
    };
    vtest::World world(vtest::WorldOptions{.database_url = db()});
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Repo r = make_repo(true);
        // A member of the team of its own, with a token of its own, so that no other push of the suite is touched.
        const std::string name = "held" + std::to_string(++n);
        const std::string user = std::to_string(world.user(name, {.email = name + "@example.org"}).id.value);
        const std::string token = "vskt_held_push_" + std::to_string(n);
        const std::string digest = sql("select encode(sha256(convert_to('" + token + "', 'UTF8')), 'hex')");
        sql("insert into api_token (token, name, user_id) values ('" + digest + "', 'held', " + user + ")");
        sql("insert into team_member (team_id, user_id, role) values (" + users->team + ", " + user + ", 'member')");
        sql("insert into branch_protection (repo_id, branch_pattern) values (" + r.id + ", 'main'), (" + r.id + ", 'zzz')");
        std::string w = work(r, name, name, token.c_str());
        const std::string tip = commit(w, "one");

        std::optional<HeldSession> pause(
            std::in_place, db(),
            "select 1 from branch_protection where repo_id = " + r.id + " and branch_pattern = 'zzz' for no key update");
        auto pushed = std::async(std::launch::async, [&] { return git_in(w, "push -q origin main"); });
        ASSERT_TRUE(within_a_minute([] { return waits_for_lock("for share"); })) << "the push never held its judgement";
        const std::string marker = "/* held change " + std::to_string(n) + " */";
        const std::string change = marker + " " + c.change(r, user, digest);
        auto changed = std::async(std::launch::async, [&] { return run("psql -X -qAt " + quote(db()) + " -c " + quote(change)); });
        EXPECT_TRUE(within_a_minute([&] { return waits_for_lock(marker); })) << "the change did not wait for the push";
        pause.reset();
        auto res = pushed.get();
        EXPECT_EQ(res.status, 0) << res.out;
        EXPECT_EQ(changed.get().status, 0);
        EXPECT_EQ(server_ref(r, "refs/heads/main"), tip);
        EXPECT_EQ(events_of(r), "repo-branch-created refs/heads/main");
    }
}

// The pulls the pushed branches touch cannot be read: the push stands, and each follow-up that needed them says
// so in its own words, for each branch (one read serves them all, but each branch's follow-up is what fails).
TEST_F(GitPush, FollowUpsThatCannotReadThePullsSaySoEachAndThePushStands) {
    Repo r = make_repo();
    std::string w = work(r, "w");
    const std::string tip = commit(w, "one");
    const std::size_t log_from = server->output().size();
    sql("alter table repo_pull rename to repo_pull_away");
    auto pushed = git_in(w, "push origin main main:refs/heads/side");
    sql("alter table repo_pull_away rename to repo_pull");
    EXPECT_EQ(pushed.status, 0) << pushed.out;
    EXPECT_EQ(server_ref(r, "refs/heads/main"), tip);
    EXPECT_EQ(server_ref(r, "refs/heads/side"), tip);
    // The events, which read the pulls too, are kept and stored by the push's own server once they can be.
    EXPECT_TRUE(within_a_minute([&] { return events_of(r) == "repo-branch-created refs/heads/main,repo-branch-created refs/heads/side"; }))
        << events_of(r);
    const std::string logged = server->output().substr(log_from);
    for (const std::string branch : {"main", "side"})
        for (const std::string& line : std::vector<std::string>{
                 "failed to load open pulls for source ref sync error=* source_repo_id=" + r.id + " source_ref=" + branch,
                 "failed to load active pulls for indirect merge reconciliation error=* repo_uuid=" + r.uuid + " target_ref=" + branch})
            EXPECT_EQ(vtest::lines_fitting(logged, "ERROR voskarn::ops::push_followups: " + line).size(), 1u) << line << " missing in\n"
                                                                                                              << logged;
    EXPECT_EQ(vtest::lines_fitting(logged, "ERROR voskarn::ops::push_followups: *").size(), 4u) << logged;
}

// The approvals of the pulls a pushed branch is the source of cannot be reset: the push stands, and the failure
// is told for each pull, with the branch.
TEST_F(GitPush, ApprovalsThatCannotBeResetAreToldForEachPullAndThePushStands) {
    Repo r = make_repo();
    std::string w = work(r, "w");
    commit(w, "base");
    ASSERT_EQ(git_in(w, "push -q origin main").status, 0);
    ASSERT_EQ(git_in(w, "checkout -q -b feature").status, 0);
    commit(w, "feature");
    ASSERT_EQ(git_in(w, "push -q origin feature").status, 0);
    // Two pulls of the branch, into two targets.
    std::string pulls[2];
    for (int n = 1; n <= 2; ++n)
        pulls[n - 1] =
            sql("insert into repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, title, created_by_id) "
                "values (" +
                r.id + ", '" + (n == 1 ? "main" : "release") + "', " + r.id + ", 'feature', " + std::to_string(n) + ", 'Feature', " +
                users->bob + ") returning id");
    sql("insert into repo_pull_review (repo_pull_id, created_by_id, status) values (" + pulls[0] + ", " + users->carol +
        ", 'approved'), (" + pulls[1] + ", " + users->carol + ", 'approved')");
    sql("create function refuse_review_reset() returns trigger language plpgsql as $$ begin raise exception 'refused by the test'; end $$");
    sql("create trigger refuse_review_reset before update on repo_pull_review for each row execute function refuse_review_reset()");
    const std::string tip = commit(w, "feature2");
    const std::size_t log_from = server->output().size();
    auto pushed = git_in(w, "push origin feature");
    EXPECT_EQ(pushed.status, 0) << pushed.out;
    EXPECT_EQ(server_ref(r, "refs/heads/feature"), tip);
    std::string logged;
    const auto told = [&] {
        logged = server->output().substr(log_from);
        return vtest::lines_fitting(logged, "ERROR *failed to reset pull review approvals*").size() >= 2;
    };
    EXPECT_TRUE(within_a_minute(told)) << logged;
    sql("drop trigger refuse_review_reset on repo_pull_review");
    sql("drop function refuse_review_reset()");
    for (const char* number : {"1", "2"})
        EXPECT_EQ(vtest::lines_fitting(logged,
                                       "ERROR voskarn::ops::push_followups: failed to reset pull review approvals after source push "
                                       "error=*refused by the test* source_repo_id=" +
                                           r.id + " pull_number=" + number + " source_ref=feature")
                      .size(),
                  1u)
            << logged;
    EXPECT_EQ(sql("select string_agg(status, ',' order by repo_pull_id) from repo_pull_review"), "approved,approved");
}

TEST_F(GitPush, PullFollowUpsRefreshHeadsResetApprovalsAndRecordIndirectMerges) {
    Repo target = make_repo();
    Repo fork = make_repo();
    std::string w = work(target, "w");
    std::string base = commit(w, "base");
    ASSERT_EQ(git_in(w, "push -q origin main").status, 0);
    ASSERT_EQ(git_in(w, "push -q " + quote(url(fork, "alice", kAliceToken)) + " main").status, 0);
    // Pull 1: feature -> main inside the target. Pull 2: the fork's topic -> target main.
    ASSERT_EQ(git_in(w, "checkout -q -b feature").status, 0);
    std::string feat = commit(w, "feature");
    ASSERT_EQ(git_in(w, "push -q origin feature").status, 0);
    std::string p1 =
        sql("insert into repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, title, created_by_id) "
            "values (" +
            target.id + ", 'main', " + target.id + ", 'feature', 1, 'Feature', " + users->bob + ") returning id");
    std::string p2 =
        sql("insert into repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, title, created_by_id, status) "
            "values (" +
            target.id + ", 'main', " + fork.id + ", 'topic', 2, 'Topic', " + users->bob + ", 'draft') returning id");
    // A pull whose target differs from the pushed branch in letter case alone is the branch's too.
    sql("insert into repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, title, created_by_id) "
        "values (" +
        target.id + ", 'Main', " + target.id + ", 'feature', 3, 'Other case', " + users->bob + ") returning id");
    sql("insert into repo_pull_review (repo_pull_id, created_by_id, status) values (" + p1 + ", " + users->carol + ", 'approved'), (" + p2 +
        ", " + users->carol + ", 'approved')");

    // Pushing the fork's topic refreshes the hidden head in the target and resets that pull's approval.
    ASSERT_EQ(git_in(w, "checkout -q -b topic main").status, 0);
    std::string topic = commit(w, "topic");
    ASSERT_EQ(git_in(w, "push -q " + quote(url(fork, "alice", kAliceToken)) + " topic").status, 0);
    EXPECT_EQ(server_ref(target, "refs/pulls/2/head"), topic);
    EXPECT_EQ(sql("select string_agg(status, ',' order by repo_pull_id) from repo_pull_review"), "approved,open");
    // A push to feature resets pull 1's approval; no hidden head for a pull inside one repository.
    ASSERT_EQ(git_in(w, "checkout -q feature").status, 0);
    feat = commit(w, "feature2");
    ASSERT_EQ(git_in(w, "push -q origin feature").status, 0);
    EXPECT_EQ(sql("select string_agg(status, ',' order by repo_pull_id) from repo_pull_review"), "open,open");
    EXPECT_EQ(server_ref(target, "refs/pulls/1/head"), "");

    // A local merge of feature and topic into main, pushed while feature is deleted: both pulls are merged
    // indirectly (feature's commit read from what the push deleted), the fork pull's hidden head goes away,
    // and the events are stored.
    ASSERT_EQ(git_in(w, "checkout -q main").status, 0);
    ASSERT_EQ(git_in(w, "merge -q --no-ff --no-edit feature topic").status, 0);
    std::string merged = rev(w, "HEAD");
    auto stream = alices_stream();
    auto pushed = git_in(w, "push origin main :feature");
    ASSERT_EQ(pushed.status, 0) << pushed.out;
    EXPECT_EQ(sql("select string_agg(status || ' ' || merge_origin || ' ' || merged_by_id || ' ' || merge_commit_oid || ' ' || "
                  "source_oid_at_merge || ' ' || target_oid_before_merge, ',' order by number) from repo_pull where target_repo_id = " +
                  target.id),
              "merged indirect " + users->alice + " " + merged + " " + feat + " " + base + ",merged indirect " + users->alice + " " +
                  merged + " " + topic + " " + base + ",merged indirect " + users->alice + " " + merged + " " + feat + " " + base);
    EXPECT_EQ(server_ref(target, "refs/pulls/2/head"), "");
    EXPECT_EQ(
        sql("select string_agg(summary->>'pull_number' || ' ' || (summary->>'merge_origin'), ',' order by id) from event where kind = "
            "'pull-merged' and scopes && array['pull:" +
            target.id + "/" + p1 + "', 'pull:" + target.id + "/" + p2 + "']"),
        "1 indirect,2 indirect");
    // The merges are published at the end of their reconciliation, before the push's own event.
    expect_in_order(*stream, {"event: pull-merged\n", "event: pull-merged\n", "event: repo-branch-pushed\n"});

    // A new branch created right at a pull's source commit merges that pull from nothing, without a merge commit.
    ASSERT_EQ(git_in(w, "checkout -q -b quick main").status, 0);
    std::string quick = commit(w, "quick");
    ASSERT_EQ(git_in(w, "push -q origin quick").status, 0);
    sql("insert into repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, title, created_by_id) values (" +
        target.id + ", 'release', " + target.id + ", 'quick', 4, 'Quick', " + users->bob + ")");
    ASSERT_EQ(git_in(w, "push -q origin quick:refs/heads/release").status, 0);
    EXPECT_EQ(sql("select status || ' ' || merge_commit_oid || ' ' || source_oid_at_merge || ' ' || target_oid_before_merge from repo_pull "
                  "where number = 4 and target_repo_id = " +
                  target.id),
              "merged " + quick + " " + quick + " " + Z);
    expect_sound(target);
}

}  // namespace

// A server whose files may grow to `fsize` bytes (the server ignores the signal itself, so a write past it fails
// with EFBIG as on a full disk), with alice, her token and her empty repository "proj" on disk.
git_test::LimitedServer bounded_server(std::size_t fsize, const char* tag) {
    return git_test::LimitedServer("--fsize=" + std::to_string(fsize), tag, kAliceToken);
}

// A spool file the disk cannot take (here a file-size bound on the server, so writes fail with EFBIG as on a
// full disk) is answered 400 with the step that failed, not logged, and no spool file left, whether the body
// fails in a full chunk or in its held last bytes; so is a spool file that cannot be made. A body the bound
// leaves alone is served.
TEST(GitPushSpool, ABodyTheDiskCannotTakeIsAnsweredWithTheStepThatFailed) {
    VTEST_REQUIRE_PG();
    auto bounded = bounded_server(65536, "git_push_spool");
    vtest::ServerProcess& server = bounded.server;
    auto post = [&](const std::string& body) {
        vtest::HttpRequest req;
        req.quiet = vtest::kProcessPatience;
        req.method = "POST";
        req.target = "/alice/proj.git/git-receive-pack";
        req.headers = {{"content-type", "application/x-git-receive-pack-request"}, {"authorization", "Bearer "s + kAliceToken}};
        req.body = body;
        return server.request(req);
    };
    // Counted in the server's own folder of the spool too.
    auto spool_files = [&] {
        int n = 0;
        for (const auto& e : fs::recursive_directory_iterator(server.repos_dir() + "/.spool"))
            if (e.path().filename().string().starts_with("voskarn-receive-pack-")) ++n;
        return n;
    };

    EXPECT_EQ(post("0000").status, 200);
    struct Case {
        const char* what;
        std::size_t bytes;
    } cases[] = {{"held to the end", 100000}, {"over a full chunk", 600000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = post(pkt(Z + " " + Z + " refs/heads/x\0report-status\n"s) + "0000" + "PACK" + std::string(c.bytes, 'x'));
        EXPECT_EQ(res.status, 400);
        EXPECT_EQ(res.body, pkt("ERR failed to write request body") + "0000");
        EXPECT_EQ(spool_files(), 0);
    }

    // A spool directory that can hold no file at all is answered the same way.
    const std::string spool = server.repos_dir() + "/.spool";
    fs::rename(spool, spool + ".away");
    std::ofstream(spool) << "not a directory";
    auto no_file = post("0000");
    fs::remove(spool);
    fs::rename(spool + ".away", spool);
    EXPECT_EQ(no_file.status, 400);
    EXPECT_EQ(no_file.body, pkt("ERR failed to create temp file") + "0000");
    EXPECT_TRUE(vtest::lines_fitting(server.output(), "* voskarn::git_http::receive_pack: *").empty()) << server.output();
}

// A pack the server's disk cannot take while it is indexed (here a file-size bound on the server, which its
// git child inherits with the signal ignored, so the indexer's writes fail with EFBIG as on a full disk) is told to the client in its report and
// logged as the server's fault. The body is a thin pack, far smaller than the bound: the indexer completes it
// with the large object it is a delta of, and that file is what the disk cannot take.
TEST(GitPushSpool, APackTheDiskCannotTakeWhileIndexedIsLoggedAsTheServersFault) {
    VTEST_REQUIRE_PG();
    auto bounded = bounded_server(1048576, "git_push_index_disk");
    const TempDir& wrap = bounded.wrap;
    vtest::ServerProcess& server = bounded.server;
    const std::string& dir = bounded.dir;
    // The large object reaches the repository on disk, past the server and its bound.
    const std::string w = wrap / "w";
    sh("git init -q -b main " + quote(w) + " && head -c 2000000 /dev/urandom > " + quote(w + "/big") + " && git -C " + quote(w) +
       " add big && git -C " + quote(w) + " commit -q -m big && git -C " + quote(w) + " push -q " + quote(dir) + " main");
    const std::string before = trimmed(sh("git -C " + quote(dir) + " rev-parse main"));
    sh("printf changed | dd of=" + quote(w + "/big") + " bs=1 seek=1000 conv=notrunc status=none && git -C " + quote(w) +
       " commit -q -am changed");
    const std::string after = trimmed(sh("git -C " + quote(w) + " rev-parse main"));
    // The git client sends no thin pack to a server that asks for none; the pack is made as one that does would.
    const std::string pack = wrap / "thin.pack";
    sh("printf '" + after + "\\n^" + before + "\\n' | git -C " + quote(w) + " pack-objects --thin --revs --stdout -q > " + quote(pack));
    std::ifstream in(pack, std::ios::binary);
    const std::string body = pkt(before + " " + after + " refs/heads/main\0report-status\n"s) + "0000" +
                             std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_LT(body.size(), 65536u) << "not a thin pack";
    const std::size_t log_from = server.output().size();
    vtest::HttpRequest req;
    req.quiet = vtest::kProcessPatience;
    req.method = "POST";
    req.target = "/alice/proj.git/git-receive-pack";
    req.headers = {{"content-type", "application/x-git-receive-pack-request"}, {"authorization", "Bearer "s + kAliceToken}};
    req.body = body;
    auto res = server.request(req);
    EXPECT_EQ(res.status, 200);
    // Told as every refused pack is; what git said names the server's own paths, which stay in the log.
    EXPECT_EQ(res.body, pkt("unpack error failed to write pack bundle: index-pack failed\n") +
                            pkt("ng refs/heads/main failed to write pack bundle: index-pack failed\n") + "0000");
    EXPECT_EQ(trimmed(sh("git -C " + quote(dir) + " rev-parse main")), before);
    const std::string logged = server.output().substr(log_from);
    EXPECT_EQ(
        vtest::lines_fitting(logged, "ERROR voskarn::git::protocol::quarantine: failed to write pack bundle error=*File too large*").size(),
        1u)
        << logged;
}
