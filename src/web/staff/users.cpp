/*
 * Serves the staff pages that list accounts, create and edit one, show one account's teams and
 * repositories, and add an account to a team. Each handler opens its request first, which yields
 * the frame and, where needed, the parsed form or query and the account, and it returns an error
 * from that step at once. The list handlers turn the query into a store filter and render the
 * rows. The POST handlers check the form, call into `ops` and redirect on success. A refused
 * account form is rendered again in the same response, while a refused add-to-team form travels
 * through session messages to the account's page.
 */
#include "web/staff/users.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <string>

#include "base/unicode.hpp"
#include "core/validation.hpp"
#include "base/uuid.hpp"
#include "db/repo_list.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"
#include "ops/ping.hpp"
#include "ops/team.hpp"
#include "ops/user.hpp"
#include "web/account_form.hpp"
#include "web/flash.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/profile/frame.hpp"
#include "web/staff/form_post.hpp"
#include "web/staff/frame.hpp"
#include "web/staff/user_page.hpp"

namespace asio = boost::asio;

namespace web::staff::users {

namespace {

// One text covers a missing name, a malformed username or email and an empty token, so the field
// sent with it is what tells them apart.
constexpr std::string_view kAccountRules = "Username, name, and email are required.";
constexpr std::string_view kUserNotice = "staff_user_notice";
constexpr std::string_view kTeamNotice = "staff_user_team_notice";
constexpr std::string_view kTeamError = "staff_user_team_error";
// What a refused add-to-team form held and the field its error is about, for the form to show again.
constexpr std::string_view kTeamTyped = "staff_user_team_typed";
// The list queries of an account's teams and repositories.
const std::initializer_list<std::string_view> kTeamListKeys = {"search", "is_active", "order"};
// These lists have static storage, and so do the arrays behind them. The page opener is a
// coroutine that reads its key lists after it may have been suspended, so a list made from a
// temporary at the call could be gone by then.
const std::initializer_list<std::string_view> kRepoListKeys = {"search", "visibility", "order"};
// The messages an account's page and its teams page take before the account is looked up.
const std::initializer_list<std::string_view> kUserPageFlashes = {kUserNotice, kTeamNotice, kTeamError, kTeamTyped};
// The handlers read the taken messages by position, so reordering either list means changing the
// `flashes[n]` indexes in `user_page` or `user_teams_page`. The typed form is left out here
// because the teams page does not show the add-to-team form.
const std::initializer_list<std::string_view> kTeamPageFlashes = {kTeamNotice, kTeamError};

// A refusal of an account form: its text, said over the form and beside the field it is about ("" for none).
struct Refused {
    std::string text;
    std::string field;
};

// The page message of an account rule the store refused, with its field; none for a refusal the page does not
// word.
std::optional<Refused> account_message(const ops::OpError& e) {
    // Tested by reason and before the constraint, since the next line gives up on an error that
    // carries no constraint. It concerns no single field, hence the empty one.
    if (e.reason() == ops::Reason::LastStaff) return Refused{e.message(), ""};
    if (!e.constraint()) return std::nullopt;
    // Pairs the shared text for the constraint with a field of this form. When there is no shared
    // text the result is none, and the caller falls through to its general error.
    auto worded = [&](std::string field) -> std::optional<Refused> {
        auto text = auth::constraint_message(*e.constraint());
        if (!text) return std::nullopt;
        return Refused{std::move(*text), std::move(field)};
    };
    switch (*e.constraint()) {
        case ops::Constraint::UsernameShape:
        case ops::Constraint::UsernameTaken: return worded("username");
        case ops::Constraint::EmailTaken: return worded("email");
        // A malformed email gets the same text as the check made before the store is called, so
        // both paths read alike to the user.
        case ops::Constraint::EmailShape: return Refused{std::string(kAccountRules), "email"};
        case ops::Constraint::ActivityTooLong: return Refused{"Activity must be 1000 characters or fewer.", "activity"};
        default: break;
    }
    return std::nullopt;
}

// Matches the exact words: "true" and "false" filter, while an absent value, "" or "True" gives
// none, which leaves the list unfiltered by this flag.
std::optional<bool> flag_filter(const std::optional<std::string>& typed) {
    if (typed == "true") return true;
    if (typed == "false") return false;
    return std::nullopt;
}

// A typed search: a UUID (any of its text forms) selects by UUID, other text searches; blank is none.
struct Search {
    // At most one of the two is set, and neither for a blank search, so callers can test them
    // independently.
    std::optional<pg::Uuid> uuid;
    std::optional<std::string> text;
};
Search search_of(const std::optional<std::string>& typed) {
    Search s;
    if (!typed) return s;
    std::string text = forms::trimmed(*typed);
    if (text.empty()) return s;
    // The UUID reading is tried first, so text that parses as a UUID is not used as a text search.
    // For example "  anna " becomes the text "anna".
    if (auto uuid = base::uuid::parse(text)) s.uuid = *uuid;
    else s.text = std::move(text);
    return s;
}

// --- creation ---

struct NewUser {
    // Holds the form's values both for the first empty page and for a refused form, so that what
    // was typed can be shown again.
    std::string username, name, email;
    bool is_staff = false;
    std::string form_once;  // the one-time value (web/form_once.hpp)
};

// The token is a separate argument because a form shown again carries the token obtained for this
// response, not the posted one. `form_once` does come from the values, so a corrected form keeps
// the one-time value it was first given.
boost::json::object new_user_form(const NewUser& v, const std::string& token) {
    return boost::json::object{{"username", v.username}, {"name", v.name},      {"email", v.email},
                               {"is_staff", v.is_staff}, {"csrf_token", token}, {"form_once", v.form_once}};
}

PageResult render_new_user(const Frame& frame, const NewUser& v, const std::string& token, std::optional<Refused> refused) {
    auto c = base_context(frame, "Staff - New User");
    c["form"] = new_user_form(v, token);
    c["error"] = refused ? boost::json::value(refused->text) : boost::json::value(nullptr);
    c["error_field"] = refused ? refused->field : std::string();
    c["csrf_token"] = token;  // the navigation's sign-out form
    return render(frame, "staff/user_new.html", std::move(c));
}

// --- one account ---

struct UserValues {
    // The member order matters: `values_of` and `read_user_form` fill this by position, and
    // swapping two members of the same type would still compile.
    std::string username, name, email, activity;
    bool is_staff = false, is_active = false, ping_mentions_enabled = false, ping_mentions_team_only = false;
};

// Turns the stored account into form values, so the page as loaded and a refused form go through
// the same `render_user`.
UserValues values_of(const models::User& u) {
    return UserValues{
        u.username.value,         u.name, u.email.value, u.activity, u.is_staff.value, u.is_active.value, u.ping_mentions_enabled,
        u.ping_mentions_team_only};
}

boost::json::object user_form(const UserValues& v, const std::string& token) {
    return boost::json::object{{"username", v.username},
                               {"name", v.name},
                               {"email", v.email},
                               {"activity", v.activity},
                               {"is_staff", v.is_staff},
                               {"is_active", v.is_active},
                               {"ping_mentions_enabled", v.ping_mentions_enabled},
                               {"ping_mentions_team_only", v.ping_mentions_team_only},
                               {"csrf_token", token}};
}

struct UserPageKeys {
    // Set for a refused account form. The notice and team members below come from session messages
    // and are filled by `user_page`.
    std::optional<Refused> error;
    std::optional<std::string> notice, team_notice, team_error;
    std::optional<std::string> team_typed;  // the refused add-to-team form, as `team_form_value` reads it
    bool team_form = false;                 // the page as loaded, not a form shown again
};

// The add-to-team form: empty, or as a refused send held it (a kept text that no longer reads, cut to fit the
// session, gives the empty form); `error_field` names the field its error is about.
boost::json::object team_form_value(const std::optional<std::string>& typed, const std::string& token) {
    // These defaults stand for each key the kept text lacks or holds as something other than a
    // string. The loop copies just the three named keys, so kept text cannot replace the token.
    boost::json::object form{{"team_ref", ""}, {"role", "member"}, {"error_field", nullptr}, {"csrf_token", token}};
    if (!typed) return form;
    boost::system::error_code ec;
    auto value = boost::json::parse(*typed, ec);
    if (ec || !value.is_object()) return form;
    for (std::string_view key : {"team_ref", "role", "error_field"})
        if (const auto* text = value.as_object().if_contains(key); text && text->is_string()) form[key] = *text;
    return form;
}

// A refused add-to-team form goes back to the account's page, where the form is, with what was typed.
http::Response team_form_refused(const Frame& frame, const std::string& back, std::string_view message, std::string_view field,
                                 const std::string& team_ref, const std::string& role) {
    // The role is kept as typed, before lower-casing. A send with team "core" and role "Boss"
    // keeps {"team_ref":"core","role":"Boss","error_field":"role"}, and the account's page fills
    // its form from that.
    const boost::json::object typed{{"team_ref", team_ref}, {"role", role}, {"error_field", field}};
    flash::set_flash(frame.session(), std::string(kTeamTyped), boost::json::serialize(typed));
    return flash_redirect(frame, std::string(kTeamError), message, back);
}

// `user` is the account as stored and `v` is what the form shows. After a refused edit they
// differ: the context's "user" entry still describes the stored account while the form keeps the
// typed text.
PageResult render_user(const Frame& frame, const models::User& user, const UserValues& v, const std::string& token, const UserPageKeys& k) {
    auto c = base_context(frame, "Staff - User");
    c["user"] = models::user::serialize_user(user);
    c["form"] = user_form(v, token);
    c["error"] = k.error ? boost::json::value(k.error->text) : boost::json::value(nullptr);
    c["error_field"] = k.error ? k.error->field : std::string();
    c["notice"] = text_or_null(k.notice);
    // On a refused account form these keys are left out of the context altogether, rather than set
    // to null, so the template can tell the two cases apart.
    if (k.team_form) {
        c["team_notice"] = text_or_null(k.team_notice);
        c["team_error"] = text_or_null(k.team_error);
        // The typed text counts only together with its error. If the teams page has already taken
        // the error, the leftover text is dropped here and the form starts empty.
        c["team_form"] = team_form_value(k.team_error ? k.team_typed : std::nullopt, token);
    }
    c["csrf_token"] = token;
    return render(frame, "staff/user.html", std::move(c));
}

// No order means newest first. "member_count" sorts ascending and "-member_count" descending. A
// name outside the three gives none, which the teams page passes on in its filter as it is.
std::optional<models::ListOrder> team_order(const std::optional<std::string>& order) {
    if (!order) return models::ListOrder{"created_at", models::SortDirection::Desc};
    for (std::string_view field : {"created_at", "member_count", "repo_count"}) {
        if (*order == field) return models::ListOrder{std::string(field), models::SortDirection::Asc};
        if (*order == "-" + std::string(field)) return models::ListOrder{std::string(field), models::SortDirection::Desc};
    }
    return std::nullopt;
}

// This reader hands back the picked fields themselves, so `add_user_to_team` does its own trimming
// and checking, and can send what was typed back to the form.
std::expected<forms::Fields, http::Rejection> team_fields(const http::Params& params) {
    return forms::pick_fields(params, {"team_ref", "role", "csrf_token"}, {});
}

// The new-user form: the three texts trimmed and the staff box, each box refused as the form reader refuses.
struct NewUserForm {
    NewUser values;
    std::string csrf_token;
};

// A reader for `form_post`: it fails for a form that cannot be read, and leaves the account rules
// to `create_user`, which can show the form again with the typed values. The flag is checked
// before the values are built, so a bad one returns its own response.
std::expected<NewUserForm, http::Response> read_new_user_form(const http::Params& params) {
    auto fields = forms::pick_fields(params, {"username", "name", "email", "csrf_token"}, {"is_staff", form_once::kField});
    if (!fields) return std::unexpected(fields.error().response());
    auto is_staff = form_flag(*fields, "is_staff");
    if (!is_staff) return std::unexpected(std::move(is_staff.error()));
    return NewUserForm{NewUser{forms::trimmed(fields->at("username")), forms::trimmed(fields->at("name")),
                               forms::trimmed(fields->at("email")), *is_staff, form_once::posted(params)},
                       fields->at("csrf_token")};
}

// The user form likewise: four texts and four boxes.
struct UserForm {
    // The values are kept apart from the posted token so that `update_user` can pass them straight
    // back to `render_user`.
    UserValues values;
    std::string csrf_token;
};

std::expected<UserForm, http::Response> read_user_form(const http::Params& params) {
    auto fields = forms::pick_fields(params, {"username", "name", "email", "activity", "csrf_token"},
                                     {"is_staff", "is_active", "ping_mentions_enabled", "ping_mentions_team_only"});
    if (!fields) return std::unexpected(fields.error().response());
    // Only the four texts are given here. The flags start as false from their member initializers
    // and are set through the pointers in the loop below, which point into this local, so `v` must
    // not be moved before the loop ends.
    UserValues v{forms::trimmed(fields->at("username")), forms::trimmed(fields->at("name")), forms::trimmed(fields->at("email")),
                 forms::trimmed(fields->at("activity"))};
    for (auto [key, target] :
         {std::pair{"is_staff", &v.is_staff}, std::pair{"is_active", &v.is_active},
          std::pair{"ping_mentions_enabled", &v.ping_mentions_enabled}, std::pair{"ping_mentions_team_only", &v.ping_mentions_team_only}}) {
        // The first box that cannot be read ends the whole read with its response, and the boxes
        // after it are not looked at.
        auto flag = form_flag(*fields, key);
        if (!flag) return std::unexpected(std::move(flag.error()));
        *target = *flag;
    }
    return UserForm{std::move(v), fields->at("csrf_token")};
}

// Reports one field at a time: when both are too long the name is named first, and the email is
// reported on the next send.
std::optional<Refused> too_long_text(const std::string& name, const std::string& email) {
    namespace limit = core::validation::text_limit;
    if (auto refused = core::validation::too_long("Name", name, limit::kName)) return Refused{std::move(*refused), "name"};
    if (auto refused = core::validation::too_long("E-mail", email, limit::kEmail)) return Refused{std::move(*refused), "email"};
    return std::nullopt;
}

// The account rules a form breaks, said beside the first field that breaks them; none when it keeps them.
std::optional<Refused> account_rules_broken(std::string_view username, std::string_view name, std::string_view email,
                                            std::string_view csrf_token) {
    std::string field;
    // The chain stops at the first broken rule. A valid username with an empty name and a bad
    // email names "name". When all three hold, a present token means no refusal, and an empty one
    // falls through to the refusal with no field.
    if (!auth::is_username_shape(username)) field = "username";
    else if (name.empty()) field = "name";
    else if (!auth::is_account_email(email)) field = "email";
    else if (!csrf_token.empty()) return std::nullopt;
    return Refused{std::string(kAccountRules), std::move(field)};
}

}  // namespace

// An over-long name or address, said in the form's own words.

PageTask users_page(http::Request& req) {
    // The query is read before the staff guard, the same order `open_user_page` uses, so a query
    // that cannot be read is answered first.
    auto query = profile::list_query(req, {"search", "is_active", "is_staff", "team_uuid", "order"});
    if (!query) co_return std::move(query.error());
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));

    models::UserListFilter filter;
    const auto search = search_of(query->get("search"));
    if (search.uuid) filter.uuid = models::UserUuid{*search.uuid};
    // One typed text is set for all three columns. A UUID search sets the UUID alone and leaves
    // these untouched.
    if (search.text) filter.username = filter.name = filter.email = *search.text;
    filter.is_active = flag_filter(query->get("is_active"));
    filter.is_staff = flag_filter(query->get("is_staff"));
    // The value is trimmed before parsing, and text that is not a UUID leaves the team filter
    // unset.
    if (const auto& team = query->get("team_uuid"))
        if (auto uuid = base::uuid::parse(forms::trimmed(*team))) filter.team = models::TeamUuid{*uuid};
    const auto& order = query->get("order");
    // The two flags together encode the order. No order sets both, "created_at" sets the first
    // alone for oldest first, "-created_at" sets both, and another value clears both.
    filter.order_by_created_at = !order || *order == "created_at" || *order == "-created_at";
    filter.newest_first = !order || *order == "-created_at";
    const auto& paging = query->paging;
    // Asks for one row more than the page's limit and hands the rows untrimmed to `fill`, which
    // builds the page from them.
    auto rows = co_await models::user::list(frame->state->db, filter, paging.limit_plus_one(), paging.offset());
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));

    auto page = paging.fill(std::move(*rows));
    auto c = base_context(*frame, "Staff - Users");
    c["page"] = page.to_json([](const models::User& u) { return boost::json::value(models::user::serialize_user(u)); });
    c["query"] = query->echo();
    c["csrf_token"] = *token;
    co_return render(*frame, "staff/users.html", std::move(c));
}

