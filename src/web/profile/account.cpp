/*
 * Shows and saves a signed-in user's profile and password, each as a view and a post that share
 * one renderer. A view takes the flash messages left for it and draws the form. A post reads its
 * fields, checks the form token, applies the form's own rules and then calls the user operation,
 * which has the last word. Refusals the user can correct redraw the form in place; a success
 * leaves a flash notice and redirects to the view, so reloading does not post again.
 */
#include "web/profile/account.hpp"

#include <boost/json/object.hpp>

#include "base/unicode.hpp"
#include "core/validation.hpp"
#include "face/rate_limit_request.hpp"
#include "ops/ping.hpp"
#include "ops/user.hpp"
#include "web/account_form.hpp"
#include "web/flash.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/profile/frame.hpp"
#include "web/session.hpp"

namespace asio = boost::asio;

namespace web::profile {

namespace {

// One text for several failures of the profile form; the field named beside it, if any, tells the
// user where to look.
constexpr std::string_view kFormRules = "Username, name, and email are required.";
// The limiter counts by this name together with the user. Changing it here alone would give the
// page an allowance of its own, apart from the REST endpoint's.
constexpr std::string_view kActivityKey = "api:update-activity";

// Holds either the stored values or the posted ones, so that a view and a refused post are drawn
// by the same code. Both ways of filling it set every flag, so the defaults here do not reach a
// page.
struct ProfileValues {
    std::string username, name, email, activity;
    bool ping_mentions_enabled = true, ping_mentions_team_only = true, browser_notifications_enabled = false;
};

// Filled by position: the order has to follow the declaration of ProfileValues. Two swapped
// strings, such as name and email, would still compile.
ProfileValues stored_values(const models::User& u) {
    return {u.username.value,
            u.name,
            u.email.value,
            u.activity,
            u.ping_mentions_enabled,
            u.ping_mentions_team_only,
            u.browser_notifications_enabled};
}

// The current password is never written back: the form always shows it empty.
boost::json::object profile_form(const ProfileValues& v, const std::string& token) {
    boost::json::object f;
    f["username"] = v.username;
    f["name"] = v.name;
    f["email"] = v.email;
    f["activity"] = v.activity;
    f["ping_mentions_enabled"] = v.ping_mentions_enabled;
    f["ping_mentions_team_only"] = v.ping_mentions_team_only;
    f["browser_notifications_enabled"] = v.browser_notifications_enabled;
    f["csrf_token"] = token;
    return f;
}

// A refusal of the profile or password form: its text, said over the form and beside the field it is about
// ("" when it is about none).
struct Refused {
    std::string text;
    std::string field;
};

// Draws the view and every refusal of the form. `values` are the stored ones on a view and the
// typed ones on a refusal, so the user does not lose an edit. The caller picks the status, since
// the same form is sent with 200, 422 or 429.
PageResult render_profile(const Frame& frame, const ProfileValues& values, const std::string& token, std::optional<Refused> refused,
                          std::optional<std::string> notice, int status) {
    auto c = base_context(frame, "Profile");
    c["form"] = profile_form(values, token);
    c["csrf_token"] = token;
    c["error"] = refused ? boost::json::value(refused->text) : boost::json::value(nullptr);
    // An empty string, not null, when no field is named, so the template can compare it with field
    // names in either case.
    c["error_field"] = refused ? refused->field : std::string();
    c["notice"] = optional_text(notice);
    return render(frame, "profile/index.html", std::move(c), status);
}

// The password form shows both fields empty, on a view and on a refusal alike.
PageResult render_password(const Frame& frame, const std::string& token, std::optional<Refused> refused, std::optional<std::string> notice,
                           int status) {
    auto c = base_context(frame, "Password");
    boost::json::object f;
    f["current_password"] = "";
    f["password"] = "";
    f["password_confirm"] = "";
    f["csrf_token"] = token;
    c["form"] = std::move(f);
    c["csrf_token"] = token;
    c["error"] = refused ? boost::json::value(refused->text) : boost::json::value(nullptr);
    c["error_field"] = refused ? refused->field : std::string();
    c["notice"] = optional_text(notice);
    return render(frame, "profile/password.html", std::move(c), status);
}

// An activity change counts against the same limit as the REST activity endpoint, for the same user: the
// page's signed-in one.
asio::awaitable<bool> activity_admitted(http::Request& req, const models::User& user) {
    const limits::RateLimiter* limiter = req.ext<limits::RateLimiter>();
    // Without a limiter on the request there is nothing to count against, so the change is
    // admitted.
    if (!limiter) co_return true;
    std::vector<std::string> keys{std::string(kActivityKey)};
    // Counted by the user's UUID, so several sessions of one account draw on the same allowance.
    auto decision = co_await limiter->check(std::move(keys), limits::subject::RateLimitSubject::user(user.uuid));
    co_return decision.allowed;
}

// The field of the profile form an operation's refusal is about.
std::string profile_field(const ops::OpError& e) {
    // A throttled password attempt is placed with the wrong password, since that field caused it.
    // Reasons not listed give "", and their text is then shown only over the form.
    switch (e.reason()) {
        case ops::Reason::ActivityTooLong: return "activity";
        case ops::Reason::EmailTaken:
        case ops::Reason::EmailInvalid: return "email";
        case ops::Reason::CurrentPasswordRequired:
        case ops::Reason::PasswordWrong:
        case ops::Reason::SignInThrottled: return "current_password";
        default: return "";
    }
}

}  // namespace

// Draws the stored values, so a message that arrives by flash comes without the edit it was about.
PageTask profile_page(http::Request& req) {
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto error = flash::take_flash(frame->session(), "profile_error");
    auto notice = flash::take_flash(frame->session(), "profile_notice");
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    std::optional<Refused> refused;
    // A flash message carries only its text, so no field can be marked.
    if (error) refused = Refused{std::move(*error), ""};
    co_return render_profile(*frame, stored_values(frame->user), *token, std::move(refused), std::move(notice), 200);
}

// The checks run from cheap to costly, and the first to fail answers: fields and flags, form
// token, activity length, required values, username, lengths, the activity allowance, and last the
// operation. A form refused for its shape therefore uses up none of the allowance.
PageTask profile_update(http::Request& req) {
    auto frame = co_await post_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    // The names in the first list are read with `at` below and have to be there.
    // `current_password` is in the second and read with `get`, so a form without it still reaches
    // the operation, which can answer that it is required.
    auto fields = forms::pick_fields(*params, {"username", "name", "email", "activity", "csrf_token"}, {"current_password"});
    if (!fields) co_return fields.error().response();
    ProfileValues v;
    for (auto [key, target] :
         {std::pair{"ping_mentions_enabled", &v.ping_mentions_enabled}, std::pair{"ping_mentions_team_only", &v.ping_mentions_team_only},
          std::pair{"browser_notifications_enabled", &v.browser_notifications_enabled}}) {
        // Browsers leave an unticked checkbox out of the post, so an absent flag has to mean
        // false. Keeping the struct's default of true instead would switch ping mentions back on
        // for a user who had just cleared the box.
        auto flag = params->boolean(key);
        if (!flag) co_return flag.error().response();
        *target = flag->value_or(false);
    }
    v.username = forms::trimmed(fields->at("username"));
    v.name = forms::trimmed(fields->at("name"));
    v.email = forms::trimmed(fields->at("email"));
    v.activity = forms::trimmed(fields->at("activity"));
    const std::string& posted = fields->at("csrf_token");
    // Stops a post whose token does not verify before its values are judged, drawn or saved.
    if (auto ok = forms::verify_csrf(req, posted); !ok) co_return std::unexpected(std::move(ok.error()));
    // This token goes into the redrawn form, so that a corrected post can verify in turn.
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));

    // Counts Unicode characters, not bytes: a text of 600 "é" takes 1200 bytes in UTF-8 but counts
    // as 600. The number in the message is written out and has to change together with kMaxChars.
    if (base::unicode::scalar_count(v.activity) > ops::activity::kMaxChars)
        co_return render_profile(*frame, v, *token, Refused{"Activity must be 1000 characters or fewer.", "activity"}, std::nullopt, 422);
    if (!auth::is_username_shape(v.username) || v.name.empty() || !auth::is_account_email(v.email) || posted.empty()) {
        // Names the first field at fault, name before e-mail: with both bad it is "name". A
        // misshapen username marks no field, since this form cannot change it.
        const std::string field = v.name.empty() ? "name" : !auth::is_account_email(v.email) ? "email" : "";
        co_return render_profile(*frame, v, *token, Refused{std::string(kFormRules), field}, std::nullopt, 422);
    }
    // The username is posted but has to equal the stored one exactly, so "Bob" for a stored "bob"
    // is refused too. The answer is an error page and not the form, because no correction here
    // would be accepted.
    if (v.username != frame->user.username.value)
        co_return std::unexpected(WebError(WebError::Kind::Forbidden, "username changes are only available in /staff"));
    namespace limit = core::validation::text_limit;
    if (auto refused = core::validation::too_long("Name", v.name, limit::kName))
        co_return render_profile(*frame, v, *token, Refused{std::move(*refused), "name"}, std::nullopt, 422);
    if (auto refused = core::validation::too_long("Email", v.email, limit::kEmail))
        co_return render_profile(*frame, v, *token, Refused{std::move(*refused), "email"}, std::nullopt, 422);

    // Only a changed activity asks the limiter, so saving a new name or e-mail still works when
    // the activity allowance is used up. Both sides matter here: the posted text is already
    // trimmed when it is compared.
    if (v.activity != frame->user.activity) {
        if (!co_await activity_admitted(req, frame->user))
            co_return render_profile(*frame, v, *token, Refused{"Too many activity updates. Try again later.", "activity"}, std::nullopt,
                                     429);
    }

    ops::user::ProfileInput input;
    input.email = v.email;
    input.name = v.name;
    input.activity = v.activity;
    input.ping_mentions_enabled = v.ping_mentions_enabled;
    input.ping_mentions_team_only = v.ping_mentions_team_only;
    input.browser_notifications_enabled = v.browser_notifications_enabled;
    // Passed on as an optional, untrimmed. Whether this change needs the password is left to the
    // operation.
    input.current_password = fields->get("current_password");
    // The operation gets the limiter and the client's address because it can itself refuse with
    // SignInThrottled when it checks the password.
    input.client = {req.ext<limits::RateLimiter>(), face::rate_limit::client_address(req)};
    auto saved = co_await ops::user::update_profile(*frame->state, frame->user, input);
    if (!saved) {
        const auto& e = saved.error();
        // Conflicts and invalid values, such as a taken e-mail address, are the user's to correct,
        // so the form comes back with what was typed and the field is marked. Any other kind
        // becomes an error page.
        if (e.is(ops::OpError::Kind::Conflict) || e.is(ops::OpError::Kind::Invalid))
            co_return render_profile(*frame, v, *token, Refused{e.message(), profile_field(e)}, std::nullopt,
                                     e.reason() == ops::Reason::SignInThrottled ? 429 : 200);
        co_return std::unexpected(web_error_from_op(e));
    }
    // The key has to match the one profile_page takes, or the notice would not be shown.
    co_return flash_redirect(*frame, "profile_notice", "Profile updated.", "/profile");
}

