// One throttle for every password check, judged against the real server: Git's Basic credentials (the real
// git client, and plain requests to the Git routes) and the web's sign-in form count together, per client
// address and per identifier and address. An attempt over a limit is refused without its password being
// checked, the right password too, while the account's owner signs in from any other address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"
#include "../shared/web_support.hpp"

namespace {

using webtest::Browser;
namespace git_cli = vtest::git_cli;

enum class Face { Git, GitClient, Web };

std::string face_name(Face f) { return f == Face::Git ? "git route" : f == Face::GitClient ? "git client" : "web"; }

class PasswordThrottle : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{
            .extra_args = {"--trusted-proxies", "127.0.0.1", "--rate-limit-settings-cache", "0s"}, .tag = "pwthrottle"});
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
        world->state().repos_dir = srv->repos_dir();
        auto gus = world->user("gus", {.password = "gus-secret"});
        world->user("hal", {.password = "hal-secret"});
        world->repo(gus, "app", {.visibility = models::RepoVisibility::Private, .on_disk = true});
    }
    static void TearDownTestSuite() {
        delete world;
        delete srv;
    }

    // One password attempt from `address` (named to the server through its trusted proxy). Git answers the
    // status of its reference advertisement of gus/app (the real client's success is 200, any failure 401);
    // the web answers the sign-in form's status. Every Git refusal is checked to be Git's usual challenge.
    static int attempt(Face face, const std::string& address, const std::string& user, const std::string& password) {
        SCOPED_TRACE(face_name(face) + " " + address + " " + user);
        if (face == Face::Web) {
            Browser b(*srv);
            const std::string token = b.csrf_token();
            auto r = b.post_form("/signin", {{"identifier", user}, {"password", password}, {"csrf_token", token}},
                                 {{"x-forwarded-for", address}});
            if (r.status == 429) {
                EXPECT_NE(r.body.find("Too many sign-in attempts. Try again later."), std::string::npos) << r.body;
                EXPECT_TRUE(r.header("retry-after"));
            }
            return r.status;
        }
        if (face == Face::GitClient) {
            auto r = git_cli::run(
                "git -c protocol.version=2 -c http.extraHeader=" + git_cli::quote("X-Forwarded-For: " + address) + " ls-remote " +
                git_cli::quote("http://" + user + ":" + password + "@127.0.0.1:" + std::to_string(srv->port()) + "/gus/app.git"));
            if (r.status == 0) {
                EXPECT_NE(r.out.find("refs/heads/main"), std::string::npos) << r.out;
                return 200;
            }
            EXPECT_NE(r.out.find("Authentication failed"), std::string::npos) << r.out;
            return 401;
        }
        auto r = srv->get("/gus/app.git/info/refs?service=git-upload-pack",
                          {{"authorization", "Basic " + base::base64::encode(user + ":" + password)}, {"x-forwarded-for", address}});
        if (r.status == 401) {
            EXPECT_EQ(r.header("www-authenticate").value_or(""), "Basic realm=\"voskarn\"");
            EXPECT_EQ(r.body, "0014ERR unauthorized0000");
        }
        return r.status;
    }

    struct Step {
        Face face;
        std::string address, user, password;
        int status;
        int times = 1;
    };
    static void run(const std::vector<Step>& steps) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const auto& s = steps[i];
            for (int n = 0; n < s.times; ++n) {
                // A wrong password, and an unknown account, of its own on every repetition.
                const std::string password = s.password == "wrong" ? s.password + std::to_string(n) : s.password;
                const std::string user = s.user == "nobody" ? s.user + std::to_string(n) : s.user;
                ASSERT_EQ(attempt(s.face, s.address, user, password), s.status) << "step " << i << ", repetition " << n;
            }
        }
    }

    static inline vtest::ServerProcess* srv = nullptr;
    static inline vtest::World* world = nullptr;
};

