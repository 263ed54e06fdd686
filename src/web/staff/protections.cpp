/*
 * Serves the staff pages for one repository's branch protection rules and the posts that create,
 * change and delete a rule or add and remove its approvers. Each handler checks the UUIDs of the
 * path first, then gets the staff frame, then loads the repository and, where one is named, the
 * rule; rule_action does this for the posts that do not carry a rule form. Writes go through
 * ops::protection. A refused rule form is rendered again in the same response by
 * render_protection_edit, while a refused approver is put in the session and shown by take_shown
 * after a redirect.
 */
#include "web/staff/protections.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "db/team.hpp"
#include "db/team_member.hpp"
#include "http/extract.hpp"
#include "ops/protection.hpp"
#include "web/flash.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/profile/access.hpp"
#include "web/profile/frame.hpp"
#include "web/shared/protection_form.hpp"
#include "web/staff/form_post.hpp"
#include "web/staff/frame.hpp"

namespace asio = boost::asio;

namespace web::staff::repos {

namespace {

namespace rules = shared::protection;

// The list and the rule page both take these through take_shown, so a post may redirect to either
// and its message is shown.
constexpr std::string_view kNotice = "staff_repo_protection_notice";
constexpr std::string_view kError = "staff_repo_protection_error";
// The field of the rule page a refused approver's error is about.
constexpr std::string_view kErrorField = "staff_repo_protection_error_field";
// Team members offered as approvers at once; beyond them the page offers a search.
constexpr std::uint32_t kMemberCandidates = 100;

// The repository of the path with its creator and, for a team's repository, the team.
struct RepoWithOwner {
    models::Repo repo;
    models::User owner;
    std::optional<models::Team> team;
};

// Runs the lookups one after another and fails as a whole if one does. An empty `team` therefore
// means that the repository has no team, not that the team could not be loaded.
asio::awaitable<std::expected<RepoWithOwner, WebError>> load_repo_with_owner(const Frame& frame, const pg::Uuid& uuid) {
    auto repo = co_await load_repo(frame, uuid);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    auto owner = co_await models::user::find_by_id(frame.state->db, repo->created_by_id);
    if (!owner) co_return std::unexpected(error::from_db_error(std::move(owner.error())));
    std::optional<models::Team> team;
    if (repo->team_id) {
        auto found = co_await models::team::find_by_id(frame.state->db, *repo->team_id);
        if (!found) co_return std::unexpected(error::from_db_error(std::move(found.error())));
        team = std::move(*found);
    }
    co_return RepoWithOwner{std::move(*repo), std::move(*owner), std::move(team)};
}

std::string rules_path(const models::Repo& repo) { return repo_path(repo.uuid) + "/protections"; }
std::string rule_path(const models::Repo& repo, const models::BranchProtection& rule) {
    return rules_path(repo) + "/" + rule.uuid.to_string();
}

// Every write below names its repository through this, so the staff kind of target is chosen in
// one place.
ops::protection::Target target_of(const models::Repo& repo) { return ops::protection::StaffRepo{repo.uuid}; }

// The keys every page of a repository's rules has.
boost::json::object repo_context(const Frame& frame, const RepoWithOwner& r) {
    // `team` is null for a repository without one, so the templates can test the key without its
    // ever being absent.
    auto c = base_context(frame, "Admin - " + r.repo.name + " - Protections");
    c["owner"] = models::user::serialize_user(r.owner);
    c["team"] = r.team ? boost::json::value(models::team::serialize_team(*r.team)) : boost::json::value(nullptr);
    c["repo"] = models::repo::serialize_repo(r.repo);
    c["rules_path"] = rules_path(r.repo);
    c["settings_path"] = repo_path(r.repo.uuid);
    return c;
}

// The members of the repository's team who may be named as approvers: the first of them, or those the
// search finds; `cut` when there are more than the page shows.
struct Candidates {
    std::vector<models::TeamMemberDetail> members;
    bool cut = false;
};

asio::awaitable<std::expected<Candidates, WebError>> load_team_members(const Frame& frame, const models::Team& team,
                                                                       const std::optional<std::string>& search) {
    models::TeamMemberListFilter filter;
    // One search text goes into all three filters, so staff need not say whether they typed an
    // address, a username or a name.
    if (search) filter.user_email = filter.user_username = filter.user_name = *search;
    const models::ListPage window{1, kMemberCandidates};
    auto rows = co_await models::team::list_members(frame.state->db, team, filter, window);
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
    Candidates out;
    // Relies on list_members handing back a row beyond the window when there are more. 101 rows
    // give `cut` and are trimmed to 100; exactly 100 are shown whole with `cut` false.
    out.cut = rows->size() > kMemberCandidates;
    if (out.cut) rows->resize(kMemberCandidates);
    out.members = std::move(*rows);
    co_return out;
}

// Filled by position in the handlers below: notice, error, field. An empty field means that the
// error is said over the form alone.
struct Shown {
    std::optional<std::string> notice, error;
    std::string error_field = "";  // the field of the form `error` is said beside
};

// The one renderer of "staff/repo_protection_edit.html": a new rule (no `rule`), or a stored one with its
// approvers and, on a team repository, the members to name.
// `rule` and `member_search` may be null.
asio::awaitable<PageResult> render_protection_edit(const Frame& frame, const RepoWithOwner& r, const models::BranchProtection* rule,
                                                   const rules::ProtectionForm& form, const Shown& shown,
                                                   const std::string* member_search) {
    auto c = repo_context(frame, r);
    // For a new rule both arrays stay empty, but their keys are still set below, so the template
    // finds the same keys in either case.
    boost::json::array approvers, members;
    bool members_cut = false;
    if (rule) {
        c["protection"] = models::branch_protection::serialize_branch_protection(*rule);
        auto users = co_await rules::load_approver_users(*frame.state, *rule);
        // Approvers or members that cannot be loaded fail the whole page; a list shown short could
        // pass for the real one.
        if (!users) co_return std::unexpected(std::move(users.error()));
        for (const auto& u : *users) approvers.push_back(models::user::serialize_user(u));
        // Members are looked up for a stored rule on a team's repository. A new rule has no
        // approvers yet, and a repository without a team has no members to offer.
        if (r.team) {
            const std::optional<std::string> search = member_search ? std::optional<std::string>(*member_search) : std::nullopt;
            auto found = co_await load_team_members(frame, *r.team, search);
            if (!found) co_return std::unexpected(std::move(found.error()));
            members_cut = found->cut;
            for (const auto& m : found->members) members.push_back(models::team::serialize_member_detail(m));
        }
    } else {
        c["protection"] = nullptr;
    }
    c["approvers"] = std::move(approvers);
    // Belongs to the approver form, which is posted apart from the rule form and so needs a
    // one-time value of its own. It is fresh at every render.
    c["approver_form_once"] = form_once::fresh();
    c["team_members"] = std::move(members);
    c["team_members_cut"] = members_cut;
    c["member_search"] = member_search ? boost::json::value(*member_search) : boost::json::value(nullptr);
    c["form"] = rules::form_value(form, rules::FormKind::staff);
    // A new rule posts to the path of the collection, a stored one to its own path.
    c["form_action"] = rule ? rule_path(r.repo, *rule) : rules_path(r.repo);
    c["is_new"] = !rule;
    c["notice"] = text_or_null(shown.notice);
    c["error"] = text_or_null(shown.error);
    c["error_field"] = shown.error_field;
    // The token comes from the form and not from the request, so a caller must have put it there:
    // the new page and the edit page do so before they call.
    c["csrf_token"] = form.csrf_token;
    co_return render(frame, "staff/repo_protection_edit.html", std::move(c));
}

// The UUIDs of the path, refused as the path reader refuses (400) before anything else.
std::optional<http::Response> bad_path(const http::Request& req, std::initializer_list<std::string_view> names) {
    // The first UUID that does not parse, in the order of the names given, decides the answer.
    for (auto name : names) {
        if (auto u = profile::uuid_param(req, name); !u) return std::move(u.error());
    }
    return std::nullopt;
}

// Dereferences without checking. A handler must first have passed bad_path, itself or through
// rule_action, with the same name; otherwise a malformed UUID would be read from a result that
// holds an error.
pg::Uuid uuid_of(const http::Request& req, std::string_view name) { return *profile::uuid_param(req, name); }

Shown take_shown(const Frame& frame) {
    Shown s;
    s.notice = flash::take_flash(frame.session(), std::string(kNotice));
    s.error = flash::take_flash(frame.session(), std::string(kError));
    // Taken even when there is no error, and then dropped, so that a leftover field cannot attach
    // itself to a later message.
    auto field = flash::take_flash(frame.session(), std::string(kErrorField));
    if (s.error && field) s.error_field = std::move(*field);
    return s;
}

// The rule form of a post: the three required keys first, in the order a missing one is named, then the
// fields' own reading.
std::expected<rules::ProtectionForm, http::Response> read_rule_form(const http::Params& params) {
    // What is picked here is not used further; it settles which missing key is named. The values
    // come from read_form, which reads the parameters again.
    auto required = forms::pick_fields(params, {"branch_pattern", "require_num_approvals", "csrf_token"}, {});
    if (!required) return std::unexpected(required.error().response());
    auto form = rules::read_form(params, rules::FormKind::staff);
    if (!form) return std::unexpected(form.error().response());
    return std::move(*form);
}

// A post on one stored rule: the path, the form, the staff user and the token, then the repository and the
// rule.
struct RuleAction {
    // Everything is held by value, because the post it comes from ends with rule_action while the
    // handler goes on using these.
    Frame frame;
    RepoWithOwner repo;
    models::BranchProtection rule;
    forms::Fields fields;
};

// The one-time value is optional, so a form without it is still read and not refused for a missing
// key.
std::expected<forms::Fields, http::Rejection> user_ref_form(const http::Params& params) {
    return forms::pick_fields(params, {"user_ref", "csrf_token"}, {form_once::kField});
}

// The error is itself a PageResult, so a handler can return it as it stands, whether it holds a
// finished response or a page error. `with_user` adds the approver's UUID to the path check, and
// `with_user_ref` picks the form that names a user.
asio::awaitable<std::expected<RuleAction, PageResult>> rule_action(http::Request& req, bool with_user, bool with_user_ref) {
    using Out = std::expected<RuleAction, PageResult>;
    if (auto bad = with_user ? bad_path(req, {"uuid", "protection_uuid", "user_uuid"}) : bad_path(req, {"uuid", "protection_uuid"}))
        co_return Out(std::unexpect, std::move(*bad));
    // The conditional works because both readers have the same signature; a reader with another
    // error type would not compile here.
    auto post = co_await form_post(req, with_user_ref ? user_ref_form : token_form);
    if (!post) co_return Out(std::unexpect, std::move(post.error()));
    Frame* frame = &post->frame;
    const pg::Uuid repo_uuid = uuid_of(req, "uuid");
    auto repo = co_await load_repo_with_owner(*frame, repo_uuid);
    // Two layers: the outer unexpect says that there is no action, the inner unexpected makes the
    // PageResult a page error. For a bad path the PageResult holds a response instead.
    if (!repo) co_return Out(std::unexpect, std::unexpected(std::move(repo.error())));
    const pg::Uuid rule_uuid = uuid_of(req, "protection_uuid");
    auto rule = co_await rules::load_rule(*frame->state, repo->repo, rule_uuid);
    if (!rule) co_return Out(std::unexpect, std::unexpected(std::move(rule.error())));
    co_return RuleAction{std::move(*frame), std::move(*repo), std::move(*rule), std::move(post->form)};
}

}  // namespace

PageTask protections_page(http::Request& req) {
    if (auto bad = bad_path(req, {"uuid"})) co_return std::move(*bad);
    // No keys of its own are named here, so the list takes paging and neither search nor sort.
    auto query = profile::list_query(req, {});
    if (!query) co_return std::move(query.error());
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    const pg::Uuid repo_uuid = uuid_of(req, "uuid");
    // The repository is loaded before the rules because they are listed by its internal id, which
    // the path does not give.
    auto r = co_await load_repo_with_owner(*frame, repo_uuid);
    if (!r) co_return std::unexpected(std::move(r.error()));
    auto shown = take_shown(*frame);
    const auto& paging = query->paging;
    const models::ListPage window{paging.page(), paging.page_size()};
    auto rows = co_await models::branch_protection::list_page_for_repo(frame->state->db, r->repo.id, window);
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
    auto page = paging.fill(std::move(*rows));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));

    auto c = repo_context(*frame, *r);
    auto page_value = page.to_json(
        [](const models::BranchProtection& p) { return boost::json::value(models::branch_protection::serialize_branch_protection(p)); });
    // Copied out before `page_value` is moved on the next line; the other way round it would be
    // read after the move.
    c["protections"] = page_value["results"];
    c["page"] = std::move(page_value);
    boost::json::object q;
    // Null when the request named no size, so the template can tell a chosen size from the default
    // one.
    if (query->per_page) q["per_page"] = *query->per_page;
    else q["per_page"] = nullptr;
    c["query"] = std::move(q);
    c["notice"] = text_or_null(shown.notice);
    c["error"] = text_or_null(shown.error);
    c["error_field"] = shown.error_field;
    c["csrf_token"] = *token;
    co_return render(*frame, "staff/repo_protections.html", std::move(c));
}

