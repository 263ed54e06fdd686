// The paging extractors: the paging query of a request, with its links under the public base of the state.
#include "state/app_state.hpp"
#include "face/paging_request.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(PagingExtractor, ReadsTheRequestAndItsPublicBase) {
    core::state::AppState state;
    ASSERT_TRUE(state.set_base_url("https://host/forge"));
    http::Request api(http::Method::Get, "GET", "/api/v1/users?q=x&page=2", {});
    auto paging = core::paging::paging_from_request(api, state);
    ASSERT_TRUE(paging);
    EXPECT_EQ(paging->fill(std::vector<int>{}).previous, "https://host/api/v1/users?q=x");

    http::Request bad(http::Method::Get, "GET", "/alice/notes/threads?page=1&page_num=2", {});
    auto refused = core::paging::paging_from_request(bad, state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_EQ(refused.error().message, "Failed to deserialize query string: duplicate field `page_num`");

    http::Request events(http::Method::Get, "GET", "/api/v1/events?after_id=x", {});
    auto cursor = core::paging::cursor_paging_from_request(events, state);
    ASSERT_FALSE(cursor);
    EXPECT_EQ(cursor.error().message, "Failed to deserialize query string: invalid digit found in string");
}

}  // namespace
