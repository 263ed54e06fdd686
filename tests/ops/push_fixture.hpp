#pragma once
// The forge a push's follow-ups run on: olga's repository proj, pete who pushes, a copy of proj that another
// user pulls from, and the hidden head a pull from another repository keeps in its target.
#include <optional>
#include <string>

#include "forge_fixture.hpp"
#include "git/protocol/receive_pack.hpp"

namespace push_test {

using git::protocol::v1::UpdatedRef;
inline const std::string kNone(git::protocol::v1::kNullOid);

class PushTest : public forge_test::ForgeTest {
protected:
    models::User owner, pusher;
    models::Repo repo_;

    void SetUp() override {
        ForgeTest::SetUp();
        if (IsSkipped()) return;
        owner = user("olga");
        pusher = user("pete");
        repo_ = repo(owner, "proj");
    }

    // A repository of `forker` holding proj's main.
    models::Repo copy_of_proj(const models::User& forker) {
        auto copy = repo(forker, "proj-copy", std::nullopt, models::RepoVisibility::Public, true);
        vtest::git_cli::sh("git -C " + forge_test::quote(dir(repo_)) + " push -q " + forge_test::quote(dir(copy)) + " main");
        return copy;
    }

    static std::string hidden_ref(std::int32_t number) { return "refs/pulls/" + std::to_string(number) + "/head"; }

    // The commit a pull's hidden head in `r` names, or none.
    std::optional<std::string> hidden_head(const models::Repo& r, std::int32_t number) {
        auto got = vtest::git_cli::run("git -C " + forge_test::quote(dir(r)) + " rev-parse -q --verify " + hidden_ref(number));
        if (got.status != 0) return std::nullopt;
        auto oid = got.out;
        while (!oid.empty() && oid.back() == '\n') oid.pop_back();
        return oid;
    }
};

}  // namespace push_test
