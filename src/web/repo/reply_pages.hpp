#pragma once
// The reply routes below a thread: one reply as a fragment (or a redirect to it in its thread), its edit
// form, and the update, status and delete actions. Every write is the shared reply operation; these pages
// read the form, guard, and answer an htmx request with the changed reply alone.
#include <boost/json/object.hpp>

#include <expected>
#include <optional>
#include <string>

#include "db/repo_thread.hpp"
#include "db/repo_thread_reply.hpp"
#include "db/user.hpp"
#include "http/extract.hpp"
#include "web/page.hpp"
#include "web/repo/attachments.hpp"
#include "web/repo/context.hpp"
#include "web/repo/thread_values.hpp"

namespace web::repo {

// The hidden fields every reply form carries: the reader's view of the thread, `next`, the token.
struct ReplyActionForm {
    std::optional<std::int32_t> reply_root;
    std::optional<std::string> sort;
    std::optional<std::uint32_t> page;
    std::optional<std::uint32_t> per_page;
    std::optional<std::string> next;
    std::string csrf_token;

    ThreadViewQuery view() const { return ThreadViewQuery{reply_root, sort, page, per_page, std::nullopt}; }
};
// A value that does not read, a field given twice, or no csrf_token: the reader's refusal.
std::expected<ReplyActionForm, http::Rejection> reply_action_form(const http::Params& p);

// What one reply's view is built from, outside a whole thread page.
// What the attachment picker of a thread page offers its viewer: nothing when signed out or in an archived
// repository, else the repository's uploads to attach and whether a new file may be added.
struct ThreadPicker {
    bool enabled = false;
    attachments::UploadChoices choices;
    bool can_upload = false;
};
WebTask<ThreadPicker> load_thread_picker(const core::state::AppState& state, const models::Repo& repo,
                                         const std::optional<models::User>& viewer);
// Its keys in a page's context: "attachment_picker_enabled", "attachment_picker_can_upload",
// "attachment_picker_uploads" and "attachment_picker_max_upload_size".
void thread_picker_keys(boost::json::object& c, const ThreadPicker& picker, std::uint64_t max_upload_size);

struct ReplyFragmentContext {
    const RepoContext* context = nullptr;
    const models::RepoThread* thread = nullptr;
    std::string next;  // the thread link the reply's forms come back to
    std::string csrf_token;
    std::optional<models::User> viewer;
    ThreadViewQuery view;
    // The picker the reply's "Attach files" offers, as on the thread page; none shows no picker.
    const ThreadPicker* picker = nullptr;
};

// The reply's view as the thread page shows it (versions, reference links, attachments, forms), its children
// left to the page: one statement each for its child count, versions and attachments.
WebTask<boost::json::object> build_reply_view(const core::state::AppState& state, const ReplyFragmentContext& x,
                                              const models::RepoThreadReply& reply);

// "repo/partials/thread_reply_fragment.html": the reply's own part, which takes the place of the one shown.
PageResult render_reply_fragment(const core::state::AppState& state, const ReplyFragmentContext& x, const boost::json::object& reply_view);

// NotFound "repo thread reply '<n>' not found".
WebError missing_reply(std::int64_t number);

}  // namespace web::repo
