// Replies over HTTP: numbering under concurrent writers, the reply tree with its placeholders and orders,
// edits as versions, the version history and its deletes, the refusal tables, and a mention reaching the
// mentioned user's open event stream.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <set>
#include <thread>

#include "core/validation.hpp"
#include "thread_api_support.hpp"

namespace {

using namespace threadtest;

class ReplyApi : public ThreadApi {
protected:
    void SetUp() override {
        ThreadApi::SetUp();
        thread = U + "/threads/" + std::to_string(new_thread(U, "ann"));
    }
    std::string reply(int n) const { return thread + "/replies/" + std::to_string(n); }
    int comment(const std::string& who, const std::string& body, std::optional<int> parent = std::nullopt) {
        std::string json_body = R"({"kind":"comment","body":")" + body + "\"";
        if (parent) json_body += R"(,"parent_reply_number":)" + std::to_string(*parent);
        return new_reply(thread, who, json_body + "}");
    }
    std::string thread;
};

TEST_F(ReplyApi, ConcurrentRepliesGetEveryNumberOnce) {
    constexpr int kWriters = 50;
    std::vector<vtest::HttpResponse> answers(kWriters);
    std::vector<std::thread> writers;
    const std::string target = "/api/v1/" + thread + "/replies";
    for (int i = 0; i < kWriters; ++i)
        writers.emplace_back([&, i] {
            answers[i] =
                call(*srv, "POST", target, tok(i % 2 ? "bob" : "carl"), R"({"kind":"comment","body":"r)" + std::to_string(i) + "\"}");
        });
    for (auto& w : writers) w.join();
    std::vector<int> numbers;
    for (const auto& a : answers) {
        ASSERT_EQ(a.status, 201) << a.body;
        numbers.push_back(static_cast<int>(json(a).at("number").as_int64()));
    }
    std::sort(numbers.begin(), numbers.end());
    std::vector<int> expected(kWriters);
    for (int i = 0; i < kWriters; ++i) expected[i] = i + 1;
    EXPECT_EQ(numbers, expected);
    EXPECT_EQ(count("select count(*) as n from repo_thread_reply"), kWriters);
    EXPECT_EQ(count("select count(distinct number) as n from repo_thread_reply"), kWriters);
    EXPECT_EQ(count("select count(*) as n from event where kind = 'reply-created'"), kWriters);
}

