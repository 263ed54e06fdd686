// The upload list of a repository: its ungrouped active uploads and its groups with their active members,
// one page at a time, sorted, filtered by content family and searched. One statement finds the page; the
// uploads, group members and creators of the whole page are read in two more, never one per row.
#include <algorithm>
#include <map>

#include "base/time.hpp"
#include "db/file_upload_group.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "face/upload_list.hpp"
#include "pg/batch.hpp"
#include "repo_access/decide.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/page.hpp"
#include "web/repo/attachments.hpp"
#include "web/repo/uploads.hpp"

namespace web::repo::uploads {

namespace upload_list = face::upload_list;

namespace {

// An absent text becomes JSON null while an empty string stays a string, so a template can tell
// the two apart.
boost::json::value opt_text(const std::optional<std::string>& s) { return s ? boost::json::value(*s) : boost::json::value(nullptr); }

// What the viewer is to the repository: nothing for a visitor.
struct ViewerRights {
    // Stays empty for a visitor. uploads_page fills it once, and upload_view reuses it for each
    // row instead of asking for the decision again.
    std::optional<core::access::Decision> decision;
    // Feeds only can_create_upload; the right to change a given upload is worked out per row in
    // upload_view.
    bool write = false;
};

using Users = std::map<std::int64_t, const models::User*>;

// Builds the JSON of one upload. Single uploads and group members both go through here, so the
// template finds the same keys in either place.
boost::json::object upload_view(const models::FileUpload& u, const models::User& creator, const RepoContext& context,
                                const ViewerRights& rights) {
    const std::string uuid = u.uuid.value.to_string();
    const std::string base = context.repo_path + "/uploads/" + uuid;
    bool can_manage = false;
    // The rule needs both a viewer and a decision; without either, can_manage stays false and
    // nothing empty is dereferenced.
    if (context.viewer && rights.decision)
        can_manage = static_cast<bool>(ops::upload_ops::upload_change_right(*rights.decision, *context.viewer, u));
    const bool active = u.status == models::FileUploadStatus::Active;
    boost::json::value delete_href = nullptr;
    // Null unless the viewer may manage the upload and it is still active. The edit and download
    // links are filled in regardless, so a template has to consult can_manage itself.
    if (can_manage && active) delete_href = base + "/delete";
    return boost::json::object{{"uuid", uuid},
                               {"filename", u.filename},
                               {"description", u.description},
                               {"content_type", u.content_type},
                               {"size_bytes", u.size_bytes},
                               {"size_label", attachments::size_label(u.size_bytes)},
                               {"created_by_name", creator.name},
                               {"created_by_username", creator.username.value},
                               {"created_by_href", "/" + creator.username.value},
                               {"created_at", base::time::format_rfc3339(u.created_at.value)},
                               {"status", active ? "active" : "deleted"},
                               {"can_manage", can_manage},
                               {"edit_href", base + "/edit"},
                               {"download_href", base + "/content/" + ops::attachment_ops::content_filename_segment(u.filename)},
                               {"delete_href", std::move(delete_href)}};
}

// Gives null for an id that was not loaded, so callers test the result before use. The pointer is
// borrowed from the list the map was built over.
const models::User* creator_of(const Users& users, models::UserId id) {
    auto it = users.find(id.value);
    return it == users.end() ? nullptr : it->second;
}

// Runs in stages: read the request, find the repository, decide the viewer's rights, search one
// page of units, load what those units refer to, then build the JSON in the order of the search.
// Any failing step ends the page with its own error.
PageTask uploads_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    OwnerLocator locator = locator_of(req);
    std::string slug = slug_of(req);
    auto query = upload_list::UploadListQuery::read(req);
    if (!query) co_return query.error().response();
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // Used twice: by the repository lookup, and at the end as the place the sign-in link leads
    // back to.
    std::optional<std::string> target = session::own_target(*ctx);
    auto context = co_await find_repo_by_owner_slug(state, *ctx, locator, slug, target);
    if (!context) co_return std::unexpected(std::move(context.error()));

