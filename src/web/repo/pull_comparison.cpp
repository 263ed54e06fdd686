#include "web/repo/pull_comparison.hpp"

namespace web::repo {

WebError pull_comparison_error(const ops::pull_comparison::Error& error) {
    using F = ops::pull_comparison::Failure;
    auto not_found = [](const char* text) { return WebError(WebError::Kind::NotFound, text); };
    auto internal = [](const char* text) { return WebError(WebError::Kind::Internal, text); };
    switch (error.failure) {
        case F::Hidden: return not_found("commit_diff");
        case F::Store: return error::from_db_error(*error.db);
        case F::RepoDisk: return not_found("repo_disk");
        case F::SourceUnresolved:
        case F::TargetUnresolved:
        case F::SourceCommit:
        case F::TargetCommit: return not_found("repo_commit");
        case F::SourceTree:
        case F::TargetTree: return not_found("repo_tree");
        case F::SyncFailed:
            switch (*error.sync) {
                case git::utils::PullRefError::SourceRefNotFound: return not_found("repo_commit");
                case git::utils::PullRefError::OpenSourceRepo:
                case git::utils::PullRefError::OpenTargetRepo: return not_found("repo_disk");
                default: break;
            }
            return internal("repo_pull_ref_failed");
        case F::SyncAborted: return internal("repo_pull_ref_failed");
        case F::RecordedSource: return internal("repo_pull_source_oid");
        case F::RecordedTarget: return internal("repo_pull_target_before_oid");
        case F::DiffFailed: break;
    }
    return internal("repo_diff");
}

WebTask<PullComparison> load_pull_comparison(const core::state::AppState& state, const std::optional<models::User>& viewer,
                                             const models::Repo& target, const models::RepoPull& pull) {
    auto compared = co_await ops::pull_comparison::load(state, viewer, target, pull);
    if (!compared) co_return std::unexpected(pull_comparison_error(compared.error()));
    co_return std::move(*compared);
}

}  // namespace web::repo
