/*
 * Serves the open sign-up form and creates the account it posts. Both handlers read the site
 * settings before they look for a signed-in user, so closed sign-ups are refused for everybody. A
 * post then goes through the token check and the field rules to create_account, whose three-way
 * result decides between an error, the form again and a new session. SignupValues carries what the
 * visitor typed through all of this, so that a refused form comes back filled in.
 */
#include "web/pages/signup.hpp"

#include <boost/json/object.hpp>

#include "db/site_settings.hpp"
#include "face/state.hpp"
#include "ops/user.hpp"
#include "web/account_form.hpp"
#include "web/context.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/session.hpp"

namespace web::auth {

namespace {

// What the form shows again after a refusal. The password is deliberately not a member: it travels
// as a separate string and the form gets an empty one. The csrf_token stays empty until
// signup_page or rerender fills it just before rendering.
struct SignupValues {
    std::string username, name, email;
    std::optional<std::string> next;
    std::string csrf_token;
};

// Used for the first page and for refused posts. The first page passes no error and leaves
// field_errors as an empty object, so the template can look up a field in it either way.
tmpl::Value signup_context(std::optional<std::string_view> error, const SignupValues& v, bool invite_required,
                           boost::json::object field_errors = {}) {
    boost::json::object form;
    form["username"] = v.username;
    form["name"] = v.name;
    form["email"] = v.email;
    form["password"] = "";
    if (v.next) form["next"] = *v.next;
    else form["next"] = nullptr;
    form["csrf_token"] = v.csrf_token;
    boost::json::object c;
    if (error) c["error"] = *error;
    else c["error"] = nullptr;
    c["form"] = std::move(form);
    c["field_errors"] = std::move(field_errors);
    c["invite_required"] = invite_required;
    // The sign-in link keeps the target, for a visitor who already has an account.
    c["signin_href"] = session::path_with_next("/signin", v.next);
    c["session"] = nullptr;
    c["current_user"] = nullptr;
    return tmpl::Value::from_json(boost::json::value(std::move(c)));
}

// Takes the values by copy or move because it puts the form token into them before rendering.
// Without a token it returns the error and no page.
PageResult rerender(const core::state::AppState& state, const http::Request& req, std::string_view error, SignupValues values,
                    boost::json::object field_errors) {
    auto token = forms::authenticity_token(req);
    if (!token) return std::unexpected(std::move(token.error()));
    values.csrf_token = std::move(*token);
    // The invite flag is false because signup_submit has already refused the post when an invite
    // is required.
    return render_page(state.templates, "auth/signup.html", signup_context(error, values, false, std::move(field_errors)));
}

// Refused is something the visitor can correct on the form; Failed is an error that replaces the
// form.
enum class Created { Yes, Refused, Failed };

// The result tells which members may be read: user for Yes, message and field_errors for Refused,
// error for Failed. The callers dereference the optionals without a test, so a new way of filling
// this must keep to that.
struct Creation {
    Created result = Created::Failed;
    std::optional<std::string> message;  // Refused
    boost::json::object field_errors;    // Refused: the field it is about, if one
    std::optional<WebError> error;       // Failed
    std::optional<models::User> user;
};

// Sorts the outcome of sign_up. An error for which refusal_message has words is Refused and keeps
// them; one without words is turned into a web error and is Failed. The strings are taken by
// value, so they live in the coroutine while it waits.
boost::asio::awaitable<Creation> create_account(const core::state::AppState& state, std::string username, std::string email,
                                                std::string name, std::string password) {
    // The last member is the invite id; the open sign-up has none.
    ops::user::SignUpInput input{std::move(username), std::move(email), std::move(name), std::move(password), std::nullopt};
    auto user = co_await ops::user::sign_up(state, input);
    if (user) co_return Creation{Created::Yes, {}, {}, {}, std::move(*user)};
    if (auto message = refusal_message(user.error()))
        co_return Creation{Created::Refused, std::move(message), refusal_field_error(user.error()), {}, {}};
    co_return Creation{Created::Failed, {}, {}, web_error_from_op(user.error()), {}};
}

}  // namespace

PageTask signup_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    auto query = http::query(req);
    if (!query) co_return query.error().response();
    auto next = query->one("next");
    if (!next) co_return next.error().response();

    auto settings = co_await models::site_settings::get(state.db);
    if (!settings) co_return std::unexpected(error::from_db_error(std::move(settings.error())));
    // Checked before the session, so a signed-in visitor also gets this refusal and not the
    // redirect to the profile.
    if (!settings->signups_enabled) co_return std::unexpected(WebError(WebError::Kind::Forbidden, "signups_disabled"));
    SignupValues values;
    values.next = *next ? session::local_redirect_target(**next) : std::nullopt;
    auto user = co_await session::require_user(state, *ctx->session);
    if (user) co_return http::Response::redirect(values.next.value_or("/profile"), 303);
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    values.csrf_token = std::move(*token);
    // When an invite is required the page is still shown, with the flag set for the template; it
    // is the post that is refused.
    co_return render_page(state.templates, "auth/signup.html", signup_context(std::nullopt, values, settings->signups_require_invite));
}

PageTask signup_submit(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    auto form = forms::pick_fields(*params, {"username", "name", "email", "password", "csrf_token"}, {"next"});
    if (!form) co_return form.error().response();

    auto settings = co_await models::site_settings::get(state.db);
    if (!settings) co_return std::unexpected(error::from_db_error(std::move(settings.error())));
    if (!settings->signups_enabled) co_return std::unexpected(WebError(WebError::Kind::Forbidden, "signups_disabled"));
    // The settings are read again on the post, since they may have changed after the form was
    // shown.
    if (settings->signups_require_invite) co_return std::unexpected(WebError(WebError::Kind::Forbidden, "signup_invite_required"));

    SignupValues values;
    auto next = form->get("next");
    values.next = next ? session::local_redirect_target(*next) : std::nullopt;
    auto signed_in = co_await session::require_user(state, *ctx->session);
    // A visitor who is already signed in is sent on before the token and the fields are judged,
    // and no second account is made.
    if (signed_in) co_return http::Response::redirect(values.next.value_or("/profile"), 303);

    // The trimmed text is what gets validated, stored in the account and shown again, so the three
    // cannot differ.
    values.username = forms::trimmed(form->at("username"));
    values.name = forms::trimmed(form->at("name"));
    values.email = forms::trimmed(form->at("email"));
    std::string password = forms::trimmed(form->at("password"));
    if (auto ok = forms::verify_csrf(req, form->at("csrf_token")); !ok) co_return std::unexpected(std::move(ok.error()));

    if (!account_fields_valid(values.username, values.name, values.email, password, form->at("csrf_token")))
        co_return rerender(state, req, kAccountRulesMessage, std::move(values),
                           account_field_errors(values.username, values.name, values.email, password));

    // The names and the address are passed as copies because a refusal shows them again; the
    // password is given away.
    auto created = co_await create_account(state, values.username, values.email, values.name, std::move(password));
    // The error is set whenever the result is Failed, which makes the dereference valid.
    if (created.result == Created::Failed) co_return std::unexpected(std::move(*created.error));
    if (created.result == Created::Refused)
        co_return rerender(state, req, *created.message, std::move(values), std::move(created.field_errors));
    // The account is committed: a session that cannot be written (logged where it failed) leaves the
    // visitor signed out on the page they were going to, never with an error for an account that exists.
    (void)co_await session::start_user_session(state, *ctx->session, *created.user);
    co_return http::Response::redirect(values.next.value_or("/profile"), 303);
}

}  // namespace web::auth
