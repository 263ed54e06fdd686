// Teams and members over HTTP: the life of a team, who may do what on a team (owner, member, outsider,
// staff), slug rules on create and update, member add, role change and removal with their events, the
// member view as each caller sees it, the team list with its paging, and the activity list's order.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "../shared/refused_tokens.hpp"
#include "vtest/world.hpp"

namespace {

using apitest::call;
using apitest::error_of;
using apitest::json;
using apitest::outcome;
using apitest::str;

// Drives the team endpoints of a running server and checks both the HTTP answers and the rows and
// events left in the database. The fixture starts a server, opens a world on that server's
// database to seed users and tokens and to run SQL, and drops both after the case. The helpers and
// cases reach these through static members, with tokens looked up by username. Most cases are
// tables of requests sent in order, where a later row or check may build on what an earlier one
// stored.
class ApiTeam : public ::testing::Test {
protected:
    // A server and database of each case's own: the cases read back lists and settings of the whole server,
    // which rows or changes of another case would alter when the binary runs whole.
    void SetUp() override {
        // The server has to come first, because the world connects to the database URL that the
        // server hands out.
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "apiteam"});
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
        for (const char* name : {"ann", "bob", "carl", "dora"}) tokens[name] = world->token(world->user(name));
        // Both are staff but are used differently: sam mostly acts from outside the teams, while
        // mia joins one as a plain member, which lets a case look at a staff account as a member.
        tokens["sam"] = world->token(world->user("sam", {.staff = true}));
        tokens["mia"] = world->token(world->user("mia", {.staff = true}));
        // Idle gets no token because the account never makes a call here; it only appears as
        // someone to add, list or leave out.
        world->user("idle", {.active = false});
    }
    void TearDown() override {
        // The world goes before the server whose database it was opened on. Setting both pointers
        // to null keeps a later use from reaching freed objects, and deleting a null pointer does
        // nothing if the setup stopped early.
        delete world;
        world = nullptr;
        delete srv;
        srv = nullptr;
    }
    // A fresh team whose owner is `owner` and whose plain member is `member`, made over the API.
    static void team_of(const std::string& slug, const std::string& owner, const std::string& member = "") {
        // The owner is simply whoever creates the team, so no separate add is needed for that
        // role. A failed ASSERT leaves only this helper; the calling case runs on with the failure
        // recorded.
        auto r = call(*srv, "POST", "/api/v1/teams", tokens[owner], R"({"name":"Team )" + slug + R"(","slug":")" + slug + R"("})");
        ASSERT_EQ(r.status, 201) << r.body;
        if (!member.empty()) add(slug, owner, member, "member");
    }
    // Returns the whole response so that a caller can check the status or read the new membership.
    // The values are pasted into the JSON unescaped, so they must not hold quotes or backslashes.
    static vtest::HttpResponse add(const std::string& slug, const std::string& as, const std::string& who, const std::string& role) {
        return call(*srv, "POST", "/api/v1/teams/" + slug + "/members", tokens[as],
                    R"({"username":")" + who + R"(","role":")" + role + R"("})");
    }
    // The condition is pasted into the SQL as it stands, so it has to be a complete boolean
    // expression with its own quoting. The count covers the case's whole database, which is why
    // conditions name a team or user.
    static std::int64_t events(const std::string& where) { return world->count("select count(*)::bigint as n from event where " + where); }
    // These are static so that the static helpers and the lambdas without captures can use them;
    // googletest builds a new fixture object for each case, and SetUp fills them again.
    static vtest::ServerProcess* srv;
    static vtest::World* world;
    // Maps a username to its token. Reading with operator[] adds an empty token for an unknown
    // name, so a misspelt name shows up as a refused call and not as a missing key.
    static std::map<std::string, std::string> tokens;
};

vtest::ServerProcess* ApiTeam::srv = nullptr;
vtest::World* ApiTeam::world = nullptr;
std::map<std::string, std::string> ApiTeam::tokens;

