#pragma once
// The guards every repository form post passes before its work, in one order: the request context and the
// repository's locator, the body (read whole before anything is looked up), the signed-in user (sent to sign
// in and back to the form's own `next` when it is a local path) whatever else the form holds, then the form's
// own fields, the CSRF token and the repository the viewer may read. A handler reads its own fields through a
// reader and gets everything back in one value.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/enums.hpp"
#include "db/user.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"
#include "ops/open_repo.hpp"
#include "web/context.hpp"
#include "web/guards.hpp"
#include "web/page.hpp"
#include "web/repo/attachments.hpp"
#include "web/repo/context.hpp"

namespace web::repo {

// What a repository page's GET starts from: the request context, the repository's locator, and where signing
// in comes back to (the request's own path and query, when it is a local target).
struct PageStart {
    RequestContext ctx;
    OwnerLocator locator;
    std::string slug;
    std::optional<std::string> target;
};
std::expected<PageStart, WebError> page_start(http::Request& req);

// A form page's GET once its guards passed: where it started, a fresh form token, the signed-in user.
struct SignedInPage {
    PageStart start;
    std::string token;
    models::User user;
};
// The form token, then the signed-in user (nobody signed in is sent to sign in and back to the page, and
// learns nothing of the repository): what every form page asks before it looks anything up.
boost::asio::awaitable<std::expected<SignedInPage, WebError>> signed_in_page(http::Request& req, PageStart start);

// What a post has once its guards passed.
struct PostGuard {
    RequestContext ctx;
    OwnerLocator locator;
    std::string slug;
    std::optional<std::string> target;  // the form's `next`, when it is a path on this site
    models::User user;
    RepoContext context;

    // The operations' locator of `context`'s repository, as stored (ops_locator), not as the path spelled it.
    ops::RepoLocator where() const;
};

// Either the guarded post or the answer the request gets instead (a refusal page, a sign-in redirect, a
// reader's plain-text rejection).
template <class T>
using GuardTask = boost::asio::awaitable<std::expected<T, PageResult>>;

// Who posts: the signed-in user, or the sign-in redirect back to the form's `next` (read from the body's
// pairs alone, before the form's fields are judged).
struct PostSignIn {
    std::optional<std::string> target;  // the form's `next`, when it is a path on this site
    models::User user;
};
GuardTask<PostSignIn> sign_in_for_post(http::Request& req, const RequestContext& ctx, const http::Params& pairs);

// The guards after the form: CSRF, repository.
GuardTask<PostGuard> guard_form_post(http::Request& req, const RequestContext& ctx, PostSignIn signed_in, const std::string& csrf_token);

// The same where the repository may have been `opened` before the body was read (a form with uploads): CSRF,
// then that repository, else the lookup. The operation the post runs opens it again for its work.
GuardTask<PostGuard> guard_opened_post(http::Request& req, const RequestContext& ctx, PostSignIn signed_in, const std::string& csrf_token,
                                       std::optional<RepoContext> opened);

// The guards after the form for a post that shows no page of its repository: CSRF, then the repository by
// find_repo_target, with the signed-in user as its viewer.
struct TargetGuard {
    RequestContext ctx;
    std::optional<std::string> target;  // the form's `next`, when it is a path on this site
    models::User user;
    RepoTarget repo;
};
GuardTask<TargetGuard> guard_target_post(http::Request& req, const RequestContext& ctx, PostSignIn signed_in,
                                         const std::string& csrf_token);

template <class Form>
struct GuardedPost {
    Form form;
    PostGuard guard;
};

template <class Form>
struct GuardedTargetPost {
    Form form;
    TargetGuard guard;
};

template <class Form>
struct GuardedUploadPost {
    attachments::FormWithUploads read;
    Form form;
    PostGuard guard;
};

// The refusal of a word outside an enumeration: "kind: unknown variant `Task`, expected one of `a`, `b`" (or
// "expected `a` or `b`").
template <class E>
std::string unknown_variant(std::string_view key, std::string_view text) {
    const auto& words = models::EnumInfo<E>::words;
    std::string expected;
    if (words.size() == 2) {
        expected = "`" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (i) expected += ", ";
            expected += "`" + std::string(words[i]) + "`";
        }
    }
    return std::string(key) + ": unknown variant `" + std::string(text) + "`, expected " + expected;
}

