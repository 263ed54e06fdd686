#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "api/openapi/families.hpp"

namespace api::openapi {

namespace {

// The document's own operation: it answers from memory, never from the database or the disk.
constexpr std::array<std::string_view, 1> kServesTheDocument = {"getOpenApiDocument"};

// Operations whose path names only the caller and nothing below: any other name is refused (403) before
// anything is looked up, so they never answer 404.
constexpr std::array<std::string_view, 2> kNamesOnlyTheCaller = {"listUserTimers", "createUserTimer"};

bool is_one_of(std::span<const std::string_view> ids, const json::object& op) {
    return std::find(ids.begin(), ids.end(), std::string_view(op.at("operationId").as_string())) != ids.end();
}

// An open operation (no requirement) never reads the `authorization` header; one with an empty requirement
// among others reads a token when one is given and refuses one that does not authenticate.
bool reads_credentials(const json::object& op) { return !op.at("security").as_array().empty(); }

// The plain-text refusal of a request reader, added to the answer the operation lists for that status (as
// another media type beside its ErrorBody) or listed as the answer.
void add_refusal(json::object& responses, std::uint16_t status, std::string_view description) {
    json::object text{{"schema", typed("string")}};
    const std::string key = std::to_string(status);
    if (auto* listed = responses.if_contains(key)) {
        auto& response = listed->as_object();
        if (!response.contains("content")) response["content"] = json::object{};
        response["content"].as_object()["text/plain"] = std::move(text);
        return;
    }
    responses[key] = json::object{{"description", description}, {"content", json::object{{"text/plain", std::move(text)}}}};
}

// The listener's refusal of a connection over its address's cap, in plain text with the seconds to wait; an
// operation that answers 503 of its own keeps its body and its header beside it.
void add_connection_cap(json::object& responses) {
    const bool listed = responses.contains("503");
    add_refusal(responses, 503, "Too many connections from this address; retry after the time given.");
    auto& response = responses["503"].as_object();
    if (listed) {
        auto& description = response["description"].as_string();
        description += " In plain text: too many connections from this address.";
    }
    if (!response.contains("headers")) {
        json::object header{{"description", "Suggested seconds before retrying."},
                            {"schema", json::object{{"type", "integer"}, {"minimum", 1}}}};
        response["headers"] = json::object{{"Retry-After", std::move(header)}};
    }
}

bool has_parameters(const json::object& op) {
    const auto* list = op.if_contains("parameters");
    return list && !list->as_array().empty();
}

}  // namespace

void add_error_answers(json::object& paths) {
    for (auto& [path, item] : paths) {
        const bool addresses_a_record = path.find('{') != std::string_view::npos;
        for (auto& [method, value] : item.as_object()) {
            auto& op = value.as_object();
            auto& responses = op["responses"].as_object();
            // A token is read again for the operation itself: one revoked or expired since, or whose user was
            // made inactive, is refused with 403, as is a caller the operation does not admit.
            if (reads_credentials(op)) {
                if (!responses.contains("401")) responses["401"] = ref_response("Authentication required.", "ErrorBody");
                if (!responses.contains("403"))
                    responses["403"] =
                        ref_response("The token or its user is no longer active, or the caller may not do this.", "ErrorBody");
            }
            if (addresses_a_record && !is_one_of(kNamesOnlyTheCaller, op) && !responses.contains("404"))
                responses["404"] = ref_response("Not found.", "ErrorBody");
            // A failure of the database or the disk; the document's own handler reads neither and answers in
            // plain text when its base URL cannot serve.
            if (!responses.contains("500")) {
                if (is_one_of(kServesTheDocument, op)) add_refusal(responses, 500, "The API base URL cannot serve as a base.");
                else responses["500"] = ref_response("An internal error occurred.", "ErrorBody");
            }
            // A head too large to read is refused before any route, whatever the operation: a request line made
            // too long (by the values of its path or query, or by a query the operation does not read), or
            // header fields too large.
            if (!responses.contains("414"))
                responses["414"] = ref_response("The request line is longer than the server reads.", "ErrorBody");
            if (!responses.contains("431"))
                responses["431"] = ref_response("The request's header fields are larger than the server reads.", "ErrorBody");
            // A connection over the cap of connections one address may hold is refused before any request is
            // read, whatever the operation.
            add_connection_cap(responses);
            // The readers of the path, the query and the body refuse in plain text before the operation runs.
            if (has_parameters(op)) add_refusal(responses, 400, "The path or the query could not be read.");
            if (const auto* body = op.if_contains("requestBody")) {
                add_refusal(responses, 400, "The body could not be read.");
                // A multipart form words a body over the limit itself, as its operation's own 413, once the caller
                // and the repository are judged; a form that is not multipart is one without its boundary: 400.
                const auto& media = body->at("content").as_object();
                if (!media.contains("multipart/form-data")) add_refusal(responses, 413, "The body is larger than this operation takes.");
                if (media.contains("application/json")) {
                    add_refusal(responses, 415, "The body is not JSON.");
                    add_refusal(responses, 422, "The JSON body is not the record this operation takes.");
                }
            }
        }
    }
}

}  // namespace api::openapi
