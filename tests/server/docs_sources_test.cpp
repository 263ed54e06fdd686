// The documentation's reference pages against what the REST and MCP faces serve: every page names operations
// or tools that exist, and what no page documents is listed here, so a new operation or tool shows up.
#include "server/docs_sources.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "web/docs/records.hpp"
#include "web/docs/reference.hpp"
#include "web/docs/tables.hpp"

namespace {

using web::docs::surfaces;

// Built on the first call and shared by the tests of this process through a const reference. A
// test that needs changed sources takes its own copy with auto, so its edits do not reach the
// others.
const web::docs::Sources& sources() {
    static const web::docs::Sources s = server::docs_sources("http://localhost/api/");
    return s;
}

// Comparing with an empty list, rather than asking whether it is empty, makes a failure print the
// dangling names themselves.
TEST(DocsSources, EveryReferencePageNamesWhatTheFacesServe) {
    auto c = web::docs::coverage(sources());
    EXPECT_EQ(c.dangling, std::vector<std::string>{});
}

TEST(DocsSources, WhatNoPageDocumentsIsKnown) {
    auto c = web::docs::coverage(sources());
    // API tokens, the document itself and user history have no page in the navigation; neither do the MCP
    // repository and site-settings tools.
    std::vector<std::string> operations = {"listApiTokens",  "createApiToken", "getApiTokenSelf",    "getApiToken",
                                           "deleteApiToken", "revokeApiToken", "getOpenApiDocument", "getUserHistory"};
    const std::vector<std::string> tools = {"get_repo", "update_repo", "get_site_settings", "update_site_settings"};
    // Operations are compared as sets, so their order in the document does not matter. The tools
    // below are compared as a list, so their order counts too.
    EXPECT_EQ(std::set<std::string>(c.operations_without_page.begin(), c.operations_without_page.end()),
              std::set<std::string>(operations.begin(), operations.end()));
    EXPECT_EQ(c.tools_without_page, tools);
}

TEST(DocsSources, NavigationTablesHoldTheirPagesAndDistinctIds) {
    // The loop below indexes both surfaces() and sizes up to 2, so a different count has to stop
    // the test here.
    ASSERT_EQ(surfaces().size(), 3u);
    // Groups and pages of each surface, in the order of surfaces(); the first pair is api, with 87
    // pages in 15 groups.
    const std::vector<std::pair<std::size_t, std::size_t>> sizes = {{15, 87}, {14, 82}, {7, 38}};
    std::set<std::string> ids;
    std::size_t all = 0;
    // The comma operator puts both the insert and the count into the loop body. A repeated id
    // leaves the set as it is but still raises all, so the two sizes part at the end if links,
    // guides or pages share an id anywhere: with none shared, both are 8 + 11 + 207 = 226.
    for (const auto& l : web::docs::primary_links()) ids.insert(std::string(l.active)), ++all;
    for (const auto& g : web::docs::guides()) ids.insert(g.active()), ++all;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& s = surfaces()[i];
        std::size_t pages = 0;
        // Slugs need to be distinct only within a surface, so the set starts afresh for each:
        // get-file-upload-content is a page of both api and mcp.
        std::set<std::string_view> slugs;
        for (const auto& g : s.groups)
            for (const auto& p : g.pages) {
                ++pages;
                slugs.insert(p.slug);
                ids.insert(p.active);
                ++all;
            }
        EXPECT_EQ(s.groups.size(), sizes[i].first) << s.slug;
        EXPECT_EQ(pages, sizes[i].second) << s.slug;
        EXPECT_EQ(slugs.size(), pages) << s.slug;
    }
    EXPECT_EQ(web::docs::primary_links().size(), 8u);
    EXPECT_EQ(web::docs::guides().size(), 11u);
    EXPECT_EQ(ids.size(), all);
    // Active ids and titles are fields of their own and do not follow from the slug:
    // get-file-upload has the id file-uploads-get, and the cli page attachments is titled after
    // two commands.
    EXPECT_EQ(web::docs::find_page("api", "get-file-upload")->active, "file-uploads-get");
    EXPECT_EQ(web::docs::find_page("cli", "download-file-upload-content")->active, "cli-file-uploads-download");
    EXPECT_EQ(web::docs::find_page("mcp", "get-file-upload-content")->active, "mcp-file-uploads-content");
    EXPECT_EQ(web::docs::find_page("api", "get-fork-by-uuid")->title, "Get fork by UUID");
    EXPECT_EQ(web::docs::find_page("cli", "attachments")->title, "attach-file / detach-file");
    EXPECT_EQ(web::docs::find_page("mcp", "get-pull-diff")->title, "get_pull_diff");
    // An unknown slug gives null, and so does a known one in other letter case.
    EXPECT_EQ(web::docs::find_page("api", "get-thread-tree"), nullptr);
    EXPECT_EQ(web::docs::find_page("api", "Get-File-Upload"), nullptr);
}