// A required enumeration field, its word exactly, with the reader's prefix and status.
template <class E>
std::expected<E, http::Rejection> enum_field(const http::Params& p, std::string_view key) {
    auto text = p.required(key);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto value = models::from_word<E>(*text)) return *value;
    return std::unexpected(p.reject(unknown_variant<E>(key, *text)));
}

namespace detail {
inline std::expected<RequestContext, PageResult> context_of(http::Request& req) {
    auto ctx = request_context(req);
    if (!ctx) return std::unexpected(PageResult(std::unexpected(std::move(ctx.error()))));
    return std::move(*ctx);
}
}  // namespace detail

namespace detail {
// The URL-encoded form's guards in their order, the ones after the form by `guard`.
template <class Post, class Form, class Reader, class Guard>
GuardTask<Post> url_encoded_post(http::Request& req, Reader& read, Guard guard) {
    auto ctx = context_of(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    auto params = co_await http::form_body(req);
    if (!params) {
        auto refused = co_await session::refused_form(core::state::from(req), *ctx, params.error());
        co_return std::unexpected(std::move(refused));
    }
    auto signed_in = co_await sign_in_for_post(req, *ctx, *params);
    if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
    std::expected<Form, http::Rejection> form = read(*params);
    if (!form) co_return std::unexpected(PageResult(form.error().response()));
    auto guarded = co_await guard(req, *ctx, std::move(*signed_in), form->csrf_token);
    if (!guarded) co_return std::unexpected(std::move(guarded.error()));
    co_return Post{std::move(*form), std::move(*guarded)};
}
}  // namespace detail

// A URL-encoded form. `read(params)` gives the form (with `next` and `csrf_token` members) or the
// http::Rejection it is answered with.
template <class Form, class Reader>
GuardTask<GuardedPost<Form>> guarded_form_post(http::Request& req, Reader read) {
    co_return co_await detail::url_encoded_post<GuardedPost<Form>, Form>(req, read, guard_form_post);
}

// The same for a post that shows no page of its repository (guard_target_post).
template <class Form, class Reader>
GuardTask<GuardedTargetPost<Form>> guarded_target_post(http::Request& req, Reader read) {
    co_return co_await detail::url_encoded_post<GuardedTargetPost<Form>, Form>(req, read, guard_target_post);
}

// A form that may carry uploads. `read(params)` gives the form or nothing; nothing is answered with the
// upload reader's "invalid fields" refusal.
template <class Form, class Reader>
GuardTask<GuardedUploadPost<Form>> guarded_upload_post(http::Request& req, Reader read) {
    const auto& state = core::state::from(req);
    auto ctx = detail::context_of(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    auto uploads = co_await attachments::form_with_uploads(req, state, *ctx);
    if (!uploads) co_return std::unexpected(PageResult(std::unexpected(std::move(uploads.error()))));
    auto signed_in = co_await sign_in_for_post(req, *ctx, uploads->fields);
    if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
    if (uploads->sender_refused) co_return std::unexpected(PageResult(std::unexpected(std::move(*uploads->sender_refused))));
    std::optional<Form> form = read(uploads->fields);
    if (!form) co_return std::unexpected(PageResult(std::unexpected(uploads->fields_refused())));
    auto guard =
        co_await guard_opened_post(req, *ctx, std::move(*signed_in), form->csrf_token, std::exchange(uploads->context, std::nullopt));
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    co_return GuardedUploadPost<Form>{std::move(*uploads), std::move(*form), std::move(*guard)};
}

}  // namespace web::repo
