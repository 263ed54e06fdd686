// The ways into one account that staff manage: its password and its API tokens.
// Part of the staff user pages (`web::staff::users`, users.hpp): the routes of users.cpp call these.
#include <boost/json/object.hpp>

#include <optional>
#include <string>

#include "db/api_token.hpp"
#include "core/validation.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"
#include "ops/api_token.hpp"
#include "ops/user.hpp"
#include "web/flash.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/session.hpp"
#include "web/profile/frame.hpp"
#include "web/profile/tokens.hpp"
#include "web/shared/tokens.hpp"
#include "web/staff/form_post.hpp"
#include "web/staff/frame.hpp"
#include "web/staff/user_page.hpp"
#include "web/staff/users.hpp"

namespace asio = boost::asio;

namespace web::staff::users {

namespace {

// Session keys for one-time messages. The handlers that write a message and the page that takes it
// have to name the same key, and separate keys keep password messages off the token page.
constexpr std::string_view kPasswordNotice = "staff_user_password_notice";
constexpr std::string_view kPasswordError = "staff_user_password_error";
constexpr std::string_view kTokenNotice = "staff_user_token_notice";
constexpr std::string_view kTokenError = "staff_user_token_error";
constexpr std::string_view kTokenCreated = "staff_user_token_created";
// The token list reads only the paging of every list.
const std::initializer_list<std::string_view> kNoListKeys = {};

// `error` is said over the form and beside the field `error_field` names.
PageResult render_password(const Frame& frame, const models::User& user, const std::string& token, std::optional<std::string> notice,
                           std::optional<std::string> error, std::string_view error_field = "") {
    auto c = base_context(frame, "Staff - Change Password");
    c["user"] = models::user::serialize_user(user);
    // The password fields are always sent back empty, so a typed password is never repeated in the
    // page and has to be entered again after a refusal.
    c["form"] = boost::json::object{{"password", ""}, {"password_confirm", ""}, {"csrf_token", token}};
    c["notice"] = text_or_null(notice);
    c["error"] = text_or_null(error);
    c["error_field"] = error_field;
    c["csrf_token"] = token;
    return render(frame, "staff/user_password.html", std::move(c));
}

// Tells whether the account already has as many usable tokens as allowed. The outer expected
// carries a database failure, so callers must test it before reading the bool: a present result
// can still be false.
asio::awaitable<std::expected<bool, WebError>> token_limit_reached(const Frame& frame, const models::User& user) {
    auto usable = co_await models::api_token::count_usable(frame.state->db, user.id);
    if (!usable) co_return std::unexpected(error::from_db_error(std::move(usable.error())));
    // Reaching the limit counts as full: with a limit of N, N usable tokens give true and N - 1
    // give false.
    co_return *usable >= profile::kTokenLimit;
}

// Draws the new-token form, both empty and refused. `error` is the message over the form and
// name_error the one beside the name; `limit` only tells the template that the account is full,
// and the form is drawn either way.
PageResult render_new_token(const Frame& frame, const models::User& user, const std::string& name,
                            const std::optional<std::string>& expires_in, const std::string& token, std::optional<std::string> error,
                            bool limit, const std::string& once, const std::string& name_error = {}, std::string_view error_field = "") {
    auto c = base_context(frame, "Staff - Create Token");
    c["user"] = models::user::serialize_user(user);
    // An absent expires_in becomes null here, which keeps it apart from one posted as an empty
    // text.
    c["form"] = boost::json::object{
        {"name", name}, {"expires_in", text_or_null(expires_in)}, {"csrf_token", token}, {"form_once", once}, {"name_error", name_error}};
    c["error"] = text_or_null(error);
    c["error_field"] = error_field;
    c["token_limit_reached"] = limit;
    c["csrf_token"] = token;  // the navigation's sign-out form
    // The 400 belongs to the over-long name alone; a refusal given in `error` answers 200.
    return render(frame, "staff/user_token_new.html", std::move(c), name_error.empty() ? 200 : 400);
}

std::string tokens_path(const models::User& user) { return user_path(user) + "/tokens"; }

enum class TokenAction { Revoke, Delete };

// Revoke and delete: the token must be one of the user the path names, whatever staff may do elsewhere.
asio::awaitable<PageResult> token_action(http::Request& req, TokenAction action) {
    // Two things come from the path: the token's uuid, read here, and the user, which
    // open_user_post loads along with the frame and the form.
    auto token_uuid = profile::uuid_param(req, "token_uuid");
    if (!token_uuid) co_return std::move(token_uuid.error());
    auto post = co_await open_user_post(req, token_form);
    if (!post) co_return std::move(post.error());
    const Frame* frame = &post->frame;
    const models::User* user = &post->user;
    // The token is looked up by uuid alone, without regard to its user, so the ownership test
    // below is what ties it to the user of the path.
    auto found = co_await models::api_token::find_by_uuid(frame->state->db, *token_uuid);
    if (!found) {
        // A missing token becomes a not-found answer that names the uuid; other database errors go
        // through the general mapping.
        if (found.error().is(models::DbError::Kind::NotFound))
            co_return std::unexpected(
                WebError(WebError::Kind::NotFound, "api token with uuid '" + token_uuid->to_string() + "' not found"));
        co_return std::unexpected(error::from_db_error(std::move(found.error())));
    }
    // Must stay ahead of both operations, which receive only the token's uuid. With user A in the
    // path and a token of user B, the request ends here as forbidden and nothing is changed.
    if (found->user_id != user->id) co_return std::unexpected(WebError(WebError::Kind::Forbidden, "api_token_owner"));
    if (action == TokenAction::Revoke) {
        auto revoked = co_await ops::api_token::revoke(*frame->state, frame->user, *token_uuid);
        if (!revoked) {
            // A conflict from revoke is answered as forbidden with "api_token_inactive", in place
            // of what web_error_from_op would give.
            if (revoked.error().is(ops::OpError::Kind::Conflict))
                co_return std::unexpected(WebError(WebError::Kind::Forbidden, "api_token_inactive"));
            co_return std::unexpected(web_error_from_op(revoked.error()));
        }
        co_return flash_redirect(*frame, std::string(kTokenNotice), "API token revoked.", tokens_path(*user));
    }
    auto removed = co_await ops::api_token::remove(*frame->state, frame->user, *token_uuid);
    if (!removed) {
        // The same kind of conflict has another answer when deleting: unauthorized with
        // "api_token". The two branches therefore cannot share one mapping.
        if (removed.error().is(ops::OpError::Kind::Conflict))
            co_return std::unexpected(WebError(WebError::Kind::Unauthorized, "api_token"));
        co_return std::unexpected(web_error_from_op(removed.error()));
    }
    co_return flash_redirect(*frame, std::string(kTokenNotice), "API token deleted.", tokens_path(*user));
}

// Picks the fields of the password form for open_user_post; its second list is empty because the
// form has no further fields.
std::expected<forms::Fields, http::Rejection> password_fields(const http::Params& params) {
    return forms::pick_fields(params, {"password", "password_confirm", "csrf_token"}, {});
}

// Picks the fields of the new-token form. The one-time value is added to the same map afterwards,
// so create_user_token can read it with at() like the others.
std::expected<forms::Fields, http::Rejection> token_fields(const http::Params& params) {
    auto fields = forms::pick_fields(params, {"name", "csrf_token"}, {"expires_in"});
    // Kept only in the shape the pages hand out; anything else is no value.
    if (fields) fields->values["form_once"] = form_once::posted(params);
    return fields;
}

}  // namespace

PageTask user_password_page(http::Request& req) {
    auto opened = co_await open_user_page(req);
    if (!opened) co_return std::move(opened.error());
    const Frame* frame = &opened->frame;
    const models::User* user = &opened->user;
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // Taking a message removes it from the session, so reloading the page shows the form without
    // it.
    auto notice = flash::take_flash(frame->session(), kPasswordNotice);
    auto error = flash::take_flash(frame->session(), kPasswordError);
    co_return render_password(*frame, *user, *token, std::move(notice), std::move(error));
}

// Sets a new password for the user of the path. Blank and differing entries return to the form; a
// refusal from the operation itself becomes an error answer.
PageTask update_user_password(http::Request& req) {
    auto post = co_await open_user_post(req, password_fields);
    if (!post) co_return std::move(post.error());
    const forms::Fields* fields = &post->form;
    const Frame* frame = &post->frame;
    const models::User* user = &post->user;
    // Both entries are trimmed before they are compared, and the trimmed text is what is stored: "
    // secret1 " and "secret1" match and store "secret1".
    const std::string password = forms::trimmed(fields->at("password"));
    const std::string confirm = forms::trimmed(fields->at("password_confirm"));
    // Taken before the checks because each of the refusals below draws the form again and needs
    // it.
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // Blanks are tested before the comparison, since two empty entries would otherwise count as
    // matching. When both are blank the first field is marked; when only the confirmation is, the
    // second.
    if (password.empty() || confirm.empty())
        co_return render_password(*frame, *user, *token, std::nullopt, "Password and confirmation are required.",
                                  password.empty() ? "password" : "password_confirm");
    if (password != confirm) co_return render_password(*frame, *user, *token, std::nullopt, "Passwords do not match.", "password_confirm");

    // Staff give no password of their own, whoever's password they set.
    const ops::user::PasswordInput input{std::nullopt, password, {}};
    // frame->user is the staff member who acts, and the username names the account that changes;
    // the two may be the same person.
    auto stored = co_await ops::user::set_password(*frame->state, frame->user, user->username.value, input);
    if (!stored) co_return std::unexpected(web_error_from_op(stored.error()));
    // The new password ends every session of the account; the staff user's own, when it was theirs, is signed
    // in again under the new generation, as the profile's password page does.
    if (user->id == frame->user.id) {
        // Has to follow set_password, or the session would be opened under the generation that the
        // new password ends. For another user's account the staff session is left alone.
        auto restarted = co_await session::start_user_session(*frame->state, frame->session(), frame->user);
        if (!restarted) co_return std::unexpected(std::move(restarted.error()));
    }
    co_return flash_redirect(*frame, std::string(kPasswordNotice), "Password updated.", user_path(*user) + "/password");
}

PageTask user_tokens_page(http::Request& req) {
    // Passing a key list, even an empty one, asks for the list query as well. The query is
    // dereferenced below without a test, so this argument must not be dropped as the other pages
    // do.
    auto opened = co_await open_user_page(req, kNoListKeys);
    if (!opened) co_return std::move(opened.error());
    const Frame* frame = &opened->frame;
    const models::User* user = &opened->user;
    const profile::ListQuery* query = &*opened->query;
    auto rows = co_await shared::tokens::load_user_tokens(frame->state->db, user->id, std::nullopt, std::nullopt, query->paging);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    // Three separate messages can be waiting. After a token is made two of them are set together:
    // the notice and the text of the new token.
    auto notice = flash::take_flash(frame->session(), kTokenNotice);
    auto error = flash::take_flash(frame->session(), kTokenError);
    auto created = flash::take_flash(frame->session(), kTokenCreated);
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));

    auto c = base_context(*frame, "Staff - API Tokens");
    c["user"] = models::user::serialize_user(*user);
    c["page"] = shared::tokens::token_rows(*rows);
    c["revoke_form"] = boost::json::object{{"csrf_token", *token}};
    c["notice"] = text_or_null(notice);
    c["error"] = text_or_null(error);
    c["created_token"] = text_or_null(created);
    c["csrf_token"] = *token;
    // The result is kept rather than returned at once because a header may still have to be set on
    // it. It can also hold an error, hence the test of page before the header is touched.
    auto page = render(*frame, "staff/user_tokens.html", std::move(c));
    // The new token's text is on this answer once: no cache keeps it.
    if (page && created) page->headers.set("cache-control", "no-store");
    co_return page;
}

