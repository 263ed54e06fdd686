// Threads, their participants, replies and reply versions.
#include <string>

#include "api/openapi/families.hpp"

namespace api::openapi {

namespace {

// Adds the {number} placeholder to the repository's parameters. Replies and versions build on this
// array, so the name must match the path strings at every level below a thread.
json::array thread_params(const RepoOwner& owner) {
    json::array p = repo_params(owner);
    p.emplace_back(int_path_param("number", "Thread number."));
    return p;
}
// Builds on thread_params because a reply is addressed within its thread: its path holds both
// {number} and {reply_number}.
json::array reply_params(const RepoOwner& owner) {
    json::array p = thread_params(owner);
    p.emplace_back(int_path_param("reply_number", "Reply number."));
    return p;
}

// The thread members the endpoints read; a create needs the title and the text.
std::vector<std::pair<std::string_view, json::value>> thread_properties() {
    // The post and the patch share these members and differ only in the required names passed with
    // them. The words of kind, priority, status and size are repeated in the list's filters, so a
    // new word belongs in both places.
    return {{"title", bounded_text(text_limit::kTitle)},
            {"body", bounded_text(text_limit::kBody)},
            {"kind", one_of_words({"discussion", "change", "task"})},
            {"priority", one_of_words({"now", "later"})},
            {"status", one_of_words({"open", "draft", "closed", "done"})},
            {"size", one_of_words({"small", "large"})}};
}
// Links are objects of any members (conventionally a `kind` and a `target`); anything else is refused.
json::object links() { return {{"type", "array"}, {"items", object_schema("A link, conventionally with its kind and target.")}}; }

}  // namespace

// Describes threads from the outside in: the list and create, one thread, its participants, its
// replies, and the versions of a reply. Each level lengthens the path and takes its parameters
// from the helper that extends the level above. Threads and participants are tagged "threads",
// replies and versions "replies".
void add_thread_paths(json::object& paths, const RepoOwner& owner) {
    const std::string W(owner.word), w(owner.lower);
    // The reply-version operations of a team's repository carry no owner word.
    const std::string vW = owner.word == "Team" ? "" : W;
    // Carries its own trailing blank, so an empty word leaves the summary well formed: "Get a " +
    // "" + "reply version" reads "Get a reply version", and a lower word of "user" reads "Get a
    // user reply version".
    const std::string vw = owner.word == "Team" ? "" : w + " ";
    const std::string threads = owner.prefix + "/threads";

    // The list's filters, as the endpoint reads them; each of the first four may be repeated, each value
    // trimmed and a blank one passed over, while the order is compared as sent.
    json::array list_params = repo_params(owner);
    // with_schema attaches the allowed words to the parameter. They are the status words of
    // thread_properties, so a status a thread can be given can also be filtered by.
    list_params.emplace_back(
        with_schema(repeated_query_param("status", "Filter by status."), trimmed_words({"open", "draft", "closed", "done"}, true)));
    list_params.emplace_back(with_schema(repeated_query_param("priority", "Filter by priority."), trimmed_words({"now", "later"}, true)));
    list_params.emplace_back(
        with_schema(repeated_query_param("kind", "Filter by kind."), trimmed_words({"discussion", "change", "task"}, true)));
    list_params.emplace_back(with_schema(repeated_query_param("size", "Filter by size."), trimmed_words({"small", "large"}, true)));
    // Uses one_of_words where the filters above use trimmed_words, which reflects that the order
    // is not trimmed: " activity" with a leading blank is not one of the four words. The parameter
    // is also a plain one, not a repeated one.
    list_params.emplace_back(with_schema(query_param("sort", "Ordering: activity, -activity, created or -created.", false),
                                         one_of_words({"activity", "-activity", "created", "-created"})));
    // Free text, so no list of words is attached.
    list_params.emplace_back(query_param("search", "Search the title and text.", false));
    list_params.emplace_back(page_param());
    list_params.emplace_back(per_page_param());
    // The title and the body become required only here, by the second argument; the same members
    // go into the patch without it.
    paths[threads] =
        path_item({{"get", operation("List " + w + " threads", "list" + W + "Threads", "threads", std::move(list_params), std::nullopt,
                                     {{200, json_response("A page of threads.", page_response_schema("Thread"))}})},
                   {"post", operation("Create " + w + " thread", "create" + W + "Thread", "threads", repo_params(owner),
                                      json_request_body(request_object(thread_properties(), {"title", "body"})),
                                      {{201, ref_response("Created thread.", "Thread")}})}});

    // The change is a patch with no required names, so a body holding just a priority fits. The
    // get and the delete take no body, which is what std::nullopt stands for.
    paths[threads + "/{number}"] = path_item(
        {{"get", operation("Get a " + w + " thread", "get" + W + "Thread", "threads", thread_params(owner), std::nullopt,
                           {{200, ref_response("Thread details.", "Thread")}})},
         {"patch", operation("Patch a " + w + " thread", "patch" + W + "Thread", "threads", thread_params(owner),
                             json_request_body(request_object(thread_properties())), {{200, ref_response("Patched thread.", "Thread")}})},
         {"delete", operation("Delete a " + w + " thread", "delete" + W + "Thread", "threads", thread_params(owner), std::nullopt,
                              {{204, empty_response("Deleted thread.")}})}});

    // The participants are answered in pages, so the page parameters are added to a separate array
    // and stay off the other operations of the thread.
    json::array participant_params = thread_params(owner);
    participant_params.emplace_back(page_param());
    participant_params.emplace_back(per_page_param());
    paths[threads + "/{number}/participants"] = path_item(
        {{"get",
          operation("List " + w + " thread participants", "list" + W + "ThreadParticipants", "threads", std::move(participant_params),
                    std::nullopt, {{200, json_response("Thread participants.", page_response_schema("RepoThreadParticipantListItem"))}})}});

    // A reply needs its kind and its text; it may answer another reply of the thread.
    json::object create = request_object({{"parent_reply_number", typed("integer")},
                                          {"kind", one_of_words({"comment", "proposal", "review", "decision", "implementation"})},
                                          {"body", bounded_text(text_limit::kBody)},
                                          {"status", one_of_words({"open", "accepted", "rejected"})},
                                          {"links", links()}},
                                         {"kind", "body"});
    // Unlike the participants, the replies come as one plain array, so thread_params is used
    // without page parameters.
    paths[threads + "/{number}/replies"] =
        path_item({{"get", operation("List " + w + " thread replies", "list" + W + "ThreadReplies", "replies", thread_params(owner),
                                     std::nullopt, {{200, json_response("Replies.", array_of("Reply"))}})},
                   {"post", operation("Create " + w + " thread reply", "create" + W + "ThreadReply", "replies", thread_params(owner),
                                      json_request_body(std::move(create)), {{201, ref_response("Created reply.", "Reply")}})}});

    // Offers the members of the create except parent_reply_number, so which reply is answered can
    // be given at creation but not in a patch. The kind and status words are written out again and
    // have to be kept equal to those of the create.
    json::object patch = request_object({{"body", bounded_text(text_limit::kBody)},
                                         {"kind", one_of_words({"comment", "proposal", "review", "decision", "implementation"})},
                                         {"status", one_of_words({"open", "accepted", "rejected"})},
                                         {"links", links()}});
    // Each operation calls reply_params for itself, so there is no shared array whose move would
    // make the order of the entries matter.
    paths[threads + "/{number}/replies/{reply_number}"] =
        path_item({{"get", operation("Get a " + w + " thread reply", "get" + W + "ThreadReply", "replies", reply_params(owner),
                                     std::nullopt, {{200, ref_response("Reply.", "Reply")}})},
                   {"patch", operation("Patch a " + w + " thread reply", "patch" + W + "ThreadReply", "replies", reply_params(owner),
                                       json_request_body(std::move(patch)), {{200, ref_response("Patched reply.", "Reply")}})},
                   {"delete", operation("Delete a " + w + " thread reply", "delete" + W + "ThreadReply", "replies", reply_params(owner),
                                        std::nullopt, {{204, empty_response("Deleted reply.")}})}});

    // From here on the ids use vW: for the owner word "Team" this is listReplyVersions, for "User"
    // listUserReplyVersions. Only one owner form may have the empty word, or two operations would
    // share an id.
    paths[threads + "/{number}/replies/{reply_number}/versions"] =
        path_item({{"get", operation("List " + vw + "reply versions", "list" + vW + "ReplyVersions", "replies", reply_params(owner),
                                     std::nullopt, {{200, json_response("Reply versions.", array_of("ReplyVersion"))}})}});
    // Completes the chain of parameters: the repository's, then number, reply_number and version,
    // in the order in which the path names them.
    auto version = [&] {
        json::array p = reply_params(owner);
        p.emplace_back(int_path_param("version", "Version number."));
        return p;
    };
    // A version can be read or deleted, but no operation here creates or changes one.
    paths[threads + "/{number}/replies/{reply_number}/versions/{version}"] =
        path_item({{"get", operation("Get a " + vw + "reply version", "get" + vW + "ReplyVersion", "replies", version(), std::nullopt,
                                     {{200, ref_response("Reply version.", "ReplyVersion")}})},
                   {"delete", operation("Delete a " + vw + "reply version", "delete" + vW + "ReplyVersion", "replies", version(),
                                        std::nullopt, {{204, empty_response("Deleted reply version.")}})}});
}

}  // namespace api::openapi