TEST_F(ApiTeam, LifeOfATeam) {
    // The spaces around the name and the capital in the slug are deliberate: both must come back
    // exactly as sent, neither trimmed nor lowered.
    auto created = call(*srv, "POST", "/api/v1/teams", tokens["ann"], R"({"name":" Blue Crew ","slug":"Blue"})");
    ASSERT_EQ(created.status, 201) << created.body;
    auto team = json(created);
    // The keys are gathered in the order they were parsed, so the comparison fixes the order of
    // the fields as well as the set of them.
    std::vector<std::string> keys;
    for (const auto& kv : team.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "name", "slug", "is_active", "created_at", "member_count", "owner_count",
                                              "active_member_count", "repo_count", "active_repo_count"}));
    EXPECT_EQ(str(team, "name"), " Blue Crew ");
    EXPECT_EQ(str(team, "slug"), "Blue");
    EXPECT_EQ(str(team, "member_count"), "0") << "the insert counted before the owner joined";
    EXPECT_EQ(events("kind = 'team-created' and summary->>'team_slug' = 'Blue' and summary->>'actor_username' = 'ann'"), 1);

    auto read = json(call(*srv, "GET", "/api/v1/teams/Blue", tokens["ann"]));
    // Three counts joined as text: one member, one owner, one active member give \"111\". A fresh
    // read now includes ann, whom the answer to the create did not count yet.
    EXPECT_EQ(str(read, "member_count") + str(read, "owner_count") + str(read, "active_member_count"), "111");
    // Looking a team up by slug minds letter case, though the check for a slug already in use does
    // not.
    EXPECT_EQ(outcome(call(*srv, "GET", "/api/v1/teams/blue", tokens["ann"])), "404 not_found: team with slug 'blue' not found.");

    // The owner renames and deactivates; the slug is staff's alone, even when it is unchanged.
    auto renamed = call(*srv, "PUT", "/api/v1/teams/Blue", tokens["ann"], R"({"name":"Blue","is_active":false,"slug":null})");
    // A null slug counts as not given. If it counted as a change, ann, who is not staff, would be
    // refused here as she is a few lines below.
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(str(json(renamed), "is_active"), "false");
    EXPECT_EQ(str(json(renamed), "member_count"), "1") << "an update answers the counts as they are";
    EXPECT_EQ(outcome(call(*srv, "PUT", "/api/v1/teams/Blue", tokens["ann"], R"({"slug":"Blue"})")),
              "403 staff_only_fields: Team slug cannot be updated.");
    EXPECT_EQ(str(json(call(*srv, "GET", "/api/v1/teams/Blue", tokens["ann"])), "name"), "Blue") << "an inactive team is still served";

    // Sam does not belong to the team; being staff is enough to change both the slug and the
    // active flag.
    auto moved = call(*srv, "PUT", "/api/v1/teams/Blue", tokens["sam"], R"({"slug":"navy","is_active":true})");
    ASSERT_EQ(moved.status, 200) << moved.body;
    // The former slug stops working at once, with no redirect to the new one.
    EXPECT_EQ(outcome(call(*srv, "GET", "/api/v1/teams/Blue", tokens["ann"])), "404 not_found: team with slug 'Blue' not found.");
    EXPECT_EQ(str(json(call(*srv, "GET", "/api/v1/teams/navy", tokens["ann"])), "is_active"), "true");
    // The event carries the slug the team has after the change, not the one in the request path.
    EXPECT_EQ(events("kind = 'team-updated' and summary->>'team_slug' = 'navy' and summary->>'actor_username' = 'sam'"), 1);
    // The check for a slug in use ignores letter case, so it has to leave out the team being
    // changed; otherwise navy would collide with itself when it becomes NAVY.
    auto same = call(*srv, "PUT", "/api/v1/teams/navy", tokens["sam"], R"({"slug":"NAVY"})");
    EXPECT_EQ(same.status, 200) << "its own slug in other letter case";
    EXPECT_EQ(str(json(same), "slug"), "NAVY");
    EXPECT_EQ(call(*srv, "PUT", "/api/v1/teams/NAVY", tokens["ann"], "{}").status, 200);
    // The two events are the change from navy to NAVY and the empty update after it. The earlier
    // move from Blue was recorded as 'navy', which this case-sensitive comparison leaves out.
    EXPECT_EQ(events("kind = 'team-updated' and summary->>'team_slug' = 'NAVY'"), 2) << "an empty change is still recorded";
}

