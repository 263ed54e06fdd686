// Emitters, mention fan-out, the activity update, ping permission and scope resolution, against the real
// database.
#include <algorithm>

#include <boost/json.hpp>

#include "db/event.hpp"
#include "db/user_activity.hpp"
#include "events/event_emit.hpp"
#include "events/mentions.hpp"
#include "events/user_activity.hpp"
#include "events/user_ping.hpp"
#include "events_fixture.hpp"

namespace {

namespace json = boost::json;
using namespace evtest;
using models::EventScope;
using Scopes = std::vector<EventScope>;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class EmitTest : public EventsTest {};

// Orders scopes by their text form. The tests apply it to the expected list only and compare with
// the event as it came back, so they also require that emitted scopes arrive in this order and
// without duplicates.
Scopes sorted(Scopes s) {
    std::sort(s.begin(), s.end(), [](const EventScope& a, const EventScope& b) { return a.text() < b.text(); });
    return s;
}

// Keeps the order of the events, because several tests check which kind comes first or last.
std::vector<std::string> kinds_of(const std::vector<models::Event>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.kind);
    return out;
}

TEST(EventBuilders, PushKinds) {
    // Git uses an object id of forty zeros to say that a ref did not exist before or does not
    // exist afterwards.
    const std::string zeros(40, '0'), a(40, 'a'), b(40, 'b');
    struct Case {
        const char* ref;
        std::string old_oid, new_oid;
        bool forced;
        const char* kind;
    };
    // Zeros as the old id mean created and zeros as the new id mean deleted, but only at the full
    // length: 39 zeros count as an ordinary id. A tag moved from one commit to another is still
    // reported as created. A ref that is neither branch nor tag gets the plain pushed kind, even
    // when it is deleted.
    const Case cases[] = {
        {"refs/heads/main", zeros, a, false, "repo-branch-created"},
        {"refs/heads/main", a, zeros, false, "repo-branch-deleted"},
        {"refs/heads/main", a, b, true, "repo-branch-force-pushed"},
        {"refs/heads/main", a, b, false, "repo-branch-pushed"},
        {"refs/heads/main", std::string(39, '0'), b, false, "repo-branch-pushed"},
        {"refs/tags/v1", zeros, a, false, "repo-tag-created"},
        {"refs/tags/v1", a, b, false, "repo-tag-created"},
        {"refs/tags/v1", a, zeros, false, "repo-tag-deleted"},
        {"refs/notes/x", a, zeros, false, "repo-branch-pushed"},
    };
    for (const auto& c : cases) EXPECT_EQ(event_emit::push_event_kind(c.ref, c.old_oid, c.new_oid, c.forced), c.kind) << c.ref;
}

TEST(EventBuilders, TimerSummaryTimesAndScopes) {
    models::Timer timer;
    timer.created_by_id = models::UserId{9};
    timer.message = "standup";
    using namespace std::chrono;
    models::DateTime due{sys_days{year{2025} / 1 / 2} + hours{3} + minutes{4} + seconds{5}};
    // The null repository and the missing team slug describe a personal timer, so the three
    // repository-related keys are present but null.
    auto s = event_emit::timer_fired_summary(timer, "ann", nullptr, std::nullopt, due);
    EXPECT_EQ(s.at("scheduled_for"), "2025-01-02T03:04:05+00:00");
    EXPECT_EQ(s.at("timer_scope"), "user");
    EXPECT_TRUE(s.at("repo_slug").is_null() && s.at("owner_username").is_null() && s.at("team_slug").is_null());
    // With a quarter of a second added, the fraction appears as three digits; above, where it was
    // zero, it is left out altogether. The zone is written as "+00:00" and not as "Z".
    due.value += milliseconds{250};
    EXPECT_EQ(event_emit::timer_fired_summary(timer, "ann", nullptr, std::nullopt, due).at("scheduled_for"),
              "2025-01-02T03:04:05.250+00:00");
    EXPECT_EQ(event_emit::timer_scopes(timer, nullptr), (Scopes{EventScope::user(models::UserId{9})}));
    // The timer now names a repository, but none is passed in. The result is no scope at all; it
    // does not fall back to the creator's user scope, which would send a repository timer to the
    // wrong audience.
    timer.repo_id = models::RepoId{4};
    EXPECT_TRUE(event_emit::timer_scopes(timer, nullptr).empty());
}

