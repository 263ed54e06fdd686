// The reply form of a thread page: a new reply at the top of the tree or under a reply, with what the form
// attaches, through the shared reply operation; back to the thread page in the reader's view.
#include "face/state.hpp"
#include "ops/reply.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/repo/attachments.hpp"
#include "web/repo/form_post.hpp"
#include "web/repo/reply_pages.hpp"
#include "web/repo/thread_pages.hpp"
#include "web/repo/thread_values.hpp"

namespace web::repo {

namespace {

struct ReplyCreateForm : ReplyActionForm {
    std::optional<std::int32_t> parent_reply_number;
    models::RepoThreadReplyKind kind{};
    models::RepoThreadReplyStatus status{};
    std::string body;
};

template <class E>
std::optional<E> word_of(const http::Params& p, std::string_view key) {
    auto text = p.required(key);
    if (!text) return std::nullopt;
    return models::from_word<E>(*text);
}

// None when a field is missing, repeated or does not fit.
std::optional<ReplyCreateForm> read_reply_form(const http::Params& p) {
    auto common = reply_action_form(p);
    auto parent = p.integer<std::int32_t>("parent_reply_number");
    auto body = p.required("body");
    auto kind = word_of<models::RepoThreadReplyKind>(p, "kind");
    auto status = word_of<models::RepoThreadReplyStatus>(p, "status");
    if (!common || !parent || !body || !kind || !status) return std::nullopt;
    ReplyCreateForm f{std::move(*common)};
    f.parent_reply_number = *parent;
    f.body = std::move(*body);
    f.kind = *kind;
    f.status = *status;
    return f;
}

}  // namespace

PageTask create_reply(http::Request& req) {
    const auto& state = core::state::from(req);
    auto number = http::path_integer<std::int32_t>(req, "number");
    if (!number) co_return number.error().response();
    auto post = co_await guarded_upload_post<ReplyCreateForm>(req, read_reply_form);
    if (!post) co_return std::move(post.error());
    const auto* read = &post->read;
    const auto* form = &post->form;
    const auto* context = &post->guard.context;

    ops::reply::CreateInput input;
    input.parent = form->parent_reply_number;
    input.content = models::ReplyContent{form->kind, form->status, forms::trimmed(form->body), pg::Json{"[]"}};
    ops::Attachments attach;
    attach.uploads = read->upload_uuids;
    attach.groups = read->group_uuids;
    if (read->pending) attach.file = read->file_view();
    const ops::RepoLocator where = post->guard.where();
    auto created = co_await ops::reply::create_with_attachments(state, post->guard.user, where, *number, input, attach);
    if (!created) {
        // With no parent named, the only row that can be missing is the thread.
        const auto* op = std::get_if<ops::OpError>(&created.error());
        if (op && !op->is(ops::OpError::Kind::Archived) && !form->parent_reply_number)
            co_return std::unexpected(thread_op_error(*op, *number));
        co_return std::unexpected(create_failure(created.error()));
    }
    // The thread opens at the new reply, which the page gives the focus.
    co_return http::Response::redirect(thread_href(context->repo_path, *number, form->reply_root, form->sort, form->page, form->per_page) +
                                       "#reply-" + std::to_string(created->number));
}

}  // namespace web::repo
