// The Git smart HTTP read side judged by the real git client against the running server.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "git_http/responses.hpp"
#include "vtest/captured_log.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_log.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"
#include "vtest/world.hpp"

using namespace vtest::git_cli;
using vtest::TempDir;

namespace {

constexpr const char* kPassword = "correct horse battery";
constexpr const char* kToken = "vskt_alice_token_for_git_tests";
constexpr const char* kRevoked = "vskt_revoked_token_for_git_tests";
constexpr const char* kBobToken = "vskt_bob_token_for_git_tests";

std::string psql(const std::string& url, const std::string& sql) {
    auto out = sh("psql -qAt " + quote(url) + " -c " + quote(sql));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string token_digest_sql(const std::string& token) { return "encode(sha256(convert_to('" + token + "', 'UTF8')), 'hex')"; }

struct Env {
    TempDir tmp;
    std::string repos;
    std::unique_ptr<vtest::ServerProcess> server;
    std::string pub_dir, priv_dir;
    std::string base;
};
Env* env = nullptr;

std::string repo_dir_for(const std::string& uuid) { return env->repos + "/" + uuid.substr(0, 3) + "/" + uuid; }

class GitHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (vtest::cluster_url().empty()) return;
        env = new Env();
        vtest::ServerProcess::Options opts;
        opts.tag = "git_http";
        env->server = std::make_unique<vtest::ServerProcess>(opts);
        env->repos = env->server->work_dir() + "/repos";
        const std::string& db = env->server->database_url();
        vtest::World world(vtest::WorldOptions{.database_url = db});
        std::string alice =
            std::to_string(world.user("alice", {.name = "Alice", .email = "alice@example.org", .password = kPassword}).id.value);
        std::string bob = std::to_string(world.user("bob", {.name = "Bob", .email = "bob@example.org", .password = kPassword}).id.value);
        psql(db, "insert into api_token (token, name, user_id) values (" + token_digest_sql(kToken) + ", 'git', " + alice + ")");
        psql(db, "insert into api_token (token, name, user_id, status) values (" + token_digest_sql(kRevoked) + ", 'old', " + alice +
                     ", 'revoked')");
        psql(db, "insert into api_token (token, name, user_id) values (" + token_digest_sql(kBobToken) + ", 'git', " + bob + ")");
        std::string pub = psql(db, "insert into repo (created_by_id, name, slug) values (" + alice + ", 'Pub', 'pub') returning uuid");
        std::string priv = psql(db, "insert into repo (created_by_id, name, slug, visibility) values (" + alice +
                                        ", 'Priv', 'priv', 'private') returning uuid");
        env->pub_dir = repo_dir_for(pub);
        env->priv_dir = repo_dir_for(priv);
        for (const auto& d : {env->pub_dir, env->priv_dir}) {
            std::filesystem::create_directories(std::filesystem::path(d).parent_path());
            make_sample_repo(d);
        }
        env->base = "http://127.0.0.1:" + std::to_string(env->server->port());
    }
    static void TearDownTestSuite() {
        delete env;
        env = nullptr;
    }
    void SetUp() override {
        VTEST_REQUIRE_PG();
        ASSERT_TRUE(env && env->server && !env->pub_dir.empty()) << "the suite's server did not start";
    }

    std::string url(const std::string& path, const std::string& userinfo = "") const {
        return "http://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(env->server->port()) + path;
    }
    static std::string git(int version) { return "git -c protocol.version=" + std::to_string(version) + " "; }

    // heads and tags of a bare source repository, as "<id> <name>" lines
    static std::string source_refs(const std::string& dir) {
        return sh("git -C " + quote(dir) + " for-each-ref --format='%(objectname) %(refname)' refs/heads refs/tags");
    }
    // the same of a clone, remote-tracking branches renamed back to heads
    static std::string clone_refs(const std::string& dir) {
        return sh("git -C " + quote(dir) +
                  " for-each-ref --format='%(objectname) %(refname)' refs/remotes/origin refs/tags"
                  " | grep -v ' refs/remotes/origin/HEAD$' | sed 's| refs/remotes/origin/| refs/heads/|' | sort -k2");
    }
    static size_t in_pack(const std::string& dir) {
        auto out = sh("git -C " + quote(dir) + " count-objects -v | sed -n 's/^in-pack: //p'");
        return std::stoul(out);
    }

    vtest::HttpResponse upload_pack(const std::string& path, std::string body,
                                    std::vector<std::pair<std::string, std::string>> headers = {}) const {
        vtest::HttpRequest req;
        req.method = "POST";
        req.target = path;
        req.headers = std::move(headers);
        bool has_type = false;
        for (auto& [k, v] : req.headers) has_type = has_type || k == "content-type";
        if (!has_type) req.headers.emplace_back("content-type", "application/x-git-upload-pack-request");
        req.body = std::move(body);
        return env->server->request(req);
    }
};

std::string pkt(const std::string& s) {
    char head[5];
    std::snprintf(head, sizeof head, "%04zx", s.size() + 4);
    return head + s;
}

std::string gzip(const std::string& in) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, in.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace

TEST_F(GitHttp, CloneOverEveryProtocolVersionMatchesTheSource) {
    for (int v : {0, 1, 2}) {
        TempDir work;
        std::string dir = work / "clone";
        // A quiet client asks the server for no progress, which it can only where the server offers that.
        auto trace = sh("GIT_TRACE_PACKET=1 " + git(v) + "clone -q " + quote(url("/alice/pub.git")) + " " + quote(dir));
        const std::regex asked(v == 2 ? "> no-progress" : "> want [0-9a-f]{40} .*no-progress");
        EXPECT_TRUE(std::regex_search(trace, asked)) << "protocol " << v;
        EXPECT_EQ(sh("git -C " + quote(dir) + " fsck --strict 2>&1"), "") << "protocol " << v;
        EXPECT_EQ(clone_refs(dir), sh("printf '%s' " + quote(source_refs(env->pub_dir)) + " | sort -k2")) << "protocol " << v;
        EXPECT_EQ(sh("git -C " + quote(dir) + " branch --show-current"), "main\n") << "HEAD must be checked out";
        EXPECT_TRUE(std::filesystem::exists(dir + "/story.txt"));
    }
}

