#pragma once
// The page arguments of the paged list tools: `page` and `per_page` count only as non-negative JSON
// integers; any other value takes the default, and an integer beyond 32 bits is refused, never cut down to
// the page its low bits would name.
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>

#include "mcp/tools/args.hpp"

namespace mcp::tools {

struct PageArgs {
    std::uint32_t page = 1;
    std::uint32_t per_page = 20;
};

// per_page 1..100 (default 20); page at least 1 (default 1) and, when `max_page` is given, at most that.
// "Parameter '<name>' is outside the supported range." for an integer above 4294967295.
ArgResult<PageArgs> page_args(const boost::json::value* args, std::optional<std::uint32_t> max_page);

}  // namespace mcp::tools
