/*
 * Serves a user's own API tokens: the list, the creation form, and the create, revoke and delete
 * posts. A new token's text travels from token_create to tokens_page in the profile_token_created
 * flash, and the list page shows it from there. Revoke and delete share token_action, which checks
 * the CSRF token and then the owner before it changes anything. A refused create draws the form
 * again with the typed values and the same one-time value.
 */
#include "web/profile/tokens.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <chrono>

#include "db/api_token.hpp"
#include "core/validation.hpp"
#include "face/state.hpp"
#include "ops/api_token.hpp"
#include "web/flash.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/profile/frame.hpp"
#include "web/shared/tokens.hpp"

namespace asio = boost::asio;

namespace web::profile {

namespace {

constexpr std::string_view kList = "/profile/tokens";

// A preset lifetime: the code the form posts and its length in seconds.
struct Expiry {
    std::string_view code;
    std::int64_t seconds;
};
// The "m" in "1m" is a month of 30 days, 30 * 86400 = 2592000 seconds, not a minute; "1y" is 365
// days. The codes must match the choices the form offers, as token_expires_at refuses others.
constexpr std::array<Expiry, 6> kExpiries = {
    {{"1h", 3600}, {"1d", 86400}, {"3d", 259200}, {"1w", 604800}, {"1m", 2592000}, {"1y", 31536000}}};

// The flag is true for descending, so a missing order equals "-created_at" and "expires_at" gives
// expires_at with false. A text outside the four accepted ones gives nullopt.
std::optional<models::api_token::Ordering> ordering_of(const std::optional<std::string>& order) {
    if (!order) return models::api_token::Ordering{"created_at", true};
    for (std::string_view field : {"created_at", "expires_at"}) {
        if (*order == field) return models::api_token::Ordering{std::string(field), false};
        if (*order == "-" + std::string(field)) return models::api_token::Ordering{std::string(field), true};
    }
    return std::nullopt;
}

// `once`: the form's one-time value (web/form_once.hpp).
// `name_error`: an over-long name, said beside its field.
boost::json::object token_form(std::string name, std::optional<std::string> expires_in, const std::string& token, std::string once,
                               std::string name_error = {}) {
    boost::json::object f;
    f["name"] = std::move(name);
    f["expires_in"] = optional_text(expires_in);
    f["csrf_token"] = token;
    f["form_once"] = std::move(once);
    f["name_error"] = std::move(name_error);
    return f;
}

// Counts usable tokens only. The result tells the form page whether to announce the limit;
// reaching the number exactly already counts as reached.
asio::awaitable<std::expected<bool, WebError>> limit_reached(const Frame& frame) {
    auto usable = co_await models::api_token::count_usable(frame.state->db, frame.user.id);
    if (!usable) co_return std::unexpected(error::from_db_error(std::move(usable.error())));
    co_return *usable >= kTokenLimit;
}

// `error` is said over the form and beside the field `error_field` names ("name" or "expires_in").
PageResult render_token_new(const Frame& frame, boost::json::object form, std::optional<std::string> error, bool limit, int status = 200,
                            std::string_view error_field = "") {
    auto c = base_context(frame, "Create token");
    // Must come before the move below, which empties `form`.
    c["csrf_token"] = form["csrf_token"];
    c["form"] = std::move(form);
    c["error"] = optional_text(error);
    c["error_field"] = error_field;
    c["token_limit_reached"] = limit;
    c["token_limit"] = kTokenLimit;
    return render(frame, "profile/token_new.html", std::move(c), status);
}

// Revoke and delete: the signed-in user's own token, then the change, then back to the list.
enum class TokenAction { Revoke, Delete };

// The checks run from cheap to costly: uuid, frame, body, CSRF token, then the database. Both
// actions share them, so a change to the ownership rule holds for revoke and delete alike.
asio::awaitable<PageResult> token_action(http::Request& req, TokenAction action) {
    auto uuid = uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto frame = co_await post_frame(req, false);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    auto fields = forms::pick_fields(*params, {"csrf_token"}, {});
    if (!fields) co_return fields.error().response();
    if (auto ok = forms::verify_csrf(req, fields->at("csrf_token")); !ok) co_return std::unexpected(std::move(ok.error()));
    // Staff manage other users' tokens on the staff pages, never here.
    auto found = co_await models::api_token::find_by_uuid(frame->state->db, *uuid);
    if (!found) {
        // Only a missing row becomes a 404 that names the uuid; other database errors keep their
        // own mapping.
        if (found.error().is(models::DbError::Kind::NotFound))
            co_return std::unexpected(WebError(WebError::Kind::NotFound, "api token with uuid '" + uuid->to_string() + "' not found"));
        co_return std::unexpected(error::from_db_error(std::move(found.error())));
    }
    // Compared here whatever the user's role is, because the operations below are given just the
    // user and the uuid, not the rule that this area is for one's own tokens.
    if (found->user_id != frame->user.id) co_return std::unexpected(WebError(WebError::Kind::Forbidden, "api_token_owner"));
    if (action == TokenAction::Revoke) {
        auto revoked = co_await ops::api_token::revoke(*frame->state, frame->user, *uuid);
        if (!revoked) {
            // A conflict here means the token can no longer be revoked, so it gets its own text
            // instead of the general mapping.
            if (revoked.error().is(ops::OpError::Kind::Conflict))
                co_return std::unexpected(WebError(WebError::Kind::Forbidden, "api_token_inactive"));
            co_return std::unexpected(web_error_from_op(revoked.error()));
        }
        co_return flash_redirect(*frame, "profile_token_notice", "API token revoked.", std::string(kList));
    }
    auto removed = co_await ops::api_token::remove(*frame->state, frame->user, *uuid);
    if (!removed) {
        // Delete answers a conflict with a different kind and text than revoke does, so the two
        // branches keep separate mappings.
        if (removed.error().is(ops::OpError::Kind::Conflict))
            co_return std::unexpected(WebError(WebError::Kind::Unauthorized, "api_token"));
        co_return std::unexpected(web_error_from_op(removed.error()));
    }
    co_return flash_redirect(*frame, "profile_token_notice", "API token deleted.", std::string(kList));
}

}  // namespace

// Trims the code, takes a blank one as "1m", and adds the preset's seconds to the current time:
// "1d" gives now plus 86400 seconds. The match is exact, so "1D" or "2d" returns the message for
// the form.
std::expected<base::time::Timestamp, std::string> token_expires_at(std::string_view expires_in) {
    std::string code = forms::trimmed(expires_in);
    if (code.empty()) code = "1m";
    for (const auto& e : kExpiries)
        if (e.code == code)
            return base::time::now() + std::chrono::duration_cast<base::time::Timestamp::duration>(std::chrono::seconds(e.seconds));
    return std::unexpected(std::string("Expiration must be one of the preset durations."));
}

PageTask tokens_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto query = list_query(req, {"name", "order"});
    if (!query) co_return std::move(query.error());
    const auto& name = query->get("name");
    const auto& order = query->get("order");
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));

    std::optional<std::string> filter;
    if (name) {
        std::string trimmed = forms::trimmed(*name);
        // A name of spaces alone leaves the filter unset, so the list is not narrowed.
        if (!trimmed.empty()) filter = std::move(trimmed);
    }
    auto ordering = ordering_of(order);
    auto rows = co_await shared::tokens::load_user_tokens(state.db, frame->user.id, std::move(filter), std::move(ordering), query->paging);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    auto notice = flash::take_flash(frame->session(), "profile_token_notice");
    auto error = flash::take_flash(frame->session(), "profile_token_error");
    // Holds the new token's text, put there by token_create; it is present on the visit that
    // follows a successful create.
    auto created = flash::take_flash(frame->session(), "profile_token_created");
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));

    auto c = base_context(*frame, "API Tokens");
    c["page"] = shared::tokens::token_rows(*rows);
    c["query"] = query->echo();
    // The list page carries a creation form of its own, so it needs a one-time value just as
    // token_new does.
    c["form"] = token_form("", std::string("1m"), *token, form_once::fresh());
    c["notice"] = optional_text(notice);
    c["error"] = optional_text(error);
    c["created_token"] = optional_text(created);
    c["csrf_token"] = *token;
    auto page = render(*frame, "profile/tokens.html", std::move(c));
    // The new token's text is on this answer once: no cache keeps it.
    if (page && created) page->headers.set("cache-control", "no-store");
    co_return page;
}

