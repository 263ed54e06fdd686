/*
 * Keeps header fields as a plain list searched from the front, so a name may occur more than once
 * and the order of adding is kept. Lookup and removal both compare names through iequals.
 */
#include "http/headers.hpp"

#include <algorithm>

#include "base/file_name.hpp"

namespace http {

bool valid_header_value(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char ch) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the comparison with
        // 0x20 without this cast.
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7F);
    });
}

std::string attachment_disposition(std::string_view file_name) {
    std::string unquoted;
    for (char c : file_name)
        if (c != '"') unquoted += c;
    // Quotes are dropped first: a name made of nothing else has nothing readable either.
    const std::string name = base::file_name::readable(unquoted);
    std::string value = "attachment; filename=\"";
    for (char c : name) {
        // A name still holding a\b is written as a\\b.
        if (c == '\\') value += '\\';
        value += c;
    }
    value += '"';
    return value;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Folds ASCII letters only, whatever the locale; other bytes must match exactly.
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The view points into the stored field and goes stale once the fields change.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [k, v] : fields_)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : fields_)
        if (iequals(k, name)) out.emplace_back(v);
    return out;
}

void Headers::set(std::string_view name, std::string value) {
    // The new field lands at the end of the list, not in the place of the old one.
    remove(name);
    fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

}  // namespace http
