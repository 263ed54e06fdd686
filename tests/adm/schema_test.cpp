// The final schema: every named object exists, the constraints refuse what they must (and the mended ones
// accept what they must), and the down scripts lead back to an empty database.
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "adm_fixture.hpp"
#include "vtest/test_db.hpp"

namespace {

using admtest::Db;

// One line of schema_names.txt. The table is used for constraints, indexes and triggers, whose
// names are looked up within their table; for the other kinds it is a filler that keeps the name
// in third place.
struct Name {
    std::string kind, table, name;
};

// Reads three words per line, separated by white space, and skips blank lines and lines that start
// with #. A file that cannot be opened gives an empty list and no error, so a caller has to check
// the size if it relies on the loop having run.
std::vector<Name> checked_in_names() {
    std::ifstream in(std::string(VOSKARN_ADM_TEST_DIR) + "/schema_names.txt");
    std::vector<Name> names;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        Name n;
        ls >> n.kind >> n.table >> n.name;
        names.push_back(n);
    }
    return names;
}

// Builds a query that counts the catalog entries for one name. Callers compare the answer with
// "1", so a missing object (0) and an ambiguous name (2 or more) both fail.
std::string exists_query(const Name& n) {
    // The persistence is part of the match: 'p' is a permanent table and 'u' an unlogged one. A
    // table that changes from one to the other counts 0 under its listed kind, even though it
    // still exists.
    if (n.kind == "table" || n.kind == "unlogged-table")
        return fmt::format(
            "select count(*) from pg_class c join pg_namespace s on s.oid = c.relnamespace "
            "where s.nspname = 'public' and c.relkind = 'r' and c.relname = '{}' and c.relpersistence = '{}'",
            n.name, n.kind == "table" ? 'p' : 'u');
    // PostgreSQL lets two tables have constraints of the same name, so the owning table is part of
    // the condition.
    if (n.kind == "constraint")
        return fmt::format(
            "select count(*) from pg_constraint k join pg_class c on c.oid = k.conrelid "
            "where c.relname = '{}' and k.conname = '{}'",
            n.table, n.name);
    // pg_index links two rows of pg_class, the index itself (indexrelid) and the table it belongs
    // to (indrelid), hence the two joins.
    if (n.kind == "index")
        return fmt::format(
            "select count(*) from pg_index i join pg_class x on x.oid = i.indexrelid "
            "join pg_class t on t.oid = i.indrelid where t.relname = '{}' and x.relname = '{}'",
            n.table, n.name);
    // tgisinternal leaves out the triggers that the server creates by itself to enforce foreign
    // keys.
    if (n.kind == "trigger")
        return fmt::format(
            "select count(*) from pg_trigger g join pg_class c on c.oid = g.tgrelid "
            "where c.relname = '{}' and g.tgname = '{}' and not g.tgisinternal",
            n.table, n.name);
    // The match is by name without the argument types, so a second overload of a listed function
    // would count 2 and fail the comparison with "1".
    if (n.kind == "function")
        return fmt::format(
            "select count(*) from pg_proc p join pg_namespace s on s.oid = p.pronamespace "
            "where s.nspname = 'public' and p.proname = '{}'",
            n.name);
    // Sequences and extensions are looked up without a schema condition, unlike the tables,
    // functions and types.
    if (n.kind == "sequence") return fmt::format("select count(*) from pg_class where relkind = 'S' and relname = '{}'", n.name);
    if (n.kind == "extension") return fmt::format("select count(*) from pg_extension where extname = '{}'", n.name);
    // typtype 'c' is a composite type. An enum or a domain of the same name would not count.
    if (n.kind == "type")
        return fmt::format(
            "select count(*) from pg_type t join pg_namespace s on s.oid = t.typnamespace "
            "where s.nspname = 'public' and t.typtype = 'c' and t.typname = '{}'",
            n.name);
    // ADD_FAILURE records the failure and lets the function go on, so a valid query still has to
    // be returned. Its answer "0" also fails the caller's comparison, and the remaining names are
    // checked as usual.
    ADD_FAILURE() << "unknown kind " << n.kind;
    return "select 0";
}

// Tables of the schema still present (the tracking table is not part of it).
std::string schema_tables(Db& db) {
    // string_agg over no rows is null, and the coalesce turns that into the empty string the down
    // test expects. Sequences are listed with the tables, so one that outlives its table shows up
    // by name.
    return db.scalar(
        "select coalesce(string_agg(relname, ',' order by relname), '') from pg_class c "
        "join pg_namespace s on s.oid = c.relnamespace where s.nspname = 'public' and c.relkind in ('r', 'S') "
        "and relname <> '_voskarn_migrations'");
}

// Checks in both directions: each listed name must be in the catalog, and the count of tables must
// leave no room for one that is not listed.
TEST(Schema, EveryNamedObjectExists) {
    VTEST_REQUIRE_PG();
    Db db(vtest::fresh_database("schema_names"));
    auto names = checked_in_names();
    // With a missing or truncated list the loop below would pass by checking little or nothing, so
    // the size is asserted first.
    ASSERT_GT(names.size(), 250u);
    for (const auto& n : names) EXPECT_EQ(db.scalar(exists_query(n)), "1") << n.kind << " " << n.table << " " << n.name;
    // Nothing beyond the 34 tables of the schema and the tracking table.
    EXPECT_EQ(db.scalar("select count(*) from pg_class c join pg_namespace s on s.oid = c.relnamespace "
                        "where s.nspname = 'public' and c.relkind = 'r'"),
              "35");
    // No seed() runs in this test, so the settings row and the guard row must come with the
    // database itself. Lock calls depend on the guard row: the acquire test further down deletes
    // it and gets an error.
    EXPECT_EQ(db.scalar("select count(*) from site_settings where id = 1"), "1");
    EXPECT_EQ(db.scalar("select count(*) from lock_graph_guard where id = 1"), "1");
}

// Runs the down scripts from the newest version to the first, looks for leftovers, then runs the
// up scripts again. The second half would fail if a down script left an object behind that its up
// script creates.
TEST(Schema, DownScriptsLeadBackToEmptyAndUpAgain) {
    VTEST_REQUIRE_PG();
    Db db(vtest::fresh_database("schema_down"));
    // Both ends of the range are included, as the calls with equal ends elsewhere show, where a
    // single step is undone. Going down, the higher version comes first.
    admtest::apply_down(db, admtest::latest_version(), 1);
    // A fatal assertion inside a helper returns from the helper and not from the test. Without
    // this check the test would go on with a database in an unknown state and report misleading
    // failures.
    if (HasFatalFailure()) return;
    EXPECT_EQ(schema_tables(db), "");
    // schema_tables() sees tables and sequences, so functions need a query of their own. They are
    // listed by name instead of counting the whole schema, because the extension that stays
    // installed brings functions with it. A new function has to be added here to be covered.
    EXPECT_EQ(db.scalar("select count(*) from pg_proc p join pg_namespace s on s.oid = p.pronamespace "
                        "where s.nspname = 'public' and p.proname in ('event_scopes_are_valid', "
                        "'repo_thread_search_document_trigger', 'repo_thread_reply_search_document_trigger', "
                        "'lock_acquire', 'lock_ticket_call', 'lock_grant_next', 'user_session_generation_advance', "
                        "'repo_thread_search_rebuild', 'repo_thread_search_append', 'search_word_count', 'search_last_position', "
                        "'named_lock_name_is_valid', 'named_lock_holder_state_is_valid', 'lock_ticket_status_is_valid', "
                        "'lock_ticket_state_is_valid', 'lock_graph_guard_key', "
                        "'event_confining_repo', 'event_confinement_insert', 'event_confinement_follow_repo', "
                        "'event_confinement_follow_pull', 'event_history_confined')"),
              "0");
    // A composite type made by hand is not dropped together with a table, so it is looked up
    // separately.
    EXPECT_EQ(db.scalar("select count(*) from pg_type t join pg_namespace s on s.oid = t.typnamespace "
                        "where s.nspname = 'public' and t.typname = 'lock_call_answer'"),
              "0");
    // The round trip is not symmetrical for extensions: pg_trgm remains after the down scripts,
    // while ltree and btree_gist are removed. The up scripts must therefore cope with a pg_trgm
    // that is already there.
    EXPECT_EQ(db.scalar("select count(*) from pg_extension where extname = 'pg_trgm'"), "1");
    EXPECT_EQ(db.scalar("select count(*) from pg_extension where extname = 'ltree'"), "0");
    EXPECT_EQ(db.scalar("select count(*) from pg_extension where extname = 'btree_gist'"), "0");

    admtest::apply_up(db, 1, admtest::latest_version());
    if (HasFatalFailure()) return;
    // The same list as for a fresh database, so a second installation has to end with the same
    // named objects as the first.
    for (const auto& n : checked_in_names()) EXPECT_EQ(db.scalar(exists_query(n)), "1") << n.name;
}

