/*
 * Stores the event for a new repository and turns stored events into envelopes for the broadcast
 * channel. Storing runs inside the caller's transaction, while publish reads through the pool and
 * so belongs after the commit, when the new rows can be seen there. For each event publish looks
 * up the actor, has render_event_json build the JSON with scope texts from api_scope_texts, and
 * sends the result. A lookup that finds nothing costs only detail: the actor becomes null, or the
 * scope keeps its stored text.
 */
#include "api/event_publish.hpp"

#include <boost/json/object.hpp>
#include <spdlog/spdlog.h>

#include <map>

#include "base/json.hpp"
#include "base/time.hpp"
#include "core/state.hpp"
#include "db/team.hpp"

namespace api::events {

namespace {

constexpr const char* kPullNumber = R"sql(-- $1 - pull id
select number from repo_pull where id = $1)sql";

constexpr const char* kThreadNumber = R"sql(-- $1 - thread id
select number from repo_thread where id = $1)sql";

// "teams/<team>/<slug>" or "<creator>/<slug>"; nullopt when the repository or its team cannot be read.
boost::asio::awaitable<std::optional<std::string>> locator_of(pg::Executor db, models::RepoId id) {
    // A database error and a missing row both end in nullopt, which makes the caller fall back to
    // the stored scope text.
    auto repo = co_await models::repo::find_by_id(db, id);
    if (!repo) co_return std::nullopt;
    // The creator's name is stored with the repository, so only team repositories need a second
    // lookup.
    if (!repo->team_id) co_return repo->created_by_username.value + "/" + repo->slug;
    auto team = co_await models::team::find_by_id(db, *repo->team_id);
    if (!team) co_return std::nullopt;
    co_return "teams/" + team->slug.value + "/" + repo->slug;
}

// `sql` must take the id as $1 and return a 32-bit column called "number". A failed query, a
// missing row and an unreadable column all give nullopt.
boost::asio::awaitable<std::optional<std::int64_t>> number_of(pg::Executor db, const char* sql, std::int64_t id) {
    auto row = co_await db.query_opt(sql, id);
    if (!row || !*row) co_return std::nullopt;
    auto n = (*row)->try_get<std::int32_t>("number");
    if (!n) co_return std::nullopt;
    co_return static_cast<std::int64_t>(*n);
}

}  // namespace

boost::asio::awaitable<std::optional<models::Event>> emit_repo_created(pg::Executor tx, const models::Repo& repo,
                                                                       const std::optional<std::string>& team_slug, const models::User& actor) {
    models::NewEvent ev;
    ev.kind = "repo-created";
    ev.actor_user_id = actor.id;
    ev.scopes.push_back(models::EventScope::repo(repo.id));
    if (repo.team_id) ev.scopes.push_back(models::EventScope::team(*repo.team_id));
    // With repository 7 in team 3 created by user 5, the event gets three scopes: repository, team
    // and user. Without a team it gets two.
    models::add_scope_once(ev.scopes, models::EventScope::user(actor.id));
    boost::json::object summary;
    summary["repo_slug"] = repo.slug;
    // team_slug is taken as passed, whereas owner_username depends on repo.team_id, so the caller
    // must supply a slug that fits the repository.
    summary["team_slug"] = team_slug ? boost::json::value(*team_slug) : boost::json::value(nullptr);
    summary["owner_username"] = repo.team_id ? boost::json::value(nullptr) : boost::json::value(repo.created_by_username.value);
    summary["actor_username"] = actor.username.value;
    ev.summary = std::move(summary);

    auto savepoint = co_await tx.begin();
    if (!savepoint) co_return std::nullopt;
    pg::Executor in_savepoint(*savepoint);
    auto stored = co_await models::event::insert_event(in_savepoint, ev);
    if (!stored) co_return std::nullopt;
    // This commits the savepoint only. The event becomes durable with the surrounding transaction,
    // so the returned value must not be published before that commits.
    auto done = co_await savepoint->commit();
    if (!done) co_return std::nullopt;
    co_return std::move(*stored);
}

