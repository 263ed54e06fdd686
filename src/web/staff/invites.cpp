/*
 * Serves the staff pages for sign-up invites and carries out the posts made from them. The page
 * handlers check the path or query, get the staff frame, load from the store, take the session's
 * one-shot messages and render a template from a JSON object. The post handlers get frame and form
 * together from form_post, leave the write to ops::signup_invite and end in a redirect that
 * carries a message. Refusals travel in two ways: a refused creation renders the form again in the
 * same response, while a refused change is put in the session by change_said and picked up by
 * invite_page after the redirect.
 */
#include "web/staff/invites.hpp"

#include <boost/json/object.hpp>

#include "base/uuid.hpp"
#include "core/validation.hpp"
#include "http/extract.hpp"
#include "ops/signup_invite.hpp"
#include "web/flash.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/profile/frame.hpp"
#include "web/profile/invites.hpp"
#include "web/staff/form_post.hpp"
#include "web/staff/frame.hpp"

namespace asio = boost::asio;

namespace web::staff::invites {

namespace {

// The list and an invite's own page both take these two keys, so a message shows on whichever of
// them is opened first after the post.
constexpr std::string_view kNotice = "staff_invite_notice";
constexpr std::string_view kError = "staff_invite_error";
// A refused change: the field its error is about, and what was typed, for the invite's page to show again.
constexpr std::string_view kErrorField = "staff_invite_error_field";
constexpr std::string_view kTypedEmail = "staff_invite_typed_email";
constexpr std::string_view kTypedExpiry = "staff_invite_typed_expires_in";
constexpr std::string_view kBadChoice = "Expiration must be one of `1h`, `1d`, or `3d`.";
constexpr std::string_view kWithdrawn = "Deleted invites cannot be changed.";

std::string invite_path(const pg::Uuid& uuid) { return "/staff/invites/" + uuid.to_string(); }

// For display. create_invite and update_invite call format_rfc3339 with its default arguments for
// the expiry they hand to the operation.
std::string time_text(base::time::Timestamp t) {
    return base::time::format_rfc3339(t, base::time::Fraction::Fewest, base::time::Zone::PlusZero);
}

std::string staff_user_href(const models::UserUuid& uuid) { return "/staff/users/" + uuid.value.to_string(); }

// The new-invite form as typed (trimmed), with the page's token.
struct InviteForm {
    // These are filled by position in several places below, and all of them are strings: a changed
    // order would still compile and put values in the wrong fields.
    std::string email, expires_in, csrf_token;
    std::string form_once;  // the new-invite form's one-time value (web/form_once.hpp)
};

// The `form` key of both templates. On an existing invite's page `form_once` is an empty string,
// because update_invite asks for no one-time value.
boost::json::object form_value(const InviteForm& f) {
    boost::json::object o;
    o["email"] = f.email;
    o["expires_in"] = f.expires_in;
    o["csrf_token"] = f.csrf_token;
    o["form_once"] = f.form_once;
    return o;
}

// `error` is said over the form and beside the field `error_field` names ("email" or "expires_in").
PageResult render_new_invite(const Frame& frame, const std::string& token, const InviteForm& form, std::optional<std::string> error,
                             std::string_view error_field = "") {
    // render gets no status from here, so a form shown again after a refusal is answered with the
    // default 200, as the first one is.
    auto c = base_context(frame, "Staff - New Invite");
    c["csrf_token"] = token;
    c["form"] = form_value(form);
    c["error"] = text_or_null(error);
    c["error_field"] = error_field;
    return render(frame, "staff/invite_new.html", std::move(c));
}

// The reader form_post runs for both the create and the update form. `form_once` is set whether or
// not the post had one, which is why create_invite can read it with at(). A blank e-mail is left
// to the handlers, which take it to mean an invite without an address.
std::expected<forms::Fields, http::Response> invite_fields(const http::Params& params) {
    auto fields = forms::pick_fields(params, {"email", "expires_in", "csrf_token"}, {});
    if (!fields) return std::unexpected(fields.error().response());
    // Kept only in the shape the pages hand out; anything else is no value.
    fields->values["form_once"] = form_once::posted(params);
    return std::move(*fields);
}

// The invite of the path, whatever its status: NotFound "not_found" when there is none.
asio::awaitable<std::expected<models::SignupInvite, WebError>> load_invite(const Frame& frame, const pg::Uuid& uuid) {
    auto invite = co_await models::signup_invite::find_by_uuid(frame.state->db, uuid);
    if (!invite) co_return std::unexpected(error::from_db_error(std::move(invite.error())));
    co_return std::move(*invite);
}

// A refused change said on the invite's page, over the form and beside `field` ("" for none), what was typed kept.
PageResult change_said(const Frame& frame, const pg::Uuid& uuid, const InviteForm& typed, std::string_view message,
                       std::string_view field) {
    // The field is written even when it is "", because invite_page puts the typed text back in the
    // form when it finds both an error and a field. All of these must be in the session before the
    // redirect is answered.
    flash::set_flash(frame.session(), std::string(kErrorField), field);
    flash::set_flash(frame.session(), std::string(kTypedEmail), typed.email);
    flash::set_flash(frame.session(), std::string(kTypedExpiry), typed.expires_in);
    return flash_redirect(frame, std::string(kError), message, invite_path(uuid));
}

// What a refused change (`typed`) or delete (none) of an existing invite shows on its page; other refusals are
// page errors. An address the store refuses is the address's; an expiry it cannot read is the expiry's; an
// invite used or withdrawn meanwhile is no field's.
PageResult change_refused(const Frame& frame, const pg::Uuid& uuid, const InviteForm* typed, const ops::OpError& e) {
    // Tested before the kinds, so a withdrawn invite gets the fixed text whatever kind the error
    // has. What was typed is dropped here, since the invite can no longer take it.
    if (e.reason() == ops::Reason::InviteMissing) return flash_redirect(frame, std::string(kError), kWithdrawn, invite_path(uuid));
    if (e.is(ops::OpError::Kind::Conflict) || e.is(ops::OpError::Kind::Invalid)) {
        const std::string_view field = e.reason() == ops::Reason::Constraint      ? "email"
                                       : e.reason() == ops::Reason::InviteInvalid ? "expires_in"
                                                                                  : "";
        // A delete has nothing typed to keep. With no field key set, invite_page fills its form
        // from the stored invite.
        if (!typed) return flash_redirect(frame, std::string(kError), e.message(), invite_path(uuid));
        return change_said(frame, uuid, *typed, e.message(), field);
    }
    return std::unexpected(web_error_from_op(e));
}

}  // namespace

// Joined without adding a slash: a base that lacks its final "/" would run straight into "signup".
std::string invite_signup_url(const std::string& base_url, const pg::Uuid& uuid) { return base_url + "signup/invite/" + uuid.to_string(); }

// Reads no clock and no store. The caller passes `now`, so that all rows of one list are judged
// against the same instant.
boost::json::object invite_view(const models::SignupInviteDetail& d, const std::string& signup_url, base::time::Timestamp now) {
    const auto& i = d.invite;
    boost::json::object o;
    o["uuid"] = i.uuid.to_string();
    o["email"] = text_or_null(i.email);
    o["signup_url"] = signup_url;
    o["created_at"] = time_text(i.created_at.value);
    o["expires_at"] = time_text(i.expires_at.value);
    // Both arms are wrapped as JSON values because the conditional needs one common type. The
    // accepted_ keys are present in either case, with null for an invite nobody has taken up.
    o["accepted_at"] = i.accepted_at ? boost::json::value(time_text(i.accepted_at->value)) : boost::json::value(nullptr);
    o["created_by_href"] = staff_user_href(d.created_by_uuid);
    o["created_by_username"] = d.created_by_username.value;
    o["created_by_name"] = d.created_by_name;
    o["accepted_user_href"] = d.user_uuid ? boost::json::value(staff_user_href(*d.user_uuid)) : boost::json::value(nullptr);
    o["accepted_user_username"] = d.user_username ? boost::json::value(d.user_username->value) : boost::json::value(nullptr);
    o["accepted_user_name"] = text_or_null(d.user_name);
    o["accepted_user_email"] = d.user_email ? boost::json::value(d.user_email->value) : boost::json::value(nullptr);
    // The label, its class and the expired flag come from one call, so the three cannot disagree
    // about the same invite.
    const profile_invites::InviteBadge shown = profile_invites::invite_badge(i, now);
    o["status_label"] = shown.label;
    o["status_badge_class"] = shown.badge_class;
    o["is_expired"] = shown.expired;
    // Goes by the stored status and not by the clock. A pending invite that ran out at 10:00 is
    // still changeable at 11:00, which lets staff give it a new expiry.
    o["is_changeable"] = i.status == models::SignupInviteStatus::Pending;
    return o;
}

PageTask invite_list_page(http::Request& req) {
    // The query is read before the frame, so a malformed one is answered before the user is looked
    // at.
    auto query = profile::list_query(req, {"search", "status", "sort"});
    if (!query) co_return std::move(query.error());
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));

    models::signup_invite::ListFilter filter;
    filter.match_account_emails = true;  // staff only beyond this point
    // A search text that parses as a UUID sets both filters, any other sets the text alone. "  ada
    // " searches for "ada", and a search of blanks leaves the list unfiltered.
    if (const auto& search = query->get("search")) {
        std::string text = forms::trimmed(*search);
        if (!text.empty()) {
            if (auto uuid = base::uuid::parse(text)) filter.search_uuid = *uuid;
            filter.search_text = std::move(text);
        }
    }
    // A status outside these four is ignored, not refused, and so is one in another case:
    // "Pending" leaves the filter at its default.
    if (const auto& status = query->get("status")) {
        std::string text = forms::trimmed(*status);
        if (text == "all" || text == "pending" || text == "accepted" || text == "expired") filter.status = std::move(text);
    }
    // An unknown sort falls back to newest first; without the key the filter's own default stands.
    if (const auto& sort = query->get("sort"))
        filter.sort = models::signup_invite::parse_sort(*sort).value_or(models::SignupInviteSort::CreatedDesc);
    const auto& state = *frame->state;
    auto rows = co_await models::signup_invite::list(state.db, filter, query->paging);
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
    auto page = query->paging.fill(std::move(*rows));
    // Taken after the list has loaded, so that a store failure above leaves the messages in the
    // session for the next page.
    auto notice = flash::take_flash(frame->session(), std::string(kNotice));
    auto error = flash::take_flash(frame->session(), std::string(kError));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));

    // Read once and captured by the row function below, so two invites with the same expiry cannot
    // differ within one page.
    const auto now = base::time::now();
    auto c = base_context(*frame, "Staff - Invites");
    c["page"] = page.to_json([&](const models::SignupInviteDetail& d) {
        return boost::json::value(invite_view(d, invite_signup_url(state.base_url, d.invite.uuid), now));
    });
    c["query"] = query->echo();
    c["csrf_token"] = *token;
    c["notice"] = text_or_null(notice);
    c["error"] = text_or_null(error);
    co_return render(*frame, "staff/invites.html", std::move(c));
}

