/*
 * Serves the pages on which a signed-in user lists, creates, views, changes and deletes their own
 * sign-up invites. Before touching an invite, a handler passes require_invite_access, whose Gate
 * carries the frame and the site settings. A posting handler then reads the body, checks the form
 * token and calls an operation in ops::signup_invite, and success ends in a flash message and a
 * redirect. A refused creation redraws its form at once, while a refused change or delete travels
 * through the session's flash messages, which invite_page takes out again. router() binds the
 * handlers to their paths.
 */
#include "web/profile/invites.hpp"

#include <boost/json/object.hpp>

#include <chrono>

#include "base/uuid.hpp"
#include "core/validation.hpp"
#include "db/site_settings.hpp"
#include "face/state.hpp"
#include "ops/signup_invite.hpp"
#include "web/flash.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/profile/frame.hpp"

namespace asio = boost::asio;

namespace web::profile_invites {

namespace {

using profile::Frame;
using profile::optional_text;

// Both the list page and the invite's page take these two keys, so a message appears on whichever
// of them is opened first after it was set.
constexpr std::string_view kNotice = "profile_invite_notice";
constexpr std::string_view kError = "profile_invite_error";
// A refused change: the field its error is about, and what was typed, for the invite's page to show again.
constexpr std::string_view kErrorField = "profile_invite_error_field";
constexpr std::string_view kTypedEmail = "profile_invite_typed_email";
constexpr std::string_view kTypedExpiry = "profile_invite_typed_expires_in";
// The choices named here must stay in step with those expires_at_from_choice accepts.
constexpr std::string_view kBadChoice = "Expiration must be one of `1h`, `1d`, or `3d`.";

std::string invite_path(const pg::Uuid& uuid) { return "/profile/invites/" + uuid.to_string(); }

// The frame of every invite page and action: signed in (a visitor is sent to sign in, before anything is
// read), then invites open to users, else NotFound "profile_invites" (staff too).
struct Gate {
    Frame frame;
    // The settings the gate was decided on, kept so that the handlers can pass them to own_limit
    // without a second read.
    models::SiteSettings settings;
};

// Asks page_frame not to read the navigation flag, since the settings are fetched here anyway and
// one read then serves both. Form posts come through here too, so a visitor who posts is sent to
// sign in instead of getting the 401 of post_frame.
asio::awaitable<std::expected<Gate, WebError>> require_invite_access(http::Request& req) {
    auto frame = co_await profile::page_frame(req, false);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto settings = co_await models::site_settings::get(frame->state->db);
    if (!settings) co_return std::unexpected(error::from_db_error(std::move(settings.error())));
    if (!ops::signup_invite::open_to_users(*settings))
        co_return std::unexpected(web_refusal(WebError::Kind::NotFound, ops::Reason::InvitesClosed));
    frame->show_invites_nav = true;
    co_return Gate{std::move(*frame), std::move(*settings)};
}

std::string time_text(base::time::Timestamp t) {
    return base::time::format_rfc3339(t, base::time::Fraction::Fewest, base::time::Zone::PlusZero);
}

// One invite as the pages show it. The person who used the invite is named, never their e-mail address.
boost::json::object invite_view(const models::SignupInviteDetail& d, const std::string& base_url, base::time::Timestamp now) {
    const auto& i = d.invite;
    boost::json::object o;
    o["uuid"] = i.uuid.to_string();
    o["email"] = optional_text(i.email);
    // The base URL's path always ends in "/" and carries no query: the link resolves to base + relative path.
    o["signup_url"] = base_url + "signup/invite/" + i.uuid.to_string();
    o["created_at"] = time_text(i.created_at.value);
    o["expires_at"] = time_text(i.expires_at.value);
    if (i.accepted_at) o["accepted_at"] = time_text(i.accepted_at->value);
    else o["accepted_at"] = nullptr;
    if (d.user_username) o["accepted_user_username"] = d.user_username->value;
    else o["accepted_user_username"] = nullptr;
    o["accepted_user_name"] = optional_text(d.user_name);
    o["accepted_user_email"] = nullptr;
    const InviteBadge shown = invite_badge(i, now);
    o["status_label"] = shown.label;
    o["status_badge_class"] = shown.badge_class;
    // Taken from the status, as the badge is, and not from accepted_at, so this flag and the
    // "Accepted" label cannot disagree.
    o["is_accepted"] = i.status == models::SignupInviteStatus::Accepted;
    return o;
}

// `once`: the form's one-time value (web/form_once.hpp).
// `error` is said over the form and beside the field `error_field` names ("email" or "expires_in"; "" for none).
PageResult render_new(const Frame& frame, const std::string& email, const std::string& expires_in, const std::string& token,
                      std::optional<std::string> error, bool disabled, const std::string& once, std::string_view error_field = "") {
    // base_context leaves the navigation key out; it is set to true below, which holds because the
    // callers have passed the gate.
    auto c = profile::base_context(frame, "Profile - New Invite", false);
    c["csrf_token"] = token;
    boost::json::object f;
    f["email"] = email;
    f["expires_in"] = expires_in;
    f["csrf_token"] = token;
    f["form_once"] = once;
    c["form"] = std::move(f);
    c["error"] = optional_text(error);
    c["error_field"] = error_field;
    c["invite_creation_disabled"] = disabled;
    c["show_profile_invites_nav"] = true;
    return profile::render(frame, "profile/invite_new.html", std::move(c));
}

// The user's id is part of the lookup, so someone else's invite is answered like one that does not
// exist. Other store failures stay distinct and become their own page error.
asio::awaitable<std::expected<models::SignupInviteDetail, WebError>> own_invite(const Frame& frame, const pg::Uuid& uuid) {
    auto found = co_await models::signup_invite::find_detail_for_creator(frame.state->db, uuid, frame.user.id);
    if (!found) {
        if (found.error().is(models::DbError::Kind::NotFound))
            co_return std::unexpected(web_refusal(WebError::Kind::NotFound, ops::Reason::InviteMissing));
        co_return std::unexpected(error::from_db_error(std::move(found.error())));
    }
    co_return std::move(*found);
}

// A posted invite form, trimmed, after its token was checked.
struct PostedInvite {
    std::string email, expires_in;
};

// Relies on the caller having picked all three fields by these names. The trimmed values are
// handed out only once the token has been verified, so a handler cannot act on a form that failed
// the check.
std::expected<PostedInvite, WebError> read_invite_form(const http::Request& req, const forms::Fields& fields) {
    PostedInvite posted{forms::trimmed(fields.at("email")), forms::trimmed(fields.at("expires_in"))};
    if (auto ok = forms::verify_csrf(req, fields.at("csrf_token")); !ok) return std::unexpected(std::move(ok.error()));
    return posted;
}

// The operation's input: the expiry of a choice already read, a blank address none.
ops::signup_invite::OwnInput own_input(const PostedInvite& posted, base::time::Timestamp expires_at) {
    ops::signup_invite::OwnInput input;
    input.expires_at = models::DateTime{expires_at};
    if (!posted.email.empty()) input.email = posted.email;
    return input;
}

// A refused change said on the invite's page, over the form and beside `field` ("" for none), what was typed kept.
PageResult change_said(const Frame& frame, const pg::Uuid& uuid, const PostedInvite& posted, std::string_view message,
                       std::string_view field) {
    // These three messages and the error text set by flash_redirect belong together. The field is
    // set even for an error about no field, because invite_page restores the typed values only
    // when it finds both the error and the field.
    flash::set_flash(frame.session(), std::string(kErrorField), field);
    flash::set_flash(frame.session(), std::string(kTypedEmail), posted.email);
    flash::set_flash(frame.session(), std::string(kTypedExpiry), posted.expires_in);
    return profile::flash_redirect(frame, std::string(kError), message, invite_path(uuid));
}

// The refusals of an invite change (`posted`) or delete (none) shown on the invite's page; the rest are page
// errors. An address the store refuses is the address's; an expiry it cannot read is the expiry's; an invite used
// meanwhile is no field's.
PageResult change_refused(const Frame& frame, const pg::Uuid& uuid, const PostedInvite* posted, const ops::OpError& e) {
    if (e.is(ops::OpError::Kind::NotFound)) return std::unexpected(web_refusal(WebError::Kind::NotFound, ops::Reason::InviteMissing));
    // The operation judges access itself, and the settings may have changed since the gate read
    // them. Its refusal is therefore answered exactly as the gate answers: NotFound, not
    // Forbidden.
    if (e.is(ops::OpError::Kind::Forbidden)) return std::unexpected(web_refusal(WebError::Kind::NotFound, ops::Reason::InvitesClosed));
    if (e.is(ops::OpError::Kind::Conflict) || e.is(ops::OpError::Kind::Invalid)) {
        const std::string_view field = e.reason() == ops::Reason::Constraint      ? "email"
                                       : e.reason() == ops::Reason::InviteInvalid ? "expires_in"
                                                                                  : "";
        // A delete has nothing typed to bring back, so only the message is set. invite_page then
        // finds no error field and fills the form from the stored invite.
        if (!posted) return profile::flash_redirect(frame, std::string(kError), e.message(), invite_path(uuid));
        return change_said(frame, uuid, *posted, e.message(), field);
    }
    return std::unexpected(web_error_from_op(e));
}

}  // namespace

// Matches the exact text, so the caller must trim first; an empty choice or "2d" gives nullopt.
// The time counts from now and not from an earlier expiry: "1d" adds 86400 seconds, so a form
// posted at 10:00 UTC expires at 10:00 UTC the next day, even when it changes an invite that had
// longer to run.
std::optional<base::time::Timestamp> expires_at_from_choice(std::string_view choice) {
    std::int64_t seconds = 0;
    if (choice == "1h") seconds = 3600;
    else if (choice == "1d") seconds = 86400;
    else if (choice == "3d") seconds = 259200;
    else return std::nullopt;
    return base::time::now() + std::chrono::duration_cast<base::time::Timestamp::duration>(std::chrono::seconds(seconds));
}

// Picks the choice to preselect from the time left, with limits at twice "1h" and twice "1d". With
// 90 minutes left it gives "1h", with 30 hours "1d", and with 50 hours "3d"; exactly two hours
// still gives "1h", and so does an expired invite, whose time left is negative. Saving the form
// restarts the time from the choice, so an invite with 30 hours left that is saved unchanged drops
// to 24.
std::string default_expires_in(const models::SignupInviteDetail& detail, base::time::Timestamp now) {
    const auto left = detail.invite.expires_at.value - now;
    if (left <= std::chrono::seconds(7200)) return "1h";
    if (left <= std::chrono::seconds(172800)) return "1d";
    return "3d";
}

// The stored status is looked at before the clock, so an accepted invite stays "Accepted" after
// its expiry has passed. The comparison is strict: at the very instant of expiry an unused invite
// still reads "Pending".
InviteBadge invite_badge(const models::SignupInvite& invite, base::time::Timestamp now) {
    if (invite.status == models::SignupInviteStatus::Accepted) return {"Accepted", "text-bg-success"};
    if (invite.status == models::SignupInviteStatus::Deleted) return {"Deleted", "text-bg-secondary"};
    if (invite.expires_at.value < now) return {"Expired", "text-bg-danger", true};
    return {"Pending", "text-bg-info"};
}

std::optional<models::SignupInviteSort> parse_invite_sort(std::string_view text) { return models::signup_invite::parse_sort(text); }

PageTask invites_page(http::Request& req) {
    const auto& state = core::state::from(req);
    // Read ahead of the gate, so a malformed query is refused before the sign-in check and before
    // the store is asked.
    auto query = profile::list_query(req, {"search", "status", "sort"});
    if (!query) co_return std::move(query.error());
    // These three are references into `query`, which must stay in place until the filter has been
    // built.
    const auto& search = query->get("search");
    const auto& status = query->get("status");
    const auto& sort = query->get("sort");
    auto gate = co_await require_invite_access(req);
    if (!gate) co_return std::unexpected(std::move(gate.error()));

    models::signup_invite::ListFilter filter;
    // Confines the list to the user's own invites. It is set before the optional filters and must
    // hold whatever the query says.
    filter.created_by = gate->frame.user.id;
    if (search) {
        std::string text = forms::trimmed(*search);
        if (!text.empty()) {
            // Text that parses as a UUID fills both search fields, other text only search_text.
            // The parse has to come before the text is moved away on the next line.
            if (auto uuid = base::uuid::parse(text)) filter.search_uuid = *uuid;
            filter.search_text = std::move(text);
        }
    }
    if (status) {
        std::string text = forms::trimmed(*status);
        // An unknown status, "deleted" for example, is dropped without an error and leaves the
        // filter's default, though echo() still returns it to the template as received.
        if (text == "all" || text == "pending" || text == "accepted" || text == "expired") filter.status = std::move(text);
    }
    // A sort that cannot be parsed falls back to CreatedDesc instead of failing the page.
    if (sort) filter.sort = parse_invite_sort(*sort).value_or(models::SignupInviteSort::CreatedDesc);
    auto rows = co_await models::signup_invite::list(state.db, filter, query->paging);
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
    auto page = query->paging.fill(std::move(*rows));
    // Taken only after the rows were read, so a failed read does not use up a message the user has
    // yet to see.
    auto notice = flash::take_flash(gate->frame.session(), kNotice);
    auto error = flash::take_flash(gate->frame.session(), kError);
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));

    // One instant serves every row, so two invites with the same expiry cannot get different
    // badges on one page.
    const auto now = base::time::now();
    auto c = profile::base_context(gate->frame, "Profile - Invites", false);
    c["page"] = page.to_json([&](const models::SignupInviteDetail& d) { return boost::json::value(invite_view(d, state.base_url, now)); });
    c["query"] = query->echo();
    c["csrf_token"] = *token;
    c["notice"] = optional_text(notice);
    c["error"] = optional_text(error);
    c["show_profile_invites_nav"] = true;
    co_return profile::render(gate->frame, "profile/invites.html", std::move(c));
}

