/*
 * Turns the operations layer's pull request checks into what a form can show: a refusal text for a
 * viewer who may not open one, and a field name with its message for a refused branch.
 */
#include "web/repo/pull_access.hpp"

#include <fmt/format.h>

#include "ops/pull.hpp"

namespace web::repo {

// An error means the database gave no answer; otherwise the optional is empty when the viewer may
// create the pull and holds the refusal text when not.
WebTask<std::optional<std::string>> pull_create_access(const core::state::AppState& state, const models::Repo& repo,
                                                       const std::optional<models::User>& viewer) {
    using Access = ops::pull::PullCreateAccess;
    auto session = co_await state.db->session();
    if (!session)
        co_return std::unexpected(error::internal_db_error("pull_create_access.acquire", models::db_error(std::move(session.error()))));
    pg::Executor held(*session);
    auto access = co_await ops::pull::pull_create_access(held, repo, viewer);
    if (!access)
        co_return std::unexpected(error::internal_db_error("pull_create_access.check",
                                                           access.error().db().value_or(models::DbError(models::DbError::Kind::Driver))));
    switch (*access) {
        case Access::Allowed: co_return std::optional<std::string>();
        case Access::Archived: co_return std::optional<std::string>(kPullArchivedMessage);
        case Access::TeamMembersOnly: co_return std::optional<std::string>(kPullMembersMessage);
        case Access::OwnersOnly: break;
    }
    co_return std::optional<std::string>(kPullOwnersMessage);
}

RefRefusal ref_refusal(const ops::OpError& e, std::string_view source_ref, std::string_view target_ref) {
    using ops::Reason;
    // Any reason but these two puts the message on target_ref. Only a missing ref has its text
    // replaced, so "dev" gives "Source branch 'dev' does not exist in source repo."; an invalid
    // one keeps the operation's message.
    const bool source = e.reason() == Reason::SourceRefMissing || e.reason() == Reason::SourceRefInvalid;
    RefRefusal out{source ? "source_ref" : "target_ref", e.message()};
    if (e.reason() == Reason::SourceRefMissing) out.message = fmt::format("Source branch '{}' does not exist in source repo.", source_ref);
    if (e.reason() == Reason::TargetRefMissing) out.message = fmt::format("Target branch '{}' does not exist in target repo.", target_ref);
    return out;
}

}  // namespace web::repo
