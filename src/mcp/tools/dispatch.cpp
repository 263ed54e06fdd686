#include "mcp/tools/dispatch.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <string>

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

// Tools whose operations land with their own work answer that they are not there yet.
constexpr ToolEntry kTools[] = {
    {"get_thread_context", &tools::context::get_thread_context},
    {"update_thread", nullptr, nullptr, &tools::thread::update_thread},
    {"get_pull_context", &tools::context::get_pull_context},
    {"get_pull_protection", &tools::pull::get_pull_protection},
    {"get_pull_diff", &tools::pull::get_pull_diff},
    {"get_pull_files", &tools::pull::get_pull_files},
    {"get_my_pull_review", &tools::pull::get_my_pull_review},
    {"create_pull", nullptr, nullptr, &tools::pull::create_pull},
    {"update_pull", nullptr, nullptr, &tools::pull::update_pull},
    {"close_pull", nullptr, nullptr, &tools::pull::close_pull},
    {"reopen_pull", nullptr, nullptr, &tools::pull::reopen_pull},
    {"merge_pull", nullptr, nullptr, &tools::pull::merge_pull},
    {"get_repo_rules", &tools::read::get_repo_rules},
    {"get_repo", &tools::repo::get_repo},
    {"update_repo", nullptr, nullptr, &tools::repo::update_repo},
    {"get_site_settings", &tools::site_settings::get_site_settings},
    {"update_site_settings", nullptr, nullptr, &tools::site_settings::update_site_settings},
    {"list_file_uploads", &tools::file_upload::list_file_uploads},
    {"get_file_upload", &tools::file_upload::get_file_upload},
    {"create_file_upload", &tools::file_upload::create_file_upload},
    {"list_file_upload_groups", &tools::file_upload::list_file_upload_groups},
    {"get_file_upload_group", &tools::file_upload::get_file_upload_group},
    {"create_file_upload_group", &tools::file_upload::create_file_upload_group},
    {"update_file_upload_group", &tools::file_upload::update_file_upload_group},
    {"update_file_upload", &tools::file_upload::update_file_upload},
    {"delete_file_upload", &tools::file_upload::delete_file_upload},
    {"get_file_upload_content", &tools::file_upload::get_file_upload_content},
    {"attach_file_upload", &tools::attachment::attach_file_upload},
    {"attach_file_upload_group", &tools::attachment::attach_file_upload_group},
    {"detach_file_upload", &tools::attachment::detach_file_upload},
    {"list_signup_invites", &tools::signup_invite::list_signup_invites},
    {"get_signup_invite", &tools::signup_invite::get_signup_invite},
    {"create_signup_invite", nullptr, nullptr, &tools::signup_invite::create_signup_invite},
    {"update_signup_invite", nullptr, nullptr, &tools::signup_invite::update_signup_invite},
    {"delete_signup_invite", nullptr, nullptr, &tools::signup_invite::delete_signup_invite},
    {"get_file_at_ref", &tools::read::get_file_at_ref},
    {"get_diff", &tools::read::get_diff},
    {"acquire_lock", &tools::lock::acquire_lock},
    {"get_lock_ticket", &tools::lock::get_lock_ticket},
    {"heartbeat_lock_ticket", &tools::lock::heartbeat_lock_ticket},
    {"release_lock_ticket", &tools::lock::release_lock_ticket},
    {"list_timers", &tools::timer::list_timers},
    {"get_timer", &tools::timer::get_timer},
    {"create_timer", nullptr, nullptr, &tools::timer::create_timer},
    {"update_timer", nullptr, nullptr, &tools::timer::update_timer},
    {"delete_timer", nullptr, nullptr, &tools::timer::delete_timer},
    {"list_pending_work", &tools::work::list_pending_work},
    {"create_reply", nullptr, nullptr, &tools::collab::create_reply},
    {"create_pull_review", nullptr, nullptr, &tools::collab::create_pull_review},
    {"update_reply", nullptr, nullptr, &tools::collab::update_reply},
    {"update_pull_review", nullptr, nullptr, &tools::collab::update_pull_review},
    {"ping_user", nullptr, &tools::ping::ping_user},
    {"list_skills", &tools::skill::list_skills},
    {"get_skill", &tools::skill::get_skill},
    {"create_skill", nullptr, nullptr, &tools::skill::create_skill},
    {"update_skill", nullptr, nullptr, &tools::skill::update_skill},
    {"delete_skill", nullptr, nullptr, &tools::skill::delete_skill},
    {"update_activity", nullptr, nullptr, &tools::activity::update_activity},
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
    if (const auto* o = params->if_object()) {
        // Two values of one member are two readings of one call; members nobody reads may repeat.
        for (const auto& at : repeated)
            if (at.size() == 1 && (at[0] == "name" || at[0] == "arguments")) return call;
        name = o->if_contains("name");
        arguments = o->if_contains("arguments");
    } else if (const auto* a = params->if_array()) {
        if (a->empty() || a->size() > 2) return call;
        name = &(*a)[0];
        if (a->size() == 2) arguments = &(*a)[1];
    } else {
        return call;
    }
    if (!name || !name->is_string()) return call;
    call.read = true;
    call.name = name->get_string();
    if (arguments && !arguments->is_null()) call.arguments = arguments;
    const auto* entry = std::find_if(std::begin(kTools), std::end(kTools), [&](const ToolEntry& e) { return e.name == call.name; });
    if (entry != std::end(kTools)) call.entry = entry;
    return call;
}

