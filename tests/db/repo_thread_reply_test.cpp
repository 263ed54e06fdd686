// Replies: numbering and paths, versions, masking of deleted replies and the tree reads.
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "content_fixture.hpp"
#include "db/repo_thread.hpp"
#include "db/repo_thread_reply.hpp"

namespace {

using namespace models;
using content_test::ContentDb;

// The helpers commit each write in a transaction of its own before they return, so a later read
// through db() sees it and each write gets its own instant. Tests that need several writes open at
// once begin their transactions by hand instead.
class ReplyTest : public ContentDb {
protected:
    void SetUp() override {
        ContentDb::SetUp();
        // A skip raised in the base SetUp returns from that function alone. Without this check the
        // lines below would still run and touch a database that the base did not set up.
        if (IsSkipped()) return;
        // The counter lives as long as the process, so each test gets names of its own, such as
        // ralice1 and replies1, then ralice2 and replies2.
        static int n = 0;
        const std::string tag = std::to_string(++n);
        alice = user("ralice" + tag);
        bob = user("rbob" + tag);
        repo_id = repo("replies" + tag, alice);
        thread_id = new_thread(repo_id, alice);
    }

    // The parameter hides the member repo_id on purpose of use: a test can open a thread in
    // another repository as well as in the fixture's own.
    RepoThreadId new_thread(RepoId repo_id, UserId by) {
        auto tx = begin();
        auto id = must(wait(repo_thread::create(tx, NewRepoThread{.repo_id = repo_id,
                                                                  .title = "t",
                                                                  .kind = RepoThreadKind::Discussion,
                                                                  .status = RepoThreadStatus::Open,
                                                                  .priority = RepoThreadPriority::Now,
                                                                  .size = RepoThreadSize::Small,
                                                                  .created_by_id = by})))
                      .id;
        commit(tx);
        return id;
    }

    // Returns the result as it came, so that a test can look at the error. The transaction is
    // committed only on success; after a failure it ends uncommitted with this function. An author
    // id of zero, the default, stands for alice.
    DbResult<RepoThreadReply> try_reply(std::optional<std::int32_t> parent, const std::string& body = "text", UserId by = {}) {
        auto tx = begin();
        ReplyContent c{.kind = RepoThreadReplyKind::Comment, .status = RepoThreadReplyStatus::Open, .body = body};
        auto r = wait(repo_thread::create_reply(tx, thread_id, parent, c, by.value ? by : alice));
        if (r) commit(tx);
        return r;
    }
    RepoThreadReply reply(std::optional<std::int32_t> parent, const std::string& body = "text", UserId by = {}) {
        return must(try_reply(parent, body, by));
    }
    // Writes a version with a kind and status other than those try_reply uses, so a test can tell
    // which version it reads by more than the body. No author is passed to the call, so the one
    // found on the new version has to come from the stored reply.
    RepoThreadReply edit(std::int32_t number, const std::string& body) {
        auto tx = begin();
        ReplyContent c{.kind = RepoThreadReplyKind::Proposal, .status = RepoThreadReplyStatus::Accepted, .body = body};
        auto r = must(wait(repo_thread::create_reply_version(tx, thread_id, number, c)));
        commit(tx);
        return r;
    }
    // A failed assertion returns from this helper alone; the calling test is marked as failed but
    // goes on with its next line.
    void drop(std::int32_t number) { ASSERT_TRUE(wait(repo_thread::soft_delete_reply(db(), thread_id, number))); }

    // Puts position and state into one string per row, so a single comparison checks order,
    // nesting and masking: a deleted reply 2 below reply 1 becomes "1.2x".
    static std::vector<std::string> paths(const std::vector<RepoThreadReply>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.id_path + (r.is_deleted ? "x" : ""));
        return out;
    }

    UserId alice, bob;
    RepoId repo_id;
    RepoThreadId thread_id;
};

TEST_F(ReplyTest, NumbersAndPathsAcrossTheTree) {
    auto first = reply(std::nullopt);
    EXPECT_EQ(first.number, 1);
    EXPECT_EQ(first.id_path, "1");
    EXPECT_FALSE(first.parent_reply_number);
    EXPECT_EQ(first.version, 1);
    EXPECT_EQ(first.created_at.value, first.updated_at.value);
    // The number is counted over the whole thread, not below the parent: the first answer to reply
    // 1 is number 2, and its path is the parent's path with that number added, "1.2".
    auto child = reply(1);
    EXPECT_EQ(child.id_path, "1.2");
    EXPECT_EQ(child.parent_reply_number, 1);
    EXPECT_EQ(reply(std::nullopt).id_path, "3");
    drop(1);
    drop(2);
    drop(3);
    // With replies 1 to 3 all deleted, the next is still 4. Numbers are not handed out again, so
    // an old path cannot come to name another reply.
    EXPECT_EQ(reply(std::nullopt).number, 4);
    // Under a deleted parent or a number without a reply: NotFound, and no number is used up.
    for (std::int32_t parent : {1, 99}) {
        auto r = try_reply(parent);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(DbError::Kind::NotFound));
    }
    EXPECT_EQ(reply(std::nullopt).number, 5);
}