// Uses flash keys of its own, so a message about the profile does not turn up over the password
// form, nor the reverse.
PageTask password_page(http::Request& req) {
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto error = flash::take_flash(frame->session(), "profile_password_error");
    auto notice = flash::take_flash(frame->session(), "profile_password_notice");
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    std::optional<Refused> refused;
    if (error) refused = Refused{std::move(*error), ""};
    co_return render_password(*frame, *token, std::move(refused), std::move(notice), 200);
}

// Works like profile_update but never hands a posted password back to the form: every refusal
// draws empty fields. Only after the operation has stored the password is the session started
// anew.
PageTask password_update(http::Request& req) {
    auto frame = co_await post_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    auto fields = forms::pick_fields(*params, {"current_password", "password", "password_confirm", "csrf_token"}, {});
    if (!fields) co_return fields.error().response();
    // Both copies are trimmed the same way before they are tested and compared, so a password of
    // spaces alone counts as empty, and "abc" matches "abc ".
    const std::string password = forms::trimmed(fields->at("password"));
    const std::string confirm = forms::trimmed(fields->at("password_confirm"));
    const std::string& posted = fields->at("csrf_token");
    if (auto ok = forms::verify_csrf(req, posted); !ok) co_return std::unexpected(std::move(ok.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    if (password.empty() || confirm.empty() || posted.empty()) {
        // The password is named before its confirmation when both are empty; the last case, an
        // empty token, marks no field.
        const std::string field = password.empty() ? "password" : confirm.empty() ? "password_confirm" : "";
        co_return render_password(*frame, *token, Refused{"Password and confirmation are required.", field}, std::nullopt, 422);
    }
    if (password != confirm)
        co_return render_password(*frame, *token, Refused{"Passwords do not match.", "password_confirm"}, std::nullopt, 200);

    ops::user::PasswordInput input;
    input.current = fields->at("current_password");
    input.password = password;
    input.client = {req.ext<limits::RateLimiter>(), face::rate_limit::client_address(req)};
    // The account is taken from the signed-in user and not from the form, so posted data cannot
    // choose whose password is set.
    const std::string& username = frame->user.username.value;
    auto stored = co_await ops::user::set_password(*frame->state, frame->user, username, input);
    if (!stored) {
        // Tested by reason before the test by kind below, so that throttling keeps its own text
        // and 429 and is not reported as a wrong password.
        if (stored.error().reason() == ops::Reason::SignInThrottled)
            co_return render_password(*frame, *token, Refused{stored.error().message(), "current_password"}, std::nullopt, 429);
        if (stored.error().is(ops::OpError::Kind::Invalid))
            co_return render_password(*frame, *token, Refused{"Current password is incorrect.", "current_password"}, std::nullopt, 200);
        co_return std::unexpected(web_error_from_op(stored.error()));
    }
    // The new password ends every session of the account; this one is signed in again under the new generation.
    auto restarted = co_await session::start_user_session(*frame->state, frame->session(), frame->user);
    // The new password is already stored at this point: a failure here gives an error page but
    // does not bring the old one back.
    if (!restarted) co_return std::unexpected(std::move(restarted.error()));
    co_return flash_redirect(*frame, "profile_password_notice", "Password updated.", "/profile/password");
}

}  // namespace web::profile
