// Attachments over HTTP: attach and detach on threads, replies, pulls and reviews under both owner forms with
// their views and events, groups attached whole or not at all, the refusal tables of both routes (nothing left
// behind by a refused request), the access matrix (target authors, repository writers and readers, outsiders,
// staff, private, archived and deleted repositories), and a walk over every upload and attachment route.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "../shared/refused_tokens.hpp"
#include "vtest/world.hpp"

namespace {

using apitest::call;
using apitest::json;
using apitest::str;

// Shared by form_of, which writes the delimiters, and by the content-type header that upload and
// group send. The two must agree for the server to split the parts, and no file body may contain a
// delimiter line made from this text.
const std::string kBoundary = "vk-attach-5e1c";

struct FilePart {
    std::string filename;
    std::string body;
};

// Builds a multipart body: an optional name part, one part for each file, then the closing
// delimiter with its trailing dashes. An empty name leaves the first part out, which is how a
// single upload is sent, while a group passes a name. Filenames go between quotes as they are, so
// they must not contain a quote or a line break.
std::string form_of(const std::vector<FilePart>& files, const std::string& name = "") {
    std::string out;
    if (!name.empty()) out += "--" + kBoundary + "\r\ncontent-disposition: form-data; name=\"name\"\r\n\r\n" + name + "\r\n";
    for (const auto& f : files) {
        out += "--" + kBoundary + "\r\ncontent-disposition: form-data; name=\"file\"; filename=\"" + f.filename +
               "\"\r\ncontent-type: text/plain\r\n\r\n" + f.body + "\r\n";
    }
    return out + "--" + kBoundary + "--\r\n";
}

// "201", "204", an API error as "<status> <error>: <detail>", or a plain-text refusal as "<status> <text>".
std::string outcome(const vtest::HttpResponse& r) {
    if (r.status >= 200 && r.status < 300) return std::to_string(r.status);
    // The header must equal this text exactly. A missing header counts as an empty string and so
    // takes the plain-text branch below, which is the form the URL and body-parsing refusals come
    // in.
    if (r.header("content-type").value_or("") == "application/json") return apitest::error_of(r);
    return std::to_string(r.status) + " " + r.body;
}

// Searching backwards from position 0 can match at the very start and nowhere else, so this is a
// prefix test that does not scan the rest of the text.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Boost.JSON objects iterate in insertion order, so the result keeps the order of the keys in the
// response. Comparing it with a list therefore checks the order as well as the names. A value that
// is not an object makes as_object throw.
std::vector<std::string> keys_of(const boost::json::value& v) {
    std::vector<std::string> out;
    for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
    return out;
}

// The keys of one attachment view in the order the server writes them. Tests compare the whole
// list, so a missing, added or moved key makes them fail and this list has to change along with
// the view.
const std::vector<std::string> kViewKeys{
    "uuid",        "filename",        "description",         "content_type",     "size_bytes",           "created_at",
    "status",      "created_by_uuid", "created_by_username", "attached_by_uuid", "attached_by_username", "attached_at",
    "detail_href", "content_href"};

// One server process and one database serve the whole suite, so rows left by one test are still
// there for the next. Tests make their own threads and pulls, and compare suite-wide totals with a
// count taken shortly before the step they check. Changes to shared users and repositories also
// last, which makes the order of the tests matter.
class ApiAttachment : public ::testing::Test {
protected:
    // The order follows the dependencies: the server first, because World connects to its
    // database, then the users, then the team made of them, then the repositories that name the
    // team and its owner.
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "apiattach"});
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
        for (const char* name : {"ann", "bob", "carl", "dora", "erin", "rita", "paul", "olga"}) add_user(name);
        // Staff status is what lets sam attach and detach in places where he is neither author nor
        // team member.
        add_user("sam", {.staff = true});
        // This account starts out active and gets a working token. AttachRefusals deactivates it
        // later and then uses that same token.
        add_user("idle");
        // The names left out of the team matter as much as those in it: rita, paul and olga can
        // read the public repositories without being writers, and olga stands outside the private
        // ones.
        core = world->team("core", {{users.at("ann"), models::TeamMemberRole::Owner},
                                    {users.at("bob"), models::TeamMemberRole::Member},
                                    {users.at("carl"), models::TeamMemberRole::Member},
                                    {users.at("dora"), models::TeamMemberRole::Member},
                                    {users.at("erin"), models::TeamMemberRole::Member}});
        repos.emplace("app", world->repo(users.at("ann"), "app", {.team = core.id}));
        repos.emplace("secret", world->repo(users.at("ann"), "secret", {.team = core.id, .visibility = models::RepoVisibility::Private}));
        // Like the others, this repository and the next one start out writable. AttachAccessMatrix
        // archives the one and marks the other deleted after making threads on them.
        repos.emplace("frozen", world->repo(users.at("ann"), "frozen", {.team = core.id}));
        repos.emplace("gone", world->repo(users.at("ann"), "gone", {.team = core.id}));
        repos.emplace("mine", world->repo(users.at("ann"), "mine"));
        repos.emplace("diary", world->repo(users.at("ann"), "diary", {.visibility = models::RepoVisibility::Private}));
    }
    // World goes before the server, since it works on the database that belongs to the server
    // process. The maps are cleared as well, so no model or token of the old database remains in
    // the static members.
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
        delete srv;
        srv = nullptr;
        users.clear();
        tokens.clear();
        repos.clear();
    }
    // The token is made for the stored user, so the map entry has to exist first. Names must be
    // new: emplace would keep an earlier user of the same name, while the token entry would be
    // overwritten.
    static void add_user(const std::string& name, vtest::UserOptions options = {}) {
        users.emplace(name, world->user(name, options));
        tokens[name] = world->token(users.at(name));
    }

    // "teams/core/repos/app" or "users/ann/repos/mine".
    static std::string owner_path(const std::string& repo) {
        // The presence of a team id picks the form, and the names are fixed: a team repository is
        // assumed to belong to core and a personal one to ann. An unknown slug makes at() throw,
        // so tests of missing repositories spell their paths out.
        return repos.at(repo).team_id ? "teams/core/repos/" + repo : "users/ann/repos/" + repo;
    }
    static std::string api(const std::string& repo) { return "/api/v1/" + owner_path(repo); }

    // Returns the new upload's UUID. The check is an EXPECT because fatal gtest assertions need a
    // function returning void. After a failure the test goes on with the nil UUID, which still
    // parses, so later paths and bodies stay well formed.
    static std::string upload(const std::string& repo, const std::string& who, const std::string& filename = "log.txt") {
        auto r = call(*srv, "POST", api(repo) + "/uploads", tokens.at(who), form_of({{filename, "bytes of " + filename}}),
                      "multipart/form-data; boundary=" + kBoundary);
        EXPECT_EQ(r.status, 201) << r.body;
        return r.status == 201 ? str(json(r), "uuid") : std::string("00000000-0000-0000-0000-000000000000");
    }
    // Passing a name to form_of adds the name part that a single upload lacks. The whole answer is
    // returned because callers need both the group's uuid and the list of its uploads.
    static boost::json::value group(const std::string& repo, const std::string& who, const std::vector<FilePart>& files) {
        auto r = call(*srv, "POST", api(repo) + "/upload-groups", tokens.at(who), form_of(files, "set"),
                      "multipart/form-data; boundary=" + kBoundary);
        EXPECT_EQ(r.status, 201) << r.body;
        return json(r);
    }
    // Runs as ann, who owns the repositories this suite deletes from. A failed ASSERT leaves this
    // helper alone, and the calling test carries on after it.
    static void delete_upload(const std::string& repo, const std::string& uuid) {
        ASSERT_EQ(call(*srv, "DELETE", api(repo) + "/uploads/" + uuid, tokens.at("ann")).status, 204);
    }

    // The attachments path of a target below the repository path: "threads/1", "pulls/2/reviews/<uuid>", ...
    static vtest::HttpResponse attach(const std::string& repo, const std::string& target, const std::string& who, const std::string& body) {
        // The body is sent as given, so tests can pass broken JSON, unusual shapes or a group
        // instead of the single upload that attach_upload writes.
        return call(*srv, "POST", api(repo) + "/" + target + "/attachments", tokens.at(who), body);
    }
    static vtest::HttpResponse attach_upload(const std::string& repo, const std::string& target, const std::string& who,
                                             const std::string& uuid) {
        return attach(repo, target, who, R"({"upload_uuid":")" + uuid + R"("})");
    }
    static vtest::HttpResponse detach(const std::string& repo, const std::string& target, const std::string& who, const std::string& uuid) {
        return call(*srv, "DELETE", api(repo) + "/" + target + "/attachments/" + uuid, tokens.at(who));
    }

    static std::string thread_path(const models::RepoThread& t) { return "threads/" + std::to_string(t.number); }
    static std::string reply_path(const models::RepoThread& t, const models::RepoThreadReply& r) {
        return thread_path(t) + "/replies/" + std::to_string(r.number);
    }
    static std::string pull_path(const models::RepoPull& p) { return "pulls/" + std::to_string(p.number); }
    static std::string review_path(const models::RepoPull& p, const models::RepoPullReview& r) {
        return pull_path(p) + "/reviews/" + r.uuid.to_string();
    }

    // Counts the links of one upload over whatever targets it is attached to, so an upload on a
    // thread and on a pull gives 2. An unknown UUID joins no row and gives 0.
    static std::int64_t links(const std::string& upload_uuid) {
        return world->count(
            "select count(*)::bigint as n from content_attachment a join file_upload f on f.id = a.file_upload_id where f.uuid = '" +
            upload_uuid + "'");
    }
    static std::int64_t all_links() { return world->count("select count(*)::bigint as n from content_attachment"); }
    // The pattern covers created and deleted events alike: attaching an upload and detaching it
    // again raises this count by two.
    static std::int64_t attachment_events() {
        return world->count("select count(*)::bigint as n from event where kind like 'attachment-%'");
    }
    // The newest event of `kind` about the upload: {"actor": username, "scopes": [...], "summary": {...}}, or null.
    static boost::json::value event_of(const std::string& kind, const std::string& upload_uuid) {
        // The left join keeps an event whose actor has no user row, with actor then null. Ordering
        // by id downwards with a limit of one picks the latest event, which matters once an upload
        // has been attached more than once. No matching row gives empty text, returned as JSON
        // null, so callers test is_object first.
        auto text = apitest::sql(*srv,
                                 "select json_build_object('actor', u.username, 'scopes', e.scopes, 'summary', e.summary)::text "
                                 "from event e left join user_ u on u.id = e.actor_user_id where e.kind = '" +
                                     kind + "' and e.summary->>'upload_uuid' = '" + upload_uuid + "' order by e.id desc limit 1");
        return text.empty() ? boost::json::value(nullptr) : boost::json::parse(text);
    }
    static std::string id(const models::User& u) { return std::to_string(u.id.value); }

    static vtest::ServerProcess* srv;
    static vtest::World* world;
    static models::Team core;
    static std::map<std::string, models::User> users;
    static std::map<std::string, std::string> tokens;
    static std::map<std::string, models::Repo> repos;
};

