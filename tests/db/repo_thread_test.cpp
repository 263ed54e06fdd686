// Threads: numbering under concurrent writers, the filtered and searched list, summaries and link lookups.
#include <algorithm>

#include "content_fixture.hpp"
#include "db/repo_thread.hpp"
#include "db/repo_thread_reply.hpp"

namespace {

using namespace models;
using content_test::ContentDb;

// Each test starts with three users and an empty repository, so the first thread it creates is
// number 1 and tests can compare plain lists of numbers. The helpers commit each write on its own;
// tests about concurrency or a shared instant manage their transactions themselves.
class RepoThreadTest : public ContentDb {
protected:
    void SetUp() override {
        ContentDb::SetUp();
        // When the base has skipped the test there is nothing to prepare, and the calls below
        // would fail instead of leaving the test skipped.
        if (IsSkipped()) return;
        static int n = 0;
        // Makes user and repository names differ between tests of the same run, for example alice3
        // and threads3 in the third.
        const std::string tag = std::to_string(++n);
        alice = user("alice" + tag);
        bob = user("bob" + tag);
        carol = user("carol" + tag);
        repo_id = repo("threads" + tag, alice);
    }

    // Fails the test if the thread cannot be created, so callers use the result directly. An
    // author id of zero, the default, means alice.
    RepoThread thread(const std::string& title, const std::string& body = "", RepoThreadStatus status = RepoThreadStatus::Open,
                      UserId by = {}) {
        auto tx = begin();
        NewRepoThread t{.repo_id = repo_id,
                        .title = title,
                        .body = body,
                        .kind = RepoThreadKind::Discussion,
                        .status = status,
                        .priority = RepoThreadPriority::Now,
                        .size = RepoThreadSize::Small,
                        .created_by_id = by.value ? by : alice};
        auto created = must(wait(repo_thread::create(tx, t)));
        commit(tx);
        return created;
    }

    // The links are passed as JSON text, so a test can store entries of any shape, even ones that
    // no lookup will accept.
    RepoThreadReply reply(RepoThreadId thread_id, std::optional<std::int32_t> parent, UserId by,
                          RepoThreadReplyKind kind = RepoThreadReplyKind::Comment, const std::string& links = "[]",
                          const std::string& body = "text") {
        auto tx = begin();
        ReplyContent content{.kind = kind, .status = RepoThreadReplyStatus::Open, .body = body, .links = {links}};
        auto r = must(wait(repo_thread::create_reply(tx, thread_id, parent, content, by)));
        commit(tx);
        return r;
    }

    // Returns the rows exactly as list gives them, including the extra row after a full page. With
    // the default of 20 per page, the few threads of a test fit on one page.
    std::vector<std::int32_t> list_numbers(const ThreadListFilter& filter, ThreadListSort sort, std::uint32_t page = 1,
                                           std::uint32_t per_page = 20) {
        auto rows = must(wait(repo_thread::list(db(), repo_id, filter, sort, page, per_page)));
        std::vector<std::int32_t> out;
        for (const auto& r : rows) out.push_back(r.thread.number);
        return out;
    }

