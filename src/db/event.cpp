#include "db/event.hpp"

#include <algorithm>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "db/event_confinement.hpp"
#include "db/fetch.hpp"

namespace models::event {
namespace {

// The confinement an insert judges itself, in the insert, for an event whose scopes name one repository and at
// most one pull (SQL expressions of the two, each null when the scopes name none): the repository when it does
// not let every reader in (the schema's rule of it, see event_confinement.hpp) or is not there, or when the pull
// does not or is not there; otherwise none. The mark of an unjudged event (-1), given as the repository, names no
// repository and comes through as it is given, which leaves the judgement to the table. Each probe asks for one
// row by its key; the rule's functions are expressions the plan takes in, not calls.
#define OWN_CONFINEMENT(repo, pull)                                                                                                \
    "nullif(coalesce((SELECT CASE WHEN event_repo_lets_every_reader_in(repo.is_active, repo.status, repo.visibility) AND (" pull   \
    "::bigint IS NULL OR EXISTS (SELECT FROM repo_pull WHERE repo_pull.id = " pull                                                 \
    "::bigint AND event_pull_lets_every_reader_in(repo_pull.visibility))) THEN 0 ELSE repo.id END FROM repo WHERE repo.id = " repo \
    "::bigint), " repo "::bigint), 0)"

// The same judgement by a function of the store's whose probes go by key whatever the tables held when they were
// planned: a session plans an insert's probe of a table of a page or two as a read of all of it, and keeps that
// plan however far the table grows. An insert naming ids this small may have been planned so (see own_judgement).
#define CONFINEMENT_BY_KEY(repo, pull) "event_confinement_of(" repo "::bigint, " pull "::bigint)"

#define JUDGED_BY_THE_INSERT                                                             \
    "-- $5 - the one repository the scopes name (optional; -1: the table judges them)\n" \
    "-- $6 - the one pull the scopes name (optional)\n"

#define GIVEN_BY_THE_WRITER "-- $5 - the repository that confines the event, as its writer holds it (optional)\n"

#define INSERT_EVENT(judgement, confinement, returning)                       \
    "-- $1 - kind\n"                                                          \
    "-- $2 - actor_user_id (optional)\n"                                      \
    "-- $3 - scopes\n"                                                        \
    "-- $4 - summary\n" judgement                                             \
    "INSERT INTO event (kind, actor_user_id, scopes, summary, confined_by)\n" \
    "VALUES ($1::text, $2::bigint, $3::text[], $4::jsonb, " confinement       \
    ")\n"                                                                     \
    "RETURNING " returning

#define EVENT_RETURNED "event.id, event.kind, event.actor_user_id, event.scopes, event.summary, event.created_at"
constexpr const char* kInsertEvent = INSERT_EVENT(JUDGED_BY_THE_INSERT, OWN_CONFINEMENT("$5", "$6"), EVENT_RETURNED);
constexpr const char* kInsertEventByKey = INSERT_EVENT(JUDGED_BY_THE_INSERT, CONFINEMENT_BY_KEY("$5", "$6"), EVENT_RETURNED);
constexpr const char* kInsertEventGiven = INSERT_EVENT(GIVEN_BY_THE_WRITER, "$5::bigint", EVENT_RETURNED);

// The same insert for a row whose other columns the sender holds already: only what the store adds comes back.
#define EVENT_ADDED "event.id, event.created_at"
constexpr const char* kInsertEventLater = INSERT_EVENT(JUDGED_BY_THE_INSERT, OWN_CONFINEMENT("$5", "$6"), EVENT_ADDED);
constexpr const char* kInsertEventLaterByKey = INSERT_EVENT(JUDGED_BY_THE_INSERT, CONFINEMENT_BY_KEY("$5", "$6"), EVENT_ADDED);
constexpr const char* kInsertEventLaterGiven = INSERT_EVENT(GIVEN_BY_THE_WRITER, "$5::bigint", EVENT_ADDED);

// A batch of events in one statement whatever its size: each column of the rows in one array, so the text and
// its parameters are the same for one event as for a push of tens of thousands. Each row's confinement is judged
// as its own insert would judge it (own_judgement): by the insert, by the function of the store's, or as given.
// Each event is judged as its own insert would judge it, but each repository and pull the batch names is judged
// once (the judgement reads only those rows, the same for every event of one statement): a push's thousands of
// events name one repository. Without a repository or pull the pair is keyed by 0, which no row has.
constexpr const char* kInsertBatch =
    "-- $1 - kinds\n"
    "-- $2 - actor_user_ids (optional, each)\n"
    "-- $3 - scopes, each event's as the text of its array\n"
    "-- $4 - summaries, each as JSON text\n"
    "-- $5 - by event: the one repository its scopes name (-1: the table judges them), or the confinement its writer gives\n"
    "-- $6 - by event: the one pull its scopes name (optional, each)\n"
    "-- $7 - by event: what judges its confinement ('insert', 'key' or 'given')\n"
    "WITH b AS (\n"
    "  SELECT * FROM unnest($1::text[], $2::bigint[], $3::text[], $4::text[], $5::bigint[], $6::bigint[], $7::text[])\n"
    "       WITH ORDINALITY AS b(kind, actor, scopes, summary, repo, pull, judged, ord)),\n"
    "j AS (\n"
    "  SELECT d.judged, d.repo, d.pull,\n"
    "         CASE d.judged WHEN 'key' THEN " CONFINEMENT_BY_KEY("nullif(d.repo, 0)", "nullif(d.pull, 0)") "\n"
    "                       ELSE " OWN_CONFINEMENT("nullif(d.repo, 0)", "nullif(d.pull, 0)") " END AS confined\n"
    "  FROM (SELECT DISTINCT judged, coalesce(repo, 0) AS repo, coalesce(pull, 0) AS pull FROM b WHERE judged <> 'given') d)\n"
    "INSERT INTO event (kind, actor_user_id, scopes, summary, confined_by)\n"
    "SELECT b.kind, b.actor, b.scopes::text[], b.summary::jsonb, CASE b.judged WHEN 'given' THEN b.repo ELSE j.confined END\n"
    "FROM b LEFT JOIN j ON j.judged = b.judged AND j.repo = coalesce(b.repo, 0) AND j.pull = coalesce(b.pull, 0)\n"
    "ORDER BY b.ord\n"
    "RETURNING id, kind, actor_user_id, scopes, summary, created_at";

constexpr const char* kGetEvent = R"sql(-- $1 - id

SELECT event.id, event.kind, event.actor_user_id,
       user_.uuid AS actor_user_uuid, user_.username AS actor_user_username,
       event.scopes, event.summary, event.created_at
FROM event
LEFT JOIN user_ ON user_.id = event.actor_user_id
WHERE event.id = $1::bigint -- id)sql";

// Completed by the caller with the order of the page it reads and "LIMIT $5".
constexpr const char* kListPage = R"sql(-- $1 - scopes (optional)
-- $2 - kinds (optional)
-- $3 - before_id (optional)
-- $4 - after_id (optional)
-- $5 - limit
-- $6 - hidden scopes (optional)

SELECT event.id, event.kind, event.actor_user_id,
       user_.uuid AS actor_user_uuid, user_.username AS actor_user_username,
       event.scopes, event.summary, event.created_at
FROM event
LEFT JOIN user_ ON user_.id = event.actor_user_id
WHERE ($1::text[] IS NULL OR event.scopes && $1::text[])
  AND ($2::text[] IS NULL OR event.kind = any($2::text[]))
  AND ($3::bigint IS NULL OR event.id < $3::bigint)
  AND ($4::bigint IS NULL OR event.id > $4::bigint)
  AND ($6::text[] IS NULL OR NOT (event.scopes && $6::text[]))
)sql";

