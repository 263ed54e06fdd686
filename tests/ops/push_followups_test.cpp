// What an accepted push leaves behind once its follow-ups ran, called as the Git face calls them: one event of
// the right kind per updated reference, stored and published only once their unit of work commits; the hidden
// head of a pull from another repository moved to the pushed tip; approvals of the pushed branch's pulls
// reset; and a pull whose source reached its target by the push recorded merged once, by the pusher.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ops/push_finish.hpp"
#include "ops/push_followups.hpp"
#include "push_fixture.hpp"
#include "runtime/server_marks.hpp"
#include "state/app_state.hpp"
#include "vtest/captured_log.hpp"

namespace {

using push_test::kNone;
using push_test::UpdatedRef;

class PushFollowups : public push_test::PushTest {
protected:
    void followups(const models::Repo& r, const std::vector<UpdatedRef>& updated, const std::optional<models::Team>& team = {},
                   std::optional<models::push_intent::PushIntentId> intent = std::nullopt) {
        run(ops::push::run_push_followups(state(), r, team, pusher, updated, intent));
    }

    // What the stored events say, oldest first: "<kind> <ref_name> <old> <new> <scopes>".
    std::vector<std::string> told() {
        auto rows =
            run(db().query("-- no parameters\n"
                           "select kind || ' ' || coalesce(summary->>'ref_name', '-') || ' ' || coalesce(summary->>'old_oid', '-') "
                           "|| ' ' || coalesce(summary->>'new_oid', '-') || ' ' || scopes::text as t from event order by id"));
        if (!rows) throw std::runtime_error(rows.error().message);
        std::vector<std::string> out;
        for (const auto& row : *rows) out.push_back(row.get<std::string>("t"));
        return out;
    }

    // The kinds published to a live stream so far, in order.
    template <class Rx>
    static std::vector<std::string> published(Rx& rx) {
        std::vector<std::string> kinds;
        while (auto live = rx.try_recv())
            if (auto envelope = std::get_if<std::shared_ptr<const core::TailEventEnvelope>>(&*live)) kinds.push_back((*envelope)->kind);
        return kinds;
    }

    // A push's intent as its push keeps it, of the server of mark `server`.
    models::push_intent::PushIntentId intent(const models::Repo& r, const UpdatedRef& u, const std::string& server) {
        auto id = count("insert into push_intent (repo_id, pusher_id, server_id, ref_names, old_oids, new_oids) values (" +
                        std::to_string(r.id.value) + ", " + std::to_string(pusher.id.value) + ", '" + server + "', array['" + u.name +
                        "'], array['" + u.old + "'], array['" + u.new_ + "']) returning id as n");
        return models::push_intent::PushIntentId{id};
    }

    // The lines of `log` that hold `text`.
    static std::vector<std::string> lines_with(const vtest::CapturedLog& log, const std::string& text) {
        std::vector<std::string> out;
        for (const auto& line : log.lines())
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }

