#pragma once
// The frame of every documentation page: the signed-in user (if any), the form token, the page's identity
// (title, section key, page id) and the whole navigation, rendered into the page's template. The context holds
// those keys and nothing else; what a reference page shows of the faces its template draws through the
// environment's functions (docs/template_functions.hpp).
#include <boost/json/object.hpp>

#include <string>
#include <string_view>

#include "http/request.hpp"
#include "web/page.hpp"

namespace web::docs {

struct Frame {
    std::string template_name;
    std::string title;
    std::string section;  // "home", "theme", "guides", "api", "cli", "skills", "work", "mcp"
    std::string active;   // the page id the navigation marks as current
};

PageTask render_docs(http::Request& req, const Frame& frame);

// The frame's context for `req` (its signed-in user and form token), with `after` inserted behind the frame's
// own keys, rendered into `template_name`: what render_docs and the compiled reference pages share.
PageTask render_docs_context(http::Request& req, std::string_view template_name, std::string_view title, std::string_view section,
                             std::string_view active, boost::json::object after);

}  // namespace web::docs
