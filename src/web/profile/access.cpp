/*
 * Turns the results of store and team-operation calls into what a page can give back: the value, a
 * WebError, or a text to show over a form. A team page first loads the team by UUID and then
 * passes the row to one of the gates, which take a TeamRow and do not look the team up themselves.
 * Users named in a form take two steps: the text is sorted into a kind of reference without
 * touching the store, and the reference is then looked up. No state is kept between calls.
 */
#include "web/profile/access.hpp"

#include "base/uuid.hpp"
#include "core/access.hpp"
#include "core/validation.hpp"
#include "db/team_member.hpp"
#include "ops/team.hpp"
#include "repo_access/decide.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"

namespace asio = boost::asio;

namespace web::profile {

namespace {

// One mapping for both loaders, whatever they return of the team: a missing row becomes the 404
// that names the UUID, and any other store failure keeps the general mapping instead of passing
// for a missing team.
template <class T>
std::expected<T, WebError> found_team(models::DbResult<T> team, const pg::Uuid& uuid) {
    if (team) return std::move(*team);
    if (team.error().is(models::DbError::Kind::NotFound))
        return std::unexpected(WebError(WebError::Kind::NotFound, "team with uuid '" + uuid.to_string() + "' not found"));
    return std::unexpected(error::from_db_error(std::move(team.error())));
}

}  // namespace

asio::awaitable<std::expected<models::Team, WebError>> load_team_by_uuid(const core::state::AppState& state, const pg::Uuid& uuid) {
    co_return found_team(co_await models::team::find_by_uuid(state.db, models::TeamUuid{uuid}), uuid);
}

asio::awaitable<std::expected<models::TeamRow, WebError>> load_team_row_by_uuid(const core::state::AppState& state, const pg::Uuid& uuid) {
    co_return found_team(co_await models::team::find_row_by_uuid(state.db, models::TeamUuid{uuid}), uuid);
}

// Asks about ownership first, because the operation's gate admits more than owners and its success
// alone would not tell them apart. A result of false therefore means let in without owning the
// team; a refusal is always the error side.
asio::awaitable<std::expected<bool, WebError>> require_team_owner(const core::state::AppState& state, const models::TeamRow& team,
                                                                  const models::User& user) {
    auto owner = co_await models::team::is_owner(state.db, team, user.id);
    if (!owner) co_return std::unexpected(error::from_db_error(std::move(owner.error())));
    if (*owner) co_return true;
    auto admitted = co_await ops::team::require_owner(state.db, team, user);
    if (!admitted) {
        // Only the plain refusal gets the page's own word; a store failure inside the gate keeps
        // its own error page.
        if (admitted.error().is(ops::OpError::Kind::Forbidden))
            co_return std::unexpected(WebError(WebError::Kind::Forbidden, "team_owner"));
        co_return std::unexpected(web_error_from_op(admitted.error()));
    }
    co_return false;
}

asio::awaitable<std::expected<void, WebError>> require_team_member(const core::state::AppState& state, const models::TeamRow& team,
                                                                   const models::User& user) {
    auto admitted = co_await ops::team::require_member(state.db, team, user);
    if (!admitted) {
        if (admitted.error().is(ops::OpError::Kind::Forbidden))
            co_return std::unexpected(web_refusal(WebError::Kind::Forbidden, ops::Reason::TeamMemberRequired));
        co_return std::unexpected(web_error_from_op(admitted.error()));
    }
    co_return std::expected<void, WebError>{};
}

// The order decides: the UUID is tried first, then "@", then the username shape. " bob_1 " becomes
// the username "bob_1", while "b" is refused as too short. Only the username is trimmed; an
// address is passed on as typed.
std::expected<UserRef, std::string> parse_user_ref(std::string_view text) {
    if (auto uuid = base::uuid::parse(text)) return UuidRef{*uuid};
    if (text.find('@') != std::string_view::npos) return EmailRef{std::string(text)};
    const std::string name = forms::trimmed(text);
    // npos means no byte outside the list was found. Size and letters are both judged by bytes, so
    // a name with a non-ASCII letter fails whatever its length.
    const bool shaped = name.size() >= 2 && name.size() <= 20 &&
                        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") == std::string::npos;
    if (shaped) return UsernameRef{name};
    return std::unexpected(std::string("User identifier must be a UUID, username, or email address."));
}

asio::awaitable<std::expected<models::User, std::string>> find_user_ref(const core::state::AppState& state, const UserRef& ref) {
    // Only a starting value so that the variable has its type; each of the three branches replaces
    // it.
    models::DbResult<models::User> found = std::unexpected(models::DbError::not_found());
    if (const auto* u = std::get_if<UuidRef>(&ref)) {
        const models::UserUuid id{u->uuid};
        found = co_await models::user::find_by_uuid(state.db, id);
    } else if (const auto* e = std::get_if<EmailRef>(&ref)) {
        found = co_await models::user::find_by_email(state.db, e->email);
    } else {
        // std::get relies on the two tests above: a fourth kind of reference without its own
        // branch would throw here.
        found = co_await models::user::find_by_username(state.db, std::get<UsernameRef>(ref).username);
    }
    if (!found) co_return std::unexpected(std::string("User not found."));
    co_return std::move(*found);
}

asio::awaitable<std::expected<models::User, std::string>> find_user_ref_seen_by(const core::state::AppState& state, const UserRef& ref,
                                                                                const models::User& viewer) {
    auto found = co_await find_user_ref(state, ref);
    // Comes after the lookup because the rule needs the id of the user found. References by UUID
    // or username skip it.
    if (found && std::holds_alternative<EmailRef>(ref) && !core::access::sees_contact_of(repo_access::viewer_of(viewer), found->id.value))
        co_return std::unexpected(std::string("User not found."));
    co_return found;
}

std::string display_name(const models::User& user) {
    std::string name = forms::trimmed(user.name);
    return name.empty() ? user.username.value : name;
}

// The value side is also a refusal: it holds the text to show the form again with, not an accepted
// slug.
std::expected<std::string, WebError> team_slug_refusal(const ops::OpError& e, std::string_view slug) {
    const WebError reserved(WebError::Kind::Conflict, "reserved_team_slug");
    if (e.reason() == ops::Reason::SlugRule) {
        if (core::validation::is_reserved_team_slug(slug)) return std::unexpected(reserved);
        return e.message();
    }
    // Past this line the refusal is a named store constraint, which the tests below rely on.
    if (e.reason() != ops::Reason::Constraint) return std::unexpected(web_error_from_op(e));
    if (e.constraint() == ops::Constraint::TeamSlugTaken) return std::string("That slug is already in use.");
    if (e.constraint() == ops::Constraint::TeamSlugReserved) return std::unexpected(reserved);
    return std::unexpected(WebError(WebError::Kind::Conflict, e.constraint_name()));
}

}  // namespace web::profile
