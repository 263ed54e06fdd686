/*
 * Changes a repository's settings and lists the repositories of a team or a user. Both update
 * routes share update_route, which turns the JSON body into models::RepoChanges and leaves the
 * judging of the caller to ops::repo::update. The lists judge the caller themselves: first the
 * token, then the paging query, then membership or identity, and only after that do they fetch
 * rows. An update answers with the view that carries a clone URL, while list rows are written by
 * models::repo::serialize_repo without one.
 */
#include "api/repo_settings.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/auth.hpp"
#include "api/body_records.hpp"
#include "api/json_body.hpp"
#include "api/repo.hpp"
#include "api/team.hpp"
#include "base/json.hpp"
#include "db/repo_list.hpp"
#include "db/team_member.hpp"
#include "events/event_emit.hpp"
#include "events/publish.hpp"
#include "face/paging_request.hpp"
#include "face/repo_with_clone_url.hpp"
#include "face/state.hpp"
#include "git/utils/repo_init.hpp"
#include "ops/repo.hpp"
#include "ops/team.hpp"
#include "ops/user.hpp"

namespace asio = boost::asio;

namespace api::repo {

namespace {

http::Response reject(const ApiError& e) { return e.into_response(); }

constexpr std::string_view kVisibilities[] = {"public", "private"};
constexpr std::string_view kPullPolicies[] = {"any", "team", "owner"};
// "deleted" is among the words, so an update can ask for a repository's deletion. As with the two
// lists above, each word accepted here is turned into an enumerator by models::from_word and
// dereferenced at once, so list and mapping have to grow together.
constexpr std::string_view kStatuses[] = {"active", "archived", "deleted"};

// The body of an update: every member optional, null the same as absent.
std::expected<models::RepoChanges, http::Rejection> read_repo_update(const boost::json::object& o) {
    JsonFields f(o, JsonFields::Null::absent);
    models::RepoChanges c;
    // Each pair ties a JSON key to the member it fills, so a further text setting needs only
    // another pair. From {"name": "a", "about": null} the loop sets `name` to "a" and leaves the
    // other four empty, which is how the operation sees that they were not given.
    for (auto [key, field] : {std::pair{"name", &models::RepoChanges::name}, std::pair{"description", &models::RepoChanges::description},
                              std::pair{"about", &models::RepoChanges::about}, std::pair{"slug", &models::RepoChanges::slug},
                              std::pair{"default_branch", &models::RepoChanges::default_branch}}) {
        auto text = f.optional_string(key);
        if (!text) return std::unexpected(text.error());
        c.*field = std::move(*text);
    }
    auto visibility = f.optional_word("visibility", kVisibilities);
    if (!visibility) return std::unexpected(visibility.error());
    // The first star opens the expected and the second the optional; an absent word leaves the
    // change unset.
    if (*visibility) c.visibility = *models::from_word<models::RepoVisibility>(**visibility);
    auto policy = f.optional_word("public_repo_pull_policy", kPullPolicies);
    if (!policy) return std::unexpected(policy.error());
    if (*policy) c.public_repo_pull_policy = *models::from_word<models::PublicRepoPullPolicy>(**policy);
    auto status = f.optional_word("status", kStatuses);
    if (!status) return std::unexpected(status.error());
    if (*status) c.status = *models::from_word<models::RepoStatus>(**status);
    for (auto [key, field] : {std::pair{"require_fastforward", &models::RepoChanges::require_fastforward},
                              std::pair{"require_private_pulls", &models::RepoChanges::require_private_pulls},
                              std::pair{"is_active", &models::RepoChanges::is_active}}) {
        auto flag = f.optional_bool(key);
        if (!flag) return std::unexpected(flag.error());
        // The optional is stored as it is, so absent and false stay apart: {"is_active": false} is
        // a change, while a body without the key says nothing about it.
        c.*field = *flag;
    }
    // Read as 64 bits because byte counts soon outgrow 32: 3 GiB is 3221225472, above the
    // 2147483647 an int32 can hold.
    auto quota = f.optional_i64("max_disk_bytes");
    if (!quota) return std::unexpected(quota.error());
    c.max_disk_bytes = *quota;
    return c;
}

// The token is judged in the change's first round.
asio::awaitable<http::Response> update_route(http::Request& req, auth::RouteCaller& caller, PathForm form) {
    const auto& state = core::state::from(req);
    auto scope = path_scope(req, form);
    auto json = co_await json_body(req, records::kRepoUpdate);
    if (!json) co_return json.error().response();
    auto body = read_repo_update(*json);
    if (!body) co_return body.error().response();
    // The path and body are settled by now, so a malformed body is answered before the token is
    // judged.
    auto& actor = caller.operation();
    // These are the enums of ops::repo: its `Gate` is a different type from the `Gate` of
    // api::repo that the read endpoints use. Both owner forms pass the same two values.
    auto updated = co_await ops::repo::update(state, actor, scope, *body, ops::repo::Gate::OwnerSide, ops::repo::ReadCheck::None);
    if (!updated) co_return reject(api_error_from_op(updated.error()));
    // The owner part of the URL can come from the request path because read_repo_update takes no
    // owner member, so this change cannot move the repository to another owner.
    co_return write_repo_view(core::clone_url::with_clone_url(std::move(*updated), state.git_base_url, clone_owner_path(scope)));
}

http::Response write_repo_page(const core::paging::Paging& paging, std::vector<models::Repo> rows) {
    auto page = paging.fill(std::move(rows));
    return http::Response::json(200,
                                base::json::write(page.to_json([](const models::Repo& r) { return models::repo::serialize_repo(r); })));
}

// The repository lists take a page number and a page size, unlike the rate-limit list, which is
// given a limit and an offset.
models::ListPage list_page(const core::paging::Paging& paging) { return models::ListPage{paging.page(), paging.page_size()}; }

}  // namespace

asio::awaitable<http::Response> update_team_repo(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await update_route(req, caller, PathForm::Team);
}
asio::awaitable<http::Response> update_user_repo(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await update_route(req, caller, PathForm::User);
}

asio::awaitable<http::Response> list_team_repos(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    auto auth = co_await caller.auth();
    if (!auth) co_return reject(auth.error());
    std::string team_slug(req.param("team_slug").value_or(""));
    // Checked before the team is looked up, so a bad paging query costs no further reads.
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();

    const models::User* user = &auth->user;
    auto team = co_await team::find_team(state.db, team_slug);
    if (!team) co_return reject(team.error());
    // Comes before any question of ownership: a caller refused as a member of the team gets no
    // list at all, not a shorter one.
    auto member = co_await team::ensure_team_member(state.db, *team, *user);
    if (!member) co_return reject(member.error());
    // Deleted and inactive repositories are for those who may manage them: staff and the team's owners.
    bool with_gone = ops::team::manages(*user, false);
    // The call above passed false for ownership, so a true result means the user manages the team
    // without owning it, and the owner query is spared. For others the answer depends on that
    // query: an owner ends with true, a plain member with false.
    if (!with_gone) {
        auto owner = co_await models::team::is_owner(state.db, *team, user->id);
        if (!owner) co_return reject(api_error_from_db(owner.error()));
        with_gone = ops::team::manages(*user, *owner);
    }
    // The flag goes into the query instead of being applied to the rows afterwards, since dropping
    // rows from a fetched page would leave it short.
    auto rows = co_await models::repo::list_all_for_team(state.db, team->id, list_page(*paging), with_gone);
    if (!rows) co_return reject(api_error_from_db(rows.error()));
    co_return write_repo_page(*paging, std::move(*rows));
}

asio::awaitable<http::Response> list_user_repos(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    auto auth = co_await caller.auth();
    if (!auth) co_return reject(auth.error());
    std::string username(req.param("username").value_or(""));
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();

    const models::User* user = &auth->user;
    // Judged on the name in the path before it is looked up, so a caller who is neither staff nor
    // that user gets the same refusal whether or not the name exists.
    if (auto self = ops::user::require_staff_or_self(*user, username); !self) co_return reject(api_error_from_op(self.error()));
    auto owner = co_await models::user::find_by_username(state.db, username);
    if (!owner) {
        // Only a missing user gets the message with the name in it; any other store failure goes
        // through the general mapping, so an outage is not reported as an unknown user.
        if (owner.error().is(models::DbError::Kind::NotFound))
            co_return reject(
                api_error_from_model_error(ModelError::not_found(fmt::format("user with username '{}' not found.", username))));
        co_return reject(api_error_from_db(owner.error()));
    }
    // Listed by the id of the user in the path, not the caller's, because staff may be looking at
    // somebody else's repositories.
    auto rows = co_await models::repo::list_personal_by_slug(state.db, owner->id, list_page(*paging));
    if (!rows) co_return reject(api_error_from_db(rows.error()));
    co_return write_repo_page(*paging, std::move(*rows));
}

}  // namespace api::repo
