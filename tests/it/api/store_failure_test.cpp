// The store failing under a REST request: a read or write whose table cannot be reached is the server's
// failure, 500 "db_error" "An internal error occurred.", the token's own lookup included; a row the schema
// refuses is 409 under the refusing constraint's name. Nothing of a refused write is stored, no face logs the
// failure, and the same request answers as before once the store is back. An event the store refuses is
// logged and leaves its write standing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "vtest/server_log.hpp"

namespace {

// The suite shares one server, so a fault left in its store would reach the cases after it. The
// faults are therefore undone right after the request they are meant for.
class ApiStoreFailure : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "apistore"});
        apitest::make_user(*srv, "ann");
        apitest::make_team(*srv, "core", "ann", "owner");
        // "app" is the repository the thread, pull and upload reads go to, and later the source of
        // the forks. It is public, so users other than ann can fork it.
        auto r = apitest::call(*srv, "POST", "/api/v1/users/ann/repos", "tok-ann",
                               R"({"name":"n","slug":"app","visibility":"public","default_branch":"main"})");
        ASSERT_EQ(r.status, 201) << r.body;
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    static vtest::ServerProcess* srv;
};

vtest::ServerProcess* ApiStoreFailure::srv = nullptr;

// A fault put into the store for one request and taken out again on every path, a failed expectation or a
// thrown one included, so that no later case meets it.
class StoreFault {
public:
    // The undo statement is held by value, as it has to last until the destructor. The server is
    // held by reference and must outlive the guard. If `make` throws, no object comes into being
    // and the undo does not run, so it is not applied to a fault that was not made.
    StoreFault(const vtest::ServerProcess& srv, const std::string& make, std::string undo) : srv_(srv), undo_(std::move(undo)) {
        apitest::sql(srv_, make);
    }
    // A destructor that lets an exception out ends the program, and this one may run while another
    // exception is already on its way, so whatever the undo throws stops here.
    ~StoreFault() {
        try {
            apitest::sql(srv_, undo_);
        } catch (...) {}
    }
    // A copy would run the undo a second time. The functions below can still return a guard by
    // value, because C++17 builds a returned temporary directly in the caller's variable.
    StoreFault(const StoreFault&) = delete;
    StoreFault& operator=(const StoreFault&) = delete;

private:
    const vtest::ServerProcess& srv_;
    std::string undo_;
};

// Renaming makes statements that name the table fail while its rows, indexes and constraints stay,
// so the undo restores everything by renaming it back. The name is pasted into the SQL and must be
// a plain identifier.
StoreFault table_away(const vtest::ServerProcess& srv, const std::string& table) {
    return StoreFault(srv, "alter table " + table + " rename to " + table + "_away", "alter table " + table + "_away rename to " + table);
}

// A trigger on `table` that refuses each row of `events` (for each row fitting `when`, an SQL condition on NEW
// or OLD) with the error "refused by the test"; `deferred` makes it a constraint trigger that runs at the
// COMMIT, so that the statements pass and the commit is refused.
StoreFault refusing(const vtest::ServerProcess& srv, const std::string& table, const std::string& events, const std::string& when = "",
                    bool deferred = false) {
    // Function and trigger have one fixed name, so a server can hold a single fault of this kind
    // at a time; the guard of one case must be gone before the next is made.
    const std::string body =
        "create function refuse_in_test() returns trigger language plpgsql as $$ begin raise exception 'refused by the test'; end $$; ";
    // PostgreSQL lets an insert trigger look at NEW alone and a delete trigger at OLD alone, so a
    // condition has to suit all the events it is combined with. The cases that name insert, update
    // and delete together pass none.
    const std::string condition = when.empty() ? "" : " when (" + when + ")";
    // PostgreSQL allows deferral for constraint triggers alone, and those run after the row
    // change; hence "after" in the first form. The plain form runs before the change and stops the
    // statement itself.
    const std::string trigger = deferred
                                    ? "create constraint trigger refuse_in_test after " + events + " on " + table +
                                          " deferrable initially deferred for each row" + condition + " execute function refuse_in_test();"
                                    : "create trigger refuse_in_test before " + events + " on " + table + " for each row" + condition +
                                          " execute function refuse_in_test();";
    // CASCADE takes the trigger along with the function, so the undo needs neither the table's
    // name nor the trigger's kind.
    return StoreFault(srv, body + trigger, "drop function refuse_in_test() cascade");
}

