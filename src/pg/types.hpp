#pragma once
// Value types for columns that have no natural C++ counterpart, and the codec extension point.
//
// Every value crosses the wire as text (parameters and results alike). `pg::Codec<T>` turns a T into that
// text and back; specialise it for a type of your own (identifiers, flags, enumerations) and the type can
// be bound as a parameter, used as an array element and read with Row::get<T>.
#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "pg/error.hpp"

namespace pg {

// A uuid column value: the one UUID type of the code base.
using Uuid = base::uuid::Uuid;

// A timestamptz value; the server keeps microseconds.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// A `time` (without time zone) column value.
struct TimeOfDay {
    std::chrono::microseconds since_midnight{};
    friend auto operator<=>(const TimeOfDay&, const TimeOfDay&) = default;
};

// A json or jsonb value kept as the text the server sent (or the text to send).
struct Json {
    std::string text;
    friend bool operator==(const Json&, const Json&) = default;
};

// Builds a Decode error carrying `message` unchanged.
Error decode_error(std::string message);

// The extension point. A specialisation provides:
//   static void encode(const T& value, std::string& out);              // append the text form
//   static std::expected<T, Error> decode(std::string_view text);      // read a non-null column
template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<std::string> {
    static void encode(const std::string& v, std::string& out) { out += v; }
    static std::expected<std::string, Error> decode(std::string_view t) { return std::string(t); }
};

template <>
struct Codec<bool> {
    static void encode(bool v, std::string& out) { out += v ? "t" : "f"; }
    static std::expected<bool, Error> decode(std::string_view t);
};

template <>
struct Codec<std::int16_t> {
    static void encode(std::int16_t v, std::string& out);
    static std::expected<std::int16_t, Error> decode(std::string_view t);
};

template <>
struct Codec<std::int32_t> {
    static void encode(std::int32_t v, std::string& out);
    static std::expected<std::int32_t, Error> decode(std::string_view t);
};

template <>
struct Codec<std::int64_t> {
    static void encode(std::int64_t v, std::string& out);
    static std::expected<std::int64_t, Error> decode(std::string_view t);
};

template <>
struct Codec<double> {
    static void encode(double v, std::string& out);
    static std::expected<double, Error> decode(std::string_view t);
};

template <>
struct Codec<Uuid> {
    static void encode(const Uuid& v, std::string& out) { out += v.to_string(); }
    static std::expected<Uuid, Error> decode(std::string_view t);
};

template <>
struct Codec<Timestamp> {
    // Written as "YYYY-MM-DD HH:MM:SS.ffffff+00", which the server reads whatever its DateStyle.
    static void encode(const Timestamp& v, std::string& out);
    // Reads the ISO output form with any offset; infinite timestamps are refused.
    static std::expected<Timestamp, Error> decode(std::string_view t);
};

template <>
struct Codec<TimeOfDay> {
    static void encode(const TimeOfDay& v, std::string& out);
    static std::expected<TimeOfDay, Error> decode(std::string_view t);
};

template <>
struct Codec<Json> {
    static void encode(const Json& v, std::string& out) { out += v.text; }
    static std::expected<Json, Error> decode(std::string_view t) { return Json{std::string(t)}; }
};

}  // namespace pg
