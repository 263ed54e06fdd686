/*
 * Turns parts of a request into typed values; the extractors hand back either the value or a
 * Rejection with the status and text to answer. Query strings and form bodies both become Params,
 * whose single-value getters build on one(), so they refuse a repeated key in the same way. The
 * source sets its prefix and status on the Params after a successful read, so later field errors
 * say where the text came from. Bodies are read through bytes_body, under a limit that
 * body_limit_layer may set before the handler runs.
 */
#include "http/extract.hpp"

#include <algorithm>

#include "base/url.hpp"
#include "http/authorization.hpp"
#include "http/router.hpp"

namespace http {

Rejection body_rejection(BodyError e) {
    if (e == BodyError::TooLarge) return Rejection{413, "Failed to buffer the request body: length limit exceeded"};
    return Rejection{400, "Failed to buffer the request body: error reading a body from connection"};
}

std::expected<std::string, Rejection> path_param(const Request& req, std::string_view name) {
    if (auto v = req.param(name)) return std::string(*v);
    return std::unexpected(Rejection{500, "No paths parameters found for matched route"});
}

std::expected<base::uuid::Uuid, Rejection> path_uuid(const Request& req, std::string_view name) {
    // A missing parameter keeps its 500; only text that is present but malformed becomes a 400.
    auto text = path_param(req, name);
    if (!text) return std::unexpected(text.error());
    auto id = base::uuid::parse(*text);
    if (!id) return std::unexpected(Rejection{400, "Invalid URL: UUID parsing failed: " + id.error()});
    return *id;
}

Params Params::parse(std::string_view raw) {
    Params p;
    p.pairs_ = base::url::form_parse(raw);
    return p;
}

std::expected<Params, std::string> Params::read(std::string_view raw) {
    auto pairs = base::url::form_parse_readable(raw);
    if (!pairs) return std::unexpected(std::string(kUnreadableText));
    Params p;
    // The prefix is still empty and the status 400 here; the caller sets both through with_prefix.
    p.pairs_ = std::move(*pairs);
    return p;
}

bool Params::has(std::string_view key) const {
    for (const auto& [k, v] : pairs_)
        if (k == key) return true;
    return false;
}

std::vector<std::string> Params::all(std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : pairs_)
        if (k == key) out.push_back(v);
    return out;
}

// The walk goes on after a match, because a second one must be refused: with pairs a=1 and a=2,
// one("a") finds "1", then meets the second pair and returns the duplicate error. An absent key is
// a success holding nullopt, which differs from a key with an empty value.
std::expected<std::optional<std::string>, Rejection> Params::one(std::string_view key) const {
    std::optional<std::string> found;
    for (const auto& [k, v] : pairs_) {
        if (k != key) continue;
        if (found) return std::unexpected(reject("duplicate field `" + std::string(key) + "`"));
        found = v;
    }
    return found;
}

std::expected<std::string, Rejection> Params::required(std::string_view key) const {
    auto v = one(key);
    // Two layers to test: the outer expected carries the duplicate refusal, the inner optional
    // tells whether the key was there.
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(reject("missing field `" + std::string(key) + "`"));
    return std::move(**v);
}

std::expected<std::optional<bool>, Rejection> Params::boolean(std::string_view key) const {
    auto v = one(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::optional<bool>();
    // Exact lower-case words only: "True", "1" and an empty value are refused.
    if (**v == "true") return std::optional<bool>(true);
    if (**v == "false") return std::optional<bool>(false);
    return std::unexpected(reject("provided string was not `true` or `false`"));
}

std::expected<Params, Rejection> query(const Request& req) {
    auto p = Params::read(req.query());
    // The prefix is written out because a failed read leaves no Params to carry it.
    if (!p) return std::unexpected(Rejection{400, "Failed to deserialize query string: " + p.error()});
    p->with_prefix("Failed to deserialize query string: ", 400);
    return std::move(*p);
}

asio::awaitable<std::expected<std::string, Rejection>> bytes_body(Request& req) {
    auto body = co_await req.read_all();
    // The refusal is built in a named local: g++ 12 at -O2 misjudges a temporary moved into the frame's result
    // (it reports a copy past the end of the temporary).
    if (!body) {
        std::expected<std::string, Rejection> refused(std::unexpect, body_rejection(body.error()));
        co_return std::move(refused);
    }
    co_return std::move(*body);
}

asio::awaitable<std::expected<Params, Rejection>> form_body(Request& req) {
    // The media type is matched as a prefix, byte for byte and in its own letter case, on a header of tabs and
    // visible ASCII alone: a parameter or anything else may follow it, but no other spelling opens the body.
    auto ct = req.header("content-type");
    constexpr std::string_view kForm = "application/x-www-form-urlencoded";
    // Also false when the header is absent, which keeps ct->starts_with below from running on an
    // empty optional.
    const bool visible = ct && std::ranges::all_of(*ct, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
    if (!visible || !ct->starts_with(kForm))
        co_return std::unexpected(Rejection{415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"});
    // Read only after the type has passed, so a wrong type answers 415 with the body untouched; a
    // failed read keeps its own 413 or 400.
    auto body = co_await bytes_body(req);
    if (!body) co_return std::unexpected(body.error());
    auto p = Params::read(*body);
    if (!p) co_return std::unexpected(Rejection{422, "Failed to deserialize form body: " + p.error()});
    p->with_prefix("Failed to deserialize form body: ", 422);
    co_return std::move(*p);
}

namespace {
const Rejection kMissingAuth{400, "Header of type `authorization` was missing"};
const Rejection kInvalidAuth{400, "invalid HTTP header (authorization)"};
}  // namespace

std::expected<Bearer, Rejection> bearer(const Request& req) {
    auto cred = authorization::parse(req.header("authorization"));
    if (std::holds_alternative<authorization::None>(cred)) return std::unexpected(kMissingAuth);
    auto* b = std::get_if<authorization::Bearer>(&cred);
    // Credentials of another kind are called invalid, not missing.
    if (!b) return std::unexpected(kInvalidAuth);
    // A view into cred, copied only at the return. Trailing blanks are cut from the view, so "abc
    // " gives "abc", and a token of nothing but blanks is refused.
    std::string_view token = b->token;
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (token.empty()) return std::unexpected(kInvalidAuth);
    return Bearer{std::string(token)};
}

std::expected<Basic, Rejection> basic(const Request& req) {
    auto cred = authorization::parse(req.header("authorization"));
    if (std::holds_alternative<authorization::None>(cred)) return std::unexpected(kMissingAuth);
    auto* b = std::get_if<authorization::Basic>(&cred);
    if (!b) return std::unexpected(kInvalidAuth);
    return Basic{std::move(b->username), std::move(b->password)};
}

Layer body_limit_layer(std::uint64_t upload_limit) {
    // No coroutine of its own: the next handler's answer is this layer's.
    return [upload_limit](Request& req, const Handler& next) -> asio::awaitable<Response> {
        const BodyKind kind = req.body_kind();
        // Other kinds keep the limit they have. This must come before next, since the handler's
        // body read goes by the limit.
        if (kind == BodyKind::Upload || kind == BodyKind::UploadForm) req.set_body_limit(upload_limit);
        return next(req);
    };
}

}  // namespace http
