#pragma once
// The documentation pages under /docs: the index pages, the guides, the REST, command-line and MCP references
// and the workflow skill with its SKILL.md download. None needs a sign-in; none writes anything.
#include <memory>

#include "http/router.hpp"
#include "web/docs/sources.hpp"

namespace web::docs {

http::Router router(std::shared_ptr<const LazySources> sources);

}  // namespace web::docs
