/*
 * Changes an upload group's name and description inside one unit of work. The group is looked up
 * by uuid and matched to the repository, and the caller is judged, before the texts are trimmed
 * and measured. A refusal anywhere before `commit` drops the unit, which rolls it back, and the
 * updated row is returned only once the commit has succeeded.
 */
#include "ops/upload_group.hpp"

#include "base/unicode.hpp"
#include "ops/unit_of_work.hpp"
#include "state/app_state.hpp"
#include "ops/upload_ops.hpp"
#include "repo_access/decide.hpp"

namespace ops::upload_group {

boost::asio::awaitable<Result<models::FileUploadGroup>> update(const core::state::AppState& state, const models::Repo& repo,
                                                               const models::User& caller, const models::FileUploadGroupUuid& uuid,
                                                               const GroupChange& change) {
    // Judged on the row the caller passed in, before a connection is taken.
    if (repo.status == models::RepoStatus::Archived) co_return fail(OpError::archived());
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    pg::Executor db = uow->db();
    auto found = co_await models::file_upload_group::find_by_uuid(db, uuid);
    if (!found) co_return store_fail(std::move(found.error()));
    const models::FileUploadGroup& group = *found;
    if (group.repo_id != repo.id) co_return fail(OpError::not_found(Reason::UploadGroupMissing, "Upload group not found."));
    // The access decision is read only for someone other than the creator, whose right here does
    // not depend on standing.
    if (caller.id != group.created_by_id) {
        auto decision = co_await repo_access::decide(db, caller, repo);
        if (!decision) co_return store_fail(std::move(decision.error()));
        if (decision->standing != core::access::Standing::Manager)
            co_return fail(OpError::forbidden(Reason::UploadGroupChangeRequired,
                                              "Only the group creator or a repository manager can edit this group."));
    }
    // An absent field stays nullopt through to the store's update. A name of three spaces trims to
    // empty and is refused, while a description of three spaces is accepted as an empty one.
    std::optional<std::string> name;
    if (change.name) {
        name = std::string(base::unicode::trim(*change.name));
        if (name->empty()) co_return fail(OpError::invalid(Reason::UploadGroupNameEmpty, "Upload group name cannot be empty."));
    }
    std::optional<std::string> description;
    if (change.description) description = std::string(base::unicode::trim(*change.description));
    if (auto problem = ops::upload_ops::group_text_problem(name, description))
        co_return fail(OpError::invalid(Reason::Validation, std::move(*problem)));
    auto updated = co_await models::file_upload_group::update(db, group.id, std::move(name), std::move(description));
    if (!updated) co_return store_fail(std::move(updated.error()));
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(*updated);
}

}  // namespace ops::upload_group
