/*
 * Serves the branch protection pages of personal and team repositories: the list, the form for a
 * new or stored rule, and the posts that save or delete rules and add or remove approvers. The
 * public handlers at the end only pass flags to shared actions. Each request has its path checked
 * by bad_path, then goes through open, which settles the user, a post's token and the repository
 * under the manage gate; work on a stored rule loads it after that. Changes run through
 * ops::protection. A refused rule is rendered again at once, while approver refusals and finished
 * changes travel as flash texts over a redirect.
 */
#include "web/profile/protections.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/access.hpp"
#include "db/team_member.hpp"
#include "ops/protection.hpp"
#include "repo_access/decide.hpp"
#include "web/flash.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/profile/access.hpp"
#include "web/profile/frame.hpp"
#include "web/profile/repo_load.hpp"
#include "web/shared/protection_form.hpp"

namespace asio = boost::asio;

namespace web::profile {

namespace {

// Taken by both the list and the edit page, because a deletion lands on the list and the other
// changes land on the rule's page.
constexpr std::string_view kNotice = "profile_repo_protection_notice";
// Written only by the approver actions; a refused rule shows its error without passing through the
// session.
constexpr std::string_view kError = "profile_repo_protection_error";
// The field of the rule page a refused approver's error is about.
constexpr std::string_view kErrorField = "profile_repo_protection_error_field";
// Serves as the page size asked of list_members and as the limit the row count is compared with.
// The test for a cut list holds only while both use the same number.
constexpr std::int64_t kMemberCandidates = 100;

using shared::protection::changes_of;
using shared::protection::form_from_rule;
using shared::protection::form_value;
using shared::protection::load_approver_users;
using shared::protection::ProtectionForm;
using shared::protection::rule_refusal;
using shared::protection::validate;

// Everything hangs off the page_path that comes with the loaded repository, so one function serves
// personal and team addresses.
std::string rules_path(const ProfileRepo& r) { return r.page_path + "/protections"; }
// Also where a finished save or approver change lands, and where a repeated send of the new-rule
// form goes.
std::string rule_path(const ProfileRepo& r, const models::BranchProtection& rule) { return rules_path(r) + "/" + rule.uuid.to_string(); }

// The messages of one rendering, filled either from the session (take_shown) or directly by a
// refused save. An empty optional means there is nothing to say.
struct Shown {
    std::optional<std::string> notice, error;
    std::string error_field = "";  // the field of the form `error` is said beside
};

// The form page of a new rule (no `rule`) or a stored one, with its approvers and, on a team repository, the
// members who may be named as approvers (the first of them; the page says when the list is cut).
asio::awaitable<PageResult> render_form(const Frame& frame, const ProfileRepo& r, const std::optional<models::BranchProtection>& rule,
                                        const ProtectionForm& form, const Shown& shown) {
    auto c = base_context(frame, r.repo.name + " - Protections");
    // `owner` is dereferenced only when there is no team, so a loaded repository must have one or
    // the other. The page gets "team" or "owner" to match, never both.
    if (r.team) {
        c["team"] = models::team::serialize_team(*r.team);
        c["team_owner"] = r.is_owner();
    } else {
        c["owner"] = user_value(*r.owner, frame.user);
    }
    c["repo"] = models::repo::serialize_repo(r.repo);
    boost::json::array approvers, members;
    bool members_cut = false;
    // Approvers belong to a stored rule. For a new one both lists stay empty, nothing is queried
    // and "protection" is null.
    if (rule) {
        c["protection"] = models::branch_protection::serialize_branch_protection(*rule);
        auto users = co_await load_approver_users(*frame.state, *rule);
        if (!users) co_return std::unexpected(std::move(users.error()));
        for (const auto& u : *users) approvers.push_back(user_value(u, frame.user));
        if (r.team) {
            const models::TeamMemberListFilter filter;
            // Page 1 with its look-ahead row reads up to 101 rows. With 100 members, 100 rows come
            // back and members_cut stays false; with 250 members, 101 rows come back, all are
            // offered, and members_cut is true.
            const models::ListPage window{1, static_cast<std::uint32_t>(kMemberCandidates)};
            auto rows = co_await models::team::list_members(frame.state->db, *r.team, filter, window);
            if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
            // Every row the page of 100 read is offered, its look-ahead row too; that row says the list is cut.
            members_cut = static_cast<std::int64_t>(rows->size()) > kMemberCandidates;
            for (const auto& m : *rows) {
                // Decided for each member, as on the members page, so naming approvers reveals no
                // contact details the viewer could not see there.
                const bool contact = core::access::sees_contact_of(repo_access::viewer_of(frame.user), m.user_id.value);
                members.push_back(models::team::serialize_member_detail(m, contact));
            }
        }
    } else {
        c["protection"] = nullptr;
    }
    c["approvers"] = std::move(approvers);
    // The approver form has its own key, apart from the rule form's. It is new at each rendering:
    // after one approver is added the page carries another key, so adding a second is not taken
    // for a repeat of the first.
    c["approver_form_once"] = form_once::fresh();
    if (r.team) {
        c["team_members"] = std::move(members);
        c["team_members_cut"] = members_cut;
    }
    // "protection" holds the rule as stored and "form" what the inputs show. After a refused
    // update the two differ, and the typed values stay visible.
    c["form"] = form_value(form);
    // The same page creates or updates depending on this address: the list's path for a new rule,
    // the rule's own path for a stored one.
    c["form_action"] = rule ? rule_path(r, *rule) : rules_path(r);
    c["rules_path"] = rules_path(r);
    c["settings_path"] = r.page_path;
    c["is_new"] = !rule;
    c["notice"] = optional_text(shown.notice);
    c["error"] = optional_text(shown.error);
    c["error_field"] = shown.error_field;
    c["csrf_token"] = form.csrf_token;
    // Chosen by the same test that decided between "team" and "owner" above, so the template and
    // its values agree.
    co_return render(frame, r.team ? "profile/repo_protection_edit.html" : "profile/personal_repo_protection_edit.html", std::move(c));
}

// The start of every page and action here: the path, the user, a post's token, then the repository under
// the manage gate.
struct Opened {
    Frame frame;
    ProfileRepo repo;
};
// A post passes its sign-in guard (`signed_in`, from `post_frame`) before its form is read.
asio::awaitable<std::expected<Opened, WebError>> open(http::Request& req, bool team, const std::string* posted_token = nullptr,
                                                      std::optional<Frame> signed_in = std::nullopt) {
    // Replaced in every case by one of the branches below; it only gives the variable a value to
    // start with.
    std::expected<Frame, WebError> frame = std::unexpected(WebError(WebError::Kind::Unauthorized, "session"));
    if (signed_in) frame = std::move(*signed_in);
    else if (posted_token) frame = co_await post_frame(req, false);
    else frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    // Checked before the repository is loaded, so a post with a wrong token gets the same answer
    // whether or not the repository exists.
    if (posted_token) {
        if (auto ok = forms::verify_csrf(req, *posted_token); !ok) co_return std::unexpected(std::move(ok.error()));
    }
    auto repo = co_await load_profile_repo(*frame, req, team, true);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    co_return Opened{std::move(*frame), std::move(*repo)};
}

asio::awaitable<std::expected<models::BranchProtection, WebError>> path_rule(const Opened& o, const http::Request& req) {
    auto uuid = http::path_uuid(req, "protection_uuid");
    if (!uuid) co_return std::unexpected(WebError(WebError::Kind::BadRequest, "protection_uuid"));  // read before
    const pg::Uuid id(*uuid);
    // The repository goes into the lookup along with the id, so the rule is sought for the
    // repository that passed the gate and not by its uuid alone.
    co_return co_await shared::protection::load_rule(*o.frame.state, o.repo.repo, id);
}

// Returns the answer to the first unreadable path part, or nothing when all can be read. It works
// on the request alone, without loading. The flags must cover each uuid the action reads later:
// approver_remove dereferences its user uuid on the strength of this check.
std::optional<http::Response> bad_path(const http::Request& req, bool team, bool with_rule, bool with_user = false) {
    if (auto bad = bad_repo_path(req, team)) return bad;
    if (with_rule) {
        if (auto u = uuid_param(req, "protection_uuid"); !u) return std::move(u.error());
    }
    if (with_user) {
        if (auto u = uuid_param(req, "user_uuid"); !u) return std::move(u.error());
    }
    return std::nullopt;
}

Shown take_shown(const Frame& frame) {
    Shown s;
    s.notice = flash::take_flash(frame.session(), std::string(kNotice));
    s.error = flash::take_flash(frame.session(), std::string(kError));
    // Taken even when there is no error, so that a leftover field name is not paired with a later,
    // unrelated error.
    auto field = flash::take_flash(frame.session(), std::string(kErrorField));
    // A field counts only together with an error. A refused approver removal stores an error and
    // no field, so error_field stays empty and the text is tied to no input.
    if (s.error && field) s.error_field = std::move(*field);
    return s;
}

PageTask list_page(http::Request& req, bool team) {
    if (auto bad = bad_path(req, team, false)) co_return std::move(*bad);
    // No filter names are passed: this list knows paging only.
    auto query = list_query(req, {});
    if (!query) co_return std::move(query.error());
    auto o = co_await open(req, team);
    if (!o) co_return std::unexpected(std::move(o.error()));
    // Comes after the gate, so a refused request does not reach the stored texts.
    auto shown = take_shown(o->frame);
    const auto& paging = query->paging;
    const models::ListPage window{paging.page(), paging.page_size()};
    auto rules = co_await models::branch_protection::list_page_for_repo(o->frame.state->db, o->repo.repo.id, window);
    if (!rules) co_return std::unexpected(error::from_db_error(std::move(rules.error())));
    auto page = paging.fill(std::move(*rules));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));

