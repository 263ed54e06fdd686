#pragma once
// Turning C++ values into statement parameters and column text back into values, on top of pg::Codec:
// std::optional<T> is a nullable value, std::vector<T> a one-dimensional array (elements may be
// std::optional<T> for NULL elements), std::nullopt a NULL parameter.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pg/types.hpp"

namespace pg {

// Statement parameters in text form; a missing value is NULL.
class Params {
public:
    Params() = default;

    template <class T>
    Params& add(const T& value);

    std::size_t size() const { return values_.size(); }
    const std::vector<std::optional<std::string>>& values() const { return values_; }
    void reserve(std::size_t n) { values_.reserve(n); }

private:
    std::vector<std::optional<std::string>> values_;
};

namespace detail {

// Appends `text` to `out` as one quoted array element.
void quote_array_element(std::string_view text, std::string& out);

// Splits a one-dimensional array literal into its elements (nullopt for NULL).
std::expected<std::vector<std::optional<std::string>>, Error> split_array(std::string_view text);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

}  // namespace detail

// Value<T>: encode returns the parameter text (nullopt = NULL); decode reads a column that may be NULL.
template <class T, class Enable = void>
struct Value {
    static std::optional<std::string> encode(const T& v) {
        std::string out;
        Codec<T>::encode(v, out);
        return out;
    }
    static std::expected<T, Error> decode(const char* text, std::size_t len) {
        if (!text) return std::unexpected(decode_error("unexpected NULL"));
        return Codec<T>::decode(std::string_view(text, len));
    }
};

template <>
struct Value<std::nullopt_t> {
    static std::optional<std::string> encode(std::nullopt_t) { return std::nullopt; }
};

template <>
struct Value<std::string_view> {
    static std::optional<std::string> encode(std::string_view v) { return std::string(v); }
};

template <>
struct Value<const char*> {
    static std::optional<std::string> encode(const char* v) {
        if (!v) return std::nullopt;
        return std::string(v);
    }
};

template <class T>
struct Value<std::optional<T>> {
    static std::optional<std::string> encode(const std::optional<T>& v) {
        if (!v) return std::nullopt;
        return Value<T>::encode(*v);
    }
    static std::expected<std::optional<T>, Error> decode(const char* text, std::size_t len) {
        if (!text) return std::optional<T>{};
        auto v = Value<T>::decode(text, len);
        if (!v) return std::unexpected(std::move(v.error()));
        return std::optional<T>(std::move(*v));
    }
};

template <class T, class A>
struct Value<std::vector<T, A>> {
    static std::optional<std::string> encode(const std::vector<T, A>& v) {
        std::string out = "{";
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            auto text = Value<T>::encode(e);
            if (!text) out += "NULL";
            else detail::quote_array_element(*text, out);
        }
        out += '}';
        return out;
    }
    static std::expected<std::vector<T, A>, Error> decode(const char* text, std::size_t len) {
        if (!text) return std::unexpected(decode_error("unexpected NULL"));
        auto parts = detail::split_array(std::string_view(text, len));
        if (!parts) return std::unexpected(std::move(parts.error()));
        std::vector<T, A> out;
        out.reserve(parts->size());
        for (const auto& p : *parts) {
            auto e = p ? Value<T>::decode(p->data(), p->size()) : Value<T>::decode(nullptr, 0);
            if (!e) return std::unexpected(std::move(e.error()));
            out.push_back(std::move(*e));
        }
        return out;
    }
};

template <class T>
Params& Params::add(const T& value) {
    using V = std::decay_t<T>;
    if constexpr (std::is_same_v<V, char*>) values_.push_back(Value<const char*>::encode(value));
    else values_.push_back(Value<V>::encode(value));
    return *this;
}

template <class... A>
Params make_params(const A&... args) {
    Params p;
    p.reserve(sizeof...(args));
    (p.add(args), ...);
    return p;
}

}  // namespace pg
