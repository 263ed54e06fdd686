/*
 * Decides whether one user may ping another and stores the ping as an event. send_ping and
 * can_ping both go through check_ping_allowed, so what a page offers and what the operation
 * accepts follow one rule. Refusals and database failures share one error type, told apart by its
 * kind.
 */
#include "events/user_ping.hpp"

#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "base/unicode.hpp"

namespace user_ping {

boost::asio::awaitable<PingResult<void>> check_ping_allowed(pg::Executor db, const models::User& from, const models::User& target) {
    // Comes before the settings, so a user who turned pings off can still ping themself.
    if (from.id == target.id) co_return PingResult<void>{};
    if (!target.ping_mentions_enabled) co_return std::unexpected(PingError::of(PingError::Kind::PingMentionsDisabled));
    if (!target.ping_mentions_team_only) co_return PingResult<void>{};
    auto shares = co_await models::user::shares_team(db, from.id, target.id);
    if (!shares) co_return std::unexpected(PingError::from_db(std::move(shares.error())));
    if (!*shares) co_return std::unexpected(PingError::of(PingError::Kind::PingMentionsTeamOnly));
    co_return PingResult<void>{};
}

boost::asio::awaitable<PingResult<models::Event>> send_ping(pg::Executor db, const models::User& from, const models::User& target,
                                                            std::string_view text) {
    std::string body(base::unicode::trim(text));
    // Counts the trimmed text and runs before any query: 240 characters pass, 241 are refused.
    if (base::unicode::scalar_count(body) > kMaxPingChars) co_return std::unexpected(PingError::of(PingError::Kind::BodyTooLong));
    auto allowed = co_await check_ping_allowed(db, from, target);
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));

    boost::json::object summary;
    summary["mention_kind"] = "ping";
    summary["body"] = body;
    summary["actor_username"] = from.username.value;
    summary["mentioned_username"] = target.username.value;
    std::vector<models::EventScope> scopes{models::EventScope::user(target.id)};
    // In a ping to oneself both ids are equal, and adding the scope once keeps the event from
    // carrying it twice.
    models::add_scope_once(scopes, models::EventScope::user(from.id));
    models::NewEvent event{"user-mention", from.id, std::move(scopes), std::move(summary)};
    auto stored = co_await models::event::insert_event(db, event);
    if (!stored) co_return std::unexpected(PingError::from_db(std::move(stored.error())));
    co_return std::move(*stored);
}

boost::asio::awaitable<models::DbResult<bool>> can_ping(const models::User* viewer, const models::User& target, pg::Executor db) {
    if (!viewer || !target.is_active) co_return false;
    auto allowed = co_await check_ping_allowed(db, *viewer, target);
    if (allowed) co_return true;
    // A refusal is an ordinary "no" here, while a database failure stays an error. The dereference
    // relies on from_db, which fills `db` for this kind.
    if (allowed.error().kind == PingError::Kind::Db) co_return std::unexpected(std::move(*allowed.error().db));
    co_return false;
}

}  // namespace user_ping
