// Setting a password: the hash runs while no pooled connection is held, so that on a pool of one connection
// every other request goes on while it runs.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "db/user.hpp"
#include "ops/user.hpp"
#include "runtime/runtime.hpp"
#include "vtest/world.hpp"

namespace {

// Holds every thread of the blocking pool until released, so that a job handed to the pool meanwhile waits
// in its queue and whatever its caller holds can be read while it waits.
class BlockingPoolGate {
public:
    explicit BlockingPoolGate(runtime::Runtime& rt) : threads_(rt.blocking_threads()) {
        for (unsigned i = 0; i < threads_; ++i) {
            boost::asio::post(rt.blocking_pool(), [this] {
                std::unique_lock lock(mutex_);
                ++held_;
                changed_.notify_all();
                changed_.wait(lock, [this] { return open_; });
            });
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return held_ == threads_; });
    }
    ~BlockingPoolGate() { open(); }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    unsigned threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned held_ = 0;
    bool open_ = false;
};

class UserPassword : public vtest::WorldTest {
protected:
    vtest::WorldOptions world_options() override { return {.connections = 1}; }

    // Connections of the state's pool handed out and not yet back.
    std::size_t in_use() { return world().pool()->size() - world().pool()->idle(); }

    // Waits until run_blocking has handed out more than `jobs` jobs and no connection is out, or a long while
    // has passed; false when no job came. A connection that stays out while the job waits is what fails the
    // caller; one out for a statement that ends by itself (work of an earlier case on the runtime) is not.
    bool job_handed_out(std::uint64_t jobs) {
        bool handed = false;
        for (int i = 0; i < 10'000; ++i) {
            handed = vtest::runtime().blocking_jobs() > jobs;
            if (handed && in_use() == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return handed;
    }
};

TEST_F(UserPassword, NoConnectionIsHeldWhileTheHashWaitsOrRuns) {
    auto staff = user("chief", vtest::UserOptions{.staff = true});
    auto ann = user("ann", vtest::UserOptions{.password = "old secret"});
    std::optional<std::size_t> held_during_hash;
    {
        BlockingPoolGate gate(vtest::runtime());
        const auto jobs = vtest::runtime().blocking_jobs();
        ops::user::PasswordInput input{.current = std::nullopt, .password = "new secret", .client = {}};
        auto pending = spawn(ops::user::set_password(state(), staff, "ann", input));
        ASSERT_TRUE(job_handed_out(jobs)) << "the hash never went to the blocking pool";
        held_during_hash = in_use();
        gate.open();
        auto set = settle(pending);
        ASSERT_TRUE(set) << set.error().debug();
    }
    EXPECT_EQ(*held_during_hash, 0U) << "a pooled connection was held while the hash waited for the blocking pool";
    EXPECT_TRUE(*wait(models::user::verify_password(db(), ann.id, "new secret")));
    EXPECT_FALSE(*wait(models::user::verify_password(db(), ann.id, "old secret")));
}

TEST_F(UserPassword, RefusalsComeBeforeTheHash) {
    auto staff = user("chief", vtest::UserOptions{.staff = true});
    auto bob = user("bob", vtest::UserOptions{.password = "bob secret"});
    struct Case {
        const char* what;
        models::User actor;
        const char* username;
        const char* code;
        std::optional<std::string> current = std::nullopt;
    } cases[] = {
        {"nobody of that name", staff, "ghost", "not_found"},
        {"another user's, not staff", bob, "chief", "staff_or_self"},
        // Staff giving a current password change their own as anyone does: named in other letters, it is not
        // the account the current password was checked against.
        {"one's own in other letters, unconfirmed", staff, "CHIEF", "password", "whatever"},
    };
    for (const auto& c : cases) {
        const auto jobs = vtest::runtime().blocking_jobs();
        ops::user::PasswordInput input{.current = c.current, .password = "whatever", .client = {}};
        auto r = wait(ops::user::set_password(state(), c.actor, c.username, input));
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().code(), c.code) << c.what << ": " << r.error().debug();
        EXPECT_EQ(vtest::runtime().blocking_jobs(), jobs) << c.what << ": hashed for a refusal";
    }
    EXPECT_TRUE(*wait(models::user::verify_password(db(), bob.id, "bob secret")));
}

// Staff setting a password from the staff pages give none of theirs, for their own account as for anyone's;
// anyone else's own password still asks for the current one.
TEST_F(UserPassword, StaffSetTheirOwnWithoutTheirCurrentPassword) {
    auto staff = user("chief", vtest::UserOptions{.staff = true, .password = "old secret"});
    auto bob = user("bob", vtest::UserOptions{.password = "bob secret"});
    const ops::user::PasswordInput none{.current = std::nullopt, .password = "new secret", .client = {}};
    auto own = wait(ops::user::set_password(state(), staff, "chief", none));
    ASSERT_TRUE(own) << own.error().debug();
    EXPECT_TRUE(*wait(models::user::verify_password(db(), staff.id, "new secret")));
    auto refused = wait(ops::user::set_password(state(), bob, "bob", none));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "password");
    EXPECT_TRUE(*wait(models::user::verify_password(db(), bob.id, "bob secret")));
}

}  // namespace