CO_TEST_F(EmitTest, ReplyPullRepoTeamAndUserEmitters) {
    core::state::AppState& st = state();
    pg::Executor db(st.db);
    auto ann = co_await user("ann");
    auto ben = co_await user("ben");
    auto cat = co_await user("cat");
    auto core_team = co_await team("core");
    auto personal = co_await repo(ann, "notes");
    // The two repositories cover both kinds of ownership: notes belongs to ann personally, while
    // api was created by ann but belongs to the team.
    auto shared = co_await repo(ann, "api", core_team.id);
    auto t = co_await thread(shared, ann);
    // The reply is filled in by hand and not stored; the emitters take its number, version and
    // kind from the object they are given.
    models::RepoThreadReply reply;
    reply.number = 2;
    reply.version = 2;
    reply.kind = models::RepoThreadReplyKind::Proposal;

    // Everything below writes through one transaction. The executor named in refers to it, so it
    // may be used only until the commit at the end.
    auto tx = co_await db.begin();
    pg::Executor in(*tx);
    // The thread's creator deletes their own reply answering their own reply: one user scope.
    auto own = co_await event_emit::emit_reply_deleted(in, ann, shared, t, reply, core_team.slug, ann.id);
    EXPECT_TRUE(own);
    EXPECT_EQ(own->scopes, sorted({EventScope::repo(shared.id), EventScope::thread(shared.id, t.id), EventScope::team(core_team.id),
                                   EventScope::user(ann.id)}));
    // A repository owned by a team shows its team slug and a null owner, even though ann created
    // it. The extra parentheses are needed because the preprocessor does not treat braces as
    // grouping and would split the macro's arguments at the commas.
    EXPECT_EQ(own->summary, (json::value(json::object{{"thread_number", t.number},
                                                      {"reply_number", 2},
                                                      {"reply_version", 2},
                                                      {"reply_kind", "proposal"},
                                                      {"repo_slug", "api"},
                                                      {"team_slug", "core"},
                                                      {"owner_username", nullptr},
                                                      {"actor_username", "ann"}})));
    // Someone else edits, answering a third user's reply: three user scopes.
    auto other = co_await event_emit::emit_reply_updated(in, ben, shared, t, reply, core_team.slug, cat.id);
    EXPECT_EQ(other->kind, "reply-updated");
    // Six scopes: repository, thread and team, plus ben as the actor, ann as the thread's creator
    // and cat as the author of the answered reply.
    EXPECT_EQ(other->scopes.size(), 6u);

    // A private pull must not reach the repository's wider audience. Its scopes are the pull and
    // ben, who is both actor and creator; ann owns the repository and is named in the summary, yet
    // gets no scope.
    auto priv = co_await pull(personal, ben, models::RepoPullVisibility::Private);
    auto pu = co_await models::event::insert_event(in, event_emit::pull_event("pull-updated", ben, personal, priv, std::nullopt));
    EXPECT_TRUE(pu);
    EXPECT_EQ(pu->scopes, sorted({EventScope::pull(personal.id, priv.id), EventScope::user(ben.id)}));
    EXPECT_EQ(pu->summary.at("owner_username"), "ann");
    EXPECT_TRUE(pu->summary.at("team_slug").is_null());
    auto public_pull = co_await pull(shared, ben);
    auto by_other =
        co_await models::event::insert_event(in, event_emit::pull_event("pull-updated", ann, shared, public_pull, core_team.slug));
    EXPECT_EQ(by_other->scopes.size(), 5u);  // pull, repo, team, actor, pull creator

    // The created and updated events differ in kind alone; scopes and summary must be equal, so a
    // reader can handle both in the same way.
    auto created = co_await models::event::insert_event(in, event_emit::repo_event("repo-created", ann, personal, std::nullopt));
    auto updated = co_await models::event::insert_event(in, event_emit::repo_event("repo-updated", ann, personal, std::nullopt));
    EXPECT_EQ(created->scopes, sorted({EventScope::repo(personal.id), EventScope::user(ann.id)}));
    EXPECT_EQ(created->scopes, updated->scopes);
    EXPECT_EQ(created->summary, updated->summary);
    EXPECT_EQ(updated->kind, "repo-updated");

    auto tc = co_await models::event::insert_event(in, event_emit::team_event("team-created", ann, core_team));
    EXPECT_EQ(tc->scopes, sorted({EventScope::team(core_team.id), EventScope::user(ann.id)}));
    EXPECT_EQ(tc->summary, (json::value(json::object{{"team_slug", "core"}, {"actor_username", "ann"}})));

    // When the actor and the changed user are the same person, the two user scopes collapse into
    // one.
    auto self = co_await models::event::insert_event(in, event_emit::user_updated_event(ann, ann));
    EXPECT_EQ(self->scopes, (Scopes{EventScope::user(ann.id)}));
    // The first argument is the actor and the second the changed user. Both get a scope, but the
    // summary names only the changed user and does not say who acted.
    auto staff = co_await models::event::insert_event(in, event_emit::user_updated_event(ben, ann));
    EXPECT_EQ(staff->scopes.size(), 2u);
    EXPECT_EQ(staff->summary, (json::value(json::object{{"username", "ann"}})));
    EXPECT_TRUE(co_await tx->commit());
}