// Whether `needle` shows in the server's output after `from` within a minute: its output is read as it comes.
bool logged(const vtest::ServerProcess& srv, std::size_t from, const std::string& needle) {
    // Polls every 10 milliseconds and returns at the first hit, so the full minute is spent only
    // when the text does not come. The steady clock keeps the limit independent of changes to the
    // system time.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < until;) {
        // Searching starts at `from`, an offset into the output taken before the request, so the
        // same words logged by an earlier case do not count.
        if (srv.output().find(needle, from) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The lines the REST face itself logged at warn or error since `from`: a store failure it answers is told to the
// client and to no log (the background work of the server, which meets the same fault, logs apart).
std::vector<std::string> face_lines(const vtest::ServerProcess& srv, std::size_t from) {
    std::vector<std::string> out;
    // One copy of the output is taken for all six patterns, as more may arrive while they are
    // matched.
    const std::string said = srv.output().substr(from);
    // The patterns are a level and the start of a logger name. The lines come out grouped by
    // pattern and not in order of time, which is enough for the callers: they compare the result
    // with an empty list.
    for (const char* pattern : {"ERROR voskarn::api*", "WARN voskarn::api*", "ERROR voskarn::http*", "WARN voskarn::http*",
                                "ERROR voskarn::face*", "WARN voskarn::face*"})
        for (auto& line : vtest::lines_fitting(said, pattern)) out.push_back(std::move(line));
    return out;
}

TEST_F(ApiStoreFailure, ATableOutOfReachIsADbErrorAndTheSameRequestAnswersOnceItIsBack) {
    // `table` is the one taken away for the request, and `answered` is the outcome of the same
    // request with the table back in place.
    struct Case {
        const char* table;
        const char* method;
        std::string target;
        std::string body;
        std::string answered;  // with the store there
    };
    const std::string repo = "/api/v1/users/ann/repos/app";
    // The api_token row fails in the token's lookup, before the route reads anything of its own,
    // and must still be 500 and not 401. The two POST rows store something on their second try, so
    // one more thread in "app" and one more timer of ann remain for later cases.
    const Case cases[] = {
        {"api_token", "GET", "/api/v1/users/self", "", "200"},
        {"repo", "GET", "/api/v1/users/ann/repos", "", "200"},
        {"team", "GET", "/api/v1/teams/core", "", "200"},
        {"repo_thread", "GET", repo + "/threads", "", "200"},
        {"repo_pull", "GET", repo + "/pulls", "", "200"},
        {"file_upload", "GET", repo + "/uploads", "", "200"},
        {"timer", "GET", "/api/v1/users/ann/timers", "", "200"},
        {"repo_thread", "POST", repo + "/threads", R"({"title":"t","body":"b"})", "201"},
        {"timer", "POST", "/api/v1/users/ann/timers", R"({"message":"m","run_in":"1h"})", "201"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " without " + c.table);
        // The table is away for exactly one request and is put back before the answer is judged.
        apitest::sql(*srv, std::string("alter table ") + c.table + " rename to " + c.table + "_away");
        auto failed = apitest::call(*srv, c.method, c.target, "tok-ann", c.body);
        apitest::sql(*srv, std::string("alter table ") + c.table + "_away rename to " + c.table);
        EXPECT_EQ(apitest::error_of(failed), "500 db_error: An internal error occurred.");
        // The repeated request shows that the missing table caused the failure, and that the
        // server needs no restart to recover from it.
        EXPECT_EQ(apitest::outcome(apitest::call(*srv, c.method, c.target, "tok-ann", c.body)), c.answered);
    }
}

// What the reads of the other resources need: a repository of rows (a thread with a reply, a pull with a
// review, a branch rule, an upload group), a fork of "app", a lock ticket, a sign-up invite, and staff.
struct ReadRig {
    // The path of the repository that holds the rows; the cases append "/threads/1", "/pulls/1"
    // and so on to it.
    std::string rows = "/api/v1/users/ann/repos/rows";
    // Filled with the uuids the server or the world gave out, except `event`, which is an event's
    // numeric id as text.
    std::string rule, review, group, fork, ticket, event;
};

// Failures are thrown here instead of asserted: gtest's ASSERT macros need a function that returns
// void, and a half-built rig must not reach the cases.
ReadRig make_read_rig(vtest::ServerProcess& srv) {
    ReadRig rig;
    apitest::make_user(srv, "sid", true);
    // The world writes straight into the server's database, which makes the thread, pull and
    // review without going through the routes under test.
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url(), .connections = 1});
    auto ann = world.run(models::user::find_by_username(world.db(), "ann"));
    if (!ann) throw std::runtime_error("ann: " + ann.error().debug());
    const auto rows = world.repo(*ann, "rows");
    // These are the first thread and the first pull of a new repository, which is why the cases
    // can address both as number 1.
    world.reply(world.thread(rows, *ann), *ann, "first");
    const auto pull = world.pull(rows, *ann, {.source_ref = "topic"});
    rig.review = world.review(pull, *ann, models::RepoPullReviewStatus::Open, "looks fine").uuid.to_string();
    // Sends a request that must create something and returns the new uuid; another status than 201
    // becomes an exception that carries the answer's text.
    auto made = [&srv](const std::string& method, const std::string& target, const std::string& token, const std::string& body,
                       const std::string& content_type = "application/json") {
        auto r = apitest::call(srv, method, target, token, body, content_type);
        if (r.status != 201) throw std::runtime_error(method + " " + target + ": " + std::to_string(r.status) + " " + r.body);
        return apitest::str(apitest::json(r), "uuid");
    };
    rig.rule = made("POST", rig.rows + "/protections", "tok-ann",
                    R"({"branch_pattern":"main","require_pull":false,"require_pull_single_commit":false,"require_fastforward":false,)"
                    R"("require_owner_merge":false,"allow_owner_bypass":false,"require_num_approvals":0})");
    // A multipart body has "--" and the boundary before each part, an empty line between a part's
    // headers and its content, and "--" once more after the last boundary. Lines end in CRLF, and
    // the boundary text must not occur in the content.
    const std::string boundary = "vk-store-fault";
    rig.group =
        made("POST", rig.rows + "/upload-groups", "tok-ann",
             "--" + boundary + "\r\ncontent-disposition: form-data; name=\"name\"\r\n\r\nset\r\n--" + boundary +
                 "\r\ncontent-disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\ncontent-type: text/plain\r\n\r\nbytes\r\n--" +
                 boundary +
                 "\r\ncontent-disposition: form-data; name=\"file\"; filename=\"b.txt\"\r\ncontent-type: text/plain\r\n\r\nbytes\r\n--" +
                 boundary + "--\r\n",
             "multipart/form-data; boundary=" + boundary);
    // The copy is owned by the team "core", which gives the cases a team repository, "app-copy",
    // for the skill route that has to look at the membership.
    rig.fork = made("POST", "/api/v1/users/ann/repos/app/forks", "tok-ann", R"({"owner_team_slug":"core","slug":"app-copy"})");
    // The fork's clone runs in the background: the reads of its repository answer only once it has completed.
    for (const auto patience = std::chrono::steady_clock::now() + vtest::kProcessPatience;;) {
        const auto r = apitest::call(srv, "GET", "/api/v1/forks/" + rig.fork, "tok-ann");
        if (r.status == 200 && apitest::str(apitest::json(r), "status") == "completed") break;
        // Tested after the request, so the fork is asked about at least once, and the last answer
        // is there for the message.
        if (std::chrono::steady_clock::now() > patience)
            throw std::runtime_error("the fork did not complete: " + std::to_string(r.status) + " " + r.body);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    rig.ticket =
        made("POST", "/api/v1/users/ann/locks/reads/tickets", "tok-ann", R"({"request_uuid":"00000000-0000-4000-8000-00000000f001"})");
    // The uuid is dropped, since the cases read the invites as a list.
    made("POST", "/api/v1/signup-invites", "tok-sid", R"({"expires_at":"1d"})");
    // The newest event of a repository's creation; its id is what the route for a single event
    // takes.
    rig.event = apitest::sql(srv, "select max(id) from event where kind = 'repo-created'");
    return rig;
}

// Built once for the suite's server, whichever case asks first.
const ReadRig& read_rig(vtest::ServerProcess& srv) {
    // A local static is built at the first call and then kept, so `srv` matters in that call
    // alone; this works because the suite has one server. If building throws, the static stays
    // unbuilt and the next call tries again.
    static const ReadRig rig = make_read_rig(srv);
    return rig;
}

// A read of each resource whose table the store cannot reach is the server's failure, answered as such and
// logged by no face; the same read answers once the table is back.

TEST_F(ApiStoreFailure, AReadOfEachResourceWhoseTableIsAwayIsADbErrorThatNoFaceLogs) {
    // Asked for before the first fault is set, since building the rig needs all the tables in
    // place.
    const ReadRig& rig = read_rig(*srv);
    struct Case {
        const char* table;
        std::string target;
        const char* token;
    };
    const std::string& rows = rig.rows;
    const std::string thread = rows + "/threads/1";
    const std::string pull = rows + "/pulls/1";
    // The table taken away is one the read depends on, not always the one its path suggests: the
    // participants of a thread come from its replies, and the skills of a team need the
    // membership. Rows with the same target and different tables test the separate lookups of one
    // route. The token tok-sid belongs to a staff user, for the routes ann may not read.
    const Case cases[] = {
        {"repo", "/api/v1/users/ann/check-repo-slug?slug=fresh", "tok-ann"},
        {"repo", "/api/v1/teams/core/check-repo-slug?slug=fresh", "tok-ann"},
        {"team", "/api/v1/check-team-slug?slug=fresh", "tok-ann"},
        {"team", "/api/v1/users?team_slug=core", "tok-sid"},
        {"user_activity", "/api/v1/users/ann/activity", "tok-ann"},
        {"repo", "/api/v1/teams/core/repos", "tok-ann"},
        {"branch_protection", rows + "/protections", "tok-ann"},
        {"branch_protection", rows + "/protections/" + rig.rule, "tok-ann"},
        {"repo_fork", "/api/v1/users/ann/repos/app/forks", "tok-ann"},
        {"repo_fork", "/api/v1/forks/" + rig.fork, "tok-ann"},
        {"repo_pull", pull, "tok-ann"},
        {"branch_protection", pull + "/protection", "tok-ann"},
        {"repo_pull_review", pull + "/reviews", "tok-ann"},
        {"repo_pull_review", pull + "/reviews/" + rig.review, "tok-ann"},
        {"repo_thread_reply", thread + "/replies", "tok-ann"},
        {"repo_thread_reply", thread + "/replies/1", "tok-ann"},
        {"repo_thread_reply", thread + "/participants", "tok-ann"},
        {"repo_thread_reply", thread + "/replies/1/versions", "tok-ann"},
        {"repo_thread_reply", thread + "/replies/1/versions/1", "tok-ann"},
        {"file_upload_group", rows + "/upload-groups", "tok-ann"},
        {"file_upload_group", rows + "/upload-groups/" + rig.group, "tok-ann"},
        {"lock_ticket", "/api/v1/users/ann/locks/reads/tickets/" + rig.ticket, "tok-ann"},
        {"signup_invite", "/api/v1/signup-invites", "tok-sid"},
        {"rate_limit_setting", "/api/v1/rate-limits", "tok-sid"},
        {"site_settings", "/api/v1/site-settings", "tok-sid"},
        {"team_member", "/api/v1/teams/core/members", "tok-ann"},
        {"team_member", "/api/v1/teams/core/members/ann", "tok-ann"},
        {"user_activity", "/api/v1/teams/core/activity", "tok-ann"},
        {"event", "/api/v1/events?scope=repo:ann/app", "tok-ann"},
        {"event", "/api/v1/events/" + rig.event, "tok-ann"},
        {"skill", "/api/v1/users/ann/skills", "tok-ann"},
        {"skill", rows + "/skills", "tok-ann"},
        // The scope of a skill route that cannot be resolved for a store failure is that failure, not "skill".
        {"repo", rows + "/skills", "tok-ann"},
        {"team", "/api/v1/teams/core/skills", "tok-ann"},
        {"team_member", "/api/v1/teams/core/skills", "tok-ann"},
        {"team_member", "/api/v1/teams/core/repos/app-copy/skills", "tok-ann"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " without " + c.table);
        // Taken before the fault, so that face_lines looks at nothing logged for earlier rows.
        const std::size_t from = srv->output().size();
        {
            // The guard lives to the end of this block. The repeated read below stands outside it
            // and so meets the table again.
            auto away = table_away(*srv, c.table);
            EXPECT_EQ(apitest::error_of(apitest::call(*srv, "GET", c.target, c.token)), "500 db_error: An internal error occurred.");
        }
        // Compared with an empty list and not by its size, so that a failure prints the lines that
        // were logged.
        EXPECT_EQ(face_lines(*srv, from), std::vector<std::string>{});
        EXPECT_EQ(apitest::outcome(apitest::call(*srv, "GET", c.target, c.token)), "200");
    }
}

// A write the store refuses, in its statement or at its COMMIT, is the server's failure: 500 "db_error", no
// face logs it, and what the write would have changed stays as it was.
TEST_F(ApiStoreFailure, AWriteOfEachResourceTheStoreRefusesIsADbErrorAndChangesNothing) {
    const ReadRig& rig = read_rig(*srv);
    // wbob joins the team so that his role can be changed and his membership removed; wcy stays
    // outside it, to be the one who is added.
    apitest::make_user(*srv, "wbob");
    apitest::make_user(*srv, "wcy");
    apitest::make_team(*srv, "core", "wbob", "member");
    const std::string& rows = rig.rows;
    const std::string thread = rows + "/threads/1";
    const std::string pull = rows + "/pulls/1";
    // Here a failed create is recorded and gives an empty string, where the rig's helper of the
    // same name throws; the case goes on and the rows that use the uuid fail in their turn.
    auto made = [this](const std::string& method, const std::string& target, const std::string& token, const std::string& body,
                       const std::string& content_type = "application/json") {
        auto r = apitest::call(*srv, method, target, token, body, content_type);
        EXPECT_EQ(r.status, 201) << method << " " << target << " " << r.body;
        return r.status == 201 ? apitest::str(apitest::json(r), "uuid") : std::string();
    };
    // Sends a form with a single file part of fixed content; the file name is what tells the
    // uploads apart.
    auto upload = [&](const std::string& filename) {
        const std::string boundary = "vk-store-fault";
        return made("POST", rows + "/uploads", "tok-ann",
                    "--" + boundary + "\r\ncontent-disposition: form-data; name=\"file\"; filename=\"" + filename +
                        "\"\r\ncontent-type: text/plain\r\n\r\nbytes\r\n--" + boundary + "--\r\n",
                    "multipart/form-data; boundary=" + boundary);
    };
    const std::string loose = upload("loose.txt");
    // Attached to the thread just below, so that the detach row has something to remove. "loose"
    // stays unattached for the attach row and for the upload's own update and delete.
    const std::string linked = upload("linked.txt");
    ASSERT_EQ(apitest::call(*srv, "POST", thread + "/attachments", "tok-ann", R"({"upload_uuid":")" + linked + "\"}").status, 201);
    // Two tokens because two rows need different starting states: the revoke row takes an active
    // one, the delete row one that is already revoked.
    const std::string spare = made("POST", "/api/v1/api-tokens", "tok-ann", R"({"name":"spare"})");
    const std::string revoked = made("POST", "/api/v1/api-tokens", "tok-ann", R"({"name":"revoked"})");
    ASSERT_EQ(apitest::call(*srv, "PUT", "/api/v1/api-tokens/" + revoked + "/revoke", "tok-ann").status, 200);
    const std::string invite = made("POST", "/api/v1/signup-invites", "tok-sid", R"({"expires_at":"2d"})");
    // Created disabled, as the cases need the stored row to change and delete, not a limit on
    // requests.
    const std::string rule = made("POST", "/api/v1/rate-limits", "tok-sid",
                                  R"({"scope":"api:ping-user","max_requests":5,"window_seconds":60,"is_enabled":false})");
    // In this raw literal the \n stays two characters, which JSON reads as a line break inside the
    // document.
    const std::string kept_skill = R"({"content":"---\nname: kept\ndescription: d\n---\n"})";
    ASSERT_EQ(apitest::call(*srv, "POST", "/api/v1/users/ann/skills", "tok-ann", kept_skill).status, 201);
    // A lease long enough that no case meets it run out.
    const std::string held = made("POST", "/api/v1/users/ann/locks/writes/tickets", "tok-ann",
                                  R"({"request_uuid":"00000000-0000-4000-8000-00000000f002","lease_seconds":300})");
    // The tickets of this case belong to the lock "writes", apart from the rig's "reads", so the
    // two do not queue behind each other.
    const std::string ticket = "/api/v1/users/ann/locks/writes/tickets/" + held;

    // `table`, `events`, `when` and `at_commit` describe the trigger for `refusing`. `state` is a
    // query whose result is taken before the fault and again after it, and the two must agree.
    struct Case {
        const char* what;
        std::string table, events, when;
        const char* method;
        std::string target, token, body;
        std::string state;  // what stays
        bool at_commit = false;
    };
    // For the rows where the trigger need not know which statement the route uses: whether a
    // removal is done by a DELETE or by marking the row, it is refused.
    const std::string any = "insert or update or delete";
    // The conditions on user_ refuse just the change under test, so that another update of the
    // same table would pass. The rows marked at_commit let the statements succeed and fail the
    // COMMIT; for the team the trigger sits on team_member while the state counts teams, so the
    // team's row must vanish with the transaction. Rows may share a target, such as an upload that
    // is updated and then deleted, because each write is refused and leaves the target as it was.
    const std::vector<Case> cases = {
        {"user create", "user_", "insert", "", "POST", "/api/v1/users", "tok-sid",
         R"({"username":"wnew","email":"wnew@example.com","name":"N"})", "select count(*) from user_ where username = 'wnew'"},
        {"user create, at its commit", "user_", "insert", "", "POST", "/api/v1/users", "tok-sid",
         R"({"username":"wnew","email":"wnew@example.com","name":"N"})", "select count(*) from user_ where username = 'wnew'", true},
        {"user update", "user_", "update", "new.name is distinct from old.name", "PUT", "/api/v1/users/wbob", "tok-sid",
         R"({"name":"changed"})", "select name from user_ where username = 'wbob'"},
        {"user deactivation", "user_", "update", "old.is_active and not new.is_active", "DELETE", "/api/v1/users/wcy", "tok-sid", "",
         "select is_active from user_ where username = 'wcy'"},
        {"branch rule create", "branch_protection", "insert", "", "POST", rows + "/protections", "tok-ann",
         R"({"branch_pattern":"dev","require_pull":false,"require_pull_single_commit":false,"require_fastforward":false,)"
         R"("require_owner_merge":false,"allow_owner_bypass":false,"require_num_approvals":0})",
         "select count(*) from branch_protection"},
        {"branch rule update", "branch_protection", any, "", "PUT", rows + "/protections/" + rig.rule, "tok-ann",
         R"({"require_pull":true})", "select require_pull from branch_protection where uuid = '" + rig.rule + "'"},
        {"branch rule delete", "branch_protection", any, "", "DELETE", rows + "/protections/" + rig.rule, "tok-ann", "",
         "select count(*) from branch_protection where uuid = '" + rig.rule + "'"},
        {"fork create", "repo_fork", "insert", "", "POST", "/api/v1/users/ann/repos/app/forks", "tok-wbob", R"({"slug":"app-refused"})",
         "select count(*) from repo where slug = 'app-refused'"},
        {"pull update", "repo_pull", "update", "", "PUT", pull, "tok-ann", R"({"title":"changed"})",
         "select title from repo_pull where number = 1 and target_repo_id = (select id from repo where slug = 'rows')"},
        {"pull status", "repo_pull", "update", "", "PUT", pull + "/status", "tok-ann", R"({"status":"closed"})",
         "select status from repo_pull where number = 1 and target_repo_id = (select id from repo where slug = 'rows')"},
        {"review delete", "repo_pull_review", any, "", "DELETE", pull + "/reviews/" + rig.review, "tok-ann", "",
         "select status from repo_pull_review where uuid = '" + rig.review + "'"},
        {"reply create", "repo_thread_reply", any, "", "POST", thread + "/replies", "tok-ann", R"({"kind":"comment","body":"more"})",
         "select count(*) from repo_thread_reply"},
        {"reply update", "repo_thread_reply", any, "", "PATCH", thread + "/replies/1", "tok-ann", R"({"body":"changed"})",
         "select count(*) || ' ' || bool_or(is_deleted) from repo_thread_reply"},
        {"reply delete", "repo_thread_reply", any, "", "DELETE", thread + "/replies/1", "tok-ann", "",
         "select count(*) || ' ' || bool_or(is_deleted) from repo_thread_reply"},
        {"reply version delete", "repo_thread_reply", any, "", "DELETE", thread + "/replies/1/versions/1", "tok-ann", "",
         "select count(*) || ' ' || bool_or(is_deleted) from repo_thread_reply"},
        {"upload update", "file_upload", "update", "", "PUT", rows + "/uploads/" + loose, "tok-ann", R"({"description":"changed"})",
         "select description from file_upload where uuid = '" + loose + "'"},
        {"upload delete", "file_upload", "update", "", "DELETE", rows + "/uploads/" + loose, "tok-ann", "",
         "select status from file_upload where uuid = '" + loose + "'"},
        {"upload group update", "file_upload_group", "update", "", "PUT", rows + "/upload-groups/" + rig.group, "tok-ann",
         R"({"name":"changed"})", "select name from file_upload_group where uuid = '" + rig.group + "'"},
        {"attach", "content_attachment", any, "", "POST", thread + "/attachments", "tok-ann", R"({"upload_uuid":")" + loose + "\"}",
         "select count(*) from content_attachment"},
        {"detach", "content_attachment", any, "", "DELETE", thread + "/attachments/" + linked, "tok-ann", "",
         "select count(*) from content_attachment"},
        {"lock heartbeat", "named_lock", "update", "", "PUT", ticket, "tok-ann", R"({"lease_seconds":200})",
         "select lease_expires_at from named_lock where name = 'writes'"},
        {"lock release", "lock_ticket", "update", "", "DELETE", ticket, "tok-ann", "",
         "select status from lock_ticket where uuid = '" + held + "'"},
        {"token create", "api_token", "insert", "", "POST", "/api/v1/api-tokens", "tok-ann", R"({"name":"refused"})",
         "select count(*) from api_token"},
        {"token revoke", "api_token", "update", "", "PUT", "/api/v1/api-tokens/" + spare + "/revoke", "tok-ann", "",
         "select status from api_token where uuid = '" + spare + "'"},
        {"token delete", "api_token", "update", "", "DELETE", "/api/v1/api-tokens/" + revoked, "tok-ann", "",
         "select status from api_token where uuid = '" + revoked + "'"},
        {"invite create", "signup_invite", "insert", "", "POST", "/api/v1/signup-invites", "tok-sid", R"({"expires_at":"1d"})",
         "select count(*) from signup_invite"},
        {"invite update", "signup_invite", "update", "", "PUT", "/api/v1/signup-invites/" + invite, "tok-sid",
         R"({"email":"kim@example.com"})", "select coalesce(email, '-') from signup_invite where uuid = '" + invite + "'"},
        {"invite delete", "signup_invite", "update", "", "DELETE", "/api/v1/signup-invites/" + invite, "tok-sid", "",
         "select status from signup_invite where uuid = '" + invite + "'"},
        {"rate-limit create", "rate_limit_setting", "insert", "", "POST", "/api/v1/rate-limits", "tok-sid",
         R"({"scope":"api:activity-update","max_requests":5,"window_seconds":60,"is_enabled":false})",
         "select count(*) from rate_limit_setting"},
        {"rate-limit update", "rate_limit_setting", any, "", "PUT", "/api/v1/rate-limits/" + rule, "tok-sid", R"({"max_requests":9})",
         "select max_requests from rate_limit_setting where uuid = '" + rule + "'"},
        {"rate-limit delete", "rate_limit_setting", any, "", "DELETE", "/api/v1/rate-limits/" + rule, "tok-sid", "",
         "select count(*) from rate_limit_setting where uuid = '" + rule + "'"},
        {"site settings", "site_settings", "update", "", "PUT", "/api/v1/site-settings", "tok-sid", R"({"signup_invite_max_per_24h":7})",
         "select signup_invite_max_per_24h from site_settings"},
        {"team create", "team", "insert", "", "POST", "/api/v1/teams", "tok-ann", R"({"name":"Refused","slug":"w-refused"})",
         "select count(*) from team where slug = 'w-refused'"},
        {"team create, at its commit", "team_member", "insert", "", "POST", "/api/v1/teams", "tok-ann",
         R"({"name":"Refused","slug":"w-refused"})", "select count(*) from team where slug = 'w-refused'", true},
        {"team update", "team", "update", "", "PUT", "/api/v1/teams/core", "tok-ann", R"({"name":"changed"})",
         "select name from team where slug = 'core'"},
        {"member add", "team_member", any, "", "POST", "/api/v1/teams/core/members", "tok-ann", R"({"username":"wcy","role":"member"})",
         "select count(*) from team_member"},
        {"member add, at its commit", "team_member", "insert", "", "POST", "/api/v1/teams/core/members", "tok-ann",
         R"({"username":"wcy","role":"member"})", "select count(*) from team_member", true},
        {"member role", "team_member", any, "", "PUT", "/api/v1/teams/core/members/wbob", "tok-ann", R"({"role":"owner"})",
         "select string_agg(role::text, ',' order by user_id) from team_member"},
        {"member removal", "team_member", any, "", "DELETE", "/api/v1/teams/core/members/wbob", "tok-ann", "",
         "select count(*) from team_member"},
        {"skill create", "skill", any, "", "POST", "/api/v1/users/ann/skills", "tok-ann",
         R"({"content":"---\nname: fresh\ndescription: d\n---\n"})", "select count(*) from skill"},
        {"skill replace", "skill", any, "", "PUT", "/api/v1/users/ann/skills/kept", "tok-ann",
         R"({"content":"---\nname: kept\ndescription: changed\n---\n"})",
         "select description || ' ' || status from skill where slug = 'kept'"},
        {"skill delete", "skill", any, "", "DELETE", "/api/v1/users/ann/skills/kept", "tok-ann", "",
         "select description || ' ' || status from skill where slug = 'kept'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Must be read ahead of the fault and the request; the expected value is whatever the
        // store holds now, so the table needs no literal results.
        const std::string before = apitest::sql(*srv, c.state);
        const std::size_t from = srv->output().size();
        {
            // The guard takes the trigger away at the end of the block, before the logs and the
            // state are examined.
            auto fault = refusing(*srv, c.table, c.events, c.when, c.at_commit);
            EXPECT_EQ(apitest::error_of(apitest::call(*srv, c.method, c.target, c.token, c.body)),
                      "500 db_error: An internal error occurred.");
        }
        // A refused commit is held to the same rule as a refused statement: the client is told,
        // and the faces log nothing at warn or error.
        EXPECT_EQ(face_lines(*srv, from), std::vector<std::string>{});
        // For replies the state counts rows and looks for a deletion mark, since an edit or a
        // removal may add a row instead of changing one.
        EXPECT_EQ(apitest::sql(*srv, c.state), before);
    }
}

