/*
 * Serves the member pages of a team: each handler reads the path, query or form, loads the team,
 * checks who may act, and answers with a rendered template or a redirect. The list opens to those
 * whom require_team_member lets in, while adding, changing a role and removing pass through
 * owned_team and its owner gate. Posts keep one order: path uuids, sign-in, form body, form token,
 * team, owner, then the team operation. Outcomes cross a redirect as flash texts in the session,
 * which the list page takes. A refused add is instead rendered again at once with what was typed.
 */
#include "web/profile/members.hpp"

#include <boost/json/object.hpp>

#include <type_traits>

#include "base/uuid.hpp"
#include "core/access.hpp"
#include "db/team_member.hpp"
#include "face/state.hpp"
#include "ops/team.hpp"
#include "repo_access/decide.hpp"
#include "web/flash.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/profile/access.hpp"
#include "web/profile/frame.hpp"

namespace asio = boost::asio;

namespace web::profile {

namespace {

// Session keys of the flash texts. The post handlers write them and team_members_page takes them,
// so both ends must use the same constants.
constexpr std::string_view kNotice = "profile_team_member_notice";
// Written only for role changes and removals; a refused add shows its error in the form without a
// redirect.
constexpr std::string_view kError = "profile_team_member_error";

// Built on the team's uuid, the part the handlers here read from the path, so the address does not
// depend on the slug.
std::string members_path(const models::TeamRow& team) { return "/profile/teams/" + team.uuid.value.to_string() + "/members"; }

// Another person's e-mail address is searched only by those who see everyone's (core::access::sees_every_contact).
models::TeamMemberListFilter members_filter(const ListQuery& q, bool by_email) {
    // Starts without conditions, and a value that is not understood is skipped rather than
    // refused: a role that does not parse leaves the list unfiltered by role.
    models::TeamMemberListFilter f;
    const auto& role = q.get("role");
    const auto& status = q.get("status");
    const auto& order = q.get("order");
    const auto& search = q.get("search");
    if (role) {
        auto parsed = models::team::parse_member_role(forms::trimmed(*role));
        if (parsed) f.role = *parsed;
    }
    // Only the exact texts "true" and "false" filter. A missing status or any other text leaves
    // the flag unset.
    if (status == "true") f.user_is_active = true;
    else if (status == "false") f.user_is_active = false;
    // With no order given the newest members come first. "joined" is another spelling of
    // "created_at", and a leading "-" turns the direction round. An unknown text leaves the
    // filter's own default order in place.
    if (!order) f.order = models::ListOrder{"created_at", models::SortDirection::Desc};
    else if (*order == "created_at" || *order == "joined") f.order = models::ListOrder{"created_at", models::SortDirection::Asc};
    else if (*order == "-created_at" || *order == "-joined") f.order = models::ListOrder{"created_at", models::SortDirection::Desc};
    if (search) {
        // One search text is put into several fields at once. "anna" sets username and name, plus
        // e-mail when allowed; the uuid is set only if the text parses as one. A text of spaces
        // trims to empty and sets nothing.
        std::string text = forms::trimmed(*search);
        if (!text.empty()) {
            if (auto uuid = base::uuid::parse(text)) f.user_uuid = models::UserUuid{*uuid};
            // Without this condition a hit would confirm an address that member_row keeps from the
            // same viewer.
            if (by_email) f.user_email = text;
            f.user_username = text;
            f.user_name = text;
        }
    }
    return f;
}

// Contact details are decided row by row, because the answer depends on both the viewer and the
// member shown.
boost::json::value member_row(const models::TeamMemberDetail& d, const models::User& viewer) {
    return boost::json::value(
        models::team::serialize_member_detail(d, core::access::sees_contact_of(repo_access::viewer_of(viewer), d.user_id.value)));
}

// The start of every member page and action: the user, a post's form token (before the team, so a forged
// post learns nothing of which teams exist or who owns them), then the team of the path and its owner gate.
// The form pages show the team with its counts (`models::Team`); a role change or removal, which answers with a
// redirect, reads its row alone (`models::TeamRow`).
template <class T>
struct OwnedTeamOf {
    Frame frame;
    T team;
    bool owns = false;  // staff pass the gate without owning the team
};
using OwnedTeam = OwnedTeamOf<models::Team>;

// The branch not taken is discarded at compile time, so the other loader's result never has to
// convert to T. Any T other than TeamRow takes the full loader.
template <class T>
asio::awaitable<std::expected<T, WebError>> load_team_as(const core::state::AppState& state, const pg::Uuid& uuid) {
    if constexpr (std::is_same_v<T, models::TeamRow>) co_return co_await load_team_row_by_uuid(state, uuid);
    else co_return co_await load_team_by_uuid(state, uuid);
}

// A post passes its sign-in guard (`signed_in`, from `post_frame`) before its form is read.
template <class T = models::Team>
asio::awaitable<std::expected<OwnedTeamOf<T>, WebError>> owned_team(http::Request& req, const pg::Uuid& uuid,
                                                                    const std::string* posted_token = nullptr,
                                                                    std::optional<Frame> signed_in = std::nullopt) {
    // A starting value only: one of the three branches below always replaces it.
    std::expected<Frame, WebError> frame = std::unexpected(WebError(WebError::Kind::Unauthorized, "session"));
    // A frame handed in wins, so a post that has already passed post_frame does not run it twice.
    // With neither a frame nor a token the request is a page view and takes page_frame.
    if (signed_in) frame = std::move(*signed_in);
    else if (posted_token) frame = co_await post_frame(req, false);
    else frame = co_await page_frame(req, false);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    // The pointer marks a post, not the text behind it: an empty token still goes to verify_csrf,
    // and only a null pointer skips the check.
    if (posted_token) {
        if (auto ok = forms::verify_csrf(req, *posted_token); !ok) co_return std::unexpected(std::move(ok.error()));
    }
    auto team = co_await load_team_as<T>(*frame->state, uuid);
    if (!team) co_return std::unexpected(std::move(team.error()));
    auto owner = co_await require_team_owner(*frame->state, *team, frame->user);
    // Two answers are packed in `owner`: the expected says whether the gate let the person
    // through, the bool inside whether they own the team. Refusing on the bool would shut out
    // staff.
    if (!owner) co_return std::unexpected(std::move(owner.error()));
    co_return OwnedTeamOf<T>{std::move(*frame), std::move(*team), *owner};
}

// The form shows the team with its counts; `error` is said over the form and beside the field `error_field`
// names ("user_ref" or "role").
PageResult render_member_new(const Frame& frame, const models::Team& team, bool owns, const std::string& user_ref, const std::string& role,
                             const std::string& token, std::optional<std::string> error, const std::string& once,
                             std::string_view error_field = "") {
    boost::json::object c;
    c["title"] = "Add member";
    c["current_user"] = models::user::serialize_user(frame.user);
    c["team"] = models::team::serialize_team(team);
    c["team_owner"] = owns;
    boost::json::object f;
    f["user_ref"] = user_ref;
    f["role"] = role;
    f["csrf_token"] = token;
    // A fresh key when the form is first shown, the posted key when a refused form comes back, so
    // the corrected send still counts as the same form.
    f["form_once"] = once;
    c["form"] = std::move(f);
    c["error"] = optional_text(error);
    c["error_field"] = error_field;
    c["csrf_token"] = token;
    c["session"] = nullptr;
    return render(frame, "profile/team_member_new.html", std::move(c));
}

// The refusals of a role change or removal that the members page shows; the rest are page errors.
PageResult member_change_refused(const OwnedTeamOf<models::TeamRow>& o, const pg::Uuid& user_uuid, const ops::OpError& e) {
    // The text is the operation's own and is shown on the members page after the redirect.
    if (e.is(ops::OpError::Kind::Conflict)) return flash_redirect(o.frame, std::string(kError), e.message(), members_path(o.team));
    // Worded with the uuid from the path, because the operation was called with a slug and a
    // username that the address does not contain.
    if (e.is(ops::OpError::Kind::NotFound))
        return std::unexpected(WebError(WebError::Kind::NotFound, "user with uuid '" + user_uuid.to_string() + "' not found"));
    // The owner gate has already passed by now, so this covers a refusal by the operation itself.
    if (e.is(ops::OpError::Kind::Forbidden)) return std::unexpected(WebError(WebError::Kind::Forbidden, "team_owner"));
    return std::unexpected(web_error_from_op(e));
}

// Decides three things in change_member: which fields are read, whether a role is parsed, and
// which operation runs.
enum class MemberChange { Role, Remove };

asio::awaitable<PageResult> change_member(http::Request& req, MemberChange change) {
    // Both path uuids are read before sign-in and before any loading, so a malformed address is
    // answered first.
    auto uuid = uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto user_uuid = uuid_param(req, "user_uuid");
    if (!user_uuid) co_return std::move(user_uuid.error());
    auto signed_in = co_await post_frame(req, false);
    if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    std::expected<forms::Fields, http::Rejection> fields = std::unexpected(http::Rejection{});
    // Only a role change asks for "role"; for the same reason the field is read further down in
    // that case alone.
    if (change == MemberChange::Role) fields = forms::pick_fields(*params, {"role", "csrf_token"}, {});
    else fields = forms::pick_fields(*params, {"csrf_token"}, {});
    if (!fields) co_return fields.error().response();
    // A reference into `fields`, and owned_team gets a pointer to it, so `fields` must stay
    // unmoved while that call is awaited.
    const std::string& posted = fields->at("csrf_token");
    auto owned = co_await owned_team<models::TeamRow>(req, *uuid, &posted, std::move(*signed_in));
    if (!owned) co_return std::unexpected(std::move(owned.error()));
    const std::string role_text = change == MemberChange::Role ? forms::trimmed(fields->at("role")) : std::string();
    const std::string back = members_path(owned->team);
    // A removal never reads this value; a role change replaces it before use.
    models::TeamMemberRole role = models::TeamMemberRole::Member;
    if (change == MemberChange::Role) {
        // Blank and unknown roles are told apart: "  " trims to empty and gets this text, while
        // any other text goes to the parser, whose own message is shown.
        if (role_text.empty() || posted.empty()) co_return flash_redirect(owned->frame, std::string(kError), "Role is required.", back);
        auto parsed = models::team::parse_member_role(role_text);
        if (!parsed) co_return flash_redirect(owned->frame, std::string(kError), parsed.error(), back);
        role = *parsed;
    }
    const UuidRef ref{*user_uuid};
    const UserRef by_uuid{ref};
    // The path names the person by uuid but the operations take a username, so the user is looked
    // up first. A failed lookup returns to the members page with its text.
    auto member = co_await find_user_ref(*owned->frame.state, by_uuid);
    if (!member) co_return flash_redirect(owned->frame, std::string(kError), member.error(), back);
    // Both references point into objects held by this coroutine, so they stay valid while the
    // operation is awaited.
    const std::string& slug = owned->team.slug.value;
    const std::string& username = member->username.value;
    if (change == MemberChange::Role) {
        auto changed = co_await ops::team::set_member_role(*owned->frame.state, owned->frame.user, slug, username, role);
        if (!changed) co_return member_change_refused(*owned, *user_uuid, changed.error());
        co_return flash_redirect(owned->frame, std::string(kNotice), "Member role updated.", back);
    }
    auto removed = co_await ops::team::remove_member(*owned->frame.state, owned->frame.user, slug, username);
    if (!removed) co_return member_change_refused(*owned, *user_uuid, removed.error());
    co_return flash_redirect(owned->frame, std::string(kNotice), "Member removed.", back);
}

}  // namespace

PageTask team_members_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto uuid = uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto query = list_query(req, {"search", "role", "status", "order"});
    if (!query) co_return std::move(query.error());
    const auto& paging = query->paging;
    auto frame = co_await page_frame(req, false);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto team = co_await load_team_by_uuid(state, *uuid);
    if (!team) co_return std::unexpected(std::move(team.error()));
    // Membership is enough to see the list, so this page does not use owned_team, which would
    // admit only owners and staff.
    auto member = co_await require_team_member(state, *team, frame->user);
    if (!member) co_return std::unexpected(std::move(member.error()));
    // Asked in addition to the member gate: ownership does not decide who sees the page, only what
    // it offers.
    auto owner = co_await models::team::is_owner(state.db, *team, frame->user.id);
    if (!owner) co_return std::unexpected(error::from_db_error(std::move(owner.error())));
    // Taken after the gates, so a request refused above does not reach the stored texts.
    auto notice = flash::take_flash(frame->session(), kNotice);
    // This local shares its name with the namespace used below. `error::from_db_error` still
    // resolves, since lookup before `::` ignores variables.
    auto error = flash::take_flash(frame->session(), kError);