    UserId alice, bob, carol;
    RepoId repo_id;
};

TEST_F(RepoThreadTest, ConcurrentCreatesInOneRepositoryGetConsecutiveNumbers) {
    // Used by both writes, the second of which is still waiting while the test goes on; it
    // outlives them because it belongs to the test body.
    NewRepoThread t{.repo_id = repo_id,
                    .title = "first",
                    .kind = RepoThreadKind::Task,
                    .status = RepoThreadStatus::Open,
                    .priority = RepoThreadPriority::Later,
                    .size = RepoThreadSize::Large,
                    .created_by_id = alice};
    auto tx1 = begin();
    auto tx2 = begin();
    // Finished but not committed: tx1 still holds the repository row, which is what the second
    // writer runs into.
    auto first = must(wait(repo_thread::create(tx1, t)));
    // The second writer blocks on the repository row until the first commits, then must see its number.
    auto second_future = spawn(repo_thread::create(tx2, t));
    // Makes sure that a session is waiting for a lock before the check below, which would
    // otherwise also pass if the second write had simply not started.
    run_until_lock_waiter();
    EXPECT_FALSE(second_future.ready());
    // Has to come before settle, since the second write cannot finish until this transaction
    // releases the row.
    commit(tx1);
    auto second = settle(std::move(second_future));
    ASSERT_TRUE(second) << second.error().debug();
    commit(tx2);
    EXPECT_EQ(first.number, 1);
    EXPECT_EQ(second->number, 2);
    EXPECT_EQ(first.kind, RepoThreadKind::Task);
    EXPECT_EQ(first.created_by_id, alice);
    EXPECT_EQ(first.created_by_username.value.rfind("alice", 0), 0u);
}

TEST_F(RepoThreadTest, DeletedThreadsKeepTheirNumbersAndLookupsTellThemApart) {
    for (int i = 0; i < 4; ++i) thread("t");
    auto fifth = thread("t5");
    EXPECT_EQ(must(wait(repo_thread::remove(db(), fifth.id))).value, fifth.id.value);
    // The fifth thread is deleted, yet the next one is 6 and not 5, so an old number cannot lead
    // to a different thread.
    EXPECT_EQ(thread("t6").number, 6);

    // Removing a thread twice is an error, NotFound, and not a silent success.
    auto again = wait(repo_thread::remove(db(), fifth.id));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(DbError::Kind::NotFound));
    auto live = wait(repo_thread::find_by_number(db(), repo_id, 5));
    ASSERT_FALSE(live);
    EXPECT_TRUE(live.error().is(DbError::Kind::NotFound));
    // The lookup ending in _any returns the deleted thread with its flag set, which lets a caller
    // tell a deleted number from one never used.
    auto any = must(wait(repo_thread::find_by_number_any(db(), repo_id, 5)));
    EXPECT_TRUE(any.is_deleted);
    // A lookup by several ids leaves the deleted thread out of the result; it does not fail as the
    // lookup of a single number does.
    auto by_ids = must(wait(repo_thread::find_by_ids(db(), {fifth.id})));
    EXPECT_TRUE(by_ids.empty());
}

TEST_F(RepoThreadTest, UpdateKeepsAbsentFieldsAndAlwaysMovesUpdatedAt) {
    auto t = thread("title", "body");
    // Only the status is named. The empty fields mean "leave as it is" and not "clear", so title
    // and body survive.
    auto changed = must(wait(repo_thread::update(db(), t.id, {.status = RepoThreadStatus::Done})));
    EXPECT_EQ(changed.title, "title");
    EXPECT_EQ(changed.body, "body");
    EXPECT_EQ(changed.status, RepoThreadStatus::Done);
    // An update that names no field still writes the row. It runs after the previous one in a
    // transaction of its own, so its time is strictly later.
    auto touched = must(wait(repo_thread::update(db(), t.id, {})));
    EXPECT_GT(touched.updated_at.value, changed.updated_at.value);
    EXPECT_EQ(touched.created_by_id, alice);

    auto missing = wait(repo_thread::update(db(), RepoThreadId{999999}, {}));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(DbError::Kind::NotFound));
}

