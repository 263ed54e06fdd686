#include "api/attachment.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <utility>
#include <vector>

#include "api/body_records.hpp"
#include "api/json_body.hpp"
#include "api/route_frame.hpp"
#include "base/json.hpp"
#include "base/url.hpp"
#include "state/app_state.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"
#include "http/json_body.hpp"
#include "repo_access/decide.hpp"

namespace asio = boost::asio;

namespace api::attachment {

namespace attachment_ops = ::ops::attachment_ops;

namespace {

// The API path of the repository as the request named it; the links of every view in the answer start there.
std::string href_base(const RepoOwnerRef& owner) {
    using base::url::path_segment_set;
    using base::url::percent_encode;
    if (const auto* t = std::get_if<RepoOwnerRef::Team>(&owner.value))
        return "/api/v1/teams/" + percent_encode(t->team_slug, path_segment_set) + "/repos/" +
               percent_encode(t->repo_slug, path_segment_set);
    const auto& u = std::get<RepoOwnerRef::User>(owner.value);
    return "/api/v1/users/" + percent_encode(u.username, path_segment_set) + "/repos/" + percent_encode(u.repo_slug, path_segment_set);
}

boost::json::object view_json(const std::string& links, models::ContentAttachmentDetail detail) {
    return attachment_ops::attachment_hrefs(links, std::move(detail)).to_json();
}

// Null or absent is none; anything else must be UUID text.
template <class Id>
std::expected<std::optional<Id>, http::Rejection> uuid_member(const JsonFields& fields, std::string_view key) {
    auto v = fields.optional_value(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::optional<Id>();
    if (!(*v)->is_string()) return std::unexpected(JsonFields::wrong_type(key, **v, "a UUID string"));
    const auto& text = (*v)->as_string();
    auto id = base::uuid::parse(std::string_view(text.data(), text.size()));
    if (!id) return std::unexpected(http::json_data_rejection(std::string(key) + ": UUID parsing failed: " + id.error()));
    return std::optional<Id>(Id{*id});
}

// The two members (others are skipped); the array form was made into this object by the body reader.
std::expected<AttachBody, http::Rejection> read_attach_body(const boost::json::object& members) {
    JsonFields fields(members, JsonFields::Null::absent);
    auto upload = uuid_member<models::FileUploadUuid>(fields, "upload_uuid");
    if (!upload) return std::unexpected(upload.error());
    auto group = uuid_member<models::FileUploadGroupUuid>(fields, "group_uuid");
    if (!group) return std::unexpected(group.error());
    return AttachBody{*upload, *group};
}

// Which route answered: the owner form, the target kind, attach or detach.
enum class Kind { Thread, Reply, Pull, Review };
enum class Op { Attach, Detach };

std::expected<AttachmentTargetRef, http::Rejection> read_target(const http::Request& req, Kind kind) {
    auto number = http::path_integer<std::int32_t>(req, "number");
    if (!number) return std::unexpected(number.error());
    switch (kind) {
        case Kind::Thread: return AttachmentTargetRef{AttachmentTargetRef::Thread{*number}};
        case Kind::Reply: {
            auto reply = http::path_integer<std::int32_t>(req, "reply_number");
            if (!reply) return std::unexpected(reply.error());
            return AttachmentTargetRef{AttachmentTargetRef::Reply{*number, *reply}};
        }
        case Kind::Pull: return AttachmentTargetRef{AttachmentTargetRef::Pull{*number}};
        case Kind::Review: {
            auto review = http::path_uuid(req, "review_uuid");
            if (!review) return std::unexpected(review.error());
            return AttachmentTargetRef{AttachmentTargetRef::PullReview{*number, *review}};
        }
    }
    return AttachmentTargetRef{AttachmentTargetRef::Thread{*number}};
}

// Token, path, body (attach), then the operation; the first refusal is the answer.
asio::awaitable<http::Response> route(http::Request& req, auth::RouteCaller& caller, repo::PathForm form, Kind kind, Op op) {
    const auto& state = core::state::from(req);
    auto auth = co_await caller.auth();
    if (!auth) co_return auth.error().into_response();
    const RepoOwnerRef owner = repo::path_scope(req, form);
    auto target = read_target(req, kind);
    if (!target) co_return target.error().response();

    ApiResult<http::Response> answer = std::unexpected(not_found());
    if (op == Op::Detach) {
        auto upload = http::path_uuid(req, "upload_uuid");
        if (!upload) co_return upload.error().response();
        const models::FileUploadUuid upload_uuid{*upload};
        answer = co_await detach(state, *auth, owner, *target, upload_uuid);
    } else {
        auto json = co_await json_body(req, records::kAttachBody);
        if (!json) co_return json.error().response();
        auto body = read_attach_body(*json);
        if (!body) co_return body.error().response();
        answer = co_await attach(state, *auth, owner, *target, *body);
    }
    if (!answer) co_return answer.error().into_response();
    co_return std::move(*answer);
}

}  // namespace

asio::awaitable<ApiResult<AttachmentRepo>> load_attachment_repo(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                                const RepoOwnerRef& owner) {
    // One pooled connection for the whole step, given back before the operation opens its transaction.
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(api_error_from_db(models::db_error(session.error())));
    pg::Executor db(*session);
    auto found = co_await repo::find_repo_any_state(db, owner);
    if (!found) co_return std::unexpected(std::move(found.error()));
    auto decision = co_await repo_access::decide(db, auth.user, *found);
    if (!decision) co_return std::unexpected(api_error_from_db(decision.error()));
    auto judged = attachment_ops::judge_attachment_repo(*decision, *found);
    if (!judged) co_return std::unexpected(api_error_from_op(judged.error()));
    co_return AttachmentRepo{auth.user, std::move(*found)};
}

asio::awaitable<ApiResult<http::Response>> attach(const core::state::AppState& state, const auth::ApiAuth& auth, const RepoOwnerRef& owner,
                                                  const AttachmentTargetRef& target, const AttachBody& body) {
    auto loaded = co_await load_attachment_repo(state, auth, owner);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    const std::string links = href_base(owner);
    if (body.upload_uuid.has_value() == body.group_uuid.has_value())
        co_return std::unexpected(ApiError::bad_request("attachment_source", "Provide exactly one of upload_uuid or group_uuid."));

    if (body.upload_uuid) {
        auto made = co_await attachment_ops::attach_upload(state, loaded->repo, target, loaded->caller, *body.upload_uuid);
        if (!made) co_return std::unexpected(api_error_from_op(made.error()));
        co_return http::Response::json(201, base::json::write(view_json(links, std::move(*made))));
    }
    auto made = co_await attachment_ops::attach_group(state, loaded->repo, target, loaded->caller, *body.group_uuid);
    if (!made) co_return std::unexpected(api_error_from_op(made.error()));
    boost::json::array views;
    for (auto& detail : *made) views.emplace_back(view_json(links, std::move(detail)));
    boost::json::object answer;
    answer["group_uuid"] = body.group_uuid->to_string();
    answer["attachments"] = std::move(views);
    co_return http::Response::json(201, base::json::write(answer));
}

asio::awaitable<ApiResult<http::Response>> detach(const core::state::AppState& state, const auth::ApiAuth& auth, const RepoOwnerRef& owner,
                                                  const AttachmentTargetRef& target, models::FileUploadUuid upload) {
    auto loaded = co_await load_attachment_repo(state, auth, owner);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    auto removed = co_await attachment_ops::detach(state, loaded->caller, loaded->repo, target, upload);
    if (!removed) co_return std::unexpected(api_error_from_op(removed.error()));
    co_return http::Response::empty(204);
}

http::Router router() {
    http::Router r;
    // The number segments carry the capture names of the thread and pull routes at the same places.
    const std::pair<Kind, std::string> targets[] = {
        {Kind::Thread, "/threads/{number}"},
        {Kind::Reply, "/threads/{number}/replies/{reply_number}"},
        {Kind::Pull, "/pulls/{number}"},
        {Kind::Review, "/pulls/{number}/reviews/{review_uuid}"},
    };
    for (auto form : {repo::PathForm::Team, repo::PathForm::User}) {
        const std::string owner =
            form == repo::PathForm::Team ? "/teams/{team_slug}/repos/{repo_slug}" : "/users/{username}/repos/{repo_slug}";
        for (const auto& [kind, path] : targets) {
            const std::string list = owner + path + "/attachments";
            r.post(list, auth::token_route(auth::Needs::Actor, [form, kind](http::Request& req, auth::RouteCaller& caller) {
                       return route(req, caller, form, kind, Op::Attach);
                   }));
            r.del(list + "/{upload_uuid}",
                  auth::token_route(auth::Needs::Actor, [form, kind](http::Request& req, auth::RouteCaller& caller) {
                      return route(req, caller, form, kind, Op::Detach);
                  }));
        }
    }
    return r;
}

}  // namespace api::attachment
