// The tool catalogue: its order and size, the dispatcher's names, and the wire form of the schemas.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "mcp/tools/catalogue.hpp"
#include "mcp/tools/dispatch.hpp"

namespace {

using mcp::tools::tool_catalogue;

// Linear search by exact name. The returned reference points into the caller's vector, so that
// vector must outlive it; this is why both tests keep the catalogue in a local instead of passing
// a temporary. An unknown name throws rather than returning an empty schema, so a renamed tool
// ends the test with its name in the message.
const boost::json::value& schema_of(const std::vector<mcp::tools::ToolDefinition>& tools, std::string_view name) {
    for (const auto& t : tools)
        if (t.name == name) return t.input_schema;
    throw std::runtime_error("no tool " + std::string(name));
}

TEST(ToolCatalogue, OrderAndTheDispatchTableAgree) {
    auto tools = tool_catalogue();
    // Adding or removing a tool means changing this number, the dispatch table and each pinned
    // position behind the change. Both size checks are ASSERTs because the loop below uses one
    // index for the two lists and would read past the end of the shorter one.
    ASSERT_EQ(tools.size(), 58u);
    auto table = mcp::tool_table();
    ASSERT_EQ(table.size(), tools.size());
    std::set<std::string> names;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        EXPECT_EQ(tools[i].name, table[i].name) << i;
        // insert reports false when the name is already in the set, so a second tool with the same
        // name fails here even if the catalogue and the table repeat it alike.
        EXPECT_TRUE(names.insert(tools[i].name).second) << tools[i].name;
        EXPECT_FALSE(tools[i].description.empty()) << tools[i].name;
        // An ASSERT, since the at() calls that follow throw on a value that is not an object.
        ASSERT_TRUE(tools[i].input_schema.is_object()) << tools[i].name;
        EXPECT_EQ(tools[i].input_schema.at("type"), "object") << tools[i].name;
        EXPECT_TRUE(tools[i].input_schema.at("properties").is_object()) << tools[i].name;
        // Every required name is a declared property, and no schema carries an empty required list.
        if (const auto* req = tools[i].input_schema.as_object().if_contains("required")) {
            EXPECT_FALSE(req->as_array().empty()) << tools[i].name;
            for (const auto& r : req->as_array())
                EXPECT_TRUE(tools[i].input_schema.at("properties").as_object().contains(r.as_string())) << tools[i].name << " " << r;
        }
    }
    // Comparing the two lists with each other cannot notice a tool that moved in both. These fixed
    // positions do: 0 and 57 are the two ends, and 11/12, 29/30 and 45/46 are neighbours, so a
    // tool inserted or moved across one of those borders shifts at least one of them.
    const std::pair<std::size_t, std::string> positions[] = {
        {0, "get_thread_context"},   {11, "merge_pull"},   {12, "get_repo_rules"},    {29, "detach_file_upload"},
        {30, "list_signup_invites"}, {45, "delete_timer"}, {46, "list_pending_work"}, {57, "update_activity"}};
    for (const auto& [at, name] : positions) EXPECT_EQ(tools[at].name, name);
    const std::set<std::string> without_required = {"get_site_settings", "update_site_settings", "list_signup_invites", "list_timers",
                                                    "list_pending_work"};
    // Checked in both directions. For list_timers the schema has no "required" and the name is in
    // the set, so false equals false; a tool that gains or loses its required list without a
    // change to the set fails.
    for (const auto& t : tools) EXPECT_EQ(t.input_schema.as_object().contains("required"), !without_required.contains(t.name)) << t.name;
}

