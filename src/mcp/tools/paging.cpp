/*
 * Reads the page arguments into 32-bit values, refusing an integer too large to hold and then
 * pulling the rest into range.
 */
#include "mcp/tools/paging.hpp"

#include <algorithm>
#include <limits>

namespace mcp::tools {

namespace {

// Nothing for an absent member or one that is no non-negative integer (the default applies).
ArgResult<std::optional<std::uint32_t>> page_number(const boost::json::value* args, std::string_view name) {
    const auto* v = member(args, name);
    std::optional<std::uint64_t> n;
    if (v && v->is_uint64()) n = v->get_uint64();
    // A parsed integer normally arrives as the signed kind, so both kinds are needed; -1 leaves n
    // empty.
    if (v && v->is_int64() && v->get_int64() >= 0) n = static_cast<std::uint64_t>(v->get_int64());
    if (!n) return std::optional<std::uint32_t>{};
    if (*n > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(error_result("Parameter '" + std::string(name) + "' is outside the supported range."));
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
}

}  // namespace

ArgResult<PageArgs> page_args(const boost::json::value* args, std::optional<std::uint32_t> max_page) {
    auto page = page_number(args, "page");
    if (!page) return std::unexpected(std::move(page.error()));
    auto per_page = page_number(args, "per_page");
    if (!per_page) return std::unexpected(std::move(per_page.error()));
    PageArgs out;
    // Page 0 becomes 1. The cap comes last: with max_page 100, page 250 becomes 100, yet
    // 4294967296 was already refused above.
    if (*page) out.page = std::max<std::uint32_t>(**page, 1);
    if (max_page) out.page = std::min(out.page, *max_page);
    // 0 becomes 1 and 500 becomes 100.
    if (*per_page) out.per_page = std::clamp<std::uint32_t>(**per_page, 1, 100);
    return out;
}

}  // namespace mcp::tools