// The search document is parsed again (title, body and every reply) only by an update that names text: one
// of status or classification leaves it as it is, and the searches still find the thread by what it says.
TEST_F(RepoThreadTest, OnlyAnUpdateOfTextRebuildsTheSearchDocument) {
    auto t = thread("Harbour crane", "rusted bolts");
    reply(t.id, std::nullopt, bob, RepoThreadReplyKind::Comment, "[]", "new paint");
    // The cases build on one another, since each is committed to the same thread: "title" turns
    // Harbour into Dock, and the last case then expects "dock crane" to be lost. Moving or
    // removing one changes what the later ones must find.
    struct Case {
        const char* what;
        RepoThreadUpdate change;
        std::int64_t rebuilds;
        const char* found;
        const char* lost;
    } cases[] = {
        {"status", {.status = RepoThreadStatus::Done}, 0, "harbour crane", nullptr},
        {"classification",
         {.kind = RepoThreadKind::Task, .priority = RepoThreadPriority::Later, .size = RepoThreadSize::Large},
         0,
         "rusted bolts",
         nullptr},
        {"nothing", {}, 0, "new paint", nullptr},
        {"title", {.title = std::string("Dock crane")}, 1, "dock crane", "harbour crane"},
        {"body", {.body = std::string("fresh bolts")}, 1, "fresh bolts", "rusted bolts"},
        {"title and status", {.title = std::string("Quay crane"), .status = RepoThreadStatus::Open}, 1, "quay crane", "dock crane"},
    };
    // True only if the search returns exactly this thread, so both an empty result and an extra
    // thread make it false.
    const auto found = [&](const char* search) {
        ThreadListFilter f{.search = std::string(search)};
        return list_numbers(f, ThreadListSort::Number) == std::vector<std::int32_t>{t.number};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The setting, both readings of the counter and the update share one transaction, because
        // the setting ends with it and the view counts the calls of the current transaction.
        auto tx = begin();
        pg::Executor in(tx);
        // PostgreSQL does not count function calls by default. Without this the counter would not
        // move, and the cases that expect no rebuild would pass without proving anything.
        must(wait(in.query("-- no parameters\nset local track_functions = 'all'")));
        // The session's counts not yet reported are shown with the transaction's: the rebuilds are the difference.
        const auto rebuilds = [&] {
            auto row =
                must(wait(in.query_one("-- no parameters\n"
                                       "select coalesce(sum(calls), 0)::bigint as n from pg_stat_xact_user_functions "
                                       "where funcname = 'repo_thread_search_rebuild'")));
            return row.get<std::int64_t>("n");
        };
        const std::int64_t before = rebuilds();
        auto after = must(wait(repo_thread::update(in, t.id, c.change)));
        const std::int64_t calls = rebuilds() - before;
        // The searches below read through db() and not through this transaction, so the change
        // must be committed before they can see it.
        commit(tx);
        EXPECT_EQ(calls, c.rebuilds);
        if (c.change.status) { EXPECT_EQ(after.status, *c.change.status); }
        EXPECT_TRUE(found(c.found));
        // Checks that a rebuild replaces the old text: after "fresh bolts" is stored, "rusted
        // bolts" must no longer find the thread.
        if (c.lost) { EXPECT_FALSE(found(c.lost)); }
        // The phrase stands only in the reply, so a rebuild caused by a new title or body must
        // take in the replies' text as well.
        EXPECT_TRUE(found("new paint"));
    }
}

