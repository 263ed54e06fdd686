/*
 * Carries a failed merge from the request that tried it to the next view of the pull: the failure
 * goes into the session as JSON under a key made of repository and number, and the answer
 * redirects to the pull, where the page takes it by the same key.
 */
#include "web/repo/pull_merge_flash.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "web/session.hpp"

namespace web::repo {

std::string pull_merge_error_key(const models::Repo& target, std::int32_t number) {
    return "repo_pull_merge_error:" + target.uuid.to_string() + ":" + std::to_string(number);
}

std::string pull_merge_error_json(const PullMergeErrorFlash& flash) {
    boost::json::object o;
    o["kind"] = flash.kind;
    o["message"] = flash.message;
    o["source_ref"] = flash.source_ref;
    o["target_ref"] = flash.target_ref;
    // The page's reader drops an empty array as well, so both forms show alike.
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
