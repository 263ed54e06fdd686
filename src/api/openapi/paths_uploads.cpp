// Uploads of a repository, their downloads, and upload groups.
#include <string>

#include "api/openapi/families.hpp"

namespace api::openapi {

namespace {

// The list comes in by value, so the caller's array stays as it was unless it is moved in. The
// extra parameters are copied, since the elements of an initializer list are const, and keep their
// order behind those already there.
json::array with(json::array list, std::initializer_list<json::object> more) {
    for (const auto& p : more) list.emplace_back(p);
    return list;
}

// The whole schema becomes the one media type of the body. `required` here says that a body must
// be sent at all; which form fields must be in it is told by the schema's own list.
json::object multipart_body(json::object schema) {
    return {{"required", true}, {"content", json::object{{"multipart/form-data", json::object{{"schema", std::move(schema)}}}}}};
}

// The bytes come with the content type the upload was stored with, whatever it is.
json::object download_response() {
    json::object binary{{"type", "string"}, {"format", "binary"}};
    return {{"description", "Upload bytes."}, {"content", json::object{{"*/*", json::object{{"schema", std::move(binary)}}}}}};
}

// Holds just the parameters peculiar to the upload list. The owner's parameters and the paging
// ones are put around them by add_upload_paths.
json::array list_query_params() {
    json::object sort_schema = typed("string");
    // The enum takes whole words, so each sort key is listed twice, once with the minus sign. A
    // new key needs both forms here and a word in the description of `sort`.
    sort_schema["enum"] = strings({"filename", "-filename", "created", "-created", "size", "-size"});
    // Each family is trimmed before it is compared, and a blank one passed over.
    json::object kind = trimmed_words({"image", "video", "text", "other"}, true);
    json::object search{{"name", "search"},
                        {"in", "query"},
                        {"required", false},
                        {"description", "Search upload UUID, filename, and description."},
                        {"schema", typed("string")}};
    json::object sort{{"name", "sort"},
                      {"in", "query"},
                      {"required", false},
                      {"description", "Sort uploads by filename, created time, or size. Prefix with `-` for descending order."},
                      {"schema", std::move(sort_schema)}};
    // With `form` and `explode`, a list is sent as a repeated name:
    // `content_type=image&content_type=video`. Without `explode` a client would join the values
    // with commas into one parameter.
    json::object content_type{{"name", "content_type"},
                              {"in", "query"},
                              {"required", false},
                              {"style", "form"},
                              {"explode", true},
                              {"description", "Filter by top-level content type. Repeat the parameter to combine values."},
                              {"schema", json::object{{"type", "array"}, {"items", std::move(kind)}}}};
    return json::array{std::move(search), std::move(sort), std::move(content_type)};
}

}  // namespace

// Writes four path items under the owner's prefix. Each is assigned by key, so calling this again
// with the same prefix replaces the items and does not merge them.
void add_upload_paths(json::object& paths, const RepoOwner& owner) {
    // `scope` goes into the operation ids and `words` into the summaries. Were `owner.word` `Foo`,
    // the list would get the id `listFooRepoUploads`. Ids must be unique in an OpenAPI document,
    // so two owners need different words.
    const std::string scope = std::string(owner.word) + "Repo";
    const std::string words = std::string(owner.lower) + " repo";
    const std::string base = owner.prefix + "/uploads";

    json::array list_params = repo_params(owner);
    // The returned array lives until the loop ends, so its elements can be moved out.
    for (auto& p : list_query_params()) list_params.emplace_back(std::move(p));
    list_params.emplace_back(page_param());
    list_params.emplace_back(per_page_param());
    // Only `file` is required. The description and the content type may be left out of the form.
    json::object single_form = request_object({{"file", json::object{{"type", "string"}, {"format", "binary"}}},
                                               {"description", bounded_text(text_limit::kDescription)},
                                               {"content_type", bounded_text(text_limit::kContentType)}},
                                              {"file"});
    // `list_params` is moved into the list operation, so the create operation calls repo_params
    // again. It must not take `list_params`, which also holds the search and paging parameters.
    paths[base] = path_item(
        {{"get", operation("List " + words + " uploads", "list" + scope + "Uploads", "uploads", std::move(list_params), std::nullopt,
                           {{200, json_response("A page of uploads.", page_response_schema("FileUploadResponse"))}})},
         {"post", operation("Create a " + words + " upload", "create" + scope + "Upload", "uploads", repo_params(owner),
                            multipart_body(std::move(single_form)), {{201, ref_response("Created upload.", "FileUploadResponse")}})}});

    // Builds a new array at each call, so every operation below owns its parameters. It captures
    // `owner` by reference and must not outlive this function. A `{upload_uuid}` in a path needs a
    // declared path parameter of that name.
    auto one = [&] { return with(repo_params(owner), {path_param("upload_uuid", "Upload UUID.")}); };
    // The update body offers the description alone, so the stored bytes, filename and content type
    // cannot be changed through it.
    paths[base + "/{upload_uuid}"] =
        path_item({{"get", operation("Get a " + words + " upload", "get" + scope + "Upload", "uploads", one(), std::nullopt,
                                     {{200, ref_response("Upload.", "FileUploadResponse")}})},
                   {"put", operation("Update a " + words + " upload", "update" + scope + "Upload", "uploads", one(),
                                     json_request_body(request_object({{"description", bounded_text(text_limit::kDescription)}})),
                                     {{200, ref_response("Updated upload.", "FileUploadResponse")}})},
                   {"delete", operation("Delete a " + words + " upload", "delete" + scope + "Upload", "uploads", one(), std::nullopt,
                                        {{204, empty_response("Deleted upload.")}})}});

    // Calls `one` first and adds the filename, which gives the parameters the order they have in
    // the path.
    paths[base + "/{upload_uuid}/content/{filename}"] =
        path_item({{"get", operation("Download a " + words + " upload", "download" + scope + "UploadContent", "uploads",
                                     with(one(), {path_param("filename", "URL-safe encoded original filename.")}), std::nullopt,
                                     {{200, download_response()}})}});
    // The same download without a filename in the path. It needs an operation id of its own,
    // although the summary is the same.
    paths[base + "/{upload_uuid}/content"] =
        path_item({{"get", operation("Download a " + words + " upload", "download" + scope + "UploadContentWithoutFilename", "uploads",
                                     one(), std::nullopt, {{200, download_response()}})}});
}

// Takes the base path, the id word and the owner's parameters ready made, so it depends on no
// RepoOwner. The parameters must cover each placeholder in `base`, since nothing here looks for
// them.
void add_upload_group_paths(json::object& paths, std::string_view base, std::string_view scope_word, json::array owner_params) {
    const std::string collection = std::string(base) + "/upload-groups";
    const std::string w(scope_word);

    // A copy, because the create operation and the item path still need the owner's parameters
    // without paging.
    json::array list_params = owner_params;
    list_params.emplace_back(page_param());
    list_params.emplace_back(per_page_param());
    // A multipart form sends an array as several parts of one name, here `file`. One part alone
    // falls below `minItems`, so a group starts at two files.
    json::object files{
        {"type", "array"},
        {"minItems", 2},
        {"items", json::object{{"type", "string"}, {"format", "binary"}}},
        {"description", "Files in stable member order. Configured member-count, per-file, and aggregate-size limits apply."}};
    // `file_description` is the description every member upload is stored with.
    json::object group_form = request_object({{"file", std::move(files)},
                                              {"name", bounded_text(text_limit::kName)},
                                              {"description", bounded_text(text_limit::kDescription)},
                                              {"file_description", bounded_text(text_limit::kDescription)}},
                                             {"file"});
    // `owner_params` is copied into the create operation here, as the item path still reads it
    // below.
    paths[collection] = path_item(
        {{"get", operation("List repo upload groups", "list" + w + "UploadGroups", "uploads", std::move(list_params), std::nullopt,
                           {{200, json_response("A page of upload groups.", page_response_schema("FileUploadGroupResponse"))}})},
         {"post", operation("Atomically create a repo upload group", "create" + w + "UploadGroup", "uploads", owner_params,
                            multipart_body(std::move(group_form)),
                            {{201, ref_response("Created upload group and every member.", "FileUploadGroupResponse")}})}});

    // The last use of `owner_params`, hence the move; nothing after this may read it.
    // `item_params` is then copied into both operations.
    json::array item_params = std::move(owner_params);
    item_params.emplace_back(path_param("group_uuid", "Upload group UUID."));
    paths[collection + "/{group_uuid}"] =
        path_item({{"get", operation("Get a repo upload group", "get" + w + "UploadGroup", "uploads", item_params, std::nullopt,
                                     {{200, ref_response("Upload group.", "FileUploadGroupResponse")}})},
                   {"put", operation("Update a repo upload group", "update" + w + "UploadGroup", "uploads", item_params,
                                     json_request_body(request_object({{"name", bounded_text(text_limit::kName)},
                                                                       {"description", bounded_text(text_limit::kDescription)}})),
                                     {{200, ref_response("Updated upload group.", "FileUploadGroupResponse")}})}});
}

}  // namespace api::openapi
