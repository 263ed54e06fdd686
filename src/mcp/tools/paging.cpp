#include "mcp/tools/paging.hpp"

#include <algorithm>

#include "mcp/tools/args.hpp"

namespace mcp::tools {

namespace {

std::optional<std::uint32_t> low_bits(const boost::json::value* args, std::string_view name) {
    const auto* v = member(args, name);
    if (!v) return std::nullopt;
    if (v->is_uint64()) return static_cast<std::uint32_t>(v->get_uint64());
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v->get_int64()));
    return std::nullopt;
}

}  // namespace

PageArgs page_args(const boost::json::value* args, std::optional<std::uint32_t> max_page) {
    PageArgs out;
    if (auto page = low_bits(args, "page")) out.page = std::max<std::uint32_t>(*page, 1);
    if (max_page) out.page = std::min(out.page, *max_page);
    if (auto per_page = low_bits(args, "per_page")) out.per_page = std::clamp<std::uint32_t>(*per_page, 1, 100);
    return out;
}

}  // namespace mcp::tools
