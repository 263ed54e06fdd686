/*
 * Serves the signed-in user's team list, the new-team form and a team's own page with its settings
 * form. Each handler settles who is asking through a frame before it reads or changes a team. The
 * two posts then pass the same gates in one order: form body, named fields, CSRF token, and only
 * after that the team data. A refused form is drawn again from TeamValues, which holds the typed
 * text together with the messages for its fields. A successful post redirects to the team's page,
 * where team_page takes the profile_team_notice flash and shows it.
 */
#include "web/profile/teams.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/uuid.hpp"
#include "core/validation.hpp"
#include "db/team_member.hpp"
#include "face/state.hpp"
#include "ops/team.hpp"
#include "web/flash.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/profile/access.hpp"
#include "web/profile/frame.hpp"

namespace asio = boost::asio;

namespace web::profile {

namespace {

// Said over the form when the name or slug is empty after trimming. It goes out with status 200,
// because the render functions turn to 400 for name_error alone.
constexpr std::string_view kTeamRules = "Name and slug are required.";

// read_team_form and team_page fill name and slug by position, so a new member placed before them
// would shift the values. An empty error means the field was not refused.
struct TeamValues {
    std::string name, slug;
    std::string form_once;   // the new-team form's one-time value (web/form_once.hpp)
    std::string name_error;  // an over-long name, said beside its field
    std::string slug_error;  // a refused slug, said beside its field as well as over the form
};

// Both team templates read the same form keys through this. On the settings page form_once stays
// empty, since team_page and team_update never set it.
boost::json::object team_form(const TeamValues& v, const std::string& token) {
    boost::json::object f;
    f["name"] = v.name;
    f["slug"] = v.slug;
    f["csrf_token"] = token;
    f["form_once"] = v.form_once;
    f["name_error"] = v.name_error;
    f["slug_error"] = v.slug_error;
    return f;
}

// Whether the name is over its length; the refusal is set beside the field, what was typed kept.
bool name_too_long(TeamValues& v) {
    auto refused = core::validation::too_long("Name", v.name, core::validation::text_limit::kName);
    // Moving the text out leaves the optional engaged, so has_value() below still reports the
    // refusal.
    if (refused) v.name_error = std::move(*refused);
    return refused.has_value();
}

// Turns the query's order into a field and direction: absent or empty means newest first, and a
// text that matches no key gives nullopt. The match is exact, and "created" is a second spelling
// of "created_at", so "-created" gives created_at descending.
std::optional<models::ListOrder> team_order(const std::optional<std::string>& order) {
    if (!order || order->empty()) return models::ListOrder{"created_at", models::SortDirection::Desc};
    struct Key {
        std::string_view text, field;
        models::SortDirection direction;
    };
    static constexpr Key keys[] = {
        {"created_at", "created_at", models::SortDirection::Asc},     {"-created_at", "created_at", models::SortDirection::Desc},
        {"created", "created_at", models::SortDirection::Asc},        {"-created", "created_at", models::SortDirection::Desc},
        {"member_count", "member_count", models::SortDirection::Asc}, {"-member_count", "member_count", models::SortDirection::Desc},
        {"repo_count", "repo_count", models::SortDirection::Asc},     {"-repo_count", "repo_count", models::SortDirection::Desc},
    };
    for (const auto& k : keys)
        if (k.text == *order) return models::ListOrder{std::string(k.field), k.direction};
    return std::nullopt;
}

// Builds the list filter from raw query texts. Blank or unreadable input leaves its part of the
// filter unset, so a mistyped role is ignored rather than refused.
models::TeamForUserFilter teams_filter(const std::optional<std::string>& search, const std::optional<std::string>& role,
                                       const std::optional<std::string>& order) {
    models::TeamForUserFilter f;
    if (search) {
        std::string text = forms::trimmed(*search);
        if (!text.empty()) {
            // A search that parses as a UUID sets the uuid alone; any other text goes into both
            // name and slug.
            if (auto uuid = base::uuid::parse(text)) {
                f.uuid = models::TeamUuid{*uuid};
            } else {
                f.name = text;
                f.slug = text;
            }
        }
    }
    if (role) {
        auto parsed = models::team::parse_member_role(forms::trimmed(*role));
        if (parsed) f.member_role = *parsed;
    }
    f.order = team_order(order);
    return f;
}

// A posted team form whose token was checked: the fields trimmed, a fresh token for a form shown again.
struct PostedTeam {
    TeamValues values;
    bool complete = false;  // name, slug and token each hold a character
    std::string token;
};

// Call it after verify_csrf: it checks that a token was sent, not that the token is right. The
// fields must have been picked with name, slug and csrf_token. The errors and form_once are left
// empty for the caller to fill.
std::expected<PostedTeam, WebError> read_team_form(const http::Request& req, const forms::Fields& fields) {
    PostedTeam posted{{forms::trimmed(fields.at("name")), forms::trimmed(fields.at("slug"))}, false, {}};
    const std::string& sent = fields.at("csrf_token");
    auto token = forms::authenticity_token(req);
    if (!token) return std::unexpected(std::move(token.error()));
    posted.token = std::move(*token);
    // The values are already trimmed here, so a name of three spaces counts as missing.
    posted.complete = !posted.values.name.empty() && !posted.values.slug.empty() && !sent.empty();
    return posted;
}

PageResult render_team_new(const Frame& frame, const TeamValues& v, const std::string& token, std::optional<std::string> error) {
    auto c = base_context(frame, "Create team", false);
    c["form"] = team_form(v, token);
    c["notice"] = nullptr;
    c["error"] = optional_text(error);
    c["csrf_token"] = token;
    // An over-long name answers 400. The other refusals, missing fields and a refused slug, show
    // the form again with 200.
    return render(frame, "profile/team_new.html", std::move(c), v.name_error.empty() ? 200 : 400);
}

// The two can differ: team_page asks ops::team::manages, which weighs the user as well as the
// ownership, so a user who is not the owner may still get can_manage.
struct TeamRights {
    bool is_owner = false;
    bool can_manage = false;
};

// Draws the team page for both a plain visit and a refused update. The title and team data come
// from the stored row, while the form shows `v`, so a refused name appears only in its input.
PageResult render_team(const Frame& frame, const models::Team& team, const TeamRights& rights, const TeamValues& v,
                       const std::string& token, std::optional<std::string> notice, std::optional<std::string> error) {
    boost::json::object c;
    c["title"] = team.name;
    c["team"] = models::team::serialize_team(team);
    c["form"] = team_form(v, token);
    c["notice"] = optional_text(notice);
    c["error"] = optional_text(error);
    // One right feeds two template keys here, as is_owner does below; change both of a pair
    // together.
    c["can_edit"] = rights.can_manage;
    c["is_owner"] = rights.is_owner;
    c["team_owner"] = rights.is_owner;
    c["can_manage_members"] = rights.can_manage;
    c["current_user"] = models::user::serialize_user(frame.user);
    c["csrf_token"] = token;
    c["session"] = nullptr;
    return render(frame, "profile/team.html", std::move(c), v.name_error.empty() ? 200 : 400);
}

}  // namespace

PageTask teams_page(http::Request& req) {
    const auto& state = core::state::from(req);
    // The query is read before the frame, so a malformed one is answered before the visitor's
    // sign-in is looked at.
    auto query = list_query(req, {"search", "role", "order"});
    if (!query) co_return std::move(query.error());
    const auto& paging = query->paging;
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));

    const auto filter = teams_filter(query->get("search"), query->get("role"), query->get("order"));
    const models::ListPage window{paging.page(), paging.page_size()};
    auto rows = co_await models::team::list_for_user(state.db, frame->user.id, filter, window);
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
    // The query returns the rows of one window; fill joins them with the paging values to make the
    // page that is serialized below.
    auto page = paging.fill(std::move(*rows));

    auto c = base_context(*frame, "Teams");
    c["page"] = page.to_json([](const models::TeamWithRole& t) { return boost::json::value(models::team::serialize_team_with_role(t)); });
    c["query"] = query->echo();
    c["notice"] = nullptr;
    c["error"] = nullptr;
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    c["csrf_token"] = *token;  // the navigation's sign-out form
    co_return render(*frame, "profile/teams.html", std::move(c));
}

