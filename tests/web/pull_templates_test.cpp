// The pull pages' templates drawn by the names the pages load them by, from the templates directory the
// server ships, with the contexts the handlers give them.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <regex>
#include <string>

#include "web/templates.hpp"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
bool matches(const std::string& text, const std::string& pattern) { return std::regex_search(text, std::regex(pattern)); }

// Slashes are escaped in attribute values; the checks read them plain.
std::string plain(const std::string& html) { return std::regex_replace(html, std::regex("&#x2f;"), "/"); }

std::string render(const std::string& name, boost::json::object context) {
    auto html = web::templates::render(web::templates::default_env(), name, tmpl::Value::from_json(boost::json::value(std::move(context))));
    EXPECT_TRUE(html.has_value()) << name << ": " << (html ? "" : html.error().display());
    return html ? plain(*html) : std::string();
}

// The review form fragment posts the fields the review submit route reads; an approval the viewer may not give
// is offered disabled with the reason, and an edit keeps the stored status.
TEST(PullTemplates, ReviewFormPostsWhatTheSubmitRouteReads) {
    boost::json::object context{{"repo_path", "/ann/tools"},
                                {"pull_number", 7},
                                {"csrf_token", "form-token"},
                                {"next", "/ann/tools/pulls/7?tab=reviews"},
                                {"is_update", false},
                                {"status", "approved"},
                                {"body", "Looks fine"},
                                {"can_submit_approved", false},
                                {"approved_disabled_reason", "Authors cannot approve their own pull."},
                                {"pending_attachments", nullptr}};
    const std::string fresh = render("partials/repo_pull_review_form.html", context);
    EXPECT_TRUE(contains(fresh, "method=\"post\" action=\"/ann/tools/pulls/7/reviews\"")) << fresh;
    EXPECT_TRUE(contains(fresh, "name=\"csrf_token\" value=\"form-token\""));
    EXPECT_TRUE(contains(fresh, "name=\"next\" value=\"/ann/tools/pulls/7?tab=reviews\""));
    EXPECT_TRUE(matches(fresh, "value=\"approved\"\\s+disabled aria-describedby=\"review-approved-reason\"")) << fresh;
    EXPECT_FALSE(contains(fresh, "checked"));
    EXPECT_TRUE(contains(fresh, "data-approved-reason>Authors cannot approve their own pull.</p>"));
    EXPECT_TRUE(contains(fresh, "Submit review"));

    context["is_update"] = true;
    context["status"] = "changes";
    context["can_submit_approved"] = true;
    context["approved_disabled_reason"] = nullptr;
    const std::string edit = render("partials/repo_pull_review_form.html", context);
    EXPECT_TRUE(matches(edit, "value=\"changes\"\\s+checked")) << edit;
    EXPECT_FALSE(contains(edit, "disabled"));
    EXPECT_TRUE(contains(edit, "Update review"));
}

}  // namespace
