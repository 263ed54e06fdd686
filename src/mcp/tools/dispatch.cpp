#include "mcp/tools/dispatch.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <string>

#include "base/log.hpp"
#include "state/app_state.hpp"
#include "face/rate_limit_request.hpp"
#include "runtime/job_gate.hpp"
#include "mcp/tools/activity.hpp"
#include "mcp/tools/attachment.hpp"
#include "mcp/tools/collab.hpp"
#include "mcp/tools/context.hpp"
#include "mcp/tools/invite.hpp"
#include "mcp/tools/lock.hpp"
#include "mcp/tools/ping.hpp"
#include "mcp/tools/pull_diff.hpp"
#include "mcp/tools/pull_read.hpp"
#include "mcp/tools/pull_write.hpp"
#include "mcp/tools/read.hpp"
#include "mcp/tools/repo.hpp"
#include "mcp/tools/site_settings.hpp"
#include "mcp/tools/skill.hpp"
#include "mcp/tools/thread_update.hpp"
#include "mcp/tools/timer.hpp"
#include "mcp/tools/upload.hpp"
#include "mcp/tools/upload_group.hpp"
#include "mcp/tools/work.hpp"

namespace mcp {

namespace {

// Every tool in catalogue order, each with the one way it runs: as the signed-in user (`run`), with the rate
// limiter too (`run_limited`), or judging its caller's token in its own unit of work (`run_caller`).
constexpr ToolEntry kTools[] = {
    {.name = "get_thread_context", .run = &tools::context::get_thread_context},
    {.name = "update_thread", .run_caller = &tools::thread::update_thread},
    {.name = "get_pull_context", .run = &tools::context::get_pull_context},
    {.name = "get_pull_protection", .run = &tools::pull::get_pull_protection},
    {.name = "get_pull_diff", .run = &tools::pull::get_pull_diff},
    {.name = "get_pull_files", .run = &tools::pull::get_pull_files},
    {.name = "get_my_pull_review", .run = &tools::pull::get_my_pull_review},
    {.name = "create_pull", .run_caller = &tools::pull::create_pull},
    {.name = "update_pull", .run_caller = &tools::pull::update_pull},
    {.name = "close_pull", .run_caller = &tools::pull::close_pull},
    {.name = "reopen_pull", .run_caller = &tools::pull::reopen_pull},
    {.name = "merge_pull", .run_caller = &tools::pull::merge_pull},
    {.name = "get_repo_rules", .run = &tools::read::get_repo_rules},
    {.name = "get_repo", .run = &tools::repo::get_repo},
    {.name = "update_repo", .run_caller = &tools::repo::update_repo},
    {.name = "get_site_settings", .run = &tools::site_settings::get_site_settings},
    {.name = "update_site_settings", .run_caller = &tools::site_settings::update_site_settings},
    {.name = "list_file_uploads", .run = &tools::file_upload::list_file_uploads},
    {.name = "get_file_upload", .run = &tools::file_upload::get_file_upload},
    {.name = "create_file_upload", .run = &tools::file_upload::create_file_upload},
    {.name = "list_file_upload_groups", .run = &tools::file_upload::list_file_upload_groups},
    {.name = "get_file_upload_group", .run = &tools::file_upload::get_file_upload_group},
    {.name = "create_file_upload_group", .run = &tools::file_upload::create_file_upload_group},
    {.name = "update_file_upload_group", .run = &tools::file_upload::update_file_upload_group},
    {.name = "update_file_upload", .run = &tools::file_upload::update_file_upload},
    {.name = "delete_file_upload", .run = &tools::file_upload::delete_file_upload},
    {.name = "get_file_upload_content", .run = &tools::file_upload::get_file_upload_content},
    {.name = "attach_file_upload", .run = &tools::attachment::attach_file_upload},
    {.name = "attach_file_upload_group", .run = &tools::attachment::attach_file_upload_group},
    {.name = "detach_file_upload", .run = &tools::attachment::detach_file_upload},
    {.name = "list_signup_invites", .run = &tools::signup_invite::list_signup_invites},
    {.name = "get_signup_invite", .run = &tools::signup_invite::get_signup_invite},
    {.name = "create_signup_invite", .run_caller = &tools::signup_invite::create_signup_invite},
    {.name = "update_signup_invite", .run_caller = &tools::signup_invite::update_signup_invite},
    {.name = "delete_signup_invite", .run_caller = &tools::signup_invite::delete_signup_invite},
    {.name = "get_file_at_ref", .run = &tools::read::get_file_at_ref},
    {.name = "get_diff", .run = &tools::read::get_diff},
    {.name = "acquire_lock", .run = &tools::lock::acquire_lock},
    {.name = "get_lock_ticket", .run = &tools::lock::get_lock_ticket},
    {.name = "heartbeat_lock_ticket", .run = &tools::lock::heartbeat_lock_ticket},
    {.name = "release_lock_ticket", .run = &tools::lock::release_lock_ticket},
    {.name = "list_timers", .run = &tools::timer::list_timers},
    {.name = "get_timer", .run = &tools::timer::get_timer},
    {.name = "create_timer", .run_caller = &tools::timer::create_timer},
    {.name = "update_timer", .run_caller = &tools::timer::update_timer},
    {.name = "delete_timer", .run_caller = &tools::timer::delete_timer},
    {.name = "list_pending_work", .run = &tools::work::list_pending_work},
    {.name = "create_reply", .run_caller = &tools::collab::create_reply},
    {.name = "create_pull_review", .run_caller = &tools::collab::create_pull_review},
    {.name = "update_reply", .run_caller = &tools::collab::update_reply},
    {.name = "update_pull_review", .run_caller = &tools::collab::update_pull_review},
    {.name = "ping_user", .run_limited = &tools::ping::ping_user},
    {.name = "list_skills", .run = &tools::skill::list_skills},
    {.name = "get_skill", .run = &tools::skill::get_skill},
    {.name = "create_skill", .run_caller = &tools::skill::create_skill},
    {.name = "update_skill", .run_caller = &tools::skill::update_skill},
    {.name = "delete_skill", .run_caller = &tools::skill::delete_skill},
    {.name = "update_activity", .run_caller = &tools::activity::update_activity},
};

// The tools whose work is Git work (diffs, file contents): each call takes a place among the same long jobs as the
// pages' history walks, keyed by the client address, so that a flood of them waits its turn instead of taking
// the blocking pool from Git clients and everything else.
constexpr std::string_view kGitWork[] = {"get_pull_diff", "get_pull_files", "get_repo_rules", "get_file_at_ref", "get_diff"};

constexpr std::string_view kBusy = "The server is busy with other long requests; try again shortly.";

bool is_git_work(std::string_view name) { return std::find(std::begin(kGitWork), std::end(kGitWork), name) != std::end(kGitWork); }

// The client a turn among the long jobs is kept for: the address the rate limits read, else the peer's.
std::string client_of(const http::Request& req) {
    auto address = face::rate_limit::client_address(req);
    return address ? address->text() : req.peer_ip();
}

}  // namespace

std::span<const ToolEntry> tool_table() { return kTools; }

ToolCall read_tools_call(const std::optional<boost::json::value>& params, const MemberPaths& repeated) {
    ToolCall call;
    if (!params) return call;
    const boost::json::value* name = nullptr;
    const boost::json::value* arguments = nullptr;
    // Where the arguments sit in the params: by name, or second by position.
    std::string_view arguments_at;
    if (const auto* o = params->if_object()) {
        // Two values of one member are two readings of one call, whether or not the call reads the member;
        // inside the arguments they are the tool's argument error.
        for (const auto& at : repeated)
            if (at.empty() || at[0] != "arguments" || at.size() == 1) return call;
        name = o->if_contains("name");
        arguments = o->if_contains("arguments");
        arguments_at = "arguments";
    } else if (const auto* a = params->if_array()) {
        if (a->empty() || a->size() > 2) return call;
        for (const auto& at : repeated)
            if (at.empty() || at[0] != "1") return call;
        name = &(*a)[0];
        if (a->size() == 2) arguments = &(*a)[1];
        arguments_at = "1";
    } else {
        return call;
    }
    for (const auto& at : repeated)
        if (at.size() > 1 && at[0] == arguments_at) {
            call.repeated_argument = at.back();
            break;
        }
    if (!name || !name->is_string()) return call;
    call.read = true;
    call.name = name->get_string();
    if (arguments && !arguments->is_null()) call.arguments = arguments;
    const auto* entry = std::find_if(std::begin(kTools), std::end(kTools), [&](const ToolEntry& e) { return e.name == call.name; });
    if (entry != std::end(kTools)) call.entry = entry;
    return call;
}

namespace {

// The call's answer, whatever the caller's token turns out to be.
boost::asio::awaitable<JsonRpcResponse> answer_call(const std::optional<boost::json::value>& id, const ToolCall& call,
                                                    const core::state::AppState& state, ops::Caller& caller,
                                                    const limits::RateLimiter& limiter, const http::Request& req) {
    if (!call.read) co_return JsonRpcResponse::failure(id, kInvalidParams, "Invalid tools/call params.");
    const ToolEntry* entry = call.entry;
    if (!entry) co_return JsonRpcResponse::success(id, tools::error_result("Unknown tool '" + std::string(call.name) + "'.").to_json());
    if (call.repeated_argument) {
        const auto refused = tools::error_result("Invalid arguments: duplicate field `" + *call.repeated_argument + "`.");
        co_return JsonRpcResponse::success(id, refused.to_json());
    }
    std::optional<runtime::JobGate::Permit> permit;
    if (is_git_work(entry->name) && state.history_walks) {
        const std::string client = client_of(req);
        permit = co_await state.history_walks->enter(client);
        if (!permit) co_return JsonRpcResponse::success(id, tools::error_result(std::string(kBusy)).to_json());
    }
    const boost::json::value* args = call.arguments;
    tools::ToolResult result;
    // A tool's task that ends without a result (a blocking task rethrows where it is awaited) is still the
    // tool's answer, never an HTTP error of the endpoint: told once here, where it happened.
    try {
        if (entry->run_caller) result = co_await entry->run_caller(args, state, caller);
        else if (entry->run) result = co_await entry->run(args, state, *caller.user());
        else if (entry->run_limited) result = co_await entry->run_limited(args, state, *caller.user(), limiter);
        else result = tools::error_result("Tool '" + std::string(call.name) + "' is not available on this server yet.");
    } catch (const std::exception& e) {
        VOSKARN_ERROR("tool task failed tool={} error={}", call.name, e.what());
        result = tools::error_result("Internal error.");
    }
    co_return JsonRpcResponse::success(id, result.to_json());
}

}  // namespace

boost::asio::awaitable<JsonRpcResponse> tools_call(const std::optional<boost::json::value>& id, const ToolCall& call,
                                                   const core::state::AppState& state, ops::Caller& caller,
                                                   const limits::RateLimiter& limiter, const http::Request& req) {
    auto answer = co_await answer_call(id, call, state, caller, limiter, req);
    // The token comes before everything the call says. A tool that judges its caller does so in its unit of
    // work, beside its first read; when the answer came before that (the params or the arguments refused,
    // or the tool's own refusal), the token is judged alone now, so that a bad token is what the endpoint
    // answers (`caller.refused()`) in place of this answer.
    if (!caller.user() && !caller.refused()) (void)co_await caller.judge_alone(pg::Executor(state.db));
    co_return answer;
}

boost::asio::awaitable<JsonRpcResponse> tools_call(const std::optional<boost::json::value>& id, const ToolCall& call,
                                                   const core::state::AppState& state, const models::User& user,
                                                   const limits::RateLimiter& limiter, const http::Request& req) {
    ops::Caller caller(user);
    co_return co_await tools_call(id, call, state, caller, limiter, req);
}

}  // namespace mcp