TEST_F(GitHttp, TagsOfBlobsTreesAndTagsAreFetchedWhole) {
    std::string uuid = psql(env->server->database_url(),
                            "insert into repo (created_by_id, name, slug) select id, 'Keys', 'keys' "
                            "from user_ where username = 'alice' returning uuid");
    std::string dir = repo_dir_for(uuid);
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
    make_sample_repo(dir);
    add_object_tags(dir);
    auto expected = [&] { return sh("printf '%s' " + quote(source_refs(dir)) + " | sort -k2"); };
    TempDir work;
    auto clone_of = [&](int v) { return work / ("clone-v" + std::to_string(v)); };
    for (int v : {0, 2}) {
        sh(git(v) + "clone -q " + quote(url("/alice/keys.git")) + " " + quote(clone_of(v)));
        EXPECT_EQ(sh("git -C " + quote(clone_of(v)) + " fsck --strict 2>&1"), "") << "protocol " << v;
        EXPECT_EQ(clone_refs(clone_of(v)), expected()) << "protocol " << v;
        EXPECT_EQ(sh("git -C " + quote(clone_of(v)) + " cat-file -p layout^{tree}:sub/note.txt"), "inner \n");
        // A shallow clone of every branch and tag cuts the histories and still takes the tagged objects whole.
        std::string shallow = work / ("shallow-v" + std::to_string(v));
        sh(git(v) + "clone -q --depth 1 --no-single-branch " + quote(url("/alice/keys.git")) + " " + quote(shallow));
        EXPECT_EQ(clone_refs(shallow), expected()) << "protocol " << v;
        EXPECT_EQ(sh("git -C " + quote(shallow) + " fsck 2>&1"), "") << "protocol " << v;
    }
    add_object_tags(dir, "-2");
    for (int v : {0, 2}) {
        sh(git(v) + "-C " + quote(clone_of(v)) + " fetch -q --tags origin");
        EXPECT_EQ(sh("git -C " + quote(clone_of(v)) + " fsck --strict 2>&1"), "") << "protocol " << v;
        EXPECT_EQ(clone_refs(clone_of(v)), expected()) << "protocol " << v;
    }

    // A commit and its tree that only a hidden pull head reaches stay out of reach on both protocols.
    std::string side = work / "side";
    sh("git clone -q " + quote(dir) + " " + quote(side) + " && cd " + quote(side) +
       " && echo hidden > hidden.txt && git add -A && git commit -qm hidden && git push -q origin HEAD:refs/pulls/2/head");
    for (const std::string& hidden : {rev(dir, "refs/pulls/2/head"), rev(dir, "refs/pulls/2/head^{tree}")}) {
        auto v0 = upload_pack("/alice/keys/git-upload-pack", pkt("want " + hidden + " side-band-64k\n") + "0000" + pkt("done\n"));
        EXPECT_EQ(v0.status, 403);
        EXPECT_NE(v0.body.find("requested object not reachable"), std::string::npos) << v0.body;
        auto v2 = upload_pack("/alice/keys/git-upload-pack",
                              pkt("command=fetch\n") + "0001" + pkt("want " + hidden + "\n") + pkt("done\n") + "0000",
                              {{"git-protocol", "version=2"}});
        EXPECT_EQ(v2.status, 403);
        EXPECT_NE(v2.body.find("requested object not reachable"), std::string::npos) << v2.body;
    }
}

// A fetch follows the annotated tags of the commits it brings: the server puts them in the same pack, so the
// client neither asks for them in a second request nor goes without them.
TEST_F(GitHttp, FetchFollowsNewAnnotatedTagsInTheSamePack) {
    std::string uuid = psql(env->server->database_url(),
                            "insert into repo (created_by_id, name, slug) select id, 'Follow', 'follow' "
                            "from user_ where username = 'alice' returning uuid");
    std::string dir = repo_dir_for(uuid);
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
    make_sample_repo(dir);
    TempDir work;
    auto clone_of = [&](int v) { return work / ("clone-v" + std::to_string(v)); };
    for (int v : {0, 2}) sh(git(v) + "clone -q " + quote(url("/alice/follow.git")) + " " + quote(clone_of(v)));
    // The tagged commit is not a branch tip: the client cannot tell from the references that it wants the tag.
    add_commits(dir, "main", 2, "release");
    sh("git -C " + quote(dir) + " tag -a v2 -m 'second release' main~1");
    sh("git -C " + quote(dir) + " tag -a v2-approved -m 'tag of a tag' v2");
    std::string tag = rev(dir, "refs/tags/v2"), outer = rev(dir, "refs/tags/v2-approved");
    for (int v : {0, 2}) {
        SCOPED_TRACE("protocol " + std::to_string(v));
        std::string c = clone_of(v);
        auto trace = sh("GIT_TRACE_PACKET=1 " + git(v) + "-C " + quote(c) + " fetch origin 2>&1");
        EXPECT_NE(trace.find("include-tag"), std::string::npos) << "the client asks the server to include the tags";
        EXPECT_EQ(trace.find("want " + tag), std::string::npos) << trace;
        EXPECT_EQ(trace.find("want " + outer), std::string::npos) << trace;
        EXPECT_EQ(sh("git -C " + quote(c) + " cat-file -t " + tag), "tag\n");
        EXPECT_EQ(sh("git -C " + quote(c) + " cat-file -t " + outer), "tag\n");
        EXPECT_EQ(sh("git -C " + quote(c) + " rev-parse refs/tags/v2 refs/tags/v2-approved"), tag + "\n" + outer + "\n");
        EXPECT_EQ(sh("git -C " + quote(c) + " fsck --strict 2>&1"), "");
    }
}

TEST_F(GitHttp, FetchReceivesOnlyTheNewObjects) {
    for (int v : {0, 2}) {
        TempDir work;
        std::string dir = work / "clone";
        sh(git(v) + "clone -q --bare " + quote(url("/alice/pub")) + " " + quote(dir));
        std::string old_main = rev(env->pub_dir, "main");
        add_commits(env->pub_dir, "main", 3, "fetch-v" + std::to_string(v));
        size_t before = in_pack(dir);
        sh(git(v) + "-C " + quote(dir) + " -c fetch.unpackLimit=1 fetch -q origin main:main");
        size_t expected = std::stoul(sh("git -C " + quote(env->pub_dir) + " rev-list --objects main ^" + old_main + " | wc -l"));
        EXPECT_EQ(in_pack(dir) - before, expected) << "protocol " << v;
        EXPECT_EQ(rev(dir, "main"), rev(env->pub_dir, "main"));
        EXPECT_EQ(sh("git -C " + quote(dir) + " fsck --strict 2>&1"), "");
    }
}

