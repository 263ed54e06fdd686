#pragma once
// A small forge for the shared operations, on one world per test: its database, an AppState on the process
// runtime (so blocking work and background jobs run as in the server), and repositories whose bare
// directories are made and filled with the real git client.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/branch_protection.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/repo_pull_review.hpp"
#include "db/team.hpp"
#include "db/team_member.hpp"
#include "db/user.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/world.hpp"

namespace forge_test {

using boost::asio::awaitable;
using vtest::git_cli::quote;
using vtest::git_cli::sh;

class ForgeTest : public vtest::WorldTest {
protected:
    template <class T>
    T run(awaitable<T> task) {
        return wait(std::move(task));
    }
    // A store call's or an operation's value; a failure ends the test with its error.
    template <class T, class E>
    T must(awaitable<std::expected<T, E>> task, const char* what = "store call") {
        auto r = run(std::move(task));
        if (!r) throw std::runtime_error(std::string(what) + " failed: " + r.error().debug());
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }
    using WorldTest::must;

    models::User user(const std::string& name, bool staff = false) {
        return world().user(name, vtest::UserOptions{.staff = staff, .email = name + "@example.org"});
    }
    using WorldTest::team;

    // A repository row and its bare directory, whose main holds one commit unless `empty`.
    models::Repo repo(const models::User& creator, const std::string& slug, std::optional<models::TeamId> team_id = std::nullopt,
                      models::RepoVisibility vis = models::RepoVisibility::Public, bool empty = false) {
        return world().repo(creator, slug, vtest::RepoOptions{.team = team_id, .visibility = vis, .on_disk = true, .empty = empty});
    }

    std::string dir(const models::Repo& r) { return world().repo_dir(r); }
    std::string tip(const models::Repo& r, const std::string& ref) { return vtest::git_cli::rev(dir(r), ref); }

    // Commits `file` on `branch` (started from `base` when given, else from the branch itself) and pushes it.
    std::string commit(const models::Repo& r, const std::string& branch, const std::string& file, const std::string& body,
                       const std::string& base = "") {
        return world().commit(r, branch, file, body, base);
    }

    models::RepoPull pull(const models::Repo& target, const models::User& author, const std::string& source_ref,
                          std::optional<models::Repo> source = std::nullopt, const std::string& target_ref = "main",
                          models::RepoPullVisibility vis = models::RepoPullVisibility::Public) {
        return world().pull(
            target, author,
            vtest::PullOptions{.source_ref = source_ref, .source = std::move(source), .target_ref = target_ref, .visibility = vis});
    }

    void review(const models::RepoPull& p, const models::User& by, models::RepoPullReviewStatus status) {
        world().review(p, by, status, "");
    }

    models::BranchProtection rule(const models::Repo& r, models::NewBranchProtection values,
                                  const std::vector<models::User>& approvers = {}) {
        auto made = must(models::branch_protection::create(db(), r.id, values), "rule");
        for (const auto& u : approvers) must(models::branch_protection::add_approver(db(), made.id, u.id), "approver");
        return made;
    }
};

}  // namespace forge_test