vtest::ServerProcess* ApiAttachment::srv = nullptr;
vtest::World* ApiAttachment::world = nullptr;
models::Team ApiAttachment::core;
std::map<std::string, models::User> ApiAttachment::users;
std::map<std::string, std::string> ApiAttachment::tokens;
std::map<std::string, models::Repo> ApiAttachment::repos;

// Takes one upload through its full cycle for eight combinations of owner form and target kind:
// attach, refuse a duplicate, detach, refuse a second detach, attach again. Each round makes a
// fresh thread, reply, pull and review whatever its kind, so links of earlier rounds cannot
// interfere.
TEST_F(ApiAttachment, AttachAndDetachEveryTargetKindUnderBothOwnerForms) {
    enum class Kind { Thread, Reply, Pull, Review };
    struct Row {
        std::string repo, who;
        Kind kind;
    };
    const std::vector<Row> rows{{"app", "bob", Kind::Thread}, {"app", "bob", Kind::Reply},   {"app", "bob", Kind::Pull},
                                {"app", "bob", Kind::Review}, {"mine", "ann", Kind::Thread}, {"mine", "ann", Kind::Reply},
                                {"mine", "ann", Kind::Pull},  {"mine", "ann", Kind::Review}};
    for (const auto& row : rows) {
        const auto& repo = repos.at(row.repo);
        const auto& who = users.at(row.who);
        auto t = world->thread(repo, who);
        auto reply = world->reply(t, who);
        auto p = world->pull(repo, who);
        auto review = world->review(p, who);
        std::string target;
        std::string kind_word;
        // Collects the scopes the event should be stored under, starting with the acting user. A
        // team scope is added just for team repositories, so a thread in app expects four scopes
        // (user, team, repo, thread) and one in mine expects three.
        std::vector<std::string> scopes{"user:" + id(who)};
        const std::string repo_scope = "repo:" + std::to_string(repo.id.value);
        if (repo.team_id) scopes.push_back("team:" + std::to_string(repo.team_id->value));
        switch (row.kind) {
            case Kind::Thread:
                target = thread_path(t), kind_word = "thread";
                scopes.insert(scopes.end(), {repo_scope, "thread:" + std::to_string(repo.id.value) + "/" + std::to_string(t.id.value)});
                break;
            case Kind::Reply:
                target = reply_path(t, reply), kind_word = "reply";
                // A reply has no scope of its own and is announced under its thread. The pair is
                // made of database ids, the repository's and the thread's, not of the number seen
                // in the URL.
                scopes.insert(scopes.end(), {repo_scope, "thread:" + std::to_string(repo.id.value) + "/" + std::to_string(t.id.value)});
                break;
            case Kind::Pull:
                target = pull_path(p), kind_word = "pull";
                scopes.insert(scopes.end(), {repo_scope, "pull:" + std::to_string(repo.id.value) + "/" + std::to_string(p.id.value)});
                break;
            case Kind::Review:
                target = review_path(p, review), kind_word = "review";
                // A review likewise goes under the scope of its pull, so a follower of the pull
                // hears of attachments on both.
                scopes.insert(scopes.end(), {repo_scope, "pull:" + std::to_string(repo.id.value) + "/" + std::to_string(p.id.value)});
                break;
        }
        // Sorted here and again on the stored side below, so the comparison does not depend on the
        // order in which the server lists the scopes.
        std::sort(scopes.begin(), scopes.end());
        SCOPED_TRACE(row.repo + " " + target);
        // The space in the name is deliberate input for the link check: content_href must carry it
        // as %20, while the event summary keeps the name unencoded.
        const std::string uuid = upload(row.repo, row.who, "build output.log");

        auto made = attach_upload(row.repo, target, row.who, uuid);
        ASSERT_EQ(made.status, 201) << made.body;
        EXPECT_EQ(made.header("content-type").value_or(""), "application/json");
        auto view = json(made);
        ASSERT_TRUE(view.is_object()) << "the upload form answers one view, not a list";
        EXPECT_EQ(keys_of(view), kViewKeys);
        EXPECT_EQ(str(view, "uuid"), uuid);
        EXPECT_EQ(str(view, "status"), "active");
        EXPECT_EQ(str(view, "attached_by_username"), row.who);
        EXPECT_EQ(str(view, "attached_by_uuid"), who.uuid.to_string());
        const std::string detail = api(row.repo) + "/uploads/" + uuid;
        EXPECT_EQ(str(view, "detail_href"), detail) << "the links start with the request's owner form";
        EXPECT_EQ(str(view, "content_href"), detail + "/content/build%20output.log");
        EXPECT_EQ(links(uuid), 1);

        auto created = event_of("attachment-created", uuid);
        ASSERT_TRUE(created.is_object()) << "one event per attachment";
        const auto& summary = created.at("summary");
        EXPECT_EQ(str(created, "actor"), row.who);
        EXPECT_EQ(str(summary, "target_kind"), kind_word);
        // Thread and reply events fill the thread number and leave the pull number null, and pull
        // and review events do the reverse. The str helper yields a JSON null as the text null and
        // a number as its digits, hence the string comparisons.
        const bool on_thread = row.kind == Kind::Thread || row.kind == Kind::Reply;
        EXPECT_EQ(str(summary, "thread_number"), on_thread ? std::to_string(t.number) : "null");
        EXPECT_EQ(str(summary, "reply_number"), row.kind == Kind::Reply ? std::to_string(reply.number) : "null");
        EXPECT_EQ(str(summary, "pull_number"), on_thread ? "null" : std::to_string(p.number));
        EXPECT_EQ(str(summary, "review_uuid"), row.kind == Kind::Review ? review.uuid.to_string() : "null");
        EXPECT_EQ(str(summary, "filename"), "build output.log");
        EXPECT_EQ(str(summary, "repo_slug"), row.repo);
        // Of the team slug and the owner's username exactly one is set, following the repository's
        // owner form.
        EXPECT_EQ(str(summary, "team_slug"), repo.team_id ? "core" : "null");
        EXPECT_EQ(str(summary, "owner_username"), repo.team_id ? "null" : "ann");
        EXPECT_EQ(str(summary, "actor_username"), row.who);
        std::vector<std::string> stored;
        for (const auto& s : created.at("scopes").as_array()) stored.emplace_back(s.as_string());
        std::sort(stored.begin(), stored.end());
        EXPECT_EQ(stored, scopes);

        EXPECT_EQ(outcome(attach_upload(row.repo, target, row.who, uuid)),
                  "409 attachment_exists: This upload is already attached to the target.");

        auto gone = detach(row.repo, target, row.who, uuid);
        EXPECT_EQ(gone.status, 204);
        EXPECT_EQ(gone.body, "");
        EXPECT_EQ(links(uuid), 0);
        auto deleted = event_of("attachment-deleted", uuid);
        ASSERT_TRUE(deleted.is_object());
        EXPECT_EQ(str(deleted, "actor"), row.who);
        // Comparing serialized text also compares the order of the keys, so the deletion event
        // must repeat the whole summary of the creation event and not merely equal values.
        EXPECT_EQ(boost::json::serialize(deleted.at("summary")), boost::json::serialize(summary)) << "both events carry the same summary";
        EXPECT_EQ(boost::json::serialize(deleted.at("scopes")), boost::json::serialize(created.at("scopes")));

        auto still = call(*srv, "GET", detail, tokens.at(row.who));
        ASSERT_EQ(still.status, 200) << "the upload outlives its link";
        EXPECT_EQ(str(json(still), "status"), "active");
        EXPECT_EQ(outcome(detach(row.repo, target, row.who, uuid)), "404 attachment: Attachment not found.");
        EXPECT_EQ(attach_upload(row.repo, target, row.who, uuid).status, 201) << "a detached upload can be attached again";
    }
}