PageTask new_user_page(http::Request& req) {
    auto frame = co_await page_frame(req);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // Each load of the empty form gets its own one-time value. `create_user` uses it to recognise
    // the same form sent twice.
    co_return render_new_user(*frame, NewUser{.form_once = form_once::fresh()}, *token, std::nullopt);
}

PageTask create_user(http::Request& req) {
    auto post = co_await form_post(req, read_new_user_form);
    if (!post) co_return std::move(post.error());
    // This pointer and the references below point into `post`, which lives as long as the
    // coroutine, so `post` must not be moved from while they are in use.
    const Frame* frame = &post->frame;
    const NewUser& v = post->form.values;
    const std::string& sent = post->form.csrf_token;
    auto again = [&](Refused refused) -> PageResult {
        auto token = forms::authenticity_token(req);
        if (!token) return std::unexpected(std::move(token.error()));
        return render_new_user(*frame, v, *token, std::move(refused));
    };
    // The same form sent again lands on the account it made.
    if (auto landed = co_await form_once::sent_before(req, frame->user, v.form_once)) co_return std::move(*landed);
    // Runs after the repeat check, so a second send of a form that already made an account leads
    // to that account instead of a refusal such as a taken username.
    if (auto refused = account_rules_broken(v.username, v.name, v.email, sent)) co_return again(std::move(*refused));
    if (auto refused = too_long_text(v.name, v.email)) co_return again(std::move(*refused));

    // Filled by position, with the email before the name, unlike `NewUser`. Both are strings, so a
    // swap would compile and store them the wrong way round.
    const ops::user::CreateInput input{v.username, v.email, v.name, v.is_staff};
    // Goes along with the creation and supplies the path of the account made, the place a later
    // send of the same form lands on.
    const auto note = web::form_once::note<models::User>(req, v.form_once, [](const models::User& made) { return user_path(made); });
    auto created = co_await ops::user::create(*frame->state, frame->user, input, note);
    if (!created) {
        // Looks a second time because two sends can both pass the first check before either has
        // made the account. The slower one is then refused, and it should land on the account the
        // faster one made.
        if (auto landed = co_await form_once::sent_before(req, frame->user, v.form_once)) co_return std::move(*landed);
        // A reserved username is answered with a conflict page, not with the form again.
        // `account_message` has no case for it, so without this test it would end as the general
        // error below.
        if (created.error().constraint() == ops::Constraint::UsernameReserved)
            co_return std::unexpected(web_refusal(WebError::Kind::Conflict, ops::Reason::UsernameReserved));
        if (auto message = account_message(created.error())) co_return again(std::move(*message));
        co_return std::unexpected(web_error_from_op(created.error()));
    }
    // Status 303 makes the browser fetch the new account's page with GET, so reloading that page
    // does not send the form again.
    co_return http::Response::redirect(user_path(*created), 303);
}