// The conditions of a history page the caller asked for, on the placeholders it names.
constexpr const char* kHistoryFilters = R"sql(
  AND ({scopes}::text[] IS NULL OR event.scopes && {scopes}::text[])
  AND ({kinds}::text[] IS NULL OR event.kind = any({kinds}::text[]))
  AND ({before}::bigint IS NULL OR event.id < {before}::bigint)
  AND ({after}::bigint IS NULL OR event.id > {after}::bigint))sql";

// Which of the target's events a history takes in, before the event-visibility rule judges them: those that
// name the viewer's user scope, one of the viewer's active teams or a repository, and the "user-created" and
// "user-activity-updated" events. An open event names only active public repositories that are not deleted
// (that is what leaves it unconfined), so whether it names a repository at all is its whole test.
constexpr const char* kOpenCandidate = R"sql(
  AND (event.kind IN ('user-created', 'user-activity-updated')
       OR EXISTS (SELECT 1
                  FROM unnest(event.scopes) AS carried(scope)
                  WHERE carried.scope LIKE 'repo:%'{viewer_scopes})))sql";

// The viewer's own scopes beside the repository test of an open event.
constexpr const char* kOpenViewerScopes = R"sql(
                     OR carried.scope = 'user:' || $2::bigint
                     OR carried.scope IN (SELECT viewer_teams.scope FROM viewer_teams))sql";