TEST_F(GitHttp, FetchWhileHoldingManyRefsSendsOnlyTheNewObjects) {
    // Every branch a client holds goes out as a have; with hundreds of them the answer must still carry just
    // what the new commits brought, and the client must end with a complete repository.
    std::string uuid = psql(env->server->database_url(),
                            "insert into repo (created_by_id, name, slug) select id, 'Many', 'many' "
                            "from user_ where username = 'alice' returning uuid");
    std::string dir = repo_dir_for(uuid);
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
    make_sample_repo(dir);
    add_commits(dir, "main", 30, "history");
    std::istringstream history(sh("git -C " + quote(dir) + " rev-list --first-parent -n 30 main"));
    std::vector<std::string> commits;
    for (std::string line; std::getline(history, line);) commits.push_back(line);
    ASSERT_EQ(commits.size(), 30u);
    // Main's tip is always dated after every other reference, so it is the client's first have: with equal
    // dates the client's first round could hold other references only, and then main's own objects would
    // rightly travel again.
    int day = 1;
    auto dated_commits = [&](int n, const std::string& tag) {
        std::string date = "2030-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T00:00:00 +0000";
        ++day;
        setenv("GIT_COMMITTER_DATE", date.c_str(), 1);
        setenv("GIT_AUTHOR_DATE", date.c_str(), 1);
        add_commits(dir, "main", n, tag);
        unsetenv("GIT_COMMITTER_DATE");
        unsetenv("GIT_AUTHOR_DATE");
    };
    dated_commits(1, "tip");
    TempDir work;
    {
        std::ofstream updates(work / "refs.txt");
        for (int i = 0; i < 300; ++i) updates << "create refs/heads/b/" << i << " " << commits[i % 30] << "\n";
    }
    sh("git -C " + quote(dir) + " update-ref --stdin < " + quote(work / "refs.txt"));
    for (int v : {0, 2}) {
        for (int n : {1, 12}) {
            std::string label = "protocol " + std::to_string(v) + ", " + std::to_string(n) + " new";
            std::string clone = work / ("clone-" + std::to_string(v) + "-" + std::to_string(n));
            sh(git(v) + "clone -q --bare " + quote(url("/alice/many")) + " " + quote(clone));
            ASSERT_GT(std::stoul(sh("git -C " + quote(clone) + " for-each-ref | wc -l")), 300u) << label;
            std::string old_main = rev(dir, "main");
            dated_commits(n, "new-" + std::to_string(v) + "-" + std::to_string(n));
            size_t before = in_pack(clone);
            sh(git(v) + "-C " + quote(clone) + " -c fetch.unpackLimit=1 fetch -q origin main:main");
            size_t expected = std::stoul(sh("git -C " + quote(dir) + " rev-list --objects main ^" + old_main + " | wc -l"));
            EXPECT_EQ(in_pack(clone) - before, expected) << label;
            EXPECT_EQ(rev(clone, "main"), rev(dir, "main")) << label;
            EXPECT_EQ(sh("git -C " + quote(clone) + " fsck --strict 2>&1"), "") << label;
        }
    }
}

TEST_F(GitHttp, FetchesRacingPushesAndRepacksEndWithExactlyWhatTheRefsReach) {
    // Opened packs are shared by requests and kept between them. Clones and fetches running on several
    // threads while pushes add packs and repacks remove them must each end with a complete repository holding
    // exactly the objects its references reach (nothing missing, nothing sent twice).
    std::string uuid = psql(env->server->database_url(),
                            "insert into repo (created_by_id, name, slug) select id, 'Busy', 'busy' "
                            "from user_ where username = 'alice' returning uuid");
    std::string dir = repo_dir_for(uuid);
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
    make_sample_repo(dir);
    add_commits(dir, "main", 20, "base");
    sh("git -C " + quote(dir) + " repack -adbq");
    TempDir work;
    std::string behind = work / "behind";
    sh(git(2) + "clone -q --bare " + quote(url("/alice/busy")) + " " + quote(behind));
    auto objects = [](const std::string& d) {
        return std::stoul(sh("git -C " + quote(d) + " count-objects -v | awk '/^count:|^in-pack:/ {s += $2} END {print s}'"));
    };
    auto reachable = [](const std::string& d) { return std::stoul(sh("git -C " + quote(d) + " rev-list --objects --all | wc -l")); };

    struct Fetcher {
        std::string what;
        std::string command;  // %D is the client's directory
    };
    const Fetcher fetchers[] = {
        {"clone, protocol 2", git(2) + "clone -q --bare " + quote(url("/alice/busy")) + " %D"},
        {"clone, protocol 0", git(0) + "clone -q --bare " + quote(url("/alice/busy")) + " %D"},
        {"fetch, protocol 2",
         "cp -a " + quote(behind) + " %D && " + git(2) + "-C %D -c fetch.unpackLimit=1 fetch -q origin '+refs/heads/*:refs/heads/*'"},
        {"fetch, protocol 0",
         "cp -a " + quote(behind) + " %D && " + git(0) + "-C %D -c fetch.unpackLimit=1 fetch -q origin '+refs/heads/*:refs/heads/*'"},
    };
    std::atomic<bool> writing{true};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < std::size(fetchers); ++t)
        threads.emplace_back([&, t] {
            const Fetcher& f = fetchers[t];
            // At least three rounds each, and on until the writer is done.
            for (int round = 0; round < 3 || writing; ++round) {
                std::string d = work / ("client-" + std::to_string(t) + "-" + std::to_string(round));
                std::string cmd = f.command;
                for (size_t at; (at = cmd.find("%D")) != std::string::npos;) cmd.replace(at, 2, quote(d));
                auto r = run(cmd);
                ASSERT_EQ(r.status, 0) << f.what << ", round " << round << ": " << r.out;
                EXPECT_EQ(run("git -C " + quote(d) + " fsck --strict --no-progress").out, "") << f.what << ", round " << round;
                EXPECT_EQ(objects(d), reachable(d)) << f.what << ", round " << round;
                sh("rm -rf " + quote(d));
                ++finished;
            }
        });
    // The writer: pushes over HTTP, each followed by a repack of everything (with a bitmap) or of the new
    // objects alone.
    std::string w = work / "writer";
    sh("git clone -q " + quote(url("/alice/busy", std::string("anyone:") + kToken)) + " " + quote(w));
    for (int i = 0; i < 6; ++i) {
        sh("cd " + quote(w) + " && echo racing " + std::to_string(i) + " >> story.txt && git commit -qam 'racing " + std::to_string(i) +
           "' && git push -q origin HEAD:main");
        sh("git -C " + quote(dir) + " repack -dq" + std::string(i % 2 ? " -ab" : ""));
    }
    writing = false;
    for (auto& t : threads) t.join();
    EXPECT_GE(finished.load(), 12);
    EXPECT_EQ(rev(dir, "main"), rev(w, "HEAD"));
}

