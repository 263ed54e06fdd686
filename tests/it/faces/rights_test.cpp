// The rights an operation enforces and the pages read for their controls, each held to one rule on every face
// that asks it: who may change a reply and the attachments of a thread or a reply, who may send a repository's
// staff-only members, who may change a pull's refs, who sees a user's e-mail address, staff or the user
// themself, who manages a team's timers, a staff change of an archived or deleted repository's settings, the
// owner a branch rule asks for before a merge, who may set Approved, and who holds a repository's locks. Each
// table runs one row per caller through every face; a face that decides the right on its own answers a row
// otherwise.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "../mcp/more_fixture.hpp"
#include "base/uuid.hpp"
#include "../shared/api_fixture.hpp"
#include "../web/page_fixture.hpp"
#include "vtest/test_db.hpp"

namespace {

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr char kTag[] = "rightsfaces";
class RightsFaces : public webtest::PageSuite<kTag> {
protected:
    static void SetUpTestSuite() {
        start({.database_url = vtest::fresh_database(kTag)});
        world->state().repos_dir = srv->repos_dir();
        ann = new models::User(world->user("rt_ann"));
        bob = new models::User(world->user("rt_bob"));
        sam = new models::User(world->user("rt_sam", {.staff = true}));
        carl = new models::User(world->user("rt_carl"));
        team = new models::Team(world->team("rt-team", {{*ann, models::TeamMemberRole::Owner}, {*bob, models::TeamMemberRole::Member}}));
        auto repo = world->repo(*ann, "refs", {.on_disk = true});
        world->commit(repo, "topic", "topic.txt", "a change\n", "main");
        auto pull = world->pull(repo, *bob, {.source_ref = "topic"});
        world->review(pull, *bob);
        world->repo(*bob, "secret", {.visibility = models::RepoVisibility::Private});
        auto frozen = world->repo(*ann, "frozen", {.on_disk = true});
        dan = new models::User(world->user("rt_dan"));
        // A thread of bob's with one reply of his in the live repository and in the archived one.
        for (const auto& r : {repo, frozen}) {
            auto thread = world->thread(r, *bob);
            thread_ids.push_back(thread.id.value);
            reply_ids.push_back(world->reply(thread, *bob).id.value);
        }
        second_reply_id = world->reply(world->thread(repo, *bob, "another"), *bob).id.value;
        world->exec("update repo set status = 'archived' where slug = 'frozen'");
        world->repo(*ann, "gone", {.on_disk = true});
        world->exec("update repo set status = 'deleted' where slug = 'gone'");
        for (const auto* u : {ann, bob, sam, carl}) tokens.push_back(world->token(*u));
    }
    static void TearDownTestSuite() {
        for (auto* u : {ann, bob, sam, carl, dan}) delete u;
        delete team;
        PageSuite::TearDownTestSuite();
    }
    static const std::string& token_of(const models::User* u) {
        const std::vector<const models::User*> all{ann, bob, sam, carl};
        return tokens[static_cast<std::size_t>(std::find(all.begin(), all.end(), u) - all.begin())];
    }
    static boost::json::value json_of(const vtest::HttpResponse& r) {
        EXPECT_EQ(r.status, 200) << r.body;
        boost::system::error_code ec;
        auto v = boost::json::parse(r.body, ec);
        return ec ? boost::json::value(nullptr) : v;
    }
    static boost::json::value mcp_json(const models::User* u, const std::string& tool, const boost::json::object& args) {
        auto a = mcpmore::call_tool(*srv, tool, boost::json::serialize(args), token_of(u));
        if (a.error) return boost::json::value(nullptr);
        return boost::json::parse(a.text);
    }