// An anonymous reader's history: no confined event shows to a reader who can reach no repository beyond the
// public ones, so only the open events are walked, through idx_event_actor_open. "{dir}" is the page's order.
constexpr const char* kAnonymousHistoryHeads = R"sql(-- $1 - target_user_id
-- $2 - scopes (optional)
-- $3 - kinds (optional)
-- $4 - before_id (optional)
-- $5 - after_id (optional)
-- $6 - limit

SELECT event.id, event.scopes
FROM event
WHERE event.actor_user_id = $1::bigint AND event.confined_by IS NULL{candidate}{filters}
ORDER BY event.actor_user_id {dir}, event.id {dir}
LIMIT $6::bigint)sql";

// A signed-in reader's history: the open events as an anonymous reader's, merged with the confined ones of the
// repositories the reader may reach beyond what is public, which event_history_confined walks (its plans kept by
// the session, as planning them here cost a page more than running them), each part in the page's order and
// cut at the limit, then merged and cut again. Staff may read every repository, yet their reach holds only a
// few of them: the confined events that name a staff reader's own user scope or one of the reader's active
// teams are read besides, whatever repository confines them (an event two parts read is taken once). "{dir}"
// is the page's order.
constexpr const char* kUserHistoryHeads = R"sql(-- $1 - target_user_id
-- $2 - viewer_user_id
-- $3 - scopes (optional)
-- $4 - kinds (optional)
-- $5 - before_id (optional)
-- $6 - after_id (optional)
-- $7 - limit
-- $8 - viewer is staff
-- $9 - ascending

WITH viewer_teams AS MATERIALIZED (
    SELECT 'team:' || team.id AS scope
    FROM team_member JOIN team ON team.id = team_member.team_id
    WHERE team_member.user_id = $2::bigint AND team.is_active
)
SELECT DISTINCT heads.id, heads.scopes
FROM (
    (SELECT event.id, event.scopes
     FROM event
     WHERE event.actor_user_id = $1::bigint AND event.confined_by IS NULL{candidate}{filters}
     ORDER BY event.actor_user_id {dir}, event.id {dir}
     LIMIT $7::bigint)
    UNION ALL
    SELECT confined.event_id, confined.event_scopes
    FROM event_history_confined($1::bigint, $2::bigint, $8::boolean, $3::text[], $4::text[], $5::bigint, $6::bigint, $7::bigint,
                                $9::boolean) AS confined
    UNION ALL
    (SELECT event.id, event.scopes
     FROM event
     WHERE $8::boolean AND event.actor_user_id = $1::bigint AND event.confined_by IS NOT NULL
       AND event.scopes && (ARRAY['user:' || $2::bigint] || ARRAY(SELECT viewer_teams.scope FROM viewer_teams)){filters}
     ORDER BY event.actor_user_id {dir}, event.id {dir}
     LIMIT $7::bigint)
) AS heads
ORDER BY heads.id {dir}
LIMIT $7::bigint)sql";

// Completed by the caller with the order of the page.
constexpr const char* kListByIds = R"sql(-- $1 - ids

SELECT event.id, event.kind, event.actor_user_id,
       user_.uuid AS actor_user_uuid, user_.username AS actor_user_username,
       event.scopes, event.summary, event.created_at
FROM event
LEFT JOIN user_ ON user_.id = event.actor_user_id
WHERE event.id = any($1::bigint[])
)sql";

// The events that concern a user: those of the user's own scope, the user's active teams, the user's active
// personal repositories and the completed, active forks of the repositories the user owns or shares through a
// team, and the activity updates of teammates. The events of a private pull carry no scope of its repository,
// so each private pull of those repositories stands for it with its own scope.
//
// An owner of many repositories has as many scopes, and an overlap of each event's scopes with an array of
// them compares every pair: thousands of scopes made a page take seconds. A small set keeps the overlap (it
// is the cheapest test for a handful); a larger one is put in a hash once, and each event's few scopes are
// looked up in it. The array and its count are read through sub-selects so that no row copies the array.
constexpr const char* kHomeFeedHeads = R"sql(-- $1 - user id
-- $2 - before_id (optional)
-- $3 - limit

