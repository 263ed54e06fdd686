/*
 * Lists the repositories of one team for staff, shows the form for a new one and creates it from
 * the posted form. The handlers find the team by the uuid in the path, and a failing step ends the
 * request with its own answer before later steps run. On a refusal the user can correct, the
 * create handler shows the form again through the renderer that the empty form uses. A one-time
 * form value ties a repeated send to the repository the first send made, so it is looked up before
 * validation and again after a failed create.
 */
#include <boost/json/object.hpp>

#include <optional>
#include <string>

#include "base/uuid.hpp"
#include "core/validation.hpp"
#include "db/repo_list.hpp"
#include "db/team.hpp"
#include "face/state.hpp"
#include "git/utils/repo_init.hpp"
#include "http/extract.hpp"
#include "ops/repo.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/profile/access.hpp"
#include "web/profile/frame.hpp"
#include "web/profile/repo_form.hpp"
#include "web/staff/form_post.hpp"
#include "web/staff/frame.hpp"
#include "web/staff/teams.hpp"

namespace asio = boost::asio;

namespace web::staff::teams {

namespace {

// The trimmed text when it is exactly one of the enumeration's words; other texts filter nothing.
template <class E>
std::optional<E> filter_word(const std::optional<std::string>& typed) {
    if (!typed) return std::nullopt;
    return models::from_word<E>(forms::trimmed(*typed));
}

// Turns the query texts into a database filter. Texts that cannot be understood are dropped rather
// than refused, so a mistyped status or visibility gives a wider list and not an error page.
models::RepoListFilter team_repo_filter(const profile::ListQuery& q) {
    models::RepoListFilter f;
    if (const auto& search = q.get("search")) {
        std::string text = forms::trimmed(*search);
        // A search that parses as a UUID looks for that uuid alone. Other text goes into both name
        // and slug: "  Core " is trimmed to "Core" and stored in each. A search of blanks sets
        // none of the three.
        if (auto uuid = base::uuid::parse(text)) f.uuid = *uuid;
        else if (!text.empty()) f.name = f.slug = std::move(text);
    }
    f.status = filter_word<models::RepoStatus>(q.get("status"));
    f.visibility = filter_word<models::RepoVisibility>(q.get("visibility"));
    const auto& order = q.get("order");
    // An absent order means newest first, the same as "-created_at". A word that matches neither
    // branch leaves f.order as the filter type initialises it.
    if (!order || *order == "-created_at") f.order = models::ListOrder{"created_at", models::SortDirection::Desc};
    else if (*order == "created_at") f.order = models::ListOrder{"created_at", models::SortDirection::Asc};
    return f;
}

// `error_field` names the field the error is about, which the form marks (none: the form as a whole).
PageResult render_team_repo_new(const Frame& frame, const models::Team& team, profile::RepoSettingsForm form, const std::string& token,
                                std::optional<std::string> error, std::string_view error_field = {}, int status = 200) {
    // The form is taken by value so that its token can be replaced here without touching the
    // caller's copy, which still holds what was posted.
    form.csrf_token = token;
    auto c = base_context(frame, "Staff - Create Repo");
    c["team"] = models::team::serialize_team(team);
    c["form"] = profile::repo_form_value(form);
    c["error"] = text_or_null(error);
    // The template gets null, not an empty string, when the error belongs to no single field.
    c["error_field"] = error_field.empty() ? boost::json::value(nullptr) : boost::json::value(boost::json::string(error_field));
    c["csrf_token"] = token;  // the navigation's sign-out form
    return render(frame, "staff/team_repo_new.html", std::move(c), status);
}

}  // namespace

PageTask team_repos_page(http::Request& req) {
    // The errors of uuid_param and list_query are returned as they stand, while a WebError has to
    // be wrapped in std::unexpected to reach the error side of PageResult.
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto query = profile::list_query(req, {"search", "status", "visibility", "order"});
    if (!query) co_return std::move(query.error());
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto team = co_await profile::load_team_by_uuid(*frame->state, *uuid);
    if (!team) co_return std::unexpected(std::move(team.error()));
    const auto& paging = query->paging;
    const auto filter = team_repo_filter(*query);
    // The same paging object gives the window for the query and later wraps the rows, so the page
    // numbers shown match the rows that were read.
    const models::ListPage window{paging.page(), paging.page_size()};
    auto rows = co_await models::repo::list_for_team(frame->state->db, team->id, filter, window);
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));

    // The rows are moved out here, so nothing below may read them again; page holds them from now
    // on.
    auto page = paging.fill(std::move(*rows));
    auto c = base_context(*frame, "Staff - Team Repos");
    c["team"] = models::team::serialize_team(*team);
    c["repos_page"] = page.to_json([](const models::Repo& r) { return boost::json::value(models::repo::serialize_repo(r)); });
    c["query"] = query->echo();
    c["csrf_token"] = *token;  // the navigation's sign-out form
    co_return render(*frame, "staff/team_repos.html", std::move(c));
}

