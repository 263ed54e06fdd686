/*
 * Serves the staff pages that list a team's members, add one, change a role and remove one.
 * Handlers check the path's uuids first, then obtain the staff frame, through page_frame for a
 * page or form_post for a submission, and then load the team. Changes go through ops::team, which
 * is given the team's slug and the username, so the uuids and typed references are resolved to
 * those beforehand. A finished change redirects to the member list with a flash message, which
 * team_members_page takes from the session and shows. The add form also carries a one-time value,
 * so a repeated submission lands where the first one did.
 */
#include <boost/json/object.hpp>

#include <optional>
#include <string>

#include "base/uuid.hpp"
#include "db/team_member.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"
#include "ops/team.hpp"
#include "web/flash.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/profile/access.hpp"
#include "web/profile/frame.hpp"
#include "web/staff/form_post.hpp"
#include "web/staff/frame.hpp"
#include "web/staff/teams.hpp"

namespace asio = boost::asio;

namespace web::staff::teams {

namespace {

// Session keys shared by the redirects that set a message and team_members_page, which takes it.
// Refusals on the add form do not use them: they are rendered straight into the form.
constexpr std::string_view kNotice = "staff_team_member_notice";
constexpr std::string_view kError = "staff_team_member_error";

// Must match the member list route in router.cpp, since the redirects after a change land here. It
// is built from the uuid because the route looks teams up by uuid, not by slug.
std::string members_path(const models::TeamRow& team) { return "/staff/teams/" + team.uuid.value.to_string() + "/members"; }

// Staff search members by e-mail address too.
models::TeamMemberListFilter members_filter(const profile::ListQuery& q) {
    models::TeamMemberListFilter f;
    // A role that does not parse is dropped without an error, leaving f.role as constructed. The
    // other conditions still apply.
    if (const auto& role = q.get("role"))
        if (auto parsed = models::team::parse_member_role(forms::trimmed(*role))) f.role = *parsed;
    const auto& status = q.get("status");
    // Compared exactly, without the trimming that role and search get. An absent status equals
    // neither word, so the activity condition stays unset.
    if (status == "true") f.user_is_active = true;
    else if (status == "false") f.user_is_active = false;
    // Only an absent order gives newest first by default. "joined" is another word for created_at
    // and a leading minus reverses it, so "-joined" sorts by created_at descending. An unknown
    // word such as "name" matches no branch and leaves f.order as constructed.
    const auto& order = q.get("order");
    if (!order) f.order = models::ListOrder{"created_at", models::SortDirection::Desc};
    else if (*order == "created_at" || *order == "joined") f.order = models::ListOrder{"created_at", models::SortDirection::Asc};
    else if (*order == "-created_at" || *order == "-joined") f.order = models::ListOrder{"created_at", models::SortDirection::Desc};
    if (const auto& search = q.get("search")) {
        std::string text = forms::trimmed(*search);
        if (!text.empty()) {
            // The uuid is parsed before the text is moved away on the next line. The text fills
            // the e-mail, username and name conditions even when it is also a uuid.
            if (auto uuid = base::uuid::parse(text)) f.user_uuid = models::UserUuid{*uuid};
            f.user_email = f.user_username = f.user_name = std::move(text);
        }
    }
    return f;
}

// The add form's trimmed values, kept together so that a refused form can be shown again as it was
// filled in.
struct MemberForm {
    std::string user_ref, role;
    std::string form_once;  // the one-time value (web/form_once.hpp)
};

// `error` is said over the form and beside the field `error_field` names ("user_ref" or "role").
PageResult render_member_new(const Frame& frame, const models::Team& team, const MemberForm& form, const std::string& token,
                             std::optional<std::string> error, std::string_view error_field = "") {
    auto c = base_context(frame, "Staff - Add Member");
    c["team"] = models::team::serialize_team(team);
    c["form"] = boost::json::object{{"user_ref", form.user_ref}, {"role", form.role}, {"csrf_token", token}, {"form_once", form.form_once}};
    c["error"] = text_or_null(error);
    c["error_field"] = error_field;
    c["csrf_token"] = token;  // the navigation's sign-out form
    return render(frame, "staff/team_member_new.html", std::move(c));
}

// A refused role change or removal: the team's last owner stays (the members page says why), a user who is
// not a member is the error page, the rest as every page's.
PageResult change_refused(const Frame& frame, const models::TeamRow& team, const pg::Uuid& user_uuid, const ops::OpError& e) {
    // A conflict is something staff can act on, so it goes back to the member list in the
    // operation's own words. The operation was called with a username, so its not-found message is
    // replaced by one naming the uuid from the request path.
    if (e.is(ops::OpError::Kind::Conflict)) return flash_redirect(frame, std::string(kError), e.message(), members_path(team));
    if (e.is(ops::OpError::Kind::NotFound))
        return std::unexpected(WebError(WebError::Kind::NotFound, "user with uuid '" + user_uuid.to_string() + "' not found"));
    return std::unexpected(web_error_from_op(e));
}

// Decides which form fields change_member accepts, whether a role is parsed and which operation
// runs.
enum class MemberChange { Role, Remove };

std::expected<forms::Fields, http::Rejection> role_fields(const http::Params& params) {
    return forms::pick_fields(params, {"role", "csrf_token"}, {});
}

// The second list holds fields that may be missing, so a form without the one-time value is still
// accepted. The first list holds those read later with at().
std::expected<forms::Fields, http::Rejection> member_fields(const http::Params& params) {
    return forms::pick_fields(params, {"user_ref", "role", "csrf_token"}, {form_once::kField});
}

// Role changes and removals share this path because they differ only in the form, the role parsing
// and the final call. Both uuids are checked before the form is read, so a malformed path is
// answered first.
asio::awaitable<PageResult> change_member(http::Request& req, MemberChange change) {
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto user_uuid = profile::uuid_param(req, "user_uuid");
    if (!user_uuid) co_return std::move(user_uuid.error());
    // Whichever function is chosen must yield csrf_token, because it is read with at() below for
    // both kinds of change.
    auto post = co_await form_post(req, change == MemberChange::Role ? role_fields : token_form);
    if (!post) co_return std::move(post.error());
    // These pointers, and the reference to the token below, look into post, which must therefore
    // stay alive and unmoved until the coroutine ends.
    const forms::Fields* fields = &post->form;
    const Frame* frame = &post->frame;
    const std::string& sent = fields->at("csrf_token");
    // A role change or removal answers with a redirect: the team's counts are not read.
    auto team = co_await profile::load_team_row_by_uuid(*frame->state, *uuid);
    if (!team) co_return std::unexpected(std::move(team.error()));
    const std::string back = members_path(*team);

    // The starting value only fills the variable: a removal does not read it, and a role change
    // overwrites it or returns before using it.
    models::TeamMemberRole role = models::TeamMemberRole::Member;
    if (change == MemberChange::Role) {
        const std::string role_text = forms::trimmed(fields->at("role"));
        if (role_text.empty() || sent.empty()) co_return flash_redirect(*frame, std::string(kError), "Role is required.", back);
        auto parsed = models::team::parse_member_role(role_text);
        if (!parsed) co_return flash_redirect(*frame, std::string(kError), parsed.error(), back);
        role = *parsed;
    }
    // Wrapping the path's uuid as a user reference lets the lookup used by the add form serve here
    // too. It supplies the username the operations need. A failed lookup returns to the member
    // list with a message, while a known user who is not in the team is left to change_refused.
    const profile::UserRef by_uuid{profile::UuidRef{*user_uuid}};
    auto member = co_await profile::find_user_ref(*frame->state, by_uuid);
    if (!member) co_return flash_redirect(*frame, std::string(kError), member.error(), back);

    const std::string& slug = team->slug.value;
    const std::string& username = member->username.value;
    if (change == MemberChange::Role) {
        auto changed = co_await ops::team::set_member_role(*frame->state, frame->user, slug, username, role);
        if (!changed) co_return change_refused(*frame, *team, *user_uuid, changed.error());
        co_return flash_redirect(*frame, std::string(kNotice), "Member role updated.", back);
    }
    auto removed = co_await ops::team::remove_member(*frame->state, frame->user, slug, username);
    if (!removed) co_return change_refused(*frame, *team, *user_uuid, removed.error());
    co_return flash_redirect(*frame, std::string(kNotice), "Member removed.", back);
}

}  // namespace

PageTask team_members_page(http::Request& req) {
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    // These are the names members_filter reads, so a new filter has to be added in both places.
    auto query = profile::list_query(req, {"search", "role", "status", "order"});
    if (!query) co_return std::move(query.error());
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    // Taken before the team is loaded: a message is shown once or never.
    auto notice = flash::take_flash(frame->session(), kNotice);
    auto error = flash::take_flash(frame->session(), kError);
    auto team = co_await profile::load_team_by_uuid(*frame->state, *uuid);
    if (!team) co_return std::unexpected(std::move(team.error()));
    const auto& paging = query->paging;
    const auto filter = members_filter(*query);
    const models::ListPage window{paging.page(), paging.page_size()};
    auto rows = co_await models::team::list_members(frame->state->db, *team, filter, window);
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));

    // The rows are moved into the page here, so rows must not be used afterwards.
    auto page = paging.fill(std::move(*rows));
    auto c = base_context(*frame, "Staff - Team Members");
    c["team"] = models::team::serialize_team(*team);
    c["members_page"] =
        page.to_json([](const models::TeamMemberDetail& d) { return boost::json::value(models::team::serialize_member_detail(d)); });
    c["member_notice"] = text_or_null(notice);
    c["member_error"] = text_or_null(error);
    c["query"] = query->echo();
    c["csrf_token"] = *token;
    co_return render(*frame, "staff/team_members.html", std::move(c));
}