// A page shows the operations it names with the document's own texts: a changed summary changes the page.
TEST(DocsSources, ApiPageValuesComeFromTheDocument) {
    auto copy = sources();
    // The document's path keys lack the /api/v1 prefix, which the page's value adds, as the path
    // checks below show.
    auto& op =
        copy.openapi["paths"].as_object()["/teams/{team_slug}/repos/{repo_slug}/uploads/{upload_uuid}"].as_object()["get"].as_object();
    op["summary"] = "A summary only the document has";
    auto v = web::docs::api_page_value(copy, *web::docs::find_page("api", "get-file-upload"));
    const auto& ops = v.at("operations").as_array();
    // The page names one operation for team repositories and one for user repositories, in that
    // order; only the first had its summary changed.
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].at("summary").as_string(), "A summary only the document has");
    EXPECT_EQ(ops[0].at("method").as_string(), "GET");
    EXPECT_EQ(ops[0].at("path").as_string(), "/api/v1/teams/{team_slug}/repos/{repo_slug}/uploads/{upload_uuid}");
    EXPECT_EQ(ops[1].at("path").as_string(), "/api/v1/users/{username}/repos/{repo_slug}/uploads/{upload_uuid}");
    // The example fills the path's parameters with sample values: team_slug becomes platform,
    // repo_slug website and upload_uuid UPLOAD_UUID. The /api part gives way to $VOSKARN_API_URL,
    // so /api/v1/teams/... turns into $VOSKARN_API_URL/v1/teams/...
    EXPECT_EQ(ops[0].at("example").as_string(),
              "curl --request GET \\\n"
              "  --header \"Authorization: Bearer $VOSKARN_API_TOKEN\" \\\n"
              "  \"$VOSKARN_API_URL/v1/teams/platform/repos/website/uploads/UPLOAD_UUID\"");
}

// Every REST reference page shows each operation it names from the document, and none stands in with MCP
// tools for routes the document has.
TEST(DocsSources, EveryApiPageShowsItsOperationsFromTheDocument) {
    // Counted so that the test cannot pass without looking at a page, as it would if no surface
    // had the slug api.
    std::size_t pages = 0;
    for (const auto& surface : surfaces()) {
        if (surface.slug != "api") continue;
        for (const auto& g : surface.groups)
            for (const auto& p : g.pages) {
                ++pages;
                auto v = web::docs::api_page_value(sources(), p);
                EXPECT_FALSE(p.operations.empty()) << p.slug;
                // Equal sizes mean that no operation named by the page was dropped while its value
                // was built.
                EXPECT_EQ(v.at("operations").as_array().size(), p.operations.size()) << p.slug;
                EXPECT_TRUE(p.tools.empty()) << p.slug;
            }
    }
    EXPECT_EQ(pages, 87u);
}

// The document lists no timer operation: the timer pages show the four scopes' routes from the timer
// description, their bodies with its schemas and their answers with the document's.
TEST(DocsSources, TimerPagesReadTheTimerDescription) {
    // With no timer path in the document, the routes checked below can only have come from the
    // other description.
    for (const auto& [path, item] : sources().openapi.at("paths").as_object()) EXPECT_EQ(path.find("/timers"), std::string::npos) << path;
    const auto list = web::docs::api_page_value(sources(), *web::docs::find_page("api", "list-timers"));
    std::vector<std::string> paths;
    for (const auto& op : list.at("operations").as_array()) paths.emplace_back(op.at("path").as_string());
    // The whole list is compared, so the order of the scopes counts: user, team, team repository,
    // user repository.
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/v1/users/{username}/timers", "/api/v1/teams/{team_slug}/timers",
                                               "/api/v1/teams/{team_slug}/repos/{repo_slug}/timers",
                                               "/api/v1/users/{username}/repos/{repo_slug}/timers"}));
    EXPECT_EQ(list.at("operations").as_array()[0].at("responses").as_array()[0].at("type").as_string(), "Page of Timer");
    const auto create = web::docs::api_page_value(sources(), *web::docs::find_page("api", "create-timer"));
    // body and message refer into create, which therefore has to stay a named value for as long as
    // they are read.
    const auto& body = create.at("operations").as_array()[0].at("body");
    EXPECT_EQ(body.at("type").as_string(), "TimerCreateRequest");
    const auto& message = body.at("fields").as_array()[0];
    EXPECT_EQ(message.at("name").as_string(), "message");
    EXPECT_EQ(message.at("required").as_bool(), true);
    EXPECT_EQ(message.at("limits").as_string(), "At most 4000 characters.");
    // A command page carries the value of its REST counterpart under "api", so the four scopes'
    // routes show up there as well.
    const auto cli = web::docs::cli_page_value(sources(), *web::docs::find_page("cli", "delete-timer"));
    EXPECT_EQ(cli.at("api").at("operations").as_array().size(), 4u);
    EXPECT_EQ(cli.at("api").at("operations").as_array()[0].at("method").as_string(), "DELETE");
}

