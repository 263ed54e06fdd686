// The reply routes over HTTP against the real server: a reply shown alone (redirect or htmx fragment), its edit
// page and fragment, the update, status and delete actions with their htmx answers, who may do them where, and
// the form readers' refusals.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "threads_fixture.hpp"

namespace webthreads {
namespace {

class WebReplies : public WebThreads {
protected:
    using Headers = std::vector<std::pair<std::string, std::string>>;
    static inline const Headers kHtmx = {{"hx-request", "true"}};

    // A thread on `repo` by ann; its path.
    static std::string new_thread(const std::string& repo, const std::string& title) {
        return repo + "/threads/" + std::to_string(create_thread(ann, repo, title));
    }
    // Posts to one reply's action with the browser's token and `fields`.
    static vtest::HttpResponse act(webtest::Browser& b, const std::string& thread_path, int reply, const std::string& action, Fields fields,
                                   Headers headers = {}) {
        fields = merged({{"csrf_token", token(b)}}, fields);
        return b.post_form(thread_path + "/replies/" + std::to_string(reply) + "/" + action, fields, std::move(headers));
    }
    // A thread with one reply (r1) in each place: bob's on a public repository, mia's on her team's private one,
    // and ann's on a repository `slug` of hers archived after she wrote it.
    struct Places {
        std::string pub, team, archived;
    };
    static Places replied_places(const std::string& slug) {
        Places at;
        at.pub = new_thread("/ann/tools", "On " + slug);
        EXPECT_EQ(reply(bob, at.pub, "by bob").status, 303);
        at.team = "/teams/core/api/threads/" + std::to_string(create_thread(olga, "/teams/core/api", "Team " + slug));
        EXPECT_EQ(reply(mia, at.team, "by mia").status, 303);
        auto repo = world->repo(*ann, slug, {.on_disk = true});
        at.archived = new_thread("/ann/" + slug, "Kept in " + slug);
        EXPECT_EQ(reply(ann, at.archived, "by ann").status, 303);
        world->alter_repo(repo, "status = 'archived'");
        return at;
    }
};

TEST_F(WebReplies, UpdateAndStatusAppendVersionsAndComeBackToTheView) {
    const std::string path = new_thread("/ann/tools", "Versions");
    ASSERT_EQ(reply(bob, path, "first text").status, 303);  // r1
    auto b = as(bob);
    auto r = act(b, path, 1, "update",
                 {{"kind", "proposal"},
                  {"status", "open"},
                  {"body", "  second text \n"},
                  {"reply_root", "1"},
                  {"sort", "a b"},
                  {"page", "+2"},
                  {"next", "https://elsewhere.example/"}});
    EXPECT_EQ(answer(r), std::make_pair(303, path + "?reply_root=1&sort=a+b&page=2")) << "back to the posted view, never to next";
    auto page = body(b, path);
    EXPECT_TRUE(contains(page, "second text")) << page;
    EXPECT_FALSE(contains(page, "first text")) << "the current version is shown";
    EXPECT_TRUE(contains(page, ">proposal</span>"));
    EXPECT_TRUE(contains(page, ">v2</a>")) << "both versions are linked";

    // Without a body the text stays, trimmed as a sent one is; the status form keeps kind and text as they are
    // and changes the status alone.
    const std::string reply_1 = " WHERE thread_id = (SELECT id FROM repo_thread WHERE title = 'Versions') AND number = 1 AND version = ";
    world->exec("UPDATE repo_thread_reply SET body = ' second text  '" + reply_1 + "2");
    ASSERT_EQ(act(b, path, 1, "update", {{"kind", "review"}, {"status", "accepted"}}).status, 303);
    EXPECT_EQ(world->count("SELECT count(*) AS n FROM repo_thread_reply" + reply_1 + "3 AND body = 'second text'"), 1);
    world->exec("UPDATE repo_thread_reply SET body = ' second text  '" + reply_1 + "3");
    ASSERT_EQ(act(b, path, 1, "status", {{"status", "rejected"}}).status, 303);
    EXPECT_EQ(world->count("SELECT count(*) AS n FROM repo_thread_reply" + reply_1 + "4 AND body = ' second text  '"), 1);
    page = body(b, path);
    EXPECT_TRUE(contains(page, "Rejected reply")) << page;
    EXPECT_TRUE(contains(page, "second text"));
    EXPECT_TRUE(contains(page, ">review</span>"));
    EXPECT_TRUE(contains(page, ">v4</a>"));

    // htmx gets the reply's own part as it is now, its forms coming back to the posted view.
    r = act(b, path, 1, "status", {{"status", "accepted"}, {"sort", "created"}}, kHtmx);
    ASSERT_EQ(r.status, 200);
    const std::string fragment = webtest::unescaped(r.body);
    EXPECT_FALSE(contains(fragment, "<html")) << fragment;
    EXPECT_TRUE(contains(fragment, "id=\"reply-1-main\""));
    EXPECT_TRUE(contains(fragment, ">accepted</span>"));
    EXPECT_TRUE(contains(fragment, "name=\"next\" value=\"" + path + "?sort=created\""));
    EXPECT_TRUE(contains(fragment, "second text"));
    EXPECT_EQ(world->count("SELECT count(*) AS n FROM event WHERE kind = 'reply-updated' AND summary->>'repo_slug' = 'tools' "
                           "AND (summary->>'thread_number')::int = " +
                           path.substr(path.rfind('/') + 1)),
              4);
}

// The attachment forms in a reply's htmx fragment come back to the fragment's own view, as its other forms
// do: the same `next`, no anchor of the reply added to it.
TEST_F(WebReplies, TheFragmentsAttachmentFormsComeBackToItsView) {
    const std::string path = new_thread("/ann/tools", "Attached");
    ASSERT_EQ(reply(ann, path, "with a file").status, 303);  // r1
    auto b = as(ann);
    auto made = post_multipart(b, "/ann/tools/uploads",
                               {Part{"csrf_token", token(b), std::nullopt, ""}, Part{"file", "the bytes", "frag-notes.txt", "text/plain"}});
    ASSERT_EQ(made.status, 303) << made.body.substr(0, 400);
    std::smatch m;
    const std::string list = b.get("/ann/tools/uploads?search=frag-notes.txt").body;
    ASSERT_TRUE(std::regex_search(list, m, std::regex("data-upload=\"([0-9a-f-]{36})\""))) << list.substr(0, 400);
    const std::string number = path.substr(path.rfind('/') + 1);
    auto attached =
        b.post_form("/ann/tools/attachments/attach",
                    {{"csrf_token", token(b)}, {"next", path}, {"thread_number", number}, {"reply_number", "1"}, {"upload_uuid", m[1]}});
    ASSERT_EQ(attached.status, 303) << attached.body.substr(0, 400);

    auto r = act(b, path, 1, "status", {{"status", "accepted"}, {"sort", "created"}}, kHtmx);
    ASSERT_EQ(r.status, 200);
    const std::string fragment = webtest::unescaped(r.body);
    const auto detach = fragment.find("action=\"/ann/tools/attachments/detach\"");
    ASSERT_NE(detach, std::string::npos) << fragment;
    const std::string form = fragment.substr(detach, fragment.find("</form>", detach) - detach);
    EXPECT_TRUE(contains(form, "name=\"next\" value=\"" + path + "?sort=created\">")) << form;
}

TEST_F(WebReplies, WhoMayChangeAReply) {
    const auto [pub, team, archived] = replied_places("shelf");
    // A thread the archived repository does not have: its refusal comes before any thread is looked for.
    const std::string no_thread = "/ann/shelf/threads/999";

    struct Case {
        const models::User* who;
        std::string thread;
        int status;
        std::string expect;  // the location's start, or the error detail
    };
    const std::vector<Case> cases = {
        {nullptr, pub, 303, "/signin"},
        {bob, pub, 303, pub},
        {boss, pub, 303, pub},
        {ann, pub, 403, "repo_thread_reply_write_access"},  // owning the repository gives no right to a reply
        {mia, pub, 403, "repo_thread_reply_write_access"},
        {mia, team, 303, team},
        {olga, team, 403, "repo_thread_reply_write_access"},  // nor does owning the team
        {bob, team, 403, "team_member"},
        {ann, archived, 403, "repo_archived"},
        {boss, archived, 403, "repo_archived"},
        {ann, no_thread, 403, "repo_archived"},
        {bob, no_thread, 403, "repo_archived"},
    };
    for (const auto& c : cases) {
        for (const std::string action : {"edit", "status", "update", "delete"}) {
            // The edit page and the delete of a thread that is not there are not changes: they are not found.
            if (c.thread == no_thread && (action == "edit" || action == "delete")) continue;
            // A delete that would go through is asked once, below: the reply stays for the other rows.
            if (action == "delete" && c.status == 303 && c.who) continue;
            // Nor one in the archived repository, which refuses every change but a delete.
            if (action == "delete" && c.thread == archived && c.who) continue;
            SCOPED_TRACE(c.thread + " " + action + " as " + (c.who ? c.who->username.value : "nobody"));
            auto b = as(c.who);
            vtest::HttpResponse r;
            if (action == "edit") r = b.get(c.thread + "/replies/1/edit");
            else r = act(b, c.thread, 1, action, {{"kind", "comment"}, {"status", "open"}});
            const bool edit_page = action == "edit" && c.who && c.status == 303;
            EXPECT_EQ(r.status, edit_page ? 200 : c.status);
            if (c.status != 303) {
                EXPECT_TRUE(contains(webtest::error_detail(r.body), c.expect)) << webtest::error_detail(r.body);
            } else if (!edit_page) {
                const std::string location = r.header("location").value_or("");
                EXPECT_EQ(location.rfind(c.expect, 0), 0u) << location;
            }
        }
    }
    auto staff = as(boss);
    EXPECT_EQ(act(staff, pub, 1, "delete", {}).status, 303) << "staff may delete any reply";
    auto member = as(mia);
    EXPECT_EQ(act(member, team, 1, "delete", {}).status, 303);
    // Deleting adds nothing to an archived repository: the author still may.
    auto author = as(ann);
    EXPECT_EQ(act(author, archived, 1, "delete", {}).status, 303);
    EXPECT_EQ(world->count("select count(*) as n from event where kind = 'reply-deleted' and summary->>'repo_slug' = 'shelf'"), 1);
}

// The thread page offers a reply's delete to whoever the delete takes, and its edit to whoever may change it:
// an archived repository takes the delete from the author and staff, and no edit.
TEST_F(WebReplies, TheThreadPageOffersADeleteWhereItGoesThrough) {
    const auto [pub, team, archived] = replied_places("attic");

    struct Case {
        const models::User* who;
        std::string thread;
        bool deletes, edits;
    };
    const std::vector<Case> cases = {
        {bob, pub, true, true},        {boss, pub, true, true},       {ann, pub, false, false},          {mia, pub, false, false},
        {mia, team, true, true},       {olga, team, false, false},    {boss, team, true, true},          {ann, archived, true, false},
        {boss, archived, true, false}, {bob, archived, false, false}, {nullptr, archived, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thread + " as " + (c.who ? c.who->username.value : "nobody"));
        auto b = as(c.who);
        const std::string page = body(b, c.thread);
        EXPECT_EQ(contains(page, "action=\"" + c.thread + "/replies/1/delete\""), c.deletes) << page.substr(0, 600);
        EXPECT_EQ(contains(page, c.thread + "/replies/1/edit?"), c.edits);
    }
    // What the page offers in the archived repository goes through.
    auto author = as(ann);
    EXPECT_EQ(act(author, archived, 1, "delete", {}).status, 303);
}

TEST_F(WebReplies, DeleteRemovesTheReplyOrLeavesItsPlaceholder) {
    const std::string path = new_thread("/ann/tools", "Deleting");
    ASSERT_EQ(reply(bob, path, "parent text").status, 303);    // r1
    ASSERT_EQ(reply(ann, path, "child text", 1).status, 303);  // r2 under r1
    ASSERT_EQ(reply(bob, path, "leaf text").status, 303);      // r3
    auto b = as(bob);
    // A leaf leaves the page.
    auto r = act(b, path, 3, "delete", {}, kHtmx);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("hx-retarget").value_or(""), "#reply-3");
    EXPECT_EQ(r.header("hx-reswap").value_or(""), "delete");
    // A reply with a live answer stays as its placeholder.
    r = act(b, path, 1, "delete", {}, kHtmx);
    ASSERT_EQ(r.status, 200);
    const std::string placeholder = webtest::unescaped(r.body);
    EXPECT_TRUE(contains(placeholder, "[deleted]")) << placeholder;
    EXPECT_TRUE(contains(placeholder, "-deleted-"));
    EXPECT_FALSE(contains(placeholder, "parent text"));
    EXPECT_FALSE(contains(placeholder, "reply-actions")) << "nothing is offered on a deleted reply";

