// The user store against the real database.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/json.hpp"
#include "db/user.hpp"
#include "db/user_activity.hpp"
#include "vtest/world.hpp"

using boost::asio::awaitable;
using models::DbError;
namespace user = models::user;

namespace {

using UserStore = vtest::WorldTest;

// A field left unset in UserUpdate keeps its stored value, so each update is followed by checks on
// fields it did not name as well as on those it did.
CO_TEST_F(UserStore, CreateGivesTheDefaultsAndUpdateKeepsWhatIsAbsent) {
    pg::Executor db = world().db();
    CO_MUST(u, user::create(db, "alice", "alice@example.com", "", false));
    EXPECT_EQ(u.username.value, "alice");
    EXPECT_EQ(u.name, "");
    EXPECT_TRUE(u.is_active.value);
    EXPECT_FALSE(u.is_staff.value);
    EXPECT_EQ(u.activity, "");
    EXPECT_FALSE(u.activity_updated_at);
    EXPECT_TRUE(u.ping_mentions_enabled);
    EXPECT_TRUE(u.ping_mentions_team_only);
    EXPECT_FALSE(u.browser_notifications_enabled);
    // The hash is read with a direct query. No password was given to create, and the column then
    // holds "!", a value for which verify_password answers false and not an error.
    CO_MUST(stored, db.query_one("-- $1 - id\nselect hashed_password from user_ where id = $1", u.id));
    EXPECT_EQ(stored.get<std::string>("hashed_password"), "!");

    // An update that names no field must still succeed and return the current row, so callers need
    // not test for an empty change first.
    models::UserUpdate nothing;
    CO_MUST(same, user::update(db, u, nothing));
    EXPECT_EQ(same.username.value, "alice");
    EXPECT_EQ(same.email.value, "alice@example.com");

    // The activity text lives in its own table, one step away from user_. The row is added after u
    // was read, so u still carries "" and the "reviewing" expected below can only come from the
    // database, not from the object passed to update.
    CO_MUST(activity, db.execute("-- $1 - id\ninsert into user_activity (user_id, activity, updated_at) "
                                 "values ($1, 'reviewing', now())",
                                 u.id));
    models::UserUpdate rename;
    // The new name differs from the old one only in letter case. Usernames are unique without
    // regard to case, so this also shows that a row does not collide with itself.
    rename.username = "Alice";
    rename.is_active = false;
    CO_MUST(renamed, user::update(db, u, rename));
    EXPECT_EQ(renamed.username.value, "Alice");
    EXPECT_FALSE(renamed.is_active.value);
    EXPECT_EQ(renamed.email.value, "alice@example.com");
    EXPECT_EQ(renamed.activity, "reviewing");
    EXPECT_TRUE(renamed.activity_updated_at);
    EXPECT_EQ(renamed.uuid, u.uuid);
}

// A refused write comes back as an error value of kind Constraint, and callers tell the causes
// apart by constraint_name. The reserved-name refusal uses the same shape as the ones raised by
// the table, so one error path serves both.
CO_TEST_F(UserStore, WritesRefuseWithTheConstraintThatBroke) {
    pg::Executor db = world().db();
    CO_MUST(bob, user::create(db, "bob", "bob@example.com", "Bob", false));
    struct Case {
        std::string_view username, email, constraint;
    };
    const Case cases[] = {
        {"Admin", "x1@example.com", "reserved_user_username"},
        {"STAFF", "x2@example.com", "reserved_user_username"},
        {"repo.git", "x3@example.com", "reserved_user_username"},
        {"abcdefghijklmnopqrstu", "x4@example.com", "valid_user_username"},
        {"a.b", "x5@example.com", "valid_user_username"},
        {"carol", "", "valid_user_email"},
        {"BOB", "x6@example.com", "unique_user_username"},
        {"dave", "BOB@example.com", "unique_user_email"},
        // Two faults at once: the reserved test before any statement, the checks before the unique indexes,
        // and of two checks the first in name order.
        {"admin", "", "reserved_user_username"},
        {"BOB", "", "valid_user_email"},
        {"a.b", "", "valid_user_email"},
        {"a.b", "BOB@example.com", "valid_user_username"},
    };
    for (const auto& c : cases) {
        auto r = co_await user::create(db, c.username, c.email, "", false);
        // The error may be read only once the result is known to have failed. The CO_ form is
        // needed because a coroutine body cannot contain the plain return that gtest's ASSERT
        // macros expand to.
        CO_ASSERT(!r);
        EXPECT_EQ(r.error().kind(), DbError::Kind::Constraint) << c.username;
        EXPECT_EQ(r.error().constraint_name(), c.constraint) << c.username;
    }
    // Confirms that the refused calls left no row behind. "bob" is missing from the list because
    // the valid row created at the top would be counted, "BOB" being the same name once lowered.
    CO_MUST(count, db.query_one("-- no parameters\nselect count(*) as n from user_ "
                                "where lower(username) in ('admin', 'staff', 'repo.git', 'carol', 'dave')"));
    EXPECT_EQ(count.get<std::int64_t>("n"), 0);

    // Renaming goes through the same reserved-name test as creation; otherwise a user could take
    // such a name in two steps.
    models::UserUpdate to_me;
    to_me.username = "me";
    auto reserved = co_await user::update(db, bob, to_me);
    CO_ASSERT(!reserved);
    EXPECT_EQ(reserved.error().constraint_name(), "reserved_user_username");

    // The copy is valid in every field except its id, and the change itself is harmless, so the
    // only thing left to fail is finding the row. That must be NotFound and not a silent success
    // with nothing updated.
    models::User ghost = bob;
    ghost.id.value = 987654;
    models::UserUpdate rename;
    rename.name = "x";
    auto missing = co_await user::update(db, ghost, rename);
    CO_ASSERT(!missing);
    EXPECT_EQ(missing.error().kind(), DbError::Kind::NotFound);
}

CO_TEST_F(UserStore, LookupsIgnoreLetterCaseAndReportAbsence) {
    pg::Executor db = world().db();
    CO_MUST(erin, user::create(db, "erin", "Erin@Example.com", "Erin", false));
    models::UserUpdate deactivate;
    deactivate.is_active = false;
    // The user is deactivated before the lookups, so they also prove that finding by name, email
    // or uuid includes inactive users and that an inactive user still occupies the username.
    CO_MUST(inactive, user::update(db, erin, deactivate));
    CO_MUST(by_name, user::find_by_username(db, "ERIN"));
    EXPECT_EQ(by_name.username.value, "erin");
    CO_MUST(by_email, user::find_by_email(db, "erin@example.COM"));
    EXPECT_EQ(by_email.id, erin.id);
    CO_MUST(by_uuid, user::find_by_uuid(db, erin.uuid));
    EXPECT_EQ(by_uuid.id, erin.id);
    // Despite its name, this variable holds the answer to "is it available", so false means that
    // the name is taken.
    CO_MUST(taken, user::username_is_available(db, "erin"));
    EXPECT_FALSE(taken);
    CO_MUST(free, user::username_is_available(db, "nobody"));
    EXPECT_TRUE(free);

    // For the single-user lookups a missing row is an error of kind NotFound, not an empty
    // success. The ids and names here match nothing that the test created.
    auto none_id = co_await user::find_by_id(db, models::UserId{424242});
    auto none_name = co_await user::find_by_username(db, "nobody");
    auto none_mail = co_await user::find_by_email(db, "nobody@example.com");
    // Pointers let one loop check the three results without copying them; the results are locals
    // that outlive the vector.
    std::vector<const models::DbResult<models::User>*> absent{&none_id, &none_name, &none_mail};
    for (const auto* r : absent) {
        CO_ASSERT(!*r);
        EXPECT_EQ(r->error().kind(), DbError::Kind::NotFound);
        EXPECT_EQ(r->error().message(), "not found");
    }

    // Three ids go in, erin twice and one unknown, and one user comes out. Duplicates collapse and
    // unknown ids are dropped without an error, so a caller must match results by id and not by
    // position.
    std::vector<models::UserId> ids(2, erin.id);
    ids.push_back(models::UserId{424242});
    CO_MUST(users, user::find_by_ids(db, ids));
    EXPECT_EQ(users.size(), 1u);
    // An empty list is a valid request that gives an empty result.
    std::vector<models::UserId> no_ids;
    CO_MUST(none, user::find_by_ids(db, no_ids));
    EXPECT_TRUE(none.empty());
}

CO_TEST_F(UserStore, MentionableUsersShareATeamOrAreTheActor) {
    pg::Executor db = world().db();
    CO_MUST(actor, user::create(db, "m_actor", "m_actor@example.com", "", false));
    CO_MUST(mate, user::create(db, "m_mate", "m_mate@example.com", "", false));
    CO_MUST(stranger, user::create(db, "m_stranger", "m_stranger@example.com", "", false));
    CO_MUST(sleeper, user::create(db, "m_sleeper", "m_sleeper@example.com", "", false));
    // The sleeper joins the shared team below, so inactivity alone is what keeps that user out of
    // the result.
    models::UserUpdate deactivate;
    deactivate.is_active = false;
    CO_MUST(slept, user::update(db, sleeper, deactivate));
    // The shared team is inactive: sharing it is still enough.
    CO_MUST(team, db.query_one("-- no parameters\ninsert into team (slug, name, is_active) values ('m-team', 'M', false) "
                               "returning id"));
    auto team_id = team.get<std::int64_t>("id");
    // The stranger is left out on purpose: active and existing, but sharing no team with the
    // actor.
    std::vector<models::UserId> members{actor.id, mate.id, sleeper.id};
    for (auto member : members) {
        CO_MUST(added, db.execute("-- $1 - team_id\n-- $2 - user_id\n"
                                  "insert into team_member (team_id, user_id, role) values ($1, $2, 'member')",
                                  team_id, member));
    }
    // Five candidates give two users. "M_ACTOR" matches in spite of its case and needs no
    // team-mate, "m_mate" is listed twice but returned once, "m_stranger" shares no team and
    // "m_sleeper" is inactive.
    std::vector<std::string> candidates{"M_ACTOR", "m_mate", "m_stranger", "m_sleeper", "m_mate"};
    CO_MUST(found, user::find_mentionable(db, actor.id, candidates));
    std::vector<std::string> names;
    for (const auto& u : found) names.push_back(u.username.value);
    // Sorting keeps the test from depending on the order in which find_mentionable returns rows.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"m_actor", "m_mate"}));
    std::vector<std::string> no_candidates;
    CO_MUST(none, user::find_mentionable(db, actor.id, no_candidates));
    EXPECT_TRUE(none.empty());
}

TEST_F(UserStore, SearchRanksAndMatchesThePrefixLiterally) {
    // Each LIKE special character, "%", "_" and the backslash itself, gets a backslash in front,
    // and one bare "%" is appended as the wildcard. The six input characters thus become ten.
    EXPECT_EQ(user::prefix_search_pattern("a%b_c\\"), "a\\%b\\_c\\\\%");
    EXPECT_EQ(user::prefix_search_pattern(""), "%");
    wait([](pg::Executor db) -> awaitable<void> {
        // Eighteen names, s100 to s117, plus the four active ones below make at least 22 possible
        // hits, enough for the empty search at the end to run into its limit of 15.
        for (int i = 0; i < 18; ++i) {
            std::string name = "s" + std::to_string(100 + i), email = name + "@ex.com";
            CO_MUST(u, user::create(db, name, email, "", false));
        }
        // Each name probes one rule: "xsam" has the text but not at the start, and "saxm" would
        // match "sa_" as a prefix if the underscore were left as a wildcard.
        std::vector<std::string> more{"sam", "xsam", "sa_m", "saxm"};
        for (const auto& name : more) {
            std::string email = name + "@ex.com";
            CO_MUST(u, user::create(db, name, email, "", false));
        }
        // "samoff" starts with the searched text, so only the filter on active users can keep it
        // out of the hits.
        CO_MUST(off, user::create(db, "samoff", "samoff@ex.com", "", false));
        models::UserUpdate deactivate;
        deactivate.is_active = false;
        CO_MUST(offed, user::update(db, off, deactivate));

        CO_MUST(hits, user::search(db, "SAM"));
        CO_ASSERT(!hits.empty());
        EXPECT_EQ(hits.front().username, "sam");
        for (const auto& h : hits) EXPECT_NE(h.username, "samoff");

        // "_" is a literal underscore in the prefix test, so sa_m outranks saxm.
        CO_MUST(underscore, user::search(db, "sa_"));
        // Calling front() on an empty vector is undefined, so the test must stop here if nothing
        // was found.
        CO_ASSERT(!underscore.empty());
        EXPECT_EQ(underscore.front().username, "sa_m");

        CO_MUST(all, user::search(db, ""));
        EXPECT_EQ(all.size(), 15u);
    }(db()));
}

// Both r_kim and r_kit match "r_ki", and the plain search puts r_kim first. That fixed baseline is
// what makes the changed order in the repository search meaningful.
CO_TEST_F(UserStore, SearchForRepoPrefersParticipants) {
    pg::Executor db = world().db();
    CO_MUST(owner, user::create(db, "r_owner", "r_owner@ex.com", "", false));
    CO_MUST(kim, user::create(db, "r_kim", "r_kim@ex.com", "", false));
    CO_MUST(kit, user::create(db, "r_kit", "r_kit@ex.com", "", false));
    CO_MUST(repo, db.query_one("-- $1 - created_by_id\n"
                               "insert into repo (slug, name, created_by_id) values ('r-repo', 'R', $1) returning id",
                               owner.id));
    models::RepoId repo_id{repo.get<std::int64_t>("id")};
    // Having opened this thread is r_kit's only tie to the repository, and it is enough to move
    // that user ahead of r_kim.
    CO_MUST(thread, db.execute("-- $1 - repo_id\n-- $2 - created_by_id\n"
                               "insert into repo_thread (repo_id, number, title, created_by_id) values ($1, 1, 't', $2)",
                               repo_id, kit.id));
    CO_MUST(plain, user::search(db, "r_ki"));
    CO_MUST(ranked, user::search_for_repo(db, "r_ki", repo_id));
    CO_ASSERT(plain.size() >= 2u);
    EXPECT_EQ(plain.front().username, "r_kim");
    EXPECT_EQ(ranked.front().username, "r_kit");
}

TEST_F(UserStore, PasswordsAreArgon2idPhcStrings) {
    wait([](pg::Executor db) -> awaitable<void> {
        CO_MUST(u, user::create(db, "pw_user", "pw@ex.com", "", false));
        // For a user without a usable password, even the empty password is a normal "no",
        // delivered as a successful result holding false.
        CO_MUST(no_password, user::verify_password(db, u.id, ""));
        EXPECT_FALSE(no_password);

        const std::string_view read = "-- $1 - id\nselect hashed_password from user_ where id = $1";
        auto set1 = co_await user::set_hashed_password(db, u, "correct horse");
        CO_ASSERT(set1);
        CO_MUST(row1, db.query_one(read, u.id));
        // The same password is stored a second time because a fresh random salt must make the two
        // strings differ, although both verify the same text.
        auto set2 = co_await user::set_hashed_password(db, u, "correct horse");
        CO_ASSERT(set2);
        CO_MUST(row2, db.query_one(read, u.id));
        std::vector<std::string> phcs{row1.get<std::string>("hashed_password"), row2.get<std::string>("hashed_password")};
        EXPECT_NE(phcs[0], phcs[1]);
        for (const auto& phc : phcs) {
            // The prefix pins the algorithm, version and costs. In
            // "$argon2id$v=19$m=19456,t=2,p=1$salt$hash" there are five "$" signs, and the four
            // "=" signs belong to v, m, t and p; base64 padding would raise that second count.
            EXPECT_TRUE(phc.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << phc;
            EXPECT_EQ(std::count(phc.begin(), phc.end(), '$'), 5) << phc;
            EXPECT_EQ(std::count(phc.begin(), phc.end(), '='), 4) << phc;  // unpadded salt and hash
        }
        CO_MUST(right, user::verify_password(db, u.id, "correct horse"));
        EXPECT_TRUE(right);
        // The trailing space matters: the password is compared exactly as typed, without trimming.
        CO_MUST(wrong, user::verify_password(db, u.id, "correct horse "));
        EXPECT_FALSE(wrong);

        // A stored value that cannot be read as a hash is reported as an error of kind Password.
        // It must stay distinct from false, which means that the password did not match.
        CO_MUST(broken_row, db.execute("-- $1 - id\nupdate user_ set hashed_password = 'not a phc' where id = $1", u.id));
        auto broken = co_await user::verify_password(db, u.id, "x");
        CO_ASSERT(!broken);
        EXPECT_EQ(broken.error().kind(), DbError::Kind::Password);

        models::User ghost = u;
        ghost.id.value = 55555;
        auto missing = co_await user::set_hashed_password(db, ghost, "x");
        CO_ASSERT(!missing);
        EXPECT_EQ(missing.error().kind(), DbError::Kind::NotFound);
    }(db()));
    // The parameters come from the stored string, so other Argon2 variants still verify.
    auto legacy = user::hash_password("pw");
    ASSERT_TRUE(legacy);
    // The result is an optional<bool>, so it is compared with true and not tested directly: an
    // optional that holds false would itself count as true. There are three outcomes: match,
    // mismatch and, for a string such as "argon2id", nullopt.
    EXPECT_EQ(user::check_password(*legacy, "pw"), true);
    EXPECT_EQ(user::check_password("$argon2i$v=19$m=256,t=1,p=1$c29tZXNhbHQ$iekCn0Y3spW+sCcFanM2xBT63UP2sghkUoHLIUpWRS8", "nope"), false);
    EXPECT_EQ(user::check_password("$bcrypt$whatever", "password"), false);
    EXPECT_EQ(user::check_password("argon2id", "password"), std::nullopt);
}

// Holds every thread of the test runtime's blocking pool until released, so work handed to the pool waits.
class HeldBlockingPool {
public:
    // One job is posted for each blocking thread, and the constructor returns only when all of
    // them are running. From then on any other job has to queue. This relies on the pool having at
    // least kBlockingThreads threads free; with fewer, the wait would last until some became free.
    HeldBlockingPool() {
        for (unsigned i = 0; i < vtest::kBlockingThreads; ++i)
            boost::asio::post(vtest::runtime().blocking_pool(), [this] {
                std::unique_lock lock(mutex_);
                ++holding_;
                // One condition variable serves both sides: the owner waits on holding_ and the
                // jobs wait on released_. Waking a single waiter could pick one whose condition is
                // still false, so every change wakes all.
                changed_.notify_all();
                // Waiting gives up the mutex, which lets the other jobs count themselves in. The
                // predicate also covers a release that came before this point.
                changed_.wait(lock, [this] { return released_; });
                --holding_;
                // The lock is still held here, so the destructor cannot leave its wait and destroy
                // changed_ before this call has returned.
                changed_.notify_all();
            });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return holding_ == vtest::kBlockingThreads; });
    }
    // The jobs use this object through its pointer, so it must not go away before the last one has
    // counted itself out. Calling release() again is harmless when the test has already done so.
    ~HeldBlockingPool() {
        release();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return holding_ == 0; });
    }
    // The posted jobs keep the address of this object, so a copy could not take over its role.
    HeldBlockingPool(const HeldBlockingPool&) = delete;
    HeldBlockingPool& operator=(const HeldBlockingPool&) = delete;
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Number of jobs now occupying a thread, from 0 to kBlockingThreads; read and written only
    // under mutex_, like released_.
    unsigned holding_ = 0;
    bool released_ = false;
};

