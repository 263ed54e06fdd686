// The repository an event is confined by, as it is judged when the event is stored (by the server's insert or
// by the table): every kind of scope against repositories and pulls in every state a reader may be kept from,
// and the lists the table refuses, whose refusal must be the table's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "db/event.hpp"
#include "db/event_confinement.hpp"
#include "db/repo.hpp"
#include "pg/pool.hpp"
#include "vtest/world.hpp"

namespace {

using boost::asio::awaitable;

class EventConfinementTest : public vtest::WorldTest {
protected:
    template <class... A>
    std::int64_t scalar(const std::string& sql, const A&... args) {
        return wait([&]() -> awaitable<std::int64_t> {
            auto row = co_await pg::Executor(world().pool()).query_one(sql, args...);
            EXPECT_TRUE(row) << sql << ": " << row.error().message;
            co_return row ? row->template get<std::int64_t>("id") : -1;
        }());
    }

    std::int64_t repo(const std::string& slug, const std::string& visibility, const std::string& status, bool active) {
        return scalar(
            "-- $1 - owner\n-- $2 - slug\n-- $3 - visibility\n-- $4 - status\n-- $5 - active\n"
            "INSERT INTO repo (created_by_id, name, slug, visibility, status, is_active) "
            "VALUES ($1::bigint, $2, $2, $3, $4, $5::boolean) RETURNING id",
            owner_, slug, visibility, status, active);
    }

    std::int64_t pull(std::int64_t target, std::int64_t number, const std::string& visibility) {
        return scalar(
            "-- $1 - repository\n-- $2 - number\n-- $3 - visibility\n-- $4 - owner\n"
            "INSERT INTO repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, title, created_by_id, visibility) "
            "VALUES ($1::bigint, 'main', $1::bigint, 'topic-' || $2, $2::integer, 't', $4::bigint, $3) RETURNING id",
            target, number, visibility, owner_);
    }

    // The stored confined_by of an event with `scopes` (an array literal), "none" when it is null; or the
    // error of the refused insert as "refused SQLSTATE constraint".
    std::string store(const std::string& scopes) {
        return wait([&]() -> awaitable<std::string> {
            auto row = co_await pg::Executor(world().pool())
                           .query_one(
                               "-- $1 - scopes, an array literal\n"
                               "INSERT INTO event (kind, actor_user_id, scopes, summary) VALUES ('x', NULL, $1::text[], '{}') "
                               "RETURNING coalesce(confined_by::text, 'none') AS c",
                               scopes);
            if (!row) co_return "refused " + row.error().sqlstate + " " + row.error().constraint;
            co_return row->get<std::string>("c");
        }());
    }

    // Every repository a change noted, judged by its pass to the end, in one statement (so, inside a
    // transaction, in that transaction).
    static constexpr const char* kJudgeNoted =
        "-- no parameters\n"
        "SELECT count(event_confinement_judge_noted(repo_id, 4611686018427387904))::text AS t FROM event_confinement_noted";

