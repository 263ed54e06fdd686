// The reply form of a thread page: a new reply at the top of the tree or under a reply, with what the form
// attaches, through the shared reply operation; back to the thread page in the reader's view.
#include "core/validation.hpp"
#include "face/state.hpp"
#include "ops/reply.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/repo/attachments.hpp"
#include "web/repo/form_post.hpp"
#include "web/repo/reply_pages.hpp"
#include "web/repo/thread_pages.hpp"
#include "web/repo/thread_values.hpp"
#include "web/repo/threads.hpp"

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

// The reply form on a page of its own, again with what was typed and why it was refused beside the text.
PageTask reply_again(http::Request& req, const RepoContext& context, std::int32_t number, const ReplyCreateForm& form,
                     const std::string& body, const std::string& once, const std::string& message) {
    const auto& state = core::state::from(req);
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto thread = co_await load_thread(state, context.repo, number);
    if (!thread) co_return std::unexpected(std::move(thread.error()));
    const std::string back = thread_href(context.repo_path, number, form.reply_root, form.sort, form.page, form.per_page);
    auto maybe = [](const auto& v) -> boost::json::value {
        if (!v) return nullptr;
        return boost::json::value(*v);
    };
    boost::json::object values{{"parent_reply_number", maybe(form.parent_reply_number)},
                               {"reply_root", maybe(form.reply_root)},
                               {"sort", maybe(form.sort)},
                               {"page", maybe(form.page)},
                               {"per_page", maybe(form.per_page)},
                               {"next", maybe(form.next)},
                               {"csrf_token", *token},
                               {"form_once", once.empty() ? boost::json::value(nullptr) : boost::json::value(once)},
                               {"kind", models::word(form.kind)},
                               {"status", models::word(form.status)},
                               {"body", body}};
    boost::json::object c;
    threads::frame_keys(c, context, "reply", *token);
    c["thread"] = thread_value(*thread);
    c["form"] = std::move(values);
    c["reply_error"] = message;
    c["back_href"] = back;
    threads::linkify_keys(c, context);
    co_return render_page(state.templates, "repo/thread_reply_new.html", tmpl::Value::from_json(boost::json::value(std::move(c))), 400);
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
    const auto& user = post->guard.user;

    // The same form sent again lands on the reply it made.
    const std::string once = form_once::posted(read->fields);
    if (auto landed = co_await form_once::sent_before(req, user, once)) co_return std::move(*landed);
    std::string body = forms::trimmed(form->body);
    if (auto refused = core::validation::too_long("Reply", body, core::validation::text_limit::kBody))
        co_return co_await reply_again(req, *context, *number, *form, body, once, *refused);

    ops::reply::CreateInput input;
    input.parent = form->parent_reply_number;
    input.content = models::ReplyContent{form->kind, form->status, std::move(body), pg::Json{"[]"}};
    ops::Attachments attach;
    attach.uploads = read->upload_uuids;
    attach.groups = read->group_uuids;
    if (read->pending) attach.file = read->file_view();
    const ops::RepoLocator where = post->guard.where();
    // The thread page as the form was sent from it, with no anchor: a resent form lands where the first did.
    const std::string landing = thread_href(context->repo_path, *number, form->reply_root, form->sort, form->page, form->per_page);
    const auto note =
        web::form_once::note<models::RepoThreadReply>(req, once, [&landing](const models::RepoThreadReply&) { return landing; });
    auto created = co_await ops::reply::create_with_attachments(state, user, where, *number, input, attach, note);
    if (!created) {
        if (auto landed = co_await form_once::sent_before(req, user, once)) co_return std::move(*landed);
        // With no parent named, the only row that can be missing is the thread.
        const auto& op = created.error();
        if (!ops::refuses_attachment(op) && !op.is(ops::OpError::Kind::Archived) && !form->parent_reply_number)
            co_return std::unexpected(thread_op_error(op, *number));
        co_return std::unexpected(create_failure(created.error()));
    }
    co_return http::Response::redirect(landing);
}

}  // namespace web::repo