// Argon2 never runs on the caller's thread: while every blocking thread is held, a hash or a check waits for
// one (and the runtime counts the job it handed over), and it finishes once they are let go.
TEST_F(UserStore, PasswordWorkRunsOnTheBlockingPool) {
    pg::Executor db = world().db();
    models::User u = user("pool_user");
    const std::string secret = "pool secret";
    // A password is stored while the pool is still free, so the check case has something to verify
    // whatever the order of the cases.
    ASSERT_TRUE(wait(user::set_hashed_password(db, u, secret)));
    struct Case {
        const char* what;
        // A factory rather than a ready awaitable, so that the operation is created after the pool
        // is held. The lambdas capture by reference, and the array keeps them alive until each
        // operation has settled.
        std::function<awaitable<bool>()> start;
    };
    const Case cases[] = {
        {"hash",
         [&]() -> awaitable<bool> {
             auto stored = co_await user::set_hashed_password(db, u, secret);
             co_return stored.has_value();
         }},
        {"check",
         [&]() -> awaitable<bool> {
             auto ok = co_await user::verify_password(db, u.id, secret);
             co_return ok&&* ok;
         }},
    };
    runtime::Runtime& rt = vtest::runtime();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter already includes earlier work, such as the hash stored above, so each case
        // compares against its own starting value.
        std::uint64_t before = rt.blocking_jobs();
        HeldBlockingPool held;
        auto pending = spawn(c.start());
        // Until the work is handed to the pool, or the operation ends without it.
        while (rt.blocking_jobs() == before && pending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {}
        // A wait of zero seconds only polls. The loop above ends in two ways, and this separates
        // them: an operation that did its hashing on the calling thread would already be ready.
        EXPECT_NE(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "finished while every blocking thread was held";
        EXPECT_GT(rt.blocking_jobs(), before);
        // The release must come before settling, because the operation cannot finish while every
        // blocking thread is held.
        held.release();
        EXPECT_TRUE(settle(pending));
    }
}

TEST_F(UserStore, SerialisedFormAndBriefRow) {
    using namespace std::chrono;
    models::User u;
    u.uuid.value = *base::uuid::parse("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    u.username.value = "zoe";
    u.email.value = "zoe@ex.com";
    // The extra 120000 microseconds are 120 milliseconds, which the output shows as ".120".
    u.created_at.value = sys_days{2024y / January / 2} + 3h + 120000us;
    // The whole text is compared, so key order counts too. This user was never stored, which is
    // why is_active is false here while a created user starts active. The numeric id does not
    // appear in the output.
    EXPECT_EQ(base::json::write(user::serialize_user(u)),
              R"({"uuid":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","username":"zoe","email":"zoe@ex.com","name":"",)"
              R"("activity":"","activity_updated_at":null,"is_staff":false,"is_active":false,)"
              R"("ping_mentions_enabled":true,"ping_mentions_team_only":true,"browser_notifications_enabled":false,)"
              R"("created_at":"2024-01-02T03:00:00.120Z"})");
    wait([](pg::Executor db) -> awaitable<void> {
        CO_MUST(u, user::create(db, "brief", "brief@ex.com", "Brief", false));
        std::vector<models::UserId> ids(1, u.id);
        CO_MUST(full, db.query_one("-- $1 - ids\nselect id, uuid, name, username from user_ where id = any($1)", ids));
        auto row = user::read_user_brief_row(full);
        CO_ASSERT(row);
        EXPECT_EQ(row->name, "Brief");
        // The same query without the name column must give a failed result, not a row with an
        // empty name.
        CO_MUST(no_name, db.query_one("-- $1 - ids\nselect id, uuid, username from user_ where id = any($1)", ids));
        EXPECT_FALSE(user::read_user_brief_row(no_name));
    }(db()));
}

}  // namespace

