// The upload list query: reading never refuses; checking reports the sort before the families.
#include <gtest/gtest.h>

#include "face/upload_list.hpp"

namespace {

using face::upload_list::parse_upload_list_options;
using face::upload_list::UploadListQuery;
using face::upload_list::UploadSort;

TEST(UploadListQuery, ReadingTheQueryText) {
    auto empty = UploadListQuery::from_query("");
    EXPECT_TRUE(empty.content_types.empty());
    EXPECT_FALSE(empty.sort || empty.search || empty.per_page);

    auto q = UploadListQuery::from_query(
        "sor%74=size&sort=-size&content_type=text&content_type=image&content_type=text&search=a+b%21&&per_page=%2B20"
        "&per_page=-5&per_page=99999999999&per_page=&page=3&Sort=name");
    EXPECT_EQ(q.sort, "-size");
    EXPECT_EQ(q.content_types, (std::vector<std::string>{"text", "image", "text"}));
    EXPECT_EQ(q.search, "a b!");
    EXPECT_EQ(q.per_page, 20u) << "later values that do not read leave the earlier one";

    const std::pair<const char*, std::optional<std::uint32_t>> per_page[] = {
        {"20", 20u}, {"%2B20", 20u}, {"000000000042", 42u}, {"4294967295", 4294967295u}, {"4294967296", {}}, {"-5", {}}, {"%2B", {}},
        {"", {}},    {"1%20", {}},   {"2e3", {}},
    };
    for (const auto& [text, expected] : per_page) {
        EXPECT_EQ(UploadListQuery::from_query(std::string("per_page=") + text).per_page, expected) << text;
    }
}

TEST(UploadListQuery, CheckingTheOptions) {
    struct Case {
        std::string query;
        std::string error;  // empty: accepted
        UploadSort sort = UploadSort::CreatedDesc;
        std::vector<std::string> families = {};
    };
    const Case cases[] = {
        {"", ""},
        {"sort=filename", "", UploadSort::Filename},
        {"sort=-filename", "", UploadSort::FilenameDesc},
        {"sort=created", "", UploadSort::Created},
        {"sort=size&sort=-size", "", UploadSort::SizeDesc},
        {"sort=size&sort=", "sort must use a supported upload sort value"},
        {"sort=SIZE", "sort must use a supported upload sort value"},
        {"sort=%20size", "sort must use a supported upload sort value"},
        {"content_type=text&content_type=image&content_type=text", "", UploadSort::CreatedDesc, {"image", "text"}},
        {"content_type=+++&content_type=+video+", "", UploadSort::CreatedDesc, {"video"}},
        {"content_type=other&content_type=image", "", UploadSort::CreatedDesc, {"image", "other"}},
        {"content_type=Image", "unsupported upload content type 'Image'"},
        {"content_type=+audio+&content_type=Image", "unsupported upload content type 'audio'"},
        {"sort=bad&content_type=bad", "sort must use a supported upload sort value"},
        {"content_type=bad&sort=bad", "sort must use a supported upload sort value"},  // whatever the query's order
    };
    for (const auto& c : cases) {
        auto options = parse_upload_list_options(UploadListQuery::from_query(c.query));
        if (!c.error.empty()) {
            ASSERT_FALSE(options) << c.query;
            EXPECT_EQ(options.error(), c.error) << c.query;
            continue;
        }
        ASSERT_TRUE(options) << c.query << ": " << options.error();
        EXPECT_EQ(options->sort, c.sort) << c.query;
        EXPECT_EQ(options->families, c.families) << c.query;
    }
}

TEST(UploadListQuery, SearchTextAndUuid) {
    auto blank = parse_upload_list_options(UploadListQuery::from_query("search=+%09+"));
    ASSERT_TRUE(blank);
    EXPECT_FALSE(blank->search_text);
    EXPECT_FALSE(blank->search_uuid);

    auto text = parse_upload_list_options(UploadListQuery::from_query("search=+report%25+"));
    EXPECT_EQ(text->search_text, "report%");
    EXPECT_FALSE(text->search_uuid);

    for (const char* form : {"0102A3B4-C5D6-E7F8-0910-111213141516", "0102a3b4c5d6e7f80910111213141516",
                             "%7B0102a3b4-c5d6-e7f8-0910-111213141516%7D", "urn:uuid:0102a3b4-c5d6-e7f8-0910-111213141516"}) {
        auto u = parse_upload_list_options(UploadListQuery::from_query(std::string("search=") + form));
        ASSERT_TRUE(u);
        ASSERT_TRUE(u->search_uuid) << form;
        EXPECT_EQ(u->search_uuid->to_string(), "0102a3b4-c5d6-e7f8-0910-111213141516");
        EXPECT_TRUE(u->search_text) << "the text is kept as search text too";
    }
    auto search = parse_upload_list_options(UploadListQuery::from_query("content_type=image&search=x"))->to_search();
    ASSERT_TRUE(search.families);
    EXPECT_EQ(*search.families, std::vector<std::string>{"image"});
    EXPECT_FALSE(parse_upload_list_options(UploadListQuery::from_query(""))->to_search().families) << "no families is no filter";
}

}  // namespace