TEST_F(GitHttp, ShallowCloneAndDeepen) {
    // Linear history at the tip, so that each level holds exactly one commit.
    add_commits(env->pub_dir, "main", 3, "linear");
    for (int v : {0, 2}) {
        TempDir work;
        std::string dir = work / "clone";
        sh(git(v) + "clone -q --depth 1 " + quote(url("/alice/pub.git")) + " " + quote(dir));
        EXPECT_EQ(sh("git -C " + quote(dir) + " rev-list --count HEAD"), "1\n") << "protocol " << v;
        sh(git(v) + "-C " + quote(dir) + " fetch -q --deepen 2");
        EXPECT_EQ(sh("git -C " + quote(dir) + " rev-list --count HEAD"), "3\n") << "protocol " << v;
        EXPECT_EQ(sh("git -C " + quote(dir) + " fsck 2>&1"), "");
    }
}

TEST_F(GitHttp, ShallowBySinceAndByExcludedRef) {
    // A branch of its own whose commits are a year apart, tagged at the second.
    TempDir work;
    std::string w = work / "dated";
    sh("git init -q -b dated " + quote(w));
    for (int year : {2020, 2021, 2022, 2023}) {
        std::string date = std::to_string(year) + "-01-01T12:00:00Z";
        sh("cd " + quote(w) + " && echo " + std::to_string(year) + " >> year.txt && git add year.txt && GIT_AUTHOR_DATE=" + date +
           " GIT_COMMITTER_DATE=" + date + " git commit -q -m " + std::to_string(year));
        if (year == 2021) sh("git -C " + quote(w) + " tag -a -m mark mark-2021");
    }
    sh("git -C " + quote(w) + " push -q " + quote(env->pub_dir) + " dated refs/tags/mark-2021");
    auto count = [](const std::string& dir) { return sh("git -C " + quote(dir) + " rev-list --count HEAD"); };
    // Protocol v0/v1 offer neither cut: the client refuses to ask, and the server refuses a request that does.
    for (int v : {0, 1}) {
        TempDir out;
        for (std::string cut : {"--shallow-since=2021-06-01", "--shallow-exclude=mark-2021"}) {
            auto refused = run(git(v) + "clone -q -b dated " + cut + " " + quote(url("/alice/pub.git")) + " " + quote(out / "x") + " 2>&1");
            EXPECT_NE(refused.status, 0) << "protocol " << v << " " << cut;
            EXPECT_NE(refused.out.find("does not support"), std::string::npos) << "protocol " << v << " " << cut << ": " << refused.out;
        }
        // A shallow clone by depth still works.
        sh(git(v) + "clone -q --no-tags --single-branch -b dated --depth 2 " + quote(url("/alice/pub.git")) + " " + quote(out / "depth"));
        EXPECT_EQ(count(out / "depth"), "2\n") << "protocol " << v;
    }
    std::string head = rev(env->pub_dir, "dated");
    for (std::string line : {"deepen-since 1609459200\n", "deepen-not refs/heads/main\n"}) {
        auto res = upload_pack("/alice/pub/git-upload-pack",
                               pkt("want " + head + " multi_ack_detailed\n") + pkt(line) + "0000" + pkt("done\n"), {});
        EXPECT_EQ(res.status, 400) << line;
        EXPECT_NE(res.body.find("deepen-since/deepen-not not supported"), std::string::npos) << line << res.body;
    }
    for (int v : {2}) {
        TempDir out;
        std::string since = out / "since";
        sh(git(v) + "clone -q --no-tags --single-branch -b dated --shallow-since=2021-06-01 " + quote(url("/alice/pub.git")) + " " +
           quote(since));
        EXPECT_EQ(count(since), "2\n") << "protocol " << v;
        sh(git(v) + "-C " + quote(since) + " fetch -q --shallow-since=2020-06-01");
        EXPECT_EQ(count(since), "3\n") << "protocol " << v;
        EXPECT_EQ(sh("git -C " + quote(since) + " fsck 2>&1"), "") << "protocol " << v;

        std::string excluded = out / "excluded";
        sh(git(v) + "clone -q --no-tags --single-branch -b dated --shallow-exclude=mark-2021 " + quote(url("/alice/pub.git")) + " " +
           quote(excluded));
        EXPECT_EQ(count(excluded), "2\n") << "protocol " << v;
        EXPECT_EQ(sh("git -C " + quote(excluded) + " log --format=%s"), "2023\n2022\n") << "protocol " << v;

        auto nothing = run(git(v) + "clone -q -b dated --shallow-since=2030-01-01 " + quote(url("/alice/pub.git")) + " " +
                           quote(out / "nothing") + " 2>&1");
        EXPECT_NE(nothing.status, 0) << "protocol " << v;
        auto unknown = run(git(v) + "clone -q -b dated --shallow-exclude=no-such-ref " + quote(url("/alice/pub.git")) + " " +
                           quote(out / "unknown") + " 2>&1");
        EXPECT_NE(unknown.status, 0) << "protocol " << v;
    }
}

TEST_F(GitHttp, AdvertisementAnswersTheVersionAsked) {
    for (const auto& [service, header, version_line] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"git-upload-pack", "version=1", true},
             {"git-receive-pack", "version=1", true},
             {"git-upload-pack", "", false},
             {"git-upload-pack", "version=0", false},
         }) {
        vtest::HttpRequest req;
        req.method = "GET";
        req.target = "/alice/pub.git/info/refs?service=" + service;
        if (!header.empty()) req.headers.emplace_back("git-protocol", header);
        req.headers.emplace_back("authorization", "Basic " + sh("printf %s " + quote(std::string("alice:") + kToken) + " | base64 -w0"));
        auto res = env->server->request(req);
        ASSERT_EQ(res.status, 200) << service << " " << header;
        std::string after_service = res.body.substr(res.body.find("0000") + 4);
        EXPECT_EQ(after_service.starts_with("000eversion 1\n"), version_line)
            << service << " " << header << ": " << after_service.substr(0, 60);
    }
    TempDir out;
    sh(git(1) + "clone -q " + quote(url("/alice/pub.git")) + " " + quote(out / "v1"));
    EXPECT_EQ(rev(out / "v1", "HEAD"), rev(env->pub_dir, "main"));
}