    models::RepoPullReviewStatus review_status(const models::RepoPull& p) {
        auto reviews = must(models::repo_pull_review::list_for_pull(db(), p.id), "reviews");
        return reviews.at(0).status;
    }
};

TEST_F(PushFollowups, EachUpdatedRefIsOneEventOfItsKindPublishedAfterTheCommit) {
    const std::string a = tip(repo_, "main");
    const std::string b = commit(repo_, "main", "b.txt", "b\n");
    const std::string scopes = "{repo:" + std::to_string(repo_.id.value) + ",user:" + std::to_string(pusher.id.value) + "}";
    struct Case {
        UpdatedRef ref;
        const char* kind;
    } cases[] = {
        {{"refs/heads/topic", kNone, a, false}, "repo-branch-created"}, {{"refs/heads/main", a, b, false}, "repo-branch-pushed"},
        {{"refs/heads/main", b, a, true}, "repo-branch-force-pushed"},  {{"refs/heads/topic", a, kNone, false}, "repo-branch-deleted"},
        {{"refs/tags/v1", kNone, a, false}, "repo-tag-created"},        {{"refs/tags/v1", a, kNone, false}, "repo-tag-deleted"},
    };
    std::vector<UpdatedRef> updated;
    std::vector<std::string> expected, kinds;
    for (const auto& c : cases) {
        updated.push_back(c.ref);
        expected.push_back(std::string(c.kind) + " " + c.ref.name + " " + c.ref.old + " " + c.ref.new_ + " " + scopes);
        kinds.push_back(c.kind);
    }
    auto rx = state().events.subscribe();
    run(ops::push::record_push_events(state(), pusher, repo_, updated, std::nullopt));
    EXPECT_EQ(told(), expected);
    EXPECT_EQ(published(rx), kinds);

    // A push that changed nothing tells nothing.
    run(ops::push::record_push_events(state(), pusher, repo_, {}, std::nullopt));
    EXPECT_EQ(told().size(), expected.size());
}

// One event the store refuses for what it holds is dropped alone, told at warn with its kind and the store's
// error: the push's other events are stored and published all the same.
TEST_F(PushFollowups, AnEventTheStoreRefusesIsDroppedAloneAndTheOthersAreTold) {
    const std::string a = tip(repo_, "main");
    exec(
        "create function refuse_one_event() returns trigger language plpgsql as $$ begin raise exception 'refused by the test'; end $$;"
        "create trigger refuse_one_event before insert on event for each row when (new.summary->>'ref_name' = 'refs/heads/refused') "
        "execute function refuse_one_event()");
    const std::vector<UpdatedRef> updated{
        {"refs/heads/first", kNone, a, false}, {"refs/heads/refused", kNone, a, false}, {"refs/tags/last", kNone, a, false}};
    auto rx = state().events.subscribe();
    vtest::CapturedLog log;
    run(ops::push::record_push_events(state(), pusher, repo_, updated, std::nullopt));
    const std::string scopes = "{repo:" + std::to_string(repo_.id.value) + ",user:" + std::to_string(pusher.id.value) + "}";
    EXPECT_EQ(told(), (std::vector<std::string>{"repo-branch-created refs/heads/first " + kNone + " " + a + " " + scopes,
                                                "repo-tag-created refs/tags/last " + kNone + " " + a + " " + scopes}));
    EXPECT_EQ(published(rx), (std::vector<std::string>{"repo-branch-created", "repo-tag-created"}));
    std::vector<std::string> dropped;
    for (const auto& line : log.lines()) {
        EXPECT_FALSE(line.starts_with("error ")) << line;
        if (line.find("could not store an event") != std::string::npos) dropped.push_back(line);
    }
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_TRUE(dropped[0].starts_with("warning ")) << dropped[0];
    EXPECT_NE(dropped[0].find("kind=repo-branch-created"), std::string::npos) << dropped[0];
    EXPECT_NE(dropped[0].find("refused by the test"), std::string::npos) << dropped[0];
    exec("drop trigger refuse_one_event on event; drop function refuse_one_event()");
}

// Events the store cannot take for its own state (a disk full: lasting; a conflict lost: passing) are not
// dropped, for a live push as for a dead one that a pass finishes: the intent stays, put off, told once (at error
// when it will not pass, with the repository and the SQLSTATE), tried again without a new line while it fails,
// and its events stored once when it passes.
TEST_F(PushFollowups, EventsTheStoreCannotTakeKeepTheIntentToldOnceUntilTheyLand) {
    struct Case {
        const char* sqlstate;
        const char* level;
        bool live;  // the push's own server tells it; else a pass finishing a dead server's push
    } cases[] = {{"53100", "error ", true}, {"40001", "warning ", true}, {"53100", "error ", false}, {"40001", "warning ", false}};
    runtime::server_marks::set_own_id("push-followups-test");
    // What the table of servers would have told a renewal: the dead push's server ended.
    runtime::server_marks::learn_ended({"an-ended-server"});
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sqlstate) + (c.live ? " live" : " dead"));
        exec("delete from event");
        const std::string a = tip(repo_, "main");
        const std::string b = commit(repo_, "main", "f" + std::to_string(n++), "x\n");
        const UpdatedRef moved{"refs/heads/main", a, b, false};
        const auto id = intent(repo_, moved, c.live ? runtime::server_marks::own_id() : "an-ended-server");
        const std::string row = "from push_intent where id = " + std::to_string(id.value);
        exec(
            "create function refuse_repo_events() returns trigger language plpgsql as $$ begin raise exception 'no room' using errcode = '" +
            std::string(c.sqlstate) + "'; end $$; create trigger refuse_repo_events before insert on event for each row when ('repo:" +
            std::to_string(repo_.id.value) + "' = any(new.scopes::text[])) execute function refuse_repo_events()");
        {
            vtest::CapturedLog log;
            if (c.live) followups(repo_, {moved}, std::nullopt, id);
            else run(ops::push::finish_ended_pushes(state()));
            EXPECT_EQ(count("select count(*)::bigint as n " + row + " and failed_attempts = 1 and pulls_seen_to and retry_at > now()"), 1);
            EXPECT_TRUE(told().empty());
            // Due again and still refused: tried, and told no second time.
            exec("update push_intent set retry_at = now() where id = " + std::to_string(id.value));
            run(ops::push::finish_ended_pushes(state()));
            EXPECT_EQ(count("select count(*)::bigint as n " + row + " and failed_attempts = 2"), 1);
            const auto said = lines_with(log, c.live ? "could not store the push's events" : "could not finish a push cut off step=events");
            ASSERT_EQ(said.size(), 1u);
            EXPECT_TRUE(said[0].starts_with(c.level)) << said[0];
            EXPECT_NE(said[0].find("sqlstate=" + std::string(c.sqlstate)), std::string::npos) << said[0];
            EXPECT_NE(said[0].find("repo_id=" + std::to_string(repo_.id.value)), std::string::npos) << said[0];
            EXPECT_TRUE(lines_with(log, "could not store an event").empty());
        }
        exec("drop trigger refuse_repo_events on event; drop function refuse_repo_events()");
        exec("update push_intent set retry_at = now() where id = " + std::to_string(id.value));
        run(ops::push::finish_ended_pushes(state()));
        EXPECT_EQ(count("select count(*)::bigint as n " + row), 0);
        EXPECT_EQ(told().size(), 1u);
    }
}