TEST(DocsSources, McpAndCommandPagesComeFromTheCatalogue) {
    auto copy = sources();
    // t is a reference, so the new description lands in the copy's catalogue. Tool names use
    // underscores where page slugs use hyphens.
    for (auto& t : copy.tools)
        if (t.at("name") == "list_file_uploads") t.as_object()["description"] = "Described only in the catalogue.";
    auto mcp = web::docs::mcp_page_value(copy, *web::docs::find_page("mcp", "list-file-uploads"));
    ASSERT_EQ(mcp.at("tools").as_array().size(), 1u);
    const auto& tool = mcp.at("tools").as_array()[0];
    EXPECT_EQ(tool.at("description").as_string(), "Described only in the catalogue.");
    // The example gives the repository as one argument made of scope, owner and name, here
    // teams/platform/website.
    EXPECT_NE(std::string(tool.at("example").as_string()).find("\"repo\": \"teams/platform/website\""), std::string::npos);

    auto cli = web::docs::cli_page_value(copy, *web::docs::find_page("cli", "download-file-upload-content"));
    // The REST and MCP pages for this command have another slug than the command page, so the
    // links cannot be made by swapping the surface in its own path.
    EXPECT_EQ(cli.at("api").at("path").as_string(), "/docs/api/get-file-upload-content");
    EXPECT_EQ(cli.at("tools").as_array()[0].at("path").as_string(), "/docs/mcp/get-file-upload-content");
    EXPECT_NE(std::string(cli.at("example").as_string()).find("$VOSKARN_API_URL/v1/teams/platform/repos/website/uploads/"),
              std::string::npos);
}

// A boost::json object iterates in insertion order as long as nothing was erased from it, so
// comparing this list checks the order of the fields as well as their names.
std::vector<std::string> keys_of(const boost::json::object& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o) out.emplace_back(k);
    return out;
}

