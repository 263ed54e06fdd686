// Which repositories take attachments and give them back, held to one rule on every face: REST, MCP and the
// pages each answer a (caller, repository state) row the same way when they attach an upload to a thread or
// take it off again, and a refused change leaves the links as they were. A face that judges the repository
// on its own (reading a deleted repository's links as its manager may, say) answers one row otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "../mcp/more_fixture.hpp"
#include "../web/page_fixture.hpp"
#include "vtest/test_db.hpp"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One answer in the rule's terms, whatever words the face says it in.
std::string verdict(bool changed, const std::string& said) {
    if (changed) return "allowed";
    if (has(said, "repo_archived") || has(said, "Archived repos are read-only.")) return "archived";
    if (has(said, "attachment_write_access") || has(said, "Write access to the attachment target")) return "no right";
    // Each face's own words for a repository the caller may not read (the pages name the standing it asks).
    if (has(said, "not found") || has(said, "Not found") || has(said, "repo_access") || has(said, "staff_or_member") ||
        has(said, "You do not have access") || has(said, "Only available to team members") || has(said, "forbidden: repo_owner") ||
        has(said, "forbidden: team_member"))
        return "hidden";
    return "other: " + said.substr(0, 200);
}

// Where a row acts: the repository's path on each face and the thread it names.
struct Place {
    bool team = false;
    std::string owner, slug;
    int thread = 1;

    std::string api() const { return (team ? "/api/v1/teams/" : "/api/v1/users/") + owner + "/repos/" + slug; }
    std::string mcp() const { return (team ? "teams/" : "") + owner + "/" + slug; }
    std::string web() const { return (team ? "/teams/" : "/") + owner + "/" + slug; }
};

constexpr char kTag[] = "attachscope";
class AttachmentScopeFaces : public webtest::PageSuite<kTag> {
protected:
    static void SetUpTestSuite() {
        start({.database_url = vtest::fresh_database(kTag)});
        ann = new models::User(world->user("as_ann"));
        bob = new models::User(world->user("as_bob"));
        carl = new models::User(world->user("as_carl"));
        dora = new models::User(world->user("as_dora"));
        const auto crew = world->team("as_crew", {{*dora, models::TeamMemberRole::Owner}, {*carl, models::TeamMemberRole::Member}});
        const auto priv = models::RepoVisibility::Private;
        // Thread 1 is the repository creator's; thread 2, where there is one, another caller's own.
        auto open = world->repo(*ann, "open", {});
        auto secret = world->repo(*ann, "secret", {.visibility = priv});
        auto frozen = world->repo(*ann, "frozen", {});
        auto gone = world->repo(*ann, "gone", {});
        auto deck = world->repo(*dora, "deck", {.team = crew.id});
        auto vault = world->repo(*dora, "vault", {.team = crew.id, .visibility = priv});
        for (const auto& r : {open, secret, frozen, gone}) world->thread(r, *ann);
        for (const auto& r : {deck, vault}) world->thread(r, *dora);
        world->thread(open, *bob);
        world->thread(frozen, *bob);
        world->thread(vault, *carl);
        world->exec("update repo set status = 'archived' where slug = 'frozen'");
        world->exec("update repo set status = 'deleted' where slug = 'gone'");
        tokens = {world->token(*ann), world->token(*bob), world->token(*carl), world->token(*dora)};
    }
    static void TearDownTestSuite() {
        for (auto* u : {ann, bob, carl, dora}) delete u;
        PageSuite::TearDownTestSuite();
    }
    static const std::string& token_of(const models::User* u) { return tokens[u == ann ? 0 : u == bob ? 1 : u == carl ? 2 : 3]; }

    // A fresh upload of the place's repository, made by its creator; its UUID.
    static std::string new_upload(const Place& p) {
        return apitest::sql(*srv,
                            "insert into file_upload (repo_id, filename, content_type, size_bytes, created_by_id) "
                            "select id, 'f.txt', 'text/plain', 1, created_by_id from repo where slug = '" +
                                p.slug + "' returning uuid::text");
    }
    static std::string thread_of(const Place& p) {
        return "(select t.id from repo_thread t join repo r on r.id = t.repo_id where r.slug = '" + p.slug +
               "' and t.number = " + std::to_string(p.thread) + ")";
    }
    static std::int64_t links(const std::string& upload) {
        return count("content_attachment a join file_upload u on u.id = a.file_upload_id where u.uuid = '" + upload + "'");
    }
    // The upload linked to the place's thread, as attached by the thread's author.
    static void link(const Place& p, const std::string& upload) {
        world->exec(
            "insert into content_attachment (file_upload_id, thread_id, attached_by_id) select u.id, t.id, t.created_by_id "
            "from file_upload u, repo_thread t where u.uuid = '" +
            upload + "' and t.id = " + thread_of(p));
    }

