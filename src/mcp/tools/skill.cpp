/*
 * Turns the JSON arguments of the skill calls into operations of ops::skill and their outcomes
 * into tool results. The two reads first resolve the scope to an authorised target and then query
 * with that target. The three writes only parse the scope and pass the unresolved reference,
 * together with the caller, to the operation. A write also hands over its slug or content even
 * when reading it failed, and keeps the failed read so that a later refusal can be worded from it.
 * No state is kept between calls.
 */
#include "mcp/tools/skill.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "state/app_state.hpp"
#include "mcp/tools/args.hpp"
#include "mcp/tools/paging.hpp"
#include "ops/skill.hpp"

namespace asio = boost::asio;

namespace mcp::tools::skill {

namespace {

namespace op = ::ops::skill;

// Every store failure of a skill tool reads alike: a lost connection, a failed statement or commit.
ToolResult refused(const ::ops::OpError& error, std::string_view action) {
    // One sentence fills both text parameters, so the answer is the same whichever of the two
    // op_error_result picks.
    return op_error_result(error, action, "An internal error occurred.", "An internal error occurred.");
}

// Cuts at each slash and keeps empty pieces: "teams/a/b" gives three parts, "a/" gives "a" and an
// empty part, and an empty text gives one empty part. The parts are views into `text`, which must
// outlive them.
std::vector<std::string_view> segments(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto slash = text.find('/', start);
        out.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

// users/self, users/<username>, teams/<team>, teams/<team>/<repo>, <username>/<repo> or self/<repo>.
ArgResult<op::ScopeRef> scope_ref(const boost::json::value* args) {
    auto text = required_nonempty_str(args, "scope");
    if (!text) return std::unexpected(std::move(text.error()));
    // An owned copy, since the parts below are views into it and the refusal at the end quotes it.
    const std::string scope(*text);
    const auto parts = segments(scope);
    using K = op::ScopeRef::Kind;
    // The order of these tests decides the meaning. The fixed first words come before the general
    // two-part form, so "users/ann" is the user ann and "ann/tools" is the repository tools of
    // ann. With the general form first, "users/ann" would be a repository of a user called
    // "users". The word "self" gets no case of its own here and travels on as an ordinary name.
    if (parts.size() == 3 && parts[0] == "teams") return op::ScopeRef{K::TeamRepo, std::string(parts[1]), std::string(parts[2])};
    if (parts.size() == 2 && parts[0] == "users") return op::ScopeRef{K::User, std::string(parts[1]), {}};
    if (parts.size() == 2 && parts[0] == "teams") return op::ScopeRef{K::Team, std::string(parts[1]), {}};
    if (parts.size() == 2) return op::ScopeRef{K::UserRepo, std::string(parts[0]), std::string(parts[1])};
    // Reached by one part ("ann"), by four or more, and by three that do not begin with "teams"
    // ("users/ann/x").
    return std::unexpected(
        error_result("Invalid skill scope '" + scope +
                     "'. Expected users/self, users/<username>, teams/<team>, teams/<team>/<repo>, or <username>/<repo>."));
}

// Call this only after scope_ref has succeeded on the same arguments: the scope text is read again
// and dereferenced unchecked, which holds because that earlier read already found it present and
// not empty.
ToolResult scope_refusal(const ::ops::OpError& error, const boost::json::value* args) {
    if (error.reason() == ::ops::Reason::SkillScopeMissing)
        return error_result("Skill scope '" + std::string(*required_nonempty_str(args, "scope")) + "' not found.");
    return refused(error, "skill scope");
}

// Used by the reads. A scope text of the wrong form is refused before the store is asked, and a
// refusal by the operation is worded from the same arguments.
asio::awaitable<ArgResult<skills::AuthorizedSkillScope>> resolve_scope(const core::state::AppState& state, const models::User& user,
                                                                       const boost::json::value* args) {
    auto ref = scope_ref(args);
    if (!ref) co_return std::unexpected(std::move(ref.error()));
    auto resolved = co_await op::resolve_scope(pg::Executor(state.db), user, *ref);
    if (!resolved) co_return std::unexpected(scope_refusal(resolved.error(), args));
    co_return std::move(*resolved);
}

// The detail form of a skill, shared by the answers that carry a single one; a listing uses the
// shorter summary form instead.
ToolResult skill_result(const models::Skill& skill) { return text_result(base::json::write(models::skill::detail_json(skill))); }

// The scope, then the active skill of that owner the `slug` argument names.
struct Found {
    skills::AuthorizedSkillScope scope;
    models::Skill skill;
};

// The scope is judged before the slug is read, so a call with both wrong is answered for its
// scope. The target used in the lookup is the authorised one, which keeps the search inside what
// the user was granted.
asio::awaitable<ArgResult<Found>> find_skill(const core::state::AppState& state, const models::User& user, const boost::json::value* args) {
    auto scope = co_await resolve_scope(state, user, args);
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    auto slug = required_nonempty_str(args, "slug");
    if (!slug) co_return std::unexpected(std::move(slug.error()));
    auto skill = co_await op::find_by_slug(pg::Executor(state.db), scope->target, *slug);
    // The action name is fixed because get_skill is the only tool that comes through here.
    if (!skill) co_return std::unexpected(refused(skill.error(), "get_skill"));
    co_return Found{std::move(*scope), std::move(*skill)};
}

}  // namespace

asio::awaitable<ToolResult> list_skills(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    if (!args) co_return error_result("Missing arguments.");
    auto scope = co_await resolve_scope(state, user, args);
    if (!scope) co_return std::move(scope.error());
    auto paged = page_args(args, std::nullopt);
    if (!paged) co_return std::move(paged.error());
    const PageArgs paging = *paged;
    // Pages count from 1: page 3 with 20 per page skips 40 rows. Both factors are widened to 64
    // bits before the multiplication, so a high page number does not wrap in a narrower type.
    const std::int64_t offset = static_cast<std::int64_t>(paging.per_page) * (static_cast<std::int64_t>(paging.page) - 1);
    auto rows = co_await op::list(pg::Executor(state.db), scope->target, static_cast<std::int64_t>(paging.per_page) + 1, offset);
    if (!rows) co_return refused(rows.error(), "list_skills");
    boost::json::array results;
    // The query asks for one row beyond the page, so 20 per page may bring 21 rows; the second
    // bound keeps the extra one out of the results.
    for (std::size_t i = 0; i < rows->size() && i < paging.per_page; ++i) results.push_back(models::skill::summary_json((*rows)[i]));
    boost::json::object o;
    o["page"] = paging.page;
    o["per_page"] = paging.per_page;
    o["results"] = std::move(results);
    co_return text_result(base::json::write(o));
}

asio::awaitable<ToolResult> get_skill(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    if (!args) co_return error_result("Missing arguments.");
    auto found = co_await find_skill(state, user, args);
    if (!found) co_return std::move(found.error());
    co_return skill_result(found->skill);
}

namespace {

// A write's refusal: a missing scope and an argument the tool refused in the tool's own words (the slug is
// judged before the document), the rest as every skill tool answers it.
ToolResult write_refusal(const ::ops::OpError& error, const boost::json::value* args, std::string_view action,
                         const ArgResult<std::string_view>& slug, const ArgResult<std::string_view>& content) {
    if (error.reason() == ::ops::Reason::SkillScopeMissing) return scope_refusal(error, args);
    // Reading the content's error is valid only if that read failed, so this relies on the
    // operation answering ArgumentRefused solely for an argument it was handed as unreadable.
    if (error.reason() == ::ops::Reason::ArgumentRefused) return !slug ? slug.error() : content.error();
    return refused(error, action);
}

}  // namespace

// The writes judge the caller's token in their unit of work's first round, beside the scope's first read.
asio::awaitable<ToolResult> create_skill(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller) {
    if (!args) co_return error_result("Missing arguments.");
    auto ref = scope_ref(args);
    if (!ref) co_return std::move(ref.error());
    // Creation takes no slug argument. A successful empty value makes write_refusal pass over the
    // slug and report the content.
    const ArgResult<std::string_view> no_slug = std::string_view();
    const auto content = required_nonempty_str(args, "content");
    // A failed content read does not end the call here. The operation receives it as none and
    // decides in which turn it is refused, while `content` keeps the words for that refusal.
    auto created = co_await op::create(state, caller, *ref, read_or_none(content));
    if (!created) co_return write_refusal(created.error(), args, "create_skill", no_slug, content);
    co_return skill_result(*created);
}

asio::awaitable<ToolResult> update_skill(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller) {
    if (!args) co_return error_result("Missing arguments.");
    auto ref = scope_ref(args);
    if (!ref) co_return std::move(ref.error());
    const auto slug = required_nonempty_str(args, "slug");
    const auto content = required_nonempty_str(args, "content");
    auto replaced = co_await op::replace(state, caller, *ref, read_or_none(slug), read_or_none(content));
    if (!replaced) co_return write_refusal(replaced.error(), args, "update_skill", slug, content);
    co_return skill_result(*replaced);
}

asio::awaitable<ToolResult> delete_skill(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller) {
    if (!args) co_return error_result("Missing arguments.");
    auto ref = scope_ref(args);
    if (!ref) co_return std::move(ref.error());
    const auto slug = required_nonempty_str(args, "slug");
    // The counterpart of the empty slug in create_skill: no content is read, so a refused argument
    // can only be the slug.
    const ArgResult<std::string_view> no_content = std::string_view();
    auto removed = co_await op::remove(state, caller, *ref, read_or_none(slug));
    if (!removed) co_return write_refusal(removed.error(), args, "delete_skill", slug, no_content);
    co_return skill_result(*removed);
}

}  // namespace mcp::tools::skill