PageTask user_page(http::Request& req) {
    auto opened = co_await open_user_page_taking(req, kUserPageFlashes);
    if (!opened) co_return std::move(opened.error());
    const Frame* frame = &opened->frame;
    const models::User* user = &opened->user;
    UserPageKeys keys;
    keys.team_form = true;
    // The indexes follow `kUserPageFlashes`: notice, team notice, team error, typed team form.
    keys.notice = std::move(opened->flashes[0]);
    keys.team_notice = std::move(opened->flashes[1]);
    keys.team_error = std::move(opened->flashes[2]);
    keys.team_typed = std::move(opened->flashes[3]);
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    co_return render_user(*frame, *user, values_of(*user), *token, keys);
}

PageTask update_user(http::Request& req) {
    auto post = co_await open_user_post(req, read_user_form);
    if (!post) co_return std::move(post.error());
    const Frame* frame = &post->frame;
    const UserValues& v = post->form.values;
    const std::string& sent = post->form.csrf_token;
    // The account as it stood when the request opened. It supplies the "user" entry of a refused
    // page and the username under which the update finds the account.
    const models::User* before = &post->user;
    // Leaves `team_form` false, so the page shown again carries no team messages. Any waiting in
    // the session are not taken by this request.
    auto again = [&](Refused refused) -> PageResult {
        auto token = forms::authenticity_token(req);
        if (!token) return std::unexpected(std::move(token.error()));
        UserPageKeys keys;
        keys.error = std::move(refused);
        return render_user(*frame, *before, v, *token, keys);
    };
    // Counts Unicode scalar values, not bytes, so "é" as one code point counts once though it
    // takes two bytes in UTF-8. The text writes the limit out, here and in `account_message`, so
    // changing `kMaxChars` means changing both.
    if (base::unicode::scalar_count(v.activity) > ops::activity::kMaxChars)
        co_return again(Refused{"Activity must be 1000 characters or fewer.", "activity"});
    if (auto refused = account_rules_broken(v.username, v.name, v.email, sent)) co_return again(std::move(*refused));
    if (auto refused = too_long_text(v.name, v.email)) co_return again(std::move(*refused));

    // All seven settings are set on each save, not just the changed ones, so a box left unticked
    // is stored as false. The activity text is passed separately to the same call.
    models::UserUpdate changes;
    changes.username = v.username;
    changes.email = v.email;
    changes.name = v.name;
    changes.is_staff = v.is_staff;
    changes.is_active = v.is_active;
    changes.ping_mentions_enabled = v.ping_mentions_enabled;
    changes.ping_mentions_team_only = v.ping_mentions_team_only;
    // The account is named by its stored username, since `v.username` may be a new name that this
    // very update is to set.
    auto updated = co_await ops::user::update_with_activity(*frame->state, frame->user, before->username.value, changes, v.activity);
    if (!updated) {
        if (updated.error().constraint() == ops::Constraint::UsernameReserved)
            co_return std::unexpected(web_refusal(WebError::Kind::Conflict, ops::Reason::UsernameReserved));
        if (auto message = account_message(updated.error())) co_return again(std::move(*message));
        co_return std::unexpected(web_error_from_op(updated.error()));
    }
    // The path comes from the updated account, not from `before`, so that it matches the account
    // after a rename.
    co_return flash_redirect(*frame, std::string(kUserNotice), "User updated.", user_path(*updated));
}

