/*
 * Opens the requests of repository pages and form posts: it gathers the request's context,
 * locator, slug and return target, then establishes the user, the CSRF token and the repository
 * that a handler works on. A post goes through sign_in_for_post first, and its PostSignIn is moved
 * into one of the guards, which checks the token before it looks up a repository. The first step
 * that fails ends the chain, and its error is the answer the handler returns.
 */
#include "web/repo/form_post.hpp"

#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/repo/thread_pages.hpp"

namespace web::repo {

std::expected<PageStart, WebError> page_start(http::Request& req) {
    auto ctx = request_context(req);
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    // Read from the context before the return below moves it away.
    std::optional<std::string> target = session::own_target(*ctx);
    return PageStart{std::move(*ctx), locator_of(req), slug_of(req), std::move(target)};
}

boost::asio::awaitable<std::expected<SignedInPage, WebError>> signed_in_page(http::Request& req, PageStart start) {
    const auto& state = core::state::from(req);
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto user = co_await session::require_user_or_redirect(state, start.ctx, start.target);
    if (!user) co_return std::unexpected(std::move(user.error()));
    co_return SignedInPage{std::move(start), std::move(*token), std::move(*user)};
}

ops::RepoLocator PostGuard::where() const { return ops_locator(context); }

GuardTask<PostSignIn> sign_in_for_post(http::Request& req, const RequestContext& ctx, const http::Params& pairs) {
    const auto& state = core::state::from(req);
    // The outer test fails when the reader refuses the field, the inner one when no `next` was
    // sent; in both cases the target stays empty.
    PostSignIn out;
    // A `next` the form reader would refuse (given twice) leads nowhere; the reader names it once signed in.
    if (auto next = pairs.one("next"); next && *next) out.target = session::local_redirect_target(**next);
    auto user = co_await session::require_user_or_redirect(state, ctx, out.target);
    // Wrapped twice because a guard's error is itself a PageResult, here one that holds the
    // WebError.
    if (!user) co_return std::unexpected(PageResult(std::unexpected(std::move(user.error()))));
    out.user = std::move(*user);
    co_return std::move(out);
}

GuardTask<PostGuard> guard_form_post(http::Request& req, const RequestContext& ctx, PostSignIn signed_in, const std::string& csrf_token) {
    // Passing no opened context makes the shared guard look the repository up from the request.
    return guard_opened_post(req, ctx, std::move(signed_in), csrf_token, std::nullopt);
}

// `req`, `ctx` and `csrf_token` are held by reference across the awaits, so the caller must keep
// them alive until the task finishes.
GuardTask<PostGuard> guard_opened_post(http::Request& req, const RequestContext& ctx, PostSignIn signed_in, const std::string& csrf_token,
                                       std::optional<RepoContext> opened) {
    using Refused = std::unexpected<PageResult>;
    const auto& state = core::state::from(req);
    PostGuard out{.ctx = ctx, .locator = locator_of(req), .slug = slug_of(req), .target = std::move(signed_in.target)};
    auto checked = forms::verify_csrf(req, csrf_token);
    if (!checked) co_return Refused(std::unexpected(std::move(checked.error())));
    // A caller that already holds the context spares the second lookup.
    if (!opened) {
        auto context = co_await find_repo_by_owner_slug(state, out.ctx, out.locator, out.slug, out.target);
        if (!context) co_return Refused(std::unexpected(std::move(context.error())));
        opened = std::move(*context);
    }
    out.user = std::move(signed_in.user);
    out.context = std::move(*opened);
    co_return std::move(out);
}

GuardTask<TargetGuard> guard_target_post(http::Request& req, const RequestContext& ctx, PostSignIn signed_in,
                                         const std::string& csrf_token) {
    using Refused = std::unexpected<PageResult>;
    const auto& state = core::state::from(req);
    auto checked = forms::verify_csrf(req, csrf_token);
    if (!checked) co_return Refused(std::unexpected(std::move(checked.error())));
    // A copy, since the lookup needs the viewer while `signed_in.user` must stay whole to be moved
    // into the result.
    const std::optional<models::User> viewer(signed_in.user);
    const OwnerLocator locator = locator_of(req);
    const std::string slug = slug_of(req);
    auto found = co_await find_repo_target(state, ctx, locator, slug, viewer, signed_in.target);
    if (!found) co_return Refused(std::unexpected(std::move(found.error())));
    co_return TargetGuard{ctx, std::move(signed_in.target), std::move(signed_in.user), std::move(*found)};
}

}  // namespace web::repo