// Whether the write takes the thread's lock itself or the lock goes out just ahead of it in the same round, a
// second writer waits for the first and numbers after what it committed.
TEST_F(ReplyTest, ConcurrentRepliesGetConsecutiveNumbers) {
    // Both ways hold this by reference, and the second writer is still suspended while the test
    // goes on, so it must live until that writer has settled.
    const ReplyContent c{.kind = RepoThreadReplyKind::Comment, .status = RepoThreadReplyStatus::Open, .body = "x"};
    using Write = std::function<boost::asio::awaitable<DbResult<RepoThreadReply>>(pg::Transaction&, UserId)>;
    // The second lambda is a coroutine: its captures stay in the closure and are not copied into
    // the coroutine frame. The vector keeps both closures alive for the whole loop; a closure
    // destroyed while its write waits for the lock would leave the coroutine with dangling
    // captures.
    const std::vector<std::pair<std::string, Write>> ways{
        {"lock taken by the write",
         [&](pg::Transaction& tx, UserId by) { return repo_thread::create_reply(tx, thread_id, std::nullopt, c, by); }},
        {"lock sent ahead in the same round",
         [&](pg::Transaction& tx, UserId by) -> boost::asio::awaitable<DbResult<RepoThreadReply>> {
             // The thread is addressed by its number in the repository. It is 1 here because the
             // fixture creates one thread in a fresh repository.
             auto lock = repo_thread::lock_by_number_later(pg::Executor(tx), repo_id, 1);
             if (!lock) co_return std::unexpected(lock.error());
             auto reply = co_await repo_thread::create_reply_behind_lock(tx, repo_id, 1, c, by);
             // The lock's answer is taken after the write has been awaited. If both fail, the
             // lock's error is the one returned, since it is looked at before the reply.
             auto thread = lock->take();
             if (!thread) co_return std::unexpected(thread.error());
             // A fatal assertion would expand to a plain return, which a coroutine may not
             // contain, so this check is a non-fatal one.
             EXPECT_EQ(thread->id, thread_id);
             co_return reply;
         }},
    };
    // Both ways write to the same thread, so the expected numbers carry over: the first way gets 1
    // and 2, the second 3 and 4.
    std::int32_t before = 0;
    for (const auto& [way, write] : ways) {
        SCOPED_TRACE(way);
        auto tx1 = begin();
        auto tx2 = begin();
        // Runs to its end but stays uncommitted, so tx1 still holds the thread's lock when the
        // second writer starts.
        auto first = must(wait(write(tx1, alice)));
        auto second = spawn(write(tx2, bob));
        // Waits until some session really is blocked on a lock. Without this step the check below
        // could pass merely because the second write had not got that far yet.
        run_until_lock_waiter();
        EXPECT_FALSE(second.ready());
        // Must come before settle: the second writer can go on only when this transaction ends, so
        // settling first would wait for something that cannot happen.
        commit(tx1);
        auto r2 = settle(std::move(second));
        ASSERT_TRUE(r2) << r2.error().debug();
        commit(tx2);
        EXPECT_EQ(first.number, before + 1);
        EXPECT_EQ(r2->number, before + 2);
        before += 2;
    }
}

