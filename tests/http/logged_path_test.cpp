// How a request's target is written in a log line: a path below a hidden prefix keeps the prefix alone,
// whichever form the target comes in.
#include "http/logged_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(LoggedPath, APathBelowAHiddenPrefixKeepsThePrefixAloneInEveryForm) {
    const std::vector<std::string> hidden{"/signup/invite/", "/items/"};
    struct Case {
        const char* target;
        const char* logged;
    };
    const Case cases[] = {
        {"/signup/invite/0f8fad5b-d9cb-469f-a165-70867728950e", "/signup/invite/*"},
        {"/signup/invite/0f8fad5b?next=%2F", "/signup/invite/*"},
        {"/items/", "/items/*"},
        {"/items/secret/fail", "/items/*"},
        // The absolute form a client may send in place of the path.
        {"http://forge.example/signup/invite/0f8fad5b?x=1", "http://forge.example/signup/invite/*"},
        {"https://forge.example:8443/items/secret", "https://forge.example:8443/items/*"},
        // Not below a prefix: as sent, query included.
        {"/signup/invite", "/signup/invite"},
        {"/signup/invites/x", "/signup/invites/x"},
        {"/answer/500?q=a%20b", "/answer/500?q=a%20b"},
        {"/x/signup/invite/secret", "/x/signup/invite/secret"},
        {"http://forge.example", "http://forge.example"},
        {"http://forge.example/other?q=/items/", "http://forge.example/other?q=/items/"},
        {"*", "*"},
        {"forge.example:443", "forge.example:443"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(http::logged_path(c.target, hidden), c.logged) << c.target;
    EXPECT_EQ(http::logged_path("/signup/invite/secret", {}), "/signup/invite/secret");
}

}  // namespace