// Rows every constraint case below builds on: two users, a team, personal and team repositories, a pull, a
// thread with a reply, an upload.
void seed(Db& db) {
    // The cases refer to these rows by number, in the order of insertion: alice is user 1 and bob
    // user 2; the repositories one, two, fork and team-repo are 1 to 4; the team, pull, thread,
    // reply and upload are each 1. A row inserted in the middle would shift the numbers and change
    // the meaning of many cases, so new rows belong at the end of their table.
    db.exec(R"(
        insert into user_ (username, email, name) values ('alice', 'alice@example.com', 'Alice'), ('bob', 'bob@example.com', 'Bob');
        insert into team (name, slug) values ('Core', 'core');
        insert into repo (created_by_id, name, slug) values (1, 'One', 'one'), (2, 'Two', 'two'), (1, 'Fork', 'fork');
        insert into repo (created_by_id, team_id, name, slug) values (1, 1, 'Team', 'team-repo');
        insert into repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, title, created_by_id)
            values (1, 'main', 1, 'feature', 1, 'P', 1);
        insert into repo_thread (repo_id, title, created_by_id, number) values (1, 'T', 1, 1);
        insert into repo_thread_reply (thread_id, id_path, kind, created_by_id, number) values (1, '1', 'comment', 1, 1);
        insert into file_upload (repo_id, filename, content_type, size_bytes, created_by_id) values (1, 'a.txt', 'text/plain', 1, 1);
    )");
}

// One statement and what the server must say to it. The text in `what` appears in the failure
// output and has no other effect.
struct Case {
    const char* what;
    // It may hold several statements separated by semicolons. The earlier ones prepare rows, and
    // an error in any of them ends the batch, so a broken preparation shows as the wrong
    // constraint name or as an unexpected refusal.
    const char* sql;
    const char* constraint;  // nullptr: the statement must succeed; "": refused without a constraint name
};

// Runs each case in a transaction of its own and rolls it back, so the cases see the seeded rows
// and nothing of one another. Sequences are not rolled back, though: the id of a row inserted
// within a case cannot be predicted. That is why such cases find their new rows by slug or with a
// select instead of by number.
void run_cases(Db& db, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // Each case runs in a savepoint so that one refusal does not hide the next.
        db.exec("begin");
        // attempt() hands a refusal back as a value with its constraint name, where a refusal is
        // often the expected result.
        auto o = db.attempt(c.sql);
        // A null pointer and an empty string mean different things here. Null asks for success; an
        // empty string is a non-null pointer and asks for a refusal.
        if (c.constraint) {
            EXPECT_FALSE(o.ok) << c.what;
            // For a case with an empty string this also demands that no constraint is named, so it
            // fails if the statement begins to be refused by a named constraint instead.
            EXPECT_EQ(o.constraint, c.constraint) << c.what << ": " << o.message;
        } else {
            EXPECT_TRUE(o.ok) << c.what << ": " << o.message;
        }
        // Needed after a refusal too: PostgreSQL rejects further statements in a failed
        // transaction until it is ended.
        db.exec("rollback");
    }
}

// Limits are tested from both sides, with the longest accepted value beside the first refused one:
// 20 and 21 characters for a username, 1000 and 1001 for an activity. If a limit is changed, both
// cases of the pair have to move.
TEST(Schema, AccountConstraints) {
    VTEST_REQUIRE_PG();
    Db db(vtest::fresh_database("schema_accounts"));
    seed(db);
    // The address of an invite is unique among pending invites: a pending one may stand beside an
    // accepted one, two deleted ones may share an address, and missing addresses do not collide.
    // Acceptance must fall strictly before expiry, as equal times are refused. The settings table
    // is held to one row from two sides: id 2 fails the check and a second id 1 fails the primary
    // key. Rate limit scopes differ by case, unlike usernames.
    run_cases(
        db,
        {
            {"username differing in case", "insert into user_ (username, email, name) values ('ALICE', 'x@example.com', 'x')",
             "unique_user_username"},
            {"email differing in case", "insert into user_ (username, email, name) values ('carol', 'ALICE@example.com', 'x')",
             "unique_user_email"},
            {"21-character username", "insert into user_ (username, email, name) values ('abcdefghijklmnopqrstu', 'x@example.com', 'x')",
             "valid_user_username"},
            {"20-character username", "insert into user_ (username, email, name) values ('abcdefghijklmnopqrst', 'x@example.com', 'x')",
             nullptr},
            {"address without domain", "insert into user_ (username, email, name) values ('carol', 'carol@', 'x')", "valid_user_email"},
            {"address with apostrophe", "insert into user_ (username, email, name) values ('carol', 'o''neil@example.com', 'x')", nullptr},
            {"1001-character activity", "insert into user_activity (user_id, activity) values (1, repeat('a', 1001))",
             "valid_user_activity"},
            {"1000-character activity", "insert into user_activity (user_id, activity) values (1, repeat('a', 1000))", nullptr},
            {"token of nobody", "insert into api_token (token, name, user_id) values ('t', 'n', 99)", "api_token_user_id_fkey"},
            {"token status", "insert into api_token (token, name, user_id, status) values ('t', 'n', 1, 'Active')",
             "valid_api_token_status"},
            {"same stored token", "insert into api_token (token, name, user_id) values ('t', 'n', 1), ('t', 'm', 2)", "unique_api_token"},
            {"accepted invite without user",
             "insert into signup_invite (created_by_id, expires_at, status, accepted_at) values (1, now() + interval '1 day', 'accepted', now())",
             "signup_invite_status_user_id"},
            {"pending invite with accepted_at",
             "insert into signup_invite (created_by_id, expires_at, accepted_at) values (1, now() + interval '1 day', now())",
             "signup_invite_status_accepted_at"},
            {"accepted at expiry",
             "insert into signup_invite (created_by_id, expires_at, status, user_id, accepted_at) values (1, '2030-01-01Z', 'accepted', 2, '2030-01-01Z')",
             "signup_invite_accepted_before_expiry"},
            {"invite without expiry", "insert into signup_invite (created_by_id) values (1)", ""},
            {"two pending invites, one address",
             "insert into signup_invite (created_by_id, expires_at, email) values (1, now(), 'x@example.com'), (1, now(), 'X@example.com')",
             "unique_signup_invite_email"},
            {"pending and accepted invite, one address",
             "insert into signup_invite (created_by_id, expires_at, email, status, user_id, accepted_at) values (1, now() + interval '1 day', 'x@example.com', 'pending', null, null), (1, now() + interval '1 day', 'x@example.com', 'accepted', 2, now())",
             nullptr},
            {"two deleted invites, one address",
             "insert into signup_invite (created_by_id, expires_at, email, status) values (1, now(), 'x@example.com', 'deleted'), (1, now(), 'x@example.com', 'deleted')",
             nullptr},
            {"invites without address", "insert into signup_invite (created_by_id, expires_at) values (1, now()), (1, now())", nullptr},
            {"invite address", "insert into signup_invite (created_by_id, expires_at, email) values (1, now(), 'not an address')",
             "valid_signup_invite_email"},
            {"second settings row", "insert into site_settings (id) values (2)", "site_settings_id_check"},
            {"settings row 1 again", "insert into site_settings (id) values (1)", "site_settings_pkey"},
            {"rule of zero requests", "insert into rate_limit_setting (scope, max_requests, window_seconds) values ('ping', 0, 60)",
             "rate_limit_setting_max_requests_check"},
            {"two rules, one scope",
             "insert into rate_limit_setting (scope, max_requests, window_seconds) values ('ping', 1, 60), ('ping', 2, 60)",
             "rate_limit_setting_scope_key"},
            {"rules differing in case",
             "insert into rate_limit_setting (scope, max_requests, window_seconds) values ('ping', 1, 60), ('Ping', 2, 60)", nullptr},
        });
    // "generated always": a supplied id is refused by the server itself, naming no constraint.
    run_cases(db, {{"supplied user id", "insert into user_ (id, username, email, name) values (99, 'carol', 'c@example.com', 'x')", ""}});
}

