/*
 * Serves the settings page of a personal or team repository and the actions that save the form,
 * change the status or delete. Each is written once with a `team` flag, which the exported
 * handlers at the end fix. An action checks the path, the frame, the body and the CSRF token
 * before it loads the repository, and leaves the write to ops::repo::update. Success redirects
 * with a flash notice, while a save with a faulty field can show the form again with the posted
 * texts.
 */
#include "web/profile/repo_settings.hpp"

#include <boost/json/object.hpp>

#include "core/validation.hpp"
#include "db/team_member.hpp"
#include "git/utils/repo_init.hpp"
#include "ops/repo.hpp"
#include "web/error.hpp"
#include "web/flash.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/profile/frame.hpp"
#include "web/profile/repo_form.hpp"
#include "web/profile/repo_load.hpp"
#include "web/shared/forks.hpp"

namespace asio = boost::asio;

namespace web::profile {

namespace {

// Session keys of the flash messages. The actions write under them and settings_page takes from
// them, so both sides must use the same ones or a message would not appear.
constexpr std::string_view kNotice = "profile_repo_notice";
constexpr std::string_view kError = "profile_repo_error";

struct Shown {
    std::optional<std::string> notice, error;
    // A view, so it must point at text that outlives the rendering; the callers pass string
    // literals or the literal kept in a FieldRefusal.
    std::string_view error_field;  // the field the error is about, which the form marks (none: the form)
    int status = 200;
};

// Whether the form may be sent: the right the operation judges a settings change by.
bool can_edit(const ProfileRepo& s) { return ops::repo::manage_right(s.decision, s.repo, false).has_value(); }

// Draws both the first display and a refused save; the two differ only in the form and in what
// Shown carries.
PageResult render_settings(const Frame& frame, const ProfileRepo& s, const RepoSettingsForm& form,
                           const std::optional<std::string>& forked_from, const Shown& shown) {
    auto c = base_context(frame, s.repo.name);
    c["repo"] = models::repo::serialize_repo(s.repo);
    if (s.team) {
        c["team"] = models::team::serialize_team(*s.team);
        c["team_owner"] = s.is_owner();
    } else {
        // The dereference relies on load_profile_repo having set the owner whenever there is no
        // team.
        c["owner"] = user_value(*s.owner, frame.user);
    }
    c["form"] = repo_form_value(form);
    c["notice"] = optional_text(shown.notice);
    c["error"] = optional_text(shown.error);
    // No field becomes null and not "", so the template can tell a fault of the whole form from
    // one of a named field.
    c["error_field"] = shown.error_field.empty() ? boost::json::value(nullptr) : boost::json::value(boost::json::string(shown.error_field));
    c["can_edit"] = can_edit(s);
    c["is_owner"] = s.is_owner();
    if (forked_from) c["forked_from"] = boost::json::object{{"path", *forked_from}};
    else c["forked_from"] = nullptr;
    // The page's token is the one inside the form, so the caller must have put this answer's token
    // there before rendering.
    c["csrf_token"] = form.csrf_token;
    return render(frame, s.team ? "profile/repo.html" : "profile/personal_repo.html", std::move(c), shown.status);
}

PageTask settings_page(http::Request& req, bool team) {
    if (auto bad = bad_repo_path(req, team)) co_return std::move(*bad);
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    // Loaded without the manage gate: viewers who may not change the settings can still open the
    // page, and can_edit tells the template whether to offer the form.
    auto side = co_await load_profile_repo(*frame, req, team, false);
    if (!side) co_return std::unexpected(std::move(side.error()));
    // A private personal repository is shown to those who may read it only; a team's to its members.
    if (!team && !side->decision.read) co_return std::unexpected(WebError(WebError::Kind::NotFound, "repo"));
    Shown shown;
    shown.error = flash::take_flash(frame->session(), std::string(kError));
    shown.notice = flash::take_flash(frame->session(), std::string(kNotice));
    auto fork = co_await shared::forks::load_fork_info(frame->state->db, side->repo);
    if (!fork) co_return std::unexpected(std::move(fork.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    co_return render_settings(*frame, *side, form_from_repo(side->repo, std::move(*token)), *fork, shown);
}

PageTask settings_update(http::Request& req, bool team) {
    if (auto bad = bad_repo_path(req, team)) co_return std::move(*bad);
    auto frame = co_await post_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    auto posted = repo_settings_form(*params);
    if (!posted) co_return posted.error().response();
    // The posted token is checked before the repository is loaded, so a request with a wrong token
    // learns nothing about the repository.
    if (auto ok = forms::verify_csrf(req, posted->csrf_token); !ok) co_return std::unexpected(std::move(ok.error()));
    // Here `manage` is on, so a viewer without the right and an archived repository are both
    // refused before any field is judged.
    auto side = co_await load_profile_repo(*frame, req, team, true);
    if (!side) co_return std::unexpected(std::move(side.error()));
    // Loaded before validation because `again` is a plain lambda that cannot await, and each form
    // it renders needs the fork line.
    auto fork = co_await shared::forks::load_fork_info(frame->state->db, side->repo);
    if (!fork) co_return std::unexpected(std::move(fork.error()));

    RepoSettingsForm form = std::move(*posted);
    trim_repo_form(form);
    // Judged before the token is replaced below: repo_form_complete counts the token, and it is
    // the posted one that must be tested.
    const bool complete = repo_form_complete(form);
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    form.csrf_token = std::move(*token);
    // Shows the form again with the trimmed input and the new token. It captures locals by
    // reference, so it may be used only inside this coroutine. The status is 200 unless the caller
    // gives another, as the branch name check does.
    auto again = [&](std::string_view message, std::string_view field = {}, int status = 200) {
        return render_settings(*frame, *side, form, *fork, Shown{std::nullopt, std::string(message), field, status});
    };
    if (!complete) co_return again("Name, slug, visibility, and default branch are required.", first_blank_field(form));
    if (auto refused = repo_text_too_long(form.name, form.description, form.about)) co_return again(refused->message, refused->field);
    auto policy = parse_pull_policy(form.public_repo_pull_policy);
    if (!policy) co_return again(policy.error(), "public_repo_pull_policy");
    // A blank policy stands for the stored one, so the effective value is tested: on a personal
    // repository stored as Team, a blank field is refused too, while posting "any" passes.
    if (!team && policy->value_or(side->repo.public_repo_pull_policy) == models::PublicRepoPullPolicy::Team)
        co_return again("The `team` public pull policy is only available for team repos.", "public_repo_pull_policy");
    // Compared after trimming, so "demo " still matches a stored "demo". A real difference gives
    // an error page and not the form.
    if (form.slug != side->repo.slug)
        co_return std::unexpected(WebError(WebError::Kind::Forbidden, "repo slug changes are only available in /staff"));
    auto visibility = parse_visibility(form.visibility);
    if (!visibility) co_return again("Repo visibility must be public or private.", "visibility");
    // Checked before the operation runs, since the default branch is what HEAD will be pointed at.
    if (!git::utils::validate_branch_name(form.default_branch))
        co_return again(kDefaultBranchInvalid, "default_branch", kDefaultBranchInvalidStatus);

    // The slug stays as stored: these pages never rename, staff included; the staff pages do.
    models::RepoChanges changes;
    changes.name = form.name;
    changes.description = form.description;
    changes.about = form.about;
    changes.visibility = *visibility;
    // Always sent, so HEAD is pointed at the stored default branch on every save, a drifted one mended too.
    changes.default_branch = form.default_branch;
    // With no policy posted the stored one is written back, so leaving the field blank does not
    // reset it to "any".
    changes.public_repo_pull_policy = policy->value_or(side->repo.public_repo_pull_policy);
    changes.require_private_pulls = form.require_private_pulls;
    // The callback refers to `changes` by reference, so `changes` must live until the awaited
    // update has finished; both are locals of this coroutine. No slug is set in `changes`, which
    // keeps_stored_slug goes with.
    const ops::repo::ChangeRequest request{.values = [&changes] { return ops::Result<models::RepoChanges>(changes); },
                                           .keeps_stored_slug = true};
    auto updated = co_await ops::repo::update(*frame->state, frame->user, side->locator, request, ops::repo::Gate::Manage);
    if (!updated) {
        const auto& e = updated.error();
        // Only the slug index of the repository's own owner, and on a personal repository the visibility check,
        // are said on the form; any other rule the store names is its conflict page.
        if (e.reason() == ops::Reason::Constraint) {
            const auto rule = e.constraint();
            // The expected constraint depends on the side: a personal slug conflict reported on a
            // team page would not match and would end as the Conflict page below.
            if (rule == (team ? ops::Constraint::TeamRepoSlugTaken : ops::Constraint::UserRepoSlugTaken))
                co_return again("That slug is already in use.", "slug");
            if (!team && rule == ops::Constraint::RepoVisibility)
                co_return again("Repo visibility must be public or private.", "visibility");
            co_return std::unexpected(WebError(WebError::Kind::Conflict, e.constraint_name()));
        }
        // Internal errors are taken out before the general mapping and carry the operation's code.
        if (e.is(ops::OpError::Kind::Internal)) co_return std::unexpected(WebError(WebError::Kind::Internal, e.code()));
        co_return std::unexpected(web_error_from_op(e));
    }
    // Answering with a redirect means that reloading the page afterwards does not send the form a
    // second time.
    co_return flash_redirect(*frame, std::string(kNotice), "Repo updated.", side->page_path);
}

// The gate of the status and delete actions: the token, then the repository, where an archived one passes
// (it may be unarchived or deleted), then only a manager.
asio::awaitable<ProfileRepoResult> status_side(http::Request& req, const Frame& frame, bool team, const std::string& posted_token) {
    if (auto ok = forms::verify_csrf(req, posted_token); !ok) co_return std::unexpected(std::move(ok.error()));
    // Loaded with `manage` off because that gate would refuse an archived repository. The
    // manage_right call after it, with true, lets one through but still demands the right.
    auto side = co_await load_profile_repo(frame, req, team, false);
    if (!side) co_return std::unexpected(std::move(side.error()));
    if (auto right = ops::repo::manage_right(side->decision, side->repo, true); !right)
        co_return std::unexpected(web_error_from_op(right.error()));
    co_return std::move(*side);
}

// Sets only the status in the change set, so the operation is asked to alter nothing else. The
// caller must have passed status_side first.
asio::awaitable<ops::Result<models::Repo>> set_status(const Frame& frame, const ProfileRepo& side, models::RepoStatus status) {
    models::RepoChanges changes;
    changes.status = status;
    co_return co_await ops::repo::update(*frame.state, frame.user, side.locator, changes, ops::repo::Gate::Manage);
}

PageTask status_action(http::Request& req, bool team) {
    if (auto bad = bad_repo_path(req, team)) co_return std::move(*bad);
    auto frame = co_await post_frame(req, false);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    auto fields = forms::pick_fields(*params, {"status", "csrf_token"}, {});
    if (!fields) co_return fields.error().response();
    auto side = co_await status_side(req, *frame, team, fields->at("csrf_token"));
    if (!side) co_return std::unexpected(std::move(side.error()));

    auto status = parse_repo_status(fields->at("status"));
    // An unknown word is sent back as a flash error on the settings page, since this action has no
    // form of its own to show again.
    if (!status) co_return flash_redirect(*frame, std::string(kError), status.error(), side->page_path);
    const bool archive = *status == models::RepoStatus::Archived;
    // Asking for the present status is answered without a write: posting "archived" for an
    // archived repository gives the "already archived" notice.
    if (*status == side->repo.status)
        co_return flash_redirect(*frame, std::string(kNotice),
                                 archive ? "Repository is already archived." : "Repository is already active.", side->page_path);
    auto changed = co_await set_status(*frame, *side, *status);
    if (!changed) co_return std::unexpected(web_error_from_op(changed.error()));
    co_return flash_redirect(*frame, std::string(kNotice), archive ? "Repository archived." : "Repository unarchived.", side->page_path);
}

PageTask delete_action(http::Request& req, bool team) {
    if (auto bad = bad_repo_path(req, team)) co_return std::move(*bad);
    auto frame = co_await post_frame(req, false);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    auto fields = forms::pick_fields(*params, {"csrf_token"}, {});
    if (!fields) co_return fields.error().response();
    auto side = co_await status_side(req, *frame, team, fields->at("csrf_token"));
    if (!side) co_return std::unexpected(std::move(side.error()));
    // Deleting is a status change and goes through the same update as archiving. parse_repo_status
    // does not accept "deleted", so the status form cannot reach this state.
    auto changed = co_await set_status(*frame, *side, models::RepoStatus::Deleted);
    if (!changed) co_return std::unexpected(web_error_from_op(changed.error()));
    // Goes to the list and not to page_path, because not_gone would now answer the repository's
    // own page with not found.
    co_return flash_redirect(*frame, std::string(kNotice), "Repository deleted.", side->list_path);
}

}  // namespace

// The flag must match the route: first_name uses it to choose which path parameter to read, and
// the loader which gates to apply.
PageTask personal_repo_settings_page(http::Request& req) { co_return co_await settings_page(req, false); }
PageTask personal_repo_update(http::Request& req) { co_return co_await settings_update(req, false); }
PageTask personal_repo_status(http::Request& req) { co_return co_await status_action(req, false); }
PageTask personal_repo_delete(http::Request& req) { co_return co_await delete_action(req, false); }

PageTask team_repo_settings_page(http::Request& req) { co_return co_await settings_page(req, true); }
PageTask team_repo_settings_update(http::Request& req) { co_return co_await settings_update(req, true); }
PageTask team_repo_status(http::Request& req) { co_return co_await status_action(req, true); }
PageTask team_repo_delete(http::Request& req) { co_return co_await delete_action(req, true); }

}  // namespace web::profile
