/*
 * Lets staff list, read, create, change and delete sign-up invites through tool calls, turning
 * arguments into service calls and outcomes into text results. The two reads check the staff rule
 * here and then answer bad arguments directly. The three writes read their arguments first but
 * hand a failed reading on to the operation, so that its own checks of the caller come first;
 * write_failure then gives the kept argument error when the operation refused for that reason.
 * Other failures of the writes and of the single read are worded by invite_failure, and a single
 * invite is answered through invite_result.
 */
#include "mcp/tools/invite.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "state/app_state.hpp"
#include "db/signup_invite.hpp"
#include "face/signup_invite_view.hpp"
#include "mcp/tools/args.hpp"
#include "mcp/tools/paging.hpp"
#include "mcp/tools/result.hpp"
#include "ops/signup_invite.hpp"
#include "ops/user.hpp"

namespace asio = boost::asio;

namespace mcp::tools::signup_invite {

namespace {

ToolResult staff_only() { return error_result("Only available to staff."); }

// An absent member and one that is not a string get the same missing-parameter answer; a string
// that does not parse is answered with the parser's own reason.
ArgResult<base::uuid::Uuid> uuid_argument(const boost::json::value* args) {
    const auto* v = member(args, "uuid");
    if (!v || !v->is_string()) return std::unexpected(missing_parameter("uuid"));
    auto parsed = base::uuid::parse(std::string_view(v->get_string()));
    if (!parsed) return std::unexpected(error_result("Invalid uuid: " + parsed.error()));
    return *parsed;
}

// A refusal of the schema names its constraint to agents; the faces for people word it. A UUID no invite has
// is "Not found." (a withdrawn one keeps the operation's own words), a connection that could not be had
// "Internal error.", and every other store failure, a failed commit included, one fixed text. These tools
// log nothing.
ToolResult invite_failure(const ::ops::OpError& error, std::string_view action) {
    // Tested before the store check below, so that a store failure carrying a constraint is
    // answered by its name and not by the fixed text.
    if (error.constraint()) return error_result("Constraint violation: " + error.constraint_name());
    if (error.reason() == ::ops::Reason::NotFound) return error_result("Not found.");
    if (error.is(::ops::OpError::Kind::Store) && error.stage() != ::ops::OpError::Stage::Connect)
        return error_result("An internal error occurred.");
    // Reached by connect-stage store failures and by refusals that are neither a constraint nor
    // NotFound, such as the staff rule on a write.
    return op_error_result(error, action, "An internal error occurred.");
}

ToolResult invite_result(const models::SignupInviteDetail& detail) {
    return text_result(base::json::write(face::signup_invite_view(detail)));
}

// Blank text counts as no text, so a search of three spaces sets no filter. The result is a copy
// that does not depend on the arguments.
std::optional<std::string> trimmed_or_none(std::string_view text) {
    auto t = base::unicode::trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// A refused argument comes back from the operation after the token and the staff rule, answered here.
template <class T>
ToolResult write_failure(const ::ops::OpError& error, std::string_view action, const ArgResult<T>& read) {
    // Both halves are needed. A caller refused for another reason gets that reason even if the
    // argument was bad too, and an ArgumentRefused after a good reading is the operation's own
    // verdict, which invite_failure words.
    if (!read && error.reason() == ::ops::Reason::ArgumentRefused) return read.error();
    return invite_failure(error, action);
}

// The expiry is the one required member and is passed on as text; no date is parsed here.
ArgResult<::ops::signup_invite::CreateInput> create_input(const boost::json::value* args) {
    if (!args) return std::unexpected(error_result("Missing arguments."));
    auto expires_text = required_str(args, "expires_at");
    if (!expires_text) return std::unexpected(std::move(expires_text.error()));
    ::ops::signup_invite::CreateInput input{std::string(*expires_text), std::nullopt};
    // An e-mail that is not a string is treated as absent, without an error.
    if (const auto* v = member(args, "email"); v && v->is_string()) input.email = std::string(v->get_string());
    return input;
}

// Tells a call with no arguments at all from one that lacks the uuid. Update and delete keep the
// result and do not return its error at once.
ArgResult<base::uuid::Uuid> invite_uuid(const boost::json::value* args) {
    if (!args) return std::unexpected(error_result("Missing arguments."));
    return uuid_argument(args);
}

}  // namespace

// Filters of the wrong JSON type are ignored, while a string status or sort outside the known
// words is refused, so a misspelt word does not quietly give an unfiltered list.
asio::awaitable<ToolResult> list_signup_invites(const boost::json::value* args, const core::state::AppState& state,
                                                const models::User& user) {
    if (!::ops::user::require_staff(user)) co_return staff_only();
    // The page is capped at 100: a request for page 250 reads page 100. With per_page at its own
    // limit of 100, a caller can page through 10000 rows at most.
    auto paged = page_args(args, 100);
    if (!paged) co_return std::move(paged.error());
    const PageArgs paging = *paged;
    models::signup_invite::ListFilter filter;
    filter.match_account_emails = true;  // staff only beyond this point
    if (const auto* v = member(args, "search"); v && v->is_string()) {
        if (auto text = trimmed_or_none(std::string_view(v->get_string()))) {
            // A search that parses as a UUID sets both filters, the UUID and the text. The parse
            // has to come before the next line, which moves the text away.
            if (auto uuid = base::uuid::parse(*text)) filter.search_uuid = *uuid;
            filter.search_text = std::move(*text);
        }
    }
    if (const auto* v = member(args, "status"); v && v->is_string()) {
        auto status = base::unicode::trim(std::string_view(v->get_string()));
        // Matched exactly after trimming: " pending " is accepted, "Pending" is refused. Blank
        // text and "all" leave the status filter unset.
        if (status == "pending" || status == "accepted" || status == "expired") filter.status = std::string(status);
        else if (!status.empty() && status != "all") co_return error_result("status must be one of: pending, accepted, expired");
    }
    if (const auto* v = member(args, "sort"); v && v->is_string()) {
        auto sort = base::unicode::trim(std::string_view(v->get_string()));
        // A blank sort keeps the order that ListFilter starts with.
        if (!sort.empty()) {
            auto parsed = models::signup_invite::parse_sort(sort);
            if (!parsed) co_return error_result("sort must be one of: created, -created, accepted, -accepted, expires, -expires");
            filter.sort = *parsed;
        }
    }
    core::paging::Paging pages;
    pages.page_num = paging.page;
    pages.per_page = paging.per_page;
    auto rows = co_await models::signup_invite::list(pg::Executor(state.db), filter, pages);
    if (!rows) co_return db_error_result(rows.error());
    boost::json::array results;
    // Bounded by per_page as well as by the row count: if the query returned 21 rows for a
    // per_page of 20, the last would be left out.
    for (std::size_t i = 0; i < rows->size() && i < paging.per_page; ++i) results.push_back(face::signup_invite_view((*rows)[i]));
    boost::json::object o;
    // These are the values after clamping, so a request for page 0 is answered with page 1.
    o["page"] = paging.page;
    o["per_page"] = paging.per_page;
    o["results"] = std::move(results);
    co_return text_result(base::json::write(o));
}

asio::awaitable<ToolResult> get_signup_invite(const boost::json::value* args, const core::state::AppState& state,
                                              const models::User& user) {
    if (!::ops::user::require_staff(user)) co_return staff_only();
    if (!args) co_return error_result("Missing arguments.");
    auto uuid = uuid_argument(args);
    if (!uuid) co_return std::move(uuid.error());
    pg::Executor db(state.db);
    auto found = co_await ::ops::signup_invite::find(db, *uuid);
    if (!found) co_return invite_failure(found.error(), "get_signup_invite");
    co_return invite_result(*found);
}

// The writes judge the caller's token in their unit of work, ahead of the staff rule, then the arguments.
asio::awaitable<ToolResult> create_signup_invite(const boost::json::value* args, const core::state::AppState& state,
                                                 ::ops::Caller& caller) {
    // Not checked here on purpose of order: the reading is kept, good or failed, because
    // write_failure needs its error after the operation has judged the caller.
    const auto input = create_input(args);
    auto created = co_await ::ops::signup_invite::create(state, caller, read_or_none(input));
    if (!created) co_return write_failure(created.error(), "create_signup_invite", input);
    co_return invite_result(*created);
}

asio::awaitable<ToolResult> update_signup_invite(const boost::json::value* args, const core::state::AppState& state,
                                                 ::ops::Caller& caller) {
    const auto uuid = invite_uuid(args);
    ::ops::signup_invite::UpdateInput input;
    // Present at all, the e-mail is replaced: a blank text, null or any other value clears it.
    if (const auto* v = member(args, "email")) {
        // Tells a cleared e-mail from an untouched one, since input.email is empty in both cases.
        input.email_set = true;
        if (v->is_string()) input.email = std::string(v->get_string());
    }
    // Unlike the e-mail, an expiry counts only as a string: with "expires_at" null,
    // input.expires_at stays unset and no error is given.
    if (const auto* v = member(args, "expires_at"); v && v->is_string()) input.expires_at = std::string(v->get_string());
    auto updated = co_await ::ops::signup_invite::update(state, caller, read_or_none(uuid), input);
    if (!updated) co_return write_failure(updated.error(), "update_signup_invite", uuid);
    co_return invite_result(*updated);
}

asio::awaitable<ToolResult> delete_signup_invite(const boost::json::value* args, const core::state::AppState& state,
                                                 ::ops::Caller& caller) {
    const auto uuid = invite_uuid(args);
    // A bad uuid still reaches the operation, as an empty value, so a caller without the right
    // learns nothing about the argument first.
    auto deleted = co_await ::ops::signup_invite::remove(state, caller, read_or_none(uuid));
    if (!deleted) co_return write_failure(deleted.error(), "delete_signup_invite", uuid);
    co_return text_result("Deleted signup invite.");
}

}  // namespace mcp::tools::signup_invite