// A pass that ran a push's follow-ups and was cut off before its events resets no approval again: the reset
// notes on the intent, in its own statement, that the pulls were seen to.
TEST_F(PushFollowups, APassCutOffBeforeTheEventsResetsNoApprovalAgain) {
    commit(repo_, "inside", "i.txt", "i\n", "main");
    const std::string first = tip(repo_, "inside");
    auto inside = pull(repo_, owner, "inside");
    review(inside, owner, models::RepoPullReviewStatus::Approved);
    const std::string second = commit(repo_, "inside", "i.txt", "i2\n");
    const UpdatedRef moved{"refs/heads/inside", first, second, false};
    runtime::server_marks::learn_ended({"an-ended-server"});
    const auto id = intent(repo_, moved, "an-ended-server");
    // What a pass runs ahead of the events, then ends.
    run(ops::push::run_pull_followups(state(), repo_, std::nullopt, pusher, {moved}, id));
    EXPECT_EQ(review_status(inside), models::RepoPullReviewStatus::Open);
    EXPECT_EQ(count("select count(*)::bigint as n from push_intent where pulls_seen_to and id = " + std::to_string(id.value)), 1);
    // Approved again since; the next pass stores the events and leaves it.
    exec("update repo_pull_review set status = 'approved' where repo_pull_id = " + std::to_string(inside.id.value));
    run(ops::push::finish_ended_pushes(state()));
    EXPECT_EQ(count("select count(*)::bigint as n from push_intent"), 0);
    EXPECT_EQ(told().size(), 1u);
    EXPECT_EQ(review_status(inside), models::RepoPullReviewStatus::Approved);
}

