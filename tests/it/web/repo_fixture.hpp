#pragma once
// One server and one world for the repository page suites: users (owner, stranger, staff, team members), a
// public personal repository made by fixtures/web_repo.sh, a private one, a private team repository with the
// same content, an empty, an archived, a deleted and a disk-less repository.
#include <gtest/gtest.h>

#include <string>

#include "vtest/git_cli.hpp"
#include "vtest/world.hpp"
#include "../shared/web_support.hpp"
#include "cast_fixture.hpp"

namespace webrepo {

inline std::string fixture_script() { return std::string(VOSKARN_TESTS_IT_DIR) + "/fixtures/web_repo.sh"; }

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A query value, form-encoded.
inline std::string form(const std::string& value) { return base::url::form_serialize({{"", value}}).substr(1); }

class WebRepo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "webrepo"});
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
        world->state().repos_dir = srv->repos_dir();
        auto core = webtest::seed_cast(*world, {ann, bob, boss, mia, olga});
        tools = new models::Repo(world->repo(*ann, "tools", {.name = "Tools"}));
        make_fixture(*tools);
        auto secret = world->repo(*ann, "secret", {.visibility = models::RepoVisibility::Private, .on_disk = true});
        (void)secret;
        auto api = world->repo(*olga, "api", {.team = core.id, .visibility = models::RepoVisibility::Private, .name = "API"});
        make_fixture(api);
        world->repo(*ann, "empty", {.on_disk = true, .empty = true});
        auto old = world->repo(*ann, "old", {.on_disk = true});
        world->alter_repo(old, "status = 'archived'");
        auto gone = world->repo(*ann, "gone", {.on_disk = true});
        world->alter_repo(gone, "status = 'deleted'");
        auto idle = world->repo(*ann, "idle", {.on_disk = true});
        world->alter_repo(idle, "is_active = false");
        world->repo(*ann, "nodisk");
    }
    static void TearDownTestSuite() {
        delete tools;
        delete ann;
        delete bob;
        delete boss;
        delete mia;
        delete olga;
        delete world;
        delete srv;
    }
    static void make_fixture(const models::Repo& repo) {
        vtest::git_cli::sh("bash " + vtest::git_cli::quote(fixture_script()) + " " + vtest::git_cli::quote(world->repo_dir(repo)));
    }
    static std::string bare(const models::Repo& repo) { return world->repo_dir(repo); }
    static std::string rev(const std::string& revision) { return vtest::git_cli::rev(bare(*tools), revision); }

    // A browser signed in as `user` (none: a visitor).
    static webtest::Browser as(const models::User* user) {
        webtest::Browser b(*srv);
        if (user) b.set_session({{"user_uuid", user->uuid.value.to_string()}});
        return b;
    }
    // The page body with the templates' character references decoded.
    static std::string body(webtest::Browser& b, const std::string& target, int expect = 200) {
        auto r = b.get(target);
        EXPECT_EQ(r.status, expect) << target << "\n" << r.body.substr(0, 400);
        return webtest::unescaped(r.body);
    }
    // One row of a case table: `target` answers `status`, and `expect` is a text of the answer (the body with
    // its character references decoded, or the location of a redirect).
    static void expect_page(webtest::Browser& b, const std::string& target, int status, const std::string& expect) {
        SCOPED_TRACE(target);
        auto r = b.get(target);
        EXPECT_EQ(r.status, status);
        std::string text = status == 303 ? r.header("location").value_or("") : webtest::unescaped(r.body);
        EXPECT_TRUE(contains(text, expect)) << text.substr(0, 600);
    }

    static vtest::ServerProcess* srv;
    static vtest::World* world;
    static models::User *ann, *bob, *boss, *mia, *olga;
    static models::Repo* tools;
};

inline vtest::ServerProcess* WebRepo::srv = nullptr;
inline vtest::World* WebRepo::world = nullptr;
inline models::User* WebRepo::ann = nullptr;
inline models::User* WebRepo::bob = nullptr;
inline models::User* WebRepo::boss = nullptr;
inline models::User* WebRepo::mia = nullptr;
inline models::User* WebRepo::olga = nullptr;
inline models::Repo* WebRepo::tools = nullptr;

}  // namespace webrepo