// A body past its bound is the store's refusal, met where the reply or its version is written: every check
// before the write answers first. Each refused request is sent twice, with the long body and with a short one,
// and both get the same refusal; only a request that passes every check hears of the bound.
TEST_F(ReplyApi, BodyPastItsBoundIsJudgedAfterEveryCheckBeforeTheWrite) {
    const int first = comment("bob", "first");
    const int gone = comment("bob", "gone");
    ASSERT_EQ(req("DELETE", reply(gone), "bob").status, 204);
    new_thread(P, "ann");
    ASSERT_EQ(new_reply(P + "/threads/1", "ann", R"({"kind":"comment","body":"p"})"), 1);
    const std::string long_body = std::string(core::validation::text_limit::kBody + 1, 'b');
    const std::string too_long = "400 validation_error: body must be at most 65536 characters.";
    const auto create = [](const std::string& body, const std::string& parent) {
        return R"({"kind":"comment","body":")" + body + "\"" + (parent.empty() ? "" : R"(,"parent_reply_number":)" + parent) + "}";
    };
    const auto edit = [](const std::string& body) { return R"({"body":")" + body + R"("})"; };
    struct Case {
        const char* method;
        std::string path, who, parent, expect;  // expect: the refusal both bodies get, or the bound's for the long one alone
    };
    const std::vector<Case> cases{
        {"POST", "users/ann/repos/nope/threads/1/replies", "carl", "",
         "404 not_found: personal repo with username 'ann' and slug 'nope' not found."},
        {"POST", P + "/threads/1/replies", "carl", "", "403 repo_access: You do not have access to this repo."},
        {"POST", U + "/threads/9/replies", "carl", "", "404 not_found: Resource not found."},
        {"POST", thread + "/replies", "carl", "99", ""},
        {"POST", thread + "/replies", "carl", std::to_string(gone), "409 parent_reply_is_deleted: Cannot reply to a deleted reply."},
        {"POST", thread + "/replies", "carl", std::to_string(first), too_long},
        {"POST", thread + "/replies", "carl", "", too_long},
        {"PATCH", P + "/threads/1/replies/1", "carl", "", "403 repo_access: You do not have access to this repo."},
        {"PATCH", U + "/threads/9/replies/1", "bob", "", "404 not_found: Resource not found."},
        {"PATCH", reply(99), "bob", "", ""},
        {"PATCH", reply(first), "carl", "", "403 repo_thread_reply_write_access: Write access to reply required."},
        {"PATCH", reply(gone), "bob", "", ""},
        {"PATCH", reply(first), "bob", "", too_long},
        {"PATCH", reply(first), "sam", "", too_long},
    };
    const auto replies = count("select count(*) as n from repo_thread_reply");
    for (const auto& c : cases) {
        const bool posting = std::string(c.method) == "POST";
        const auto answer = error_of(req(c.method, c.path, c.who, posting ? create(long_body, c.parent) : edit(long_body)));
        if (c.expect == too_long) {
            EXPECT_EQ(answer, too_long) << c.method << " " << c.path << " by " << c.who;
            continue;
        }
        const auto short_answer = req(c.method, c.path, c.who, posting ? create("short", c.parent) : edit("short"));
        EXPECT_GE(short_answer.status, 400) << c.method << " " << c.path << " by " << c.who;
        EXPECT_EQ(answer, error_of(short_answer)) << c.method << " " << c.path << " by " << c.who;
        if (!c.expect.empty()) { EXPECT_EQ(answer, c.expect) << c.method << " " << c.path << " by " << c.who; }
    }
    EXPECT_EQ(count("select count(*) as n from repo_thread_reply"), replies);

    world().alter_repo(pub, "status = 'archived'");
    const std::string archived = "403 repo_archived: Archived repos are read-only.";
    EXPECT_EQ(error_of(req("POST", thread + "/replies", "bob", create(long_body, ""))), archived);
    EXPECT_EQ(error_of(req("PATCH", reply(99), "bob", edit(long_body))), archived);
    EXPECT_EQ(count("select count(*) as n from repo_thread_reply"), replies);
}

