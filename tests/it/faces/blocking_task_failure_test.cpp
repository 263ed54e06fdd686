// A blocking task that ends without a result (it threw: a library out of memory, a fault below) is that step's
// failure on the REST and MCP faces (and on the merge form of the pull page), answered and logged as the step's own failure is, and nothing it did not
// finish is recorded. Each case runs a server of its own whose first reference transaction throws (the suites'
// fault at a step, once per process), so the step that meets it is the one the case names.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "../shared/api_fixture.hpp"
#include "../shared/web_support.hpp"
#include "db/branch_protection.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_log.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"
#include "vtest/world.hpp"

namespace {

using vtest::git_cli::quote;
using vtest::git_cli::sh;

// A database of its own with ann's repository "app" (a branch "feature" one commit ahead of main) and, when
// asked, ann's second repository "copy" holding main and its own "feature"; then a server over it whose first
// reference transaction throws.
struct Rig {
    std::string url;
    vtest::TempDir work;
    std::string token;
    std::string app_dir, copy_dir, app_uuid;
    models::Repo app, copy;
    std::unique_ptr<vtest::World> world;

    Rig(const std::string& tag, bool with_copy) : url(vtest::fresh_database("blocking_task_" + tag)) {
        world = std::make_unique<vtest::World>(vtest::WorldOptions{.database_url = url});
        world->state().repos_dir = work / "repos";
        auto ann = world->user("ann", {.email = "ann@example.org"});
        token = world->token(ann);
        app = world->repo(ann, "app", {.on_disk = true});
        app_dir = world->repo_dir(app);
        app_uuid = app.uuid.to_string();
        world->commit(app, "feature", "f.txt", "from app\n", "main");
        if (with_copy) {
            copy = world->repo(ann, "copy", {.on_disk = true});
            copy_dir = world->repo_dir(copy);
            sh("git --git-dir=" + quote(app_dir) + " push -q -f " + quote(copy_dir) + " main:main");
            world->commit(copy, "feature", "g.txt", "from the copy\n", "main");
        }
    }
    std::unique_ptr<vtest::ServerProcess> serve(const std::string& tag, const std::string& step = "ref-tx-locked") const {
        return serve_with(tag, step + "=throw");
    }
    std::unique_ptr<vtest::ServerProcess> serve_with(const std::string& tag, const std::string& hold) const {
        vtest::ServerProcess::Options o;
        o.tag = tag;
        o.database_url = url;
        o.work_dir = work.path();
        o.env = {{"VOSKARN_TEST_HOLD", hold}};
        return std::make_unique<vtest::ServerProcess>(o);
    }
    std::string tip(const std::string& ref) const {
        auto out = sh("git --git-dir=" + quote(app_dir) + " rev-parse --verify -q " + ref + " || true");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::int64_t count(const std::string& from_where) { return world->count("select count(*)::bigint as n from " + from_where); }
    models::User ann() {
        auto found = world->run(models::user::find_by_username(world->db(), "ann"));
        if (!found) throw std::runtime_error("ann: " + found.error().debug());
        return *found;
    }
};

// The one text item of a tools/call and whether it is an error, as "error: <text>" or "ok".
std::string tool(const vtest::ServerProcess& srv, const std::string& token, const std::string& name, const std::string& arguments) {
    auto r = apitest::call(
        srv, "POST", "/api/v1/mcp", token,
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" + arguments + "}}");
    if (r.status != 200) return "http " + std::to_string(r.status) + " " + r.body;
    auto result = boost::json::parse(r.body).at("result");
    const auto* flag = result.as_object().if_contains("isError");
    const std::string text(result.at("content").at(0).at("text").as_string());
    return flag && flag->as_bool() ? "error: " + text : "ok";
}

// A merge of ann's pull in "app", as each face asks it; "200" or "ok" for a success, else the refusal.
using Merge = std::string (*)(const vtest::ServerProcess&, Rig&, std::int32_t);
std::string rest_merge(const vtest::ServerProcess& srv, Rig& rig, std::int32_t number) {
    return apitest::outcome(
        apitest::call(srv, "POST", "/api/v1/users/ann/repos/app/pulls/" + std::to_string(number) + "/merge", rig.token, "{}"));
}
std::string mcp_merge(const vtest::ServerProcess& srv, Rig& rig, std::int32_t number) {
    return tool(srv, rig.token, "merge_pull", R"({"repo":"ann/app","pull_number":)" + std::to_string(number) + "}");
}
// The pull page's merge form: "ok" when it comes back to the pull page with no merge message, else the message
// the page shows with its kind ("generic: Merge failed."), or the status of any other answer.
std::string web_merge(const vtest::ServerProcess& srv, Rig& rig, std::int32_t number) {
    webtest::Browser b(srv);
    b.set_session({{"user_uuid", rig.ann().uuid.value.to_string()}});
    const std::string path = "/ann/app/pulls/" + std::to_string(number);
    // The token from the home page: the pull page itself may write a hidden head, a step of its own.
    auto r = b.post_form(path + "/merge", {{"csrf_token", b.csrf_token("/")}});
    if (r.status != 303 || r.header("location").value_or("") != path)
        return "http " + std::to_string(r.status) + " " + r.body.substr(0, 200);
    const std::string page = webtest::unescaped(b.get(path).body);
    const std::string mark = "data-merge-error=\"";
    const auto at = page.find(mark);
    if (at == std::string::npos) return "ok";
    const auto kind_end = page.find('"', at + mark.size());
    const auto text_at = page.find('>', kind_end) + 1;
    std::string text = page.substr(text_at, page.find('<', text_at) - text_at);
    const auto first = text.find_first_not_of(" \n");
    text = first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \n") - first + 1);
    return page.substr(at + mark.size(), kind_end - at - mark.size()) + ": " + text;
}

// The pull page's create form for ann's "feature" into main of "app": "ok" when it lands on the new pull, else
// the form's error, or the status of any other answer.
std::string web_create(const vtest::ServerProcess& srv, Rig& rig) {
    webtest::Browser b(srv);
    b.set_session({{"user_uuid", rig.ann().uuid.value.to_string()}});
    auto r = b.post_form(
        "/ann/app/pulls/create",
        {{"source_repo", "ann/app"}, {"source_ref", "feature"}, {"target_ref", "main"}, {"title", "t"}, {"csrf_token", b.csrf_token("/")}});
    if (r.status == 303 && r.header("location").value_or("").starts_with("/ann/app/pulls/")) return "ok";
    if (r.status != 200) return "http " + std::to_string(r.status) + " " + r.body.substr(0, 200);
    const std::string mark = "data-form-error>";
    const auto at = r.body.find(mark);
    if (at == std::string::npos) return "200 without an error";
    const auto from = at + mark.size();
    return webtest::unescaped(r.body.substr(from, r.body.find("</div>", from) - from));
}

// The server's output after `from` holds `told` once and no other error line; the line is awaited, as the
// output is read while it comes.
void expect_one_error_line(const vtest::ServerProcess& srv, std::size_t from, const std::string& told) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         vtest::lines_fitting(srv.output().substr(from), told).empty() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string log = srv.output().substr(from);
    EXPECT_EQ(vtest::lines_fitting(log, told).size(), 1u) << log;
    EXPECT_EQ(vtest::lines_fitting(log, "ERROR *").size(), 1u) << log;
}