    auto c = base_context(o->frame, o->repo.repo.name + " - Protections");
    if (o->repo.team) {
        c["team"] = models::team::serialize_team(*o->repo.team);
        c["team_owner"] = o->repo.is_owner();
    } else {
        c["owner"] = user_value(*o->repo.owner, o->frame.user);
    }
    c["repo"] = models::repo::serialize_repo(o->repo.repo);
    auto page_value = page.to_json(
        [](const models::BranchProtection& r) { return boost::json::value(models::branch_protection::serialize_branch_protection(r)); });
    // Copied out before the next line moves the whole page value into the context; in the reverse
    // order this would read a moved-from value.
    c["protections"] = page_value["results"];
    c["page"] = std::move(page_value);
    boost::json::object q;
    // The key is always present, with null when the address gave no page size, so the template can
    // test it without a missing name.
    if (query->per_page) q["per_page"] = *query->per_page;
    else q["per_page"] = nullptr;
    c["query"] = std::move(q);
    // A constant, because open has already applied the manage gate: whoever gets this far may
    // manage the rules.
    c["can_manage"] = true;
    c["rules_path"] = rules_path(o->repo);
    c["settings_path"] = o->repo.page_path;
    c["notice"] = optional_text(shown.notice);
    c["error"] = optional_text(shown.error);
    c["error_field"] = shown.error_field;
    c["csrf_token"] = *token;
    co_return render(o->frame, team ? "profile/repo_protections.html" : "profile/personal_repo_protections.html", std::move(c));
}