PageTask token_new(http::Request& req) {
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    // A reached limit does not refuse the page; the form is drawn and the template is told.
    auto limit = co_await limit_reached(*frame);
    if (!limit) co_return std::unexpected(std::move(limit.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    co_return render_token_new(*frame, token_form("", std::string("1m"), *token, form_once::fresh()), std::nullopt, *limit);
}

// Goes from the token check to the earlier-send lookup, then the form's rules, then the create.
// `refusal` collects a message for the form, and the create runs only while it is unset.
PageTask token_create(http::Request& req) {
    auto frame = co_await post_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    auto fields = forms::pick_fields(*params, {"name", "csrf_token"}, {"expires_in"});
    if (!fields) co_return fields.error().response();
    const std::string name = forms::trimmed(fields->at("name"));
    const auto expires_in = fields->get("expires_in");
    if (auto ok = forms::verify_csrf(req, fields->at("csrf_token")); !ok) co_return std::unexpected(std::move(ok.error()));
    // The same form sent again lands on the list the first send went to (the token's text is shown once).
    const std::string once = form_once::posted(*params);
    if (auto landed = co_await form_once::sent_before(req, frame->user, once)) co_return std::move(*landed);

    std::optional<std::string> refusal;
    // Starts as the name, which is right for the empty-name case; the expiry case below switches
    // it.
    std::string_view refused_field = "name";
    std::optional<base::time::Timestamp> expires_at;
    auto long_name = core::validation::too_long("Token name", name, core::validation::text_limit::kName);
    if (name.empty()) {
        refusal = "Token name is required.";
    } else if (long_name) {
        auto token = forms::authenticity_token(req);
        if (!token) co_return std::unexpected(std::move(token.error()));
        auto limit = co_await limit_reached(*frame);
        if (!limit) co_return std::unexpected(std::move(limit.error()));
        // An over-long name is answered at once: its message goes beside the field, none goes over
        // the form, and the status is 400. The other two refusals fall through to the end and
        // answer 200.
        co_return render_token_new(*frame, token_form(name, expires_in, *token, once, std::move(*long_name)), std::nullopt, *limit, 400);
    } else {
        auto at = token_expires_at(expires_in.value_or(""));
        if (at) expires_at = *at;
        else refusal = at.error(), refused_field = "expires_in";
    }
    if (!refusal) {
        ops::api_token::CreateInput input;
        input.name = name;
        input.expires_at = expires_at;
        const auto note =
            web::form_once::note<models::NewApiToken>(req, once, [](const models::NewApiToken&) { return std::string(kList); });
        auto created = co_await ops::api_token::create(*frame->state, frame->user, input, note);
        if (!created) {
            // Another send of this form may have created the token since the first lookup; the
            // user is then taken to the list instead of being shown an error.
            if (auto landed = co_await form_once::sent_before(req, frame->user, once)) co_return std::move(*landed);
            co_return std::unexpected(web_error_from_op(created.error()));
        }
        // flash_redirect carries one message, so the notice is set separately beforehand.
        // tokens_page takes both, under these same two keys.
        flash::set_flash(frame->session(), "profile_token_notice", "API token created.");
        co_return flash_redirect(*frame, "profile_token_created", created->text, std::string(kList));
    }
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto limit = co_await limit_reached(*frame);
    if (!limit) co_return std::unexpected(std::move(limit.error()));
    // `once` goes back into the form unchanged, so a corrected send is still the same form to the
    // earlier-send lookup. The expiry is shown as it was posted, even when it was the refused
    // value.
    co_return render_token_new(*frame, token_form(name, expires_in, *token, once), std::move(refusal), *limit, 200, refused_field);
}

PageTask token_revoke(http::Request& req) { co_return co_await token_action(req, TokenAction::Revoke); }
PageTask token_delete(http::Request& req) { co_return co_await token_action(req, TokenAction::Delete); }

}  // namespace web::profile
