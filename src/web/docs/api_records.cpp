// The single-upload operations of the REST API, each with its route for team-owned repositories and the one
// for personal repositories.
#include "web/docs/records.hpp"

namespace web::docs {

namespace {

std::vector<std::string> endpoints(std::string_view method, std::string_view tail) {
    return {std::string(method) + " /api/v1/teams/{team_slug}/repos/{repo_slug}/uploads" + std::string(tail),
            std::string(method) + " /api/v1/users/{username}/repos/{repo_slug}/uploads" + std::string(tail)};
}

ApiReferencePage upload_page(std::string heading, std::string summary, std::vector<std::string> routes, std::string example,
                             std::string response_text, std::vector<std::string> errors) {
    return ApiReferencePage{.heading = std::move(heading),
                            .summary = std::move(summary),
                            .endpoints = std::move(routes),
                            .badges = {"Authenticated", "Repo scoped"},
                            .request_heading = "",
                            .request_items = {},
                            .example = std::move(example),
                            .response_heading = "Response",
                            .response_text = std::move(response_text),
                            .errors = std::move(errors)};
}

constexpr std::string_view kAuthorization = "  --header \"Authorization: Bearer $VOSKARN_API_TOKEN\" \\";
constexpr std::string_view kCannotAccess = "403 Forbidden when the caller cannot access the repo.";
constexpr std::string_view kNoRepoOrUpload = "404 Not Found when the repo or upload does not exist.";

}  // namespace

const std::vector<RecordPage<ApiReferencePage>>& api_record_pages() {
    static const std::vector<RecordPage<ApiReferencePage>> pages = [] {
        std::vector<RecordPage<ApiReferencePage>> out;
        out.push_back({"list-file-uploads", "file-uploads-list",
                       upload_page("List file uploads", "List repo-scoped file uploads.", endpoints("GET", ""),
                                   join_lines({"curl --request GET \\", kAuthorization,
                                               "  \"$VOSKARN_API_URL/v1/teams/platform/repos/website/uploads\""}),
                                   "Returns a paginated upload list.",
                                   {std::string(kCannotAccess), "404 Not Found when the repo does not exist or is inaccessible."})});
        out.push_back(
            {"get-file-upload", "file-uploads-get",
             upload_page("Get file upload", "Fetch the metadata for a single repo-scoped file upload.", endpoints("GET", "/{upload_uuid}"),
                         join_lines({"curl --request GET \\", kAuthorization,
                                     "  \"$VOSKARN_API_URL/v1/teams/platform/repos/website/uploads/a1b2c3d4-...\""}),
                         "Returns the upload metadata as JSON.", {std::string(kCannotAccess), std::string(kNoRepoOrUpload)})});

        auto create = upload_page(
            "Create file upload", "Upload a file into a repo as multipart form data.", endpoints("POST", ""),
            join_lines({"curl --request POST \\", kAuthorization, "  --form \"file=@./screenshot.png\" \\",
                        "  --form \"description=Build screenshot\" \\", "  \"$VOSKARN_API_URL/v1/teams/platform/repos/website/uploads\""}),
            "Returns `201 Created` with the created upload metadata.",
            {"400 Bad Request for malformed multipart payloads or invalid upload size.",
             "403 Forbidden when the caller cannot manage uploads in the repo.", "404 Not Found when the repo does not exist."});
        create.request_heading = "Request";
        create.request_items = {"file (required): the binary file part", "description (optional): free-form description text",
                                "content_type (optional): declared content type; the server normalizes it with magic-byte sniffing"};
        out.push_back({"create-file-upload", "file-uploads-create", std::move(create)});

        auto update = upload_page(
            "Update file upload", "Update the editable metadata for an existing upload.", endpoints("PUT", "/{upload_uuid}"),
            join_lines({"curl --request PUT \\", kAuthorization, "  --header \"Content-Type: application/json\" \\",
                        "  --data '{\"description\":\"updated desc\"}' \\",
                        "  \"$VOSKARN_API_URL/v1/teams/platform/repos/website/uploads/a1b2c3d4-...\""}),
            "Returns the updated upload metadata as JSON.",
            {"400 Bad Request for invalid JSON.", "403 Forbidden when the caller cannot edit the upload.", std::string(kNoRepoOrUpload)});
        update.request_heading = "Request";
        update.request_items = {"JSON body with `description`"};
        out.push_back({"update-file-upload", "file-uploads-update", std::move(update)});

        out.push_back({"delete-file-upload", "file-uploads-delete",
                       upload_page("Delete file upload", "Delete a repo-scoped file upload.", endpoints("DELETE", "/{upload_uuid}"),
                                   join_lines({"curl --request DELETE \\", kAuthorization,
                                               "  \"$VOSKARN_API_URL/v1/teams/platform/repos/website/uploads/a1b2c3d4-...\""}),
                                   "Returns `204 No Content`.",
                                   {"403 Forbidden when the caller cannot delete the upload.", std::string(kNoRepoOrUpload)})});
        out.push_back(
            {"get-file-upload-content", "file-uploads-content",
             upload_page("Get file upload content", "Download the raw bytes for a repo-scoped file upload.",
                         endpoints("GET", "/{upload_uuid}/content/{filename}"),
                         join_lines({"curl --request GET \\", kAuthorization,
                                     "  \"$VOSKARN_API_URL/v1/teams/platform/repos/website/uploads/a1b2c3d4-.../content/openapi.json\" \\",
                                     "  --output ./openapi.json"}),
                         "Returns the file bytes with attachment headers.", {std::string(kCannotAccess), std::string(kNoRepoOrUpload)})});
        return out;
    }();
    return pages;
}

}  // namespace web::docs