PageTask new_invite_page(http::Request& req) {
    auto gate = co_await require_invite_access(req);
    if (!gate) co_return std::unexpected(std::move(gate.error()));
    // The result has two layers: an error means the check itself failed, while a text inside a
    // good result says why no further invite may be made. In the second case the page is still
    // shown, with that text as its error and creation disabled.
    auto limit = co_await ops::signup_invite::own_limit(gate->frame.state->db, gate->frame.user, gate->settings);
    if (!limit) co_return std::unexpected(web_error_from_op(limit.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    const bool disabled = limit->has_value();
    co_return render_new(gate->frame, "", "1d", *token, std::move(*limit), disabled, form_once::fresh());
}

PageTask create_invite(http::Request& req) {
    auto gate = co_await require_invite_access(req);
    if (!gate) co_return std::unexpected(std::move(gate.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    auto fields = forms::pick_fields(*params, {"email", "expires_in", "csrf_token"}, {});
    if (!fields) co_return fields.error().response();
    const Frame& frame = gate->frame;
    auto posted = read_invite_form(req, *fields);
    if (!posted) co_return std::unexpected(std::move(posted.error()));
    const std::string& email = posted->email;
    const std::string& expires_in = posted->expires_in;
    // The same form sent again lands on the invite it made.
    const std::string once = form_once::posted(*params);
    // Has to come before the limit check. If the first sending used up the last invite allowed, a
    // repeat would otherwise be told that the limit is reached instead of landing on the invite it
    // made.
    if (auto landed = co_await form_once::sent_before(req, frame.user, once)) co_return std::move(*landed);
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto limit = co_await ops::signup_invite::own_limit(frame.state->db, frame.user, gate->settings);
    if (!limit) co_return std::unexpected(web_error_from_op(limit.error()));
    // What was typed and the same one-time value go back into the form; only new_invite_page hands
    // out a fresh one.
    if (*limit) co_return render_new(frame, email, expires_in, *token, std::move(*limit), true, once);
    auto expires_at = expires_at_from_choice(expires_in);
    if (!expires_at) co_return render_new(frame, email, expires_in, *token, std::string(kBadChoice), false, once, "expires_in");
    // The address is judged after the expiry choice, where the store would judge it.
    if (auto refused = core::validation::too_long("Email", email, core::validation::text_limit::kEmail))
        co_return render_new(frame, email, expires_in, *token, std::move(*refused), false, once, "email");

    const auto input = own_input(*posted, *expires_at);
    // The landing path contains the new invite's UUID, which is not known until the invite exists.
    // So a function that builds the path goes into create_own, rather than a finished path.
    const auto note = web::form_once::note<models::SignupInviteDetail>(
        req, once, [](const models::SignupInviteDetail& made) { return invite_path(made.invite.uuid); });
    auto created = co_await ops::signup_invite::create_own(*frame.state, frame.user, input, note);
    if (!created) {
        // Asked a second time because two copies of one form can arrive together and both pass the
        // first check. When the slower one then fails in create_own, it should land on the invite
        // the other made and not show an error.
        if (auto landed = co_await form_once::sent_before(req, frame.user, once)) co_return std::move(*landed);
        const auto& e = created.error();
        // The limit can be reached between the check above and the creation. It is recognised by
        // its reason ahead of the kinds below, so it disables the form whatever kind the error
        // carries.
        if (e.reason() == ops::Reason::InviteLimit) co_return render_new(frame, email, expires_in, *token, e.message(), true, once);
        if (e.is(ops::OpError::Kind::Forbidden))
            co_return std::unexpected(web_refusal(WebError::Kind::NotFound, ops::Reason::InvitesClosed));
        if (e.is(ops::OpError::Kind::Conflict)) co_return render_new(frame, email, expires_in, *token, e.message(), false, once, "email");
        co_return std::unexpected(web_error_from_op(e));
    }
    co_return profile::flash_redirect(frame, std::string(kNotice), "Invite created.", invite_path(created->invite.uuid));
}

PageTask invite_page(http::Request& req) {
    // A malformed UUID is refused before the sign-in check and before any store read.
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto gate = co_await require_invite_access(req);
    if (!gate) co_return std::unexpected(std::move(gate.error()));
    auto invite = co_await own_invite(gate->frame, *uuid);
    if (!invite) co_return std::unexpected(std::move(invite.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // Taken once the invite and the token are at hand, so an early return above leaves the
    // messages in place. All five are taken even when some go unused; otherwise a value typed for
    // one refusal could turn up beside a later one.
    auto notice = flash::take_flash(gate->frame.session(), kNotice);
    auto error = flash::take_flash(gate->frame.session(), kError);
    auto error_field = flash::take_flash(gate->frame.session(), kErrorField);
    auto typed_email = flash::take_flash(gate->frame.session(), kTypedEmail);
    auto typed_expiry = flash::take_flash(gate->frame.session(), kTypedExpiry);
    // Typed values count only when an error came with a field, which is how change_said leaves
    // them. After a refused delete there is an error but no field, so the form shows the stored
    // address and the choice from default_expires_in.
    const bool refused = error && error_field;
    const auto now = base::time::now();
    auto c = profile::base_context(gate->frame, "Profile - Invite", false);
    c["csrf_token"] = *token;
    c["invite"] = invite_view(*invite, gate->frame.state->base_url, now);
    boost::json::object f;
    f["email"] = refused && typed_email ? *typed_email : invite->invite.email.value_or("");
    f["expires_in"] = refused && typed_expiry ? *typed_expiry : default_expires_in(*invite, now);
    f["csrf_token"] = *token;
    c["form"] = std::move(f);
    c["notice"] = optional_text(notice);
    c["error"] = optional_text(error);
    c["error_field"] = refused ? *error_field : std::string();
    c["show_profile_invites_nav"] = true;
    co_return profile::render(gate->frame, "profile/invite.html", std::move(c));
}

PageTask update_invite(http::Request& req) {
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto gate = co_await require_invite_access(req);
    if (!gate) co_return std::unexpected(std::move(gate.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    auto fields = forms::pick_fields(*params, {"email", "expires_in", "csrf_token"}, {});
    if (!fields) co_return fields.error().response();
    const Frame& frame = gate->frame;
    auto posted = read_invite_form(req, *fields);
    if (!posted) co_return std::unexpected(std::move(posted.error()));
    // Looked up before the expiry is judged, so that a bad choice for an unknown invite ends in
    // NotFound and not in a redirect to a page that cannot be shown. The row itself is not used
    // further: update_own gets the UUID and the user and makes its own checks, whose refusals
    // change_refused translates.
    auto invite = co_await own_invite(frame, *uuid);
    if (!invite) co_return std::unexpected(std::move(invite.error()));
    auto expires_at = expires_at_from_choice(posted->expires_in);
    // Unlike create_invite, which redraws its form in the same answer, this goes back to the
    // invite's page by redirect, with the typed values carried in the session. Nothing has been
    // changed at this point.
    if (!expires_at) co_return change_said(frame, *uuid, *posted, kBadChoice, "expires_in");
    const auto input = own_input(*posted, *expires_at);
    auto updated = co_await ops::signup_invite::update_own(*frame.state, frame.user, *uuid, input);
    if (!updated) co_return change_refused(frame, *uuid, &*posted, updated.error());
    co_return profile::flash_redirect(frame, std::string(kNotice), "Invite updated.", invite_path(*uuid));
}

PageTask delete_invite(http::Request& req) {
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto gate = co_await require_invite_access(req);
    if (!gate) co_return std::unexpected(std::move(gate.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    // The delete form carries only its token, so there are no typed values to keep and
    // change_refused is given a null `posted`.
    auto fields = forms::pick_fields(*params, {"csrf_token"}, {});
    if (!fields) co_return fields.error().response();
    const Frame& frame = gate->frame;
    if (auto ok = forms::verify_csrf(req, fields->at("csrf_token")); !ok) co_return std::unexpected(std::move(ok.error()));
    auto invite = co_await own_invite(frame, *uuid);
    if (!invite) co_return std::unexpected(std::move(invite.error()));
    auto removed = co_await ops::signup_invite::remove_own(*frame.state, frame.user, *uuid);
    if (!removed) co_return change_refused(frame, *uuid, nullptr, removed.error());
    // Success leads to the list, where invites_page takes the notice; a refusal that can be shown
    // goes back to the invite's own page instead.
    co_return profile::flash_redirect(frame, std::string(kNotice), "Invite deleted.", "/profile/invites");
}

// The path "/profile/invites/new" also fits the "{uuid}" pattern and must keep its own handlers,
// since uuid_param would refuse "new" as a UUID. The placeholder's name has to stay "uuid", the
// name the handlers ask for.
http::Router router() {
    http::Router r;
    r.get("/profile/invites", page(invites_page));
    r.get("/profile/invites/new", page(new_invite_page));
    r.post("/profile/invites/new", page(create_invite));
    r.get("/profile/invites/{uuid}", page(invite_page));
    r.post("/profile/invites/{uuid}", page(update_invite));
    r.post("/profile/invites/{uuid}/delete", page(delete_invite));
    return r;
}

}  // namespace web::profile_invites