PageTask new_invite_page(http::Request& req) {
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // A new form starts with no address and one day, and gets its own one-time value for
    // create_invite to recognise a second send by.
    co_return render_new_invite(*frame, *token, InviteForm{"", "1d", *token, form_once::fresh()}, std::nullopt);
}

PageTask create_invite(http::Request& req) {
    auto post = co_await form_post(req, invite_fields);
    if (!post) co_return std::move(post.error());
    const forms::Fields* fields = &post->form;
    const Frame* frame = &post->frame;
    // The token stays empty until the check for an earlier send has passed; a repeat is redirected
    // and needs none.
    InviteForm form{forms::trimmed(fields->at("email")), forms::trimmed(fields->at("expires_in")), "", fields->at("form_once")};
    // The same form sent again lands on the invite it made.
    if (auto landed = co_await form_once::sent_before(req, frame->user, form.form_once)) co_return std::move(*landed);
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    form.csrf_token = *token;
    // The first failing check decides the message: with a bad expiry and an overlong address, the
    // expiry alone is reported.
    auto expires_at = profile_invites::expires_at_from_choice(form.expires_in);
    if (!expires_at) co_return render_new_invite(*frame, *token, form, std::string(kBadChoice), "expires_in");
    if (auto refused = core::validation::too_long("Email", form.email, core::validation::text_limit::kEmail))
        co_return render_new_invite(*frame, *token, form, std::move(*refused), "email");

    // The address is left unset when blank, so the operation sees no address instead of an empty
    // one.
    ops::signup_invite::CreateInput input;
    input.expires_at = base::time::format_rfc3339(*expires_at);
    if (!form.email.empty()) input.email = form.email;
    // Ties the form's one-time value to the path of the invite that gets made, which is where
    // sent_before then sends a repeat.
    const auto note = web::form_once::note<models::SignupInviteDetail>(
        req, form.form_once, [](const models::SignupInviteDetail& made) { return invite_path(made.invite.uuid); });
    auto created = co_await ops::signup_invite::create(*frame->state, frame->user, input, note);
    if (!created) {
        // Asked again because two sends of one form can both pass the first check. The one that
        // then fails here lands on the invite its twin made instead of showing a refusal.
        if (auto landed = co_await form_once::sent_before(req, frame->user, form.form_once)) co_return std::move(*landed);
        // Unlike change_refused, which can name no field, this puts every conflict or invalid
        // input that is not about the expiry beside the e-mail.
        const auto& e = created.error();
        // A refused address, or one another pending invite holds: the form again, with what was typed.
        if (e.is(ops::OpError::Kind::Conflict) || e.is(ops::OpError::Kind::Invalid))
            co_return render_new_invite(*frame, *token, form, e.message(),
                                        e.reason() == ops::Reason::InviteInvalid ? "expires_in" : "email");
        co_return std::unexpected(web_error_from_op(e));
    }
    co_return flash_redirect(*frame, std::string(kNotice), "Invite created.", invite_path(created->invite.uuid));
}

