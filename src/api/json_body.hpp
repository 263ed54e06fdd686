#pragma once
// JSON request bodies of the REST face: the frame's reader (http/json_body.hpp) with the record's own checks.
// The refusals come before any handler work and are the frame's plain text (415 wrong content type, 400 not
// JSON, 422 not the expected record). Keys are unique among the record's members; nested values are free.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/extract.hpp"
#include "http/json_body.hpp"

namespace api {

// Reads the body as one JSON object. `record` names the target in messages ("struct RepoCreate").
boost::asio::awaitable<std::expected<boost::json::object, http::Rejection>> json_body(http::Request& req, std::string_view record);

// The steps of json_body without the request, for the tests: content type, then text.
bool is_json_content_type(std::optional<std::string_view> content_type);
std::expected<boost::json::object, http::Rejection> parse_json_object(std::string_view text, std::string_view record);

// Members of a body record. Null counts as a wrong type: no member of the records read here may be null.
class JsonFields {
public:
    explicit JsonFields(const boost::json::object& o) : o_(o) {}
    std::expected<std::string, http::Rejection> required_string(std::string_view key) const;
    std::expected<std::optional<std::string>, http::Rejection> optional_string(std::string_view key) const;
    std::expected<std::optional<bool>, http::Rejection> optional_bool(std::string_view key) const;
    // A text that must be one of `words`.
    std::expected<std::optional<std::string>, http::Rejection> optional_word(std::string_view key, std::span<const std::string_view> words) const;
    std::expected<std::string, http::Rejection> required_word(std::string_view key, std::span<const std::string_view> words) const;

private:
    const boost::json::object& o_;
};

// 422 "Failed to deserialize the JSON body into the target type: <message>".
using http::json_data_rejection;

}  // namespace api
