// Where a private pull's events show: a private pull's events carry no scope of its repository, only the pull's
// own and its people's, yet every reader who may read the pull finds them in each list of events that takes in
// the events of that repository (a user's history over REST and on its page, the reader's home feed), and
// nobody else does.
#include <gtest/gtest.h>

#include <string>

#include "../shared/web_support.hpp"
#include "pull_world.hpp"

namespace {

using namespace pulltest;
using models::RepoVisibility;

class PrivatePullEvents : public PullWorld {
protected:
    void SetUp() override { start("privpullev"); }
    void TearDown() override { stop(HasFailure()); }
};

TEST_F(PrivatePullEvents, ShowInEveryListToExactlyThoseWhoMayReadThePull) {
    const auto alice = world->user("alice");
    const auto mike = world->user("mike");
    const auto carol = world->user("carol");
    const auto dave = world->user("dave", {.staff = true});
    const auto eve = world->user("eve");
    // mike opens a pull into alice's public repository from a private one of his team, which carol reads too:
    // the pull is private by its source.
    const auto crew = world->team("crew", {{mike, models::TeamMemberRole::Owner}, {carol, models::TeamMemberRole::Member}});
    const auto demo = world->repo(alice, "demo", {.on_disk = true});
    const auto source = world->repo(mike, "src", {.team = crew.id, .visibility = RepoVisibility::Private, .on_disk = true, .empty = true});
    copy_main(demo, source);
    world->commit(source, "fix", "fix.txt", "fix\n", "main");
    const auto pull = open_pull("/users/alice/repos/demo", world->token(mike), "teams/crew/src", "fix");
    ASSERT_FALSE(pull.is_null());
    ASSERT_EQ(str(pull, "visibility"), "private");
    const auto created = count("select id as n from event where kind = 'pull-created'");
    const std::string mark = "id=\"event-" + std::to_string(created) + "\"";

    struct Reader {
        std::string name;
        const models::User* user;  // none: anonymous
        bool reads_pull;
        bool in_feed;  // the pull concerns the reader's home feed: its author, the repository's owner
    };
    const Reader readers[] = {
        {"author", &mike, true, true},    {"repository owner", &alice, true, true},
        {"staff", &dave, true, false},    {"reader of the source", &carol, false, false},
        {"stranger", &eve, false, false}, {"anonymous", nullptr, false, false},
    };
    for (const auto& r : readers) {
        SCOPED_TRACE(r.name);
        const std::string token = r.user ? world->token(*r.user) : "";
        // The pull's own answer is the judge of who may read it.
        EXPECT_EQ(call("GET", "/users/alice/repos/demo/pulls/1", token).status == 200, r.reads_pull);

        auto rest = call("GET", "/users/mike/history?per_page=100", token);
        ASSERT_EQ(rest.status, 200) << rest.body;
        bool in_rest = false;
        const auto page = json(rest);
        for (const auto& e : page.at("results").as_array()) in_rest = in_rest || e.at("id").as_int64() == created;
        EXPECT_EQ(in_rest, r.reads_pull) << "REST history";

        webtest::Browser browser(*srv);
        if (r.user) {
            const auto generation = count("select session_generation as n from user_ where id = " + std::to_string(r.user->id.value));
            browser.set_session({{"user_uuid", r.user->uuid.value.to_string()}, {"session_generation", std::to_string(generation)}});
        }
        auto history = browser.get("/mike/history");
        ASSERT_EQ(history.status, 200);
        EXPECT_EQ(history.body.find(mark) != std::string::npos, r.reads_pull) << "history page";
        if (!r.user) continue;
        auto home = browser.get("/");
        ASSERT_EQ(home.status, 200);
        EXPECT_EQ(home.body.find(mark) != std::string::npos, r.in_feed) << "home feed";
    }
}

}  // namespace