TEST_F(ReplyApi, TreeViewsAndPlaceholders) {
    auto first = req("POST", thread + "/replies", "bob", R"({"kind":"proposal","body":"root","links":null,"status":null,"x":1})");
    ASSERT_EQ(first.status, 201) << first.body;
    auto view = json(first);
    EXPECT_EQ(keys(view), (std::vector<std::string>{"number", "version", "kind", "status", "is_deleted", "body", "links", "created_by_uuid",
                                                    "created_by_username", "created_at", "updated_at"}));
    EXPECT_EQ(boost::json::serialize(view.at("links")), "[]");
    EXPECT_EQ(str(view, "status"), "open");
    EXPECT_EQ(str(view, "version"), "1");
    EXPECT_EQ(str(view, "created_by_username"), "bob");
    // A member given twice is the client's mistake at every depth, a link's own members too.
    for (const char* twice : {R"({"kind":"comment","body":"b","links":[{"kind":"path","target":"a","target":"b"}]})",
                              R"({"kind":"comment","body":"b","links":[{"kind":"path","kind":"pull","target":"1"}]})"}) {
        auto refused = req("POST", thread + "/replies", "bob", twice);
        EXPECT_EQ(refused.status, 422) << twice;
        EXPECT_TRUE(refused.body.starts_with("Failed to deserialize the JSON body into the target type: duplicate field `"))
            << refused.body;
    }
    EXPECT_EQ(count("select count(*) as n from repo_thread_reply where body = 'b'"), 0);

    int child = comment("carl", "child", 1);
    auto child_view = json(req("GET", reply(child), "sam"));
    EXPECT_EQ(str(child_view, "parent_reply_number"), "1");
    EXPECT_EQ(keys(child_view).size(), 12u);
    int grandchild = comment("bob", "grandchild", child);
    EXPECT_EQ(apitest::sql(*srv, "select id_path from repo_thread_reply where number = " + std::to_string(grandchild)), "1.2.3");
    for (int i = 4; i <= 10; ++i) comment("bob", "root " + std::to_string(i));

    auto tree = req("GET", thread + "/replies", "carl");
    ASSERT_EQ(tree.status, 200) << tree.body;
    // Siblings sort as text: 10 comes before 2.
    EXPECT_EQ(column(tree, "number"), (std::vector<std::string>{"1", "2", "3", "10", "4", "5", "6", "7", "8", "9"}));
    EXPECT_EQ(column(req("GET", thread + "/replies?sort=created", "carl"), "number"), column(tree, "number"));
    EXPECT_EQ(column(req("GET", thread + "/replies?sort=-created", "carl"), "number"),
              (std::vector<std::string>{"10", "9", "8", "7", "6", "5", "4", "1", "2", "3"}));

    // The root whose subtree was written to last moves under activity.
    comment("carl", "late", 4);
    EXPECT_EQ(column(req("GET", thread + "/replies?sort=-activity", "carl"), "number").front(), "4");
    EXPECT_EQ(column(req("GET", thread + "/replies?sort=activity", "carl"), "number").back(), "11");

    // Deleting a reply that has live answers leaves a placeholder that keeps its kind and its author's uuid.
    ASSERT_EQ(req("DELETE", reply(1), "bob").status, 204);
    auto placeholder = json(req("GET", reply(1), "carl"));
    EXPECT_EQ(str(placeholder, "is_deleted"), "true");
    EXPECT_EQ(str(placeholder, "body"), "[deleted]");
    EXPECT_EQ(str(placeholder, "created_by_username"), "-deleted-");
    EXPECT_EQ(str(placeholder, "created_by_uuid"), bob.uuid.to_string());
    EXPECT_EQ(str(placeholder, "kind"), "proposal");
    EXPECT_EQ(column(req("GET", thread + "/replies", "carl"), "number").front(), "1");
    EXPECT_EQ(error_of(req("DELETE", reply(1), "bob")), "409 reply_already_deleted: Reply is already deleted.");
    EXPECT_EQ(error_of(req("PATCH", reply(1), "bob", "{}")), "409 reply_is_deleted: Cannot edit a deleted reply.");
    // Anyone else is refused the right before they hear the reply is deleted.
    EXPECT_EQ(error_of(req("PATCH", reply(1), "carl", "{}")), "403 repo_thread_reply_write_access: Write access to reply required.");
    EXPECT_EQ(error_of(req("DELETE", reply(1), "carl")), "403 repo_thread_reply_write_access: Write access to reply required.");
    EXPECT_EQ(error_of(req("POST", thread + "/replies", "carl", R"({"kind":"comment","body":"x","parent_reply_number":1})")),
              "409 parent_reply_is_deleted: Cannot reply to a deleted reply.");
    // The grandchild alone still holds the placeholder up.
    ASSERT_EQ(req("DELETE", reply(child), "carl").status, 204);
    EXPECT_EQ(req("GET", reply(1), "carl").status, 200);
    EXPECT_EQ(req("GET", reply(child), "carl").status, 200);
    ASSERT_EQ(req("DELETE", reply(grandchild), "bob").status, 204);
    EXPECT_EQ(error_of(req("GET", reply(1), "carl")), "404 not_found: repo thread reply '1' not found");
    EXPECT_EQ(error_of(req("DELETE", reply(1), "bob")), "404 not_found: repo thread reply '1' not found");
    EXPECT_EQ(error_of(req("PATCH", reply(grandchild), "bob", "{}")), "404 not_found: repo thread reply '3' not found");
    auto left = column(req("GET", thread + "/replies", "carl"), "number");
    EXPECT_EQ(std::count(left.begin(), left.end(), "1") + std::count(left.begin(), left.end(), "2"), 0);
    // Numbers keep counting past deleted replies.
    EXPECT_EQ(comment("bob", "next"), 12);

    // Reply events reach the thread's creator and the answered author once each.
    auto scopes = apitest::sql(
        *srv, "select array_to_string(scopes, ' ') from event where kind = 'reply-created' and (summary->>'reply_number')::int = " +
                  std::to_string(child));
    for (const auto* u : {&ann, &bob, &carl}) EXPECT_NE(scopes.find("user:" + std::to_string(u->id.value)), std::string::npos) << scopes;
    EXPECT_EQ(events("reply-deleted", "reply_number"), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(ReplyApi, EditsAreVersions) {
    int n = comment("bob", "first text");
    ASSERT_EQ(req("PATCH", reply(n), "bob", R"({"body":"second text","links":[{"kind":"path","target":"a.txt"}]})").status, 200);
    auto third = req("PATCH", reply(n), "sam", R"({"status":"accepted"})");
    ASSERT_EQ(third.status, 200) << third.body;
    auto v3 = json(third);
    EXPECT_EQ(str(v3, "version"), "3");
    EXPECT_EQ(str(v3, "status"), "accepted");
    EXPECT_EQ(str(v3, "body"), "second text");
    EXPECT_EQ(str(v3, "created_by_username"), "bob");
    EXPECT_EQ(boost::json::serialize(v3.at("links")), R"([{"kind":"path","target":"a.txt"}])");

    auto versions = req("GET", reply(n) + "/versions", "carl");
    ASSERT_EQ(versions.status, 200) << versions.body;
    EXPECT_EQ(column(versions, "version"), (std::vector<std::string>{"3", "2", "1"}));
    EXPECT_EQ(column(versions, "body"), (std::vector<std::string>{"second text", "second text", "first text"}));
    auto created = column(versions, "created_at");
    EXPECT_EQ(std::set<std::string>(created.begin(), created.end()).size(), 1u);
    auto updated = column(versions, "updated_at");
    EXPECT_NE(updated[0], updated[1]);
    EXPECT_NE(updated[1], updated[2]);
    EXPECT_EQ(str(json(req("GET", reply(n) + "/versions/1", "carl")), "body"), "first text");

    // Dropping the newest version brings the one before it back.
    auto dropped = req("DELETE", reply(n) + "/versions/3", "bob");
    EXPECT_EQ(dropped.status, 204);
    EXPECT_EQ(dropped.body, "");
    auto current = json(req("GET", reply(n), "carl"));
    EXPECT_EQ(str(current, "version"), "2");
    EXPECT_EQ(str(current, "status"), "open");
    EXPECT_EQ(column(req("GET", reply(n) + "/versions", "carl"), "version"), (std::vector<std::string>{"2", "1"}));
    EXPECT_EQ(error_of(req("GET", reply(n) + "/versions/3", "carl")), "404 not_found: Resource not found.");
    EXPECT_EQ(error_of(req("DELETE", reply(n) + "/versions/3", "bob")),
              "404 not_found: reply version '" + std::to_string(n) + "' v3 not found or already deleted");
    // An edit now merges from version 2 and still takes the next number.
    auto v4 = json(req("PATCH", reply(n), "bob", R"({"kind":"decision"})"));
    EXPECT_EQ(str(v4, "version"), "4");
    EXPECT_EQ(str(v4, "status"), "open");
    EXPECT_EQ(str(v4, "kind"), "decision");
    EXPECT_EQ(events("reply-updated", "reply_version"), (std::vector<std::string>{"2", "3", "4"}));
    EXPECT_EQ(events("reply-updated", "actor_username"), (std::vector<std::string>{"bob", "sam", "bob"}));
    EXPECT_EQ(count("select count(*) as n from event where kind = 'reply-deleted'"), 0);

    // Removing every live version deletes the reply, and only the last removal says so.
    for (int v : {1, 2}) ASSERT_EQ(req("DELETE", reply(n) + "/versions/" + std::to_string(v), "bob").status, 204);
    EXPECT_EQ(count("select count(*) as n from event where kind = 'reply-deleted'"), 0);
    ASSERT_EQ(req("DELETE", reply(n) + "/versions/4", "sam").status, 204);
    EXPECT_EQ(events("reply-deleted", "reply_version"), (std::vector<std::string>{"4"}));
    EXPECT_EQ(error_of(req("GET", reply(n), "carl")), "404 not_found: repo thread reply '" + std::to_string(n) + "' not found");
    EXPECT_EQ(error_of(req("GET", reply(n) + "/versions", "carl")),
              "404 not_found: repo thread reply '" + std::to_string(n) + "' not found");
}

TEST_F(ReplyApi, MentionsAreNewsOnce) {
    int n = comment("ann", "cc @Bob");
    EXPECT_EQ(events("user-mention", "mentioned_username"), (std::vector<std::string>{"bob"}));
    ASSERT_EQ(req("PATCH", reply(n), "ann", R"({"body":"cc @bob @olga @carl"})").status, 200);
    ASSERT_EQ(req("PATCH", reply(n), "ann", R"({"status":"rejected"})").status, 200);
    // carl shares no team with ann, so ann cannot reach him by naming him.
    EXPECT_EQ(events("user-mention", "mentioned_username"), (std::vector<std::string>{"bob", "olga"}));
    EXPECT_EQ(events("user-mention", "reply_number"), (std::vector<std::string>{std::to_string(n), std::to_string(n)}));
}

// A reply event the database refuses costs only the event: the reply, its edit and the mention after it are
// kept and answered as done.
TEST_F(ReplyApi, AReplyWhoseEventIsRefusedIsKeptWithoutIt) {
    apitest::sql(*srv,
                 "create function refuse_reply_events() returns trigger language plpgsql as $$ begin "
                 "if new.kind like 'reply-%' then raise exception 'refused'; end if; return new; end $$; "
                 "create trigger refuse_reply_events before insert on event for each row execute function refuse_reply_events()");
    int n = comment("ann", "cc @bob");
    EXPECT_EQ(apitest::sql(*srv, "select body from repo_thread_reply where number = " + std::to_string(n)), "cc @bob");
    ASSERT_EQ(req("PATCH", reply(n), "ann", R"({"body":"cc @bob and @olga"})").status, 200);
    EXPECT_EQ(str(json(req("GET", reply(n), "carl")), "version"), "2");
    EXPECT_EQ(count("select count(*) as n from event where kind like 'reply-%'"), 0);
    EXPECT_EQ(events("user-mention", "mentioned_username"), (std::vector<std::string>{"bob", "olga"}));
    ASSERT_EQ(req("DELETE", reply(n), "ann").status, 204);
    EXPECT_EQ(req("GET", reply(n), "carl").status, 404);
}

TEST_F(ReplyApi, MentionReachesTheMentionedUsersStream) {
    vtest::OpenStream stream(
        srv->port(),
        vtest::HttpRequest{.target = "/api/v1/tail-events?scope=self", .headers = {{"authorization", "Bearer " + tok("bob")}}, .body = ""});
    ASSERT_TRUE(stream.wait_for(": ok\n\n")) << stream.current().body;
    comment("ann", "what do you think, @bob?");
    ASSERT_TRUE(stream.wait_for("\nevent: user-mention\n")) << stream.current().body;
    auto body = stream.current().body;
    EXPECT_NE(body.find("\"mentioned_username\":\"bob\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"actor_username\":\"ann\""), std::string::npos) << body;
}

TEST_F(ReplyApi, RefusalTable) {
    int bobs = comment("bob", "mine");
    int other_thread = new_thread(U, "ann");
    new_reply(U + "/threads/" + std::to_string(other_thread), "ann", R"({"kind":"comment","body":"elsewhere"})");
    comment("bob", "second");
    new_thread(P, "ann");
    new_reply(P + "/threads/1", "ann", R"({"kind":"comment","body":"private"})");
    const std::string R = reply(bobs);
    struct Case {
        const char* method;
        std::string path;
        const char* who;
        std::string body;
        std::string expect;
    };
    const std::string write = "403 repo_thread_reply_write_access: Write access to reply required.";
    const std::string links_shape =
        "422 <not json> Failed to deserialize the JSON body into the target type: links must be an array of link objects.";
    const std::vector<Case> cases{
        {"PATCH", R, "carl", "{}", write},
        {"PATCH", R, "olga", "{}", write},
        {"PATCH", R, "ann", "{}", write},
        {"DELETE", R, "ann", "", write},
        {"DELETE", R + "/versions/1", "carl", "", write},
        {"DELETE", R + "/versions/9", "carl", "", write},
        {"GET", thread + "/replies/99", "carl", "", "404 not_found: Resource not found."},
        {"PATCH", thread + "/replies/99", "bob", "{}", "404 not_found: Resource not found."},
        {"DELETE", thread + "/replies/99", "bob", "", "404 not_found: Resource not found."},
        {"GET", thread + "/replies/99/versions", "carl", "", "404 not_found: repo thread reply '99' not found"},
        {"GET", R + "/versions/0", "carl", "", "404 not_found: Resource not found."},
        {"GET", R + "/versions/-1", "carl", "", "404 not_found: Resource not found."},
        {"DELETE", R + "/versions/7", "bob", "", "404 not_found: reply version '1' v7 not found or already deleted"},
        {"GET", U + "/threads/9/replies", "carl", "", "404 not_found: Resource not found."},
        {"GET", U + "/threads/9/replies?sort=up", "carl", "",
         "400 invalid_query: sort must be one of: activity, -activity, created, -created"},
        {"GET", thread + "/replies?sort=Created", "carl", "",
         "400 invalid_query: sort must be one of: activity, -activity, created, -created"},
        {"GET", thread + "/replies?sort=", "carl", "", "400 invalid_query: sort must be one of: activity, -activity, created, -created"},
        {"POST", thread + "/replies", "carl", R"({"kind":"comment","body":"x","parent_reply_number":99})",
         "404 not_found: Resource not found."},
        {"POST", thread + "/replies", "carl", R"({"kind":"comment","body":"x","links":{"kind":"path"}})", links_shape},
        {"POST", thread + "/replies", "carl", R"({"kind":"comment","body":"x","links":"a"})", links_shape},
        {"POST", thread + "/replies", "carl", R"({"kind":"comment","body":"x","links":[{"kind":"path","target":"a"},1]})",
         "422 <not json> Failed to deserialize the JSON body into the target type: links must be an array of link objects; item 1 is not an object."},
        {"PATCH", R, "bob", R"({"links":{}})", links_shape},
        {"PATCH", R, "bob", R"({"links":[[]]})",
         "422 <not json> Failed to deserialize the JSON body into the target type: links must be an array of link objects; item 0 is not an object."},
        {"GET", P + "/threads/1/replies", "bob", "", "403 repo_access: You do not have access to this repo."},
        {"GET", P + "/threads/1/replies/1", "bob", "", "403 repo_access: You do not have access to this repo."},
        {"GET", P + "/threads/1/replies/1/versions/1", "bob", "", "403 repo_access: You do not have access to this repo."},
        {"POST", P + "/threads/1/replies", "bob", R"({"kind":"comment","body":"x"})",
         "403 repo_access: You do not have access to this repo."},
        {"POST", T + "/threads/1/replies", "carl", R"({"kind":"comment","body":"x"})",
         "403 staff_or_member: Only available to team members."},
        {"DELETE", P + "/threads/1/replies/1", "bob", "", "403 repo_access: You do not have access to this repo."},
        {"GET", R, "", "", "401 api_token: Invalid API token."},
    };
    for (const auto& c : cases) {
        auto r = call(*srv, c.method, "/api/v1/" + c.path, *c.who ? tok(c.who) : "", c.body);
        EXPECT_EQ(error_of(r), c.expect) << c.method << " " << c.path << " as " << c.who;
    }
    // A parent from another thread is not this thread's reply 3.
    EXPECT_EQ(error_of(req("POST", thread + "/replies", "carl", R"({"kind":"comment","body":"x","parent_reply_number":3})")),
              "404 not_found: Resource not found.");

    struct Plain {
        const char* method;
        std::string path;
        std::string body;
        int status;
        std::string starts;
    };
    const std::vector<Plain> plain{
        {"GET", thread + "/replies/x", "", 400, "Invalid URL: Cannot parse `x` as an integer"},
        {"GET", R + "/versions/4294967297", "", 400, "Invalid URL: Cannot parse `4294967297` as an integer"},
        {"GET", thread + "/replies?sort=created&sort=created", "", 400, "Failed to deserialize query string: duplicate field `sort`"},
        {"POST", thread + "/replies", R"({"body":"x"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `kind`"},
        {"POST", thread + "/replies", R"({"kind":"note","body":"x"})", 422, "Failed to deserialize the JSON body"},
        {"POST", thread + "/replies", R"({"kind":"comment","body":"x","parent_reply_number":4294967297})", 422,
         "Failed to deserialize the JSON body"},
        {"PATCH", R, R"({"status":"closed"})", 422, "Failed to deserialize the JSON body"},
    };
    for (const auto& c : plain) {
        auto r = call(*srv, c.method, "/api/v1/" + c.path, tok("bob"), c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
        EXPECT_EQ(r.body.rfind(c.starts, 0), 0u) << c.path << ": " << r.body;
    }
    // A token the store refuses is refused ahead of any refusal of the path, the query or the body, and a reply
    // write, whose token is judged in the write itself, stores nothing: here the token is unknown, revoked, its
    // user made inactive, then expired.
    struct Input {
        const char* method;
        std::string path, body;
    };
    const std::vector<Input> bad_inputs{
        {"GET", thread + "/replies/x", ""},
        {"GET", thread + "/replies?sort=up", ""},
        {"GET", R + "/versions/4294967297", ""},
        {"GET", thread + "/replies?sort=created&sort=created", ""},
        {"POST", thread + "/replies", R"({"kind":"comment","body":"fine"})"},
        {"POST", thread + "/replies", R"({"kind":"comment","body":"x","parent_reply_number":99})"},
        {"POST", thread + "/replies", R"({"kind":"comment","body":")" + std::string(core::validation::text_limit::kBody + 1, 'a') + "\"}"},
        {"POST", thread + "/replies", R"({"body":"no kind"})"},
        {"POST", thread + "/replies", "not json"},
        {"POST", U + "/threads/x/replies", R"({"kind":"comment","body":"fine"})"},
        {"POST", "users/ann/repos/nope/threads/1/replies", R"({"kind":"comment","body":"fine"})"},
        {"PATCH", R, R"({"body":"changed"})"},
        {"PATCH", R, R"({"links":{}})"},
        {"PATCH", R, R"({"body":")" + std::string(core::validation::text_limit::kBody + 1, 'a') + "\"}"},
        {"DELETE", R, ""},
        {"DELETE", R + "/versions/1", ""},
        {"DELETE", thread + "/replies/99", ""},
    };
    const auto refused_as = [&](const std::string& token, const std::string& expect) {
        for (const auto& c : bad_inputs)
            EXPECT_EQ(error_of(call(*srv, c.method, "/api/v1/" + c.path, token, c.body)), expect) << c.method << " " << c.path;
    };
    refused_as("no-such-token", "401 api_token: Invalid API token.");
    const std::string bobs_token = tok("bob");
    apitest::sql(*srv, "update api_token set status = 'revoked' where user_id = (select id from user_ where username = 'bob')");
    refused_as(bobs_token, "403 api_token_inactive: API token is inactive.");
    apitest::sql(*srv, "update api_token set status = 'active' where user_id = (select id from user_ where username = 'bob')");
    apitest::sql(*srv, "update user_ set is_active = false where username = 'bob'");
    refused_as(bobs_token, "403 user_inactive: User account is inactive.");
    apitest::sql(*srv, "update user_ set is_active = true where username = 'bob'");
    apitest::sql(
        *srv,
        "update api_token set expires_at = now() - interval '1 second' where user_id = (select id from user_ where username = 'bob')");
    refused_as(bobs_token, "403 api_token_expired: API token has expired.");
    apitest::sql(
        *srv, "update api_token set expires_at = now() + interval '1 day' where user_id = (select id from user_ where username = 'bob')");

    // Nothing refused was stored: two replies here, one in each other thread.
    EXPECT_EQ(count("select count(*) as n from repo_thread_reply"), 4);
    EXPECT_EQ(str(json(req("GET", R, "carl")), "version"), "1");
}

// Archived repositories are read-only for everyone, on every face: no new thread or reply, no edit, staff
// included. Reading goes on, and so does taking a reply, or one of its versions, out of view.
TEST_F(ReplyApi, ArchivedRepositoryTakesNoThreadOrReplyWrites) {
    int n = comment("bob", "before");
    const auto events_before = count("select count(*) as n from event");
    world().alter_repo(pub, "status = 'archived'");
    const std::string archived = "403 repo_archived: Archived repos are read-only.";
    struct Case {
        std::string method, path, who, body;
    };
    const std::vector<Case> cases{
        {"POST", thread + "/replies", "carl", R"({"kind":"comment","body":"after"})"},
        {"POST", thread + "/replies", "sam", R"({"kind":"comment","body":"after"})"},
        {"POST", thread + "/replies", "bob", R"({"kind":"comment","body":"after","parent_reply_number":)" + std::to_string(n) + "}"},
        {"PATCH", reply(n), "bob", R"({"body":"edited"})"},
        {"PATCH", reply(n), "sam", R"({"status":"accepted"})"},
        {"POST", U + "/threads", "ann", R"({"title":"t","body":"b"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(req(c.method, c.path, c.who, c.body)), archived) << c.method << " " << c.path << " by " << c.who;
    // A caller who may not read the repository learns nothing of its state.
    EXPECT_EQ(error_of(req("POST", P + "/threads", "carl", R"({"title":"t","body":"b"})")),
              "403 repo_access: You do not have access to this repo.");
    EXPECT_EQ(count("select count(*) as n from repo_thread_reply"), 1);
    EXPECT_EQ(count("select count(*) as n from event"), events_before);
    EXPECT_EQ(str(json(req("GET", reply(n), "carl")), "body"), "before");

    // Deletes go on by the rules of an active repository: only the author or staff, a version, then the reply.
    world().alter_repo(pub, "status = 'active'");
    ASSERT_EQ(req("PATCH", reply(n), "bob", R"({"body":"second"})").status, 200);
    const int m = comment("carl", "carl's");
    world().alter_repo(pub, "status = 'archived'");
    const std::string denied = "403 repo_thread_reply_write_access: Write access to reply required.";
    EXPECT_EQ(error_of(req("DELETE", reply(n) + "/versions/2", "carl")), denied);
    EXPECT_EQ(error_of(req("DELETE", reply(n), "carl")), denied);
    EXPECT_EQ(req("DELETE", reply(n) + "/versions/2", "bob").status, 204);
    EXPECT_EQ(str(json(req("GET", reply(n), "carl")), "body"), "before");
    EXPECT_EQ(req("DELETE", reply(n), "bob").status, 204);
    EXPECT_EQ(req("DELETE", reply(m), "sam").status, 204);
    EXPECT_EQ(req("GET", reply(n), "carl").status, 404);
    EXPECT_EQ(count("select count(*) as n from event where kind = 'reply-deleted'"), 2);
    world().alter_repo(pub, "status = 'deleted'");
    EXPECT_EQ(error_of(req("GET", thread + "/replies", "bob")), "404 repo_not_found: repo with slug 'pub' not found.");
}

// A reply write that starts while another write of the thread is still open waits for it and judges the
// replies as that write left them: no answer to a reply deleted meanwhile, no edit bringing one back.
TEST_F(ReplyApi, ReplyWritesJudgeTheRepliesAfterTheWriteBeforeThem) {
    const int parent = comment("bob", "parent");
    const int edited = comment("bob", "to be edited");
    auto delete_meanwhile = [&](int number, const std::string& method, const std::string& path, const std::string& body) {
        auto tx = wait(db().begin());
        if (!tx) throw std::runtime_error("begin: " + tx.error().message);
        auto removed = wait(pg::Executor(*tx).execute("-- no parameters\nupdate repo_thread_reply set is_deleted = true where number = " +
                                                      std::to_string(number)));
        if (!removed) throw std::runtime_error("delete: " + removed.error().message);
        vtest::HttpResponse answer;
        std::thread writer([&] { answer = req(method, path, "bob", body); });
        // The writer waits on the thread row the open delete holds.
        for (int i = 0;
             i < 3000 &&
             count("select count(*) as n from pg_stat_activity where datname = current_database() and wait_event_type = 'Lock'") == 0;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto committed = wait(tx->commit());
        writer.join();
        if (!committed) throw std::runtime_error("commit: " + committed.error().message);
        return answer;
    };
    auto answer = delete_meanwhile(parent, "POST", thread + "/replies",
                                   R"({"kind":"comment","body":"late","parent_reply_number":)" + std::to_string(parent) + "}");
    EXPECT_EQ(error_of(answer), "409 parent_reply_is_deleted: Cannot reply to a deleted reply.");
    answer = delete_meanwhile(edited, "PATCH", reply(edited), R"({"body":"edited"})");
    EXPECT_EQ(error_of(answer), "404 not_found: repo thread reply '" + std::to_string(edited) + "' not found");
    EXPECT_EQ(count("select count(*) as n from repo_thread_reply where not is_deleted"), 0);
}

}  // namespace
