// Every list and stream of events shows each reader the same events of a team's repositories and of a member's
// own, whatever state each repository is in: the REST list, a single event, a user's history over REST and on
// its page, the MCP work queue and the home feed, the REST event stream's replay and the MCP one's. A deleted or
// inactive repository's events stay with those who may manage it (the team's owner, or the creator of a
// personal one, and staff), a private one's with its team (or its creator) and staff, and a private pull's with
// its author and those who may write to the repository, which nobody may while it is archived. Each event
// carries every reader's user scope, so no list leaves one out by the scopes it follows: what hides an event is
// the one rule alone.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../mcp/more_fixture.hpp"
#include "../shared/api_fixture.hpp"
#include "../web/page_fixture.hpp"
#include "vtest/test_db.hpp"

namespace {

constexpr char kTag[] = "eventlists";

// The readers: the team's owner, the author of its private pulls (a member), another member, staff outside the
// team, a stranger, and nobody signed in.
const std::vector<std::string> kReaders = {"el_owner", "el_author", "el_member", "el_staff", "el_stranger", ""};

// A repository of the team in one state, and the readers who see its events.
struct Place {
    std::string key, slug;
    models::RepoVisibility visibility;
    std::string state_set;  // SQL assignments of the state, empty for live
    std::set<std::string> readers;
    bool personal = false;  // the author's own repository, not the team's
};

const std::set<std::string> kEveryone = {"el_owner", "el_author", "el_member", "el_staff", "el_stranger", ""};
const std::set<std::string> kTeamAndStaff = {"el_owner", "el_author", "el_member", "el_staff"};
const std::set<std::string> kManagers = {"el_owner", "el_staff"};
const std::set<std::string> kCreatorAndStaff = {"el_author", "el_staff"};

const std::vector<Place> kPlaces = {
    {"public", "el-pub", models::RepoVisibility::Public, "", kEveryone},
    {"private", "el-prv", models::RepoVisibility::Private, "", kTeamAndStaff},
    {"archived", "el-arc", models::RepoVisibility::Public, "status = 'archived'", kEveryone},
    {"archived private", "el-arp", models::RepoVisibility::Private, "status = 'archived'", kTeamAndStaff},
    {"deleted", "el-del", models::RepoVisibility::Public, "status = 'deleted'", kManagers},
    {"deleted private", "el-dpr", models::RepoVisibility::Private, "status = 'deleted'", kManagers},
    {"inactive", "el-off", models::RepoVisibility::Public, "is_active = false", kManagers},
    {"inactive private", "el-opr", models::RepoVisibility::Private, "is_active = false", kManagers},
    {"personal", "el-mine", models::RepoVisibility::Public, "", kEveryone, true},
    {"personal private", "el-mpr", models::RepoVisibility::Private, "", kCreatorAndStaff, true},
    {"personal archived", "el-mar", models::RepoVisibility::Public, "status = 'archived'", kEveryone, true},
    {"personal deleted", "el-mdl", models::RepoVisibility::Public, "status = 'deleted'", kCreatorAndStaff, true},
    {"personal inactive private", "el-mof", models::RepoVisibility::Private, "is_active = false", kCreatorAndStaff, true},
};

class EventLists : public webtest::PageSuite<kTag> {
protected:
    static void SetUpTestSuite() {
        start({.extra_args = {"--sse-timeout", "120s", "--sse-keepalive-interval", "400ms"}, .database_url = vtest::fresh_database(kTag)});
        for (const auto& name : kReaders) {
            if (name.empty()) continue;
            auto u = world->user(name, {.staff = name == "el_staff"});
            users.emplace(name, u);
            tokens.emplace(name, world->token(u));
        }
        team.emplace(world->team("el-team", {{users.at("el_owner"), models::TeamMemberRole::Owner},
                                             {users.at("el_author"), models::TeamMemberRole::Member},
                                             {users.at("el_member"), models::TeamMemberRole::Member}}));
    }

