// The repository access rules against the real database: every owner kind, visibility, role and status.
#include <map>


#include "core/repo_access.hpp"
#include "db/store_test.hpp"

using boost::asio::awaitable;
using models::DbError;
using Kind = shared_impl::RepoAccessError::Kind;

namespace {

struct RepoAccess : storetest::StoreTest<RepoAccess> {
    static constexpr const char* kTag = "core_access";
};

// Creator is the user stored in `created_by_id` and is not in the team, so a team repository shows
// whether creating it alone grants anything.
enum class Role { Creator, Member, Owner, Staff, Outsider };
const char* role_name(Role r) {
    // Indexed by the enumerator's value, so the names must stay in the order of `Role`, and a new
    // role needs its name at the same position.
    static const char* names[] = {"creator", "member", "owner", "staff", "outsider"};
    return names[static_cast<int>(r)];
}

struct Fixture {
    std::map<Role, models::User> users;
    std::int64_t team_id = 0;
    std::string team_slug;
};

// Five users and a team with one member and one owner; `tag` keeps the names of each test apart.
awaitable<std::optional<Fixture>> make_fixture(pg::Executor db, std::string tag) {
    Fixture f;
    f.team_slug = "ax-team" + tag;
    const std::pair<Role, const char*> people[] = {{Role::Creator, "ax_creator"}, {Role::Member, "ax_member"},
                                                   {Role::Owner, "ax_owner"},     {Role::Staff, "ax_staff"},
                                                   {Role::Outsider, "ax_out"}};
    for (const auto& [role, name] : people) {
        std::string username = name + tag, email = username + "@ex.com";
        // The last argument is true for the Staff user alone; that user gets no team row, so its
        // rights in the tests cannot come from membership.
        auto u = co_await models::user::create(db, username, email, "", role == Role::Staff);
        if (!u) co_return std::nullopt;
        f.users[role] = *u;
    }
    auto team = co_await db.query_one("-- $1 - slug\ninsert into team (slug, name) values ($1, 'AX') returning id",
                                      f.team_slug);
    if (!team) co_return std::nullopt;
    f.team_id = team->get<std::int64_t>("id");
    // Just two of the five join the team. The other three must stay out, or the team half of the
    // matrix would no longer tell membership from creation.
    const std::pair<Role, const char*> roles[] = {{Role::Member, "member"}, {Role::Owner, "owner"}};
    for (const auto& [role, word] : roles) {
        std::string w = word;
        auto added = co_await db.execute("-- $1 - team_id\n-- $2 - user_id\n-- $3 - role\n"
                                         "insert into team_member (team_id, user_id, role) values ($1, $2, $3)",
                                         f.team_id, f.users[role].id, w);
        if (!added) co_return std::nullopt;
    }
    co_return f;
}

// Shared by the tests of this process, so repository slugs differ even though they do not carry
// the fixture's tag.
int g_repo_counter = 0;

// Inserts the row directly, which lets a test pick any mix of status and active flag, then reads
// it back by id so that the access checks get a full model. The creator is the same user for team
// and personal repositories.
awaitable<models::DbResult<models::Repo>> make_repo(pg::Executor db, const Fixture& f, bool team, bool is_public,
                                                    std::string_view status, bool active) {
    std::string slug = "ax-repo-" + std::to_string(++g_repo_counter);
    // Left empty for a personal repository, which stores a null team.
    std::optional<std::int64_t> team_id;
    if (team) team_id = f.team_id;
    std::string visibility = is_public ? "public" : "private", st(status);
    auto row = co_await db.query_one(
        "-- $1 - slug\n-- $2 - created_by_id\n-- $3 - team_id (optional)\n-- $4 - visibility\n-- $5 - status\n"
        "-- $6 - is_active\n"
        "insert into repo (slug, name, created_by_id, team_id, visibility, status, is_active)\n"
        "values ($1, $1, $2, $3, $4, $5, $6) returning id",
        slug, f.users.at(Role::Creator).id, team_id, visibility, st, active);
    // A failed insert is turned into the model layer's error type, so callers see one kind of
    // failure for both queries.
    if (!row) co_return std::unexpected(models::db_error(row.error()));
    auto repo = co_await models::repo::find_by_id(db, models::RepoId{row->get<std::int64_t>("id")});
    co_return repo;
}

// Covers 2 ownerships, 2 visibilities and 4 statuses, which makes 16 repositories, each tried by 5
// roles: 80 combinations. The expected answers are worked out here from the role, not taken from
// the code under test.
TEST_F(RepoAccess, Matrix) {
    run([](pg::Executor db) -> awaitable<void> {
        auto fixture = co_await make_fixture(db, "1");
        // Google Test's own fatal assertions use a plain `return`, which a coroutine may not
        // contain, hence this macro.
        CO_ASSERT(fixture);
        const auto& f = *fixture;
        struct Status {
            const char* word;
            bool active;
        };
        // The last entry keeps the word "active" but clears the flag, to show that the flag alone
        // is enough to hide a repository.
        const Status statuses[] = {{"active", true}, {"archived", true}, {"deleted", true}, {"active", false}};
        const Role roles[] = {Role::Creator, Role::Member, Role::Owner, Role::Staff, Role::Outsider};
        for (bool team : {false, true}) {
            for (bool is_public : {true, false}) {
                for (const auto& st : statuses) {
                    auto made = co_await make_repo(db, f, team, is_public, st.word, st.active);
                    CO_ASSERT(made);
                    const auto& repo = *made;
                    bool hidden = std::string_view(st.word) == "deleted" || !st.active;
                    bool archived = std::string_view(st.word) == "archived";
                    for (Role role : roles) {
                        const auto& user = f.users.at(role);
                        // Personal repositories belong to their creator; team repositories to the team.
                        bool writer = role == Role::Staff || (team ? (role == Role::Member || role == Role::Owner)
                                                                   : role == Role::Creator);
                        // A plain team member may write but not manage; this is the one role for
                        // which the two answers differ.
                        bool manager = role == Role::Staff || (team ? role == Role::Owner : role == Role::Creator);
                        // Once hidden, neither being public nor the right to write helps. A member
                        // of the team behind a deleted public repository has writer true and
                        // manager false, so reading is refused.
                        bool reader = hidden ? manager : (is_public || writer);
                        std::string where = std::string(team ? "team " : "personal ") +
                                            (is_public ? "public " : "private ") + st.word +
                                            (st.active ? "" : " inactive") + " as " + role_name(role);

                        auto read = co_await shared_impl::ensure_repo_read_access(db, user, repo);
                        EXPECT_EQ(read.has_value(), reader) << where;
                        // Refusal has the same kind as a missing row, so a caller cannot tell a
                        // private repository from none.
                        if (!read) EXPECT_EQ(read.error().kind(), DbError::Kind::NotFound) << where;

                        auto write = co_await shared_impl::ensure_repo_write_access(db, repo, user);
                        // The order of these branches is the order of precedence: hidden beats
                        // archived, and archived beats the role. Even staff, who can read a
                        // deleted repository, get RepoNotFound when they ask to write.
                        if (hidden) {
                            EXPECT_TRUE(!write && write.error().kind == Kind::RepoNotFound) << where;
                        } else if (archived) {
                            EXPECT_TRUE(!write && write.error().kind == Kind::RepoArchived) << where;
                        } else if (writer) {
                            EXPECT_TRUE(write) << where;
                        } else {
                            EXPECT_TRUE(!write && write.error().kind == Kind::WriteAccessRequired) << where;
                        }

                        // These two answer from role and ownership alone: a team member still gets
                        // true for writing on an archived or deleted repository. A caller that is
                        // about to change something needs the status check of
                        // `ensure_repo_write_access` as well.
                        auto can_write = co_await shared_impl::can_write_repo(db, repo, user);
                        auto can_manage = co_await shared_impl::can_manage_repo(db, repo, user);
                        CO_ASSERT(can_write && can_manage);
                        EXPECT_EQ(*can_write, writer) << where;
                        EXPECT_EQ(*can_manage, manager) << where;
                    }
                }
            }
        }
    });
}

TEST_F(RepoAccess, PullAuthorsLoadersAndOwnedItems) {
    run([](pg::Executor db) -> awaitable<void> {
        auto fixture = co_await make_fixture(db, "2");
        CO_ASSERT(fixture);
        const auto& f = *fixture;
        const auto& outsider = f.users.at(Role::Outsider);
        const auto& creator = f.users.at(Role::Creator);

        // All four belong to the team, so the outsider has no rights of their own and whatever is
        // granted below comes from authorship or visibility.
        auto open_public = co_await make_repo(db, f, true, true, "active", true);
        auto archived_public = co_await make_repo(db, f, true, true, "archived", true);
        auto deleted_public = co_await make_repo(db, f, true, true, "deleted", true);
        auto open_private = co_await make_repo(db, f, true, false, "active", true);
        CO_ASSERT(open_public && archived_public && deleted_public && open_private);

        // The author of a pull keeps the author's rights only on a writable repository they can read.
        auto author_ok = co_await shared_impl::ensure_pull_author_or_repo_write_access(db, *open_public, outsider.id, outsider);
        EXPECT_TRUE(author_ok);
        auto author_archived =
            co_await shared_impl::ensure_pull_author_or_repo_write_access(db, *archived_public, outsider.id, outsider);
        EXPECT_TRUE(!author_archived && author_archived.error().kind == Kind::RepoArchived);
        auto author_deleted =
            co_await shared_impl::ensure_pull_author_or_repo_write_access(db, *deleted_public, outsider.id, outsider);
        EXPECT_TRUE(!author_deleted && author_deleted.error().kind == Kind::RepoNotFound);
        auto author_locked_out =
            co_await shared_impl::ensure_pull_author_or_repo_write_access(db, *open_private, outsider.id, outsider);
        // Being the author does not open a private repository, and the answer is RepoNotFound.
        // `ensure_repo_write_access` in the matrix answers WriteAccessRequired for the same user
        // and kind of repository.
        EXPECT_TRUE(!author_locked_out && author_locked_out.error().kind == Kind::RepoNotFound);
        auto not_author =
            co_await shared_impl::ensure_pull_author_or_repo_write_access(db, *open_public, creator.id, outsider);
        // The outsider can read this one but the pull is the creator's, so the refusal names the
        // missing right instead of hiding the repository.
        EXPECT_TRUE(!not_author && not_author.error().kind == Kind::WriteAccessRequired);

        // Loaders: a team repository is never found by its creator's username; refusal looks like absence.
        auto by_user = co_await shared_impl::load_user_repo_with_read_access(db, creator, creator.username.value, open_public->slug);
        EXPECT_TRUE(!by_user && by_user.error().kind() == DbError::Kind::NotFound);
        auto by_team = co_await shared_impl::load_team_repo_with_read_access(db, outsider, f.team_slug, open_public->slug);
        EXPECT_TRUE(by_team);
        auto refused = co_await shared_impl::load_team_repo_with_read_access(db, outsider, f.team_slug, open_private->slug);
        EXPECT_TRUE(!refused && refused.error().kind() == DbError::Kind::NotFound);
        // Personal and private, so the same username and slug must succeed for the creator and
        // look absent to the outsider.
        auto personal = co_await make_repo(db, f, false, false, "active", true);
        CO_ASSERT(personal);
        auto mine = co_await shared_impl::load_user_repo_with_read_access(db, creator, creator.username.value, personal->slug);
        EXPECT_TRUE(mine);
        auto theirs = co_await shared_impl::load_user_repo_with_read_access(db, outsider, creator.username.value, personal->slug);
        EXPECT_TRUE(!theirs && theirs.error().kind() == DbError::Kind::NotFound);

        // Owning the item is enough here, even in a private repository the outsider cannot read.
        auto uploader = co_await shared_impl::can_edit_owned_item(db, *open_private, outsider, outsider.id);
        EXPECT_TRUE(uploader && *uploader);
        auto stranger = co_await shared_impl::can_edit_owned_item(db, *open_private, outsider, creator.id);
        // Two checks in one: the query itself succeeded, and its answer was no.
        EXPECT_TRUE(stranger && !*stranger);
        // The item belongs to the creator, so this yes comes from the team role and not from
        // owning the item.
        auto team_owner = co_await shared_impl::can_edit_owned_item(db, *open_private, f.users.at(Role::Owner), creator.id);
        EXPECT_TRUE(team_owner && *team_owner);
    });
}

}  // namespace
