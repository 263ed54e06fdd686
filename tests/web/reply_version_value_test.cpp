// A stored version of a reply as the thread pages give it to their templates.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "web/repo/thread_values.hpp"

namespace {

// The ids 41, 7 and 12 and the numbers 3 and 2 all differ, so a value written under the wrong key
// shows up as a wrong number. With std::nullopt the reply is a top-level one; fields not set here
// keep the model's defaults.
models::RepoThreadReply stored(std::optional<std::int32_t> parent) {
    models::RepoThreadReply r;
    r.id = models::RepoThreadReplyId{41};
    r.thread_id = models::RepoThreadId{7};
    r.number = 3;
    r.version = 2;
    r.parent_reply_number = parent;
    r.body = "words";
    r.links = pg::Json{R"([{"kind":"pull","target":"4"}])"};
    r.created_by_id = models::UserId{12};
    r.created_by_username = models::Username{"ann"};
    return r;
}

// boost::json::object iterates in insertion order, so this gives the keys as they were written and
// lets the test compare order as well as presence.
std::vector<std::string> keys(const boost::json::object& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o) out.emplace_back(k);
    return out;
}

TEST(ReplyVersionValue, CarriesTheInternalIdsAndEveryKeyInOrder) {
    const std::vector<std::string> order = {
        "id",   "thread_id", "number",        "version",         "parent_reply_number", "kind",       "status",    "is_deleted",
        "body", "links",     "created_by_id", "created_by_uuid", "created_by_username", "created_at", "updated_at"};
    const auto top = web::repo::reply_version_value(stored(std::nullopt));
    EXPECT_EQ(keys(top), order);
    EXPECT_EQ(top.at("id").as_int64(), 41);
    EXPECT_EQ(top.at("thread_id").as_int64(), 7);
    EXPECT_EQ(top.at("created_by_id").as_int64(), 12);
    EXPECT_TRUE(top.at("parent_reply_number").is_null()) << "a top-level reply has none, present";
    EXPECT_EQ(boost::json::serialize(top.at("links")), R"([{"kind":"pull","target":"4"}])");

    // With a parent, the key list must match the one without: the value under parent_reply_number
    // changes from null to 2, and no key comes or goes.
    const auto answer = web::repo::reply_version_value(stored(2));
    EXPECT_EQ(keys(answer), order);
    EXPECT_EQ(answer.at("parent_reply_number").as_int64(), 2);
}

}  // namespace
