// The thread form's reader: pairs read in the order they came, the first bad one refused with its own text,
// the required fields looked for only after every pair, other fields passed over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/extract.hpp"
#include "web/repo/thread_pages.hpp"

namespace {

constexpr std::string_view kPrefix = "Failed to deserialize form body: ";
const std::string kRequired = "kind=task&status=open&priority=now&size=small&csrf_token=t";

std::expected<web::repo::ThreadForm, http::Rejection> read(const std::string& raw) {
    auto params = http::Params::read(raw);
    EXPECT_TRUE(params.has_value());
    params->with_prefix(std::string(kPrefix), 422);
    return web::repo::read_thread_form(*params);
}

TEST(ThreadForm, RefusesTheFirstBadPairInTheOrderTheyCame) {
    struct Case {
        std::string body;
        std::string refusal;
    };
    const std::string kinds = "expected one of `discussion`, `change`, `task`";
    const std::vector<Case> cases = {
        // A bad word is refused as it comes, before a required field is missed.
        {"size=medium", "size: unknown variant `medium`, expected `small` or `large`"},
        {"csrf_token=t&kind=Task", "kind: unknown variant `Task`, " + kinds},
        {"kind=", "kind: unknown variant ``, " + kinds},
        {"kind=%20task", "kind: unknown variant ` task`, " + kinds},
        {"priority=soon&status=gone", "priority: unknown variant `soon`, expected `now` or `later`"},
        {"status=gone&priority=soon", "status: unknown variant `gone`, expected one of `open`, `draft`, `closed`, `done`"},
        // The first of two faults wins, whichever kind of fault it is.
        {"title=a&title=a&size=medium", "duplicate field `title`"},
        {"size=medium&title=a&title=a", "size: unknown variant `medium`, expected `small` or `large`"},
        {kRequired + "&kind=task", "duplicate field `kind`"},
        {kRequired + "&csrf_token=t", "duplicate field `csrf_token`"},
        {"next=/a&" + kRequired + "&next=/a", "duplicate field `next`"},
        // Required fields are looked for in their order once the pairs are used up.
        {"", "missing field `kind`"},
        {"kind=task&status=open", "missing field `priority`"},
        {"csrf_token=t&size=large&priority=later&status=done", "missing field `kind`"},
        {"kind=task&status=open&priority=now&size=small", "missing field `csrf_token`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto form = read(c.body);
        ASSERT_FALSE(form.has_value());
        EXPECT_EQ(form.error().status, 422);
        EXPECT_EQ(form.error().message, std::string(kPrefix) + c.refusal);
    }
}

TEST(ThreadForm, ReadsTextsAsTypedAndPassesOverOtherFields) {
    auto form = read("&title=a+b&&body&attachment_upload_uuid=x&attachment_upload_uuid=y&" + kRequired + "&next=%2Fann%2Ftools&");
    ASSERT_TRUE(form.has_value()) << form.error().message;
    EXPECT_EQ(form->title, "a b");
    EXPECT_EQ(form->body, "");
    EXPECT_EQ(form->next, "/ann/tools");
    EXPECT_EQ(form->kind, models::RepoThreadKind::Task);
    EXPECT_EQ(form->status, models::RepoThreadStatus::Open);
    EXPECT_EQ(form->priority, models::RepoThreadPriority::Now);
    EXPECT_EQ(form->size, models::RepoThreadSize::Small);
    EXPECT_EQ(form->csrf_token, "t");

    form = read(kRequired + "&title=%20%20");
    ASSERT_TRUE(form.has_value());
    EXPECT_EQ(form->title, "  ");
    EXPECT_FALSE(form->body.has_value());
    EXPECT_FALSE(form->next.has_value());
}

}  // namespace