PageTask invite_page(http::Request& req) {
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto detail = co_await models::signup_invite::find_detail_by_uuid(frame->state->db, *uuid);
    if (!detail) co_return std::unexpected(error::from_db_error(std::move(detail.error())));
    const std::string signup_url = invite_signup_url(frame->state->base_url, detail->invite.uuid);
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // All five are taken together, used or not, so that typed text from an old refusal cannot turn
    // up on a later view. They come after the steps that can fail, which would otherwise lose
    // them.
    auto notice = flash::take_flash(frame->session(), std::string(kNotice));
    auto error = flash::take_flash(frame->session(), std::string(kError));
    auto error_field = flash::take_flash(frame->session(), std::string(kErrorField));
    auto typed_email = flash::take_flash(frame->session(), std::string(kTypedEmail));
    auto typed_expiry = flash::take_flash(frame->session(), std::string(kTypedExpiry));
    // An error without a field comes from a delete or from an invite withdrawn meanwhile; the form
    // then shows the stored values.
    const bool refused = error && error_field;
    const auto now = base::time::now();
    auto c = base_context(*frame, "Staff - Invite");
    c["csrf_token"] = *token;
    c["invite"] = invite_view(*detail, signup_url, now);
    // After a refused "2d" the form shows "2d" again; without a refusal default_expires_in picks
    // the choice. The one-time value is left out and stays empty.
    c["form"] = form_value(InviteForm{refused && typed_email ? *typed_email : detail->invite.email.value_or(""),
                                      refused && typed_expiry ? *typed_expiry : profile_invites::default_expires_in(*detail, now), *token});
    c["notice"] = text_or_null(notice);
    c["error"] = text_or_null(error);
    c["error_field"] = refused ? *error_field : std::string();
    co_return render(*frame, "staff/invite.html", std::move(c));
}