PageTask user_teams_page(http::Request& req) {
    auto opened = co_await open_user_page_taking(req, kTeamListKeys, kTeamPageFlashes);
    if (!opened) co_return std::move(opened.error());
    const Frame* frame = &opened->frame;
    const models::User* user = &opened->user;
    // The query is present because keys were passed when opening the page; the overload without
    // keys leaves it empty, and this dereference would then be invalid.
    const profile::ListQuery* query = &*opened->query;
    auto notice = std::move(opened->flashes[0]);
    auto error = std::move(opened->flashes[1]);

    models::TeamListFilter filter;
    const auto search = search_of(query->get("search"));
    if (search.uuid) filter.uuid = models::TeamUuid{*search.uuid};
    if (search.text) filter.name = filter.slug = *search.text;
    filter.is_active = flag_filter(query->get("is_active"));
    // Restricts the list to teams this account belongs to. Without it the page would list teams
    // regardless of membership.
    filter.member_uuid = user->uuid;
    filter.order = team_order(query->get("order"));
    const auto& paging = query->paging;
    // Paging goes in as page number and size here, unlike the accounts list, which passes a limit
    // plus one and an offset.
    auto rows = co_await models::team::list(frame->state->db, filter, models::ListPage{paging.page(), paging.page_size()});
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));

    auto page = paging.fill(std::move(*rows));
    auto c = base_context(*frame, "Staff - User Teams");
    c["user"] = models::user::serialize_user(*user);
    c["page"] = page.to_json([](const models::Team& t) { return boost::json::value(models::team::serialize_team(t)); });
    c["query"] = query->echo();
    c["team_notice"] = text_or_null(notice);
    c["team_error"] = text_or_null(error);
    c["csrf_token"] = *token;
    co_return render(*frame, "staff/user_teams.html", std::move(c));
}