PageTask team_repo_new_page(http::Request& req) {
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto team = co_await profile::load_team_by_uuid(*frame->state, *uuid);
    if (!team) co_return std::unexpected(std::move(team.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    co_return render_team_repo_new(*frame, *team, profile::new_repo_form(*token), *token, std::nullopt);
}

// Checks run from the request to the database: path, form, team, repeated send, field rules, then
// the create operation. The first refusal ends the chain, so the user sees one message at a time.
PageTask team_repo_create(http::Request& req) {
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto post = co_await form_post(req, profile::repo_settings_form);
    if (!post) co_return std::move(post.error());
    // The form is moved out of post, but the frame stays inside it and is reached by pointer, so
    // post has to live until the handler ends.
    profile::RepoSettingsForm form = std::move(post->form);
    const Frame* frame = &post->frame;
    auto team = co_await profile::load_team_by_uuid(*frame->state, *uuid);
    if (!team) co_return std::unexpected(std::move(team.error()));
    // The same form sent again lands on the repository it made.
    if (auto landed = co_await form_once::sent_before(req, frame->user, form.form_once)) co_return std::move(*landed);
    profile::trim_repo_form(form);
    // Shows the form again with the trimmed values and a token taken at that moment. It captures
    // by reference, and the renderer copies the form, so form is still intact for the caller.
    auto again = [&](std::string message, std::string_view field = {}, int status = 200) -> PageResult {
        auto token = forms::authenticity_token(req);
        if (!token) return std::unexpected(std::move(token.error()));
        return render_team_repo_new(*frame, *team, form, *token, std::move(message), field, status);
    };
    if (!profile::repo_form_complete(form))
        co_return again("Name, slug, visibility, and default branch are required.", profile::first_blank_field(form));
    if (auto refused = profile::repo_text_too_long(form.name, form.description, form.about))
        co_return again(std::move(refused->message), refused->field);
    // From here the visibility and pull policy exist as parsed values, which new_repo_of needs
    // beside the form's texts.
    const auto visibility = profile::parse_visibility(form.visibility);
    if (!visibility) co_return again("Visibility must be public or private.", "visibility");
    auto policy = profile::parse_pull_policy(form.public_repo_pull_policy);
    if (!policy) co_return again(policy.error(), "public_repo_pull_policy");
    if (!git::utils::validate_branch_name(form.default_branch))
        co_return again(std::string(profile::kDefaultBranchInvalid), "default_branch", profile::kDefaultBranchInvalidStatus);

    models::NewRepo values = profile::new_repo_of(form, *visibility, *policy);
    // The staff user who posts is the creator; the team of the path owns it, whether or not they belong to it.
    const ops::repo::Owner owner{ops::repo::Owner::Team{team->slug.value}};
    // The note turns the finished repository into the path a repeated send is led to. It is a
    // callback because the uuid in that path is known only once the repository is made.
    const auto note =
        web::form_once::note<models::Repo>(req, form.form_once, [](const models::Repo& made) { return repo_path(made.uuid); });
    auto created = co_await ops::repo::create(*frame->state, frame->user, owner, std::move(values), note);
    if (!created) {
        // A second send may have passed the first lookup while the other was still creating. Its
        // create then fails, for instance on the slug, so the lookup comes before the error is
        // read and leads to the repository already made.
        if (auto landed = co_await form_once::sent_before(req, frame->user, form.form_once)) co_return std::move(*landed);
        const auto& e = created.error();
        // Three slug refusals return to the form with the slug field marked. The reserved slug
        // answers 409; the slug rule and the taken slug keep the default 200.
        if (e.reason() == ops::Reason::SlugRule) co_return again(std::string(core::validation::kRepoSlugRule), "slug");
        if (e.constraint() == ops::Constraint::RepoSlugReserved)
            co_return again(std::string(ops::reason_code(ops::Reason::RepoSlugReserved)), "slug", 409);
        if (e.constraint() == ops::Constraint::TeamRepoSlugTaken) co_return again("That slug is already in use.", "slug");
        // An internal failure keeps its own code in the WebError; the remaining kinds are mapped
        // by web_error_from_op.
        if (e.is(ops::OpError::Kind::Internal)) co_return std::unexpected(WebError(WebError::Kind::Internal, e.code()));
        co_return std::unexpected(web_error_from_op(e));
    }
    co_return flash_redirect(*frame, "staff_repo_notice", "Repo created.", repo_path(created->uuid));
}

}  // namespace web::staff::teams