TEST_F(ApiAttachment, GroupsAttachTheirActiveMembersInOrderOrNothing) {
    auto t = world->thread(repos.at("app"), users.at("bob"));
    auto made = group("app", "bob", {{"one.txt", "1"}, {"two.txt", "2"}, {"three.txt", "3"}});
    const std::string group_uuid = str(made, "uuid");
    std::vector<std::string> members;
    for (const auto& u : made.at("uploads").as_array()) members.push_back(str(u, "uuid"));
    ASSERT_EQ(members.size(), 3u);
    // Removing the middle member leaves the first and third, so a single answer shows both that
    // deleted members are skipped and that the rest keep their order.
    delete_upload("app", members[1]);
    const auto events_before = attachment_events();

    // The explicit null for upload_uuid counts as not given, so this body still names exactly one
    // source.
    auto answer = attach("app", thread_path(t), "bob", R"({"group_uuid":")" + group_uuid + R"(","upload_uuid":null})");
    ASSERT_EQ(answer.status, 201) << answer.body;
    auto body = json(answer);
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"group_uuid", "attachments"}));
    EXPECT_EQ(str(body, "group_uuid"), group_uuid);
    std::vector<std::string> attached;
    for (const auto& v : body.at("attachments").as_array()) {
        EXPECT_EQ(keys_of(v), kViewKeys);
        EXPECT_NE(str(v, "content_href"), "null");
        attached.push_back(str(v, "uuid"));
    }
    EXPECT_EQ(attached, (std::vector<std::string>{members[0], members[2]})) << "member order, deleted members left out";
    // Two active members mean two events: one for each upload attached, and none for the group as
    // such or for the deleted member.
    EXPECT_EQ(attachment_events(), events_before + 2);

    // One member already on the target: nothing of the group is attached, no event stored.
    auto second = group("app", "bob", {{"a.txt", "a"}, {"b.txt", "b"}});
    const auto& second_members = second.at("uploads").as_array();
    const std::string first_member = str(second_members[0], "uuid"), last_member = str(second_members[1], "uuid");
    // The last member is attached beforehand, so the conflict sits at the end of the member order.
    // Work done for the first member would then have to be undone, and the zero links for it below
    // show that none of it stays.
    ASSERT_EQ(attach_upload("app", thread_path(t), "bob", last_member).status, 201);
    const auto before_links = all_links();
    const auto before_events = attachment_events();
    EXPECT_EQ(outcome(attach("app", thread_path(t), "bob", R"({"group_uuid":")" + str(second, "uuid") + R"("})")),
              "409 attachment_exists: This upload is already attached to the target.");
    EXPECT_EQ(links(first_member), 0);
    EXPECT_EQ(all_links(), before_links);
    EXPECT_EQ(attachment_events(), before_events);

    // Every member deleted: nothing to attach.
    auto empty = group("app", "bob", {{"x.txt", "x"}, {"y.txt", "y"}});
    // The group itself still exists after its members are deleted, which is why the answer is a
    // 409 about an empty group and not the 404 for an unknown one.
    for (const auto& u : empty.at("uploads").as_array()) delete_upload("app", str(u, "uuid"));
    EXPECT_EQ(outcome(attach("app", thread_path(t), "bob", R"({"group_uuid":")" + str(empty, "uuid") + R"("})")),
              "409 file_upload_group_empty: This upload group has no active members.");
}