WITH my_teams AS (
    SELECT team.id
    FROM team_member JOIN team ON team.id = team_member.team_id
    WHERE team_member.user_id = $1::bigint AND team.is_active
), base_repos AS (
    SELECT repo.id
    FROM repo
    WHERE repo.is_active
      AND ((repo.team_id IS NULL AND repo.created_by_id = $1::bigint) OR repo.team_id IN (SELECT id FROM my_teams))
), feed_repos AS MATERIALIZED (
    SELECT repo.id FROM repo
    WHERE repo.is_active AND repo.team_id IS NULL AND repo.created_by_id = $1::bigint
    UNION
    SELECT fork_repo.id
    FROM repo_fork JOIN repo AS fork_repo ON fork_repo.id = repo_fork.repo_id
    WHERE repo_fork.status = 'completed' AND fork_repo.is_active
      AND repo_fork.upstream_repo_id IN (SELECT id FROM base_repos)
), feed_scopes AS MATERIALIZED (
    SELECT 'user:' || $1::bigint AS scope
    UNION
    SELECT 'team:' || id FROM my_teams
    UNION
    SELECT 'repo:' || id FROM feed_repos
    UNION
    SELECT 'pull:' || repo_pull.target_repo_id || '/' || repo_pull.id
    FROM repo_pull
    WHERE repo_pull.target_repo_id IN (SELECT id FROM feed_repos) AND repo_pull.visibility <> 'public'
), visible AS MATERIALIZED (
    SELECT array_agg(scope) AS scopes, count(*) AS n FROM feed_scopes
), teammates AS (
    SELECT DISTINCT team_member.user_id
    FROM team_member
    WHERE team_member.team_id IN (SELECT id FROM my_teams) AND team_member.user_id <> $1::bigint
)
SELECT event.id, event.scopes
FROM event
WHERE (CASE WHEN (SELECT visible.n FROM visible) <= 64
            THEN event.scopes && (SELECT visible.scopes FROM visible)
            ELSE (SELECT bool_or(carried.scope IN (SELECT feed_scopes.scope FROM feed_scopes))
                  FROM unnest(event.scopes) AS carried(scope))
       END
       OR (event.kind = 'user-activity-updated' AND event.actor_user_id IN (SELECT user_id FROM teammates)))
  AND ($2::bigint IS NULL OR event.id < $2::bigint)
ORDER BY event.id DESC
LIMIT $3::bigint)sql";

constexpr const char* kActiveTeamsOf = R"sql(-- $1 - viewer_user_id
-- $2 - team ids

SELECT team.id
FROM team JOIN team_member ON team_member.team_id = team.id
WHERE team.id = any($2::bigint[]) AND team.is_active AND team_member.user_id = $1::bigint)sql";

constexpr const char* kConfiningScopes = R"sql(-- $1 - scopes (optional)
-- $2 - kinds (optional)
-- $3 - before_id (optional)
-- $4 - after_id (optional)

SELECT DISTINCT carried.scope
FROM event
CROSS JOIN LATERAL unnest(event.scopes) AS carried(scope)
WHERE ($1::text[] IS NULL OR event.scopes && $1::text[])
  AND ($2::text[] IS NULL OR event.kind = any($2::text[]))
  AND ($3::bigint IS NULL OR event.id < $3::bigint)
  AND ($4::bigint IS NULL OR event.id > $4::bigint)
  AND (carried.scope LIKE 'repo:%' OR carried.scope LIKE 'pull:%' OR carried.scope LIKE 'thread:%')
ORDER BY carried.scope)sql";

boost::json::value read_summary(const pg::Row& row, std::optional<pg::Error>& failure) {
    auto text = row.try_get<pg::Json>("summary");
    if (!text) {
        failure = text.error();
        return nullptr;
    }
    boost::system::error_code ec;
    auto v = boost::json::parse(text->text, ec);
    if (ec) {
        failure = pg::make_error(pg::ErrorKind::Decode, "column \"summary\": " + ec.message());
        return nullptr;
    }
    return v;
}

DbResult<std::vector<EventScope>> parse_scopes(const std::vector<std::string>& texts) {
    std::vector<EventScope> out;
    out.reserve(texts.size());
    for (const auto& t : texts) {
        auto s = event_scope::parse_scope(t);
        if (!s) return std::unexpected(DbError::constraint("valid_event_scopes"));
        out.push_back(*s);
    }
    return out;
}

pg::Params list_params(const EventListFilter& f) {
    std::optional<std::vector<std::string>> scopes;
    if (!f.scopes.empty()) scopes = *event_scope::scope_strings(f.scopes);
    std::optional<std::vector<std::string>> kinds;
    if (!f.kinds.empty()) {
        kinds = f.kinds;
        std::sort(kinds->begin(), kinds->end());
        kinds->erase(std::unique(kinds->begin(), kinds->end()), kinds->end());
    }
    std::int64_t limit = std::clamp<std::int64_t>(f.limit, 1, 100);
    return pg::make_params(scopes, kinds, f.before_id, f.after_id, limit);
}

