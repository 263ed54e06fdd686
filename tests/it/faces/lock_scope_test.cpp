// Who may manage a lock scope, as every face answers it: the same callers acquire, read and renew tickets in
// the same scopes over REST and MCP, the rest are refused on both. A release needs only the scope: a ticket
// that does not exist is released already, for anyone, and a caller who lost the right may still give back a
// ticket of their own; only a repository the caller may not read refuses anything else, on both.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "../mcp/collab_fixture.hpp"

namespace {

using collabtest::Answer;

// A scope as each face names it: the REST path prefix (empty: the caller's own user scope) and the MCP
// scope argument (empty: none, the caller's own).
struct Scope {
    std::string label, rest, mcp_key, mcp_value;
};

class LockScopeFaces : public collabtest::CollabWorld {
protected:
    static void SetUpTestSuite() {
        start("lockscope");
        for (const char* name : {"ann", "bob", "cal", "eve"}) users[name] = world->user(name);
        users["sue"] = world->user("sue", {.staff = true});
        for (const auto& [name, u] : users) tokens[name] = world->token(u);
        auto core = world->team("core", {{users.at("ann"), models::TeamMemberRole::Owner},
                                         {users.at("bob"), models::TeamMemberRole::Member},
                                         {users.at("eve"), models::TeamMemberRole::Member}});
        world->repo(users.at("ann"), "app", {.team = core.id, .visibility = models::RepoVisibility::Private});
        world->repo(users.at("ann"), "old", {.team = core.id});
        world->repo(users.at("ann"), "pub");
        // Made live; the case that uses them takes them away once tickets are held there.
        world->repo(users.at("ann"), "gone");
        world->repo(users.at("ann"), "shut", {.team = core.id});
        world->repo(users.at("ann"), "kept");
        world->exec("update repo set status = 'archived' where slug = 'old'");
    }
    static void TearDownTestSuite() { stop(); }

    static std::string rest_prefix(const Scope& s, const std::string& who) {
        return "/api/v1" + (s.rest.empty() ? "/users/" + who : s.rest) + "/locks/";
    }
    static boost::json::object mcp_args(const Scope& s, const std::string& lock) {
        boost::json::object o{{"lock_name", lock}};
        if (!s.mcp_key.empty()) o[s.mcp_key] = s.mcp_value;
        return o;
    }

    // One call's outcome: whether it was done, and what was answered, for the failure message.
    struct Done {
        bool ok = false;
        std::string said;
        std::string ticket;  // an acquire's ticket
    };
    static std::string uuid_of(const std::string& json) {
        boost::system::error_code ec;
        auto v = boost::json::parse(json, ec);
        const auto* u = !ec && v.is_object() ? v.as_object().if_contains("uuid") : nullptr;
        return u && u->is_string() ? std::string(u->as_string()) : "";
    }
    static std::string request_uuid() {
        static int n = 0;
        char text[40];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", ++n);
        return text;
    }

    static Done rest(const std::string& action, const Scope& s, const std::string& who, const std::string& lock,
                     const std::string& ticket) {
        const std::string locks = rest_prefix(s, who) + lock + "/tickets";
        vtest::HttpResponse r;
        if (action == "acquire")
            r = apitest::call(*srv, "POST", locks, tokens.at(who),
                              boost::json::serialize(boost::json::object{{"request_uuid", request_uuid()}}));
        else if (action == "get") r = apitest::call(*srv, "GET", locks + "/" + ticket, tokens.at(who));
        else if (action == "heartbeat") r = apitest::call(*srv, "PUT", locks + "/" + ticket, tokens.at(who), R"({"lease_seconds":60})");
        else r = apitest::call(*srv, "DELETE", locks + "/" + ticket, tokens.at(who));
        const bool ok = r.status >= 200 && r.status < 300;
        return {ok, std::to_string(r.status) + " " + r.body.substr(0, 200), action == "acquire" && ok ? uuid_of(r.body) : ""};
    }
    static Done mcp(const std::string& action, const Scope& s, const std::string& who, const std::string& lock, const std::string& ticket) {
        auto args = mcp_args(s, lock);
        std::string tool;
        if (action == "acquire") {
            tool = "acquire_lock";
            args["request_uuid"] = request_uuid();
        } else {
            tool = action == "get" ? "get_lock_ticket" : action == "heartbeat" ? "heartbeat_lock_ticket" : "release_lock_ticket";
            args["ticket_uuid"] = ticket;
        }
        Answer a = tool_call(tool, args, who);
        return {!a.error, a.text.substr(0, 200), action == "acquire" && !a.error ? uuid_of(a.text) : ""};
    }
    static Answer tool_call(const std::string& name, const boost::json::object& args, const std::string& who) {
        return tool(name, boost::json::serialize(args), tokens.at(who));
    }
    static Done on(const std::string& face, const std::string& action, const Scope& s, const std::string& who, const std::string& lock,
                   const std::string& ticket = "00000000-0000-4000-8000-00000000ffff") {
        return face == "REST" ? rest(action, s, who, lock, ticket) : mcp(action, s, who, lock, ticket);
    }

