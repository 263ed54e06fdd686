#include "ops/push.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "ops/push_followups.hpp"
#include "runtime/memory.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace ops::push {

namespace asio = boost::asio;
using git::protocol::v1::RefTerms;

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

asio::awaitable<std::expected<git::protocol::v1::RefJudge, PushFailure>> read_terms(const core::state::AppState& state,
                                                                                    const models::Repo& repo,
                                                                                    const core::access::Decision& access) {
    auto rules = co_await models::branch_protection::list_for_repo(pg::Executor(state.db), repo.id);
    if (!rules) {
        spdlog::error("ops::push: failed to load branch protections error={} repo_id={}", rules.error().message(), repo.id.value);
        co_return std::unexpected(PushFailure{PushFailure::Kind::Store, {}});
    }
    co_return direct_push_terms(std::move(*rules), core::access::protection_owner(access));
}

asio::awaitable<std::expected<std::string, PushFailure>> apply(const core::state::AppState& state, const models::Repo& repo,
                                                               const std::optional<models::Team>& team, const models::User& pusher,
                                                               const git::protocol::v1::RefJudge& terms, git::RepoPtr opened,
                                                               const git::utils::SpooledBody& body) {
    using Applied = std::expected<git::protocol::v1::ReceivePackOutcome, PushFailure>;
    auto applied = co_await runtime::run_blocking([&]() -> Applied {
        // Closed here, on the blocking pool, whatever happens.
        const git::RepoPtr git_repo = std::move(opened);
        std::FILE* f = body.open();
        if (!f) return std::unexpected(PushFailure{PushFailure::Kind::Body, "failed to read request body"});
        auto out = git::protocol::v1::receive_pack(f, git_repo.get(), repo.default_branch, terms);
        std::fclose(f);
        runtime::memory::give_back_soon();
        if (out) return std::move(*out);
        using Fault = git::protocol::v1::ReceiveFailure::Kind;
        return std::unexpected(PushFailure{out.error().kind == Fault::Request ? PushFailure::Kind::Request : PushFailure::Kind::Server,
                                           std::move(out.error().message)});
    });
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    co_await run_push_followups(state, repo, team, pusher, applied->updated);
    co_return std::move(applied->report);
}

}  // namespace ops::push