PageTask add_user_to_team(http::Request& req) {
    auto post = co_await open_user_post(req, team_fields);
    if (!post) co_return std::move(post.error());
    const forms::Fields* fields = &post->form;
    const Frame* frame = &post->frame;
    const std::string& sent = fields->at("csrf_token");
    const models::User* user = &post->user;
    const std::string team_ref = forms::trimmed(fields->at("team_ref"));
    const std::string role_typed = forms::trimmed(fields->at("role"));
    // A second copy is lower-cased for matching, while `role_typed` stays as sent so that a
    // refused form shows the user's own spelling.
    std::string role_text = role_typed;
    const std::string back = user_path(*user);
    auto refused = [&](std::string_view message, std::string_view field) {
        return team_form_refused(*frame, back, message, field, team_ref, role_typed);
    };
    // The field named is the first empty one, team before role. When just the token is empty the
    // field is "", so the message stands without pointing at an input.
    if (team_ref.empty() || role_text.empty() || sent.empty())
        co_return refused("Team and role are required.", team_ref.empty() ? "team_ref" : role_text.empty() ? "role" : "");
    // Folds ASCII letters only and does not depend on the locale: "Owner" matches as "owner".
    for (auto& ch : role_text)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    const auto role = models::from_word<models::TeamMemberRole>(role_text);
    if (!role) co_return refused("Role must be member or owner.", "role");

    const auto& db = frame->state->db;
    // A placeholder error, needed because the variable must hold something before the branches.
    // Both of them overwrite it.
    std::expected<models::Team, models::DbError> team = std::unexpected(models::DbError::constraint(""));
    std::string missing;
    // A reference that parses as a UUID is looked up by UUID alone, with no second try as a slug.
    // The not-found text is prepared in each branch so that it names the kind of lookup made.
    if (auto team_uuid = base::uuid::parse(team_ref)) {
        team = co_await models::team::find_by_uuid(db, models::TeamUuid{*team_uuid});
        missing = "team with uuid '" + team_uuid->to_string() + "' not found";
    } else {
        team = co_await models::team::find_by_slug(db, team_ref);
        missing = "team with slug '" + team_ref + "' not found";
    }
    if (!team) {
        // A team that does not exist is the user's to correct, so it goes back to the form. Other
        // store errors become an error page.
        if (team.error().is(models::DbError::Kind::NotFound)) co_return refused(missing, "team_ref");
        co_return std::unexpected(error::from_db_error(std::move(team.error())));
    }
    // Uses the found team's slug rather than the typed reference, which may have been a UUID.
    auto added = co_await ops::team::add_member(*frame->state, frame->user, team->slug.value, user->username.value, *role);
    const std::string teams = back + "/teams";
    if (!added) {
        if (added.error().constraint() == ops::Constraint::TeamMemberExists) co_return refused("User is already a member.", "team_ref");
        co_return std::unexpected(web_error_from_op(added.error()));
    }
    // Success leads to the teams page, which takes this notice, while refusals go back to the
    // account's page, where the form is.
    co_return flash_redirect(*frame, std::string(kTeamNotice), "Member added.", teams);
}