    static std::string rest(const models::User* u, const Place& p, const std::string& upload, bool attach) {
        const std::string list = p.api() + "/threads/" + std::to_string(p.thread) + "/attachments";
        const auto before = links(upload);
        auto r = attach ? apitest::call(*srv, "POST", list, token_of(u), R"({"upload_uuid":")" + upload + R"("})")
                        : apitest::call(*srv, "DELETE", list + "/" + upload, token_of(u));
        return verdict(links(upload) != before, apitest::outcome(r));
    }
    static std::string mcp(const models::User* u, const Place& p, const std::string& upload, bool attach) {
        boost::json::object args{{"repo", p.mcp()}, {"thread_number", p.thread}, {"upload_uuid", upload}};
        const auto before = links(upload);
        auto a = mcpmore::call_tool(*srv, attach ? "attach_file_upload" : "detach_file_upload", boost::json::serialize(args), token_of(u));
        return verdict(links(upload) != before, a.error ? a.text : "");
    }
    // A refusal after the repository's scope is a message shown on the page the form goes back to.
    static std::string web(const models::User* u, const Place& p, const std::string& upload, bool attach) {
        auto b = as(*u);
        const std::string token = b.csrf_token("/");
        const std::string back = p.web() + "/threads/" + std::to_string(p.thread);
        const auto before = links(upload);
        auto r = b.post_form(p.web() + "/attachments/" + (attach ? "attach" : "detach"),
                             {{"next", back}, {"csrf_token", token}, {"upload_uuid", upload}, {"thread_number", std::to_string(p.thread)}});
        const bool changed = links(upload) != before;
        if (r.status == 303) return verdict(changed, b.get(r.header("location").value_or(back)).body);
        return verdict(changed, webtest::error_detail(r.body));
    }

    static inline models::User *ann = nullptr, *bob = nullptr, *carl = nullptr, *dora = nullptr;
    static inline std::vector<std::string> tokens;
};

TEST_F(AttachmentScopeFaces, EveryFaceAnswersTheSameCallerAndStateWithTheSameVerdict) {
    struct Row {
        models::User* const* caller;
        Place place;
        std::string attach, detach;
    };
    const Place open{false, "as_ann", "open"}, secret{false, "as_ann", "secret"}, frozen{false, "as_ann", "frozen"},
        gone{false, "as_ann", "gone"}, deck{true, "as_crew", "deck"}, vault{true, "as_crew", "vault"};
    auto second = [](Place p) {
        p.thread = 2;
        return p;
    };
    // A caller who cannot read the repository, or a repository deleted even for its manager, is refused before
    // any rule of the thread; the thread's author keeps the links of an archived repository detachable.
    const std::vector<Row> rows = {
        {&ann, open, "allowed", "allowed"},         {&ann, secret, "allowed", "allowed"},
        {&ann, frozen, "archived", "allowed"},      {&ann, gone, "hidden", "hidden"},
        {&bob, second(open), "allowed", "allowed"}, {&bob, open, "no right", "no right"},
        {&bob, secret, "hidden", "hidden"},         {&bob, second(frozen), "archived", "allowed"},
        {&bob, gone, "hidden", "hidden"},           {&bob, deck, "no right", "no right"},
        {&bob, vault, "hidden", "hidden"},          {&carl, second(vault), "allowed", "allowed"},
        {&carl, vault, "no right", "no right"},     {&dora, vault, "allowed", "allowed"},
    };
    for (const auto& row : rows) {
        const auto* u = *row.caller;
        const std::string where = u->username.value + " " + row.place.slug + " #" + std::to_string(row.place.thread);
        for (auto face : {&rest, &mcp, &web}) {
            const std::string name = face == &rest ? "REST " : face == &mcp ? "MCP " : "web ";
            const auto fresh = new_upload(row.place);
            EXPECT_EQ(face(u, row.place, fresh, true), row.attach) << name << "attach " << where;
            const auto linked = new_upload(row.place);
            link(row.place, linked);
            EXPECT_EQ(face(u, row.place, linked, false), row.detach) << name << "detach " << where;
        }
    }
}

}  // namespace
