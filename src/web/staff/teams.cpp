/*
 * Lists teams for staff, creates a team, and shows and updates a single one. The create and update
 * handlers read their posts through one reader into one value struct, which also carries the field
 * errors, so a refused form is drawn again from the struct that was posted. A successful write
 * leaves a notice in the session and redirects to the team's page, which takes the notice out and
 * shows it. Creating is guarded by a one-time form value, looked up before the checks and again
 * after a failure; updating uses no such value.
 */
#include "web/staff/teams.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string>

#include "base/uuid.hpp"
#include "core/validation.hpp"
#include "db/team.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"
#include "ops/team.hpp"
#include "web/flash.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/profile/access.hpp"
#include "web/profile/frame.hpp"
#include "web/staff/form_post.hpp"
#include "web/staff/frame.hpp"

namespace asio = boost::asio;

namespace web::staff::teams {

namespace {

// The session key shared by the two writes, which set the notice, and team_page, which takes it.
// Both sides must use the same key or the notice is not shown.
constexpr std::string_view kNotice = "staff_team_notice";
constexpr std::string_view kRequired = "Name and slug are required.";

// What the team form shows, for a new team and for an existing one. read_team_form and team_page
// fill it by position, so the order of the first four members must not change without changing
// them too.
struct TeamValues {
    std::string name, slug;
    // A new-team form therefore starts with the box ticked.
    bool is_active = true;
    std::string form_once;   // the new-team form's one-time value (web/form_once.hpp)
    std::string name_error;  // an over-long name, said beside its field
    std::string slug_error;  // a refused slug, said beside its field as well as over the form
};

// Builds the form object for both templates. The error texts are present even when empty, so an
// empty string stands for no error.
boost::json::object team_form(const TeamValues& v, const std::string& token) {
    return boost::json::object{{"name", v.name},
                               {"slug", v.slug},
                               {"is_active", v.is_active},
                               {"csrf_token", token},
                               {"form_once", v.form_once},
                               {"name_error", v.name_error},
                               {"slug_error", v.slug_error}};
}

// Whether the name is over its length; the refusal is set beside the field, what was typed kept.
bool name_too_long(TeamValues& v) {
    // too_long gives the refusal text, or nothing when the name fits. The error set here also
    // turns the answer of both renderers into a 400.
    auto refused = core::validation::too_long("Name", v.name, core::validation::text_limit::kName);
    if (refused) v.name_error = std::move(*refused);
    return refused.has_value();
}

// The match is exact: "true" and "false" filter, while an absent value, an empty one or "True"
// leaves active and inactive teams both in the list.
std::optional<bool> flag_filter(const std::optional<std::string>& typed) {
    if (typed == "true") return true;
    if (typed == "false") return false;
    return std::nullopt;
}

// Absent: newest first. A value outside the table orders by nothing but the list's own tie-break.
std::optional<models::ListOrder> team_order(const std::optional<std::string>& order) {
    if (!order) return models::ListOrder{"created_at", models::SortDirection::Desc};
    // Only these names can become a column of the order, so text from the query is not passed on
    // as one. "member_count" gives ascending, "-member_count" descending, and "name" falls through
    // to no order.
    for (std::string_view column : {"created_at", "member_count", "repo_count"}) {
        if (*order == column) return models::ListOrder{std::string(column), models::SortDirection::Asc};
        if (*order == "-" + std::string(column)) return models::ListOrder{std::string(column), models::SortDirection::Desc};
    }
    return std::nullopt;
}

// Collects the filter of the team list. A search, flag or member that cannot be read narrows
// nothing, so the page still opens.
models::TeamListFilter list_filter(const profile::ListQuery& q) {
    models::TeamListFilter f;
    if (const auto& search = q.get("search")) {
        std::string text = forms::trimmed(*search);
        // A whole UUID searches by uuid only; other text is put into both name and slug, and blank
        // text sets neither.
        if (auto uuid = base::uuid::parse(text)) f.uuid = models::TeamUuid{*uuid};
        else if (!text.empty()) f.name = f.slug = std::move(text);
    }
    f.is_active = flag_filter(q.get("is_active"));
    // A member_uuid that does not parse is ignored, which lists teams regardless of their members.
    if (const auto& member = q.get("member_uuid"))
        if (auto uuid = base::uuid::parse(forms::trimmed(*member))) f.member_uuid = models::UserUuid{*uuid};
    f.order = team_order(q.get("order"));
    return f;
}

// The path uses the uuid and not the slug, so it stays valid when an update changes the slug.
std::string team_path(const models::Team& team) { return "/staff/teams/" + team.uuid.value.to_string(); }

PageResult render_team_new(const Frame& frame, const TeamValues& v, const std::string& token, std::optional<std::string> error) {
    auto c = base_context(frame, "Staff - Create Team");
    c["form"] = team_form(v, token);
    c["error"] = text_or_null(error);
    c["csrf_token"] = token;  // the navigation's sign-out form
    // Only an over-long name answers 400. A missing field or a refused slug shows the form again
    // with 200.
    return render(frame, "staff/team_new.html", std::move(c), v.name_error.empty() ? 200 : 400);
}

// The team and the form values come in separately: after a refused update the team shows what is
// stored while the form keeps what was typed.
PageResult render_team(const Frame& frame, const models::Team& team, const TeamValues& v, const std::string& token,
                       std::optional<std::string> notice, std::optional<std::string> error) {
    auto c = base_context(frame, "Staff - Team");
    c["team"] = models::team::serialize_team(team);
    c["form"] = team_form(v, token);
    c["error"] = text_or_null(error);
    c["notice"] = text_or_null(notice);
    c["csrf_token"] = token;
    return render(frame, "staff/team.html", std::move(c), v.name_error.empty() ? 200 : 400);
}

// The posted form: name and slug trimmed, the box as posted, the token as sent.
struct PostedTeam {
    TeamValues values;
    std::string csrf_token;
    // The name and slug are already trimmed, so a name of blanks counts as missing. An empty token
    // also makes the form incomplete and leads to the same message as a missing name.
    bool complete() const { return !values.name.empty() && !values.slug.empty() && !csrf_token.empty(); }
};

// The reader that form_post calls for both writes. Its errors are finished responses, which is why
// the rejection of pick_fields is turned into one here.
std::expected<PostedTeam, http::Response> read_team_form(const http::Params& params) {
    auto fields = forms::pick_fields(params, {"name", "slug", "csrf_token"}, {"is_active"});
    if (!fields) return std::unexpected(fields.error().response());
    auto is_active = form_flag(*fields, "is_active");
    if (!is_active) return std::unexpected(std::move(is_active.error()));
    // The one-time value is not among the picked fields, so it is read from the raw parameters.
    // The values are set by position: name, slug, is_active, form_once.
    return PostedTeam{{forms::trimmed(fields->at("name")), forms::trimmed(fields->at("slug")), *is_active, form_once::posted(params)},
                      fields->at("csrf_token")};
}

}  // namespace

// The query is checked before the frame is loaded, so a malformed one is answered without further
// work. The database rows are then wrapped by the same paging that chose the window.
PageTask teams_page(http::Request& req) {
    auto query = profile::list_query(req, {"search", "is_active", "member_uuid", "order"});
    if (!query) co_return std::move(query.error());
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    const auto& paging = query->paging;
    const auto filter = list_filter(*query);
    const models::ListPage window{paging.page(), paging.page_size()};
    auto rows = co_await models::team::list(frame->state->db, filter, window);
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));

    auto page = paging.fill(std::move(*rows));
    auto c = base_context(*frame, "Staff - Teams");
    c["page"] = page.to_json([](const models::Team& t) { return boost::json::value(models::team::serialize_team(t)); });
    c["query"] = query->echo();
    c["csrf_token"] = *token;
    co_return render(*frame, "staff/teams.html", std::move(c));
}

