#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "api/openapi/families.hpp"

namespace api::openapi {

namespace {

// Operations that take credentials but never ask for them: they answer anonymous callers as well.
constexpr std::array<std::string_view, 4> kAnswersAnonymousCallers = {"getUserActivity", "getUserHistory", "checkTeamRepoSlug", "checkUserRepoSlug"};

// Operations whose path names only the caller and nothing below: any other name is refused (403) before
// anything is looked up, so they never answer 404.
constexpr std::array<std::string_view, 2> kNamesOnlyTheCaller = {"listUserTimers", "createUserTimer"};

bool is_one_of(std::span<const std::string_view> ids, const json::object& op) {
    return std::find(ids.begin(), ids.end(), std::string_view(op.at("operationId").as_string())) != ids.end();
}

bool asks_for_credentials(const json::object& op) {
    return !op.at("security").as_array().empty() && !is_one_of(kAnswersAnonymousCallers, op);
}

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
            if (asks_for_credentials(op) && !responses.contains("401")) responses["401"] = ref_response("Authentication required.", "ErrorBody");
            if (addresses_a_record && !is_one_of(kNamesOnlyTheCaller, op) && !responses.contains("404")) responses["404"] = ref_response("Not found.", "ErrorBody");
            // The readers of the path, the query and the body refuse in plain text before the operation runs.
            if (has_parameters(op)) add_refusal(responses, 400, "The path or the query could not be read.");
            if (const auto* body = op.if_contains("requestBody")) {
                add_refusal(responses, 400, "The body could not be read.");
                add_refusal(responses, 413, "The body is larger than this operation takes.");
                // A form that is not multipart is a form without its boundary: 400 above.
                if (body->at("content").as_object().contains("application/json")) {
                    add_refusal(responses, 415, "The body is not JSON.");
                    add_refusal(responses, 422, "The JSON body is not the record this operation takes.");
                }
            }
        }
    }
}

}  // namespace api::openapi
