#pragma once
// Pings between users: who may ping whom, decided by the target's own settings, and the one operation every
// face calls to store a ping inside its transaction. Publication is the caller's, after its commit.
#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/event.hpp"
#include "db/user.hpp"

namespace user_ping {

// Counted in Unicode scalar values after trimming.
inline constexpr std::size_t kMaxPingChars = 240;

struct PingError {
    enum class Kind { Db, BodyTooLong, PingMentionsDisabled, PingMentionsTeamOnly };
    Kind kind;
    std::optional<models::DbError> db;

    static PingError from_db(models::DbError e) { return {Kind::Db, std::move(e)}; }
    static PingError of(Kind k) { return {k, std::nullopt}; }
};

template <class T>
using PingResult = std::expected<T, PingError>;

// A user may always ping themself; otherwise the target must accept pings, and when it accepts them from
// teammates only, the two must share an active team. Reads the database only in that last case.
boost::asio::awaitable<PingResult<void>> check_ping_allowed(pg::Executor db, const models::User& from, const models::User& target);

// Trims the text, checks its length and the permission, and stores one "user-mention" event of kind "ping"
// addressed to both users. Whether the target is active is the caller's question.
boost::asio::awaitable<PingResult<models::Event>> send_ping(pg::Executor db, const models::User& from, const models::User& target,
                                                            std::string_view text);

// Whether a page should offer the ping: a signed-in viewer, an active target, and the rule above.
boost::asio::awaitable<models::DbResult<bool>> can_ping(const models::User* viewer, const models::User& target, pg::Executor db);

}  // namespace user_ping
