// The forks of a repository: the newest forks the viewer may read, with their owners, states and times, read
// in batches of one statement each; the shared access decision judges each fork itself (a private fork stays
// hidden from readers of its upstream), and the page's limit counts only the forks it shows.
#include "base/time.hpp"
#include "core/access.hpp"
#include "db/repo_fork.hpp"
#include "face/state.hpp"
#include "repo_access/decide.hpp"
#include "tmpl/value.hpp"
#include "web/forms.hpp"
#include "web/repo/form_post.hpp"
#include "web/repo/routes.hpp"
#include "web/repo/threads.hpp"

namespace web::repo {

namespace {

constexpr std::int64_t kForksShown = 100;
constexpr std::int64_t kForkBatch = kForksShown + 1;

bool readable(const std::optional<models::User>& viewer, const models::repo_fork::ForkListRow& row) {
    std::optional<core::access::Viewer> who;
    if (viewer) who = repo_access::viewer_of(*viewer);
    std::optional<core::access::TeamRole> role;
    if (row.viewer_role)
        role = *row.viewer_role == models::TeamMemberRole::Owner ? core::access::TeamRole::Owner : core::access::TeamRole::Member;
    return core::access::decide(who, repo_access::record_of(row.repo), role).read.allowed();
}

boost::json::object fork_item(const models::repo_fork::ForkListRow& row) {
    std::string name, slug, path;
    if (row.repo.team_id) {
        name = row.repo.team_name.value_or("");
        slug = row.team_slug.value_or("");
        path = "/teams/" + slug;
    } else {
        slug = row.repo.created_by_username.value;
        name = forms::trimmed(row.creator_name);
        if (name.empty()) name = slug;
        path = "/" + slug;
    }
    return boost::json::object{{"owner_name", name},
                               {"owner_slug", slug},
                               {"owner_path", path},
                               {"repo_name", row.repo.name},
                               {"repo_slug", row.repo.slug},
                               {"repo_path", path + "/" + row.repo.slug},
                               {"status", models::word(row.status)},
                               {"created_at", base::time::format_rfc3339(row.created_at.value)}};
}

PageTask repo_forks_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto start = page_start(req);
    if (!start) co_return std::unexpected(std::move(start.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto context = co_await find_repo_by_owner_slug(state, start->ctx, start->locator, start->slug, start->target);
    if (!context) co_return std::unexpected(std::move(context.error()));
    std::optional<models::UserId> viewer_id;
    if (context->viewer) viewer_id = context->viewer->id;
    // The limit counts the forks the viewer may read: candidates are read batch by batch, each resuming after
    // the last, until one more than the page shows is readable or none are left.
    boost::json::array forks;
    bool cut = false;
    std::optional<models::repo_fork::ForkListAfter> after;
    for (;;) {
        auto rows = co_await models::repo_fork::list_rows_for_upstream(state.db, context->repo.id, viewer_id, kForkBatch, after);
        if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
        for (const auto& row : *rows) {
            if (!readable(context->viewer, row)) continue;
            if (static_cast<std::int64_t>(forks.size()) == kForksShown) {
                cut = true;
                break;
            }
            forks.push_back(fork_item(row));
        }
        if (cut || static_cast<std::int64_t>(rows->size()) < kForkBatch) break;
        after = models::repo_fork::ForkListAfter{rows->back().created_at, rows->back().fork_id};
    }

    boost::json::object c;
    threads::frame_keys(c, *context, "forks", *token);
    c["forks"] = std::move(forks);
    c["forks_cut"] = cut;
    c["forks_shown"] = kForksShown;
    co_return render_page(state.templates, "repo/forks.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

}  // namespace

void add_fork_list_routes(http::Router& r, const std::string& owner) { r.get(owner + "/{repo_slug}/forks", page(repo_forks_page)); }

}  // namespace web::repo
