// The single-upload MCP tools. Their examples are fixed text: a call of the tool on the endpoint of an example
// host, with the JSON-RPC envelope written out.
#include "web/docs/records.hpp"

#include <utility>

namespace web::docs {

namespace {

// The text before the colon has to be the tool's argument name exactly: coverage cuts it off with
// parameter_name and looks it up in the tool's inputSchema. The same holds for the parameter lines
// written out in the pages below.
constexpr std::string_view kRepo = "repo: repo locator such as `teams/team_slug/repo_slug` or `username/repo_slug`.";
constexpr std::string_view kUuid = "uuid: file upload UUID.";
constexpr std::string_view kEndpoint = "https://voskarn.example.com/api/v1/mcp";

// `arguments`: each "\"name\": value" as the example shows it.
std::string example(std::string_view tool, const std::vector<std::string_view>& arguments) {
    // The payload stands in single quotes for the shell, which lets the JSON keep its double
    // quotes unescaped. An argument fragment must therefore contain no single quote, and it must
    // be valid JSON already, since fragments are pasted in unchanged.
    std::string out = "curl -X POST " + std::string(kEndpoint) +
                      " \\\n"
                      "  -H \"Content-Type: application/json\" \\\n"
                      "  -H \"Authorization: Bearer YOUR_API_TOKEN\" \\\n"
                      "  -d '{\n"
                      "    \"jsonrpc\": \"2.0\",\n"
                      "    \"id\": 1,\n"
                      "    \"method\": \"tools/call\",\n"
                      "    \"params\": {\n"
                      "      \"name\": \"" +
                      std::string(tool) +
                      "\",\n"
                      "      \"arguments\": {\n";
    // JSON allows no comma after the last member. With two arguments, i = 0 gives 1 < 2 and a
    // comma; i = 1 gives 2 < 2, which is false, and only a line feed. An empty list leaves nothing
    // between the braces.
    for (std::size_t i = 0; i < arguments.size(); ++i)
        out += "        " + std::string(arguments[i]) + (i + 1 < arguments.size() ? ",\n" : "\n");
    out +=
        "      }\n"
        "    }\n"
        "  }'";
    return out;
}

// One tool name becomes the heading, the tool list and the call in the example. It must equal the
// catalogue's name, underscores included; slug is a separate, hyphenated key. slug and page_id are
// kept as views, so pass literals, while the other texts are copied or moved into the record.
// parameters and arguments are not compared with each other, so a change to one usually needs a
// matching change to the other.
RecordPage<McpReferencePage> tool_page(std::string_view slug, std::string_view page_id, std::string_view tool, std::string summary,
                                       std::vector<std::string_view> parameters, std::vector<std::string_view> arguments,
                                       std::vector<std::string> notes) {
    // The iterator pair for parameters selects the vector's range constructor, which builds a
    // string from each view; a string_view does not convert to std::string implicitly.
    return {slug, page_id,
            McpReferencePage{.heading = std::string(tool),
                             .summary = std::move(summary),
                             .tools = {std::string(tool)},
                             .parameters = {parameters.begin(), parameters.end()},
                             .example = example(tool, arguments),
                             .notes = std::move(notes)}};
}

// This and the next are members of the example's JSON body, key and value already quoted, not
// description lines like kRepo and kUuid.
constexpr std::string_view kRepoArgument = "\"repo\": \"teams/acme/webapp\"";
constexpr std::string_view kUuidArgument = "\"uuid\": \"a1b2c3d4-...\"";

}  // namespace

const std::vector<RecordPage<McpReferencePage>>& mcp_record_pages() {
    // Built on first use and not changed afterwards, so pointers from find_mcp_record stay good
    // until the program ends.
    static const std::vector<RecordPage<McpReferencePage>> pages = {
        tool_page("list-file-uploads", "mcp-file-uploads-list", "list_file_uploads", "List repo-scoped file uploads.", {kRepo},
                  {kRepoArgument}, {"Returns the same paginated resource shape as the REST API."}),
        tool_page("get-file-upload", "mcp-file-uploads-get", "get_file_upload", "Fetch file upload metadata by UUID.", {kRepo, kUuid},
                  {kRepoArgument, kUuidArgument}, {"Returns the upload record as JSON."}),
        tool_page("create-file-upload", "mcp-file-uploads-create", "create_file_upload", "Upload a local file to a repo.",
                  {kRepo, "filename: original filename to store.", "content_base64: base64-encoded file bytes.",
                   "description: optional description text.", "content_type: optional declared content type."},
                  {kRepoArgument, "\"filename\": \"screenshot.png\"", "\"content_base64\": \"iVBORw0KGgoAAAANSUhEUgAA...\"",
                   "\"description\": \"Build screenshot\"", "\"content_type\": \"image/png\""},
                  {"The tool returns the same upload resource as the REST API."}),
        tool_page("update-file-upload", "mcp-file-uploads-update", "update_file_upload", "Update file upload metadata.",
                  {kRepo, kUuid, "description: new description text."}, {kRepoArgument, kUuidArgument, "\"description\": \"updated desc\""},
                  {"Updates the editable metadata for the upload."}),
        tool_page("delete-file-upload", "mcp-file-uploads-delete", "delete_file_upload", "Delete a file upload.", {kRepo, kUuid},
                  {kRepoArgument, kUuidArgument}, {"Deletes are permanent from the caller's perspective."}),
        // decode_text is an argument of the content tool, the one whose answer can carry `content_text`.
        tool_page(
            "get-file-upload-content", "mcp-file-uploads-content", "get_file_upload_content", "Download the raw bytes for a file upload.",
            {kRepo, kUuid, "decode_text: optional boolean. When true, the response includes UTF-8 `content_text` when decoding succeeds."},
            {kRepoArgument, kUuidArgument, "\"decode_text\": true"},
            {"The tool always returns `content_base64`.",
             "When `decode_text` is true and the bytes are valid UTF-8, the tool also returns `content_text`."}),
    };
    return pages;
}

}  // namespace web::docs