    struct Case {
        const models::User* who;
        int reply;
        std::string action;
        int status;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {bob, 3, "delete", 404, "repo thread reply '3' not found"},
        {bob, 1, "delete", 409, "reply_already_deleted"},
        {ann, 1, "delete", 403, "repo_thread_reply_write_access"},  // the author check comes first
        {bob, 1, "status", 409, "reply_is_deleted"},
        {bob, 3, "update", 404, "repo thread reply '3' not found"},
        // A change of a deleted reply is told so before the right to change it is asked.
        {ann, 1, "update", 409, "reply_is_deleted"},
        {ann, 1, "status", 409, "reply_is_deleted"},
        {ann, 3, "update", 404, "repo thread reply '3' not found"},
        {bob, 99, "delete", 404, "repo thread reply '99' not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action + " r" + std::to_string(c.reply));
        auto w = as(c.who);
        auto got = act(w, path, c.reply, c.action, {{"kind", "comment"}, {"status", "open"}});
        EXPECT_EQ(got.status, c.status);
        EXPECT_TRUE(contains(webtest::error_detail(got.body), c.detail)) << webtest::error_detail(got.body);
    }
    EXPECT_EQ(b.get(path + "/replies/1/edit").status, 409);
    auto owner = as(ann);
    EXPECT_EQ(owner.get(path + "/replies/1/edit").status, 409) << "the deleted reply is told before the right to edit it";
    // Once its last answer is gone the placeholder goes too; the plain answer returns to the view.
    auto a = as(ann);
    r = act(a, path, 2, "delete", {{"sort", "created"}});
    EXPECT_EQ(answer(r), std::make_pair(303, path + "?sort=created"));
    const std::string page = body(b, path);
    EXPECT_FALSE(contains(page, "id=\"reply-1\"")) << page;
    EXPECT_EQ(b.get(path + "/replies/1", kHtmx).status, 404);
    EXPECT_EQ(act(b, path, 1, "delete", {}).status, 404);
}

TEST_F(WebReplies, TwoDeletesAtOnceStoreOneEvent) {
    world->repo(*ann, "twice", {.on_disk = true});
    const std::string path = new_thread("/ann/twice", "Twice");
    ASSERT_EQ(reply(bob, path, "delete me").status, 303);
    auto one = as(bob), two = as(bob);
    const Fields f1 = {{"csrf_token", token(one)}}, f2 = {{"csrf_token", token(two)}};
    auto first = std::async(std::launch::async, [&] { return one.post_form(path + "/replies/1/delete", f1).status; });
    auto second = std::async(std::launch::async, [&] { return two.post_form(path + "/replies/1/delete", f2).status; });
    std::vector<int> statuses{first.get(), second.get()};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{303, 404}));
    EXPECT_EQ(world->count("SELECT count(*) AS n FROM event WHERE kind = 'reply-deleted' AND summary->>'repo_slug' = 'twice'"), 1);
}