CO_TEST_F(EmitTest, MentionFanOutRules) {
    core::state::AppState& st = state();
    pg::Executor db(st.db);
    auto writer = co_await user("Writer");
    auto mate = co_await user("MateOne");
    auto stranger = co_await user("stranger");
    auto idle = co_await user("idle");
    auto core_team = co_await team("core");
    auto other_team = co_await team("other");
    co_await member(core_team, writer);
    co_await member(core_team, mate);
    co_await member(core_team, idle);
    // The writer belongs to the other team as well, so a missing mention of that team below cannot
    // be put down to membership; the reason is that it does not own the repository.
    co_await member(other_team, writer, models::TeamMemberRole::Owner);
    must(co_await models::user::deactivate(db, idle.id));
    // Switching ping mentions off does not stop text mentions.
    models::UserUpdate quiet{.ping_mentions_enabled = false};
    must(co_await models::user::update(db, mate, quiet));
    auto shared = co_await repo(writer, "api", core_team.id);
    auto personal = co_await repo(writer, "notes");
    auto t = co_await thread(shared, writer, "Mentions");

    // Runs one text through the fan-out in a transaction of its own and returns the stored events.
    // The lambda is a coroutine that takes references, so its arguments must live until the call
    // has been awaited, as they do when it is awaited in the same expression.
    auto fan = [&](const models::Repo& r, const models::RepoThread& th, std::string_view text,
                   const models::User& actor) -> awaitable<std::vector<models::Event>> {
        auto tx = co_await db.begin();
        auto mentions = core::validation::extract_mentions(text);
        std::optional<models::TeamSlug> slug;
        // The slug is passed only for a repository that has a team, and it is always that of core,
        // the one owning team in this test.
        if (r.team_id) slug = core_team.slug;
        // The source holds a pointer to the thread and does not own it.
        event_emit::MentionSource source{event_emit::MentionSource::Thread{&th}};
        auto out = co_await event_emit::emit_mentions(*tx, actor, r, slug, source, mentions);
        EXPECT_TRUE(out) << out.error().debug();
        EXPECT_TRUE(co_await tx->commit());
        // The explicit move is needed because the expression is not a plain local variable, so the
        // vector would otherwise be copied.
        co_return std::move(*out);
    };

    auto none = co_await fan(shared, t, "no names here", writer);
    EXPECT_TRUE(none.empty());

    // Eight names give three events. The two spellings of mateone count once, and the writer may
    // mention themselves. The stranger is in no team, idle is inactive and nobody does not exist.
    // Of the teams, only core owns the repository.
    auto many = co_await fan(shared, t, "@mateone @MATEONE @writer @stranger @idle @nobody @team/core @team/other", writer);
    EXPECT_EQ(kinds_of(many).size(), 3u);
    std::vector<std::string> names;
    for (const auto& e : many)
        if (e.kind == "user-mention") names.push_back(std::string(e.summary.at("mentioned_username").as_string()));
    std::sort(names.begin(), names.end());
    // The events carry the usernames as stored, not as typed in the text.
    EXPECT_EQ(names, (std::vector<std::string>{"MateOne", "Writer"}));
    // Team mentions come after the user mentions, which is why the last event is the one to
    // inspect.
    EXPECT_EQ(many.back().kind, "team-mention");
    EXPECT_EQ(many.back().summary.at("mentioned_team_slug"), "core");
    EXPECT_EQ(many.back().scopes, sorted({EventScope::team(core_team.id), EventScope::thread(shared.id, t.id)}));
    const auto& base = many.front().summary.as_object();
    EXPECT_TRUE(base.at("owner_username").is_null());
    EXPECT_EQ(base.at("team_slug"), "core");
    EXPECT_EQ(base.at("thread_title"), "Mentions");
    EXPECT_EQ(base.at("actor_username"), "Writer");
    EXPECT_EQ(many.front().scopes.size(), 2u);

    // Teams only: the owning team by a member; a non-member or a personal repository gets nothing.
    auto teams_only = co_await fan(shared, t, "@team/CORE", writer);
    // Team slugs are matched without regard to case, like usernames.
    EXPECT_EQ(kinds_of(teams_only), (std::vector<std::string>{"team-mention"}));
    EXPECT_TRUE((co_await fan(shared, t, "@team/core", stranger)).empty());
    auto pt = co_await thread(personal, writer);
    // The writer is a member of both teams, so it is the lack of an owning team that silences
    // these mentions.
    EXPECT_TRUE((co_await fan(personal, pt, "@team/core @team/other", writer)).empty());
}

