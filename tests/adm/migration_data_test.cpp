// Databases that hold rows from before a data-rewriting migration must come out right after it: the
// migrations run on live databases, not only on empty ones.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "adm/migrations.hpp"
#include "adm_fixture.hpp"
#include "vtest/test_db.hpp"

namespace {

using admtest::Db;

TEST(MigrationData, EnumerationRewriteAndSearchDocuments) {
    VTEST_REQUIRE_PG();
    Db db(vtest::empty_database("mdata_enums"));
    admtest::apply_up(db, 1, 7);
    if (HasFatalFailure()) return;
    db.exec(R"(
        insert into user_ (username, email, name) values ('alice', 'alice@example.com', 'Alice');
        insert into repo (created_by_id, name, slug) values (1, 'One', 'one');
        insert into repo_thread (repo_id, title, created_by_id, number, status) values
            (1, 'First', 1, 1, 'decided'), (1, 'Second', 1, 2, 'implemented'), (1, 'Third', 1, 3, 'open');
        insert into repo_thread_reply (thread_id, id_path, kind, status, title, body, created_by_id) values
            (1, 'r1', 'goal', 'superseded', 'Heading', 'details', 1),
            (1, 'r2', 'question', 'resolved', E' \t', 'plain', 1),
            (2, 'r3', 'proposal', 'open', null, 'kept', 1);
    )");
    admtest::apply_up(db, 8, 10);
    if (HasFatalFailure()) return;
    db.exec(
        "update repo_thread set kind = case number when 1 then 'feature' when 2 then 'bug' else 'task' end, "
        "size = case number when 1 then 'medium' else 'small' end");
    admtest::apply_up(db, 11, 59);
    if (HasFatalFailure()) return;

    EXPECT_EQ(db.scalar("select string_agg(kind || '/' || status || '/' || size, ' ' order by number) from repo_thread"),
              "change/done/large change/done/small task/open/small");
    EXPECT_EQ(db.scalar("select string_agg(kind || '/' || status || '/' || body, '|' order by id) from repo_thread_reply"),
              "comment/rejected/Heading\n\ndetails|comment/accepted/plain|proposal/open/kept");
    EXPECT_EQ(db.scalar("select string_agg(number::text, ',' order by id) from repo_thread_reply"), "1,2,1");
    EXPECT_EQ(db.scalar("select count(*) from repo_thread where search_document = ''::tsvector"), "0");
    EXPECT_EQ(db.scalar("select search_document @@ to_tsquery('english', 'heading & details & plain') from repo_thread where number = 1"),
              "t");
    EXPECT_EQ(db.scalar("select priority from repo_thread where number = 1"), "later");
}

TEST(MigrationData, ReplyVersioningForwardAndBack) {
    VTEST_REQUIRE_PG();
    Db db(vtest::empty_database("mdata_replies"));
    admtest::apply_up(db, 1, 24);
    if (HasFatalFailure()) return;
    db.exec(R"(
        insert into user_ (username, email, name) values ('alice', 'alice@example.com', 'Alice');
        insert into repo (created_by_id, name, slug) values (1, 'One', 'one');
        insert into repo_thread (repo_id, title, created_by_id, number) values (1, 'T', 1, 1);
        insert into repo_thread_reply (thread_id, id_path, kind, body, created_by_id, number, created_at, updated_at) values
            (1, 'r0', 'comment', 'top', 1, 5, '2024-01-01Z', '2024-01-03Z'),
            (1, 'r0', 'comment', 'answer', 1, 12, '2024-01-02Z', '2024-01-02Z');
    )");
    // The ids in the paths must be the rows' own ids.
    db.exec(
        "update repo_thread_reply set id_path = case number when 5 then text2ltree('r' || id) else "
        "text2ltree('r' || (select id from repo_thread_reply where number = 5) || '.r' || id) end");
    admtest::apply_up(db, 25, 59);
    if (HasFatalFailure()) return;

    EXPECT_EQ(db.scalar("select string_agg(number || ':' || id_path::text || ':' || version, ' ' order by number) from repo_thread_reply"),
              "5:5:1 12:5.12:1");
    // A row's creation time became its last edit, and the reply's creation time is its version 1's.
    EXPECT_EQ(
        db.scalar("select (created_at = '2024-01-03Z' and reply_created_at = created_at)::text from repo_thread_reply where number = 5"),
        "true");
    EXPECT_EQ(db.scalar("select (reply_created_at = '2024-01-02Z')::text from repo_thread_reply where number = 12"), "true");

    // Versions 2 (current) and 3 (deleted) of reply 5; going back keeps the newest one not deleted.
    db.exec(R"(
        insert into repo_thread_reply (thread_id, id_path, kind, body, created_by_id, number, version)
            values (1, '5', 'comment', 'second', 1, 5, 2);
        insert into repo_thread_reply (thread_id, id_path, kind, body, created_by_id, number, version, is_deleted)
            values (1, '5', 'comment', 'third', 1, 5, 3, true);
    )");
    admtest::apply_down(db, 59, 25);
    if (HasFatalFailure()) return;
    EXPECT_EQ(db.scalar("select count(*) from repo_thread_reply"), "2");
    EXPECT_EQ(db.scalar("select body from repo_thread_reply where number = 5"), "second");
    EXPECT_EQ(db.scalar("select (c.parent_reply_id = p.id and c.id_path = text2ltree('r' || p.id || '.r' || c.id))::text "
                        "from repo_thread_reply c, repo_thread_reply p where c.number = 12 and p.number = 5"),
              "true");
    EXPECT_EQ(db.scalar("select count(distinct uuid) from repo_thread_reply"), "2");
}

TEST(MigrationData, ActivityTokensAndInvitesCarriedForward) {
    VTEST_REQUIRE_PG();
    Db db(vtest::empty_database("mdata_accounts"));
    admtest::apply_up(db, 1, 20);
    if (HasFatalFailure()) return;
    db.exec(R"(
        insert into user_ (username, email, name, activity, activity_updated_at) values
            ('alice', 'alice@example.com', 'Alice', 'reviewing', '2024-05-01Z'),
            ('bob', 'bob@example.com', 'Bob', '', null);
        insert into api_token (token, name, user_id, is_active) values ('a', 'on', 1, true), ('b', 'off', 1, false);
    )");
    admtest::apply_up(db, 21, 39);
    if (HasFatalFailure()) return;
    db.exec("insert into signup_invite (created_by_id) values (1)");
    auto before = db.scalar("select now()");
    admtest::apply_up(db, 40, 59);
    if (HasFatalFailure()) return;

    EXPECT_EQ(db.scalar("select string_agg(user_id || ':' || activity || ':' || coalesce(updated_at::text, '-'), ' ' order by user_id) "
                        "from user_activity"),
              "1:reviewing:2024-05-01 00:00:00+00 2:"
              ":-");
    EXPECT_EQ(db.scalar("select string_agg(name || ':' || status, ' ' order by id) from api_token"), "on:active off:revoked");
    EXPECT_EQ(db.scalar(fmt::format("select (expires_at between '{0}'::timestamptz + interval '1 day' - interval '1 minute' "
                                    "and now() + interval '1 day')::text from signup_invite",
                                    before)),
              "true");
}

TEST(MigrationData, CheaperConfinementTriggerStepsBackToTheEarlierOne) {
    VTEST_REQUIRE_PG();
    Db db(vtest::empty_database("mdata_confinement"));
    admtest::apply_up(db, 1, 78);
    if (HasFatalFailure()) return;
    const std::string definition = "select pg_get_functiondef('event_confinement_insert'::regproc)";
    auto earlier = db.scalar(definition);
    admtest::apply_up(db, 79, 79);
    if (HasFatalFailure()) return;
    EXPECT_NE(db.scalar(definition), earlier);
    admtest::apply_down(db, 79, 79);
    if (HasFatalFailure()) return;
    EXPECT_EQ(db.scalar(definition), earlier);
    // The earlier trigger still judges what is stored.
    db.exec(R"(
        insert into user_ (username, email, name) values ('alice', 'alice@example.com', 'Alice');
        insert into repo (created_by_id, name, slug, visibility) values (1, 'One', 'one', 'private');
        insert into event (kind, scopes, summary) values ('x', '{repo:1}', '{}'), ('x', '{team:1}', '{}');
    )");
    EXPECT_EQ(db.scalar("select string_agg(coalesce(confined_by::text, '-'), ' ' order by id) from event"), "1 -");
}

// The version of the up text named `description`, 0 when there is none.
std::int64_t version_named(std::string_view description) {
    for (const auto& m : adm::migrations::all())
        if (m.kind == adm::migrations::Kind::Up && m.description == description) return m.version;
    return 0;
}

// Steps `db` up to just before the migration named `description` and gives it alice with her open repository (1)
// and her hidden one (2). The migration's version; 0, and a failure, when there is none.
std::int64_t two_repositories_before(Db& db, std::string_view description) {
    const auto version = version_named(description);
    EXPECT_GT(version, 0) << description;
    if (version == 0) return 0;
    admtest::apply_up(db, 1, version - 1);
    db.exec(R"(
        insert into user_ (username, email, name) values ('alice', 'alice@example.com', 'Alice');
        insert into repo (created_by_id, name, slug, visibility) values (1, 'Open', 'open', 'public'), (1, 'Hidden', 'hidden', 'private');
    )");
    return version;
}

// The history's confined walk keeps its plans (and reads a team's repositories by its index) once the migration
// ran, gives the same rows for every reader, direction and bound, and steps back to planning as the session
// chooses.
TEST(MigrationData, HistoryWalkKeepsItsPlansAndStepsBack) {
    VTEST_REQUIRE_PG();
    const auto version = version_named("history confined walk kept plans");
    ASSERT_GT(version, 0);
    Db db(vtest::empty_database("mdata_history_plans"));
    admtest::apply_up(db, 1, version - 1);
    if (HasFatalFailure()) return;
    db.exec(R"(
        insert into user_ (username, email, name) values ('alice', 'alice@example.com', 'Alice'), ('bob', 'bob@example.com', 'Bob');
        insert into team (name, slug) values ('Crew', 'crew');
        insert into team_member (team_id, user_id, role) values (1, 2, 'member');
        insert into repo (created_by_id, team_id, name, slug, visibility, default_branch)
            select 1, case when g > 3 then 1 end, 'R' || g, 'r' || g, case when g % 2 = 0 then 'private' else 'public' end, 'main'
            from generate_series(1, 6) g;
        insert into event (kind, actor_user_id, scopes, summary)
            select 'user-mention', 1, array['repo:' || (1 + g % 6), 'user:1'], '{}' from generate_series(1, 60) g;
    )");
    // Every reader (alice, bob through the crew, staff-like), both directions, with and without bounds.
    const std::string rows =
        "select string_agg(format('%s/%s/%s/%s:%s', viewer, staff, ascending, bound, "
        "(select string_agg(c.event_id::text, ',' order by c.event_id) from event_history_confined(1, viewer, staff, null, null, "
        "case when ascending then null else bound end, case when ascending then bound end, 7, ascending) c)), ' ') "
        "from (values (1), (2)) v(viewer), (values (false), (true)) s(staff), (values (false), (true)) a(ascending), "
        "(values (null::bigint), (20), (45)) b(bound)";
    const std::string setting =
        "select coalesce((select string_agg(c, ',') from unnest(proconfig) c), '') from pg_proc where proname = 'event_history_confined'";
    const auto before = db.scalar(rows);
    EXPECT_EQ(db.scalar(setting), "");
    admtest::apply_up(db, version, version);
    if (HasFatalFailure()) return;
    EXPECT_EQ(db.scalar(setting), "plan_cache_mode=force_generic_plan");
    EXPECT_EQ(db.scalar(rows), before);
    admtest::apply_down(db, version, version);
    if (HasFatalFailure()) return;
    EXPECT_EQ(db.scalar(setting), "");
    EXPECT_EQ(db.scalar(rows), before);
}

// The loop that checks an event's scopes gives the answer the query over the unnested list gave, for every
// kind of list, and its down script gives that query and the earlier confinement trigger back.
TEST(MigrationData, ScopeCheckLoopAnswersAsTheQueryDid) {
    VTEST_REQUIRE_PG();
    Db db(vtest::empty_database("mdata_scope_check"));
    admtest::apply_up(db, 1, 79);
    if (HasFatalFailure()) return;
    // Each list with the answer it must get, in order.
    const std::string answers =
        "select string_agg(coalesce(event_scopes_are_valid(l)::text, 'null'), ' ' order by n) from (values "
        "(1, null::text[]), (2, '{}'), (3, '{NULL}'), (4, array['repo:1', null]), (5, array[null, 'repo:1']), "
        "(6, '{{repo:1},{NULL}}'), (7, '{{repo:1,team:2},{user:3,thread:4/5}}'), (8, '[2:3]={repo:1,team:1}'), "
        "(9, '{repo:1}'), (10, '{repo:01}'), (11, '{repo:0}'), (12, '{repo:1234567890123456789}'), "
        "(13, '{user:12345678901234567890123}'), (14, '{pull:1/2}'), (15, '{pull:1}'), (16, '{pull:1/02}'), "
        "(17, '{pull:1/2/3}'), (18, '{thread:1/2}'), (19, '{thread:1}'), (20, '{team:1}'), (21, '{team:01}'), "
        "(22, '{team:1/2}'), (23, '{user:9}'), (24, '{user:0}'), (25, '{org:1}'), (26, '{Repo:1}'), "
        "(27, '{repo1}'), (28, '{repo:}'), (29, '{:1}'), (30, '{\"\"}'), (31, '{\" repo:1\"}'), "
        "(32, '{\"repo:1 \"}'), (33, '{\"repo: 1\"}'), (34, array[e'repo:1\\n']), (35, array[e'\\trepo:1']), "
        "(36, '{repo:1,team:2,user:3,pull:4/5,thread:6/7}'), (37, '{repo:1,repo:x}'), (38, '{repo:1,repo:1}'), "
        "(39, '{\"repo:1,team:1\"}'), (40, array['repo:' || chr(1633)]), (41, array['repo:1' || chr(8232)])"
        ") as lists(n, l)";
    const std::string want =
        "false false false false false false true true true false false true true true false false false true false true "
        "false false true false false false false false false false false false false false false true false true false "
        "false false";
    EXPECT_EQ(db.scalar(answers), want);
    const std::string definition =
        "select pg_get_functiondef('event_scopes_are_valid'::regproc) || pg_get_functiondef('event_confinement_insert'::regproc)";
    auto earlier = db.scalar(definition);
    admtest::apply_up(db, 80, 80);
    if (HasFatalFailure()) return;
    EXPECT_NE(db.scalar(definition), earlier);
    EXPECT_EQ(db.scalar(answers), want);
    admtest::apply_down(db, 80, 80);
    if (HasFatalFailure()) return;
    EXPECT_EQ(db.scalar(definition), earlier);
    EXPECT_EQ(db.scalar(answers), want);
}

// The confinement trigger passed by for lists that name no repository judges every list as the trigger called for
// every event did, keeps judging what a writer gives, and steps back to the call for every event.
TEST(MigrationData, ConfinementPassedByForListsWithoutRepositoriesJudgesAlikeAndStepsBack) {
    VTEST_REQUIRE_PG();
    Db db(vtest::empty_database("mdata_confinement_when"));
    const auto version = two_repositories_before(db, "event confinement only where repos are named");
    if (version == 0 || HasFatalFailure()) return;
    db.exec(R"(
        insert into repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, title, created_by_id, visibility)
            values (1, 'main', 1, 'topic', 1, 't', 1, 'private');
    )");
    // Each list stored twice, once with a confinement the writer gives; read back in order.
    const std::string store =
        "insert into event (kind, actor_user_id, scopes, summary, confined_by) "
        "select 'x', 1, l, '{}', given from (values (1, '{team:1}'::text[]), (2, '{user:1,team:2}'), (3, '{repo:1}'), "
        "(4, '{repo:2,user:1}'), (5, '{thread:2/1}'), (6, '{pull:1/1}'), (7, '{team:1,repo:1,thread:1/3}'), (8, '{{team:1},{repo:2}}')) "
        "as lists(n, l), (values (1, null::bigint), (2, 2)) as given(m, given) order by n, m";
    const std::string stored =
        "select string_agg(coalesce(confined_by::text, '-'), ' ' order by id) from event where id > coalesce((select max(id) from event e "
        "where e.kind = 'mark'), 0) and kind = 'x'";
    const std::string mark = "insert into event (kind, scopes, summary) values ('mark', '{team:1}', '{}')";
    const std::string condition =
        "select (tgqual is not null)::text from pg_trigger where tgrelid = 'event'::regclass and tgname = 'event_confinement_insert'";
    const std::string want = "- - - - - - 2 2 2 2 1 1 - - 2 2";
    db.exec(store);
    EXPECT_EQ(db.scalar(stored), want);
    EXPECT_EQ(db.scalar(condition), "false");
    admtest::apply_up(db, version, version);
    if (HasFatalFailure()) return;
    db.exec(mark);
    db.exec(store);
    EXPECT_EQ(db.scalar(stored), want);
    EXPECT_EQ(db.scalar(condition), "true");
    EXPECT_EQ(db.scalar("select count(*) from event where confined_by is not null"), "16");
    admtest::apply_down(db, version, version);
    if (HasFatalFailure()) return;
    db.exec(mark);
    db.exec(store);
    EXPECT_EQ(db.scalar(stored), want);
    EXPECT_EQ(db.scalar(condition), "false");
}