    // This one session serves the access decision, the search, the batch and the read of the
    // users.
    auto conn = co_await state.db->session();
    if (!conn) co_return std::unexpected(error::from_db_error(models::db_error(conn.error())));
    pg::Executor db(*conn);
    ViewerRights rights;
    // A visitor skips the decision and keeps the defaults: no write right and no manageable rows.
    if (context->viewer) {
        auto decision = co_await repo_access::decide(db, *context->viewer, context->repo);
        if (!decision) co_return std::unexpected(error::from_db_error(std::move(decision.error())));
        rights.write = core::access::upload_write(*decision);
        rights.decision = *decision;
    }
    // The query is judged after the repository, so a missing repository wins over a bad filter.
    auto options = upload_list::parse_upload_list_options(*query);
    if (!options) co_return std::unexpected(WebError(WebError::Kind::BadRequest, options.error()));
    auto search = options->to_search();
    // Each unit returned is either a whole group or one ungrouped upload, so the page size counts
    // a group as one entry however many members it has.
    auto units = co_await models::file_upload_group::search_units(db, context->repo.id, search, paging->page(), paging->page_size());
    if (!units) co_return std::unexpected(error::from_db_error(std::move(units.error())));
    // The units are moved into the page here; from now on they are read through page.results, next
    // to the next and previous links.
    auto page = paging->fill(std::move(*units));

    std::vector<models::FileUploadId> upload_ids;
    std::vector<models::FileUploadGroupId> group_ids;
    // Splits the page by kind, so that each kind can be fetched with a single list of ids.
    for (const auto& unit : page.results) {
        if (unit.kind == "group" && unit.group_id) group_ids.push_back(*unit.group_id);
        else if (unit.upload_id) upload_ids.push_back(*unit.upload_id);
    }
    // Keyed by id because the fetched rows need not come back in page order; the loop that builds
    // the results looks them up unit by unit.
    std::map<std::int64_t, models::FileUpload> singles;
    std::map<std::int64_t, std::vector<models::FileUpload>> members;
    std::vector<models::UserId> creator_ids;
    // Creators of groups and single uploads come from the units; those of group members are added
    // once the members are read. A single upload's own creator must therefore match its unit's, or
    // the lookup below ends in not found.
    for (const auto& unit : page.results) creator_ids.push_back(unit.created_by_id);
    // An empty page has no ids to look up, so the batch is skipped and both maps stay empty.
    if (!page.results.empty()) {
        // The page's uploads and group members go to the server together.
        pg::Batch batch(*conn);
        pg::Executor both(batch);
        // The two reads share one wait but report separately, so each result is checked before
        // either is used.
        auto [found, listed] = co_await batch.both(models::file_upload::find_by_ids(both, upload_ids),
                                                   models::file_upload_group::list_active_members_of(both, group_ids));
        if (!found) co_return std::unexpected(error::from_db_error(std::move(found.error())));
        if (!listed) co_return std::unexpected(error::from_db_error(std::move(listed.error())));
        for (auto& u : *found) singles.emplace(u.id.value, std::move(u));
        for (auto& m : *listed) {
            // The creator id has to be read before the next line moves the upload away.
            creator_ids.push_back(m.upload.created_by_id);
            // The first member of a group creates its list, and later ones are appended, which
            // keeps the order the query listed them in.
            members[m.group_id.value].push_back(std::move(m.upload));
        }
    }
    // std::unique drops only neighbouring duplicates, so the sort must come first: 7, 3, 7 becomes
    // 3, 7, 7 and then 3, 7.
    std::sort(creator_ids.begin(), creator_ids.end());
    creator_ids.erase(std::unique(creator_ids.begin(), creator_ids.end()), creator_ids.end());
    auto people = co_await models::user::find_by_ids(db, creator_ids);
    if (!people) co_return std::unexpected(error::from_db_error(std::move(people.error())));
    // Holds pointers into the people list, which must stay alive and unchanged until the results
    // are built.
    Users users;
    for (const auto& u : *people) users[u.id.value] = &u;

