// The unit of work every write runs in, used directly with a real event stream listening: what it stored is
// published after the commit and in its order, an event the store refuses costs only that event (in either
// way of storing one) and is told in one warning, and nothing is published, or left stored, by a unit dropped or whose commit fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/event.hpp"
#include "db/team.hpp"
#include "events/event_emit.hpp"
#include "events/publish.hpp"
#include "ops/unit_of_work.hpp"
#include "cast_fixture.hpp"
#include "vtest/captured_log.hpp"

namespace {

using ops::UnitOfWork;

class UnitOfWorkTest : public ops_test::CastTest {
protected:
    void SetUp() override {
        CastTest::SetUp();
        if (HasFatalFailure()) return;
        stream_.emplace(state().events.subscribe());
    }

    UnitOfWork begin() { return must(wait(UnitOfWork::begin(state()))); }
    models::Team new_team(UnitOfWork& uow, const std::string& slug) { return must(wait(models::team::create(uow.db(), slug, slug))); }

    // The event of `kind` about `team` by `actor_id`, stored one way or the other.
    static models::NewEvent about(const models::Team& team, const std::string& kind, models::UserId actor_id, const models::User& named) {
        auto row = event_emit::team_event(kind, named, team);
        row.actor_user_id = actor_id;
        return row;
    }
    void store(UnitOfWork& uow, const models::NewEvent& row, bool behind_savepoint) {
        if (!behind_savepoint) return uow.event(row);
        const UnitOfWork::Emit emit = [row](pg::Executor sp) { return models::event::insert_event(sp, row); };
        wait(uow.event(row.kind, emit));
    }

    // The kinds published since the last call, in their order.
    std::vector<std::string> published() {
        std::vector<std::string> kinds;
        while (auto item = stream_->try_recv()) {
            if (const auto* sent = std::get_if<std::shared_ptr<const core::TailEventEnvelope>>(&*item)) kinds.push_back((*sent)->kind);
        }
        return kinds;
    }
    std::int64_t teams(const std::string& slug) { return count("select count(*)::bigint as n from team where slug = '" + slug + "'"); }

    std::optional<base::broadcast::Receiver<core::TailEventEnvelope>> stream_;
};

TEST_F(UnitOfWorkTest, WhatACommittedUnitStoredIsPublishedAfterTheCommitInItsOrder) {
    for (const bool savepoint_first : {false, true}) {
        SCOPED_TRACE(savepoint_first ? "savepoint first" : "sent later first");
        const std::string slug = savepoint_first ? "band" : "hall";
        auto uow = begin();
        auto team = new_team(uow, slug);
        store(uow, about(team, "team-created", boss_.id, boss_), savepoint_first);
        store(uow, about(team, "team-updated", boss_.id, boss_), !savepoint_first);
        EXPECT_TRUE(published().empty()) << "nothing before the commit";
        ASSERT_TRUE(wait(uow.commit()));
        EXPECT_EQ(published(), (std::vector<std::string>{"team-created", "team-updated"}));
        EXPECT_EQ(teams(slug), 1);
    }
    EXPECT_EQ(events("team-created"), 2);
}

// While a stream listens a unit's events are rendered before its COMMIT answers, up to a bound; one more
// event than the bound renders after the commit. Either way every event goes out once, in its order.
TEST_F(UnitOfWorkTest, EveryEventOfAUnitAtAndPastTheRenderAheadBoundIsPublishedInItsOrder) {
    for (const std::size_t count : {events_server::Prefetch::kAheadMost, events_server::Prefetch::kAheadMost + 1}) {
        SCOPED_TRACE(count);
        const std::string slug = "crew" + std::to_string(count);
        auto uow = begin();
        auto team = new_team(uow, slug);
        store(uow, about(team, "team-created", boss_.id, boss_), false);
        for (std::size_t i = 1; i < count; ++i) store(uow, about(team, "team-updated", boss_.id, boss_), i % 2 == 0);
        ASSERT_TRUE(wait(uow.commit()));
        std::vector<std::int64_t> ids;
        while (auto item = stream_->try_recv())
            if (const auto* sent = std::get_if<std::shared_ptr<const core::TailEventEnvelope>>(&*item)) {
                ids.push_back((*sent)->event_id);
                EXPECT_NE((*sent)->json_payload.find(slug), std::string::npos);
            }
        EXPECT_EQ(ids.size(), count);
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()) && std::adjacent_find(ids.begin(), ids.end()) == ids.end());
    }
}

TEST_F(UnitOfWorkTest, AnEventTheStoreRefusesCostsOnlyThatEvent) {
    const models::UserId nobody{987654321};  // no such account: the event row breaks its foreign key
    for (const bool behind_savepoint : {false, true}) {
        SCOPED_TRACE(behind_savepoint ? "behind a savepoint" : "sent later");
        const std::string slug = behind_savepoint ? "band" : "hall";
        vtest::CapturedLog log;
        auto uow = begin();
        auto team = new_team(uow, slug);
        store(uow, about(team, "team-created", nobody, boss_), behind_savepoint);
        store(uow, about(team, "team-updated", boss_.id, boss_), behind_savepoint);
        ASSERT_TRUE(wait(uow.commit())) << "the change commits without the refused event";
        EXPECT_EQ(teams(slug), 1);
        EXPECT_EQ(published(), (std::vector<std::string>{"team-updated"}));
        // The one lost event is told at warning, by its kind and the store's words.
        const std::string told = "warning could not store an event kind=team-created error=";
        std::vector<std::string> lines;
        for (const auto& line : log.lines())
            if (line.find("could not store") != std::string::npos) lines.push_back(line);
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(lines[0], told + "constraint violated: event_actor_user_id_fkey");
    }
    EXPECT_EQ(events("team-created"), 0);
    EXPECT_EQ(events("team-updated"), 2);
}

TEST_F(UnitOfWorkTest, NothingIsPublishedOrStoredUnlessTheChangeCommits) {
    {
        auto dropped = begin();
        auto team = new_team(dropped, "band");
        store(dropped, about(team, "team-created", boss_.id, boss_), true);
        store(dropped, about(team, "team-updated", boss_.id, boss_), false);
    }
    refuse_commit_of("team", "new.slug = 'doomed'");
    auto uow = begin();
    auto team = new_team(uow, "doomed");
    store(uow, about(team, "team-created", boss_.id, boss_), true);
    store(uow, about(team, "team-updated", boss_.id, boss_), false);
    auto committed = wait(uow.commit());
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().stage(), ops::OpError::Stage::Commit) << committed.error().debug();
    EXPECT_TRUE(published().empty());
    EXPECT_EQ(teams("band") + teams("doomed"), 0);
    EXPECT_EQ(events("team-created") + events("team-updated"), 0);
}

}  // namespace