// Once the inserts judge the confinement they give, the table keeps what a writer gives and judges only what is
// left out; stepping back, it judges every list that names a repository again, whatever was given.
TEST(MigrationData, ConfinementGivenByTheInsertIsKeptAndStepsBack) {
    VTEST_REQUIRE_PG();
    Db db(vtest::empty_database("mdata_confinement_given"));
    const auto version = two_repositories_before(db, "event confinement judged by its insert");
    if (version == 0 || HasFatalFailure()) return;
    // Each list left out, given as none and given as the other repository, read back in order.
    const std::string store =
        "insert into event (kind, scopes, summary) values ('x', '{repo:1}', '{}'), ('x', '{repo:2}', '{}'), ('x', '{team:1}', '{}'); "
        "insert into event (kind, scopes, summary, confined_by) values ('x', '{repo:1}', '{}', 2), ('x', '{repo:2}', '{}', null), "
        "('x', '{team:1}', '{}', 1)";
    const std::string stored = "select string_agg(coalesce(confined_by::text, '-'), ' ' order by id) from event where kind = 'x'";
    const std::string clear = "delete from event where kind = 'x'";
    db.exec(store);
    EXPECT_EQ(db.scalar(stored), "- 2 - - 2 -");
    db.exec(clear);
    admtest::apply_up(db, version, version);
    if (HasFatalFailure()) return;
    db.exec(store);
    EXPECT_EQ(db.scalar(stored), "- 2 - 2 - 1");
    EXPECT_EQ(db.scalar("select count(*) from event where confined_by = -1"), "0");
    db.exec(clear);
    admtest::apply_down(db, version, version);
    if (HasFatalFailure()) return;
    db.exec(store);
    EXPECT_EQ(db.scalar(stored), "- 2 - - 2 -");
    EXPECT_EQ(db.scalar("select count(*) from information_schema.columns where table_name = 'event' and column_name = 'confined_by' "
                        "and column_default is not null"),
              "0");
}

