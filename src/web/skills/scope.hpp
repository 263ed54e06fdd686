#pragma once
// What every skill page shares, on each of its seven mounts: the scope a request names (the gate, the owner
// in the path, the skill operations' own access decision, the manage and read-only flags, the base path and the
// surface name), the skill of that scope named by `skill_uuid`, the write check of the forms and actions, and the invites entry of the profile navigation.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "state/app_state.hpp"
#include "db/skill.hpp"
#include "http/request.hpp"
#include "ops/skill.hpp"
#include "web/context.hpp"
#include "web/error.hpp"

namespace web::skills {

struct SkillPageScope {
    ::skills::AuthorizedSkillScope access;  // the acting user, the owner, the rights
    std::string base_path;                  // the list page, UUIDs lower-case hyphenated
    std::string surface;                    // "profile_user", ..., "staff_repo"
    bool team_owner = false;                // the user owns the team of a "profile_team" scope

    const models::User& user() const { return access.actor; }
    bool can_manage() const { return access.can_write; }
    bool read_only() const { return access.repo_archived; }
};

using ScopeResult = std::expected<SkillPageScope, WebError>;

// The gate of the path: a staff user under "/staff/", any signed-in user elsewhere; a visitor is sent to
// sign in. Every skill page passes it before it reads anything of its path.
boost::asio::awaitable<std::expected<models::User, WebError>> gate(const core::state::AppState& state, const RequestContext& ctx);

// The owner the path names, judged by the skill operations for the user the gate let in.
boost::asio::awaitable<ScopeResult> resolve_skill_scope(const core::state::AppState& state, const RequestContext& ctx,
                                                        const http::Request& req, models::User user);

// An active skill of the scope's owner; any other is NotFound "skill".
boost::asio::awaitable<std::expected<models::Skill, WebError>> load_skill(const core::state::AppState& state, const SkillPageScope& scope,
                                                                          const http::Request& req);

// The operations' write check as a page refusal: read-only first ("repo_archived"), then "skill_access".
std::expected<void, WebError> write_check(const SkillPageScope& scope);

// False off the profile surfaces, without a read.
boost::asio::awaitable<std::expected<bool, WebError>> profile_invites_nav_flag(const core::state::AppState& state,
                                                                               std::string_view surface);

// The owner keys every skill template gets: `user`, `team`, `repo`, `owner`.
void owner_context(boost::json::object& c, const SkillPageScope& scope);

}  // namespace web::skills