// The rules differ on whether an ended row still counts. A deleted repository keeps its slug and a
// deleted review still blocks a new one by the same user, while a failed fork makes way for
// another. A change to one of the unique indexes should keep these cases apart.
TEST(Schema, TeamRepositoryAndPullConstraints) {
    VTEST_REQUIRE_PG();
    // Team slugs and personal repository slugs are compared without regard to case. Branch
    // patterns and refs are compared exactly, as in Git, so main and Main are two branches and a
    // pull between them is allowed.
    Db db(vtest::fresh_database("schema_repos"));
    // The fork cases use the seeded repositories: 3 is alice's and serves as a fork of bob's
    // repository 2, and 4 belongs to the team. A second fork needs a repository of its own, so
    // those cases insert fork2 first and fetch its id by slug.
    seed(db);
    // In "deleting a rule takes its approvers" the refusal at the end is the proof. The last
    // statement deletes alice only if no approver rows are left. If they are gone, the delete is
    // tried and fails because alice owns repositories; if they were still there, it would match
    // nothing, succeed, and the case would fail. "Approver who is deleted" uses a new user, carol,
    // so that no other reference can be the one that refuses.
    run_cases(
        db,
        {
            {"team slug differing in case", "insert into team (name, slug) values ('x', 'CORE')", "unique_team_slug"},
            {"team slug with a slash", "insert into team (name, slug) values ('x', 'a/b')", "valid_team_slug"},
            {"one-character team slug", "insert into team (name, slug) values ('x', 'a')", "valid_team_slug"},
            {"member twice", "insert into team_member (team_id, user_id, role) values (1, 1, 'owner'), (1, 1, 'member')",
             "unique_team_member"},
            {"member role", "insert into team_member (team_id, user_id, role) values (1, 1, 'admin')", "valid_team_member_role"},
            {"personal slugs differing in case", "insert into repo (created_by_id, name, slug) values (1, 'x', 'ONE')",
             "unique_created_by_repo_slug"},
            {"deleted repository keeps its slug",
             "update repo set status = 'deleted' where id = 1; insert into repo (created_by_id, name, slug) values (1, 'x', 'one')",
             "unique_created_by_repo_slug"},
            {"team and personal repository share a slug", "insert into repo (created_by_id, team_id, name, slug) values (1, 1, 'x', 'one')",
             nullptr},
            {"repository slug of 41 characters", "insert into repo (created_by_id, name, slug) values (1, 'x', repeat('a', 41))",
             "valid_repo_slug"},
            {"repository slug with dots", "insert into repo (created_by_id, name, slug) values (1, 'x', '..')", "valid_repo_slug"},
            {"repository visibility", "insert into repo (created_by_id, name, slug, visibility) values (1, 'x', 'xx', 'hidden')",
             "valid_repo_visibility"},
            {"fork of itself", "insert into repo_fork (repo_id, upstream_repo_id, owner_user_id, created_by_id) values (1, 1, 1, 1)",
             "valid_repo_fork_upstream"},
            {"fork with both owners",
             "insert into repo_fork (repo_id, upstream_repo_id, owner_user_id, owner_team_id, created_by_id) values (4, 1, 1, 1, 1)",
             "valid_repo_fork_owner"},
            {"fork owned by another than its creator",
             "insert into repo_fork (repo_id, upstream_repo_id, owner_user_id, created_by_id) values (3, 2, 2, 1)",
             "valid_repo_fork_owner_user"},
            {"second fork by one user",
             "insert into repo_fork (repo_id, upstream_repo_id, owner_user_id, created_by_id) values (3, 2, 1, 1); insert into repo (created_by_id, name, slug) values (1, 'f2', 'fork2'); insert into repo_fork (repo_id, upstream_repo_id, owner_user_id, created_by_id) select id, 2, 1, 1 from repo where slug = 'fork2'",
             "unique_repo_fork_by_user"},
            {"new fork after a failed one",
             "insert into repo_fork (repo_id, upstream_repo_id, owner_user_id, created_by_id, status) values (3, 2, 1, 1, 'failed'); insert into repo (created_by_id, name, slug) values (1, 'f2', 'fork2'); insert into repo_fork (repo_id, upstream_repo_id, owner_user_id, created_by_id) select id, 2, 1, 1 from repo where slug = 'fork2'",
             nullptr},
            {"patterns differing in case", "insert into branch_protection (repo_id, branch_pattern) values (1, 'main'), (1, 'Main')",
             nullptr},
            {"pattern twice", "insert into branch_protection (repo_id, branch_pattern) values (1, 'main'), (1, 'main')",
             "unique_branch_protection_repo_pattern"},
            {"approver who is deleted",
             "insert into user_ (username, email, name) values ('carol', 'carol@example.com', 'Carol'); insert into branch_protection (repo_id, branch_pattern) values (1, 'main'); insert into branch_protection_approver select b.id, u.id from branch_protection b, user_ u where u.username = 'carol'; delete from user_ where username = 'carol'",
             "branch_protection_approver_user_id_fkey"},
            {"deleting a rule takes its approvers",
             "insert into branch_protection (repo_id, branch_pattern) values (1, 'main'); insert into branch_protection_approver select id, 2 from branch_protection; delete from branch_protection; delete from user_ where username = 'alice' and not exists (select 1 from branch_protection_approver)",
             "repo_created_by_id_fkey"},
            {"pull from a branch into itself",
             "insert into repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, title, created_by_id) values (1, 'main', 1, 'main', 2, 'x', 1)",
             "valid_repo_pull_refs"},
            {"pull between names differing in case",
             "insert into repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, title, created_by_id) values (1, 'main', 1, 'Main', 2, 'x', 1)",
             nullptr},
            {"second open pull for one pair",
             "insert into repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, title, created_by_id) values (1, 'main', 1, 'feature', 2, 'x', 1)",
             "unique_open_repo_pull_refs"},
            {"draft beside an open pull",
             "insert into repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, title, created_by_id, status) values (1, 'main', 1, 'feature', 2, 'x', 1, 'draft')",
             nullptr},
            {"pull number twice",
             "insert into repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, title, created_by_id) values (1, 'main', 1, 'other', 1, 'x', 1)",
             "unique_repo_pull_number"},
            {"merge without target commit",
             "update repo_pull set status = 'merged', merged_by_id = 1, merged_at = now(), merge_commit_oid = 'a', source_oid_at_merge = 'b' where id = 1",
             "valid_repo_pull_merged_metadata"},
            {"indirect merge without target commit",
             "update repo_pull set status = 'merged', merged_by_id = 1, merged_at = now(), merge_commit_oid = 'a', source_oid_at_merge = 'b', merge_origin = 'indirect' where id = 1",
             nullptr},
            {"second review by one user", "insert into repo_pull_review (repo_pull_id, created_by_id) values (1, 2), (1, 2)",
             "unique_repo_pull_review_user"},
            {"new review after a deleted one",
             "insert into repo_pull_review (repo_pull_id, created_by_id, status) values (1, 2, 'deleted'); insert into repo_pull_review (repo_pull_id, created_by_id) values (1, 2)",
             "unique_repo_pull_review_user"},
        });
}