// The judgement by key turns sequential reads off for its own probes only: the transaction that called it goes
// on with the setting it had, whichever it was, and each list is judged as by the function it replaces.
TEST(MigrationData, ConfinementByKeyGivesItsCallerItsSettingBack) {
    VTEST_REQUIRE_PG();
    Db db(vtest::empty_database("mdata_confinement_setting"));
    const auto version = two_repositories_before(db, "event confinement by key setting for its probes");
    if (version == 0 || HasFatalFailure()) return;
    db.exec(R"(
        insert into repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, title, created_by_id, visibility)
            values (1, 'main', 1, 'topic', 1, 't', 1, 'private'), (1, 'main', 1, 'other', 2, 'o', 1, 'public');
    )");
    // Open, hidden and missing repositories; a private, a public and a missing pull of the open one.
    const std::string judged =
        "select string_agg(coalesce(event_confinement_of(r, p)::text, '-'), ' ' order by n) from (values (1, 1::bigint, null::bigint), "
        "(2, 2, null), (3, 3, null), (4, 1, 1), (5, 1, 2), (6, 1, 99)) as l(n, r, p)";
    const std::string want = "- 2 3 1 - 1";
    const std::string own_setting = "select (proconfig is not null)::text from pg_proc where proname = 'event_confinement_of'";
    EXPECT_EQ(db.scalar(judged), want);
    EXPECT_EQ(db.scalar(own_setting), "true");
    admtest::apply_up(db, version, version);
    if (HasFatalFailure()) return;
    EXPECT_EQ(db.scalar(own_setting), "false");
    for (const std::string value : {"on", "off"}) {
        db.exec("begin; set local enable_seqscan = " + value);
        EXPECT_EQ(db.scalar(judged), want) << value;
        EXPECT_EQ(db.scalar("show enable_seqscan"), value);
        db.exec("commit");
    }
    admtest::apply_down(db, version, version);
    if (HasFatalFailure()) return;
    EXPECT_EQ(db.scalar(judged), want);
    EXPECT_EQ(db.scalar(own_setting), "true");
}

