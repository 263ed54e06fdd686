// A server's id and what this process knows of which servers ended: ids are drawn at random (never a process
// id, which every server in a container of its own shares), read back from the names made with them, and judged
// ended only as the database said (what the lease's renewals taught), or when they are of the process-id form
// of servers from before the table of servers, of which none runs beside these.
#include "runtime/server_marks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

namespace {

namespace marks = runtime::server_marks;

}  // namespace

// What names a server's leftovers is read back to the id it was made with, and nothing else is: a name made
// before names carried their server (six characters after the prefix), or a near miss, names no server.
TEST(ServerMarks, NamesCarryTheIdTheyWereMadeWithAndOthersNone) {
    struct Case {
        std::string name;
        std::optional<std::string> owner;
    };
    const Case in_names[] = {
        {"voskarn-fork-123@-4638838787996282876-Ab12Cd", "123@-4638838787996282876"},
        {"voskarn-fork-123@45-Ab12Cd", "123@45"},
        {"voskarn-fork-0123456789abcdef0123-Ab12Cd", "0123456789abcdef0123"},
        {"voskarn-fork-0123456789abcdef012-Ab12Cd", std::nullopt},
        {"voskarn-fork-0123456789ABCDEF0123-Ab12Cd", std::nullopt},
        {"voskarn-fork-Ab12Cd", std::nullopt},
        {"voskarn-fork-123@-Ab12Cd", std::nullopt},
        {"voskarn-fork-@45-Ab12Cd", std::nullopt},
        {"voskarn-fork-12x@45-Ab12Cd", std::nullopt},
        {"voskarn-fork-123@45Ab12Cd", std::nullopt},
        {"other-123@45-Ab12Cd", std::nullopt},
    };
    for (const auto& c : in_names) EXPECT_EQ(marks::owner_in_name(c.name, "voskarn-fork-"), c.owner) << c.name;
    const Case folders[] = {
        {"by-123@-45", "123@-45"}, {"by-123", std::nullopt},     {"by-00000000000000000000", "00000000000000000000"},
        {"by-", std::nullopt},     {"server-123", std::nullopt}, {"123@45", std::nullopt},
    };
    for (const auto& c : folders) EXPECT_EQ(marks::owner_of_folder(c.name), c.owner) << c.name;
    EXPECT_EQ(marks::owner_of_folder(marks::own_folder_name("9@-9")), "9@-9");
}

// Ids are drawn afresh each time and are of the form names carry.
TEST(ServerMarks, IdsAreDrawnAtRandomInTheirOwnForm) {
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        const std::string id = marks::draw_id();
        EXPECT_TRUE(marks::is_server_id(id)) << id;
        EXPECT_FALSE(marks::is_earlier_form(id)) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 100u);
}

// Ended is what the database said, never this process's own, and the process-id form always: an id nobody
// said anything of (a server enrolling while the set was read) is not ended.
TEST(ServerMarks, EndedIsWhatTheDatabaseSaidAndTheEarlierFormNeverThisProcess) {
    const std::string own = marks::draw_id(), gone = marks::draw_id(), unknown = marks::draw_id();
    marks::set_own_id(own);
    const auto before = marks::ended_generation();
    marks::learn_ended({gone, own});
    EXPECT_GT(marks::ended_generation(), before);
    const auto grown = marks::ended_generation();
    marks::learn_ended({gone});
    EXPECT_EQ(marks::ended_generation(), grown) << "nothing new was learned";
    const auto ended = marks::known_ended();
    EXPECT_TRUE(ended(gone));
    EXPECT_FALSE(ended(own));
    EXPECT_FALSE(ended(unknown));
    EXPECT_TRUE(ended("1@-1"));
    EXPECT_TRUE(ended("123@45"));
    marks::set_own_id("");
}

// Usable until the time the last renewal allows; a time gone by stops it.
TEST(ServerMarks, UsableUntilTheLastRenewalsTime) {
    marks::set_usable_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
    EXPECT_TRUE(marks::usable());
    marks::set_usable_until(std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
    EXPECT_FALSE(marks::usable());
    marks::set_usable_until(std::chrono::steady_clock::time_point::min());
    EXPECT_FALSE(marks::usable());
    marks::set_usable_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
}
