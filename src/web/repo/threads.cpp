#include "web/repo/threads.hpp"

#include <map>

#include "base/time.hpp"
#include "core/clone_url.hpp"
#include "db/repo_thread.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "pg/batch.hpp"
#include "tmpl/value.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/repo/routes.hpp"
#include "web/repo/thread_values.hpp"

namespace web::repo::threads {

namespace {

boost::json::array texts(const auto& words) {
    boost::json::array out;
    for (const auto& w : words) out.push_back(boost::json::value(models::word(w)));
    return out;
}

boost::json::value opt_text(const std::optional<std::string>& v) {
    if (!v) return nullptr;
    return boost::json::value(*v);
}

std::string_view sort_word(models::ThreadListSort sort) {
    switch (sort) {
        case models::ThreadListSort::Activity: return "activity";
        case models::ThreadListSort::Created: return "created";
        case models::ThreadListSort::CreatedDesc: return "-created";
        default: break;
    }
    return "-activity";
}

}  // namespace

void frame_keys(boost::json::object& c, const RepoContext& context, std::string_view what, const std::string& csrf_token) {
    const std::string owner = owner_display_name(context.owner);
    c["title"] = owner + " / " + context.repo.name + (what.empty() ? "" : " ") + std::string(what);
    c["owner_name"] = owner;
    c["owner_slug"] = owner_slug(context.owner);
    c["owner_path"] = context.owner_path;
    c["repo"] = models::repo::serialize_repo(context.repo);
    c["open_pulls_count"] = context.open_pulls_count;
    c["repo_settings_path"] = opt_text(context.repo_settings_path);
    c["repo_path"] = context.repo_path;
    if (context.forked_from) c["forked_from"] = boost::json::object{{"path", *context.forked_from}};
    else c["forked_from"] = nullptr;
    c["compare_path"] = context.repo_path + "/compare";
    if (context.viewer) c["current_user"] = models::user::serialize_user(*context.viewer);
    else c["current_user"] = nullptr;
    c["session"] = nullptr;
    c["csrf_token"] = csrf_token;
}

void linkify_keys(boost::json::object& c, const RepoContext& context) {
    c["linkify_is_private"] = context.repo.visibility == models::RepoVisibility::Private;
    if (std::holds_alternative<models::Team>(context.owner)) c["linkify_current_team_slug"] = owner_slug(context.owner);
    else c["linkify_current_team_slug"] = nullptr;
}

PageTask threads_page(const RepoContext& context, const ops::thread_list::ThreadListQuery& query, const core::paging::Paging& paging,
                      const std::string& csrf_token, const std::optional<std::string>& signin_target, const core::state::AppState& state) {
    auto params = ops::thread_list::parse_thread_list_params(query, models::ThreadListSort::ActivityDesc);
    if (!params) co_return std::unexpected(WebError(WebError::Kind::BadRequest, params.error()));
    auto filter = params->filter();
    // No status asked for lists the open threads; status values that were all blank filter nothing.
    if (query.status.empty()) filter.status = std::vector<models::RepoThreadStatus>{models::RepoThreadStatus::Open};
    auto rows = co_await models::repo_thread::list(state.db, context.repo.id, filter, params->sort, paging.page(), paging.page_size());
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
    auto page = paging.fill(std::move(*rows));

    std::map<std::int64_t, std::vector<std::string>> participants;
    std::map<std::int64_t, std::int64_t> participant_counts;
    std::map<std::int64_t, models::ThreadReplySummary> summaries;
    if (!page.results.empty()) {
        std::vector<models::RepoThreadId> ids;
        for (const auto& row : page.results) ids.push_back(row.thread.id);
        auto session = co_await state.db->session();
        if (!session) co_return std::unexpected(error::from_db_error(models::db_error(session.error())));
        // The two reads of the listed threads go to the server together.
        pg::Batch batch(*session);
        pg::Executor db(batch);
        auto [people, counts] =
            co_await batch.both(models::repo_thread::participants_for_threads(db, ids), models::repo_thread::reply_summaries(db, ids));
        if (!people) co_return std::unexpected(error::from_db_error(std::move(people.error())));
        if (!counts) co_return std::unexpected(error::from_db_error(std::move(counts.error())));
        for (const auto& p : *people) {
            participant_counts[p.thread_id.value] = p.participant_count;
            if (p.participant_rank < 6) participants[p.thread_id.value].push_back(p.participant_username);
        }
        for (const auto& s : *counts) summaries[s.thread_id.value] = s;
    }

    const bool by_activity = params->sort == models::ThreadListSort::Activity || params->sort == models::ThreadListSort::ActivityDesc;
    boost::json::array items;
    for (const auto& row : page.results) {
        const auto& t = row.thread;
        const auto summary = summaries.find(t.id.value);
        const auto lifecycle = thread_lifecycle(t, summary == summaries.end() ? nullptr : &summary->second);
        boost::json::array people;
        for (const auto& name : participants[t.id.value]) people.push_back(boost::json::object{{"username", name}, {"href", "/" + name}});
        const auto count_it = participant_counts.find(t.id.value);
        const std::int64_t count = count_it == participant_counts.end() ? 1 : count_it->second;
        boost::json::value activity = nullptr;
        if (by_activity && row.activity_at) activity = base::time::format_rfc3339(row.activity_at->value);
        items.push_back(boost::json::object{{"number", t.number},
                                            {"title", t.title},
                                            {"body_preview", body_preview(t.body)},
                                            {"kind", models::word(t.kind)},
                                            {"status", models::word(t.status)},
                                            {"priority", models::word(t.priority)},
                                            {"size", models::word(t.size)},
                                            {"created_by", t.created_by_username.value},
                                            {"created_by_href", "/" + t.created_by_username.value},
                                            {"participants", std::move(people)},
                                            {"participant_count", count},
                                            {"participants_has_more", count > 5},
                                            {"created_at", base::time::format_rfc3339(t.created_at.value)},
                                            {"updated_at", base::time::format_rfc3339(t.updated_at.value)},
                                            {"activity_at", std::move(activity)},
                                            {"lifecycle", thread_lifecycle_value(lifecycle)},
                                            {"summary_line", thread_summary_line(t, lifecycle.reply_count, 0)}});
    }
    boost::json::value search = nullptr;
    if (params->search) search = *params->search;
    boost::json::value per_page = nullptr;
    if (query.per_page) per_page = *query.per_page;
    boost::json::object view{
        {"sort", sort_word(params->sort)},     {"status", query.status.empty() ? boost::json::array{"open"} : texts(params->status)},
        {"priority", texts(params->priority)}, {"kind", texts(params->kind)},
        {"size", texts(params->size)},         {"search", std::move(search)},
        {"per_page", std::move(per_page)}};
    boost::json::object c;
    frame_keys(c, context, "threads", csrf_token);
    c["clone_url"] = core::clone_url::clone_url(state.git_base_url, context.owner_path, context.repo.slug);
    c["signin_href"] = session::path_with_next("/signin", signin_target);
    c["query"] = std::move(view);
    c["page"] = boost::json::object{{"next", opt_text(page.next)}, {"previous", opt_text(page.previous)}, {"results", std::move(items)}};
    linkify_keys(c, context);
    co_return render_page(state.templates, "repo/threads.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

}  // namespace web::repo::threads

namespace web::repo {

namespace {

// The thread list, also the repository home, with the sign-in return coming back to the same filtered page.
PageTask thread_list(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    OwnerLocator locator = locator_of(req);
    std::string slug = slug_of(req);
    auto raw = http::query(req);
    if (!raw) co_return raw.error().response();
    auto query = ops::thread_list::ThreadListQuery::from_query(req.query());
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

void add_home_routes(http::Router& r, const std::string& owner) {
    r.get(owner + "/{repo_slug}", page(thread_list));
    r.get(owner + "/{repo_slug}/threads", page(thread_list));
}

}  // namespace web::repo
