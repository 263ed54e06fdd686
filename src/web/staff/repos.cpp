/*
 * Serves the staff list of repositories, the page of one repository, and the posts that save its
 * settings, change its status or delete it. Each post loads the repository and refuses early where
 * it can, then hands a set of changes to one operation, which decides again on the row it locks.
 * The settings page works on a form of plain texts, filled either from the stored row or from the
 * post, so one renderer serves both. Saved settings and status outcomes travel as session flashes
 * to the next page, while settings refused over a field are rendered at once with the typed text.
 * Deleting is a status change as well: no row is removed here.
 */
#include "web/staff/repos.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "db/repo_list.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "face/state.hpp"
#include "git/utils/repo_init.hpp"
#include "http/extract.hpp"
#include "ops/repo.hpp"
#include "web/flash.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/profile/frame.hpp"
#include "web/profile/repo_form.hpp"
#include "web/shared/forks.hpp"
#include "web/staff/byte_size.hpp"
#include "web/staff/form_post.hpp"
#include "web/staff/frame.hpp"

namespace asio = boost::asio;

namespace web::staff::repos {

namespace {

// The list and the repository page take the same two keys, which is how the notice of a deletion
// can appear on the list.
constexpr std::string_view kNotice = "staff_repo_notice";
constexpr std::string_view kError = "staff_repo_error";

// The trimmed text when it is exactly one of the enumeration's words; other texts filter nothing.
template <class E>
std::optional<E> filter_word(const std::optional<std::string>& typed) {
    if (!typed) return std::nullopt;
    return models::from_word<E>(forms::trimmed(*typed));
}

// Newest first when no order is given; a leading minus means descending. The text is compared
// untrimmed, unlike the filters, and any other text gives no order at all, which leaves the
// sorting to list_all.
std::optional<models::ListOrder> repo_order(const std::optional<std::string>& order) {
    if (!order) return models::ListOrder{"created_at", models::SortDirection::Desc};
    if (*order == "created_at") return models::ListOrder{"created_at", models::SortDirection::Asc};
    if (*order == "-created_at") return models::ListOrder{"created_at", models::SortDirection::Desc};
    return std::nullopt;
}

// The settings form as typed (trimmed) or as stored.
struct RepoForm {
    // The visibility is kept as text, not as its enumeration, so a word that update_repo refuses
    // can still be shown back.
    std::string name, description, about, slug, visibility, default_branch;
    // Absent when the post had no policy or a blank one; update_repo then keeps the stored policy.
    std::optional<std::string> public_repo_pull_policy;
    bool require_private_pulls = false;
    // The size as text; update_repo parses it only when saving, so an unreadable one stays in the
    // field.
    std::string max_disk_bytes;
};

// Writes the stored row as the texts a post would carry: enumerations as their words, the disk
// limit through byte_size_field.
RepoForm form_of(const models::Repo& repo) {
    return RepoForm{repo.name,
                    repo.description,
                    repo.about,
                    repo.slug,
                    std::string(models::word(repo.visibility)),
                    repo.default_branch,
                    std::string(models::word(repo.public_repo_pull_policy)),
                    repo.require_private_pulls,
                    byte_size_field(repo.max_disk_bytes)};
}

// The token is passed beside the form because RepoForm holds the repository's own values only.
boost::json::object form_value(const RepoForm& f, const std::string& token) {
    boost::json::object o;
    o["name"] = f.name;
    o["description"] = f.description;
    o["about"] = f.about;
    o["slug"] = f.slug;
    o["visibility"] = f.visibility;
    o["default_branch"] = f.default_branch;
    o["public_repo_pull_policy"] = text_or_null(f.public_repo_pull_policy);
    o["require_private_pulls"] = f.require_private_pulls;
    o["max_disk_bytes"] = f.max_disk_bytes;
    o["csrf_token"] = token;
    return o;
}

// What the page shows of a repository besides its form: owner, team, paths and the fork origin.
struct RepoView {
    models::Repo repo;
    // The account that created the repository, loaded for a team's repository too; it makes up the
    // path only when there is no team.
    models::User owner;
    // Set by load_view exactly when the repository has a team_id. Besides the path, update_repo
    // relies on it to decide whether the `team` pull policy may be used.
    std::optional<models::Team> team;
    std::optional<std::string> forked_from;
    // A team with the slug `core` gives "/teams/core", a personal repository of `sam` gives
    // "/sam". The repository's own slug is added by render_repo.
    std::string owner_path() const { return team ? "/teams/" + team->slug.value : "/" + owner.username.value; }
};

// Takes the repository by value and moves it into the view in the last statement, after the
// lookups that still read it; that move has to stay last. The first lookup that fails ends the
// load with its error.
asio::awaitable<std::expected<RepoView, WebError>> load_view(const Frame& frame, models::Repo repo) {
    const auto& db = frame.state->db;
    auto owner = co_await models::user::find_by_id(db, repo.created_by_id);
    if (!owner) co_return std::unexpected(error::from_db_error(std::move(owner.error())));
    std::optional<models::Team> team;
    if (repo.team_id) {
        auto found = co_await models::team::find_by_id(db, *repo.team_id);
        if (!found) co_return std::unexpected(error::from_db_error(std::move(found.error())));
        team = std::move(*found);
    }
    auto fork = co_await shared::forks::load_fork_info(db, repo);
    if (!fork) co_return std::unexpected(std::move(fork.error()));
    co_return RepoView{std::move(repo), std::move(*owner), std::move(team), std::move(*fork)};
}

// `error_field` names the field the error is about, which the form marks (none: the form as a whole).
PageResult render_repo(const Frame& frame, const RepoView& view, const RepoForm& form, const std::string& token, bool can_edit,
                       std::optional<std::string> error, std::optional<std::string> notice, std::string_view error_field = {},
                       int status = 200) {
    // Optional parts are written as null when missing, so the template meets the same keys whether
    // the page is opened or a form is refused.
    auto c = base_context(frame, "Staff - Repo");
    c["repo"] = models::repo::serialize_repo(view.repo);
    c["team"] = view.team ? boost::json::value(models::team::serialize_team(*view.team)) : boost::json::value(nullptr);
    c["owner"] = models::user::serialize_user(view.owner);
    const std::string owner_path = view.owner_path();
    c["owner_path"] = owner_path;
    // With owner path "/teams/core" and slug `api` this is "/teams/core/api". It uses the stored
    // slug, so a refused new slug does not change the link.
    c["repo_path"] = owner_path + "/" + view.repo.slug;
    if (view.forked_from) c["forked_from"] = boost::json::object{{"path", *view.forked_from}};
    else c["forked_from"] = nullptr;
    // The limit and the space in use come from the stored row, not from the form, so they stay
    // true while a refused size is being corrected.
    c["max_disk_bytes_display"] = format_disk_size(view.repo.max_disk_bytes);
    c["disk_bytes_display"] = format_disk_size(view.repo.disk_bytes);
    c["form"] = form_value(form, token);
    c["can_edit"] = can_edit;
    c["error"] = text_or_null(error);
    c["error_field"] = error_field.empty() ? boost::json::value(nullptr) : boost::json::value(boost::json::string(error_field));
    c["notice"] = text_or_null(notice);
    c["csrf_token"] = token;
    return render(frame, "staff/repo.html", std::move(c), status);
}

// The status actions' refusals of the locked row, in the page's words: a deleted repository stays deleted.
constexpr std::string_view kCannotRestore = "Deleted repositories cannot be restored here.";
// This text and the one above are each used twice, by the early check on the loaded row and
// through StartRefused for the locked one, so both refusals read the same.
constexpr std::string_view kAlreadyDeleted = "Repository is already deleted.";

// Asked only about active and archived, the two statuses update_repo_status accepts, so whatever
// is not archived reads as active.
std::string already_text(models::RepoStatus status) {
    return status == models::RepoStatus::Archived ? "Repository is already archived." : "Repository is already active.";
}

// The words of a status action for a status it may not start from: a deleted repository, and (archiving or
// unarchiving) the status it has already.
struct StartRefused {
    // A view of one of the constants above, whereas `unchanged` owns its text because already_text
    // builds a new string for each call.
    std::string_view deleted;
    std::string unchanged;
};

// A status action's outcome as its flash and redirect; a store failure as its page error.
PageResult status_answer(const Frame& frame, const ops::Result<models::Repo>& changed, const std::string& back, std::string_view notice,
                         const std::string& done, const StartRefused& words) {
    // `done` and `back` differ only for a deletion, which goes on to the list on success and back
    // to the repository when refused.
    if (changed) return flash_redirect(frame, std::string(kNotice), notice, done);
    const auto& e = changed.error();
    // The callers have already tested the loaded row, so this reason and the next one matter when
    // the status changed between that read and the operation's lock.
    if (e.reason() == ops::Reason::RepoDeleted) return flash_redirect(frame, std::string(kError), words.deleted, back);
    // Told as a notice, not as an error: the repository is already in the status that was asked
    // for.
    if (e.reason() == ops::Reason::RepoStatusUnchanged) return flash_redirect(frame, std::string(kNotice), words.unchanged, back);
    return std::unexpected(web_error_from_op(e));
}

// The word in `status` is not judged here but in update_repo_status, which can answer a wrong one
// with a redirect to the repository.
std::expected<forms::Fields, http::Rejection> status_fields(const http::Params& params) {
    return forms::pick_fields(params, {"status", "csrf_token"}, {});
}

// The repository form's fields, its box refused as the form reader refuses.
struct RepoFields {
    forms::Fields fields;
    bool require_private_pulls = false;
    std::string csrf_token;
};

// The pull policy and the box may be missing from a post; the other fields are required by name,
// and whether they may be blank is decided in update_repo.
std::expected<RepoFields, http::Response> repo_fields(const http::Params& params) {
    auto fields =
        forms::pick_fields(params, {"name", "description", "about", "slug", "visibility", "default_branch", "max_disk_bytes", "csrf_token"},
                           {"public_repo_pull_policy", "require_private_pulls"});
    if (!fields) return std::unexpected(fields.error().response());
    // Turned into a bool at this point, so a box value that form_flag refuses ends the request
    // before any repository is loaded.
    auto private_pulls = form_flag(*fields, "require_private_pulls");
    if (!private_pulls) return std::unexpected(std::move(private_pulls.error()));
    // Copied out first, because the return below moves `fields` away.
    std::string token = fields->at("csrf_token");
    return RepoFields{std::move(*fields), *private_pulls, std::move(token)};
}

}  // namespace

// Owners are gathered from the page's rows and fetched in at most two statements, one for users
// and one for teams, instead of one per row.
PageTask repos_page(http::Request& req) {
    auto query = profile::list_query(req, {"search", "status", "visibility", "order"});
    if (!query) co_return std::move(query.error());
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto notice = flash::take_flash(frame->session(), kNotice);
    auto error = flash::take_flash(frame->session(), kError);

    models::RepoListFilter filter;
    if (const auto& search = query->get("search")) {
        std::string text = forms::trimmed(*search);
        // A search that parses as a UUID asks for that one repository; any other text goes into
        // both the name and the slug filter. A search of blanks sets none of the three.
        if (auto uuid = base::uuid::parse(text)) filter.uuid = *uuid;
        else if (!text.empty()) filter.name = filter.slug = text;
    }
    filter.status = filter_word<models::RepoStatus>(query->get("status"));
    filter.visibility = filter_word<models::RepoVisibility>(query->get("visibility"));
    filter.order = repo_order(query->get("order"));
    const auto& paging = query->paging;
    const auto& db = frame->state->db;
    auto rows = co_await models::repo::list_all(db, filter, models::ListPage{paging.page(), paging.page_size()});
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));

    // The owners of the page's rows, the one beyond the page included, in one statement per kind.
    std::vector<models::UserId> creator_ids;
    std::vector<models::TeamId> team_ids;
    // A team's repository is listed under its team, so its creator is not looked up.
    for (const auto& r : *rows) {
        if (r.team_id) team_ids.push_back(*r.team_id);
        else creator_ids.push_back(r.created_by_id);
    }
    // Sorting brings equal ids together, which std::unique needs because it drops only
    // neighbouring duplicates: 7, 3, 7 is sorted to 3, 7, 7 and cut to 3, 7.
    auto distinct = [](auto& ids) {
        std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.value < b.value; });
        ids.erase(std::unique(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.value == b.value; }), ids.end());
    };
    distinct(creator_ids);
    distinct(team_ids);
    // Three lookups with three different keys: personal_owners by the user's numeric id,
    // team_slugs by the team's UUID, owner_usernames by the repository's UUID.
    boost::json::object personal_owners, team_slugs, owner_usernames;
    // Holds the names by user id for the pass over the rows further down, where each personal
    // repository picks out its owner's.
    std::map<std::int64_t, std::string> username_of;
    // A page of team repositories alone has no creators to ask for and skips the statement; the
    // same goes for teams below.
    if (!creator_ids.empty()) {
        auto users = co_await models::user::find_by_ids(db, creator_ids);
        if (!users) co_return std::unexpected(error::from_db_error(std::move(users.error())));
        for (const auto& u : *users) {
            // JSON object keys are text, so the numeric id is written in decimal.
            personal_owners[std::to_string(u.id.value)] = boost::json::object{
                {"id", u.id.value}, {"uuid", u.uuid.value.to_string()}, {"name", u.name}, {"username", u.username.value}};
            username_of[u.id.value] = u.username.value;
        }
    }
    if (!team_ids.empty()) {
        auto teams = co_await models::team::find_by_ids(db, team_ids);
        if (!teams) co_return std::unexpected(error::from_db_error(std::move(teams.error())));
        for (const auto& t : *teams) team_slugs[t.uuid.value.to_string()] = t.slug.value;
    }
    for (const auto& r : *rows) {
        if (r.team_id) continue;
        // A creator missing from the users found leaves no entry for the repository, rather than a
        // blank name.
        if (auto it = username_of.find(r.created_by_id.value); it != username_of.end()) owner_usernames[r.uuid.to_string()] = it->second;
    }

    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // Moves the rows away, so the loops above that read them have to run first.
    auto page = paging.fill(std::move(*rows));
    auto c = base_context(*frame, "Staff - Repos");
    c["page"] = page.to_json([](const models::Repo& r) { return boost::json::value(models::repo::serialize_repo(r)); });
    c["query"] = query->echo();
    c["personal_owners"] = std::move(personal_owners);
    c["team_slugs"] = std::move(team_slugs);
    c["personal_owner_usernames"] = std::move(owner_usernames);
    c["notice"] = text_or_null(notice);
    c["error"] = text_or_null(error);
    c["csrf_token"] = *token;
    co_return render(*frame, "staff/repos.html", std::move(c));
}

