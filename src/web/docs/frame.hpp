#pragma once
// The frame of every documentation page: the signed-in user (if any), the form token, the page's identity
// (title, section key, page id) and the whole navigation, plus what the page adds, rendered into its template.
#include <boost/json/object.hpp>

#include <string>

#include "http/request.hpp"
#include "web/page.hpp"

namespace web::docs {

struct Frame {
    std::string template_name;
    std::string title;
    std::string section;             // "home", "theme", "guides", "api", "cli", "skills", "work", "mcp"
    std::string active;              // the page id the navigation marks as current
    boost::json::object extra = {};  // keys after the frame's own
};

PageTask render_docs(http::Request& req, const Frame& frame);

}  // namespace web::docs