// The compiled pages come in navigation order with the page ids of the navigation, and give their template
// every field in declared order, empty ones included.
TEST(DocsSources, CompiledPagesMatchTheNavigationAndKeepTheirFieldOrder) {
    const std::vector<std::string> api_slugs = {"list-file-uploads",  "get-file-upload",    "create-file-upload",
                                                "update-file-upload", "delete-file-upload", "get-file-upload-content"};
    std::vector<std::string> cli_slugs = api_slugs;
    // Only the last slug differs on the cli surface; the mcp pages use the api list unchanged.
    cli_slugs.back() = "download-file-upload-content";
    // A generic lambda, so one check serves the page lists of all three surfaces. An ASSERT in it
    // leaves only the lambda, so a failure on one surface does not keep the next from being
    // checked.
    auto check = [](const auto& pages, std::string_view surface, const std::vector<std::string>& slugs) {
        ASSERT_EQ(pages.size(), slugs.size()) << surface;
        for (std::size_t i = 0; i < slugs.size(); ++i) {
            EXPECT_EQ(pages[i].slug, slugs[i]) << surface;
            const auto* nav = web::docs::find_page(surface, pages[i].slug);
            ASSERT_NE(nav, nullptr) << surface << " " << slugs[i];
            EXPECT_EQ(nav->active, pages[i].page_id) << surface << " " << slugs[i];
        }
    };
    check(web::docs::api_record_pages(), "api", api_slugs);
    check(web::docs::cli_record_pages(), "cli", cli_slugs);
    check(web::docs::mcp_record_pages(), "mcp", api_slugs);
    EXPECT_EQ(web::docs::find_api_record("Get-File-Upload"), nullptr);
    // Each surface looks up its own slugs: the api's name for the content page finds nothing among
    // the cli records.
    EXPECT_EQ(web::docs::find_cli_record("get-file-upload-content"), nullptr);

    auto get = web::docs::record_value(web::docs::find_api_record("get-file-upload")->record);
    EXPECT_EQ(keys_of(get), (std::vector<std::string>{"heading", "summary", "endpoints", "badges", "request_heading", "request_items",
                                                      "example", "response_heading", "response_text", "errors"}));
    // A field without content stays in the object as an empty string or list, so the template can
    // read it without first asking whether it exists.
    EXPECT_EQ(get.at("request_heading").as_string(), "");
    EXPECT_TRUE(get.at("request_items").as_array().empty());
    EXPECT_EQ(get.at("endpoints").as_array()[0].as_string(), "GET /api/v1/teams/{team_slug}/repos/{repo_slug}/uploads/{upload_uuid}");
    EXPECT_EQ(keys_of(web::docs::record_value(web::docs::find_cli_record("get-file-upload")->record)),
              (std::vector<std::string>{"heading", "summary", "commands", "example", "help_output", "notes"}));
    EXPECT_EQ(keys_of(web::docs::record_value(web::docs::find_mcp_record("get-file-upload")->record)),
              (std::vector<std::string>{"heading", "summary", "tools", "parameters", "example", "notes"}));
}

// Beside a compiled page stands what the sources say of the same routes and tools; where the two part, the
// coverage says where.
TEST(DocsSources, CompiledPagesAgreeWithTheSources) {
    const auto& content = web::docs::find_api_record("get-file-upload-content")->record;
    auto beside = web::docs::api_record_reference(sources(), content);
    const auto& ops = beside.at("operations").as_array();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].at("id").as_string(), "downloadTeamRepoUploadContent");
    EXPECT_EQ(ops[1].at("id").as_string(), "downloadUserRepoUploadContent");
    // The compiled record has an example field of its own, and the reference beside it comes
    // without one, though api_page_value gives its operations one.
    EXPECT_FALSE(ops[0].as_object().contains("example"));
    EXPECT_FALSE(ops[0].at("parameters").as_array().empty());
    auto tools = web::docs::mcp_record_reference(sources(), web::docs::find_mcp_record("get-file-upload-content")->record);
    ASSERT_EQ(tools.at("tools").as_array().size(), 1u);
    EXPECT_EQ(tools.at("tools").as_array()[0].at("name").as_string(), "get_file_upload_content");

    // The document without the update route, and a catalogue whose content tool lost one argument and gained a
    // required one.
    auto copy = sources();
    // Only the team route loses its PUT. The user route keeps its own, which is why one operation
    // is still found at the end of this test.
    copy.openapi["paths"].as_object()["/teams/{team_slug}/repos/{repo_slug}/uploads/{upload_uuid}"].as_object().erase("put");
    for (auto& t : copy.tools) {
        if (t.at("name") != "get_file_upload_content") continue;
        auto& schema = t.as_object()["inputSchema"].as_object();
        schema["properties"].as_object().erase("decode_text");
        schema["properties"].as_object()["encoding"] = boost::json::object{{"type", "string"}};
        // The new argument has to be in required as well as in properties, since the entry
        // expected below speaks of a required argument that the page does not list.
        schema["required"].as_array().emplace_back("encoding");
    }
    auto c = web::docs::coverage(copy);
    // The one erased route gives two entries, because the record names it twice: by operation id
    // and by its endpoint line. The lost and the gained argument give one each. The list is
    // compared in order, api pages before mcp pages.
    EXPECT_EQ(c.dangling, (std::vector<std::string>{
                              "api/update-file-upload: updateTeamRepoUpload",
                              "api/update-file-upload: endpoint PUT /api/v1/teams/{team_slug}/repos/{repo_slug}/uploads/{upload_uuid}",
                              "mcp/get-file-upload-content: argument decode_text of get_file_upload_content",
                              "mcp/get-file-upload-content: required argument encoding of get_file_upload_content not listed",
                          }));
    EXPECT_EQ(
        web::docs::api_record_reference(copy, web::docs::find_api_record("update-file-upload")->record).at("operations").as_array().size(),
        1u);
}

}  // namespace