// The lock sent ahead finds no thread of another number or a deleted one, and the insert behind it stores
// nothing then.
TEST_F(ReplyTest, ReplyBehindTheLockNeedsALiveThread) {
    const ReplyContent c{.kind = RepoThreadReplyKind::Comment, .status = RepoThreadReplyStatus::Open, .body = "x"};
    // The transaction is begun for each attempt and left uncommitted. Both results are kept as
    // they are instead of going through must, since a failure of each is what the test expects.
    auto attempt = [&](std::int32_t number) {
        auto tx = begin();
        // Sending the lock succeeds even when no thread matches. That nothing was found shows up
        // later, when its answer is taken.
        auto lock = must(repo_thread::lock_by_number_later(pg::Executor(tx), repo_id, number));
        auto reply = wait(repo_thread::create_reply_behind_lock(tx, repo_id, number, c, alice));
        auto thread = lock.take();
        ASSERT_FALSE(thread);
        EXPECT_TRUE(thread.error().is(DbError::Kind::NotFound));
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().is(DbError::Kind::NotFound));
    };
    // The repository holds only thread 1, so number 2 names none. Once thread 1 has been removed,
    // the same attempt with number 1 has to fail in the same way.
    attempt(2);
    ASSERT_TRUE(wait(repo_thread::remove(db(), thread_id)));
    attempt(1);
    // Counts the whole table, not just this thread's rows, so the check also relies on the table
    // holding no replies when the test starts.
    EXPECT_EQ(must(wait(db().query_one("-- no parameters\nselect count(*)::bigint as n from repo_thread_reply"))).get<std::int64_t>("n"),
              0);
}

