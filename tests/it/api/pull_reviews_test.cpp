// Pull reviews over HTTP: one review per author and pull, its life through create, update, list, get and
// delete with the events of each change, who may change or delete a review, and the refusals in order.
#include <gtest/gtest.h>

#include <map>

#include "../shared/refused_tokens.hpp"
#include "core/validation.hpp"
#include "pull_world.hpp"
#include "vtest/server_log.hpp"

namespace {

using namespace pulltest;

class ApiPullReviews : public PullWorld {
protected:
    void SetUp() override {
        start("apireviews");
        olga = world->user("olga");
        mia = world->user("mia");
        ann = world->user("ann");
        carl = world->user("carl");
        staff = world->user("staffer", {.staff = true});
        core = world->team("core", {{olga, models::TeamMemberRole::Owner}, {mia, models::TeamMemberRole::Member}});
        for (auto* u : {&olga, &mia, &ann, &carl, &staff}) token[u->username.value] = world->token(*u);
        app = world->repo(mia, "app", {.team = core.id});
        pull = world->pull(app, ann);
        other = world->pull(app, ann);
    }
    void TearDown() override { stop(HasFailure()); }

    static vtest::HttpResponse create(const std::string& who, const std::string& status, const std::string& body,
                                      const std::string& pull_path = "/teams/core/repos/app/pulls/1") {
        return call("POST", pull_path + "/reviews", token[who], R"({"status":")" + status + R"(","body":")" + body + "\"}");
    }
    static std::string review_path(const std::string& uuid, const std::string& pull_path = "/teams/core/repos/app/pulls/1") {
        return pull_path + "/reviews/" + uuid;
    }
    static std::int64_t events(const std::string& kind) { return count("select count(*) as n from event where kind = '" + kind + "'"); }

    static inline models::User olga, mia, ann, carl, staff;
    static inline models::Team core;
    static inline std::map<std::string, std::string> token;
    static inline models::Repo app;
    static inline models::RepoPull pull, other;
};

TEST_F(ApiPullReviews, LifeOfAReviewWithItsEvents) {
    auto made = create("mia", "approved", "fine by me, @olga");
    ASSERT_EQ(made.status, 201) << made.body;
    auto review = json(made);
    EXPECT_EQ(keys(review), (std::vector<std::string>{"uuid", "status", "body", "created_at", "updated_at", "created_by"}));
    EXPECT_EQ(
        keys(review.at("created_by")),
        (std::vector<std::string>{"uuid", "username", "email", "name", "activity", "activity_updated_at", "is_staff", "is_active",
                                  "ping_mentions_enabled", "ping_mentions_team_only", "browser_notifications_enabled", "created_at"}));
    EXPECT_EQ(str(review, "status"), "approved");
    EXPECT_EQ(str(review, "updated_at"), "null");
    EXPECT_EQ(str(review.at("created_by"), "email"), "mia@example.com");
    const std::string uuid = str(review, "uuid");
    EXPECT_EQ(events("pull-review-created"), 1);
    EXPECT_EQ(count("select count(*) as n from event where kind = 'pull-review-created' and summary->>'team_slug' = 'core' "
                    "and summary->>'review_status' = 'approved' and scopes @> array['user:" +
                    std::to_string(ann.id.value) + "']"),
              1);
    EXPECT_EQ(events("user-mention"), 1);

    // One review per author and pull, whatever its status.
    EXPECT_EQ(outcome(create("mia", "open", "again")),
              "409 constraint_violation: you have already reviewed this pull. use PUT to update your review.");
    EXPECT_EQ(events("pull-review-created"), 1);
    // The pull's own author may review it, and an empty body is a body.
    EXPECT_EQ(create("ann", "changes", "").status, 201);
    EXPECT_EQ(events("user-mention"), 1);

    // Only new mentions notify; null keeps a member.
    auto updated = call("PUT", review_path(uuid), token["mia"], R"({"body":"fine by me, @olga and @mia","status":null})");
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(str(json(updated), "status"), "approved");
    EXPECT_NE(str(json(updated), "updated_at"), "null");
    EXPECT_EQ(count("select count(*) as n from event where kind = 'user-mention' and summary->>'mentioned_username' = 'olga'"), 1);
    EXPECT_EQ(count("select count(*) as n from event where kind = 'user-mention' and summary->>'mentioned_username' = 'mia'"), 1);
    EXPECT_EQ(call("PUT", review_path(uuid), token["mia"], "{}").status, 200);
    EXPECT_EQ(events("pull-review-updated"), 2);

    // The list is oldest first and shows the author's e-mail and staff flag only to the author and to staff.
    auto list_as = [&](const std::string& who) {
        auto r = call("GET", "/teams/core/repos/app/pulls/1/reviews?page_num=2&per_page=1", token[who]);
        EXPECT_EQ(r.status, 200) << r.body;
        return json(r);
    };
    auto seen = list_as("carl");
    ASSERT_EQ(seen.as_array().size(), 2u);
    EXPECT_EQ(str(seen.as_array()[0].at("created_by"), "username"), "mia");
    EXPECT_EQ(str(seen.as_array()[1].at("created_by"), "username"), "ann");
    EXPECT_EQ(str(seen.as_array()[0].at("created_by"), "email"), "null");
    EXPECT_EQ(str(list_as("mia").as_array()[0].at("created_by"), "email"), "mia@example.com");
    EXPECT_EQ(str(list_as("staffer").as_array()[1].at("created_by"), "email"), "ann@example.com");

    // Deleting is soft and final: the review is gone from every read, yet it keeps its author's slot.
    EXPECT_EQ(outcome(call("DELETE", review_path(uuid), token["mia"])), "204");
    const std::string gone = "404 not_found: repo pull review with uuid '" + uuid + "' not found.";
    EXPECT_EQ(outcome(call("GET", review_path(uuid), token["mia"])), gone);
    EXPECT_EQ(outcome(call("DELETE", review_path(uuid), token["mia"])), gone);
    EXPECT_EQ(outcome(call("PUT", review_path(uuid), token["mia"], "{}")), gone);
    EXPECT_EQ(list_as("mia").as_array().size(), 1u);
    EXPECT_EQ(outcome(create("mia", "open", "back")),
              "409 constraint_violation: you have already reviewed this pull. use PUT to update your review.");
    EXPECT_EQ(list_as("mia").as_array().size(), 1u);
    EXPECT_EQ(events("pull-review-created"), 2);
    EXPECT_EQ(count("select count(*) as n from event where kind = 'pull-review-deleted' and summary->>'review_status' = 'deleted'"), 1);
}

