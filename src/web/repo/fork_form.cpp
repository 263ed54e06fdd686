// The fork form of a repository and its submit. The form offers the viewer's account and active teams that do
// not hold the repository or a live fork of it yet (advice only); the submit decides again through the
// shared fork checks every face makes, stores the fork through the shared fork creation and sends the browser
// to the fork's progress page. A refusal the person can correct shows the form again with one message.
#include <algorithm>
#include <set>

#include "base/uuid.hpp"
#include "core/validation.hpp"
#include "db/repo_fork.hpp"
#include "face/state.hpp"
#include "ops/fork.hpp"
#include "web/form_once.hpp"
#include "ops/repo.hpp"
#include "tmpl/value.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/repo/form_post.hpp"
#include "web/repo/routes.hpp"
#include "web/repo/threads.hpp"

namespace web::repo {

namespace {

constexpr std::uint32_t kChoicesShown = 100;

// Which destination the form shows as chosen.
struct ForkSelection {
    enum class Kind { None, Personal, Team };
    Kind kind = Kind::None;
    models::TeamId team{};
};

struct ForkTeamOption {
    models::TeamWithRole team;
    bool disabled = false;
    bool selected = false;
};

struct ForkDestinations {
    std::vector<ForkTeamOption> teams;  // usable first, then disabled
    bool personal_fork_disabled = false;
    bool personal_selected = false;
    bool fork_disabled = false;
};

struct ForkFormView {
    std::string name, slug, owner, visibility, next, csrf_token;
    std::string form_once;  // the one-time value (web/form_once.hpp)
};

struct ForkForm {
    std::string name, slug, owner;
    std::optional<models::RepoVisibility> visibility;
    std::optional<std::string> next;
    std::string csrf_token;
    std::string form_once;
};

std::expected<ForkForm, http::Rejection> fork_form(const http::Params& params) {
    auto f = forms::pick_fields(params, {"name", "slug", "owner", "csrf_token"}, {"visibility", "next", form_once::kField});
    if (!f) return std::unexpected(std::move(f.error()));
    ForkForm out{f->at("name"),  f->at("slug"),       f->at("owner"),           std::nullopt,
                 f->get("next"), f->at("csrf_token"), form_once::posted(params)};
    if (auto v = f->get("visibility")) {
        auto word = models::from_word<models::RepoVisibility>(*v);
        if (!word) return std::unexpected(params.reject("visibility: unknown variant `" + *v + "`, expected `public` or `private`"));
        out.visibility = *word;
    }
    return out;
}

struct ForkDestination {
    std::string kind;
    pg::Uuid uuid;
};

// "user:<uuid>" or "team:<uuid>"; the kind is judged by the caller.
std::expected<ForkDestination, std::string> parse_fork_destination(std::string_view owner) {
    auto colon = owner.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == owner.size()) return std::unexpected("Select a fork destination.");
    auto uuid = base::uuid::parse(owner.substr(colon + 1));
    if (!uuid) return std::unexpected("Select a valid fork destination.");
    return ForkDestination{std::string(owner.substr(0, colon)), *uuid};
}

// The viewer's active teams (at most 100) and the repository's live forks (at most 100) decide what is
// offered; a failed fork holds no destination.
WebTask<ForkDestinations> load_fork_destinations(const core::state::AppState& state, const models::User& viewer, const RepoContext& context,
                                                 const ForkSelection& selection) {
    models::TeamForUserFilter filter;
    filter.is_active = true;
    const models::ListPage page{1, kChoicesShown};
    auto teams = co_await models::team::list_for_user(state.db, viewer.id, filter, page);
    if (!teams) co_return std::unexpected(error::from_db_error(std::move(teams.error())));
    if (teams->size() > kChoicesShown) teams->resize(kChoicesShown);
    auto forks = co_await models::repo_fork::list_for_upstream(state.db, context.repo.id, page);
    if (!forks) co_return std::unexpected(error::from_db_error(std::move(forks.error())));
    if (forks->size() > kChoicesShown) forks->resize(kChoicesShown);
    std::set<std::int64_t> owning_users, owning_teams;
    for (const auto& f : *forks) {
        if (f.status == models::RepoForkStatus::Failed) continue;
        if (f.owner_user_id) owning_users.insert(f.owner_user_id->value);
        if (f.owner_team_id) owning_teams.insert(f.owner_team_id->value);
    }
    ForkDestinations out;
    const auto& repo = context.repo;
    out.personal_fork_disabled = ops::fork::onto_upstream(repo, viewer, std::nullopt) || owning_users.contains(viewer.id.value);
    std::vector<ForkTeamOption> usable, disabled;
    for (auto& t : *teams) {
        const bool off = owning_teams.contains(t.id.value) || ops::fork::onto_upstream(repo, viewer, t.id);
        const bool chosen = selection.kind == ForkSelection::Kind::Team && selection.team == t.id;
        (off ? disabled : usable).push_back(ForkTeamOption{std::move(t), off, chosen});
    }
    out.teams = std::move(usable);
    for (auto& d : disabled) out.teams.push_back(std::move(d));
    out.personal_selected = selection.kind != ForkSelection::Kind::Team && !out.personal_fork_disabled;
    if (selection.kind == ForkSelection::Kind::None && !out.personal_selected)
        for (auto& o : out.teams)
            if (!o.disabled) {
                o.selected = true;
                break;
            }
    const bool any_team = std::any_of(out.teams.begin(), out.teams.end(), [](const auto& o) { return !o.disabled; });
    out.fork_disabled = out.personal_fork_disabled && !any_team;
    co_return std::move(out);
}

// The refusals of the fork checks and creation that the person can correct on the form, in the form's words;
// nothing for the others, which answer as every operation's refusal does.
// The field of the form a refusal of the fork operation is about ("" for none).
std::string_view fork_refusal_field(const ops::OpError& e) {
    using ops::Reason;
    switch (e.reason()) {
        case Reason::TeamInactive:
        case Reason::ForkOntoUpstream:
        case Reason::ForkExists: return "owner";
        case Reason::ForkSlugInUse:
        case Reason::SlugRule: return "slug";
        default: return "";
    }
}

std::optional<std::string> fork_refusal_text(const ops::OpError& e) {
    using ops::Reason;
    switch (e.reason()) {
        case Reason::TeamInactive: return "Select a valid fork destination.";
        case Reason::ForkOntoUpstream: return "Select a different destination.";
        case Reason::ForkExists: return "That destination already has a fork.";
        case Reason::ForkSlugInUse: return "That slug is already in use.";
        case Reason::SlugRule: return e.message();
        default: break;
    }
    if (ops::is_validation(e.reason())) return e.message();
    return std::nullopt;
}

// `error` is said over the form and beside the field `error_field` names ("owner", "name" or "slug").
PageResult render_fork_form(const core::state::AppState& state, const RepoContext& context, const ForkDestinations& d,
                            const ForkFormView& form, const std::optional<std::string>& error, std::string_view error_field = "") {
    boost::json::object c;
    threads::frame_keys(c, context, "", form.csrf_token);
    c["title"] = "Fork " + owner_display_name(context.owner) + " / " + context.repo.name;
    boost::json::array teams;
    for (const auto& o : d.teams)
        teams.push_back(boost::json::object{
            {"team", models::team::serialize_team_with_role(o.team)}, {"disabled", o.disabled}, {"selected", o.selected}});
    c["teams"] = std::move(teams);
    c["personal_fork_disabled"] = d.personal_fork_disabled;
    c["personal_selected"] = d.personal_selected;
    c["fork_disabled"] = d.fork_disabled;
    c["form"] = boost::json::object{{"name", form.name},          {"slug", form.slug},
                                    {"owner", form.owner},        {"visibility", form.visibility},
                                    {"next", form.next},          {"csrf_token", form.csrf_token},
                                    {"form_once", form.form_once}};
    c["notice"] = nullptr;
    if (error) c["error"] = *error;
    else c["error"] = nullptr;
    c["error_field"] = error_field;
    return render_page(state.templates, "repo/fork.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

// A refused submit: the form again with what it may offer now. Only a refusal reads the destinations, so a fork
// that is made never lists the teams of its maker (a user in many teams would pay for all of them).
PageTask show_form_again(const core::state::AppState& state, const models::User& user, const RepoContext& context,
                         const ForkSelection& selection, const ForkFormView& view, const std::string& refusal, std::string_view field) {
    auto destinations = co_await load_fork_destinations(state, user, context, selection);
    if (!destinations) co_return std::unexpected(std::move(destinations.error()));
    co_return render_fork_form(state, context, *destinations, view, refusal, field);
}

PageTask fork_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto start = page_start(req);
    if (!start) co_return std::unexpected(std::move(start.error()));
    auto user = co_await session::require_user_or_redirect(state, start->ctx, start->target);
    if (!user) co_return std::unexpected(std::move(user.error()));
    auto context = co_await find_repo_by_owner_slug(state, start->ctx, start->locator, start->slug, start->target);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    const ForkSelection none;
    auto destinations = co_await load_fork_destinations(state, *user, *context, none);
    if (!destinations) co_return std::unexpected(std::move(destinations.error()));
    const ForkFormView form{context->repo.name,
                            context->repo.slug,
                            "",
                            std::string(models::word(context->repo.visibility)),
                            start->target.value_or(context->repo_path + "/fork"),
                            *token,
                            form_once::fresh()};
    co_return render_fork_form(state, *context, *destinations, form, std::nullopt);
}

PageTask fork_create(http::Request& req) {
    const auto& state = core::state::from(req);
    auto post = co_await guarded_form_post<ForkForm>(req, fork_form);
    if (!post) co_return std::move(post.error());
    const ForkForm& submitted = post->form;
    const RepoContext& context = post->guard.context;
    const models::User& user = post->guard.user;
    const models::Repo& upstream = context.repo;
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    const models::RepoVisibility visibility = submitted.visibility.value_or(upstream.visibility);
    const ForkFormView view{forms::trimmed(submitted.name),
                            forms::trimmed(submitted.slug),
                            forms::trimmed(submitted.owner),
                            std::string(models::word(visibility)),
                            post->guard.target.value_or(context.repo_path + "/fork"),
                            *token,
                            submitted.form_once};
    // The same form sent again lands on the fork it made.
    if (auto landed = co_await form_once::sent_before(req, user, view.form_once)) co_return std::move(*landed);

    ForkSelection selection;
    std::optional<models::Team> team;
    std::optional<std::string> refusal;
    std::string_view field = "owner";
    if (view.name.empty() || view.slug.empty() || view.owner.empty()) {
        refusal = "Name, slug, and destination are required.";
        field = view.owner.empty() ? "owner" : view.name.empty() ? "name" : "slug";
    } else if (auto parsed = parse_fork_destination(view.owner); !parsed) {
        refusal = parsed.error();
    } else if (parsed->kind == "user") {
        if (parsed->uuid == user.uuid.value) selection.kind = ForkSelection::Kind::Personal;
        else refusal = "Select a valid fork destination.";
    } else if (parsed->kind == "team") {
        const models::TeamUuid team_uuid{parsed->uuid};
        auto found = co_await models::team::find_by_uuid(state.db, team_uuid);
        if (!found) {
            if (found.error().is(models::DbError::Kind::NotFound))
                co_return std::unexpected(
                    WebError(WebError::Kind::NotFound, "team with uuid '" + parsed->uuid.to_string() + "' not found"));
            co_return std::unexpected(error::from_db_error(std::move(found.error())));
        }
        team = std::move(*found);
        selection.kind = ForkSelection::Kind::Team;
        selection.team = team->id;
    } else {
        refusal = "Select a valid fork destination.";
    }
    // The slug is the fork's to judge as it stores it, after every check of the destination.
    if (!refusal) {
        refusal = core::validation::too_long("Name", view.name, core::validation::text_limit::kName);
        field = "name";
    }
    if (refusal) co_return co_await show_form_again(state, user, context, selection, view, *refusal, field);

    {
        // The checks read on one held connection, back in the pool before the fork's own transaction.
        auto held = co_await state.db->session();
        if (!held) co_return std::unexpected(WebError(WebError::Kind::Internal, "db_error"));
        pg::Executor db(*held);
        auto allowed = co_await ops::fork::check_fork_request(db, user, upstream, team);
        if (!allowed) {
            refusal = fork_refusal_text(allowed.error());
            field = fork_refusal_field(allowed.error());
            if (!refusal) co_return std::unexpected(web_error_from_op(allowed.error()));
        }
    }
    if (refusal) co_return co_await show_form_again(state, user, context, selection, view, *refusal, field);

    const auto note = web::form_once::note<models::RepoFork>(
        req, view.form_once, [](const models::RepoFork& made) { return "/forks/" + made.uuid.to_string(); });
    auto fork = co_await ops::fork::create_fork(state, upstream, user, view.name, team, view.slug, visibility, note);
    if (!fork) {
        if (auto landed = co_await form_once::sent_before(req, user, view.form_once)) co_return std::move(*landed);
        // The form reader takes only the two words, so this is the store's own check refusing: the page's code
        // for it, not the other faces'.
        if (fork.error().reason() == ops::Reason::VisibilityInvalid)
            co_return std::unexpected(WebError(WebError::Kind::BadRequest, "fork_visibility"));
        if (auto text = fork_refusal_text(fork.error()))
            co_return co_await show_form_again(state, user, context, selection, view, *text, fork_refusal_field(fork.error()));
        co_return std::unexpected(web_error_from_op(fork.error()));
    }
    co_return http::Response::redirect("/forks/" + fork->uuid.to_string());
}

}  // namespace

void add_fork_routes(http::Router& r, const std::string& owner) {
    r.get(owner + "/{repo_slug}/fork", page(fork_page));
    r.post(owner + "/{repo_slug}/fork", page(fork_create));
}

}  // namespace web::repo
