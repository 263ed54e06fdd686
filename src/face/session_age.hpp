#pragma once
// The age and generation of a signed-in session. A sign-in writes the time it was made ("signed_in_at",
// whole Unix seconds) and the account's session generation ("session_generation") into the session; every
// face that reads the signed-in user from the session asks `is_current` before it trusts it. A session
// without an issue time (made before sessions carried one) counts as expired; one without a generation was
// made under generation 0.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "http/session.hpp"

namespace face::session_age {

inline constexpr std::string_view kSignedInAt = "signed_in_at";
inline constexpr std::string_view kGeneration = "session_generation";

// Stamps a sign-in made now under `generation`.
void stamp(http::Session& s, std::int64_t generation);
void stamp(http::Session& s, std::int64_t generation, std::chrono::system_clock::time_point now);

// False when the session is older than `lifetime`, carries no readable issue time, or was made under another
// generation than the account's.
bool is_current(const http::Session& s, std::int64_t generation, std::chrono::seconds lifetime);
bool is_current(const http::Session& s, std::int64_t generation, std::chrono::seconds lifetime,
                std::chrono::system_clock::time_point now);

}  // namespace face::session_age