TEST_F(RepoThreadTest, ListFiltersAbsentVersusEmptyAndPages) {
    thread("one");
    thread("two", "", RepoThreadStatus::Closed);
    thread("three", "", RepoThreadStatus::Draft);
    EXPECT_EQ(list_numbers({}, ThreadListSort::Number), (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(list_numbers({}, ThreadListSort::NumberDesc), (std::vector<std::int32_t>{3, 2, 1}));
    // Several values in a filter mean any of them: 1 is open and 2 closed, while the draft 3 is
    // left out.
    ThreadListFilter open_or_closed{.status = std::vector{RepoThreadStatus::Open, RepoThreadStatus::Closed}};
    EXPECT_EQ(list_numbers(open_or_closed, ThreadListSort::Created), (std::vector<std::int32_t>{1, 2}));
    // An empty list of statuses matches no thread at all, whereas a filter without the list
    // matches every status. Code that builds a filter must not turn one into the other.
    ThreadListFilter empty{.status = std::vector<RepoThreadStatus>{}};
    EXPECT_TRUE(list_numbers(empty, ThreadListSort::Created).empty());
    // A full page comes with one extra row; a page past the end is empty.
    EXPECT_EQ(list_numbers({}, ThreadListSort::Number, 1, 2), (std::vector<std::int32_t>{1, 2, 3}));
    // Page 2 skips two rows and finds one, with no extra row, so this is the last page.
    EXPECT_EQ(list_numbers({}, ThreadListSort::Number, 2, 2), (std::vector<std::int32_t>{3}));
    // Page 0 is read as page 1 and does not lead to a negative offset.
    EXPECT_EQ(list_numbers({}, ThreadListSort::Number, 0, 2), list_numbers({}, ThreadListSort::Number, 1, 2));
    EXPECT_TRUE(list_numbers({}, ThreadListSort::Number, 3, 2).empty());
}

TEST_F(RepoThreadTest, PhraseSearchNeedsTheWordsTogetherInOrder) {
    thread("Parser rewrite plan");                          // 1: the phrase in the title
    thread("Other", "we rewrite parser code");              // 2: both words, other order
    thread("Notes", "the parser needs a careful rewrite");  // 3: apart
    auto t4 = thread("Reply holds it");
    reply(t4.id, std::nullopt, bob, RepoThreadReplyKind::Comment, "[]", "Parsers rewritten soon");
    // Words are compared without regard to case and by their stem, so "PARSERS REWRITES" finds
    // "Parser rewrite". "Rewritten" has a stem of its own: that search finds only thread 4, by its
    // reply, and "parser rewrite" does not.
    struct Case {
        const char* search;
        std::vector<std::int32_t> numbers;
    } cases[] = {
        {"parser rewrite", {1}}, {"PARSERS REWRITES", {1}}, {"rewrite parser", {2}}, {"parser rewritten", {4}}, {"nothing like this", {}},
    };
    for (const auto& c : cases) {
        ThreadListFilter f{.search = std::string(c.search)};
        // Thread 3 has both words but others between them, so it must not appear for any of the
        // searches.
        EXPECT_EQ(list_numbers(f, ThreadListSort::Number), c.numbers) << c.search;
    }
}

TEST_F(RepoThreadTest, SearchFollowsARepliesTextAddedEditedAndDeleted) {
    auto t = thread("Harbour notes");
    // Compares with a list of this one thread, so "not found" is simply an empty result here.
    auto found = [&](const char* search) {
        ThreadListFilter f{.search = std::string(search)};
        return list_numbers(f, ThreadListSort::Number) == std::vector<std::int32_t>{t.number};
    };
    // A phrase across two replies keeps the stop words at the end of the first between its words.
    reply(t.id, std::nullopt, bob, RepoThreadReplyKind::Comment, "[]", "we earned the seal of");
    reply(t.id, std::nullopt, bob, RepoThreadReplyKind::Comment, "[]", "approval from the harbour master");
    // The thread's text is searched as one run of words: "seal of" ends reply 1 and "approval"
    // begins reply 2. The stop word is not indexed but keeps its place, so "seal approval" leaves
    // a gap and does not match.
    EXPECT_TRUE(found("seal of approval"));
    EXPECT_FALSE(found("seal approval"));
    EXPECT_TRUE(found("harbour master"));

    // Adds a new version to a reply. The older version stays stored, but its words must no longer
    // be found.
    auto edit = [&](std::int32_t number, const std::string& body) {
        auto tx = begin();
        ReplyContent c{.kind = RepoThreadReplyKind::Comment, .status = RepoThreadReplyStatus::Open, .body = body};
        must(wait(repo_thread::create_reply_version(tx, t.id, number, c)));
        commit(tx);
    };
    // Reply 2 still begins with "approval", so the phrase that starts in reply 1 holds, while the
    // words that were replaced are gone.
    edit(2, "approval from the lighthouse keeper");
    EXPECT_TRUE(found("lighthouse keeper"));
    EXPECT_FALSE(found("harbour master"));
    EXPECT_TRUE(found("seal of approval"));

    // Replies after an edited one still follow every word before them.
    reply(t.id, std::nullopt, carol, RepoThreadReplyKind::Comment, "[]", "and the keeper's");
    reply(t.id, std::nullopt, carol, RepoThreadReplyKind::Comment, "[]", "logbook");
    // Reply 3 ends with "keeper's" and reply 4 is "logbook". The phrase matches only if their
    // positions line up after the edit of reply 2 changed the text before them.
    EXPECT_TRUE(found("keeper's logbook"));

    // Takes away "approval" with the rest of reply 2. Reply 1 keeps its own words, so "seal of"
    // must still match.
    ASSERT_TRUE(wait(repo_thread::soft_delete_reply(db(), t.id, 2)));
    EXPECT_FALSE(found("lighthouse keeper"));
    EXPECT_FALSE(found("seal of approval"));
    EXPECT_TRUE(found("seal of"));
    // "Logbook" stands in reply 4 alone, so it goes with it; "earned" from reply 1 shows that the
    // rest of the document is still there.
    ASSERT_TRUE(wait(repo_thread::soft_delete_reply(db(), t.id, 4)));
    EXPECT_FALSE(found("logbook"));
    EXPECT_TRUE(found("earned"));
}

TEST_F(RepoThreadTest, ActivityOrderCountsEveryReplyRow) {
    auto t1 = thread("old");
    auto t2 = thread("newer");
    EXPECT_EQ(list_numbers({}, ThreadListSort::ActivityDesc), (std::vector<std::int32_t>{2, 1}));
    // The reply is newer than both threads and lifts the older one to the front, although the
    // thread itself was not changed.
    auto r = reply(t1.id, std::nullopt, bob);
    EXPECT_EQ(list_numbers({}, ThreadListSort::ActivityDesc), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(list_numbers({}, ThreadListSort::Activity), (std::vector<std::int32_t>{2, 1}));
    // A reply deleted later still counts.
    ASSERT_TRUE(wait(repo_thread::soft_delete_reply(db(), t1.id, r.number)));
    auto rows = must(wait(repo_thread::list(db(), repo_id, {}, ThreadListSort::ActivityDesc, 1, 20)));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].thread.number, 1);
    ASSERT_TRUE(rows[0].activity_at);
    // The activity is the time of the reply, not the time of its deletion: deleting neither takes
    // the thread back down nor moves it further up.
    EXPECT_EQ(rows[0].activity_at->value, r.updated_at.value);
    // A thread without replies falls back on its own updated_at.
    EXPECT_EQ(rows[1].activity_at->value, t2.updated_at.value);
    auto by_number = must(wait(repo_thread::list(db(), repo_id, {}, ThreadListSort::Number, 1, 20)));
    // Sorting by number leaves activity_at empty, so it must be checked before use unless the list
    // was sorted by activity.
    EXPECT_FALSE(by_number[0].activity_at);
}

TEST_F(RepoThreadTest, SummariesCountLiveRepliesAndFlagPlaceholders) {
    auto t = thread("summary");
    auto empty = thread("no replies");
    auto proposal = reply(t.id, std::nullopt, bob, RepoThreadReplyKind::Proposal);
    // This live answer keeps the deleted proposal visible as a placeholder. The decision gets no
    // answer, so deleting it hides it completely.
    reply(t.id, proposal.number, carol);
    auto decision = reply(t.id, std::nullopt, carol, RepoThreadReplyKind::Decision);
    ASSERT_TRUE(wait(repo_thread::soft_delete_reply(db(), t.id, proposal.number)));
    ASSERT_TRUE(wait(repo_thread::soft_delete_reply(db(), t.id, decision.number)));

    auto rows = must(wait(repo_thread::reply_summaries(db(), {t.id, empty.id, RepoThreadId{999999}})));
    // A thread without replies still gets a row of zeros, while an id that belongs to no thread
    // gets none: three ids, two rows.
    ASSERT_EQ(rows.size(), 2u);
    // Sorted by id so the checks do not depend on the order of the rows; the thread with replies
    // was created first and comes first.
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.thread_id.value < b.thread_id.value; });
    // The deleted proposal stands over a live child: it flags, but only the child counts.
    EXPECT_EQ(rows[0].reply_count, 1);
    EXPECT_TRUE(rows[0].has_proposal);
    EXPECT_FALSE(rows[0].has_decision);  // hidden: nothing live beneath it
    EXPECT_FALSE(rows[0].has_implementation);
    EXPECT_EQ(rows[1].reply_count, 0);
    EXPECT_FALSE(rows[1].has_proposal);
}

