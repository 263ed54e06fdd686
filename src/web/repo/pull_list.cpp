// The pull list of a repository: one page of the pulls the viewer may see, newest first, optionally of one
// status, with the protection state of the open and draft pulls on the page for a signed-in viewer.
#include "base/unicode.hpp"
#include "base/time.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "ops/pull_protection.hpp"
#include "ops/pull.hpp"
#include "tmpl/value.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/repo/pull_visibility.hpp"
#include "web/repo/pull_access.hpp"
#include "web/repo/form_post.hpp"
#include "web/repo/routes.hpp"
#include "web/repo/threads.hpp"

namespace web::repo {

namespace {

namespace protection = ops::pull_protection;

// "status": empty (after white space is trimmed) or absent is no filter; otherwise one of the four words.
std::expected<std::optional<models::RepoPullStatus>, http::Rejection> pull_list_query(const http::Request& req) {
    // Two layers come back from the lookup of one field: the outer one fails on a query that
    // cannot be accepted, the inner one is empty when the field is absent. Both "no filter" cases
    // return an empty optional, which is a success and not a rejection.
    auto query = http::query(req);
    if (!query) return std::unexpected(std::move(query.error()));
    auto status = query->one("status");
    if (!status) return std::unexpected(std::move(status.error()));
    if (!*status) return std::optional<models::RepoPullStatus>();
    // Trimming comes before the match, so " open " is read as "open" and a field of blanks alone
    // counts as no filter. The rejection below quotes the trimmed text.
    const std::string text(base::unicode::trim(**status));
    if (text.empty()) return std::optional<models::RepoPullStatus>();
    auto word = models::from_word<models::RepoPullStatus>(text);
    if (!word)
        return std::unexpected(
            query->reject("status: unknown variant `" + text + "`, expected one of `open`, `draft`, `closed`, `merged`"));
    return std::optional<models::RepoPullStatus>(*word);
}

// "/teams/core/api" and "core/api" from "teams/core/api"; "/ann/tools" and "ann/tools" from "ann/tools".
std::pair<std::string, std::string> source_place(const std::string& locator) {
    // Without a locator there is no page to link to, so the link stays on the current page and the
    // label is a placeholder.
    if (locator.empty()) return {"#", "unknown/unknown"};
    constexpr std::string_view team = "teams/";
    std::string label = locator.starts_with(team) ? locator.substr(team.size()) : locator;
    return {"/" + locator, std::move(label)};
}

// An absent value becomes JSON null while a present empty string stays a string, so the template
// can tell the two apart.
boost::json::value opt_text(const std::optional<std::string>& v) {
    if (!v) return nullptr;
    return boost::json::value(*v);
}

// Reads the request first (status, paging, form token) and looks the repository up only once these
// are accepted, so a malformed query is answered without that lookup. Some failures return a ready
// response, the others pass an error on to the page wrapper. The rows become JSON inside the block
// that holds the session; the rest of the template's values are added after it.
PageTask pull_list_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto start = page_start(req);
    if (!start) co_return std::unexpected(std::move(start.error()));
    const RequestContext* ctx = &start->ctx;
    auto status = pull_list_query(req);
    if (!status) co_return status.error().response();
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // These references, like the context pointer above, point into start, which therefore has to
    // stay in place and unmoved until the page is rendered.
    const OwnerLocator& locator = start->locator;
    const std::string& slug = start->slug;
    const std::optional<std::string>& target = start->target;
    auto context = co_await find_repo_by_owner_slug(state, *ctx, locator, slug, target);
    if (!context) co_return std::unexpected(std::move(context.error()));
    const auto& viewer = context->viewer;

