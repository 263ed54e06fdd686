// What publication costs the database, seen on the wire: a proxy between a pool and the test cluster reads
// every statement the client binds and every round it closes with a Sync. The records behind a batch of
// scopes are one statement whatever their kinds, none for nothing; a kind with no scope sends nothing of its
// own; and a change's publication reads in the round of its COMMIT, so no round follows it before the change
// answers, with or without streams open.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>

#include "base/broadcast.hpp"
#include "core/tail_event.hpp"
#include "db/event.hpp"
#include "db/event_scope.hpp"
#include "db/repo.hpp"
#include "db/repo_thread.hpp"
#include "db/team_member.hpp"
#include "db/user.hpp"
#include "events/streaming.hpp"
#include "ops/fork.hpp"
#include "ops/pull.hpp"
#include "ops/reply.hpp"
#include "ops/repo.hpp"
#include "ops/team.hpp"
#include "ops/thread.hpp"
#include "ops/user.hpp"
#include "events_fixture.hpp"

namespace {

using boost::asio::awaitable;
using boost::asio::ip::tcp;
using models::EventScope;

// One statement as bound: its text (from the Parse that named it) and whether a parameter was an empty array.
struct Bound {
    std::string sql;
    bool empty_array = false;
};
using Round = std::vector<Bound>;

// A TCP proxy to the test cluster on a thread of its own that reads the client's side of the protocol.
class CountingProxy {
public:
    explicit CountingProxy(std::uint16_t upstream) : upstream_(upstream), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        boost::asio::co_spawn(io_, accept(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~CountingProxy() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // The rounds closed since the last call, and forgets them.
    std::vector<Round> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(rounds_, {});
    }

private:
    // The client's messages of one connection, parsed as they pass.
    struct Reader {
        std::string buf;
        bool started = false;
        std::map<std::string, std::string> statements;  // prepared name (or "") -> text
        Round open;
    };

    static std::int32_t int32_at(const std::string& b, std::size_t at) {
        unsigned char c[4];
        std::memcpy(c, b.data() + at, 4);
        return static_cast<std::int32_t>((std::uint32_t(c[0]) << 24) | (std::uint32_t(c[1]) << 16) | (std::uint32_t(c[2]) << 8) | c[3]);
    }
    static std::int16_t int16_at(const std::string& b, std::size_t at) {
        return static_cast<std::int16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
    }

    void feed(Reader& r, const char* data, std::size_t n) {
        r.buf.append(data, n);
        for (;;) {
            if (!r.started) {
                if (r.buf.size() < 8) return;
                auto len = static_cast<std::size_t>(int32_at(r.buf, 0));
                if (r.buf.size() < len) return;
                const auto code = int32_at(r.buf, 4);
                // An SSL or GSS request is answered "no" and followed by the startup message itself.
                if (code != 80877103 && code != 80877104) r.started = true;
                r.buf.erase(0, len);
                continue;
            }
            if (r.buf.size() < 5) return;
            const char type = r.buf[0];
            auto len = static_cast<std::size_t>(int32_at(r.buf, 1));
            if (r.buf.size() < 1 + len) return;
            std::string body = r.buf.substr(5, len - 4);
            r.buf.erase(0, 1 + len);
            message(r, type, body);
        }
    }

    void message(Reader& r, char type, const std::string& body) {
        if (type == 'P') {
            auto name_end = body.find('\0');
            auto sql_end = body.find('\0', name_end + 1);
            r.statements[body.substr(0, name_end)] = body.substr(name_end + 1, sql_end - name_end - 1);
        } else if (type == 'B') {
            auto portal_end = body.find('\0');
            auto name_end = body.find('\0', portal_end + 1);
            Bound b{r.statements[body.substr(portal_end + 1, name_end - portal_end - 1)]};
            std::size_t at = name_end + 1;
            const auto formats = int16_at(body, at);
            at += 2 + 2 * static_cast<std::size_t>(formats);
            const auto params = int16_at(body, at);
            at += 2;
            for (int i = 0; i < params; ++i) {
                const auto plen = int32_at(body, at);
                at += 4;
                if (plen > 0) {
                    if (body.compare(at, static_cast<std::size_t>(plen), "{}") == 0) b.empty_array = true;
                    at += static_cast<std::size_t>(plen);
                }
            }
            r.open.push_back(std::move(b));
        } else if (type == 'Q') {
            r.open.push_back(Bound{body.substr(0, body.find('\0'))});
            close_round(r);
        } else if (type == 'S') {
            close_round(r);
        }
    }

    void close_round(Reader& r) {
        std::lock_guard lock(mutex_);
        rounds_.push_back(std::exchange(r.open, {}));
    }

    awaitable<void> accept() {
        while (true) {
            auto client = std::make_shared<tcp::socket>(io_);
            auto [ec] = co_await acceptor_.async_accept(*client, boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return;
            auto server = std::make_shared<tcp::socket>(io_);
            auto [ec2] = co_await server->async_connect({boost::asio::ip::make_address("127.0.0.1"), upstream_},
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec2) continue;
            auto reader = std::make_shared<Reader>();
            boost::asio::co_spawn(io_, pump(client, server, reader), boost::asio::detached);
            boost::asio::co_spawn(io_, pump(server, client, nullptr), boost::asio::detached);
        }
    }

    // Passes bytes on; the client's are read first, so a round is counted before the server can answer it.
    awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, std::shared_ptr<Reader> reader) {
        std::vector<char> buf(64 * 1024);
        while (true) {
            auto [ec, n] = co_await from->async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) break;
            if (reader) feed(*reader, buf.data(), n);
            auto [ec2, m] = co_await boost::asio::async_write(*to, boost::asio::buffer(buf.data(), n),
                                                              boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec2) break;
        }
        boost::system::error_code ignored;
        from->close(ignored);
        to->close(ignored);
    }

