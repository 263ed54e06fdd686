/*
 * Serves the sign-up form that belongs to one invite and creates the account that accepts it. Both
 * handlers find the invite through load_signup_invite and draw the form through
 * render_signup_invite, which also works out whether the invite is used up or expired. A post is
 * checked in the order of form, settings, session, token, invite, address and field rules before
 * create_and_accept runs. The invite read at the start may be out of date by then, so sign_up can
 * still answer that it is gone.
 */
#include <boost/json/object.hpp>

#include "base/time.hpp"
#include "db/signup_invite.hpp"
#include "db/site_settings.hpp"
#include "face/state.hpp"
#include "ops/user.hpp"
#include "web/account_form.hpp"
#include "web/context.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/pages/signup.hpp"
#include "web/session.hpp"

namespace web::auth {

namespace {

// The text shown in the form. There is no next member: this sign-up has fixed destinations.
struct InviteFormValues {
    std::string username, name, email, csrf_token;
};

// Returns nothing when the invite can still be used. Accepted is tested first, so a used invite
// whose time has also passed is called used, not expired. The comparison is strict: an invite that
// expires at exactly the present moment is still open.
std::optional<std::string> invite_error_message(const models::SignupInvite& invite) {
    if (invite.status == models::SignupInviteStatus::Accepted) return "This invite has already been used.";
    if (invite.status == models::SignupInviteStatus::Pending && invite.expires_at.value < base::time::now())
        return "This invite has expired.";
    return std::nullopt;
}

// ASCII letters compared without case, every other byte as it is.
bool email_matches(std::string_view stored, std::string_view typed) {
    // Besides being a quick answer, equal lengths keep typed[i] in range in the loop below.
    if (stored.size() != typed.size()) return false;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        // For 'Q' this gives 81 - 65 + 97 = 113, which is 'q'. The arithmetic does not depend on
        // the locale.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(stored[i]) != lower(typed[i])) return false;
    }
    return true;
}

// Two kinds of message reach the template: error is about what was posted, and invite_error is
// about the invite itself and is worked out here. Callers with a used or expired invite therefore
// pass no error of their own. An invite problem does not stop the form's values from being passed
// along.
PageResult render_signup_invite(const core::state::AppState& state, const InviteFormValues& form, const models::SignupInvite& invite,
                                std::optional<std::string_view> error, bool no_longer_valid = false,
                                boost::json::object field_errors = {}) {
    boost::json::object f;
    f["username"] = form.username;
    f["name"] = form.name;
    f["email"] = form.email;
    f["password"] = "";
    f["csrf_token"] = form.csrf_token;
    boost::json::object c;
    if (error) c["error"] = *error;
    else c["error"] = nullptr;
    // With no_longer_valid the caller has already said in error what is wrong, so the invite is
    // not judged a second time from the copy in hand.
    auto invite_error = no_longer_valid ? std::nullopt : invite_error_message(invite);
    if (invite_error) c["invite_error"] = *invite_error;
    else c["invite_error"] = nullptr;
    c["invite"] = models::signup_invite::serialize_signup_invite(invite);
    c["email_locked"] = invite.email && !invite.email->empty();
    c["form"] = std::move(f);
    c["field_errors"] = std::move(field_errors);
    c["session"] = nullptr;
    c["current_user"] = nullptr;
    return render_page(state.templates, "auth/signup_invite.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

using InviteResult = std::expected<models::SignupInvite, WebError>;

// Gives back an invite in any state but Deleted. Used and expired invites are returned on purpose,
// since the form explains them to the visitor.
boost::asio::awaitable<InviteResult> load_signup_invite(const core::state::AppState& state, const http::Request& req) {
    auto uuid = http::path_uuid(req, "uuid");
    if (!uuid) co_return std::unexpected(WebError(WebError::Kind::BadRequest, uuid.error().message));
    const pg::Uuid id = *uuid;
    auto invite = co_await models::signup_invite::find_by_uuid(state.db, id);
    if (!invite) {
        // Only a missing row becomes the not-found refusal; other database errors keep their own
        // meaning.
        if (invite.error().is(models::DbError::Kind::NotFound))
            co_return std::unexpected(web_refusal(WebError::Kind::NotFound, ops::Reason::InviteMissing));
        co_return std::unexpected(error::from_db_error(std::move(invite.error())));
    }
    // A deleted invite gets the same answer as one that was never there, so the reply does not
    // tell them apart.
    if (invite->status == models::SignupInviteStatus::Deleted)
        co_return std::unexpected(web_refusal(WebError::Kind::NotFound, ops::Reason::InviteMissing));
    co_return std::move(*invite);
}

// NoLongerValid is apart from Refused because no change to the form can help: the invite itself is
// gone.
enum class Accepted { Yes, Refused, NoLongerValid, Failed };

// The callers rely on user being set for Yes, message for Refused and error for Failed.
// NoLongerValid carries nothing, as its text is chosen by the handler.
struct Acceptance {
    Accepted result = Accepted::Failed;
    std::optional<std::string> message;
    boost::json::object field_errors;  // Refused: the field it is about, if one
    std::optional<WebError> error;
    std::optional<models::User> user;
};

// Passing the invite id to sign_up is what ties the new account to the invite. The values are
// taken by value and moved from, so a caller that wants to show the form again must keep its own
// copy.
boost::asio::awaitable<Acceptance> create_and_accept(const core::state::AppState& state, std::int64_t invite_id, InviteFormValues values,
                                                     std::string password) {
    ops::user::SignUpInput input{std::move(values.username), std::move(values.email), std::move(values.name), std::move(password),
                                 invite_id};
    auto user = co_await ops::user::sign_up(state, input);
    if (user) co_return Acceptance{Accepted::Yes, {}, {}, {}, std::move(*user)};
    // Tested before refusal_message, so that a missing invite gets its own result whatever words
    // that function may have for it.
    if (user.error().is(ops::OpError::Kind::NotFound)) co_return Acceptance{Accepted::NoLongerValid, {}, {}, {}, {}};
    if (auto message = refusal_message(user.error()))
        co_return Acceptance{Accepted::Refused, std::move(message), refusal_field_error(user.error()), {}, {}};
    co_return Acceptance{Accepted::Failed, {}, {}, web_error_from_op(user.error()), {}};
}

}  // namespace

// Shows the form even for a used or expired invite, with the reason in it. The settings and the
// session come first, so the invite is not looked up when sign-ups are closed or the visitor is
// signed in.
PageTask signup_invite_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    // A malformed uuid is answered here, before any database work; load_signup_invite parses the
    // path again for its own use.
    if (auto uuid = http::path_uuid(req, "uuid"); !uuid) co_return uuid.error().response();

    auto settings = co_await models::site_settings::get(state.db);
    if (!settings) co_return std::unexpected(error::from_db_error(std::move(settings.error())));
    if (!settings->signups_enabled) co_return std::unexpected(WebError(WebError::Kind::Forbidden, "signups_disabled"));
    auto user = co_await session::require_user(state, *ctx->session);
    if (user) co_return http::Response::redirect("/profile", 303);
    auto invite = co_await load_signup_invite(state, req);
    if (!invite) co_return std::unexpected(std::move(invite.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    InviteFormValues values;
    // The address of the invite is filled in from the start; an invite without one leaves the
    // field empty.
    values.email = invite->email.value_or("");
    values.csrf_token = std::move(*token);
    co_return render_signup_invite(state, values, *invite, std::nullopt);
}

PageTask signup_invite_submit(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    if (auto uuid = http::path_uuid(req, "uuid"); !uuid) co_return uuid.error().response();
    // The form is read before anything else, as for the open sign-up: a body the reader refuses is its answer
    // whether sign-ups are open or the visitor is signed in.
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    auto form = forms::pick_fields(*params, {"username", "name", "email", "password", "csrf_token"}, {});
    if (!form) co_return form.error().response();
    auto settings = co_await models::site_settings::get(state.db);
    if (!settings) co_return std::unexpected(error::from_db_error(std::move(settings.error())));
    if (!settings->signups_enabled) co_return std::unexpected(WebError(WebError::Kind::Forbidden, "signups_disabled"));
    // A signed-in user goes to their profile whatever the invite and the token.
    auto signed_in = co_await session::require_user(state, *ctx->session);
    if (signed_in) co_return http::Response::redirect("/profile", 303);
    // The form token before the invite: a forged post learns nothing of which invites exist.
    if (auto ok = forms::verify_csrf(req, form->at("csrf_token")); !ok) co_return std::unexpected(std::move(ok.error()));
    auto invite = co_await load_signup_invite(state, req);
    if (!invite) co_return std::unexpected(std::move(invite.error()));

    InviteFormValues values;
    values.username = forms::trimmed(form->at("username"));
    values.name = forms::trimmed(form->at("name"));
    // Kept apart from values.email, which may hold the invite's spelling: the checks and the
    // account use what was typed.
    const std::string typed_email = forms::trimmed(form->at("email"));
    std::string password = forms::trimmed(form->at("password"));
    // Fetched before the checks below because their error pages all need it in values.
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    values.csrf_token = std::move(*token);
    // An error page shows the invite's own address when it has one, so a mistyped address is
    // replaced in the form.
    values.email = invite->email ? *invite->email : typed_email;

    if (invite->email && !email_matches(*invite->email, typed_email))
        co_return render_signup_invite(state, values, *invite, "Email must match the invite.", false,
                                       {{"email", "Email must match the invite."}});
    // No error is passed, since render_signup_invite finds the same reason itself.
    if (invite_error_message(*invite)) co_return render_signup_invite(state, values, *invite, std::nullopt);
    if (!account_fields_valid(values.username, values.name, typed_email, password, form->at("csrf_token")))
        co_return render_signup_invite(state, values, *invite, kAccountRulesMessage, false,
                                       account_field_errors(values.username, values.name, typed_email, password));

    // A copy, because create_and_accept uses up its values while the branches below may still have
    // to show the form.
    InviteFormValues account = values;
    account.email = typed_email;
    auto done = co_await create_and_accept(state, invite->id, std::move(account), std::move(password));
    // Three of the cases answer at once; Yes falls out of the switch to the session start, the one
    // place where done.user may be read.
    switch (done.result) {
        case Accepted::Failed: co_return std::unexpected(std::move(*done.error));
        case Accepted::Refused: co_return render_signup_invite(state, values, *invite, *done.message, false, std::move(done.field_errors));
        // The flag keeps invite_error empty: the invite in hand was loaded before the attempt and
        // may still look usable.
        case Accepted::NoLongerValid: co_return render_signup_invite(state, values, *invite, "This invite is no longer valid.", true);
        case Accepted::Yes: break;
    }
    // As for the open sign-up: the account and the accepted invite stand whether or not the session could
    // be written.
    (void)co_await session::start_user_session(state, *ctx->session, *done.user);
    co_return http::Response::redirect("/", 303);
}

}  // namespace web::auth