// First builds targets and uploads in each unusable state, then runs a table of requests that must
// all be refused, then checks that the totals have not moved. A few near misses that must succeed
// close the test.
TEST_F(ApiAttachment, AttachRefusals) {
    const auto& app = repos.at("app");
    const auto& bob = users.at("bob");
    auto t = world->thread(app, bob);
    auto p = world->pull(app, bob);
    auto other_pull = world->pull(app, bob);
    auto other_review = world->review(other_pull, bob);
    auto dead_thread = world->thread(app, bob);
    auto live_thread = world->thread(app, bob);
    auto dead_reply = world->reply(live_thread, bob);
    auto merged = world->pull(app, bob);
    auto dead_review_pull = world->pull(app, bob);
    auto dead_review = world->review(dead_review_pull, bob);
    // The states are written directly into the tables. Threads and replies carry an is_deleted
    // flag, while pulls and reviews express theirs through the status column.
    world->exec("update repo_thread set is_deleted = true where id = " + std::to_string(dead_thread.id.value));
    world->exec("update repo_thread_reply set is_deleted = true where thread_id = " + std::to_string(live_thread.id.value) +
                " and number = " + std::to_string(dead_reply.number));
    // The merger, the time and three commit ids are set in the same update as the status, so the
    // row describes a complete merge. Each repeat call yields a text of 40 characters, the length
    // of a hexadecimal SHA-1 object id.
    world->exec(
        "update repo_pull set status = 'merged', merged_by_id = created_by_id, merged_at = now(), merge_commit_oid = repeat('a', 40), "
        "source_oid_at_merge = repeat('b', 40), target_oid_before_merge = repeat('c', 40) where id = " +
        std::to_string(merged.id.value));
    world->exec("update repo_pull_review set status = 'deleted' where id = " + std::to_string(dead_review.id.value));

    const std::string good = upload("app", "bob");
    // Bob belongs to the team that owns both repositories, so the refusal expected for this upload
    // comes from it living in another repository and not from missing access.
    const std::string elsewhere = upload("secret", "bob");
    const std::string removed = upload("app", "bob");
    delete_upload("app", removed);
    // A well-formed UUID that belongs to no upload or group, so it passes parsing and the request
    // gets as far as the lookup.
    const std::string unknown = "5b0e7c55-8a3b-4c1e-9d2f-0a1b2c3d4e5f";
    auto with = [](const std::string& key, const std::string& uuid) { return "{\"" + key + "\":\"" + uuid + "\"}"; };
    const std::string one = with("upload_uuid", good);
    const std::string th = thread_path(t);
    const std::string source = "400 attachment_source: Provide exactly one of upload_uuid or group_uuid.";
    const std::string unparsable = "422 Failed to deserialize the JSON body into the target type";

    struct Case {
        std::string name, repo_path, target, token, content_type, body, expected;  // expected: the outcome or its beginning
    };
    // Two rows rest on exact limits. 2147483648 is one more than the largest signed 32-bit
    // integer, so it fails as a path number. In [null,null,null] the third element begins at
    // column 12, where the reader already has its two fields and reports trailing characters.
    const std::string app_path = owner_path("app");
    // Several rows are wrong in two ways and so fix which check answers first. A missing token
    // wins over a bad number, broken JSON over a missing repository, a missing repository over a
    // body without a source, and a body without a source over a missing target. Moving a check in
    // the route changes the answers to these rows.
    const std::vector<Case> cases{
        {"no token", app_path, th, "", "application/json", one, "401 api_token: Invalid API token."},
        {"no token before a bad number", app_path, "threads/abc", "", "application/json", one, "401 api_token: Invalid API token."},
        {"inactive account", app_path, th, "idle-inactive", "application/json", one, "403 user_inactive: User account is inactive."},
        {"number not a number", app_path, "threads/abc", "bob", "application/json", one, "400 Invalid URL: Cannot parse `abc`"},
        {"number past 32 bits", app_path, "threads/2147483648", "bob", "application/json", one,
         "400 Invalid URL: Cannot parse `2147483648`"},
        {"reply number not a number", app_path, th + "/replies/x", "bob", "application/json", one, "400 Invalid URL: Cannot parse `x`"},
        {"review not a UUID", app_path, pull_path(p) + "/reviews/zz", "bob", "application/json", one,
         "400 Invalid URL: UUID parsing failed"},
        {"not JSON", app_path, th, "bob", "text/plain", one, "415 Expected request with `Content-Type: application/json`"},
        {"broken JSON", app_path, th, "bob", "application/json", "{", "400 Failed to parse the request body as JSON"},
        {"broken JSON before a missing repository", "teams/core/repos/nope", th, "bob", "application/json",
         "{\"upload_uuid\":", "400 Failed to parse the request body as JSON"},
        {"text after the value", app_path, th, "bob", "application/json", one + "x", "400 Failed to parse the request body as JSON"},
        {"a string", app_path, th, "bob", "application/json", "\"x\"",
         unparsable + ": invalid type: string \"x\", expected struct AttachBody"},
        {"a short array", app_path, th, "bob", "application/json", "[\"" + good + "\"]", unparsable},
        {"a long array", app_path, th, "bob", "application/json", "[null,null,null]",
         "400 Failed to parse the request body as JSON: trailing characters at line 1 column 12"},
        {"a number for a UUID", app_path, th, "bob", "application/json", "{\"upload_uuid\":5}", unparsable},
        {"text that is no UUID", app_path, th, "bob", "application/json", "{\"upload_uuid\":\"nope\"}", unparsable},
        {"a member twice", app_path, th, "bob", "application/json", "{\"upload_uuid\":\"" + good + "\",\"upload_uuid\":\"" + good + "\"}",
         unparsable},
        {"a missing team repository", "teams/core/repos/nope", th, "bob", "application/json", "{}",
         "404 not_found: repo with team 'core' and slug 'nope' not found."},
        {"a missing personal repository", "users/ann/repos/nope", th, "bob", "application/json", "{}",
         "404 not_found: personal repo with username 'ann' and slug 'nope' not found."},
        {"neither", app_path, th, "bob", "application/json", "{}", source},
        {"both null", app_path, th, "bob", "application/json", R"({"upload_uuid":null,"group_uuid":null})", source},
        {"both", app_path, th, "bob", "application/json", "{\"upload_uuid\":\"" + good + "\",\"group_uuid\":\"" + unknown + "\"}", source},
        {"an array of two nulls", app_path, th, "bob", "application/json", "[null,null]", source},
        {"neither on a missing target", app_path, "threads/999", "bob", "application/json", "{}", source},
        {"thread 0", app_path, "threads/0", "bob", "application/json", one, "404 attachment_target: Attachment target not found."},
        {"thread -1", app_path, "threads/-1", "bob", "application/json", one, "404 attachment_target: Attachment target not found."},
        {"missing reply", app_path, th + "/replies/77", "bob", "application/json", one,
         "404 attachment_target: Attachment target not found."},
        {"missing pull", app_path, "pulls/999", "bob", "application/json", one, "404 attachment_target: Attachment target not found."},
        {"review of another pull", app_path, pull_path(p) + "/reviews/" + other_review.uuid.to_string(), "bob", "application/json", one,
         "404 attachment_target: Attachment target not found."},
        {"unknown upload", app_path, th, "bob", "application/json", with("upload_uuid", unknown),
         "404 file_upload: File upload not found."},
        {"upload of another repository", app_path, th, "bob", "application/json", with("upload_uuid", elsewhere),
         "404 file_upload: File upload not found."},
        {"unknown group", app_path, th, "bob", "application/json", with("group_uuid", unknown),
         "404 file_upload_group: File upload group not found."},
        {"deleted upload", app_path, th, "bob", "application/json", with("upload_uuid", removed),
         "409 upload_deleted: This upload has been deleted and cannot be attached."},
        {"deleted thread", app_path, thread_path(dead_thread), "bob", "application/json", one,
         "409 attachment_target_read_only: This attachment target is read-only."},
        {"deleted reply", app_path, reply_path(live_thread, dead_reply), "bob", "application/json", one,
         "409 attachment_target_read_only: This attachment target is read-only."},
        {"merged pull", app_path, pull_path(merged), "bob", "application/json", one,
         "409 attachment_target_read_only: This attachment target is read-only."},
        {"deleted review", app_path, review_path(dead_review_pull, dead_review), "bob", "application/json", one,
         "409 attachment_target_read_only: This attachment target is read-only."},
    };
    // Taken once the setup is complete, so whatever changes after this point comes from the
    // requests in the table.
    const auto links_before = all_links(), events_before = attachment_events();
    world->exec("update user_ set is_active = false where username = 'idle'");
    // The second key gives the table a readable name for the same token, whose account has just
    // been deactivated. The token itself is unchanged, so the answer is 403 for the account and
    // not 401 for the token.
    tokens["idle-inactive"] = tokens.at("idle");
    for (const auto& c : cases) {
        const std::string token = c.token.empty() ? std::string() : tokens.at(c.token);
        auto r = call(*srv, "POST", "/api/v1/" + c.repo_path + "/" + c.target + "/attachments", token, c.body, c.content_type);
        const std::string got = outcome(r);
        // A prefix is enough because some expected texts stop before the parser's own details. The
        // check is not fatal, so one wrong row does not hide the results of the rows after it.
        EXPECT_TRUE(starts_with(got, c.expected)) << c.name << ": " << got;
    }
    EXPECT_EQ(all_links(), links_before) << "no refused request leaves a link behind";
    EXPECT_EQ(attachment_events(), events_before) << "no refused request leaves an event behind";

    // What the refusals were not about: extra members are skipped, the array form is read by position, a
    // closed pull still takes attachments.
    EXPECT_EQ(attach("app", th, "bob", "{\"upload_uuid\":\"" + good + "\",\"note\":[1,2]}").status, 201);
    // Position one is upload_uuid and position two is group_uuid, so this equals an object with
    // the upload set and the group null. The table above refuses arrays of one and of three
    // elements.
    EXPECT_EQ(attach("app", pull_path(p), "bob", "[\"" + good + "\",null]").status, 201);
    // Closed is set apart from merged here: the merged pull in the table answers that it is
    // read-only, and this one accepts the link.
    world->exec("update repo_pull set status = 'closed' where id = " + std::to_string(other_pull.id.value));
    EXPECT_EQ(attach_upload("app", pull_path(other_pull), "bob", good).status, 201);
}