// Most tables here take one of several shapes, and the cases try the mixed ones: an attachment to
// a thread or a pull but not both or neither, a skill of a user or a team, a timer that runs once
// or at intervals, a lock that is free or fully held.
TEST(Schema, ThreadUploadSkillEventTimerAndLockConstraints) {
    VTEST_REQUIRE_PG();
    // Event scopes are tested as a small grammar: repo, team and user take one number, pull and
    // thread take two, joined by a slash. Leading zeros, zero itself, upper-case kinds and a wrong
    // count of numbers are refused. An empty array breaks another constraint than an array holding
    // a null, so the two need separate cases. In the case with a line end, the doubled backslash
    // reaches the server as an escape inside e'...', which makes it a real newline.
    Db db(vtest::fresh_database("schema_content"));
    // The days of a timer run from 0 to 6 in a list of one to seven entries. Repeats are allowed,
    // so {1,1} passes, while {0,1,2,3,4,5,6,1} is refused for its length although every day in it
    // is valid.
    seed(db);
    // 256 KiB is 262144 bytes: that much skill content passes and one byte more is refused.
    // "Request key twice" needs no second statement: its select reads two locks, so the one insert
    // writes two tickets with the same creator and the same request uuid.
    run_cases(
        db,
        {
            {"links as an object",
             "insert into repo_thread_reply (thread_id, id_path, kind, created_by_id, number, links) values (1, '2', 'comment', 1, 2, '{}')",
             "valid_repo_thread_reply_links_is_array"},
            {"reply version twice",
             "insert into repo_thread_reply (thread_id, id_path, kind, created_by_id, number) values (1, '1', 'comment', 1, 1)",
             "unique_repo_thread_reply_number_version"},
            {"thread kind", "update repo_thread set kind = 'bug'", "valid_repo_thread_kind"},
            {"thread size", "update repo_thread set size = 'medium'", "valid_repo_thread_size"},
            {"attachment to thread and pull",
             "insert into content_attachment (file_upload_id, thread_id, pull_id, attached_by_id) values (1, 1, 1, 1)",
             "content_attachment_one_entity"},
            {"attachment to nothing", "insert into content_attachment (file_upload_id, attached_by_id) values (1, 1)",
             "content_attachment_one_entity"},
            {"one upload on a thread and a pull",
             "insert into content_attachment (file_upload_id, thread_id, attached_by_id) values (1, 1, 1); insert into content_attachment (file_upload_id, pull_id, attached_by_id) values (1, 1, 1)",
             nullptr},
            {"one upload twice on a pull",
             "insert into content_attachment (file_upload_id, pull_id, attached_by_id) values (1, 1, 1), (1, 1, 1)",
             "content_attachment_pull_upload"},
            {"upload in two groups",
             "insert into file_upload_group (repo_id, name, created_by_id) values (1, 'a', 1), (1, 'b', 1); insert into file_upload_group_member select id, 1, 0 from file_upload_group",
             "file_upload_group_member_upload_unique"},
            {"negative position",
             "insert into file_upload_group (repo_id, name, created_by_id) values (1, 'a', 1); insert into file_upload_group_member select id, 1, -1 from file_upload_group",
             "file_upload_group_member_position_nonnegative"},
            {"skill slug with double hyphen",
             "insert into skill (user_id, slug, description, content, content_sha256, created_by_id) values (1, 'a--b', 'd', 'c', repeat('0', 64), 1)",
             "valid_skill_slug"},
            {"skill slug of 65 characters",
             "insert into skill (user_id, slug, description, content, content_sha256, created_by_id) values (1, repeat('a', 65), 'd', 'c', repeat('0', 64), 1)",
             "valid_skill_slug"},
            {"skill content of 256 KiB",
             "insert into skill (user_id, slug, description, content, content_sha256, created_by_id) values (1, 'a', 'd', repeat('c', 262144), repeat('0', 64), 1)",
             nullptr},
            {"skill content over 256 KiB",
             "insert into skill (user_id, slug, description, content, content_sha256, created_by_id) values (1, 'a', 'd', repeat('c', 262145), repeat('0', 64), 1)",
             "valid_skill_content"},
            {"skill of a user and a team",
             "insert into skill (user_id, team_id, slug, description, content, content_sha256, created_by_id) values (1, 1, 'a', 'd', 'c', repeat('0', 64), 1)",
             "valid_skill_scope"},
            {"upper-case skill slug",
             "insert into skill (user_id, slug, description, content, content_sha256, created_by_id) values (1, 'a-b', 'd', 'c', repeat('0', 64), 1), (1, 'A-B', 'd', 'c', repeat('0', 64), 1)",
             "valid_skill_slug"},
            {"slug freed by deletion",
             "insert into skill (user_id, slug, description, content, content_sha256, created_by_id, status) values (1, 'a-b', 'd', 'c', repeat('0', 64), 1, 'deleted'), (1, 'a-b', 'd', 'c', repeat('0', 64), 1, 'active')",
             nullptr},
            {"two active skills",
             "insert into skill (user_id, slug, description, content, content_sha256, created_by_id) values (1, 'a-b', 'd', 'c', repeat('0', 64), 1), (1, 'a-b', 'd', 'c', repeat('0', 64), 1)",
             "unique_user_skill_slug"},
            {"valid scopes", "insert into event (kind, scopes, summary) values ('k', '{repo:1,pull:1/2,thread:1/7,team:3,user:9}', '{}')",
             nullptr},
            {"no scope", "insert into event (kind, scopes, summary) values ('k', '{}', '{}')", "event_scopes_not_empty"},
            {"scope repo:01", "insert into event (kind, scopes, summary) values ('k', '{repo:1,repo:01}', '{}')", "valid_event_scopes"},
            {"scope pull:1", "insert into event (kind, scopes, summary) values ('k', '{pull:1}', '{}')", "valid_event_scopes"},
            {"scope Repo:1", "insert into event (kind, scopes, summary) values ('k', '{Repo:1}', '{}')", "valid_event_scopes"},
            {"null scope", "insert into event (kind, scopes, summary) values ('k', array['repo:1', null], '{}')", "valid_event_scopes"},
            {"only a null scope", "insert into event (kind, scopes, summary) values ('k', array[null]::text[], '{}')",
             "valid_event_scopes"},
            {"scope with a trailing line end", "insert into event (kind, scopes, summary) values ('k', array[e'user:1\\n'], '{}')",
             "valid_event_scopes"},
            {"scope user:0", "insert into event (kind, scopes, summary) values ('k', '{user:0}', '{}')", "valid_event_scopes"},
            {"scope thread:1/2/3", "insert into event (kind, scopes, summary) values ('k', '{thread:1/2/3}', '{}')", "valid_event_scopes"},
            {"once timer with a period",
             "insert into timer (created_by_id, message, schedule_kind, run_at, every_seconds) values (1, 'm', 'once', now(), 5)",
             "timer_schedule_shape"},
            {"interval timer with days only",
             "insert into timer (created_by_id, message, schedule_kind, every_seconds, days_of_week) values (1, 'm', 'interval', 5, '{1}')",
             "timer_schedule_shape"},
            {"day 7",
             "insert into timer (created_by_id, message, schedule_kind, time_of_day, days_of_week) values (1, 'm', 'interval', '09:00', '{7}')",
             "timer_days_of_week_valid"},
            {"no days",
             "insert into timer (created_by_id, message, schedule_kind, time_of_day, days_of_week) values (1, 'm', 'interval', '09:00', '{}')",
             "timer_days_of_week_valid"},
            {"eight days",
             "insert into timer (created_by_id, message, schedule_kind, time_of_day, days_of_week) values (1, 'm', 'interval', '09:00', '{0,1,2,3,4,5,6,1}')",
             "timer_days_of_week_valid"},
            {"repeated day",
             "insert into timer (created_by_id, message, schedule_kind, time_of_day, days_of_week) values (1, 'm', 'interval', '09:00', '{1,1}')",
             nullptr},
            {"timer of a team and a repository",
             "insert into timer (created_by_id, team_id, repo_id, message, schedule_kind, every_seconds) values (1, 1, 1, 'm', 'interval', 5)",
             "timer_scope_exclusive"},
            {"lock name with a slash", "insert into named_lock (scope_user_id, name) values (1, 'a/b')", "named_lock_name_valid"},
            {"lock name of 201 characters", "insert into named_lock (scope_user_id, name) values (1, repeat('a', 201))",
             "named_lock_name_valid"},
            {"lock names differing in case", "insert into named_lock (scope_user_id, name) values (1, 'deploy'), (1, 'Deploy')", nullptr},
            {"lock name twice", "insert into named_lock (repo_id, name) values (1, 'deploy'), (1, 'deploy')",
             "named_lock_repo_name_unique"},
            {"held lock without fence",
             "insert into named_lock (scope_user_id, name, holder_user_id, hold_depth, lease_expires_at) values (1, 'a', 1, 1, now())",
             "named_lock_holder_state_valid"},
            {"lease of 4 seconds",
             "insert into named_lock (scope_user_id, name) values (1, 'a'); insert into lock_ticket (request_uuid, lock_id, created_by_id, status, lease_seconds, wait_expires_at) select gen_random_uuid(), id, 1, 'waiting', 4, now() from named_lock",
             "lock_ticket_lease_seconds_valid"},
            {"held ticket without held_at",
             "insert into named_lock (scope_user_id, name) values (1, 'a'); insert into lock_ticket (request_uuid, lock_id, created_by_id, status, lease_seconds, wait_expires_at, fence_token) select gen_random_uuid(), id, 1, 'held', 5, now(), 1 from named_lock",
             "lock_ticket_state_valid"},
            {"request key twice",
             "insert into named_lock (scope_user_id, name) values (1, 'a'), (1, 'b'); insert into lock_ticket (request_uuid, lock_id, created_by_id, status, lease_seconds, finished_at) select '00000000-0000-0000-0000-000000000001', id, 1, 'released', 5, now() from named_lock",
             "lock_ticket_identity_request_unique"},
        });
    // The value arrives as text and is turned into a number before the comparison, because as text
    // "10" would sort before "9". The first value is stored in a statement of its own so that the
    // two draws happen in a known order.
    auto fence = std::stoll(db.scalar("select nextval('named_lock_fence_seq')"));
    // A later draw must be greater, as a fence token is meant to tell a newer holding of a lock
    // from an older one.
    EXPECT_LT(fence, std::stoll(db.scalar("select nextval('named_lock_fence_seq')")));
}