TEST_F(GitHttp, LsRemoteListsHeadsAndTagsButNeverPullHeads) {
    for (int v : {0, 2}) {
        std::string out = sh(git(v) + "ls-remote " + quote(url("/alice/pub")));
        EXPECT_NE(out.find("\trefs/heads/main\n"), std::string::npos) << out;
        EXPECT_NE(out.find("\trefs/tags/v1\n"), std::string::npos) << out;
        EXPECT_NE(out.find("\tHEAD\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("refs/pulls/"), std::string::npos) << out;
    }
    // The hidden pull head's commit is reachable from a branch here, so asking for the ref by name is what
    // must fail.
    std::string body = pkt("command=fetch\n") + "0001" + pkt("want-ref refs/pulls/1/head\n") + pkt("done\n") + "0000";
    auto res = upload_pack("/alice/pub/git-upload-pack", body, {{"git-protocol", "version=2"}});
    EXPECT_EQ(res.status, 403);
    EXPECT_NE(res.body.find("requested ref not found or not visible"), std::string::npos);
}

TEST_F(GitHttp, PrivateRepositoryNeedsCredentials) {
    auto anon = env->server->get("/alice/priv.git/info/refs?service=git-upload-pack");
    EXPECT_EQ(anon.status, 401);
    EXPECT_EQ(anon.header("www-authenticate"), "Basic realm=\"voskarn\"");
    EXPECT_EQ(anon.body, "0014ERR unauthorized0000");
    EXPECT_NE(run(git(2) + "clone -q " + quote(url("/alice/priv.git")) + " /tmp/never-cloned-" + std::to_string(getpid())).status, 0);

    struct Case {
        std::string name, userinfo, extra;
    };
    const Case ok[] = {
        {"password", std::string("alice:") + "correct%20horse%20battery", ""},
        {"token as Basic password", std::string("anyone:") + kToken, ""},
        {"bearer token", "", std::string("-c http.extraHeader='Authorization: Bearer ") + kToken + "' "},
    };
    for (const auto& c : ok) {
        TempDir work;
        auto r =
            run("git -c protocol.version=2 " + c.extra + "clone -q " + quote(url("/alice/priv.git", c.userinfo)) + " " + quote(work / "c"));
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.out;
    }

    auto basic = [](const std::string& user_pass) {
        static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        int val = 0, bits = -6;
        for (unsigned char c : user_pass) {
            val = (val << 8) + c;
            bits += 8;
            while (bits >= 0) {
                out.push_back(tbl[(val >> bits) & 0x3F]);
                bits -= 6;
            }
        }
        if (bits > -6) out.push_back(tbl[((val << 8) >> (bits + 8)) & 0x3F]);
        while (out.size() % 4) out.push_back('=');
        return "Basic " + out;
    };
    struct Refusal {
        std::string name, authorization;
        int status;
    };
    const Refusal refused[] = {
        {"wrong password", basic("alice:wrong"), 401},
        {"unknown user", basic("nobody:whatever"), 401},
        {"revoked token", basic(std::string("alice:") + kRevoked), 401},
        {"token with empty user", basic(std::string(":") + kToken), 401},
        {"unknown bearer", "Bearer not-a-token", 401},
        {"unrelated user", std::string("Bearer ") + kBobToken, 403},
    };
    for (const auto& c : refused) {
        auto res = env->server->get("/alice/priv/info/refs?service=git-upload-pack", {{"authorization", c.authorization}});
        EXPECT_EQ(res.status, c.status) << c.name;
        if (c.status == 401) EXPECT_EQ(res.header("www-authenticate"), "Basic realm=\"voskarn\"") << c.name;
        else EXPECT_EQ(res.body, "0011ERR forbidden0000") << c.name;
    }
    // Wrong credentials are refused even where no credentials would do.
    EXPECT_EQ(env->server->get("/alice/pub/info/refs?service=git-upload-pack", {{"authorization", basic("alice:wrong")}}).status, 401);
}

TEST_F(GitHttp, ResolutionAndRequestChecks) {
    EXPECT_EQ(env->server->get("/alice/missing/info/refs?service=git-upload-pack").status, 404);
    EXPECT_EQ(env->server->get("/Alice/pub/info/refs?service=git-upload-pack").status, 200) << "usernames ignore case";
    EXPECT_EQ(env->server->get("/alice/pub.GIT/info/refs?service=git-upload-pack").status, 404);
    EXPECT_EQ(env->server->get("/alice/pub/info/refs?service=git-foo").status, 400);
    auto missing = env->server->get("/alice/pub/info/refs");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `service`");
    // Anonymous receive-pack advertisement needs write access.
    EXPECT_EQ(env->server->get("/alice/pub/info/refs?service=git-receive-pack").status, 401);

    std::string want = pkt("want " + rev(env->pub_dir, "main") + " side-band-64k ofs-delta\n") + "0000" + pkt("done\n");
    auto plain = upload_pack("/alice/pub/git-upload-pack", want);
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body.substr(0, 8), "0008NAK\n");
    EXPECT_NE(plain.body.find("PACK"), std::string::npos);
    auto zipped = upload_pack("/alice/pub/git-upload-pack", gzip(want),
                              {{"content-type", "application/x-git-upload-pack-request"}, {"content-encoding", "x-gzip"}});
    EXPECT_EQ(zipped.status, 200);
    EXPECT_EQ(zipped.body, plain.body);

    EXPECT_EQ(upload_pack("/alice/pub/git-upload-pack", want, {{"content-type", "Application/x-git-upload-pack-request"}}).status, 415);
    EXPECT_EQ(upload_pack("/alice/pub/git-upload-pack", want,
                          {{"content-type", "application/x-git-upload-pack-request"}, {"content-encoding", "deflate"}})
                  .status,
              415);
    // The body is read up to 4 MiB exactly, as sent or as it decodes; one byte more is refused.
    std::string flushes;
    for (int i = 0; i < 4194304 / 4; ++i) flushes += "0000";
    EXPECT_EQ(upload_pack("/alice/pub/git-upload-pack", flushes).status, 200);
    EXPECT_EQ(upload_pack("/alice/pub/git-upload-pack", gzip(flushes),
                          {{"content-type", "application/x-git-upload-pack-request"}, {"content-encoding", "gzip"}})
                  .status,
              200);
    EXPECT_EQ(upload_pack("/alice/pub/git-upload-pack", std::string(4194305, '0')).status, 400);
    // One byte past the bound is refused unread, with an empty body; at the bound the body is read and judged
    // for what it says (here: no packet line at all).
    EXPECT_EQ(upload_pack("/alice/pub/git-upload-pack", std::string(4194305, '0')).body, "");
    const auto at_bound = upload_pack("/alice/pub/git-upload-pack", std::string(4194304, '0'));
    const auto unzipped_at_bound = upload_pack("/alice/pub/git-upload-pack", gzip(std::string(4194304, '0')),
                                               {{"content-type", "application/x-git-upload-pack-request"}, {"content-encoding", "gzip"}});
    EXPECT_NE(at_bound.body, "") << at_bound.status;
    EXPECT_EQ(unzipped_at_bound.status, at_bound.status);
    EXPECT_EQ(unzipped_at_bound.body, at_bound.body);
    EXPECT_EQ(upload_pack("/alice/pub/git-upload-pack", gzip(std::string(4194305, '0')),
                          {{"content-type", "application/x-git-upload-pack-request"}, {"content-encoding", "gzip"}})
                  .status,
              400);
    EXPECT_EQ(upload_pack("/alice/pub/git-upload-pack", "0000").body, "0008NAK\n0000");
}

// A repository whose files are there but do not open is the server's failure on every route: an empty 500,
// and a line in the log naming the repository, as a push logs it (the client is told nothing of why).
TEST_F(GitHttp, ARepositoryThatDoesNotOpenIsLoggedOnEveryRoute) {
    const std::string db = env->server->database_url();
    const std::string alice = psql(db, "select id from user_ where username = 'alice'");
    const std::string made =
        psql(db, "insert into repo (created_by_id, name, slug) values (" + alice + ", 'Odd', 'odd') returning id || ' ' || uuid");
    const std::string id = made.substr(0, made.find(' ')), dir = repo_dir_for(made.substr(made.find(' ') + 1));
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
    make_sample_repo(dir);
    // A format version the library does not read: the repository is found on disk and refused as it opens.
    sh("git --git-dir=" + quote(dir) + " config core.repositoryformatversion 99");
    const std::string bearer = std::string("Bearer ") + kToken;
    std::string want = pkt("want " + rev(env->pub_dir, "main") + " side-band-64k ofs-delta\n") + "0000" + pkt("done\n");
    struct Case {
        const char* what;
        vtest::HttpResponse answer;
    };
    const std::size_t log_from = env->server->output().size();
    const std::vector<Case> cases = {
        {"upload-pack advertisement", env->server->get("/alice/odd/info/refs?service=git-upload-pack")},
        {"upload-pack advertisement, v2",
         env->server->get("/alice/odd/info/refs?service=git-upload-pack", {{"git-protocol", "version=2"}})},
        {"receive-pack advertisement", env->server->get("/alice/odd/info/refs?service=git-receive-pack", {{"authorization", bearer}})},
        {"upload-pack", upload_pack("/alice/odd/git-upload-pack", want)},
        {"upload-pack, v2", upload_pack("/alice/odd/git-upload-pack", pkt("command=ls-refs\n") + "0000", {{"git-protocol", "version=2"}})},
    };
    const std::string logged = vtest::error_lines(env->server->output().substr(log_from));
    for (const auto& c : cases) {
        EXPECT_EQ(c.answer.status, 500) << c.what;
        EXPECT_EQ(c.answer.body, "") << c.what;
    }
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = logged.find("failed to open the repository repo_id=" + id + "\n", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, cases.size()) << logged;
}

TEST_F(GitHttp, ProtocolV2RefusalsAreGitErrorAnswers) {
    struct Case {
        std::string body;
        std::string message;
    };
    std::string head = rev(env->pub_dir, "main");
    const Case cases[] = {
        {"", "missing protocol v2 header"},
        {"0000", "missing protocol v2 command"},
        {pkt("agent\n") + "0000", "malformed protocol v2 header"},
        {pkt("command=ls-refs\n") + pkt("command=fetch\n") + "0000", "duplicate protocol v2 command"},
        {pkt("command=LS-REFS\n") + "0000", "unsupported protocol v2 command"},
        {pkt("command=ls-refs\n") + pkt("object-format=sha256\n") + "0000", "unsupported object format"},
        {pkt("command=ls-refs\n") + "0001" + pkt("peel\n") + "0000" + "0000", "unexpected extra protocol v2 sections"},
        {pkt("command=ls-refs\n") + "0001" + pkt("unborn\n") + "0000", "unborn not supported"},
        {"0004", "invalid packet line"},
        {pkt("command=fetch\n") + "0001" + pkt("done\n") + "0000", "no wants provided"},
        {pkt("command=fetch\n") + "0001" + pkt("want " + head + "\n") + pkt("filter blob:none\n") + "0000", "filter not supported"},
        {pkt("command=fetch\n") + "0001" + pkt("want " + std::string(40, 'a') + "\n") + pkt("done\n") + "0000",
         "requested object not found"},
    };
    for (const auto& c : cases) {
        auto res = upload_pack("/alice/pub/git-upload-pack", c.body, {{"git-protocol", "version=2"}});
        EXPECT_EQ(res.status, 400) << c.message;
        EXPECT_NE(res.body.find("ERR " + c.message), std::string::npos) << c.message << ": " << res.body;
    }
    auto listed =
        upload_pack("/alice/pub/git-upload-pack", pkt("command=ls-refs\n") + "0001" + pkt("ref-prefix HE\n") + pkt("symrefs\n") + "0000",
                    {{"git-protocol", "version=2"}});
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body, pkt(rev(env->pub_dir, "HEAD") + " HEAD symref-target:refs/heads/main\n") + "0000");
}