    const auto filter = members_filter(*query, core::access::sees_every_contact(repo_access::viewer_of(frame->user)));
    const models::ListPage window{paging.page(), paging.page_size()};
    auto rows = co_await models::team::list_members(state.db, *team, filter, window);
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
    // The rows are passed on untrimmed, with the look-ahead row that list_members reads past the
    // page size.
    auto page = paging.fill(std::move(*rows));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));

    boost::json::object c;
    c["title"] = "Team members";
    c["current_user"] = models::user::serialize_user(frame->user);
    c["team"] = models::team::serialize_team(*team);
    c["team_owner"] = *owner;
    const models::User& viewer = frame->user;
    c["members_page"] = page.to_json([&viewer](const models::TeamMemberDetail& d) { return member_row(d, viewer); });
    c["member_notice"] = optional_text(notice);
    c["member_error"] = optional_text(error);
    // Can differ from team_owner: staff manage teams they do not own.
    c["can_manage_members"] = ops::team::manages(frame->user, *owner);
    c["query"] = query->echo();
    c["csrf_token"] = *token;
    c["session"] = nullptr;
    co_return render(*frame, "profile/team_members.html", std::move(c));
}

PageTask team_member_new_page(http::Request& req) {
    auto uuid = uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    // The default T loads the team with its counts, which the form page needs.
    auto owned = co_await owned_team(req, *uuid);
    if (!owned) co_return std::unexpected(std::move(owned.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // The first showing has an empty user, the role "member" chosen, no error and a new once key.
    co_return render_member_new(owned->frame, owned->team, owned->owns, "", "member", *token, std::nullopt, form_once::fresh());
}

PageTask team_member_add(http::Request& req) {
    auto uuid = uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto signed_in = co_await post_frame(req, false);
    if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    // The once key is in the optional list, so a post without it is not refused here.
    auto fields = forms::pick_fields(*params, {"user_ref", "role", "csrf_token"}, {form_once::kField});
    if (!fields) co_return fields.error().response();
    const std::string& posted = fields->at("csrf_token");
    // An accepted add answers with a redirect, so the team's row is read alone; the form shown again reads the
    // team with its counts.
    auto owned = co_await owned_team<models::TeamRow>(req, *uuid, &posted, std::move(*signed_in));
    if (!owned) co_return std::unexpected(std::move(owned.error()));
    const std::string once = form_once::posted(*fields);
    // The same form sent again lands on the members it added to.
    if (auto landed = co_await form_once::sent_before(req, owned->frame.user, once)) co_return std::move(*landed);
    const std::string user_ref = forms::trimmed(fields->at("user_ref"));
    const std::string role_text = forms::trimmed(fields->at("role"));
    // Fetched before the first check that can refuse, because `again` needs it to render the form.
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // A coroutine lambda that captures by reference. Each call is awaited on the spot, while the
    // lambda and the locals it refers to are alive; a call left running after this handler ended
    // would read dead objects.
    auto again = [&](std::string error, std::string_view field) -> asio::awaitable<PageResult> {
        // The team is read a second time, since `owned` holds only its row. That read can fail by
        // itself and then gives a page error instead of the form.
        auto team = co_await load_team_by_uuid(*owned->frame.state, *uuid);
        if (!team) co_return std::unexpected(std::move(team.error()));
        co_return render_member_new(owned->frame, *team, owned->owns, user_ref, role_text, *token, std::move(error), once, field);
    };
    // One text covers both fields, but the mark goes to the first blank one: with both blank it is
    // "user_ref", with only the role blank it is "role".
    if (user_ref.empty() || role_text.empty() || posted.empty())
        co_return co_await again("User identifier and role are required.", user_ref.empty() ? "user_ref" : "role");
    auto ref = parse_user_ref(user_ref);
    if (!ref) co_return co_await again(ref.error(), "user_ref");
    auto role = models::team::parse_member_role(role_text);
    if (!role) co_return co_await again(role.error(), "role");
    // Unlike the lookup by path uuid in change_member, this one is given the acting user, because
    // the typed reference may be a kind that not everyone may search by.
    auto member = co_await find_user_ref_seen_by(*owned->frame.state, *ref, owned->frame.user);
    if (!member) co_return co_await again(member.error(), "user_ref");

    const std::string& slug = owned->team.slug.value;
    const std::string& username = member->username.value;
    const std::string members = members_path(owned->team);
    // The callback gives the address a repeated send lands on. It borrows `members`, which must
    // therefore outlive the add_member call.
    const auto note =
        web::form_once::note<models::TeamMemberDetail>(req, once, [&members](const models::TeamMemberDetail&) { return members; });
    auto added = co_await ops::team::add_member(*owned->frame.state, owned->frame.user, slug, username, *role, note);
    if (!added) {
        // Two equal posts can both pass the first lookup. If the other one finishes first, this
        // add fails, and the second lookup sends the person to the members page instead of telling
        // them that the member already exists.
        if (auto landed = co_await form_once::sent_before(req, owned->frame.user, once)) co_return std::move(*landed);
        const auto& e = added.error();
        // Names the user who was found, not the text typed, which may have been a uuid.
        if (e.is(ops::OpError::Kind::Conflict)) co_return co_await again(display_name(*member) + " is already a member.", "user_ref");
        if (e.is(ops::OpError::Kind::Forbidden)) co_return std::unexpected(WebError(WebError::Kind::Forbidden, "team_owner"));
        co_return std::unexpected(web_error_from_op(e));
    }
    co_return flash_redirect(owned->frame, std::string(kNotice), "Member added.", members);
}

PageTask team_member_role_update(http::Request& req) { co_return co_await change_member(req, MemberChange::Role); }
PageTask team_member_remove(http::Request& req) { co_return co_await change_member(req, MemberChange::Remove); }

}  // namespace web::profile