PageTask team_new_page(http::Request& req) {
    auto frame = co_await page_frame(req, false);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // The one-time value is made when the form is drawn and comes back with the post, which lets
    // team_create recognise a second send.
    co_return render_team_new(*frame, TeamValues{.form_once = form_once::fresh()}, *token, std::nullopt);
}

// Creates a team at most once per drawn form. The order is token check, earlier-send lookup, the
// form's own rules, then the create with its note.
PageTask team_create(http::Request& req) {
    auto frame = co_await post_frame(req, false);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    auto fields = forms::pick_fields(*params, {"name", "slug", "csrf_token"}, {});
    if (!fields) co_return fields.error().response();
    if (auto ok = forms::verify_csrf(req, fields->at("csrf_token")); !ok) co_return std::unexpected(std::move(ok.error()));
    auto posted = read_team_form(req, *fields);
    if (!posted) co_return std::unexpected(std::move(posted.error()));
    TeamValues& v = posted->values;
    const std::string& token = posted->token;
    // The same form sent again lands on the team it made.
    v.form_once = form_once::posted(*params);
    if (auto landed = co_await form_once::sent_before(req, frame->user, v.form_once)) co_return std::move(*landed);
    if (!posted->complete) co_return render_team_new(*frame, v, token, std::string(kTeamRules));
    if (name_too_long(v)) co_return render_team_new(*frame, v, token, std::nullopt);

    const ops::team::CreateInput input{v.name, v.slug};
    // Tells where a later send of this form should land. The address needs the new team's uuid, so
    // it is a function run on the created row rather than a fixed text.
    const auto note = web::form_once::note<models::Team>(
        req, v.form_once, [](const models::Team& made) { return "/profile/teams/" + made.uuid.value.to_string(); });
    auto created = co_await ops::team::create(*frame->state, frame->user, input, note);
    if (!created) {
        // Looked up a second time because another send of the same form may have finished between
        // the first lookup and this create; its team then counts as the answer, not the refusal.
        if (auto landed = co_await form_once::sent_before(req, frame->user, v.form_once)) co_return std::move(*landed);
        // Every refusal the form is shown again with is about the slug: its rule, or a slug in use.
        auto text = team_slug_refusal(created.error(), v.slug);
        if (!text) co_return std::unexpected(std::move(text.error()));
        // Copied before the move below, since the same text is shown beside the field and over the
        // form.
        v.slug_error = *text;
        co_return render_team_new(*frame, v, token, std::move(*text));
    }
    co_return flash_redirect(*frame, "profile_team_notice", "Team created.", "/profile/teams/" + created->uuid.value.to_string());
}