TEST_F(WebReplies, AReplyFormSentAgainLandsOnTheReplyItMade) {
    world->repo(*ann, "echo", {.on_disk = true});
    const std::string path = new_thread("/ann/echo", "Echoes");
    ASSERT_EQ(reply(ann, path, "the first").status, 303);  // r1
    auto replies = [&] {
        return world->count(
            "SELECT count(*) AS n FROM repo_thread_reply x JOIN repo_thread t ON t.id = x.thread_id JOIN repo r ON "
            "r.id = t.repo_id WHERE r.slug = 'echo' AND x.version = 1");
    };
    auto b = as(bob);
    const std::string page = body(b, path);
    // The top form and the form under r1 each carry a value of their own.
    std::vector<std::string> values;
    const std::regex once_field("name=\"form_once\" value=\"([0-9a-f]{32})\"");
    for (std::sregex_iterator it(page.begin(), page.end(), once_field), end; it != end; ++it) values.push_back((*it)[1]);
    ASSERT_EQ(values.size(), 2u) << page;
    EXPECT_NE(values[0], values[1]);

    const std::string under = values[1];
    const Fields view = {{"sort", "created"}, {"form_once", under}};
    auto first = reply(bob, path, "an answer", 1, view);
    ASSERT_EQ(first.status, 303) << first.body.substr(0, 400);
    const std::string place = first.header("location").value_or("");
    EXPECT_EQ(place, path + "?sort=created");
    EXPECT_EQ(answer(reply(bob, path, "an answer", 1, view)), std::make_pair(303, place)) << "back and sent again";
    EXPECT_EQ(replies(), 2);
    // The page's other form is another form: it makes its own reply.
    ASSERT_EQ(reply(bob, path, "at the top", std::nullopt, {{"form_once", values[0]}}).status, 303);
    EXPECT_EQ(replies(), 3);

    // Racing sends of one value meet on the stored key, under the thread's lock.
    const std::string raced = webtest::Browser::form_value(body(b, path), "form_once");
    ASSERT_FALSE(raced.empty());
    auto a = std::async(std::launch::async, [&] { return answer(reply(bob, path, "raced", std::nullopt, {{"form_once", raced}})); });
    auto c = std::async(std::launch::async, [&] { return answer(reply(bob, path, "raced", std::nullopt, {{"form_once", raced}})); });
    const auto ra = a.get(), rc = c.get();
    EXPECT_EQ(ra.first, 303) << ra.second.substr(0, 400);
    EXPECT_EQ(ra, rc);
    EXPECT_EQ(replies(), 4);

    // Another user sending bob's value makes a reply of their own.
    auto theirs = reply(mia, path, "an answer", 1, view);
    ASSERT_EQ(theirs.status, 303);
    EXPECT_EQ(replies(), 5);
    EXPECT_EQ(world->count("SELECT count(*) AS n FROM event WHERE kind = 'reply-created' AND summary->>'repo_slug' = 'echo'"), 5)
        << "a send that landed stored no event";
}