// The reply's text written straight agrees byte for byte with its value written by the common writer, over
// what a reply can hold: a parent or none, texts that need escapes or mending, links stored in any order.
TEST(ReplyText, WrittenStraightAsTheValueIsWritten) {
    // The links are given as stored text, not as a parsed value, so that a case can hold text that
    // is no array or no JSON at all.
    struct Case {
        std::string name;
        std::optional<std::int32_t> parent;
        std::string body;
        std::string links;
        bool deleted = false;
    };
    // A hex escape takes in every hex digit that follows it. The space between the last escape and
    // "end" is therefore needed: without it the letter e would be read as part of the escape.
    const std::vector<Case> cases{
        {"top-level, no links", std::nullopt, "plain", "[]"},
        {"answer", 7, "an \"answer\"\\ over\nlines\t\x01 and \x7f", "[]"},
        {"non-ASCII and ill-formed bytes", std::nullopt, "caf\xc3\xa9 \xe2\x82\xac \xff\xfe end", "[]"},
        {"links stored out of order", 2, "",
         R"([{"url": "https://example.org/a", "kind": "doc", "meta": {"z": 1, "a": [true, null, 2.5]}}, "x"])"},
        {"links not an array", std::nullopt, "b", R"({"b": 1, "a": 2})"},
        {"links that do not parse", std::nullopt, "b", "[1,"},
        {"deleted placeholder", std::nullopt, kDeletedReplyBody, "[]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RepoThreadReply r;
        r.number = 12;
        r.version = 3;
        r.parent_reply_number = c.parent;
        r.kind = RepoThreadReplyKind::Proposal;
        r.status = RepoThreadReplyStatus::Accepted;
        r.is_deleted = c.deleted;
        r.body = c.body;
        r.links = pg::Json{c.links};
        // The parse result is dereferenced without a check, which holds because the literal is a
        // well-formed UUID.
        r.created_by_uuid = UserUuid{*base::uuid::parse("0f1e2d3c-4b5a-4697-8877-665544332211")};
        r.created_by_username = Username{"ann"};
        r.created_at = CreatedAt{pg::Timestamp(std::chrono::microseconds(1'700'000'000'123'456))};
        // One microsecond past a full second, so the fraction has leading zeros that must not be
        // lost; the creation time above has six significant digits instead.
        r.updated_at = DateTime{pg::Timestamp(std::chrono::microseconds(1'700'000'100'000'001))};
        // The value from serialize_reply is the yardstick: the directly written text is compared
        // with it twice, first with the links as stored and then with them sorted.
        auto value = repo_thread::serialize_reply(r);
        EXPECT_EQ(repo_thread::write_reply(r), base::json::write(value));
        // Objects in boost::json keep the order in which their keys were added, so parsing the
        // sorted text gives a value that is written in sorted order again: {"b": 1, "a": 2}
        // becomes {"a":2,"b":1}. Only the links are sorted; the reply's own fields keep their
        // order. A value that is neither array nor object has no keys to sort.
        if (value["links"].is_structured()) value["links"] = boost::json::parse(base::json::write_sorted(value["links"]));
        EXPECT_EQ(repo_thread::write_reply(r, true), base::json::write(value));
    }
}

TEST_F(ReplyTest, VersionsKeepTheAuthorAndDeletionFallsBack) {
    reply(std::nullopt, "v1", bob);
    auto v2 = edit(1, "v2");
    // The result tells whether this call deleted something. Repeating it, or naming version 9 that
    // was never written, gives false and not an error.
    ASSERT_TRUE(must(wait(repo_thread::soft_delete_reply_version(db(), thread_id, 1, 2))));
    EXPECT_FALSE(must(wait(repo_thread::soft_delete_reply_version(db(), thread_id, 1, 2))));
    EXPECT_FALSE(must(wait(repo_thread::soft_delete_reply_version(db(), thread_id, 1, 9))));
    auto v3 = edit(1, "v3");  // written by alice's session, still bob's reply
    // Version 2 is deleted by now, yet the new one is 3: like reply numbers, version numbers are
    // not used again.
    EXPECT_EQ(v3.version, 3);
    EXPECT_EQ(v3.created_by_id, bob);
    // The creation time belongs to the reply and is carried from version to version, while
    // updated_at is the version's own.
    EXPECT_EQ(v3.created_at.value, v2.created_at.value);
    EXPECT_GT(v3.updated_at.value, v3.created_at.value);
    EXPECT_EQ(v3.kind, RepoThreadReplyKind::Proposal);

    // With versions 2 and 3 both deleted, the newest live one is version 1, so the reply reads as
    // "v1" again instead of counting as deleted.
    ASSERT_TRUE(must(wait(repo_thread::soft_delete_reply_version(db(), thread_id, 1, 3))));
    EXPECT_EQ(must(wait(repo_thread::find_reply(db(), thread_id, 1))).body, "v1");

    // Deletes the whole reply, including version 1, which was still live until here.
    drop(1);
    EXPECT_FALSE(must(wait(repo_thread::has_live_versions(db(), thread_id, 1))));
    // A fully deleted reply can still be found by number. It shows its newest version, 3, although
    // version 1 was the last to be live. Body and user name are masked, but the author's id stays,
    // so code that passes this row on must not take it for anonymous.
    auto masked = must(wait(repo_thread::find_reply(db(), thread_id, 1)));
    EXPECT_TRUE(masked.is_deleted);
    EXPECT_EQ(masked.version, 3);
    EXPECT_EQ(masked.body, "[deleted]");
    EXPECT_EQ(masked.created_by_username.value, "-deleted-");
    EXPECT_EQ(masked.created_by_id, bob);
    EXPECT_TRUE(must(wait(repo_thread::list_reply_versions(db(), thread_id, 1))).empty());
    // The plain lookup of one version hides a deleted version, while the _any lookup returns it
    // with its real body, unmasked.
    auto gone = wait(repo_thread::find_reply_version(db(), thread_id, 1, 1));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(DbError::Kind::NotFound));
    EXPECT_EQ(must(wait(repo_thread::find_reply_version_any(db(), thread_id, 1, 1))).body, "v1");

    // A new version brings the reply back.
    EXPECT_FALSE(edit(1, "back").is_deleted);
    // Only the new version is live. Bringing the reply back does not revive the three versions
    // deleted before it.
    EXPECT_EQ(must(wait(repo_thread::list_reply_versions(db(), thread_id, 1))).size(), 1u);
    auto missing = wait(repo_thread::find_reply(db(), thread_id, 42));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(DbError::Kind::NotFound));
}

// A change sent behind the thread's lock, all three in one round: the reply as found (the answered author
// unmasked even when that reply is deleted) and its new version, written only for a live reply and, when the
// caller names an author, only theirs. Each case runs in a transaction of its own, rolled back.
TEST_F(ReplyTest, AChangeBehindTheLockFindsTheReplyAndWritesWhereAllowed) {
    reply(std::nullopt, "v1");    // 1, alice's
    edit(1, "v2");                // proposal, accepted
    reply(1, "answer", bob);      // 2, bob's answer to alice
    reply(std::nullopt, "gone");  // 3, deleted
    drop(3);
    // An empty author means no restriction: the change may then be written whoever the reply
    // belongs to.
    const auto no_one = std::optional<UserId>{};
    // The fields up to only_author and drop_parent_first are the input, the rest is what must come
    // back. Where version is 0 the fields after it stay unset, because the loop stops before it
    // reads them.
    struct Case {
        const char* name;
        std::int32_t thread;
        std::int32_t number;
        repo_thread::ReplyChange change;
        std::optional<UserId> only_author;
        bool drop_parent_first;
        bool found;
        std::optional<UserId> answered;
        std::int32_t version;  // 0: nothing written
        std::string body;
        RepoThreadReplyKind kind;
        RepoThreadReplyStatus status;
    };
    // A change names just the fields to replace; the others come from the newest version. In the
    // first case reply 1 stands at version 2, a proposal that was accepted, so changing the body
    // gives version 3 with "v3" and the same kind and status.
    const Case cases[] = {
        {"the body alone, anyone's",
         1,
         1,
         {.body = "v3"},
         no_one,
         false,
         true,
         {},
         3,
         "v3",
         RepoThreadReplyKind::Proposal,
         RepoThreadReplyStatus::Accepted},
        {"the status alone, the author's",
         1,
         2,
         {.status = RepoThreadReplyStatus::Rejected},
         bob,
         false,
         true,
         alice,
         2,
         "answer",
         RepoThreadReplyKind::Comment,
         RepoThreadReplyStatus::Rejected},
        {"below a deleted reply",
         1,
         2,
         {.kind = RepoThreadReplyKind::Decision},
         bob,
         true,
         true,
         alice,
         2,
         "answer",
         RepoThreadReplyKind::Decision,
         RepoThreadReplyStatus::Open},
        {"another's reply", 1, 2, {.body = "taken"}, alice, false, true, alice, 0},
        {"a deleted reply", 1, 3, {.body = "back"}, no_one, false, true, {}, 0},
        {"no such reply", 1, 9, {.body = "x"}, no_one, false, false, {}, 0},
        {"no such thread", 7, 1, {.body = "x"}, no_one, false, false, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Since nothing is committed, each case meets the same stored replies. That is why two
        // cases can both expect reply 2, stored with one version, to arrive at version 2.
        auto tx = begin();
        pg::Executor ex(tx);
        // Runs on the case's own transaction, so the reads below see the parent as deleted and the
        // deletion is gone again before the next case.
        if (c.drop_parent_first) { ASSERT_TRUE(wait(repo_thread::soft_delete_reply(ex, thread_id, 1))); }
        // The order matters: the lock is sent first, then the read, then the write. The first two
        // answers are taken only after the write has been awaited.
        auto lock = must(repo_thread::lock_by_number_later(ex, repo_id, c.thread));
        auto pending = must(repo_thread::find_reply_to_change_later(ex, repo_id, c.thread, c.number));
        // A change that is not allowed comes back as an empty optional, not as an error; must
        // would fail the test on an error.
        auto written = must(wait(repo_thread::change_reply_behind_lock(tx, repo_id, c.thread, c.number, c.change, c.only_author)));
        // The lock depends on the thread alone. It is found even for reply 9, which does not
        // exist, and missed only for thread 7.
        EXPECT_EQ(lock.take().has_value(), c.thread == 1);
        auto found = pending.take();
        // A deleted reply counts as found here, so a caller can tell "deleted" or "not yours" from
        // "no such reply" even though nothing was written in any of these cases.
        ASSERT_EQ(found.has_value(), c.found) << (found ? "" : found.error().message());
        if (!found) {
            EXPECT_TRUE(found.error().is(DbError::Kind::NotFound));
        } else {
            EXPECT_EQ(found->current.number, c.number);
            EXPECT_EQ(found->answered.has_value(), c.answered.has_value());
            if (found->answered && c.answered) {
                EXPECT_EQ(found->answered->id, *c.answered);
                // A search for the prefix that may start only at position 0. The real name must
                // appear even when the answered reply is deleted, where an ordinary read would
                // show the masked one.
                EXPECT_EQ(found->answered->username.value.rfind("ralice", 0), 0u) << found->answered->username.value;
            }
        }
        ASSERT_EQ(written.has_value(), c.version != 0);
        if (!written) continue;
        EXPECT_EQ(written->version, c.version);
        EXPECT_EQ(written->body, c.body);
        EXPECT_EQ(written->kind, c.kind);
        EXPECT_EQ(written->status, c.status);
        // The new version takes author, creation time and parent from the reply as found, whoever
        // makes the change.
        EXPECT_EQ(written->created_by_id, found->current.created_by_id);
        EXPECT_EQ(written->created_at.value, found->current.created_at.value);
        EXPECT_EQ(written->parent_reply_number, found->current.parent_reply_number);
    }
}

TEST_F(ReplyTest, LinksMustBeAnArray) {
    auto tx = begin();
    for (const char* links : {R"({"kind":"path"})", R"("text")"}) {
        // Each attempt gets a transaction nested in tx. PostgreSQL refuses further statements in a
        // transaction after an error, so without the nesting the second attempt would fail for
        // that reason and not for its links.
        auto inner = wait(pg::Executor(tx).begin());
        ASSERT_TRUE(inner);
        ReplyContent c{.kind = RepoThreadReplyKind::Comment, .status = RepoThreadReplyStatus::Open, .links = {links}};
        auto r = wait(repo_thread::create_reply(*inner, thread_id, std::nullopt, c, alice));
        ASSERT_FALSE(r);
        // Both texts are valid JSON, so it is the table's constraint that turns them down, and its
        // name tells this failure from others.
        EXPECT_EQ(r.error().constraint_name(), "valid_repo_thread_reply_links_is_array");
    }
}

TEST_F(ReplyTest, TreeOrderIsPathOrder) {
    for (int i = 0; i < 12; ++i) reply(std::nullopt);
    reply(2);   // 13 at 2.13
    reply(10);  // 14 at 10.14
    // Paths are ordered as text, not by number: "10" comes before "2", and "10.14" stands between
    // its parent and "11".
    std::vector<std::string> expected = {"1", "10", "10.14", "11", "12", "2", "2.13", "3", "4", "5", "6", "7", "8", "9"};
    EXPECT_EQ(paths(must(wait(repo_thread::list_replies(db(), thread_id)))), expected);
    EXPECT_EQ(paths(must(wait(repo_thread::list_replies_sorted(db(), thread_id, ThreadListSort::Created)))), expected);
    // Top-level pages go by number, unlike the tree. Page 1 of 5 gives six rows, the sixth showing
    // that more follow; page 3 skips ten and finds just 11 and 12.
    auto top = must(wait(repo_thread::list_top_level_replies(db(), thread_id, 1, 5, ThreadListSort::Created)));
    EXPECT_EQ(paths(top), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
    top = must(wait(repo_thread::list_top_level_replies(db(), thread_id, 3, 5, ThreadListSort::Created)));
    EXPECT_EQ(paths(top), (std::vector<std::string>{"11", "12"}));
    // CreatedDesc and activity group each top-level reply with its subtree.
    auto desc = must(wait(repo_thread::list_replies_sorted(db(), thread_id, ThreadListSort::CreatedDesc)));
    // Replies 13 and 14 are newer than 12 but sit below 2 and 10. In this order they do not lift
    // their roots, so 12 leads.
    EXPECT_EQ(paths(desc).front(), "12");
    // Here an answer does lift its root: 14 was written last, so 10 leads with 10.14 behind it,
    // followed by 2 with 2.13.
    auto act = paths(must(wait(repo_thread::list_replies_sorted(db(), thread_id, ThreadListSort::ActivityDesc))));
    // Everything shares the instant of its own transaction; the latest writes are 2.13 and then 10.14.
    EXPECT_EQ(std::vector<std::string>(act.begin(), act.begin() + 4), (std::vector<std::string>{"10", "10.14", "2", "2.13"}));
}

TEST_F(ReplyTest, DeletedRepliesShowWhileSomethingLiveHangsBeneath) {
    reply(std::nullopt);  // 1
    reply(1);             // 2 at 1.2
    reply(2);             // 3 at 1.2.3
    reply(std::nullopt);  // 4
    drop(1);
    drop(2);
    EXPECT_EQ(paths(must(wait(repo_thread::list_replies(db(), thread_id)))), (std::vector<std::string>{"1x", "1.2x", "1.2.3", "4"}));
    auto listed = must(wait(repo_thread::list_replies(db(), thread_id)));
    EXPECT_EQ(listed[0].body, "[deleted]");
    // Reply 2, the direct child, is deleted; the live reply 3 further down is what makes this
    // true.
    EXPECT_TRUE(must(wait(repo_thread::has_descendants(db(), thread_id, 1))));
    EXPECT_FALSE(must(wait(repo_thread::has_descendants(db(), thread_id, 99))));
    EXPECT_EQ(paths(must(wait(repo_thread::list_child_replies(db(), thread_id, 2, 1, 20)))), std::vector<std::string>{"1.2.3"});
    // Only parents with a visible child get a row: 1 has the placeholder 2, and 2 has 3. Replies 3
    // and 99 are absent, not listed with a count of zero.
    auto counts = must(wait(repo_thread::count_children(db(), thread_id, {1, 2, 3, 99})));
    EXPECT_EQ(counts.size(), 2u);

    // Reply 3 was the last live one in this branch, so the placeholders 1 and 2 above it disappear
    // from the list together with it.
    drop(3);
    EXPECT_EQ(paths(must(wait(repo_thread::list_replies(db(), thread_id)))), std::vector<std::string>{"4"});
    EXPECT_FALSE(must(wait(repo_thread::has_descendants(db(), thread_id, 1))));
    EXPECT_TRUE(must(wait(repo_thread::count_children(db(), thread_id, {1, 2}))).empty());
    // Ancestors are read whatever their state, masked.
    EXPECT_EQ(paths(must(wait(repo_thread::list_reply_ancestors(db(), thread_id, 3)))), (std::vector<std::string>{"1x", "1.2x"}));
    // The list holds the replies above the one asked for and not that one itself, so it is empty
    // for a top-level reply.
    EXPECT_TRUE(must(wait(repo_thread::list_reply_ancestors(db(), thread_id, 4))).empty());
}

TEST_F(ReplyTest, SubtreesFollowTheOrderOfTheRootsAndTheDepth) {
    reply(std::nullopt);  // 1
    reply(std::nullopt);  // 2
    reply(2);             // 3 at 2.3
    reply(3);             // 4 at 2.3.4
    reply(std::nullopt);  // 5
    reply(5);             // 6 at 5.6
    // The order of the roots decides the order of the subtrees. The second 5 adds nothing and 77,
    // which does not exist, is passed over.
    auto all = paths(must(wait(repo_thread::list_reply_subtrees(db(), thread_id, {5, 2, 5, 77}, 9))));
    EXPECT_EQ(all, (std::vector<std::string>{"5", "5.6", "2", "2.3", "2.3.4"}));
    // Depth counts the levels below a root: 1 keeps 2.3 and cuts 2.3.4, and 0 returns the roots
    // alone.
    auto shallow = paths(must(wait(repo_thread::list_reply_subtrees(db(), thread_id, {2}, 1))));
    EXPECT_EQ(shallow, (std::vector<std::string>{"2", "2.3"}));
    // Reply 3 lies below 2 and beyond depth 0, but it is listed because it is asked for as a root
    // itself.
    EXPECT_EQ(paths(must(wait(repo_thread::list_reply_subtrees(db(), thread_id, {2, 3}, 0)))), (std::vector<std::string>{"2", "2.3"}));
}

// The page reads (capped subtrees, child counts, the one-pass overview) answer what the whole-thread reads
// answer, over versions, deleted replies standing over live ones, and a second thread with the same paths.
TEST_F(ReplyTest, PageReadsAgreeWithTheWholeThreadReads) {
    // Unlike the fixture's helper it takes the thread, the kind and the links, which the summary
    // flags and pull targets depend on. Alice writes in both threads.
    auto write = [&](RepoThreadId thread, std::optional<std::int32_t> parent, RepoThreadReplyKind kind, const char* links) {
        auto tx = begin();
        ReplyContent c{.kind = kind, .status = RepoThreadReplyStatus::Open, .body = "b", .links = {links}};
        auto r = must(wait(repo_thread::create_reply(tx, thread, parent, c, alice)));
        commit(tx);
        return r;
    };
    const auto comment = RepoThreadReplyKind::Comment;
    write(thread_id, std::nullopt, comment, R"([{"kind":"pull","target":"7"},{"kind":"commit","target":"main"}])");  // 1
    // The spaces are deliberate: the kind still counts as pull, while the target is reported as
    // stored, with its space, and so sorts ahead of "7".
    write(thread_id, 1, RepoThreadReplyKind::Proposal, R"([{"kind":" pull ","target":" 8"}])");                      // 2 at 1.2
    write(thread_id, 2, comment, "[]");                                                                              // 3 at 1.2.3
    write(thread_id, std::nullopt, RepoThreadReplyKind::Decision, R"([{"kind":"pull","target":"9"}])");              // 4
    write(thread_id, 4, comment, "[]");                                                                              // 5 at 4.5
    write(thread_id, std::nullopt, comment, "[]");                                                                   // 6
    edit(3, "edited");  // 3 becomes a proposal in a second version
    drop(2);            // a placeholder over 3
    drop(4);            // a placeholder over 5
    drop(6);            // gone: nothing beneath
    // Another thread whose replies sit at the same paths, live; none of them may reach this thread's reads.
    const auto other = new_thread(repo("other" + std::to_string(thread_id.value), bob), bob);
    // This thread carries what the first one lacks, an implementation and the pull target 99. If a
    // read mixed up the threads, has_implementation or the targets would show it.
    write(other, std::nullopt, RepoThreadReplyKind::Implementation, R"([{"kind":"pull","target":"99"}])");  // 1
    write(other, 1, comment, "[]");                                                                         // 1.2
    write(other, 2, comment, "[]");                                                                         // 1.2.3
    write(other, 3, comment, "[]");                                                                         // 1.2.3.4
    write(other, std::nullopt, comment, "[]");                                                              // 5

    // The sets cover roots out of number order, a deleted root with a live reply below, roots
    // inside other subtrees, a deleted root with nothing below and a number without a reply.
    const std::vector<std::vector<std::int32_t>> root_sets = {{1, 4, 6}, {4, 1}, {2}, {3, 5}, {6}, {77}};
    for (const auto& roots : root_sets) {
        for (std::int32_t depth : {0, 1, 9}) {
            auto whole = paths(must(wait(repo_thread::list_reply_subtrees(db(), thread_id, roots, depth))));
            // The cap of 100 is larger than the whole thread, so it must not change the answer.
            auto capped = paths(must(wait(repo_thread::list_reply_subtrees(db(), thread_id, roots, depth, 100))));
            EXPECT_EQ(capped, whole) << "roots " << roots.front() << " depth " << depth;
            // The cap can be seen to cut only when there is more than one row; the check also
            // keeps front() from being called on an empty list.
            if (whole.size() > 1) {
                auto cut = paths(must(wait(repo_thread::list_reply_subtrees(db(), thread_id, roots, depth, 1))));
                EXPECT_EQ(cut, std::vector<std::string>{whole.front()});
            }
        }
    }
    EXPECT_EQ(paths(must(wait(repo_thread::list_reply_subtrees(db(), thread_id, {1, 4}, 9, 100)))),
              (std::vector<std::string>{"1", "1.2x", "1.2.3", "4x", "4.5"}));

    // Counts: 1 has its placeholder child 2, 2 has 3, 4 has 5; a reply of the other thread counts nowhere.
    std::map<std::int32_t, std::int64_t> counts;
    // Gathered into a map, so the comparison does not depend on the order of the rows.
    for (const auto& c : must(wait(repo_thread::count_children(db(), thread_id, {1, 2, 3, 4, 5, 6}))))
        counts[c.parent_reply_number] = c.child_count;
    EXPECT_EQ(counts, (std::map<std::int32_t, std::int64_t>{{1, 1}, {2, 1}, {4, 1}}));

    auto summary = must(wait(repo_thread::reply_summaries(db(), {thread_id})));
    ASSERT_EQ(summary.size(), 1u);
    struct Case {
        ThreadListSort sort;
        std::uint32_t page, per_page;
        bool with_replies;
        std::vector<std::string> replies;
    };
    // The replies are top-level ones only. Reply 4 appears because 5 lives below it, and 6 is
    // missing because nothing does. A page past the end, or a call without replies, gives an empty
    // list but must still bring the full summary and targets.
    const Case cases[] = {
        {ThreadListSort::Created, 1, 20, true, {"1", "4x"}}, {ThreadListSort::CreatedDesc, 1, 20, true, {"4x", "1"}},
        {ThreadListSort::Created, 1, 1, true, {"1", "4x"}},  // the row past the page tells a next page exists
        {ThreadListSort::Created, 3, 20, true, {}},          {ThreadListSort::Created, 1, 20, false, {}},
    };
    for (const auto& c : cases) {
        auto o = must(wait(repo_thread::thread_page_overview(db(), thread_id, c.page, c.per_page, c.sort, c.with_replies)));
        EXPECT_EQ(paths(o.replies), c.replies) << c.page << " " << c.per_page;
        EXPECT_EQ(o.summary.reply_count, summary[0].reply_count);
        EXPECT_EQ(o.summary.reply_count, 3);  // 1, 3 and 5
        EXPECT_EQ(o.summary.has_proposal, summary[0].has_proposal);
        EXPECT_TRUE(o.summary.has_proposal);  // 3's second version, and the placeholder 2
        EXPECT_EQ(o.summary.has_decision, summary[0].has_decision);
        EXPECT_TRUE(o.summary.has_decision);  // the placeholder 4 still counts for the flags
        EXPECT_FALSE(o.summary.has_implementation);
        // The placeholders 2 and 4 stand over live replies: their links are read with theirs.
        EXPECT_EQ(o.pull_targets, (std::vector<std::string>{" 8", "7", "9"}));
    }
    // The separate lookup must give the same targets in the same order as the overview, though it
    // is a read of its own.
    EXPECT_EQ(must(wait(repo_thread::linked_pull_targets(db(), thread_id))), (std::vector<std::string>{" 8", "7", "9"}));
    auto none = must(wait(repo_thread::thread_page_overview(db(), other, 1, 20, ThreadListSort::Created, true)));
    // Only the two top-level replies are listed, while the count below takes in all five of the
    // thread.
    EXPECT_EQ(paths(none.replies), (std::vector<std::string>{"1", "5"}));
    EXPECT_EQ(none.summary.reply_count, 5);
    EXPECT_TRUE(none.summary.has_implementation);
}

}  // namespace
