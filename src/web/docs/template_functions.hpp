#pragma once
// What the documentation templates draw that is written elsewhere, as functions and globals of the template
// environment, so that no page's context carries it:
// - `docs_reference(page_id)`: what the served API description and the MCP tool catalogue say of the reference
//   page with that page id (docs/reference.hpp): {operations} for a REST page, {command, api, tools, example}
//   for a command page, {tools} for an MCP page; for a page drawn from a compiled record, the sources' view of
//   the record's routes or tool. An unknown page id fails the render.
// - `docs_api_url`: the API base URL without its final "/", what the examples call $VOSKARN_API_URL.
#include <memory>
#include <string_view>

#include "tmpl/environment.hpp"
#include "web/docs/sources.hpp"

namespace web::docs {

// Call before the environment renders its first page. The sources are made on the first call of
// `docs_reference` that finds them unmade: the reference pages make them on the blocking pool before they render.
void add_template_functions(tmpl::Environment& env, std::shared_ptr<const LazySources> sources, std::string_view api_base_url);

}  // namespace web::docs
