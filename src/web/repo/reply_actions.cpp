// The reply routes below a thread: a reply shown alone, its edit form, and the update, status and delete
// actions. The writes are the shared reply operations (a reply is changed by its author or staff only, and not
// at all in an archived repository); an htmx request gets the changed reply's fragment in its place, any
// other request goes back to the thread in the reader's view.
#include "core/validation.hpp"
#include "face/state.hpp"
#include "ops/open_repo.hpp"
#include "ops/reply.hpp"
#include "repo_access/decide.hpp"
#include "tmpl/value.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/repo/form_post.hpp"
#include "web/repo/reply_pages.hpp"
#include "web/repo/routes.hpp"
#include "web/repo/thread_pages.hpp"
#include "web/repo/threads.hpp"

namespace web::repo {

std::expected<ReplyActionForm, http::Rejection> reply_action_form(const http::Params& p) {
    auto root = p.integer<std::int32_t>("reply_root");
    if (!root) return std::unexpected(std::move(root.error()));
    auto sort = p.one("sort");
    if (!sort) return std::unexpected(std::move(sort.error()));
    auto page = p.integer<std::uint32_t>("page");
    if (!page) return std::unexpected(std::move(page.error()));
    auto per_page = p.integer<std::uint32_t>("per_page");
    if (!per_page) return std::unexpected(std::move(per_page.error()));
    auto next = p.one("next");
    if (!next) return std::unexpected(std::move(next.error()));
    auto token = p.required("csrf_token");
    if (!token) return std::unexpected(std::move(token.error()));
    return ReplyActionForm{*root, std::move(*sort), *page, *per_page, std::move(*next), std::move(*token)};
}

namespace {

struct ReplyPath {
    std::int32_t thread = 0;
    std::int32_t reply = 0;
};

std::expected<ReplyPath, http::Rejection> reply_route_path(const http::Request& req) {
    auto thread = http::path_integer<std::int32_t>(req, "number");
    if (!thread) return std::unexpected(std::move(thread.error()));
    auto reply = http::path_integer<std::int32_t>(req, "reply_number");
    if (!reply) return std::unexpected(std::move(reply.error()));
    return ReplyPath{*thread, *reply};
}

// A change of a reply: the update form's kind, status and text (absent: unchanged), or the status form's
// status alone.
struct ReplyChangeForm : ReplyActionForm {
    std::optional<models::RepoThreadReplyKind> kind;
    models::RepoThreadReplyStatus status{};
    std::optional<std::string> body;
};

std::expected<ReplyChangeForm, http::Rejection> reply_status_form(const http::Params& p) {
    auto status = enum_field<models::RepoThreadReplyStatus>(p, "status");
    if (!status) return std::unexpected(std::move(status.error()));
    auto common = reply_action_form(p);
    if (!common) return std::unexpected(std::move(common.error()));
    ReplyChangeForm f{std::move(*common)};
    f.status = *status;
    return f;
}

std::expected<ReplyChangeForm, http::Rejection> reply_update_form(const http::Params& p) {
    auto kind = enum_field<models::RepoThreadReplyKind>(p, "kind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto body = p.one("body");
    if (!body) return std::unexpected(std::move(body.error()));
    auto f = reply_status_form(p);
    if (!f) return std::unexpected(std::move(f.error()));
    f->kind = *kind;
    f->body = std::move(*body);
    return f;
}

// A reply operation's refusal: the reply that is not there (or no longer shown) named by number.
WebError reply_op_error(const ops::OpError& error, std::int32_t reply_number) {
    if (error.is(ops::OpError::Kind::Store) && error.db()->is(models::DbError::Kind::NotFound)) return missing_reply(reply_number);
    if (error.reason() == ops::Reason::NotFound) return WebError(WebError::Kind::NotFound, error.message());
    return web_error_from_op(error);
}

// The reply's current version as readers see it: a deleted one only while something live lies below it.
WebTask<models::RepoThreadReply> load_shown_reply(const core::state::AppState& state, const models::RepoThread& thread,
                                                  std::int32_t number) {
    auto reply = co_await ops::reply::find(state.db, thread.id, number);
    if (!reply) co_return std::unexpected(reply_op_error(reply.error(), number));
    if (reply->is_deleted) {
        auto below = co_await models::repo_thread::has_descendants(state.db, thread.id, number);
        if (!below) co_return std::unexpected(error::from_db_error(std::move(below.error())));
        if (!*below) co_return std::unexpected(missing_reply(number));
    }
    co_return std::move(*reply);
}

// The reply's fragment in the reader's view, its forms coming back to `next`.
PageTask reply_fragment(const http::Request& req, const core::state::AppState& state, const RepoContext& context,
                        const models::RepoThread& thread, const models::RepoThreadReply& reply, const ThreadViewQuery& view,
                        const std::string& next) {
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto picker = co_await load_thread_picker(state, context.repo, context.viewer);
    if (!picker) co_return std::unexpected(std::move(picker.error()));
    const ReplyFragmentContext x{&context, &thread, next, *token, context.viewer, view, &*picker};
    auto built = co_await build_reply_view(state, x, reply);
    if (!built) co_return std::unexpected(std::move(built.error()));
    co_return render_reply_fragment(state, x, *built);
}

// After a change: htmx gets the reply as it is now, anyone else the thread in the posted view.
PageTask changed_reply_answer(const http::Request& req, const core::state::AppState& state, const PostGuard& guard,
                              const models::RepoThread& thread, const ReplyActionForm& form, std::int32_t number) {
    const std::string back = thread_href(guard.context.repo_path, thread.number, form.reply_root, form.sort, form.page, form.per_page);
    if (!guard.ctx.htmx) co_return http::Response::redirect(back);
    auto reply = co_await ops::reply::find(state.db, thread.id, number);
    if (!reply) co_return std::unexpected(reply_op_error(reply.error(), number));
    const ThreadViewQuery view = form.view();
    PageResult answer = co_await reply_fragment(req, state, guard.context, thread, *reply, view, back);
    co_return answer;
}

PageTask show_reply(http::Request& req) {
    const auto& state = core::state::from(req);
    auto start = page_start(req);
    if (!start) co_return std::unexpected(std::move(start.error()));
    const RequestContext* ctx = &start->ctx;
    auto path = reply_route_path(req);
    if (!path) co_return path.error().response();
    auto view = thread_view_query(req);
    if (!view) co_return view.error().response();
    const OwnerLocator& locator = start->locator;
    const std::string& slug = start->slug;
    const std::optional<std::string>& target = start->target;
    auto context = co_await find_repo_by_owner_slug(state, *ctx, locator, slug, target);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto thread = co_await load_thread(state, context->repo, path->thread);
    if (!thread) co_return std::unexpected(std::move(thread.error()));
    std::optional<models::RepoThreadReply> reply;
    if (view->version) {
        auto row = co_await models::repo_thread::find_reply_version(state.db, thread->id, path->reply, *view->version);
        if (!row) {
            if (!row.error().is(models::DbError::Kind::NotFound)) co_return std::unexpected(error::from_db_error(std::move(row.error())));
            co_return std::unexpected(WebError(WebError::Kind::NotFound, "repo thread reply '" + std::to_string(path->reply) + "' v" +
                                                                             std::to_string(*view->version) + " not found"));
        }
        reply = std::move(*row);
    } else {
        auto row = co_await load_shown_reply(state, *thread, path->reply);
        if (!row) co_return std::unexpected(std::move(row.error()));
        reply = std::move(*row);
    }
    std::string back = thread_href(context->repo_path, thread->number, path->reply, view->sort, view->page, view->per_page);
    if (!ctx->htmx) {
        if (view->version) back += "&version=" + std::to_string(*view->version);
        co_return http::Response::redirect(back + "#reply-" + std::to_string(reply->number));
    }
    PageResult answer = co_await reply_fragment(req, state, *context, *thread, *reply, *view, back);
    co_return answer;
}

// The form's values: the current version's kind, status and body, the reader's view, where to come back.
// Both rights are the one the update asks (its author or staff, the repository writable): whoever may change
// the reply at all may change each part of it.
boost::json::object reply_edit_values(const models::RepoThreadReply& reply, const ThreadViewQuery& view, const std::string& next,
                                      const std::string& csrf_token) {
    boost::json::object o;
    o["kind"] = models::word(reply.kind);
    o["status"] = models::word(reply.status);
    o["body"] = reply.body;
    if (view.reply_root) o["reply_root"] = *view.reply_root;
    else o["reply_root"] = nullptr;
    if (view.sort) o["sort"] = *view.sort;
    else o["sort"] = nullptr;
    o["page"] = view.page.value_or(1);
    o["per_page"] = view.per_page.value_or(20);
    o["next"] = next;
    o["csrf_token"] = csrf_token;
    o["can_edit_body"] = true;
    o["can_edit_metadata"] = true;
    return o;
}

std::string edit_path(const RepoContext& context, std::int32_t thread, std::int32_t reply) {
    return context.repo_path + "/threads/" + std::to_string(thread) + "/replies/" + std::to_string(reply) + "/edit";
}

// The edit form of a reply, alone for htmx (in the reply's place) or in the repository's page: the reply's
// view, whose forms come back to `next` (this edit page), the form's values and the refusal beside the text.
PageTask render_reply_edit(const core::state::AppState& state, const RepoContext& context, const models::RepoThread& thread,
                           const models::RepoThreadReply& reply, const ThreadViewQuery& shown, const std::string& next,
                           const std::string& back, const std::string& token, boost::json::object values, boost::json::value error,
                           bool htmx, int status) {
    const ReplyFragmentContext x{&context, &thread, next, token, context.viewer, shown};
    auto reply_view = co_await build_reply_view(state, x, reply);
    if (!reply_view) co_return std::unexpected(std::move(reply_view.error()));
    const bool can_edit_body = values["can_edit_body"].as_bool();
    const bool can_edit_metadata = values["can_edit_metadata"].as_bool();
    boost::json::object c;
    if (htmx) {
        c["repo_path"] = context.repo_path;
        c["thread"] = thread_value(thread);
        c["reply"] = std::move(*reply_view);
        c["form"] = std::move(values);
        c["edit_error"] = std::move(error);
        threads::linkify_keys(c, context);
        co_return render_page(state.templates, "repo/partials/thread_reply_edit_fragment.html",
                              tmpl::Value::from_json(boost::json::value(std::move(c))), status);
    }
    threads::frame_keys(c, context, "edit reply", token);
    c["thread"] = thread_value(thread);
    c["reply"] = reply_version_value(reply);
    c["reply_view"] = std::move(*reply_view);
    c["form"] = std::move(values);
    c["can_edit_body"] = can_edit_body;
    c["can_edit_metadata"] = can_edit_metadata;
    c["edit_error"] = std::move(error);
    // The page around the form names the thread view it came from; the fragment alone links the reply.
    c["back_href"] = back;
    threads::linkify_keys(c, context);
    co_return render_page(state.templates, "repo/thread_reply_edit.html", tmpl::Value::from_json(boost::json::value(std::move(c))), status);
}

PageTask reply_edit_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto start = page_start(req);
    if (!start) co_return std::unexpected(std::move(start.error()));
    const RequestContext* ctx = &start->ctx;
    auto path = reply_route_path(req);
    if (!path) co_return path.error().response();
    auto view = thread_view_query(req);
    if (!view) co_return view.error().response();
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    const OwnerLocator& locator = start->locator;
    const std::string& slug = start->slug;
    const std::optional<std::string>& target = start->target;
    auto user = co_await session::require_user_or_redirect(state, *ctx, target);
    if (!user) co_return std::unexpected(std::move(user.error()));
    auto context = co_await find_repo_by_owner_slug(state, *ctx, locator, slug, target);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto thread = co_await load_thread(state, context->repo, path->thread);
    if (!thread) co_return std::unexpected(std::move(thread.error()));
    auto reply = co_await ops::reply::find(state.db, thread->id, path->reply);
    if (!reply) co_return std::unexpected(reply_op_error(reply.error(), path->reply));
    if (reply->is_deleted) co_return std::unexpected(web_refusal(WebError::Kind::Conflict, ops::Reason::ReplyDeleted));
    // The rule the update applies, asked before the form is offered.
    auto decision = co_await repo_access::decide(state.db, *user, context->repo);
    if (!decision) co_return std::unexpected(error::from_db_error(std::move(decision.error())));
    auto allowed = ops::reply::may_change(*decision, context->repo, *reply, *user);
    if (!allowed) co_return std::unexpected(web_error_from_op(allowed.error()));

    const std::string next = target.value_or(edit_path(*context, path->thread, path->reply));
    const ThreadViewQuery shown{view->reply_root, view->sort, view->page, view->per_page, std::nullopt};
    const std::string back = thread_href(context->repo_path, thread->number, view->reply_root, view->sort, view->page, view->per_page);
    PageResult answer = co_await render_reply_edit(state, *context, *thread, *reply, shown, next, back, *token,
                                                   reply_edit_values(*reply, *view, next, *token), nullptr, ctx->htmx, 200);
    co_return answer;
}

// The edit form again after a refused text: what was typed, the refusal beside it, status 400. htmx gets the
// form in the reply's place (the script swaps a refused answer that says it holds the form again).
PageTask reply_edit_again(const http::Request& req, const core::state::AppState& state, const PostGuard& guard,
                          const models::RepoThread& thread, const ReplyChangeForm& form, std::int32_t number, const std::string& message) {
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // The form comes back only to who could send it: a deleted reply and the right to change it are told
    // first, in the order the update tells them.
    auto reply = co_await load_shown_reply(state, thread, number);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->is_deleted) co_return std::unexpected(web_refusal(WebError::Kind::Conflict, ops::Reason::ReplyDeleted));
    const RepoContext& context = guard.context;
    auto decision = co_await repo_access::decide(state.db, guard.user, context.repo);
    if (!decision) co_return std::unexpected(error::from_db_error(std::move(decision.error())));
    auto allowed = ops::reply::may_change(*decision, context.repo, *reply, guard.user);
    if (!allowed) co_return std::unexpected(web_error_from_op(allowed.error()));
    const ThreadViewQuery shown = form.view();
    const std::string back = thread_href(context.repo_path, thread.number, form.reply_root, form.sort, form.page, form.per_page);
    const std::string next = guard.target.value_or(edit_path(context, thread.number, number));
    boost::json::object values = reply_edit_values(*reply, shown, next, *token);
    if (form.kind) values["kind"] = models::word(*form.kind);
    values["status"] = models::word(form.status);
    values["body"] = form.body.value_or("");
    PageResult again = co_await render_reply_edit(state, context, thread, *reply, shown, next, back, *token, std::move(values),
                                                  boost::json::value(message), guard.ctx.htmx, 400);
    // The script swaps a refused answer that says it holds the form again.
    if (again && guard.ctx.htmx) again->headers.set("form-refused", "1");
    co_return again;
}

using ReplyChangeReader = std::expected<ReplyChangeForm, http::Rejection> (*)(const http::Params&);

// A new version of the reply with what the form changes.
PageTask change_reply(http::Request& req, ReplyChangeReader read) {
    const auto& state = core::state::from(req);
    auto path = reply_route_path(req);
    if (!path) co_return path.error().response();
    auto post = co_await guarded_form_post<ReplyChangeForm>(req, read);
    if (!post) co_return std::move(post.error());
    const auto* form = &post->form;
    // An archived repository's answer comes before the thread and the reply are looked for.
    auto open = ops::require_open(post->guard.context.decision, post->guard.context.repo);
    if (!open) co_return std::unexpected(reply_op_error(open.error(), path->reply));
    auto thread = co_await load_thread(state, post->guard.context.repo, path->thread);
    if (!thread) co_return std::unexpected(std::move(thread.error()));
    ops::reply::UpdateInput input{.kind = form->kind, .status = form->status};
    // The edit form without a body gives the current text again, trimmed as any text it sends; the status form
    // leaves the text as it is.
    std::optional<std::string> body = form->body;
    if (!body && form->kind) {
        auto current = co_await ops::reply::find(state.db, thread->id, path->reply);
        if (!current) co_return std::unexpected(reply_op_error(current.error(), path->reply));
        body = current->body;
    }
    if (body) {
        input.body = forms::trimmed(*body);
        if (auto refused = core::validation::too_long("Reply", *input.body, core::validation::text_limit::kBody)) {
            PageResult again = co_await reply_edit_again(req, state, post->guard, *thread, *form, path->reply, *refused);
            co_return again;
        }
    }
    // The pages tell a deleted reply apart before they ask who may change it.
    auto updated = co_await ops::reply::update(state, post->guard.user, post->guard.where(), path->thread, path->reply, input,
                                               ops::reply::ChangeOrder::DeletedFirst);
    if (!updated) co_return std::unexpected(reply_op_error(updated.error(), path->reply));
    PageResult answer = co_await changed_reply_answer(req, state, post->guard, *thread, *form, path->reply);
    co_return answer;
}

PageTask update_reply(http::Request& req) { return change_reply(req, reply_update_form); }

PageTask update_reply_status(http::Request& req) { return change_reply(req, reply_status_form); }

PageTask delete_reply(http::Request& req) {
    const auto& state = core::state::from(req);
    auto path = reply_route_path(req);
    if (!path) co_return path.error().response();
    auto post = co_await guarded_form_post<ReplyActionForm>(req, reply_action_form);
    if (!post) co_return std::move(post.error());
    const auto* form = &post->form;
    auto thread = co_await load_thread(state, post->guard.context.repo, path->thread);
    if (!thread) co_return std::unexpected(std::move(thread.error()));
    auto removed = co_await ops::reply::remove(state, post->guard.user, post->guard.where(), path->thread, path->reply);
    if (!removed) co_return std::unexpected(reply_op_error(removed.error(), path->reply));
    if (post->guard.ctx.htmx) {
        // A reply with nothing live below it leaves the page; one with answers stays as its placeholder.
        auto below = co_await models::repo_thread::has_descendants(state.db, thread->id, path->reply);
        if (!below) co_return std::unexpected(error::from_db_error(std::move(below.error())));
        if (!*below) {
            http::Response gone = http::Response::html(200, "");
            gone.header("hx-retarget", "#reply-" + std::to_string(path->reply));
            gone.header("hx-reswap", "delete");
            co_return gone;
        }
    }
    PageResult answer = co_await changed_reply_answer(req, state, post->guard, *thread, *form, path->reply);
    co_return answer;
}

}  // namespace

void add_reply_routes(http::Router& r, const std::string& owner) {
    const std::string reply = owner + "/{repo_slug}/threads/{number}/replies/{reply_number}";
    r.get(reply, page(show_reply));
    r.get(reply + "/edit", page(reply_edit_page));
    r.post(reply + "/update", page(update_reply));
    r.post(reply + "/status", page(update_reply_status));
    r.post(reply + "/delete", page(delete_reply));
}

}  // namespace web::repo
