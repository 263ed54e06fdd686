#include "api/json_body.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <set>


namespace api {

namespace {

constexpr std::string_view kDataPrefix = "Failed to deserialize the JSON body into the target type: ";

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Where a byte offset lies, in the 1-based line and column a reader reports.
std::string position(std::string_view text, std::size_t offset) {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(col);
}

// Boost.JSON keeps one member of a repeated key, so a repeated key of the top object is found on the text:
// the parser has already accepted it, so strings and nesting are well formed here.
std::optional<std::pair<std::string, std::size_t>> duplicate_top_key(std::string_view text) {
    std::set<std::string> seen;
    int depth = 0;
    bool expect_key = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            std::size_t start = i;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
            if (depth == 1 && expect_key) {
                auto key = boost::json::parse(text.substr(start, i - start + 1));
                std::string k(key.as_string().c_str(), key.as_string().size());
                if (!seen.insert(k).second) return std::make_pair(k, i + 1);
                expect_key = false;
            }
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
            if (depth == 1 && c == '{') expect_key = true;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            expect_key = true;
        }
    }
    return std::nullopt;
}

std::string type_text(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
        case boost::json::kind::int64:
        case boost::json::kind::uint64: return "integer `" + boost::json::serialize(v) + "`";
        case boost::json::kind::double_: return "floating point `" + boost::json::serialize(v) + "`";
        case boost::json::kind::string: return "string " + boost::json::serialize(v);
        case boost::json::kind::array: return "sequence";
        case boost::json::kind::object: return "map";
    }
    return "value";
}

}  // namespace

http::Rejection json_data_rejection(std::string message) { return http::Rejection{422, std::string(kDataPrefix) + message}; }

bool is_json_content_type(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    auto essence = ascii_lower(trim(content_type->substr(0, content_type->find(';'))));
    if (essence == "application/json") return true;
    auto slash = essence.find('/');
    if (slash == std::string::npos || essence.substr(0, slash) != "application") return false;
    return essence.size() > slash + 1 + 5 && essence.ends_with("+json");
}

std::expected<boost::json::object, http::Rejection> parse_json_object(std::string_view text, std::string_view record) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    if (ec) return std::unexpected(http::Rejection{400, "Failed to parse the request body as JSON: " + ec.message()});
    if (!v.is_object())
        return std::unexpected(json_data_rejection("invalid type: " + type_text(v) + ", expected " + std::string(record)));
    if (auto dup = duplicate_top_key(text))
        return std::unexpected(json_data_rejection("duplicate field `" + dup->first + "` at " + position(text, dup->second)));
    return std::move(v.as_object());
}

boost::asio::awaitable<std::expected<boost::json::object, http::Rejection>> json_body(http::Request& req, std::string_view record) {
    if (!is_json_content_type(req.header("content-type")))
        co_return std::unexpected(http::Rejection{415, "Expected request with `Content-Type: application/json`"});
    auto bytes = co_await http::bytes_body(req);
    if (!bytes) co_return std::unexpected(bytes.error());
    co_return parse_json_object(*bytes, record);
}

namespace {

std::expected<const boost::json::value*, http::Rejection> member(const boost::json::object& o, std::string_view key, bool required) {
    auto it = o.find(key);
    if (it == o.end()) {
        if (required) return std::unexpected(json_data_rejection("missing field `" + std::string(key) + "`"));
        return nullptr;
    }
    return &it->value();
}

http::Rejection wrong_type(std::string_view key, const boost::json::value& v, std::string_view expected) {
    return json_data_rejection(std::string(key) + ": invalid type: " + type_text(v) + ", expected " + std::string(expected));
}

std::expected<std::optional<std::string>, http::Rejection> string_member(const boost::json::object& o, std::string_view key, bool required) {
    auto m = member(o, key, required);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::optional<std::string>();
    if (!(*m)->is_string()) return std::unexpected(wrong_type(key, **m, "a string"));
    const auto& s = (*m)->as_string();
    return std::optional<std::string>(std::string(s.data(), s.size()));
}

std::expected<std::optional<std::string>, http::Rejection> word_member(const boost::json::object& o, std::string_view key,
                                                                       std::span<const std::string_view> words, bool required) {
    auto s = string_member(o, key, required);
    if (!s || !*s) return s;
    for (auto w : words)
        if (w == **s) return s;
    std::string expected;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) expected += i + 1 == words.size() ? " or " : ", ";
        expected += "`" + std::string(words[i]) + "`";
    }
    return std::unexpected(json_data_rejection(std::string(key) + ": unknown variant `" + **s + "`, expected " + expected));
}

}  // namespace

std::expected<std::string, http::Rejection> JsonFields::required_string(std::string_view key) const {
    auto s = string_member(o_, key, true);
    if (!s) return std::unexpected(s.error());
    return std::move(**s);
}

std::expected<std::optional<std::string>, http::Rejection> JsonFields::optional_string(std::string_view key) const {
    return string_member(o_, key, false);
}

std::expected<std::optional<bool>, http::Rejection> JsonFields::optional_bool(std::string_view key) const {
    auto m = member(o_, key, false);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::optional<bool>();
    if (!(*m)->is_bool()) return std::unexpected(wrong_type(key, **m, "a boolean"));
    return std::optional<bool>((*m)->as_bool());
}

std::expected<std::optional<std::string>, http::Rejection> JsonFields::optional_word(std::string_view key,
                                                                                     std::span<const std::string_view> words) const {
    return word_member(o_, key, words, false);
}

std::expected<std::string, http::Rejection> JsonFields::required_word(std::string_view key, std::span<const std::string_view> words) const {
    auto s = word_member(o_, key, words, true);
    if (!s) return std::unexpected(s.error());
    return std::move(**s);
}

}  // namespace api
