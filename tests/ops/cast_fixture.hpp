#pragma once
// The people the operation suites act as, on one world per test: boss owns what a case works on, alice and
// olga are other readers, chief is staff; and the count of the events of one kind the operations stored.
#include <cstdint>
#include <string>

#include "vtest/world.hpp"

namespace ops_test {

class CastTest : public vtest::WorldTest {
protected:
    void SetUp() override {
        WorldTest::SetUp();
        if (HasFatalFailure()) return;
        boss_ = user("boss");
        alice_ = user("alice");
        olga_ = user("olga");
        chief_ = user("chief", {.staff = true});
    }

    std::int64_t events(const std::string& kind) { return count("select count(*)::bigint as n from event where kind = '" + kind + "'"); }

    models::User boss_, alice_, olga_, chief_;
};

}  // namespace ops_test