// A review whose event the store refuses is still written and answered as written; the lost event is logged
// with its kind and the store's words. The mention events of the same write are kept.
TEST_F(ApiPullReviews, AReviewWhoseEventIsRefusedIsWrittenAndTheLossLogged) {
    world->exec(
        "create function refuse_review_event() returns trigger language plpgsql as $$ begin "
        "if new.kind like 'pull-review-%' then raise exception 'review event refused'; end if; return new; end $$; "
        "create trigger refuse_review_event before insert on event for each row execute function refuse_review_event();");
    const std::size_t from = srv->output().size();
    auto made = create("mia", "approved", "fine by me, @olga");
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string uuid = str(json(made), "uuid");
    auto changed = call("PUT", review_path(uuid), token["mia"], R"({"status":"changes","body":"on second thought"})");
    EXPECT_EQ(changed.status, 200) << changed.body;
    world->exec("drop function refuse_review_event() cascade");
    EXPECT_EQ(count("select count(*) as n from repo_pull_review where uuid = '" + uuid + "' and body = 'on second thought'"), 1);
    EXPECT_EQ(events("pull-review-created") + events("pull-review-updated"), 0);
    EXPECT_EQ(events("user-mention"), 1);
    const std::string said = srv->output().substr(from);
    for (const char* kind : {"pull-review-created", "pull-review-updated"})
        EXPECT_EQ(vtest::lines_fitting(said, std::string("WARN voskarn::ops::unit_of_work: could not store an event kind=") + kind +
                                                 " error=*review event refused*")
                      .size(),
                  1u)
            << kind << "\n"
            << said;
}

