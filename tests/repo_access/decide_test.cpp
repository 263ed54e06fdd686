// The access decision over stored rows: the membership read from the store decides, on the executor given,
// and a store failure is an error rather than a refusal.
#include <map>
#include <vector>

#include "db/team_member.hpp"
#include "repo_access/decide.hpp"
#include "vtest/world.hpp"

using boost::asio::awaitable;
using core::access::Refusal;
using core::access::Standing;

namespace {

using Decide = vtest::WorldTest;

// The order of the enumerators matters: role_name uses their numeric value as an index, so a new
// role needs its word at the same position in that table.
enum class Role { Creator, Member, Owner, Staff, Outsider };
const char* role_name(Role r) {
    static const char* names[] = {"creator", "member", "owner", "staff", "outsider"};
    // For example, Role::Staff has the value 3 and picks "staff". There is no bounds check, so a
    // value without an entry would read past the array.
    return names[static_cast<int>(r)];
}

// What make_fixture stored: the user records keyed by the part they play, and the id of their
// team. Tests receive it const and so look users up with at(), since operator[] could insert and
// is not available on a const map.
struct Fixture {
    std::map<Role, models::User> users;
    std::int64_t team_id = 0;
};

// Five users and a team with one member and one owner; `tag` keeps the names of each test apart.
awaitable<std::optional<Fixture>> make_fixture(pg::Executor db, std::string tag) {
    Fixture f;
    std::string team_slug = "dc-team" + tag;
    const std::pair<Role, const char*> people[] = {{Role::Creator, "dc_creator"},
                                                   {Role::Member, "dc_member"},
                                                   {Role::Owner, "dc_owner"},
                                                   {Role::Staff, "dc_staff"},
                                                   {Role::Outsider, "dc_out"}};
    for (const auto& [role, name] : people) {
        std::string username = name + tag, email = username + "@ex.com";
        // The last argument is true for the staff user alone; the other four are created without
        // staff powers.
        auto u = co_await models::user::create(db, username, email, "", role == Role::Staff);
        // Any failed insert ends the fixture with nullopt. The store's error is dropped here, and
        // the calling test sees just an empty optional, which it asserts on.
        if (!u) co_return std::nullopt;
        f.users[role] = *u;
    }
    // The newline after the parameter note is needed: an SQL "--" comment runs to the end of its
    // line and would otherwise swallow the insert.
    auto team = co_await db.query_one("-- $1 - slug\ninsert into team (slug, name) values ($1, 'DC') returning id", team_slug);
    if (!team) co_return std::nullopt;
    f.team_id = team->get<std::int64_t>("id");
    // Creator, Staff and Outsider get no team_member row, so a standing they are found to have in
    // the team's repositories cannot come from membership.
    const std::pair<Role, const char*> roles[] = {{Role::Member, "member"}, {Role::Owner, "owner"}};
    for (const auto& [role, word] : roles) {
        std::string w = word;
        auto added = co_await db.execute(
            "-- $1 - team_id\n-- $2 - user_id\n-- $3 - role\n"
            "insert into team_member (team_id, user_id, role) values ($1, $2, $3)",
            f.team_id, f.users[role].id, w);
        if (!added) co_return std::nullopt;
    }
    co_return f;
}

// Shared by the tests of this file and never reset, so two repositories made in one process differ
// in slug even when they belong to different tests.
int g_repo_counter = 0;

// Stores one repository, created by the fixture's Creator, and returns it as read back from the
// store. With `team` false it is personal; `status` and `active` are separate columns and can be
// set independently of each other.
awaitable<models::DbResult<models::Repo>> make_repo(pg::Executor db, const Fixture& f, bool team, bool is_public, std::string_view status,
                                                    bool active) {
    std::string slug = "dc-repo-" + std::to_string(++g_repo_counter);
    // Stays empty for a personal repository, so the row carries no team at all rather than a team
    // id of 0.
    std::optional<std::int64_t> team_id;
    if (team) team_id = f.team_id;
    std::string visibility = is_public ? "public" : "private", st(status);
    // $1 fills both slug and name, so six parameters cover seven columns.
    auto row = co_await db.query_one(
        "-- $1 - slug\n-- $2 - created_by_id\n-- $3 - team_id (optional)\n-- $4 - visibility\n-- $5 - status\n"
        "-- $6 - is_active\n"
        "insert into repo (slug, name, created_by_id, team_id, visibility, status, is_active)\n"
        "values ($1, $1, $2, $3, $4, $5, $6) returning id",
        slug, f.users.at(Role::Creator).id, team_id, visibility, st, active);
    if (!row) co_return std::unexpected(models::db_error(row.error()));
    // The insert returns just the id. Loading the record by it gives decide the values as the
    // store holds them, not a copy assembled from the arguments.
    auto repo = co_await models::repo::find_by_id(db, models::RepoId{row->get<std::int64_t>("id")});
    co_return repo;
}

// The stored membership, the owner's role and staff reach the decision as they stand in the rows.
CO_TEST_F(Decide, StoredRolesReachTheDecision) {
    pg::Executor db = world().db();
    auto fixture = co_await make_fixture(db, "1");
    CO_ASSERT(fixture);
    const auto& f = *fixture;
    const Role roles[] = {Role::Creator, Role::Member, Role::Owner, Role::Staff, Role::Outsider};
    // Two kinds of ownership times two visibilities make four repositories, and each is judged for
    // five users: twenty decisions in all.
    for (bool team : {false, true}) {
        for (bool is_public : {true, false}) {
            auto made = co_await make_repo(db, f, team, is_public, "active", true);
            CO_ASSERT(made);
            for (Role role : roles) {
                std::string where =
                    std::string(team ? "team " : "personal ") + (is_public ? "public" : "private") + " as " + role_name(role);
                // The expected standing. Staff is tested first because it holds for both kinds of
                // repository. The creator counts in a personal repository but not in a team one:
                // for a private team repository the creator stays at None, so read, write and
                // manage are all expected to be refused.
                Standing standing = Standing::None;
                if (role == Role::Staff) standing = Standing::Manager;
                else if (team && role == Role::Owner) standing = Standing::Manager;
                else if (team && role == Role::Member) standing = Standing::Writer;
                else if (!team && role == Role::Creator) standing = Standing::Manager;
                auto d = co_await repo_access::decide(db, f.users.at(role), *made);
                CO_ASSERT(d);
                EXPECT_EQ(d->standing, standing) << where;
                // Visibility widens reading alone. An outsider on a public repository may read it,
                // yet the two checks below still expect write and manage to be refused.
                EXPECT_EQ(d->read.allowed(), is_public || standing != Standing::None) << where;
                EXPECT_EQ(d->write.allowed(), standing != Standing::None) << where;
                EXPECT_EQ(d->manage.allowed(), standing == Standing::Manager) << where;
            }
        }
    }
    // The record's own flags: an inactive user is nobody even with an owner's row, and nobody signed in
    // reads only what is public.
    auto private_team = co_await make_repo(db, f, true, false, "active", true);
    auto public_team = co_await make_repo(db, f, true, true, "active", true);
    CO_ASSERT(private_team && public_team);
    // A copy, so the fixture's owner stays as it was. Nothing is written to the store either: the
    // flag changes in the record handed to decide, and the decision has to follow that record.
    models::User gone = f.users.at(Role::Owner);
    gone.is_active.value = false;
    auto inactive = co_await repo_access::decide(db, gone, *private_team);
    CO_ASSERT(inactive);
    // The same refusal as for a visitor who is not signed in, and not NoReadAccess, which a
    // signed-in user without a membership gets.
    EXPECT_EQ(inactive->read.refusal, Refusal::SignInRequired);
    std::optional<models::User> nobody;
    auto anonymous_private = co_await repo_access::decide(db, nobody, *private_team);
    auto anonymous_public = co_await repo_access::decide(db, nobody, *public_team);
    CO_ASSERT(anonymous_private && anonymous_public);
    EXPECT_EQ(anonymous_private->read.refusal, Refusal::SignInRequired);
    EXPECT_TRUE(anonymous_public->read);
    EXPECT_EQ(anonymous_public->write.refusal, Refusal::SignInRequired);
}

// The deleted and inactive states as stored: out of sight but for who may manage the repository.
CO_TEST_F(Decide, StoredStates) {
    pg::Executor db = world().db();
    auto fixture = co_await make_fixture(db, "2");
    CO_ASSERT(fixture);
    const auto& f = *fixture;
    // All three repositories are public and belong to the team, so a refusal below comes from the
    // stored state and not from visibility or a missing membership. The second keeps the status
    // "active" and differs in is_active alone.
    auto deleted = co_await make_repo(db, f, true, true, "deleted", true);
    auto inactive = co_await make_repo(db, f, true, true, "active", false);
    auto archived = co_await make_repo(db, f, true, true, "archived", true);
    CO_ASSERT(deleted && inactive && archived);
    for (const auto* repo : {&*deleted, &*inactive}) {
        auto member = co_await repo_access::decide(db, f.users.at(Role::Member), *repo);
        auto owner = co_await repo_access::decide(db, f.users.at(Role::Owner), *repo);
        auto staff = co_await repo_access::decide(db, f.users.at(Role::Staff), *repo);
        CO_ASSERT(member && owner && staff);
        // The member could read and write this repository were it in use. NotFound gives the same
        // answer as for a repository that does not exist.
        EXPECT_EQ(member->read.refusal, Refusal::NotFound) << repo->slug;
        EXPECT_TRUE(owner->read && owner->manage) << repo->slug;
        // Managing a hidden repository does not include writing to it: the owner sees it and may
        // manage it, while a write is refused as NotFound.
        EXPECT_EQ(owner->write.refusal, Refusal::NotFound) << repo->slug;
        EXPECT_TRUE(staff->read) << repo->slug;
    }
    auto member = co_await repo_access::decide(db, f.users.at(Role::Member), *archived);
    CO_ASSERT(member);
    EXPECT_TRUE(member->read);
    // An archived repository stays visible to the member, so the refusal names the archived state
    // instead of hiding the repository.
    EXPECT_EQ(member->write.refusal, Refusal::Archived);
}

// Staff hold their team role as anyone does: the team's owner owns its repositories whether staff or not, a
// member with staff powers manages without owning, and staff outside the team own nothing. The one-repository
// decision, the many-repository one and the one over a role read already agree.
CO_TEST_F(Decide, StaffKeepTheirTeamStanding) {
    pg::Executor db = world().db();
    auto fixture = co_await make_fixture(db, "4");
    CO_ASSERT(fixture);
    const auto& f = *fixture;
    auto repo = co_await make_repo(db, f, true, false, "active", true);
    auto personal = co_await make_repo(db, f, false, false, "active", true);
    CO_ASSERT(repo && personal);
    // The order is relied on below: decide_all's result is read by position, index 0 for the team
    // repository and index 1 for the personal one.
    std::vector<models::Repo> both;
    both.push_back(*repo);
    both.push_back(*personal);
    // These two are created outside make_fixture, so they carry this test's tag "4" written out in
    // their names.
    auto staff_owner = co_await models::user::create(db, "dc_staff_owner4", "dc_staff_owner4@ex.com", "", true);
    auto staff_member = co_await models::user::create(db, "dc_staff_member4", "dc_staff_member4@ex.com", "", true);
    CO_ASSERT(staff_owner && staff_member);
    const std::vector<std::pair<const models::User*, std::string>> roles = {{&*staff_owner, "owner"}, {&*staff_member, "member"}};
    for (const auto& [user, word] : roles) {
        std::string w = word;
        auto added = co_await db.execute(
            "-- $1 - team_id\n-- $2 - user_id\n-- $3 - role\n"
            "insert into team_member (team_id, user_id, role) values ($1, $2, $3)",
            f.team_id, user->id, w);
        CO_ASSERT(added);
    }
    // One viewer with the team role handed to decide_with_role and the ownership expected. The
    // role must match the viewer's team_member row, with nullopt for no row; otherwise the three
    // decisions would be made from different facts.
    struct Row {
        const models::User* user;
        std::optional<models::TeamMemberRole> role;
        bool owns;
    };
    const std::vector<Row> rows = {{&*staff_owner, models::TeamMemberRole::Owner, true},
                                   {&*staff_member, models::TeamMemberRole::Member, false},
                                   {&f.users.at(Role::Staff), std::nullopt, false},
                                   {&f.users.at(Role::Owner), models::TeamMemberRole::Owner, true}};
    for (const auto& row : rows) {
        const std::string who = row.user->username.value;
        auto one = co_await repo_access::decide(db, *row.user, *repo);
        auto all = co_await repo_access::decide_all(db, repo_access::viewer_of(*row.user), both);
        CO_ASSERT(one && all);
        // Takes no executor and is not awaited: the role comes from the table above instead of
        // from a query.
        const auto held = repo_access::decide_with_role(repo_access::viewer_of(*row.user), *repo, row.role);
        for (const core::access::Decision* d : std::vector<const core::access::Decision*>{&*one, &(*all)[0], &held}) {
            EXPECT_EQ(d->owns, row.owns) << who;
            EXPECT_EQ(core::access::merge_owner(*d), row.owns) << who;
            // The standing is Manager in every row, through staff powers or through the owner's
            // role, so it cannot tell an owner from other managers. That difference shows in
            // `owns` alone: the staff member has Manager and false.
            EXPECT_EQ(d->standing, Standing::Manager) << who;
        }
        // A personal repository is its creator's alone, whatever the team says.
        EXPECT_FALSE((*all)[1].owns) << who;
    }
}

// A membership read that fails is the store's failure, never a refusal; and the read runs on the transaction
// it is given, so it sees that transaction's own uncommitted rows.
CO_TEST_F(Decide, StoreFailureIsAnErrorAndTheHeldTransactionIsUsed) {
    pg::Executor db = world().db();
    auto fixture = co_await make_fixture(db, "3");
    CO_ASSERT(fixture);
    const auto& f = *fixture;
    auto repo = co_await make_repo(db, f, true, false, "active", true);
    CO_ASSERT(repo);
    const auto& outsider = f.users.at(Role::Outsider);

    {
        // The inner block ends this transaction's scope before the second one begins.
        auto tx = co_await db.begin();
        CO_ASSERT(tx);
        pg::Executor held(*tx);
        // The division by zero fails on purpose. PostgreSQL then rejects further queries in this
        // transaction until it is rolled back, so the membership read inside decide fails too.
        auto failed = co_await held.execute("-- no parameters\nselect 1 / 0");
        CO_ASSERT(!failed);
        // The outsider is neither staff nor a member and the repository is private, so without the
        // failure this would be an ordinary refusal, as the last check of the test shows.
        auto d = co_await repo_access::decide(held, outsider, *repo);
        EXPECT_FALSE(d.has_value());
        // error() may be called only when there is no value, hence the guard: the check above
        // records a failure but does not stop the test.
        if (!d) { EXPECT_EQ(d.error().kind(), models::DbError::Kind::Driver); }
    }

    auto tx = co_await db.begin();
    CO_ASSERT(tx);
    pg::Executor held(*tx);
    std::string role = "member";
    auto added = co_await held.execute(
        "-- $1 - team_id\n-- $2 - user_id\n-- $3 - role\n"
        "insert into team_member (team_id, user_id, role) values ($1, $2, $3)",
        f.team_id, outsider.id, role);
    CO_ASSERT(added);
    // The new row is visible only inside the open transaction. A read on another connection would
    // miss it and refuse the write.
    auto inside = co_await repo_access::decide(held, outsider, *repo);
    CO_ASSERT(inside);
    EXPECT_TRUE(inside->write);
    auto rolled = co_await tx->rollback();
    CO_ASSERT(rolled);
    // The same user and repository once the row is rolled back. The refusal shows that the write
    // allowed above rested on the uncommitted membership.
    auto after = co_await repo_access::decide(db, outsider, *repo);
    CO_ASSERT(after);
    EXPECT_EQ(after->read.refusal, Refusal::NoReadAccess);
}

}  // namespace
