#pragma once
// POST /preview/markdown: the text being written, rendered as the page that posts it would render it (an
// HTML fragment); nothing is stored.
#include "web/page.hpp"

namespace web::preview {

PageTask markdown_preview(http::Request& req);

}  // namespace web::preview