// Attaching and detaching judge the token in the change's first round, beside the repository's lookup: a
// token the store refuses is answered ahead of a fine change, a body the route refuses, a missing repository,
// target or link and a repository the caller may not change, and no link or event is stored or removed.
TEST_F(ApiAttachment, ARefusedTokenComesFirstOnAttachAndDetachAndStoresNothing) {
    // Erin is a member of core and so may write to app, but she can merely read the personal
    // repository mine. That makes her token fit for both the accepted and the refused rows.
    const auto& erin = users.at("erin");
    auto t = world->thread(repos.at("app"), erin);
    auto theirs = world->thread(repos.at("mine"), users.at("ann"));
    // The three uploads differ in state: this one is there to be attached, the next already has a
    // link to be detached, and the last has no link and so gives the 404 of a detach.
    const std::string fresh = upload("app", "erin");
    const std::string linked = upload("app", "erin");
    const std::string loose = upload("app", "erin");
    ASSERT_EQ(attach_upload("app", thread_path(t), "erin", linked).status, 201);
    const std::string on = api("app") + "/" + thread_path(t) + "/attachments";
    const std::string body = R"({"upload_uuid":")" + fresh + R"("})";
    // The answers once the token is fine.
    const std::vector<apitest::RestWrite> writes = {
        {"a fine attach", "POST", on, body, "201"},
        {"a body that does not read", "POST", on, "{", "400"},
        {"both sources", "POST", on, R"({"upload_uuid":")" + fresh + R"(","group_uuid":")" + fresh + R"("})", "400"},
        {"no such repository", "POST", "/api/v1/teams/core/repos/none/threads/1/attachments", body, "404"},
        {"no such thread", "POST", api("app") + "/threads/999/attachments", body, "404"},
        {"a repository it may only read", "POST", api("mine") + "/" + thread_path(theirs) + "/attachments", body, "403"},
        {"a link that is not there", "DELETE", on + "/" + loose, "", "404"},
        {"a fine detach", "DELETE", on + "/" + linked, "", "204"},
    };
    // Joins both totals into one text, so a change in either the links or the events shows up in a
    // single comparison. It is handed over as a function, which lets the helper take a new reading
    // when it needs one.
    const auto stored = [] { return std::to_string(all_links()) + " " + std::to_string(attachment_events()); };
    apitest::expect_rest_refusals_first(*srv, {"erin", tokens.at("erin")}, writes, stored);
}