// A request that meets two refusals gets the earlier step's answer: the service before the lookup, the lookup
// before the credentials, the credentials before the content type, the body's bound before its encoding, and
// in protocol v2 the request's own header before the repository is opened, the opening before the object format.
TEST_F(GitHttp, TwoRefusalsAtOnceGetTheEarlierStepsAnswer) {
    const std::string db = env->server->database_url();
    const std::string alice = psql(db, "select id from user_ where username = 'alice'");
    // Rows whose repositories are not on disk: found in the database, refused when opened.
    psql(db, "insert into repo (created_by_id, name, slug) values (" + alice + ", 'Nodisk', 'nodisk')");
    psql(db, "insert into repo (created_by_id, name, slug, visibility) values (" + alice + ", 'Hidden', 'hidden-nodisk', 'private')");
    const std::string bad_token = "Bearer not-a-token", bob = std::string("Bearer ") + kBobToken;
    const std::string type = "application/x-git-upload-pack-request";
    const std::string v2 = "version=2";
    // An object the repository holds that no visible reference reaches.
    const std::string dangling = sh("printf loose | git --git-dir=" + quote(env->pub_dir) + " hash-object -w --stdin").substr(0, 40);
    const std::string absent(40, 'a');
    struct Case {
        const char* what;
        std::string method, target, auth, content_type, encoding, protocol, body;
        int status;
        std::string answer;  // the whole body
    };
    const std::vector<Case> cases = {
        {"an unknown service in a missing repository", "GET", "/alice/missing/info/refs?service=git-foo", "", "", "", "", "", 400, ""},
        {"no service in a missing repository", "GET", "/alice/missing/info/refs", bad_token, "", "", "", "", 400,
         "Failed to deserialize query string: missing field `service`"},
        {"bad credentials for a missing repository", "GET", "/alice/missing/info/refs?service=git-upload-pack", bad_token, "", "", "", "",
         404, ""},
        {"no credentials for a private repository not on disk", "GET", "/alice/hidden-nodisk/info/refs?service=git-upload-pack", "", "", "",
         "", "", 401, "0014ERR unauthorized0000"},
        {"no write access to advertise receive-pack, not on disk", "GET", "/alice/nodisk/info/refs?service=git-receive-pack", bob, "", "",
         "", "", 403, "0011ERR forbidden0000"},
        {"a missing repository with a bad content type", "POST", "/alice/missing/git-upload-pack", bad_token, "text/plain", "", "", "0000",
         404, ""},
        {"bad credentials with a bad content type", "POST", "/alice/pub/git-upload-pack", bad_token, "text/plain", "", "", "0000", 401,
         "0014ERR unauthorized0000"},
        {"a bad content type with an unknown encoding", "POST", "/alice/pub/git-upload-pack", "", "text/plain", "deflate", "", "0000", 415,
         ""},
        {"a body over its bound with an unknown encoding", "POST", "/alice/pub/git-upload-pack", "", type, "deflate", "",
         std::string(4194305, '0'), 400, ""},
        {"an unknown encoding of a v2 body without a header", "POST", "/alice/pub/git-upload-pack", "", type, "deflate", v2, "", 415, ""},
        {"v1 junk in a repository not on disk", "POST", "/alice/nodisk/git-upload-pack", "", type, "", "", "zzzz", 404, ""},
        {"v2 without a command in a repository not on disk", "POST", "/alice/nodisk/git-upload-pack", "", type, "", v2, "0000", 400,
         pkt("ERR missing protocol v2 command") + "0000"},
        {"v2 with three sections in a repository not on disk", "POST", "/alice/nodisk/git-upload-pack", "", type, "", v2,
         pkt("command=ls-refs\n") + "0001" + pkt("peel\n") + "0000" + "0000", 400,
         pkt("ERR unexpected extra protocol v2 sections") + "0000"},
        {"v2 sha256 in a repository not on disk", "POST", "/alice/nodisk/git-upload-pack", "", type, "", v2,
         pkt("command=ls-refs\n") + pkt("object-format=sha256\n") + "0000", 404, ""},
        {"v2 three sections and no command", "POST", "/alice/pub/git-upload-pack", "", type, "", v2,
         pkt("agent=x\n") + "0001" + pkt("peel\n") + "0000" + "0000", 400, pkt("ERR unexpected extra protocol v2 sections") + "0000"},
        {"v2 an unsupported command and sha256", "POST", "/alice/pub/git-upload-pack", "", type, "", v2,
         pkt("command=nope\n") + pkt("object-format=sha256\n") + "0000", 400, pkt("ERR unsupported object format") + "0000"},
        {"v1 an unreachable want before a missing one", "POST", "/alice/pub/git-upload-pack", "", type, "", "",
         pkt("want " + dangling + "\n") + pkt("want " + absent + "\n") + "0000" + pkt("done\n"), 400,
         pkt("ERR requested object not found") + "0000"},
        {"v1 a thin pack asked for a missing want", "POST", "/alice/pub/git-upload-pack", "", type, "", "",
         pkt("want " + absent + " thin-pack\n") + "0000" + pkt("done\n"), 400, pkt("ERR thin-pack not supported") + "0000"},
        {"v2 a hidden want-ref before a missing want", "POST", "/alice/pub/git-upload-pack", "", type, "", v2,
         pkt("command=fetch\n") + "0001" + pkt("want " + absent + "\n") + pkt("want-ref refs/pulls/1/head\n") + pkt("done\n") + "0000", 403,
         pkt("ERR requested ref not found or not visible") + "0000"},
        {"v2 an unreachable want before a missing one", "POST", "/alice/pub/git-upload-pack", "", type, "", v2,
         pkt("command=fetch\n") + "0001" + pkt("want " + dangling + "\n") + pkt("want " + absent + "\n") + pkt("done\n") + "0000", 400,
         pkt("ERR requested object not found") + "0000"},
        {"v2 an unreachable blob with a depth the plan would refuse", "POST", "/alice/pub/git-upload-pack", "", type, "", v2,
         pkt("command=fetch\n") + "0001" + pkt("want " + dangling + "\n") + pkt("deepen 1\n") + pkt("done\n") + "0000", 403,
         pkt("ERR requested object not reachable") + "0000"},
        {"v1 an unreachable blob with a depth the plan would refuse", "POST", "/alice/pub/git-upload-pack", "", type, "", "",
         pkt("want " + dangling + "\n") + pkt("deepen 1\n") + "0000" + pkt("done\n"), 403,
         pkt("ERR requested object not reachable") + "0000"},
    };
    for (const auto& c : cases) {
        vtest::HttpRequest req;
        req.method = c.method;
        req.target = c.target;
        if (!c.auth.empty()) req.headers.emplace_back("authorization", c.auth);
        if (!c.content_type.empty()) req.headers.emplace_back("content-type", c.content_type);
        if (!c.encoding.empty()) req.headers.emplace_back("content-encoding", c.encoding);
        if (!c.protocol.empty()) req.headers.emplace_back("git-protocol", c.protocol);
        req.body = c.body;
        auto res = env->server->request(req);
        EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
        EXPECT_EQ(res.body, c.answer) << c.what;
    }
}

