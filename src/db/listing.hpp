#pragma once
// What the paged store lists take besides their filters: the page window and an optional sort.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace models {

// A substring search for `ilike`: the text between two "%", its own "%" and "_" kept as wildcards. A trailing
// unpaired backslash is taken literally (doubled), since the database refuses a pattern that ends in its escape
// character and a backslash before the closing "%" would make that "%" literal.
inline std::string substring_pattern(std::string_view text) {
    std::size_t trailing = 0;
    while (trailing < text.size() && text[text.size() - 1 - trailing] == '\\') ++trailing;
    std::string out = "%";
    out += text;
    if (trailing % 2 == 1) out += '\\';
    out += '%';
    return out;
}
inline std::optional<std::string> substring_pattern(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return substring_pattern(std::string_view(*text));
}

// The page of a page-numbered list, as the request asked for it (the extractor has already clamped it).
// Lists fetch one row beyond the page so the caller can tell that a next page exists; they never count.
struct ListPage {
    std::uint32_t page_num = 1;
    std::uint32_t per_page = 20;

    std::int64_t limit_plus_one() const { return static_cast<std::int64_t>(per_page) + 1; }
    // Page 0 reads as page 1. Worked out in 64 bits so no 32-bit product overflows.
    std::int64_t offset() const {
        std::int64_t page = page_num == 0 ? 1 : page_num;
        return static_cast<std::int64_t>(per_page) * (page - 1);
    }
};

enum class SortDirection { Asc, Desc };

// A sort asked for by field name. Statements receive the name unchanged and the direction as "asc" or
// "desc"; a name a list does not know leaves only that list's fixed tie-breakers in effect.
struct ListOrder {
    std::string field;
    SortDirection direction = SortDirection::Asc;
};

// The two statement parameters of an optional order (both null when absent).
struct OrderParams {
    std::optional<std::string> field;
    std::optional<std::string> direction;
};

inline OrderParams order_params(const std::optional<ListOrder>& order) {
    if (!order) return {};
    return {order->field, std::string(order->direction == SortDirection::Asc ? "asc" : "desc")};
}

}  // namespace models
