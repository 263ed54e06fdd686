// The context every documentation page's template gets, read inside the render: the frame's nine keys in their
// order and nothing else, `page` after them on a page drawn from a compiled record; and the template drawn, each
// page's own (the MCP pull tools share one, the single-upload pages their surface's). The pages run through the
// assembled router in process over a real database, their templates replaced by probes that print what they get.
#include <gtest/gtest.h>

#include <boost/url/url.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "face/state.hpp"
#include "http/csrf.hpp"
#include "http/session.hpp"
#include "limits/rate_limiter.hpp"
#include "server/build_router.hpp"
#include "tmpl/render.hpp"
#include "vtest/world.hpp"
#include "web/docs/tables.hpp"
#include "web/templates.hpp"

namespace {

// The probe prints the context's keys joined in the order the context holds them, and the whole
// body is compared, so a key added, dropped or moved fails the test on each page. A compiled
// page's expectation appends ",page" to this string.
const std::string kFrameKeys = "title,current_user,session,csrf_token,docs_section,docs_active,primary_nav,guide_pages,docs_nav_surfaces";

// The keys of the context the engine renders with, in order.
tmpl::Result<tmpl::Value> context_keys(tmpl::Args& a) {
    const auto* ctx = static_cast<const tmpl::Ctx*>(a.state());
    std::string out;
    for (const auto& [key, value] : ctx->shared->context.items()) out += (out.empty() ? "" : ",") + key;
    return tmpl::Value(std::move(out));
}

// What the probe of `name` prints.
std::string probe(const std::string& name) {
    // The name is written into the probe as plain text, so the body shows which template was
    // drawn. On /docs signed out this prints docs/index.html, the nine keys, then
    // Documentation|home|docs-index|nobody|none. The last part appears only where page is defined,
    // so a frame page's line ends at "none".
    return name +
           "|{{ context_keys() }}|{{ title }}|{{ docs_section }}|{{ docs_active }}|{% if current_user %}{{ current_user.username }}{% else "
           "%}nobody{% endif %}|{% if session is none %}none{% endif %}{% if page is defined %}|{{ page.keys()|join(',') }}{% endif %}";
}

struct Page {
    std::string path, template_name, title, section, active;
    std::string page_keys;  // "" for a page of the frame
};

std::vector<Page> every_page() {
    std::vector<Page> out = {
        {"/docs", "docs/index.html", "Documentation", "home", "docs-index"},
        {"/docs/theme", "docs/theme.html", "Theme specimen", "theme", "theme-specimen"},
        {"/docs/guides", "docs/guides/index.html", "Guides", "guides", "guides-index"},
        {"/docs/api", "docs/api/index.html", "API docs", "api", "api-index"},
        {"/docs/cli", "docs/cli/index.html", "CLI docs", "cli", "cli-index"},
        {"/docs/skills", "docs/skills/index.html", "Skills docs", "skills", "skills-index"},
        {"/docs/work", "docs/work/index.html", "Work docs", "work", "work-index"},
        {"/docs/mcp", "docs/mcp/index.html", "MCP docs", "mcp", "mcp-index"},
    };
    // A guide's slug fixes its path, its template and its active id: slug x gives /docs/guides/x,
    // docs/guides/x.html and guides-x.
    for (const auto& g : web::docs::guides())
        out.push_back({"/docs/guides/" + std::string(g.slug), "docs/guides/" + std::string(g.slug) + ".html", std::string(g.title),
                       "guides", "guides-" + std::string(g.slug)});
    // Seven names for six pages per surface, since the content page's slug is
    // get-file-upload-content on api and mcp but download-file-upload-content on cli.
    const std::set<std::string> uploads = {"list-file-uploads",           "get-file-upload",    "create-file-upload",
                                           "update-file-upload",          "delete-file-upload", "get-file-upload-content",
                                           "download-file-upload-content"};
    const std::set<std::string> pull_tools = {"get-pull-protection", "get-pull-diff", "get-pull-files", "get-my-pull-review", "create-pull",
                                              "update-pull",         "close-pull",    "reopen-pull",    "merge-pull"};
    const std::string api_record =
        "heading,summary,endpoints,badges,request_heading,request_items,example,response_heading,response_text,errors";
    const std::string cli_record = "heading,summary,commands,example,help_output,notes";
    const std::string mcp_record = "heading,summary,tools,parameters,example,notes";
    for (const auto& s : web::docs::surfaces()) {
        const std::string surface(s.slug);
        for (const auto& g : s.groups)
            for (const auto& p : g.pages) {
                const std::string slug(p.slug);
                // Each page starts with a template of its own, named after its slug, and no page
                // keys; the two branches below replace that for pages that share a template.
                Page page{"/docs/" + surface + "/" + slug, "docs/" + surface + "/" + slug + ".html", p.title, surface, p.active};
                if (uploads.contains(slug)) {
                    page.template_name = "docs/" + surface + "/file-upload.html";
                    page.page_keys = surface == "api" ? api_record : surface == "cli" ? cli_record : mcp_record;
                } else if (surface == "mcp" && pull_tools.contains(slug)) {
                    page.template_name = "docs/mcp/pull-tool.html";
                }
                out.push_back(std::move(page));
            }
    }
    return out;
}

class DocsContext : public vtest::WorldTest {};

TEST_F(DocsContext, EveryPageGetsExactlyTheFrameKeysFromItsOwnTemplate) {
    const std::vector<Page> pages = every_page();
    // The eight fixed pages, the guides and the pages of the three surfaces, 226 in all. Without
    // this check a shortened table would let the loop below pass while requesting fewer pages.
    ASSERT_EQ(pages.size(), 8u + 11u + 87u + 82u + 38u);
    std::shared_ptr<tmpl::Environment> env = web::templates::build_template_env(boost::urls::url("http://localhost/"));
    env->set_loader(tmpl::path_loader(std::string(VOSKARN_SOURCE_DIR) + "/templates"));
    env->add_function("context_keys", context_keys);
    // A name shared by several pages is added again with each of them. The text stays the same,
    // since a probe depends on the name alone.
    for (const auto& p : pages) ASSERT_TRUE(env->add_template(p.template_name, probe(p.template_name))) << p.template_name;
    // This has to come before the state is copied for the requests below, or they would carry the
    // earlier environment.
    state().templates = env;

    http::SessionConfig session;
    // The router and seal_session get the same SessionConfig, so the router can open the cookie
    // sealed here.
    session.key.fill(7);
    auto limiter = limits::RateLimiter::create(state().db, std::chrono::seconds(0));
    http::Router router = server::build_router(session, "/nonexistent-static-dir", base::CsrfSettings::generate(), state(),
                                               server::body_limit(10485760, 104857600), server::rate_limiter_middleware(limiter));
    auto shared = std::make_shared<const core::state::AppState>(state());
    router.layer([shared](http::Request& req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
        core::state::attach(req, shared);
        return next(req);
    });

    const auto ann = user("ann");
    http::Session signed_in;
    signed_in.insert("user_uuid", ann.uuid.to_string());
    signed_in.insert(
        "signed_in_at",
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
    signed_in.insert("session_id", "5b0c1f0e-2a52-4c39-9f5e-0d6c2a1e7b11");
    const std::string cookie = "session=" + http::seal_session(session, signed_in);

    for (const auto& p : pages)
        for (const bool with_user : {false, true}) {
            SCOPED_TRACE(p.path + (with_user ? " signed in" : " signed out"));
            http::Headers headers;
            if (with_user) headers.add("cookie", cookie);
            http::Request req(http::Method::Get, "GET", p.path, std::move(headers));
            http::Response res = wait(router.handle(req));
            // An ASSERT ends the whole test at the first page that does not answer 200, while a
            // wrong body below is recorded and the loop goes on.
            ASSERT_EQ(res.status, 200) << res.body;
            // The title is escaped here because the probe prints it through the template's
            // escaping. The session key is none even when signed in. For /docs/api/get-file-upload
            // signed in, the line starts with docs/api/file-upload.html and the keys ending in
            // ",page", then come the title, api, file-uploads-get, ann, none and the record's ten
            // field names.
            std::string want = p.template_name + "|" + kFrameKeys + (p.page_keys.empty() ? "" : ",page") + "|" +
                               tmpl::escape_html(p.title) + "|" + p.section + "|" + p.active + "|" + (with_user ? "ann" : "nobody") +
                               "|none" + (p.page_keys.empty() ? "" : "|" + p.page_keys);
            EXPECT_EQ(res.body, want);
        }
}

}  // namespace