TEST_F(ApiPullReviews, WhoMayChangeOrDeleteAReview) {
    auto mine = str(json(create("carl", "open", "outsider view")), "uuid");
    auto anns = str(json(create("ann", "open", "author view")), "uuid");
    struct Case {
        std::string who, method, uuid, body, expected;
    };
    const std::string not_yours = "403 repo_pull_review_update: You can only update your own reviews.";
    const std::string cannot_delete = "403 repo_pull_review_delete: You can only delete your own reviews, or you must own the repo.";
    const std::vector<Case> cases = {
        {"mia", "PUT", mine, R"({"status":"closed"})", not_yours},
        {"olga", "PUT", mine, R"({"status":"closed"})", not_yours},
        {"staffer", "PUT", mine, R"({"status":"changes"})", "200"},
        {"carl", "PUT", mine, R"({"status":"Approved"})", "422"},
        // The creator of a team repository is no owner of it; a team owner is.
        {"mia", "DELETE", anns, "", cannot_delete},
        {"carl", "DELETE", anns, "", cannot_delete},
        {"olga", "DELETE", anns, "", "204"},
        {"staffer", "DELETE", mine, "", "204"},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, review_path(c.uuid), token[c.who], c.body);
        EXPECT_EQ(r.status == 422 ? std::string("422") : outcome(r), c.expected) << c.who << " " << c.method;
    }
    // A staff update answers the author, not the staff user.
    auto fresh = str(json(create("mia", "open", "x")), "uuid");
    auto by_staff = call("PUT", review_path(fresh), token["staffer"], R"({"status":"approved"})");
    ASSERT_EQ(by_staff.status, 200);
    EXPECT_EQ(str(json(by_staff).at("created_by"), "username"), "mia");

    // On a personal repository its creator is the owner.
    auto own = world->repo(carl, "own");
    world->pull(own, ann);
    const std::string own_pull = "/users/carl/repos/own/pulls/1";
    auto review = str(json(create("ann", "open", "x", own_pull)), "uuid");
    auto olgas = str(json(create("olga", "open", "x", own_pull)), "uuid");
    EXPECT_EQ(outcome(call("DELETE", review_path(olgas, own_pull), token["ann"])), cannot_delete);
    EXPECT_EQ(outcome(call("DELETE", review_path(review, own_pull), token["carl"])), "204");
    EXPECT_EQ(count("select count(*) as n from event where kind = 'pull-review-deleted' and summary->>'team_slug' is null"), 1);
}

// "deleted" is a status like the others when a review is written or changed: the review leaves lists and
// reads, and keeps its author from nothing.
TEST_F(ApiPullReviews, DeletedIsAStatusTheWritesAccept) {
    auto gone = create("carl", "deleted", "never shown");
    ASSERT_EQ(gone.status, 201) << gone.body;
    EXPECT_EQ(str(json(gone), "status"), "deleted");
    // The deleted review still holds carl's place on the pull.
    EXPECT_EQ(outcome(create("carl", "open", "again")),
              "409 constraint_violation: you have already reviewed this pull. use PUT to update your review.");
    ASSERT_EQ(create("mia", "open", "again").status, 201);
    auto uuid = str(json(create("ann", "open", "x")), "uuid");
    auto removed = call("PUT", review_path(uuid), token["ann"], R"({"status":"deleted"})");
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(str(json(removed), "status"), "deleted");
    EXPECT_EQ(call("GET", review_path(uuid), token["ann"]).status, 404);
    auto live = json(call("GET", "/teams/core/repos/app/pulls/1/reviews", token["ann"])).as_array();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(str(live[0], "body"), "again");
    EXPECT_EQ(events("pull-review-updated"), 1);
}

