#include <algorithm>
#include <array>

#include "api/openapi/families.hpp"

namespace api::openapi {

namespace {

// Operations that take credentials but never ask for them: they answer anonymous callers as well.
constexpr std::array<std::string_view, 4> kAnswersAnonymousCallers = {"getUserActivity", "getUserHistory", "checkTeamRepoSlug", "checkUserRepoSlug"};

bool asks_for_credentials(const json::object& op) {
    if (!op.contains("security")) return false;
    const auto& id = op.at("operationId").as_string();
    return std::find(kAnswersAnonymousCallers.begin(), kAnswersAnonymousCallers.end(), std::string_view(id)) == kAnswersAnonymousCallers.end();
}

}  // namespace

void add_error_answers(json::object& paths) {
    for (auto& [path, item] : paths) {
        const bool addresses_a_record = path.find('{') != std::string_view::npos;
        for (auto& [method, value] : item.as_object()) {
            auto& op = value.as_object();
            auto& responses = op["responses"].as_object();
            if (asks_for_credentials(op) && !responses.contains("401")) responses["401"] = ref_response("Authentication required.", "ErrorBody");
            if (addresses_a_record && !responses.contains("404")) responses["404"] = ref_response("Not found.", "ErrorBody");
        }
    }
}

}  // namespace api::openapi
