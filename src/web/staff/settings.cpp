#include "web/staff/settings.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"
#include "face/site_settings_view.hpp"
#include "ops/site_settings.hpp"
#include "web/flash.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/staff/form_post.hpp"
#include "web/staff/frame.hpp"

namespace asio = boost::asio;

namespace web::staff::settings {

namespace {

constexpr std::string_view kPage = "/staff/site-settings";
constexpr std::string_view kNotice = "staff_site_settings_notice";
constexpr std::string_view kError = "staff_site_settings_error";
// The field a refused save's error is about, for the page to mark.
constexpr std::string_view kErrorField = "staff_site_settings_error_field";
// What the refused save held, for the page to show again in place of the stored settings.
constexpr std::string_view kTyped = "staff_site_settings_typed";

// A signed 32-bit decimal: an optional sign, then digits only.
std::optional<std::int32_t> parse_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string or_default(const std::optional<std::string>& typed, std::string_view fallback) {
    std::string text = typed ? forms::trimmed(*typed) : std::string();
    return text.empty() ? std::string(fallback) : text;
}

std::expected<forms::Fields, http::Rejection> settings_fields(const http::Params& params) {
    return forms::pick_fields(params, {"csrf_token"},
                              {"signups_enabled", "signups_require_invite", "signup_invite_min_account_age", "signup_invite_max_per_24h",
                               "signup_invite_creators"});
}

// The typed values of a refused save over the stored settings' own keys; a kept text that no longer reads (cut
// to fit the session) leaves the stored settings as they are.
void show_typed(boost::json::object& settings, const std::optional<std::string>& typed) {
    if (!typed) return;
    boost::system::error_code ec;
    auto value = boost::json::parse(*typed, ec);
    if (ec || !value.is_object()) return;
    for (const auto& [key, text] : value.as_object())
        if (settings.contains(key)) settings[key] = text;
}

}  // namespace

boost::json::object site_settings_value(const models::SiteSettings& s) {
    boost::json::object o = face::settings_view(s);
    o["updated_at"] = base::time::format_rfc3339(s.updated_at.value);
    return o;
}

PageTask site_settings_page(http::Request& req) {
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto settings = co_await models::site_settings::get(frame->state->db);
    if (!settings) co_return std::unexpected(error::from_db_error(std::move(settings.error())));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto notice = flash::take_flash(frame->session(), std::string(kNotice));
    auto error = flash::take_flash(frame->session(), std::string(kError));
    auto error_field = flash::take_flash(frame->session(), std::string(kErrorField));
    auto typed = flash::take_flash(frame->session(), std::string(kTyped));
    auto c = base_context(*frame, "Site Settings");
    c["csrf_token"] = *token;
    auto shown = site_settings_value(*settings);
    if (error) show_typed(shown, typed);
    c["settings"] = std::move(shown);
    c["notice"] = notice ? boost::json::value(*notice) : boost::json::value(nullptr);
    c["error"] = error ? boost::json::value(*error) : boost::json::value(nullptr);
    c["error_field"] = error && error_field ? boost::json::value(*error_field) : boost::json::value(nullptr);
    co_return render(*frame, "staff/site_settings.html", std::move(c));
}

PageTask update_site_settings(http::Request& req) {
    auto post = co_await form_post(req, settings_fields);
    if (!post) co_return std::move(post.error());
    const forms::Fields* fields = &post->form;
    const Frame* frame = &post->frame;

    // The two switches count by their presence alone: an unticked box sends nothing.
    const bool enabled = fields->get("signups_enabled").has_value();
    const bool require_invite = enabled && fields->get("signups_require_invite").has_value();
    models::SiteSettingsUpdate changes;
    changes.signups_enabled = enabled;
    changes.signups_require_invite = require_invite;
    changes.signup_invite_min_account_age = or_default(fields->get("signup_invite_min_account_age"), "1w");
    changes.signup_invite_creators = or_default(fields->get("signup_invite_creators"), "staff");
    const std::string max_text = or_default(fields->get("signup_invite_max_per_24h"), "3");

    // The choices are the operation's own; each field is asked alone so the page names the one that failed.
    // While invites are required they are judged before the maximum. While they are not, the maximum comes
    // first, and the choices are still refused after it: a stored code outside them would be refused by every
    // other face that reads it back.
    std::optional<std::string> refusal;
    std::string_view field;
    models::SiteSettingsUpdate age_only, creators_only;
    age_only.signup_invite_min_account_age = changes.signup_invite_min_account_age;
    creators_only.signup_invite_creators = changes.signup_invite_creators;
    const bool age_ok = ops::site_settings::validate(age_only).has_value();
    const bool creators_ok = ops::site_settings::validate(creators_only).has_value();
    const auto max = parse_count(max_text);
    const bool max_ok = max && *max >= 0;
    auto refuse_choices = [&] {
        if (!age_ok) {
            refusal = "Signup invite minimum account age must be one of: any, 1h, 1d, 3d, 1w, 1mo, 3mo, 1y.";
            field = "signup_invite_min_account_age";
        } else if (!creators_ok) {
            refusal = "Invite creators must be one of: staff, anyone.";
            field = "signup_invite_creators";
        }
    };
    if (require_invite) refuse_choices();
    if (!refusal && !max_ok) {
        refusal = "Maximum signup invites per 24 hours must be a non-negative integer.";
        field = "signup_invite_max_per_24h";
    }
    if (!refusal) refuse_choices();
    if (!refusal) changes.signup_invite_max_per_24h = *max;
    if (refusal) {
        // Said over the form and beside the field it is about; the page shows what was typed.
        flash::set_flash(frame->session(), std::string(kErrorField), field);
        const boost::json::object typed{{"signups_enabled", enabled},
                                        {"signups_require_invite", fields->get("signups_require_invite").has_value()},
                                        {"signup_invite_min_account_age", changes.signup_invite_min_account_age.value_or("")},
                                        {"signup_invite_max_per_24h", max_text},
                                        {"signup_invite_creators", changes.signup_invite_creators.value_or("")}};
        flash::set_flash(frame->session(), std::string(kTyped), boost::json::serialize(typed));
        co_return flash_redirect(*frame, std::string(kError), *refusal, std::string(kPage));
    }

    auto saved = co_await ops::site_settings::update(*frame->state, nullptr, frame->user, changes);
    if (!saved) co_return std::unexpected(web_error_from_op(saved.error()));
    co_return flash_redirect(*frame, std::string(kNotice), "Settings saved.", std::string(kPage));
}

}  // namespace web::staff::settings
