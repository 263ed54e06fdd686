/*
 * Serves the staff pages that list, create, show, change and delete rate-limit rules, and saves
 * the switch that turns the limits on or off. A posted rule is read as plain texts, validated into
 * numbers and then handed to an operation; a page goes the other way, from the stored row through
 * a form or value helper into JSON for a template. Successful writes end in a redirect, and their
 * message travels in the session as a flash that the list or the rule page takes. A refused new
 * rule is rendered again in the same response, while a refused update redirects to the rule page,
 * so only the former keeps what was typed.
 */
#include "web/staff/rate_limits.hpp"

#include "base/time.hpp"
#include "core/validation.hpp"
#include "db/site_settings.hpp"
#include "http/extract.hpp"
#include "limits/rate_limiter.hpp"
#include "ops/site_settings.hpp"
#include "web/flash.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/profile/frame.hpp"
#include "web/staff/form_post.hpp"
#include "web/staff/frame.hpp"
#include "web/staff/settings.hpp"

namespace asio = boost::asio;

namespace web::staff::rate_limits {

namespace {

// Also the base of each rule's own path, which rule_path builds by adding the slash itself.
constexpr std::string_view kList = "/staff/rate-limits";
// The list and the rule page take the same two keys, so a message set before a redirect shows on
// whichever of them is opened first.
constexpr std::string_view kNotice = "staff_rate_limit_notice";
constexpr std::string_view kError = "staff_rate_limit_error";
// The field a refused update's error is about, for the rule page to mark.
constexpr std::string_view kErrorField = "staff_rate_limit_error_field";

// A created rule, a repeated new-rule form and an update all land on the path built here, so the
// three stay in step.
std::string rule_path(const pg::Uuid& uuid) { return std::string(kList) + "/" + uuid.to_string(); }

// The process's limiter, told by the operations once a write is committed; none where the server runs
// without one.
const limits::RateLimiter* limiter_of(http::Request& req) { return req.ext<limits::RateLimiter>(); }

// No number is parsed here: the texts stay as sent, so that create_rate_limit can show a refused
// form again. The checkbox is the one optional field because a browser leaves an unticked box out
// of the post.
std::expected<RateLimitForm, http::Response> read_form(const http::Params& params) {
    auto fields = forms::pick_fields(params, {"scope", "max_requests", "window_seconds", "csrf_token"}, {"is_enabled"});
    if (!fields) return std::unexpected(fields.error().response());
    // The one-time value is read from the raw parameters, outside the picked fields.
    // update_rate_limit reads its form through here too and makes no use of that value.
    return RateLimitForm{fields->at("scope"),       fields->at("max_requests"), fields->at("window_seconds"),
                         fields->get("is_enabled"), fields->at("csrf_token"),   form_once::posted(params)};
}

// Takes the validated form only, so both counts are already above zero when an operation gets
// them.
ops::rate_limit::RuleInput rule_input(const RateLimitInput& input) {
    ops::rate_limit::RuleInput r;
    r.scope = input.scope;
    r.max_requests = input.max_requests;
    r.window_seconds = input.window_seconds;
    r.is_enabled = input.is_enabled;
    return r;
}

// Draws both the first view of the form and a refused one; the difference is whether `refused`
// holds a value.
PageResult render_new_rate_limit_page(const Frame& frame, const std::string& token, const RateLimitForm& form,
                                      std::optional<RateLimitRefusal> refused) {
    auto c = base_context(frame, "Staff - New Rate Limit");
    c["csrf_token"] = token;
    c["form"] = rate_limit_form_value(form);
    // Without a refusal both error keys are set to null rather than left out, so the template
    // finds the same keys on each view.
    c["error_field"] = refused ? boost::json::value(refused->field) : boost::json::value(nullptr);
    c["error"] = refused ? boost::json::value(refused->message) : boost::json::value(nullptr);
    return render(frame, "staff/rate_limit_new.html", std::move(c));
}

// A refused update goes back to the rule page with its text and the field it is about.
http::Response refused_update(const Frame& frame, const RateLimitRefusal& refused, const std::string& back) {
    // One refusal is two flashes: the field is set here, the text by the redirect below.
    // rate_limit_page takes both together.
    flash::set_flash(frame.session(), std::string(kErrorField), refused.field);
    return flash_redirect(frame, std::string(kError), refused.message, back);
}

// A store refusal of a rule: a scope another rule holds, or a value the rules refuse, said beside the scope.
RateLimitRefusal store_refusal(const ops::OpError& e) { return RateLimitRefusal{"scope", e.message()}; }

// An unticked switch is not posted at all, so it has to be optional; its absence is what turns the
// limits off.
std::expected<forms::Fields, http::Rejection> settings_fields(const http::Params& params) {
    return forms::pick_fields(params, {"csrf_token"}, {"rate_limits_enabled"});
}

}  // namespace

// For example, " 60 " gives 60, while "0", "-5" and "2147483648", which does not fit 32 bits, give
// `message`.
std::expected<std::int32_t, std::string> parse_positive_int(std::string_view text, std::string_view message) {
    const std::string trimmed = forms::trimmed(text);
    auto value = http::Params::parse_int<std::int32_t>(trimmed);
    // The parse result is tested before it is read, and a failed parse and a value of zero or less
    // share one message, so a caller cannot tell them apart.
    if (!value || *value <= 0) return std::unexpected(std::string(message));
    return *value;
}

// Stops at the first failure, so a form shows one error at a time. With max_requests "0" and a
// blank scope, the refusal names max_requests, because the counts are checked before the scope.
std::expected<RateLimitInput, RateLimitRefusal> validate_rate_limit_form(const RateLimitForm& form) {
    auto max = parse_positive_int(form.max_requests, "Maximum requests must be a positive integer.");
    if (!max) return std::unexpected(RateLimitRefusal{"max_requests", std::move(max.error())});
    auto window = parse_positive_int(form.window_seconds, "Window seconds must be a positive integer.");
    if (!window) return std::unexpected(RateLimitRefusal{"window_seconds", std::move(window.error())});
    // Trimmed before the two checks below, so a scope of blanks counts as missing and surrounding
    // blanks do not use up the length limit. The trimmed text is also what the operation receives.
    std::string scope = forms::trimmed(form.scope);
    if (scope.empty()) return std::unexpected(RateLimitRefusal{"scope", "Scope is required."});
    if (auto refused = core::validation::too_long("Scope", scope, core::validation::text_limit::kScope))
        return std::unexpected(RateLimitRefusal{"scope", std::move(*refused)});
    // The checkbox's text is not looked at: its presence alone enables the rule.
    return RateLimitInput{std::move(scope), *max, *window, form.is_enabled.has_value()};
}

// Keeps both counts as text, unlike rate_limit_value, so that input which is no number can be
// shown back as typed.
boost::json::object rate_limit_form_value(const RateLimitForm& f) {
    boost::json::object o;
    o["scope"] = f.scope;
    o["max_requests"] = f.max_requests;
    o["window_seconds"] = f.window_seconds;
    // Null stands for an unticked box; a ticked one keeps the text it came with.
    o["is_enabled"] = text_or_null(f.is_enabled);
    o["csrf_token"] = f.csrf_token;
    o["form_once"] = f.form_once;
    return o;
}

// Gives a stored rule the shape of a posted form, a ticked box as "true" and an unticked one as
// absent, so both go through rate_limit_form_value. The one-time value stays empty, as it belongs
// to the new-rule form.
RateLimitForm rate_limit_form_from_setting(const models::RateLimitSetting& s, std::string token) {
    return RateLimitForm{s.scope, std::to_string(s.max_requests), std::to_string(s.window_seconds),
                         s.is_enabled ? std::optional<std::string>("true") : std::nullopt, std::move(token)};
}

// Describes the stored rule, for the list's rows and the rule page. Counts and the flag keep their
// JSON types; the UUID and the time become text.
boost::json::object rate_limit_value(const models::RateLimitSetting& s) {
    boost::json::object o;
    o["uuid"] = s.uuid.to_string();
    o["scope"] = s.scope;
    o["max_requests"] = s.max_requests;
    o["window_seconds"] = s.window_seconds;
    o["is_enabled"] = s.is_enabled;
    o["updated_at"] = base::time::format_rfc3339(s.updated_at.value);
    return o;
}

// Each step that fails ends the request with its own answer, so the template is rendered only when
// the switch, the rules and the token are all at hand.
PageTask rate_limits_page(http::Request& req) {
    auto query = profile::list_query(req, {});
    if (!query) co_return std::move(query.error());
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    const auto& db = frame->state->db;
    auto settings = co_await models::site_settings::get(db);
    if (!settings) co_return std::unexpected(error::from_db_error(std::move(settings.error())));
    const auto& paging = query->paging;
    // Asks for one row more than the page holds, which tells whether a next page exists without
    // counting the table: a page size of 20 reads up to 21 rows.
    auto rows = co_await models::rate_limit_setting::list(db, paging.limit_plus_one(), paging.offset());
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
    auto page = paging.fill(std::move(*rows));
    // Taken once the rules were read: after a failure they wait for the next view.
    auto notice = flash::take_flash(frame->session(), std::string(kNotice));
    auto error = flash::take_flash(frame->session(), std::string(kError));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto c = base_context(*frame, "Staff - Rate Limits");
    c["settings"] = settings::site_settings_value(*settings);
    c["page"] = page.to_json([](const models::RateLimitSetting& s) { return boost::json::value(rate_limit_value(s)); });
    c["csrf_token"] = *token;
    c["notice"] = text_or_null(notice);
    c["error"] = text_or_null(error);
    co_return render(*frame, "staff/rate_limits.html", std::move(c));
}

PageTask save_rate_limit_settings(http::Request& req) {
    auto post = co_await form_post(req, settings_fields);
    if (!post) co_return std::move(post.error());
    // Both pointers look into `post`, which lives in the coroutine's own frame and so outlasts the
    // suspension below.
    const forms::Fields* fields = &post->form;
    const Frame* frame = &post->frame;
    models::SiteSettingsUpdate changes;
    // The checkbox counts by its presence alone, whatever it sends.
    changes.rate_limits_enabled = fields->get("rate_limits_enabled").has_value();
    // A refusal goes to the error page, as a form with a single checkbox has no typed text worth
    // showing again.
    auto saved = co_await ops::site_settings::update(*frame->state, limiter_of(req), frame->user, changes);
    if (!saved) co_return std::unexpected(web_error_from_op(saved.error()));
    co_return flash_redirect(*frame, std::string(kNotice), "Rate limit settings saved.", std::string(kList));
}

PageTask new_rate_limit_page(http::Request& req) {
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // The box starts ticked, and a fresh one-time value goes out with the form; create_rate_limit
    // uses it to recognise a second post of the same form.
    co_return render_new_rate_limit_page(*frame, *token, RateLimitForm{"", "", "", std::string("true"), *token, form_once::fresh()},
                                         std::nullopt);
}

// The one-time value is looked up twice: before validation, for a form that has already made its
// rule, and after a failed create, for two posts running side by side.
PageTask create_rate_limit(http::Request& req) {
    auto post = co_await form_post(req, read_form);
    if (!post) co_return std::move(post.error());
    const auto* form = &post->form;
    const Frame* frame = &post->frame;
    // Shown again: the three texts trimmed, the box as sent, a fresh token.
    auto again = [&](RateLimitRefusal refused) -> PageResult {
        auto token = forms::authenticity_token(req);
        if (!token) return std::unexpected(std::move(token.error()));
        // The token is renewed but the one-time value is carried over: this form has made no rule
        // yet, so the value still serves the corrected post.
        RateLimitForm shown{forms::trimmed(form->scope),
                            forms::trimmed(form->max_requests),
                            forms::trimmed(form->window_seconds),
                            form->is_enabled,
                            *token,
                            form->form_once};
        return render_new_rate_limit_page(*frame, *token, shown, std::move(refused));
    };
    // The same form sent again lands on the rule it made.
    if (auto landed = co_await form_once::sent_before(req, frame->user, form->form_once)) co_return std::move(*landed);
    auto input = validate_rate_limit_form(*form);
    if (!input) co_return again(std::move(input.error()));
    const ops::rate_limit::RuleInput rule = rule_input(*input);
    // Tells the operation which path to keep for this one-time value. It is a callback because the
    // UUID is known only once the rule has been made.
    const auto note = web::form_once::note<models::RateLimitSetting>(
        req, form->form_once, [](const models::RateLimitSetting& made) { return rule_path(made.uuid); });
    auto created = co_await ops::rate_limit::create(*frame->state, limiter_of(req), frame->user, rule, note);
    if (!created) {
        // A twin of this post may have made the rule since the first look, and its scope would
        // then make this create conflict. Landing on that rule spares the user an error about
        // their own form.
        if (auto landed = co_await form_once::sent_before(req, frame->user, form->form_once)) co_return std::move(*landed);
        const auto& e = created.error();
        // These two kinds concern what was typed, so the form comes back with the text; other
        // kinds go to the error page.
        if (e.is(ops::OpError::Kind::Conflict) || e.is(ops::OpError::Kind::Invalid)) co_return again(store_refusal(e));
        co_return std::unexpected(web_error_from_op(e));
    }
    co_return flash_redirect(*frame, std::string(kNotice), "Rate limit created.", rule_path(created->uuid));
}

PageTask rate_limit_page(http::Request& req) {
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    // Read before the flashes are taken, so a failed read leaves the messages in the session.
    auto rule = co_await models::rate_limit_setting::find_by_uuid(frame->state->db, *uuid);
    if (!rule) co_return std::unexpected(error::from_db_error(std::move(rule.error())));
    auto notice = flash::take_flash(frame->session(), std::string(kNotice));
    auto error = flash::take_flash(frame->session(), std::string(kError));
    // Taken even when no error is waiting, so a leftover field name cannot mark a later view.
    auto error_field = flash::take_flash(frame->session(), std::string(kErrorField));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto c = base_context(*frame, "Staff - Rate Limit");
    c["csrf_token"] = *token;
    c["setting"] = rate_limit_value(*rule);
    // The form shows the stored rule; a refused update's text is said beside the field it was about.
    c["form"] = rate_limit_form_value(rate_limit_form_from_setting(*rule, *token));
    c["notice"] = text_or_null(notice);
    // The field counts only together with its text; without an error nothing is marked.
    c["error_field"] = error ? text_or_null(error_field) : boost::json::value(nullptr);
    c["error"] = text_or_null(error);
    co_return render(*frame, "staff/rate_limit.html", std::move(c));
}

// No one-time value is looked up here: the UUID in the path names the rule, so a repeated post
// writes the same values to the same rule and makes no second one.
PageTask update_rate_limit(http::Request& req) {
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto post = co_await form_post(req, read_form);
    if (!post) co_return std::move(post.error());
    const auto* form = &post->form;
    const Frame* frame = &post->frame;
    // Built from the UUID in the path, since a validation refusal needs it before any rule is
    // read.
    const std::string back = rule_path(*uuid);
    auto input = validate_rate_limit_form(*form);
    if (!input) co_return refused_update(*frame, input.error(), back);
    const ops::rate_limit::RuleInput rule = rule_input(*input);
    auto updated = co_await ops::rate_limit::update(*frame->state, limiter_of(req), frame->user, *uuid, rule);
    if (!updated) {
        const auto& e = updated.error();
        if (e.is(ops::OpError::Kind::Conflict) || e.is(ops::OpError::Kind::Invalid))
            co_return refused_update(*frame, store_refusal(e), back);
        co_return std::unexpected(web_error_from_op(e));
    }
    co_return flash_redirect(*frame, std::string(kNotice), "Rate limit updated.", back);
}

// The form carries no rule data; the path names the rule. Success returns to the list because the
// rule's own page has gone with it.
PageTask delete_rate_limit(http::Request& req) {
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto post = co_await form_post(req, token_form);
    if (!post) co_return std::move(post.error());
    const Frame* frame = &post->frame;
    auto removed = co_await ops::rate_limit::remove(*frame->state, limiter_of(req), frame->user, *uuid);
    if (!removed) co_return std::unexpected(web_error_from_op(removed.error()));
    co_return flash_redirect(*frame, std::string(kNotice), "Rate limit deleted.", std::string(kList));
}

}  // namespace web::staff::rate_limits
