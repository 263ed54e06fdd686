/*
 * Serves the branch-protection rules of a repository and their approvers in two layers: route
 * coroutines turn a request into typed arguments and a result into JSON, and the functions above
 * them do the work. Reads open one session, pass the repository gate on it and then query through
 * that same session. Writes open no session here; they hand the state, the caller's operation and
 * Need::Write to ops::protection. Request parsing fails with an http::Rejection and the working
 * functions fail with an ApiError; the route turns either into the response. add_protection_routes
 * binds the handlers to paths under one prefix.
 */
#include "api/protection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "api/body_records.hpp"
#include "api/json_body.hpp"
#include "api/route_frame.hpp"
#include "api/user_view.hpp"
#include "base/json.hpp"
#include "face/state.hpp"
#include "ops/protection.hpp"
#include "http/extract.hpp"
#include "pg/batch.hpp"

namespace asio = boost::asio;

namespace api::repo {

boost::json::object write_protection_view(const models::BranchProtection& rule) {
    return models::branch_protection::serialize_branch_protection(rule);
}

namespace {

// Opening a session fails with a pg::Error, while the model calls fail with a models::DbError.
// Converting the first into the second lets both end in the same mapping, api_error_from_db.
ApiError db_failure(const pg::Error& e) { return api_error_from_db(models::db_error(e)); }

// The rule the path names: looked up by UUID alone, then held to the repository of the path.
asio::awaitable<ApiResult<models::BranchProtection>> find_rule(pg::Executor db, const models::Repo& repo, const pg::Uuid& uuid) {
    // repo and uuid are references into the caller's frame, so the awaitable must be awaited while
    // they are alive, as both callers here do by awaiting it at once.
    auto rule = co_await models::branch_protection::find_by_uuid(db, uuid);
    if (!rule) {
        // Only an absent row becomes the not-found that quotes the UUID. Other database errors
        // keep their own mapping, so an outage is not reported as a missing rule.
        if (rule.error().is(models::DbError::Kind::NotFound))
            co_return std::unexpected(api_error_from_model_error(
                ModelError::not_found(fmt::format("branch protection with uuid '{}' not found.", uuid.to_string()))));
        co_return std::unexpected(api_error_from_db(rule.error()));
    }
    // A rule with repo_id 9 asked for under repository 7 ends here as an error. Whoever receives a
    // value may therefore use the rule's id without checking the repository again.
    if (rule->repo_id != repo.id)
        co_return std::unexpected(
            api_error_from_op(ops::OpError::not_found(ops::Reason::ProtectionMissing, "Branch protection not found for this repo.")));
    co_return std::move(*rule);
}

}  // namespace

asio::awaitable<ApiResult<std::vector<models::BranchProtection>>> list_protections(const core::state::AppState& state,
                                                                                   auth::RouteCaller& caller, const RepoPathScope& scope,
                                                                                   const std::optional<std::string>& branch) {
    // The session must outlive db and batch, which are both built on it. It stays in this frame
    // until the rows have been moved into the result.
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(db_failure(session.error()));
    pg::Executor db(*session);
    pg::Batch batch(*session);
    // The gate comes before the rule query because it both decides whether the caller may read and
    // yields the repository whose id the query needs. Its error is already an ApiError and is
    // passed on unchanged.
    auto gated = co_await gated_for_viewer(batch, caller, scope, Gate::ReadOrUpstream);
    if (!gated) co_return std::unexpected(gated.error());
    models::DbResult<std::vector<models::BranchProtection>> rules;
    // The test is on presence, not content: an optional that holds an empty string still goes to
    // find_matching, and only a missing one lists every rule of the repository.
    if (branch) rules = co_await models::branch_protection::find_matching(db, gated->repo.id, *branch);
    else rules = co_await models::branch_protection::list_for_repo(db, gated->repo.id);
    if (!rules) co_return std::unexpected(api_error_from_db(rules.error()));
    co_return std::move(*rules);
}

asio::awaitable<ApiResult<models::BranchProtection>> get_protection(const core::state::AppState& state, auth::RouteCaller& caller,
                                                                    const RepoPathScope& scope, pg::Uuid protection_uuid) {
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(db_failure(session.error()));
    pg::Batch batch(*session);
    auto gated = co_await gated_for_viewer(batch, caller, scope, Gate::ReadOrUpstream);
    if (!gated) co_return std::unexpected(gated.error());
    // Both the temporary executor and gated->repo live until this co_await finishes, so find_rule
    // can work on them although it receives the repository by reference.
    co_return co_await find_rule(pg::Executor(*session), gated->repo, protection_uuid);
}

// The writes judge the token in their unit of work's first round (ops/caller.hpp); the operation checks
// the rule's pattern and count first, judging the token alone when it refuses them.
asio::awaitable<ApiResult<models::BranchProtection>> create_protection(const core::state::AppState& state, auth::RouteCaller& caller,
                                                                       const RepoPathScope& scope,
                                                                       const models::NewBranchProtection& body) {
    // No session is opened and no gate is run here: the operation gets the whole state and the
    // scope, and Need::Write tells it which access to demand. The three other kinds of write below
    // follow the same pattern.
    auto& actor = caller.operation();
    auto created = co_await ops::protection::create(state, actor, scope, body, ops::protection::Need::Write);
    // Operations fail with an OpError, not a database error, so this path needs api_error_from_op
    // where the reads use api_error_from_db.
    if (!created) co_return std::unexpected(api_error_from_op(created.error()));
    co_return std::move(*created);
}

asio::awaitable<ApiResult<models::BranchProtection>> update_protection(const core::state::AppState& state, auth::RouteCaller& caller,
                                                                       const RepoPathScope& scope, pg::Uuid protection_uuid,
                                                                       const models::BranchProtectionChanges& body) {
    auto& actor = caller.operation();
    // protection_uuid goes to the operation as it stands. find_rule is not called first, so there
    // is no separate read here whose answer could be out of date by the time of the write.
    auto updated = co_await ops::protection::update(state, actor, scope, protection_uuid, body, ops::protection::Need::Write);
    if (!updated) co_return std::unexpected(api_error_from_op(updated.error()));
    co_return std::move(*updated);
}

asio::awaitable<ApiResult<void>> delete_protection(const core::state::AppState& state, auth::RouteCaller& caller,
                                                   const RepoPathScope& scope, pg::Uuid protection_uuid) {
    auto& actor = caller.operation();
    auto removed = co_await ops::protection::remove(state, actor, scope, protection_uuid, ops::protection::Need::Write);
    if (!removed) co_return std::unexpected(api_error_from_op(removed.error()));
    // A void result carries nothing but success; the route answers it with an empty 204.
    co_return ApiResult<void>{};
}

// Unlike the other reads, this one takes an already resolved ApiAuth and gates through
// resolve_gated, because its answer needs the caller as a user and not just permission to read.
asio::awaitable<ApiResult<ApproverList>> list_protection_approvers(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                                   const RepoPathScope& scope, pg::Uuid protection_uuid) {
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(db_failure(session.error()));
    pg::Executor db(*session);
    auto gated = co_await resolve_gated(db, auth, scope, Gate::ReadOrUpstream);
    if (!gated) co_return std::unexpected(gated.error());
    // The rule is resolved against the gated repository before its approvers are read, since
    // list_approvers is given only the rule's id and no repository.
    auto rule = co_await find_rule(db, gated->repo, protection_uuid);
    if (!rule) co_return std::unexpected(rule.error());
    auto rows = co_await models::branch_protection::list_approvers(db, rule->id);
    if (!rows) co_return std::unexpected(api_error_from_db(rows.error()));
    // Only the caller is moved out of gated, and only after gated->repo has served its last use in
    // find_rule.
    ApproverList out{std::move(gated->caller), {}};
    // A rule without approvers is a success with an empty list, and the user query is skipped
    // instead of being run with no ids.
    if (rows->empty()) co_return out;
    std::vector<models::UserId> ids;
    // ids keeps the order of the rows and drives the final loop. With rows for users 5, 2, 9 and a
    // query that returns users 2 and 5, the answer is 5, 2; user 9 is left out without an error.
    for (const auto& row : *rows) ids.push_back(row.user_id);
    auto users = co_await models::user::find_by_ids(db, ids);
    if (!users) co_return std::unexpected(api_error_from_db(users.error()));
    // One batch query; the answer keeps the order of the approver rows.
    std::unordered_map<std::int64_t, models::User> by_id;
    // The map's key is built before its value, so the id is copied out of u before u is moved
    // from. Should an id come twice, emplace keeps the first user.
    for (auto& u : *users) by_id.emplace(u.id.value, std::move(u));
    for (const auto& id : ids)
        if (auto it = by_id.find(id.value); it != by_id.end()) out.approvers.push_back(it->second);
    co_return out;
}

asio::awaitable<ApiResult<ApproverList>> create_protection_approver(const core::state::AppState& state, auth::RouteCaller& caller,
                                                                    const RepoPathScope& scope, pg::Uuid protection_uuid,
                                                                    models::UserUuid user_uuid) {
    auto& actor = caller.operation();
    auto added = co_await ops::protection::add_approver(state, actor, scope, protection_uuid, user_uuid, ops::protection::Need::Write);
    if (!added) co_return std::unexpected(api_error_from_op(added.error()));
    // The actor's user is read only after the operation has succeeded. The list holds exactly one
    // user on success, which create_approver_route relies on when it calls front().
    co_return ApproverList{*actor.user(), {std::move(*added)}};
}

asio::awaitable<ApiResult<void>> delete_protection_approver(const core::state::AppState& state, auth::RouteCaller& caller,
                                                            const RepoPathScope& scope, pg::Uuid protection_uuid,
                                                            models::UserUuid user_uuid) {
    auto& actor = caller.operation();
    auto removed = co_await ops::protection::remove_approver(state, actor, scope, protection_uuid, user_uuid, ops::protection::Need::Write,
                                                             ops::protection::InactiveApprover::Refused);
    if (!removed) co_return std::unexpected(api_error_from_op(removed.error()));
    co_return ApiResult<void>{};
}

namespace {

// For ApiError only. An http::Rejection from parsing the path, query or body builds its own answer
// through response(), so the routes use reject() just for errors of the working functions.
http::Response reject(const ApiError& e) { return e.into_response(); }

http::Response json_answer(int status, const boost::json::value& v) { return http::Response::json(status, base::json::write(v)); }

std::expected<models::NewBranchProtection, http::Rejection> read_create(const boost::json::object& o) {
    // Fields are read one after another and the first bad one ends the reading, so a body with
    // several mistakes reports one of them. JsonFields keeps its default treatment of null here,
    // while read_update asks for Null::absent.
    JsonFields f(o);
    models::NewBranchProtection rule;
    auto pattern = f.required_string("branch_pattern");
    if (!pattern) return std::unexpected(pattern.error());
    rule.branch_pattern = std::move(*pattern);
    // Each key is paired with a pointer to the member it fills. All pairs in the list must have
    // one type, so only plain bool members fit. A flag added here becomes mandatory for clients
    // that create rules.
    for (auto [key, field] : {std::pair{"require_pull", &models::NewBranchProtection::require_pull},
                              std::pair{"require_pull_single_commit", &models::NewBranchProtection::require_pull_single_commit},
                              std::pair{"require_fastforward", &models::NewBranchProtection::require_fastforward},
                              std::pair{"require_owner_merge", &models::NewBranchProtection::require_owner_merge},
                              std::pair{"allow_owner_bypass", &models::NewBranchProtection::allow_owner_bypass}}) {
        auto flag = f.required_bool(key);
        if (!flag) return std::unexpected(flag.error());
        rule.*field = *flag;
    }
    // The one flag a client may leave out. The result nests an optional inside an expected: the
    // error test covers a bad value, and value_or(false) covers a missing one, so leaving the key
    // out and sending false store the same.
    auto multi = f.optional_bool("allow_multi_commit_fastforward_pull");
    if (!multi) return std::unexpected(multi.error());
    rule.allow_multi_commit_fastforward_pull = multi->value_or(false);
    auto approvals = f.required_i16("require_num_approvals");
    if (!approvals) return std::unexpected(approvals.error());
    rule.require_num_approvals = *approvals;
    return rule;
}

std::expected<models::BranchProtectionChanges, http::Rejection> read_update(const boost::json::object& o) {
    // Fields of the changes stay optional so that a value not sent can be told from one sent as
    // false. The body {"require_pull": false} yields require_pull engaged with false and every
    // other field empty.
    JsonFields f(o, JsonFields::Null::absent);
    models::BranchProtectionChanges c;
    auto pattern = f.optional_string("branch_pattern");
    if (!pattern) return std::unexpected(pattern.error());
    c.branch_pattern = std::move(*pattern);
    // The multi-commit flag sits in this list with the others, as no flag is mandatory in an
    // update. The assignment copies the whole optional, so an absent key leaves its member
    // disengaged and not false.
    for (auto [key, field] :
         {std::pair{"require_pull", &models::BranchProtectionChanges::require_pull},
          std::pair{"require_pull_single_commit", &models::BranchProtectionChanges::require_pull_single_commit},
          std::pair{"require_fastforward", &models::BranchProtectionChanges::require_fastforward},
          std::pair{"require_owner_merge", &models::BranchProtectionChanges::require_owner_merge},
          std::pair{"allow_owner_bypass", &models::BranchProtectionChanges::allow_owner_bypass},
          std::pair{"allow_multi_commit_fastforward_pull", &models::BranchProtectionChanges::allow_multi_commit_fastforward_pull}}) {
        auto flag = f.optional_bool(key);
        if (!flag) return std::unexpected(flag.error());
        c.*field = *flag;
    }
    auto approvals = f.optional_i16("require_num_approvals");
    if (!approvals) return std::unexpected(approvals.error());
    c.require_num_approvals = *approvals;
    return c;
}

asio::awaitable<http::Response> list_route(http::Request& req, auth::RouteCaller& caller, PathForm form) {
    const auto& state = core::state::from(req);
    auto scope = path_scope(req, form);
    auto query = http::query(req);
    // The query is parsed before list_protections opens a session, so a malformed one costs no
    // database connection.
    if (!query) co_return query.error().response();
    auto branch = query->one("branch");
    if (!branch) co_return branch.error().response();
    // branch is an optional inside a result; one dereference hands on the optional itself, and a
    // request without the parameter thus reaches the branch that lists all rules.
    auto rules = co_await list_protections(state, caller, scope, *branch);
    if (!rules) co_return reject(rules.error());
    boost::json::array a;
    for (const auto& rule : *rules) a.push_back(write_protection_view(rule));
    // With no rules the loop adds nothing and the answer is 200 with an empty array, not a 404.
    co_return json_answer(200, a);
}

asio::awaitable<http::Response> create_route(http::Request& req, auth::RouteCaller& caller, PathForm form) {
    const auto& state = core::state::from(req);
    auto scope = path_scope(req, form);
    // The body passes two stages: json_body yields an object for the named record, then
    // read_create turns it into typed fields. Either can refuse it, and both do so before the
    // operation starts.
    auto json = co_await json_body(req, records::kBranchProtectionCreate);
    if (!json) co_return json.error().response();
    auto body = read_create(*json);
    if (!body) co_return body.error().response();
    auto created = co_await create_protection(state, caller, scope, *body);
    if (!created) co_return reject(created.error());
    co_return json_answer(201, write_protection_view(*created));
}

asio::awaitable<http::Response> get_route(http::Request& req, auth::RouteCaller& caller, PathForm form) {
    const auto& state = core::state::from(req);
    auto scope = path_scope(req, form);
    // The name must match the placeholder in the path that add_protection_routes registers.
    auto uuid = http::path_uuid(req, "protection_uuid");
    if (!uuid) co_return uuid.error().response();
    auto rule = co_await get_protection(state, caller, scope, *uuid);
    if (!rule) co_return reject(rule.error());
    co_return json_answer(200, write_protection_view(*rule));
}

asio::awaitable<http::Response> update_route(http::Request& req, auth::RouteCaller& caller, PathForm form) {
    const auto& state = core::state::from(req);
    auto scope = path_scope(req, form);
    // The path is read before the body, so a request with both a bad UUID and a bad body is told
    // about the UUID.
    auto uuid = http::path_uuid(req, "protection_uuid");
    if (!uuid) co_return uuid.error().response();
    auto json = co_await json_body(req, records::kBranchProtectionUpdate);
    if (!json) co_return json.error().response();
    auto body = read_update(*json);
    if (!body) co_return body.error().response();
    auto rule = co_await update_protection(state, caller, scope, *uuid, *body);
    if (!rule) co_return reject(rule.error());
    co_return json_answer(200, write_protection_view(*rule));
}

asio::awaitable<http::Response> delete_route(http::Request& req, auth::RouteCaller& caller, PathForm form) {
    const auto& state = core::state::from(req);
    auto scope = path_scope(req, form);
    auto uuid = http::path_uuid(req, "protection_uuid");
    if (!uuid) co_return uuid.error().response();
    auto removed = co_await delete_protection(state, caller, scope, *uuid);
    if (!removed) co_return reject(removed.error());
    co_return http::Response::empty(204);
}

asio::awaitable<http::Response> list_approvers_route(http::Request& req, auth::RouteCaller& caller, PathForm form) {
    const auto& state = core::state::from(req);
    // Resolving the caller comes first because list_protection_approvers needs the ApiAuth. A
    // failed authentication therefore outranks a malformed UUID in the path.
    auto auth = co_await caller.auth();
    if (!auth) co_return reject(auth.error());
    auto scope = path_scope(req, form);
    auto uuid = http::path_uuid(req, "protection_uuid");
    if (!uuid) co_return uuid.error().response();
    auto listed = co_await list_protection_approvers(state, *auth, scope, *uuid);
    if (!listed) co_return reject(listed.error());
    boost::json::array a;
    // Each approver is rendered for the caller who asks, so the same user may be written
    // differently for different callers.
    for (const auto& u : listed->approvers) a.push_back(user_view::to_json_for(u, listed->caller));
    co_return json_answer(200, a);
}

asio::awaitable<http::Response> create_approver_route(http::Request& req, auth::RouteCaller& caller, PathForm form) {
    const auto& state = core::state::from(req);
    auto scope = path_scope(req, form);
    auto uuid = http::path_uuid(req, "protection_uuid");
    if (!uuid) co_return uuid.error().response();
    auto json = co_await json_body(req, records::kCreateBranchProtectionApprover);
    if (!json) co_return json.error().response();
    auto user_uuid = JsonFields(*json).required_uuid("user_uuid");
    if (!user_uuid) co_return user_uuid.error().response();
    // The wrapper sets the user's UUID apart from the rule's plain pg::Uuid, the argument just
    // before it.
    auto added = co_await create_protection_approver(state, caller, scope, *uuid, models::UserUuid{*user_uuid});
    if (!added) co_return reject(added.error());
    co_return json_answer(201, user_view::to_json_for(added->approvers.front(), added->caller));
}

asio::awaitable<http::Response> delete_approver_route(http::Request& req, auth::RouteCaller& caller, PathForm form) {
    const auto& state = core::state::from(req);
    auto scope = path_scope(req, form);
    auto uuid = http::path_uuid(req, "protection_uuid");
    if (!uuid) co_return uuid.error().response();
    // The rule's UUID is checked before the user's; both must parse before the operation is
    // called.
    auto user_uuid = http::path_uuid(req, "user_uuid");
    if (!user_uuid) co_return user_uuid.error().response();
    auto removed = co_await delete_protection_approver(state, caller, scope, *uuid, models::UserUuid{*user_uuid});
    if (!removed) co_return reject(removed.error());
    co_return http::Response::empty(204);
}

}  // namespace

// prefix and form must describe the same kind of path, because path_scope later reads the request
// according to form. For prefix "/users/{username}/repos/{repo_slug}" the longest path is
// "/users/{username}/repos/{repo_slug}/protections/{protection_uuid}/approvers/{user_uuid}".
void add_protection_routes(http::Router& r, const std::string& prefix, PathForm form) {
    const std::string rules = prefix + "/protections";
    const std::string rule = rules + "/{protection_uuid}";
    // form is captured by value since the handler outlives this call. The lambda is no coroutine
    // itself: it passes form by value into the coroutine it returns, which then does not depend on
    // the lambda's captures.
    r.get(rules, auth::token_route([form](http::Request& req, auth::RouteCaller& caller) { return list_route(req, caller, form); }));
    r.post(rules, auth::token_route([form](http::Request& req, auth::RouteCaller& caller) { return create_route(req, caller, form); }));
    r.get(rule, auth::token_route([form](http::Request& req, auth::RouteCaller& caller) { return get_route(req, caller, form); }));
    r.put(rule, auth::token_route([form](http::Request& req, auth::RouteCaller& caller) { return update_route(req, caller, form); }));
    r.del(rule, auth::token_route([form](http::Request& req, auth::RouteCaller& caller) { return delete_route(req, caller, form); }));
    // The one route here registered with Needs::Actor, and its handler is the one that calls
    // caller.auth(); keep the two together.
    r.get(rule + "/approvers", auth::token_route(auth::Needs::Actor, [form](http::Request& req, auth::RouteCaller& caller) {
              return list_approvers_route(req, caller, form);
          }));
    r.post(rule + "/approvers",
           auth::token_route([form](http::Request& req, auth::RouteCaller& caller) { return create_approver_route(req, caller, form); }));
    r.del(rule + "/approvers/{user_uuid}",
          auth::token_route([form](http::Request& req, auth::RouteCaller& caller) { return delete_approver_route(req, caller, form); }));
}

}  // namespace api::repo
