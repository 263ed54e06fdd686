// The event-visibility rule judged many scopes at once against the same rule judged one scope at a time, and
// the home feed read in batches: exactly the events its reader may see, in order, a full page after any run of
// hidden ones.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "db/event.hpp"
#include "db/event_scope.hpp"
#include "ops/event_visibility.hpp"
#include "repo_access/decide.hpp"
#include "vtest/world.hpp"

namespace {

using models::EventScope;
using ops::event_visibility::EventVisibility;

// Checks the event-visibility rule on a real world, first by itself and then through the reads
// built on it. The first test compares a batched EventVisibility with may_see, one scope at a
// time. The home feed tests store events whose visibility is known beforehand, page through
// visible_home_feed and compare ids, newest first, or look for single events in it. The last test
// puts the same question to visible_user_history for four kinds of reader. Store calls go through
// must(), so a failed read ends the test instead of passing for an empty answer.
class EventVisibilityTest : public vtest::WorldTest {
protected:
    // A store call's or a read's value; a failure ends the test with its error.
    template <class T, class E>
    T must(boost::asio::awaitable<std::expected<T, E>> task) {
        auto r = wait(std::move(task));
        // Throws because a gtest ASSERT can only return from a void function, and this one returns
        // a value; gtest reports the exception as a failure of the test.
        if (!r) throw std::runtime_error("read failed: " + r.error().debug());
        // The void branch has to be discarded at compile time, since a result without a value has
        // nothing to move out.
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }
};

TEST_F(EventVisibilityTest, BatchedJudgementsAgreeWithTheOneScopeRule) {
    auto maker = user("maker");
    auto owner = user("boss");
    auto mate = user("mate");
    auto outsider = user("outsider");
    auto staff = user("chief", {.staff = true});
    // An inactive account that also authors a pull below, so the table covers an author who is
    // switched off.
    auto idle = user("idle", {.active = false});
    auto crew = team("crew");
    member(crew, maker);
    member(crew, mate);
    member(crew, owner, models::TeamMemberRole::Owner);
    auto open = repo(maker, "open", {.team = crew.id});
    auto shut = repo(maker, "shut", {.team = crew.id, .visibility = models::RepoVisibility::Private});
    // The repository is created normally and its row changed afterwards, here and for off and
    // kept, so the three differ from open only in status or the active flag.
    auto gone = world().alter_repo(repo(maker, "gone", {.team = crew.id}), "status = 'deleted'");
    auto off = world().alter_repo(repo(maker, "off", {.team = crew.id}), "is_active = false");
    auto kept = world().alter_repo(repo(maker, "kept", {.team = crew.id}), "status = 'archived'");
    auto mine = repo(outsider, "mine", {.visibility = models::RepoVisibility::Private});
    const auto pull = [&](const models::Repo& r, const models::User& author, models::RepoPullVisibility v) {
        return world().pull(r, author, {.visibility = v});
    };
    auto open_public = pull(open, maker, models::RepoPullVisibility::Public);
    // The outsider is not in the crew but wrote this pull, so authorship and membership are judged
    // apart; kept_others repeats the pair in an archived repository.
    auto open_private = pull(open, outsider, models::RepoPullVisibility::Private);
    auto idle_private = pull(open, idle, models::RepoPullVisibility::Private);
    auto shut_private = pull(shut, maker, models::RepoPullVisibility::Private);
    auto kept_private = pull(kept, maker, models::RepoPullVisibility::Private);
    auto kept_others = pull(kept, outsider, models::RepoPullVisibility::Private);
    auto mine_public = pull(mine, outsider, models::RepoPullVisibility::Public);
    auto thread = world().thread(shut, maker, "plans");

    // Besides stored scopes the list holds a repository id and a pull id that do not exist, and a
    // thread paired with mine although it was opened in shut. The batch has to agree with the
    // single rule on those too.
    const std::vector<EventScope> scopes = {
        EventScope::repo(open.id),
        EventScope::repo(shut.id),
        EventScope::repo(gone.id),
        EventScope::repo(off.id),
        EventScope::repo(kept.id),
        EventScope::repo(mine.id),
        EventScope::repo(models::RepoId{999999}),
        EventScope::pull(open.id, open_public.id),
        EventScope::pull(open.id, open_private.id),
        EventScope::pull(open.id, idle_private.id),
        EventScope::pull(shut.id, shut_private.id),
        EventScope::pull(kept.id, kept_private.id),
        EventScope::pull(kept.id, kept_others.id),
        EventScope::pull(mine.id, mine_public.id),
        EventScope::pull(open.id, models::RepoPullId{999999}),
        EventScope::thread(shut.id, thread.id),
        EventScope::thread(mine.id, thread.id),
        EventScope::team(crew.id),
        EventScope::user(outsider.id),
    };
    const std::vector<std::pair<std::string, std::optional<models::User>>> viewers = {
        {"anonymous", std::nullopt}, {"maker", maker}, {"team owner", owner}, {"mate", mate},
        {"outsider", outsider},      {"staff", staff}, {"inactive", idle},
    };
    // Seven viewers by 19 scopes make 133 judgements. Agreement alone would also hold if both ways
    // hid or showed everything, so each answer is counted and must occur more than 20 times.
    int hidden = 0, shown = 0;
    for (const auto& [name, viewer] : viewers) {
        // One object per viewer, since the judgements belong to the viewer it was built for.
        EventVisibility batched(viewer);
        // Has to run before known() is asked below, which is expected to hold an answer for each
        // scope of this list.
        must(batched.judge(db(), scopes));
        for (const auto& scope : scopes) {
            SCOPED_TRACE(name + " " + scope.text());
            // This is the reference answer: the rule for one scope, asked without any
            // EventVisibility.
            auto one = wait(ops::event_visibility::may_see(db(), scope, repo_access::viewer_of(viewer)));
            const bool alone = one ? *one : false;  // a missing record hides, as for every reader
            // The only error tolerated is the store's missing row; any other failure would
            // otherwise be taken for a hidden scope.
            if (!one) { EXPECT_TRUE(one.error().is(ops::OpError::Kind::Store) && one.error().is_missing_row()) << one.error().debug(); }
            // Compared as an optional, so a scope that judge() left undecided fails here even
            // where the right answer is false.
            EXPECT_EQ(batched.known({scope}), std::optional<bool>(alone));
            // A new object that has judged nothing, so its answer cannot come from the batch
            // above.
            EventVisibility single(viewer);
            EXPECT_EQ(must(single.scope_visible(db(), scope)), alone);
            (alone ? shown : hidden) += 1;
        }
    }
    // The table reaches both answers for repositories and pulls alike.
    EXPECT_GT(hidden, 20);
    EXPECT_GT(shown, 20);
}

TEST_F(EventVisibilityTest, HomeFeedPagesHoldExactlyTheVisibleEventsInOrder) {
    // The reader's team carries every event into the feed; the repositories and pulls they name decide.
    auto reader = user("reader");
    auto actor = user("actor");
    auto stranger = user("stranger");
    auto crew = team("crew");
    member(crew, reader);
    member(crew, actor);
    auto open = repo(actor, "open", {.team = crew.id});
    auto gone = world().alter_repo(repo(actor, "gone", {.team = crew.id}), "status = 'deleted'");
    // Private and outside the crew, so the reader has no way in although the event also carries
    // the crew's scope.
    auto theirs = repo(stranger, "theirs", {.visibility = models::RepoVisibility::Private});
    auto public_repo = repo(stranger, "public");
    // The repository is public but this pull is private, so the event must be hidden by its second
    // scope. our_pull has the same author and visibility but sits in the crew's repository, where
    // the reader may see it.
    auto their_pull = world().pull(public_repo, stranger, {.visibility = models::RepoPullVisibility::Private});
    auto our_pull = world().pull(open, stranger, {.visibility = models::RepoPullVisibility::Private});
    struct Kind {
        std::vector<EventScope> scopes;  // besides the team's
        bool seen;
    };
    const std::vector<Kind> kinds = {
        {{}, true},
        {{EventScope::repo(open.id)}, true},
        {{EventScope::repo(gone.id)}, false},
        {{EventScope::repo(theirs.id)}, false},
        {{EventScope::repo(public_repo.id), EventScope::pull(public_repo.id, their_pull.id)}, false},
        {{EventScope::repo(open.id), EventScope::pull(open.id, our_pull.id)}, true},
    };
    // Indexes into kinds, oldest event first: 2 + 8 * 30 + 3 = 245 events, of which 2 + 90 + 1 =
    // 93 are visible. Read from the newest end, a single visible event is followed by 61 hidden
    // ones (one of kind 4, then the runs of 3 and 2), longer than the largest page.
    std::vector<std::size_t> order = {1, 0};
    for (std::size_t k : {2, 1, 3, 5, 4, 0, 2, 3}) order.insert(order.end(), 30, k);
    for (std::size_t k : {4, 1, 3}) order.push_back(k);
    std::vector<models::NewEvent> batch;
    for (std::size_t k = 0; k < order.size(); ++k) {
        // A copy, because the team scope added next must not pile up in the shared kinds entry.
        auto scopes = kinds[order[k]].scopes;
        scopes.push_back(EventScope::team(crew.id));
        batch.push_back(models::NewEvent{"user-mention", actor.id, scopes, boost::json::object{{"n", k}}});
    }
    // stored[k] is matched with order[k] below, so this relies on the rows coming back in the
    // order of the batch.
    const auto stored = must(models::event::insert_events(db(), batch));
    std::vector<std::int64_t> expected;  // newest first
    for (std::size_t k = order.size(); k-- > 0;)
        if (kinds[order[k]].seen) expected.push_back(stored[k].id.value);

    // With 93 visible events these sizes take 93, 24 and 4 reads, the last page being short for 4
    // (one row) and 25 (18 rows).
    for (std::int64_t page_size : {1, 4, 25}) {
        SCOPED_TRACE(std::to_string(page_size) + " a page");
        std::vector<std::int64_t> met;
        std::optional<std::int64_t> before;
        // A bound above the 93 reads needed at one row a page; a cursor that stopped advancing
        // would end here and fail the comparison instead of looping forever.
        for (int guard = 0; guard < 200; ++guard) {
            // Asks for one row beyond the page, only to learn whether another page follows.
            auto rows = must(ops::event_visibility::visible_home_feed(state(), reader, before, page_size + 1));
            const bool more = static_cast<std::int64_t>(rows.size()) > page_size;
            // The extra row is dropped, not recorded: the next read starts below the last kept id
            // and meets it again, so keeping it would list it twice.
            if (more) rows.resize(static_cast<std::size_t>(page_size));
            for (const auto& row : rows) met.push_back(row.id.value);
            if (!more) break;
            ASSERT_EQ(static_cast<std::int64_t>(rows.size()), page_size);
            before = rows.back().id.value;
        }
        // Equality of the whole sequence catches a missing, repeated, misplaced or wrongly shown
        // event at once.
        EXPECT_EQ(met, expected);
    }
}

TEST_F(EventVisibilityTest, HomeFeedOfAnOwnerOfFewOrManyRepositoriesHoldsTheirEventsAlone) {
    // A few scopes and many are matched in two ways; both must find the same events.
    for (int owned : {3, 90}) {
        SCOPED_TRACE(std::to_string(owned) + " repositories");
        // Both rounds share one world, so the names carry the count to stay distinct. The repo-0,
        // repo-1 slugs do repeat, but under another owner.
        const std::string tag = std::to_string(owned);
        auto owner = user("owner" + tag);
        auto stranger = user("stranger" + tag);
        auto theirs = repo(stranger, "theirs" + tag);
        std::vector<models::NewEvent> batch;
        std::vector<bool> seen;
        for (int k = 0; k < owned; ++k) {
            auto mine = repo(owner, "repo-" + std::to_string(k));
            // The stranger is the actor of both events, so the owner is tied to this one by the
            // repository alone, and the twin below, about the stranger's repository, has to stay
            // out.
            batch.push_back(models::NewEvent{"repo-updated", stranger.id, {EventScope::repo(mine.id)}, boost::json::object{{"n", k}}});
            seen.push_back(true);
            batch.push_back(models::NewEvent{"repo-updated", stranger.id, {EventScope::repo(theirs.id)}, boost::json::object{{"n", k}}});
            seen.push_back(false);
        }
        const auto stored = must(models::event::insert_events(db(), batch));
        std::vector<std::int64_t> expected;  // newest first
        // Events alternate between wanted and unwanted; with 3 repositories, 6 are stored and the
        // ids at indexes 4, 2 and 0 are expected.
        for (std::size_t k = stored.size(); k-- > 0;)
            if (seen[k]) expected.push_back(stored[k].id.value);
        std::vector<std::int64_t> met;
        std::optional<std::int64_t> before;
        for (int guard = 0; guard < 100; ++guard) {
            // 25 rows and one to look ahead: 90 events take four reads (25, 25, 25, 15), 3 events
            // take one.
            auto rows = must(ops::event_visibility::visible_home_feed(state(), owner, before, 26));
            const bool more = rows.size() > 25;
            if (more) rows.resize(25);
            for (const auto& row : rows) met.push_back(row.id.value);
            if (!more) break;
            before = rows.back().id.value;
        }
        EXPECT_EQ(met, expected);
    }
}

// Beyond the reader's own scopes the feed takes the activity updates of teammates of an active team, whatever
// they carry, and the events of completed forks of the reader's repositories; not those of a user who shares
// only a switched-off team with the reader, nor those of a fork still pending or failed.
TEST_F(EventVisibilityTest, HomeFeedTakesTeammatesActivityAndCompletedForksOnly) {
    auto reader = user("fd-reader");
    auto mate = user("fd-mate");
    auto former = user("fd-former");
    auto crew = team("fd-crew");
    member(crew, reader);
    member(crew, mate);
    auto old = team("fd-old");
    member(old, reader);
    member(old, former);
    // Switched off only after both joined, so the memberships remain and the team's inactive state
    // is what must keep the former teammate's activity out.
    world().exec("update team set is_active = false where id = " + std::to_string(old.id.value));
    auto upstream = repo(reader, "fd-up", {.team = crew.id});
    // Each fork by a user of its own: a user holds one live fork of a repository.
    auto fork_of = [&](const std::string& slug, const std::string& status) {
        auto forker = user(slug + "-by");
        auto fork = repo(forker, slug);
        // The row is written directly so that the fork can be given any status; the three forks
        // below differ in nothing else that matters to the feed.
        world().exec("insert into repo_fork (repo_id, upstream_repo_id, owner_user_id, created_by_id, status) values (" +
                     std::to_string(fork.id.value) + ", " + std::to_string(upstream.id.value) + ", " + std::to_string(forker.id.value) +
                     ", " + std::to_string(forker.id.value) + ", '" + status + "')");
        return fork;
    };
    auto done = fork_of("fd-done", "completed");
    auto pending = fork_of("fd-pending", "pending");
    auto failed = fork_of("fd-failed", "failed");
    struct Row {
        const char* name;
        models::NewEvent event;
        bool seen;
    };
    // The first and third rows share actor and scope and differ only in the event's kind, so being
    // a teammate's is not enough. The forkers are in no team with the reader, which leaves the
    // fork's link to upstream as the only way in.
    const std::vector<Row> rows = {
        {"teammate's activity", {"user-activity-updated", mate.id, {EventScope::user(mate.id)}, {}}, true},
        {"former teammate's activity", {"user-activity-updated", former.id, {EventScope::user(former.id)}, {}}, false},
        {"teammate's other event", {"user-updated", mate.id, {EventScope::user(mate.id)}, {}}, false},
        {"completed fork", {"repo-updated", done.created_by_id, {EventScope::repo(done.id)}, {}}, true},
        {"pending fork", {"repo-updated", pending.created_by_id, {EventScope::repo(pending.id)}, {}}, false},
        {"failed fork", {"repo-updated", failed.created_by_id, {EventScope::repo(failed.id)}, {}}, false},
    };
    std::vector<models::NewEvent> batch;
    for (const auto& r : rows) batch.push_back(r.event);
    const auto stored = must(models::event::insert_events(db(), batch));
    // No cursor starts at the newest event, and 50 leaves room for all six, so an absent event was
    // left out by the feed and not cut off by the page.
    const auto feed = must(ops::event_visibility::visible_home_feed(state(), reader, std::nullopt, 50));
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const bool listed = std::any_of(feed.begin(), feed.end(), [&](const auto& e) { return e.id == stored[k].id; });
        EXPECT_EQ(listed, rows[k].seen) << rows[k].name;
    }
}

}  // namespace

