// Scope texts of stored scopes, batch rendering and publication, against the real database and templates.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "db/event.hpp"
#include "events/publish.hpp"
#include "events/render.hpp"
#include "events/streaming.hpp"
#include "ops/repo.hpp"
#include "ops/team.hpp"
#include "tmpl/environment.hpp"
#include "events_fixture.hpp"

namespace {

// An event's HTML with the text of its <time> element left out: "3 seconds ago" depends on when it was made.
std::string without_relative_time(std::string html) {
    auto open = html.find("<time ");
    if (open == std::string::npos) return html;
    auto text = html.find('>', open);
    auto close = html.find("</time>", text);
    if (text == std::string::npos || close == std::string::npos) return html;
    html.erase(text + 1, close - text - 1);
    return html;
}

namespace json = boost::json;
using namespace evtest;
using models::EventScope;

class PublishTest : public EventsTest {};

CO_TEST_F(PublishTest, ScopeTextsOfABatch) {
    core::state::AppState& st = state();
    pg::Executor db(st.db);
    auto alice = co_await user("alice");
    auto core_team = co_await team("core");
    auto api = co_await repo(alice, "api", core_team.id);
    auto notes = co_await repo(alice, "notes");
    auto p = co_await pull(api, alice);
    auto t = co_await thread(notes, alice);
    auto gone = co_await thread(notes, alice, "to delete");
    EXPECT_TRUE(co_await db.execute("-- $1 - id\nUPDATE repo_thread SET is_deleted = true WHERE id = $1", gone.id));

    std::vector<EventScope> scopes{
        EventScope::pull(api.id, p.id),
        EventScope::thread(notes.id, t.id),
        EventScope::repo(api.id),
        EventScope::team(core_team.id),
        EventScope::user(alice.id),
        EventScope::thread(notes.id, gone.id),
        EventScope::repo(models::RepoId{999999}),
        EventScope::user(alice.id),
        EventScope::pull(notes.id, p.id),  // a pull scope read with the locator of the scope's own repository
    };
    auto texts = co_await models::event_scope::load_scope_entities(db, scopes);
    EXPECT_TRUE(texts);
    std::vector<std::optional<std::string>> want{
        "pull:teams/core/api/" + std::to_string(p.number),
        "thread:alice/notes/" + std::to_string(t.number),
        "repo:teams/core/api",
        "team:core",
        "user:alice",
        std::nullopt,
        std::nullopt,
        "user:alice",
        "pull:alice/notes/" + std::to_string(p.number),
    };
    EXPECT_EQ(*texts, want);

    std::vector<EventScope> no_scopes;
    auto none = co_await models::event_scope::load_scope_entities(db, no_scopes);
    EXPECT_TRUE(none && none->empty());
}

// Whatever an ask names (one kind or all, a few ids or many), its read runs the one plan the session keeps:
// planned for each ask's ids, the read cost the planner more than it took to run.
CO_TEST_F(PublishTest, ScopeRecordsAreReadWithOnePlanWhateverTheAsk) {
    pg::Executor db(state().db);
    auto alice = co_await user("alice");
    auto bob = co_await user("bob");
    auto crew = co_await team("crew");
    auto api = co_await repo(alice, "api", crew.id);
    auto notes = co_await repo(alice, "notes");
    auto p = co_await pull(api, alice, models::RepoPullVisibility::Private);
    auto t = co_await thread(notes, alice);
    const std::vector<std::vector<EventScope>> asks{
        {EventScope::user(alice.id)},
        {EventScope::repo(notes.id)},
        {EventScope::pull(api.id, p.id), EventScope::team(crew.id)},
        {EventScope::thread(notes.id, t.id), EventScope::user(bob.id), EventScope::user(alice.id)},
        {EventScope::repo(api.id), EventScope::repo(notes.id), EventScope::repo(models::RepoId{999999})},
    };
    for (int turn = 0; turn < 3; ++turn)
        for (const auto& scopes : asks) {
            auto texts = co_await models::event_scope::load_scope_entities(db, scopes);
            EXPECT_TRUE(texts && texts->size() == scopes.size());
        }
    auto plans = co_await db.query_one(
        "-- $1 - a text of the statement\n"
        "SELECT coalesce(sum(generic_plans), 0)::bigint AS generic, coalesce(sum(custom_plans), 0)::bigint AS custom "
        "FROM pg_prepared_statements WHERE statement LIKE $1",
        std::string("%member_team_ids%"));
    EXPECT_TRUE(plans);
    if (!plans) co_return;
    EXPECT_EQ(plans->get<std::int64_t>("custom"), 0);
    EXPECT_EQ(plans->get<std::int64_t>("generic"), 15);
}

// The texts of the records a change holds are those the reads would give, for a user's and a team's
// repository; scopes it holds nothing for are read, and a record that is gone still has none.
CO_TEST_F(PublishTest, ScopeTextsInHandAreTheTextsTheReadsGive) {
    core::state::AppState& st = state();
    pg::Executor db(st.db);
    auto dora = co_await user("dora");
    auto erin = co_await user("erin");
    auto ops_team = co_await team("ops");
    auto mine = co_await repo(dora, "diary");
    auto theirs = co_await repo(dora, "infra", ops_team.id);
    struct Case {
        const char* name;
        models::Repo repo;
        std::optional<models::TeamSlug> team_slug;
    };
    const std::vector<Case> cases{{"a user's repository", mine, std::nullopt},
                                  {"a team's repository", theirs, models::TeamSlug{ops_team.slug.value}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = co_await thread(c.repo, dora);
        events_server::InHand held;
        held.repo(c.repo, c.team_slug);
        held.thread(t);
        held.user(dora);
        std::vector<EventScope> scopes{EventScope::repo(c.repo.id), EventScope::thread(c.repo.id, t.id), EventScope::user(dora.id),
                                       EventScope::user(erin.id), EventScope::user(models::UserId{987654})};
        if (c.repo.team_id) scopes.push_back(EventScope::team(*c.repo.team_id));
        auto read = co_await models::event_scope::load_scope_entities(db, scopes);
        EXPECT_TRUE(read);
        for (std::size_t i = 0; i < scopes.size(); ++i) {
            auto text = held.records().text(scopes[i]);
            models::event_scope::ScopeAsk ask;
            held.records().ask_missing(scopes[i], false, ask);
            if (scopes[i] == EventScope::user(erin.id) || scopes[i] == EventScope::user(models::UserId{987654})) {
                EXPECT_FALSE(text);  // not held: read
                EXPECT_FALSE(ask.empty()) << i;
                continue;
            }
            EXPECT_TRUE(ask.empty()) << i;
            EXPECT_EQ(text, (*read)[i]) << i;
        }
    }

    // A team's repository without the slug it was read with gives nothing: its scopes are read.
    events_server::InHand blind;
    blind.repo(theirs, std::nullopt);
    EXPECT_FALSE(blind.records().text(EventScope::repo(theirs.id)));
    // A record held again replaces the first: a rename gives its new text; the caller's older row does not
    // undo it.
    events_server::InHand twice;
    twice.user(dora);
    auto renamed = dora;
    renamed.username = models::Username{"someone-else"};
    twice.user(renamed);
    twice.user_once(dora);
    EXPECT_EQ(twice.records().text(EventScope::user(dora.id)), std::optional<std::string>("user:someone-else"));
}

// An event published with the records in hand goes out byte for byte as one published by reading them, and as
// its stored replay renders; an actor or scope not in hand is read.
CO_TEST_F(PublishTest, PublishingWithRecordsInHandSendsWhatReadingThemSends) {
    core::state::AppState& st = state();
    pg::Executor db(st.db);
    auto fay = co_await user("fay");
    auto gus = co_await user("gus");
    auto lab = co_await team("lab");
    auto r = co_await repo(fay, "bench", lab.id);
    auto t = co_await thread(r, gus);
    auto rx = st.events.subscribe();

    std::vector<EventScope> scopes{EventScope::repo(r.id), EventScope::team(lab.id), EventScope::thread(r.id, t.id),
                                   EventScope::user(fay.id), EventScope::user(gus.id)};
    std::vector<models::Event> events;
    for (auto actor : {fay.id, gus.id}) {
        models::NewEvent e{"reply-created", actor, scopes, json::object{{"thread_number", t.number}, {"reply_number", 1}}};
        auto stored = co_await models::event::insert_event(db, e);
        EXPECT_TRUE(stored);
        events.push_back(*stored);
    }
    events_server::InHand in_hand;
    in_hand.user(fay);  // gus, the second event's actor, and the thread are read
    in_hand.repo(r, models::TeamSlug{lab.slug.value});

    co_await events_server::publish(st, events);
    co_await events_server::publish(st, events, in_hand);
    std::vector<std::string> json_read, json_in_hand;
    for (auto* out : {&json_read, &json_in_hand})
        for (std::size_t i = 0; i < events.size(); ++i) {
            auto item = rx.try_recv();
            EXPECT_TRUE(item);
            if (!item) co_return;
            out->push_back((*std::get<0>(*item)).json_payload);
        }
    EXPECT_FALSE(rx.try_recv());
    EXPECT_EQ(json_in_hand, json_read);
    for (std::size_t i = 0; i < events.size(); ++i) {
        auto stored = co_await models::event::get_event(db, events[i].id);
        auto msg = co_await events_server::streaming::render_stream_event(st, *stored, false);
        EXPECT_TRUE(msg);
        EXPECT_EQ(msg->data, json_in_hand[i]);
    }
    EXPECT_NE(json_in_hand[1].find("\"actor_user_username\":\"gus\""), std::string::npos) << json_in_hand[1];
    EXPECT_NE(json_in_hand[0].find("\"scopes\":[\"repo:teams/lab/bench\",\"team:lab\",\"thread:teams/lab/bench/"), std::string::npos)
        << json_in_hand[0];
}

CO_TEST_F(PublishTest, RenderedBatchKeepsOrderAndDropsMissingScopes) {
    core::state::AppState& st = state();
    pg::Executor db(st.db);
    auto bob = co_await user("bob");
    auto tools = co_await repo(bob, "tools");
    std::vector<models::EventWithActor> batch(3);
    batch[0].id = models::EventId{5};
    batch[0].kind = "repo-updated";
    batch[0].scopes = {EventScope::pull(tools.id, models::RepoPullId{424242}), EventScope::repo(tools.id)};
    batch[0].summary = json::object{{"repo_slug", "tools"}, {"owner_username", "bob"}};
    batch[1].id = models::EventId{6};
    batch[1].kind = "whatever";
    batch[1].summary = json::object{};
    batch[2].id = models::EventId{7};
    batch[2].kind = "user-updated";
    batch[2].scopes = {EventScope::user(bob.id)};
    batch[2].summary = json::object{{"username", "bob"}};
    auto out = co_await events_server::render_events(st, batch);
    EXPECT_TRUE(out);
    EXPECT_EQ(out->size(), 3u);
    EXPECT_EQ((*out)[0].view.scopes, (std::vector<std::string>{"repo:bob/tools"}));
    EXPECT_EQ((*out)[0].scopes.size(), 2u);
    EXPECT_EQ((*out)[0].view.summary.at("web_url"), "https://forge.example/app/bob/tools");
    EXPECT_EQ((*out)[0].view.summary.at("api_url"), "https://forge.example/app/api/v1/users/bob/repos/tools");
    EXPECT_TRUE((*out)[1].view.scopes.empty());
    EXPECT_EQ((*out)[1].input.template_name, "events/_unknown.html");
    EXPECT_EQ((*out)[2].view.id.value, 7);
    EXPECT_EQ((*out)[2].view.scopes, (std::vector<std::string>{"user:bob"}));

    std::vector<models::EventWithActor> no_events;
    auto empty = co_await events_server::render_events(st, no_events);
    EXPECT_TRUE(empty && empty->empty());
}

CO_TEST_F(PublishTest, PublishesOnlyAfterCommitInStoredOrder) {
    core::state::AppState& st = state();
    pg::Executor db(st.db);
    auto carol = co_await user("carol");
    auto rx = st.events.subscribe();

    // A committed change: its own event first, then two more, all by one actor.
    auto tx = co_await db.begin();
    std::vector<models::Event> events;
    const std::vector<std::string> kinds{"thread-created", "user-mention", "user-mention"};
    for (const auto& kind : kinds) {
        models::NewEvent e{kind, carol.id, {EventScope::user(carol.id)}, json::object{{"username", "carol"}}};
        auto stored = co_await models::event::insert_event(*tx, e);
        EXPECT_TRUE(stored);
        events.push_back(*stored);
    }
    EXPECT_FALSE(rx.try_recv());  // nothing reaches a stream before the commit
    EXPECT_TRUE(co_await tx->commit());
    co_await events_server::publish(st, events);
    for (std::size_t i = 0; i < 3; ++i) {
        auto item = rx.try_recv();
        EXPECT_TRUE(item);
        auto* env = std::get_if<0>(&*item);
        EXPECT_TRUE(env);
        EXPECT_EQ((*env)->event_id, events[i].id.value);
        EXPECT_EQ((*env)->kind, events[i].kind);
        EXPECT_EQ((*env)->scopes, (std::vector<std::string>{"user:" + std::to_string(carol.id.value)}));
        EXPECT_NE((*env)->json_payload.find("\"actor_user_username\":\"carol\""), std::string::npos);
        EXPECT_NE((*env)->json_payload.find("\"scopes\":[\"user:carol\"]"), std::string::npos);
        EXPECT_FALSE((*env)->html_payload.empty());
        // The live payload is the same text a stored replay renders.
        auto read = co_await models::event::get_event(db, events[i].id);
        auto msg = co_await events_server::streaming::render_stream_event(st, *read, false);
        EXPECT_TRUE(msg);
        EXPECT_EQ(msg->data, (*env)->json_payload);
        // Byte for byte but the relative time, which reads from the moment of rendering.
        auto html = co_await events_server::streaming::render_stream_event(st, *read, true);
        EXPECT_EQ(without_relative_time(html->data), without_relative_time((*env)->html_payload));
    }
    EXPECT_FALSE(rx.try_recv());
}

CO_TEST_F(PublishTest, NoActorAndFailingTemplate) {
    LogCapture log;
    // Templates from a directory that has none: the JSON still goes out, the HTML is empty.
    core::state::AppState st = state();
    auto no_templates = std::make_shared<tmpl::Environment>();
    no_templates->set_loader(tmpl::path_loader("/nonexistent-voskarn-templates"));
    st.templates = no_templates;
    pg::Executor db(st.db);
    auto rx = st.events.subscribe();
    models::NewEvent e{"user-created", std::nullopt, {EventScope::user(models::UserId{31337})}, json::object{{"username", "ghost"}}};
    auto stored = co_await models::event::insert_event(db, e);
    EXPECT_TRUE(stored);
    std::vector<models::Event> one{*stored};
    co_await events_server::publish(st, one);
    auto item = rx.try_recv();
    EXPECT_TRUE(item);
    const auto& env = *std::get<0>(*item);
    EXPECT_NE(env.json_payload.find("\"actor_user_uuid\":null,\"actor_user_username\":null,\"scopes\":[]"), std::string::npos);
    EXPECT_TRUE(env.html_payload.empty());
    EXPECT_EQ(events_server::streaming::event_message_bytes(events_server::streaming::stream_message(env, true)),
              "id: " + std::to_string(stored->id.value) + "\nevent: user-created\n\n");

    // A stored event whose template fails ends an HTML replay, while JSON still renders.
    auto read = co_await models::event::get_event(db, stored->id);
    EXPECT_FALSE(co_await events_server::streaming::render_stream_event(st, *read, true));
    EXPECT_TRUE(co_await events_server::streaming::render_stream_event(st, *read, false));

    // Nothing to publish: nothing sent.
    std::vector<models::Event> nothing;
    co_await events_server::publish(st, nothing);
    EXPECT_FALSE(rx.try_recv());
    auto text = log.text();
    EXPECT_NE(text.find("failed to render tail-event HTML payload event_id="), std::string::npos) << text;
    EXPECT_NE(text.find("kind=user-created"), std::string::npos) << text;
}

CO_TEST_F(PublishTest, FailingLoadLogsAndSendsNothing) {
    LogCapture log;
    core::state::AppState st = state();
    auto rx = st.events.subscribe();
    // A pool that cannot connect makes the actor lookup fail.
    pg::PoolOptions o;
    o.url = "postgresql://nobody@127.0.0.1:1/none";
    o.acquire_timeout = std::chrono::milliseconds(200);
    o.connect_timeout = std::chrono::milliseconds(200);
    st.db = *pg::Pool::create(vtest::runtime().io().get_executor(), o);
    models::Event e{models::EventId{1}, "user-created", models::UserId{1}, {EventScope::user(models::UserId{1})}, json::object{}, {}};
    std::vector<models::Event> two{e, e};
    co_await events_server::publish(st, two);
    EXPECT_FALSE(rx.try_recv());
    auto text = log.text();
    EXPECT_NE(text.find("failed to build tail-event envelopes"), std::string::npos) << text;
    EXPECT_NE(text.find("pending_count=2"), std::string::npos) << text;
}

// With no stream open the events are still rendered, so what fails is logged as it is with one.
CO_TEST_F(PublishTest, FailuresAreLoggedWhetherOrNotAStreamListens) {
    LogCapture log;
    core::state::AppState st = state();
    CO_ASSERT(st.events.receiver_count() == 0u);
    pg::Executor db(st.db);
    auto no_templates = std::make_shared<tmpl::Environment>();
    no_templates->set_loader(tmpl::path_loader("/nonexistent-voskarn-templates"));
    st.templates = no_templates;
    models::NewEvent e{"user-created", std::nullopt, {EventScope::user(models::UserId{31337})}, json::object{{"username", "ghost"}}};
    auto stored = co_await models::event::insert_event(db, e);
    EXPECT_TRUE(stored);
    std::vector<models::Event> one{*stored};
    co_await events_server::publish(st, one);
    const std::string rendering = "failed to render tail-event HTML payload event_id=" + std::to_string(stored->id.value);
    EXPECT_NE(log.text().find(rendering), std::string::npos) << log.text();

    pg::PoolOptions o;
    o.url = "postgresql://nobody@127.0.0.1:1/none";
    o.acquire_timeout = std::chrono::milliseconds(200);
    o.connect_timeout = std::chrono::milliseconds(200);
    st.db = *pg::Pool::create(vtest::runtime().io().get_executor(), o);
    models::Event by_someone{
        models::EventId{1}, "user-created", models::UserId{1}, {EventScope::user(models::UserId{1})}, json::object{}, {}};
    std::vector<models::Event> three{by_someone, by_someone, by_someone};
    co_await events_server::publish(st, three);
    EXPECT_NE(log.text().find("failed to build tail-event envelopes"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("pending_count=3"), std::string::npos) << log.text();
}

// What publication reads for the open streams alone is no part of the publication: when that read fails, the
// events still go out and nothing is logged, as the streams then judge from the store.
CO_TEST_F(PublishTest, AReadForTheStreamsThatFailsIsNoFailureOfThePublication) {
    core::state::AppState st = state();
    auto hal = co_await user("hal");
    auto crew = co_await team("crew");
    // A team's private repository: the streams need its team's members, which nothing holds.
    auto r = co_await repo(hal, "kit", crew.id);
    r.visibility = models::RepoVisibility::Private;
    auto rx = st.events.subscribe();
    models::Event e{models::EventId{7},
                    "repo-created",
                    hal.id,
                    {EventScope::repo(r.id), EventScope::user(hal.id)},
                    json::object{{"repo_slug", "kit"}},
                    {}};
    events_server::InHand in_hand;
    in_hand.user(hal);
    in_hand.repo(r, models::TeamSlug{crew.slug.value});
    pg::PoolOptions o;
    o.url = "postgresql://nobody@127.0.0.1:1/none";
    o.acquire_timeout = std::chrono::milliseconds(200);
    o.connect_timeout = std::chrono::milliseconds(200);
    st.db = *pg::Pool::create(vtest::runtime().io().get_executor(), o);
    LogCapture log;
    std::vector<models::Event> published{e};
    co_await events_server::publish(st, published, in_hand);
    EXPECT_TRUE(rx.try_recv());
    EXPECT_EQ(log.text(), "");
}

// The ids of the envelopes received on `rx` so far, in their order.
std::vector<std::int64_t> received_ids(core::state::EventReceiver& rx) {
    std::vector<std::int64_t> ids;
    while (auto item = rx.try_recv())
        if (const auto* e = std::get_if<std::shared_ptr<const core::TailEventEnvelope>>(&*item)) ids.push_back((*e)->event_id);
    return ids;
}

// A write answers only once its events are on the live broadcast, rendered: a client that has the answer finds
// them on an open stream, and a context that stops right after the answer (a server shutting down) leaves
// nothing of them unpublished.
TEST_F(PublishTest, AWriteAnswersOnlyOnceItsEventsAreOnTheLiveBroadcast) {
    auto alice = wait(user("alice"));
    auto rx = state().events.subscribe();
    ops::team::CreateInput in;
    in.name = "Crew";
    in.slug = "crew";
    std::optional<bool> created;
    std::vector<std::shared_ptr<const core::TailEventEnvelope>> at_answer;
    {
        // The write runs on a context of its own, stopped the moment the write has its answer.
        boost::asio::io_context own;
        boost::asio::co_spawn(
            own,
            [&]() -> awaitable<void> {
                auto done = co_await ops::team::create(state(), alice, in);
                created = done.has_value();
                while (auto item = rx.try_recv())
                    if (auto* e = std::get_if<std::shared_ptr<const core::TailEventEnvelope>>(&*item)) at_answer.push_back(*e);
                own.stop();
            },
            boost::asio::detached);
        own.run();
        // Work the write left waiting on other contexts' sockets completes through this one: it runs to its end
        // before the context goes, as a server's contexts outlive all their work.
        own.restart();
        own.run();
    }
    ASSERT_EQ(created, std::optional<bool>(true));
    ASSERT_EQ(at_answer.size(), 1u) << "the write answered before its event was on the live broadcast";
    EXPECT_EQ(at_answer.front()->kind, "team-created");
    EXPECT_NE(at_answer.front()->json_payload.find("\"kind\":\"team-created\""), std::string::npos);
    EXPECT_FALSE(at_answer.front()->html_payload.empty());
    EXPECT_FALSE(rx.try_recv()) << "an event of the write went out after its answer";
}

// One connection's successive writes reach an open stream in the order of their ids, on a pool of one
// connection; a stream opened after a write has answered does not receive that write's event as live: it went
// out before the answer.
CO_TEST_F(PublishTest, OneConnectionsSuccessiveWritesReachAStreamInIdOrder) {
    core::state::AppState st = state();
    pg::PoolOptions one;
    one.url = world().url();
    one.max_connections = 1;
    auto pool = pg::Pool::create(st.db->executor(), one);
    CO_ASSERT(pool);
    st.db = *pool;
    auto alice = co_await user("alice");
    co_await repo(alice, "notes");
    const ops::RepoLocator at{ops::RepoLocator::User{"alice", "notes"}};
    for (const bool open_between : {false, true}) {
        SCOPED_TRACE(open_between ? "a stream opened after the first write" : "a stream open throughout");
        auto before = co_await pg::Executor(st.db).query_one("-- no parameters\nselect coalesce(max(id), 0) as id from event");
        CO_ASSERT(before);
        const auto after_id = before->get<std::int64_t>("id");
        std::optional<core::state::EventReceiver> rx;
        if (!open_between) rx.emplace(st.events.subscribe());
        for (int n = 0; n < 4; ++n) {
            models::RepoChanges changes;
            changes.about = "About " + std::to_string(n) + (open_between ? " again" : "");
            auto done = co_await ops::repo::update(st, alice, at, changes);
            CO_ASSERT(done);
            if (!rx) rx.emplace(st.events.subscribe());
        }
        auto rows = co_await pg::Executor(st.db).query("-- $1 - bigint\nselect id from event where id > $1 order by id", after_id);
        CO_ASSERT(rows && rows->size() == 4u);
        std::vector<std::int64_t> stored;
        for (const auto& row : *rows) stored.push_back(row.get<std::int64_t>("id"));
        if (open_between) stored.erase(stored.begin());
        EXPECT_EQ(received_ids(*rx), stored);
    }
}

}  // namespace
