/*
 * Builds the API description, turns it into text and serves that text. A request goes from the
 * handler to document_text, which answers from a kept copy or resolves the server URL, builds the
 * document and writes it out. The path adders fill one shared paths object, and the passes over
 * all operations run after them. The timer description is built apart from this, with the same
 * owner values, and is not part of the served text.
 */
#include "api/openapi/document.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "api/openapi/families.hpp"
#include "base/json.hpp"
#include "base/url.hpp"
#include "face/state.hpp"

namespace api::openapi {

std::expected<std::string, std::string> server_url(std::string_view api_base_url) {
    auto base = base::url::parse(api_base_url);
    if (!base) return std::unexpected(base.error());
    // The part of the base path after its last slash is replaced: /api/ gives /api/v1, while /api
    // gives /v1. The result has no closing slash, which suits the document's paths, as they start
    // with one.
    auto joined = base::url::join(*base, "v1");
    if (!joined) return std::unexpected(joined.error());
    return joined->to_string();
}

boost::json::object build_openapi_document(std::string_view server) {
    json::object paths;
    add_user_team_paths(paths);
    add_event_settings_paths(paths);
    add_repo_paths(paths);
    // Families that take an owner run once for team repositories and once for user repositories. A
    // new family of repository routes needs both calls, or one kind of repository goes
    // undescribed.
    const RepoOwner team = team_repo_owner();
    const RepoOwner user = user_repo_owner();
    add_upload_paths(paths, team);
    add_upload_paths(paths, user);
    add_fork_paths(paths);
    add_pull_paths(paths, team);
    add_pull_paths(paths, user);
    add_protection_paths(paths, team);
    add_protection_paths(paths, user);
    add_review_paths(paths, team);
    add_review_paths(paths, user);
    add_thread_paths(paths, team);
    add_thread_paths(paths, user);
    add_upload_group_paths(paths, team.prefix, "TeamRepo", repo_params(team));
    add_upload_group_paths(paths, user.prefix, "UserRepo", repo_params(user));
    add_attachment_paths(paths, team.prefix, "TeamRepo", repo_params(team));
    add_attachment_paths(paths, user.prefix, "UserRepo", repo_params(user));
    add_lock_ticket_paths(paths, "/users/{username}/locks/{lock_name}/tickets", "User",
                          json::array{path_param("username", "User username.")});
    add_lock_ticket_paths(paths, "/teams/{team_slug}/locks/{lock_name}/tickets", "Team",
                          json::array{path_param("team_slug", "Team slug.")});
    add_lock_ticket_paths(paths, team.prefix + "/locks/{lock_name}/tickets", "TeamRepo", repo_params(team));
    add_lock_ticket_paths(paths, user.prefix + "/locks/{lock_name}/tickets", "UserRepo", repo_params(user));
    add_skill_paths(paths, "/users/{username}/skills", "User", json::array{path_param("username", "Username or self.")});
    add_skill_paths(paths, "/teams/{team_slug}/skills", "Team", json::array{path_param("team_slug", "Team slug.")});
    // This path is written out rather than taken from user.prefix, and comes with its own
    // parameter list, so that the username text can mention self.
    add_skill_paths(paths, "/users/{username}/repos/{repo_slug}/skills", "UserRepo",
                    json::array{path_param("username", "Username or self."), path_param("repo_slug", "Repo slug.")});
    add_skill_paths(paths, team.prefix + "/skills", "TeamRepo", repo_params(team));
    // These two passes get only the paths gathered so far, so they have to follow every adder; an
    // operation added below them would miss what they do.
    add_operation_refusals(paths);
    add_error_answers(paths);

    json::object doc;
    doc["openapi"] = "3.1.0";
    doc["info"] =
        json::object{{"title", "voskarn API"}, {"version", "0.3.0"}, {"description", "JSON OpenAPI document for the voskarn V1 API."}};
    doc["servers"] = json::array{json::object{{"url", server}, {"description", "voskarn API V1"}}};
    json::array tags;
    // Tags form an array, so they are written in this order, unlike object members, which are
    // sorted on output.
    for (std::string_view tag : {"api", "users", "teams", "events", "repos", "pulls", "protections", "pull-reviews", "threads", "replies",
                                 "uploads", "attachments", "locks", "skills", "api-tokens", "settings", "rate-limits", "signup-invites"})
        tags.emplace_back(json::object{{"name", tag}});
    doc["tags"] = std::move(tags);

    json::object schemes{
        {"bearerAuth", json::object{{"type", "http"}, {"scheme", "bearer"}, {"bearerFormat", "voskarn API token"}}},
        {"basicAuth",
         json::object{{"type", "http"}, {"scheme", "basic"}, {"description", "Use an empty username and the API token as the password."}}}};
    json::object schemas = first_batch_schemas();
    // Adds to the object the first batch returned, so both batches share one set of names under
    // components.
    add_second_batch_schemas(schemas);
    doc["components"] = json::object{{"securitySchemes", std::move(schemes)}, {"schemas", std::move(schemas)}};
    // paths is moved from here, so anything that still has to read or extend it must come earlier.
    doc["paths"] = std::move(paths);
    return doc;
}

// Returns a fragment with only paths and components, without the openapi, info and servers members
// of a full document. The four calls cover the user, team, team repository and user repository
// scopes, and the error answers are again added last.
boost::json::object build_timer_description() {
    const RepoOwner team = team_repo_owner();
    const RepoOwner user = user_repo_owner();
    json::object paths;
    add_timer_paths(paths, "/users/{username}/timers", "User",
                    json::array{path_param("username", "User username; only the caller's own.")});
    add_timer_paths(paths, "/teams/{team_slug}/timers", "Team", json::array{path_param("team_slug", "Team slug.")});
    add_timer_paths(paths, team.prefix + "/timers", "TeamRepo", repo_params(team));
    add_timer_paths(paths, user.prefix + "/timers", "UserRepo", repo_params(user));
    add_error_answers(paths);
    json::object schemas;
    add_timer_schemas(schemas);
    return json::object{{"paths", std::move(paths)}, {"components", json::object{{"schemas", std::move(schemas)}}}};
}

std::expected<std::string, std::string> document_text(std::string_view api_base_url) {
    // One process serves one API base URL; the last text is kept with the base it was written for.
    static std::mutex mutex;
    static std::string kept_base;
    static std::optional<std::string> kept_text;
    // Held through the build as well, so requests that arrive during the first one wait and then
    // find the finished text instead of each building it.
    std::lock_guard lock(mutex);
    // The text counts only together with its base: a call with another base builds anew and
    // replaces the kept pair. The return copies the text while the lock is held, so a later
    // replacement cannot touch what the caller got.
    if (kept_text && kept_base == api_base_url) return *kept_text;
    auto server = server_url(api_base_url);
    // A failure is not kept: the earlier text and base stay as they were, and the next call with
    // this base tries again.
    if (!server) return std::unexpected(server.error());
    kept_text = base::json::write_sorted(build_openapi_document(*server));
    kept_base = std::string(api_base_url);
    return *kept_text;
}

namespace {

boost::asio::awaitable<http::Response> openapi_handler(http::Request& req) {
    auto text = document_text(core::state::from(req).api_base_url);
    if (!text) co_return http::Response::text(500, "The API base URL cannot serve as a base: " + text.error());
    // The text is this request's own copy, so moving it into the response leaves the kept one
    // whole.
    co_return http::Response::json(200, std::move(*text));
}

}  // namespace

http::Router router() {
    http::Router r;
    r.get("/openapi.json", openapi_handler);
    return r;
}

}  // namespace api::openapi
