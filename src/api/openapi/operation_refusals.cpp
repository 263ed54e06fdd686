// The refusals particular to some operations, each an ErrorBody: what their handlers answer besides the
// errors of every operation of a kind (error_answers.cpp). An operation is named by a pattern in which `*`
// stands for any owner or scope word ("Team", "UserRepo", or none), so one line covers every form of it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/openapi/families.hpp"

namespace api::openapi {

namespace {

struct Refusals {
    std::string_view operations;  // a pattern of operationIds
    std::vector<std::uint16_t> statuses;
};

// Read from the handlers and the operations they call: 400 where a value is refused after the body and the
// query were read (a name, a slug, a cursor, a scope, a text over its limit), 404 where an operation whose
// path names nothing looks up a record a filter or the body names, 409 where the request meets a state it
// cannot change (a name taken, a record already in the asked state), 413 where an upload is over its limit,
// 429 and 503 where the caller is asked to come back.
const std::vector<Refusals>& refusals() {
    static const std::vector<Refusals> table = {
        // users and teams
        {"checkUsername", {400}},
        {"suggestUsers", {400}},
        {"listUsers", {404}},
        {"createUser", {400, 409}},
        {"updateUser", {400, 409}},
        {"deleteUser", {409}},
        {"updateUserActivity", {400, 429}},
        {"getUserHistory", {400, 409}},
        {"checkTeamSlug", {400}},
        {"createTeam", {400, 409}},
        {"updateTeam", {400, 409}},
        {"getTeamActivity", {400}},
        {"createTeamMember", {409}},
        {"updateTeamMember", {409}},
        {"deleteTeamMember", {409}},
        // API tokens, events, settings, rate limits, sign-up invites
        {"listApiTokens", {400, 404}},
        {"createApiToken", {400, 404}},
        {"revokeApiToken", {409}},
        {"deleteApiToken", {409}},
        {"listEvents", {400, 404}},
        {"tailEvents", {400, 404, 429}},
        {"updateSiteSettings", {400}},
        {"createRateLimit", {400, 409}},
        {"updateRateLimit", {400, 409}},
        {"listSignupInvites", {400}},
        {"createSignupInvite", {400, 409}},
        {"updateSignupInvite", {400, 409}},
        {"deleteSignupInvite", {409}},
        // repositories and forks
        {"check*RepoSlug", {400}},
        {"create*Repo", {400, 409}},
        {"update*Repo", {400, 409}},
        {"create*RepoFork", {400, 409}},
        // pulls, reviews, branch protections
        {"create*Pull", {400, 409}},
        {"update*Pull", {400, 409}},
        {"update*PullStatus", {400, 409}},
        {"merge*Pull", {409}},
        {"create*PullReview", {400, 409}},
        {"update*PullReview", {400}},
        {"create*BranchProtection", {400, 409}},
        {"update*BranchProtection", {400, 409}},
        {"create*ProtectionApprover", {400, 409}},
        {"delete*ProtectionApprover", {400}},
        // threads and replies
        {"list*Threads", {400}},
        {"create*Thread", {400}},
        {"patch*Thread", {400}},
        {"list*ThreadReplies", {400}},
        {"create*ThreadReply", {400, 409}},
        {"patch*ThreadReply", {400, 409}},
        {"delete*ThreadReply", {409}},
        // uploads and attachments
        {"list*RepoUploads", {400}},
        {"create*RepoUpload", {400, 413}},
        {"update*RepoUpload", {400}},
        {"create*RepoUploadGroup", {400, 413}},
        {"update*RepoUploadGroup", {400}},
        {"attach*Upload", {400}},
        // lock tickets: every call checks the lock name and may find the lock service busy
        {"acquire*Lock", {400}},
        {"get*LockTicket", {400, 503}},
        {"heartbeat*LockTicket", {400, 503}},
        {"release*LockTicket", {400, 503}},
        // skills
        {"create*Skill", {400, 409}},
        {"update*Skill", {400, 409}},
    };
    return table;
}

// `*` matches any run of characters, none included.
bool matches(std::string_view pattern, std::string_view id) {
    const auto star = pattern.find('*');
    if (star == std::string_view::npos) return pattern == id;
    const auto head = pattern.substr(0, star), tail = pattern.substr(star + 1);
    return id.size() >= head.size() + tail.size() && id.starts_with(head) && id.ends_with(tail);
}

std::string_view description_of(std::uint16_t status) {
    switch (status) {
        case 400: return "A value the request gives is not valid here.";
        case 404: return "A record the request names does not exist or is hidden from the caller.";
        case 409: return "The request conflicts with the current state.";
        case 413: return "The upload is larger than the configured limit.";
        case 429: return "Too many requests; retry after the time given.";
        case 503: return "The lock service is busy; retry shortly.";
        default: return "Refused.";
    }
}

json::object retry_after_header() {
    json::object header{{"description", "Suggested seconds before retrying."},
                        {"schema", json::object{{"type", "integer"}, {"minimum", 1}}}};
    return json::object{{"Retry-After", std::move(header)}};
}

// The ErrorBody answer for `status`, or that body added to an answer already listed without it.
void add_refusal(json::object& responses, std::uint16_t status) {
    const std::string key = std::to_string(status);
    if (auto* listed = responses.if_contains(key)) {
        auto& response = listed->as_object();
        if (!response.contains("content")) response["content"] = json::object{};
        auto& content = response["content"].as_object();
        if (!content.contains("application/json")) content["application/json"] = json::object{{"schema", schema_ref("ErrorBody")}};
        return;
    }
    json::object response = ref_response(description_of(status), "ErrorBody");
    if (status == 429 || status == 503) response["headers"] = retry_after_header();
    responses[key] = std::move(response);
}

}  // namespace

void add_operation_refusals(json::object& paths) {
    for (auto& [path, item] : paths) {
        for (auto& [method, value] : item.as_object()) {
            auto& op = value.as_object();
            // A copy: taking "responses" may grow the operation's object and move the id's own text.
            const std::string id(op.at("operationId").as_string());
            auto& responses = op["responses"].as_object();
            for (const auto& entry : refusals())
                if (matches(entry.operations, id))
                    for (auto status : entry.statuses) add_refusal(responses, status);
        }
    }
}

}  // namespace api::openapi
