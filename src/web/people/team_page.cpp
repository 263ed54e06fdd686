// The public page of a team: its repositories, the private ones too for its members and for staff.
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "db/repo_list.hpp"
#include "db/team.hpp"
#include "db/team_member.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "ops/team.hpp"
#include "web/context.hpp"
#include "web/people/pages.hpp"
#include "web/session.hpp"

namespace asio = boost::asio;

namespace web::team {

// Refuses bad query values before any database read, then loads the team, the viewer and the
// membership in that order, because each later step needs the earlier one. Query and paging
// failures answer with their own response; context, session and store failures go back as a
// WebError for the page wrapper.
PageTask team_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    const std::string slug(req.param("team_slug").value_or(""));
    auto query = http::query(req);
    if (!query) co_return query.error().response();
    // Read apart from the paging below so that the template can be told what the request itself
    // said, not only the page size that was settled on.
    auto per_page = query->integer<std::uint32_t>("per_page");
    if (!per_page) co_return per_page.error().response();
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();

    pg::Executor db(state.db);
    // Slugs are compared exactly: another letter case names no team.
    auto team = co_await models::team::find_by_slug(db, slug);
    if (!team) {
        if (team.error().is(models::DbError::Kind::NotFound))
            co_return std::unexpected(WebError(WebError::Kind::NotFound, fmt::format("team with slug '{}' not found", slug)));
        co_return std::unexpected(error::from_db_error(std::move(team.error())));
    }
    auto viewer = co_await session::load_session_user(state, *ctx->session);
    if (!viewer) co_return std::unexpected(std::move(viewer.error()));

    bool can_view_private = false;
    // `viewer` is an optional inside an expected: past the error check, an empty one is an
    // anonymous visitor, who skips the membership query and keeps `can_view_private` false.
    if (*viewer) {
        auto member = co_await models::team::is_member(db, *team, (*viewer)->id);
        if (!member) co_return std::unexpected(error::from_db_error(std::move(member.error())));
        can_view_private = ops::team::sees_inside(**viewer, *member);
    }

    const models::ListPage page{paging->page(), paging->page_size()};
    const std::string stored_slug = team->slug.value;
    models::DbResult<std::vector<models::Repo>> rows;
    // The choice lies in the query, not in a filter over its rows: dropping private repositories
    // after the page was cut would leave pages short and show that something was hidden.
    if (can_view_private) rows = co_await models::repo::list_for_team_slug(db, stored_slug, page);
    else rows = co_await models::repo::list_public_for_team_slug(db, stored_slug, page);
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
    auto repos = paging->fill(std::move(*rows));

    boost::json::object c;
    c["title"] = team->name;
    c["team"] = models::team::serialize_team(*team);
    c["page"] = repos.to_json([](const models::Repo& r) { return models::repo::serialize_repo(r); });
    boost::json::object q;
    // A request with `?per_page=50` hands the template 50; one without it hands null, so the
    // template can tell a chosen size from the default.
    if (*per_page) q["per_page"] = **per_page;
    else q["per_page"] = nullptr;
    c["query"] = std::move(q);
    c["can_view_private"] = can_view_private;
    c["current_user"] = *viewer ? boost::json::value(models::user::serialize_user(**viewer)) : boost::json::value(nullptr);
    c["session"] = nullptr;
    co_return render_page(state.templates, "team/repos.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

}  // namespace web::team