// Sets callers against targets to show who may attach. A thread accepts its author and staff, and
// not even the repository's owner besides them, while a pull also accepts the repository's
// writers.
TEST_F(ApiAttachment, AttachAccessMatrix) {
    const auto& bob = users.at("bob");
    auto app_thread = world->thread(repos.at("app"), bob);
    auto app_pull = world->pull(repos.at("app"), users.at("paul"));
    auto secret_thread = world->thread(repos.at("secret"), bob);
    auto diary_thread = world->thread(repos.at("diary"), users.at("ann"));
    auto frozen_thread = world->thread(repos.at("frozen"), bob);
    auto gone_thread = world->thread(repos.at("gone"), bob);
    // The status changes come after the threads are made, so the targets exist and the refusals in
    // the table can be put down to the repository's state.
    world->alter_repo(repos.at("frozen"), "status = 'archived'");
    world->alter_repo(repos.at("gone"), "status = 'deleted'");
    const std::string no_write = "403 attachment_write_access: Write access to the attachment target is required.";

    struct Row {
        std::string repo, target, caller, expected;
    };
    // The same outsider gets different refusals in the two private repositories: the one owned by
    // a team speaks of team members, the personal one of access to the repository. Unlike the
    // table of AttachRefusals, these texts are compared in full.
    const std::vector<Row> rows{
        {"app", thread_path(app_thread), "bob", "201"},
        {"app", thread_path(app_thread), "sam", "201"},
        {"app", thread_path(app_thread), "ann", no_write},  // managing the repository is not authorship
        {"app", thread_path(app_thread), "rita", no_write},
        {"app", pull_path(app_pull), "paul", "201"},  // the pull's author, a plain reader otherwise
        {"app", pull_path(app_pull), "carl", "201"},  // a writer of the repository
        {"app", pull_path(app_pull), "rita", no_write},
        {"secret", thread_path(secret_thread), "bob", "201"},
        {"secret", thread_path(secret_thread), "sam", "201"},
        {"secret", thread_path(secret_thread), "olga", "403 staff_or_member: Only available to team members."},
        {"diary", thread_path(diary_thread), "ann", "201"},
        {"diary", thread_path(diary_thread), "olga", "403 repo_access: You do not have access to this repo."},
        {"frozen", thread_path(frozen_thread), "bob", "403 repo_archived: Archived repos are read-only."},
        {"frozen", thread_path(frozen_thread), "ann", "403 repo_archived: Archived repos are read-only."},
        {"gone", thread_path(gone_thread), "bob", "404 repo_not_found: Repo not found."},
        {"gone", thread_path(gone_thread), "ann", "404 repo_not_found: Repo not found."},  // its manager too
        {"gone", thread_path(gone_thread), "sam", "404 repo_not_found: Repo not found."},
    };
    // Uploads of the archived and deleted repositories cannot be made any more; those rows never reach them.
    std::map<std::string, std::string> uploader{{"app", "bob"}, {"secret", "bob"}, {"diary", "ann"}};
    for (const auto& row : rows) {
        const std::string uuid =
            uploader.count(row.repo) ? upload(row.repo, uploader.at(row.repo)) : "5b0e7c55-8a3b-4c1e-9d2f-0a1b2c3d4e5f";
        // The upload was made by bob or ann, who is often not the caller, so the rows also show
        // that attaching somebody else's upload is allowed.
        auto r = attach_upload(row.repo, row.target, row.caller, uuid);
        EXPECT_EQ(outcome(r), row.expected) << row.repo << " " << row.target << " as " << row.caller;
        // Rows in writable repositories use an upload of their own, so the count comes from this
        // request alone: 1 after a 201, otherwise 0. The fixed UUID of the other rows matches no
        // upload and also counts 0.
        EXPECT_EQ(links(uuid), row.expected == "201" ? 1 : 0) << row.repo << " " << row.caller;
        // The view has to name the caller and not the uploader: when sam attaches a file uploaded
        // by bob, sam is the one expected here.
        if (r.status == 201) { EXPECT_EQ(str(json(r), "attached_by_username"), row.caller); }
    }
}

