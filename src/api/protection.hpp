#pragma once
// Branch-protection rules of a repository over REST: list (optionally those matching one branch), read,
// create, change and delete a rule, and list, add and remove its approvers. Rules store and publish no events.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <vector>

#include "api/auth.hpp"
#include "api/error.hpp"
#include "api/repo.hpp"
#include "state/app_state.hpp"
#include "db/branch_protection.hpp"
#include "db/user.hpp"
#include "http/router.hpp"

namespace api::repo {

// The rule as every answer writes it: uuid, pattern, the six flags and the approval count; never its keys.
boost::json::object write_protection_view(const models::BranchProtection& rule);

boost::asio::awaitable<ApiResult<std::vector<models::BranchProtection>>> list_protections(const core::state::AppState& state,
                                                                                          auth::RouteCaller& caller,
                                                                                          const RepoPathScope& scope,
                                                                                          const std::optional<std::string>& branch);
boost::asio::awaitable<ApiResult<models::BranchProtection>> get_protection(const core::state::AppState& state, auth::RouteCaller& caller,
                                                                           const RepoPathScope& scope, pg::Uuid protection_uuid);
// The writes judge the caller's token in their unit of work (ops/caller.hpp).
boost::asio::awaitable<ApiResult<models::BranchProtection>> create_protection(const core::state::AppState& state, auth::RouteCaller& caller,
                                                                              const RepoPathScope& scope,
                                                                              const models::NewBranchProtection& rule);
boost::asio::awaitable<ApiResult<models::BranchProtection>> update_protection(const core::state::AppState& state, auth::RouteCaller& caller,
                                                                              const RepoPathScope& scope, pg::Uuid protection_uuid,
                                                                              const models::BranchProtectionChanges& changes);
boost::asio::awaitable<ApiResult<void>> delete_protection(const core::state::AppState& state, auth::RouteCaller& caller,
                                                          const RepoPathScope& scope, pg::Uuid protection_uuid);

// The approvers answer as users seen by the caller.
struct ApproverList {
    models::User caller;
    std::vector<models::User> approvers;
};
boost::asio::awaitable<ApiResult<ApproverList>> list_protection_approvers(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                                          const RepoPathScope& scope, pg::Uuid protection_uuid);
// The added approver, with the caller it is shown to.
boost::asio::awaitable<ApiResult<ApproverList>> create_protection_approver(const core::state::AppState& state, auth::RouteCaller& caller,
                                                                           const RepoPathScope& scope, pg::Uuid protection_uuid,
                                                                           models::UserUuid user_uuid);
// An approver who has since become inactive can still be removed: the rule must not keep them for good.
boost::asio::awaitable<ApiResult<void>> delete_protection_approver(const core::state::AppState& state, auth::RouteCaller& caller,
                                                                   const RepoPathScope& scope, pg::Uuid protection_uuid,
                                                                   models::UserUuid user_uuid);

// The protection and approver routes under one repository prefix.
void add_protection_routes(http::Router& r, const std::string& prefix, PathForm form);

}  // namespace api::repo
