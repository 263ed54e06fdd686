#pragma once
// Skill documents over REST, in the four owner scopes: a user, a team, a personal repository and a team
// repository. Every route reads its path and its page or body, resolves the owner scope with the skill
// operations and runs one of five of them, which know nothing of the URL that called them; a write judges the
// token in its unit of work's first round.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "api/error.hpp"
#include "core/paging.hpp"
#include "http/router.hpp"
#include "ops/skill.hpp"

namespace core::state {
struct AppState;
}

namespace api::skill {

boost::asio::awaitable<http::Response> list_skills(const core::state::AppState& state, const skills::AuthorizedSkillScope& scope,
                                                   const core::paging::Paging& paging);
boost::asio::awaitable<http::Response> get_skill(const core::state::AppState& state, const skills::AuthorizedSkillScope& scope,
                                                 const std::string& slug);

http::Router router();

}  // namespace api::skill