namespace {

// A user's history shows what its own reach and the event-visibility rule both let in, one rule for every reader:
// staff see deleted repositories and private pulls, never a private repository they are not in, whether its
// events are confined as the store keeps them or were left open (as a write racing a change of visibility once
// left them).
TEST_F(EventVisibilityTest, HistoryReachAndTheRuleAnswerEveryReaderAlike) {
    auto alice = user("alice");
    auto sam = user("sam", {.staff = true});
    auto mia = user("mia");
    auto out = user("out");
    auto zed = user("zed");
    auto crew = team("crew");
    member(crew, alice, models::TeamMemberRole::Owner);
    member(crew, mia);
    auto open = repo(alice, "open", {.team = crew.id});
    auto secret = repo(alice, "secret", {.team = crew.id, .visibility = models::RepoVisibility::Private});
    // Deleted but of the same crew as the others: mia, who sees the crew's private repository,
    // must not see this one, while staff must.
    auto gone = world().alter_repo(repo(alice, "gone", {.team = crew.id}), "status = 'deleted'");
    // A public repository outside the crew, so mia has no standing in it and only the pull's own
    // privacy hides the event from her.
    auto theirs = repo(zed, "theirs");
    auto hidden_pull = world().pull(theirs, alice, {.visibility = models::RepoPullVisibility::Private});
    struct Case {
        const char* what;
        std::vector<EventScope> scopes;
        bool left_open;  // stored with no confinement, whatever the store would judge
        // anonymous, outsider, member, staff
        std::array<bool, 4> seen;
    };
    // Each private case comes twice, as stored and left open, with the same expected answers: who
    // sees an event must not depend on its confinement.
    const Case cases[] = {
        {"an open repository", {EventScope::repo(open.id), EventScope::team(crew.id)}, false, {true, true, true, true}},
        {"a private repository", {EventScope::repo(secret.id), EventScope::team(crew.id)}, false, {false, false, true, false}},
        {"a private repository left open", {EventScope::repo(secret.id), EventScope::team(crew.id)}, true, {false, false, true, false}},
        {"a deleted repository", {EventScope::repo(gone.id), EventScope::team(crew.id)}, false, {false, false, false, true}},
        {"a private pull", {EventScope::repo(theirs.id), EventScope::pull(theirs.id, hidden_pull.id)}, false, {false, false, false, true}},
        {"a private pull left open",
         {EventScope::repo(theirs.id), EventScope::pull(theirs.id, hidden_pull.id)},
         true,
         {false, false, false, true}},
    };
    std::vector<models::EventId> ids;
    for (const auto& c : cases) {
        auto stored = must(models::event::insert_event(db(), models::NewEvent{"user-mention", alice.id, c.scopes, boost::json::object{}}));
        // Clears what the store set at the insert, so here the rule over the event's scopes has to
        // hide the event with no help from the row.
        if (c.left_open) world().exec("update event set confined_by = null where id = " + std::to_string(stored.id.value));
        ids.push_back(stored.id);
    }
    // The order is that of the seen array and of names, since r indexes all three. Alice, the
    // target of the history, is not among the readers.
    const std::optional<models::User> readers[] = {std::nullopt, out, mia, sam};
    const char* names[] = {"anonymous", "an outsider", "a member", "staff"};
    for (std::size_t r = 0; r < 4; ++r) {
        // The reader goes in twice, as the user the rule judges and as the query's viewer; both
        // come from readers[r] and are empty together for the anonymous one.
        const auto rows = must(ops::event_visibility::visible_user_history(
            state(), readers[r],
            models::UserHistoryQuery{
                .target = alice.id, .viewer = readers[r] ? std::optional(readers[r]->id) : std::nullopt, .limit = 50}));
        // ids was filled in the order of cases, so k picks the event and its expectation together.
        // Only presence is compared, not position.
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const bool shown = std::ranges::any_of(rows, [&](const models::EventWithActor& e) { return e.id == ids[k]; });
            EXPECT_EQ(shown, cases[k].seen[r]) << cases[k].what << ", to " << names[r];
        }
    }
}

}  // namespace