// The lock checks call functions or test a range; each must refuse exactly the rows its expression as first
// written refused, under the same name, null columns included. Every combination of a grid of rows is written,
// and the check that refused it (the first by name, as the server applies them) is set beside the one the
// written-out expressions name.
TEST(Schema, LockChecksRefuseWhatTheirExpressionsRefused) {
    // The expected name is worked out in SQL by a case expression whose branches stand in
    // alphabetical order of the constraint names, the order in which the server applies checks. A
    // new check on either table has to be put in at its alphabetical place.
    VTEST_REQUIRE_PG();
    // Each row is inserted inside a block with its own exception handler. A refusal undoes that
    // one insert, its constraint name is read from the diagnostics, and the loop goes on. Other
    // errors than a check violation are not caught and end the whole test.
    Db db(vtest::fresh_database("schema_lock_checks"));
    // Supplies user 1, the owner of the locks and tickets in the grid. Without that user the
    // inserts would fail on a foreign key, which the handler does not catch.
    seed(db);
    // An admitted lock is deleted at once, because the same name comes up again with other columns
    // and would break the unique name. Admitted tickets can stay, since each has a random request
    // uuid. The lock called queue is inserted after the first loop, as that loop's deletes would
    // remove it; the tickets hang on it, and the update at the end of the test uses it.
    db.exec(R"(
        create temporary table outcome (tbl text, expected text, refused text);
        do $$
        declare
            r record;
            v_refused text;
            v_lock bigint;
        begin
            for r in
                select n.v as name, h.v as holder, d.v as depth, l.v as lease_end, f.v as fence,
                       case
                           when not ((h.v is null and d.v = 0 and l.v is null and f.v is null)
                                     or (h.v is not null and d.v > 0 and l.v is not null and f.v is not null))
                               then 'named_lock_holder_state_valid'
                           when not (char_length(n.v) between 1 and 200 and n.v ~ '^[A-Za-z0-9._-]+$')
                               then 'named_lock_name_valid'
                           else ''
                       end as expected
                from (values ('a'), ('A.b_c-9'), (''), ('a/b'), ('a b'), (repeat('a', 200)), (repeat('a', 201)),
                             (e'a\n'), ('é')) n(v),
                     (values (null::bigint), (1)) h(v), (values (0), (1), (2), (-1)) d(v),
                     (values (null::timestamptz), (now())) l(v), (values (null::bigint), (7)) f(v)
            loop
                v_refused := '';
                begin
                    insert into named_lock (scope_user_id, name, holder_user_id, hold_depth, lease_expires_at, fence_token)
                    values (1, r.name, r.holder, r.depth, r.lease_end, r.fence);
                    delete from named_lock;
                exception when check_violation then
                    get stacked diagnostics v_refused = constraint_name;
                end;
                insert into outcome values ('named_lock', r.expected, v_refused);
            end loop;

            insert into named_lock (scope_user_id, name) values (1, 'queue') returning id into v_lock;
            for r in
                select s.v as status, e.v as lease, w.v as wait_end, f.v as fence, h.v as held_at, x.v as finished_at,
                       case
                           when not (e.v between 5 and 300) then 'lock_ticket_lease_seconds_valid'
                           when not ((s.v = 'waiting' and w.v is not null
                                          and f.v is null and h.v is null and x.v is null)
                                     or (s.v = 'held' and w.v is not null and f.v is not null
                                          and h.v is not null and x.v is null)
                                     or (s.v in ('released', 'cancelled', 'expired', 'deadlocked') and x.v is not null))
                               then 'lock_ticket_state_valid'
                           when not (s.v in ('waiting', 'held', 'released', 'cancelled', 'expired', 'deadlocked'))
                               then 'lock_ticket_status_valid'
                           else ''
                       end as expected
                from (values ('waiting'), ('held'), ('released'), ('cancelled'), ('expired'), ('deadlocked'),
                             ('Held'), ('other'), ('')) s(v),
                     (values (4), (5), (300), (301)) e(v),
                     (values (null::timestamptz), (now())) w(v), (values (null::bigint), (7)) f(v),
                     (values (null::timestamptz), (now())) h(v), (values (null::timestamptz), (now())) x(v)
            loop
                v_refused := '';
                begin
                    insert into lock_ticket (request_uuid, lock_id, created_by_id, status, lease_seconds,
                                             wait_expires_at, fence_token, held_at, finished_at)
                    values (gen_random_uuid(), v_lock, 1, r.status, r.lease, r.wait_end, r.fence, r.held_at,
                            r.finished_at);
                exception when check_violation then
                    get stacked diagnostics v_refused = constraint_name;
                end;
                insert into outcome values ('lock_ticket', r.expected, v_refused);
            end loop;
        end
        $$;
    )");
    // An admitted row is stored as an empty string on both sides, so the plain comparison works
    // and no null can hide a difference.
    EXPECT_EQ(db.scalar("select count(*) from outcome where expected <> refused"), "0");
    // An empty outcome table would pass the check above, so the totals are fixed too. Locks: 9
    // names x 2 x 4 x 2 x 2 is 288 rows. Per name 3 of 32 combinations have a valid state (one
    // free, depths 1 and 2 held), so 9 x 29 = 261 fail on it; of the 27 left, 3 good names give 9
    // admitted and 6 bad ones 18. Tickets: 576 rows, half with a lease of 4 or 301; of the other
    // 288, 2 x (1 + 1 + 4 x 8) = 68 are admitted.
    EXPECT_EQ(db.scalar("select string_agg(tbl || ' ' || coalesce(nullif(refused, ''), 'admitted') || ' ' || n, ', ' "
                        "order by tbl, refused) from (select tbl, refused, count(*) n from outcome group by tbl, refused) c"),
              "lock_ticket admitted 68, lock_ticket lock_ticket_lease_seconds_valid 288, lock_ticket lock_ticket_state_valid 220, "
              "named_lock admitted 9, named_lock named_lock_holder_state_valid 261, named_lock named_lock_name_valid 18");
    // The state check, applied first, refuses every unknown status, so the status check is compared on its own.
    EXPECT_EQ(db.scalar("select count(*) from (values ('waiting'), ('held'), ('released'), ('cancelled'), ('expired'), "
                        "('deadlocked'), ('Held'), ('other'), (''), (null)) s(v) where lock_ticket_status_is_valid(s.v) "
                        "is distinct from (s.v in ('waiting', 'held', 'released', 'cancelled', 'expired', 'deadlocked'))"),
              "0");
    // A missing status never reaches the checks (not null comes first); the state function still answers for one
    // as the expression does.
    EXPECT_EQ(db.scalar("select count(*) from (values (null::timestamptz), (now())) w(v), (values (null::bigint), (7)) f(v), "
                        "(values (null::timestamptz), (now())) h(v), (values (null::timestamptz), (now())) x(v) "
                        "where lock_ticket_state_is_valid(row(1, gen_random_uuid(), gen_random_uuid(), 1, 1, null, 30, "
                        "w.v, f.v, h.v, x.v, now(), now())::lock_ticket) is distinct from "
                        "((null::text = 'waiting' and w.v is not null and f.v is null and h.v is null and x.v is null) "
                        "or (null::text = 'held' and w.v is not null and f.v is not null and h.v is not null and x.v is null) "
                        "or (null::text in ('released', 'cancelled', 'expired', 'deadlocked') and x.v is not null))"),
              "0");
    // The comparison above called the function directly. This ties it to the table, by showing
    // that the constraint consists of that call and nothing else.
    EXPECT_EQ(db.scalar("select pg_get_constraintdef(oid) from pg_constraint where conname = 'lock_ticket_status_valid'"),
              "CHECK (lock_ticket_status_is_valid(status))");
    // An update is checked as an insert is: a held lock that loses its fence is refused.
    auto freed = db.attempt("update named_lock set holder_user_id = 1, hold_depth = 1, lease_expires_at = now() where name = 'queue'");
    // The row was inserted free, so its fence is null. The update sets holder, depth and lease end
    // but no fence, which fits neither the free shape nor the held one.
    EXPECT_EQ(freed.constraint, "named_lock_holder_state_valid");
}