std::optional<std::vector<std::string>> sorted_or_null(std::vector<std::string> texts) {
    if (texts.empty()) return std::nullopt;
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

// The repository and the pull an insert judges the confinement by (see OWN_CONFINEMENT). Scopes that name more
// than one of either, or ids past those the table's own judgement reads as they are, are left to the table.
// Ids under kFewRows come from tables that may have been a page or two when the session planned the insert:
// those are judged by the function whose probes go by key. A confinement the writer holds (see NewEvent) is
// given as it is, in `repo`, when the scopes name that one repository and at most one pull.
struct OwnJudgement {
    enum class By { Insert, Key, Given };
    std::optional<std::int64_t> repo;
    std::optional<std::int64_t> pull;
    By by = By::Insert;
};

OwnJudgement own_judgement(const NewEvent& event) {
    constexpr std::int64_t kNotJudged = -1;  // the column's default: the table judges the event
    constexpr std::int64_t kLongestId = 999'999'999'999'999'999;
    constexpr std::int64_t kFewRows = 4096;
    auto judged = [](std::int64_t id) { return id >= 1 && id <= kLongestId; };
    OwnJudgement out;
    for (const auto& s : event.scopes) {
        if (s.kind() == EventScope::Kind::Team || s.kind() == EventScope::Kind::User) continue;
        const auto repo = s.repo_id().value;
        if (!judged(repo) || (out.repo && *out.repo != repo)) return {kNotJudged, std::nullopt};
        out.repo = repo;
        if (s.kind() != EventScope::Kind::Pull) continue;
        const auto pull = s.pull_id().value;
        if (!judged(pull) || (out.pull && *out.pull != pull)) return {kNotJudged, std::nullopt};
        out.pull = pull;
    }
    if (event.held_repo_confines && out.repo) {
        if (!*event.held_repo_confines) out.repo.reset();
        out.pull.reset();
        out.by = OwnJudgement::By::Given;
    } else if (out.repo && (*out.repo < kFewRows || (out.pull && *out.pull < kFewRows))) {
        out.by = OwnJudgement::By::Key;
    }
    return out;
}

// The repository an insert judges its event by, which it holds (event_confinement::kHoldRepos) in the round before
// the insert: none for an event its writer judged, one naming no repository, or one the table judges (the table's
// judgement holds the repositories itself).
std::optional<std::int64_t> judged_repo(const OwnJudgement& own) {
    if (own.by == OwnJudgement::By::Given || !own.repo || *own.repo < 1) return std::nullopt;
    return own.repo;
}

// Sends the hold of `repos` ahead of the transaction's next statement, whose round then answers the hold's
// failure as its own; nothing for none. A Usage error outside a transaction, where nothing is sent.
std::expected<void, pg::Error> hold_later(pg::Executor tx, std::vector<std::int64_t> repos) {
    if (repos.empty()) return {};
    auto held = tx.later(event_confinement::kHoldRepos, event_confinement::repos_to_hold(std::move(repos)));
    if (!held) return std::unexpected(std::move(held.error()));
    return {};
}

}  // namespace

DbResult<Event> event_from_row(EventRow row) {
    auto scopes = parse_scopes(row.scopes);
    if (!scopes) return std::unexpected(scopes.error());
    return Event{row.id, std::move(row.kind), row.actor_user_id, std::move(*scopes), std::move(row.summary), row.created_at};
}

DbResult<EventWithActor> event_with_actor_from_row(EventWithActorRow row) {
    auto scopes = parse_scopes(row.scopes);
    if (!scopes) return std::unexpected(scopes.error());
    return EventWithActor{row.id,
                          std::move(row.kind),
                          row.actor_user_id,
                          std::move(row.actor_user_uuid),
                          std::move(row.actor_user_username),
                          std::move(*scopes),
                          std::move(row.summary),
                          row.created_at};
}

std::expected<EventRow, pg::Error> decode_event_row(const pg::Row& row) {
    std::optional<pg::Error> failure;
    auto summary = read_summary(row, failure);
    auto r = pg::decode_row(row, [&](const pg::Row& x) {
        return EventRow{x.get<EventId>("id"),
                        x.get<std::string>("kind"),
                        x.get<std::optional<UserId>>("actor_user_id"),
                        x.get<std::vector<std::string>>("scopes"),
                        std::move(summary),
                        x.get<CreatedAt>("created_at")};
    });
    if (r && failure) return std::unexpected(*failure);
    return r;
}

