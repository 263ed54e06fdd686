#pragma once
// The age, generation and id of a signed-in session. A sign-in writes the time it was made ("signed_in_at",
// whole Unix seconds), the account's session generation ("session_generation") and a random id of its own
// ("session_id") into the session; every face that reads the signed-in user from the session asks
// `is_current` before it trusts it. A session without an issue time or an id (made before sessions carried
// them) counts as signed out; one without a generation was made under generation 0. Sign-out records the id
// as ended on the server, so a copy of the cookie kept from before it signs nobody in.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/uuid.hpp"
#include "db/user.hpp"
#include "http/session.hpp"

namespace face::session_age {

inline constexpr std::string_view kSignedInAt = "signed_in_at";
inline constexpr std::string_view kGeneration = "session_generation";
inline constexpr std::string_view kSessionId = "session_id";

// Stamps a sign-in made now under `generation`, with a fresh random id. False when the system's random source
// gave no id: the session then holds none and counts as signed out.
bool stamp(http::Session& s, std::int64_t generation);
bool stamp(http::Session& s, std::int64_t generation, std::chrono::system_clock::time_point now);

// The account's session generation the session was made under (0 when it carries none); none when unreadable.
std::optional<std::int64_t> generation(const http::Session& s);
// The id and the issue time the session carries; none when absent or unreadable.
std::optional<base::uuid::Uuid> session_id(const http::Session& s);
std::optional<std::chrono::sys_seconds> signed_in_at(const http::Session& s);

// False when the session is older than `lifetime`, carries no readable issue time or id, was made under
// another generation than the account's, or was ended by a sign-out.
bool is_current(const http::Session& s, const models::user::SessionUser& found, std::chrono::seconds lifetime);
bool is_current(const http::Session& s, const models::user::SessionUser& found, std::chrono::seconds lifetime,
                std::chrono::system_clock::time_point now);

}  // namespace face::session_age