    static inline models::User *ann = nullptr, *bob = nullptr, *sam = nullptr, *carl = nullptr, *dan = nullptr;
    static inline std::vector<std::int64_t> thread_ids, reply_ids;  // in "refs", then in "frozen"
    static inline std::int64_t second_reply_id = 0;                 // r1 of thread #2 in "refs"
    static inline models::Team* team = nullptr;
    static inline std::vector<std::string> tokens;
};

// A reply is changed by its author and staff, and by nobody while the repository is archived; the
// attachments of a thread or a reply are its creator's and staff's to take off, archived or not. The thread
// page and the reply's own fragment show the controls by the rules the reply and detach operations apply.
TEST_F(RightsFaces, WhoChangesARepliesTextAndTheAttachmentsOfAThreadOrAReply) {
    struct Place {
        std::string slug;
        std::size_t at;  // index into thread_ids and reply_ids
    };
    const Place live{"refs", 0}, archived{"frozen", 1};
    auto page_of = [](const models::User* u, const Place& p, bool fragment) {
        const std::string path = "/rt_ann/" + p.slug + "/threads/1";
        auto r = fragment ? as(*u).get(path + "/replies/1", {{"hx-request", "true"}}) : as(*u).get(path);
        EXPECT_EQ(r.status, 200) << p.slug << ": " << r.body.substr(0, 300);
        return r.body;
    };
    // The part of a page from `start` to the end of the element it opens (its section, or the reply's own part).
    auto part = [](const std::string& body, const std::string& start, const std::string& end) {
        const auto from = body.find(start);
        if (from == std::string::npos) return std::string();
        return body.substr(from, body.find(end, from) - from);
    };
    // The controls that change a reply: its edit link and its status form (its delete has a rule of its own).
    auto reply_controls = [&](const std::string& body) {
        const std::string own = part(body, "id=\"reply-1-main\"", "reply-answer");
        return holds(own, ">Edit<span") && holds(own, ">Set status</button>");
    };
    auto detach_control = [&](const std::string& body, const std::string& label) {
        return holds(part(body, "aria-label=\"" + label + " attachments\"", "</section>"), "/attachments/detach");
    };

    auto rest_change = [&](const models::User* u, const Place& p) {
        auto r = apitest::call(*srv, "PATCH", "/api/v1/users/rt_ann/repos/" + p.slug + "/threads/1/replies/1", token_of(u),
                               R"({"body":"changed"})");
        return r.status == 200;
    };
    auto mcp_change = [&](const models::User* u, const Place& p) {
        boost::json::object args{{"repo", "rt_ann/" + p.slug}, {"thread_number", 1}, {"reply_number", 1}, {"body", "changed"}};
        return !mcpmore::call_tool(*srv, "update_reply", boost::json::serialize(args), token_of(u)).error;
    };
    // An upload of the repository linked to the thread (or its reply) by dan, who is none of the callers, so
    // that the attacher's own right plays no part; or by the caller, whose own link it then is.
    auto linked_upload = [&](const Place& p, bool reply, const models::User* attacher = nullptr) {
        if (!attacher) attacher = dan;
        const std::string upload = apitest::sql(*srv,
                                                "insert into file_upload (repo_id, filename, content_type, size_bytes, created_by_id) "
                                                "select id, 'f.txt', 'text/plain', 1, created_by_id from repo where slug = '" +
                                                    p.slug + "' returning uuid::text");
        const std::string target = reply ? "reply_id" : "thread_id";
        const auto id = reply ? reply_ids[p.at] : thread_ids[p.at];
        world->exec("insert into content_attachment (file_upload_id, " + target + ", attached_by_id) select u.id, " + std::to_string(id) +
                    ", " + std::to_string(attacher->id.value) + " from file_upload u where u.uuid = '" + upload + "'");
        return upload;
    };
    auto links = [&](const std::string& upload) {
        return std::stoll(apitest::sql(
            *srv,
            "select count(*) from content_attachment a join file_upload u on u.id = a.file_upload_id where u.uuid = '" + upload + "'"));
    };
    auto rest_detach = [&](const models::User* u, const Place& p, bool reply, bool own) {
        const auto upload = linked_upload(p, reply, own ? u : nullptr);
        const std::string target = "/api/v1/users/rt_ann/repos/" + p.slug + "/threads/1" + (reply ? "/replies/1" : "") + "/attachments/";
        apitest::call(*srv, "DELETE", target + upload, token_of(u));
        return links(upload) == 0;
    };
    auto mcp_detach = [&](const models::User* u, const Place& p, bool reply, bool own) {
        const auto upload = linked_upload(p, reply, own ? u : nullptr);
        boost::json::object args{{"repo", "rt_ann/" + p.slug}, {"thread_number", 1}, {"upload_uuid", upload}};
        if (reply) args["reply_number"] = 1;
        mcpmore::call_tool(*srv, "detach_file_upload", boost::json::serialize(args), token_of(u));
        return links(upload) == 0;
    };

    struct Row {
        const models::User* const* caller;
        Place place;
        bool changes_reply, detaches;
        bool own = false;  // the attachment is the caller's own link
    };
    const std::vector<Row> rows = {
        {&bob, live, true, true},
        {&sam, live, true, true},
        {&ann, live, false, false},
        {&carl, live, false, false},
        {&bob, archived, false, true},
        {&sam, archived, false, true},
        {&ann, archived, false, false},
        {&carl, archived, false, false},
        // Whoever attached an upload takes that one off, in an archived repository too.
        {&carl, live, false, true, true},
        {&ann, live, false, true, true},
        {&carl, archived, false, true, true},
    };
    for (const auto& row : rows) {
        const auto* u = *row.caller;
        const std::string where = u->username.value + " in " + row.place.slug;
        // The controls first, on one attachment of each target, while the reply is still as it was made.
        const models::User* attacher = row.own ? u : nullptr;
        linked_upload(row.place, false, attacher);
        linked_upload(row.place, true, attacher);
        const auto page = page_of(u, row.place, false);
        const auto fragment = page_of(u, row.place, true);
        EXPECT_EQ(reply_controls(page), row.changes_reply) << "thread page, reply controls, " << where;
        EXPECT_EQ(reply_controls(fragment), row.changes_reply) << "reply fragment, reply controls, " << where;
        EXPECT_EQ(detach_control(page, "Thread #1"), row.detaches) << "thread page, thread's attachments, " << where;
        EXPECT_EQ(detach_control(page, "Reply r1"), row.detaches) << "thread page, reply's attachments, " << where;
        EXPECT_EQ(detach_control(fragment, "Reply r1"), row.detaches) << "reply fragment, reply's attachments, " << where;
        for (bool reply : {false, true}) {
            const std::string target = reply ? "reply" : "thread";
            EXPECT_EQ(rest_detach(u, row.place, reply, row.own), row.detaches) << "REST detach from the " << target << ", " << where;
            EXPECT_EQ(mcp_detach(u, row.place, reply, row.own), row.detaches) << "MCP detach from the " << target << ", " << where;
        }
        EXPECT_EQ(rest_change(u, row.place), row.changes_reply) << "REST reply change, " << where;
        EXPECT_EQ(mcp_change(u, row.place), row.changes_reply) << "MCP reply change, " << where;
    }

    // A deleted reply that stands over an answer keeps its attachments detachable by the same rule.
    const std::string thread2 = "/api/v1/users/rt_ann/repos/refs/threads/2/replies";
    ASSERT_EQ(
        apitest::call(*srv, "POST", thread2, token_of(carl), R"({"kind":"comment","body":"an answer","parent_reply_number":1})").status,
        201);
    ASSERT_EQ(apitest::call(*srv, "DELETE", thread2 + "/1", token_of(bob)).status, 204);
    auto linked_to_deleted = [&] {
        const std::string upload = apitest::sql(*srv,
                                                "insert into file_upload (repo_id, filename, content_type, size_bytes, created_by_id) "
                                                "select id, 'f.txt', 'text/plain', 1, created_by_id from repo where slug = 'refs' "
                                                "returning uuid::text");
        world->exec("insert into content_attachment (file_upload_id, reply_id, attached_by_id) select u.id, " +
                    std::to_string(second_reply_id) + ", " + std::to_string(dan->id.value) + " from file_upload u where u.uuid = '" +
                    upload + "'");
        return upload;
    };
    for (const auto& [caller, detaches] :
         std::vector<std::pair<const models::User* const*, bool>>{{&bob, true}, {&sam, true}, {&ann, false}, {&carl, false}}) {
        const auto* u = *caller;
        linked_to_deleted();
        const auto page = as(*u).get("/rt_ann/refs/threads/2").body;
        EXPECT_TRUE(holds(page, "aria-label=\"Reply r1 attachments\"")) << u->username.value;
        EXPECT_EQ(detach_control(page, "Reply r1"), detaches) << "thread page, deleted reply's attachments, " << u->username.value;
        const auto upload = linked_to_deleted();
        apitest::call(*srv, "DELETE", thread2 + "/1/attachments/" + upload, token_of(u));
        EXPECT_EQ(links(upload) == 0, detaches) << "REST detach from the deleted reply, " << u->username.value;
    }
}

// Only staff name a repository's slug or its quota; the operation judges that with the rights, before any
// value is read, so an agent that may not send the member hears so whatever the value, and one that may hears
// what is wrong with it. Nothing is stored by any of these.
TEST_F(RightsFaces, StaffOnlyRepoArgumentsAreJudgedBeforeTheirValues) {
    struct Row {
        const models::User* const* caller;
        std::string args, answer;
    };
    const std::vector<Row> rows = {
        {&ann, R"("slug":"Not A Slug!")", "Repo slug cannot be updated."},
        {&ann, R"("slug":"refs","visibility":"secret")", "Repo slug cannot be updated."},
        {&ann, R"("max_disk_bytes":null)", "Repo max_disk_bytes cannot be updated."},
        {&ann, R"("max_disk_bytes":"lots")", "Repo max_disk_bytes cannot be updated."},
        {&ann, R"("visibility":"secret")", "Visibility must be public or private."},
        {&carl, R"("slug":"Not A Slug!")", "You do not have permission to update this repo."},
        {&sam, R"("slug":"Not A Slug!")", "Invalid slug 'Not A Slug!'."},
        {&sam, R"("max_disk_bytes":"lots")", "invalid byte size 'lots'"},
    };
    for (const auto& row : rows) {
        const auto* u = *row.caller;
        auto a = mcpmore::call_tool(*srv, "update_repo", R"({"repo":"rt_ann/refs",)" + row.args + "}", token_of(u));
        EXPECT_TRUE(a.error && a.text.starts_with(row.answer)) << u->username.value << " " << row.args << ": " << a.text;
    }
    EXPECT_EQ(apitest::sql(*srv, "select slug || ' ' || visibility from repo where slug = 'refs'"), "refs public");
}

// The refs of a pull are its author's and staff's to change, and only where the pull may be changed at all:
// the repository's owner may change its title but not its refs; a reader neither.
TEST_F(RightsFaces, WhoMayChangeAPullsRefs) {
    const std::string pull = "/rt_ann/refs/pulls/1";
    auto rest = [&](const models::User* u) {
        auto r = apitest::call(*srv, "PUT", "/api/v1/users/rt_ann/repos/refs/pulls/1", token_of(u), R"({"target_ref":"main"})");
        if (r.status == 200) return std::string("allowed");
        if (holds(r.body, "repo_pull_ref_write_access")) return std::string("refs refused");
        return r.status == 403 || r.status == 404 ? std::string("no right") : "other: " + apitest::outcome(r);
    };
    auto mcp_update = [&](const models::User* u) {
        boost::json::object args{{"repo", "rt_ann/refs"}, {"pull_number", 1}, {"target_ref", "main"}};
        auto a = mcpmore::call_tool(*srv, "update_pull", boost::json::serialize(args), token_of(u));
        if (!a.error) return std::string("allowed");
        return holds(a.text, "Write access to pull ref required.") ? std::string("refs refused") : std::string("no right");
    };
    auto mcp_shown = [&](const models::User* u) {
        auto v = mcp_json(u, "get_pull_context", {{"repo", "rt_ann/refs"}, {"pull_number", 1}});
        if (v.is_null()) return std::string("unreadable");
        const auto& p = v.at("permissions").as_object();
        if (p.at("can_update_refs").as_bool()) return std::string("allowed");
        return p.at("can_update_content").as_bool() ? std::string("refs refused") : std::string("no right");
    };
    auto web_shown = [&](const models::User* u) {
        auto r = as(*u).get(pull + "/edit");
        if (holds(r.body, "name=\"target_ref\"")) return std::string("allowed");
        if (holds(r.body, "Only the pull's author can change its branches.")) return std::string("refs refused");
        return std::string("no right");
    };
    auto web_update = [&](const models::User* u) {
        auto b = as(*u);
        const std::string token = b.csrf_token("/");
        auto r = b.post_form(pull + "/update", {{"csrf_token", token},
                                                {"title", "Pull of topic"},
                                                {"body", ""},
                                                {"status", "open"},
                                                {"source_ref", "topic"},
                                                {"target_ref", "main"}});
        if (r.status == 303) return std::string("allowed");
        return holds(r.body, "Only the pull creator can change refs.") ? std::string("refs refused") : std::string("no right");
    };
    struct Row {
        const models::User* const* caller;
        std::string expected;
    };
    for (const auto& row : std::vector<Row>{{&bob, "allowed"}, {&sam, "allowed"}, {&ann, "refs refused"}, {&carl, "no right"}}) {
        const auto* u = *row.caller;
        EXPECT_EQ(mcp_shown(u), row.expected) << "MCP context " << u->username.value;
        EXPECT_EQ(web_shown(u), row.expected) << "edit page " << u->username.value;
        EXPECT_EQ(rest(u), row.expected) << "REST " << u->username.value;
        EXPECT_EQ(mcp_update(u), row.expected) << "MCP update " << u->username.value;
        EXPECT_EQ(web_update(u), row.expected) << "page update " << u->username.value;
    }
}

// The owner a branch rule asks for before a merge is the repository's creator or an owner of its team, and
// being staff counts for nothing: every face judges the pull so and refuses the staff user's merge in the
// rule's words, while the creator (only a member of the team) and the team's owner merge on every face.
TEST_F(RightsFaces, TheOwnerABranchRuleAsksForIsTheCreatorOrATeamOwnerOnEveryFace) {
    auto repo = world->repo(*bob, "owned", {.team = team->id, .on_disk = true});
    for (int n = 1; n <= 3; ++n) {
        const std::string branch = "owned-" + std::to_string(n);
        world->commit(repo, branch, branch + ".txt", "change\n", "main");
        world->pull(repo, *carl, {.source_ref = branch});
    }
    world->exec(
        "insert into branch_protection (repo_id, branch_pattern, require_fastforward, require_owner_merge) select id, 'main', "
        "false, true from repo where slug = 'owned'");
    const std::string rest_path = "/api/v1/teams/rt-team/repos/owned/pulls/";
    const std::string page_path = "/teams/rt-team/owned/pulls/";
    const std::string refused = "Only the repo owner can merge this pull.";
    const std::string satisfied = "You satisfy the repo owner requirement.";
    auto status_of = [&](int n) {
        return apitest::sql(*srv,
                            "select p.status from repo_pull p join repo r on r.id = p.target_repo_id where r.slug = 'owned' and "
                            "p.number = " +
                                std::to_string(n));
    };
    auto args = [](int n) { return boost::json::serialize(boost::json::object{{"repo", "teams/rt-team/owned"}, {"pull_number", n}}); };

    struct Row {
        const models::User* const* caller;
        bool owner;
    };
    for (const auto& row : std::vector<Row>{{&bob, true}, {&ann, true}, {&sam, false}}) {
        const auto* u = *row.caller;
        const std::string who = u->username.value;
        const std::string detail = row.owner ? satisfied : refused;
        auto rest = json_of(apitest::call(*srv, "GET", rest_path + "1/protection", token_of(u)));
        EXPECT_EQ(rest.at("rules").at(0).at("checks").at(3).at("detail").as_string(), detail) << "REST protection, " << who;
        auto mcp = mcp_json(u, "get_pull_protection", boost::json::parse(args(1)).as_object());
        EXPECT_EQ(mcp.at("rules").at(0).at("checks").at(3).at("detail").as_string(), detail) << "MCP protection, " << who;
        const auto page = as(*u).get(page_path + "1?tab=protection");
        EXPECT_TRUE(holds(page.body, detail)) << "pull page, " << who;
    }

    // The staff user's merge is refused on every face, in the rule's words where the face shows them.
    EXPECT_EQ(apitest::outcome(apitest::call(*srv, "POST", rest_path + "1/merge", token_of(sam), "{}")),
              "409 repo_pull_merge_branch_protection: " + refused);
    auto mcp_refusal = mcpmore::call_tool(*srv, "merge_pull", args(1), token_of(sam));
    EXPECT_TRUE(mcp_refusal.error);
    EXPECT_EQ(mcp_refusal.text, refused);
    {
        auto b = as(*sam);
        auto r = b.post_form(page_path + "1/merge", {{"csrf_token", b.csrf_token("/")}});
        EXPECT_EQ(r.status, 303) << r.body.substr(0, 300);
        EXPECT_TRUE(holds(b.get(page_path + "1").body, refused)) << "the pull page tells the staff user why";
    }
    EXPECT_EQ(status_of(1), "open");

    // The creator merges over REST and on the page, the team's owner over MCP.
    auto merged = apitest::call(*srv, "POST", rest_path + "1/merge", token_of(bob), "{}");
    EXPECT_EQ(merged.status, 200) << merged.body;
    auto by_owner = mcpmore::call_tool(*srv, "merge_pull", args(2), token_of(ann));
    EXPECT_FALSE(by_owner.error) << by_owner.text;
    {
        auto b = as(*bob);
        b.post_form(page_path + "3/merge", {{"csrf_token", b.csrf_token("/")}});
    }
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(status_of(n), "merged") << "pull " << n;
}

// Who may set Approved on the page is the protection's own counting rule: the page offers it exactly to
// those whose approval the evaluation counts (over REST and MCP alike), with the page's reason otherwise.
TEST_F(RightsFaces, WhoMaySetApprovedIsWhoseApprovalTheProtectionCounts) {
    auto repo = world->repo(*ann, "approve", {.on_disk = true});
    world->commit(repo, "topic", "topic.txt", "a change\n", "main");
    auto pull = world->pull(repo, *bob, {.source_ref = "topic"});
    world->exec(
        "insert into branch_protection (repo_id, branch_pattern, require_fastforward, require_num_approvals) select id, 'main', "
        "false, 1 from repo where slug = 'approve'");
    const std::string rest_path = "/api/v1/users/rt_ann/repos/approve/pulls/1/protection";
    const boost::json::object args{{"repo", "rt_ann/approve"}, {"pull_number", 1}};
    auto counted = [&](const models::User* u) {
        world->review(pull, *u, models::RepoPullReviewStatus::Approved);
        auto rest = json_of(apitest::call(*srv, "GET", rest_path, token_of(ann)));
        const std::string by_rest(rest.at("rules").at(0).at("checks").at(0).at("detail").as_string());
        const std::string by_mcp(mcp_json(ann, "get_pull_protection", args).at("rules").at(0).at("checks").at(0).at("detail").as_string());
        EXPECT_EQ(by_mcp, by_rest) << u->username.value;
        world->exec("delete from repo_pull_review where created_by_id = " + std::to_string(u->id.value) +
                    " and repo_pull_id = " + std::to_string(pull.id.value));
        return by_rest == "1/1 approvals recorded.";
    };
    auto offered = [&](const models::User* u) {
        const auto tab = as(*u).get("/rt_ann/approve/pulls/1?tab=reviews").body;
        auto form = as(*u).get("/rt_ann/approve/pulls/1/reviews/new", {{"hx-request", "true"}});
        EXPECT_EQ(form.status, 200) << form.body.substr(0, 300);
        const bool on_tab = holds(tab, "You may approve this pull.");
        EXPECT_EQ(holds(form.body, "data-approved-reason"), !on_tab) << "the form and the tab agree, " << u->username.value;
        return on_tab;
    };
    struct Row {
        const models::User* const* caller;
        bool listed_mode;  // the rule lists carl as its one trusted approver
        bool approves;
        std::string reason;  // on the tab when not
    };
    const std::vector<Row> rows = {
        {&ann, false, true, ""},
        {&sam, false, true, ""},
        {&bob, false, false, "Pull authors cannot set Approved unless they are listed as trusted approvers."},
        {&carl, false, false, "Approved requires write access to this repo."},
        {&carl, true, true, ""},
        {&ann, true, false, "Only trusted approvers can set Approved for this branch."},
        {&sam, true, false, "Only trusted approvers can set Approved for this branch."},
    };
    bool listing = false;
    for (const auto& row : rows) {
        if (row.listed_mode && !listing) {
            world->exec("insert into branch_protection_approver (branch_protection_id, user_id) select b.id, " +
                        std::to_string(carl->id.value) +
                        " from branch_protection b join repo r on r.id = b.repo_id where r.slug = 'approve'");
            listing = true;
        }
        const auto* u = *row.caller;
        const std::string where = u->username.value + (row.listed_mode ? ", carl listed" : ", nobody listed");
        EXPECT_EQ(offered(u), row.approves) << "page, " << where;
        EXPECT_EQ(counted(u), row.approves) << "evaluation, " << where;
        if (!row.approves) { EXPECT_TRUE(holds(as(*u).get("/rt_ann/approve/pulls/1?tab=reviews").body, row.reason)) << where; }
    }
}

// A repository's locks are its maintainers' on every face: whoever else asks is told maintainer access is
// required, whether they may read the repository (a public one) or not even that (a private one).
TEST_F(RightsFaces, WhoHoldsARepositorysLocks) {
    auto rest = [&](const models::User* u, const std::string& repo) {
        auto r = apitest::call(*srv, "POST", "/api/v1/users/" + repo + "/locks/rest-" + u->username.value + "/tickets", token_of(u),
                               R"({"request_uuid":")" + base::uuid::new_v4()->to_string() + R"("})");
        return r.status == 201 ? std::string("held") : apitest::outcome(r);
    };
    auto mcp = [&](const models::User* u, const std::string& repo) {
        auto a = mcpmore::call_tool(
            *srv, "acquire_lock",
            boost::json::serialize(boost::json::object{
                {"repo", repo}, {"lock_name", "mcp-" + u->username.value}, {"request_uuid", base::uuid::new_v4()->to_string()}}),
            token_of(u));
        return a.error ? a.text : std::string("held");
    };
    const std::string refused_rest = "403 repo_maintainer_access: Maintainer access required.";
    const std::string refused_mcp = "Maintainer access required.";
    struct Row {
        const models::User* const* caller;
        std::string rest_repo, mcp_repo;
        bool holds_locks;
    };
    const std::vector<Row> rows = {
        {&bob, "rt_bob/repos/secret", "rt_bob/secret", true},  {&sam, "rt_bob/repos/secret", "rt_bob/secret", true},
        {&ann, "rt_bob/repos/secret", "rt_bob/secret", false}, {&carl, "rt_bob/repos/secret", "rt_bob/secret", false},
        {&bob, "rt_ann/repos/refs", "rt_ann/refs", false},     {&ann, "rt_ann/repos/refs", "rt_ann/refs", true},
    };
    for (const auto& row : rows) {
        const auto* u = *row.caller;
        const std::string where = u->username.value + " in " + row.mcp_repo;
        EXPECT_EQ(rest(u, row.rest_repo), row.holds_locks ? "held" : refused_rest) << "REST " << where;
        EXPECT_EQ(mcp(u, row.mcp_repo), row.holds_locks ? "held" : refused_mcp) << "MCP " << where;
    }
}

// A user's e-mail address reaches the user themself and staff, nobody else, wherever an answer shows them.
TEST_F(RightsFaces, WhoSeesAUsersEmailAddress) {
    const std::string email = "rt_bob@example.com";
    auto web_user_page = [&](const models::User* u) { return holds((u ? as(*u) : webtest::Browser(*srv)).get("/rt_bob").body, email); };
    auto rest_reviews = [&](const models::User* u) {
        auto r = apitest::call(*srv, "GET", "/api/v1/users/rt_ann/repos/refs/pulls/1/reviews", token_of(u));
        EXPECT_EQ(r.status, 200) << r.body;
        return holds(r.body, email);
    };
    auto mcp_reviews = [&](const models::User* u) {
        auto v = mcp_json(u, "get_pull_context", {{"repo", "rt_ann/refs"}, {"pull_number", 1}});
        return holds(boost::json::serialize(v), email);
    };
    struct Row {
        const models::User* const* caller;
        bool sees;
    };
    for (const auto& row : std::vector<Row>{{&bob, true}, {&sam, true}, {&ann, false}, {&carl, false}}) {
        const auto* u = *row.caller;
        EXPECT_EQ(web_user_page(u), row.sees) << "user page " << u->username.value;
        EXPECT_EQ(rest_reviews(u), row.sees) << "REST reviews " << u->username.value;
        EXPECT_EQ(mcp_reviews(u), row.sees) << "MCP pull context " << u->username.value;
    }
    EXPECT_FALSE(web_user_page(nullptr)) << "user page signed out";
    // Looking members up by their address is for those who see everyone's: staff, not the user themself.
    auto found_by_email = [&](const models::User* u) {
        auto r = as(*u).get("/profile/teams/" + team->uuid.value.to_string() + "/members?search=" + email);
        EXPECT_EQ(r.status, 200) << u->username.value << ": " << r.body.substr(0, 300);
        return holds(r.body, "data-member=\"rt_bob\"");
    };
    for (const auto& row : std::vector<Row>{{&bob, false}, {&sam, true}, {&ann, false}}) {
        EXPECT_EQ(found_by_email(*row.caller), row.sees) << "members search " << (*row.caller)->username.value;
    }
}

// What is a user's own (their account's record, their repositories' list, their tokens, their private
// repositories on their page) is theirs and staff's.
TEST_F(RightsFaces, StaffOrTheUserThemself) {
    auto rest = [&](const models::User* u, const std::string& target) {
        auto r = apitest::call(*srv, "GET", target, token_of(u));
        if (r.status == 200) return std::string("allowed");
        return holds(r.body, "staff_or_self") ? std::string("refused") : "other: " + apitest::outcome(r);
    };
    auto web = [&](const models::User* u) {
        auto r = as(*u).get("/rt_bob");
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
        return holds(r.body, "data-repo=\"secret\"") ? std::string("allowed") : std::string("refused");
    };
    struct Row {
        const models::User* const* caller;
        std::string expected;
    };
    for (const auto& row : std::vector<Row>{{&bob, "allowed"}, {&sam, "allowed"}, {&ann, "refused"}, {&carl, "refused"}}) {
        const auto* u = *row.caller;
        EXPECT_EQ(rest(u, "/api/v1/users/rt_bob"), row.expected) << "REST user " << u->username.value;
        EXPECT_EQ(rest(u, "/api/v1/users/rt_bob/repos"), row.expected) << "REST repos " << u->username.value;
        EXPECT_EQ(rest(u, "/api/v1/api-tokens?username=rt_bob"), row.expected) << "REST tokens " << u->username.value;
        EXPECT_EQ(web(u), row.expected) << "user page " << u->username.value;
    }
}

// A team's timers are its owners'; the pages, which name the team by its row, admit staff too, while REST and
// MCP, which name it by its slug, give staff no exception.
TEST_F(RightsFaces, WhoManagesATeamsTimers) {
    auto rest = [&](const models::User* u) {
        auto r = apitest::call(*srv, "GET", "/api/v1/teams/rt-team/timers", token_of(u));
        return r.status == 200 ? std::string("allowed") : r.status == 403 ? std::string("refused") : "other: " + apitest::outcome(r);
    };
    auto mcp = [&](const models::User* u) {
        auto a = mcpmore::call_tool(*srv, "list_timers", R"({"team":"rt-team"})", token_of(u));
        if (!a.error) return std::string("allowed");
        return holds(a.text, "Only a team owner can manage team timers.") ? std::string("refused") : "other: " + a.text;
    };
    auto web = [&](const models::User* u) {
        auto r = as(*u).get("/profile/teams/" + team->uuid.value.to_string() + "/timers");
        return r.status == 200 ? std::string("allowed") : r.status == 403 ? std::string("refused") : "other: " + std::to_string(r.status);
    };
    struct Row {
        const models::User* const* caller;
        std::string by_slug, by_row;
    };
    for (const auto& row : std::vector<Row>{
             {&ann, "allowed", "allowed"}, {&bob, "refused", "refused"}, {&sam, "refused", "allowed"}, {&carl, "refused", "refused"}}) {
        const auto* u = *row.caller;
        EXPECT_EQ(rest(u), row.by_slug) << "REST " << u->username.value;
        EXPECT_EQ(mcp(u), row.by_slug) << "MCP " << u->username.value;
        EXPECT_EQ(web(u), row.by_row) << "timers page " << u->username.value;
    }
}

// The settings pages of a person's own area offer their form exactly to those the operation lets change the
// settings (the repository's managers, none while it is archived) and take the status form from the same
// rule, which lets an archived repository's managers through: the page's form, its save and its status
// action agree on every row.
TEST_F(RightsFaces, TheSettingsPagesAskTheOperationsRule) {
    auto mine = world->repo(*ann, "rt-set", {.on_disk = true});
    auto shut = world->repo(*ann, "rt-set-shut", {.on_disk = true});
    world->exec("update repo set status = 'archived' where slug = 'rt-set-shut'");
    auto ours = world->repo(*ann, "rt-tset", {.team = team->id, .on_disk = true});
    const std::string team_base = "/profile/teams/" + team->uuid.value.to_string() + "/repos/";
    struct Place {
        std::string slug, page, status;  // the status it has, sent back by the status form
    };
    const std::vector<Place> places = {{"rt-set", "/profile/repos/" + mine.uuid.to_string(), "active"},
                                       {"rt-set-shut", "/profile/repos/" + shut.uuid.to_string(), "archived"},
                                       {"rt-tset", team_base + ours.uuid.to_string(), "active"}};
    struct Row {
        const models::User* const* caller;
        std::vector<std::string> outcomes;  // per place: "form", "save" and "status" allowed, or "-"
    };
    const std::vector<Row> rows = {
        {&ann, {"form save status", "- - status", "form save status"}},
        {&sam, {"form save status", "- - status", "form save status"}},
        {&bob, {"- - -", "- - -", "- - -"}},
        {&carl, {"- - -", "- - -", "- - -"}},
    };
    for (const auto& row : rows) {
        const auto* u = *row.caller;
        for (std::size_t i = 0; i < places.size(); ++i) {
            const auto& p = places[i];
            SCOPED_TRACE(p.page + " as " + u->username.value);
            auto b = as(*u);
            auto page = b.get(p.page);
            const bool form = page.status == 200 && holds(page.body, "Save settings");
            const std::string token = b.csrf_token("/");
            auto save = b.post_form(p.page, {{"csrf_token", token},
                                             {"name", p.slug},
                                             {"description", ""},
                                             {"about", ""},
                                             {"slug", p.slug},
                                             {"visibility", "public"},
                                             {"default_branch", "main"}});
            auto status = b.post_form(p.page + "/status", {{"csrf_token", token}, {"status", p.status}});
            const std::string got =
                std::string(form ? "form" : "-") + (save.status == 303 ? " save" : " -") + (status.status == 303 ? " status" : " -");
            EXPECT_EQ(got, row.outcomes[i]) << "save " << save.status << " " << webtest::error_detail(save.body);
            for (const auto* r : {&save, &status}) {
                if (r->status != 303) { EXPECT_EQ(r->status, 403) << webtest::error_detail(r->body); }
            }
        }
    }
}

// Staff change a repository's settings only while it is neither archived nor deleted, judged by the operation
// on the row it locks: the page's own earlier reading does not decide, so every form the page can send gets
// the operation's refusal, and nothing is stored.
TEST_F(RightsFaces, StaffSettingsOfAnArchivedOrDeletedRepositoryAreRefusedOnTheLockedRow) {
    struct Row {
        std::string slug, refusal;
    };
    for (const auto& row : std::vector<Row>{{"frozen", "repo_archived"}, {"gone", "repo_deleted"}}) {
        const std::string uuid = apitest::sql(*srv, "select uuid::text from repo where slug = '" + row.slug + "'");
        auto b = as(*sam);
        const std::string token = b.csrf_token("/");
        auto r = b.post_form("/staff/repos/" + uuid, {{"csrf_token", token},
                                                      {"name", "Renamed"},
                                                      {"description", ""},
                                                      {"about", ""},
                                                      {"slug", row.slug},
                                                      {"visibility", "public"},
                                                      {"default_branch", "main"},
                                                      {"max_disk_bytes", "1073741824"}});
        EXPECT_EQ(r.status, 403) << row.slug << ": " << webtest::error_detail(r.body);
        EXPECT_TRUE(holds(webtest::error_detail(r.body), row.refusal)) << row.slug << ": " << webtest::error_detail(r.body);
        EXPECT_EQ(apitest::sql(*srv, "select name from repo where slug = '" + row.slug + "'"), row.slug) << row.slug;
    }
}

}  // namespace