TEST_F(PasswordThrottle, GitPasswordsAreThrottledPerAccountAndAddressWithoutLockingTheOwnerOut) {
    webtest::within_one_window(std::chrono::minutes(15), std::chrono::seconds(90));
    const std::string here = "198.51.100.7", there = "198.51.100.8";
    run({
        // Right passwords use nothing up.
        {Face::Git, here, "gus", "gus-secret", 200, 12},
        {Face::GitClient, here, "gus", "wrong", 401, 5},
        {Face::Git, here, "gus", "wrong", 401, 5},
        // The eleventh is refused before any check: the right password as well, in any letter case.
        {Face::GitClient, here, "gus", "gus-secret", 401},
        {Face::Git, here, "GUS", "gus-secret", 401},
        // The owner elsewhere, and another account from here, still sign in (hal may not read the repository).
        {Face::GitClient, there, "gus", "gus-secret", 200},
        {Face::Git, there, "gus", "gus-secret", 200},
        {Face::Git, here, "hal", "hal-secret", 403},
    });
}

TEST_F(PasswordThrottle, GitAndWebFailuresCountTogether) {
    webtest::within_one_window(std::chrono::minutes(15), std::chrono::seconds(90));
    const std::string pair = "203.0.113.30", address = "203.0.113.31", elsewhere = "203.0.113.32";
    run({
        // One account from one address: five failures on each face fill its rule of ten.
        {Face::Web, pair, "gus", "wrong", 401, 5},
        {Face::Git, pair, "gus", "wrong", 401, 5},
        {Face::Web, pair, "gus", "gus-secret", 429},
        {Face::Git, pair, "gus", "gus-secret", 401},
        {Face::Web, elsewhere, "gus", "gus-secret", 303},
        // One address guessing across accounts: fifteen on each face fill the address's rule of thirty.
        {Face::Web, address, "nobody", "x", 401, 15},
        {Face::Git, address, "nobody", "x", 401, 15},
        {Face::Git, address, "hal", "hal-secret", 401},
        {Face::Web, address, "hal", "hal-secret", 429},
        {Face::Git, elsewhere, "hal", "hal-secret", 403},
    });
}

TEST_F(PasswordThrottle, TheCurrentPasswordOfAChangeCountsAsASignIn) {
    webtest::within_one_window(std::chrono::minutes(15), std::chrono::seconds(90));
    world->user("ida", {.password = "ida-secret"});
    const std::string here = "192.0.2.40", there = "192.0.2.41";
    Browser b(*srv);
    ASSERT_EQ(b.sign_in("ida", "ida-secret").status, 303);
    auto page = b.get("/profile/password");
    ASSERT_EQ(page.status, 200);
    const std::string tok = Browser::form_value(page.body, "csrf_token");
    auto change = [&](const std::string& address, const std::string& current) {
        return b.post_form("/profile/password",
                           {{"current_password", current}, {"password", "ida-next"}, {"password_confirm", "ida-next"}, {"csrf_token", tok}},
                           {{"x-forwarded-for", address}});
    };
    for (int i = 0; i < 10; ++i) {
        auto r = change(here, "guess" + std::to_string(i));
        ASSERT_EQ(r.status, 200) << i;
        ASSERT_NE(r.body.find("Current password is incorrect."), std::string::npos) << r.body;
    }
    // Over the limit the right password changes nothing, and the sign-in form from that address is refused too.
    auto refused = change(here, "ida-secret");
    EXPECT_EQ(refused.status, 429);
    EXPECT_NE(refused.body.find("Too many sign-in attempts. Try again later."), std::string::npos) << refused.body;
    EXPECT_EQ(attempt(Face::Web, here, "ida", "ida-secret"), 429);
    EXPECT_EQ(attempt(Face::Web, there, "ida", "ida-secret"), 303) << "the password is unchanged";
    EXPECT_EQ(change(there, "ida-secret").status, 303);
    EXPECT_EQ(attempt(Face::Web, there, "ida", "ida-next"), 303);
}

}  // namespace
