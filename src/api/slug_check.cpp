/*
 * Answers whether a slug is still free and proposes another when it is not. The three handlers
 * read the `slug` query key first, then build a SlugSpace: one user's repositories, one team's
 * repositories, or, left without an owner, the team slugs. check_in does the rest for them, so
 * they differ only in the namespace they pick. The answer is a snapshot: nothing here reserves the
 * slug, so the later create can still find it taken.
 */
#include "api/slug_check.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "api/slug_suggestion.hpp"
#include "api/team.hpp"
#include "api/user_lookup.hpp"
#include "base/json.hpp"
#include "state/app_state.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"

namespace asio = boost::asio;

namespace api {
namespace {

using slug_suggestion::SlugSpace;

// 200 {"available": true, "suggestion": null} or 409 {"available": false, "suggestion": ...}.
http::Response slug_answer(const std::optional<std::string>& suggestion, bool available) {
    boost::json::object o;
    o["available"] = available;
    // An explicit null, not a missing key. It appears with 409 too, when the slug is taken and no
    // variant fits the slug rule, so a client must read `available` and not infer it from the
    // suggestion.
    o["suggestion"] = suggestion ? boost::json::value(*suggestion) : boost::json::value(nullptr);
    return http::Response::json(available ? 200 : 409, base::json::write(o));
}

// What the three checks share once the owner is known.
asio::awaitable<http::Response> check_in(pg::Executor db, SlugSpace space, std::string slug) {
    auto free = co_await slug_suggestion::slug_is_available(db, space, slug);
    if (!free) co_return api_error_from_db(free.error()).into_response();
    if (*free) co_return slug_answer(std::nullopt, true);
    // Reached only for a taken slug, because the search may cost one lookup per candidate.
    auto suggestion = co_await slug_suggestion::suggest_slug(db, space, slug);
    if (!suggestion) co_return api_error_from_db(suggestion.error()).into_response();
    co_return slug_answer(*suggestion, false);
}

// The `slug` query key, normalised; the refusal is already an answer.
std::expected<std::string, http::Response> requested_slug(const http::Request& req) {
    auto parsed = http::query(req);
    if (!parsed) return std::unexpected(parsed.error().response());
    const auto& q = *parsed;
    auto slug = q.one("slug");
    if (!slug) return std::unexpected(slug.error().response());
    // A missing key becomes empty text, so normalize_slug refuses it exactly as it refuses
    // `?slug=`.
    auto normal = slug_suggestion::normalize_slug(slug->value_or(""));
    if (!normal) return std::unexpected(normal.error().into_response());
    return std::move(*normal);
}

}  // namespace

namespace repo {

asio::awaitable<http::Response> check_user_repo_slug(http::Request& req) {
    const auto& state = core::state::from(req);
    std::string username(req.param("username").value_or(""));
    auto slug = requested_slug(req);
    // Refused before the owner is looked up: a malformed slug costs no query and gets its 400 even
    // when the username is unknown.
    if (!slug) co_return std::move(slug.error());
    pg::Executor db(state.db);
    auto owner = co_await user_lookup::find_user(db, username);
    if (!owner) co_return owner.error().into_response();
    SlugSpace space{models::RepoOwner::user(owner->id)};
    std::string text = std::move(*slug);
    co_return co_await check_in(db, space, text);
}

asio::awaitable<http::Response> check_team_repo_slug(http::Request& req) {
    const auto& state = core::state::from(req);
    std::string team_slug(req.param("team_slug").value_or(""));
    auto slug = requested_slug(req);
    if (!slug) co_return std::move(slug.error());
    pg::Executor db(state.db);
    auto team = co_await team::find_team(db, team_slug);
    if (!team) co_return team.error().into_response();
    SlugSpace space{models::RepoOwner::team(team->id)};
    std::string text = std::move(*slug);
    co_return co_await check_in(db, space, text);
}

}  // namespace repo

namespace team {

asio::awaitable<http::Response> check_team_slug(http::Request& req) {
    const auto& state = core::state::from(req);
    auto slug = requested_slug(req);
    if (!slug) co_return std::move(slug.error());
    pg::Executor db(state.db);
    // Left without an owner, which slug_is_available takes to mean the team slugs.
    SlugSpace space;
    std::string text = std::move(*slug);
    co_return co_await check_in(db, space, text);
}

}  // namespace team
}  // namespace api
