#pragma once
// The thread pages' shared pieces: the thread form record, who may change a thread as the pages show it, and
// the thread page itself.
#include <boost/json/object.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/repo_thread.hpp"
#include "http/extract.hpp"
#include "ops/form_attachments.hpp"
#include "ops/open_repo.hpp"
#include "web/page.hpp"
#include "web/repo/context.hpp"

namespace web::repo {

// The create and edit forms' fields; absent texts stay absent, nothing is trimmed here.
struct ThreadForm {
    std::optional<std::string> title;
    std::optional<std::string> body;
    models::RepoThreadKind kind{};
    models::RepoThreadStatus status{};
    models::RepoThreadPriority priority{};
    models::RepoThreadSize size{};
    std::optional<std::string> next;
    std::string csrf_token;
};
// "missing field `kind`", "duplicate field `title`", "kind: unknown variant `Task`, expected one of ...", with
// the reader's prefix and status.
std::expected<ThreadForm, http::Rejection> read_thread_form(const http::Params& params);
// The eight texts that fill the form: title, body, kind, status, priority, size, next, csrf_token.
boost::json::object thread_form_values(const std::string& title, const std::string& body, models::RepoThreadKind kind,
                                       models::RepoThreadStatus status, models::RepoThreadPriority priority, models::RepoThreadSize size,
                                       const std::string& next, const std::string& csrf_token);

// The thread operations' rights (ops::thread::write_right, delete_right) for the page's viewer, on the
// decision read with the repository (all false for nobody): the text (author or staff), the classification and
// deleting (also the owning team's members); while the repository is archived, deleting alone.
struct ThreadRights {
    bool can_edit = false;
    bool can_update_metadata = false;
    bool can_delete = false;
};
ThreadRights thread_rights(const RepoContext& context, const models::RepoThread& thread);

// NotFound "repo thread number '<n>' not found".
WebError thread_not_found(std::int64_t number);
// The live thread of the repository by its number; thread_not_found when there is none.
WebTask<models::RepoThread> load_thread(const core::state::AppState& state, const models::Repo& repo, std::int32_t number);
// An operation's refusal on thread <n>: a thread that is no longer there (the store's NotFound) is named by number.
WebError thread_op_error(const ops::OpError& error, std::int64_t number);
// A create operation's refusal: its own rule's, or attaching what the form named (`ops::refuses_attachment`),
// worded beside the attachment fields. The forms that create a thread, a reply or a review take their
// attachments in the same step, so an archived repository refuses them as attaching does there: Forbidden
// "attachment_create".
WebError create_failure(const ops::OpError& error);
// The operations' locator of a repository the pages found, in its stored spellings: the pages take a username in
// any letter case, the operations look a repository up exactly as it is named.
ops::RepoLocator ops_locator(const RepoContext& context);

// The ids a form chose (uploads, groups) as the texts a picker shown again checks.
std::vector<std::string> uuid_texts(const auto& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(id.value.to_string());
    return out;
}

// POST <repo>/threads/{number}/replies: a new reply, then back to the thread page in the posted view.
PageTask create_reply(http::Request& req);

// GET <repo>/threads/{number}: the thread, its replies a page at a time as a tree, the forms.
PageTask thread_page(http::Request& req);

}  // namespace web::repo