TEST_F(RepoThreadTest, ParticipantsRankCreatorFirstThenFirstReplyThenName) {
    auto t = thread("people", "", RepoThreadStatus::Open, carol);
    // bob and alice first reply in one transaction (same instant): ordered by name.
    {
        // All three replies share one transaction and so one time, which leaves the name to decide
        // between bob and alice. Bob writes first, so an order by insertion would be noticed.
        auto tx = begin();
        ReplyContent c{.kind = RepoThreadReplyKind::Comment, .status = RepoThreadReplyStatus::Open, .body = "x"};
        must(wait(repo_thread::create_reply(tx, t.id, std::nullopt, c, bob)));
        must(wait(repo_thread::create_reply(tx, t.id, std::nullopt, c, alice)));
        // The creator replies too but must appear just once, which makes three participants and
        // not four.
        must(wait(repo_thread::create_reply(tx, t.id, std::nullopt, c, carol)));
        commit(tx);
    }
    auto rows = must(wait(repo_thread::participants_for_threads(db(), {t.id})));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].participant_username, must(wait(repo_thread::find_by_number(db(), repo_id, t.number))).created_by_username.value);
    EXPECT_EQ(rows[0].participant_rank, 1);
    EXPECT_LT(rows[1].participant_username, rows[2].participant_username);
    // The count is the total for the thread and is repeated on the row, so a reader of a shortened
    // list still knows how many there are.
    EXPECT_EQ(rows[2].participant_count, 3);
    // Skips the creator and returns one row, which keeps its rank of 2 within the whole thread;
    // ranks are not counted anew for the part that is read.
    auto page = must(wait(repo_thread::list_participants(db(), t.id, 1, 1)));
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].participant_rank, 2);
}

