#include "api/team.hpp"

#include <fmt/format.h>

#include "db/team_member.hpp"

namespace api::team {

boost::asio::awaitable<ApiResult<models::Team>> find_team(pg::Executor db, std::string_view slug) {
    auto team = co_await models::team::find_by_slug(db, slug);
    if (!team) {
        if (team.error().is(models::DbError::Kind::NotFound))
            co_return std::unexpected(api_error_from_model_error(ModelError::not_found(fmt::format("team with slug '{}' not found.", slug))));
        co_return std::unexpected(api_error_from_db(team.error()));
    }
    co_return std::move(*team);
}

boost::asio::awaitable<ApiResult<void>> ensure_team_member(pg::Executor db, const models::Team& team, const models::User& user) {
    if (user.is_staff.value) co_return ApiResult<void>{};
    auto member = co_await models::team::is_member(db, team, user.id);
    if (!member) co_return std::unexpected(api_error_from_db(member.error()));
    if (!*member) co_return std::unexpected(ApiError::forbidden("staff_or_member", "Only available to team members."));
    co_return ApiResult<void>{};
}

}  // namespace api::team
