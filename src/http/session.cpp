/*
 * Turns a map of strings into an encrypted cookie value and back, and wraps request handling so
 * that handlers work on that map. The layer opens the cookie, shares one Session with the handlers
 * through the request, and once they return picks a new cookie, a removal or nothing from the
 * session's changed flag. Sealing serialises, encrypts and then base64-encodes; opening runs those
 * steps backwards and gives nullopt at the first that fails.
 */
#include "http/session.hpp"

#include "base/base64.hpp"
#include "http/cookies.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"

#include <boost/json.hpp>

#include <memory>

namespace http {

std::optional<std::string> Session::get(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void Session::insert(std::string key, std::string value) {
    // Replaces the value of a key already there; storing an equal value still counts as a change.
    values_[std::move(key)] = std::move(value);
    changed_ = true;
}

// Removing and clearing mark the session changed whether or not anything was there: a handler that takes a
// value out writes the session back, present or not.
void Session::remove(std::string_view key) {
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
    changed_ = true;
}

void Session::clear() {
    values_.clear();
    changed_ = true;
}

std::string Session::serialize() const {
    boost::json::object o;
    for (const auto& [k, v] : values_) o[k] = v;
    return boost::json::serialize(o);
}

std::optional<Session> Session::deserialize(std::string_view text) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    Session s;
    for (const auto& [k, val] : v.as_object()) {
        // One member that is not a string rejects the whole record: {"a":"x","b":1} gives nullopt,
        // not a session holding only a.
        if (!val.is_string()) return std::nullopt;
        // Fills the map directly, not through insert(), so a session just read is unchanged and
        // does not cause a cookie to be written.
        s.values_.emplace(std::string(k), std::string(val.as_string()));
    }
    return s;
}

namespace {
base::crypto::Key32 session_cipher_key(const SessionConfig& cfg) {
    return base::crypto::derive_key(std::string_view(reinterpret_cast<const char*>(cfg.key.data()), cfg.key.size()),
                                    "voskarn session cookie");
}
}  // namespace

std::string seal_session(const SessionConfig& cfg, const Session& s) {
    return base::base64::encode(base::crypto::seal(session_cipher_key(cfg), s.serialize(), cfg.cookie_name));
}

std::optional<Session> open_session(const SessionConfig& cfg, std::string_view cookie_value) {
    auto raw = base::base64::decode(cookie_value);
    if (!raw) return std::nullopt;
    auto plain = base::crypto::open(session_cipher_key(cfg), *raw, cfg.cookie_name);
    if (!plain) return std::nullopt;
    return Session::deserialize(*plain);
}

Session* session(Request& req) {
    // The lookup goes by type, so it must name the same shared_ptr<Session> that session_layer
    // inserts. The caller borrows the pointer.
    auto* p = req.ext<std::shared_ptr<Session>>();
    return p ? p->get() : nullptr;
}

Layer session_layer(SessionConfig cfg) {
    auto shared = std::make_shared<const SessionConfig>(std::move(cfg));
    return [shared](Request& req, const Handler& next) -> asio::awaitable<Response> {
        const SessionConfig& c = *shared;
        auto s = std::make_shared<Session>();
        bool clear_cookie = false;
        const auto sent = get_cookie(req, c.cookie_name);
        if (sent) {
            if (auto opened = open_session(c, *sent)) *s = std::move(*opened);
            else clear_cookie = true;
        }
        req.insert_ext(s);
        Response res = co_await next(req);
        // Neither a change nor the removal of an unreadable cookie is sent with a 5xx; the client
        // keeps what it had.
        if (res.status >= 500 && res.status <= 599) co_return res;
        if (s->changed()) {
            // An empty session is written back as the removal of the cookie, which a client without one
            // does not need.
            if (s->empty()) {
                if (!sent) co_return res;
                auto rm = SetCookie::removal(c.cookie_name);
                rm.secure = c.secure;
                add_cookie(res, rm);
            } else {
                SetCookie sc;
                sc.name = c.cookie_name;
                sc.value = seal_session(c, *s);
                sc.secure = c.secure;
                // Only the encoded value is measured. Base64 makes 4 characters of 3 bytes, so
                // 4096 characters carry at most 3072 sealed bytes. Beyond that the response still
                // goes out, without a session cookie.
                if (sc.value.size() > kMaxSessionCookie) {
                    VOSKARN_ERROR("session cookie too large, session not saved size={}", sc.value.size());
                } else {
                    add_cookie(res, sc);
                }
            }
        } else if (clear_cookie) {
            auto rm = SetCookie::removal(c.cookie_name);
            rm.secure = c.secure;
            add_cookie(res, rm);
        }
        co_return res;
    };
}

}  // namespace http