    static inline std::map<std::string, models::User> users;
    static inline std::map<std::string, std::string> tokens;
};

const Scope kOwn{"own user", "", "", ""};
const Scope kTeam{"team core", "/teams/core", "team", "core"};
const Scope kPrivate{"private team repo", "/teams/core/repos/app", "repo", "teams/core/app"};
const Scope kArchived{"archived team repo", "/teams/core/repos/old", "repo", "teams/core/old"};
const Scope kPublic{"public personal repo", "/users/ann/repos/pub", "repo", "ann/pub"};
const Scope kGone{"deleted personal repo", "/users/ann/repos/gone", "repo", "ann/gone"};
const Scope kShut{"inactive team repo", "/teams/core/repos/shut", "repo", "teams/core/shut"};
const Scope kKept{"personal repo archived later", "/users/ann/repos/kept", "repo", "ann/kept"};

TEST_F(LockScopeFaces, EveryFaceAdmitsTheSameCallersToEveryAction) {
    struct Case {
        std::string who;
        const Scope* scope;
        bool allowed;
        bool hidden = false;  // the caller may not even read the scope's repository
    };
    const std::vector<Case> cases = {
        {"cal", &kOwn, true},       {"sue", &kOwn, true},       {"ann", &kTeam, true},
        {"bob", &kTeam, true},      {"sue", &kTeam, true},      {"cal", &kTeam, false},
        {"bob", &kPrivate, true},   {"sue", &kPrivate, true},   {"cal", &kPrivate, false, true},
        {"ann", &kPublic, true},    {"sue", &kPublic, true},    {"cal", &kPublic, false},
        {"bob", &kPublic, false},   {"ann", &kArchived, false}, {"sue", &kArchived, false},
        {"cal", &kArchived, false},
    };
    for (const std::string face : {"REST", "MCP"}) {
        for (const auto& c : cases) {
            const std::string lock = face + "-" + c.who;
            const std::string where = face + " " + c.who + " in " + c.scope->label;
            auto acquired = on(face, "acquire", *c.scope, c.who, lock);
            EXPECT_EQ(acquired.ok, c.allowed) << where << " acquire: " << acquired.said;
            // A refused caller names a ticket that does not exist: the refusal comes before any ticket, but a
            // release of none is done already where the caller can see the scope.
            const std::string ticket = acquired.ticket.empty() ? "00000000-0000-4000-8000-00000000ffff" : acquired.ticket;
            for (const std::string action : {"get", "heartbeat", "release"}) {
                auto done = on(face, action, *c.scope, c.who, lock, ticket);
                const bool ok = c.allowed || (action == "release" && !c.hidden);
                EXPECT_EQ(done.ok, ok) << where << " " << action << ": " << done.said;
            }
        }
    }
}

TEST_F(LockScopeFaces, OneWhoLostTheRightGivesBackOnlyTheirOwnTicketOnEveryFace) {
    struct Held {
        std::string face;
        const Scope* scope;
        std::string ticket;
    };
    std::vector<Held> held;
    for (const std::string face : {"REST", "MCP"})
        for (const Scope* s : {&kTeam, &kPrivate}) {
            auto acquired = on(face, "acquire", *s, "eve", face + "-left");
            ASSERT_TRUE(acquired.ok) << face << " " << s->label << ": " << acquired.said;
            held.push_back({face, s, acquired.ticket});
        }
    world->exec("delete from team_member where user_id = (select id from user_ where username = 'eve')");
    for (const auto& h : held) {
        const std::string where = h.face + " " + h.scope->label;
        EXPECT_FALSE(on(h.face, "acquire", *h.scope, "eve", h.face + "-left").ok) << where;
        EXPECT_FALSE(on(h.face, "get", *h.scope, "eve", h.face + "-left", h.ticket).ok) << where;
        EXPECT_FALSE(on(h.face, "heartbeat", *h.scope, "eve", h.face + "-left", h.ticket).ok) << where;
        // None is released already in the team's scope; in the private repository, which they can no longer
        // read, only their own ticket is theirs to let go.
        EXPECT_EQ(on(h.face, "release", *h.scope, "eve", h.face + "-left").ok, h.scope == &kTeam) << where;
        auto released = on(h.face, "release", *h.scope, "eve", h.face + "-left", h.ticket);
        EXPECT_TRUE(released.ok) << where << ": " << released.said;
    }
}

TEST_F(LockScopeFaces, ARepositoryGoneHoldsNoScopeOnAnyFaceWhileAnArchivedOneStillTakesItsTicketsBack) {
    // Tickets taken while each repository was live: by its owner, and by staff, on each face.
    struct Held {
        std::string face, who;
        const Scope* scope;
        std::string ticket;
    };
    std::vector<Held> held;
    for (const std::string face : {"REST", "MCP"})
        for (const Scope* s : {&kGone, &kShut, &kKept})
            for (const std::string who : {"ann", "sue"}) {
                auto acquired = on(face, "acquire", *s, who, face + "-" + who);
                ASSERT_TRUE(acquired.ok) << face << " " << who << " in " << s->label << ": " << acquired.said;
                held.push_back({face, who, s, acquired.ticket});
            }
    world->exec("update repo set status = 'deleted' where slug = 'gone'");
    world->exec("update repo set is_active = false where slug = 'shut'");
    world->exec("update repo set status = 'archived' where slug = 'kept'");
    for (const auto& h : held) {
        const std::string where = h.face + " " + h.who + " in " + h.scope->label;
        const std::string lock = h.face + "-" + h.who;
        // Gone is gone on every face, alike: not found, for the owner and for staff, and for every action.
        const std::string refused = h.face == "REST" ? "404 {\"error\":\"repo_not_found\",\"detail\":\"repo with slug '" +
                                                           h.scope->rest.substr(h.scope->rest.rfind('/') + 1) + "' not found.\"}"
                                                     : "Repo not found.";
        const bool gone = h.scope != &kKept;
        for (const std::string action : {"acquire", "get", "heartbeat", "release"}) {
            auto done = on(h.face, action, *h.scope, h.who, lock, h.ticket);
            if (gone) {
                EXPECT_FALSE(done.ok) << where << " " << action << ": " << done.said;
                EXPECT_EQ(done.said, refused) << where << " " << action;
            } else {
                // Archived: no new ticket and no renewal, but one's own ticket is given back.
                EXPECT_EQ(done.ok, action == "release") << where << " " << action << ": " << done.said;
            }
        }
    }
    // What a gone repository held stays held: nothing was let go there.
    EXPECT_EQ(world->count(
                  "select count(*)::bigint as n from lock_ticket t join named_lock l on l.id = t.lock_id join repo r on r.id = l.repo_id "
                  "where r.slug in ('gone', 'shut') and t.status = 'held'"),
              8);
    EXPECT_EQ(world->count(
                  "select count(*)::bigint as n from lock_ticket t join named_lock l on l.id = t.lock_id join repo r on r.id = l.repo_id "
                  "where r.slug = 'kept' and t.status = 'held'"),
              0);
}

// The lock graph held by another session past the calls' lock time-out: every call is answered busy in its
// face's words (REST with its one-second retry), nothing of it is stored, and nothing is logged; once the guard
// is free the same call goes through.
TEST_F(LockScopeFaces, ACallThatCannotHaveTheLockGraphIsBusyOnEveryFace) {
    const auto stored = [] {
        return std::to_string(world->count("select count(*)::bigint as n from lock_ticket")) + " " +
               std::to_string(world->count("select count(*)::bigint as n from named_lock"));
    };
    for (const std::string face : {"REST", "MCP"}) {
        SCOPED_TRACE(face);
        const std::string before = stored();
        const std::size_t log_from = srv->output().size();
        FILE* holder = popen(("psql -X -q -v ON_ERROR_STOP=1 -d " + apitest::shell_quote(world->url()) + " > /dev/null").c_str(), "w");
        ASSERT_TRUE(holder);
        fputs("begin;\nselect id from lock_graph_guard for update;\n", holder);
        fflush(holder);
        bool held = false;
        for (int i = 0; i < 6000 && !held; ++i) {
            held = world->count(
                       "select count(*)::bigint as n from pg_stat_activity where datname = current_database() "
                       "and state = 'idle in transaction' and query like '%lock_graph_guard%'") == 1;
            if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::string said;
        std::optional<std::string> retry;
        if (held) {
            if (face == "REST") {
                auto r = apitest::call(*srv, "POST", "/api/v1/users/cal/locks/busy/tickets", tokens.at("cal"),
                                       boost::json::serialize(boost::json::object{{"request_uuid", request_uuid()}}));
                said = apitest::error_of(r);
                retry = r.header("retry-after");
            } else {
                auto a = tool_call("acquire_lock", {{"lock_name", "busy"}, {"request_uuid", request_uuid()}}, "cal");
                said = (a.error ? "error: " : "ok: ") + a.text;
            }
        }
        fputs("commit;\n", holder);
        fflush(holder);
        pclose(holder);
        ASSERT_TRUE(held) << "the guard was never held";
        if (face == "REST") {
            EXPECT_EQ(said, "503 lock_service_busy: The lock graph is busy; retry shortly.");
            EXPECT_EQ(retry.value_or(""), "1");
        } else {
            EXPECT_EQ(said, "error: lock_service_busy: the lock graph is busy; retry shortly.");
        }
        EXPECT_EQ(stored(), before);
        const std::string log = srv->output().substr(log_from);
        EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
        EXPECT_EQ(log.find(" WARN "), std::string::npos) << log;
        EXPECT_TRUE(on(face, "acquire", kOwn, "cal", "busy").ok);
    }
}

}  // namespace