// An event the store refuses does not undo the write it belongs to: the write is answered and kept, and the
// lost event is one warning with its kind and the store's words. A skill is the exception: its event is part
// of the change, so the change is refused with it.
TEST_F(ApiStoreFailure, AWriteWhoseEventTheStoreRefusesStandsAndTheLossIsLogged) {
    // The rig is asked for because building it creates the staff user sid, whose token the user
    // rows below need when this case runs on its own.
    const ReadRig& rig = read_rig(*srv);
    // ebob is the user who gets renamed and who forks "app"; ecy is the one who joins the new
    // team, changes role and leaves again.
    apitest::make_user(*srv, "ebob");
    apitest::make_user(*srv, "ecy");
    vtest::World world(vtest::WorldOptions{.database_url = srv->database_url(), .connections = 1});
    auto ann = world.run(models::user::find_by_username(world.db(), "ann"));
    ASSERT_TRUE(ann.has_value());
    // Set before the repository is made: the world then writes it to the directory the server
    // reads, and the pull rows need real branches there.
    world.state().repos_dir = srv->repos_dir();
    const auto rows = world.repo(*ann, "erows", {.on_disk = true});
    // Gives the branch "feature" a commit that "main" lacks, so that the pulls created below have
    // something to propose.
    world.commit(rows, "feature", "f.txt", "feature\n", "main");
    const auto thread = world.thread(rows, *ann);
    // Two replies, numbered 1 and 2: the first is edited and then deleted whole, the second loses
    // its one version. With them in place the reply created below brings the count to 3.
    world.reply(thread, *ann, "first");
    world.reply(thread, *ann, "second");
    // Its title is "Pull of topic", which the refused mention row expects to find unchanged.
    const auto pull = world.pull(rows, *ann, {.source_ref = "topic"});
    const std::string review = world.review(pull, *ann, models::RepoPullReviewStatus::Open, "fine").uuid.to_string();
    const std::string repo = "/api/v1/users/ann/repos/erows";
    const std::string t = repo + "/threads/" + std::to_string(thread.number);
    const std::string p = repo + "/pulls/" + std::to_string(pull.number);
    const std::string boundary = "vk-store-fault";
    auto loaded = apitest::call(*srv, "POST", repo + "/uploads", "tok-ann",
                                "--" + boundary +
                                    "\r\ncontent-disposition: form-data; name=\"file\"; filename=\"e.txt\"\r\n"
                                    "content-type: text/plain\r\n\r\nbytes\r\n--" +
                                    boundary + "--\r\n",
                                "multipart/form-data; boundary=" + boundary);
    ASSERT_EQ(loaded.status, 201) << loaded.body;
    const std::string upload = apitest::str(apitest::json(loaded), "uuid");
    // Both strings are tails for the queries in the table: this one continues a WHERE clause, the
    // next one supplies the FROM and its condition.
    const std::string in_rows = " and repo_id = (select id from repo where slug = 'erows')";
    const std::string in_thread = " from repo_thread_reply where thread_id = " + std::to_string(thread.id.value);
    (void)rig;

    // `kind` is the event to refuse. `stands` is the literal value expected of `state` afterwards;
    // it cannot be a value read before, since most of these writes do change something.
    struct Case {
        const char* kind;
        const char* method;
        std::string target, token, body;
        std::string answer;
        std::string state, stands;  // a statement and its value once the write is answered
    };
    // The rows build on each other and must keep their order: e-team is created, renamed, gains
    // ecy, makes him an owner and loses him again. Roles are listed by user id, and ann was made
    // before ecy, so "owner,member" names her first. Editing reply 1 leaves two rows with that
    // number, as an edit adds a version, and the delete must then mark both of them.
    const std::vector<Case> cases = {
        {"user-created", "POST", "/api/v1/users", "tok-sid", R"({"username":"enew","email":"enew@example.com","name":"N"})", "201",
         "select count(*) from user_ where username = 'enew'", "1"},
        {"user-updated", "PUT", "/api/v1/users/ebob", "tok-sid", R"({"name":"Bob E"})", "200",
         "select name from user_ where username = 'ebob'", "Bob E"},
        {"team-created", "POST", "/api/v1/teams", "tok-ann", R"({"name":"Ev","slug":"e-team"})", "201",
         "select count(*) from team where slug = 'e-team'", "1"},
        {"team-updated", "PUT", "/api/v1/teams/e-team", "tok-ann", R"({"name":"Ev renamed"})", "200",
         "select name from team where slug = 'e-team'", "Ev renamed"},
        {"member-added", "POST", "/api/v1/teams/e-team/members", "tok-ann", R"({"username":"ecy","role":"member"})", "201",
         "select string_agg(role::text, ',' order by user_id) from team_member where team_id = (select id from team where slug = 'e-team')",
         "owner,member"},
        {"member-role-updated", "PUT", "/api/v1/teams/e-team/members/ecy", "tok-ann", R"({"role":"owner"})", "200",
         "select string_agg(role::text, ',' order by user_id) from team_member where team_id = (select id from team where slug = 'e-team')",
         "owner,owner"},
        {"member-removed", "DELETE", "/api/v1/teams/e-team/members/ecy", "tok-ann", "", "204",
         "select count(*) from team_member where team_id = (select id from team where slug = 'e-team')", "1"},
        {"fork-created", "POST", "/api/v1/users/ann/repos/app/forks", "tok-ebob", R"({"slug":"app-evented"})", "201",
         "select count(*) from repo where slug = 'app-evented'", "1"},
        {"pull-created", "POST", repo + "/pulls", "tok-ann",
         R"({"source_repo":"ann/erows","source_ref":"feature","target_ref":"main","title":"evented"})", "201",
         "select count(*) from repo_pull where title = 'evented'", "1"},
        // A mention (of the author, whom every text may mention) the store refuses is the write's failure, unlike
        // the write's own event.
        {"user-mention", "POST", repo + "/pulls", "tok-ann",
         R"({"source_repo":"ann/erows","source_ref":"feature","target_ref":"main","title":"for @ann","status":"draft"})",
         "500 db_error: An internal error occurred.", "select count(*) from repo_pull where title = 'for @ann'", "0"},
        {"user-mention", "PUT", p, "tok-ann", R"({"title":"now for @ann"})", "500 db_error: An internal error occurred.",
         "select title from repo_pull where id = " + std::to_string(pull.id.value), "Pull of topic"},
        {"pull-updated", "PUT", p, "tok-ann", R"({"title":"renamed"})", "200",
         "select title from repo_pull where id = " + std::to_string(pull.id.value), "renamed"},
        {"pull-closed", "PUT", p + "/status", "tok-ann", R"({"status":"closed"})", "200",
         "select status from repo_pull where id = " + std::to_string(pull.id.value), "closed"},
        {"pull-review-deleted", "DELETE", p + "/reviews/" + review, "tok-ann", "", "204",
         "select status from repo_pull_review where uuid = '" + review + "'", "deleted"},
        {"reply-created", "POST", t + "/replies", "tok-ann", R"({"kind":"comment","body":"third"})", "201", "select count(*)" + in_thread,
         "3"},
        {"reply-updated", "PATCH", t + "/replies/1", "tok-ann", R"({"body":"first, changed"})", "200",
         "select count(*)" + in_thread + " and number = 1", "2"},
        {"reply-deleted", "DELETE", t + "/replies/1", "tok-ann", "", "204", "select bool_and(is_deleted)" + in_thread + " and number = 1",
         "t"},
        // The only version of reply 2: deleting it deletes the reply.
        {"reply-deleted", "DELETE", t + "/replies/2/versions/1", "tok-ann", "", "204",
         "select bool_and(is_deleted)" + in_thread + " and number = 2", "t"},
        {"attachment-created", "POST", t + "/attachments", "tok-ann", R"({"upload_uuid":")" + upload + "\"}", "201",
         "select count(*) from content_attachment where thread_id = " + std::to_string(thread.id.value), "1"},
        {"attachment-deleted", "DELETE", t + "/attachments/" + upload, "tok-ann", "", "204",
         "select count(*) from content_attachment where thread_id = " + std::to_string(thread.id.value), "0"},
        {"skill-created", "POST", repo + "/skills", "tok-ann", R"({"content":"---\nname: evented\ndescription: d\n---\n"})",
         "500 db_error: An internal error occurred.", "select count(*) from skill where slug = 'evented'" + in_rows, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " by " + c.method + " " + c.target);
        const std::size_t from = srv->output().size();
        // The blank at the end closes the kind, so a longer kind that starts with the same letters
        // would not match.
        const std::string told = std::string("could not store an event kind=") + c.kind + " ";
        const std::string of_kind = std::string("select count(*) from event where kind = '") + c.kind + "'";
        // Earlier steps and cases may have stored events of this kind, so the count is compared
        // with itself and not with zero.
        const std::string stored_before = apitest::sql(*srv, of_kind);
        {
            // The condition refuses the one kind and lets other events of the same write through.
            auto fault = refusing(*srv, "event", "insert", std::string("new.kind = '") + c.kind + "'");
            EXPECT_EQ(apitest::outcome(apitest::call(*srv, c.method, c.target, c.token, c.body)), c.answer);
        }
        EXPECT_EQ(apitest::sql(*srv, c.state), c.stands);
        // Tells a plain status from an error text: "201" has three characters and starts with 2,
        // while "500 db_error: ..." is longer. A refused write has no lost event to report, so it
        // must log none.
        const bool kept = c.answer.size() == 3 && c.answer[0] == '2';
        // The server's output arrives with a delay, so the warning is waited for before it is
        // counted; without this the count could be 0 for a line still on its way. Refused writes
        // have nothing to wait for.
        if (kept) { EXPECT_TRUE(logged(*srv, from, told)) << srv->output().substr(from); }
        // Copied after the wait, so that both counts below are taken from the same text.
        const std::string said = srv->output().substr(from);
        EXPECT_EQ(vtest::lines_fitting(said, "WARN voskarn::ops::unit_of_work: " + told + "error=*refused by the test*").size(),
                  kept ? 1u : 0u)
            << said;
        // The count above asks for the store's own words in the line, and this one takes any line
        // of the kind. Both being 1 means one warning and not a second one with another text.
        EXPECT_EQ(vtest::lines_fitting(said, "WARN voskarn::ops::unit_of_work: " + told + "*").size(), kept ? 1u : 0u) << said;
        EXPECT_EQ(face_lines(*srv, from), std::vector<std::string>{});
        EXPECT_EQ(apitest::sql(*srv, of_kind), stored_before) << "an event of the kind was stored";
    }
}