// A follow-up statement that fails serves every branch of the push, and each branch's follow-up is what it
// fails: told for each branch, in the words a read of that branch alone would have.
TEST_F(PushFollowups, AFailedFollowUpIsToldForEachBranch) {
    const std::string a = tip(repo_, "main");
    std::vector<UpdatedRef> updated;
    for (int i = 0; i < 5; ++i) updated.push_back({"refs/heads/b" + std::to_string(i), kNone, a, false});
    exec("alter table repo_pull rename to repo_pull_away");
    vtest::CapturedLog log;
    followups(repo_, updated);
    exec("alter table repo_pull_away rename to repo_pull");
    std::vector<std::string> errors;
    for (const auto& line : log.lines())
        if (line.starts_with("error ")) errors.push_back(line);
    // The read of the pulls from each branch, the read of the pulls into each, and the events (whose insert reads
    // the pulls too), once.
    EXPECT_EQ(errors.size(), 11u) << ::testing::PrintToString(errors);
    for (int i = 0; i < 5; ++i)
        for (const std::string line : {"failed to load open pulls for source ref sync error=* source_ref=b",
                                       "failed to load active pulls for indirect merge reconciliation error=* target_ref=b"}) {
            const std::string message = line.substr(0, line.find(" error="));
            const std::string field = line.substr(line.rfind(' ') + 1) + std::to_string(i);
            EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                                    [&](const std::string& e) {
                                        return e.find(message + " error=") != std::string::npos && e.ends_with(" " + field);
                                    }),
                      1)
                << field << " " << ::testing::PrintToString(errors);
        }
    EXPECT_TRUE(told().empty());
}

TEST_F(PushFollowups, ATeamRepositorysPushNamesTheTeamAndAnUncommittedOneIsNeverPublished) {
    auto crew = team("crew");
    auto team_repo = repo(owner, "shared", crew.id);
    const std::string a = tip(team_repo, "main");
    const std::string b = commit(team_repo, "main", "b.txt", "b\n");
    auto rx = state().events.subscribe();
    followups(team_repo, {{"refs/heads/main", a, b, false}}, crew);
    ASSERT_EQ(told(), std::vector<std::string>{"repo-branch-pushed refs/heads/main " + a + " " + b +
                                               " {repo:" + std::to_string(team_repo.id.value) + ",team:" + std::to_string(crew.id.value) +
                                               ",user:" + std::to_string(pusher.id.value) + "}"});
    EXPECT_EQ(count("select count(*)::bigint as n from event where summary->>'team_slug' = 'crew' and summary->>'owner_username' is null"),
              1);
    EXPECT_EQ(published(rx), std::vector<std::string>{"repo-branch-pushed"});

    // Every event row refused at the commit: nothing is stored, nothing published, and the push is not failed.
    exec(
        "create function refuse_events() returns trigger language plpgsql as $$ begin raise exception 'refused by the test'; end $$;"
        "create constraint trigger refuse_events after insert on event deferrable initially deferred for each row execute function "
        "refuse_events()");
    followups(team_repo, {{"refs/heads/main", b, a, true}}, crew);
    EXPECT_EQ(told().size(), 1u);
    EXPECT_TRUE(published(rx).empty());
}

