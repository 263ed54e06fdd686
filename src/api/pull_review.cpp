/*
 * Serves the reviews of a pull over REST, in the team and the personal form. The router binds each
 * method and path to one handler with a fixed operation, and the handler parses the path before it
 * branches. Reads open the repository, the pull and its visibility on one session, then load
 * reviews and their authors. Writes parse the body where there is one and hand the work to
 * ops::review with the caller's operation. Reads, creates and updates share one JSON view, so a
 * review has the same shape in each answer; a delete answers 204 with no body.
 */
#include "api/pull_review.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "api/auth.hpp"
#include "api/body_records.hpp"
#include "api/json_body.hpp"
#include "api/pull_frame.hpp"
#include "api/route_frame.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "face/state.hpp"
#include "ops/review.hpp"
#include "repo_access/decide.hpp"

namespace asio = boost::asio;

namespace api::pull::review {

// `updated_at` is written as null when the review has no update time, so the key is present either
// way.
boost::json::object review_view(const models::RepoPullReview& review, const models::User& author, const core::access::Viewer& viewer) {
    boost::json::object o;
    o["uuid"] = review.uuid.to_string();
    o["status"] = models::word(review.status);
    o["body"] = review.body;
    o["created_at"] = base::time::format_rfc3339(review.created_at.value);
    o["updated_at"] =
        review.updated_at ? boost::json::value(base::time::format_rfc3339(review.updated_at->value)) : boost::json::value(nullptr);
    auto by = models::user::serialize_user(author);
    // The overwrite must follow serialize_user, which fills the object. The keys stay in place for
    // a viewer without contact rights, so false in `is_staff` may mean either "not staff" or "not
    // shown to you".
    if (!core::access::sees_contact_of(viewer, author.id.value)) {
        by["is_staff"] = false;
        by["email"] = nullptr;
    }
    o["created_by"] = std::move(by);
    return o;
}

namespace {

using core::state::AppState;
using JsonResult = ApiResult<boost::json::value>;

// The words a body may use for `status`. Each must also be known to models::from_word, because
// create dereferences that result without a check of its own; extend both together.
constexpr std::string_view kStatuses[] = {"open", "approved", "changes", "closed", "deleted"};

// `status` applies to a success only; an error brings its own status.
http::Response answer(const JsonResult& result, int status = 200) {
    if (!result) return result.error().into_response();
    return http::Response::json(status, base::json::write(*result));
}

// A pull of the path's repository that the caller may see, with the caller and the repository.
struct Reviewed {
    core::access::Viewer viewer;
    models::Repo repo;
    models::RepoPull pull;
};

// The order matters: repository gate, then lookup by number, then visibility of the pull found.
// Lookup and visibility use the same NumberOnly style, so a hidden pull 7 and an absent pull 7
// both read "pull number '7' not found."
asio::awaitable<ApiResult<Reviewed>> open_pull(pg::Session& session, auth::RouteCaller& caller, const PullPath& path, std::int32_t number) {
    pg::Executor db(session);
    auto opened = co_await open_for_viewer(session, caller, path);
    if (!opened) co_return std::unexpected(opened.error());
    auto pull = co_await find_pull(db, opened->repo, number, Missing::NumberOnly);
    if (!pull) co_return std::unexpected(pull.error());
    auto visible = co_await ensure_pull_visible(db, opened->repo, *pull, opened->viewer, Missing::NumberOnly);
    if (!visible) co_return std::unexpected(visible.error());
    // The repository is moved out only here, after the lookup and the visibility check have used
    // it.
    co_return Reviewed{opened->viewer, std::move(opened->repo), std::move(*pull)};
}

// A live review of that pull.
asio::awaitable<ApiResult<models::RepoPullReview>> find_review(pg::Executor db, const models::RepoPull& pull, const pg::Uuid& uuid) {
    auto review = co_await models::repo_pull_review::find_by_uuid(db, uuid);
    if (!review) {
        if (review.error().is(models::DbError::Kind::NotFound))
            co_return std::unexpected(api_error_from_model_error(
                ModelError::not_found(fmt::format("repo pull review with uuid '{}' not found.", uuid.to_string()))));
        co_return std::unexpected(api_error_from_db(review.error()));
    }
    // The lookup above goes by uuid alone, so this ties the review to the pull of the path.
    // Without it, a review of some other pull could be read through any pull the caller may see.
    if (review->repo_pull_id != pull.id)
        co_return std::unexpected(
            api_error_from_op(ops::OpError::not_found(ops::Reason::ReviewMissing, "Review not found for this pull.")));
    co_return std::move(*review);
}

asio::awaitable<ApiResult<models::User>> find_author(pg::Executor db, models::UserId id) {
    auto user = co_await models::user::find_by_id(db, id);
    if (!user) co_return std::unexpected(api_error_from_db(user.error()));
    co_return std::move(*user);
}

// --- list and get -----------------------------------------------------------------------------------------

asio::awaitable<JsonResult> list_reviews(const AppState& state, auth::RouteCaller& caller, const PullPath& path, std::int32_t number) {
    // The session is held in this frame because the pull, its reviews and their authors are all
    // read on it, one after another.
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(db_failure(session.error()));
    pg::Executor db(*session);
    auto at = co_await open_pull(*session, caller, path, number);
    if (!at) co_return std::unexpected(at.error());
    auto reviews = co_await models::repo_pull_review::list_for_pull(db, at->pull.id);
    if (!reviews) co_return std::unexpected(api_error_from_db(reviews.error()));
    // Stays an empty array, not an error, when the pull has no reviews.
    boost::json::array out;
    for (const auto& r : *reviews) {
        // Authors are looked up once per review, so three reviews by one user make three lookups.
        // The first failed lookup ends the whole listing with its error; no partial list is sent.
        auto author = co_await find_author(db, r.created_by_id);
        if (!author) co_return std::unexpected(author.error());
        out.push_back(review_view(r, *author, at->viewer));
    }
    co_return out;
}

asio::awaitable<JsonResult> get_review(const AppState& state, auth::RouteCaller& caller, const PullPath& path, std::int32_t number,
                                       const pg::Uuid& uuid) {
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(db_failure(session.error()));
    pg::Executor db(*session);
    auto at = co_await open_pull(*session, caller, path, number);
    if (!at) co_return std::unexpected(at.error());
    // The review is sought only after the pull has passed its gates, so under a hidden pull the
    // answer is about the pull and does not tell whether the uuid exists.
    auto review = co_await find_review(db, at->pull, uuid);
    if (!review) co_return std::unexpected(review.error());
    auto author = co_await find_author(db, review->created_by_id);
    if (!author) co_return std::unexpected(author.error());
    co_return review_view(*review, *author, at->viewer);
}

// --- routes -----------------------------------------------------------------------------------------------

enum class Op { List, Create, Get, Update, Delete };

asio::awaitable<http::Response> handle(http::Request& req, auth::RouteCaller& caller, Op op) {
    const auto& state = core::state::from(req);
    // Reads judge the token with their first read, writes in their unit of work's first round.
    PullPath path = read_scope(req);
    // A malformed number, and below it a malformed uuid, is answered before this handler opens a
    // session or reads a body.
    auto number = read_number(req);
    if (!number) co_return number.error().response();
    // Keeps its default value for List and Create, whose paths have no review uuid and which never
    // read it.
    pg::Uuid uuid;
    if (op == Op::Get || op == Op::Update || op == Op::Delete) {
        auto id = http::path_uuid(req, "review_uuid");
        if (!id) co_return id.error().response();
        uuid = *id;
    }
    if (op == Op::List) {
        auto result = co_await list_reviews(state, caller, path, *number);
        co_return answer(result);
    }
    if (op == Op::Get) {
        auto result = co_await get_review(state, caller, path, *number, uuid);
        co_return answer(result);
    }
    // Only writes get this far. The reads above take the caller itself, while the writes pass this
    // operation on to ops::review.
    auto& actor = caller.operation();
    switch (op) {
        // Both have returned above; they are named so that the switch covers every Op.
        case Op::List:
        case Op::Get: break;
        case Op::Delete: {
            auto deleted = co_await ops::review::remove(state, actor, path.scope, *number, uuid);
            if (!deleted) co_return api_error_from_op(deleted.error()).into_response();
            co_return http::Response::empty(204);
        }
        case Op::Create: {
            auto json = co_await json_body(req, records::kRepoPullReviewCreate);
            if (!json) co_return json.error().response();
            JsonFields f(*json, JsonFields::Null::absent);
            // Fields are checked one at a time, `status` before `body`, and the first bad one is
            // the answer.
            auto status = f.required_word("status", kStatuses);
            if (!status) co_return status.error().response();
            auto text = f.required_string("body");
            if (!text) co_return text.error().response();
            // Dereferencing is sound because required_word has already held the word to kStatuses.
            const ops::review::CreateInput input{*models::from_word<models::RepoPullReviewStatus>(*status), std::move(*text)};
            auto created = co_await ops::review::create(state, actor, path.scope, *number, input);
            if (!created) co_return api_error_from_op(created.error()).into_response();
            // The user is dereferenced only after the operation has succeeded, since a write's
            // token is judged inside it.
            co_return http::Response::json(
                201, base::json::write(review_view(created->review, created->author, repo_access::viewer_of(*actor.user()))));
        }
        case Op::Update: {
            auto json = co_await json_body(req, records::kRepoPullReviewUpdate);
            if (!json) co_return json.error().response();
            JsonFields f(*json, JsonFields::Null::absent);
            auto status = f.optional_word("status", kStatuses);
            if (!status) co_return status.error().response();
            auto text = f.optional_string("body");
            if (!text) co_return text.error().response();
            // Starts with nothing set, and only what the body gives is filled in: {"body": "ok"}
            // leaves `change.status` unset.
            ops::review::UpdateInput change;
            // The outer value says the field was well formed, the inner one that it was given,
            // hence the two dereferences.
            if (*status) change.status = models::from_word<models::RepoPullReviewStatus>(**status);
            change.body = std::move(*text);
            auto updated = co_await ops::review::update(state, actor, path.scope, *number, uuid, change);
            if (!updated) co_return api_error_from_op(updated.error()).into_response();
            co_return http::Response::json(
                200, base::json::write(review_view(updated->review, updated->author, repo_access::viewer_of(*actor.user()))));
        }
    }
    // Ends the paths that leave the switch by break, so the coroutine returns a response on every
    // path.
    co_return not_found().into_response();
}

}  // namespace

http::Router router() {
    http::Router r;
    // Two prefixes with five routes each make ten routes. The names in braces must match those
    // that read_scope, read_number and path_uuid ask for; a renamed slug would be read as empty.
    for (const std::string p : {"/teams/{team_slug}/repos/{repo_slug}", "/users/{username}/repos/{repo_slug}"}) {
        const std::string list = p + "/pulls/{number}/reviews";
        const std::string one = list + "/{review_uuid}";
        // The lambdas capture nothing and only fix the Op. The handler holds both arguments by
        // reference across its suspensions, so they must outlive the awaitable it returns.
        r.get(list, auth::token_route([](http::Request& req, auth::RouteCaller& caller) { return handle(req, caller, Op::List); }));
        r.post(list, auth::token_route([](http::Request& req, auth::RouteCaller& caller) { return handle(req, caller, Op::Create); }));
        r.get(one, auth::token_route([](http::Request& req, auth::RouteCaller& caller) { return handle(req, caller, Op::Get); }));
        r.put(one, auth::token_route([](http::Request& req, auth::RouteCaller& caller) { return handle(req, caller, Op::Update); }));
        r.del(one, auth::token_route([](http::Request& req, auth::RouteCaller& caller) { return handle(req, caller, Op::Delete); }));
    }
    return r;
}

}  // namespace api::pull::review