PageTask member_new_page(http::Request& req) {
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto team = co_await profile::load_team_by_uuid(*frame->state, *uuid);
    if (!team) co_return std::unexpected(std::move(team.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // A new form starts with an empty user, the role "member" and a one-time value of its own, so
    // two openings of the page count as two separate submissions.
    co_return render_member_new(*frame, *team, MemberForm{"", "member", form_once::fresh()}, *token, std::nullopt);
}

PageTask member_add(http::Request& req) {
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto post = co_await form_post(req, member_fields);
    if (!post) co_return std::move(post.error());
    const forms::Fields* fields = &post->form;
    const Frame* frame = &post->frame;
    const std::string& sent = fields->at("csrf_token");
    // An accepted add answers with a redirect, so the team's row is read alone; the form shown again reads the
    // team with its counts.
    auto team = co_await profile::load_team_row_by_uuid(*frame->state, *uuid);
    if (!team) co_return std::unexpected(std::move(team.error()));
    const MemberForm form{forms::trimmed(fields->at("user_ref")), forms::trimmed(fields->at("role")), form_once::posted(*fields)};
    // The same form sent again lands on the members it added to.
    if (auto landed = co_await form_once::sent_before(req, frame->user, form.form_once)) co_return std::move(*landed);
    // The lambda is a coroutine that captures this function's locals by reference, so it must be
    // awaited here and not left running after the return. The message is taken by value to survive
    // the awaits, and field is a view, so callers pass literals. The form goes back with the
    // one-time value already in it rather than a fresh one.
    auto again = [&](std::string message, std::string_view field) -> asio::awaitable<PageResult> {
        auto token = forms::authenticity_token(req);
        if (!token) co_return std::unexpected(std::move(token.error()));
        auto counted = co_await profile::load_team_by_uuid(*frame->state, *uuid);
        if (!counted) co_return std::unexpected(std::move(counted.error()));
        co_return render_member_new(*frame, *counted, form, *token, std::move(message), field);
    };
    if (form.user_ref.empty() || form.role.empty() || sent.empty())
        co_return co_await again("User identifier and role are required.", form.user_ref.empty() ? "user_ref" : "role");
    // The reference is judged before the role.
    auto ref = profile::parse_user_ref(form.user_ref);
    if (!ref) co_return co_await again(ref.error(), "user_ref");
    auto role = models::team::parse_member_role(form.role);
    if (!role) co_return co_await again(role.error(), "role");
    // The lookup waits until both texts have parsed. A well-formed reference to an unknown user
    // sent with a bad role is therefore refused for the role first.
    auto user = co_await profile::find_user_ref(*frame->state, *ref);
    if (!user) co_return co_await again(user.error(), "user_ref");

    const std::string members = members_path(*team);
    // The note ties the one-time value to the member list as its landing place and travels into
    // the operation with the add. Its lambda holds members by reference, so that string must
    // outlive the call.
    const auto note = web::form_once::note<models::TeamMemberDetail>(req, form.form_once,
                                                                     [&members](const models::TeamMemberDetail&) { return members; });
    auto added = co_await ops::team::add_member(*frame->state, frame->user, team->slug.value, user->username.value, *role, note);
    if (!added) {
        // Asked a second time because the same form may have gone through since the first check.
        // With a double click both requests can pass that check; one adds the user and the other
        // fails as a duplicate. This sends the second to the member list too, so it must come
        // before the duplicate test below.
        if (auto landed = co_await form_once::sent_before(req, frame->user, form.form_once)) co_return std::move(*landed);
        // A user already in the team is a mistake the form can show beside the field; other
        // failures become an error page.
        if (added.error().constraint() == ops::Constraint::TeamMemberExists)
            co_return co_await again("User is already a member.", "user_ref");
        co_return std::unexpected(web_error_from_op(added.error()));
    }
    co_return flash_redirect(*frame, std::string(kNotice), "Member added.", members);
}

// Both handlers need {uuid} and {user_uuid} in their route, since change_member reads both from
// the path.
PageTask member_role_update(http::Request& req) { co_return co_await change_member(req, MemberChange::Role); }
PageTask member_remove(http::Request& req) { co_return co_await change_member(req, MemberChange::Remove); }

}  // namespace web::staff::teams