PageTask user_repos_page(http::Request& req) {
    // Opened without message keys, so a visit here leaves waiting team or account messages in the
    // session for the pages that show them.
    auto opened = co_await open_user_page(req, kRepoListKeys);
    if (!opened) co_return std::move(opened.error());
    const Frame* frame = &opened->frame;
    const models::User* user = &opened->user;
    const profile::ListQuery* query = &*opened->query;

    models::UserRepoListFilter filter;
    // The list has no UUID filter: a UUID searches nothing.
    if (const auto search = search_of(query->get("search")); search.text) filter.name = filter.slug = *search.text;
    // The word is trimmed but not lower-cased, unlike the role in `add_user_to_team`.
    if (const auto& visibility = query->get("visibility"))
        filter.visibility = models::from_word<models::RepoVisibility>(forms::trimmed(*visibility));
    // Newest first when no order is given. A value other than the two spellings leaves the
    // filter's order as constructed.
    const auto& order = query->get("order");
    if (!order || *order == "-created_at") filter.order = models::ListOrder{"created_at", models::SortDirection::Desc};
    else if (*order == "created_at") filter.order = models::ListOrder{"created_at", models::SortDirection::Asc};
    const auto& paging = query->paging;
    auto rows =
        co_await models::repo::list_for_user(frame->state->db, user->id, filter, models::ListPage{paging.page(), paging.page_size()});
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));

    auto page = paging.fill(std::move(*rows));
    auto c = base_context(*frame, "Staff - User Repos");
    c["user"] = models::user::serialize_user(*user);
    c["page"] = page.to_json([](const models::Repo& r) { return boost::json::value(models::repo::serialize_repo(r)); });
    c["query"] = query->echo();
    c["csrf_token"] = *token;
    co_return render(*frame, "staff/user_repos.html", std::move(c));
}

}  // namespace web::staff::users