CO_TEST_F(EmitTest, ActivityUpdate) {
    core::state::AppState& st = state();
    pg::Executor db(st.db);
    auto ann = co_await user("ann");
    auto bo = co_await user("bo");
    auto staff = co_await user("staffer");
    auto live = co_await team("live");
    auto live2 = co_await team("live2");
    auto dead = co_await inactive_team("dead");
    co_await member(live, ann);
    co_await member(live2, ann, models::TeamMemberRole::Owner);
    // Ann is also in the inactive team; it must show up neither in the scopes nor among the
    // mentions.
    co_await member(dead, ann);
    co_await member(live, bo);

    // The new events are added to the vector that the caller supplies. The commit happens only on
    // success; after a refusal the transaction goes out of scope uncommitted, which the last check
    // of this test relies on.
    auto set = [&](const models::User& actor, const models::User& who, std::string text,
                   std::vector<models::Event>& events) -> awaitable<models::DbResult<models::User>> {
        auto tx = co_await db.begin();
        auto r = co_await events_server::user_activity::update_user_activity(*tx, events, actor, who, text);
        if (r) { EXPECT_TRUE(co_await tx->commit()); }
        co_return r;
    };

    // A first empty text: a row without time, no event.
    std::vector<models::Event> ev;
    auto first = co_await set(ann, ann, "", ev);
    EXPECT_TRUE(first && !first->activity_updated_at && ev.empty());

    // Four events are expected: the activity change first, then bo and ann as users, then team
    // live. The mention of team dead gives nothing because that team is inactive.
    auto changed = co_await set(ann, ann, "porting with @BO and @ann, ping @team/live @team/dead", ev);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(changed->activity_updated_at);
    EXPECT_EQ(ev.front().kind, "user-activity-updated");
    // The change goes to ann and to each of her active teams, whether she is a member or an owner
    // there.
    EXPECT_EQ(ev.front().scopes, sorted({EventScope::user(ann.id), EventScope::team(live.id), EventScope::team(live2.id)}));
    EXPECT_TRUE(ev.front().summary.at("activity_updated_at").is_string());
    std::vector<std::string> mention_kinds;
    for (std::size_t i = 1; i < ev.size(); ++i) mention_kinds.push_back(ev[i].kind);
    EXPECT_EQ(mention_kinds, (std::vector<std::string>{"user-mention", "user-mention", "team-mention"}));
    // Positions 1 and 2 hold the user mentions, whose order is left open, so each is recognised by
    // its name.
    for (std::size_t i = 1; i < 3; ++i) {
        if (ev[i].summary.at("mentioned_username") == "ann")
            EXPECT_EQ(ev[i].scopes, (Scopes{EventScope::user(ann.id)}));  // self-mention: one scope
        else EXPECT_EQ(ev[i].summary.at("mentioned_username"), "bo");
    }

    // The same text again keeps the time and stores nothing.
    std::vector<models::Event> again;
    // The row returned by the previous call is passed back in, so the text to store equals the
    // current one.
    auto same = co_await set(ann, *changed, changed->activity, again);
    EXPECT_TRUE(same && again.empty());
    EXPECT_EQ(same->activity_updated_at, changed->activity_updated_at);

    // A staff user clearing someone else's text: both users' scopes, an empty text with a time.
    std::vector<models::Event> cleared;
    // An empty text now gets a time, unlike the very first one, because it replaces an existing
    // text. There is nothing to mention in it, so a single event results.
    auto cl = co_await set(staff, *changed, "", cleared);
    EXPECT_TRUE(cl && cl->activity_updated_at);
    EXPECT_EQ(kinds_of(cleared), (std::vector<std::string>{"user-activity-updated"}));
    EXPECT_EQ(cleared.front().summary.at("activity"), "");
    EXPECT_NE(std::find(cleared.front().scopes.begin(), cleared.front().scopes.end(), EventScope::user(staff.id)),
              cleared.front().scopes.end());

    // Over 1000 characters: the table refuses it and nothing is stored.
    std::vector<models::Event> too_long;
    auto refused = co_await set(ann, *cl, std::string(1001, 'x'), too_long);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error().constraint_name(), "valid_user_activity");
    auto row = co_await models::user::find_activity(db, ann.id);
    // The first dereference opens the database result and the second the optional row inside it.
    // The text is still the cleared one, so the refused write left no trace.
    EXPECT_EQ((*row)->activity, "");
}

