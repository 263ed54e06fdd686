// Branch protections of a repository and their approvers.
#include <string>

#include "api/openapi/families.hpp"

namespace api::openapi {

namespace {

// The rule members the endpoints read; a create names every rule flag and the approval count.
std::vector<std::pair<std::string_view, json::value>> rule_properties() {
    // The list is built anew on each call because the create and the update both hand it to
    // request_object. The two bodies therefore offer the same members and differ only in which are
    // required, and a rule added here appears in both.
    return {{"branch_pattern", bounded_text(text_limit::kPattern)},
            {"require_pull", typed("boolean")},
            {"require_pull_single_commit", typed("boolean")},
            {"require_fastforward", typed("boolean")},
            {"require_owner_merge", typed("boolean")},
            {"allow_owner_bypass", typed("boolean")},
            {"allow_multi_commit_fastforward_pull", typed("boolean")},
            {"require_num_approvals", typed("integer")}};
}

}  // namespace

// Describes three route levels: the protections of a repository, one protection, and that
// protection's approvers, the last with a route of their own for deletion. Each level extends the
// path string of the one before and needs one more path parameter, so `rule` builds on repo_params
// and the approver parameters build on `rule`.
void add_protection_paths(json::object& paths, const RepoOwner& owner) {
    // Copied into strings because the summaries and operation ids below are joined with +, which
    // needs a std::string on one side.
    const std::string W(owner.word), w(owner.lower);
    // The approver operations of a team's repository carry no owner word.
    const std::string approver_word = owner.word == "Team" ? "" : W;
    // The blank belongs to the word, so that dropping the word leaves no double blank: "List " +
    // "" + "protection approvers" gives "List protection approvers", while a lower word of "user"
    // gives "List user protection approvers".
    const std::string approver_lower = owner.word == "Team" ? "" : w + " ";
    const std::string rules = owner.prefix + "/protections";
    // Returns a fresh array each time, since several operations need the same parameters. OpenAPI
    // wants every {placeholder} of a path declared as a parameter, so the name here must stay
    // equal to the one in the paths below.
    auto rule = [&] {
        json::array p = repo_params(owner);
        p.emplace_back(path_param("protection_uuid", "Protection UUID."));
        return p;
    };

    // The second list names the required members. The body is built ahead of the path item and
    // moved into the post, its one use.
    json::object create =
        request_object(rule_properties(), {"branch_pattern", "require_pull", "require_pull_single_commit", "require_fastforward",
                                           "require_owner_merge", "allow_owner_bypass", "require_num_approvals"});
    // The lists answer every record at once, as plain arrays.
    paths[rules] = path_item(
        {{"get", operation("List " + w + " branch protections", "list" + W + "BranchProtections", "protections", repo_params(owner),
                           std::nullopt, {{200, json_response("The protections of the repository.", array_of("BranchProtection"))}})},
         {"post", operation("Create " + w + " branch protection", "create" + W + "BranchProtection", "protections", repo_params(owner),
                            json_request_body(std::move(create)), {{201, ref_response("Created protection.", "BranchProtection")}})}});

    // The put passes no required names to request_object, so a body that changes one flag, such as
    // only require_pull, fits the description.
    paths[rules + "/{protection_uuid}"] =
        path_item({{"get", operation("Get " + w + " branch protection", "get" + W + "BranchProtection", "protections", rule(), std::nullopt,
                                     {{200, ref_response("Branch protection.", "BranchProtection")}})},
                   {"put", operation("Update " + w + " branch protection", "update" + W + "BranchProtection", "protections", rule(),
                                     json_request_body(request_object(rule_properties())),
                                     {{200, ref_response("Updated protection.", "BranchProtection")}})},
                   {"delete", operation("Delete " + w + " branch protection", "delete" + W + "BranchProtection", "protections", rule(),
                                        std::nullopt, {{204, empty_response("Deleted protection.")}})}});

    // An approver is named by the user's UUID.
    json::object user_uuid{{"type", "string"}, {"format", "uuid"}};
    // Approver ids follow approver_word: for the owner word "Team" the get is
    // listProtectionApprovers, for "User" it is listUserProtectionApprovers. OpenAPI needs ids
    // unique in the whole document, so at most one owner form can go without its word.
    paths[rules + "/{protection_uuid}/approvers"] = path_item(
        {{"get",
          operation("List " + approver_lower + "protection approvers", "list" + approver_word + "ProtectionApprovers", "protections",
                    rule(), std::nullopt, {{200, json_response("The approvers of the protection.", array_of("ProtectionApprover"))}})},
         {"post", operation("Create " + approver_lower + "protection approver", "create" + approver_word + "ProtectionApprover",
                            "protections", rule(), json_request_body(request_object({{"user_uuid", std::move(user_uuid)}}, {"user_uuid"})),
                            {{201, ref_response("Created approver.", "ProtectionApprover")}})}});
    // Starts from the two levels already covered by `rule` and adds the third placeholder. It
    // serves a single operation, so it can be moved there.
    json::array approver = rule();
    approver.emplace_back(path_param("user_uuid", "User UUID."));
    paths[rules + "/{protection_uuid}/approvers/{user_uuid}"] =
        path_item({{"delete", operation("Delete " + approver_lower + "protection approver", "delete" + approver_word + "ProtectionApprover",
                                        "protections", std::move(approver), std::nullopt, {{204, empty_response("Deleted approver.")}})}});
}

}  // namespace api::openapi