    std::uint16_t upstream_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Round> rounds_;
};

std::uint16_t port_of(const std::string& url) {
    std::smatch m;
    if (!std::regex_search(url, m, std::regex(R"(@[^:/@]+:(\d+)/)"))) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// The same database through the proxy, in plain text so that the proxy can read it.
std::string through(const std::string& url, std::uint16_t port) {
    auto out = std::regex_replace(url, std::regex(R"(@([^:/@]+):\d+/)"), "@127.0.0.1:" + std::to_string(port) + "/");
    return out + (out.find('?') == std::string::npos ? "?" : "&") + "sslmode=disable&gssencmode=disable";
}

std::size_t statements(const std::vector<Round>& rounds) {
    std::size_t n = 0;
    for (const auto& r : rounds) n += r.size();
    return n;
}

// The statements that read, leaving out a local plan setting sent ahead of a read in its round.
std::size_t reads(const std::vector<Round>& rounds) {
    std::size_t n = 0;
    for (const auto& r : rounds)
        for (const auto& b : r)
            if (b.sql.find("set_config('plan_cache_mode'") == std::string::npos) ++n;
    return n;
}

std::string listing(const std::vector<Round>& rounds) {
    std::string out;
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        out += "round " + std::to_string(i + 1) + ":\n";
        for (const auto& b : rounds[i]) out += "  " + b.sql.substr(0, 120) + (b.empty_array ? "  [an empty array bound]" : "") + "\n";
    }
    return out;
}

// A write that changes its row (the statement starting `change`) in its COMMIT's round and sends nothing after:
// the row is held for that round alone.
void expect_row_held_for_the_commits_round(const std::vector<Round>& rounds, const std::string& change, const std::string& name) {
    std::size_t commit_round = rounds.size();
    std::vector<std::size_t> writes;
    for (std::size_t i = 0; i < rounds.size(); ++i)
        for (const auto& b : rounds[i]) {
            if (b.sql == "COMMIT") commit_round = i;
            if (b.sql.find(change) != std::string::npos) writes.push_back(i);
        }
    ASSERT_LT(commit_round, rounds.size()) << name << "\n" << listing(rounds);
    EXPECT_EQ(commit_round + 1, rounds.size()) << name << ": rounds after the COMMIT\n" << listing(rounds);
    EXPECT_EQ(writes, std::vector<std::size_t>{commit_round}) << name << ": the row is changed once, in the COMMIT's round\n"
                                                              << listing(rounds);
}

// The payload of the one event a stream got, of `kind` and naming `scope_text`; empty when it got none.
std::string streamed(base::broadcast::Receiver<core::TailEventEnvelope>& rx, const std::string& kind, const std::string& scope_text,
                     const std::string& name) {
    auto item = rx.try_recv();
    EXPECT_TRUE(item) << name;
    if (!item) return {};
    auto* envelope = std::get_if<std::shared_ptr<const core::TailEventEnvelope>>(&*item);
    EXPECT_TRUE(envelope) << name;
    if (!envelope) return {};
    EXPECT_EQ((*envelope)->kind, kind) << name;
    const auto& payload = (*envelope)->json_payload;
    EXPECT_NE(payload.find("\"" + scope_text + "\""), std::string::npos) << name << ": " << payload;
    return payload;
}

class PublishRoundsTest : public evtest::EventsTest {
protected:
    void SetUp() override {
        EventsTest::SetUp();
        if (HasFatalFailure()) return;
        proxy_ = std::make_unique<CountingProxy>(port_of(world().url()));
        pg::PoolOptions options;
        options.url = through(world().url(), proxy_->port());
        options.max_connections = 1;
        auto pool = pg::Pool::create(state().db->executor(), options);
        ASSERT_TRUE(pool);
        proxied_ = *pool;
    }
    void TearDown() override {
        proxied_.reset();
        proxy_.reset();
        EventsTest::TearDown();
    }