PageTask team_new_page(http::Request& req) {
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // A fresh one-time value is made for each opening of the page, so two openings can make two
    // teams while one form sent twice makes one.
    co_return render_team_new(*frame, TeamValues{.form_once = form_once::fresh()}, *token, std::nullopt);
}

PageTask team_create(http::Request& req) {
    auto post = co_await form_post(req, read_team_form);
    if (!post) co_return std::move(post.error());
    // The pointers and the reference v lead into post, which must stay alive and unmoved until the
    // handler ends.
    auto* posted = &post->form;
    const Frame* frame = &post->frame;
    TeamValues& v = posted->values;
    // v is captured by reference, so errors written into it before the call appear in the form.
    // The one-time value goes back with it, and the corrected form is still the same form.
    auto again = [&](std::optional<std::string> message) -> PageResult {
        auto token = forms::authenticity_token(req);
        if (!token) return std::unexpected(std::move(token.error()));
        return render_team_new(*frame, v, *token, std::move(message));
    };
    // The same form sent again lands on the team it made.
    if (auto landed = co_await form_once::sent_before(req, frame->user, v.form_once)) co_return std::move(*landed);
    if (!posted->complete()) co_return again(std::string(kRequired));
    // No message is passed because name_too_long has already put the text beside the field.
    if (name_too_long(v)) co_return again(std::nullopt);

    // Staff make a team without joining it; its members are added on its members page.
    const ops::team::CreateInput input{v.name, v.slug, false, v.is_active};
    const auto note = web::form_once::note<models::Team>(req, v.form_once, [](const models::Team& made) { return team_path(made); });
    auto created = co_await ops::team::create(*frame->state, frame->user, input, note);
    if (!created) {
        // Covers two sends that both passed the first lookup: the one that loses fails to create,
        // and is led to the team the other made instead of being told its slug is taken.
        if (auto landed = co_await form_once::sent_before(req, frame->user, v.form_once)) co_return std::move(*landed);
        // Gives the text for a refusal about the slug, or a WebError for other failures, which
        // leaves the form and becomes the error answer.
        auto text = profile::team_slug_refusal(created.error(), v.slug);
        if (!text) co_return std::unexpected(std::move(text.error()));
        v.slug_error = *text;  // every refusal the form is shown again with is about the slug
        co_return again(std::move(*text));
    }
    co_return flash_redirect(*frame, std::string(kNotice), "Team created.", team_path(*created));
}

