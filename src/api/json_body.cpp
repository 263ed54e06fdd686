/*
 * Turns a request body into a JSON object and reads typed members out of it. parse_json_object
 * parses the text and has as_record accept an object as it is or an array by position, so later
 * code sees objects only. The JsonFields readers then go through one helper, member, which alone
 * decides what counts as absent; string, word and integer helpers build on it and add their type
 * and range checks. Faults come back as http::Rejection values, and the first one found ends the
 * read.
 */
#include "api/json_body.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <climits>
#include <cstdint>

namespace api {

namespace {

// Describes a value for an error message: scalars with their content, arrays and objects by kind
// alone. The number 5 reads as an integer with its digits, while an array of whatever length reads
// as just "sequence".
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

http::Rejection not_the_record(const boost::json::value& v, std::string_view record) {
    return json_data_rejection("invalid type: " + type_text(v) + ", expected " + std::string(record));
}

namespace {

// The object a JSON value stands for: an object as it is, an array by position, anything else refused.
// `text` is the JSON text `v` was read from: it places the fault of an array that is too long.
std::expected<boost::json::object, http::Rejection> as_record(boost::json::value v, const BodyRecord& record, std::string_view text) {
    if (v.is_object()) return std::move(v.as_object());
    if (!v.is_array()) return std::unexpected(not_the_record(v, record.name));
    const auto& values = v.as_array();
    const std::size_t count = record.members.size();
    // Without a value in fewest, all members are required. With four members and fewest 2, arrays
    // of two to four values pass; one value is refused as invalid length 1, expected the record
    // with 4 elements.
    if (values.size() < record.fewest.value_or(count))
        return std::unexpected(json_data_rejection("invalid length " + std::to_string(values.size()) + ", expected " +
                                                   std::string(record.name) + " with " + std::to_string(count) + " element" +
                                                   (count == 1 ? "" : "s")));
    // An array that is too long is reported as a fault in the JSON text, not in the data, which is
    // why the text comes along with the value.
    if (values.size() > count) return std::unexpected(http::json_fault_rejection(http::trailing_elements(text, count)));
    // Values take their names by position; members past the end of a short array are left out of
    // the object and so read as absent later.
    boost::json::object o;
    for (std::size_t i = 0; i < values.size(); ++i) o[record.members[i]] = values[i];
    return o;
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
    return content_type && http::is_json_content_type(*content_type);
}

// The text is read again when an array turns out too long, so the view must stay valid for the
// whole call; json_body keeps the string in its own frame.
std::expected<boost::json::object, http::Rejection> parse_json_object(std::string_view text, const BodyRecord& record) {
    auto v = http::parse_json_strict(text, http::DuplicateKeys::anywhere);
    if (!v) return std::unexpected(http::json_fault_rejection(v.error()));
    return as_record(std::move(*v), record, text);
}

boost::asio::awaitable<std::expected<boost::json::object, http::Rejection>> json_body(http::Request& req, const BodyRecord& record) {
    auto text = co_await http::json_text(req);
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return parse_json_object(*text, record);
}

namespace {

using Null = JsonFields::Null;

// Three outcomes: an error, nullptr for an absent optional member, or a pointer into o that is
// valid only as long as o is. Under Null::absent a null counts as missing; otherwise it is
// returned as a value, and a typed reader then refuses it, for example with "invalid type: null,
// expected a string". A required member never comes back as nullptr, which the required readers
// rely on.
std::expected<const boost::json::value*, http::Rejection> member(const boost::json::object& o, std::string_view key, bool required,
                                                                 Null null) {
    auto it = o.find(key);
    if (it == o.end() || (null == Null::absent && it->value().is_null())) {
        if (required) return std::unexpected(json_data_rejection("missing field `" + std::string(key) + "`"));
        return nullptr;
    }
    return &it->value();
}

std::expected<std::optional<std::string>, http::Rejection> string_member(const boost::json::object& o, std::string_view key, bool required,
                                                                         Null null) {
    auto m = member(o, key, required, null);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::optional<std::string>();
    if (!(*m)->is_string()) return std::unexpected(JsonFields::wrong_type(key, **m, "a string"));
    const auto& s = (*m)->as_string();
    return std::optional<std::string>(std::string(s.data(), s.size()));
}

std::expected<std::optional<std::string>, http::Rejection> word_member(const boost::json::object& o, std::string_view key,
                                                                       std::span<const std::string_view> words, bool required, Null null) {
    auto s = string_member(o, key, required, null);
    // Passes on both an error and an absent member, so below this point there is a string to
    // compare. The match is exact: "Public" does not match "public".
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

http::Rejection JsonFields::wrong_type(std::string_view key, const boost::json::value& v, std::string_view expected) {
    return json_data_rejection(std::string(key) + ": invalid type: " + type_text(v) + ", expected " + std::string(expected));
}

std::expected<std::string, http::Rejection> JsonFields::required_string(std::string_view key) const {
    auto s = string_member(o_, key, true, null_);
    if (!s) return std::unexpected(s.error());
    // The double dereference goes through the expected and then the optional; the latter is filled
    // because string_member was asked for a required member.
    return std::move(**s);
}

std::expected<std::optional<std::string>, http::Rejection> JsonFields::optional_string(std::string_view key) const {
    return string_member(o_, key, false, null_);
}

std::expected<std::optional<bool>, http::Rejection> JsonFields::optional_bool(std::string_view key) const {
    auto m = member(o_, key, false, null_);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::optional<bool>();
    if (!(*m)->is_bool()) return std::unexpected(wrong_type(key, **m, "a boolean"));
    return std::optional<bool>((*m)->as_bool());
}

std::expected<std::optional<std::string>, http::Rejection> JsonFields::optional_word(std::string_view key,
                                                                                     std::span<const std::string_view> words) const {
    return word_member(o_, key, words, false, null_);
}

std::expected<std::string, http::Rejection> JsonFields::required_word(std::string_view key, std::span<const std::string_view> words) const {
    auto s = word_member(o_, key, words, true, null_);
    if (!s) return std::unexpected(s.error());
    return std::move(**s);
}

namespace {

// A JSON integer inside [min, max]; `name` is the type in the reader's words ("i32").
std::expected<std::optional<std::int64_t>, http::Rejection> integer_member(const boost::json::object& o, std::string_view key,
                                                                           bool required, Null null, std::int64_t min, std::int64_t max,
                                                                           std::string_view name) {
    auto m = member(o, key, required, null);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::optional<std::int64_t>();
    const auto& v = **m;
    // Stays empty for an unsigned value above INT64_MAX, which is then refused as out of range
    // rather than as a wrong type. A floating point number is a wrong type even when it is whole,
    // such as 2.0. For an i16, 40000 is an invalid value, since the limit is 32767.
    std::optional<std::int64_t> n;
    if (v.is_int64()) n = v.as_int64();
    else if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) n = static_cast<std::int64_t>(v.as_uint64());
    else if (!v.is_uint64()) return std::unexpected(JsonFields::wrong_type(key, v, name));
    if (!n || *n < min || *n > max)
        return std::unexpected(json_data_rejection(std::string(key) + ": invalid value: integer `" + boost::json::serialize(v) +
                                                   "`, expected " + std::string(name)));
    return n;
}

// The cast loses nothing as long as integer_member was called with the limits of Int; each use
// below has to name the same type in both places.
template <class Int>
std::expected<std::optional<Int>, http::Rejection> narrow(std::expected<std::optional<std::int64_t>, http::Rejection> n) {
    if (!n) return std::unexpected(n.error());
    if (!*n) return std::optional<Int>();
    return std::optional<Int>(static_cast<Int>(**n));
}

}  // namespace

std::expected<bool, http::Rejection> JsonFields::required_bool(std::string_view key) const {
    auto m = member(o_, key, true, null_);
    if (!m) return std::unexpected(m.error());
    if (!(*m)->is_bool()) return std::unexpected(wrong_type(key, **m, "a boolean"));
    return (*m)->as_bool();
}

std::expected<std::optional<std::int32_t>, http::Rejection> JsonFields::optional_i32(std::string_view key) const {
    return narrow<std::int32_t>(integer_member(o_, key, false, null_, INT32_MIN, INT32_MAX, "i32"));
}

std::expected<std::optional<std::int16_t>, http::Rejection> JsonFields::optional_i16(std::string_view key) const {
    return narrow<std::int16_t>(integer_member(o_, key, false, null_, INT16_MIN, INT16_MAX, "i16"));
}

std::expected<std::int16_t, http::Rejection> JsonFields::required_i16(std::string_view key) const {
    auto n = narrow<std::int16_t>(integer_member(o_, key, true, null_, INT16_MIN, INT16_MAX, "i16"));
    if (!n) return std::unexpected(n.error());
    return **n;
}

std::expected<std::optional<std::int64_t>, http::Rejection> JsonFields::optional_i64(std::string_view key) const {
    // The limits span the whole type, so only an integer above INT64_MAX can fail the range test
    // here.
    return integer_member(o_, key, false, null_, INT64_MIN, INT64_MAX, "i64");
}

std::expected<base::uuid::Uuid, http::Rejection> JsonFields::required_uuid(std::string_view key) const {
    auto s = string_member(o_, key, true, null_);
    if (!s) return std::unexpected(s.error());
    auto u = base::uuid::parse(**s);
    if (!u) return std::unexpected(json_data_rejection(std::string(key) + ": UUID parsing failed: " + u.error()));
    return *u;
}

std::expected<std::optional<base::time::Timestamp>, http::Rejection> JsonFields::optional_time(std::string_view key) const {
    auto s = string_member(o_, key, false, null_);
    if (!s) return std::unexpected(s.error());
    if (!*s) return std::optional<base::time::Timestamp>();
    auto t = base::time::parse_rfc3339(**s);
    if (!t) return std::unexpected(json_data_rejection(std::string(key) + ": input contains invalid characters: " + t.error()));
    return std::optional<base::time::Timestamp>(t->to_timestamp());
}

// Leaves the type check to its user. Null::absent turns both a missing member and a null into
// nullptr; otherwise a null arrives as a pointer to a null value, so the two can be told apart.
// The pointer holds only while the object does.
std::expected<const boost::json::value*, http::Rejection> JsonFields::optional_value(std::string_view key) const {
    return member(o_, key, false, null_);
}

}  // namespace api