PageTask protection_new_page(http::Request& req) {
    if (auto bad = bad_path(req, {"uuid"})) co_return std::move(*bad);
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    const pg::Uuid repo_uuid = uuid_of(req, "uuid");
    auto r = co_await load_repo_with_owner(*frame, repo_uuid);
    if (!r) co_return std::unexpected(std::move(r.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    rules::ProtectionForm form;
    // A new rule starts with fast-forward required; the rest of the rule keeps the defaults of its
    // type.
    form.rule.require_fastforward = true;
    form.csrf_token = std::move(*token);
    form.form_once = form_once::fresh();
    const Shown nothing;
    // The null rule makes this the page for a new one: no approvers, no members, and the form
    // posts to protection_create.
    co_return co_await render_protection_edit(*frame, *r, nullptr, form, nothing, nullptr);
}

PageTask protection_create(http::Request& req) {
    if (auto bad = bad_path(req, {"uuid"})) co_return std::move(*bad);
    auto post = co_await form_post(req, read_rule_form);
    if (!post) co_return std::move(post.error());
    auto* form = &post->form;
    const Frame* frame = &post->frame;
    const pg::Uuid repo_uuid = uuid_of(req, "uuid");
    auto r = co_await load_repo_with_owner(*frame, repo_uuid);
    if (!r) co_return std::unexpected(std::move(r.error()));
    // The same form sent again lands on the rule it made.
    if (auto landed = co_await form_once::sent_before(req, frame->user, form->form_once)) co_return std::move(*landed);
    // `refusal` gathers both sources of a message, the form's own check here and the operation's
    // answer below, so both end in the same render. The operation is not called for a form that
    // fails the check.
    std::optional<std::string> refusal = rules::validate(*form);
    std::optional<models::BranchProtection> created;
    if (!refusal) {
        const ops::protection::Target target = target_of(r->repo);
        const auto& repo = r->repo;
        // The lambda refers to `repo`, which lives in this coroutine's frame and so outlasts the
        // awaited call that uses the note.
        const auto note = web::form_once::note<models::BranchProtection>(
            req, form->form_once, [&repo](const models::BranchProtection& made) { return rule_path(repo, made); });
        auto saved = co_await ops::protection::create(*frame->state, frame->user, target, form->rule, ops::protection::Need::Manage, note);
        if (!saved) {
            // A twin of this post may have got through after the check above. Its rule is then the
            // answer, and not a complaint about a conflict with it.
            if (auto landed = co_await form_once::sent_before(req, frame->user, form->form_once)) co_return std::move(*landed);
        }
        if (saved) created = std::move(*saved);
        else if (!(refusal = rules::rule_refusal(saved.error()))) co_return std::unexpected(web_error_from_op(saved.error()));
    }
    if (refusal) {
        // The form goes back as it was read, so the staff user can correct it without typing it
        // all again.
        const Shown refused{std::nullopt, refusal, std::string(rules::refused_field(*form))};
        co_return co_await render_protection_edit(*frame, *r, nullptr, *form, refused, nullptr);
    }
    // `created` is set at this point: every path on which nothing was saved has returned above.
    co_return flash_redirect(*frame, std::string(kNotice), "Branch protection created.", rule_path(r->repo, *created));
}

PageTask protection_edit_page(http::Request& req) {
    if (auto bad = bad_path(req, {"uuid", "protection_uuid"})) co_return std::move(*bad);
    // The one key of the page's own: the search among the team's members when they are more than it offers.
    auto query = http::query(req);
    if (!query) co_return query.error().response();
    auto search = query->one("member_search");
    if (!search) co_return search.error().response();
    std::optional<std::string> member_search;
    // The key may be absent, or present but blank. Both leave `member_search` empty, and the page
    // then offers the first members of the team.
    if (*search) {
        std::string text = forms::trimmed(**search);
        if (!text.empty()) member_search = std::move(text);
    }
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    const pg::Uuid repo_uuid = uuid_of(req, "uuid");
    auto r = co_await load_repo_with_owner(*frame, repo_uuid);
    if (!r) co_return std::unexpected(std::move(r.error()));
    const pg::Uuid rule_uuid = uuid_of(req, "protection_uuid");
    auto rule = co_await rules::load_rule(*frame->state, r->repo, rule_uuid);
    if (!rule) co_return std::unexpected(std::move(rule.error()));
    // Taken once the rule is loaded, so that a failed load does not use up the message.
    auto shown = take_shown(*frame);
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    const rules::ProtectionForm form = rules::form_from_rule(*rule, std::move(*token));
    // Points into the optional above, which stays alive in this coroutine's frame until the render
    // has finished.
    const std::string* searched = member_search ? &*member_search : nullptr;
    co_return co_await render_protection_edit(*frame, *r, &*rule, form, shown, searched);
}

PageTask protection_update(http::Request& req) {
    if (auto bad = bad_path(req, {"uuid", "protection_uuid"})) co_return std::move(*bad);
    auto post = co_await form_post(req, read_rule_form);
    if (!post) co_return std::move(post.error());
    auto* form = &post->form;
    const Frame* frame = &post->frame;
    const pg::Uuid repo_uuid = uuid_of(req, "uuid");
    auto r = co_await load_repo_with_owner(*frame, repo_uuid);
    if (!r) co_return std::unexpected(std::move(r.error()));
    const pg::Uuid rule_uuid = uuid_of(req, "protection_uuid");
    // Loaded before the form is checked, because a refused form is shown beside the stored rule,
    // and so that an unknown rule is a page error whatever was typed.
    auto rule = co_await rules::load_rule(*frame->state, r->repo, rule_uuid);
    if (!rule) co_return std::unexpected(std::move(rule.error()));
    std::optional<std::string> refusal = rules::validate(*form);
    if (!refusal) {
        const ops::protection::Target target = target_of(r->repo);
        const models::BranchProtectionChanges changes = rules::changes_of(*form);
        auto updated =
            co_await ops::protection::update(*frame->state, frame->user, target, rule_uuid, changes, ops::protection::Need::Manage);
        // Success leaves from here. Past this line the operation has refused, and the error either
        // becomes a text for the form or ends the request.
        if (updated) co_return flash_redirect(*frame, std::string(kNotice), "Branch protection updated.", rule_path(r->repo, *updated));
        if (!(refusal = rules::rule_refusal(updated.error()))) co_return std::unexpected(web_error_from_op(updated.error()));
        // The stored rule as it is now, beside what was typed.
        auto again = co_await rules::load_rule(*frame->state, r->repo, rule_uuid);
        if (!again) co_return std::unexpected(std::move(again.error()));
        rule = std::move(*again);
    }
    // The page shows the stored rule under `protection` and the typed values under `form`. No
    // member search is carried over, so the first members are offered again.
    const Shown refused{std::nullopt, refusal, refusal ? std::string(rules::refused_field(*form)) : std::string()};
    co_return co_await render_protection_edit(*frame, *r, &*rule, *form, refused, nullptr);
}

PageTask protection_delete(http::Request& req) {
    auto a = co_await rule_action(req, false, false);
    if (!a) co_return std::move(a.error());
    const ops::protection::Target target = target_of(a->repo.repo);
    auto removed = co_await ops::protection::remove(*a->frame.state, a->frame.user, target, a->rule.uuid, ops::protection::Need::Manage);
    // Every refusal of a delete is a page error, since there is no form to say it on.
    if (!removed) co_return std::unexpected(web_error_from_op(removed.error()));
    // Goes to the list, as the page of the rule no longer exists.
    co_return flash_redirect(a->frame, std::string(kNotice), "Branch protection deleted.", rules_path(a->repo.repo));
}

PageTask protection_approver_add(http::Request& req) {
    auto a = co_await rule_action(req, false, true);
    if (!a) co_return std::move(a.error());
    // Built once and used by the refusals, the note and the final redirect, so all of them lead to
    // the same rule page.
    const std::string back = rule_path(a->repo.repo, a->rule);
    // Said on the rule page over the form and beside the approver's field.
    auto refuse = [&](std::string_view text) {
        // The field key must be set as well: without it take_shown leaves the field empty, and the
        // message would not stand beside the approver's input.
        flash::set_flash(a->frame.session(), std::string(kErrorField), "user_ref");
        return flash_redirect(a->frame, std::string(kError), text, back);
    };
    // The same form sent again lands where the first send went.
    const std::string once = form_once::posted(a->fields);
    if (auto landed = co_await form_once::sent_before(req, a->frame.user, once)) co_return std::move(*landed);
    // From here a blank text, one that cannot be read as a user and one that matches nobody are
    // each refused with their own message, before the operation is called.
    const std::string text = forms::trimmed(a->fields.at("user_ref"));
    if (text.empty()) co_return refuse("User UUID, username, or email is required.");
    auto ref = profile::parse_user_ref(text);
    if (!ref) co_return refuse(ref.error());
    auto user = co_await profile::find_user_ref(*a->frame.state, *ref);
    if (!user) co_return refuse(user.error());
    const ops::protection::Target target = target_of(a->repo.repo);
    // The lambda ignores the user it is given, because a repeated send goes back to the rule page
    // whoever was added.
    const auto note = web::form_once::note<models::User>(req, once, [&back](const models::User&) { return back; });
    auto added = co_await ops::protection::add_approver(*a->frame.state, a->frame.user, target, a->rule.uuid, user->uuid,
                                                        ops::protection::Need::Manage, note);
    if (!added) {
        // Asked before the refusal is worded: the twin of a double send may already have added
        // this approver, and the second should then land like the first.
        if (auto landed = co_await form_once::sent_before(req, a->frame.user, once)) co_return std::move(*landed);
        // Gets the user that was found, so the text can be about that person. An error it has no
        // text for becomes a page error.
        if (auto message = rules::approver_refusal(added.error(), *user)) co_return refuse(*message);
        co_return std::unexpected(web_error_from_op(added.error()));
    }
    co_return flash_redirect(a->frame, std::string(kNotice), "Approver added.", back);
}

PageTask protection_approver_remove(http::Request& req) {
    auto a = co_await rule_action(req, true, false);
    if (!a) co_return std::move(a.error());
    const std::string back = rule_path(a->repo.repo, a->rule);
    // Checked already, because rule_action was called with `with_user`. The user is not looked up
    // here; the UUID goes to the operation as it is.
    const models::UserUuid who{uuid_of(req, "user_uuid")};
    const ops::protection::Target target = target_of(a->repo.repo);
    auto removed =
        co_await ops::protection::remove_approver(*a->frame.state, a->frame.user, target, a->rule.uuid, who, ops::protection::Need::Manage);
    if (!removed) {
        // Unlike a refused addition this sets no field key, so the message stands over the form
        // and beside no input.
        if (auto message = rules::approver_removal_refusal(removed.error()))
            co_return flash_redirect(a->frame, std::string(kError), *message, back);
        co_return std::unexpected(web_error_from_op(removed.error()));
    }
    co_return flash_redirect(a->frame, std::string(kNotice), "Approver removed.", back);
}

}  // namespace web::staff::repos