TEST(ToolCatalogue, SchemasOnTheWire) {
    auto tools = tool_catalogue();
    // The expected texts are compared byte for byte, descriptions included. Object keys come out
    // sorted while arrays keep their listed order: get_pull_diff has "pull_number" before "repo"
    // among its properties, yet "repo" before "pull_number" in its required list. Neighbouring raw
    // strings join into one text without a break.
    const std::pair<std::string, std::string> cases[] = {
        {"get_site_settings", R"({"properties":{},"type":"object"})"},
        {"get_thread_context",
         R"({"properties":{"repo":{"description":"Repo path, e.g. 'teams/voskarn/voskarn' or 'username/repo'.","type":"string"},)"
         R"("thread_number":{"description":"Thread number within the repo.","type":"integer"}},"required":["repo","thread_number"],"type":"object"})"},
        {"get_pull_diff",
         R"({"properties":{"limit":{"description":"Maximum number of changed files to include.","minimum":1,"type":"integer"},)"
         R"("offset":{"default":0,"description":"Number of changed files to skip.","minimum":0,"type":"integer"},)"
         R"("path":{"description":"Optional file or directory path filter.","type":"string"},)"
         R"("pull_number":{"description":"Pull request number within the repo.","type":"integer"},)"
         R"("repo":{"description":"Repo path, e.g. 'teams/voskarn/voskarn' or 'username/repo'.","type":"string"}},"required":["repo","pull_number"],"type":"object"})"},
        {"heartbeat_lock_ticket",
         R"({"properties":{"lease_seconds":{"default":60,"description":"New lease length measured from this heartbeat.","maximum":300,"minimum":5,"type":"integer"},)"
         R"("lock_name":{"pattern":"^[A-Za-z0-9._-]{1,200}$","type":"string"},"repo":{"description":"Repo path.","type":"string"},)"
         R"("team":{"description":"Team slug.","type":"string"},"ticket_uuid":{"format":"uuid","type":"string"}},"required":["lock_name","ticket_uuid"],"type":"object"})"},
        {"get_skill",
         R"({"properties":{"scope":{"description":"Skill scope: users/self, users/<username>, teams/<team>, teams/<team>/<repo>, or <username>/<repo>.",)"
         R"("examples":["users/self","teams/platform","teams/platform/website"],"minLength":1,"type":"string"},)"
         R"("slug":{"description":"Skill slug.","examples":["review-pull"],"maxLength":64,"minLength":1,"pattern":"^[a-z0-9]+(?:-[a-z0-9]+)*$","type":"string"}},)"
         R"("required":["scope","slug"],"type":"object"})"},
        {"list_pending_work",
         R"({"properties":{"before_id":{"description":"Return older items before this event ID.","type":"integer"},)"
         R"("limit":{"default":20,"description":"Maximum number of items to return.","type":"integer"}},"type":"object"})"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(base::json::write_sorted(schema_of(tools, name)), expected) << name;

    // Keys in byte order, arrays as listed, and the pieces each entry changes stay its own.
    auto keys = [](const boost::json::value& v) {
        std::string out;
        // A boost::json object iterates in insertion order, so parsing the sorted text back yields
        // the keys as they were written. The parsed value needs a name because the loop walks an
        // object inside it.
        const auto reread = boost::json::parse(base::json::write_sorted(v));
        for (const auto& kv : reread.as_object()) out += std::string(kv.key()) + ",";
        return out;
    };
    EXPECT_EQ(keys(schema_of(tools, "create_timer")), "allOf,properties,required,type,");
    EXPECT_EQ(keys(schema_of(tools, "attach_file_upload")), "oneOf,properties,required,type,");
    EXPECT_EQ(keys(schema_of(tools, "update_timer").at("properties")),
              "days_of_week,every_seconds,message,repo,run_at,run_in,schedule_kind,status,team,time_of_day,timer_uuid,timezone,");
    EXPECT_EQ(keys(schema_of(tools, "attach_file_upload_group").at("properties")),
              "group_uuid,pull_number,reply_number,repo,review_uuid,thread_number,");
    EXPECT_EQ(boost::json::serialize(schema_of(tools, "attach_file_upload_group").at("required")), R"(["repo","group_uuid"])");
    // Attaching and detaching take the same arguments, so the whole schemas are compared and a
    // change to one alone fails.
    EXPECT_EQ(schema_of(tools, "attach_file_upload"), schema_of(tools, "detach_file_upload"));
    // Order matters in this comparison: "slug" stands last, behind the two names that come before
    // it. The next check is its counterpart, as creating a skill takes no slug at all.
    EXPECT_EQ(boost::json::serialize(schema_of(tools, "update_skill").at("required")), R"(["scope","content","slug"])");
    EXPECT_FALSE(schema_of(tools, "create_skill").at("properties").as_object().contains("slug"));
    EXPECT_EQ(schema_of(tools, "create_skill").at("properties").at("content").at("examples").at(0).as_string().size(), 94u);
    EXPECT_FALSE(schema_of(tools, "get_lock_ticket").at("properties").as_object().contains("lease_seconds"));
    EXPECT_EQ(schema_of(tools, "get_file_upload_content").at("properties").at("decode_text").at("default"), false);
    EXPECT_EQ(schema_of(tools, "get_file_at_ref").at("properties").at("ref").at("default"), "HEAD");
    // A default-constructed boost::json value is null, so this asks for a default that is present
    // and not null without pinning which one; a missing "default" key would throw from at().
    EXPECT_NE(schema_of(tools, "create_pull").at("properties").at("status").at("default"), boost::json::value());
}

}  // namespace
