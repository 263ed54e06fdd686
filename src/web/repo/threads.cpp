#include "web/repo/threads.hpp"

#include "db/repo_thread.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "tmpl/value.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/repo/routes.hpp"

namespace web::repo::threads {

PageTask threads_page(const RepoContext& context, const http_shared::thread_list::ThreadListQuery& query,
                      const core::paging::Paging& paging, const std::string& csrf_token,
                      const std::optional<std::string>& signin_target, const core::state::AppState& state) {
    auto params = http_shared::thread_list::parse_thread_list_params(query, models::ThreadListSort::NumberDesc);
    if (!params) co_return std::unexpected(WebError(WebError::Kind::BadRequest, params.error()));
    auto filter = params->filter();
    auto rows = co_await models::repo_thread::list(state.db, context.repo.id, filter, params->sort, paging.page(),
                                                   paging.page_size());
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
    auto page = paging.fill(std::move(*rows));
    boost::json::array list;
    for (const auto& row : page.results) list.push_back(models::repo_thread::serialize_thread(row.thread));
    boost::json::object c;
    c["title"] = owner_display_name(context.owner) + " / " + context.repo.name;
    c["repo"] = models::repo::serialize_repo(context.repo);
    c["owner_name"] = owner_display_name(context.owner);
    c["owner_path"] = context.owner_path;
    c["repo_path"] = context.repo_path;
    if (context.forked_from) c["forked_from"] = boost::json::object{{"path", *context.forked_from}};
    else c["forked_from"] = nullptr;
    c["open_pulls_count"] = context.open_pulls_count;
    if (context.repo_settings_path) c["repo_settings_path"] = *context.repo_settings_path;
    else c["repo_settings_path"] = nullptr;
    c["threads"] = std::move(list);
    if (page.next) c["next_url"] = *page.next;
    else c["next_url"] = nullptr;
    if (page.previous) c["previous_url"] = *page.previous;
    else c["previous_url"] = nullptr;
    c["search"] = query.search.value_or("");
    c["signin_path"] = session::path_with_next("/signin", signin_target);
    if (context.viewer) c["current_user"] = models::user::serialize_user(*context.viewer);
    else c["current_user"] = nullptr;
    c["session"] = nullptr;
    c["csrf_token"] = csrf_token;
    co_return render_page(state.templates, "repo/threads.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

}  // namespace web::repo::threads

namespace web::repo {

namespace {

// The repository home: the thread list, with the sign-in return coming back to the same filtered page.
PageTask repo_home(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    OwnerLocator locator = locator_of(req);
    std::string slug = slug_of(req);
    auto raw = http::query(req);
    if (!raw) co_return raw.error().response();
    auto query = http_shared::thread_list::ThreadListQuery::from_query(req.query());
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    std::optional<std::string> target = session::own_target(*ctx);
    auto context = co_await find_repo_by_owner_slug(state, *ctx, locator, slug, target);
    if (!context) co_return std::unexpected(std::move(context.error()));
    PageResult page = co_await threads::threads_page(*context, query, *paging, *token, target, state);
    co_return page;
}

}  // namespace

void add_home_routes(http::Router& r, const std::string& owner) { r.get(owner + "/{repo_slug}", page(repo_home)); }

}  // namespace web::repo