TEST_F(GitHttp, UnreadableOwnerOrNameIsBadInputNeverAnotherRepository) {
    // Cut at the NUL these would name alice/pub; text the database cannot hold is refused before any lookup.
    const char* refused[] = {"/alice%00evil/pub.git/info/refs?service=git-upload-pack",
                             "/alice/pub%00x.git/info/refs?service=git-upload-pack", "/alice/pub%C3%28/info/refs?service=git-upload-pack",
                             "/teams/%FF/pub/info/refs?service=git-upload-pack"};
    for (const char* target : refused) EXPECT_EQ(env->server->get(target).status, 400) << target;
    EXPECT_EQ(env->server->get("/alice/pub.git/info/refs?service=git-upload-pack").status, 200);
}

// The store failing while a Git request finds its repository, signs its caller in or judges the caller's
// right is the server's failure on every route: an empty 500, never "not found" (the repository is there) nor
// a refusal (nothing is known of the caller), and the same request answers as before once the store is back.
TEST_F(GitHttp, AStoreThatFailsIsAnEmpty500NeverNotFoundNorARefusal) {
    const std::string db = env->server->database_url();
    const std::string alice = psql(db, "select id from user_ where username = 'alice'");
    // A private team repository that alice may read as a member: its right is judged from the membership.
    psql(db, "insert into team (slug, name) values ('gitcore', 'Git core') on conflict do nothing");
    psql(db, "insert into team_member (team_id, user_id, role) select id, " + alice +
                 ", 'member' from team where slug = 'gitcore' on conflict do nothing");
    const std::string team_repo = psql(db, "insert into repo (created_by_id, team_id, name, slug, visibility) select " + alice +
                                               ", id, 'Shared', 'shared', 'private' from team where slug = 'gitcore' returning uuid");
    const std::string team_dir = repo_dir_for(team_repo);
    std::filesystem::create_directories(std::filesystem::path(team_dir).parent_path());
    make_sample_repo(team_dir);
    const std::string bearer = std::string("Bearer ") + kToken;
    // "anyone:<token>" and "alice:<password>" in Basic: the token is looked up first either way.
    const std::string token_as_password = "Basic " + sh("printf %s " + quote(std::string("anyone:") + kToken) + " | base64 -w0");
    const std::string password = "Basic " + sh("printf %s " + quote(std::string("alice:") + kPassword) + " | base64 -w0");
    struct Case {
        const char* what;
        const char* table;  // out of reach while the request runs
        std::string target;
        std::string authorization;
        int status_before;  // the answer with the store there
    };
    const std::string advert = "/info/refs?service=git-upload-pack";
    const Case cases[] = {
        {"the owner's lookup", "user_", "/alice/pub" + advert, "", 200},
        {"the team's lookup", "team", "/teams/gitcore/shared" + advert, bearer, 200},
        {"the repository's lookup", "repo", "/alice/pub" + advert, "", 200},
        {"a bearer token's lookup", "api_token", "/alice/priv" + advert, bearer, 200},
        {"a token given as the Basic password", "api_token", "/alice/priv" + advert, token_as_password, 200},
        {"the token looked up before a password", "api_token", "/alice/priv" + advert, password, 200},
        {"a push's token", "api_token", "/alice/pub/info/refs?service=git-receive-pack", bearer, 200},
        {"the member's right", "team_member", "/teams/gitcore/shared" + advert, bearer, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::string, std::string>> headers;
        if (!c.authorization.empty()) headers.emplace_back("authorization", c.authorization);
        EXPECT_EQ(env->server->get(c.target, headers).status, c.status_before);
        psql(db, std::string("alter table ") + c.table + " rename to " + c.table + "_away");
        auto failed = env->server->get(c.target, headers);
        psql(db, std::string("alter table ") + c.table + "_away rename to " + c.table);
        EXPECT_EQ(failed.status, 500);
        EXPECT_EQ(failed.body, "");
        EXPECT_FALSE(failed.header("www-authenticate").has_value());
        EXPECT_EQ(env->server->get(c.target, headers).status, c.status_before);
    }
    // The same on the routes that take a body: the lookup and the token before anything of the body counts.
    struct Posted {
        const char* what;
        const char* table;
        std::string target, type, protocol, body;
    };
    const std::string upload = "application/x-git-upload-pack-request";
    const Posted posted[] = {
        {"a fetch's repository", "repo", "/alice/pub/git-upload-pack", upload, "version=2", pkt("command=ls-refs\n") + "0000"},
        {"a fetch's token", "api_token", "/alice/priv/git-upload-pack", upload, "version=2", pkt("command=ls-refs\n") + "0000"},
        {"a push's repository", "repo", "/alice/pub/git-receive-pack", "application/x-git-receive-pack-request", "", "0000"},
        {"a push's token", "api_token", "/alice/pub/git-receive-pack", "application/x-git-receive-pack-request", "", "0000"},
    };
    for (const auto& c : posted) {
        SCOPED_TRACE(c.what);
        vtest::HttpRequest req;
        req.method = "POST";
        req.target = c.target;
        req.headers = {{"authorization", bearer}, {"content-type", c.type}};
        if (!c.protocol.empty()) req.headers.emplace_back("git-protocol", c.protocol);
        req.body = c.body;
        const int before = env->server->request(req).status;
        EXPECT_EQ(before, 200);
        psql(db, std::string("alter table ") + c.table + " rename to " + c.table + "_away");
        auto failed = env->server->request(req);
        psql(db, std::string("alter table ") + c.table + "_away rename to " + c.table);
        EXPECT_EQ(failed.status, 500);
        EXPECT_EQ(failed.body, "");
        EXPECT_FALSE(failed.header("www-authenticate").has_value());
        EXPECT_EQ(env->server->request(req).status, before);
    }
}

// A Git error whose message cannot be one packet (none, or one past the packet's payload) is the bare status,
// with no header and no body, and one warning; a message that fits exactly is the packet.
TEST(GitErrorAnswer, AMessageThatCannotBeOnePacketIsTheBareStatusAndAWarning) {
    struct Case {
        std::string message;
        bool encoded;
    };
    const Case cases[] = {
        {"", false},
        {std::string(65516 - 4, 'm'), true},
        {std::string(65516 - 4 + 1, 'm'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.size());
        vtest::CapturedLog log;
        auto res = git::http::git_error_response(403, git::protocol::Service::ReceivePack, c.message);
        EXPECT_EQ(res.status, 403);
        if (c.encoded) {
            EXPECT_EQ(res.body, "fff0ERR " + c.message + "0000");
            EXPECT_EQ(res.headers.get("content-type").value_or(""), "application/x-git-receive-pack-result");
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_EQ(res.body, "");
            EXPECT_FALSE(res.headers.has("content-type"));
            EXPECT_FALSE(res.headers.has("cache-control"));
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_TRUE(log.lines()[0].starts_with("warning failed to encode git error error=")) << log.lines()[0];
        }
    }
}