CO_TEST_F(EmitTest, PingPermission) {
    core::state::AppState& st = state();
    pg::Executor db(st.db);
    auto target = co_await user("target");
    auto mate = co_await user("mate");
    auto old_mate = co_await user("oldmate");
    auto far = co_await user("far");
    auto t = co_await team("crew");
    auto gone = co_await inactive_team("gone");
    co_await member(t, target);
    co_await member(t, mate, models::TeamMemberRole::Owner);
    co_await member(gone, target);
    co_await member(gone, old_mate);

    // Builds variants of the target in memory without storing them. The check must therefore take
    // the flags from the user it is given, while team membership comes from the database.
    auto with = [&](bool enabled, bool team_only, bool active) {
        auto u = target;
        u.ping_mentions_enabled = enabled;
        u.ping_mentions_team_only = team_only;
        u.is_active = models::IsActive{active};
        return u;
    };
    struct Case {
        const models::User* viewer;
        models::User target;
        bool want;
        const char* what;
    };
    // The cases fix the order of the rules. A visitor is refused even when pings are open to all.
    // Users can ping themselves with pings off, but not when inactive. For others, pings must be
    // on, and the team-only flag then demands a shared active team: mate passes through crew,
    // while oldmate shares only an inactive team.
    const Case cases[] = {
        {nullptr, with(true, false, true), false, "visitor"},
        {&target, with(false, true, true), true, "self with pings off"},
        {&target, with(true, true, false), false, "self inactive"},
        {&far, with(false, false, true), false, "pings off"},
        {&far, with(true, false, true), true, "open to all"},
        {&mate, with(true, true, true), true, "teammate"},
        {&old_mate, with(true, true, true), false, "only an inactive team shared"},
        {&far, with(true, true, true), false, "no team shared"},
    };
    for (const auto& c : cases) {
        auto r = co_await user_ping::can_ping(c.viewer, c.target, db);
        EXPECT_TRUE(r) << c.what;
        EXPECT_EQ(*r, c.want) << c.what;
    }
}