boost::asio::awaitable<std::vector<std::string>> api_scope_texts(pg::Executor db, const std::vector<models::EventScope>& scopes) {
    using K = models::EventScope::Kind;
    // The output has one text per scope in the same order, whatever the lookups yield.
    std::vector<std::string> out;
    out.reserve(scopes.size());
    for (const auto& s : scopes) {
        std::optional<std::string> text;
        switch (s.kind()) {
            case K::Repo:
                if (auto loc = co_await locator_of(db, s.repo_id())) text = "repo:" + *loc;
                break;
            case K::Pull:
            case K::Thread: {
                bool pull = s.kind() == K::Pull;
                auto loc = co_await locator_of(db, s.repo_id());
                // Scopes hold record ids, but API texts use the number within the repository: a
                // thread with id 812 and number 3 in ann/notes becomes "thread:ann/notes/3".
                auto n = co_await number_of(db, pull ? kPullNumber : kThreadNumber, pull ? s.pull_id().value : s.thread_id().value);
                if (loc && n) text = std::string(pull ? "pull:" : "thread:") + *loc + "/" + std::to_string(*n);
                break;
            }
            case K::Team:
                if (auto team = co_await models::team::find_by_id(db, s.team_id())) text = "team:" + team->slug.value;
                break;
            case K::User:
                if (auto user = co_await models::user::find_by_id(db, s.user_id())) text = "user:" + user->username.value;
                break;
        }
        // The stored text also stands in when a lookup fails, not just when the record is gone.
        out.push_back(text ? std::move(*text) : s.text());
    }
    co_return out;
}

boost::asio::awaitable<std::expected<std::string, models::DbError>> render_event_json(pg::Executor db, const models::EventWithActor& event) {
    auto scopes = co_await api_scope_texts(db, event.scopes);
    std::string out = "{\"id\":" + std::to_string(event.id.value) + ",\"kind\":";
    base::json::append_quoted(out, event.kind);
    out += ",\"actor_user_uuid\":";
    out += event.actor_user_uuid ? base::json::quoted(event.actor_user_uuid->to_string()) : std::string("null");
    out += ",\"actor_user_username\":";
    out += event.actor_user_username ? base::json::quoted(event.actor_user_username->value) : std::string("null");
    out += ",\"scopes\":[";
    for (std::size_t i = 0; i < scopes.size(); ++i) {
        if (i) out += ',';
        base::json::append_quoted(out, scopes[i]);
    }
    out += "],\"summary\":";
    // Sorted keys make equal summaries render to the same text, regardless of the order in which
    // they were filled.
    out += base::json::write_sorted(event.summary);
    out += ",\"created_at\":";
    base::json::append_quoted(out, base::time::format_rfc3339(event.created_at.value));
    out += '}';
    co_return out;
}

boost::asio::awaitable<void> publish(const core::state::AppState& state, const std::vector<models::Event>& events) {
    for (const auto& ev : events) {
        // The two empty fields are the actor's uuid and username, which a plain event lacks. They
        // stay empty, and render as null, if there is no actor or the lookup fails.
        models::EventWithActor full{ev.id, ev.kind, ev.actor_user_id, std::nullopt, std::nullopt, ev.scopes, ev.summary, ev.created_at};
        if (ev.actor_user_id) {
            auto actor = co_await models::user::find_by_id(state.db, *ev.actor_user_id);
            if (actor) {
                full.actor_user_uuid = actor->uuid;
                full.actor_user_username = actor->username;
            }
        }
        auto json = co_await render_event_json(state.db, full);
        if (!json) {
            spdlog::warn("event publication failed event_id={} kind={} error={}", ev.id.value, ev.kind, json.error().message());
            continue;
        }
        core::TailEventEnvelope env;
        env.event_id = ev.id.value;
        env.kind = ev.kind;
        // These are the stored texts, not the API texts inside the JSON. Open streams compare them
        // with the stored texts of their own scopes, so sending API texts here would stop events
        // from matching.
        for (const auto& s : ev.scopes) env.scopes.push_back(s.text());
        env.json_payload = std::move(*json);
        auto sender = state.events;
        sender.send(std::move(env));
    }
}

}  // namespace api::events