TEST_F(RepoThreadTest, LinkLookupsReadEachReplysNewestLiveVersion) {
    auto path_thread = thread("path");
    auto pull_thread = thread("pull");
    auto commit_thread = thread("commit");
    auto gone = thread("deleted links");
    reply(path_thread.id, std::nullopt, bob, RepoThreadReplyKind::Comment, R"([{"kind":"path","target":"src/main.cpp","line":4}])");
    reply(pull_thread.id, std::nullopt, bob, RepoThreadReplyKind::Comment, R"([{"kind":"pull","target":"7"},{"kind":"pull","target":8}])");
    // The entry 5 is not an object and two targets are very short or empty. All of them can be
    // stored, so the lookup has to cope with them.
    reply(commit_thread.id, std::nullopt, bob, RepoThreadReplyKind::Comment,
          R"([{"kind":"commit","target":"abcdef1"},{"kind":"commit","target":"ab"},{"kind":"commit","target":""},5])");
    auto r = reply(gone.id, std::nullopt, bob, RepoThreadReplyKind::Comment, R"([{"kind":"path","target":"src/main.cpp"}])");
    // The deleted reply links the same path as the first thread, so the lookup below would return
    // two threads if it still read deleted replies.
    ASSERT_TRUE(wait(repo_thread::soft_delete_reply(db(), gone.id, r.number)));

    auto numbers = [](const std::vector<LinkedThreadRow>& rows) {
        std::vector<std::int32_t> out;
        for (const auto& row : rows) out.push_back(row.number);
        return out;
    };
    EXPECT_EQ(numbers(must(wait(repo_thread::find_by_link(db(), repo_id, "src/main.cpp")))), std::vector<std::int32_t>{path_thread.number});
    // A path must match in full: "src/main" is only the beginning of the stored target.
    EXPECT_TRUE(must(wait(repo_thread::find_by_link(db(), repo_id, "src/main"))).empty());
    // The number 7 is matched against the stored text "7". A target stored as a JSON number is not
    // matched, as the lookup of 8 shows.
    EXPECT_EQ(numbers(must(wait(repo_thread::find_by_pull_link(db(), repo_id, 7)))), std::vector<std::int32_t>{pull_thread.number});
    EXPECT_TRUE(must(wait(repo_thread::find_by_pull_link(db(), repo_id, 8))).empty());  // a JSON number
    // A commit is linked when a stored, non-empty target is the beginning of the commit asked for.
    // The test runs in that direction only: "a" is found by neither "ab" nor "abcdef1", since both
    // are longer than it.
    struct Case {
        const char* commit;
        bool found;
    } cases[] = {
        {"abcdef1234567890abcdef1234567890abcdef12", true},  // the abbreviation is a prefix
        {"abcdef1", true},
        {"abcdef", true},                                     // shorter than "abcdef1", but "ab" links it
        {"ab99999999999999999999999999999999999999", true},   // a two-character target is a prefix too
        {"a", false},                                         // shorter than every target
        {"0123456789012345678901234567890123456789", false},  // the empty target links nothing
    };
    for (const auto& c : cases) {
        auto rows = must(wait(repo_thread::find_by_commit(db(), repo_id, c.commit)));
        // Only whether something was found is compared, because a single thread holds all the
        // commit links.
        EXPECT_EQ(!rows.empty(), c.found) << c.commit;
    }
}

}  // namespace
