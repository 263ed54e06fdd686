/*
 * Serves the pull requests of a repository: list, create, read, update, change of status, merge
 * and protection status. Each handler reads the path, then the query or body, and stops at the
 * first part that fails to parse. Reads open a session, pass open_for_viewer and work on the
 * models directly; writes go through ops::pull with the caller's operation and open no session
 * here. Every answer about a pull is built on pull_view, except the protection status, which has
 * its own JSON. router() registers the handlers for team and user repositories alike and adds the
 * review routes.
 */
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
#include "api/route_frame.hpp"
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
#include "ops/pull_detail.hpp"
#include "ops/pull_merge.hpp"
#include "ops/pull_protection.hpp"
#include "ops/pull_source_change.hpp"
#include "ops/pull.hpp"

namespace asio = boost::asio;

namespace api::pull {

namespace {

using core::state::AppState;
using JsonResult = ApiResult<boost::json::object>;

// The readers below dereference the result of from_word<RepoPullStatus> unchecked once a word has
// matched this list. Each entry must therefore be a word that from_word knows.
constexpr std::string_view kStatuses[] = {"open", "draft", "closed", "merged"};
// A word added here that from_word does not know would not fail: the visibility would stay empty,
// as if the client had not sent it.
constexpr std::string_view kVisibilities[] = {"public", "private"};

// Lengths count bytes, from 2 to 20 inclusive. The ranges are spelled out in ASCII, so the locale
// has no say and a byte of a multi-byte character fails. Underscore and hyphen may stand anywhere,
// even first.
bool username_text(std::string_view s) {
    if (s.size() < 2 || s.size() > 20) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

}  // namespace

ApiResult<repo::RepoPathScope> parse_source_repo(const std::string& text) {
    // Splits at every slash and keeps empty pieces, so stray slashes change the number of parts
    // and are not ignored: "core/app/" gives "core", "app" and "", which matches neither form
    // below. An empty text gives a single empty part.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto slash = text.find('/', start);
        // For "teams/core/app" the slash at 5 yields "teams" and start 6, the slash at 10 yields
        // "core" and start 11, and with no slash left the rest, "app", ends the loop.
        parts.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    using core::validation::is_valid_slug;
    // The number of parts decides the form: two name a user's repository, three starting with
    // "teams" name a team's. Since "teams/app" has two parts, its first part is judged as a
    // username. The reserved-name check applies to the user form alone.
    if (parts.size() == 2 && username_text(parts[0]) && !core::validation::is_reserved_username(parts[0]) && is_valid_slug(parts[1]))
        return repo::RepoPathScope{repo::RepoPathScope::User{parts[0], parts[1]}};
    if (parts.size() == 3 && parts[0] == "teams" && is_valid_slug(parts[1]) && is_valid_slug(parts[2]))
        return repo::RepoPathScope{repo::RepoPathScope::Team{parts[1], parts[2]}};
    return std::unexpected(api_error_from_op(ops::OpError::invalid(ops::Reason::SourceRepoRequired, "Source repo is required.")));
}

namespace {

// status applies to success only; a failure brings its own status with the error.
http::Response answer(const JsonResult& result, int status = 200) {
    if (!result) return result.error().into_response();
    return http::Response::json(status, base::json::write(*result));
}

// --- list -------------------------------------------------------------------------------------------------

std::expected<models::RepoPullListFilter, http::Rejection> read_list_filter(const http::Params& query) {
    models::RepoPullListFilter filter;
    // one() nests an optional in a result: the outer test catches a bad parameter, the inner one
    // an absent parameter, which leaves the filter field empty and so does not narrow the list.
    auto status = query.one("status");
    if (!status) return std::unexpected(status.error());
    if (*status) {
        filter.status = models::from_word<models::RepoPullStatus>(**status);
        // Without this test an unknown word, as in "status=opened", would leave the filter empty
        // and be taken for no filter at all, and the client would get pulls of every status.
        if (!filter.status)
            return std::unexpected(
                query.reject(fmt::format("status: unknown variant `{}`, expected one of `open`, `draft`, `closed`, `merged`", **status)));
    }
    auto visibility = query.one("visibility");
    if (!visibility) return std::unexpected(visibility.error());
    if (*visibility) {
        filter.visibility = models::from_word<models::RepoPullVisibility>(**visibility);
        if (!filter.visibility)
            return std::unexpected(
                query.reject(fmt::format("visibility: unknown variant `{}`, expected `public` or `private`", **visibility)));
    }
    // These four are taken as text without any check of their form. The pointers aim into the
    // local filter, so the loop fills it in place.
    for (auto [key, target] : {std::pair{"target_ref", &filter.target_ref}, std::pair{"created_by", &filter.created_by},
                               std::pair{"merged_by", &filter.merged_by}, std::pair{"closed_by", &filter.closed_by}}) {
        auto v = query.one(key);
        if (!v) return std::unexpected(v.error());
        *target = std::move(*v);
    }
    return filter;
}

asio::awaitable<JsonResult> list_pulls(const AppState& state, auth::RouteCaller& caller, const PullPath& path,
                                       const models::RepoPullListFilter& requested, const core::paging::Paging& paging) {
    // A copy, because the viewer's own fields are added below. read_list_filter never sets
    // caller_user_id or caller_is_maintainer, so they come from the checks here and not from the
    // query.
    models::RepoPullListFilter filter = requested;
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(db_failure(session.error()));
    pg::Executor db(*session);
    auto opened = co_await open_for_viewer(*session, caller, path);
    if (!opened) co_return std::unexpected(opened.error());
    filter.caller_user_id = models::UserId{opened->viewer.id};
    // Needs the viewer and repository that open_for_viewer resolved, and must run before the list
    // query, which receives its result as caller_is_maintainer.
    auto sees_private = co_await ops::pull::viewer_sees_private_pulls(db, opened->viewer, opened->repo);
    if (!sees_private) co_return std::unexpected(api_error_from_op(sees_private.error()));
    filter.caller_is_maintainer = *sees_private;
    auto rows = co_await models::repo_pull::list(db, opened->repo.id, filter, paging.page(), paging.page_size());
    if (!rows) co_return std::unexpected(api_error_from_db(rows.error()));
    // fill turns the fetched rows into a page, and pull_view is applied to each of its entries.
    auto page = paging.fill(std::move(*rows));
    co_return page.to_json(pull_view);
}

asio::awaitable<http::Response> handle_list(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    PullPath path = read_scope(req);
    auto query = http::query(req);
    if (!query) co_return query.error().response();
    auto filter = read_list_filter(*query);
    if (!filter) co_return filter.error().response();
    // Filter and paging are both settled before list_pulls opens a session, so a bad parameter
    // uses no connection.
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();
    auto listed = co_await list_pulls(state, caller, path, *filter, *paging);
    co_return answer(listed);
}

// --- read one ---------------------------------------------------------------------------------------------

asio::awaitable<JsonResult> get_pull(const AppState& state, auth::RouteCaller& caller, const PullPath& path, std::int32_t number) {
    // Declared outside the inner block because they carry the rows past the end of the session,
    // which closes with that block.
    std::optional<models::Repo> target, source;
    std::optional<models::RepoPull> pull;
    {
        auto session = co_await state.db->session();
        if (!session) co_return std::unexpected(db_failure(session.error()));
        pg::Executor db(*session);
        auto opened = co_await open_for_viewer(*session, caller, path);
        if (!opened) co_return std::unexpected(opened.error());
        // The pull is found by its number within the opened repository, then tested for visibility
        // to this viewer. Both steps must pass before anything of the pull is used.
        auto found_pull = co_await find_pull(db, opened->repo, number, Missing::NamesRepo);
        if (!found_pull) co_return std::unexpected(found_pull.error());
        auto visible = co_await ensure_pull_visible(db, opened->repo, *found_pull, opened->viewer, Missing::NamesRepo);
        if (!visible) co_return std::unexpected(visible.error());
        auto found = co_await models::repo::find_by_id(db, found_pull->source_repo_id);
        // A source repository that cannot be loaded does not fail the read: source stays empty,
        // and the inspection is given the empty optional.
        if (found) source = std::move(*found);
        // The moves come last, since the visibility check uses opened->repo and the source lookup
        // uses found_pull before them.
        target = std::move(opened->repo);
        pull = std::move(*found_pull);
    }
    // The Git reads run with the connection given back: with a pool of one, a held connection would stall
    // every other request for as long as they take. What they still read of the store takes a connection of
    // its own, statement by statement.
    auto inspection = co_await ops::pull_protection::inspect_pull_commits(state.repos_dir, source, *target, *pull);
    // A failed inspection is not an error of the request either. known then stays empty and the
    // detail is loaded without it.
    std::optional<std::string> known;
    if (inspection) known = inspection->source_commit.hex();
    auto detail = co_await ops::pull_detail::load_pull_detail(pg::Executor(state.db), state.repos_dir, *pull, known);
    // Written from the pull that load_pull_detail returned, not from the row read at the start.
    auto view = pull_view(detail.pull);
    // The key is always present: without a current source commit it holds an explicit null, so
    // clients need not test for a missing key.
    view["current_source_oid"] = detail.current_source_oid ? boost::json::value(*detail.current_source_oid) : boost::json::value(nullptr);
    view["source_branch_advanced_after_merge"] = detail.source_branch_advanced_after_merge;
    co_return view;
}

asio::awaitable<http::Response> handle_get(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    PullPath path = read_scope(req);
    auto number = read_number(req);
    if (!number) co_return number.error().response();
    auto result = co_await get_pull(state, caller, path, *number);
    co_return answer(result);
}

// --- create -----------------------------------------------------------------------------------------------

struct PullCreate {
    // Holds the body as read, before the source repository text is parsed. An absent status means
    // Open, while an absent visibility stays empty and is handed on to the operation undecided.
    std::string source_repo, source_ref, target_ref, title, body;
    models::RepoPullStatus status = models::RepoPullStatus::Open;
    std::optional<models::RepoPullVisibility> visibility;
};

std::expected<PullCreate, http::Rejection> read_create(const boost::json::object& o) {
    JsonFields f(o, JsonFields::Null::absent);
    PullCreate c;
    // The four mandatory texts, read in this order; the first that is missing or of the wrong kind
    // is the one reported.
    for (auto [key, target] : {std::pair{"source_repo", &c.source_repo}, std::pair{"source_ref", &c.source_ref},
                               std::pair{"target_ref", &c.target_ref}, std::pair{"title", &c.title}}) {
        auto v = f.required_string(key);
        if (!v) return std::unexpected(v.error());
        *target = std::move(*v);
    }
    auto body = f.optional_string("body");
    if (!body) return std::unexpected(body.error());
    // A pull without a body text and one with an empty text come out the same.
    c.body = body->value_or("");
    auto status = f.optional_word("status", kStatuses);
    if (!status) return std::unexpected(status.error());
    // The unchecked dereference holds because optional_word lets through only words of kStatuses.
    if (*status) c.status = *models::from_word<models::RepoPullStatus>(**status);
    auto visibility = f.optional_word("visibility", kVisibilities);
    if (!visibility) return std::unexpected(visibility.error());
    if (*visibility) c.visibility = models::from_word<models::RepoPullVisibility>(**visibility);
    return c;
}

// The writes judge the token in their unit of work's first round (ops/caller.hpp).
asio::awaitable<http::Response> handle_create(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    PullPath path = read_scope(req);
    auto json = co_await json_body(req, records::kRepoPullCreate);
    if (!json) co_return json.error().response();
    auto body = read_create(*json);
    if (!body) co_return body.error().response();
    // A source that does not parse is not answered here. Its error is dropped and
    // source_unreadable is set instead, which leaves the refusal to the operation along with its
    // other checks.
    auto source = parse_source_repo(body->source_repo);
    auto& actor = caller.operation();
    // The values are matched to the members by position. Several neighbours are strings, so
    // swapping source_ref and target_ref would compile without complaint. The source starts empty
    // and is filled below only if it was readable.
    ops::pull::CreateInput input{std::nullopt, body->source_ref, body->target_ref, body->title, body->body, body->status, body->visibility};
    if (source) input.source = *source;
    else input.source_unreadable = true;
    auto created = co_await ops::pull::create(state, actor, path.scope, input);
    if (!created) {
        // Here a public pull refused in a private repository is told as the repository's rule.
        if (created.error().reason() == ops::Reason::PrivatePullsOnly)
            co_return api_error_from_op(ops::OpError::conflict(ops::Reason::PrivatePullsRequired, "This repo requires private pulls."))
                .into_response();
        // Every other refusal is mapped as the operation gave it.
        co_return api_error_from_op(created.error()).into_response();
    }
    co_return http::Response::json(201, base::json::write(pull_view(created->pull)));
}

// --- update -----------------------------------------------------------------------------------------------

std::expected<models::RepoPullUpdate, http::Rejection> read_update(const boost::json::object& o) {
    // Every field is optional and an absent one stays empty, so the operation can tell "unchanged"
    // from "set to an empty text". Neither the status nor the source repository is read here; the
    // status has its own route.
    JsonFields f(o, JsonFields::Null::absent);
    models::RepoPullUpdate u;
    for (auto [key, target] : {std::pair{"target_ref", &u.target_ref}, std::pair{"source_ref", &u.source_ref}, std::pair{"title", &u.title},
                               std::pair{"body", &u.body}}) {
        auto v = f.optional_string(key);
        if (!v) return std::unexpected(v.error());
        *target = std::move(*v);
    }
    auto visibility = f.optional_word("visibility", kVisibilities);
    if (!visibility) return std::unexpected(visibility.error());
    if (*visibility) u.visibility = models::from_word<models::RepoPullVisibility>(**visibility);
    return u;
}

asio::awaitable<http::Response> handle_update(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    PullPath path = read_scope(req);
    // The number from the path is checked before the body is read, so a bad number is the error
    // reported when both are wrong.
    auto number = read_number(req);
    if (!number) co_return number.error().response();
    auto json = co_await json_body(req, records::kRepoPullUpdate);
    if (!json) co_return json.error().response();
    auto change = read_update(*json);
    if (!change) co_return change.error().response();
    auto& actor = caller.operation();
    auto updated = co_await ops::pull::update(state, actor, path.scope, *number, *change);
    if (!updated) co_return api_error_from_op(updated.error()).into_response();
    co_return http::Response::json(200, base::json::write(pull_view(*updated)));
}

// --- status -----------------------------------------------------------------------------------------------

asio::awaitable<http::Response> handle_status(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    PullPath path = read_scope(req);
    auto number = read_number(req);
    if (!number) co_return number.error().response();
    auto json = co_await json_body(req, records::kRepoPullStatusUpdate);
    if (!json) co_return json.error().response();
    JsonFields f(*json, JsonFields::Null::absent);
    auto status = f.required_word("status", kStatuses);
    if (!status) co_return status.error().response();
    // required_word has matched kStatuses, so the dereference is sound. "merged" is among the
    // words and passes here; whether such a change is allowed is for set_status to decide.
    auto requested = *models::from_word<models::RepoPullStatus>(*status);
    auto& actor = caller.operation();
    auto changed = co_await ops::pull::set_status(state, actor, path.scope, *number, requested);
    if (!changed) co_return api_error_from_op(changed.error()).into_response();
    co_return http::Response::json(200, base::json::write(pull_view(*changed)));
}

// --- merge ------------------------------------------------------------------------------------------------

asio::awaitable<JsonResult> merge(const AppState& state, auth::RouteCaller& caller, const PullPath& path, std::int32_t number,
                                  const ops::pull::MergeInput& input) {
    auto& actor = caller.operation();
    auto merged = co_await ops::pull::merge(state, actor, path.scope, number, input);
    if (!merged) co_return std::unexpected(api_error_from_op(merged.error()));
    // The only answer that wraps the pull: it sits under "pull", next to the mode the merge took,
    // while the other writes return the pull itself at the top level.
    boost::json::object out;
    out["pull"] = pull_view(merged->pull);
    out["merge_mode"] = git::merge::merge_mode_text(merged->outcome.mode);
    co_return out;
}

asio::awaitable<http::Response> handle_merge(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    PullPath path = read_scope(req);
    auto number = read_number(req);
    if (!number) co_return number.error().response();
    auto json = co_await json_body(req, records::kRepoPullMergeRequest);
    if (!json) co_return json.error().response();
    JsonFields f(*json, JsonFields::Null::absent);
    ops::pull::MergeInput request;
    // All three may be left out and then reach the operation empty. The expected oids are passed
    // on as plain text; their form is not checked here.
    for (auto [key, target] : {std::pair{"expected_target_oid", &request.expected_target_oid},
                               std::pair{"expected_source_oid", &request.expected_source_oid}, std::pair{"message", &request.message}}) {
        auto v = f.optional_string(key);
        if (!v) co_return v.error().response();
        *target = std::move(*v);
    }
    auto merged = co_await merge(state, caller, path, *number, request);
    co_return answer(merged);
}

// --- protection -------------------------------------------------------------------------------------------

asio::awaitable<JsonResult> protection_status(const AppState& state, auth::RouteCaller& caller, const PullPath& path, std::int32_t number) {
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(db_failure(session.error()));
    pg::Executor db(*session);
    auto opened = co_await open_for_viewer(*session, caller, path);
    if (!opened) co_return std::unexpected(opened.error());
    // The same sequence as in get_pull: open the repository, find the pull, test that the viewer
    // may see it. Only then is the protection judged, so an unseen pull reveals nothing of its
    // rules.
    auto pull = co_await find_pull(db, opened->repo, number, Missing::NamesRepo);
    if (!pull) co_return std::unexpected(pull.error());
    auto visible = co_await ensure_pull_visible(db, opened->repo, *pull, opened->viewer, Missing::NamesRepo);
    if (!visible) co_return std::unexpected(visible.error());
    auto judged = co_await ops::pull_protection::evaluate_for_viewer(db, state.repos_dir, opened->viewer, opened->repo, *pull);
    if (!judged) co_return std::unexpected(api_error_from_op(judged.error()));
    // Not built on pull_view: the answer holds the judgement alone, in the form
    // ops::pull_protection gives it.
    co_return ops::pull_protection::to_json(*judged);
}

asio::awaitable<http::Response> handle_protection(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    PullPath path = read_scope(req);
    auto number = read_number(req);
    if (!number) co_return number.error().response();
    auto result = co_await protection_status(state, caller, path, *number);
    co_return answer(result);
}

}  // namespace

http::Router router() {
    http::Router r;
    // Each prefix becomes a std::string so that p + "/pulls" can be formed; two string literals
    // could not be added. The handlers are the same for both prefixes because read_scope works out
    // the scope from the request alone.
    for (const std::string p : {"/teams/{team_slug}/repos/{repo_slug}", "/users/{username}/repos/{repo_slug}"}) {
        r.get(p + "/pulls", auth::token_route(handle_list)).post(p + "/pulls", auth::token_route(handle_create));
        r.get(p + "/pulls/{number}", auth::token_route(handle_get)).put(p + "/pulls/{number}", auth::token_route(handle_update));
        r.put(p + "/pulls/{number}/status", auth::token_route(handle_status));
        r.post(p + "/pulls/{number}/merge", auth::token_route(handle_merge));
        r.get(p + "/pulls/{number}/protection", auth::token_route(handle_protection));
    }
    // The review routes arrive with their complete paths, so they are merged once, outside the
    // loop over the prefixes.
    r.merge(review::router());
    return r;
}

}  // namespace api::pull