std::expected<EventWithActorRow, pg::Error> decode_event_with_actor_row(const pg::Row& row) {
    std::optional<pg::Error> failure;
    auto summary = read_summary(row, failure);
    auto r = pg::decode_row(row, [&](const pg::Row& x) {
        return EventWithActorRow{x.get<EventId>("id"),
                                 x.get<std::string>("kind"),
                                 x.get<std::optional<UserId>>("actor_user_id"),
                                 x.get<std::optional<UserUuid>>("actor_user_uuid"),
                                 x.get<std::optional<Username>>("actor_user_username"),
                                 x.get<std::vector<std::string>>("scopes"),
                                 std::move(summary),
                                 x.get<CreatedAt>("created_at")};
    });
    if (r && failure) return std::unexpected(*failure);
    return r;
}

namespace {

Task<std::vector<EventWithActor>> all_with_actor(pg::Executor db, std::string sql, pg::Params params) {
    auto rows = co_await fetch::all_built(db, std::move(sql), std::move(params), decode_event_with_actor_row);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    std::vector<EventWithActor> out;
    out.reserve(rows->size());
    for (auto& r : *rows) {
        auto e = event_with_actor_from_row(std::move(r));
        if (!e) co_return std::unexpected(e.error());
        out.push_back(std::move(*e));
    }
    co_return out;
}

}  // namespace

Task<Event> insert_event(pg::Executor db, const NewEvent& event) {
    auto scopes = event_scope::scope_strings(event.scopes);
    if (!scopes) co_return std::unexpected(scopes.error());
    pg::Json summary{base::json::write(event.summary)};
    const auto own = own_judgement(event);
    if (const auto repo = judged_repo(own)) {
        if (auto held = hold_later(db, {*repo}); !held) {
            if (held.error().kind != pg::ErrorKind::Usage) co_return db_fail(std::move(held.error()));
            // Outside a transaction the hold needs one of its own, which the insert then shares.
            auto tx = co_await db.begin();
            if (!tx) co_return db_fail(std::move(tx.error()));
            auto stored = co_await insert_event(pg::Executor(*tx), event);
            if (!stored) co_return stored;
            if (auto done = co_await tx->commit(); !done) co_return db_fail(std::move(done.error()));
            co_return stored;
        }
    }
    if (own.by == OwnJudgement::By::Given) {
        auto given =
            co_await fetch::one(db, kInsertEventGiven, decode_event_row, event.kind, event.actor_user_id, *scopes, summary, own.repo);
        if (!given) co_return std::unexpected(std::move(given.error()));
        co_return event_from_row(std::move(*given));
    }
    auto decoded = co_await fetch::one(db, own.by == OwnJudgement::By::Key ? kInsertEventByKey : kInsertEvent, decode_event_row, event.kind,
                                       event.actor_user_id, *scopes, summary, own.repo, own.pull);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    co_return event_from_row(std::move(*decoded));
}

DbResult<PendingEvent> insert_event_later(pg::Executor tx, const NewEvent& event) {
    auto scopes = event_scope::scope_strings(event.scopes);
    if (!scopes) return std::unexpected(scopes.error());
    // The row as it will be stored: its scopes in their stored order, its summary as sent.
    auto stored_scopes = parse_scopes(*scopes);
    if (!stored_scopes) return std::unexpected(stored_scopes.error());
    pg::Json summary{base::json::write(event.summary)};
    const auto own = own_judgement(event);
    if (const auto repo = judged_repo(own)) {
        if (auto held = hold_later(tx, {*repo}); !held) return db_fail(std::move(held.error()));
    }
    auto later = own.by == OwnJudgement::By::Given
                     ? tx.later_behind_savepoint(kInsertEventLaterGiven, event.kind, event.actor_user_id, *scopes, summary, own.repo)
                     : tx.later_behind_savepoint(own.by == OwnJudgement::By::Key ? kInsertEventLaterByKey : kInsertEventLater, event.kind,
                                                 event.actor_user_id, *scopes, summary, own.repo, own.pull);
    if (!later) return db_fail(std::move(later.error()));
    return PendingEvent(std::move(*later), Event{{}, event.kind, event.actor_user_id, std::move(*stored_scopes), event.summary, {}});
}

DbResult<Event> PendingEvent::take() {
    auto result = later_.take();
    if (!result) return db_fail(std::move(result.error()));
    if (result->empty()) return db_fail(pg::make_error(pg::ErrorKind::NoRows, "no rows returned by a query that expected one"));
    auto added = pg::decode_row((*result)[0], [](const pg::Row& r) {
        return std::pair{r.get<EventId>("id"), r.get<CreatedAt>("created_at")};
    });
    if (!added) return db_fail(std::move(added.error()));
    Event event = std::move(sent_);
    event.id = added->first;
    event.created_at = added->second;
    return event;
}