TEST_F(ApiTeam, SlugRulesOnCreateAndUpdate) {
    // Gives the tables below a slug already in use: TAKEN collides with it on create, and it is
    // the team the updates try to rename.
    team_of("taken", "ann");
    struct Case {
        std::string body, expected;
    };
    // Reserved and used slugs are matched without regard to letter case, while the message repeats
    // the slug as it was sent. The row of 41 letters is one past the limit of 40, and \"x\" is one
    // short of the minimum of 2. The first row does store fresh-1_x, which the update table relies
    // on.
    const Case cases[] = {
        {R"({"name":"n","slug":"fresh-1_x"})", "201"},
        {R"({"name":"","slug":"ok"})", "201"},
        {R"({"name":"n","slug":"ADMIN"})", "409 constraint_violation: team slug 'ADMIN' is reserved"},
        {R"({"name":"n","slug":"tools.GIT"})", "400 slug: Team slugs must be 2-40 characters of letters, numbers, '_' or '-'."},
        {R"({"name":"n","slug":"TAKEN"})", "409 constraint_violation: team with slug 'TAKEN' already exists"},
        {R"({"name":"n","slug":""})", "400 slug: Team slugs must be 2-40 characters of letters, numbers, '_' or '-'."},
        {R"({"name":"n","slug":"x"})", "400 slug: Team slugs must be 2-40 characters of letters, numbers, '_' or '-'."},
        {R"({"name":"n","slug":"a/b"})", "400 slug: Team slugs must be 2-40 characters of letters, numbers, '_' or '-'."},
        {R"({"name":"n","slug":"has space"})", "400 slug: Team slugs must be 2-40 characters of letters, numbers, '_' or '-'."},
        {R"({"name":"n","slug":")" + std::string(41, 'a') + R"("})",
         "400 slug: Team slugs must be 2-40 characters of letters, numbers, '_' or '-'."},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(call(*srv, "POST", "/api/v1/teams", tokens["bob"], c.body)), c.expected) << c.body;
    // Looks in the table itself, in lower case, so that a refused slug stored in any spelling
    // would be found.
    EXPECT_EQ(world->count("select count(*)::bigint as n from team where lower(slug) in ('admin', 'tools.git', '', 'x', 'a/b')"), 0);

    // The same rules hold for a rename. Fresh-1_X collides with the fresh-1_x made by the first
    // row of the create table, so the two tables must stay in this order.
    const Case updates[] = {
        {R"({"slug":"staff"})", "409 constraint_violation: team slug 'staff' is reserved"},
        {R"({"slug":"Fresh-1_X"})", "409 constraint_violation: team with slug 'Fresh-1_X' already exists"},
        {R"({"slug":"../up"})", "400 slug: Team slugs must be 2-40 characters of letters, numbers, '_' or '-'."},
    };
    // Sent as staff, since an owner would be stopped by the staff-only rule before the slug itself
    // was judged. Each row can use the same path because a refused rename leaves the team at
    // 'taken'.
    for (const auto& c : updates) EXPECT_EQ(outcome(call(*srv, "PUT", "/api/v1/teams/taken", tokens["sam"], c.body)), c.expected) << c.body;
    EXPECT_EQ(call(*srv, "GET", "/api/v1/teams/taken", tokens["ann"]).status, 200) << "refused updates change nothing";
}