PageTask new_page(http::Request& req, bool team) {
    if (auto bad = bad_path(req, team, false)) co_return std::move(*bad);
    auto o = co_await open(req, team);
    if (!o) co_return std::unexpected(std::move(o.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    ProtectionForm form;
    // The one rule setting preset here; the rest of the rule keeps the defaults of its type.
    form.rule.require_fastforward = true;
    form.csrf_token = std::move(*token);
    form.form_once = form_once::fresh();
    // The empty rule is what makes render_form show the page as new, with the list's path as the
    // form's target.
    const std::optional<models::BranchProtection> none;
    const Shown nothing;
    co_return co_await render_form(o->frame, o->repo, none, form, nothing);
}

PageTask edit_page(http::Request& req, bool team) {
    if (auto bad = bad_path(req, team, true)) co_return std::move(*bad);
    auto o = co_await open(req, team);
    if (!o) co_return std::unexpected(std::move(o.error()));
    auto rule = co_await path_rule(*o, req);
    if (!rule) co_return std::unexpected(std::move(rule.error()));
    // Taken once the rule has been found, so a request for a rule that cannot be loaded does not
    // reach the texts.
    auto shown = take_shown(o->frame);
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // A copy, since the page needs the stored rule while form_from_rule turns the same rule into
    // input values.
    const std::optional<models::BranchProtection> stored(*rule);
    co_return co_await render_form(o->frame, o->repo, stored, form_from_rule(*rule, std::move(*token)), shown);
}

// The create (no rule in the path) and the update (`stored`) of a rule: every flag as posted, a refused rule
// shown again with what was typed.
PageTask save_action(http::Request& req, bool team, bool stored_rule) {
    // An update also needs a readable rule uuid; a create has none in its path.
    if (auto bad = bad_path(req, team, stored_rule)) co_return std::move(*bad);
    auto signed_in = co_await post_frame(req, false);
    if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    // Read before open, because the token that open verifies is one of the form's fields.
    auto form = shared::protection::read_form(*params);
    if (!form) co_return form.error().response();
    auto o = co_await open(req, team, &form->csrf_token, std::move(*signed_in));
    if (!o) co_return std::unexpected(std::move(o.error()));
    // From here on its being empty or filled tells create from update: which operation runs, which
    // page is shown again, and which notice is given.
    std::optional<models::BranchProtection> stored;
    if (stored_rule) {
        // Loaded before the form is validated, so a rule that cannot be found ends the request
        // whatever was typed.
        auto rule = co_await path_rule(*o, req);
        if (!rule) co_return std::unexpected(std::move(rule.error()));
        stored = std::move(*rule);
    }
    // A new rule's form sent again lands on the rule it made.
    if (!stored) {
        // Updates have no such lookup: sending one twice stores the same values again.
        if (auto landed = co_await form_once::sent_before(req, o->frame.user, form->form_once)) co_return std::move(*landed);
    }
    std::optional<std::string> refusal = validate(*form);
    // Never read when validate refuses, as its error is looked at only inside the block below;
    // otherwise an operation overwrites it.
    ops::Result<models::BranchProtection> saved = std::unexpected(ops::OpError::invalid(ops::Reason::Validation, ""));
    if (!refusal) {
        if (stored) {
            const models::BranchProtectionChanges changes = changes_of(*form);
            saved = co_await ops::protection::update(*o->frame.state, o->frame.user, o->repo.locator, stored->uuid, changes,
                                                     ops::protection::Need::Manage);
        } else {
            const auto& repo = o->repo;
            // The landing address contains the uuid of the rule just made, so it is worked out
            // from the result by a callback and cannot be passed as a ready text. The callback
            // borrows `repo`, which lives until this action ends.
            const auto note = web::form_once::note<models::BranchProtection>(
                req, form->form_once, [&repo](const models::BranchProtection& made) { return rule_path(repo, made); });
            saved = co_await ops::protection::create(*o->frame.state, o->frame.user, o->repo.locator, form->rule,
                                                     ops::protection::Need::Manage, note);
            if (!saved) {
                // An equal post may have made the rule after the lookup above. This create then
                // fails, and the person is sent to that rule instead of being shown an error about
                // it.
                if (auto landed = co_await form_once::sent_before(req, o->frame.user, form->form_once)) co_return std::move(*landed);
            }
        }
        if (!saved) {
            // Splits the failures: those with a text for the form become a refusal, and the rest
            // end as a page error.
            refusal = rule_refusal(saved.error());
            if (!refusal) co_return std::unexpected(web_error_from_op(saved.error()));
        }
    }
    // Refusals by validate and by the operation meet here. The form goes back as it was posted,
    // token and once key included, so sending it corrected still counts as the same form.
    if (refusal) {
        const Shown refused{std::nullopt, *refusal, std::string(shared::protection::refused_field(*form))};
        co_return co_await render_form(o->frame, o->repo, stored, *form, refused);
    }
    // `saved` holds a rule by now, since each failure has returned above. Both cases land on the
    // rule's own page, where approvers can be added.
    co_return flash_redirect(o->frame, std::string(kNotice), stored ? "Branch protection updated." : "Branch protection created.",
                             rule_path(o->repo, *saved));
}

// A post on one stored rule: the path, the form (`csrf_token`, and `user_ref` for an approver's addition), the
// user, the token, the repository under the manage gate, then the rule; or the answer that ended it.
struct RuleAction {
    // Held by value, because the handlers go on using these after rule_action has finished.
    Opened o;
    models::BranchProtection rule;
    forms::Fields fields;
};
// The error side is itself a PageResult, which can be a finished response or a WebError. A
// response is therefore wrapped once, and a WebError twice: an inner unexpected for the PageResult
// and the outer one for this result. Callers simply return the error side as their own answer.
asio::awaitable<std::expected<RuleAction, PageResult>> rule_action(http::Request& req, bool team, bool with_user, bool with_user_ref) {
    using Out = std::expected<RuleAction, PageResult>;
    if (auto bad = bad_path(req, team, true, with_user)) co_return Out(std::unexpect, std::move(*bad));
    auto signed_in = co_await post_frame(req, false);
    if (!signed_in) co_return Out(std::unexpect, std::unexpected(std::move(signed_in.error())));
    auto params = co_await http::form_body(req);
    if (!params) co_return Out(std::unexpect, params.error().response());
    // Only an approver's addition needs a user reference, and its once key is optional; the other
    // posts carry just the token.
    auto fields = with_user_ref ? forms::pick_fields(*params, {"user_ref", "csrf_token"}, {form_once::kField})
                                : forms::pick_fields(*params, {"csrf_token"}, {});
    if (!fields) co_return Out(std::unexpect, fields.error().response());
    // The pointer leads into `fields`, so the fields are moved out only in the last line, when
    // open is done with them.
    auto o = co_await open(req, team, &fields->at("csrf_token"), std::move(*signed_in));
    if (!o) co_return Out(std::unexpect, std::unexpected(std::move(o.error())));
    auto rule = co_await path_rule(*o, req);
    if (!rule) co_return Out(std::unexpect, std::unexpected(std::move(rule.error())));
    co_return RuleAction{std::move(*o), std::move(*rule), std::move(*fields)};
}

PageTask delete_action(http::Request& req, bool team) {
    auto a = co_await rule_action(req, team, false, false);
    if (!a) co_return std::move(a.error());
    auto& o = a->o;
    auto removed =
        co_await ops::protection::remove(*o.frame.state, o.frame.user, o.repo.locator, a->rule.uuid, ops::protection::Need::Manage);
    if (!removed) co_return std::unexpected(web_error_from_op(removed.error()));
    // Lands on the list, as the deleted rule no longer has a page to return to.
    co_return flash_redirect(o.frame, std::string(kNotice), "Branch protection deleted.", rules_path(o.repo));
}

PageTask approver_add(http::Request& req, bool team) {
    auto a = co_await rule_action(req, team, false, true);
    if (!a) co_return std::move(a.error());
    auto& o = a->o;
    const std::string back = rule_path(o.repo, a->rule);
    // Said on the rule page over the form and beside the approver's field.
    auto refuse = [&](std::string_view text) {
        // The two flash writes belong together: take_shown ignores the field without an error, and
        // an error without the field would not be placed beside the input.
        flash::set_flash(o.frame.session(), std::string(kErrorField), "user_ref");
        return flash_redirect(o.frame, std::string(kError), text, back);
    };
    // The same form sent again lands where the first send went.
    const std::string once = form_once::posted(a->fields);
    if (auto landed = co_await form_once::sent_before(req, o.frame.user, once)) co_return std::move(*landed);

    const std::string text = forms::trimmed(a->fields.at("user_ref"));
    // Input of spaces only trims to empty and gets this text, while anything else is left to
    // parse_user_ref and its own message.
    if (text.empty()) co_return refuse("User UUID, username, or email is required.");
    auto ref = parse_user_ref(text);
    if (!ref) co_return refuse(ref.error());
    // The acting user is passed along because what a typed reference may find depends on who is
    // asking.
    auto user = co_await find_user_ref_seen_by(*o.frame.state, *ref, o.frame.user);
    if (!user) co_return refuse(user.error());
    // The added user does not matter to the address: a repeated send goes back to the same rule
    // page. `back` is borrowed and must outlive the operation.
    const auto note = web::form_once::note<models::User>(req, once, [&back](const models::User&) { return back; });
    auto added = co_await ops::protection::add_approver(*o.frame.state, o.frame.user, o.repo.locator, a->rule.uuid, user->uuid,
                                                        ops::protection::Need::Manage, note);
    if (!added) {
        // Covers an equal post that finished between the first lookup and this operation. It has
        // to come before the refusal, or the second send would report a problem with an approver
        // it had itself asked for.
        if (auto landed = co_await form_once::sent_before(req, o.frame.user, once)) co_return std::move(*landed);
        // Some failures have a text to show beside the field; those without one become page
        // errors.
        if (auto message = shared::protection::approver_refusal(added.error(), *user)) co_return refuse(*message);
        co_return std::unexpected(web_error_from_op(added.error()));
    }
    co_return flash_redirect(o.frame, std::string(kNotice), "Approver added.", back);
}

PageTask approver_remove(http::Request& req, bool team) {
    // The third argument makes bad_path check "user_uuid" as well, which the plain dereference
    // below relies on.
    auto a = co_await rule_action(req, team, true, false);
    if (!a) co_return std::move(a.error());
    auto& o = a->o;
    const std::string back = rule_path(o.repo, a->rule);
    auto user_uuid = http::path_uuid(req, "user_uuid");
    // The uuid goes to the operation as it is, with no user lookup first, so a removal does not
    // depend on finding the person.
    const models::UserUuid who{pg::Uuid(*user_uuid)};
    auto removed = co_await ops::protection::remove_approver(*o.frame.state, o.frame.user, o.repo.locator, a->rule.uuid, who,
                                                             ops::protection::Need::Manage);
    if (!removed) {
        // Unlike a refused addition, no field is stored: removing has no typed input for the error
        // to stand beside.
        if (auto message = shared::protection::approver_removal_refusal(removed.error()))
            co_return flash_redirect(o.frame, std::string(kError), *message, back);
        co_return std::unexpected(web_error_from_op(removed.error()));
    }
    co_return flash_redirect(o.frame, std::string(kNotice), "Approver removed.", back);
}

}  // namespace

// The first flag is false for personal repositories. The last flag of save_action tells a create
// (false) from an update (true).
PageTask personal_repo_protections(http::Request& req) { co_return co_await list_page(req, false); }
PageTask personal_repo_protection_new(http::Request& req) { co_return co_await new_page(req, false); }
PageTask personal_repo_protection_create(http::Request& req) { co_return co_await save_action(req, false, false); }
PageTask personal_repo_protection_edit(http::Request& req) { co_return co_await edit_page(req, false); }
PageTask personal_repo_protection_update(http::Request& req) { co_return co_await save_action(req, false, true); }
PageTask personal_repo_protection_delete(http::Request& req) { co_return co_await delete_action(req, false); }
PageTask personal_repo_protection_approver_add(http::Request& req) { co_return co_await approver_add(req, false); }
PageTask personal_repo_protection_approver_remove(http::Request& req) { co_return co_await approver_remove(req, false); }

// The same actions with the team flag set, which changes how the path is checked, how the
// repository is loaded and which templates are used.
PageTask team_repo_protections(http::Request& req) { co_return co_await list_page(req, true); }
PageTask team_repo_protection_new(http::Request& req) { co_return co_await new_page(req, true); }
PageTask team_repo_protection_create(http::Request& req) { co_return co_await save_action(req, true, false); }
PageTask team_repo_protection_edit(http::Request& req) { co_return co_await edit_page(req, true); }
PageTask team_repo_protection_update(http::Request& req) { co_return co_await save_action(req, true, true); }
PageTask team_repo_protection_delete(http::Request& req) { co_return co_await delete_action(req, true); }
PageTask team_repo_protection_approver_add(http::Request& req) { co_return co_await approver_add(req, true); }
PageTask team_repo_protection_approver_remove(http::Request& req) { co_return co_await approver_remove(req, true); }

}  // namespace web::profile