TEST_F(ApiPullReviews, RefusalsInTheOrderTheyAreChecked) {
    auto uuid = str(json(create("mia", "open", "x")), "uuid");
    auto priv = world->repo(carl, "hidden", {.visibility = models::RepoVisibility::Private});
    world->pull(priv, carl);
    world->pull(app, carl, {.visibility = models::RepoPullVisibility::Private});
    struct Case {
        std::string method, path, who, expected;
    };
    const std::vector<Case> cases = {
        {"GET", "/users/carl/repos/hidden/pulls/99/reviews", "ann", "403 repo_access: You do not have access to this repo."},
        {"POST", "/users/carl/repos/hidden/pulls/1/reviews", "ann", "403 repo_access: You do not have access to this repo."},
        {"GET", "/teams/core/repos/app/pulls/99/reviews", "ann", "404 not_found: pull number '99' not found."},
        {"GET", "/teams/core/repos/app/pulls/0/reviews/" + uuid, "ann", "404 not_found: pull number '0' not found."},
        {"GET", "/teams/core/repos/app/pulls/3/reviews", "ann", "404 not_found: pull number '3' not found."},
        {"GET", "/teams/core/repos/app/pulls/3/reviews", "mia", "200"},
        {"GET", "/teams/core/repos/app/pulls/2/reviews/" + uuid, "ann", "404 repo_pull_review: Review not found for this pull."},
        {"DELETE", "/teams/core/repos/app/pulls/2/reviews/" + uuid, "mia", "404 repo_pull_review: Review not found for this pull."},
        {"GET", "/teams/core/repos/app/pulls/1/reviews/00000000-0000-4000-8000-000000000000", "ann",
         "404 not_found: repo pull review with uuid '00000000-0000-4000-8000-000000000000' not found."},
        {"GET", "/users/nobody/repos/app/pulls/1/reviews", "ann",
         "404 not_found: personal repo with username 'nobody' and slug 'app' not found."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(call(c.method, c.path, token[c.who], c.method == "POST" ? R"({"status":"open","body":""})" : "")), c.expected)
            << c.method << " " << c.path;
    // Path and body readers answer before anything is looked up.
    for (const std::string path : {"/teams/core/repos/app/pulls/x/reviews", "/teams/core/repos/app/pulls/4294967297/reviews",
                                   "/teams/core/repos/app/pulls/1/reviews/not-a-uuid"})
        EXPECT_EQ(call("GET", path, token["ann"]).status, 400) << path;
    for (const std::string body : {R"({"status":"open"})", R"({"status":"open","body":null})", R"({"status":"Approved","body":""})",
                                   R"({"status":"open","body":"","status":"closed"})"})
        EXPECT_EQ(call("POST", "/teams/core/repos/app/pulls/1/reviews", token["carl"], body).status, 422) << body;
    EXPECT_EQ(call("GET", "/teams/core/repos/app/pulls/1/reviews", "").status, 401);
    expect_token_refused_first(ann, token["ann"],
                               {"/teams/core/repos/app/pulls/x/reviews", "/teams/core/repos/app/pulls/4294967297/reviews/" + uuid,
                                "/teams/core/repos/app/pulls/1/reviews/not-a-uuid"});
    // The writes judge the token in their own first round: a token the store refuses is refused in its own
    // words ahead of a fine write, a bad body, a missing pull or review and a refused right, storing nothing.
    const std::string long_body(core::validation::text_limit::kBody + 1, 'b');
    const std::string v1 = "/api/v1";
    const std::vector<apitest::RestWrite> writes{
        {"", "POST", v1 + "/teams/core/repos/app/pulls/1/reviews", R"({"status":"open","body":"fine"})"},
        {"", "POST", v1 + "/teams/core/repos/app/pulls/1/reviews", R"({"status":"open","body":")" + long_body + "\"}"},
        {"", "POST", v1 + "/teams/core/repos/app/pulls/1/reviews", R"({"status":"Approved","body":""})"},
        {"", "POST", v1 + "/teams/core/repos/app/pulls/99/reviews", R"({"status":"open","body":"fine"})"},
        {"", "PUT", v1 + review_path(uuid), R"({"body":"carl's now"})"},
        {"", "PUT", v1 + review_path(uuid), R"({"body":")" + long_body + "\"}"},
        {"", "PUT", v1 + review_path(uuid, "/teams/core/repos/app/pulls/2"), R"({"body":"x"})"},
        {"", "PUT", v1 + "/teams/core/repos/app/pulls/1/reviews/not-a-uuid", R"({"body":"x"})"},
        {"", "DELETE", v1 + review_path(uuid), ""},
        {"", "DELETE", v1 + review_path("00000000-0000-4000-8000-000000000000"), ""},
    };
    apitest::expect_rest_refusals_first(*srv, {"carl", token["carl"]}, writes, {"repo_pull_review", "event"});
    EXPECT_EQ(count("select count(*) as n from repo_pull_review"), 1);
    EXPECT_EQ(count("select count(*) as n from event where kind like 'pull-review-%'"), 1);
    EXPECT_EQ(outcome(call("PUT", review_path(uuid), token["carl"], R"({"body":"carl's now"})")),
              "403 repo_pull_review_update: You can only update your own reviews.");
    // Archived, the repository takes no review and no change to one, its author's or staff's; reading goes on.
    world->alter_repo(app, "status = 'archived'");
    const std::string archived = "403 repo_archived: Archived repos are read-only.";
    EXPECT_EQ(outcome(create("carl", "open", "late")), archived);
    EXPECT_EQ(outcome(call("PUT", review_path(uuid), token["mia"], R"({"body":"late"})")), archived);
    EXPECT_EQ(outcome(call("PUT", review_path(uuid), token["staffer"], R"({"status":"closed"})")), archived);
    EXPECT_EQ(outcome(call("GET", review_path(uuid), token["mia"])), "200");
    EXPECT_EQ(count("select count(*) as n from repo_pull_review"), 1);
    EXPECT_EQ(count("select count(*) as n from repo_pull_review where body = 'x' and status = 'open'"), 1);
}

// The reviews of a private pull are read by whoever may see the pull, and by nobody else, in every state of its
// repository: its author and the repository's writers while it is live; in an archived repository, where nobody
// writes, its author alone. A deleted or inactive repository answers these routes as one that is gone, to its
// managers and staff too, as every pull route does. A private repository keeps the pull from those who may
// not read it, its author among them, with the read gate's own refusal of these routes.
TEST_F(ApiPullReviews, PrivatePullReviewsAreReadByWhoSeesThePullInEachState) {
    auto hidden_pull = world->pull(app, carl, {.visibility = models::RepoPullVisibility::Private});
    const std::string base = "/teams/core/repos/app/pulls/" + std::to_string(hidden_pull.number);
    auto review = create("mia", "open", "seen", base);
    ASSERT_EQ(review.status, 201) << review.body;
    const std::string uuid = str(json(review), "uuid");
    auto open_review = create("mia", "open", "public", "/teams/core/repos/app/pulls/1");
    ASSERT_EQ(open_review.status, 201) << open_review.body;
    const std::string open_uuid = str(json(open_review), "uuid");

    const std::string ok = "200", pull_hidden = "404 not_found: pull number '" + std::to_string(hidden_pull.number) + "' not found.",
                      gone = "404 repo_not_found: repo with slug 'app' not found.",
                      members = "403 repo_access: You do not have access to this repo.";
    struct State {
        std::string name, set;
        // olga (team owner), mia (member), ann (no member), carl (the private pull's author, no member), staffer
        std::map<std::string, std::string> private_pull, public_pull;
    };
    const std::vector<State> states = {
        {"live",
         "status = 'active', is_active = true, visibility = 'public'",
         {{"olga", ok}, {"mia", ok}, {"ann", pull_hidden}, {"carl", ok}, {"staffer", ok}},
         {{"olga", ok}, {"mia", ok}, {"ann", ok}, {"carl", ok}, {"staffer", ok}}},
        {"archived",
         "status = 'archived', is_active = true, visibility = 'public'",
         {{"olga", pull_hidden}, {"mia", pull_hidden}, {"ann", pull_hidden}, {"carl", ok}, {"staffer", pull_hidden}},
         {{"olga", ok}, {"mia", ok}, {"ann", ok}, {"carl", ok}, {"staffer", ok}}},
        {"private",
         "status = 'active', is_active = true, visibility = 'private'",
         {{"olga", ok}, {"mia", ok}, {"ann", members}, {"carl", members}, {"staffer", ok}},
         {{"olga", ok}, {"mia", ok}, {"ann", members}, {"carl", members}, {"staffer", ok}}},
        {"archived private",
         "status = 'archived', is_active = true, visibility = 'private'",
         {{"olga", pull_hidden}, {"mia", pull_hidden}, {"ann", members}, {"carl", members}, {"staffer", pull_hidden}},
         {{"olga", ok}, {"mia", ok}, {"ann", members}, {"carl", members}, {"staffer", ok}}},
        {"deleted",
         "status = 'deleted', is_active = true, visibility = 'public'",
         {{"olga", gone}, {"mia", gone}, {"ann", gone}, {"carl", gone}, {"staffer", gone}},
         {{"olga", gone}, {"mia", gone}, {"ann", gone}, {"carl", gone}, {"staffer", gone}}},
        {"inactive",
         "status = 'active', is_active = false, visibility = 'public'",
         {{"olga", gone}, {"mia", gone}, {"ann", gone}, {"carl", gone}, {"staffer", gone}},
         {{"olga", gone}, {"mia", gone}, {"ann", gone}, {"carl", gone}, {"staffer", gone}}},
    };
    for (const auto& state : states) {
        world->alter_repo(app, state.set);
        for (const auto& [who, expected] : state.private_pull) {
            auto listed = call("GET", base + "/reviews", token[who]);
            EXPECT_EQ(outcome(listed), expected) << state.name << " list as " << who;
            if (listed.status == 200) {
                ASSERT_EQ(json(listed).as_array().size(), 1u) << state.name << " as " << who;
                EXPECT_EQ(str(json(listed).as_array().at(0), "uuid"), uuid);
            }
            EXPECT_EQ(outcome(call("GET", review_path(uuid, base), token[who])), expected) << state.name << " get as " << who;
        }
        for (const auto& [who, expected] : state.public_pull) {
            EXPECT_EQ(outcome(call("GET", "/teams/core/repos/app/pulls/1/reviews", token[who])), expected)
                << state.name << " public pull's list as " << who;
            EXPECT_EQ(outcome(call("GET", review_path(open_uuid), token[who])), expected)
                << state.name << " public pull's review as " << who;
        }
    }
    world->alter_repo(app, "status = 'active', is_active = true, visibility = 'public'");
    EXPECT_EQ(call("GET", base + "/reviews", "").status, 401);
}

}  // namespace
