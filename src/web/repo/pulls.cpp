#include "web/repo/pulls.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "ops/pull.hpp"
#include "repo_access/decide.hpp"
#include "web/op_error.hpp"
#include "web/session.hpp"

namespace web::repo {

namespace {

WebError pull_not_found() { return WebError(WebError::Kind::NotFound, "repo pull not found"); }

}  // namespace

WebTask<void> ensure_pull_visible(pg::Executor db, const std::optional<models::User>& viewer, const models::Repo& target,
                                  const models::RepoPull& pull) {
    auto visible = co_await ops::pull::require_visible(db, viewer, target, pull);
    if (visible) co_return std::expected<void, WebError>();
    if (visible.error().is(ops::OpError::Kind::Store)) co_return std::unexpected(web_error_from_op(visible.error()));
    co_return std::unexpected(pull_not_found());
}

WebTask<bool> viewer_can_edit_pull(pg::Executor db, const models::Repo& target, const models::RepoPull& pull, const models::User& viewer) {
    auto decision = co_await repo_access::decide(db, viewer, target);
    if (!decision) co_return std::unexpected(error::from_db_error(std::move(decision.error())));
    const bool author = viewer.id == pull.created_by_id;
    co_return core::access::pull_author_write(*decision, author).allowed();
}

std::string pull_merge_error_key(const models::Repo& target, std::int32_t number) {
    return "repo_pull_merge_error:" + target.uuid.to_string() + ":" + std::to_string(number);
}

std::string pull_merge_error_json(const PullMergeErrorFlash& flash) {
    boost::json::object o;
    o["kind"] = flash.kind;
    o["message"] = flash.message;
    o["source_ref"] = flash.source_ref;
    o["target_ref"] = flash.target_ref;
    if (!flash.conflict_paths.empty()) {
        boost::json::array paths;
        for (const auto& p : flash.conflict_paths) paths.push_back(boost::json::value(p));
        o["conflict_paths"] = std::move(paths);
    }
    return boost::json::serialize(o);
}

http::Response store_pull_merge_error(std::string_view repo_path, http::Session& session, const models::Repo& target,
                                      const PullMergeErrorFlash& flash, std::int32_t number) {
    session::insert_value(session, pull_merge_error_key(target, number), pull_merge_error_json(flash));
    return http::Response::redirect(std::string(repo_path) + "/pulls/" + std::to_string(number));
}

}  // namespace web::repo