// Once every judgement calls the one rule and the changes of who may see a repository hold it against writers, each
// judgement answers as before, the lock the writers take is there, and the step back leaves the earlier functions.
TEST(MigrationData, OneRuleJudgesAsBeforeAndStepsBack) {
    VTEST_REQUIRE_PG();
    Db db(vtest::empty_database("mdata_confinement_one_rule"));
    const auto version = two_repositories_before(db, "event confinement one rule held against changes");
    if (version == 0 || HasFatalFailure()) return;
    db.exec(R"(
        insert into repo (created_by_id, name, slug, visibility, status, is_active) values
            (1, 'Gone', 'gone', 'public', 'deleted', true), (1, 'Off', 'off', 'public', 'active', false),
            (1, 'Shut', 'shut', 'public', 'archived', true);
        insert into repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, title, created_by_id, visibility)
            values (1, 'main', 1, 'topic', 1, 't', 1, 'private'), (1, 'main', 1, 'other', 2, 'o', 1, 'public');
        insert into event (kind, actor_user_id, scopes, summary) values
            ('x', 1, '{repo:1}', '{}'), ('x', 1, '{repo:1,pull:1/2}', '{}'), ('x', 1, '{repo:1,pull:1/1}', '{}'),
            ('x', 1, '{repo:1,repo:5}', '{}'), ('x', 1, '{thread:3/1,repo:4}', '{}');
    )");
    const std::string judged =
        "select string_agg(coalesce(event_confinement_of(r, p)::text, '-'), ' ' order by n) from (values (1, 1::bigint, null::bigint), "
        "(2, 2, null), (3, 3, null), (4, 4, null), (5, 5, null), (6, 1, 1), (7, 1, 2), (8, 1, 99), (9, 99, null)) as l(n, r, p)";
    const std::string stored = "select string_agg(coalesce(confined_by::text, '-'), ' ' order by id) from event";
    const std::string want_judged = "- 2 3 4 - 1 - 1 99";
    const std::string want_stored = "- - 1 - 3";
    EXPECT_EQ(db.scalar(judged), want_judged);
    EXPECT_EQ(db.scalar(stored), want_stored);
    admtest::apply_up(db, version, version);
    if (HasFatalFailure()) return;
    EXPECT_EQ(db.scalar(judged), want_judged);
    db.exec(
        "insert into event (kind, actor_user_id, scopes, summary) values ('x', 1, '{repo:1,repo:5}', '{}'), ('x', 1, '{pull:1/2}', '{}')");
    EXPECT_EQ(db.scalar(stored), want_stored + " - -");
    db.exec("update repo set visibility = 'private' where id = 1");
    EXPECT_EQ(db.scalar(stored), "1 1 1 1 3 1 1");
    db.exec("update repo set visibility = 'public' where id = 1; update repo_pull set visibility = 'private' where id = 2");
    EXPECT_EQ(db.scalar(stored), "- 1 1 - 3 - 1");
    db.exec("update repo_pull set visibility = 'public' where id = 2");
    EXPECT_EQ(db.scalar(stored), want_stored + " - -");
    EXPECT_EQ(db.scalar("select count(*) from pg_proc where proname = 'event_confinement_lock_key'"), "1");
    admtest::apply_down(db, version, version);
    if (HasFatalFailure()) return;
    EXPECT_EQ(db.scalar(judged), want_judged);
    EXPECT_EQ(
        db.scalar("select count(*) from pg_proc where proname in ('event_repo_lets_every_reader_in', 'event_pull_lets_every_reader_in', "
                  "'event_confinement_lock_class', 'event_confinement_lock_key', 'event_named_repo_keys')"),
        "0");
    db.exec("update repo set visibility = 'private' where id = 1");
    EXPECT_EQ(db.scalar(stored), "1 1 1 1 3 1 1");
}