CO_TEST_F(EmitTest, ResolveRequestedScopes) {
    core::state::AppState& st = state();
    pg::Executor db(st.db);
    auto alice = co_await user("Alice");
    auto core_team = co_await team("core");
    auto api = co_await repo(alice, "api", core_team.id);
    auto notes = co_await repo(alice, "notes");
    auto p = co_await pull(api, alice);
    auto t = co_await thread(notes, alice);
    auto gone = co_await thread(notes, alice, "deleted");
    // The thread is only marked as deleted; its row and number remain, so the lookup has to filter
    // on the flag.
    EXPECT_TRUE(co_await db.execute("-- $1 - id\nUPDATE repo_thread SET is_deleted = true WHERE id = $1", gone.id));

    using R = models::RequestedScope;
    using L = models::RepoLocator;
    // The requests are built before any co_await: braced temporaries inside one confuse g++ 12.
    const R self{R::Self{}}, by_user{R::User{"aLiCe"}}, by_team{R::Team{"core"}}, team_repo{R::Repo{L{L::Team{"core", "api"}}}},
        user_repo{R::Repo{L{L::User{"Alice", "notes"}}}}, team_pull{R::Pull{L{L::Team{"core", "api"}}, p.number}},
        user_thread{R::Thread{L{L::User{"Alice", "notes"}}, t.number}};
    // One value stands for an anonymous request and the other for alice being signed in.
    std::optional<models::UserId> nobody, caller = alice.id;
    // This is a plain function that hands back the awaitable, not a coroutine. It passes
    // references on, so the request and the caller must stay alive until the result is awaited.
    auto resolve = [&](const R& r, const std::optional<models::UserId>& who) {
        return models::event_scope::resolve_number_scope(db, r, who);
    };
    EXPECT_EQ(*co_await resolve(self, caller), EventScope::user(alice.id));
    auto anon = co_await resolve(self, nobody);
    // Without a caller the self scope has nobody to stand for. The reason is carried in
    // constraint_name, where other errors have the name of a table constraint.
    EXPECT_EQ(anon.error().constraint_name(), "self scope requires authentication");
    // A user scope ignores letter case, so "aLiCe" finds Alice. From here on the requests are made
    // without a caller: apart from self, these scopes resolve for anonymous users too.
    EXPECT_EQ(*co_await resolve(by_user, nobody), EventScope::user(alice.id));
    EXPECT_EQ(*co_await resolve(by_team, nobody), EventScope::team(core_team.id));
    EXPECT_EQ(*co_await resolve(team_repo, nobody), EventScope::repo(api.id));
    EXPECT_EQ(*co_await resolve(user_repo, nobody), EventScope::repo(notes.id));
    EXPECT_EQ(*co_await resolve(team_pull, nobody), EventScope::pull(api.id, p.id));
    EXPECT_EQ(*co_await resolve(user_thread, nobody), EventScope::thread(notes.id, t.id));

    // Each request is close to a valid one. "alice" fails because the owner in a repository
    // locator is matched exactly, unlike in a user scope. The notes repository is not under team
    // core, the pull's number belongs to api and not to notes, one thread is deleted, and no user
    // is called nobody. All give the same NotFound.
    std::vector<R> missing_scopes{R{R::Repo{L{L::User{"alice", "notes"}}}}, R{R::Repo{L{L::Team{"core", "notes"}}}},
                                  R{R::Pull{L{L::User{"Alice", "notes"}}, p.number}},
                                  R{R::Thread{L{L::User{"Alice", "notes"}}, gone.number}}, R{R::User{"nobody"}}};
    for (const auto& missing : missing_scopes) {
        auto r = co_await resolve(missing, nobody);
        EXPECT_FALSE(r);
        if (!r) { EXPECT_TRUE(r.error().is(models::DbError::Kind::NotFound)) << r.error().debug(); }
    }
}

}  // namespace
