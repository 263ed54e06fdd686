// Attaching uploads to threads, replies, pulls and pull reviews, and detaching them.
#include <string>

#include "api/openapi/families.hpp"

namespace api::openapi {

namespace {

// Adds a POST at `attach_path` and a DELETE one segment below it. `target_params` has to declare
// every placeholder in `attach_path`. The operation ids join scope and target: "Team" and "Thread"
// give `attachTeamThreadUpload`, which the pattern `attach*Upload` in operation_refusals.cpp finds
// to add its 400, and `detachTeamThreadUpload`, which that pattern does not match.
void add_attachment_target_paths(json::object& paths, const std::string& attach_path, std::string_view scope_word, std::string_view target,
                                 json::array target_params) {
    const std::string S(scope_word), T(target);
    paths[attach_path] =
        path_item({{"post", operation("Attach an upload to a " + T, "attach" + S + T + "Upload", "attachments", target_params,
                                      json_request_body(schema_ref("AttachmentCreateRequest")),
                                      {{201, ref_response("Created attachment or upload-group snapshot.", "AttachmentCreateResponse")},
                                       {403, ref_response("Write access required.", "ErrorBody")},
                                       {404, ref_response("Target or upload not found.", "ErrorBody")},
                                       {409, ref_response("Upload or target cannot be attached.", "ErrorBody")}})}});
    // Appended only once the POST is built: added earlier, it would declare on the POST a
    // parameter its path does not have.
    target_params.emplace_back(path_param("upload_uuid", "Upload UUID."));
    paths[attach_path + "/{upload_uuid}"] = path_item({{"delete", operation("Detach an upload from a " + T, "detach" + S + T + "Upload",
                                                                            "attachments", std::move(target_params), std::nullopt,
                                                                            {{204, empty_response("Detached upload.")},
                                                                             {403, ref_response("Write access required.", "ErrorBody")},
                                                                             {404, ref_response("Attachment not found.", "ErrorBody")}})}});
}

// Takes the list by value, so a caller that passes a named list keeps its own unchanged and one
// that moves it in gives it up.
json::array plus(json::array list, std::initializer_list<json::object> more) {
    for (const auto& p : more) list.emplace_back(p);
    return list;
}

}  // namespace

// `base` brings the owner placeholders and `owner_params` their declarations, so the two must
// agree. Each call adds the parameters of its own target after them, in path order.
void add_attachment_paths(json::object& paths, std::string_view base, std::string_view scope_word, json::array owner_params) {
    const std::string B(base);
    add_attachment_target_paths(paths, B + "/threads/{number}/attachments", scope_word, "Thread",
                                plus(owner_params, {int_path_param("number", "Thread number.")}));
    add_attachment_target_paths(
        paths, B + "/threads/{number}/replies/{reply_number}/attachments", scope_word, "Reply",
        plus(owner_params, {int_path_param("number", "Thread number."), int_path_param("reply_number", "Reply number.")}));
    add_attachment_target_paths(paths, B + "/pulls/{number}/attachments", scope_word, "Pull",
                                plus(owner_params, {int_path_param("number", "Pull number.")}));
    // The last use of `owner_params`, so it can be moved here; moved in an earlier call, it would
    // leave the later targets without their owner parameters.
    add_attachment_target_paths(
        paths, B + "/pulls/{number}/reviews/{review_uuid}/attachments", scope_word, "PullReview",
        plus(std::move(owner_params), {int_path_param("number", "Pull number."), path_param("review_uuid", "Pull review UUID.")}));
}

}  // namespace api::openapi
