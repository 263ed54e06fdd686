#pragma once
// The cookie session: the whole session travels in the "session" cookie, encrypted and authenticated with
// AES-256-GCM under a key derived from SESSION_KEY, so the client can neither read nor alter it (it may
// carry one-shot secrets such as a token shown once). The server stores nothing.
//
//   if (auto* s = http::session(req)) { s->insert("user_uuid", uuid); }
#include "http/router.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace http {

class Session {
public:
    std::optional<std::string> get(std::string_view key) const;
    void insert(std::string key, std::string value);
    void remove(std::string_view key);
    void clear();
    bool empty() const { return values_.empty(); }
    bool changed() const { return changed_; }
    const std::map<std::string, std::string, std::less<>>& values() const { return values_; }

    // The serialised record (a JSON object of strings) and back; nullopt for text that is not one.
    std::string serialize() const;
    static std::optional<Session> deserialize(std::string_view text);

private:
    std::map<std::string, std::string, std::less<>> values_;
    bool changed_ = false;
};

struct SessionConfig {
    std::array<std::uint8_t, 64> key{};
    bool secure = false;  // on when the base URL is https
    std::string cookie_name = "session";
};

inline constexpr std::size_t kMaxSessionCookie = 4096;

// The session of the request, put there by the session layer; null where the layer does not run (Git).
Session* session(Request& req);

// Reads the cookie (one that does not open is treated as absent and cleared), hands the session to the
// handlers and writes the cookie back only when the session changed and the answer is not a 5xx.
Layer session_layer(SessionConfig cfg);

// Cookie value <-> session, exposed for tests and for tools that mint sessions.
std::string seal_session(const SessionConfig& cfg, const Session& s);
std::optional<Session> open_session(const SessionConfig& cfg, std::string_view cookie_value);

}  // namespace http