    std::int64_t owner_ = 0;
};

TEST_F(EventConfinementTest, StoredEventCarriesTheLeastRepositoryKeepingAnyReaderOut) {
    owner_ = user("alice").id.value;
    const auto open = repo("open", "public", "active", true);
    const auto archived = repo("archived", "public", "archived", true);
    const auto hidden = repo("hidden", "private", "active", true);
    const auto deleted = repo("deleted", "public", "deleted", true);
    const auto inactive = repo("inactive", "public", "active", false);
    const auto missing = scalar("-- no parameters\nSELECT max(id) + 1000 AS id FROM repo");
    const auto open_pull = pull(open, 1, "public");
    const auto hidden_pull = pull(open, 2, "private");
    const auto pull_of_hidden = pull(hidden, 1, "public");
    const auto no_pull = scalar("-- no parameters\nSELECT max(id) + 1000 AS id FROM repo_pull");
    const std::string too_long = "12345678901234567890123";  // no key is this long
    const std::string longest_key = "9223372036854775807";

    auto s = [](std::int64_t v) { return std::to_string(v); };
    struct Case {
        std::string scopes;
        std::string want;
    };
    const Case cases[] = {
        // Scopes that name no repository never confine.
        {"{team:1}", "none"},
        {"{user:" + s(owner_) + "}", "none"},
        {"{team:1,user:" + s(owner_) + "}", "none"},
        // One repository, in each state.
        {"{repo:" + s(open) + "}", "none"},
        {"{repo:" + s(archived) + "}", "none"},
        {"{repo:" + s(hidden) + "}", s(hidden)},
        {"{repo:" + s(deleted) + "}", s(deleted)},
        {"{repo:" + s(inactive) + "}", s(inactive)},
        {"{repo:" + s(missing) + "}", s(missing)},
        {"{repo:" + too_long + "}", "0"},
        {"{repo:" + longest_key + "}", "0"},
        // A thread is judged by its repository alone.
        {"{thread:" + s(open) + "/77}", "none"},
        {"{thread:" + s(hidden) + "/77}", s(hidden)},
        {"{thread:" + s(deleted) + "/1}", s(deleted)},
        // A pull by its repository and by itself.
        {"{pull:" + s(open) + "/" + s(open_pull) + "}", "none"},
        {"{pull:" + s(open) + "/" + s(hidden_pull) + "}", s(open)},
        {"{pull:" + s(open) + "/" + s(no_pull) + "}", s(open)},
        {"{pull:" + s(open) + "/" + too_long + "}", s(open)},
        {"{pull:" + s(hidden) + "/" + s(pull_of_hidden) + "}", s(hidden)},
        {"{pull:" + s(inactive) + "/" + s(open_pull) + "}", s(inactive)},
        {"{pull:" + too_long + "/" + s(open_pull) + "}", "0"},
        // Several scopes: the least confining repository, whatever the order.
        {"{repo:" + s(open) + ",user:" + s(owner_) + "}", "none"},
        {"{repo:" + s(inactive) + ",repo:" + s(hidden) + ",team:1}", s(hidden)},
        {"{repo:" + s(hidden) + ",repo:" + s(inactive) + "}", s(hidden)},
        {"{repo:" + s(hidden) + ",repo:" + s(hidden) + "}", s(hidden)},
        {"{repo:" + s(open) + ",thread:" + s(inactive) + "/3,pull:" + s(open) + "/" + s(hidden_pull) + "}", s(open)},
        {"{repo:" + s(missing) + ",pull:" + s(deleted) + "/" + s(open_pull) + "}", s(deleted)},
        {"{repo:" + s(hidden) + ",repo:" + too_long + "}", "0"},
        {"{thread:" + s(open) + "/1,repo:" + s(open) + ",pull:" + s(open) + "/" + s(open_pull) + "}", "none"},
        // A repository seen open is not read again, but each pull of it still is.
        {"{pull:" + s(open) + "/" + s(open_pull) + ",pull:" + s(open) + "/" + s(hidden_pull) + "}", s(open)},
        {"{repo:" + s(open) + ",pull:" + s(open) + "/" + s(no_pull) + "}", s(open)},
        {"{pull:" + s(missing) + "/" + s(open_pull) + "}", s(missing)},
        {"{repo:" + s(open) + ",repo:" + s(hidden) + ",thread:" + s(open) + "/1}", s(hidden)},
        {"{repo:" + s(inactive) + ",pull:" + s(open) + "/" + s(open_pull) + ",thread:" + s(open) + "/2}", s(inactive)},
        // Team and user ids of any length are addresses that never confine.
        {"{team:" + too_long + ",user:" + longest_key + "}", "none"},
        // A list of lists is read element by element, and so is a list whose bounds start elsewhere.
        {"{{repo:" + s(open) + "},{team:1}}", "none"},
        {"{{team:1},{repo:" + s(hidden) + "}}", s(hidden)},
        {"[3:4]={team:1,repo:" + s(hidden) + "}", s(hidden)},
        // Lists the table refuses: the refusal is the table's, whatever else the list names.
        {"{pull:" + s(open) + "}", "refused 23514 valid_event_scopes"},
        {"{repo:" + s(hidden) + ",pull:" + s(open) + "}", "refused 23514 valid_event_scopes"},
        {"{pull:" + s(open) + "/" + s(open_pull) + "/1}", "refused 23514 valid_event_scopes"},
        {"{repo:" + s(hidden) + "/1}", "refused 23514 valid_event_scopes"},
        {"{repo:0}", "refused 23514 valid_event_scopes"},
        {"{repo:0" + s(hidden) + "}", "refused 23514 valid_event_scopes"},
        {"{thread:" + s(open) + "}", "refused 23514 valid_event_scopes"},
        {"{repo:x}", "refused 23514 valid_event_scopes"},
        {"{repo:}", "refused 23514 valid_event_scopes"},
        {"{\"repo: 1\"}", "refused 23514 valid_event_scopes"},
        {"{NULL}", "refused 23514 valid_event_scopes"},
        {"{repo:" + s(hidden) + ",NULL}", "refused 23514 valid_event_scopes"},
        {"{team:1,team:1/2}", "refused 23514 valid_event_scopes"},
        {"{\"\"}", "refused 23514 valid_event_scopes"},
        {"{NULL,team:1}", "refused 23514 valid_event_scopes"},
        {"{{team:1},{NULL}}", "refused 23514 valid_event_scopes"},
        {"{team:01}", "refused 23514 valid_event_scopes"},
        {"{user:0" + s(owner_) + "}", "refused 23514 valid_event_scopes"},
        {"{thread:" + s(open) + "/07}", "refused 23514 valid_event_scopes"},
        {"{user:1/2}", "refused 23514 valid_event_scopes"},
        {"{org:1}", "refused 23514 valid_event_scopes"},
        {"{Team:1}", "refused 23514 valid_event_scopes"},
        {"{repos:" + s(open) + "}", "refused 23514 valid_event_scopes"},
        {"{:1}", "refused 23514 valid_event_scopes"},
        {"{\" team:1\"}", "refused 23514 valid_event_scopes"},
        {"{\"team:1 \"}", "refused 23514 valid_event_scopes"},
        {"{\"team:1\ttab\"}", "refused 23514 valid_event_scopes"},
        {"{\"team:1,team:2\"}", "refused 23514 valid_event_scopes"},
        {"{team:1,team:2,user:" + s(owner_) + ",repo:x}", "refused 23514 valid_event_scopes"},
        {"{}", "refused 23514 event_scopes_not_empty"},
        {"NULL", "refused 23502 "},
    };
    for (const auto& c : cases) {
        if (c.scopes == "NULL") {
            auto got = wait([&]() -> awaitable<std::string> {
                auto row = co_await pg::Executor(world().pool())
                               .query_one(
                                   "-- no parameters\nINSERT INTO event (kind, scopes, summary) VALUES ('x', NULL, '{}') "
                                   "RETURNING 1 AS id");
                co_return row ? "stored" : "refused " + row.error().sqlstate + " " + row.error().constraint;
            }());
            EXPECT_EQ(got, c.want) << "no list";
            continue;
        }
        EXPECT_EQ(store(c.scopes), c.want) << c.scopes;
    }
}

// A writer that gives the confinement has judged it, and it is kept; one that leaves it out, or gives the
// column's mark of an unjudged event, is judged by the table, whether or not the list names a repository.
TEST_F(EventConfinementTest, AConfinementTheWriterGivesIsKeptAndOneLeftOutIsJudged) {
    owner_ = user("alice").id.value;
    const auto open = repo("open", "public", "active", true);
    const auto hidden = repo("hidden", "private", "active", true);
    auto s = [](std::int64_t v) { return std::to_string(v); };
    struct Case {
        std::string scopes;
        std::optional<std::int64_t> given;  // none: the column left out
        std::string want;
    };
    const Case cases[] = {
        {"{repo:" + s(hidden) + "}", std::nullopt, s(hidden)},
        {"{repo:" + s(open) + "}", std::nullopt, "none"},
        {"{repo:" + s(hidden) + "}", -1, s(hidden)},
        {"{thread:" + s(hidden) + "/1,team:1}", -1, s(hidden)},
        {"{team:1}", -1, "none"},
        {"{repo:" + s(open) + "}", -1, "none"},
        {"{repo:" + s(open) + "}", hidden, s(hidden)},
        {"{team:1}", open, s(open)},
        {"{user:" + s(owner_) + "}", 0, "0"},
    };
    for (const auto& c : cases) {
        const auto got = c.given ? wait([&]() -> awaitable<std::string> {
            auto row = co_await pg::Executor(world().pool())
                           .query_one(
                               "-- $1 - scopes, an array literal\n-- $2 - the confinement the writer gives\n"
                               "INSERT INTO event (kind, scopes, summary, confined_by) VALUES ('x', $1::text[], '{}', $2::bigint) "
                               "RETURNING coalesce(confined_by::text, 'none') AS c",
                               c.scopes, *c.given);
            co_return row ? row->get<std::string>("c") : row.error().message;
        }())
                                 : store(c.scopes);
        EXPECT_EQ(got, c.want) << c.scopes << " given " << (c.given ? s(*c.given) : "nothing");
    }
    // A confinement given as none is kept as well: the table's judgement is not asked for.
    EXPECT_EQ(scalar("-- $1 - scopes, an array literal\n"
                     "INSERT INTO event (kind, scopes, summary, confined_by) VALUES ('x', $1::text[], '{}', NULL) "
                     "RETURNING coalesce(confined_by, -2) AS id",
                     "{repo:" + s(hidden) + "}"),
              -2);
}

// The server's inserts judge the confinement of an event whose scopes name one repository and at most one pull
// themselves (by the store's function while the ids are small enough for a table of a page or two, in the insert
// past them), take it as given from a writer that holds that one repository's row, and leave every other list
// to the table. Through each way an event is stored (alone, sent later in a transaction, in a batch), the stored
// confinement is the table's judgement of the same list, and each judgement runs for its own lists alone.
TEST_F(EventConfinementTest, TheServersInsertsJudgeAsTheTableDoes) {
    using models::EventScope;
    owner_ = user("alice").id.value;
    const models::RepoId open{repo("open", "public", "active", true)};
    const models::RepoId archived{repo("archived", "public", "archived", true)};
    const models::RepoId hidden{repo("hidden", "private", "active", true)};
    const models::RepoId deleted{repo("deleted", "public", "deleted", true)};
    const models::RepoId inactive{repo("inactive", "public", "active", false)};
    const models::RepoId missing{scalar("-- no parameters\nSELECT max(id) + 1000 AS id FROM repo")};
    const models::RepoId far{1'000'000'000'000'000'000};  // past the ids the table's judgement reads as they are
    const models::RepoPullId open_pull{pull(open.value, 1, "public")};
    const models::RepoPullId hidden_pull{pull(open.value, 2, "private")};
    const models::RepoPullId pull_of_hidden{pull(hidden.value, 1, "public")};
    const models::RepoPullId no_pull{scalar("-- no parameters\nSELECT max(id) + 1000 AS id FROM repo_pull")};
    // Rows whose ids are past those of a table of a page or two, as a grown site's are.
    const auto grown = [&](std::int64_t id, const std::string& visibility, const std::string& status, bool active) {
        return models::RepoId{
            scalar("-- $1 - id\n-- $2 - owner\n-- $3 - visibility\n-- $4 - status\n-- $5 - active\n"
                   "INSERT INTO repo (id, created_by_id, name, slug, visibility, status, is_active) OVERRIDING SYSTEM VALUE "
                   "VALUES ($1::bigint, $2::bigint, 'grown', 'grown-' || $1, $3, $4, $5::boolean) RETURNING id",
                   id, owner_, visibility, status, active)};
    };
    const auto grown_pull = [&](std::int64_t id, models::RepoId target, const std::string& visibility) {
        return models::RepoPullId{scalar(
            "-- $1 - id\n-- $2 - repository\n-- $3 - visibility\n-- $4 - owner\n"
            "INSERT INTO repo_pull (id, target_repo_id, target_ref, source_repo_id, source_ref, number, title, created_by_id, visibility) "
            "OVERRIDING SYSTEM VALUE VALUES ($1::bigint, $2::bigint, 'main', $2::bigint, 'topic-' || $1, $1::integer, 't', $4::bigint, $3) "
            "RETURNING id",
            id, target.value, visibility, owner_)};
    };
    const auto big_open = grown(50'000, "public", "active", true);
    const auto big_hidden = grown(50'001, "private", "active", true);
    const auto big_inactive = grown(50'002, "public", "active", false);
    const models::RepoId big_missing{60'000};
    const auto big_open_pull = grown_pull(50'000, big_open, "public");
    const auto big_hidden_pull = grown_pull(50'001, big_open, "private");
    const models::RepoPullId big_no_pull{60'000};
    const auto thread = [](models::RepoId r, std::int64_t t) { return EventScope::thread(r, models::RepoThreadId{t}); };
    const auto team = EventScope::team(models::TeamId{1});
    const auto me = EventScope::user(models::UserId{owner_});
    enum class By { Insert, Key, Table, Given };
    struct Case {
        const char* what;
        std::vector<EventScope> scopes;
        By by;
        std::optional<bool> held = std::nullopt;  // what a writer holding the repository's row gives
    };
    const Case cases[] = {
        {"a team", {team}, By::Insert},
        {"a user and a team", {me, team}, By::Insert},
        {"an open repository", {EventScope::repo(open), me}, By::Key},
        {"an archived repository", {EventScope::repo(archived)}, By::Key},
        {"a private repository", {EventScope::repo(hidden), me}, By::Key},
        {"a deleted repository", {EventScope::repo(deleted)}, By::Key},
        {"an inactive repository", {EventScope::repo(inactive)}, By::Key},
        {"a repository not there", {EventScope::repo(missing)}, By::Key},
        {"a thread of an open repository", {EventScope::repo(open), thread(open, 77), me}, By::Key},
        {"a thread of a private repository", {thread(hidden, 1), team}, By::Key},
        {"an open pull", {EventScope::repo(open), EventScope::pull(open, open_pull), me}, By::Key},
        {"a private pull", {EventScope::pull(open, hidden_pull)}, By::Key},
        {"a pull not there", {EventScope::repo(open), EventScope::pull(open, no_pull)}, By::Key},
        {"an open pull of a private repository", {EventScope::pull(hidden, pull_of_hidden), thread(hidden, 2)}, By::Key},
        {"an open pull named with an inactive repository", {EventScope::pull(inactive, open_pull)}, By::Key},
        {"a pull of a repository not there", {EventScope::repo(missing), EventScope::pull(missing, open_pull)}, By::Key},
        {"a grown open repository", {EventScope::repo(big_open), me}, By::Insert},
        {"a grown private repository", {EventScope::repo(big_hidden), thread(big_hidden, 4)}, By::Insert},
        {"a grown inactive repository", {thread(big_inactive, 1)}, By::Insert},
        {"a grown repository not there", {EventScope::repo(big_missing)}, By::Insert},
        {"a grown open pull", {EventScope::repo(big_open), EventScope::pull(big_open, big_open_pull)}, By::Insert},
        {"a grown private pull", {EventScope::pull(big_open, big_hidden_pull)}, By::Insert},
        {"a grown pull not there", {EventScope::pull(big_open, big_no_pull)}, By::Insert},
        {"a grown pull named with a private repository", {EventScope::pull(big_hidden, big_open_pull)}, By::Insert},
        {"a small pull of a grown repository", {EventScope::pull(big_open, open_pull)}, By::Key},
        {"a grown pull of a small repository", {EventScope::pull(open, big_open_pull)}, By::Key},
        {"two repositories, both open", {EventScope::repo(open), EventScope::repo(archived)}, By::Table},
        {"an open and a private repository", {EventScope::repo(open), EventScope::repo(hidden), me}, By::Table},
        {"a thread of another repository", {EventScope::repo(open), thread(inactive, 3)}, By::Table},
        {"two pulls of one repository", {EventScope::pull(open, open_pull), EventScope::pull(open, hidden_pull)}, By::Table},
        {"a repository past the ids read as they are", {EventScope::repo(far)}, By::Table},
        {"an open repository its writer holds", {EventScope::repo(open), me}, By::Given, false},
        {"a private repository its writer holds", {EventScope::repo(hidden), team}, By::Given, true},
        {"an inactive repository its writer holds", {EventScope::repo(inactive)}, By::Given, true},
        {"a grown private repository its writer holds", {EventScope::repo(big_hidden), me}, By::Given, true},
        {"an open pull of an open repository, both held",
         {EventScope::repo(open), EventScope::pull(open, open_pull), me},
         By::Given,
         false},
        {"a private pull its writer holds", {EventScope::repo(open), EventScope::pull(open, hidden_pull)}, By::Given, true},
        {"an open pull of a private repository, both held", {EventScope::pull(hidden, pull_of_hidden), thread(hidden, 2)}, By::Given, true},
        // What a writer holds says nothing of another repository: such a list is judged by the table.
        {"two repositories, one its writer holds", {EventScope::repo(open), EventScope::repo(hidden)}, By::Table, false},
    };
    for (const auto& c : cases) {
        const auto got = wait([&]() -> awaitable<std::string> {
            // Each list in a transaction of its own, rolled back, whose calls of the two judging functions are counted.
            auto tx = co_await pg::Executor(world().pool()).begin();
            if (!tx) co_return tx.error().message;
            pg::Executor db(*tx);
            if (auto set = co_await db.execute("-- no parameters\nSET LOCAL track_functions = 'pl'"); !set) co_return set.error().message;
            const std::string calls =
                "-- no parameters\nSELECT coalesce(sum(calls) FILTER (WHERE funcname = 'event_confining_repo'), 0)::bigint AS by_table, "
                "coalesce(sum(calls) FILTER (WHERE funcname = 'event_confinement_of'), 0)::bigint AS by_key "
                "FROM pg_stat_xact_user_functions";
            auto before = co_await db.query_one(calls);
            if (!before) co_return before.error().message;
            const models::NewEvent event{"judged", std::nullopt, c.scopes, boost::json::object{}, c.held};
            if (auto one = co_await models::event::insert_event(db, event); !one) co_return one.error().debug();
            auto later = models::event::insert_event_later(db, event);
            if (!later) co_return later.error().debug();
            const std::vector<models::NewEvent> two(2, event);
            if (auto batch = co_await models::event::insert_events(db, two); !batch) co_return batch.error().debug();
            if (auto sent = later->take(); !sent) co_return sent.error().debug();
            auto after = co_await db.query_one(calls);
            if (!after) co_return after.error().message;
            auto stored = co_await db.query_one(
                "-- no parameters\n"
                "SELECT count(*) AS n, string_agg(DISTINCT coalesce(confined_by::text, 'none'), ' ') AS c, "
                "bool_and(confined_by IS NOT DISTINCT FROM event_confining_repo(scopes)) AS agree FROM event WHERE kind = 'judged'");
            if (!stored) co_return stored.error().message;
            const auto counted = [&](const char* column) {
                return std::to_string(after->get<std::int64_t>(column) - before->get<std::int64_t>(column));
            };
            co_return std::to_string(stored->get<std::int64_t>("n")) + " stored as " + stored->get<std::string>("c") +
                (stored->get<bool>("agree") ? ", as the table judges" : ", not as the table judges") + ", " + counted("by_table") +
                " judged by the table, " + counted("by_key") + " by key";
        }());
        const auto confinement = got.substr(0, got.find(','));
        // The batch judges its two events, which name the same repository and pull, once by key; the table
        // judges each row it is left.
        const std::string want_calls = c.by == By::Table ? "4 judged by the table, 0 by key"
                                       : c.by == By::Key ? "0 judged by the table, 3 by key"
                                                         : "0 judged by the table, 0 by key";
        EXPECT_EQ(got, confinement + ", as the table judges, " + want_calls) << c.what;
        EXPECT_EQ(got.rfind("4 stored as ", 0), 0u) << c.what << ": " << got;
    }
    // One batch of every list above, each three times, the lists interleaved: each repository and pull is judged
    // once for the batch, and every row still gets the judgement of its own list.
    const auto mixed = wait([&]() -> awaitable<std::string> {
        auto tx = co_await pg::Executor(world().pool()).begin();
        if (!tx) co_return tx.error().message;
        pg::Executor db(*tx);
        std::vector<models::NewEvent> batch;
        for (int round = 0; round < 3; ++round)
            for (const auto& c : cases) batch.push_back({"mixed", std::nullopt, c.scopes, boost::json::object{}, c.held});
        auto stored = co_await models::event::insert_events(db, batch);
        if (!stored) co_return stored.error().debug();
        std::string wrong;
        for (std::size_t i = 0; i < stored->size(); ++i) {
            const auto& c = cases[i % std::size(cases)];
            auto one = co_await db.query_one(
                "-- $1 - id\n"
                "SELECT coalesce(confined_by::text, 'none') AS c, coalesce(event_confining_repo(scopes)::text, 'none') AS table_c "
                "FROM event WHERE id = $1::bigint",
                (*stored)[i].id.value);
            if (!one) co_return one.error().message;
            // Given by its writer or not, every list here is judged as the table judges it (the cases above).
            const auto have = one->get<std::string>("c");
            const auto want = one->get<std::string>("table_c");
            if (have != want) wrong += std::string(c.what) + ": " + have + " against " + want + "; ";
        }
        co_return wrong;
    }());
    EXPECT_EQ(mixed, "");
}

// A change of who may see a repository, made as the system makes it, judges again the events that name the
// repository, its threads or its pulls; a change of anything else leaves them as they are.
TEST_F(EventConfinementTest, RepositoryChangesJudgeItsEventsAgain) {
    owner_ = user("alice").id.value;
    const auto id = repo("notes", "public", "active", true);
    const auto other = repo("other", "public", "active", true);
    const auto open_pull = pull(id, 1, "public");
    const auto thread = scalar(
        "-- $1 - repository\n-- $2 - owner\n"
        "INSERT INTO repo_thread (repo_id, title, created_by_id, number) VALUES ($1::bigint, 't', $2::bigint, 1) RETURNING id",
        id, owner_);
    auto s = [](std::int64_t v) { return std::to_string(v); };
    const std::string lists[] = {
        "{repo:" + s(id) + "}",
        "{thread:" + s(id) + "/" + s(thread) + ",team:1}",
        "{pull:" + s(id) + "/" + s(open_pull) + "}",
        "{repo:" + s(other) + "}",
    };
    for (const auto& l : lists) EXPECT_EQ(store(l), "none") << l;
    const auto stored = [&] {
        return wait([&]() -> awaitable<std::string> {
            auto row = co_await pg::Executor(world().pool())
                           .query_one(
                               "-- no parameters\n"
                               "SELECT string_agg(coalesce(confined_by::text, '-'), ' ' ORDER BY id) AS c FROM event WHERE kind = 'x'");
            co_return row ? row->get<std::string>("c") : row.error().message;
        }());
    };
    const auto change = [&](models::RepoChanges c) {
        auto current = wait(models::repo::find_by_id(world().pool(), models::RepoId{id}));
        ASSERT_TRUE(current) << current.error().debug();
        auto changed = wait(models::repo::update(world().pool(), *current, std::move(c)));
        ASSERT_TRUE(changed) << changed.error().debug();
        // The change noted its repository; the pass its writer runs next judges the events.
        auto judged = wait(models::event_confinement::judge_noted(world().pool(), id));
        ASSERT_TRUE(judged) << judged.error().debug();
    };
    const std::string all = s(id) + " " + s(id) + " " + s(id) + " -";
    struct Step {
        const char* what;
        models::RepoChanges change;
        std::string want;
    };
    const Step steps[] = {
        {"made private", {.visibility = models::RepoVisibility::Private}, all},
        {"renamed while private", {.name = "Notes", .about = "a"}, all},
        {"made public", {.visibility = models::RepoVisibility::Public}, "- - - -"},
        {"renamed while public", {.description = "d", .max_disk_bytes = 5}, "- - - -"},
        {"archived", {.status = models::RepoStatus::Archived}, "- - - -"},
        {"deleted", {.status = models::RepoStatus::Deleted}, all},
        {"restored", {.status = models::RepoStatus::Active}, "- - - -"},
        {"made inactive", {.is_active = false}, all},
        {"given its own visibility while inactive", {.visibility = models::RepoVisibility::Public}, all},
        {"made active", {.is_active = true}, "- - - -"},
    };
    for (const auto& step : steps) {
        change(step.change);
        if (HasFatalFailure()) return;
        EXPECT_EQ(stored(), step.want) << step.what;
    }
}

// A session keeps the plans of the confinement's probes for its life. Made while the repository and pull tables
// held a few rows, a plan that reads a table through would stay so however far it grows (a new site's pooled
// connections outlive its first hundred repositories): the probes go by key whatever the tables held when the
// session planned them.
TEST_F(EventConfinementTest, ProbesGoByKeyHoweverSmallTheTablesWereWhenTheSessionPlannedThem) {
    owner_ = user("alice").id.value;
    wait([&]() -> awaitable<void> {
        auto tx = co_await pg::Executor(world().pool()).begin();
        CO_ASSERT(tx);
        pg::Executor db(*tx);
        auto one = [&](const std::string& sql) -> awaitable<std::int64_t> {
            auto row = co_await db.query_one(sql);
            EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().message);
            co_return row ? row->get<std::int64_t>("n") : -1;
        };
        const auto owner = std::to_string(owner_);
        const auto repo_id = co_await one("-- no parameters\nINSERT INTO repo (created_by_id, name, slug, visibility) VALUES (" + owner +
                                          ", 'seed', 'seed', 'public') RETURNING id AS n");
        const auto r = std::to_string(repo_id);
        const auto pull_id = co_await one(
            "-- no parameters\nINSERT INTO repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, title, "
            "created_by_id, visibility) VALUES (" +
            r + ", 'main', " + r + ", 'topic', 1, 't', " + owner + ", 'public') RETURNING id AS n");
        // Planned while the tables are a page each, as a new site's first writes plan them.
        CO_ASSERT(co_await db.execute("-- no parameters\nANALYZE repo, repo_pull"));
        const std::string event = "-- no parameters\nINSERT INTO event (kind, scopes, summary) VALUES ('x', '{repo:" + r + ",pull:" + r +
                                  "/" + std::to_string(pull_id) + "}', '{}') RETURNING id AS n";
        // The server's insert as well, which judges the confinement itself.
        const auto server_insert = [&](std::int64_t repo, std::int64_t pull) -> awaitable<bool> {
            const models::NewEvent e{"x",
                                     std::nullopt,
                                     {models::EventScope::repo(models::RepoId{repo}),
                                      models::EventScope::pull(models::RepoId{repo_id}, models::RepoPullId{pull})},
                                     boost::json::object{}};
            auto stored = co_await models::event::insert_event(db, e);
            EXPECT_TRUE(stored) << stored.error().debug();
            co_return bool(stored);
        };
        for (int i = 0; i < 8; ++i) {
            co_await one(event);
            co_await server_insert(repo_id, pull_id);
        }
        CO_ASSERT(
            co_await db.execute("-- no parameters\n"
                                "INSERT INTO repo (created_by_id, name, slug, visibility) "
                                "SELECT " +
                                owner + ", 'grown', 'grown-' || g, 'public' FROM generate_series(1, 3000) g"));
        CO_ASSERT(co_await db.execute(
            "-- no parameters\n"
            "INSERT INTO repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, title, "
            "created_by_id, visibility) SELECT " +
            r + ", 'main', " + r + ", 'topic-' || g, g + 1, 't', " + owner + ", 'public' FROM generate_series(1, 3000) g"));
        const auto newest = co_await one("-- no parameters\nSELECT max(id) AS n FROM repo");
        const auto last_pull = co_await one("-- no parameters\nSELECT max(id) AS n FROM repo_pull");
        const std::string scans =
            "-- no parameters\nSELECT coalesce(sum(seq_scan), 0)::bigint AS n FROM pg_stat_xact_user_tables "
            "WHERE relname IN ('repo', 'repo_pull')";
        const auto before = co_await one(scans);
        const std::string later =
            "-- no parameters\nINSERT INTO event (kind, scopes, summary) VALUES ('x', '{repo:" + std::to_string(newest) + ",pull:" + r +
            "/" + std::to_string(last_pull) + "}', '{}') RETURNING id AS n";
        for (int i = 0; i < 3; ++i) {
            co_await one(later);
            co_await server_insert(newest, last_pull);
        }
        EXPECT_EQ(co_await one(scans), before) << "an event's probes read the repository or pull table through";
    }());
}

}  // namespace

// A change of who may see a repository or a pull judges only the events it may change, each once: a
// repository that closes confines the events naming it without judging any, one that opens judges those it
// confines (a fork's activation), a pull judges those naming it; a change that leaves the repository as open
// as it was judges none.
TEST_F(EventConfinementTest, AChangeJudgesOnlyTheEventsItMayChangeEachOnce) {
    owner_ = user("alice").id.value;
    const auto other = repo("other", "public", "active", true);
    const auto id = repo("notes", "public", "active", true);
    const auto open_pull = pull(id, 1, "public");
    auto s = [](std::int64_t v) { return std::to_string(v); };
    // The second names a repository before this one, which confines it first when both are closed.
    for (const auto& l : {"{repo:" + s(id) + "}", "{repo:" + s(other) + ",repo:" + s(id) + "}", "{pull:" + s(id) + "/" + s(open_pull) + "}",
                          "{repo:" + s(other) + "}"})
        EXPECT_EQ(store(l), "none") << l;
    const std::string close = "UPDATE repo SET visibility = 'private' WHERE id = " + s(id);
    const std::string open = "UPDATE repo SET visibility = 'public' WHERE id = " + s(id);
    const std::string f = s(id), o = s(other);
    struct Change {
        const char* what;
        std::vector<std::string> before;
        std::string sql;
        std::string want;
    };
    const Change changes[] = {
        {"a repository made private", {}, close, "0 judged: " + f + " " + f + " " + f + " -"},
        {"a repository made public again", {close}, open, "3 judged: - - - -"},
        {"made public again while another confines one of its events",
         {"UPDATE repo SET visibility = 'private' WHERE id = " + o, close},
         open,
         "2 judged: - " + o + " - " + o},
        {"made private after another confines one of its events",
         {"UPDATE repo SET visibility = 'private' WHERE id = " + o},
         close,
         "0 judged: " + f + " " + o + " " + f + " " + o},
        {"archived, as open as it was", {}, "UPDATE repo SET status = 'archived' WHERE id = " + f, "0 judged: - - - -"},
        {"given another visibility while inactive",
         {"UPDATE repo SET is_active = false WHERE id = " + f},
         open + " OR id = " + f,
         "0 judged: " + f + " " + f + " " + f + " -"},
        {"a pull made private", {}, "UPDATE repo_pull SET visibility = 'private' WHERE id = " + s(open_pull), "1 judged: - - " + f + " -"},
    };
    for (const auto& c : changes) {
        const auto got = wait([&]() -> awaitable<std::string> {
            // Each change in a transaction of its own, rolled back: every one starts from open events.
            auto tx = co_await pg::Executor(world().pool()).begin();
            if (!tx) co_return tx.error().message;
            pg::Executor db(*tx);
            if (auto set = co_await db.execute("-- no parameters\nSET LOCAL track_functions = 'pl'"); !set) co_return set.error().message;
            for (const auto& b : c.before)
                if (auto done = co_await db.execute("-- no parameters\n" + b); !done) co_return done.error().message;
            if (auto judged = co_await db.execute(kJudgeNoted); !judged) co_return judged.error().message;
            const std::string calls =
                "-- no parameters\nSELECT coalesce(sum(calls), 0)::bigint AS n FROM pg_stat_xact_user_functions "
                "WHERE funcname = 'event_confining_repo'";
            auto before = co_await db.query_one(calls);
            if (!before) co_return before.error().message;
            if (auto changed = co_await db.execute("-- no parameters\n" + c.sql); !changed) co_return changed.error().message;
            // The change's own judgement is its pass's, which its writer runs after it.
            if (auto judged = co_await db.execute(kJudgeNoted); !judged) co_return judged.error().message;
            auto after = co_await db.query_one(calls);
            if (!after) co_return after.error().message;
            auto stored = co_await db.query_one(
                "-- no parameters\n"
                "SELECT string_agg(coalesce(confined_by::text, '-'), ' ' ORDER BY id) AS c FROM event WHERE kind = 'x'");
            if (!stored) co_return stored.error().message;
            co_return std::to_string(after->get<std::int64_t>("n") - before->get<std::int64_t>("n")) +
                " judged: " + stored->get<std::string>("c");
        }());
        EXPECT_EQ(got, c.want) << c.what;
    }
}

namespace {

// Every standing a repository can have, with no pull, a public one or a private one: the one rule's C++ side and
// its SQL side, and every judgement that follows it (the server's inserts by key and in the insert, the table's
// trigger, a change of a repository or a pull into the standing and back out of it, an anonymous history's walk
// of open events), must answer each alike.
TEST_F(EventConfinementTest, EveryStandingIsJudgedAlikeByTheRuleAndEveryJudgementFollowingIt) {
    owner_ = user("alice").id.value;
    const auto grown = [&](std::int64_t id, const std::string& visibility, const std::string& status, bool active) {
        return scalar(
            "-- $1 - id\n-- $2 - owner\n-- $3 - visibility\n-- $4 - status\n-- $5 - active\n"
            "INSERT INTO repo (id, created_by_id, name, slug, visibility, status, is_active) OVERRIDING SYSTEM VALUE "
            "VALUES ($1::bigint, $2::bigint, 'r', 'r-' || $1, $3, $4, $5::boolean) RETURNING id",
            id, owner_, visibility, status, active);
    };
    const auto grown_pull = [&](std::int64_t id, std::int64_t target, const std::string& visibility) {
        return scalar(
            "-- $1 - id\n-- $2 - repository\n-- $3 - visibility\n-- $4 - owner\n"
            "INSERT INTO repo_pull (id, target_repo_id, target_ref, source_repo_id, source_ref, number, title, created_by_id, visibility) "
            "OVERRIDING SYSTEM VALUE VALUES ($1::bigint, $2::bigint, 'main', $2::bigint, 'topic-' || $1, 1, 't', $4::bigint, $3) "
            "RETURNING id",
            id, target, visibility, owner_);
    };
    const auto text = [&](const std::string& sql, auto... args) {
        return wait([&]() -> awaitable<std::string> {
            auto row = co_await pg::Executor(world().pool()).query_one(sql, args...);
            co_return row ? row->template get<std::string>("t") : "failed: " + row.error().message;
        }());
    };
    const char* visibilities[] = {"public", "private"};
    const char* statuses[] = {"active", "archived", "deleted"};
    const char* pulls[] = {"", "public", "private"};
    std::int64_t next = 1;
    for (const bool active : {true, false})
        for (const char* visibility : visibilities)
            for (const char* status : statuses)
                for (const char* pull_visibility : pulls) {
                    const std::string what = std::string(visibility) + " " + status + (active ? " active" : " inactive") + ", pull " +
                                             (*pull_visibility ? pull_visibility : "none");
                    const bool has_pull = *pull_visibility != '\0';
                    const models::RepoStanding standing{*models::from_word<models::RepoVisibility>(visibility),
                                                        *models::from_word<models::RepoStatus>(status), active};
                    const bool open = models::event_confinement::repo_lets_every_reader_in(standing) &&
                                      (!has_pull || models::event_confinement::pull_lets_every_reader_in(
                                                        *models::from_word<models::RepoPullVisibility>(pull_visibility)));
                    // A small repository (judged by key) and a grown one (judged in the insert).
                    for (const std::int64_t base : {next, 100'000 + next}) {
                        const auto repo_id = grown(base, visibility, status, active);
                        const auto pull_id = has_pull ? std::optional(grown_pull(base, repo_id, pull_visibility)) : std::nullopt;
                        const std::string want = open ? "none" : std::to_string(repo_id);
                        EXPECT_EQ(text("-- $1 - repository\n-- $2 - pull (optional)\n"
                                       "SELECT (event_repo_lets_every_reader_in(repo.is_active, repo.status, repo.visibility) AND "
                                       "coalesce((SELECT event_pull_lets_every_reader_in(repo_pull.visibility) FROM repo_pull "
                                       "WHERE repo_pull.id = $2::bigint), true))::text AS t FROM repo WHERE repo.id = $1::bigint",
                                       repo_id, pull_id),
                                  open ? "true" : "false")
                            << what << ": the rule's two sides";
                        std::vector<models::EventScope> scopes{models::EventScope::repo(models::RepoId{repo_id})};
                        std::string literal = "{repo:" + std::to_string(repo_id);
                        if (pull_id) {
                            scopes.push_back(models::EventScope::pull(models::RepoId{repo_id}, models::RepoPullId{*pull_id}));
                            literal += ",pull:" + std::to_string(repo_id) + "/" + std::to_string(*pull_id);
                        }
                        literal += "}";
                        const models::NewEvent event{"standing", models::UserId{owner_}, scopes, boost::json::object{}};
                        auto stored = wait(models::event::insert_event(world().pool(), event));
                        ASSERT_TRUE(stored) << stored.error().debug();
                        EXPECT_EQ(text("-- $1 - id\nSELECT coalesce(confined_by::text, 'none') AS t FROM event WHERE id = $1::bigint",
                                       stored->id),
                                  want)
                            << what << (base == next ? ": by key" : ": in the insert");
                        EXPECT_EQ(store(literal), want) << what << ": by the table";
                        // The anonymous history walks the open events alone.
                        models::UserHistoryQuery history{.target = models::UserId{owner_}, .limit = 1000};
                        auto heads = wait(models::event::user_history_heads(world().pool(), history));
                        ASSERT_TRUE(heads) << heads.error().debug();
                        EXPECT_EQ(std::ranges::any_of(*heads, [&](const models::EventHead& h) { return h.id == stored->id; }), open)
                            << what << ": the open history";
                    }
                    next += 2;
                }

    // A change into each standing and back out of it: an event stored open is confined as the change leaves it.
    const auto repo_id = grown(900, "public", "active", true);
    const auto pull_id = grown_pull(900, repo_id, "public");
    const std::string id = std::to_string(repo_id);
    const std::string literal = "{repo:" + id + ",pull:" + id + "/" + std::to_string(pull_id) + "}";
    ASSERT_EQ(store(literal), "none");
    const auto stored = [&] {
        return text(
            "-- no parameters\nSELECT coalesce(confined_by::text, 'none') AS t FROM event WHERE kind = 'x' ORDER BY id DESC LIMIT 1");
    };
    for (const bool active : {true, false})
        for (const char* visibility : visibilities)
            for (const char* status : statuses)
                for (const char* pull_visibility : {"public", "private"}) {
                    const models::RepoStanding standing{*models::from_word<models::RepoVisibility>(visibility),
                                                        *models::from_word<models::RepoStatus>(status), active};
                    const bool open = models::event_confinement::repo_lets_every_reader_in(standing) &&
                                      models::event_confinement::pull_lets_every_reader_in(
                                          *models::from_word<models::RepoPullVisibility>(pull_visibility));
                    const std::string what =
                        std::string(visibility) + " " + status + (active ? " active" : " inactive") + ", pull " + pull_visibility;
                    text(
                        "-- $1 - repository\n-- $2 - visibility\n-- $3 - status\n-- $4 - active\n"
                        "UPDATE repo SET visibility = $2, status = $3, is_active = $4::boolean WHERE id = $1::bigint RETURNING 'x' AS t",
                        repo_id, std::string(visibility), std::string(status), active);
                    text(kJudgeNoted);
                    text("-- $1 - pull\n-- $2 - visibility\nUPDATE repo_pull SET visibility = $2 WHERE id = $1::bigint RETURNING 'x' AS t",
                         pull_id, std::string(pull_visibility));
                    EXPECT_EQ(stored(), open ? "none" : id) << what << ": changed into it";
                    text(
                        "-- $1 - repository\nUPDATE repo SET visibility = 'public', status = 'active', is_active = true "
                        "WHERE id = $1::bigint RETURNING 'x' AS t",
                        repo_id);
                    text(kJudgeNoted);
                    text("-- $1 - pull\nUPDATE repo_pull SET visibility = 'public' WHERE id = $1::bigint RETURNING 'x' AS t", pull_id);
                    EXPECT_EQ(stored(), "none") << what << ": changed back";
                }
}

}  // namespace