    // Runs `task` with the state's pool read through the proxy; the rounds it closed.
    template <class T>
    std::vector<Round> rounds_of(awaitable<T> task) {
        auto own = state().db;
        state().db = proxied_;
        proxy_->take();
        wait(std::move(task));
        state().db = own;
        return proxy_->take();
    }

    std::unique_ptr<CountingProxy> proxy_;
    std::shared_ptr<pg::Pool> proxied_;
};

// The scope records of a batch are one statement (in one round, behind its plan setting) whatever kinds it
// names, and nothing at all for no scope or for a kind's empty list: not a statement bound with an empty array
// of ids to look up.
TEST_F(PublishRoundsTest, ScopeRecordsAreOneStatementAndAnEmptySetNone) {
    auto alice = wait(user("alice"));
    auto crew = wait(team("crew"));
    auto notes = wait(repo(alice, "notes"));
    auto kit = wait(repo(alice, "kit", crew.id));
    auto t = wait(thread(notes, alice));
    auto p = wait(pull(kit, alice));

    struct Case {
        const char* name;
        std::vector<EventScope> scopes;
        std::size_t statements;
    };
    const std::vector<Case> cases{
        {"no scope", {}, 0},
        {"a repository", {EventScope::repo(notes.id)}, 1},
        {"a repository and its owner", {EventScope::repo(notes.id), EventScope::user(alice.id)}, 1},
        {"a team's repository and its team", {EventScope::repo(kit.id), EventScope::team(crew.id)}, 1},
        {"every kind",
         {EventScope::repo(notes.id), EventScope::thread(notes.id, t.id), EventScope::pull(kit.id, p.id), EventScope::team(crew.id),
          EventScope::user(alice.id)},
         1},
    };
    for (const auto& c : cases) {
        auto rounds = rounds_of([&]() -> awaitable<bool> {
            auto texts = co_await models::event_scope::load_scope_entities(pg::Executor(state().db), c.scopes);
            EXPECT_TRUE(texts) << c.name;
            co_return true;
        }());
        EXPECT_EQ(reads(rounds), c.statements) << c.name << "\n" << listing(rounds);
        // Rounds that only prepare a statement bind nothing.
        EXPECT_EQ(std::count_if(rounds.begin(), rounds.end(), [](const Round& r) { return !r.empty(); }),
                  static_cast<std::ptrdiff_t>(c.statements))
            << c.name << "\n"
            << listing(rounds);
    }

    auto none = rounds_of(models::repo_thread::find_by_ids(pg::Executor(proxied_), {}));
    EXPECT_EQ(statements(none), 0u) << listing(none);
}

// A repository's update answers once its COMMIT's round is answered: the row's change, the event, its actor and
// scope texts (and, with a stream open, what judges who sees it) went out in that round, so the row is held
// for that round alone, and the event reached the stream with the texts a read after the commit would give.
TEST_F(PublishRoundsTest, ARepositoryUpdateSendsNoRoundAfterItsCommit) {
    auto alice = wait(user("alice"));
    auto crew = wait(team("crew"));
    wait(member(crew, alice, models::TeamMemberRole::Owner));
    auto notes = wait(repo(alice, "notes"));
    auto kit = wait(repo(alice, "kit", crew.id));
    models::Repo made_private = world().alter_repo(kit, "visibility = 'private'");
    (void)made_private;

    struct Case {
        const char* name;
        ops::RepoLocator at;
        bool stream;
        std::string scope_text;
    };
    const std::vector<Case> cases{
        {"a personal repository, no stream", {ops::RepoLocator::User{"alice", "notes"}}, false, "repo:alice/notes"},
        {"a personal repository, a stream open", {ops::RepoLocator::User{"alice", "notes"}}, true, "repo:alice/notes"},
        {"a team's private repository, a stream open", {ops::RepoLocator::Team{"crew", "kit"}}, true, "repo:teams/crew/kit"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::optional<base::broadcast::Receiver<core::TailEventEnvelope>> rx;
        if (c.stream) rx.emplace(state().events.subscribe());
        models::RepoChanges changes;
        changes.about = "About " + std::to_string(++n);
        auto rounds = rounds_of([&]() -> awaitable<bool> {
            auto done = co_await ops::repo::update(state(), alice, c.at, changes);
            EXPECT_TRUE(done) << c.name << ": " << (done ? "" : done.error().debug());
            co_return true;
        }());
        expect_row_held_for_the_commits_round(rounds, "update repo set", c.name);
        if (!rx) continue;
        const auto payload = streamed(*rx, "repo-updated", c.scope_text, c.name);
        EXPECT_NE(payload.find("\"alice\""), std::string::npos) << c.name << ": " << payload;
    }
}

// A team's update goes out with its event in its COMMIT's round, so the team is held for that round alone: no
// round before it changes the row and none follows it; a slug change by staff too, whose event reaches a
// stream with the scope text a read after the commit would give.
TEST_F(PublishRoundsTest, ATeamUpdateHoldsItsTeamForItsCommitsRoundAlone) {
    auto root = world().user("sam", vtest::UserOptions{.staff = true});
    auto alice = wait(user("alice"));
    auto crew = wait(team("crew"));
    wait(member(crew, alice, models::TeamMemberRole::Owner));

    struct Case {
        const char* name;
        const models::User* actor;
        std::string slug;
        models::TeamChanges changes;
        bool stream;
        std::string scope_text;
    };
    const std::vector<Case> cases{
        {"the owner, the name, no stream", &alice, "crew", {.name = std::string("Crew 1")}, false, "team:crew"},
        {"the owner, the name, a stream open", &alice, "crew", {.name = std::string("Crew 2")}, true, "team:crew"},
        {"staff, the slug, a stream open", &root, "crew", {.slug = std::string("crew2")}, true, "team:crew2"},
    };
    for (const auto& c : cases) {
        std::optional<base::broadcast::Receiver<core::TailEventEnvelope>> rx;
        if (c.stream) rx.emplace(state().events.subscribe());
        auto rounds = rounds_of([&]() -> awaitable<bool> {
            auto done = co_await ops::team::update(state(), *c.actor, c.slug, c.changes);
            EXPECT_TRUE(done) << c.name << ": " << (done ? "" : done.error().debug());
            co_return true;
        }());
        expect_row_held_for_the_commits_round(rounds, "update team set", c.name);
        if (rx) streamed(*rx, "team-updated", c.scope_text, c.name);
    }
}

// A member's add or role change sends its event with the COMMIT and reads nothing back: the membership written
// is held for the write's round and the COMMIT's alone, and the answer is the membership as stored.
TEST_F(PublishRoundsTest, AMemberWriteHoldsItsMembershipForItsOwnRoundAndTheCommits) {
    using Role = models::TeamMemberRole;
    auto alice = wait(user("alice"));
    wait(user("bob"));
    auto crew = wait(team("crew"));
    wait(member(crew, alice, Role::Owner));
    struct Case {
        const char* name;
        bool add;
        Role role;
        const char* write;
    };
    const Case cases[] = {
        {"an add", true, Role::Member, "insert into team_member"},
        {"a promotion", false, Role::Owner, "update team_member set"},
        {"a demotion, an owner left", false, Role::Member, "update team_member set"},
    };
    for (const auto& c : cases) {
        std::optional<ops::Result<models::TeamMemberDetail>> answer;
        auto rounds = rounds_of([&]() -> awaitable<bool> {
            // Not one conditional expression: g++ 12 runs the awaits of both of its branches.
            if (c.add) answer = co_await ops::team::add_member(state(), alice, "crew", "bob", c.role);
            else answer = co_await ops::team::set_member_role(state(), alice, "crew", "bob", c.role);
            co_return true;
        }());
        ASSERT_TRUE(answer && *answer) << c.name << ": " << (answer && !*answer ? (*answer).error().debug() : "");
        std::optional<std::size_t> write_round, commit_round;
        for (std::size_t i = 0; i < rounds.size(); ++i)
            for (const auto& b : rounds[i]) {
                if (b.sql.find(c.write) != std::string::npos) write_round = i;
                if (b.sql == "COMMIT") commit_round = i;
            }
        ASSERT_TRUE(write_round && commit_round) << c.name << "\n" << listing(rounds);
        EXPECT_EQ(*commit_round - *write_round, 1u) << c.name << ": rounds while the membership is held\n" << listing(rounds);
        EXPECT_EQ(*commit_round + 1, rounds.size()) << c.name << ": rounds after the COMMIT\n" << listing(rounds);
        const auto stored = wait(models::team::find_member_detail(pg::Executor(state().db), crew, (**answer).user_id));
        ASSERT_TRUE(stored) << c.name;
        // The user's id is no key of the record: compared on its own.
        EXPECT_EQ((**answer).user_id, stored->user_id) << c.name;
        EXPECT_EQ(boost::json::serialize(models::team::serialize_member_detail(**answer)),
                  boost::json::serialize(models::team::serialize_member_detail(*stored)))
            << c.name;
        EXPECT_EQ((**answer).role, c.role) << c.name;
    }
}

// A reply's change sends its thread's lock with the read of the reply and the write of its version, so the
// thread is held for that round and the COMMIT's alone, whoever changes which reply.
TEST_F(PublishRoundsTest, AReplyChangeHoldsItsThreadForItsOwnRoundAndTheCommits) {
    auto alice = wait(user("alice"));
    auto bob = wait(user("bob"));
    auto root = world().user("sam", vtest::UserOptions{.staff = true});
    auto notes = wait(repo(alice, "notes"));
    auto t = wait(thread(notes, alice));
    const ops::RepoLocator at{ops::RepoLocator::User{"alice", "notes"}};
    auto write_reply = [&](const models::User& by, std::optional<std::int64_t> parent) {
        ops::reply::CreateInput in;
        in.parent = parent;
        in.content.body = "Said by " + by.username.value;
        return wait(ops::reply::create(state(), by, at, t.number, in)).value();
    };
    const auto top = write_reply(alice, std::nullopt);
    const auto answer = write_reply(bob, top.number);
    struct Case {
        const char* name;
        const models::User* actor;
        std::int64_t number;
        ops::reply::UpdateInput input;
    };
    const Case cases[] = {
        {"one's own reply", &alice, top.number, {.body = "Changed"}},
        {"one's own answer, its status alone", &bob, answer.number, {.status = models::RepoThreadReplyStatus::Accepted}},
        {"another's answer, by staff", &root, answer.number, {.body = "Changed by staff"}},
    };
    for (const auto& c : cases) {
        auto rounds = rounds_of([&]() -> awaitable<bool> {
            auto done = co_await ops::reply::update(state(), *c.actor, at, t.number, c.number, c.input);
            EXPECT_TRUE(done) << c.name << ": " << (done ? "" : done.error().debug());
            co_return true;
        }());
        std::optional<std::size_t> lock_round, commit_round;
        for (std::size_t i = 0; i < rounds.size(); ++i)
            for (const auto& b : rounds[i]) {
                if (b.sql.find("for no key update") != std::string::npos && !lock_round) lock_round = i;
                if (b.sql == "COMMIT") commit_round = i;
            }
        ASSERT_TRUE(lock_round && commit_round) << c.name << "\n" << listing(rounds);
        EXPECT_EQ(*commit_round - *lock_round, 1u) << c.name << ": rounds while the thread is held\n" << listing(rounds);
        EXPECT_EQ(*commit_round + 1, rounds.size()) << c.name << ": rounds after the COMMIT\n" << listing(rounds);
    }
}

// Whether a round carries the read of scope records, or the setting that goes ahead of it.
bool reads_scopes(const std::vector<Round>& rounds) {
    for (const auto& r : rounds)
        for (const auto& b : r)
            if (b.sql.find("select 'repo' as kind") != std::string::npos || b.sql.find("plan_cache_mode") != std::string::npos) return true;
    return false;
}

// Every write whose events name only records it opened or wrote: with no stream open it reads none of them
// for publication (its statements are those of the change alone); with a stream open, what it delivers is
// what a read of the store gives after the commit, renames of a repository, a team and a user included,
// whose new texts the held records must carry.
TEST_F(PublishRoundsTest, WritesPublishTheRecordsTheyHoldAsAReadAfterTheCommitGives) {
    auto root = world().user("sam", vtest::UserOptions{.staff = true});
    auto alice = wait(user("alice"));
    auto crew = wait(team("crew"));
    wait(member(crew, alice, models::TeamMemberRole::Owner));
    auto notes = wait(repo(alice, "notes"));
    auto kit = world().alter_repo(wait(repo(alice, "kit", crew.id)), "visibility = 'private'");
    auto t = wait(thread(notes, alice));
    auto p = wait(pull(kit, alice));
    std::vector<models::User> joiners;
    for (const char* name : {"bob", "cy"}) joiners.push_back(wait(user(name)));
    // Replies the reply changes below change: bob's question and alice's answer to it, and two of alice's a
    // round to delete, whole or by their one version.
    auto write_reply = [&](const models::User& by, std::optional<std::int64_t> parent) {
        ops::reply::CreateInput in;
        in.parent = parent;
        in.content.body = "Said by " + by.username.value;
        return wait(ops::reply::create(state(), by, ops::RepoLocator{ops::RepoLocator::User{"alice", "notes"}}, t.number, in)).value();
    };
    const auto question = write_reply(joiners[0], std::nullopt);
    const auto answer = write_reply(alice, question.number);
    std::vector<std::int64_t> to_delete, to_delete_by_version;
    for (int i = 0; i < 2; ++i) {
        to_delete.push_back(write_reply(alice, std::nullopt).number);
        to_delete_by_version.push_back(write_reply(alice, answer.number).number);
    }

    // What the renames change, as the next write names it.
    std::string crew_slug = "crew";
    std::string alice_name = "alice";
    std::string notes_slug = "notes";
    auto at_notes = [&] { return ops::RepoLocator{ops::RepoLocator::User{alice_name, notes_slug}}; };
    auto at_kit = [&] { return ops::RepoLocator{ops::RepoLocator::Team{crew_slug, "kit"}}; };
    // A face reads its caller fresh for every request.
    auto fresh = [&](const models::User& u) { return wait(models::user::find_by_id(pg::Executor(state().db), u.id)).value(); };

    auto ok = [](const auto& done) {
        EXPECT_TRUE(done) << (done ? "" : done.error().debug());
        return static_cast<bool>(done);
    };
    struct Case {
        const char* name;
        std::function<awaitable<bool>(int)> write;
    };
    const std::vector<Case> cases{
        {"team create",
         [&](int n) -> awaitable<bool> {
             ops::team::CreateInput in;
             in.name = "Made " + std::to_string(n);
             in.slug = "made" + std::to_string(n);
             auto done = co_await ops::team::create(state(), alice, in);
             co_return ok(done);
         }},
        {"team update",
         [&](int n) -> awaitable<bool> {
             models::TeamChanges c;
             c.name = "Crew " + std::to_string(n);
             auto done = co_await ops::team::update(state(), alice, crew_slug, c);
             co_return ok(done);
         }},
        {"member add",
         [&](int n) -> awaitable<bool> {
             auto done = co_await ops::team::add_member(state(), alice, crew_slug, joiners[static_cast<std::size_t>(n)].username.value,
                                                        models::TeamMemberRole::Member);
             co_return ok(done);
         }},
        {"repository update",
         [&](int n) -> awaitable<bool> {
             models::RepoChanges c;
             c.about = "About " + std::to_string(n);
             const auto where = at_notes();
             auto done = co_await ops::repo::update(state(), alice, where, c);
             co_return ok(done);
         }},
        {"a team's private repository update",
         [&](int n) -> awaitable<bool> {
             models::RepoChanges c;
             c.about = "About " + std::to_string(n);
             const auto where = at_kit();
             auto done = co_await ops::repo::update(state(), alice, where, c);
             co_return ok(done);
         }},
        {"repository rename",
         [&](int n) -> awaitable<bool> {
             models::RepoChanges c;
             c.slug = "notes" + std::to_string(n);
             const auto where = at_notes();
             auto result = co_await ops::repo::update(state(), root, where, c);
             bool done = ok(result);
             if (done) notes_slug = *c.slug;
             co_return done;
         }},
        {"team slug change",
         [&](int n) -> awaitable<bool> {
             models::TeamChanges c;
             c.slug = "crew" + std::to_string(n);
             auto result = co_await ops::team::update(state(), root, crew_slug, c);
             bool done = ok(result);
             if (done) crew_slug = *c.slug;
             co_return done;
         }},
        {"pull update in the renamed team's repository",
         [&](int n) -> awaitable<bool> {
             models::RepoPullUpdate c;
             c.title = "Pull " + std::to_string(n);
             const auto where = at_kit();
             auto done = co_await ops::pull::update(state(), alice, where, p.number, c);
             co_return ok(done);
         }},
        {"thread create",
         [&](int n) -> awaitable<bool> {
             ops::thread::CreateInput in;
             in.title = "Thread " + std::to_string(n);
             in.body = "Body";
             const auto where = at_notes();
             auto done = co_await ops::thread::create(state(), alice, where, in);
             co_return ok(done);
         }},
        {"thread update",
         [&](int n) -> awaitable<bool> {
             models::RepoThreadUpdate c;
             c.title = "Title " + std::to_string(n);
             const auto where = at_notes();
             auto done = co_await ops::thread::update(state(), alice, where, t.number, c);
             co_return ok(done);
         }},
        {"reply",
         [&](int n) -> awaitable<bool> {
             ops::reply::CreateInput in;
             in.content.body = "Reply " + std::to_string(n);
             const auto where = at_notes();
             auto done = co_await ops::reply::create(state(), alice, where, t.number, in);
             co_return ok(done);
         }},
        {"reply update of an answer",
         [&](int n) -> awaitable<bool> {
             ops::reply::UpdateInput in;
             in.body = "Changed " + std::to_string(n);
             const auto where = at_notes();
             auto done = co_await ops::reply::update(state(), alice, where, t.number, answer.number, in);
             co_return ok(done);
         }},
        {"reply delete",
         [&](int n) -> awaitable<bool> {
             const auto where = at_notes();
             auto done = co_await ops::reply::remove(state(), alice, where, t.number, to_delete[static_cast<std::size_t>(n)]);
             co_return ok(done);
         }},
        {"reply delete by its last version",
         [&](int n) -> awaitable<bool> {
             const auto where = at_notes();
             auto done =
                 co_await ops::reply::remove_version(state(), alice, where, t.number, to_delete_by_version[static_cast<std::size_t>(n)], 1);
             co_return ok(done);
         }},
        {"username change by staff",
         [&](int n) -> awaitable<bool> {
             models::UserUpdate c;
             c.username = "alice" + std::to_string(n);
             auto result = co_await ops::user::update(state(), root, alice_name, c);
             bool done = ok(result);
             if (done) alice_name = *c.username;
             co_return done;
         }},
        {"reply by the renamed user",
         [&](int n) -> awaitable<bool> {
             ops::reply::CreateInput in;
             in.content.body = "Again " + std::to_string(n);
             const auto where = at_notes();
             auto done = co_await ops::reply::create(state(), alice, where, t.number, in);
             co_return ok(done);
         }},
        {"username change of oneself",
         [&](int n) -> awaitable<bool> {
             models::UserUpdate c;
             c.username = "sam" + std::to_string(n);
             auto done = co_await ops::user::update(state(), root, root.username.value, c);
             co_return ok(done);
         }},
        {"fork",
         [&](int n) -> awaitable<bool> {
             auto upstream = co_await models::repo::find_by_id(pg::Executor(state().db), notes.id);
             EXPECT_TRUE(upstream);
             if (!upstream) co_return false;
             const std::string slug = "fork" + std::to_string(n);
             auto done =
                 co_await ops::fork::create_fork(state(), *upstream, alice, slug, std::nullopt, slug, models::RepoVisibility::Public);
             co_return ok(done);
         }},
    };
    auto newest_event = [&] { return count("select coalesce(max(id), 0)::bigint as n from event"); };
    for (int n = 0; n < 2; ++n) {
        const bool stream = n == 1;
        if (stream) {
            // The first round's fork job records its outcome in the background: it is done before the streams
            // open, so that no write of this round races it.
            for (int i = 0; i < 6000 && count("select count(*)::bigint as n from repo_fork where status = 'pending'") > 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_EQ(count("select count(*)::bigint as n from repo_fork where status = 'pending'"), 0);
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (stream ? ", a stream open" : ", no stream"));
            std::optional<base::broadcast::Receiver<core::TailEventEnvelope>> rx;
            if (stream) rx.emplace(state().events.subscribe());
            // What was stored before this write and reaches the stream late is no event of its own.
            const auto before = newest_event();
            bool done = false;
            auto rounds = rounds_of([&]() -> awaitable<bool> {
                done = co_await c.write(n);
                co_return done;
            }());
            alice = fresh(alice);
            root = fresh(root);
            if (!done) continue;
            if (!stream) {
                EXPECT_FALSE(reads_scopes(rounds)) << listing(rounds);
                continue;
            }
            // The change's own event first; whatever else it published, each is compared.
            std::size_t delivered = 0;
            while (auto item = rx->try_recv()) {
                auto* envelope = std::get_if<std::shared_ptr<const core::TailEventEnvelope>>(&*item);
                ASSERT_TRUE(envelope);
                if ((*envelope)->event_id <= before) continue;
                auto stored = wait(models::event::get_event(pg::Executor(state().db), models::EventId{(*envelope)->event_id}));
                ASSERT_TRUE(stored);
                auto replay = wait(events_server::streaming::render_stream_event(state(), *stored, false));
                ASSERT_TRUE(replay);
                EXPECT_EQ((*envelope)->json_payload, replay->data) << (*envelope)->kind;
                ++delivered;
            }
            EXPECT_GT(delivered, 0u);
        }
    }
}

}  // namespace
