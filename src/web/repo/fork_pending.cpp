// The progress page of a fork: shown to the owner's side of the fork's repository (a member of the owning
// team, the owning user, staff), reloading while the clone runs, saying so once it failed, and sending the browser
// on to the new repository once it is ready.
#include "db/repo_fork.hpp"
#include "face/state.hpp"
#include "repo_access/decide.hpp"
#include "tmpl/value.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/page.hpp"
#include "web/repo/context.hpp"
#include "web/repo/routes.hpp"
#include "web/shared/forks.hpp"

namespace web::repo {

namespace {

PageTask fork_pending_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    auto uuid = http::path_uuid(req, "repo_fork_uuid");
    if (!uuid) co_return uuid.error().response();
    auto viewer = co_await session::require_user_or_signin(state, *ctx);
    if (!viewer) co_return std::unexpected(std::move(viewer.error()));
    auto fork = co_await models::repo_fork::find_by_uuid(state.db, *uuid);
    if (!fork) co_return std::unexpected(error::from_db_error(std::move(fork.error())));
    auto repo = co_await models::repo::find_by_id(state.db, fork->repo_id);
    if (!repo) co_return std::unexpected(error::from_db_error(std::move(repo.error())));

    // Access follows the fork's repository as it is now, not who made the fork: its owner's side.
    auto decision = co_await repo_access::decide(state.db, *viewer, *repo);
    if (!decision) co_return std::unexpected(error::from_db_error(std::move(decision.error())));
    if (!core::access::owner_side(*decision))
        co_return std::unexpected(
            web_refusal(WebError::Kind::Forbidden, repo->team_id ? ops::Reason::TeamMemberRequired : ops::Reason::OwnerRequired));
    auto owner = co_await load_repo_owner(state.db, *repo);
    if (!owner) co_return std::unexpected(std::move(owner.error()));
    const std::string owner_name = owner_display_name(*owner);
    const std::string owner_slug_text = owner_slug(*owner);
    const std::string owner_path = std::holds_alternative<models::Team>(*owner) ? "/teams/" + owner_slug_text : "/" + owner_slug_text;
    const std::string repo_path = owner_path + "/" + repo->slug;
    auto upstream = co_await shared::forks::load_fork_info(state.db, *repo);
    if (!upstream) co_return std::unexpected(std::move(upstream.error()));
    if (repo->is_active && fork->status == models::RepoForkStatus::Completed) {
        // The page's own polling asks by htmx: the browser goes on to the repository, not the poll's target.
        if (ctx->htmx) co_return std::unexpected(WebError(WebError::Kind::HtmxRedirect, repo_path));
        co_return http::Response::redirect(repo_path);
    }

    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // A failed clone never finishes: the page stops reloading and says so.
    const bool failed = fork->status == models::RepoForkStatus::Failed;
    boost::json::object c;
    c["title"] = failed ? "Fork failed" : "Forking repository";
    c["repo"] = models::repo::serialize_repo(*repo);
    c["owner_name"] = owner_name;
    c["owner_slug"] = owner_slug_text;
    c["owner_path"] = owner_path;
    c["repo_path"] = repo_path;
    if (*upstream) c["forked_from"] = **upstream;
    else c["forked_from"] = nullptr;
    c["refresh"] = !failed;
    c["failed"] = failed;
    c["current_user"] = models::user::serialize_user(*viewer);
    c["csrf_token"] = *token;
    c["session"] = nullptr;
    c["page_path"] = "/forks/" + fork->uuid.to_string();
    co_return render_page(state.templates, "repo/fork_pending.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

}  // namespace

void add_fork_pending_route(http::Router& r) { r.get("/forks/{repo_fork_uuid}", page(fork_pending_page)); }

}  // namespace web::repo
