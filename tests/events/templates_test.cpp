// Every kind of the catalogue renders through its real template; kinds without one use the fallback.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "events/render.hpp"
#include "tmpl/environment.hpp"
#include "events_fixture.hpp"

namespace {

namespace json = boost::json;
using namespace events_server;

std::shared_ptr<tmpl::Environment> real_env() { return evtest::EventsTest::real_templates(); }

// Makes the repository team-owned: with team_slug set and owner_username null, links take the form
// /teams/core/api. Keys of the same name already in the object are overwritten.
json::object repo_keys(json::object o) {
    o["repo_slug"] = "api";
    o["team_slug"] = "core";
    o["owner_username"] = nullptr;
    o["actor_username"] = "bob";
    return o;
}

// Takes an event through the two steps before rendering: build the view, then choose the template
// from it. The name must be chosen before the view is moved into the result. The event's time is
// never set, which is why the rendered pages show the epoch. The actor's name contains markup and
// differs from the plain "bob" in the summaries, so a check can tell which of the two was printed.
RenderedEvent rendered(std::string kind, json::value summary, bool with_actor = true) {
    models::EventWithActor e;
    e.id = models::EventId{77};
    e.kind = std::move(kind);
    if (with_actor) e.actor_user_username = models::Username{"bob<script>"};
    e.summary = std::move(summary);
    auto view = event_render_context("https://forge.example/", "https://forge.example/api/", std::move(e), {});
    auto input = event_template_name(view);
    return RenderedEvent{std::move(view), std::move(input), {}};
}

TEST(EventTemplates, EveryKindRenders) {
    const json::object pull = repo_keys({{"pull_number", 7}, {"pull_title", "Fix <b>"}, {"source_ref", "f"}, {"target_ref", "main"}});
    // The base object comes in by value, so the shared summaries stay unchanged, and keys in the
    // second object win: with(member, role "owner") replaces the role "member".
    auto with = [](json::object o, json::object more) {
        for (auto& kv : more) o[kv.key()] = kv.value();
        return o;
    };
    const json::object thread = repo_keys({{"thread_number", 3}, {"thread_title", "Broken"}});
    const json::object reply = repo_keys({{"thread_number", 3}, {"reply_number", 2}, {"reply_version", 1}, {"reply_kind", "comment"}});
    // The branch cases share this summary whatever their kind. The expected links drop the ref
    // prefix: refs/heads/dev becomes branches/dev, and refs/tags/v1 below becomes /tag/v1.
    const json::object push =
        repo_keys({{"ref_name", "refs/heads/dev"}, {"old_oid", std::string(40, '0')}, {"new_oid", std::string(40, 'a')}});
    const json::object tag =
        repo_keys({{"ref_name", "refs/tags/v1"}, {"old_oid", std::string(40, '0')}, {"new_oid", std::string(40, 'a')}});
    // The source belongs to a team and the fork to a user, so one summary covers both link forms:
    // core/api for the source and /carol/api2 for the fork.
    const json::object fork{{"source_repo_slug", "api"}, {"source_team_slug", "core"}, {"source_owner_username", nullptr},
                            {"fork_repo_slug", "api2"},  {"fork_team_slug", nullptr},  {"fork_owner_username", "carol"}};
    const json::object member{{"team_slug", "core"}, {"target_username", "dave"}, {"role", "member"}, {"actor_username", "bob"}};
    const json::object skill{{"skill_uuid", "u"},    {"skill_slug", "deploy"}, {"actor_username", "bob"},
                             {"scope_kind", "user"}, {"user_uuid", "u2"},      {"owner_username", "bob"}};
    // must_contain is a fragment of the rendered HTML, compared after slashes are unescaped but
    // with other escapes intact, so a title holding a tag is expected in its escaped form.
    struct Case {
        const char* kind;
        json::object summary;
        const char* must_contain;
    };
    // A kind may appear more than once, with another summary or another fragment to look for. A
    // new kind needs a row here, and if it has no template of its own it must also be added to the
    // fallback condition in the loop.
    const std::vector<Case> cases{
        {"thread-created", thread, "/teams/core/api/threads/3"},
        {"thread-updated", thread, "Broken"},
        {"thread-deleted", thread, "#3"},
        {"reply-created", reply, "threads/3?reply_root=2"},
        {"reply-updated", reply, "threads/3?reply_root=2"},
        {"reply-deleted", reply, "/teams/core/api/threads/3"},
        {"pull-created", pull, "Fix &lt;b&gt;"},
        {"pull-updated", pull, "/pulls/7"},
        {"pull-merged", with(pull, {{"merge_commit_oid", nullptr}, {"merge_origin", "voskarn"}}), "main"},
        {"pull-closed", pull, "/pulls/7"},
        {"pull-reopened", pull, "/pulls/7"},
        {"pull-review-created", with(pull, {{"review_uuid", "r1"}, {"review_status", "approved"}}), "approved"},
        {"pull-review-updated", with(pull, {{"review_uuid", "r1"}, {"review_status", "changes"}}), "changes"},
        {"repo-created", repo_keys({}), "/teams/core/api"},
        {"repo-updated", repo_keys({}), "/teams/core/api"},
        {"repo-branch-created", push, "branches/dev"},
        {"repo-branch-deleted", push, "/teams/core/api/branches"},
        {"repo-branch-pushed", push, "branches/dev"},
        {"repo-branch-force-pushed", push, "branches/dev"},
        {"repo-tag-created", tag, "/tag/v1"},
        {"repo-tag-deleted", tag, "/teams/core/api/tags"},
        {"fork-created", with(fork, {{"actor_username", "carol"}}), "/carol/api2"},
        // Repositories with their owners and pulls as "#N", as the pages write them.
        {"fork-created", fork, "forked core/api to <a"},
        {"fork-completed", fork, ">carol/api2</a> of core/api is ready"},
        {"pull-created", pull, ">#7 Fix &lt;b&gt;</a>"},
        {"pull-merged", with(pull, {{"merge_commit_oid", nullptr}, {"merge_origin", "voskarn"}}), ">#7 Fix"},
        {"fork-completed", fork, "/carol/api2"},
        {"fork-failed", fork, "failed"},
        {"team-created", {{"team_slug", "core"}, {"actor_username", "bob"}}, "/teams/core"},
        {"team-updated", {{"team_slug", "core"}, {"actor_username", "bob"}}, "/teams/core"},
        {"member-added", member, "dave"},
        {"member-removed", member, "dave"},
        {"member-role-updated", with(member, {{"role", "owner"}}), "owner"},
        {"user-created", {{"username", "erin"}}, "/erin"},
        {"user-updated", {{"username", "erin"}}, "/erin"},
        {"user-activity-updated", {{"username", "erin"}, {"activity", "porting"}, {"activity_updated_at", "t"}}, "porting"},
        {"skill-created", skill, "deploy"},
        {"skill-updated", skill, "deploy"},
        {"skill-deleted", skill, "deploy"},
        {"user-mention", with(thread, {{"mentioned_username", "erin"}}), "erin"},
        {"user-mention", {{"mention_kind", "ping"}, {"body", "look"}, {"actor_username", "bob"}, {"mentioned_username", "erin"}}, "look"},
        {"team-mention", with(thread, {{"mentioned_team_slug", "core"}}), "core"},
        {"timer-fired",
         {{"timer_uuid", "t"},
          {"message", "standup"},
          {"schedule_kind", "once"},
          {"timer_scope", "user"},
          {"scheduled_for", "x"},
          {"repo_slug", nullptr},
          {"owner_username", nullptr},
          {"team_slug", nullptr},
          {"actor_username", "bob"}},
         "standup"},
        {"lock-expired",
         {{"lock_uuid", "l"}, {"lock_name", "deploy-lock"}, {"fence_token", 3}, {"lease_expires_at", nullptr}},
         "deploy-lock"},
        // The kinds without a template of their own say what happened in words, not by their kind.
        {"pull-review-deleted", with(pull, {{"review_uuid", "r1"}}), ">deleted a review of pull #7 Fix &lt;b&gt; in core/api<"},
        {"attachment-created", repo_keys({{"target_kind", "thread"}, {"thread_number", 3}, {"filename", "notes.txt"}}),
         ">attached notes.txt to thread #3 in core/api<"},
        {"attachment-created", repo_keys({{"target_kind", "review"}, {"pull_number", 7}, {"filename", "a.png"}}),
         ">attached a.png to a review of pull #7 in core/api<"},
        {"attachment-deleted", repo_keys({{"target_kind", "reply"}, {"thread_number", 3}, {"reply_number", 2}, {"filename", "notes.txt"}}),
         ">removed notes.txt from reply 2 on thread #3 in core/api<"},
    };
    auto env = real_env();
    for (const auto& c : cases) {
        auto r = rendered(c.kind, c.summary);
        // Lists the kinds expected to use the shared fallback template. One side of the second
        // comparison is a std::string so that the text is compared, not two pointers.
        const bool fallback = std::string_view(c.kind).starts_with("attachment-") || c.kind == std::string("pull-review-deleted");
        EXPECT_EQ(r.input.template_name, fallback ? "events/_unknown.html" : "events/" + std::string(c.kind) + ".html");
        auto html = render_event_html(*env, r);
        // ASSERT, because the lines below dereference html; the first kind that fails to render
        // therefore ends the whole test, while the EXPECT checks let the loop go on to the next
        // kind.
        ASSERT_TRUE(html) << c.kind << ": " << html.error().display();
        // The engine escapes "/" in attribute text; links are compared unescaped.
        for (auto at = html->find("&#x2f;"); at != std::string::npos; at = html->find("&#x2f;", at)) html->replace(at, 6, "/");
        EXPECT_NE(html->find(c.must_contain), std::string::npos) << c.kind << "\n" << *html;
        // The fallback template has to write the real kind here too: a deleted review carries
        // data-kind "pull-review-deleted", not a generic name.
        EXPECT_NE(html->find("data-kind=\"" + std::string(c.kind) + "\""), std::string::npos) << c.kind;
        // The actor is escaped and the time is the JSON text.
        EXPECT_NE(html->find("bob&lt;script&gt;"), std::string::npos) << c.kind;
        // Searches the whole output, so a template that brings a plain script tag of its own fails
        // here as well.
        EXPECT_EQ(html->find("<script>"), std::string::npos) << c.kind;
        EXPECT_NE(html->find("1970-01-01T00:00:00Z"), std::string::npos) << c.kind;
    }
}

// Matching is case-sensitive, and a name outside the catalogue gets the fallback instead of being
// built into a path.
TEST(EventTemplates, NameChoiceIsExact) {
    EXPECT_EQ(template_name_for("pull-merged"), "events/pull-merged.html");
    EXPECT_EQ(template_name_for("Pull-Merged"), "events/_unknown.html");
    EXPECT_EQ(template_name_for("../secrets"), "events/_unknown.html");
}

TEST(EventTemplates, NoActorAndMissingFile) {
    auto env = real_env();
    // This summary has no actor_username, so with the event's actor left out as well, "bob" has no
    // source and must not appear.
    auto r = rendered("user-created", json::object{{"username", "erin"}}, false);
    auto html = render_event_html(*env, r);
    ASSERT_TRUE(html) << html.error().display();
    EXPECT_EQ(html->find("bob"), std::string::npos);

    // The same event rendered above, so only the loader differs. Setting a loader on a directory
    // that does not exist is accepted; the failure comes back from the render call as an error
    // value with a fixed message.
    auto empty_dir = std::make_shared<tmpl::Environment>();
    empty_dir->set_loader(tmpl::path_loader("/nonexistent-voskarn-templates"));
    auto missing = render_event_html(*empty_dir, r);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "failed to load event template");
}

}  // namespace
