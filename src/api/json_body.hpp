#pragma once
// JSON request bodies of the REST face: the frame's reader (http/json_body.hpp) with the record's own checks.
// The refusals come before any handler work and are the frame's plain text (415 wrong content type, 400 not
// JSON, 422 not the expected record). Keys are unique among the record's members; nested values are free.
// A record is sent as an object, or as an array of its member values in declaration order.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "http/extract.hpp"
#include "http/json_body.hpp"

namespace api {

// What a body is read into: its name in messages ("struct RepoCreate") and its members in declaration order,
// which an array body gives by position. An array of fewer values than `fewest` (all members when unset) is
// refused naming the record and its number of members; one of more values than members is malformed JSON.
struct BodyRecord {
    std::string_view name;
    std::span<const std::string_view> members;
    std::optional<std::size_t> fewest = std::nullopt;
};

// Reads the body as one JSON object, the array form turned into the object it stands for.
boost::asio::awaitable<std::expected<boost::json::object, http::Rejection>> json_body(http::Request& req, const BodyRecord& record);

// The 422 refusal of a value that is not the record: "invalid type: <kind>, expected <record>".
http::Rejection not_the_record(const boost::json::value& v, std::string_view record);

// The steps of json_body without the request, for the tests: content type, then text.
bool is_json_content_type(std::optional<std::string_view> content_type);
std::expected<boost::json::object, http::Rejection> parse_json_object(std::string_view text, const BodyRecord& record);

// Members of a body record. By default null counts as a wrong type; records whose optional members may be
// sent as null read them with Null::absent, where null and a missing key mean the same.
class JsonFields {
public:
    enum class Null { refused, absent };
    explicit JsonFields(const boost::json::object& o, Null null = Null::refused) : o_(o), null_(null) {}
    std::expected<std::string, http::Rejection> required_string(std::string_view key) const;
    std::expected<std::optional<std::string>, http::Rejection> optional_string(std::string_view key) const;
    std::expected<std::optional<bool>, http::Rejection> optional_bool(std::string_view key) const;
    // A text that must be one of `words`.
    std::expected<std::optional<std::string>, http::Rejection> optional_word(std::string_view key,
                                                                             std::span<const std::string_view> words) const;
    std::expected<std::string, http::Rejection> required_word(std::string_view key, std::span<const std::string_view> words) const;
    std::expected<bool, http::Rejection> required_bool(std::string_view key) const;
    // JSON integers inside the type's range; anything outside it is refused, never cut down.
    std::expected<std::optional<std::int32_t>, http::Rejection> optional_i32(std::string_view key) const;
    std::expected<std::optional<std::int16_t>, http::Rejection> optional_i16(std::string_view key) const;
    std::expected<std::int16_t, http::Rejection> required_i16(std::string_view key) const;
    std::expected<std::optional<std::int64_t>, http::Rejection> optional_i64(std::string_view key) const;
    // UUID text in any of the forms base::uuid::parse reads.
    std::expected<base::uuid::Uuid, http::Rejection> required_uuid(std::string_view key) const;
    // RFC 3339 text with "Z" or a numeric offset.
    std::expected<std::optional<base::time::Timestamp>, http::Rejection> optional_time(std::string_view key) const;
    // The member as it stands, for members of more than one shape; null when absent.
    std::expected<const boost::json::value*, http::Rejection> optional_value(std::string_view key) const;

    // The 422 refusal of a member whose value has the wrong type; `expected` in the reader's words ("a string").
    static http::Rejection wrong_type(std::string_view key, const boost::json::value& v, std::string_view expected);

private:
    const boost::json::object& o_;
    Null null_;
};

// 422 "Failed to deserialize the JSON body into the target type: <message>".
using http::json_data_rejection;

}  // namespace api