Task<std::vector<Event>> insert_events(pg::Executor db, const std::vector<NewEvent>& events) {
    std::vector<Event> out;
    if (events.empty()) co_return out;
    // Every batch is checked before anything is sent, so a bad event late in the list stores nothing.
    std::vector<std::vector<std::string>> scopes;
    scopes.reserve(events.size());
    for (const auto& e : events) {
        auto s = event_scope::scope_strings(e.scopes);
        if (!s) co_return std::unexpected(s.error());
        scopes.push_back(std::move(*s));
    }
    const auto n = events.size();
    std::vector<OwnJudgement> own;
    own.reserve(n);
    for (const auto& e : events) own.push_back(own_judgement(e));
    std::vector<std::int64_t> held;
    for (const auto& j : own)
        if (const auto repo = judged_repo(j)) held.push_back(*repo);
    if (!held.empty()) {
        if (auto hold = hold_later(db, std::move(held)); !hold) {
            if (hold.error().kind != pg::ErrorKind::Usage) co_return db_fail(std::move(hold.error()));
            // Outside a transaction the hold needs one of its own, which the insert then shares.
            auto tx = co_await db.begin();
            if (!tx) co_return db_fail(std::move(tx.error()));
            auto stored = co_await insert_events(pg::Executor(*tx), events);
            if (!stored) co_return stored;
            if (auto done = co_await tx->commit(); !done) co_return db_fail(std::move(done.error()));
            co_return stored;
        }
    }
    std::vector<std::string> kinds, scope_texts, summaries, judged;
    std::vector<std::optional<UserId>> actors;
    std::vector<std::optional<std::int64_t>> repos, pulls;
    for (auto* column : {&kinds, &scope_texts, &summaries, &judged}) column->reserve(n);
    actors.reserve(n);
    repos.reserve(n);
    pulls.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        kinds.push_back(events[k].kind);
        actors.push_back(events[k].actor_user_id);
        scope_texts.push_back(*pg::Value<std::vector<std::string>>::encode(scopes[k]));
        summaries.push_back(base::json::write(events[k].summary));
        repos.push_back(own[k].repo);
        pulls.push_back(own[k].pull);
        judged.push_back(own[k].by == OwnJudgement::By::Given ? "given" : own[k].by == OwnJudgement::By::Key ? "key" : "insert");
    }
    auto params = pg::make_params(kinds, actors, scope_texts, summaries, repos, pulls, judged);
    auto rows = co_await fetch::all_built(db, kInsertBatch, std::move(params), decode_event_row);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    out.reserve(rows->size());
    for (auto& r : *rows) {
        auto e = event_from_row(std::move(r));
        if (!e) co_return std::unexpected(e.error());
        out.push_back(std::move(*e));
    }
    co_return out;
}

Task<EventWithActor> get_event(pg::Executor db, EventId id) {
    auto decoded = co_await fetch::one(db, kGetEvent, decode_event_with_actor_row, id);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    co_return event_with_actor_from_row(std::move(*decoded));
}

Task<std::vector<EventWithActor>> list_events_with_actor(pg::Executor db, const EventListFilter& filter) {
    std::string sql = kListPage;
    sql += filter.descending ? "ORDER BY event.id DESC\nLIMIT $5::bigint" : "ORDER BY event.id ASC\nLIMIT $5::bigint";
    auto params = list_params(filter);
    params.add(std::optional<std::vector<std::string>>{});
    co_return co_await all_with_actor(db, std::move(sql), std::move(params));
}

Task<std::vector<Event>> list_events(pg::Executor db, const EventListFilter& filter) {
    auto rows = co_await list_events_with_actor(db, filter);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    std::vector<Event> out;
    out.reserve(rows->size());
    for (auto& r : *rows)
        out.push_back(Event{r.id, std::move(r.kind), r.actor_user_id, std::move(r.scopes), std::move(r.summary), r.created_at});
    co_return out;
}

Task<std::vector<EventWithActor>> list_page(pg::Executor db, const EventPageQuery& query) {
    std::string sql = kListPage;
    sql += query.after_id ? "ORDER BY event.id ASC\nLIMIT $5::bigint" : "ORDER BY event.id DESC\nLIMIT $5::bigint";
    auto params = pg::make_params(sorted_or_null(query.scopes), sorted_or_null(query.kinds), query.before_id, query.after_id, query.limit,
                                  sorted_or_null(query.hidden));
    co_return co_await all_with_actor(db, std::move(sql), std::move(params));
}