TEST_F(ApiTeam, BodyAndTokenRefusalsComeFirst) {
    // Tokens the store refuses: one revoked, one of a user made inactive since.
    tokens["revoked"] = world->token(world->user("revoked"));
    // The token is issued while the account is still active; the updates below then spoil it
    // without changing its text.
    tokens["quit"] = world->token(world->user("quit"));
    // One change hits the token and the other the account, so the two refusals can be told apart:
    // \"API token is inactive.\" against \"User account is inactive.\"
    world->exec("update api_token set status = 'revoked' where user_id = (select id from user_ where username = 'revoked')");
    world->exec("update user_ set is_active = false where username = 'quit'");
    // The token field is a username to look up in the map, not the token itself, and an empty one
    // sends an empty token. The needle is only the telling part of the body, not the full message.
    struct Case {
        std::string method, target, token, body;
        int status;
        std::string needle;
    };
    // Rows combine several faults to show which is judged first. Text that is not JSON with no
    // token gives 401, so the token precedes the body; a bad body for the team 'nowhere' gives 422
    // and a doubled query field gives 400, so the input precedes the team lookup, which would
    // answer 404.
    const Case cases[] = {
        {"POST", "/api/v1/teams", "", "not json", 401, "Invalid API token."},
        {"POST", "/api/v1/teams", "ann", "{}", 422, "missing field `name`"},
        {"POST", "/api/v1/teams", "ann", R"({"name":"n"})", 422, "missing field `slug`"},
        {"POST", "/api/v1/teams", "ann", R"({"name":"n","slug":null})", 422, "slug"},
        {"POST", "/api/v1/teams", "ann", R"("team")", 422, "struct TeamCreateForm"},
        {"POST", "/api/v1/teams", "ann", R"({"name":"n","name":"m","slug":"dup"})", 422, "duplicate field `name`"},
        {"PUT", "/api/v1/teams/nowhere", "ann", R"({"is_active":"no"})", 422, "is_active"},
        {"POST", "/api/v1/teams/nowhere/members", "carl", R"({"username":"bob","role":"Owner"})", 422, "role"},
        {"POST", "/api/v1/teams/nowhere/members", "carl", R"({"role":"member"})", 422, "missing field `username`"},
        {"PUT", "/api/v1/teams/nowhere/members/bob", "carl", R"({"role":"admin"})", 422, "role"},
        {"GET", "/api/v1/teams?all=TRUE", "sam", "", 400, "provided string was not `true` or `false`"},
        {"GET", "/api/v1/teams?all=true&all=true", "sam", "", 400, "duplicate field `all`"},
        {"GET", "/api/v1/teams/nowhere/activity?sort=a&sort=b", "carl", "", 400, "duplicate field `sort`"},
        {"GET", "/api/v1/teams/nowhere/activity?sort=a&sort=b", "", "", 401, "Invalid API token."},
        {"GET", "/api/v1/teams/nowhere/activity?sort=a&sort=b", "revoked", "", 403, "API token is inactive."},
        {"GET", "/api/v1/teams/nowhere/activity?per_page=x", "quit", "", 403, "User account is inactive."},
        // The other reads judge the token ahead of their input and ahead of the team's own lookup.
        {"GET", "/api/v1/teams?all=TRUE", "revoked", "", 403, "API token is inactive."},
        {"GET", "/api/v1/teams?all=true", "quit", "", 403, "User account is inactive."},
        {"GET", "/api/v1/teams?per_page=x", "quit", "", 403, "User account is inactive."},
        {"GET", "/api/v1/teams/nowhere/members?per_page=x", "revoked", "", 403, "API token is inactive."},
        {"GET", "/api/v1/teams/nowhere/members", "quit", "", 403, "User account is inactive."},
        {"GET", "/api/v1/teams/nowhere/members/bob", "revoked", "", 403, "API token is inactive."},
        {"GET", "/api/v1/teams/nowhere/members/bob", "", "", 401, "Invalid API token."},
    };
    for (const auto& c : cases) {
        auto r = call(*srv, c.method, c.target, c.token.empty() ? "" : tokens[c.token], c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
        EXPECT_NE(r.body.find(c.needle), std::string::npos) << c.body << ": " << r.body;
    }
}

TEST_F(ApiTeam, ARefusedTokenComesFirstInEveryWriteAndStoresNothing) {
    // With ann as owner and bob as member, the rows called fine would really succeed under a good
    // token, so only the token can be what refuses them.
    team_of("kept", "ann", "bob");
    // Half of the point is in the broken rows: each has a fault with an answer of its own, such as
    // a missing team or the last owner, and that answer must not show while the token is bad.
    const std::vector<apitest::RestWrite> writes{
        {"a fine team", "POST", "/api/v1/teams", R"({"name":"New","slug":"new"})"},
        {"a slug outside the rule", "POST", "/api/v1/teams", R"({"name":"New","slug":"a b"})"},
        {"an over-long name", "POST", "/api/v1/teams", R"({"name":")" + std::string(300, 'n') + R"(","slug":"long"})"},
        {"a body missing a member", "POST", "/api/v1/teams", R"({"name":"New"})"},
        {"a fine change", "PUT", "/api/v1/teams/kept", R"({"name":"Renamed"})"},
        {"an over-long new name", "PUT", "/api/v1/teams/kept", R"({"name":")" + std::string(300, 'n') + R"("})"},
        {"a staff-only field", "PUT", "/api/v1/teams/kept", R"({"slug":"moved"})"},
        {"no such team", "PUT", "/api/v1/teams/none", R"({"name":"N"})"},
        {"a fine member", "POST", "/api/v1/teams/kept/members", R"({"username":"carl","role":"member"})"},
        {"a role outside its choices", "POST", "/api/v1/teams/kept/members", R"({"username":"carl","role":"boss"})"},
        {"no such team to join", "POST", "/api/v1/teams/none/members", R"({"username":"carl","role":"member"})"},
        {"no such user", "POST", "/api/v1/teams/kept/members", R"({"username":"nobody","role":"member"})"},
        {"a fine role change", "PUT", "/api/v1/teams/kept/members/bob", R"({"role":"owner"})"},
        {"the last owner made a member", "PUT", "/api/v1/teams/kept/members/ann", R"({"role":"member"})"},
        {"a fine removal", "DELETE", "/api/v1/teams/kept/members/bob", ""},
        {"no member to remove", "DELETE", "/api/v1/teams/kept/members/carl", ""},
    };
    // The same list is replayed for each owner. That works because a refused write stores nothing,
    // so the team is in the same state at the start of each round.
    for (const auto& owner : apitest::staff_and_plain(*srv, "tm"))
        apitest::expect_rest_refusals_first(*srv, owner, writes, {"team", "team_member", "event", "form_send"});
    // Also proves that the refused writes left no trace: had the row making bob an owner gone
    // through, ann would no longer be the last owner and this change would succeed.
    EXPECT_EQ(outcome(call(*srv, "PUT", "/api/v1/teams/kept/members/ann", tokens["ann"], R"({"role":"member"})")),
              "409 last_owner: A team must keep at least one owner.");
    EXPECT_EQ(outcome(call(*srv, "DELETE", "/api/v1/teams/kept/members/bob", tokens["carl"])),
              "403 staff_or_owner: Only available to team owners.");
}

TEST_F(ApiTeam, WhoMayDoWhatOnATeam) {
    team_of("matrix", "ann", "bob");
    // Each write targets a user so that an admitted caller succeeds and leaves the state as it was.
    struct Op {
        std::string name, method, target, body;
        // When false, being a member is enough. The flag also picks which of the two 403 messages
        // a refused caller must get.
        bool owners_only;
    };
    // The order of the last three matters. An admitted caller adds dora, sets her role and removes
    // her, so the next caller again finds her outside the team and the add can answer 201 once
    // more.
    const Op ops[] = {
        {"read team", "GET", "/api/v1/teams/matrix", "", false},
        {"members", "GET", "/api/v1/teams/matrix/members", "", false},
        {"member", "GET", "/api/v1/teams/matrix/members/ann", "", false},
        {"activity", "GET", "/api/v1/teams/matrix/activity", "", false},
        {"rename", "PUT", "/api/v1/teams/matrix", R"({"name":"Matrix"})", true},
        {"add", "POST", "/api/v1/teams/matrix/members", R"({"username":"dora","role":"member"})", true},
        {"role", "PUT", "/api/v1/teams/matrix/members/dora", R"({"role":"member"})", true},
        {"remove", "DELETE", "/api/v1/teams/matrix/members/dora", "", true},
    };
    struct Caller {
        std::string token;
        // These are the rights a caller is treated as having, not rows in the database: sam is in
        // no team here, yet has both set because staff pass either check.
        bool member, owner;
    };
    const Caller callers[] = {{"ann", true, true}, {"bob", true, false}, {"carl", false, false}, {"sam", true, true}};
    for (const auto& who : callers) {
        for (const auto& op : ops) {
            bool allowed = op.owners_only ? who.owner : who.member;
            // For example, bob adding dora is a member but no owner, so the owner message is
            // expected; carl reading the members gets the member message; ann removing dora is
            // allowed, and a DELETE answers 204.
            std::string expected = !allowed                ? (op.owners_only ? "403 staff_or_owner: Only available to team owners."
                                                                             : "403 staff_or_member: Only available to team members.")
                                   : op.method == "POST"   ? "201"
                                   : op.method == "DELETE" ? "204"
                                                           : "200";
            EXPECT_EQ(outcome(call(*srv, op.method, op.target, tokens[who.token], op.body)), expected) << who.token << " " << op.name;
        }
    }
    // A team that does not exist is 404 for everybody, before any right is judged.
    for (const auto& who : callers)
        for (const auto& op : ops) {
            std::string target = op.target;
            // Swaps the six letters of the slug in the path, turning /teams/matrix/members into
            // /teams/nomatrix/members. Each target has to contain \"matrix\", because replace
            // throws when the position is not found.
            target.replace(target.find("matrix"), 6, "nomatrix");
            EXPECT_EQ(outcome(call(*srv, op.method, target, tokens[who.token], op.body)),
                      "404 not_found: team with slug 'nomatrix' not found.")
                << who.token << " " << op.name;
        }
    EXPECT_EQ(outcome(call(*srv, "DELETE", "/api/v1/teams/matrix/members/nobody", tokens["bob"])),
              "403 staff_or_owner: Only available to team owners.")
        << "the owner check comes before the user lookup";
    EXPECT_EQ(outcome(call(*srv, "DELETE", "/api/v1/teams/matrix/members/bob", tokens["bob"])),
              "403 staff_or_owner: Only available to team owners.")
        << "a plain member cannot even leave";
}

TEST_F(ApiTeam, MembersAreAddedChangedAndRemoved) {
    team_of("crew", "ann");
    // Usernames are found without regard to letter case, and the answer gives the stored spelling.
    auto added = add("crew", "ann", "BOB", "member");
    ASSERT_EQ(added.status, 201) << added.body;
    EXPECT_EQ(str(json(added), "user_username"), "bob");
    EXPECT_EQ(str(json(added), "role"), "member");
    // The event has three scopes when the actor and the target are two users, and two when they
    // are the same one, as the checks on sam and on bob's own removal show further down.
    EXPECT_EQ(events("kind = 'member-added' and summary->>'target_username' = 'bob' and summary->>'role' = 'member' and "
                     "summary->>'team_slug' = 'crew' and summary->>'actor_username' = 'ann' and cardinality(scopes) = 3"),
              1);
    // Kept to prove later that changing the role updates the membership in place and does not
    // replace it.
    const std::string member_created = str(json(added), "created_at");

    struct Case {
        std::string method, target, body, expected;
    };
    // Run in order, as ann. Bob is made owner twice, and both changes count in the event check
    // below. Usernames in a path match in any letter case but the team slug does not, so Bob is
    // found and Crew is not. An unknown user and a known user outside the team get different 404
    // messages.
    const Case cases[] = {
        {"POST", "/api/v1/teams/crew/members", R"({"username":"BOB","role":"owner"})",
         "409 constraint_violation: user 'BOB' is already a member of team 'crew'"},
        {"POST", "/api/v1/teams/crew/members", R"({"username":"ghost","role":"member"})",
         "404 not_found: user with username 'ghost' not found."},
        {"POST", "/api/v1/teams/crew/members", R"({"username":"idle","role":"member"})", "201"},
        {"PUT", "/api/v1/teams/crew/members/Bob", R"({"role":"owner"})", "200"},
        {"PUT", "/api/v1/teams/crew/members/Bob", R"({"role":"owner"})", "200"},
        {"PUT", "/api/v1/teams/crew/members/Carl", R"({"role":"owner"})", "404 not_found: user 'Carl' is not a member of team 'crew'"},
        {"PUT", "/api/v1/teams/crew/members/Ghost", R"({"role":"owner"})", "404 not_found: user with username 'Ghost' not found."},
        {"GET", "/api/v1/teams/crew/members/Carl", "", "404 not_found: Resource not found."},
        {"GET", "/api/v1/teams/crew/members/Ghost", "", "404 not_found: user with username 'Ghost' not found."},
        {"DELETE", "/api/v1/teams/crew/members/Carl", "", "404 not_found: user 'Carl' is not a member of team 'crew'"},
        {"DELETE", "/api/v1/teams/Crew/members/bob", "", "404 not_found: team with slug 'Crew' not found."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(call(*srv, c.method, c.target, tokens["ann"], c.body)), c.expected) << c.method << " " << c.target;
    EXPECT_EQ(events("kind = 'member-role-updated' and summary->>'target_username' = 'bob' and summary->>'role' = 'owner'"), 2)
        << "a change to the same role is still recorded";
    auto bob = json(call(*srv, "GET", "/api/v1/teams/crew/members/bob", tokens["ann"]));
    EXPECT_EQ(str(bob, "role"), "owner");
    EXPECT_EQ(str(bob, "created_at"), member_created) << "the membership keeps the time it was added";
    // Adding a switched-off account is allowed, and the member view reports its state.
    EXPECT_EQ(str(json(call(*srv, "GET", "/api/v1/teams/crew/members/idle", tokens["ann"])), "user_is_active"), "false");

    // Bob, now an owner, removes ann, the team's first owner. As the last owner he can neither leave nor be
    // made a plain member, by nobody, staff included; once another owner joins he may leave.
    EXPECT_EQ(outcome(call(*srv, "DELETE", "/api/v1/teams/crew/members/ANN", tokens["bob"])), "204");
    EXPECT_EQ(events("kind = 'member-removed' and summary->>'target_username' = 'ann' and summary->>'actor_username' = 'bob' "
                     "and cardinality(scopes) = 3"),
              1);
    const std::string last_owner = "409 last_owner: A team must keep at least one owner.";
    // Idle is still in the team, but as a plain member, so bob is the only owner left.
    EXPECT_EQ(outcome(call(*srv, "DELETE", "/api/v1/teams/crew/members/bob", tokens["bob"])), last_owner);
    EXPECT_EQ(outcome(call(*srv, "DELETE", "/api/v1/teams/crew/members/bob", tokens["sam"])), last_owner);
    EXPECT_EQ(outcome(call(*srv, "PUT", "/api/v1/teams/crew/members/bob", tokens["sam"], R"({"role":"member"})")), last_owner);
    EXPECT_EQ(outcome(call(*srv, "PUT", "/api/v1/teams/crew/members/bob", tokens["bob"], R"({"role":"owner"})")), "200")
        << "the last owner keeps the owner role";
    EXPECT_EQ(str(json(call(*srv, "GET", "/api/v1/teams/crew/members/bob", tokens["bob"])), "role"), "owner");
    // The role condition is needed because bob's earlier changes to owner were recorded and are
    // rightful; only a removal or a change to member would betray a refused request.
    EXPECT_EQ(events("summary->>'target_username' = 'bob' and (kind = 'member-removed' or "
                     "(kind = 'member-role-updated' and summary->>'role' = 'member'))"),
              0)
        << "a refused change stores no event";
    // Staff may add themselves to a team they do not belong to. With sam as a second owner, bob's
    // next removal no longer leaves the team without one.
    EXPECT_EQ(outcome(add("crew", "sam", "sam", "owner")), "201");
    EXPECT_EQ(outcome(call(*srv, "DELETE", "/api/v1/teams/crew/members/bob", tokens["bob"])), "204");
    EXPECT_EQ(events("kind = 'member-removed' and summary->>'target_username' = 'bob' and cardinality(scopes) = 2"), 1)
        << "removing oneself names the user once";
    // The same request gets two answers. Bob has lost his rights and stops at the owner check,
    // while sam passes it and learns that there is no such membership.
    EXPECT_EQ(outcome(call(*srv, "DELETE", "/api/v1/teams/crew/members/bob", tokens["bob"])),
              "403 staff_or_owner: Only available to team owners.");
    EXPECT_EQ(outcome(call(*srv, "DELETE", "/api/v1/teams/crew/members/bob", tokens["sam"])),
              "404 not_found: user 'bob' is not a member of team 'crew'");
    EXPECT_EQ(outcome(add("crew", "sam", "bob", "owner")), "201") << "a removed user joins again as a new membership";
    EXPECT_EQ(events("kind = 'member-added' and summary->>'target_username' = 'sam' and cardinality(scopes) = 2"), 1);
}

TEST_F(ApiTeam, AMemberSeesOtherMembersWithoutTheirAddressOrStaffFlag) {
    team_of("view", "ann", "bob");
    ASSERT_EQ(add("view", "ann", "mia", "member").status, 201);
    struct Case {
        std::string viewer, member;
        // The address is held as JSON text, quotes included, so that a missing address (null)
        // cannot be mistaken for a string with those letters.
        std::string email, staff;
    };
    // A plain member sees only their own address, and mia's staff flag reads false to bob though
    // it is true. Staff see both for everybody, whether they are in the team, like mia, or outside
    // it, like sam.
    const Case cases[] = {
        {"bob", "bob", "\"bob@example.com\"", "false"},
        {"bob", "ann", "null", "false"},
        {"bob", "mia", "null", "false"},
        {"mia", "mia", "\"mia@example.com\"", "true"},
        {"mia", "ann", "\"ann@example.com\"", "false"},
        {"sam", "mia", "\"mia@example.com\"", "true"},
    };
    for (const auto& c : cases) {
        auto one = json(call(*srv, "GET", "/api/v1/teams/view/members/" + c.member, tokens[c.viewer]));
        EXPECT_EQ(boost::json::serialize(one.at("user_email")) + " " + str(one, "user_is_staff"), c.email + " " + c.staff)
            << c.viewer << " looks at " << c.member;
        // The list is checked against the same expectation as the single view, so the two cannot
        // differ in what they hide.
        auto list = json(call(*srv, "GET", "/api/v1/teams/view/members", tokens[c.viewer]));
        for (const auto& row : list.at("results").as_array()) {
            if (str(row, "user_username") == c.member) {
                EXPECT_EQ(boost::json::serialize(row.at("user_email")) + " " + str(row, "user_is_staff"), c.email + " " + c.staff)
                    << c.viewer << " lists " << c.member;
            }
        }
    }
    // The answer of an add is redacted the same way.
    auto by_owner = json(add("view", "ann", "carl", "member"));
    EXPECT_EQ(boost::json::serialize(by_owner.at("user_email")), "null") << "not even the owner who added them sees it";
}

TEST_F(ApiTeam, TheTeamListAndItsPages) {
    // The database is the case's own, so these three are all the teams dora has, and the page
    // sizes below can count on exactly three rows.
    for (const char* slug : {"list-a", "list-b", "list-c"}) team_of(slug, "dora");
    ASSERT_EQ(add("list-b", "dora", "carl", "member").status, 201);

    auto mine = json(call(*srv, "GET", "/api/v1/teams", tokens["dora"]));
    std::vector<std::string> seen;
    for (const auto& t : mine.at("results").as_array()) seen.push_back(str(t, "slug") + ":" + str(t, "member_role"));
    EXPECT_EQ(seen, (std::vector<std::string>{"list-a:owner", "list-b:owner", "list-c:owner"}));
    // Leaving out the parameter means the same as all=false.
    EXPECT_EQ(str(json(call(*srv, "GET", "/api/v1/teams?all=false", tokens["dora"])), "results"), str(mine, "results"));
    auto carl = json(call(*srv, "GET", "/api/v1/teams", tokens["carl"]));
    ASSERT_EQ(carl.at("results").as_array().size(), 1u);
    EXPECT_EQ(str(carl.at("results").as_array()[0], "member_role"), "member");

    auto page1 = json(call(*srv, "GET", "/api/v1/teams?per_page=2&all=false", tokens["dora"]));
    EXPECT_EQ(page1.at("results").as_array().size(), 2u);
    EXPECT_EQ(str(page1, "previous"), "null");
    // The parts of the link are looked for one by one, so the order of its query parameters is
    // left open.
    EXPECT_NE(str(page1, "next").find("/api/v1/teams?"), std::string::npos);
    EXPECT_NE(str(page1, "next").find("page=2"), std::string::npos);
    EXPECT_NE(str(page1, "next").find("per_page=2"), std::string::npos);
    // Three teams at two a page leave one row for the second page.
    auto page2 = json(call(*srv, "GET", "/api/v1/teams?per_page=2&page_num=2", tokens["dora"]));
    EXPECT_EQ(page2.at("results").as_array().size(), 1u);
    EXPECT_EQ(str(page2, "next"), "null") << "the last page";
    auto exact = json(call(*srv, "GET", "/api/v1/teams?per_page=3", tokens["dora"]));
    EXPECT_EQ(str(exact, "next"), "null") << "a full last page has no next";
    // A page size of zero is not refused but answers one row.
    EXPECT_EQ(json(call(*srv, "GET", "/api/v1/teams?per_page=0", tokens["dora"])).at("results").as_array().size(), 1u);

    EXPECT_EQ(outcome(call(*srv, "GET", "/api/v1/teams?all=true", tokens["dora"])), "403 staff_only: Only available to staff.");
    // The large page size keeps list-b on the first page. Its member_role is null because sam, who
    // asks, is not in the team; the count of 2 is dora and carl.
    auto every = json(call(*srv, "GET", "/api/v1/teams?all=true&per_page=100", tokens["sam"]));
    bool found = false;
    for (const auto& t : every.at("results").as_array())
        if (str(t, "slug") == "list-b") {
            found = true;
            EXPECT_EQ(str(t, "member_role"), "null");
            EXPECT_EQ(str(t, "member_count"), "2");
        }
    EXPECT_TRUE(found);
}

TEST_F(ApiTeam, ActivityOfActiveMembersInEitherOrder) {
    team_of("busy", "ann", "bob");
    ASSERT_EQ(add("busy", "ann", "carl", "member").status, 201);
    ASSERT_EQ(add("busy", "ann", "idle", "member").status, 201);
    // Written straight to the table to control the time. The conflict clause covers a user who
    // already has a row. Bob's activity is put an hour back, so carl's is clearly the newer
    // whatever the speed of the run.
    world->exec(
        "insert into user_activity (user_id, activity, updated_at) select id, 'reviewing', now() - interval '1 hour' from user_ where username = 'bob' "
        "on conflict (user_id) do update set activity = excluded.activity, updated_at = excluded.updated_at");
    world->exec(
        "insert into user_activity (user_id, activity, updated_at) select id, 'coding', now() from user_ where username = 'carl' "
        "on conflict (user_id) do update set activity = excluded.activity, updated_at = excluded.updated_at");
    // Flattens a page to \"name=activity \" pairs, so one comparison covers which users are
    // listed, their order and their activity. Bob asks, as a plain member.
    auto order = [](const std::string& query) {
        auto page = json(call(*srv, "GET", "/api/v1/teams/busy/activity" + query, tokens["bob"]));
        std::string out;
        for (const auto& row : page.at("results").as_array()) out += str(row, "user_username") + "=" + str(row, "activity") + " ";
        return out;
    };
    // Newest first is the default. Ann has no activity and still gets a row, with an empty value,
    // while idle is left out because the account is switched off.
    EXPECT_EQ(order(""), "carl=coding bob=reviewing ann= ");
    EXPECT_EQ(order("?sort=-activity_updated_at"), "carl=coding bob=reviewing ann= ");
    // Only bob and carl change places: a member without activity comes last in both directions.
    EXPECT_EQ(order("?sort=activity_updated_at"), "bob=reviewing carl=coding ann= ");
    // One row a page makes the third page the third row of the default order, which is ann.
    auto ann = json(call(*srv, "GET", "/api/v1/teams/busy/activity?per_page=1&page=3", tokens["bob"])).at("results").as_array().at(0);
    EXPECT_EQ(str(ann, "activity_updated_at"), "null");
    // An empty sort is refused like any other unknown value and does not fall back to the default,
    // and letter case counts.
    for (const char* bad : {"", "ACTIVITY_UPDATED_AT", "name"})
        EXPECT_EQ(outcome(call(*srv, "GET", std::string("/api/v1/teams/busy/activity?sort=") + bad, tokens["bob"])),
                  std::string("400 invalid_sort: sort must be 'activity_updated_at' or '-activity_updated_at', got '") + bad + "'.");
    // Dora is outside the team and also sends a bad sort value; the 403 shows that membership is
    // judged before the value is.
    EXPECT_EQ(outcome(call(*srv, "GET", "/api/v1/teams/busy/activity?sort=name", tokens["dora"])),
              "403 staff_or_member: Only available to team members.");

    // The switched-off account is a member all the same; a switched-off team answers as an active one.
    auto members = [](const std::string& who) {
        auto page = json(call(*srv, "GET", "/api/v1/teams/busy/members", tokens[who]));
        std::string out;
        for (const auto& row : page.at("results").as_array()) out += str(row, "user_username") + ":" + str(row, "user_is_active") + " ";
        return out;
    };
    EXPECT_EQ(members("bob"), "ann:true bob:true carl:true idle:false ");
    // Only the flag of the team changes, so the checks after it repeat the earlier expectations
    // word for word.
    world->exec("update team set is_active = false where slug = 'busy'");
    EXPECT_EQ(members("bob"), "ann:true bob:true carl:true idle:false ");
    EXPECT_EQ(members("sam"), "ann:true bob:true carl:true idle:false ");
    EXPECT_EQ(order(""), "carl=coding bob=reviewing ann= ");
    // Switching a team off does not open it to outsiders either.
    EXPECT_EQ(outcome(call(*srv, "GET", "/api/v1/teams/busy/members", tokens["dora"])),
              "403 staff_or_member: Only available to team members.");
    auto mine = json(call(*srv, "GET", "/api/v1/teams", tokens["carl"]));
    ASSERT_EQ(mine.at("results").as_array().size(), 1u) << "a member's list keeps a switched-off team";
    EXPECT_EQ(str(mine.at("results").as_array()[0], "is_active"), "false");
}

}  // namespace
