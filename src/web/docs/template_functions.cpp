/*
 * Gives the documentation templates their reference data and the API base URL through one function
 * and one global of the template environment. A template calls the function with a page id. The id
 * is looked up in the compiled navigation tables, and the surface it belongs to decides which
 * builder turns the shared sources into a JSON object. That object goes back to the template as a
 * value, while a bad or unknown id goes back as an error that fails the render. Registration has
 * to come before the first render; the sources themselves are fetched only when the function runs.
 */
#include "web/docs/template_functions.hpp"

#include <string>
#include <utility>

#include "web/docs/records.hpp"
#include "web/docs/reference.hpp"
#include "web/docs/tables.hpp"

namespace web::docs {

namespace {

namespace json = boost::json;

// Returns nullopt in one case only, an id that no surface's table holds; the caller turns that
// into a template error. Since page ids are distinct across the tables, the id alone settles the
// surface and no surface argument is needed.
std::optional<json::object> reference_of(const Sources& sources, std::string_view page_id) {
    auto found = find_page_by_id(page_id);
    if (!found) return std::nullopt;
    const DocsPage& page = *found->page;
    // A compiled record takes precedence over the page's own operation list. The lookup goes by
    // slug, not by page id, because the surface is already known here. A null result means the
    // page has no record, and its value is then built from the page entry itself.
    if (found->surface == "api") {
        if (const auto* rec = find_api_record(page.slug)) return api_record_reference(sources, rec->record);
        return api_page_value(sources, page);
    }
    // Command pages have no record lookup, so each of them is built from its table entry.
    if (found->surface == "cli") return cli_page_value(sources, page);
    // What reaches this point is taken to be an MCP page without a test, which holds while the
    // tables have just the surfaces "api", "cli" and "mcp". A fourth surface would need its own
    // branch above, or its pages would be looked up and drawn as MCP pages. The order is the same
    // as for the API: the compiled record first, then the page entry.
    if (const auto* rec = find_mcp_record(page.slug)) return mcp_record_reference(sources, rec->record);
    return mcp_page_value(sources, page);
}

}  // namespace

// The environment keeps what is registered here, so nothing in it may depend on the caller's
// arguments staying alive: the shared pointer is moved into the function and the URL is copied out
// of its view.
void add_template_functions(tmpl::Environment& env, std::shared_ptr<const LazySources> sources, std::string_view api_base_url) {
    // The closure becomes a co-owner of the sources, which keeps them alive as long as the
    // environment holds the function. It captures the lazy holder and not its contents, so
    // registering it does not build anything.
    env.add_function("docs_reference", [sources = std::move(sources)](tmpl::Args& a) -> tmpl::Result<tmpl::Value> {
        auto id = a.get(0, "page_id");
        // An error from reading the argument is passed on unchanged; the next check covers an
        // argument that is there but is not a string.
        if (!id) return std::unexpected(id.error());
        auto text = id->as_str();
        if (!text) return tmpl::fail(tmpl::ErrorKind::BadArgument, "`docs_reference` needs a page id");
        // The sources are fetched before the id is looked up, since arguments are evaluated before
        // the call. A call with an unknown id can therefore still be the one that builds them, and
        // the first call may be slow unless they were made beforehand.
        auto value = reference_of(sources->get(), *text);
        if (!value) return tmpl::fail(tmpl::ErrorKind::BadArgument, "no reference page has the id " + std::string(*text));
        // The object was built for this call alone, so it is moved into the JSON value instead of
        // being copied.
        return tmpl::Value::from_json(json::value(std::move(*value)));
    });
    std::string url(api_base_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    // The value is fixed at registration: each page drawn from this environment sees the same URL,
    // and a later change of the base URL would not reach it.
    env.add_global("docs_api_url", tmpl::Value(std::move(url)));
}

}  // namespace web::docs