// Detaching has a rule that attaching lacks: whoever made the link may remove it, even without
// write access. The links are therefore made first, then memberships and repository states change,
// and the detach requests follow.
TEST_F(ApiAttachment, DetachAccessMatrix) {
    const auto& bob = users.at("bob");
    // Repositories of this test alone, archived and deleted once their links are made.
    repos.emplace("ice", world->repo(users.at("ann"), "ice", {.team = core.id}));
    repos.emplace("ashes", world->repo(users.at("ann"), "ashes", {.team = core.id}));
    auto app_thread = world->thread(repos.at("app"), bob);
    auto app_pull = world->pull(repos.at("app"), users.at("paul"));
    auto secret_thread = world->thread(repos.at("secret"), bob);
    auto ice_pull = world->pull(repos.at("ice"), users.at("paul"));
    auto ashes_thread = world->thread(repos.at("ashes"), users.at("ann"));
    // The upload is made by bob whoever attaches it, so uploader and attacher can be different
    // people. In the row for dora this shows that her right to detach comes from having made the
    // link.
    auto attached = [](const std::string& repo, const std::string& target, const std::string& who) {
        const std::string uuid = upload(repo, "bob");
        EXPECT_EQ(attach_upload(repo, target, who, uuid).status, 201) << repo << " " << target << " by " << who;
        return uuid;
    };

    // Each row detaches its own link, made beforehand by `attacher` while that user could.
    struct Row {
        std::string repo, target, attacher, caller, expected;
    };
    // Many rows share a target, but each gets an upload of its own below, so detaching in one row
    // leaves the links of the others in place.
    std::vector<Row> rows{
        {"app", thread_path(app_thread), "bob", "bob", "204"},
        {"app", thread_path(app_thread), "bob", "sam", "204"},  // staff
        {"app", thread_path(app_thread), "bob", "rita", "403 attachment_write_access: Write access to the attachment target is required."},
        {"app", thread_path(app_thread), "bob", "ann", "403 attachment_write_access: Write access to the attachment target is required."},
        {"app", pull_path(app_pull), "bob", "paul", "204"},  // the pull's author
        {"app", pull_path(app_pull), "bob", "carl", "204"},  // any writer
        {"app", pull_path(app_pull), "bob", "rita", "403 attachment_write_access: Write access to the attachment target is required."},
        {"app", pull_path(app_pull), "dora", "dora", "204"},  // the attacher, no longer a writer (below)
        {"secret", thread_path(secret_thread), "bob", "olga", "403 staff_or_member: Only available to team members."},
        {"ice", pull_path(ice_pull), "bob", "carl", "403 repo_archived: Archived repos are read-only."},
        // The attacher may still take their own upload off in an archived repository.
        {"ice", pull_path(ice_pull), "bob", "bob", "204"},
        // The author of a pull keeps the author's rights only while the repository is writable.
        {"ice", pull_path(ice_pull), "bob", "paul", "403 repo_archived: Archived repos are read-only."},
        // Nothing changes in a deleted repository, not even for its manager who wrote the thread, or for staff.
        {"ashes", thread_path(ashes_thread), "ann", "ann", "404 repo_not_found: Repo not found."},
        {"ashes", thread_path(ashes_thread), "ann", "sam", "404 repo_not_found: Repo not found."},
    };
    std::vector<std::string> uploads;
    // Keeps uploads in step with rows, one UUID at the same index. It has to run before the
    // changes below, while the attachers may still write and the repositories are active.
    for (const auto& row : rows) uploads.push_back(attached(row.repo, row.target, row.attacher));
    // A member who attached to the private repository and has left its team since cannot read it any more.
    auto erin_thread = world->thread(repos.at("secret"), users.at("erin"));
    const std::string left_behind = attached("secret", thread_path(erin_thread), "erin");
    // This removes both users from core for the rest of the suite, so tests that need dora or erin
    // as members have to run before this one.
    world->exec("delete from team_member where user_id in (" + id(users.at("dora")) + ", " + id(users.at("erin")) + ")");
    world->alter_repo(repos.at("ice"), "status = 'archived'");
    world->alter_repo(repos.at("ashes"), "status = 'deleted'");
    // Row and upload are appended as a pair to keep the indexes aligned for the loop. Erin wrote
    // the thread and made the link, yet having left the team she fails the read check of the
    // private repository before either fact counts.
    rows.push_back({"secret", thread_path(erin_thread), "erin", "erin", "403 staff_or_member: Only available to team members."});
    uploads.push_back(left_behind);

    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        auto r = detach(row.repo, row.target, row.caller, uploads[i]);
        EXPECT_EQ(outcome(r), row.expected) << row.repo << " " << row.target << " attached by " << row.attacher << ", detached by "
                                            << row.caller;
        // A successful detach must leave no link and a refused one must leave its link alone,
        // hence 0 after a 204 and 1 otherwise.
        EXPECT_EQ(links(uploads[i]), row.expected == "204" ? 0 : 1) << row.repo << " " << row.caller;
    }
    // Whether an upload is attached is told before the write rule: the answer holds nothing the caller may not read.
    const std::string loose = upload("app", "carl");
    EXPECT_EQ(outcome(detach("app", thread_path(app_thread), "rita", loose)), "404 attachment: Attachment not found.");
}

// Three uploads carry four links, spread over a thread, a pull and that pull's review. Requests
// that name a wrong pair of target and upload must leave the four links as they are, and a correct
// pair must remove just its own.
TEST_F(ApiAttachment, DetachRemovesOnlyTheLinkItNames) {
    const auto& app = repos.at("app");
    const auto& bob = users.at("bob");
    auto t = world->thread(app, bob);
    auto reply = world->reply(t, bob);
    auto p = world->pull(app, bob);
    auto review = world->review(p, bob);
    auto other_pull = world->pull(app, bob);
    auto other_review = world->review(other_pull, bob);
    const std::string on_thread = upload("app", "bob"), on_pull = upload("app", "bob"), on_review = upload("app", "bob");
    ASSERT_EQ(attach_upload("app", thread_path(t), "bob", on_thread).status, 201);
    ASSERT_EQ(attach_upload("app", pull_path(p), "bob", on_pull).status, 201);
    ASSERT_EQ(attach_upload("app", review_path(p, review), "bob", on_review).status, 201);
    ASSERT_EQ(attach_upload("app", pull_path(p), "bob", on_thread).status, 201);  // the same upload on a second target

    const std::string missing = "404 attachment: Attachment not found.";
    struct Case {
        std::string target, uuid, expected;
    };
    // The first four rows pair an upload with a close relative of its real target: a reply instead
    // of its thread, a review instead of its pull, or a pull instead of its review. A lookup that
    // matched on the thread or pull alone would remove a link it was not asked to remove.
    const std::vector<Case> cases{
        {reply_path(t, reply), on_thread, missing},
        {review_path(p, review), on_thread, missing},
        {review_path(p, review), on_pull, missing},
        {pull_path(p), on_review, missing},
        {thread_path(t), "5b0e7c55-8a3b-4c1e-9d2f-0a1b2c3d4e5f", missing},
        {pull_path(p) + "/reviews/" + other_review.uuid.to_string(), on_review, "404 attachment_target: Attachment target not found."},
        {"threads/999", on_thread, "404 attachment_target: Attachment target not found."},
        {thread_path(t), "not-a-uuid", "400 Invalid URL: UUID parsing failed"},
        {"threads/x", on_thread, "400 Invalid URL: Cannot parse `x`"},
    };
    const auto before = attachment_events();
    for (const auto& c : cases) {
        const std::string got = outcome(detach("app", c.target, "bob", c.uuid));
        EXPECT_TRUE(starts_with(got, c.expected)) << c.target << " " << c.uuid << ": " << got;
    }
    // The counts 2, 1 and 1 add up to the four links made above, with the first upload sitting on
    // both the thread and the pull.
    EXPECT_EQ(links(on_thread), 2);
    EXPECT_EQ(links(on_pull), 1);
    EXPECT_EQ(links(on_review), 1);
    EXPECT_EQ(attachment_events(), before) << "a refused detach stores no event";

    // Removing one link leaves the upload's other link; a deleted upload and a deleted thread still let go.
    ASSERT_EQ(detach("app", pull_path(p), "bob", on_thread).status, 204);
    EXPECT_EQ(links(on_thread), 1);
    delete_upload("app", on_thread);
    // Attaching to a deleted thread, or attaching a deleted upload, is refused with 409. Here both
    // are deleted and the detach still goes through, so old links can be cleaned up.
    world->exec("update repo_thread set is_deleted = true where id = " + std::to_string(t.id.value));
    EXPECT_EQ(outcome(detach("app", thread_path(t), "bob", on_thread)), "204");
    EXPECT_EQ(links(on_thread), 0);
    EXPECT_EQ(world->count("select count(*)::bigint as n from file_upload where status = 'deleted' and uuid = '" + on_thread + "'"), 1)
        << "detaching changes nothing of the upload";
}