    static std::string scope_of(const models::User& u) { return "user:" + std::to_string(u.id.value); }
    // A stored mention by the team's owner with `scopes` and every reader's user scope; its id.
    static std::int64_t event(std::vector<std::string> scopes) {
        for (const auto& [_, u] : users) scopes.push_back(scope_of(u));
        std::string array = "array[";
        for (std::size_t i = 0; i < scopes.size(); ++i) array += (i ? ",'" : "'") + scopes[i] + "'";
        array += "]::text[]";
        const auto& owner = users.at("el_owner");
        return world->count("insert into event (kind, actor_user_id, scopes, summary) values ('user-mention', " +
                            std::to_string(owner.id.value) + ", " + array +
                            ", jsonb_build_object('mention_kind', 'ping', 'body', 'b', 'actor_username', 'el_owner', "
                            "'mentioned_username', 'el_owner', 'activity', 'a')) returning id as n");
    }

    // The event ids that `pattern`'s first group finds in `text`: a page's event entries, a stream's messages.
    static std::set<std::int64_t> ids_matching(const std::string& text, const std::string& pattern) {
        std::set<std::int64_t> out;
        std::regex re(pattern);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
            out.insert(std::stoll((*it)[1]));
        return out;
    }
    static std::set<std::int64_t> ids_in_html(const std::string& html) { return ids_matching(html, "id=\"event-(\\d+)\""); }
    static std::set<std::int64_t> ids_in_stream(const std::string& body) { return ids_matching(body, "(?:^|\n)id: (\\d+)\n"); }
    static std::set<std::int64_t> ids_in_json(const boost::json::value& list) {
        std::set<std::int64_t> out;
        for (const auto& e : list.as_array()) out.insert(e.at("id").to_number<std::int64_t>());
        return out;
    }
    // The ids of `all` that a list holds.
    static std::set<std::int64_t> mine(const std::set<std::int64_t>& listed, const std::set<std::int64_t>& all) {
        std::set<std::int64_t> out;
        for (auto id : listed)
            if (all.contains(id)) out.insert(id);
        return out;
    }
    // A stream of the server read from `after` on until the event `until` arrives; the ids it sent.
    static std::set<std::int64_t> replay(const std::string& path, const std::string& token, std::int64_t after, std::int64_t until) {
        vtest::OpenStream s(srv->port(), vtest::HttpRequest{.target = path + (path.find('?') == std::string::npos ? "?" : "&") +
                                                                      "last_event_id=" + std::to_string(after),
                                                            .headers = {{"authorization", "Bearer " + token}}});
        EXPECT_TRUE(s.wait_for("id: " + std::to_string(until) + "\n")) << path << ": " << s.current().body;
        return ids_in_stream(s.current().body);
    }

