/*
 * Builds the router for everything under /docs and holds the handlers behind it. A handler reads
 * its path parameter, looks the slug up in the static tables or the compiled records, and hands
 * the matching template and ids to the frame renderer; an unknown slug ends in the same not-found
 * error everywhere. Reference pages first make sure the shared sources exist, away from the I/O
 * threads. The workflow skill page is rendered without the frame.
 */
#include "web/docs/routes.hpp"

#include <array>
#include <string_view>

#include "base/unicode.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"
#include "runtime/runtime.hpp"
#include "web/docs/frame.hpp"
#include "web/docs/records.hpp"
#include "web/docs/renderer.hpp"
#include "web/docs/tables.hpp"
#include "web/docs/workflow_skill.hpp"
#include "web/markdown_choice.hpp"

namespace web::docs {

namespace {

namespace json = boost::json;

// One fixed page. The fields are views, so rows must be built from text that lives as long as the
// program, such as literals.
struct IndexPage {
    std::string_view route, template_name, title, section, active;
};

// The router's handlers keep references to these rows, so the table must have static storage. Each
// `active` id equals that of the primary_links() entry with the same path; change the two
// together.
constexpr std::array<IndexPage, 8> kIndexPages = {{
    {"/docs", "docs/index.html", "Documentation", "home", "docs-index"},
    {"/docs/theme", "docs/theme.html", "Theme specimen", "theme", "theme-specimen"},
    {"/docs/guides", "docs/guides/index.html", "Guides", "guides", "guides-index"},
    {"/docs/api", "docs/api/index.html", "API docs", "api", "api-index"},
    {"/docs/cli", "docs/cli/index.html", "CLI docs", "cli", "cli-index"},
    {"/docs/skills", "docs/skills/index.html", "Skills docs", "skills", "skills-index"},
    {"/docs/work", "docs/work/index.html", "Work docs", "work", "work-index"},
    {"/docs/mcp", "docs/mcp/index.html", "MCP docs", "mcp", "mcp-index"},
}};

WebError not_found() { return WebError(WebError::Kind::NotFound, "docs_page"); }

PageTask index_page(http::Request& req, const IndexPage& page) {
    Frame frame{std::string(page.template_name), std::string(page.title), std::string(page.section), std::string(page.active)};
    co_return co_await render_docs(req, frame);
}

// A slug that cannot be extracted is answered with the extractor's own response, while a readable
// slug that names no guide becomes the not-found error.
PageTask guide_page(http::Request& req) {
    auto slug = http::path_param(req, "page");
    if (!slug) co_return slug.error().response();
    const GuidePage* guide = find_guide(*slug);
    if (!guide) co_return std::unexpected(not_found());
    Frame frame{guide->template_name(), std::string(guide->title), "guides", guide->active()};
    co_return co_await render_docs(req, frame);
}

enum class Surface { Api, Cli, Mcp };

// The sources the reference templates draw from (docs/template_functions.hpp), made away from the I/O threads
// by the first reference page that needs them, so that its render only reads them.
boost::asio::awaitable<void> make_sources(std::shared_ptr<const LazySources> lazy) {
    // Once the sources are made, later requests skip the trip to the blocking pool.
    if (lazy->made()) co_return;
    // The closure holds its own shared pointer, so the sources stay alive while the blocking call
    // runs.
    auto make = [lazy] { lazy->get(); };
    co_await runtime::run_blocking(std::move(make));
}

// Serves one reference page in two stages: a compiled record for the slug wins, otherwise the
// navigation table decides. The sources are awaited only after the slug is known to be good, so an
// unknown page never triggers making them.
PageTask reference_page(http::Request& req, std::shared_ptr<const LazySources> lazy, Surface surface) {
    auto slug = http::path_param(req, "page");
    if (!slug) co_return slug.error().response();
    // The compiled pages are decided before the navigation table, whose entries for them only link there.
    if (surface == Surface::Api)
        if (const auto* rec = find_api_record(*slug)) {
            // Moving `lazy` here is fine because this branch returns; the code below still needs
            // it when no record matched.
            co_await make_sources(std::move(lazy));
            co_return co_await render_api_reference_page(req, "docs/api/file-upload.html", std::string(rec->page_id), rec->record);
        }
    if (surface == Surface::Cli)
        if (const auto* rec = find_cli_record(*slug)) {
            co_await make_sources(std::move(lazy));
            co_return co_await render_cli_reference_page(req, "docs/cli/file-upload.html", std::string(rec->page_id), rec->record);
        }
    if (surface == Surface::Mcp)
        if (const auto* rec = find_mcp_record(*slug)) {
            co_await make_sources(std::move(lazy));
            co_return co_await render_mcp_reference_page(req, "docs/mcp/file-upload.html", std::string(rec->page_id), rec->record);
        }
    const std::string_view name = surface == Surface::Api ? "api" : surface == Surface::Cli ? "cli" : "mcp";
    const DocsPage* page = find_page(name, *slug);
    // A table entry without a template, such as "get-file-upload", can be served only by a
    // compiled record, so reaching this point with one means not found.
    if (!page || !page->template_name) co_return std::unexpected(not_found());
    co_await make_sources(std::move(lazy));
    Frame frame{*page->template_name, page->title, std::string(name), page->active};
    co_return co_await render_docs(req, frame);
}

// The download's true words: present and empty, "1", "yes" or "true" in any letter case, blanks around it aside.
bool download_asked(const std::optional<std::string>& value) {
    if (!value) return false;
    // Trimming comes before the empty test, so a value of nothing but blanks also asks for the
    // download.
    std::string v = base::unicode::ascii_lower(base::unicode::trim(*value));
    return v.empty() || v == "1" || v == "yes" || v == "true";
}

PageTask workflow_skill_page(http::Request& req) {
    auto slug = http::path_param(req, "page");
    if (!slug) co_return slug.error().response();
    auto query = http::query(req);
    if (!query) co_return query.error().response();
    // The query is checked before the slug, so a query error is reported even for an unknown page.
    auto download = query->one("download");
    if (!download) co_return download.error().response();
    if (*slug != kWorkflowSkillPage) co_return std::unexpected(not_found());
    const std::string_view doc = workflow_skill_document();
    if (download_asked(*download)) {
        http::Response res(200);
        res.header("content-type", "text/markdown; charset=utf-8");
        res.header("content-disposition", "attachment; filename=\"SKILL.md\"");
        res.body = std::string(doc);
        co_return res;
    }
    // The front matter is what lies between the opening "---" line and the next one.
    json::value frontmatter = nullptr;
    // Without a complete front matter block the whole document stays the body and `frontmatter`
    // stays null.
    std::string_view body = doc;
    if (doc.starts_with("---\n")) {
        auto rest = doc.substr(4);
        // For "---\na: 1\n---\nText", `rest` starts at "a: 1" and `end` is 4: the front matter is
        // "a: 1", and skipping the five characters of the closing marker leaves "Text". An empty
        // block, "---\n---\n", is not recognised, because the closing marker needs a newline of
        // its own before it.
        if (auto end = rest.find("\n---\n"); end != std::string_view::npos) {
            frontmatter = json::string(rest.substr(0, end));
            body = rest.substr(end + 5);
        }
    }
    // No documentation frame: the page reads no session and issues no form token, so everyone sees it alike.
    json::object c;
    c["title"] = "voskarn Thread Workflow Skill";
    c["skill_page"] = *slug;
    c["frontmatter"] = std::move(frontmatter);
    c["rendered_markdown"] = markdown_choice::render_markdown_with_choices(body);
    co_return render_page(core::state::from(req).templates, "docs/skills/voskarn-workflow-skill.html",
                          tmpl::Value::from_json(json::value(std::move(c))));
}

}  // namespace

// Each reference handler keeps a share of `sources`, so they live as long as the router's
// handlers. The lambdas are plain functions that pass a copy into the coroutine's parameters, so a
// suspended page does not depend on the lambda's captures.
http::Router router(std::shared_ptr<const LazySources> sources) {
    http::Router r;
    for (const auto& p : kIndexPages) r.get(std::string(p.route), page([&p](http::Request& req) { return index_page(req, p); }));
    r.get("/docs/guides/{page}", page(guide_page));
    r.get("/docs/api/{page}", page([sources](http::Request& req) { return reference_page(req, sources, Surface::Api); }));
    r.get("/docs/cli/{page}", page([sources](http::Request& req) { return reference_page(req, sources, Surface::Cli); }));
    r.get("/docs/mcp/{page}", page([sources](http::Request& req) { return reference_page(req, sources, Surface::Mcp); }));
    r.get("/docs/skills/{page}", page(workflow_skill_page));
    return r;
}

}  // namespace web::docs