PageTask team_page(http::Request& req) {
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    // Taken before the team is loaded: a notice is shown once or never.
    auto notice = flash::take_flash(frame->session(), kNotice);
    auto team = co_await profile::load_team_by_uuid(*frame->state, *uuid);
    if (!team) co_return std::unexpected(std::move(team.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // The form starts from the stored values. Its one-time value stays empty, since team_update
    // does not look for one.
    co_return render_team(*frame, *team, TeamValues{team->name, team->slug.value, team->is_active}, *token, std::move(notice),
                          std::nullopt);
}

// Loads the team before checking the fields, because showing the form again needs the stored team.
// A repeated send simply writes the same values again.
PageTask team_update(http::Request& req) {
    auto uuid = profile::uuid_param(req, "uuid");
    if (!uuid) co_return std::move(uuid.error());
    auto post = co_await form_post(req, read_team_form);
    if (!post) co_return std::move(post.error());
    auto* posted = &post->form;
    const Frame* frame = &post->frame;
    auto team = co_await profile::load_team_by_uuid(*frame->state, *uuid);
    if (!team) co_return std::unexpected(std::move(team.error()));
    TeamValues& v = posted->values;
    auto again = [&](std::optional<std::string> message) -> PageResult {
        auto token = forms::authenticity_token(req);
        if (!token) return std::unexpected(std::move(token.error()));
        return render_team(*frame, *team, v, *token, std::nullopt, std::move(message));
    };
    if (!posted->complete()) co_return again(std::string(kRequired));
    if (name_too_long(v)) co_return again(std::nullopt);

    // All three are written, unchanged ones too: saving the form as shown stores "team-updated".
    models::TeamChanges changes;
    changes.name = v.name;
    changes.slug = v.slug;
    changes.is_active = v.is_active;
    // The team is addressed by its stored slug, and the posted one is only a change. To rename
    // "core" to "platform", the operation is given "core" and finds "platform" in changes.slug.
    auto updated = co_await ops::team::update(*frame->state, frame->user, team->slug.value, changes);
    if (!updated) {
        auto text = profile::team_slug_refusal(updated.error(), v.slug);
        if (!text) co_return std::unexpected(std::move(text.error()));
        // The text is copied beside the field first and moved over the form afterwards; the other
        // way round the field's error would be left with a moved-from string.
        v.slug_error = *text;
        co_return again(std::move(*text));
    }
    co_return flash_redirect(*frame, std::string(kNotice), "Team updated.", team_path(*updated));
}

}  // namespace web::staff::teams