    // The list and the protection evaluations share one held connection, given back before the create check
    // takes its own.
    boost::json::array results;
    // Declared outside the block because the rendering below still needs the rows and the paging
    // links after the session is given back.
    core::paging::Page<models::RepoPull> page;
    {
        auto held = co_await state.db->session();
        if (!held) co_return std::unexpected(error::from_db_error(models::db_error(std::move(held.error()))));
        pg::Executor db(*held);
        auto sees_private = co_await sees_private_pulls(db, viewer, context->repo);
        if (!sees_private) co_return std::unexpected(std::move(sees_private.error()));
        models::RepoPullListFilter filter;
        // An empty optional here lists pulls of every status that the viewer may see. The
        // visibility fields below are set apart from it, so choosing a status never widens what is
        // shown.
        filter.status = *status;
        if (viewer) filter.caller_user_id = viewer->id;
        filter.caller_is_maintainer = *sees_private;
        auto rows = co_await models::repo_pull::list(db, context->repo.id, filter, paging->page(), paging->page_size());
        if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
        // From here on page.results is the one list used: it is what gets judged and what gets
        // displayed, in the same order.
        page = paging->fill(std::move(*rows));
        // Only the pulls on the page, and only for a signed-in viewer: judging reads Git, in one job for all.
        // A judgement that cannot be made leaves the list without its badges, never without its pulls.
        std::vector<protection::PullProtection> judged;
        if (viewer) {
            // An error is dropped on purpose here, unlike the database errors above: judged stays
            // empty and each badge below becomes null.
            auto evaluated = co_await protection::evaluate_many_for_page(db, state.repos_dir, viewer, context->repo, page.results);
            if (evaluated) judged = std::move(*evaluated);
        }
        for (std::size_t i = 0; i < page.results.size(); ++i) {
            const auto& p = page.results[i];
            boost::json::value protection_status = nullptr;
            // Closed and merged pulls can no longer be merged, so they carry a null badge even
            // when a judgement was made for them.
            const bool live = p.status == models::RepoPullStatus::Open || p.status == models::RepoPullStatus::Draft;
            // The index pairs a pull with its judgement, so the evaluation must give one entry for
            // each pull in page.results, in that order. Skipping, sorting or filtering either list
            // in between would put badges on the wrong pulls.
            if (!judged.empty() && live) protection_status = boost::json::value(protection::check_status_text(judged[i].status));
            auto [path, label] = source_place(p.source_repo);
            results.push_back(boost::json::object{{"number", p.number},
                                                  {"title", p.title},
                                                  {"status", models::word(p.status)},
                                                  {"source_repo_path", path},
                                                  {"source_repo_label", label},
                                                  {"source_ref", p.source_ref},
                                                  {"target_ref", p.target_ref},
                                                  {"created_by", p.created_by_username.value},
                                                  {"created_at", base::time::format_rfc3339(p.created_at.value)},
                                                  {"updated_at", base::time::format_rfc3339(p.updated_at.value)},
                                                  {"protection_status", std::move(protection_status)}});
        }
    }
    // Runs after the block has closed, so this request does not hold one connection while waiting
    // for another. Moving it inside could stall requests against each other when the pool is used
    // up.
    auto create_message = co_await pull_create_access(state, context->repo, viewer);
    if (!create_message) co_return std::unexpected(std::move(create_message.error()));

    boost::json::object c;
    threads::frame_keys(c, *context, "pulls", *token);
    // The rows are moved out here, so results must not be read after this line.
    c["page"] = boost::json::object{{"next", opt_text(page.next)}, {"previous", opt_text(page.previous)}, {"results", std::move(results)}};
    c["query"] = boost::json::object{{"page_num", paging->page_num}, {"per_page", paging->per_page}};
    c["pull_create_message"] = opt_text(*create_message);
    // The word sent back is the parsed status, not the raw query text, so " open " reaches the
    // template as "open"; no filter is sent as null.
    if (*status) c["status_filter"] = models::word(**status);
    else c["status_filter"] = nullptr;
    c["signin_href"] = session::path_with_next("/signin", target);
    threads::linkify_keys(c, *context);
    co_return render_page(state.templates, "repo/pulls.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

}  // namespace

// The prefix is put before the route as it stands: with "/x" the list answers at
// "/x/{repo_slug}/pulls". The other pull routes are registered under the same prefix, so one call
// is needed for each form of owner path.
void add_pull_routes(http::Router& r, const std::string& owner) {
    r.get(owner + "/{repo_slug}/pulls", page(pull_list_page));
    add_pull_page_routes(r, owner);
    add_pull_create_routes(r, owner);
    add_pull_edit_routes(r, owner);
}

}  // namespace web::repo