// The one line a task of `module` that threw at `step` leaves, as the only error line.
void expect_one_join_failure(const vtest::ServerProcess& srv, std::size_t from, const std::string& module, const std::string& fields,
                             const std::string& step) {
    expect_one_error_line(srv, from,
                          "ERROR voskarn::ops::" + module + ": failed to join " + fields + " error=a fault made at the step " + step);
}

TEST(BlockingTaskFailure, AMergeWhoseTaskThrowsMovesNothingAndTheNextMergeLands) {
    VTEST_REQUIRE_PG();
    struct Case {
        const char* face;
        Merge merge;
        const char* failed;
    };
    const Case cases[] = {
        {"rest", rest_merge, "500 repo_pull_merge_failed: An internal error occurred."},
        {"mcp", mcp_merge, "error: Merge failed."},
        {"web", web_merge, "generic: Merge failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.face);
        Rig rig(std::string("merge_") + c.face, false);
        const models::User ann = rig.ann();
        auto pull = rig.world->pull(rig.app, ann, {.source_ref = "feature", .title = "Feature"});
        const std::string before = rig.tip("refs/heads/main");
        auto srv = rig.serve(std::string("merge_") + c.face);
        const std::size_t log_from = srv->output().size();
        EXPECT_EQ(c.merge(*srv, rig, pull.number), c.failed);
        expect_one_join_failure(*srv, log_from, "pull_merge",
                                "merge branch move task repo_uuid=" + rig.app_uuid + " pull_number=" + std::to_string(pull.number),
                                "ref-tx-locked");
        EXPECT_EQ(rig.tip("refs/heads/main"), before) << "main moved";
        EXPECT_EQ(rig.count("repo_pull where status = 'open' and id = " + std::to_string(pull.id.value)), 1);
        EXPECT_EQ(rig.count("event where kind in ('pull-merged', 'repo-branch-pushed')"), 0);
        // The fault was the task's alone: the same merge asked again finds the branch without the planned
        // commit, lets the earlier intent go and lands.
        const std::string again = c.merge(*srv, rig, pull.number);
        EXPECT_TRUE(again == "200" || again == "ok") << again;
        EXPECT_EQ(rig.tip("refs/heads/main"), rig.tip("refs/heads/feature"));
        EXPECT_EQ(rig.count("repo_pull where status = 'merged' and id = " + std::to_string(pull.id.value)), 1);
        EXPECT_EQ(rig.count("event where kind = 'pull-merged'"), 1);
        EXPECT_EQ(rig.count("repo_pull_merge_intent"), 0);
    }
}

// The task throws once the branch has moved: the client hears the merge failed, as for any task that ends
// without a result, but what moved is not lost. The intent the merge committed before the move stays, and the
// next touch of the pull records the merge as made, by its merger, with its events.
TEST(BlockingTaskFailure, AMergeWhoseTaskThrowsAfterTheBranchMovedIsRecordedByTheNextTouch) {
    VTEST_REQUIRE_PG();
    struct Case {
        const char* face;
        Merge merge;
        const char* failed;
        const char* already;
    };
    const Case cases[] = {
        {"rest", rest_merge, "500 repo_pull_merge_failed: An internal error occurred.",
         "409 repo_pull_already_merged: This pull has already been merged."},
        {"mcp", mcp_merge, "error: Merge failed.", "error: This pull has already been merged."},
        {"web", web_merge, "generic: Merge failed.", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.face);
        Rig rig(std::string("moved_") + c.face, false);
        const models::User ann = rig.ann();
        auto pull = rig.world->pull(rig.app, ann, {.source_ref = "feature", .title = "Feature"});
        auto srv = rig.serve(std::string("moved_") + c.face, "ref-tx-released");
        const std::size_t log_from = srv->output().size();
        EXPECT_EQ(c.merge(*srv, rig, pull.number), c.failed);
        expect_one_join_failure(*srv, log_from, "pull_merge",
                                "merge branch move task repo_uuid=" + rig.app_uuid + " pull_number=" + std::to_string(pull.number),
                                "ref-tx-released");
        ASSERT_EQ(rig.tip("refs/heads/main"), rig.tip("refs/heads/feature")) << "the step was reached before main moved";
        EXPECT_EQ(rig.count("repo_pull_merge_intent where pull_id = " + std::to_string(pull.id.value)), 1)
            << "the merge that moved main left no trace of it";
        EXPECT_EQ(c.merge(*srv, rig, pull.number), c.already);
        EXPECT_EQ(rig.count("repo_pull where status = 'merged' and merge_commit_oid = '" + rig.tip("refs/heads/main") +
                            "' and merged_by_id = " + std::to_string(ann.id.value) + " and id = " + std::to_string(pull.id.value)),
                  1);
        EXPECT_EQ(rig.count("event where kind = 'pull-merged'"), 1);
        EXPECT_EQ(rig.count("repo_pull_merge_intent"), 0);
    }
}

TEST(BlockingTaskFailure, APullWhoseHeadSyncThrowsIsCreatedAndTheFailureIsOneErrorLine) {
    VTEST_REQUIRE_PG();
    struct Case {
        const char* face;
        std::function<std::string(const vtest::ServerProcess&, const std::string&)> create;
        const char* created;
    };
    const Case cases[] = {
        {"rest",
         [](const vtest::ServerProcess& srv, const std::string& token) {
             return apitest::outcome(
                 apitest::call(srv, "POST", "/api/v1/users/ann/repos/app/pulls", token,
                               R"({"source_repo":"ann/copy","source_ref":"feature","target_ref":"main","title":"From the copy"})"));
         },
         "201"},
        {"mcp",
         [](const vtest::ServerProcess& srv, const std::string& token) {
             return tool(srv, token, "create_pull",
                         R"({"repo":"ann/app","source_repo":"ann/copy","source_ref":"feature","title":"From the copy"})");
         },
         "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.face);
        Rig rig(std::string("create_") + c.face, true);
        auto srv = rig.serve(std::string("create_") + c.face);
        const std::size_t log_from = srv->output().size();
        EXPECT_EQ(c.create(*srv, rig.token), c.created);
        EXPECT_EQ(rig.count("repo_pull where number = 1 and status = 'open'"), 1);
        EXPECT_EQ(rig.tip("refs/pulls/1/head"), "") << "the hidden head was written by a task that threw";
        const std::string log = srv->output().substr(log_from);
        EXPECT_EQ(vtest::lines_fitting(log, "ERROR voskarn::ops::pull: failed to join hidden pull ref sync task repo_uuid=" + rig.app_uuid +
                                                " pull_number=1 source_ref=feature error=a fault made at the step ref-tx-locked")
                      .size(),
                  1u)
            << log;
        EXPECT_EQ(vtest::lines_fitting(log, "WARN *failed to sync hidden pull ref*").size(), 0u) << log;
    }
}

// The same when a pull's source branch changes: the change stands, and the sync that threw is one error line
// naming the new branch.
TEST(BlockingTaskFailure, APullWhoseNewSourceSyncThrowsIsChangedAndTheFailureIsOneErrorLine) {
    VTEST_REQUIRE_PG();
    struct Case {
        const char* face;
        std::function<std::string(const vtest::ServerProcess&, const std::string&, std::int32_t)> change;
        const char* changed;
    };
    const Case cases[] = {
        {"rest",
         [](const vtest::ServerProcess& srv, const std::string& token, std::int32_t number) {
             return apitest::outcome(apitest::call(srv, "PUT", "/api/v1/users/ann/repos/app/pulls/" + std::to_string(number), token,
                                                   R"({"source_ref":"other"})"));
         },
         "200"},
        {"mcp",
         [](const vtest::ServerProcess& srv, const std::string& token, std::int32_t number) {
             return tool(srv, token, "update_pull",
                         R"({"repo":"ann/app","pull_number":)" + std::to_string(number) + R"(,"source_ref":"other"})");
         },
         "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.face);
        Rig rig(std::string("change_") + c.face, true);
        rig.world->commit(rig.copy, "other", "h.txt", "another branch\n", "main");
        const models::User ann = rig.ann();
        auto pull = rig.world->pull(rig.app, ann, {.source_ref = "feature", .source = rig.copy});
        auto srv = rig.serve(std::string("change_") + c.face);
        const std::size_t log_from = srv->output().size();
        EXPECT_EQ(c.change(*srv, rig.token, pull.number), c.changed);
        EXPECT_EQ(rig.count("repo_pull where source_ref = 'other' and id = " + std::to_string(pull.id.value)), 1);
        EXPECT_EQ(rig.tip("refs/pulls/" + std::to_string(pull.number) + "/head"), "");
        const std::string log = srv->output().substr(log_from);
        EXPECT_EQ(vtest::lines_fitting(log, "ERROR voskarn::ops::pull_source_change: failed to join hidden pull ref sync task repo_uuid=" +
                                                rig.app_uuid + " pull_number=" + std::to_string(pull.number) +
                                                " source_ref=other error=a fault made at the step ref-tx-locked")
                      .size(),
                  1u)
            << log;
        EXPECT_EQ(vtest::lines_fitting(log, "ERROR *").size(), 1u) << log;
    }
}

// A comparison whose hidden head sync throws says it could not synchronize, on the tools and on the pull's diff
// page (its 500 "repo_pull_ref_sync_failed"), and the task that could not be joined is one error line where it
// happened, beside the page's line for its 500.
TEST(BlockingTaskFailure, AComparisonWhoseHeadSyncThrowsSaysItCouldNotSynchronize) {
    VTEST_REQUIRE_PG();
    struct Case {
        const char* face;
        std::function<std::string(const vtest::ServerProcess&, const std::string&, std::int32_t)> ask;
        std::string refused, answered;
        std::size_t errors;  // the ERROR lines of the refused answer, the task's one included
    };
    const auto mcp = [](const char* name) {
        return [name](const vtest::ServerProcess& srv, const std::string& token, std::int32_t number) {
            return tool(srv, token, name, R"({"repo":"ann/app","pull_number":)" + std::to_string(number) + "}");
        };
    };
    const auto web = [](const vtest::ServerProcess& srv, const std::string&, std::int32_t number) {
        auto r = srv.get("/ann/app/pulls/" + std::to_string(number) + "/diff/1");
        return std::to_string(r.status) + (r.status == 200 ? "" : " " + webtest::error_detail(r.body));
    };
    const Case cases[] = {
        {"get_pull_diff", mcp("get_pull_diff"), "error: Failed to synchronize pull source ref.", "ok", 1},
        {"get_pull_files", mcp("get_pull_files"), "error: Failed to synchronize pull source ref.", "ok", 1},
        {"web_pull_diff", web, "500 internal server error: repo_pull_ref_sync_failed", "200", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.face);
        Rig rig(c.face, true);
        const models::User ann = rig.ann();
        // Made through the stores: nothing has brought the copy's branch into "app" yet.
        auto pull = rig.world->pull(rig.app, ann, {.source_ref = "feature", .source = rig.copy});
        auto srv = rig.serve(c.face);
        const std::size_t log_from = srv->output().size();
        EXPECT_EQ(c.ask(*srv, rig.token, pull.number), c.refused);
        EXPECT_EQ(rig.tip("refs/pulls/" + std::to_string(pull.number) + "/head"), "");
        const std::string line = "ERROR voskarn::ops::pull_comparison: failed to join hidden pull ref sync task repo_uuid=" + rig.app_uuid +
                                 " pull_number=" + std::to_string(pull.number) +
                                 " source_ref=feature error=a fault made at the step ref-tx-locked";
        // The output is read while the server writes it: the refused answer's lines are awaited.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             vtest::lines_fitting(srv->output().substr(log_from), "ERROR *").size() < c.errors && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string log = srv->output().substr(log_from);
        EXPECT_EQ(vtest::lines_fitting(log, line).size(), 1u) << log;
        EXPECT_EQ(vtest::lines_fitting(log, "ERROR *").size(), c.errors) << log;
        // Asked again, the sync runs whole and the comparison is answered.
        EXPECT_EQ(c.ask(*srv, rig.token, pull.number), c.answered);
    }
}

// A tool whose blocking task throws is still a tool's answer: the call is answered 200 with the tools' text for
// what went wrong inside ("Internal error."), never an HTTP error, and the fault is one error line naming the
// tool. The fault is the task's alone: the same call asked again is answered.
TEST(BlockingTaskFailure, AToolWhoseTaskThrowsAnswersAsAToolWithOneErrorLine) {
    VTEST_REQUIRE_PG();
    struct Case {
        const char* tool;
        const char* arguments;
    };
    const Case cases[] = {
        {"get_repo_rules", R"({"repo":"ann/app"})"},
        {"get_file_at_ref", R"({"repo":"ann/app","path":"f.txt","ref":"feature"})"},
        {"get_diff", R"({"repo":"ann/app","source_ref":"feature","target_ref":"main"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        Rig rig(std::string("tool_") + c.tool, false);
        auto srv = rig.serve_with(std::string("tool_") + c.tool, "mcp-git-open=throw");
        const std::size_t log_from = srv->output().size();
        EXPECT_EQ(tool(*srv, rig.token, c.tool, c.arguments), "error: Internal error.");
        const std::string log = srv->output().substr(log_from);
        EXPECT_EQ(vtest::lines_fitting(log, std::string("ERROR voskarn::mcp::tools::dispatch: tool task failed tool=") + c.tool +
                                                " error=a fault made at the step mcp-git-open")
                      .size(),
                  1u)
            << log;
        EXPECT_EQ(vtest::lines_fitting(log, "ERROR *").size(), 1u) << log;
        EXPECT_EQ(tool(*srv, rig.token, c.tool, c.arguments), "ok");
    }
}

// A new repository whose directory's task throws is answered as a repository that could not be made, and
// nothing of it is stored.
TEST(BlockingTaskFailure, ARepositoryWhoseInitThrowsIsNotMade) {
    VTEST_REQUIRE_PG();
    Rig rig("init", false);
    auto srv = rig.serve_with("init", "repo-init=throw");
    const auto create = [&] {
        return apitest::outcome(apitest::call(*srv, "POST", "/api/v1/users/ann/repos", rig.token,
                                              R"({"name":"Fresh","slug":"fresh","visibility":"public","default_branch":"main"})"));
    };
    const std::size_t log_from = srv->output().size();
    EXPECT_EQ(create(), "500 repo_init_failed: An internal error occurred.");
    expect_one_join_failure(*srv, log_from, "repo", "repository init task repo_uuid=*", "repo-init");
    const std::string log = srv->output().substr(log_from);
    // The uuid the rolled-back row had, which nothing else names.
    const auto joined = vtest::lines_fitting(log, "ERROR *failed to join repository init task*");
    ASSERT_EQ(joined.size(), 1u);
    const std::size_t at = joined[0].find("repo_uuid=") + 10;
    EXPECT_EQ(joined[0].find(' ', at) - at, 36u) << joined[0];
    EXPECT_EQ(rig.count("repo where slug = 'fresh'"), 0);
    // The directory the task made before it threw is gone with its row.
    EXPECT_EQ(sh("find " + quote(rig.work / "repos") + " -mindepth 2 -maxdepth 2 -not -path " + quote(rig.app_dir)), "");
    EXPECT_EQ(rig.count("event where kind = 'repo-created'"), 0);
    EXPECT_EQ(create(), "201");
    EXPECT_EQ(rig.count("repo where slug = 'fresh'"), 1);
}

// A default branch whose HEAD task throws once HEAD has moved: the change is refused as a HEAD that could
// not be moved, the row keeps its branch, and HEAD is put back to it.
TEST(BlockingTaskFailure, ADefaultBranchWhoseHeadTaskThrowsPutsHeadBack) {
    VTEST_REQUIRE_PG();
    struct Case {
        const char* face;
        std::function<std::string(const vtest::ServerProcess&, const std::string&)> change;
        const char* failed;
        const char* changed;
    };
    const Case cases[] = {
        {"rest",
         [](const vtest::ServerProcess& srv, const std::string& token) {
             return apitest::outcome(apitest::call(srv, "PUT", "/api/v1/users/ann/repos/app", token, R"({"default_branch":"feature"})"));
         },
         "500 repo_head_sync_failed: An internal error occurred.", "200"},
        {"mcp",
         [](const vtest::ServerProcess& srv, const std::string& token) {
             return tool(srv, token, "update_repo", R"({"repo":"ann/app","default_branch":"feature"})");
         },
         "error: Internal error.", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.face);
        Rig rig(std::string("head_") + c.face, false);
        auto srv = rig.serve_with(std::string("head_") + c.face, "repo-head-set=throw");
        const auto head = [&] {
            auto out = sh("git --git-dir=" + quote(rig.app_dir) + " symbolic-ref HEAD");
            while (!out.empty() && out.back() == '\n') out.pop_back();
            return out;
        };
        const std::size_t log_from = srv->output().size();
        EXPECT_EQ(c.change(*srv, rig.token), c.failed);
        expect_one_join_failure(*srv, log_from, "repo", "repository HEAD task repo_uuid=" + rig.app_uuid, "repo-head-set");
        EXPECT_EQ(rig.count("repo where default_branch = 'main' and slug = 'app'"), 1);
        EXPECT_EQ(head(), "refs/heads/main");
        EXPECT_EQ(rig.count("event where kind = 'repo-updated'"), 0);
        EXPECT_EQ(c.change(*srv, rig.token), c.changed);
        EXPECT_EQ(head(), "refs/heads/feature");
    }
}

// A push whose task throws is the server's failure to a Git client, as every other one is: an empty 500 and one
// error line, nothing moved, and the same push asked again lands.
TEST(BlockingTaskFailure, APushWhoseTaskThrowsIsAnEmpty500AndOneErrorLine) {
    VTEST_REQUIRE_PG();
    Rig rig("push", false);
    auto srv = rig.serve("push", "push-apply");
    const std::string main = rig.tip("refs/heads/main");
    const auto pkt = [](const std::string& s) {
        char head[5];
        std::snprintf(head, sizeof head, "%04zx", s.size() + 4);
        return head + s;
    };
    const std::string zero(40, '0');
    vtest::HttpRequest req;
    req.method = "POST";
    req.target = "/ann/app/git-receive-pack";
    req.headers = {{"content-type", "application/x-git-receive-pack-request"}, {"authorization", "Bearer " + rig.token}};
    req.body = pkt(zero + " " + main + " refs/heads/x" + std::string(1, '\0') + "report-status\n") + "0000";
    const std::size_t log_from = srv->output().size();
    auto failed = srv->request(req);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "");
    const std::string log = srv->output().substr(log_from);
    EXPECT_EQ(vtest::lines_fitting(log,
                                   "ERROR *: request handler failed method=POST uri=/ann/app/git-receive-pack error=a fault made at the "
                                   "step push-apply")
                  .size(),
              1u)
        << log;
    EXPECT_EQ(vtest::lines_fitting(log, "ERROR *").size(), 1u) << log;
    EXPECT_EQ(rig.tip("refs/heads/x"), "");
    auto landed = srv->request(req);
    EXPECT_EQ(landed.status, 200);
    EXPECT_EQ(landed.body, "000eunpack ok\n0014ok refs/heads/x\n0000");
    EXPECT_EQ(rig.tip("refs/heads/x"), main);
}

// A pull whose branch check throws is refused as a missing source branch with no name, on both faces, and
// nothing is stored; the fault is one error line.
TEST(BlockingTaskFailure, APullWhoseBranchCheckThrowsIsRefusedAsAMissingSourceWithNoName) {
    VTEST_REQUIRE_PG();
    struct Case {
        const char* face;
        std::function<std::string(const vtest::ServerProcess&, Rig&)> create;
        const char* refused;
        const char* created;
    };
    const Case cases[] = {
        {"rest",
         [](const vtest::ServerProcess& srv, Rig& rig) {
             return apitest::outcome(apitest::call(srv, "POST", "/api/v1/users/ann/repos/app/pulls", rig.token,
                                                   R"({"source_repo":"ann/app","source_ref":"feature","target_ref":"main","title":"t"})"));
         },
         "400 source_ref_not_found: Source branch '' does not exist in source repo.", "201"},
        {"mcp",
         [](const vtest::ServerProcess& srv, Rig& rig) {
             return tool(srv, rig.token, "create_pull", R"({"repo":"ann/app","source_ref":"feature","title":"t"})");
         },
         "error: Source branch '' was not found.", "ok"},
        // The page's form names the branch it was given, as for a branch that is not there.
        {"web", web_create, "Source branch 'feature' does not exist in source repo.", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.face);
        Rig rig(std::string("check_") + c.face, false);
        auto srv = rig.serve(std::string("check_") + c.face, "pull-branch-check");
        const std::size_t log_from = srv->output().size();
        EXPECT_EQ(c.create(*srv, rig), c.refused);
        expect_one_join_failure(*srv, log_from, "pull", "pull branch check task repo_uuid=" + rig.app_uuid, "pull-branch-check");
        EXPECT_EQ(rig.count("repo_pull"), 0);
        EXPECT_EQ(rig.count("event where kind = 'pull-created'"), 0);
        EXPECT_EQ(c.create(*srv, rig), c.created);
    }
}

// A pull's detail whose Git read throws is shown all the same, and the task's failure is one error line. When
// the commit inspection throws, the source commit is read on its own; when that read throws (the pull aims at
// a branch the target lacks, so the inspection has nothing to tell), the source commit is unknown, as for a
// branch that does not resolve, and the next read shows it.
TEST(BlockingTaskFailure, APullWhoseGitReadThrowsIsShownAndTheFailureIsOneErrorLine) {
    VTEST_REQUIRE_PG();
    struct Case {
        const char* step;
        const char* target_ref;
        bool source_known;
        std::string told;  // after "repo_uuid=<app> pull_number=1 error=a fault made at the step <step>"
    };
    const Case cases[] = {
        {"pull-inspect", "main", true, "ERROR voskarn::ops::pull_protection: failed to join pull commit inspection task"},
        {"pull-source-read", "elsewhere", false, "ERROR voskarn::ops::pull_detail: failed to join pull source read task"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        Rig rig(std::string("detail_") + (c.source_known ? "inspect" : "read"), false);
        const models::User ann = rig.ann();
        auto pull = rig.world->pull(rig.app, ann, {.source_ref = "feature", .target_ref = c.target_ref});
        auto srv = rig.serve(std::string("detail_") + (c.source_known ? "inspect" : "read"), c.step);
        const std::string target = "/api/v1/users/ann/repos/app/pulls/" + std::to_string(pull.number);
        const std::string feature = rig.tip("refs/heads/feature");
        const std::size_t log_from = srv->output().size();
        auto shown = apitest::call(*srv, "GET", target, rig.token);
        ASSERT_EQ(shown.status, 200) << shown.body;
        EXPECT_EQ(apitest::str(apitest::json(shown), "current_source_oid"), c.source_known ? feature : "null");
        EXPECT_EQ(apitest::str(apitest::json(shown), "source_branch_advanced_after_merge"), "false");
        const std::string told = c.told + " repo_uuid=" + rig.app_uuid + " pull_number=" + std::to_string(pull.number) +
                                 " error=a fault made at the step " + c.step;
        expect_one_error_line(*srv, log_from, told);
        EXPECT_EQ(apitest::str(apitest::json(apitest::call(*srv, "GET", target, rig.token)), "current_source_oid"), feature);
    }
}

// A pull's protection status whose commit count throws shows the count unavailable, as when it cannot be made,
// and the failure is one error line; the next status counts the pull's one commit.
TEST(BlockingTaskFailure, AProtectionStatusWhoseCommitCountThrowsShowsItUnavailableAndOneErrorLine) {
    VTEST_REQUIRE_PG();
    Rig rig("count", false);
    const models::User ann = rig.ann();
    auto pull = rig.world->pull(rig.app, ann, {.source_ref = "feature"});
    auto srv = rig.serve("count", "pull-commit-count");
    ASSERT_EQ(
        apitest::call(*srv, "POST", "/api/v1/users/ann/repos/app/protections", rig.token,
                      R"({"branch_pattern":"main","require_pull":false,"require_pull_single_commit":true,"require_fastforward":false,)"
                      R"("require_owner_merge":false,"allow_owner_bypass":false,"require_num_approvals":0})")
            .status,
        201);
    const std::string target = "/api/v1/users/ann/repos/app/pulls/" + std::to_string(pull.number) + "/protection";
    const auto single_commit = [&] {
        auto r = apitest::call(*srv, "GET", target, rig.token);
        if (r.status != 200) return std::to_string(r.status) + " " + r.body;
        const auto answer = apitest::json(r);
        const auto& check = answer.at("rules").at(0).at("checks").at(1);
        return apitest::str(check, "label") + " " + apitest::str(check, "status") + ": " + apitest::str(check, "detail");
    };
    const std::size_t log_from = srv->output().size();
    EXPECT_EQ(single_commit(), "single_commit pending: Commit count is unavailable for this pull.");
    expect_one_error_line(*srv, log_from,
                          "ERROR voskarn::ops::pull_protection: failed to join pull commit count task repo_uuid=" + rig.app_uuid +
                              " pull_number=" + std::to_string(pull.number) + " error=a fault made at the step pull-commit-count");
    EXPECT_EQ(single_commit(), "single_commit ok: This pull has exactly one commit.");
}

// The pull page's edit form whose branch check throws names the branch the form gave, as its create form does,
// and the pull keeps its branch.
TEST(BlockingTaskFailure, APullEditWhoseBranchCheckThrowsNamesTheFormsBranch) {
    VTEST_REQUIRE_PG();
    Rig rig("edit_check", false);
    const models::User ann = rig.ann();
    rig.world->commit(rig.app, "other", "o.txt", "other\n", "main");
    auto pull = rig.world->pull(rig.app, ann, {.source_ref = "feature", .title = "Feature"});
    auto srv = rig.serve("edit_check", "pull-branch-check");
    webtest::Browser b(*srv);
    b.set_session({{"user_uuid", ann.uuid.value.to_string()}});
    const std::string path = "/ann/app/pulls/" + std::to_string(pull.number);
    auto r =
        b.post_form(path + "/update",
                    {{"title", "Feature"}, {"body", ""}, {"status", "open"}, {"source_ref", "other"}, {"csrf_token", b.csrf_token("/")}});
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 400);
    const std::string mark = "data-form-error>";
    const auto at = r.body.find(mark);
    ASSERT_NE(at, std::string::npos) << r.body.substr(0, 400);
    const auto from = at + mark.size();
    EXPECT_EQ(webtest::unescaped(r.body.substr(from, r.body.find("</div>", from) - from)),
              "Source branch 'other' does not exist in source repo.");
    EXPECT_EQ(rig.count("repo_pull where source_ref = 'feature' and id = " + std::to_string(pull.id.value)), 1);
}

// The pull list judges every pull on its page in one Git job. A pull whose read throws there is shown as one
// whose commits cannot be inspected (its fast-forward and single-commit checks pending), the others as they
// are, and the failure is one error line naming it; a job that throws before reading any pull shows every
// pull so, with one line for the list. The page is answered either way, and the next one reads them all.
TEST(BlockingTaskFailure, APullListWhoseGitReadThrowsShowsTheProtectionPendingAndOneErrorLine) {
    VTEST_REQUIRE_PG();
    struct Case {
        const char* step;
        const char* tag;
        std::map<std::int32_t, std::string> shown;  // pull number -> its protection badge
        const char* told;                           // the line, then "repo_uuid=<app> <named> error=<the fault>"
        const char* named;
    };
    // The list shows the newest pull first, so its Git facts are read first: the once-only fault meets pull 2.
    const Case cases[] = {
        {"pull-list-inspect", "list_inspect", {{1, "ok"}, {2, "pending"}}, "failed to read pull commits task", "pull_number=2"},
        {"pull-list-read", "list_read", {{1, "pending"}, {2, "pending"}}, "failed to join pull list commits task", "pull_count=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        const std::string tag = c.tag;
        Rig rig(tag, false);
        rig.world->commit(rig.app, "second", "s.txt", "a second topic\n", "main");
        const models::User ann = rig.ann();
        rig.world->pull(rig.app, ann, {.source_ref = "feature"});
        rig.world->pull(rig.app, ann, {.source_ref = "second"});
        pg::Executor db = rig.world->db();
        ASSERT_TRUE(rig.world->run(models::branch_protection::create(
            db, rig.app.id, {.branch_pattern = "main", .require_pull_single_commit = true, .require_fastforward = true})));
        auto srv = rig.serve(tag, c.step);
        webtest::Browser b(*srv);
        b.set_session({{"user_uuid", ann.uuid.value.to_string()}});
        // Each pull's badge, read from its entry of the list.
        const auto badges = [&] {
            auto r = b.get("/ann/app/pulls");
            std::map<std::int32_t, std::string> out;
            if (r.status != 200) return std::map<std::int32_t, std::string>{{0, std::to_string(r.status) + " " + r.body}};
            for (std::int32_t n : {1, 2}) {
                const auto entry = r.body.find("data-pull=\"" + std::to_string(n) + "\"");
                if (entry == std::string::npos) continue;
                const auto next = r.body.find("data-pull=\"", entry + 1);
                const auto badge = r.body.find("data-protection=\"", entry);
                if (badge == std::string::npos || badge > next) continue;
                const auto from = badge + std::string("data-protection=\"").size();
                out[n] = r.body.substr(from, r.body.find('"', from) - from);
            }
            return out;
        };
        const std::size_t log_from = srv->output().size();
        EXPECT_EQ(badges(), c.shown);
        expect_one_error_line(*srv, log_from,
                              std::string("ERROR voskarn::ops::pull_protection: ") + c.told + " repo_uuid=" + rig.app_uuid + " " + c.named +
                                  " error=a fault made at the step " + c.step);
        EXPECT_EQ(badges(), (std::map<std::int32_t, std::string>{{1, "ok"}, {2, "ok"}}));
    }
}

// A merged pull from another repository whose hidden head's removal throws keeps its merge: the answer is the
// merge's, the head stays for a later removal, and the failure is one error line (the removal is the only
// reference transaction of the merge that removes a reference, where the fault is made).
TEST(BlockingTaskFailure, AMergeWhoseHeadRemovalThrowsStandsAndTheFailureIsOneErrorLine) {
    VTEST_REQUIRE_PG();
    struct Case {
        const char* face;
        Merge merge;
        const char* merged;
    };
    const Case cases[] = {
        {"rest", rest_merge, "200"},
        {"mcp", mcp_merge, "ok"},
        {"web", web_merge, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.face);
        Rig rig(std::string("drop_") + c.face, true);
        const models::User ann = rig.ann();
        auto pull = rig.world->pull(rig.app, ann, {.source_ref = "feature", .source = rig.copy});
        auto srv = rig.serve(std::string("drop_") + c.face, "ref-tx-packed-staged");
        const std::size_t log_from = srv->output().size();
        EXPECT_EQ(c.merge(*srv, rig, pull.number), c.merged);
        EXPECT_EQ(rig.count("repo_pull where status = 'merged' and id = " + std::to_string(pull.id.value)), 1);
        const std::string head = "refs/pulls/" + std::to_string(pull.number) + "/head";
        EXPECT_NE(rig.tip(head), "") << "the removal that threw removed the hidden head";
        EXPECT_EQ(sh("find " + quote(rig.app_dir) + " -name '*.lock' -o -name 'packed-refs.new'"), "") << "a lock was left behind";
        const std::string log = srv->output().substr(log_from);
        EXPECT_EQ(vtest::lines_fitting(
                      log, "ERROR voskarn::ops::pull_merge: failed to join hidden pull ref delete task repo_uuid=" + rig.app_uuid +
                               " pull_number=" + std::to_string(pull.number) + " error=a fault made at the step ref-tx-packed-staged")
                      .size(),
                  1u)
            << log;
        EXPECT_EQ(vtest::lines_fitting(log, "ERROR *").size(), 1u) << log;
    }
}

// A fork whose clone task throws is a failed fork, told once: its row failed, its "fork-failed" event stored,
// one error line; it holds no place, so the same fork asked again is made.
TEST(BlockingTaskFailure, AForkWhoseCloneThrowsFailsAndHoldsNoPlace) {
    VTEST_REQUIRE_PG();
    Rig rig("fork", false);
    auto bob = rig.world->user("bob", {.email = "bob@example.org"});
    const std::string bob_token = rig.world->token(bob);
    auto srv = rig.serve("fork", "fork-clone");
    const std::size_t log_from = srv->output().size();
    const auto fork = [&] { return apitest::call(*srv, "POST", "/api/v1/users/ann/repos/app/forks", bob_token, "{}"); };
    const auto ended = [&](const char* status) {
        for (int i = 0; i < 6000; ++i) {
            if (rig.count(std::string("repo_fork where status = '") + status + "'") == 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    ASSERT_EQ(fork().status, 201);
    ASSERT_TRUE(ended("failed")) << srv->output();
    EXPECT_EQ(rig.count("event where kind = 'fork-failed'"), 1);
    const std::string fork_id = std::to_string(rig.world->count("select id as n from repo_fork where status = 'failed'"));
    const std::string log = srv->output().substr(log_from);
    EXPECT_EQ(vtest::lines_fitting(log,
                                   "ERROR voskarn::ops::fork: fork clone task failed error=a fault made at the step fork-clone "
                                   "repo_fork_id=" +
                                       fork_id)
                  .size(),
              1u)
        << log;
    EXPECT_EQ(fork().status, 201);
    EXPECT_TRUE(ended("completed")) << srv->output();
}

}  // namespace

namespace {

// A Git answer whose blocking task throws before anything was sent (the advertisement, an upload-pack answer
// being prepared) is the server's failure to a Git client, as a push's is: an empty 500 and one error line at
// the request's edge; the same request asked again is answered.
TEST(BlockingTaskFailure, AGitAnswerWhoseTaskThrowsIsAnEmpty500AndOneErrorLine) {
    VTEST_REQUIRE_PG();
    Rig rig("git_answer", false);
    const std::string main = rig.tip("refs/heads/main");
    const auto pkt = [](const std::string& s) {
        char head[5];
        std::snprintf(head, sizeof head, "%04zx", s.size() + 4);
        return head + s;
    };
    struct Case {
        const char* what;
        std::string method, target, protocol, body;
    };
    const Case cases[] = {
        {"the fetch advertisement", "GET", "/ann/app/info/refs?service=git-upload-pack", "", ""},
        {"the push advertisement", "GET", "/ann/app/info/refs?service=git-receive-pack", "", ""},
        {"a v1 fetch", "POST", "/ann/app/git-upload-pack", "", pkt("want " + main + "\n") + "0000" + pkt("done\n")},
        {"a v2 ls-refs", "POST", "/ann/app/git-upload-pack", "version=2", pkt("command=ls-refs\n") + "0000"},
        {"a v2 fetch", "POST", "/ann/app/git-upload-pack", "version=2",
         pkt("command=fetch\n") + "0001" + pkt("want " + main + "\n") + pkt("done\n") + "0000"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto srv = rig.serve_with("git_answer_" + std::to_string(n++), "git-http-open=throw");
        vtest::HttpRequest req;
        req.method = c.method;
        req.target = c.target;
        req.headers = {{"authorization", "Bearer " + rig.token}};
        if (c.method == "POST") req.headers.emplace_back("content-type", "application/x-git-upload-pack-request");
        if (!c.protocol.empty()) req.headers.emplace_back("git-protocol", c.protocol);
        req.body = c.body;
        const std::size_t log_from = srv->output().size();
        auto failed = srv->request(req);
        EXPECT_EQ(failed.status, 500);
        EXPECT_EQ(failed.body, "");
        const std::string line =
            "ERROR *: request handler failed method=" + c.method + " uri=" + c.target + " error=a fault made at the step git-http-open";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (vtest::lines_fitting(srv->output().substr(log_from), line).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string log = srv->output().substr(log_from);
        EXPECT_EQ(vtest::lines_fitting(log, line).size(), 1u) << log;
        EXPECT_EQ(vtest::lines_fitting(log, "ERROR *").size(), 1u) << log;
        auto again = srv->request(req);
        EXPECT_EQ(again.status, 200) << again.body;
        EXPECT_FALSE(again.body.empty());
    }
}

}  // namespace