Task<std::vector<std::string>> confining_scopes(pg::Executor db, const EventPageQuery& query) {
    auto params = pg::make_params(sorted_or_null(query.scopes), sorted_or_null(query.kinds), query.before_id, query.after_id);
    auto result = co_await db.run(std::string(kConfiningScopes), std::move(params));
    if (!result) co_return db_fail(result.error());
    std::vector<std::string> out;
    out.reserve(result->size());
    for (const auto& r : *result) {
        auto text = r.try_get<std::string>("scope");
        if (!text) co_return db_fail(text.error());
        out.push_back(std::move(*text));
    }
    co_return out;
}

namespace {

struct HistoryFilters {
    std::optional<std::vector<std::string>> scopes;
    std::optional<std::vector<std::string>> kinds;
};

DbResult<HistoryFilters> history_filters(const UserHistoryQuery& q) {
    HistoryFilters f;
    if (!q.scopes.empty()) {
        auto texts = event_scope::scope_strings(q.scopes);
        if (!texts) return std::unexpected(texts.error());
        f.scopes = std::move(*texts);
    }
    if (!q.kinds.empty()) f.kinds = q.kinds;
    return f;
}

}  // namespace

namespace {

std::expected<EventHead, pg::Error> decode_head(const pg::Row& row) {
    return pg::decode_row(row, [](const pg::Row& r) { return EventHead{r.get<EventId>("id"), r.get<std::vector<std::string>>("scopes")}; });
}

}  // namespace

namespace {

// The statement texts of a history, built once each: by reader (anonymous or signed in) and direction.
struct HistoryTexts {
    std::string anonymous, signed_in;
};

HistoryTexts history_texts(const char* dir) {
    // The page's conditions on the placeholders from `first` on.
    const auto filters = [](int first) {
        auto at = [first](int k) { return fmt::format("${}", first + k); };
        return fmt::format(fmt::runtime(kHistoryFilters), fmt::arg("scopes", at(0)), fmt::arg("kinds", at(1)), fmt::arg("before", at(2)),
                           fmt::arg("after", at(3)));
    };
    const auto candidate = [](const char* viewer_scopes) {
        return fmt::format(fmt::runtime(kOpenCandidate), fmt::arg("viewer_scopes", viewer_scopes));
    };
    return HistoryTexts{fmt::format(fmt::runtime(kAnonymousHistoryHeads), fmt::arg("candidate", candidate("")),
                                    fmt::arg("filters", filters(2)), fmt::arg("dir", dir)),
                        fmt::format(fmt::runtime(kUserHistoryHeads), fmt::arg("candidate", candidate(kOpenViewerScopes)),
                                    fmt::arg("filters", filters(3)), fmt::arg("dir", dir))};
}

}  // namespace

Task<std::vector<EventHead>> user_history_heads(pg::Executor db, const UserHistoryQuery& q) {
    static const HistoryTexts descending = history_texts("DESC");
    static const HistoryTexts ascending = history_texts("ASC");
    const auto& texts = q.ascending ? ascending : descending;
    auto f = history_filters(q);
    if (!f) co_return std::unexpected(std::move(f.error()));
    if (!q.viewer) {
        auto params = pg::make_params(q.target, f->scopes, f->kinds, q.before_id, q.after_id, q.limit);
        co_return co_await fetch::all_built(db, texts.anonymous, std::move(params), decode_head);
    }
    auto params = pg::make_params(q.target, *q.viewer, f->scopes, f->kinds, q.before_id, q.after_id, q.limit, q.viewer_staff, q.ascending);
    co_return co_await fetch::all_built(db, texts.signed_in, std::move(params), decode_head);
}

Task<std::vector<EventHead>> home_feed_heads(pg::Executor db, UserId user, std::optional<EventId> before_id, std::int64_t limit) {
    auto params = pg::make_params(user, before_id, limit);
    co_return co_await fetch::all_built(db, kHomeFeedHeads, std::move(params), decode_head);
}

Task<std::vector<TeamId>> active_teams_of(pg::Executor db, UserId viewer, const std::vector<TeamId>& teams) {
    if (teams.empty()) co_return std::vector<TeamId>{};
    co_return co_await fetch::all_built(db, kActiveTeamsOf, pg::make_params(viewer, teams), [](const pg::Row& row) {
        return pg::decode_row(row, [](const pg::Row& r) { return r.get<TeamId>("id"); });
    });
}

Task<std::vector<EventWithActor>> list_by_ids(pg::Executor db, const std::vector<EventId>& ids, bool ascending) {
    if (ids.empty()) co_return std::vector<EventWithActor>{};
    std::string sql = kListByIds;
    sql += ascending ? "ORDER BY event.id ASC" : "ORDER BY event.id DESC";
    co_return co_await all_with_actor(db, std::move(sql), pg::make_params(ids));
}

}  // namespace models::event
