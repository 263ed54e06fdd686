// The uploads a form's picker offers, against a real database: each single upload and each group as one
// choice, with the type group of its content type, the group's "N file(s)" text of its active members, and the
// member UUIDs a choice attaches.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "db/file_upload.hpp"
#include "db/file_upload_group.hpp"
#include "vtest/world.hpp"
#include "web/repo/attachments.hpp"

namespace {

class WebUploadChoices : public vtest::WorldTest {};

TEST_F(WebUploadChoices, SinglesAndGroupsCarryTheirTypeGroupCountsAndMembers) {
    auto ann = user("ann");
    auto repo = this->repo(ann, "files");
    auto upload = [&](const std::string& name, const std::string& type, std::int64_t size,
                      models::FileUploadStatus status = models::FileUploadStatus::Active) {
        models::NewFileUpload values{repo.id, name, "about " + name, type, ann.id, size, status};
        return must(wait(models::file_upload::create(db(), values)));
    };
    auto group = [&](const std::string& name, const std::vector<models::FileUpload>& members) {
        auto g = must(wait(models::file_upload_group::create(db(), {repo.id, name, "", ann.id})));
        for (std::size_t i = 0; i < members.size(); ++i)
            must(wait(models::file_upload_group::add_member(db(), g.id, members[i].id, static_cast<std::int32_t>(i))));
        return g;
    };
    // Singles: the type group is the part before the first "/" when it is exactly image, video or text.
    const std::map<std::string, std::string> singles = {
        {"image/png", "image"},     {"video/mp4", "video"}, {"text/plain", "text"}, {"application/pdf", "other"},
        {"textual/plain", "other"}, {"Image/png", "other"}, {"image", "other"},
    };
    std::map<std::string, std::string> single_uuid;  // content type: uuid
    int n = 0;
    for (const auto& [type, _] : singles) single_uuid[type] = upload("single-" + std::to_string(n++), type, 10).uuid.value.to_string();
    // A group of one active member (a second one deleted) and a group of two, members in their order.
    auto lone = upload("lone.png", "image/png", 2000);
    auto gone = upload("gone.txt", "text/plain", 5, models::FileUploadStatus::Deleted);
    auto one = group("one", {lone, gone});
    auto first = upload("b.txt", "text/plain", 1000);
    auto second = upload("a.mp4", "video/mp4", 500);
    auto two = group("two", {first, second});

    auto choices = wait(web::repo::attachments::list_attachable_uploads(state(), repo));
    ASSERT_TRUE(choices) << choices.error().debug();
    std::map<std::string, boost::json::object> by_uuid;
    for (const auto& e : choices->entries) {
        const auto& o = e.as_object();
        std::vector<std::string> keys;
        for (const auto& kv : o) keys.emplace_back(kv.key());
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, (std::vector<std::string>{"content_type", "description", "filename", "is_group", "member_count", "member_uuids",
                                                  "members", "size_label", "type_group", "uuid"}))
            << boost::json::serialize(o);
        by_uuid[std::string(o.at("uuid").as_string())] = o;
    }

    for (const auto& [type, group_text] : singles) {
        SCOPED_TRACE("single " + type);
        ASSERT_TRUE(by_uuid.contains(single_uuid[type]));
        const auto& o = by_uuid[single_uuid[type]];
        EXPECT_EQ(o.at("is_group"), false);
        EXPECT_EQ(o.at("content_type").as_string(), type);
        EXPECT_EQ(o.at("type_group").as_string(), group_text);
        EXPECT_EQ(o.at("member_count").to_number<std::int64_t>(), 0);
        EXPECT_EQ(o.at("member_uuids").as_string(), single_uuid[type]);
        EXPECT_TRUE(o.at("members").as_array().empty());
    }
    struct Group {
        std::string uuid, count_text;
        std::vector<std::string> member_uuids, member_groups;
    };
    const Group groups[] = {
        {one.uuid.value.to_string(), "1 file", {lone.uuid.value.to_string()}, {"image"}},
        {two.uuid.value.to_string(), "2 files", {first.uuid.value.to_string(), second.uuid.value.to_string()}, {"text", "video"}},
    };
    for (const auto& g : groups) {
        SCOPED_TRACE("group " + g.count_text);
        ASSERT_TRUE(by_uuid.contains(g.uuid));
        const auto& o = by_uuid[g.uuid];
        EXPECT_EQ(o.at("is_group"), true);
        EXPECT_EQ(o.at("content_type").as_string(), g.count_text);
        EXPECT_EQ(o.at("type_group").as_string(), "");
        EXPECT_EQ(o.at("member_count").to_number<std::int64_t>(), static_cast<std::int64_t>(g.member_uuids.size()));
        std::string joined;
        for (const auto& u : g.member_uuids) joined += (joined.empty() ? "" : ",") + u;
        EXPECT_EQ(o.at("member_uuids").as_string(), joined);
        const auto& members = o.at("members").as_array();
        ASSERT_EQ(members.size(), g.member_uuids.size());
        for (std::size_t k = 0; k < members.size(); ++k) {
            EXPECT_EQ(members[k].at("uuid").as_string(), g.member_uuids[k]);
            EXPECT_EQ(members[k].at("type_group").as_string(), g.member_groups[k]);
        }
    }
    // Nothing else is offered: the grouped uploads only within their groups.
    EXPECT_EQ(by_uuid.size(), singles.size() + 2);
}

}  // namespace