boost::asio::awaitable<JsonRpcResponse> tools_call(const std::optional<boost::json::value>& id, const ToolCall& call,
                                                   const core::state::AppState& state, ops::Caller& caller,
                                                   const limits::RateLimiter& limiter, const http::Request& req) {
    const ToolEntry* entry = call.entry;
    // Only a tool that judges its caller's token in its unit of work runs before the token is judged.
    if (!caller.user() && !call.judges_its_caller()) {
        auto judged = co_await caller.judge_alone(state.db);
        if (!judged) co_return JsonRpcResponse::failure(id, kInternalError, "Internal error.");
    }
    if (!call.read) co_return JsonRpcResponse::failure(id, kInvalidParams, "Invalid tools/call params.");
    tools::ToolResult result;
    if (!entry) {
        result = tools::error_result("Unknown tool '" + std::string(call.name) + "'.");
    } else {
        const boost::json::value* args = call.arguments;
        std::optional<runtime::JobGate::Permit> permit;
        if (is_git_work(entry->name) && state.history_walks) {
            const std::string client = client_of(req);
            permit = co_await state.history_walks->enter(client);
            if (!permit) co_return JsonRpcResponse::success(id, tools::error_result(std::string(kBusy)).to_json());
        }
        if (entry->run_caller) {
            result = co_await entry->run_caller(args, state, caller);
            // Refused before its unit of work judged the token (its arguments): the token is judged now, so a
            // bad one is answered ahead of the arguments.
            if (!caller.user() && !caller.refused()) {
                auto judged = co_await caller.judge_alone(state.db);
                if (!judged) co_return JsonRpcResponse::failure(id, kInternalError, "Internal error.");
            }
        } else if (entry->run) {
            result = co_await entry->run(args, state, *caller.user());
        } else if (entry->run_limited) {
            result = co_await entry->run_limited(args, state, *caller.user(), limiter);
        } else {
            result = tools::error_result("Tool '" + std::string(call.name) + "' is not available on this server yet.");
        }
    }
    co_return JsonRpcResponse::success(id, result.to_json());
}

boost::asio::awaitable<JsonRpcResponse> tools_call(const std::optional<boost::json::value>& id, const ToolCall& call,
                                                   const core::state::AppState& state, const models::User& user,
                                                   const limits::RateLimiter& limiter, const http::Request& req) {
    ops::Caller caller(user);
    co_return co_await tools_call(id, call, state, caller, limiter, req);
}

}  // namespace mcp