PageTask team_page(http::Request& req) {
    auto uuid = uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto frame = co_await page_frame(req, false);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto team = co_await load_team_by_uuid(*frame->state, *uuid);
    if (!team) co_return std::unexpected(std::move(team.error()));
    // Membership is required before anything of the team is drawn; ownership, read next, only
    // decides which rights the page offers.
    auto member = co_await require_team_member(*frame->state, *team, frame->user);
    if (!member) co_return std::unexpected(std::move(member.error()));
    auto owner = co_await models::team::is_owner(frame->state->db, *team, frame->user.id);
    if (!owner) co_return std::unexpected(error::from_db_error(std::move(owner.error())));
    const TeamRights rights{*owner, ops::team::manages(frame->user, *owner)};
    // Taken after the membership and ownership checks, so a request refused by them does not reach
    // the flash.
    auto notice = flash::take_flash(frame->session(), "profile_team_notice");
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    co_return render_team(*frame, *team, rights, TeamValues{team->name, team->slug.value}, *token, std::move(notice), std::nullopt);
}

PageTask team_update(http::Request& req) {
    auto uuid = uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto frame = co_await post_frame(req, false);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    auto fields = forms::pick_fields(*params, {"name", "slug", "csrf_token"}, {});
    if (!fields) co_return fields.error().response();
    // The form's token before the team: a forged post learns nothing of which teams exist or who owns them.
    if (auto ok = forms::verify_csrf(req, fields->at("csrf_token")); !ok) co_return std::unexpected(std::move(ok.error()));
    auto team = co_await load_team_by_uuid(*frame->state, *uuid);
    if (!team) co_return std::unexpected(std::move(team.error()));
    auto owner = co_await require_team_owner(*frame->state, *team, frame->user);
    if (!owner) co_return std::unexpected(std::move(owner.error()));
    // can_manage is simply true, as require_team_owner has already let this user through; is_owner
    // keeps the value that check returned.
    const TeamRights rights{*owner, true};
    auto posted = read_team_form(req, *fields);
    if (!posted) co_return std::unexpected(std::move(posted.error()));
    TeamValues& v = posted->values;
    // Tested before the slug comparison, so an emptied slug gets the form's message and not the
    // Forbidden answer below.
    if (!posted->complete) co_return render_team(*frame, *team, rights, v, posted->token, std::nullopt, std::string(kTeamRules));
    if (name_too_long(v)) co_return render_team(*frame, *team, rights, v, posted->token, std::nullopt, std::nullopt);
    // The comparison is exact after trimming: with "core" stored, " core " passes and "Core" is
    // refused.
    if (v.slug != team->slug.value)
        co_return std::unexpected(WebError(WebError::Kind::Forbidden, "team slug changes are only available in /staff"));

    models::TeamChanges changes;
    // Only the name is set in the changes, and the stored slug serves as the key of the row to
    // update.
    changes.name = v.name;
    const std::string& slug = team->slug.value;
    auto updated = co_await ops::team::update(*frame->state, frame->user, slug, changes);
    if (!updated) {
        const auto& e = updated.error();
        // The operation makes its own check of the user's right, and its refusal is given the
        // "team_owner" text instead of going to the slug handling below.
        if (e.is(ops::OpError::Kind::Forbidden)) co_return std::unexpected(WebError(WebError::Kind::Forbidden, "team_owner"));
        // The slug stays as stored, yet the store still judges the row: its slug index is said on the form.
        auto text = team_slug_refusal(e, v.slug);
        if (!text) co_return std::unexpected(std::move(text.error()));
        v.slug_error = *text;
        co_return render_team(*frame, *team, rights, v, posted->token, std::nullopt, std::move(*text));
    }
    co_return flash_redirect(*frame, "profile_team_notice", "Team updated.", "/profile/teams/" + team->uuid.value.to_string());
}

}  // namespace web::profile
