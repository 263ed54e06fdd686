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
    return op_error_result(error, action, "An internal error occurred.", "An internal error occurred.");
}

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
asio::awaitable<ArgResult<skills::AuthorizedSkillScope>> resolve_scope(const core::state::AppState& state, const models::User& user,
                                                                       const boost::json::value* args) {
    auto text = required_nonempty_str(args, "scope");
    if (!text) co_return std::unexpected(std::move(text.error()));
    const std::string scope(*text);
    const auto parts = segments(scope);
    pg::Executor db(state.db);
    ::ops::Result<skills::AuthorizedSkillScope> resolved = ::ops::fail(::ops::OpError::not_found("skill", "Skill not found."));
    if (parts.size() == 3 && parts[0] == "teams") {
        resolved = co_await op::resolve_team_repo_scope(db, user, parts[1], parts[2]);
    } else if (parts.size() == 2 && parts[0] == "users") {
        resolved = co_await op::resolve_user_scope(db, user, parts[1]);
    } else if (parts.size() == 2 && parts[0] == "teams") {
        resolved = co_await op::resolve_team_scope(db, user, parts[1]);
    } else if (parts.size() == 2) {
        const std::string owner = parts[0] == "self" ? user.username.value : std::string(parts[0]);
        resolved = co_await op::resolve_user_repo_scope(db, user, owner, parts[1]);
    } else {
        co_return std::unexpected(
            error_result("Invalid skill scope '" + scope +
                         "'. Expected users/self, users/<username>, teams/<team>, teams/<team>/<repo>, or <username>/<repo>."));
    }
    if (!resolved) {
        if (resolved.error().is(::ops::OpError::Kind::NotFound))
            co_return std::unexpected(error_result("Skill scope '" + scope + "' not found."));
        co_return std::unexpected(refused(resolved.error(), "skill scope"));
    }
    co_return std::move(*resolved);
}

ArgResult<models::SkillDocument> document_argument(const boost::json::value* args) {
    auto content = required_nonempty_str(args, "content");
    if (!content) return std::unexpected(std::move(content.error()));
    auto document = op::read_document(*content);
    if (!document) return std::unexpected(refused(document.error(), "skill document"));
    return std::move(*document);
}

ToolResult skill_result(const models::Skill& skill) { return text_result(base::json::write(models::skill::detail_json(skill))); }

// The scope, then the active skill of that owner the `slug` argument names.
struct Found {
    skills::AuthorizedSkillScope scope;
    models::Skill skill;
};

asio::awaitable<ArgResult<Found>> find_skill(const core::state::AppState& state, const models::User& user, const boost::json::value* args) {
    auto scope = co_await resolve_scope(state, user, args);
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    auto slug = required_nonempty_str(args, "slug");
    if (!slug) co_return std::unexpected(std::move(slug.error()));
    auto skill = co_await op::find_by_slug(pg::Executor(state.db), scope->target, *slug);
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
    const std::int64_t offset = static_cast<std::int64_t>(paging.per_page) * (static_cast<std::int64_t>(paging.page) - 1);
    auto rows = co_await op::list(pg::Executor(state.db), scope->target, static_cast<std::int64_t>(paging.per_page) + 1, offset);
    if (!rows) co_return refused(rows.error(), "list_skills");
    boost::json::array results;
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

asio::awaitable<ToolResult> create_skill(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    if (!args) co_return error_result("Missing arguments.");
    auto scope = co_await resolve_scope(state, user, args);
    if (!scope) co_return std::move(scope.error());
    auto document = document_argument(args);
    if (!document) co_return std::move(document.error());
    auto created = co_await op::create(state, *scope, *document);
    if (!created) co_return refused(created.error(), "create_skill");
    co_return skill_result(*created);
}

asio::awaitable<ToolResult> update_skill(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    if (!args) co_return error_result("Missing arguments.");
    auto found = co_await find_skill(state, user, args);
    if (!found) co_return std::move(found.error());
    auto document = document_argument(args);
    if (!document) co_return std::move(document.error());
    auto replaced = co_await op::replace(state, found->scope, found->skill, *document);
    if (!replaced) co_return refused(replaced.error(), "update_skill");
    co_return skill_result(*replaced);
}

asio::awaitable<ToolResult> delete_skill(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    if (!args) co_return error_result("Missing arguments.");
    auto found = co_await find_skill(state, user, args);
    if (!found) co_return std::move(found.error());
    auto removed = co_await op::remove(state, found->scope, found->skill);
    if (!removed) co_return refused(removed.error(), "delete_skill");
    co_return skill_result(*removed);
}

}  // namespace mcp::tools::skill