// Opens the empty form even for an account at its limit, and passes that fact on to the template.
PageTask new_user_token_page(http::Request& req) {
    auto opened = co_await open_user_page(req);
    if (!opened) co_return std::move(opened.error());
    const Frame* frame = &opened->frame;
    const models::User* user = &opened->user;
    auto limit = co_await token_limit_reached(*frame, *user);
    if (!limit) co_return std::unexpected(std::move(limit.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // The form starts with no name, "1m" as its expires_in and a new one-time value, which the
    // post hands back to recognise a repeated send.
    co_return render_new_token(*frame, *user, "", std::string("1m"), *token, std::nullopt, *limit, form_once::fresh());
}

// Makes an API token for the user of the path. The lookup of a repeated send comes first, then the
// field checks, then the operation, and last the redirect that carries the token's text through
// the session.
PageTask create_user_token(http::Request& req) {
    auto post = co_await open_user_post(req, token_fields);
    if (!post) co_return std::move(post.error());
    // These pointers, and the references sent and once, point into post, so post must outlive the
    // last use of them.
    const forms::Fields* fields = &post->form;
    const Frame* frame = &post->frame;
    const std::string& sent = fields->at("csrf_token");
    const models::User* user = &post->user;
    const std::string name = forms::trimmed(fields->at("name"));
    const auto expires_in = fields->get("expires_in");
    // The same form sent again lands on the list the first send went to (the token's text is shown once).
    const std::string& once = fields->at("form_once");
    if (auto landed = co_await form_once::sent_before(req, frame->user, once)) co_return std::move(*landed);

    // Two kinds of refusal are kept apart: refusal is said over the form and marks refused_field,
    // while an over-long name has its own text in name_error and leaves refusal empty.
    std::optional<std::string> refusal;
    std::string_view refused_field = "name";
    std::optional<base::time::Timestamp> expires_at;
    // An over-long name is said beside its field.
    std::string name_error = core::validation::too_long("Token name", name, core::validation::text_limit::kName).value_or("");
    // One branch at most speaks. A blank name, or a blank form token, gives the required message;
    // an over-long name skips the expiry check; only a usable name gets as far as the expiry.
    if (name.empty() || sent.empty()) {
        refusal = "Token name is required.";
    } else if (name_error.empty()) {
        // An absent expires_in is passed on as an empty text. If the name is "ci" but the expiry
        // is refused, refusal takes the message and refused_field changes from "name" to
        // "expires_in".
        auto at = profile::token_expires_at(expires_in.value_or(""));
        if (at) expires_at = *at;
        else refusal = at.error(), refused_field = "expires_in";
    }
    if (refusal || !name_error.empty()) {
        auto token = forms::authenticity_token(req);
        if (!token) co_return std::unexpected(std::move(token.error()));
        // The count is read again for the redrawn form, as tokens may have been made or revoked
        // since the page was first opened.
        auto limit = co_await token_limit_reached(*frame, *user);
        if (!limit) co_return std::unexpected(std::move(limit.error()));
        // refused_field starts as "name", so it is passed on only with a refusal. An optional that
        // was moved from still holds a value, so testing refusal in the same call gives the same
        // result whichever argument is evaluated first.
        co_return render_new_token(*frame, *user, name, expires_in, *token, std::move(refusal), *limit, once, name_error,
                                   refusal ? refused_field : std::string_view());
    }
    ops::api_token::CreateInput input;
    input.name = name;
    input.username = user->username.value;
    input.expires_at = expires_at;
    const std::string list = tokens_path(*user);
    // The note leads a repeated send to the list and ignores the token it is given, so the token's
    // text does not enter the path. It refers to list, which therefore must live until create has
    // finished.
    const auto note = web::form_once::note<models::NewApiToken>(req, once, [&list](const models::NewApiToken&) { return list; });
    auto created = co_await ops::api_token::create(*frame->state, frame->user, input, note);
    if (!created) {
        // Two equal sends can both pass the lookup above. If this one fails because the other got
        // there first, it goes to the list as well and not to an error.
        if (auto landed = co_await form_once::sent_before(req, frame->user, once)) co_return std::move(*landed);
        co_return std::unexpected(web_error_from_op(created.error()));
    }
    // Two messages are stored under two keys, the second by flash_redirect. user_tokens_page takes
    // both, and the presence of the token's text is what makes it set "no-store".
    flash::set_flash(frame->session(), std::string(kTokenNotice), "API token created.");
    co_return flash_redirect(*frame, std::string(kTokenCreated), created->text, tokens_path(*user));
}

// Both routes share token_action, so the lookup and the ownership test are the same for revoking
// and deleting.
PageTask revoke_user_token(http::Request& req) { co_return co_await token_action(req, TokenAction::Revoke); }
PageTask delete_user_token(http::Request& req) { co_return co_await token_action(req, TokenAction::Delete); }

}  // namespace web::staff::users