TEST_F(PushFollowups, APushToAPullsSourceMovesItsHiddenHeadAndResetsItsApprovals) {
    auto forker = user("forker");
    auto fork_repo = copy_of_proj(forker);
    const std::string first = commit(fork_repo, "topic", "t.txt", "t\n", "main");
    auto across = pull(repo_, forker, "topic", fork_repo);
    commit(repo_, "inside", "i.txt", "i\n", "main");
    const std::string inside_first = tip(repo_, "inside");
    auto inside = pull(repo_, owner, "inside");
    auto untouched = pull(repo_, owner, "other");
    for (const auto* p : {&across, &inside, &untouched}) review(*p, owner, models::RepoPullReviewStatus::Approved);

    const std::string second = commit(fork_repo, "topic", "t.txt", "t2\n");
    followups(fork_repo, {{"refs/heads/topic", first, second, false}});
    EXPECT_EQ(hidden_head(repo_, across.number), second);
    EXPECT_EQ(review_status(across), models::RepoPullReviewStatus::Open);
    EXPECT_EQ(review_status(inside), models::RepoPullReviewStatus::Approved);

    // A pull inside the pushed repository reads its branch directly: no hidden head, but its approvals go.
    const std::string inside_second = commit(repo_, "inside", "i.txt", "i2\n");
    followups(repo_, {{"refs/heads/inside", inside_first, inside_second, false}});
    EXPECT_FALSE(hidden_head(repo_, inside.number));
    EXPECT_EQ(review_status(inside), models::RepoPullReviewStatus::Open);
    EXPECT_EQ(review_status(untouched), models::RepoPullReviewStatus::Approved);
    EXPECT_EQ(hidden_head(repo_, across.number), second);

    // Deleting the source branch moves nothing and resets nothing.
    exec("update repo_pull_review set status = 'approved' where repo_pull_id = " + std::to_string(across.id.value));
    followups(fork_repo, {{"refs/heads/topic", second, kNone, false}});
    EXPECT_EQ(hidden_head(repo_, across.number), second);
    EXPECT_EQ(count("select count(*)::bigint as n from repo_pull_review where repo_pull_id = " + std::to_string(across.id.value) +
                    " and status = 'approved'"),
              1);
}

TEST_F(PushFollowups, APullWhoseSourceThePushBroughtInIsRecordedMergedOnceByThePusher) {
    const std::string before = tip(repo_, "main");
    const std::string source = commit(repo_, "feature", "f.txt", "f\n", "main");
    auto merged_in = pull(repo_, owner, "feature");
    commit(repo_, "later", "l.txt", "l\n", "main");
    auto left_open = pull(repo_, owner, "later");
    auto elsewhere = pull(repo_, owner, "feature", std::nullopt, "release");
    // The branch fast-forwarded to the feature outside the product, as a push of it does.
    vtest::git_cli::sh("git -C " + forge_test::quote(dir(repo_)) + " update-ref refs/heads/main " + source);
    const std::vector<UpdatedRef> updated{{"refs/heads/main", before, source, false}};
    auto rx = state().events.subscribe();
    followups(repo_, updated);

    const auto row = must(models::repo_pull::find_by_id(db(), merged_in.id));
    EXPECT_EQ(row.status, models::RepoPullStatus::Merged);
    EXPECT_EQ(row.merge_origin, models::RepoPullMergeOrigin::Indirect);
    EXPECT_EQ(row.merged_by_id, pusher.id);
    EXPECT_EQ(row.source_oid_at_merge, source);
    EXPECT_EQ(row.target_oid_before_merge, before);
    EXPECT_EQ(must(models::repo_pull::find_by_id(db(), left_open.id)).status, models::RepoPullStatus::Open);
    EXPECT_EQ(must(models::repo_pull::find_by_id(db(), elsewhere.id)).status, models::RepoPullStatus::Open)
        << "a pull into another branch was not merged by this push";
    // The merge is told before the push that made it.
    EXPECT_EQ(published(rx), (std::vector<std::string>{"pull-merged", "repo-branch-pushed"}));

    // The same push seen again records nothing twice.
    run(ops::push::reconcile_indirect_merges(updated, std::nullopt, state(), pusher, repo_));
    EXPECT_EQ(count("select count(*)::bigint as n from event where kind = 'pull-merged'"), 1);
    EXPECT_EQ(count("select count(*)::bigint as n from repo_pull where status = 'merged'"), 1);
}

}  // namespace
