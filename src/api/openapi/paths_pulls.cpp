// Pulls and their reviews.
#include <string>

#include "api/openapi/families.hpp"

namespace api::openapi {

namespace {

// Joins two or three pieces into a new string. The owner words are used as string_views here, and
// those cannot be added to a literal with +. For example, text("list", "Team", "Pulls") gives
// "listTeamPulls"; the last piece is empty when left out.
std::string text(std::string_view a, std::string_view b, std::string_view c = {}) {
    std::string out(a);
    out += b;
    out += c;
    return out;
}

// Extends the repository's parameters with the {number} placeholder. The review routes use it too,
// because they lie below a pull, so a change of the name must be carried into the path strings of
// both functions.
json::array pull_params(const RepoOwner& owner) {
    json::array p = repo_params(owner);
    p.emplace_back(int_path_param("number", "Pull number."));
    return p;
}

// The bodies the pull endpoints read.
json::object pull_create_body() {
    // The last list holds the required members, so body, status and visibility may be left out.
    // Only the title and the body carry a text limit here; the repository and the refs are
    // described as plain strings.
    return request_object({{"source_repo", typed("string")},
                           {"source_ref", typed("string")},
                           {"target_ref", typed("string")},
                           {"title", bounded_text(text_limit::kTitle)},
                           {"body", bounded_text(text_limit::kBody)},
                           // A pull starts open or as a draft.
                           {"status", one_of_words({"open", "draft"})},
                           {"visibility", one_of_words({"public", "private"})}},
                          {"source_repo", "source_ref", "target_ref", "title"});
}
json::object pull_update_body() {
    // No required names are given, so a body with just a title fits. Two members of the create are
    // absent: source_repo, which an update does not offer, and status, which has its own route
    // below.
    return request_object({{"target_ref", typed("string")},
                           {"source_ref", typed("string")},
                           {"title", bounded_text(text_limit::kTitle)},
                           {"body", bounded_text(text_limit::kBody)},
                           {"visibility", one_of_words({"public", "private"})}});
}
json::object pull_merge_body() {
    // All three members are optional, so a merge may be described without guards. The two oids are
    // plain strings in the schema, and a value that is no commit id shows up as the 400 of the
    // merge route instead.
    return request_object(
        {{"expected_target_oid", typed("string")}, {"expected_source_oid", typed("string")}, {"message", bounded_text(text_limit::kBody)}});
}

}  // namespace

// Describes the list and create of pulls, then one pull, its status, its merge and its protection.
// The list parameters are gathered first and moved into the first operation; the others call
// pull_params or repo_params anew, so no operation depends on what another has moved away.
void add_pull_paths(json::object& paths, const RepoOwner& owner) {
    // These are views into the owner, which outlives the call; text() copies their characters into
    // each summary and id.
    const std::string_view W = owner.word, w = owner.lower;
    const std::string pulls = owner.prefix + "/pulls";
    // The list's filters, as the endpoint reads them.
    json::array list_params = repo_params(owner);
    // The final false makes the filter optional. The description repeats the words of the schema
    // set on the next line, so the two must be changed together.
    json::object status = query_param("status", "Filter by status: open, draft, closed or merged.", false);
    // Replaces the schema that query_param made with a closed list of words. This has to happen
    // before the object is moved into list_params, because later changes to `status` would not
    // reach the array. The filter also knows "merged", a word that neither the create body nor the
    // status route accepts.
    status["schema"] = one_of_words({"open", "draft", "closed", "merged"});
    json::object visibility = query_param("visibility", "Filter by visibility: public or private.", false);
    visibility["schema"] = one_of_words({"public", "private"});
    list_params.emplace_back(std::move(status));
    list_params.emplace_back(std::move(visibility));
    // The remaining filters keep the schema query_param gives them, since a branch or a username
    // has no fixed set of words.
    list_params.emplace_back(query_param("target_ref", "Filter by target branch.", false));
    list_params.emplace_back(query_param("created_by", "Filter by author username.", false));
    list_params.emplace_back(query_param("merged_by", "Filter by the username that merged.", false));
    list_params.emplace_back(query_param("closed_by", "Filter by the username that closed.", false));
    list_params.emplace_back(page_param());
    list_params.emplace_back(per_page_param());
    // The list answers a page, which is why it alone carries the page parameters. The post asks
    // for its own repo_params, as list_params is already moved from when the second entry is
    // built.
    paths[pulls] = path_item({{"get", operation(text("List ", w, " pulls"), text("list", W, "Pulls"), "pulls", std::move(list_params),
                                                std::nullopt, {{200, json_response("A page of pulls.", page_response_schema("Pull"))}})},
                              {"post", operation(text("Create ", w, " pull"), text("create", W, "Pull"), "pulls", repo_params(owner),
                                                 json_request_body(pull_create_body()), {{201, ref_response("Created pull.", "Pull")}})}});
    // The get and the put each receive a separate parameter array from pull_params. Both answer
    // the same "Pull" schema, so a client can read the result of an update just like a fetched
    // pull.
    paths[pulls + "/{number}"] =
        path_item({{"get", operation(text("Get a ", w, " pull"), text("get", W, "Pull"), "pulls", pull_params(owner), std::nullopt,
                                     {{200, ref_response("Pull details.", "Pull")}})},
                   {"put", operation(text("Update a ", w, " pull"), text("update", W, "Pull"), "pulls", pull_params(owner),
                                     json_request_body(pull_update_body()), {{200, ref_response("Updated pull.", "Pull")}})}});
    // The status is the one member of this body and is required, unlike the members of the general
    // update. The answer is the whole pull, not only its status.
    paths[pulls + "/{number}/status"] =
        path_item({{"put", operation(text("Update ", w, " pull status"), text("update", W, "PullStatus"), "pulls", pull_params(owner),
                                     // A pull is merged through its merge route only.
                                     json_request_body(request_object({{"status", one_of_words({"open", "draft", "closed"})}}, {"status"})),
                                     {{200, ref_response("Updated pull status.", "Pull")}})}});
    // Answers a schema of its own instead of "Pull". The 400 is spelled out next to the success
    // because the body's oids are unchecked strings in the schema, so a request can fit the schema
    // and still be refused.
    paths[pulls + "/{number}/merge"] = path_item(
        {{"post", operation(text("Merge a ", w, " pull"), text("merge", W, "Pull"), "pulls", pull_params(owner),
                            json_request_body(pull_merge_body()),
                            {{200, ref_response("Merged pull.", "PullMergeResponse")},
                             {400, ref_response("A guard that is no commit id, or a ref that cannot be resolved.", "ErrorBody")}})}});
    // Has a get only: the rules themselves are edited through the protection routes of the
    // repository, not through a pull.
    paths[pulls + "/{number}/protection"] =
        path_item({{"get", operation(text("Get ", w, " pull protection"), text("get", W, "PullProtection"), "pulls", pull_params(owner),
                                     std::nullopt, {{200, ref_response("Pull protection.", "PullProtection")}})}});
}

// Describes the reviews below one pull, under the tag "pull-reviews" instead of "pulls". Both
// bodies are built first and moved into the post and the put, while the path parameters come from
// pull_params for the collection and from `one` for a single review.
void add_review_paths(json::object& paths, const RepoOwner& owner) {
    const std::string_view W = owner.word, w = owner.lower;
    // The {number} in this string is answered by the parameter of the same name from pull_params.
    const std::string reviews = owner.prefix + "/pulls/{number}/reviews";
    // Called once for each operation on a single review, so each gets an array it can own. The
    // order follows the path: repository, pull number, then review.
    auto one = [&] {
        json::array p = pull_params(owner);
        p.emplace_back(path_param("review_uuid", "Review UUID."));
        return p;
    };
    // A review is created with its state and its text; both may change later.
    json::object create = request_object(
        {{"status", one_of_words({"open", "approved", "changes", "closed", "deleted"})}, {"body", bounded_text(text_limit::kBody)}},
        {"status", "body"});
    // The same members as the create but with no required names, so the status can change without
    // the text being sent again. A new status word has to be added to both lists.
    json::object update = request_object(
        {{"status", one_of_words({"open", "approved", "changes", "closed", "deleted"})}, {"body", bounded_text(text_limit::kBody)}});
    // The answer is a plain array of all reviews rather than a page, so the get takes pull_params
    // with no page parameters added.
    paths[reviews] = path_item(
        {{"get", operation(text("List ", w, " pull reviews"), text("list", W, "PullReviews"), "pull-reviews", pull_params(owner),
                           std::nullopt, {{200, json_response("The reviews of the pull.", array_of("PullReview"))}})},
         {"post", operation(text("Create ", w, " pull review"), text("create", W, "PullReview"), "pull-reviews", pull_params(owner),
                            json_request_body(std::move(create)), {{201, ref_response("Created review.", "PullReview")}})}});
    // The delete answers 204, which carries no body, hence empty_response where the other two
    // refer to the "PullReview" schema.
    paths[reviews + "/{review_uuid}"] =
        path_item({{"get", operation(text("Get a ", w, " pull review"), text("get", W, "PullReview"), "pull-reviews", one(), std::nullopt,
                                     {{200, ref_response("Review details.", "PullReview")}})},
                   {"put", operation(text("Update a ", w, " pull review"), text("update", W, "PullReview"), "pull-reviews", one(),
                                     json_request_body(std::move(update)), {{200, ref_response("Updated review.", "PullReview")}})},
                   {"delete", operation(text("Delete a ", w, " pull review"), text("delete", W, "PullReview"), "pull-reviews", one(),
                                        std::nullopt, {{204, empty_response("Deleted pull review.")}})}});
}

}  // namespace api::openapi
