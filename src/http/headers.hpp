#pragma once
// Header fields of a request or response: order kept, names compared without regard to letter case.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

bool iequals(std::string_view a, std::string_view b);

// A header value may hold a tab and the bytes 0x20..0x7E and 0x80..0xFF.
bool valid_header_value(std::string_view v);

// The content disposition of a download offered under `file_name`: "attachment; filename=" and the readable
// part of the name (base::file_name::readable) between double quotes, without the double quotes it held and
// with a backslash written as a quoted pair, so that nothing of the name ends the quoted text or the header.
// Bytes outside ASCII stay as they are (UTF-8). Never an empty name.
std::string attachment_disposition(std::string_view file_name);

class Headers {
public:
    // First value of `name`, if present.
    std::optional<std::string_view> get(std::string_view name) const;
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    // Replaces every field of that name.
    void set(std::string_view name, std::string value);
    // Adds one more field (set-cookie, vary).
    void add(std::string_view name, std::string value);
    void remove(std::string_view name);
    void reserve(std::size_t fields) { fields_.reserve(fields); }

    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace http
