// The access step of the Git routes against a store that fails once the repository is found: the client is told
// the server failed, and nothing more.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "git_http/access.hpp"
#include "ops/git_access.hpp"
#include "pg/pool.hpp"
#include "vtest/co_test.hpp"
#include "vtest/world.hpp"

namespace {

using ops::git_access::BasicCredentials;
using ops::git_access::BearerCredentials;
using ops::git_access::Refusal;
using GitCredentials = ops::git_access::Credentials;
using git::protocol::Service;

class GitAccess : public vtest::WorldTest {};

TEST_F(GitAccess, AStoreFailureWhileJudgingTheCallerIsAnEmpty500) {
    auto ada = user("ada", {.password = "ada secret"});
    auto repo = world().repo(ada, "notes", {.visibility = models::RepoVisibility::Private});
    const std::string token = world().token(ada);
    auto resolved = wait(ops::git_access::find_repo(state(), {ops::git_access::RepoOwner::Kind::User, "ada"}, "notes.git"));
    ASSERT_TRUE(resolved);
    ASSERT_EQ(resolved->repo.id, repo.id);

    core::state::AppState broken = state();
    pg::PoolOptions o;
    o.url = "postgresql://nobody@127.0.0.1:1/none";
    o.acquire_timeout = std::chrono::milliseconds(200);
    o.connect_timeout = std::chrono::milliseconds(200);
    broken.db = *pg::Pool::create(vtest::runtime().io().get_executor(), o);

    struct Case {
        std::string what;
        GitCredentials credentials;
    };
    const std::vector<Case> cases = {
        {"bearer token", BearerCredentials{token}},
        {"token as a password", BasicCredentials{"ada", token, {}}},
        {"account password", BasicCredentials{"ada", "ada secret", {}}},
    };
    for (const auto& c : cases) {
        for (auto service : {Service::UploadPack, Service::ReceivePack}) {
            SCOPED_TRACE(c.what + (service == Service::UploadPack ? " read" : " write"));
            auto judged = wait(ops::git_access::judge_caller(broken, *resolved, c.credentials, service));
            ASSERT_FALSE(judged);
            EXPECT_EQ(judged.error(), Refusal::StoreFailed);
            const auto answer = git::http::refusal_response(judged.error(), service);
            EXPECT_EQ(answer.status, 500);
            EXPECT_EQ(answer.body, "");
            EXPECT_FALSE(answer.headers.get("content-type"));
        }
    }
}

}  // namespace