TEST_F(ApiAttachment, EventsReachAFollowerAfterTheCommit) {
    auto t = world->thread(repos.at("app"), users.at("bob"));
    const std::string uuid = upload("app", "bob");
    vtest::HttpRequest follow;
    follow.target = "/api/v1/tail-events?scope=self";
    follow.headers.push_back({"authorization", "Bearer " + tokens.at("bob")});
    vtest::OpenStream stream(srv->port(), follow);
    // Waits for the stream's opening line, a comment in the event-stream format, before changing
    // anything. Without this wait the attach could happen before the follower is listening, and
    // the test would depend on timing.
    ASSERT_TRUE(stream.wait_for(": ok\n\n")) << stream.current().body;
    ASSERT_EQ(attach_upload("app", thread_path(t), "bob", uuid).status, 201);
    // The line break in front ties the match to the start of a line, and the one behind it rules
    // out a longer event name.
    ASSERT_TRUE(stream.wait_for("\nevent: attachment-created\n")) << stream.current().body;
    // A length in bytes and not a time: the search for the deletion event starts at this offset,
    // so it looks just at what arrives after the creation event was seen.
    const auto created_at = stream.current().body.size();
    ASSERT_EQ(detach("app", thread_path(t), "bob", uuid).status, 204);
    ASSERT_TRUE(stream.wait_for("\nevent: attachment-deleted\n", created_at)) << stream.current().body;
    EXPECT_NE(stream.current().body.find(uuid), std::string::npos);
}

// Four identical requests race for one link, first to create it and then to remove it. One has to
// win and the other three must get the ordinary refusal, not a server error or a second row.
TEST_F(ApiAttachment, ConcurrentRequestsForOneLinkEndWithOneLink) {
    auto t = world->thread(repos.at("app"), users.at("bob"));
    // Which request wins depends on thread timing, so the race is repeated five times with a fresh
    // upload each time.
    for (int round = 0; round < 5; ++round) {
        const std::string uuid = upload("app", "bob");
        std::vector<std::string> outcomes(4);
        // Each thread writes to its own element of a vector that is not resized, so no lock is
        // needed, and the index is captured by value because the loop variable moves on. Joining
        // before the sort makes the results complete. Sorting hides which caller won and puts the
        // 201 or 204 in front of the 409 or 404 texts.
        auto all_at_once = [&](auto request) {
            std::vector<std::thread> callers;
            for (std::size_t i = 0; i < outcomes.size(); ++i) callers.emplace_back([&, i] { outcomes[i] = outcome(request()); });
            for (auto& c : callers) c.join();
            std::sort(outcomes.begin(), outcomes.end());
        };
        all_at_once([&] { return attach_upload("app", thread_path(t), "bob", uuid); });
        const std::string exists = "409 attachment_exists: This upload is already attached to the target.";
        EXPECT_EQ(outcomes, (std::vector<std::string>{"201", exists, exists, exists})) << "round " << round;
        EXPECT_EQ(links(uuid), 1);
        all_at_once([&] { return detach("app", thread_path(t), "bob", uuid); });
        const std::string missing = "404 attachment: Attachment not found.";
        EXPECT_EQ(outcomes, (std::vector<std::string>{"204", missing, missing, missing})) << "round " << round;
        EXPECT_EQ(links(uuid), 0);
        // The three losing detaches must not store an event either. The upload is new in this
        // round, so exactly one deletion event may exist for it.
        EXPECT_EQ(world->count("select count(*)::bigint as n from event where kind = 'attachment-deleted' and summary->>'upload_uuid' = '" +
                               uuid + "'"),
                  1);
    }
}

// Checks that each listed route reaches a handler of its own and does not judge the answer any
// further. A 404 about a missing thread or upload passes, because its body differs from the
// generic one compared here.
TEST_F(ApiAttachment, NoUploadOrAttachmentRouteAnswersThePlaceholder) {
    const std::string placeholder = R"({"error":"not_found","detail":"Not found."})";
    const std::string some = "5b0e7c55-8a3b-4c1e-9d2f-0a1b2c3d4e5f";
    std::vector<std::pair<std::string, std::string>> routes;
    for (const std::string owner : {"/api/v1/teams/core/repos/app", "/api/v1/users/ann/repos/mine"}) {
        for (const std::string& target :
             {std::string("/threads/1"), std::string("/threads/1/replies/1"), std::string("/pulls/1"), "/pulls/1/reviews/" + some}) {
            routes.push_back({"POST", owner + target + "/attachments"});
            routes.push_back({"DELETE", owner + target + "/attachments/" + some});
        }
        for (const std::string method : {"GET", "POST"}) {
            routes.push_back({method, owner + "/uploads"});
            routes.push_back({method, owner + "/upload-groups"});
        }
        for (const std::string method : {"GET", "PUT", "DELETE"}) routes.push_back({method, owner + "/uploads/" + some});
        routes.push_back({"GET", owner + "/uploads/" + some + "/content"});
        routes.push_back({"GET", owner + "/uploads/" + some + "/content/name.txt"});
        for (const std::string method : {"GET", "PUT"}) routes.push_back({method, owner + "/upload-groups/" + some});
    }
    // Guards the loops against losing a route. Each owner form has 4 targets with 2 methods, which
    // is 8, plus 4 for the lists, 3 for one upload, 2 for its content and 2 for one group, which
    // is 11. Doubled for the two owner forms this gives 16 and 22.
    ASSERT_EQ(routes.size(), 16u + 22u);
    for (const auto& [method, target] : routes) {
        // POST and PUT send an empty JSON object and the other methods no body. That is enough to
        // reach a handler, which may then refuse the request for its own reasons.
        auto r = call(*srv, method, target, tokens.at("ann"), method == "PUT" || method == "POST" ? "{}" : "");
        EXPECT_NE(r.body, placeholder) << method << " " << target;
        EXPECT_NE(r.status, 405) << method << " " << target;
    }
}

}  // namespace
