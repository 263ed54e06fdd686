#include "api/json_body.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace api {

namespace {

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

std::expected<boost::json::object, http::Rejection> as_record(boost::json::value v, std::string_view record) {
    if (!v.is_object())
        return std::unexpected(json_data_rejection("invalid type: " + type_text(v) + ", expected " + std::string(record)));
    return std::move(v.as_object());
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
    return content_type && http::is_json_content_type(*content_type);
}

std::expected<boost::json::object, http::Rejection> parse_json_object(std::string_view text, std::string_view record) {
    auto v = http::parse_json_strict(text, http::DuplicateKeys::top_level);
    if (!v) return std::unexpected(http::json_fault_rejection(v.error()));
    return as_record(std::move(*v), record);
}

boost::asio::awaitable<std::expected<boost::json::object, http::Rejection>> json_body(http::Request& req, std::string_view record) {
    auto v = co_await http::json_body(req, http::DuplicateKeys::top_level);
    if (!v) co_return std::unexpected(std::move(v.error()));
    co_return as_record(std::move(*v), record);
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
