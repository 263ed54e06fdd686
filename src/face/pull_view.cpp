/*
 * Builds the JSON form of a pull by assigning its members one after another. A boost::json object
 * keeps insertion order, so the order of the assignments is the order a client sees. Optional
 * fields pass through small helpers that write null instead of dropping the key.
 */
#include "face/pull_view.hpp"

#include "base/time.hpp"

namespace face {

namespace {

boost::json::value text_or_null(const std::optional<std::string>& v) { return v ? boost::json::value(*v) : boost::json::value(nullptr); }

// Takes an optional of any id type that has to_string(); the optional is tested before it is read.
template <class Id>
boost::json::value uuid_or_null(const std::optional<Id>& v) {
    return v ? boost::json::value(v->to_string()) : boost::json::value(nullptr);
}

template <class Name>
boost::json::value name_or_null(const std::optional<Name>& v) {
    return v ? boost::json::value(v->value) : boost::json::value(nullptr);
}

boost::json::value time_or_null(const std::optional<models::DateTime>& v) {
    return v ? boost::json::value(base::time::format_rfc3339(v->value)) : boost::json::value(nullptr);
}

}  // namespace

boost::json::object pull_view(const models::RepoPull& p) {
    boost::json::object o;
    o["uuid"] = p.uuid.to_string();
    o["target_ref"] = p.target_ref;
    o["source_repo"] = p.source_repo;
    o["source_ref"] = p.source_ref;
    o["number"] = p.number;
    o["title"] = p.title;
    o["body"] = p.body;
    o["created_by_uuid"] = p.created_by_uuid.to_string();
    o["created_by_username"] = p.created_by_username.value;
    // Enums go out as the words models::word gives, so changing a word there changes this answer.
    o["status"] = models::word(p.status);
    o["visibility"] = models::word(p.visibility);
    o["merge_origin"] = models::word(p.merge_origin);
    // The merge and close members follow their own optionals alone; nothing here compares them
    // with the status.
    o["merged_by_uuid"] = uuid_or_null(p.merged_by_uuid);
    o["merged_by_username"] = name_or_null(p.merged_by_username);
    o["merged_at"] = time_or_null(p.merged_at);
    o["merge_commit_oid"] = text_or_null(p.merge_commit_oid);
    o["source_oid_at_merge"] = text_or_null(p.source_oid_at_merge);
    o["target_oid_before_merge"] = text_or_null(p.target_oid_before_merge);
    o["closed_by_uuid"] = uuid_or_null(p.closed_by_uuid);
    o["closed_by_username"] = name_or_null(p.closed_by_username);
    o["closed_at"] = time_or_null(p.closed_at);
    o["created_at"] = base::time::format_rfc3339(p.created_at.value);
    o["updated_at"] = base::time::format_rfc3339(p.updated_at.value);
    return o;
}

}  // namespace face