// A ticket call goes its own shorter way in the common cases; in every case it must answer as the function
// before it did and leave the same rows. Each case of the table is set up afresh and run by the current
// function, then again by the former one (restored by the down script), and the answers (or the errors) and
// the rows after are set side by side. Timestamps the calls write are compared as "now".
TEST(Schema, TicketCallsAnswerAndWriteAsTheFormerFunction) {
    VTEST_REQUIRE_PG();
    // One connection serves the whole test. The case table, the outcomes and the pg_temp functions
    // belong to its session and would vanish with it, and they have to outlast the down script.
    Db db(vtest::fresh_database("schema_ticket_calls"));
    // Supplies team 1 and users 1 and 2, to which the cases refer. In the script below, lk and tk
    // do not insert anything; they return the text of an insert, and a case joins such texts into
    // its setup. The remaining columns are the arguments of the call: action, scope user, team,
    // name, caller, ticket and lease. Ticket 7, for example, becomes the uuid ending in
    // 000000000007.
    seed(db);
    // Lock 10 of team 1; its tickets' uuids end in their ids. Users 1 and 2.
    db.exec(R"(
        create temporary table ticket_call_case (n integer, setup text, action text, scope_user bigint,
                                                 team bigint, name text, caller bigint, ticket integer,
                                                 lease integer);
        create temporary table ticket_call_outcome (version text, n integer, answer text, after text);
        create function pg_temp.lk(p_holder bigint, p_depth integer, p_lease_end text, p_fence bigint) returns text
        language sql as $$
            select format('insert into named_lock (id, uuid, team_id, name, holder_user_id, hold_depth, '
                          'lease_expires_at, fence_token) values (10, ''10000000-0000-0000-0000-000000000010'', 1, '
                          '''deploy'', %s, %s, %s, %s);', coalesce(p_holder::text, 'null'), p_depth,
                          coalesce(quote_literal(p_lease_end), 'null'), coalesce(p_fence::text, 'null'))
        $$;
        create function pg_temp.tk(p_id integer, p_user bigint, p_status text, p_wait_end text, p_fence bigint)
        returns text language sql as $$
            select format('insert into lock_ticket (id, uuid, request_uuid, lock_id, created_by_id, status, '
                          'lease_seconds, wait_expires_at, fence_token, held_at, finished_at) values (%s, %L, %L, 10, %s, '
                          '%L, 30, %L, %s, %s, %s);', p_id, format('00000000-0000-0000-0000-%s', lpad(p_id::text, 12, '0')),
                          format('20000000-0000-0000-0000-%s', lpad(p_id::text, 12, '0')), p_user, p_status,
                          p_wait_end, coalesce(p_fence::text, 'null'),
                          case when p_status = 'held' then '''2029-12-31 23:50:00+00''' else 'null' end,
                          case when p_status in ('waiting', 'held') then 'null' else '''2029-12-31 23:55:00+00''' end)
        $$;
        -- The lease and the waits end after the calls' moment (2030-01-01 00:00) unless said otherwise.
        insert into ticket_call_case
        select row_number() over (), c.* from (values
            (pg_temp.lk(1, 1, '2030-01-01 00:01+00', 5) || pg_temp.tk(1, 1, 'held', '2030-01-01 00:01+00', 5),
             'release', null::bigint, 1::bigint, 'deploy', 1::bigint, 1, 0),
            (pg_temp.lk(1, 2, '2030-01-01 00:01+00', 5) || pg_temp.tk(1, 1, 'held', '2030-01-01 00:01+00', 5)
             || pg_temp.tk(3, 1, 'held', '2030-01-01 00:01+00', 5), 'release', null, 1, 'deploy', 1, 1, 0),
            (pg_temp.lk(1, 1, '2030-01-01 00:01+00', 5) || pg_temp.tk(1, 1, 'held', '2030-01-01 00:01+00', 5)
             || pg_temp.tk(2, 2, 'waiting', '2030-01-01 00:05+00', null), 'release', null, 1, 'deploy', 1, 1, 0),
            (pg_temp.lk(1, 1, '2030-01-01 00:01+00', 5) || pg_temp.tk(1, 1, 'held', '2030-01-01 00:01+00', 5)
             || pg_temp.tk(2, 2, 'waiting', '2029-12-31 23:59+00', null), 'release', null, 1, 'deploy', 1, 1, 0),
            (pg_temp.lk(1, 1, '2030-01-01 00:01+00', 5) || pg_temp.tk(1, 1, 'held', '2030-01-01 00:01+00', 5)
             || pg_temp.tk(2, 2, 'waiting', '2030-01-01 00:05+00', null), 'release', null, 1, 'deploy', 2, 2, 0),
            (pg_temp.lk(1, 1, '2030-01-01 00:01+00', 5) || pg_temp.tk(1, 1, 'held', '2030-01-01 00:01+00', 5)
             || pg_temp.tk(4, 1, 'released', '2030-01-01 00:01+00', 4), 'release', null, 1, 'deploy', 1, 4, 0),
            (pg_temp.lk(null, 0, null, null) || pg_temp.tk(4, 1, 'released', '2030-01-01 00:01+00', 4),
             'release', null, 1, 'deploy', 1, 4, 0),
            (pg_temp.lk(1, 1, '2030-01-01 00:01+00', 5) || pg_temp.tk(1, 1, 'held', '2030-01-01 00:01+00', 5),
             'release', null, 1, 'deploy', 2, 1, 0),
            (pg_temp.lk(1, 1, '2030-01-01 00:01+00', 5) || pg_temp.tk(1, 1, 'held', '2030-01-01 00:01+00', 5),
             'release', null, 1, 'other', 1, 1, 0),
            (pg_temp.lk(1, 1, '2030-01-01 00:01+00', 5) || pg_temp.tk(1, 1, 'held', '2030-01-01 00:01+00', 5),
             'release', 1, null, 'deploy', 1, 1, 0),
            (pg_temp.lk(1, 1, '2030-01-01 00:01+00', 5) || pg_temp.tk(1, 1, 'held', '2030-01-01 00:01+00', 5),
             'release', null, 1, 'deploy', 1, 9, 0),
            (pg_temp.lk(1, 1, '2029-12-31 23:59+00', 5) || pg_temp.tk(1, 1, 'held', '2029-12-31 23:59+00', 5),
             'release', null, 1, 'deploy', 1, 1, 0),
            (pg_temp.lk(1, 1, '2030-01-01 00:01+00', 5) || pg_temp.tk(1, 1, 'held', '2030-01-01 00:01+00', 5),
             'renew', null, 1, 'deploy', 1, 1, 45),
            (pg_temp.lk(1, 2, '2030-01-01 00:01+00', 5) || pg_temp.tk(1, 1, 'held', '2030-01-01 00:01+00', 5)
             || pg_temp.tk(3, 1, 'held', '2030-01-01 00:01+00', 5), 'renew', null, 1, 'deploy', 1, 3, 20),
            (pg_temp.lk(1, 1, '2030-01-01 00:01+00', 5) || pg_temp.tk(1, 1, 'held', '2030-01-01 00:01+00', 5)
             || pg_temp.tk(2, 2, 'waiting', '2030-01-01 00:05+00', null), 'renew', null, 1, 'deploy', 1, 1, 45),
            (pg_temp.lk(1, 1, '2030-01-01 00:01+00', 5) || pg_temp.tk(1, 1, 'held', '2030-01-01 00:01+00', 5)
             || pg_temp.tk(2, 2, 'waiting', '2030-01-01 00:05+00', null), 'renew', null, 1, 'deploy', 2, 2, 45),
            (pg_temp.lk(null, 0, null, null) || pg_temp.tk(5, 1, 'expired', '2030-01-01 00:01+00', 4),
             'renew', null, 1, 'deploy', 1, 5, 45),
            (pg_temp.lk(2, 1, '2030-01-01 00:01+00', 6) || pg_temp.tk(1, 1, 'held', '2030-01-01 00:01+00', 5),
             'renew', null, 1, 'deploy', 1, 1, 45),
            (pg_temp.lk(1, 1, '2029-12-31 23:59+00', 5) || pg_temp.tk(1, 1, 'held', '2029-12-31 23:59+00', 5),
             'renew', null, 1, 'deploy', 1, 1, 45),
            (pg_temp.lk(1, 1, '2030-01-01 00:01+00', 5) || pg_temp.tk(1, 1, 'held', '2030-01-01 00:01+00', 5),
             'read', null, 1, 'deploy', 1, 1, 0),
            (pg_temp.lk(1, 1, '2030-01-01 00:01+00', 5) || pg_temp.tk(1, 1, 'held', '2030-01-01 00:01+00', 5)
             || pg_temp.tk(6, 1, 'waiting', '2030-01-01 00:05+00', null)
             || pg_temp.tk(7, 2, 'waiting', '2030-01-01 00:05+00', null), 'read', null, 1, 'deploy', 2, 7, 0),
            (pg_temp.lk(1, 1, '2030-01-01 00:01+00', 5) || pg_temp.tk(1, 1, 'held', '2030-01-01 00:01+00', 5)
             || pg_temp.tk(2, 2, 'waiting', '2029-12-31 23:59+00', null), 'read', null, 1, 'deploy', 1, 1, 0),
            (pg_temp.lk(null, 0, null, null) || pg_temp.tk(2, 2, 'waiting', '2030-01-01 00:05+00', null),
             'read', null, 1, 'deploy', 2, 2, 0),
            (pg_temp.lk(null, 0, null, null) || pg_temp.tk(4, 1, 'released', '2030-01-01 00:01+00', 4),
             'read', null, 1, 'deploy', 2, 4, 0)
        ) c;
        create function pg_temp.norm(p_row jsonb) returns jsonb language sql as $$
            select jsonb_object_agg(key, case when value = to_jsonb(now()) then to_jsonb('now'::text) else value end)
            from jsonb_each(p_row)
        $$;
        create function pg_temp.run_ticket_calls(p_version text) returns void language plpgsql as $$
        declare
            c record;
            v_answer text;
            v_state text;
        begin
            for c in select * from ticket_call_case order by n loop
                delete from lock_ticket;
                delete from named_lock;
                perform setval('named_lock_fence_seq', 100);
                execute c.setup;
                begin
                    select pg_temp.norm(to_jsonb(a))::text into v_answer
                    from lock_ticket_call(c.action, c.scope_user, c.team, null, c.name, c.caller,
                                          format('00000000-0000-0000-0000-%s', lpad(c.ticket::text, 12, '0'))::uuid,
                                          c.lease, '2030-01-01 00:00+00') a;
                exception when others then
                    get stacked diagnostics v_state = returned_sqlstate;
                    v_answer := 'error ' || v_state;
                end;
                insert into ticket_call_outcome
                select p_version, c.n, v_answer,
                       (select jsonb_agg(pg_temp.norm(to_jsonb(l)) order by l.id) from named_lock l)::text || ' '
                       || coalesce((select jsonb_agg(pg_temp.norm(to_jsonb(t)) order by t.id)
                                    from lock_ticket t)::text, '');
            end loop;
        end
        $$;
        select pg_temp.run_ticket_calls('current');
    )");
    // The current function has already run at the end of the script above. Undoing step 68 puts
    // the former one back under the same name, so the same runner now reaches it. The step must
    // leave the lock tables usable, as the runner fills them again.
    admtest::apply_down(db, 68, 68);
    if (HasFatalFailure()) return;
    // For each case the runner empties tickets before locks, as tickets refer to locks, and sets
    // the fence sequence back to 100 so that both versions hand out the same tokens. The setup
    // runs outside the block that catches errors, so its rows survive a refused call and are
    // compared as well. The two runs have different values of now(), hence norm(), which replaces
    // them with the word now.
    db.exec("select pg_temp.run_ticket_calls('former')");
    // 24 cases in two versions. Without this count, two empty runs would agree with each other.
    EXPECT_EQ(db.scalar("select count(*) from ticket_call_outcome"), "48");
    // One direction of except is enough, because each version has exactly one row per case number:
    // a difference leaves the current row over. The answer lists the numbers of the differing
    // cases, and except treats two nulls as equal.
    EXPECT_EQ(db.scalar("select coalesce(string_agg(n::text, ', ' order by n), 'none') from ("
                        "select n, answer, after from ticket_call_outcome where version = 'current' except "
                        "select n, answer, after from ticket_call_outcome where version = 'former') d"),
              "none");
    // The cases reach every answer the calls give.
    EXPECT_EQ(db.scalar("select string_agg(case when answer like 'error%' then answer else answer::jsonb ->> 'outcome' end, "
                        "', ' order by n) from ticket_call_outcome where version = 'former'"),
              "done, done, done, done, done, done, done, not_found, not_found, not_found, missing, expire, ticket, "
              "ticket, ticket, error VL002, error VL001, error VL004, expire, ticket, ticket, ticket, ticket, not_found");
    // Applies the step again on a database that has lock rows in it, and leaves the schema at its
    // latest version.
    admtest::apply_up(db, 68, 68);
}

// lock_acquire takes its common paths in fewer statements than the version before it; on every path it must
// answer and write as that version did. The same calls go to a database at the version before and to one at
// the current one, and each answer is set beside the other: every column (random uuids and the calls' own
// clock as whether they agree with the rows written), then every row of locks and tickets and the counters.
TEST(Schema, LockAcquireAnswersAndWritesAsTheVersionBefore) {
    VTEST_REQUIRE_PG();
    // Two databases instead of one run after the other, because the calls build on each other and
    // each version needs its own unbroken history.
    Db before(vtest::fresh_database("schema_lock_before"));
    Db now(vtest::fresh_database("schema_lock_now"));
    // Undoes step 67 and nothing else, in one of the two databases. It happens before any rows are
    // added, so both start from the same data.
    admtest::apply_down(before, 67, 67);
    if (HasFatalFailure()) return;
    // Both get the same rows in the same order, so ids and sequences start out equal and can be
    // compared directly at the end.
    for (Db* db : {&before, &now}) {
        seed(*db);
        // Carol becomes user 3. A queue of two waiters behind a holder needs three different
        // users.
        db->exec("insert into user_ (username, email, name) values ('carol', 'carol@example.com', 'Carol')");
    }
    // A call: scope (user, team, repo), lock name, caller, request uuid, lease and wait seconds, seconds after
    // the start. "set" runs plain statements instead (the same in both databases). outcome: what the call
    // must answer, or the error's text.
    struct Call {
        // Also a switch: the exact text "set" makes answer() run the arguments as plain SQL.
        const char* what;
        // Nine parts separated by a comma and a space, which is where answer() cuts. No part may
        // contain that pair of characters itself.
        const char* args;
        // Matched as the start of the answer or as the complete text after "ERROR:  ". Null means
        // that nothing is checked, as for the "set" entries.
        const char* outcome;
    };
    // The calls form one story and nothing is undone between them, so an entry moved or removed
    // changes what later ones find. User 2 holds t from second 0, others queue, and at second 100
    // that lease is over. The waits on f and g end at seconds 10 and 100; asked at 20, f is free
    // to take while g goes to its waiter first. User 1 holds x and waits for y, user 2 holds y, so
    // user 2 asking for x closes the circle. The guard row is deleted last because no call would
    // work after it.
    const Call calls[] = {
        {"first use of a lock", "1, null, null, 'a', 1, 1, 30, 0, 0", "ticket"},
        {"re-entry with a longer lease", "1, null, null, 'a', 1, 2, 60, 0, 1", "ticket"},
        {"re-entry with a shorter lease", "1, null, null, 'a', 1, 3, 10, 0, 2", "ticket"},
        {"the request again, nobody waiting", "1, null, null, 'a', 1, 1, 300, 0, 3", "ticket"},
        {"the request for a new lock", "1, null, null, 'b', 1, 1, 30, 0, 3", "reused"},
        {"the uuid of another user", "null, 1, null, 't', 2, 1, 30, 0, 0", "ticket"},
        {"held by another", "null, 1, null, 't', 1, 4, 30, 0, 1", "busy"},
        {"the first waiter", "null, 1, null, 't', 1, 5, 30, 30, 1", "ticket"},
        {"the second waiter", "null, 1, null, 't', 3, 6, 30, 60, 2", "ticket"},
        {"a waiting request again", "null, 1, null, 't', 3, 6, 30, 60, 3", "ticket"},
        {"the holder re-enters while others wait", "null, 1, null, 't', 2, 7, 30, 0, 4", "ticket"},
        {"the holder's request again while others wait", "null, 1, null, 't', 2, 1, 30, 0, 5", "ticket"},
        {"a request for another lock that exists", "1, null, null, 'a', 1, 5, 30, 0, 5", "reused"},
        {"a waiter asks anew without waiting", "null, 1, null, 't', 3, 8, 30, 0, 6", "busy"},
        {"the holder's lease ended", "null, 1, null, 't', 1, 9, 30, 0, 100", "expire"},
        {"set",
         "insert into named_lock (team_id, name) values (1, 'f'), (1, 'g'); "
         "insert into lock_ticket (request_uuid, lock_id, created_by_id, status, lease_seconds, wait_expires_at) "
         "select ('00000000-0000-4000-8000-0000000000' || case name when 'f' then '98' else '99' end)::uuid, id, 2, "
         "'waiting', 30, "
         "timestamptz '2030-01-01 00:00:00+00' + case name when 'f' then interval '10 s' else interval '100 s' end "
         "from named_lock where team_id = 1 and name in ('f', 'g') order by name",
         nullptr},
        {"a free lock whose waits ended", "null, 1, null, 'f', 1, 10, 30, 0, 20", "ticket"},
        {"a free lock passes to its waiter first", "null, 1, null, 'g', 1, 11, 30, 0, 20", "lock is busy"},
        {"and a wait after the waiter", "null, 1, null, 'g', 1, 12, 30, 30, 20", "ticket"},
        {"held for a queue", "null, 1, null, 'h', 2, 21, 30, 0, 0", "ticket"},
        {"a short wait", "null, 1, null, 'h', 1, 22, 30, 5, 0", "ticket"},
        {"a wait behind one that ended", "null, 1, null, 'h', 3, 23, 30, 30, 10", "ticket"},
        {"one lock held", "null, 1, null, 'x', 1, 13, 30, 0, 0", "ticket"},
        {"another held", "null, 1, null, 'y', 2, 14, 30, 0, 0", "ticket"},
        {"a wait for the other", "null, 1, null, 'y', 1, 15, 30, 30, 1", "ticket"},
        {"the crossed wait", "null, 1, null, 'x', 2, 16, 30, 30, 1", "deadlock"},
        {"the crossed wait again", "null, 1, null, 'x', 2, 16, 30, 30, 2", "ticket"},
        {"a repository's lock", "null, null, 1, 'r', 1, 17, 30, 0, 0", "ticket"},
        {"a free lock asked with a wait", "2, null, null, 'c', 2, 18, 30, 30, 0", "ticket"},
        {"set",
         "select outcome from lock_ticket_call('release', 2, null, null, 'c', 2, (select uuid from lock_ticket "
         "where request_uuid = '00000000-0000-4000-8000-000000000018'), 0, "
         "timestamptz '2030-01-01 00:00:00+00')",
         nullptr},
        {"a released lock taken again", "2, null, null, 'c', 2, 19, 30, 0, 1", "ticket"},
        {"set", "delete from lock_graph_guard", nullptr},
        {"the guard row missing", "2, null, null, 'c', 2, 20, 30, 0, 2", "not found"},
    };
    // Makes one call and returns its answer as a single string that can be compared between the
    // databases. A refused call yields its error text, and a "set" entry an empty string.
    auto answer = [](Db& db, const Call& c) {
        if (std::string(c.what) == "set") {
            db.exec(c.args);
            return std::string();
        }
        // The arguments, with the request's number made a uuid and the seconds a time.
        std::string a = c.args;
        // Cuts the arguments at each comma and space. With "1, null, null, 'a', 1, 2, 60, 0, 1"
        // parts[3] is 'a' with its quotes, ready for the SQL, parts[5] is request 2 and parts[8]
        // is one second after the start.
        std::vector<std::string> parts;
        for (std::size_t at = 0; at != std::string::npos;) {
            auto comma = a.find(", ", at);
            // For the last part, npos is passed as the length and takes the rest of the string;
            // npos in `at` then ends the loop.
            parts.push_back(a.substr(at, comma == std::string::npos ? comma : comma - at));
            at = comma == std::string::npos ? comma : comma + 2;
        }
        // The answer is set beside the rows by a statement of its own, which sees what the call wrote.
        auto sql = fmt::format(
            "drop table if exists answer; "
            "create temporary table answer as select * from lock_acquire({}, {}, {}, {}, {}, "
            "'00000000-0000-4000-8000-{:012}', {}, {}, timestamptz '2030-01-01 00:00:00+00' + interval '{} s'); "
            "select concat_ws('|', outcome, answer_lock_id, lock_name, lock_lease_end, ticket_id, ticket_request_uuid, "
            "ticket_status, ticket_lease_seconds, ticket_wait_end, ticket_fence_token, queue_position, "
            "coalesce((select (uuid, name, lease_expires_at) is not distinct from (lock_uuid, lock_name, lock_lease_end) "
            "from named_lock where id = answer_lock_id), num_nonnulls(lock_uuid, lock_name, lock_lease_end) = 0), "
            "coalesce((select (uuid, request_uuid, status, lease_seconds, wait_expires_at, fence_token, held_at, "
            "finished_at, created_at) is not distinct from (ticket_uuid, ticket_request_uuid, ticket_status, "
            "ticket_lease_seconds, ticket_wait_end, ticket_fence_token, ticket_held_at, ticket_finished_at, "
            "ticket_created_at) from lock_ticket where id = ticket_id), num_nonnulls(ticket_uuid, ticket_status) = 0)) "
            "from answer",
            parts[0], parts[1], parts[2], parts[3], parts[4], std::stoi(parts[5]), parts[6], parts[7], parts[8]);
        // The request number is converted with stoi so that the format can pad it with zeros: 16
        // gives the uuid ending in 000000000016, and the release of lock c finds request 18 by the
        // same rule. Random uuids would differ between the databases, so they are compared with
        // the stored row on the server and enter the string as true or false.
        auto out = db.attempt(sql);
        // An error by its first line: the lines after it name the line of the function that raised it.
        if (!out.ok) return out.message.substr(0, out.message.find('\n'));
        // The result is that of the last statement, one row with one column. concat_ws leaves
        // nulls out, so a column has no fixed place in the string, but the two agreement flags are
        // never null and stand at the end. Where the answer names no lock or ticket, a flag is
        // true if the columns belonging to it are null as well.
        return out.rows.at(0).at(0).value_or("");
    };
    // Both databases take each step before the next one begins, so the first entry reported is the
    // one where they part. Later failures may only follow from it.
    for (const auto& c : calls) {
        auto old_answer = answer(before, c);
        auto new_answer = answer(now, c);
        EXPECT_EQ(new_answer, old_answer) << c.what;
        // Equal answers could both be out of step with their tables. The last two flags, for the
        // lock row and the ticket row, must therefore be true; errors and "set" entries have no
        // flags to look at.
        if (!new_answer.empty() && !new_answer.starts_with("ERROR")) {
            EXPECT_TRUE(new_answer.ends_with("|t|t")) << c.what << ": " << new_answer;
        }
        // Agreement alone would not show that a call reached the path it is named for, so the
        // outcome is checked too.
        if (c.outcome) {
            EXPECT_TRUE(new_answer.starts_with(c.outcome) || new_answer == std::string("ERROR:  ") + c.outcome)
                << c.what << ": " << new_answer;
        }
    }
    // What is left behind, in three parts. Random uuids are left out, and held_at and finished_at
    // count only as set or not set, since they follow the clock of each database. Lease and wait
    // ends derive from the time passed in and are compared in full. Sequence values also reveal a
    // draw that left no row, because a draw is not undone by a failed call.
    const char* rows[] = {
        "select string_agg(concat_ws('|', id, scope_user_id, team_id, repo_id, name, holder_user_id, hold_depth, "
        "lease_expires_at, fence_token), ', ' order by id) from named_lock",
        "select string_agg(concat_ws('|', id, lock_id, created_by_id, request_uuid, status, lease_seconds, "
        "wait_expires_at, fence_token, held_at is not null, finished_at is not null), ', ' order by id) from lock_ticket",
        "select (select last_value from named_lock_fence_seq) || ' ' || (select last_value from lock_ticket_id_seq) "
        "|| ' ' || (select last_value from named_lock_id_seq)",
    };
    for (const char* q : rows) EXPECT_EQ(now.scalar(q), before.scalar(q)) << q;
}

// The document is kept by triggers, so the test writes to the tables and reads the column, without
// calling any function that rebuilds it.
TEST(Schema, ThreadSearchDocumentFollowsCurrentReplyVersions) {
    VTEST_REQUIRE_PG();
    Db db(vtest::fresh_database("schema_search"));
    seed(db);
    // Gives "t" or "f", as booleans arrive in text form. The word passes through the same English
    // configuration as the document, so it is compared by its stem.
    auto matches = [&](const char* word) {
        return db.scalar(fmt::format("select search_document @@ plainto_tsquery('english', '{}') from repo_thread where id = 1", word));
    };
    // Changes the seeded reply in place, which shows that an update of the body is followed as
    // well as an insert.
    db.exec("update repo_thread_reply set body = 'pineapple' where id = 1");
    EXPECT_EQ(matches("pineapple"), "t");
    // The same reply number with version 2. The newest version stands for the reply, so the word
    // of version 1 must disappear although its row is still there.
    db.exec(
        "insert into repo_thread_reply (thread_id, id_path, kind, created_by_id, number, version, body) values (1, '1', 'comment', 1, 1, 2, 'walrus')");
    EXPECT_EQ(matches("walrus"), "t");
    EXPECT_EQ(matches("pineapple"), "f");
    // Deleting the newest version brings the one before it back into the document; it does not
    // remove the reply.
    db.exec("update repo_thread_reply set is_deleted = true where number = 1 and version = 2");
    EXPECT_EQ(matches("walrus"), "f");
    EXPECT_EQ(matches("pineapple"), "t");
    // Now no version is left undeleted, and the reply contributes nothing.
    db.exec("update repo_thread_reply set is_deleted = true where number = 1");
    EXPECT_EQ(matches("pineapple"), "f");
    db.exec("update repo_thread set title = 'giraffe'");
    EXPECT_EQ(matches("giraffe"), "t");
    // A status change must leave the document exactly as it is. The text form is compared, so a
    // shift in positions or weights would show too.
    auto before = db.scalar("select search_document::text from repo_thread where id = 1");
    db.exec("update repo_thread set status = 'closed'");
    EXPECT_EQ(db.scalar("select search_document::text from repo_thread where id = 1"), before);
}

// A thread's search document grown reply by reply is, after every write, the one parsed from all of its
// text at once: same lexemes, same positions, same weights.
TEST(Schema, ThreadSearchDocumentGrownReplyByReplyIsTheRebuiltOne) {
    VTEST_REQUIRE_PG();
    Db db(vtest::fresh_database("schema_search_append"));
    seed(db);
    // The title begins with a stop word and the body ends with one. Stop words give no lexeme but
    // still use up a position, so an append that continued from the last stored lexeme would
    // number the following words too low.
    db.exec("update repo_thread set title = 'The seal', body = 'seal watch of' where id = 1");
    // The reference: title with weight A, body with B and all replies as one text with C. Per
    // reply number the newest undeleted version counts, joined in order of number with a space
    // between. If the rule for building the document changes, this expression has to change with
    // it.
    const std::string rebuilt =
        "select (setweight(to_tsvector('english', t.title), 'A') || setweight(to_tsvector('english', t.body), 'B') "
        "|| setweight(to_tsvector('english', coalesce((select string_agg(c.body, ' ' order by c.number) from ("
        "select distinct on (r.number) r.number, r.body from repo_thread_reply r where r.thread_id = t.id and not r.is_deleted "
        "order by r.number, r.version desc) c), '')), 'C'))::text from repo_thread t where t.id = 1";
    const std::string stored = "select search_document::text from repo_thread where id = 1";
    // The seed already holds reply 1, so the first call of add() writes number 2.
    int number = 1;
    // Returns the SQL and does not run it, but the number is drawn at once. The body goes between
    // single quotes as it is, so it must not contain one.
    auto add = [&number](const std::string& body) {
        ++number;
        return fmt::format(
            "insert into repo_thread_reply (thread_id, id_path, kind, created_by_id, number, body) "
            "values (1, '{0}', 'comment', 1, {0}, '{1}')",
            number, body);
    };
    // Puts a space between the words and none at the ends: "floe" three times gives "floe floe
    // floe".
    auto repeated = [](const char* word, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += std::string(i ? " " : "") + word;
        return out;
    };
    // One write and the name it is reported under.
    struct Write {
        const char* what;
        std::string sql;
    };
    // The entries of a braced list are evaluated from first to last, so add() numbers them as they
    // stand: "walrus on the" is 2 and "a an the" is 3, the numbers the later edit and deletion
    // use. A new add() above those two would redirect them. PostgreSQL keeps at most 256 positions
    // per lexeme: floe has 1 + 200 = 201 after the large reply and passes the limit with 60 more.
    // The tag split over two replies becomes one token when the texts are joined, so words already
    // stored must go. "The end" gets number 18 and belongs before 99 and 100.
    const std::vector<Write> writes = {
        {"ends in stop words", add("walrus on the")},
        {"only stop words", add("a an the")},
        {"empty", add("")},
        {"after stop words", add("ice floe")},
        {"opens a tag", add("see <b class")},
        {"closes the tag", add("x> text after")},
        {"after the tag", add("walrus")},
        {"a lexeme near the bound", add(repeated("floe", 200))},
        {"crosses the bound", add(repeated("floe", 60) + " the")},
        {"past the bound", add("floe floe the a")},
        {"the title's lexeme past the bound", add(repeated("seal", 300))},
        {"spaces and marks", add("  spaced-out   words, end-")},
        {"an address", add("http://example.org/a b")},
        {"edit of an earlier reply",
         "insert into repo_thread_reply (thread_id, id_path, kind, created_by_id, number, version, body) "
         "values (1, '3', 'comment', 1, 3, 2, 'walrus herd of')"},
        {"after the edit", add("the calf")},
        {"deletion of a reply", "update repo_thread_reply set is_deleted = true where number = 2"},
        {"after the deletion", add("of the ice")},
        {"after the last stop words", add("sheet")},
        {"replies numbered below the last",
         "insert into repo_thread_reply (thread_id, id_path, kind, created_by_id, number, body) "
         "values (1, '100', 'comment', 1, 100, 'late'), (1, '99', 'comment', 1, 99, 'early')"},
        {"title change", "update repo_thread set title = 'Seals of the north' where id = 1"},
        {"after the title change", add("the end")},
    };
    // The writes pile up on one thread, so each is tried on a document shaped by all earlier ones,
    // and the name in the output points at the first write that broke it.
    for (const auto& w : writes) {
        db.exec(w.sql);
        // The text form of a tsvector shows lexemes, positions and weights, so comparing strings
        // covers all three.
        EXPECT_EQ(db.scalar(stored), db.scalar(rebuilt)) << w.what;
    }
}

}  // namespace
