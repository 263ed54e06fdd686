// The changed files of the pull page: what the cache of sections keeps and drops, and, against
// a real database and repositories the git client wrote, that a second view of the same two commits takes the
// kept section while a pull whose source moved gets a section of its own.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "vtest/world.hpp"
#include "web/repo/pull_comparison.hpp"

namespace {

using web::repo::SectionCache;

// A section of `n` bytes that names itself by `c`.
std::shared_ptr<const web::repo::ChangedFiles> text(std::size_t n, char c) {
    auto s = std::make_shared<web::repo::ChangedFiles>();
    s->keys = std::make_shared<const boost::json::value>(boost::json::object{{"name", std::string(1, c)}});
    s->bytes = n;
    return s;
}
std::string name_of(const std::shared_ptr<const web::repo::ChangedFiles>& s) {
    return std::string(s->keys->as_object().at("name").as_string());
}

TEST(SectionCache, KeepsWithinItsBytesAndDropsTheLeastRecentlyUsed) {
    // Room for three sections of 1,000 bytes with short keys, not four.
    SectionCache cache(3 * 1000 + 3 * 400);
    for (const char* k : {"a", "b", "c"}) cache.keep(k, text(1000, k[0]));
    EXPECT_EQ(cache.size(), 3U);
    ASSERT_NE(cache.find("a"), nullptr);  // "b" is now the least recently used
    cache.keep("d", text(1000, 'd'));
    EXPECT_EQ(cache.size(), 3U);
    EXPECT_EQ(cache.find("b"), nullptr);
    for (const char* k : {"a", "c", "d"}) {
        auto kept = cache.find(k);
        ASSERT_NE(kept, nullptr) << k;
        EXPECT_EQ(name_of(kept), std::string(1, k[0]));
    }
    EXPECT_LE(cache.bytes(), 3U * 1000 + 3 * 400);

    // The same key kept twice is one entry, and the first text stays.
    const std::size_t before = cache.bytes();
    cache.keep("d", text(1000, 'x'));
    EXPECT_EQ(cache.bytes(), before);
    EXPECT_EQ(name_of(cache.find("d")), "d");

    // A section larger than the whole cache is never kept and drops nothing.
    cache.keep("huge", text(10000, 'h'));
    EXPECT_EQ(cache.find("huge"), nullptr);
    EXPECT_EQ(cache.size(), 3U);

    // One that needs all the room drops everything else.
    cache.keep("wide", text(4000, 'w'));
    EXPECT_EQ(cache.size(), 1U);
    EXPECT_NE(cache.find("wide"), nullptr);
}

class ChangedFilesSection : public vtest::WorldTest {
protected:
    std::shared_ptr<const web::repo::ChangedFiles> section(SectionCache& cache, const models::Repo& repo, const models::RepoPull& pull) {
        auto c = wait(web::repo::load_pull_comparison(state(), std::nullopt, repo, pull));
        if (!c) throw std::runtime_error("comparison: " + c.error().debug());
        auto s = web::repo::changed_files_section(cache, state(), repo, *c, "/olive/tools", "/olive/tools/pulls/1/diff/");
        if (!s) throw std::runtime_error("section: " + s.error().debug());
        return *s;
    }
    static std::int64_t total(const std::shared_ptr<const web::repo::ChangedFiles>& s, const char* key) {
        return s->keys->as_object().at(key).to_number<std::int64_t>();
    }
    static std::vector<std::string> paths(const std::shared_ptr<const web::repo::ChangedFiles>& s) {
        std::vector<std::string> out;
        for (const auto& d : s->keys->as_object().at("diffs").as_array()) out.emplace_back(d.as_object().at("path").as_string());
        return out;
    }
};

TEST_F(ChangedFilesSection, ASecondViewTakesTheKeptSectionAndAMovedSourceGetsItsOwn) {
    auto olive = user("olive");
    auto pat = user("pat");
    auto repo = world().repo(olive, "tools", {.on_disk = true});
    world().commit(repo, "main", "a.txt", "one\ntwo\nthree\n");
    world().commit(repo, "topic", "a.txt", "one\n2\nthree\n", "main");
    world().commit(repo, "topic", "b.txt", "first words\n");
    auto pull = world().pull(repo, pat, {.source_ref = "topic"});

    SectionCache cache(web::repo::kChangedFilesCacheBytes);
    auto first = section(cache, repo, pull);
    EXPECT_EQ(total(first, "files_changed"), 2);
    EXPECT_EQ(paths(first), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_NE(first->html->find("data-files-changed=\"2\""), std::string::npos) << *first->html;
    EXPECT_NE(first->html->find("data-diff-path=\"b.txt\""), std::string::npos);
    auto second = section(cache, repo, pull);
    EXPECT_EQ(second.get(), first.get()) << "the same two commits: the kept section";
    EXPECT_EQ(cache.size(), 1U);
    SectionCache empty(web::repo::kChangedFilesCacheBytes);
    EXPECT_EQ(*section(empty, repo, pull)->keys, *first->keys) << "what was kept is what a fresh comparison gives";
    EXPECT_EQ(*section(empty, repo, pull)->html, *first->html);

    // The source branch moves: the page compares the new tip, never the kept section of the old one.
    world().commit(repo, "topic", "a.txt", "one\n2\nthree\nfour\n");
    auto moved = section(cache, repo, pull);
    EXPECT_NE(moved.get(), first.get());
    EXPECT_NE(*moved->keys, *first->keys);
    EXPECT_EQ(total(moved, "insertions"), 3);
    EXPECT_EQ(*section(empty, repo, pull)->keys, *moved->keys);
    EXPECT_EQ(cache.size(), 2U);

    // So does the target branch.
    world().commit(repo, "main", "c.txt", "on main\n");
    auto rebased = section(cache, repo, pull);
    EXPECT_EQ(total(rebased, "files_changed"), 3);
    EXPECT_EQ(cache.size(), 3U);
}

}  // namespace
