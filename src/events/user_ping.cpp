#include "events/user_ping.hpp"

namespace user_ping {

boost::asio::awaitable<models::DbResult<bool>> can_ping(const models::User* viewer, const models::User& target,
                                                        pg::Executor db) {
    if (!viewer) co_return false;
    if (!target.is_active) co_return false;
    if (viewer->id == target.id) co_return true;
    if (!target.ping_mentions_enabled) co_return false;
    if (!target.ping_mentions_team_only) co_return true;
    co_return co_await models::user::shares_team(db, viewer->id, target.id);
}

}  // namespace user_ping