PageTask repo_page(http::Request& req) {
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    // Taken before anything is loaded: a message meant for this page is shown once or never.
    auto notice = flash::take_flash(frame->session(), kNotice);
    auto error = flash::take_flash(frame->session(), kError);
    auto repo = co_await load_repo(*frame, *uuid);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    // `*repo` is moved from here; from now on the row is reached as view->repo.
    auto view = co_await load_view(*frame, std::move(*repo));
    if (!view) co_return std::unexpected(std::move(view.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // The same rule update_repo asks before it looks at the fields, so the page offers editing
    // just when a save of this row would get past that check.
    const bool can_edit = ops::repo::staff_change_admitted(ops::repo::StaffChange::Settings, view->repo, {}).has_value();
    co_return render_repo(*frame, *view, form_of(view->repo), *token, can_edit, std::move(error), std::move(notice));
}

// Checks go from the whole to the detail: the repository's status, blank fields, text lengths, the
// enumerated words, the size, the branch name, and last the operation. A field that fails brings
// the form back at once with the typed text, so one error is shown at a time.
PageTask update_repo(http::Request& req) {
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto post = co_await form_post(req, repo_fields);
    if (!post) co_return std::move(post.error());
    // `fields`, `frame` and the token reference below all look into `post`, which has to stay in
    // place until the coroutine ends.
    const forms::Fields* fields = &post->form.fields;
    const Frame* frame = &post->frame;
    const bool require_private_pulls = post->form.require_private_pulls;
    const std::string& sent_token = post->form.csrf_token;
    auto repo = co_await load_repo(*frame, *uuid);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    // An archived or deleted repository takes no settings: refused before any field is looked at, so a form
    // that could never be saved is not shown again as if it could.
    if (auto admitted = ops::repo::staff_change_admitted(ops::repo::StaffChange::Settings, *repo, {}); !admitted)
        co_return std::unexpected(web_error_from_op(admitted.error()));
    auto view = co_await load_view(*frame, std::move(*repo));
    if (!view) co_return std::unexpected(std::move(view.error()));

    // Trimmed once at this point; the checks, the save and the form shown again all use these same
    // texts.
    RepoForm form{forms::trimmed(fields->at("name")),
                  forms::trimmed(fields->at("description")),
                  forms::trimmed(fields->at("about")),
                  forms::trimmed(fields->at("slug")),
                  forms::trimmed(fields->at("visibility")),
                  forms::trimmed(fields->at("default_branch")),
                  std::nullopt,
                  require_private_pulls,
                  forms::trimmed(fields->at("max_disk_bytes"))};
    // A blank policy is treated like a missing one, so it does not reach the word check below.
    if (auto policy = fields->get("public_repo_pull_policy")) {
        std::string text = forms::trimmed(*policy);
        if (!text.empty()) form.public_repo_pull_policy = std::move(text);
    }
    // Renders the typed form over the stored view with a new token. Nothing has been saved when it
    // is called, so the path and sizes on the page are still the stored ones.
    auto again = [&](std::string message, std::string_view field = {}, int status = 200) -> PageResult {
        auto token = forms::authenticity_token(req);
        if (!token) return std::unexpected(std::move(token.error()));
        const bool can_edit = ops::repo::staff_change_admitted(ops::repo::StaffChange::Settings, view->repo, {}).has_value();
        return render_repo(*frame, *view, form, *token, can_edit, std::move(message), std::nullopt, field, status);
    };

    // The description and the about text may be blank, and a missing policy falls back to the
    // stored one; the rest must have text.
    if (form.name.empty() || form.slug.empty() || form.visibility.empty() || form.default_branch.empty() || form.max_disk_bytes.empty() ||
        sent_token.empty()) {
        // The first blank field is marked; a missing token is no field's.
        std::string_view blank;
        // The order of this list decides which field is marked. With the slug and the size both
        // blank, `blank` becomes "slug" and the size is passed over, since `blank` is no longer
        // empty.
        for (const auto& [field, text] :
             {std::pair{"name", &form.name}, std::pair{"slug", &form.slug}, std::pair{"visibility", &form.visibility},
              std::pair{"default_branch", &form.default_branch}, std::pair{"max_disk_bytes", &form.max_disk_bytes}})
            if (blank.empty() && text->empty()) blank = field;
        co_return again("All fields are required.", blank);
    }
    if (auto refused = profile::repo_text_too_long(form.name, form.description, form.about))
        co_return again(std::move(refused->message), refused->field);
    const auto visibility = models::from_word<models::RepoVisibility>(form.visibility);
    if (!visibility) co_return again("Visibility must be public or private.", "visibility");
    // Starts from the stored policy and is replaced only by one that was sent and could be read.
    auto policy = view->repo.public_repo_pull_policy;
    if (form.public_repo_pull_policy) {
        auto read = models::from_word<models::PublicRepoPullPolicy>(*form.public_repo_pull_policy);
        if (!read) co_return again("Pull policy must be any, team, or owner.", "public_repo_pull_policy");
        policy = *read;
    }
    // Tests the policy that would be saved, not just one that was sent, so a stored `team` policy
    // kept by a blank field is refused as well when the repository has no team.
    if (policy == models::PublicRepoPullPolicy::Team && !view->team)
        co_return again("The `team` public pull policy is only available for team repos.", "public_repo_pull_policy");
    auto size = parse_byte_size(form.max_disk_bytes);
    if (!size) co_return again(size.error(), "max_disk_bytes");
    // The one refusal among these checks that passes its own HTTP status; the others show the form
    // again with 200.
    if (!git::utils::validate_branch_name(form.default_branch))
        co_return again(std::string(profile::kDefaultBranchInvalid), "default_branch", profile::kDefaultBranchInvalidStatus);

    // All the settings on the form are set, whether they changed or not. The status is left out,
    // as it has its own actions.
    models::RepoChanges changes;
    changes.name = form.name;
    changes.description = form.description;
    changes.about = form.about;
    changes.slug = form.slug;
    changes.visibility = *visibility;
    changes.default_branch = form.default_branch;
    changes.public_repo_pull_policy = policy;
    changes.require_private_pulls = require_private_pulls;
    changes.max_disk_bytes = *size;
    // Archived and deleted repositories are refused by the operation, on the row it locks: a status changed
    // since the page was read counts.
    auto saved = co_await ops::repo::update_by_uuid(*frame->state, frame->user, *uuid, changes, ops::repo::StaffChange::Settings);
    if (!saved) {
        // No lookup for a taken slug is made beforehand; the constraint reported by the save
        // decides, which also covers two saves racing for the same slug.
        const auto c = saved.error().constraint();
        if (c == ops::Constraint::TeamRepoSlugTaken || c == ops::Constraint::UserRepoSlugTaken)
            co_return again(view->team ? "That slug is already in use for this team." : "That slug is already in use for this user.",
                            "slug");
        // A reserved slug is answered with the conflict error page, unlike a taken one, which
        // brings the form back.
        if (c == ops::Constraint::RepoSlugReserved)
            co_return std::unexpected(web_refusal(WebError::Kind::Conflict, ops::Reason::RepoSlugReserved));
        // The operation's own text says which part of the slug rule was broken, so it is shown as
        // it is beside the field.
        if (saved.error().reason() == ops::Reason::SlugRule) co_return again(saved.error().message(), "slug");
        // HEAD that could not follow the save keeps its own code on the error page.
        if (saved.error().is(ops::OpError::Kind::Internal))
            co_return std::unexpected(WebError(WebError::Kind::Internal, saved.error().code()));
        co_return std::unexpected(web_error_from_op(saved.error()));
    }
    co_return flash_redirect(*frame, std::string(kNotice), "Repo updated.", repo_path(*uuid));
}

// The loaded row answers the plain cases without a write. The operation tests the status again on
// the locked row, and status_answer puts its refusals in the same words.
PageTask update_repo_status(http::Request& req) {
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto post = co_await form_post(req, status_fields);
    if (!post) co_return std::move(post.error());
    const forms::Fields* fields = &post->form;
    const Frame* frame = &post->frame;
    auto repo = co_await load_repo(*frame, *uuid);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    const std::string back = repo_path(*uuid);
    if (repo->status == models::RepoStatus::Deleted) co_return flash_redirect(*frame, std::string(kError), kCannotRestore, back);
    const std::string typed = forms::trimmed(fields->at("status"));
    std::optional<models::RepoStatus> wanted;
    // Only these two words are accepted. "deleted" falls through to the refusal below, so a
    // repository cannot be deleted by posting a status here.
    if (typed == "active") wanted = models::RepoStatus::Active;
    else if (typed == "archived") wanted = models::RepoStatus::Archived;
    if (!wanted) co_return flash_redirect(*frame, std::string(kError), "Status must be active or archived.", back);
    // Ends before the operation is called, so asking for the present status writes nothing.
    if (*wanted == repo->status) co_return flash_redirect(*frame, std::string(kNotice), already_text(*wanted), back);

    models::RepoChanges changes;
    changes.status = *wanted;
    const models::RepoStatus target = *wanted;
    auto changed = co_await ops::repo::update_by_uuid(*frame->state, frame->user, *uuid, changes, ops::repo::StaffChange::Status);
    const std::string_view done = target == models::RepoStatus::Archived ? "Repository archived." : "Repository unarchived.";
    // `back` is given twice because success and refusal both return to the repository's own page.
    co_return status_answer(*frame, changed, back, done, back, {kCannotRestore, already_text(target)});
}

// Sets the status to deleted and touches no other field, so the repository keeps its row and can
// still be opened by its UUID.
PageTask delete_repo(http::Request& req) {
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto post = co_await form_post(req, token_form);
    if (!post) co_return std::move(post.error());
    const Frame* frame = &post->frame;
    auto repo = co_await load_repo(*frame, *uuid);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    const std::string back = repo_path(*uuid);
    // A second press of the button normally ends here; if two deletions overlap, the operation's
    // refusal gives the same text.
    if (repo->status == models::RepoStatus::Deleted) co_return flash_redirect(*frame, std::string(kError), kAlreadyDeleted, back);

    models::RepoChanges changes;
    changes.status = models::RepoStatus::Deleted;
    auto changed = co_await ops::repo::update_by_uuid(*frame->state, frame->user, *uuid, changes, ops::repo::StaffChange::Delete);
    // The `status=deleted` in the target is read by filter_word in repos_page, so the list opens
    // on deleted repositories and shows the notice set here.
    co_return status_answer(*frame, changed, back, "Repository deleted.", "/staff/repos?status=deleted", {kAlreadyDeleted, {}});
}

}  // namespace web::staff::repos