TEST_F(ApiStoreFailure, ARowTheSchemaRefusesIsAConflictNamedByItsConstraint) {
    // Adding a CHECK constraint also tests the rows already there, so no timer may carry this
    // message yet.
    apitest::sql(*srv, "alter table timer add constraint no_failing_timer check (message <> 'refused')");
    const std::string before = apitest::sql(*srv, "select count(*) from timer");
    auto refused = apitest::call(*srv, "POST", "/api/v1/users/ann/timers", "tok-ann", R"({"message":"refused","run_in":"1h"})");
    // Dropped before the answer is judged, so that the constraint does not stay for later cases.
    apitest::sql(*srv, "alter table timer drop constraint no_failing_timer");
    // The constraint's name becomes the error's code. This sets a row the schema refuses apart
    // from an exception raised by a trigger, which is answered with 500 in the other cases.
    EXPECT_EQ(apitest::error_of(refused), "409 no_failing_timer: Constraint violation.");
    EXPECT_EQ(apitest::sql(*srv, "select count(*) from timer"), before);
}

// A change or a removal the store refuses in its statement is the server's failure too, and the row stays as
// it was.
TEST_F(ApiStoreFailure, AChangeTheStoreRefusesIsADbErrorAndChangesNothing) {
    const std::string repo = "/api/v1/users/ann/repos/app";
    auto thread = apitest::call(*srv, "POST", repo + "/threads", "tok-ann", R"({"title":"kept","body":"b"})");
    ASSERT_EQ(thread.status, 201) << thread.body;
    // The number comes from the answer, because "app" may already hold threads of earlier cases;
    // it serves both the path and the queries.
    const std::string number = std::to_string(apitest::json(thread).at("number").as_int64());
    auto timer = apitest::call(*srv, "POST", "/api/v1/users/ann/timers", "tok-ann", R"({"message":"kept","run_in":"1h"})");
    ASSERT_EQ(timer.status, 201) << timer.body;
    const std::string timer_uuid(apitest::json(timer).at("uuid").as_string());
    struct Case {
        const char* table;
        const char* events;
        const char* method;
        std::string target, body;
        std::string state;  // what stays
    };
    // The event named must be the statement the route runs. Deleting a thread sets is_deleted and
    // is therefore an update, while deleting a timer removes its row and is a delete; with the
    // wrong event the trigger would not fire and the write would pass.
    const Case cases[] = {
        {"repo_thread", "update", "PATCH", repo + "/threads/" + number, R"({"title":"changed"})",
         "select title from repo_thread where number = " + number},
        {"repo_thread", "update", "DELETE", repo + "/threads/" + number, "", "select is_deleted from repo_thread where number = " + number},
        {"timer", "update", "PUT", "/api/v1/users/ann/timers/" + timer_uuid, R"({"message":"changed"})",
         "select message from timer where uuid = '" + timer_uuid + "'"},
        {"timer", "delete", "DELETE", "/api/v1/users/ann/timers/" + timer_uuid, "",
         "select count(*) from timer where uuid = '" + timer_uuid + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const std::string before = apitest::sql(*srv, c.state);
        // Function and trigger keep the same names from row to row, so each round has to drop them
        // before the next can create them.
        apitest::sql(*srv, std::string("create function refuse_change() returns trigger language plpgsql as $$ begin raise exception "
                                       "'refused by the test'; end $$; create trigger refuse_change before ") +
                               c.events + " on " + c.table + " for each row execute function refuse_change();");
        auto failed = apitest::call(*srv, c.method, c.target, "tok-ann", c.body);
        // The trigger goes first: PostgreSQL does not drop a function that a trigger still uses
        // unless told to cascade.
        apitest::sql(*srv, std::string("drop trigger refuse_change on ") + c.table + "; drop function refuse_change();");
        EXPECT_EQ(apitest::error_of(failed), "500 db_error: An internal error occurred.");
        // Since no row changes its target, the delete rows find the thread and the timer that the
        // update rows before them tried to change.
        EXPECT_EQ(apitest::sql(*srv, c.state), before);
    }
}

}  // namespace