// Once a change of who may see a repository notes it, the change judges the first span of ids of its pass itself
// and leaves the rest of a longer history to the pass, a span at a time; stepping back judges what is still noted
// first, and the change judges its events itself again.
TEST(MigrationData, ChangeJudgesAFirstSpanAndNotesTheRestAndStepsBack) {
    VTEST_REQUIRE_PG();
    Db db(vtest::empty_database("mdata_confinement_noted"));
    const auto version = two_repositories_before(db, "event confinement judged after the change");
    if (version == 0 || HasFatalFailure()) return;
    // Ids 1, then 2 to 5003: one more than a span past the first span.
    db.exec("insert into event (kind, scopes, summary) values ('x', '{repo:2}', '{}')");
    db.exec("insert into event (kind, scopes, summary) select 'x', '{repo:1}', '{}' from generate_series(1, 5002)");
    const std::string open = "select count(*) from event where scopes = '{repo:1}' and confined_by is null";
    const std::string noted = "select count(*) from event_confinement_noted where repo_id = 1";
    EXPECT_EQ(db.scalar(open), "5002");
    admtest::apply_up(db, version, version);
    if (HasFatalFailure()) return;
    db.exec("update repo set visibility = 'private' where id = 1");
    EXPECT_EQ(db.scalar(open), "3");
    EXPECT_EQ(db.scalar(noted), "1");
    // A span of one id a call: the pass ends at the last id.
    const std::string span = "select event_confinement_judge_noted(1, 1)::text";
    EXPECT_EQ(db.scalar(span), "false");
    EXPECT_EQ(db.scalar(open), "2");
    EXPECT_EQ(db.scalar(span), "false");
    EXPECT_EQ(db.scalar(span), "true");
    EXPECT_EQ(db.scalar(open), "0");
    EXPECT_EQ(db.scalar(noted), "0");
    EXPECT_EQ(db.scalar("select confined_by from event where id = 1"), "2");
    db.exec("update repo set visibility = 'public' where id = 1");
    EXPECT_EQ(db.scalar(open), "4999");
    EXPECT_EQ(db.scalar(noted), "1");
    admtest::apply_down(db, version, version);
    if (HasFatalFailure()) return;
    EXPECT_EQ(db.scalar(open), "5002");
    EXPECT_EQ(db.scalar("select count(*) from pg_class where relname = 'event_confinement_noted'"), "0");
    db.exec("update repo set visibility = 'private' where id = 1");
    EXPECT_EQ(db.scalar(open), "0");
}

}  // namespace