namespace {

CO_TEST_F(UserStore, ActivityTimeMovesOnlyWhenTheTextChanges) {
    pg::Executor db = world().db();
    CO_MUST(u, user::create(db, "act_user", "act@ex.com", "", false));
    // Two layers are at work: the macro unwraps the database result, and what remains is itself
    // optional. Having no activity row is therefore a success without a value, unlike the NotFound
    // of the user lookups.
    CO_MUST(none, user::find_activity(db, u.id));
    EXPECT_FALSE(none);

    // A first empty text is stored without a time, since nothing has changed from the user's point
    // of view.
    CO_MUST(empty, user::upsert_activity(db, u.id, ""));
    EXPECT_FALSE(empty.updated_at);
    CO_MUST(set, user::upsert_activity(db, u.id, "reviewing #4"));
    CO_ASSERT(set.updated_at);
    CO_MUST(found, user::find_activity(db, u.id));
    CO_ASSERT(found);
    EXPECT_EQ(found->activity, "reviewing #4");

    // Moving the stored time back an hour makes the next checks independent of clock resolution.
    // If the text was set at 12:00, the row now says 11:00: repeating the same text must return
    // 11:00, and clearing it must return something later.
    CO_MUST(backdated, db.execute("-- $1 - id\nupdate user_activity set updated_at = updated_at - interval '1 hour' "
                                  "where user_id = $1",
                                  u.id));
    CO_MUST(again, user::upsert_activity(db, u.id, "reviewing #4"));
    EXPECT_LT(again.updated_at->value, set.updated_at->value);
    // Emptying an existing text is a change and gets a new time, in contrast to the first empty
    // text above.
    CO_MUST(cleared, user::upsert_activity(db, u.id, ""));
    EXPECT_GT(cleared.updated_at->value, again.updated_at->value);

    std::string too_long(1001, 'x');
    auto refused = co_await user::upsert_activity(db, u.id, too_long);
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().constraint_name(), "valid_user_activity");
}

}  // namespace

