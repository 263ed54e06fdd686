/*
 * Builds the answers of the tools and translates failures of the store and of operations into
 * them. The builders at the bottom and error_result fill the one-item form, and to_json renders
 * it. op_error_result sorts an operation's error by kind, store failures first, then access
 * refusals and special cases, and falls back to the error's own message.
 */
#include "mcp/tools/result.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"

namespace mcp::tools {

boost::json::value ToolResult::to_json() const {
    boost::json::array items;
    for (const auto& c : content) items.push_back(boost::json::object{{"text", c.text}, {"type", c.type}});
    boost::json::object o;
    o["content"] = std::move(items);
    if (is_error) o["isError"] = *is_error;
    return o;
}

ToolResult error_result(std::string message) { return ToolResult{{ToolContent{"text", std::move(message)}}, true}; }

ToolResult db_error_result(const models::DbError& error) {
    switch (error.kind()) {
        case models::DbError::Kind::NotFound: return error_result("Not found.");
        case models::DbError::Kind::Constraint: return error_result(fmt::format("Constraint violation: {}", error.constraint_name()));
        case models::DbError::Kind::UserInactive: return error_result("User is inactive.");
        // Other kinds get a fixed sentence, so the store's own message does not reach the agent;
        // nothing is logged here.
        default: return error_result("An internal error occurred.");
    }
}

namespace {

// The lock refusals in the lock tools' words.
constexpr std::pair<::ops::Reason, std::string_view> kLockTexts[] = {
    {::ops::Reason::LockServiceBusy, "lock_service_busy: the lock graph is busy; retry shortly."},
    {::ops::Reason::LockBusy, "lock_busy: the lock is held."},
    {::ops::Reason::LockExpired, "lock_expired: the lock lease expired."},
};

}  // namespace

bool is_server_fault(const ::ops::OpError& error) {
    const auto& db = error.db();
    // The test for a missing store error comes first because the next one dereferences it. A taken
    // name refused at the Statement stage gives false; the same constraint hit at Commit gives
    // true.
    return !db || db->is(models::DbError::Kind::Driver) || error.stage() != ::ops::OpError::Stage::Statement;
}

ToolResult op_error_result(const ::ops::OpError& error, std::string_view action, std::string_view commit_failure,
                           std::string_view store_failure) {
    using K = ::ops::OpError::Kind;
    using R = core::access::Refusal;
    // A connection that could not be had (none free in time, the database away) is answered alike and not logged.
    if (error.is(K::Store) && error.stage() == ::ops::OpError::Stage::Connect) return error_result("Internal error.");
    if (error.is(K::Store)) {
        const auto& db = *error.db();
        // Tested before `store_failure`, so a failed commit keeps its own text even for a tool
        // that words its other store failures alike.
        if (error.stage() == ::ops::OpError::Stage::Commit) {
            VOSKARN_ERROR("{} commit failed: {}", action, db.message());
            return error_result(std::string(commit_failure));
        }
        if (!store_failure.empty()) {
            if (is_server_fault(error)) VOSKARN_ERROR("{} failed: {}", action, db.message());
            else VOSKARN_INFO("{} refused: {}", action, db.message());
            return error_result(std::string(store_failure));
        }
        // Only driver failures are logged on this path; a constraint or a missing row is just
        // answered.
        if (db.is(models::DbError::Kind::Driver)) VOSKARN_ERROR("{} failed: {}", action, db.message());
        return db_error_result(db);
    }
    if (error.is(K::Internal)) return error_result("Internal error.");
    // Has to precede the fallback at the end, which would answer with the refusal's own message
    // and so tell an unreadable repository from a missing one.
    if (auto refusal = error.access_refusal();
        refusal && (*refusal == R::NotFound || *refusal == R::NoReadAccess || *refusal == R::SignInRequired))
        return error_result("Repo not found.");
    if (error.is_repo_missing()) return error_result("Not found.");
    // The record is required because it becomes the "ticket" member; a deadlock without one falls
    // through to the plain message.
    if (error.reason() == ::ops::Reason::Deadlock && error.record()) {
        boost::json::object o;
        o["detail"] = "This wait would create a deadlock; the newest ticket was rejected.";
        o["error"] = error.code();
        o["ticket"] = *error.record();
        return json_result(o);
    }
    for (const auto& [reason, text] : kLockTexts)
        if (error.reason() == reason) return error_result(std::string(text));
    return error_result(error.message());
}

ToolResult json_result(const boost::json::value& value) { return text_result(base::json::write_sorted(value)); }

ToolResult text_result(std::string text) { return ToolResult{{ToolContent{"text", std::move(text)}}, std::nullopt}; }

}  // namespace mcp::tools
