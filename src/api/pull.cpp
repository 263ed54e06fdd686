#include "api/pull.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "api/auth.hpp"
#include "api/body_records.hpp"
#include "api/json_body.hpp"
#include "api/pull_frame.hpp"
#include "api/pull_review.hpp"
#include "base/json.hpp"
#include "core/validation.hpp"
#include "db/api_token.hpp"
#include "db/team.hpp"
#include "events/event_emit.hpp"
#include "events/mentions.hpp"
#include "events/publish.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "git/merge.hpp"
#include "http_shared/pull_create.hpp"
#include "http_shared/pull_detail.hpp"
#include "http_shared/pull_merge.hpp"
#include "http_shared/pull_protection.hpp"
#include "http_shared/pull_source_change.hpp"

namespace asio = boost::asio;

namespace api::pull {

namespace {

using core::state::AppState;
using JsonResult = ApiResult<boost::json::object>;

constexpr std::string_view kStatuses[] = {"open", "draft", "closed", "merged"};
constexpr std::string_view kVisibilities[] = {"public", "private"};

bool username_text(std::string_view s) {
    if (s.size() < 2 || s.size() > 20) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

}  // namespace

ApiResult<repo::RepoPathScope> parse_source_repo(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto slash = text.find('/', start);
        parts.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    using core::validation::is_valid_slug;
    if (parts.size() == 2 && username_text(parts[0]) && !core::validation::is_reserved_username(parts[0]) && is_valid_slug(parts[1]))
        return repo::RepoPathScope{repo::RepoPathScope::User{parts[0], parts[1]}};
    if (parts.size() == 3 && parts[0] == "teams" && is_valid_slug(parts[1]) && is_valid_slug(parts[2]))
        return repo::RepoPathScope{repo::RepoPathScope::Team{parts[1], parts[2]}};
    return std::unexpected(ApiError::bad_request("source_repo", "Source repo is required."));
}

namespace {

http::Response answer(const JsonResult& result, int status = 200) {
    if (!result) return result.error().into_response();
    return http::Response::json(status, base::json::write(*result));
}

// --- list -------------------------------------------------------------------------------------------------

std::expected<models::RepoPullListFilter, http::Rejection> read_list_filter(const http::Params& query) {
    models::RepoPullListFilter filter;
    auto status = query.one("status");
    if (!status) return std::unexpected(status.error());
    if (*status) {
        filter.status = models::from_word<models::RepoPullStatus>(**status);
        if (!filter.status)
            return std::unexpected(query.reject(fmt::format("status: unknown variant `{}`, expected one of `open`, `draft`, `closed`, `merged`", **status)));
    }
    auto visibility = query.one("visibility");
    if (!visibility) return std::unexpected(visibility.error());
    if (*visibility) {
        filter.visibility = models::from_word<models::RepoPullVisibility>(**visibility);
        if (!filter.visibility)
            return std::unexpected(query.reject(fmt::format("visibility: unknown variant `{}`, expected `public` or `private`", **visibility)));
    }
    for (auto [key, target] : {std::pair{"target_ref", &filter.target_ref}, std::pair{"created_by", &filter.created_by},
                               std::pair{"merged_by", &filter.merged_by}, std::pair{"closed_by", &filter.closed_by}}) {
        auto v = query.one(key);
        if (!v) return std::unexpected(v.error());
        *target = std::move(*v);
    }
    return filter;
}

asio::awaitable<JsonResult> list_pulls(const AppState& state, const auth::ApiAuth& auth, const PullPath& path,
                                       const models::RepoPullListFilter& requested, const core::paging::Paging& paging) {
    models::RepoPullListFilter filter = requested;
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(db_failure(session.error()));
    pg::Executor db(*session);
    auto opened = co_await open_repo(db, auth, path, Entry::ReadOrUpstream);
    if (!opened) co_return std::unexpected(opened.error());
    filter.caller_user_id = opened->user.id;
    filter.caller_is_maintainer = co_await has_maintainer_access(db, opened->repo, opened->user);
    auto rows = co_await models::repo_pull::list(db, opened->repo.id, filter, paging.page(), paging.page_size());
    if (!rows) co_return std::unexpected(api_error_from_db(rows.error()));
    auto page = paging.fill(std::move(*rows));
    co_return page.to_json(pull_view);
}

asio::awaitable<http::Response> handle_list(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    PullPath path = read_scope(req);
    auto query = http::query(req);
    if (!query) co_return query.error().response();
    auto filter = read_list_filter(*query);
    if (!filter) co_return filter.error().response();
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();
    auto listed = co_await list_pulls(state, *auth, path, *filter, *paging);
    co_return answer(listed);
}

// --- read one ---------------------------------------------------------------------------------------------

asio::awaitable<JsonResult> get_pull(const AppState& state, const auth::ApiAuth& auth, const PullPath& path, std::int32_t number) {
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(db_failure(session.error()));
    pg::Executor db(*session);
    auto opened = co_await open_repo(db, auth, path, Entry::ReadOrUpstream);
    if (!opened) co_return std::unexpected(opened.error());
    auto pull = co_await find_pull(db, opened->repo, number, Missing::NamesRepo);
    if (!pull) co_return std::unexpected(pull.error());
    auto visible = co_await ensure_pull_visible(db, opened->repo, *pull, opened->user);
    if (!visible) co_return std::unexpected(visible.error());

    std::optional<models::Repo> source;
    auto found = co_await models::repo::find_by_id(db, pull->source_repo_id);
    if (found) source = std::move(*found);
    auto inspection = co_await http_shared::pull_protection::inspect_pull_commits(state.repos_dir, source, opened->repo, *pull);
    std::optional<std::string> known;
    if (inspection) known = inspection->source_commit.hex();
    auto detail = co_await http_shared::pull_detail::load_pull_detail(db, state.repos_dir, *pull, known);
    auto view = pull_view(detail.pull);
    view["current_source_oid"] = detail.current_source_oid ? boost::json::value(*detail.current_source_oid) : boost::json::value(nullptr);
    view["source_branch_advanced_after_merge"] = detail.source_branch_advanced_after_merge;
    co_return view;
}

asio::awaitable<http::Response> handle_get(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    PullPath path = read_scope(req);
    auto number = read_number(req);
    if (!number) co_return number.error().response();
    auto result = co_await get_pull(state, *auth, path, *number);
    co_return answer(result);
}

// --- create -----------------------------------------------------------------------------------------------

struct PullCreate {
    std::string source_repo, source_ref, target_ref, title, body;
    models::RepoPullStatus status = models::RepoPullStatus::Open;
    std::optional<models::RepoPullVisibility> visibility;
};

std::expected<PullCreate, http::Rejection> read_create(const boost::json::object& o) {
    JsonFields f(o, JsonFields::Null::absent);
    PullCreate c;
    for (auto [key, target] : {std::pair{"source_repo", &c.source_repo}, std::pair{"source_ref", &c.source_ref},
                               std::pair{"target_ref", &c.target_ref}, std::pair{"title", &c.title}}) {
        auto v = f.required_string(key);
        if (!v) return std::unexpected(v.error());
        *target = std::move(*v);
    }
    auto body = f.optional_string("body");
    if (!body) return std::unexpected(body.error());
    c.body = body->value_or("");
    auto status = f.optional_word("status", kStatuses);
    if (!status) return std::unexpected(status.error());
    if (*status) c.status = *models::from_word<models::RepoPullStatus>(**status);
    auto visibility = f.optional_word("visibility", kVisibilities);
    if (!visibility) return std::unexpected(visibility.error());
    if (*visibility) c.visibility = models::from_word<models::RepoPullVisibility>(**visibility);
    return c;
}

ApiError create_access_error(http_shared::pull_create::PullCreateAccess access) {
    using A = http_shared::pull_create::PullCreateAccess;
    switch (access) {
        case A::TeamMembersOnly:
            return ApiError::forbidden("repo_pull_policy", "Pull creation is limited to team members, repo owners, and staff for this public repo.");
        case A::OwnersOnly: return ApiError::forbidden("repo_pull_policy", "Pull creation is limited to repo owners and staff for this public repo.");
        case A::Archived:
        case A::Allowed: break;
    }
    return ApiError::forbidden("repo_pull_policy", "Archived repos are read-only.");
}

ApiError pull_store_error(const models::DbError& e) {
    if (e.is(models::DbError::Kind::Constraint)) {
        const auto& c = e.constraint_name();
        if (c == "unique_open_repo_pull_refs") return api_error_from_model_error(ModelError::conflict("open repo pull already exists for source and target refs"));
        if (c == "valid_repo_pull_refs") return api_error_from_model_error(ModelError::conflict("source and target refs must not be identical within the same repo"));
        if (c == "valid_repo_pull_status") return api_error_from_model_error(ModelError::conflict("status should be 'open', 'draft', 'closed', or 'merged'"));
    }
    return api_error_from_db(e);
}

struct Created {
    models::RepoPull pull;
    models::Repo target;
    models::Repo source;
};

asio::awaitable<ApiResult<Created>> create_in_transaction(const AppState& state, const auth::ApiAuth& auth, const PullPath& path,
                                                          const PullCreate& body) {
    auto tx = co_await pg::Executor(state.db).begin();
    if (!tx) co_return std::unexpected(db_failure(tx.error()));
    pg::Executor db(*tx);
    auto opened = co_await open_repo(db, auth, path, Entry::Read);
    if (!opened) co_return std::unexpected(opened.error());
    const auto& user = opened->user;
    const auto& target = opened->repo;
    std::optional<models::User> actor = user;
    auto access = co_await http_shared::pull_create::pull_create_access(db, target, actor);
    if (!access) co_return std::unexpected(api_error_from_db(access.error()));
    if (*access != http_shared::pull_create::PullCreateAccess::Allowed) co_return std::unexpected(create_access_error(*access));

    auto source_scope = parse_source_repo(body.source_repo);
    if (!source_scope) co_return std::unexpected(source_scope.error());
    auto source = co_await repo::find_repo(db, *source_scope);
    if (!source) co_return std::unexpected(source.error());
    auto source_read = co_await repo::ensure_read_access_or_upstream(db, *source, user);
    if (!source_read) co_return std::unexpected(source_read.error());

    using RefKind = http_shared::pull_create::PullRefCheck::Kind;
    auto refs = co_await http_shared::pull_create::check_pull_refs_exist(state.repos_dir, *source, target, body.source_ref, body.target_ref);
    if (refs.kind == RefKind::SourceMissing)
        co_return std::unexpected(ApiError::bad_request("source_ref_not_found", fmt::format("Source branch '{}' does not exist in source repo.", refs.branch)));
    if (refs.kind == RefKind::TargetMissing)
        co_return std::unexpected(ApiError::bad_request("target_ref_not_found", fmt::format("Target branch '{}' does not exist in target repo.", refs.branch)));
    if (body.status != models::RepoPullStatus::Open && body.status != models::RepoPullStatus::Draft)
        co_return std::unexpected(ApiError::bad_request("invalid_status", "Status should be 'open' or 'draft' on create."));

    bool maintainer = co_await has_maintainer_access(db, target, user);
    auto visibility = http_shared::pull_create::pull_visibility(body.visibility, target, maintainer);
    if (!visibility) co_return std::unexpected(ApiError::conflict("require_private_pulls", "This repo requires private pulls."));

    models::NewRepoPull values{target.id, body.target_ref, source->id, body.source_ref, body.title, body.body, user.id, body.status, *visibility};
    auto pull = co_await models::repo_pull::create(*tx, values);
    if (!pull) co_return std::unexpected(pull_store_error(pull.error()));

    auto team_slug = path.team_slug();
    std::vector<models::Event> events;
    auto emit = [&](pg::Executor sp) { return event_emit::emit_pull_created(sp, user, target, *pull, team_slug); };
    auto stored = co_await event_emit::behind_savepoint(pg::Executor(*tx), emit);
    if (stored) events.push_back(std::move(*stored));
    auto mentions = core::validation::extract_mentions_from_pair(body.title, body.body);
    event_emit::MentionSource subject{event_emit::MentionSource::Pull{&*pull}};
    auto mentioned = co_await event_emit::emit_mentions(db, user, target, team_slug, subject, mentions);
    if (!mentioned) co_return std::unexpected(api_error_from_db(mentioned.error()));
    for (auto& e : *mentioned) events.push_back(std::move(e));

    auto committed = co_await events_server::commit_and_publish(*tx, state, std::move(events));
    if (!committed) co_return std::unexpected(api_error_from_db(committed.error()));
    co_return Created{std::move(*pull), target, std::move(*source)};
}

asio::awaitable<http::Response> handle_create(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    PullPath path = read_scope(req);
    auto json = co_await json_body(req, records::kRepoPullCreate);
    if (!json) co_return json.error().response();
    auto body = read_create(*json);
    if (!body) co_return body.error().response();
    auto created = co_await create_in_transaction(state, *auth, path, *body);
    if (!created) co_return created.error().into_response();
    // After the commit: a failure here is logged and leaves the pull as it is.
    co_await http_shared::pull_create::sync_created_pull_head(state.repos_dir, created->target, created->source, created->pull);
    co_return http::Response::json(201, base::json::write(pull_view(created->pull)));
}

// --- update -----------------------------------------------------------------------------------------------

std::expected<models::RepoPullUpdate, http::Rejection> read_update(const boost::json::object& o) {
    JsonFields f(o, JsonFields::Null::absent);
    models::RepoPullUpdate u;
    for (auto [key, target] : {std::pair{"target_ref", &u.target_ref}, std::pair{"source_ref", &u.source_ref},
                               std::pair{"title", &u.title}, std::pair{"body", &u.body}}) {
        auto v = f.optional_string(key);
        if (!v) return std::unexpected(v.error());
        *target = std::move(*v);
    }
    auto visibility = f.optional_word("visibility", kVisibilities);
    if (!visibility) return std::unexpected(visibility.error());
    if (*visibility) u.visibility = models::from_word<models::RepoPullVisibility>(**visibility);
    return u;
}

struct Updated {
    models::RepoPull pull;
    models::Repo repo;
    std::string previous_source_ref;
};

asio::awaitable<ApiResult<Updated>> update_in_transaction(const AppState& state, const auth::ApiAuth& auth, const PullPath& path,
                                                          std::int32_t number, const models::RepoPullUpdate& change) {
    auto tx = co_await pg::Executor(state.db).begin();
    if (!tx) co_return std::unexpected(db_failure(tx.error()));
    pg::Executor db(*tx);
    auto opened = co_await open_repo(db, auth, path, Entry::Read);
    if (!opened) co_return std::unexpected(opened.error());
    const auto& user = opened->user;
    const auto& repo = opened->repo;
    auto previous = co_await find_pull_for_update(*tx, repo, number, Missing::NamesRepo);
    if (!previous) co_return std::unexpected(previous.error());
    auto visible = co_await ensure_pull_visible(db, repo, *previous, user);
    if (!visible) co_return std::unexpected(visible.error());
    if (previous->status == models::RepoPullStatus::Merged)
        co_return std::unexpected(ApiError::bad_request("repo_pull_merged_read_only", "Merged pulls cannot be modified."));
    auto write = co_await ensure_pull_author_or_maintainer_access(db, repo, *previous, user);
    if (!write) co_return std::unexpected(write.error());
    if ((change.target_ref || change.source_ref) && previous->created_by_id != user.id && !user.is_staff.value)
        co_return std::unexpected(ApiError::forbidden("repo_pull_ref_write_access", "Write access to pull ref required."));
    if (change.visibility == models::RepoPullVisibility::Public) {
        if (repo.visibility == models::RepoVisibility::Private)
            co_return std::unexpected(ApiError::conflict("private_repo_pull_visibility", "Pulls on private repos cannot be made public."));
        bool maintainer = co_await has_maintainer_access(db, repo, user);
        if (repo.require_private_pulls && !maintainer)
            co_return std::unexpected(ApiError::conflict("require_private_pulls", "This repo requires private pulls."));
    }

    auto updated = co_await models::repo_pull::update(db, previous->id, change);
    if (!updated) co_return std::unexpected(pull_store_error(updated.error()));

    auto team_slug = path.team_slug();
    std::vector<models::Event> events;
    auto emit = [&](pg::Executor sp) { return event_emit::emit_pull_updated(sp, user, repo, *updated, team_slug); };
    auto stored = co_await event_emit::behind_savepoint(pg::Executor(*tx), emit);
    if (stored) events.push_back(std::move(*stored));
    auto before = core::validation::extract_mentions_from_pair(previous->title, previous->body);
    auto after = core::validation::extract_mentions_from_pair(updated->title, updated->body);
    auto added = core::validation::added_mentions(before, after);
    event_emit::MentionSource subject{event_emit::MentionSource::Pull{&*updated}};
    auto mentioned = co_await event_emit::emit_mentions(db, user, repo, team_slug, subject, added);
    if (!mentioned) co_return std::unexpected(api_error_from_db(mentioned.error()));
    for (auto& e : *mentioned) events.push_back(std::move(e));

    auto committed = co_await events_server::commit_and_publish(*tx, state, std::move(events));
    if (!committed) co_return std::unexpected(api_error_from_db(committed.error()));
    co_return Updated{std::move(*updated), repo, previous->source_ref};
}

asio::awaitable<http::Response> handle_update(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    PullPath path = read_scope(req);
    auto number = read_number(req);
    if (!number) co_return number.error().response();
    auto json = co_await json_body(req, records::kRepoPullUpdate);
    if (!json) co_return json.error().response();
    auto change = read_update(*json);
    if (!change) co_return change.error().response();
    auto updated = co_await update_in_transaction(state, *auth, path, *number, *change);
    if (!updated) co_return updated.error().into_response();
    co_await http_shared::pull_source_change::refresh_after_source_ref_change(state, updated->repo, updated->pull,
                                                                             updated->previous_source_ref);
    co_return http::Response::json(200, base::json::write(pull_view(updated->pull)));
}

// --- status -----------------------------------------------------------------------------------------------

asio::awaitable<JsonResult> change_status(const AppState& state, const auth::ApiAuth& auth, const PullPath& path, std::int32_t number,
                                          models::RepoPullStatus requested) {
    auto tx = co_await pg::Executor(state.db).begin();
    if (!tx) co_return std::unexpected(db_failure(tx.error()));
    pg::Executor db(*tx);
    auto opened = co_await open_repo(db, auth, path, Entry::Read);
    if (!opened) co_return std::unexpected(opened.error());
    const auto& user = opened->user;
    const auto& repo = opened->repo;
    // Locked: a merge committed while this request waited is seen here, and a merged pull stays merged.
    auto pull = co_await find_pull_for_update(*tx, repo, number, Missing::NamesRepo);
    if (!pull) co_return std::unexpected(pull.error());
    auto visible = co_await ensure_pull_visible(db, repo, *pull, user);
    if (!visible) co_return std::unexpected(visible.error());
    if (pull->status == models::RepoPullStatus::Merged)
        co_return std::unexpected(ApiError::bad_request("repo_pull_merged_read_only", "Merged pulls cannot be modified."));
    if (requested == models::RepoPullStatus::Merged)
        co_return std::unexpected(ApiError::bad_request("repo_pull_use_merge_endpoint", "Use the merge endpoint to merge a pull."));
    auto write = co_await ensure_pull_author_or_maintainer_access(db, repo, *pull, user);
    if (!write) co_return std::unexpected(write.error());

    const auto previous = pull->status;
    auto changed = co_await models::repo_pull::change_status(db, pull->id, requested, user.id);
    if (!changed) co_return std::unexpected(pull_store_error(changed.error()));

    auto team_slug = path.team_slug();
    std::vector<models::Event> events;
    auto emit = [&](pg::Executor sp) {
        if (requested == models::RepoPullStatus::Closed) return event_emit::emit_pull_closed(sp, user, repo, *changed, team_slug);
        if (requested == models::RepoPullStatus::Open && previous == models::RepoPullStatus::Closed)
            return event_emit::emit_pull_reopened(sp, user, repo, *changed, team_slug);
        return event_emit::emit_pull_updated(sp, user, repo, *changed, team_slug);
    };
    auto stored = co_await event_emit::behind_savepoint(pg::Executor(*tx), emit);
    if (stored) events.push_back(std::move(*stored));
    auto committed = co_await events_server::commit_and_publish(*tx, state, std::move(events));
    if (!committed) co_return std::unexpected(api_error_from_db(committed.error()));
    co_return pull_view(*changed);
}

asio::awaitable<http::Response> handle_status(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    PullPath path = read_scope(req);
    auto number = read_number(req);
    if (!number) co_return number.error().response();
    auto json = co_await json_body(req, records::kRepoPullStatusUpdate);
    if (!json) co_return json.error().response();
    JsonFields f(*json, JsonFields::Null::absent);
    auto status = f.required_word("status", kStatuses);
    if (!status) co_return status.error().response();
    auto requested = *models::from_word<models::RepoPullStatus>(*status);
    auto result = co_await change_status(state, *auth, path, *number, requested);
    co_return answer(result);
}

// --- merge ------------------------------------------------------------------------------------------------

asio::awaitable<JsonResult> merge(const AppState& state, const auth::ApiAuth& auth, const PullPath& path, std::int32_t number,
                                  const http_shared::pull_merge::MergePullRequest& body) {
    http_shared::pull_merge::MergePullRequest request = body;
    {
        // The gates read on a connection of their own, given back before the merge takes its transaction.
        auto session = co_await state.db->session();
        if (!session) co_return std::unexpected(db_failure(session.error()));
        pg::Executor db(*session);
        auto opened = co_await open_repo(db, auth, path, Entry::Maintainer);
        if (!opened) co_return std::unexpected(opened.error());
        if (opened->repo.team_id) {
            auto team = co_await models::team::find_by_id(db, *opened->repo.team_id);
            if (!team) co_return std::unexpected(api_error_from_db(team.error()));
            request.team = std::move(*team);
        }
        request.actor = std::move(opened->user);
        request.target_repo = std::move(opened->repo);
        request.pull_number = number;
        request.allow_merge_commit = true;
    }
    const models::Repo target = request.target_repo;
    auto merged = co_await http_shared::pull_merge::merge_pull(state, request);
    if (!merged) {
        using Kind = http_shared::pull_merge::MergePullError::Kind;
        const auto& e = merged.error();
        switch (e.kind) {
            case Kind::PullNotFound: co_return std::unexpected(pull_not_found(Missing::NamesRepo, number, target));
            case Kind::PullNotOpen:
                if (e.status == models::RepoPullStatus::Merged)
                    co_return std::unexpected(ApiError::conflict("repo_pull_already_merged", "This pull has already been merged."));
                co_return std::unexpected(ApiError::bad_request("repo_pull_merge_requires_open", "Only open pulls can be merged."));
            case Kind::BranchProtection: co_return std::unexpected(ApiError::conflict("repo_pull_merge_branch_protection", e.reason));
            case Kind::Merge: co_return std::unexpected(api_error_from_merge_error(e.merge));
            case Kind::Db:
                if (e.db && e.db->is(models::DbError::Kind::NotFound))
                    co_return std::unexpected(api_error_from_model_error(ModelError::not_found(fmt::format("source repo for pull number '{}' not found", number))));
                co_return std::unexpected(api_error_from_db(e.db.value_or(models::DbError(models::DbError::Kind::Driver))));
        }
    }
    boost::json::object out;
    out["pull"] = pull_view(merged->pull);
    out["merge_mode"] = git::merge::merge_mode_text(merged->outcome.mode);
    co_return out;
}

asio::awaitable<http::Response> handle_merge(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    PullPath path = read_scope(req);
    auto number = read_number(req);
    if (!number) co_return number.error().response();
    auto json = co_await json_body(req, records::kRepoPullMergeRequest);
    if (!json) co_return json.error().response();
    JsonFields f(*json, JsonFields::Null::absent);
    http_shared::pull_merge::MergePullRequest request;
    for (auto [key, target] : {std::pair{"expected_target_oid", &request.expected_target_id},
                               std::pair{"expected_source_oid", &request.expected_source_id}, std::pair{"message", &request.message}}) {
        auto v = f.optional_string(key);
        if (!v) co_return v.error().response();
        *target = std::move(*v);
    }
    if (auto bad = core::validation::merge_guards_problem(request.expected_target_id, request.expected_source_id))
        co_return ApiError::bad_request("validation_error", *bad).into_response();
    auto merged = co_await merge(state, *auth, path, *number, request);
    co_return answer(merged);
}

// --- protection -------------------------------------------------------------------------------------------

asio::awaitable<JsonResult> protection_status(const AppState& state, const auth::ApiAuth& auth, const PullPath& path,
                                              std::int32_t number) {
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(db_failure(session.error()));
    pg::Executor db(*session);
    auto opened = co_await open_repo(db, auth, path, Entry::ReadOrUpstream);
    if (!opened) co_return std::unexpected(opened.error());
    auto pull = co_await find_pull(db, opened->repo, number, Missing::NamesRepo);
    if (!pull) co_return std::unexpected(pull.error());
    auto visible = co_await ensure_pull_visible(db, opened->repo, *pull, opened->user);
    if (!visible) co_return std::unexpected(visible.error());
    std::optional<models::User> viewer = opened->user;
    auto judged = co_await http_shared::pull_protection::evaluate_for_user(db, state.repos_dir, viewer, opened->repo, *pull);
    if (!judged) co_return std::unexpected(api_error_from_db(judged.error()));
    co_return http_shared::pull_protection::to_json(*judged);
}

asio::awaitable<http::Response> handle_protection(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    PullPath path = read_scope(req);
    auto number = read_number(req);
    if (!number) co_return number.error().response();
    auto result = co_await protection_status(state, *auth, path, *number);
    co_return answer(result);
}

}  // namespace

ApiError api_error_from_merge_error(const git::merge::PullMergeError& e) {
    using K = git::merge::PullMergeError::Kind;
    switch (e.kind) {
        case K::InvalidTargetRef: return ApiError::bad_request("repo_pull_merge_invalid_target_ref", "Target ref is not a valid branch reference.");
        case K::RefNotFound: return ApiError::bad_request("repo_pull_merge_ref_not_found", "Source or target ref could not be resolved.");
        case K::FastForwardRequired:
            return ApiError::conflict("repo_pull_merge_fast_forward_required", "Source and target branches have diverged and require a fast-forward merge.");
        case K::Conflicts: return ApiError::conflict("repo_pull_merge_content_conflict", "Merge has unresolved file conflicts.", e.paths);
        case K::Stale: return ApiError::conflict("repo_pull_merge_stale", "Target ref has changed since the merge was initiated.");
        case K::Failed: break;
    }
    return ApiError::internal("repo_pull_merge_failed", "An internal error occurred.");
}

http::Router router() {
    http::Router r;
    for (const std::string p : {"/teams/{team_slug}/repos/{repo_slug}", "/users/{username}/repos/{repo_slug}"}) {
        r.get(p + "/pulls", handle_list).post(p + "/pulls", handle_create);
        r.get(p + "/pulls/{number}", handle_get).put(p + "/pulls/{number}", handle_update);
        r.put(p + "/pulls/{number}/status", handle_status);
        r.post(p + "/pulls/{number}/merge", handle_merge);
        r.get(p + "/pulls/{number}/protection", handle_protection);
    }
    r.merge(review::router());
    return r;
}

}  // namespace api::pull
