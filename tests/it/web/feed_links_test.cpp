// Feed and history entries of threads and replies deleted since: the entry stays, its link goes.
#include <gtest/gtest.h>

#include <string>

#include "threads_fixture.hpp"

namespace {

using webthreads::contains;
using webthreads::Fields;
using webthreads::WebThreads;

// Creates two threads and two replies over HTTP, deletes one of each, then reads the author's
// history page and the home page as that same user. Both pages must keep the text of the deleted
// entries but link only to what still exists. A last pass requests the history's own links into
// this repository.
class WebFeedLinks : public WebThreads {};

TEST_F(WebFeedLinks, EntriesOfDeletedThreadsAndRepliesKeepTheirTextWithoutALink) {
    world->repo(*ann, "feedlinks", {.on_disk = true});
    const std::string repo = "/ann/feedlinks";
    const int kept = create_thread(ann, repo, "Kept thread");
    const int gone = create_thread(ann, repo, "Gone thread");
    const std::string kept_path = repo + "/threads/" + std::to_string(kept);
    ASSERT_EQ(reply(ann, kept_path, "first answer").status, 303);
    ASSERT_EQ(reply(ann, kept_path, "second answer").status, 303);
    auto b = as(ann);
    // Replies are addressed by their number within the thread, so 2 is the second answer and reply
    // 1 stays live for the link check.
    ASSERT_EQ(b.post_form(kept_path + "/replies/2/delete", Fields{{"csrf_token", token(b)}}).status, 303);
    ASSERT_EQ(b.post_form(repo + "/threads/" + std::to_string(gone) + "/delete", Fields{{"csrf_token", token(b)}}).status, 303);

    const std::string site = "http://127.0.0.1";
    for (const std::string& page : {std::string("/ann/history"), std::string("/")}) {
        SCOPED_TRACE(page);
        const std::string html = body(b, page);
        // Still linked: the live thread and its live reply.
        EXPECT_TRUE(contains(html, "href=\"" + site + kept_path + "\">#" + std::to_string(kept) + " Kept thread</a>")) << html;
        EXPECT_TRUE(contains(html, "href=\"" + site + kept_path + "?reply_root=1\">"));
        // Gone: the deleted thread's entry and the deleted reply's entry stay as text.
        EXPECT_TRUE(contains(html, "#" + std::to_string(gone) + " Gone thread in ann/feedlinks"));
        // The closing quote ends the match at the whole number: with a deleted thread 2, a link to
        // thread 21 does not count.
        EXPECT_FALSE(contains(html, "href=\"" + site + repo + "/threads/" + std::to_string(gone) + "\""));
        EXPECT_FALSE(contains(html, "reply_root=2")) << "the deleted reply is no link";
        EXPECT_TRUE(contains(html, "replied on thread #" + std::to_string(kept) + " in ann/feedlinks")) << "its entry stays";
    }
    // Every link of the history opens.
    const std::string history = body(b, "/ann/history");
    // The loop header has no step; the body moves past each match, or the same link would be found
    // forever.
    for (std::size_t at = 0; (at = history.find("class=\"event-link\" href=\"" + site, at)) != std::string::npos;) {
        // Skipping the site as well leaves a path such as /ann/feedlinks/threads/1 for the browser
        // to request.
        at += std::string("class=\"event-link\" href=\"").size() + site.size();
        const std::string target = history.substr(at, history.find('"', at) - at);
        // The slash on both sides keeps only pages below this repository; links elsewhere are not
        // requested.
        if (target.find("/feedlinks/") == std::string::npos) continue;
        EXPECT_EQ(b.get(target).status, 200) << target;
    }
}

}  // namespace
