/*
 * Serves the two repository lists and the creation pages of the profile area, in a personal and a
 * team form that share their helpers. A list request parses its query, loads the frame, for a team
 * checks membership, turns the query into a filter, fetches one window of rows and finishes in
 * render_list. A creation POST verifies its token and then hands the form to create_from_form,
 * which yields either the new repository or the complete answer to send. Surface carries the
 * personal or team difference through that path. Errors travel as std::expected values.
 */
#include "web/profile/repos.hpp"

#include <boost/json/object.hpp>

#include <functional>
#include <tuple>

#include "base/uuid.hpp"
#include "core/validation.hpp"
#include "db/repo_list.hpp"
#include "db/team_member.hpp"
#include "git/utils/repo_init.hpp"
#include "ops/repo.hpp"
#include "ops/timers/operations.hpp"
#include "web/flash.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/profile/access.hpp"
#include "web/profile/frame.hpp"
#include "web/profile/repo_form.hpp"

namespace asio = boost::asio;

namespace web::profile {

namespace {

// Session key of the notice: team_repo_create leaves its message under it and take_messages reads
// it. Writer and reader must use the same key, or the message does not show.
constexpr std::string_view kNotice = "profile_repo_notice";
constexpr std::string_view kError = "profile_repo_error";

using models::SortDirection;

// The team list knows the short spellings and reads an empty order as the default; the personal list does
// not. Anything outside the table drops the order (the statement's own order: oldest first).
std::optional<models::ListOrder> list_order(const std::optional<std::string>& order, bool team) {
    // With order=-created a team's list is newest first, while the personal list falls through to
    // std::nullopt and so to oldest first. An absent order means newest first on both sides.
    const models::ListOrder newest{"created_at", SortDirection::Desc}, oldest{"created_at", SortDirection::Asc};
    if (!order) return newest;
    if (*order == "created_at") return oldest;
    if (*order == "-created_at") return newest;
    if (team) {
        if (order->empty() || *order == "-created") return newest;
        if (*order == "created") return oldest;
    }
    return std::nullopt;
}

// An absent parameter and a word that parse_visibility does not accept both end as no filter, so a
// mistyped visibility widens the list instead of failing the request.
std::optional<models::RepoVisibility> visibility_filter(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    return parse_visibility(forms::trimmed(*v));
}

// Text made of blanks counts as no search, so the filter is not asked for an empty name. " api "
// searches for "api".
std::optional<std::string> search_text(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    std::string t = forms::trimmed(*s);
    if (t.empty()) return std::nullopt;
    return t;
}

struct Messages {
    std::optional<std::string> notice, error;
};
// The list pages call this once, before their list query, and pass the result on; render_list does
// not go to the session for messages itself.
Messages take_messages(const Frame& frame) {
    Messages m;
    m.error = flash::take_flash(frame.session(), std::string(kError));
    m.notice = flash::take_flash(frame.session(), std::string(kNotice));
    return m;
}

// The keys both lists end with: the query as received, the messages taken, the navigation's form token.
PageResult render_list(const Frame& frame, http::Request& req, std::string_view tmpl, boost::json::object c, const ListQuery& query,
                       const Messages& messages) {
    auto token = forms::authenticity_token(req);
    if (!token) return std::unexpected(std::move(token.error()));
    c["query"] = query.echo();
    c["can_create_repo"] = true;  // anyone for personal repositories; members and staff reach a team's list
    c["notice"] = optional_text(messages.notice);
    c["error"] = optional_text(messages.error);
    c["csrf_token"] = *token;
    return render(frame, tmpl, std::move(c));
}

// --- creation -------------------------------------------------------------------------------------------

struct Surface {
    // Not owned: it points at the Team held by the calling handler, which must outlive the
    // Surface. Whether it is null picks the wording, the template and the owner of the new
    // repository.
    const models::Team* team = nullptr;  // none: personal
    bool team_owner = false;             // the user owns `team`
    std::string_view required() const {
        return team ? "Name, slug, visibility, and default branch are required."
                    : "Repo name, slug, visibility, and default branch are required.";
    }
    std::string_view visibility() const {
        return team ? "Visibility must be public or private." : "Repo visibility must be public or private.";
    }
};

// `field` names the form field the error is about, which the page marks (none: the form as a whole).
PageResult render_new(const Frame& frame, const Surface& s, const RepoSettingsForm& form, std::optional<std::string> error,
                      std::string_view field = {}, int status = 200) {
    auto c = base_context(frame, "Create repo");
    // On the personal page the `team` key is absent rather than null; that page has its own
    // template.
    if (s.team) c["team"] = models::team::serialize_team(*s.team);
    c["team_owner"] = s.team_owner;
    c["form"] = repo_form_value(form);
    c["error"] = optional_text(error);
    // An empty `field` becomes JSON null, not an empty string. A named one is copied into the
    // value, so the view need not outlive this call.
    c["error_field"] = field.empty() ? boost::json::value(nullptr) : boost::json::value(boost::json::string(field));
    c["notice"] = nullptr;
    c["csrf_token"] = form.csrf_token;
    return render(frame, s.team ? "profile/repo_new.html" : "profile/personal_repo_new.html", std::move(c), status);
}

// The checks of a posted form whose token was verified, then the operation; the new repository or the answer.
// `place` names the page a send lands on, from the repository it made: a form sent again lands there too.
asio::awaitable<std::expected<models::Repo, PageResult>> create_from_form(http::Request& req, const Frame& frame, const Surface& s,
                                                                          RepoSettingsForm form,
                                                                          const std::function<std::string(const models::Repo&)>& place) {
    using Out = std::expected<models::Repo, PageResult>;
    // Comes before the field checks: a form that already made its repository would otherwise fail
    // on its own slug being taken.
    if (auto landed = co_await form_once::sent_before(req, frame.user, form.form_once)) co_return Out(std::unexpect, std::move(*landed));
    trim_repo_form(form);
    // Judged after the trim, so a field of blanks counts as missing.
    const bool complete = repo_form_complete(form);
    auto token = forms::authenticity_token(req);
    if (!token) co_return Out(std::unexpect, std::unexpected(std::move(token.error())));
    // render_new takes the page's token from the form, so the posted one has to be replaced before
    // `again` can run.
    form.csrf_token = std::move(*token);
    // Holds `form` by reference and may run as late as the error cases at the end, so the form
    // must not be moved from below. The person gets the trimmed values back, with status 200
    // unless the case names another.
    auto again = [&](std::string_view message, std::string_view field, int status = 200) {
        return Out(std::unexpect, render_new(frame, s, form, std::string(message), field, status));
    };
    // The checks stop at the first failure: a form with a blank name and a bad branch name reports
    // only the blank field.
    if (!complete) co_return again(s.required(), first_blank_field(form));
    if (auto refused = repo_text_too_long(form.name, form.description, form.about)) co_return again(refused->message, refused->field);
    auto visibility = parse_visibility(form.visibility);
    if (!visibility) co_return again(s.visibility(), "visibility");
    auto policy = parse_pull_policy(form.public_repo_pull_policy);
    if (!policy) co_return again(policy.error(), "public_repo_pull_policy");
    // The word itself parses on both sides; it is the lack of a team that makes it a refusal here.
    if (!s.team && *policy == models::PublicRepoPullPolicy::Team)
        co_return again("The `team` public pull policy is only available for team repos.", "public_repo_pull_policy");
    if (!git::utils::validate_branch_name(form.default_branch))
        co_return again(kDefaultBranchInvalid, "default_branch", kDefaultBranchInvalidStatus);

    models::NewRepo values = new_repo_of(form, *visibility, *policy);
    // The operation is told the owner by team slug or username, although the page's address
    // carries the team's uuid.
    const ops::repo::Owner owner = s.team ? ops::repo::Owner{ops::repo::Owner::Team{s.team->slug.value}}
                                          : ops::repo::Owner{ops::repo::Owner::User{frame.user.username.value}};
    // Goes into the operation along with the values and ties this send to the repository it makes,
    // under the same form_once that sent_before looks up.
    const auto note = web::form_once::note<models::Repo>(req, form.form_once, place);
    auto created = co_await ops::repo::create(*frame.state, frame.user, owner, std::move(values), note);
    if (created) co_return std::move(*created);
    // Two sends of one form can both pass the first lookup. The later one then fails, typically on
    // the slug, and this second lookup takes it to the repository its twin made. It must stay
    // ahead of the error cases, or that person would see an error.
    if (auto landed = co_await form_once::sent_before(req, frame.user, form.form_once)) co_return Out(std::unexpect, std::move(*landed));
    const auto& e = created.error();
    // Specific reasons and constraints are tested before the broad kinds, because a slug error can
    // be mended in the form while the kinds below end the request.
    if (e.reason() == ops::Reason::SlugRule) co_return again(core::validation::kRepoSlugRule, "slug");
    // A reserved slug is one the person can mend: the form comes back with the conflict's status and word.
    if (e.constraint() == ops::Constraint::RepoSlugReserved) co_return again(ops::reason_code(ops::Reason::RepoSlugReserved), "slug", 409);
    // The team side and the personal side each have their own constraint for a taken slug. This
    // answer keeps status 200, unlike the 409 of a reserved slug.
    if (e.constraint() == ops::Constraint::TeamRepoSlugTaken || e.constraint() == ops::Constraint::UserRepoSlugTaken)
        co_return again("That slug is already in use.", "slug");
    // member_team let the request through earlier, but the operation can still refuse, for example
    // when the membership ended in between. A personal refusal takes the general mapping below.
    if (e.is(ops::OpError::Kind::Forbidden) && s.team)
        co_return Out(std::unexpect, std::unexpected(web_refusal(WebError::Kind::Forbidden, ops::Reason::TeamMemberRequired)));
    if (e.is(ops::OpError::Kind::Internal)) co_return Out(std::unexpect, std::unexpected(WebError(WebError::Kind::Internal, e.code())));
    co_return Out(std::unexpect, std::unexpected(web_error_from_op(e)));
}

// Both steps must succeed before a caller holds a Team, so the team handlers call this before they
// list or create anything. The Team is returned by value, and a Surface later points at the
// caller's copy.
asio::awaitable<std::expected<models::Team, WebError>> member_team(const Frame& frame, const pg::Uuid& uuid) {
    auto team = co_await load_team_by_uuid(*frame.state, uuid);
    if (!team) co_return std::unexpected(std::move(team.error()));
    auto member = co_await require_team_member(*frame.state, *team, frame.user);
    if (!member) co_return std::unexpected(std::move(member.error()));
    co_return std::move(*team);
}

// A team's side of the creation pages: the team and whether the user owns it.
asio::awaitable<std::expected<Surface, WebError>> team_surface(const Frame& frame, const models::Team& team) {
    // A failed lookup ends the request instead of counting as "not the owner".
    auto owner = co_await models::team::is_owner(frame.state->db, team, frame.user.id);
    if (!owner) co_return std::unexpected(error::from_db_error(std::move(owner.error())));
    // Keeps the address of the caller's object, so `team` must be a variable that lives on and not
    // a temporary.
    co_return Surface{&team, *owner};
}

}  // namespace

PageTask personal_repos_page(http::Request& req) {
    auto query = list_query(req, {"search", "visibility", "order"});
    // This error already is an answer and is returned as it stands; the WebErrors below have to be
    // wrapped in std::unexpected.
    if (!query) co_return std::move(query.error());
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto messages = take_messages(*frame);

    models::UserRepoListFilter f;
    // A search that reads as a UUID names one repository, as on a team's list.
    if (auto text = search_text(query->get("search"))) {
        // A UUID fills f.uuid alone; other text, such as "api", goes to both name and slug.
        if (auto id = base::uuid::parse(*text)) f.uuid = pg::Uuid(*id);
        else f.name = f.slug = *text;
    }
    f.visibility = visibility_filter(query->get("visibility"));
    f.order = list_order(query->get("order"), false);
    const auto& paging = query->paging;
    const models::ListPage window{paging.page(), paging.page_size()};
    auto rows = co_await models::repo::list_for_user(frame->state->db, frame->user.id, f, window);
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
    auto page = paging.fill(std::move(*rows));

    auto c = base_context(*frame, "Personal repos");
    c["page"] = page.to_json([](const models::Repo& r) { return boost::json::value(models::repo::serialize_repo(r)); });
    co_return render_list(*frame, req, "profile/personal_repos.html", std::move(c), *query, messages);
}

PageTask team_repos_page(http::Request& req) {
    // The address and the query are checked before the frame and the team are loaded, so a
    // malformed request costs no team lookup.
    auto uuid = uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto query = list_query(req, {"search", "role", "visibility", "order"});
    if (!query) co_return std::move(query.error());
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto team = co_await member_team(*frame, *uuid);
    if (!team) co_return std::unexpected(std::move(team.error()));
    auto owner = co_await models::team::is_owner(frame->state->db, *team, frame->user.id);
    if (!owner) co_return std::unexpected(error::from_db_error(std::move(owner.error())));
    // Taken only after the membership check, so a refused visit does not use up messages meant for
    // the next page.
    auto messages = take_messages(*frame);

    models::TeamRepoListFilter f;
    if (auto text = search_text(query->get("search"))) {
        if (auto id = base::uuid::parse(*text)) f.uuid = pg::Uuid(*id);
        else f.name = f.slug = *text;
    }
    // An unknown role leaves the filter unset, as an unknown visibility does, and the request goes
    // on.
    if (const auto& role = query->get("role")) {
        auto parsed = models::from_word<models::TeamMemberRole>(forms::trimmed(*role));
        if (parsed) f.member_role = *parsed;
    }
    // These three are set by the handler and not by the query, so no parameter can widen the list
    // beyond this team's active repositories. Deleting a repository keeps its row, which is why
    // deleted ones have to be filtered out.
    f.team_uuid = team->uuid;
    f.is_active = true;
    f.skip_deleted = true;
    f.visibility = visibility_filter(query->get("visibility"));
    f.order = list_order(query->get("order"), true);
    const auto& paging = query->paging;
    const models::ListPage window{paging.page(), paging.page_size()};
    auto rows = co_await models::repo::list_team_repos_for_user(frame->state->db, frame->user.id, f, window);
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
    auto page = paging.fill(std::move(*rows));

    auto c = base_context(*frame, "Repos");
    c["team"] = models::team::serialize_team(*team);
    c["team_owner"] = *owner;
    // The role sits beside the repository in each row, so its word is added to the repository's
    // JSON here.
    c["page"] = page.to_json([](const models::RepoWithRole& r) {
        auto o = models::repo::serialize_repo(r.repo);
        o["member_role"] = models::word(r.member_role);
        return boost::json::value(std::move(o));
    });
    c["can_manage_timers"] = ops::timer::manages_team_timers(frame->user, *owner, ops::timer::TeamNamed::ByRow);
    co_return render_list(*frame, req, "profile/repos.html", std::move(c), *query, messages);
}

PageTask personal_repo_new(http::Request& req) {
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // A default Surface stands for the personal side, and the missing error leaves the page
    // without a message.
    co_return render_new(*frame, Surface{}, new_repo_form(std::move(*token)), std::nullopt);
}

PageTask personal_repo_create(http::Request& req) {
    auto frame = co_await post_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    auto form = repo_settings_form(*params);
    if (!form) co_return form.error().response();
    // The token arrives in the form, so the body has to be parsed first; create_from_form relies
    // on this check having passed.
    if (auto ok = forms::verify_csrf(req, form->csrf_token); !ok) co_return std::unexpected(std::move(ok.error()));
    // Ignores the repository, since a personal creation ends on the list. The address has to match
    // the redirect below, or a form sent again would land elsewhere than the first.
    const std::function<std::string(const models::Repo&)> to_list = [](const models::Repo&) { return std::string("/profile/repos"); };
    auto created = co_await create_from_form(req, *frame, Surface{}, std::move(*form), to_list);
    // On failure create_from_form hands back a finished PageResult, so it is returned without
    // std::unexpected.
    if (!created) co_return std::move(created.error());
    // A 303 makes the browser fetch the list with GET, so reloading it does not post the form
    // again.
    co_return http::Response::redirect("/profile/repos", 303);
}

PageTask team_repo_new(http::Request& req) {
    auto uuid = uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto team = co_await member_team(*frame, *uuid);
    if (!team) co_return std::unexpected(std::move(team.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // `side` points into `team`, which stays in this coroutine's frame until render_new is done.
    auto side = co_await team_surface(*frame, *team);
    if (!side) co_return std::unexpected(std::move(side.error()));
    co_return render_new(*frame, *side, new_repo_form(std::move(*token)), std::nullopt);
}

PageTask team_repo_create(http::Request& req) {
    auto uuid = uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto frame = co_await post_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    auto form = repo_settings_form(*params);
    if (!form) co_return form.error().response();
    if (auto ok = forms::verify_csrf(req, form->csrf_token); !ok) co_return std::unexpected(std::move(ok.error()));
    // Membership is checked on the POST as well as on the form page, because it may have ended
    // since the page was shown.
    auto team = co_await member_team(*frame, *uuid);
    if (!team) co_return std::unexpected(std::move(team.error()));
    auto side = co_await team_surface(*frame, *team);
    if (!side) co_return std::unexpected(std::move(side.error()));
    // Prefix of the settings address; adding the repository's uuid gives the team repository route
    // of the router. The lambda below holds this string by reference, which works because this
    // coroutine waits for create_from_form before it ends.
    const std::string team_repos = "/profile/teams/" + team->uuid.value.to_string() + "/repos/";
    const std::function<std::string(const models::Repo&)> to_settings = [&team_repos](const models::Repo& made) {
        return team_repos + made.uuid.to_string();
    };
    auto created = co_await create_from_form(req, *frame, *side, std::move(*form), to_settings);
    if (!created) co_return std::move(created.error());
    // The same address as to_settings builds, so a first and a repeated send end on one page.
    const std::string to = team_repos + created->uuid.to_string();
    co_return flash_redirect(*frame, std::string(kNotice), "Repo created.", to);
}

}  // namespace web::profile