PageTask update_invite(http::Request& req) {
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto post = co_await form_post(req, invite_fields);
    if (!post) co_return std::move(post.error());
    const forms::Fields* fields = &post->form;
    const Frame* frame = &post->frame;
    const std::string email = forms::trimmed(fields->at("email"));
    const std::string expires_in = forms::trimmed(fields->at("expires_in"));
    // Loaded to make sure the invite exists: without this, a bad expiry for an unknown UUID would
    // redirect to a page that is not there. The status is not looked at here; the operation's
    // refusal is handled below.
    auto invite = co_await load_invite(*frame, *uuid);
    if (!invite) co_return std::unexpected(std::move(invite.error()));
    auto expires_at = profile_invites::expires_at_from_choice(expires_in);
    // change_said keeps the address and the expiry alone, so the token can stay empty.
    const InviteForm typed{email, expires_in, {}};
    if (!expires_at) co_return change_said(*frame, *uuid, typed, kBadChoice, "expires_in");

    ops::signup_invite::UpdateInput input;
    input.expires_at = base::time::format_rfc3339(*expires_at);
    // Set for a blank address too, so that an address the staff user cleared can be told from one
    // the request did not mention.
    input.email_set = true;
    if (!email.empty()) input.email = email;
    auto updated = co_await ops::signup_invite::update(*frame->state, frame->user, *uuid, input);
    if (!updated) co_return change_refused(*frame, *uuid, &typed, updated.error());
    co_return flash_redirect(*frame, std::string(kNotice), "Invite updated.", invite_path(*uuid));
}

PageTask delete_invite(http::Request& req) {
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto post = co_await form_post(req, token_form);
    if (!post) co_return std::move(post.error());
    const Frame* frame = &post->frame;
    auto invite = co_await load_invite(*frame, *uuid);
    if (!invite) co_return std::unexpected(std::move(invite.error()));
    // Withdrawing a withdrawn invite leaves it as asked.
    if (invite->status != models::SignupInviteStatus::Deleted) {
        // InviteMissing here means the invite was withdrawn between the load and this call. That
        // is what was asked for, so it ends in the success message and does not reach
        // change_refused, which would report an error.
        auto removed = co_await ops::signup_invite::remove(*frame->state, frame->user, *uuid);
        if (!removed && removed.error().reason() != ops::Reason::InviteMissing)
            co_return change_refused(*frame, *uuid, nullptr, removed.error());
    }
    // Goes to the list, which takes the same notice key, and not back to the page of the invite
    // just withdrawn.
    co_return flash_redirect(*frame, std::string(kNotice), "Invite deleted.", "/staff/invites");
}

}  // namespace web::staff::invites
