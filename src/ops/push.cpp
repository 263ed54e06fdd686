#include "ops/push.hpp"

#include <algorithm>
#include <utility>

#include "core/repo_dir.hpp"
#include "git/leftovers.hpp"
#include "git/libgit2.hpp"
#include "ops/push_followups.hpp"
#include "runtime/memory.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace ops::push {

namespace asio = boost::asio;
using git::protocol::v1::RefTerms;
using git::utils::SpooledBody;
using git::utils::SpoolFault;
using Kind = PushFailure::Kind;

git::protocol::v1::RefJudge direct_push_terms(std::vector<models::BranchProtection> rules, bool owner) {
    return [rules = std::move(rules), owner](std::string_view ref_name) {
        RefTerms terms;
        constexpr std::string_view kBranches = "refs/heads/";
        if (!ref_name.starts_with(kBranches)) return terms;
        const std::string_view branch = ref_name.substr(kBranches.size());
        std::vector<const models::BranchProtection*> binding;
        for (const auto& r : rules)
            if (core::access::protection_binds({r.branch_pattern, r.allow_owner_bypass}, branch, owner)) binding.push_back(&r);
        auto any = [&](auto pred) { return std::any_of(binding.begin(), binding.end(), [&](const auto* r) { return pred(*r); }); };
        if (any([](const auto& r) { return r.require_pull; })) terms.refused = "branch protection requires pull request";
        else if (any([](const auto& r) { return r.require_num_approvals > 0; }))
            terms.refused = "branch protection requires approvals via pull request";
        else if (!owner && any([](const auto& r) { return r.require_owner_merge; }))
            terms.refused = "branch protection requires repo owner for direct push";
        if (any([](const auto& r) { return r.require_fastforward; })) terms.unless_fast_forward = "non-fast-forward";
        if (any([](const auto& r) { return r.require_pull_single_commit; }))
            terms.unless_one_commit = "branch protection requires single-commit update";
        return terms;
    };
}

namespace {

// The repository and the body's file, both made ready in one trip to the blocking pool.
struct Opened {
    git::RepoPtr repo;
    std::expected<SpooledBody, SpoolFault> body;
};

// A full disk or a spool directory that takes no file is the server's fault, whatever the body held; the
// client is still told which step failed.
PushFailure spool_failure(SpoolFault fault) {
    std::string text(git::utils::spool_fault_text(fault));
    switch (fault) {
        case SpoolFault::NoFile:
        case SpoolFault::Unwritable: return {Kind::Body, std::move(text)};
        case SpoolFault::Unreadable:
        case SpoolFault::TooLarge: return {Kind::Request, std::move(text)};
        case SpoolFault::Replaced: return {Kind::Body, std::move(text)};
    }
    return {Kind::Body, std::move(text)};
}

}  // namespace

asio::awaitable<std::expected<std::string, PushFailure>> receive(const core::state::AppState& state, const models::Repo& repo,
                                                                 const std::optional<models::Team>& team, const models::User& pusher,
                                                                 const core::access::Decision& access, const git::utils::BodyReader& body) {
    const std::string dir = core::repo_dir_path(state.repos_dir, repo.uuid).string();
    const std::filesystem::path spool_dir = git::leftovers::spool_dir(state.repos_dir);
    auto opened = co_await runtime::run_blocking([&]() -> std::expected<Opened, git::OpenFault> {
        auto git_repo = git::open_bare_checked(dir);
        if (!git_repo) return std::unexpected(git_repo.error());
        return Opened{std::move(*git_repo), SpooledBody::make(spool_dir)};
    });
    if (!opened) {
        if (opened.error() == git::OpenFault::Missing) co_return std::unexpected(PushFailure{Kind::Missing, {}});
        co_return std::unexpected(PushFailure{Kind::Unserved, "failed to open the repository"});
    }

    // A push given up before it is applied closes the repository and removes the body's file on the blocking
    // pool too, as the applying trip does.
    auto release = [&]() -> asio::awaitable<void> { co_await runtime::run_blocking([&] { Opened dropped = std::move(*opened); }); };
    std::optional<PushFailure> failure;
    if (!opened->body) failure = spool_failure(opened->body.error());
    git::protocol::v1::RefJudge terms;
    if (!failure) {
        auto rules = co_await models::branch_protection::list_for_repo(pg::Executor(state.db), repo.id);
        if (rules) terms = direct_push_terms(std::move(*rules), core::access::protection_owner(access));
        else failure = PushFailure{Kind::Unserved, "failed to load branch protections: " + rules.error().message()};
    }
    if (!failure) {
        auto taken = co_await git::utils::spool_request_body(body, *opened->body, git::utils::kReceivePackBodyLimit);
        if (!taken) failure = spool_failure(taken.error());
    }
    if (failure) {
        co_await release();
        co_return std::unexpected(std::move(*failure));
    }

    using Applied = std::expected<git::protocol::v1::ReceivePackOutcome, PushFailure>;
    auto applied = co_await runtime::run_blocking([&]() -> Applied {
        // Closed, and the body's file removed, here on the blocking pool, whatever happens.
        const git::RepoPtr git_repo = std::move(opened->repo);
        SpooledBody spooled = std::move(*opened->body);
        auto f = spooled.read_back();
        if (!f) return std::unexpected(spool_failure(f.error()));
        auto out = git::protocol::v1::receive_pack(*f, git_repo.get(), repo.default_branch, terms);
        std::fclose(*f);
        runtime::memory::give_back_soon();
        if (out) return std::move(*out);
        using Fault = git::protocol::v1::ReceiveFailure::Kind;
        return std::unexpected(
            PushFailure{out.error().kind == Fault::Request ? Kind::Request : Kind::Server, std::move(out.error().message)});
    });
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    co_await run_push_followups(state, repo, team, pusher, applied->updated);
    co_return std::move(applied->report);
}

}  // namespace ops::push