    boost::json::array results;
    for (const auto& unit : page.results) {
        const models::User* creator = creator_of(users, unit.created_by_id);
        // A missing creator fails the whole page rather than leaving out the row.
        if (!creator) co_return std::unexpected(error::from_db_error(models::DbError::not_found()));
        if (unit.kind == "group" && unit.group_id && unit.group_uuid) {
            boost::json::array rows;
            // A group without active members has no entry in the map; the lookup then creates an
            // empty list, and the group is shown with a member_count of 0.
            for (const auto& m : members[unit.group_id->value]) {
                const models::User* by = creator_of(users, m.created_by_id);
                if (!by) co_return std::unexpected(error::from_db_error(models::DbError::not_found()));
                rows.push_back(upload_view(m, *by, *context, rights));
            }
            const std::string uuid = unit.group_uuid->value.to_string();
            // Counted before the rows are moved into the group object below.
            const std::size_t count = rows.size();
            boost::json::object group{{"uuid", uuid},
                                      {"name", unit.name},
                                      {"description", unit.description},
                                      {"member_count", count},
                                      {"size_label", attachments::size_label(unit.size_bytes)},
                                      {"created_by_name", creator->name},
                                      {"created_by_username", creator->username.value},
                                      {"created_by_href", "/" + creator->username.value},
                                      {"created_at", base::time::format_rfc3339(unit.created_at.value)},
                                      {"collapse_id", "upload-group-" + uuid},
                                      {"members", std::move(rows)}};
            // Every result carries the same three keys, with the unused one of group and upload
            // set to null, so the template can branch on is_group alone.
            results.push_back(boost::json::object{{"is_group", true}, {"group", std::move(group)}, {"upload", nullptr}});
        } else if (unit.upload_id) {
            auto found = singles.find(unit.upload_id->value);
            // Gone between the search and its read: the page shows what the store holds now.
            if (found == singles.end()) continue;
            const models::User* by = creator_of(users, found->second.created_by_id);
            if (!by) co_return std::unexpected(error::from_db_error(models::DbError::not_found()));
            results.push_back(boost::json::object{
                {"is_group", false}, {"group", nullptr}, {"upload", upload_view(found->second, *by, *context, rights)}});
        }
    }

    // The parsed options go back to the template so that its controls can show the current sort,
    // families and search.
    boost::json::array families;
    for (const auto& f : options->families) families.push_back(boost::json::value(f));
    boost::json::value per_page = nullptr;
    // Echoes the value given in the query, null when there was none, not the page size that paging
    // settled on.
    if (query->per_page) per_page = *query->per_page;
    boost::json::object query_view{{"sort", models::upload_sort_text(options->sort)},
                                   {"content_type", std::move(families)},
                                   {"search", opt_text(options->search_text)},
                                   {"per_page", std::move(per_page)}};
    boost::json::object c;
    // Sets the keys shared by repository pages first; the keys of this page are added on top.
    page_keys(c, *context, "uploads", *token);
    c["query"] = std::move(query_view);
    c["page"] = boost::json::object{{"next", opt_text(page.next)}, {"previous", opt_text(page.previous)}, {"results", std::move(results)}};
    c["can_create_upload"] = rights.write;
    c["signin_href"] = session::path_with_next("/signin", target);
    co_return render_page(state.templates, "repo/uploads.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

}  // namespace

// Fills the keys a repository page's template expects around its own content. The title is put
// together from the parts: owner "Ana", repository "tools" and "uploads" give "Ana / tools
// uploads".
void page_keys(boost::json::object& c, const RepoContext& context, std::string_view what, const std::string& csrf_token) {
    const std::string owner = owner_display_name(context.owner);
    c["title"] = owner + " / " + context.repo.name + " " + std::string(what);
    c["repo"] = models::repo::serialize_repo(context.repo);
    c["open_pulls_count"] = context.open_pulls_count;
    c["repo_settings_path"] = opt_text(context.repo_settings_path);
    c["owner_name"] = owner;
    c["owner_slug"] = owner_slug(context.owner);
    c["owner_path"] = context.owner_path;
    c["repo_path"] = context.repo_path;
    c["compare_path"] = context.repo_path + "/compare";
    // The key is set in both cases, to null when the repository is not a fork, so the template
    // never meets a missing name; current_user below works the same way.
    if (context.forked_from) c["forked_from"] = boost::json::object{{"path", *context.forked_from}};
    else c["forked_from"] = nullptr;
    if (context.viewer) c["current_user"] = models::user::serialize_user(*context.viewer);
    else c["current_user"] = nullptr;
    c["session"] = nullptr;
    c["csrf_token"] = csrf_token;
}

void add_list_routes(http::Router& r, const std::string& owner) { r.get(owner + "/{repo_slug}/uploads", page(uploads_page)); }

// Registers the list, content, create, edit and attach routes under one owner prefix, so a single
// call covers every upload page for that form of address.
void add_upload_routes(http::Router& r, const std::string& owner) {
    add_list_routes(r, owner);
    add_content_routes(r, owner);
    add_create_routes(r, owner);
    add_edit_routes(r, owner);
    add_attach_routes(r, owner);
}

}  // namespace web::repo::uploads