    static inline std::optional<models::Team> team;
    static inline std::map<std::string, models::User> users;
    static inline std::map<std::string, std::string> tokens;
};

TEST_F(EventLists, EveryListShowsEachReaderTheEventsOfTheStatesItMayRead) {
    const auto& owner = users.at("el_owner");
    const auto& author = users.at("el_author");
    const std::string team_scope = "team:" + std::to_string(team->id.value);

    // Each repository's event, and a private pull's in a live and in an archived public repository.
    std::map<std::int64_t, std::pair<std::string, std::set<std::string>>> events;  // id: what it is, who sees it
    std::map<std::string, models::Repo> repos;
    for (const auto& p : kPlaces) {
        if (p.personal) repos.emplace(p.key, world->repo(author, p.slug, {.visibility = p.visibility}));
        else repos.emplace(p.key, world->repo(owner, p.slug, {.team = team->id, .visibility = p.visibility}));
    }
    const auto live_pull = world->pull(repos.at("public"), author, {.visibility = models::RepoPullVisibility::Private});
    const auto archived_pull = world->pull(repos.at("archived"), author, {.visibility = models::RepoPullVisibility::Private});
    for (const auto& p : kPlaces)
        if (!p.state_set.empty()) world->alter_repo(repos.at(p.key), p.state_set);
    for (const auto& p : kPlaces) {
        const auto& r = repos.at(p.key);
        std::vector<std::string> scopes = {"repo:" + std::to_string(r.id.value)};
        if (!p.personal) scopes.push_back(team_scope);
        events[event(scopes)] = {p.key, p.readers};
    }
    auto pull_scope = [](const models::Repo& r, const models::RepoPull& pull) {
        return "pull:" + std::to_string(r.id.value) + "/" + std::to_string(pull.id.value);
    };
    events[event({pull_scope(repos.at("public"), live_pull), team_scope})] = {"private pull",
                                                                              {"el_owner", "el_author", "el_member", "el_staff"}};
    events[event({pull_scope(repos.at("archived"), archived_pull), team_scope})] = {"archived private pull", {"el_author"}};
    // Seen by everyone: it marks the end of a stream's replay.
    const auto mark = event({});
    const auto first = events.begin()->first;
    std::set<std::int64_t> all;
    for (const auto& [id, _] : events) all.insert(id);
    all.insert(mark);

    for (const auto& reader : kReaders) {
        const std::string who = reader.empty() ? "anonymous" : reader;
        SCOPED_TRACE(who);
        std::set<std::int64_t> expected = {mark};
        for (const auto& [id, e] : events)
            if (e.second.contains(reader)) expected.insert(id);
        auto name_of = [&](const std::set<std::int64_t>& ids) {
            std::string out;
            for (auto id : ids) out += (id == mark ? std::string("mark") : events.at(id).first) + "; ";
            return out;
        };
#define EXPECT_LISTED(listed, face) EXPECT_EQ(name_of(mine(listed, all)), name_of(expected)) << face

        const std::string token = reader.empty() ? std::string() : tokens.at(reader);
        // A user's history, over REST and on its page, takes in what carries the reader's own user scope; a
        // visitor's what names an open repository, which the mark does not.
        if (reader.empty()) expected.erase(mark);
        auto history = apitest::call(*srv, "GET", "/api/v1/users/el_owner/history?per_page=100", token);
        ASSERT_EQ(history.status, 200) << history.body;
        EXPECT_LISTED(ids_in_json(boost::json::parse(history.body).at("results")), "REST history");
        auto b = reader.empty() ? webtest::Browser(*srv) : as(users.at(reader));
        auto page = b.get("/el_owner/history");
        ASSERT_EQ(page.status, 200);
        EXPECT_LISTED(ids_in_html(page.body), "history page");
        if (reader.empty()) continue;  // the other lists and streams ask for an account
        expected.insert(mark);

        auto list = apitest::call(*srv, "GET", "/api/v1/events?scope=self&kind=user-mention&per_page=100", token);
        ASSERT_EQ(list.status, 200) << list.body;
        EXPECT_LISTED(ids_in_json(boost::json::parse(list.body).at("results")), "REST event list");
        std::set<std::int64_t> singles;
        for (auto id : all)
            if (apitest::call(*srv, "GET", "/api/v1/events/" + std::to_string(id), token).status == 200) singles.insert(id);
        EXPECT_LISTED(singles, "REST single event");

        auto queue = mcpmore::call_tool(*srv, "list_pending_work", R"({"limit":100})", token);
        ASSERT_FALSE(queue.error) << queue.text;
        EXPECT_LISTED(ids_in_json(boost::json::parse(queue.text).at("events")), "MCP work queue");
        EXPECT_LISTED(ids_in_html(b.get("/").body), "home feed");

        EXPECT_LISTED(replay("/api/v1/tail-events?scope=self", token, first - 1, mark), "REST event stream");
        EXPECT_LISTED(replay("/api/v1/mcp", token, first - 1, mark), "MCP event stream");
#undef EXPECT_LISTED
    }
}

// A history takes in what names a team of its reader: a mention of a team in another team's private repository
// shows in its writer's history to that other team's members and to a staff member of the mentioned team, who may
// read every repository; a member of the mentioned team who may not read the repository, and anyone else, never
// see it.
TEST_F(EventLists, AHistoryHoldsWhatNamesTheReadersTeamAsTheRuleAllows) {
    const auto& stranger = users.at("el_stranger");
    const auto& staff = users.at("el_staff");
    auto mentioned =
        world->team("el-called", {{staff, models::TeamMemberRole::Member}, {users.at("el_member"), models::TeamMemberRole::Member}});
    auto other = world->team("el-other", {{stranger, models::TeamMemberRole::Owner}});
    auto hidden = world->repo(stranger, "el-other-priv", {.team = other.id, .visibility = models::RepoVisibility::Private});
    const auto id = world->count("insert into event (kind, actor_user_id, scopes, summary) values ('team-mention', " +
                                 std::to_string(stranger.id.value) + ", array['team:" + std::to_string(mentioned.id.value) +
                                 "', 'repo:" + std::to_string(hidden.id.value) +
                                 "']::text[], jsonb_build_object('mention_kind', 'ping', 'body', 'b', 'actor_username', 'el_stranger', "
                                 "'mentioned_team_slug', 'el-called')) returning id as n");
    for (const auto& reader : kReaders) {
        const std::string who = reader.empty() ? "anonymous" : reader;
        SCOPED_TRACE(who);
        const bool sees = reader == "el_stranger" || reader == "el_staff";
        auto history = apitest::call(*srv, "GET", "/api/v1/users/el_stranger/history?per_page=100",
                                     reader.empty() ? std::string() : tokens.at(reader));
        ASSERT_EQ(history.status, 200) << history.body;
        EXPECT_EQ(ids_in_json(boost::json::parse(history.body).at("results")).contains(id), sees) << "REST history";
        auto b = reader.empty() ? webtest::Browser(*srv) : as(users.at(reader));
        EXPECT_EQ(ids_in_html(b.get("/el_stranger/history").body).contains(id), sees) << "history page";
    }
}

// A live stream judges a repository's event by the state the change left it in, as its replay does: the
// deletion of a team repository reaches the team's owner and staff, never a member, while the team's streams
// all carry the archiving of another; each stream's replay of the same span holds exactly what it was sent.
TEST_F(EventLists, ALiveStreamCarriesWhatItsReplayWould) {
    const auto& owner = users.at("el_owner");
    auto gone = world->repo(owner, "el-live-gone", {.team = team->id});
    auto kept = world->repo(owner, "el-live-kept", {.team = team->id});
    const std::vector<std::string> readers = {"el_owner", "el_author", "el_member", "el_staff"};
    const auto before = world->count("select coalesce(max(id), 0) as n from event");
    std::vector<std::unique_ptr<vtest::OpenStream>> streams;
    for (const auto& r : readers) {
        streams.push_back(
            std::make_unique<vtest::OpenStream>(srv->port(), vtest::HttpRequest{.target = "/api/v1/tail-events?scope=team:el-team",
                                                                                .headers = {{"authorization", "Bearer " + tokens.at(r)}}}));
        ASSERT_TRUE(streams.back()->wait_for(": ok\n\n")) << r << ": " << streams.back()->current().body;
    }
    const std::string staff = tokens.at("el_staff");
    for (const auto& [slug, status] :
         std::vector<std::pair<std::string, std::string>>{{"el-live-gone", "deleted"}, {"el-live-kept", "archived"}}) {
        auto r = apitest::call(*srv, "PUT", "/api/v1/teams/el-team/repos/" + slug, staff, R"({"status":")" + status + R"("})");
        ASSERT_EQ(r.status, 200) << slug << ": " << r.body;
    }
    auto updated = [&](const models::Repo& r) {
        return world->count(
            "select max(id) as n from event where kind = 'repo-updated' and scopes @> array['repo:" + std::to_string(r.id.value) + "']");
    };
    const auto deleted = updated(gone), archived = updated(kept);
    ASSERT_LT(deleted, archived);
    for (std::size_t k = 0; k < readers.size(); ++k) {
        SCOPED_TRACE(readers[k]);
        ASSERT_TRUE(streams[k]->wait_for("id: " + std::to_string(archived) + "\n")) << streams[k]->current().body;
        const auto live = ids_in_stream(streams[k]->current().body);
        const bool manages = readers[k] == "el_owner" || readers[k] == "el_staff";
        const std::set<std::int64_t> expected = manages ? std::set<std::int64_t>{deleted, archived} : std::set<std::int64_t>{archived};
        EXPECT_EQ(live, expected);
        EXPECT_EQ(replay("/api/v1/tail-events?scope=team:el-team", tokens.at(readers[k]), before, archived), live);
    }
}

}  // namespace