namespace {

CO_TEST_F(UserStore, DeactivateUnusablePasswordAndSharedTeams) {
    pg::Executor db = world().db();
    CO_MUST(a, user::create(db, "sh_a", "sh_a@ex.com", "", false));
    CO_MUST(b, user::create(db, "sh_b", "sh_b@ex.com", "", false));
    CO_MUST(c, user::create(db, "sh_c", "sh_c@ex.com", "", false));
    CO_MUST(active_team, db.query_one("-- no parameters\ninsert into team (slug, name) values ('sh-on', 'On') returning id"));
    CO_MUST(idle_team, db.query_one("-- no parameters\ninsert into team (slug, name, is_active) values ('sh-off', "
                                    "'Off', false) returning id"));
    const std::string_view add =
        "-- $1 - team_id\n-- $2 - user_id\n"
        "insert into team_member (team_id, user_id, role) values ($1, $2, 'member')";
    auto on = active_team.get<std::int64_t>("id"), off = idle_team.get<std::int64_t>("id");
    // User a is in both teams, b only in the active one and c only in the inactive one. Unlike
    // find_mentionable, shares_team does not accept an inactive team.
    CO_MUST(a_on, db.execute(add, on, a.id));
    CO_MUST(b_on, db.execute(add, on, b.id));
    CO_MUST(a_off, db.execute(add, off, a.id));
    CO_MUST(c_off, db.execute(add, off, c.id));
    CO_MUST(ab, user::shares_team(db, a.id, b.id));
    EXPECT_TRUE(ab);
    CO_MUST(ac, user::shares_team(db, a.id, c.id));
    EXPECT_FALSE(ac);  // only an inactive team in common

    // A real password is set first, so the failed check afterwards proves that it was replaced and
    // not that it never existed.
    CO_MUST(pw, user::set_hashed_password(db, a, "secret"));
    CO_MUST(unusable, user::set_unusable_password(db, a.id));
    CO_MUST(verified, user::verify_password(db, a.id, "secret"));
    EXPECT_FALSE(verified);

    CO_MUST(gone, user::deactivate(db, b.id));
    EXPECT_FALSE(gone.is_active.value);
    EXPECT_EQ(gone.username.value, "sh_b");
    // Deactivating an inactive user succeeds again; only an id without a row is an error.
    CO_MUST(again, user::deactivate(db, b.id));
    EXPECT_FALSE(again.is_active.value);
    auto missing = co_await user::deactivate(db, models::UserId{777777});
    CO_ASSERT(!missing);
    EXPECT_EQ(missing.error().kind(), DbError::Kind::NotFound);
}

}  // namespace