TEST_F(WebReplies, AnOverLongReplyIsShownAgainBesideItsText) {
    const std::string path = new_thread("/ann/tools", "Long replies");
    ASSERT_EQ(reply(ann, path, "short").status, 303);  // r1
    auto b = as(bob);
    const std::string once = webtest::Browser::form_value(body(b, path), "form_once");
    const std::string text(65537, 'r');
    struct Case {
        std::optional<int> parent;
        Fields extra;
        std::string heading;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {{"form_once", once}, {"sort", "created"}}, "Reply to <a href=\"" + path + "?sort=created\">"},
        {1, {{"form_once", once}}, "Reply to reply #1 of <a href=\"" + path + "\">"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.heading);
        auto r = reply(bob, path, "  " + text + "  ", c.parent, c.extra);
        ASSERT_EQ(r.status, 400);
        const std::string page = webtest::unescaped(r.body);
        EXPECT_TRUE(contains(page, c.heading)) << page.substr(0, 3000);
        EXPECT_TRUE(contains(page, "action=\"" + path + "/replies\""));
        EXPECT_TRUE(contains(page, "id=\"body-error\">Reply must be at most 65536 characters.</div>"));
        EXPECT_TRUE(contains(page, ">" + text + "</textarea>")) << "the text kept";
        EXPECT_EQ(webtest::Browser::form_value(page, "form_once"), once);
        if (c.parent) EXPECT_EQ(webtest::Browser::form_value(page, "parent_reply_number"), "1");
        else EXPECT_TRUE(webtest::Browser::form_value(page, "parent_reply_number").empty());
    }
    // The edit form of r1 the same way: as its page, and for htmx in the reply's place, marked for the swap.
    for (const bool htmx : {false, true}) {
        SCOPED_TRACE(htmx ? "htmx edit" : "edit page");
        auto edit = as(ann);
        auto r = act(edit, path, 1, "update", {{"kind", "review"}, {"status", "open"}, {"body", text}}, htmx ? kHtmx : Headers{});
        ASSERT_EQ(r.status, 400);
        const std::string page = webtest::unescaped(r.body);
        EXPECT_EQ(contains(page, "<html"), !htmx);
        EXPECT_EQ(r.header("form-refused").value_or(""), htmx ? "1" : "");
        EXPECT_TRUE(contains(page, "action=\"" + path + "/replies/1/update\"")) << page.substr(0, 3000);
        EXPECT_TRUE(contains(page, "id=\"reply-edit-body-1-error\">Reply must be at most 65536 characters.</div>"));
        EXPECT_TRUE(contains(page, ">" + text + "</textarea>"));
        EXPECT_TRUE(contains(page, "<option value=\"review\" selected>")) << "the kind chosen is kept";
    }
    // The form comes back only to who could have sent it: the right to change the reply and its deleted state
    // are told first, as the update tells them.
    ASSERT_EQ(reply(bob, path, "bob's").status, 303);        // r2
    ASSERT_EQ(reply(ann, path, "under it", 2).status, 303);  // r3, under r2
    ASSERT_EQ(reply(bob, path, "gone").status, 303);         // r4
    auto author = as(bob);
    ASSERT_EQ(act(author, path, 2, "delete", {}).status, 303);
    ASSERT_EQ(act(author, path, 4, "delete", {}).status, 303);
    struct Refused {
        const models::User* who;
        int reply;
        int status;
        std::string detail;
    };
    const std::vector<Refused> refused = {
        {bob, 1, 403, "repo_thread_reply_write_access"},
        {bob, 2, 409, "reply_is_deleted"},
        {ann, 2, 409, "reply_is_deleted"},
        {bob, 4, 404, "repo thread reply '4' not found"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE("over-long update of r" + std::to_string(c.reply));
        auto w = as(c.who);
        auto r = act(w, path, c.reply, "update", {{"kind", "comment"}, {"status", "open"}, {"body", text}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(contains(webtest::error_detail(r.body), c.detail)) << webtest::error_detail(r.body);
    }
    EXPECT_EQ(world->count("SELECT count(*) AS n FROM repo_thread_reply WHERE length(body) > 65536"), 0);
}

TEST_F(WebReplies, EditPageAndFragmentStartFromTheCurrentVersion) {
    const std::string path = new_thread("/ann/tools", "Editing");
    ASSERT_EQ(reply(bob, path, "old words").status, 303);
    auto b = as(bob);
    ASSERT_EQ(act(b, path, 1, "update", {{"kind", "decision"}, {"status", "accepted"}, {"body", "new words"}}).status, 303);

    const std::string edit = path + "/replies/1/edit";
    auto full = b.get(edit + "?version=1&sort=created");
    ASSERT_EQ(full.status, 200);
    const std::string page = webtest::unescaped(full.body);
    EXPECT_TRUE(contains(page, "<html")) << "a plain request gets the whole page";
    EXPECT_TRUE(contains(page, ">new words</textarea>")) << "the form starts from the current version, whatever version asks";
    EXPECT_TRUE(contains(page, "<option value=\"decision\" selected>"));
    EXPECT_TRUE(contains(page, "<option value=\"accepted\" selected>"));
    EXPECT_TRUE(contains(page, "name=\"page\" value=\"1\"")) << "the form carries the default view";
    EXPECT_TRUE(contains(page, "name=\"per_page\" value=\"20\""));
    EXPECT_TRUE(contains(page, "name=\"next\" value=\"" + edit + "?version=1&sort=created\""));
    EXPECT_TRUE(contains(page, "href=\"" + path + "?sort=created\"")) << "the way back keeps only what was asked";

    auto part = b.get(edit, kHtmx);
    ASSERT_EQ(part.status, 200);
    const std::string fragment = webtest::unescaped(part.body);
    EXPECT_FALSE(contains(fragment, "<html"));
    EXPECT_TRUE(contains(fragment, "id=\"reply-1-main\""));
    EXPECT_TRUE(contains(fragment, "hx-post=\"" + path + "/replies/1/update\""));
    // The fragment is drawn from its own values alone: its way back is the reply's link, which also leads into
    // the thread without script.
    static const std::regex cancel("href=\"([^\"]+)\" hx-get=\"\\1\" hx-target=\"#reply-1-main\"");
    EXPECT_TRUE(std::regex_search(fragment, cancel)) << fragment;

    auto visitor = as(nullptr);
    auto r = visitor.get(edit);
    std::string encoded;
    base::url::form_encode_to(encoded, edit);
    EXPECT_EQ(answer(r), std::make_pair(303, "/signin?next=" + encoded));
    EXPECT_EQ(b.get(path + "/replies/7/edit").status, 404);
}

TEST_F(WebReplies, AReplyAloneRedirectsIntoItsThreadOrAnswersItsFragment) {
    const std::string path = new_thread("/ann/tools", "Alone");
    ASSERT_EQ(reply(bob, path, "shown alone").status, 303);
    auto b = as(nullptr);
    struct Case {
        std::string query;
        int status;
        std::string expect;  // location, or error detail
    };
    const std::vector<Case> cases = {
        {"", 303, path + "?reply_root=1#reply-1"},
        {"?sort=a+b&page=2&version=1&reply_root=5", 303, path + "?reply_root=1&sort=a+b&page=2&version=1#reply-1"},
        {"?version=9", 404, "repo thread reply '1' v9 not found"},
        {"?page=-1", 400, "Failed to deserialize query string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = b.get(path + "/replies/1" + c.query);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 303) {
            EXPECT_EQ(r.header("location").value_or(""), c.expect);
        } else {
            EXPECT_TRUE(contains(webtest::error_detail(r.body), c.expect)) << r.body.substr(0, 300);
        }
    }
    auto r = b.get(path + "/replies/1", kHtmx);
    ASSERT_EQ(r.status, 200);
    const std::string fragment = webtest::unescaped(r.body);
    EXPECT_TRUE(contains(fragment, "shown alone"));
    EXPECT_FALSE(contains(fragment, "reply-actions")) << "a visitor is offered no change";
    auto author = as(bob);
    EXPECT_TRUE(contains(webtest::unescaped(author.get(path + "/replies/1", kHtmx).body), "reply-actions"));
    EXPECT_EQ(b.get(path + "/replies/2", kHtmx).status, 404);
    EXPECT_EQ(b.get("/ann/tools/threads/999/replies/1").status, 404);
}

TEST_F(WebReplies, FormsAreReadBeforeAnythingIsLookedUp) {
    const std::string path = new_thread("/ann/tools", "Readers");
    ASSERT_EQ(reply(bob, path, "read me").status, 303);
    auto b = as(bob);
    const std::string tok = token(b);
    struct Case {
        std::string action;
        Fields fields;
        int status;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"status", {{"status", "Accepted"}, {"csrf_token", tok}}, 422, "unknown variant `Accepted`"},
        {"status", {{"status", "open"}, {"status", "open"}, {"csrf_token", tok}}, 422, "duplicate field `status`"},
        {"status", {{"status", "open"}}, 422, "missing field `csrf_token`"},
        {"update", {{"status", "open"}, {"csrf_token", tok}}, 422, "missing field `kind`"},
        {"delete", {{"csrf_token", tok}, {"page", "-1"}}, 422, "Failed to deserialize form body"},
        {"delete", {{"csrf_token", "not-the-token"}}, 403, "Verification Failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action + " " + c.expect);
        auto r = b.post_form(path + "/replies/1/" + c.action, c.fields);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(contains(webtest::error_detail(r.body), c.expect)) << r.body.substr(0, 300);
    }
    EXPECT_EQ(b.post_form(path + "/replies/x/delete", {{"csrf_token", tok}}).status, 400);
    EXPECT_EQ(b.post_form(path + "/replies/4294967297/delete", {{"csrf_token", tok}}).status, 400);
    EXPECT_TRUE(contains(body(b, path), "read me")) << "nothing was changed";
}

// A thread or reply write whose event the store refuses: the write stands and is answered as usual, and the
// lost event is told once at warn with its kind and the store's words. A mention the store refuses is no such
// event: the write fails whole, 500 "db_error", logged (the author mentions herself, whom a mention always reaches).
TEST_F(WebReplies, AWriteWhoseEventTheStoreRefusesStandsAndIsTold) {
    const std::string made = new_thread("/ann/tools", "Lost events");
    ASSERT_EQ(reply(ann, made, "doomed reply").status, 303);  // r1
    ASSERT_EQ(reply(ann, made, "kept reply").status, 303);    // r2
    auto b = as(ann);
    struct Case {
        std::string kind;  // the event kind the store refuses
        std::function<vtest::HttpResponse()> write;
        std::string check;  // counted afterwards
        std::int64_t count;
        int status = 303;
        std::vector<std::pair<std::string, std::string>> lines = {};  // none: the lost event's warning
        std::string uri = "";                                         // the 5xx answer's URI, for its last line
    };
    const std::vector<Case> cases = {
        {"thread-created", [&] { return b.post_form("/ann/tools/threads/new", thread_fields(b, "", "Created, event lost")); },
         "repo_thread where title = 'Created, event lost'", 1},
        {"user-mention",
         [&] {
             return b.post_form("/ann/tools/threads/new", thread_fields(b, "", "Mention refused", {{"body", "for @ann"}}));
         },
         "repo_thread where title = 'Mention refused'", 0, 500, webtest::internal_lines("/ann/tools/threads/new"),
         "/ann/tools/threads/new"},
        {"thread-updated", [&] { return b.post_form(made + "/update", thread_fields(b, "", "Updated, event lost")); },
         "repo_thread where title = 'Updated, event lost'", 1},
        {"reply-created", [&] { return reply(ann, made, "a reply whose event is lost"); },
         "repo_thread_reply where body = 'a reply whose event is lost'", 1},
        {"reply-updated",
         [&] {
             return act(b, made, 2, "update", {{"kind", "comment"}, {"status", "open"}, {"body", "an edit whose event is lost"}});
         },
         "repo_thread_reply where body = 'an edit whose event is lost'", 1},
        {"reply-deleted", [&] { return act(b, made, 1, "delete", {}); }, "repo_thread_reply where body = 'doomed reply' and not is_deleted",
         0},
        {"thread-deleted",
         [&] {
             return b.post_form(made + "/delete", {{"csrf_token", token(b)}});
         },
         "repo_thread where title = 'Updated, event lost' and is_deleted", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::size_t from = srv->output().size();
        world->exec(webtest::refusal_sql("refuse_event", "before insert on event", webtest::refuse_event_body(c.kind)));
        const auto r = c.write();
        world->exec(webtest::drop_refusal("refuse_event"));
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 400);
        if (c.status == 500) { EXPECT_EQ(webtest::error_detail(r.body), "internal server error: db_error"); }
        EXPECT_EQ(world->count("select count(*) as n from " + c.check), c.count);
        webtest::wait_for_output(*srv, from,
                                 c.uri.empty() ? "could not store an event kind=" + c.kind + " "
                                               : "request returned server error method=POST uri=" + c.uri + " ");
        webtest::expect_told(srv->output().substr(from), c.lines.empty() ? webtest::event_lost_lines(c.kind) : c.lines);
    }
}

// A reply write whose commit the store refuses (a check deferred to the commit): the logged 500 "db_error" and
// nothing of it stored.
TEST_F(WebReplies, AReplyWriteWhoseCommitIsRefusedStoresNothing) {
    const std::string made = new_thread("/ann/tools", "Refused commits");
    ASSERT_EQ(reply(ann, made, "stays as it was").status, 303);  // r1
    auto b = as(ann);
    struct Case {
        std::string what, when;  // the reply rows' statement the check is deferred from
        std::function<vtest::HttpResponse()> write;
        std::string uri;    // the answer's URI, for its lines
        std::string check;  // counted afterwards: 0 or 1 as the case says
        std::int64_t count;
    };
    const std::vector<Case> cases = {
        {"a new reply", "insert", [&] { return reply(ann, made, "never committed"); }, made + "/replies",
         "repo_thread_reply where body = 'never committed'", 0},
        {"an edit", "insert",
         [&] {
             return act(b, made, 1, "update", {{"kind", "comment"}, {"status", "open"}, {"body", "edit never committed"}});
         },
         made + "/replies/1/update", "repo_thread_reply where body = 'edit never committed'", 0},
        {"a delete", "update", [&] { return act(b, made, 1, "delete", {}); }, made + "/replies/1/delete",
         "repo_thread_reply where body = 'stays as it was' and not is_deleted", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t from = srv->output().size();
        world->exec(
            "create function refuse_commit() returns trigger language plpgsql as $$ begin raise exception 'refused at commit'; end $$; "
            "create constraint trigger refuse_commit after " +
            c.when + " on repo_thread_reply deferrable initially deferred for each row execute function refuse_commit()");
        const auto r = c.write();
        world->exec("drop function refuse_commit() cascade");
        EXPECT_EQ(r.status, 500) << r.body.substr(0, 400);
        EXPECT_EQ(webtest::error_detail(r.body), "internal server error: db_error");
        EXPECT_EQ(world->count("select count(*) as n from " + c.check), c.count);
        webtest::wait_for_output(*srv, from, "request returned server error method=POST uri=" + c.uri + " ");
        webtest::expect_told(srv->output().substr(from), webtest::internal_lines(c.uri));
    }
}

}  // namespace
}  // namespace webthreads
