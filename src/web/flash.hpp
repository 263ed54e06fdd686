#pragma once
// One-shot messages: a posting handler stores a text under a key ("profile_notice", "signin_error", ...) and
// the next page that asks for the key takes it out. They live in the session cookie, so each message is cut
// (ending in "…") where the whole session would no longer fit the browser's 4096-byte cookie.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/session.hpp"

namespace web::flash {

// The longest message kept whole, in bytes.
inline constexpr std::size_t kMaxMessage = 1024;
// What the serialised session may take so that its sealed, base64 cookie stays under 4096 bytes.
inline constexpr std::size_t kSessionBudget = 2900;

void set_flash(http::Session& s, std::string key, std::string_view message);
std::optional<std::string> take_flash(http::Session& s, std::string_view key);

// `text` cut to at most `limit` bytes on a character boundary, "…" included when it was cut.
std::string bounded(std::string_view text, std::size_t limit);

}  // namespace web::flash
