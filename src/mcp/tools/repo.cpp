/*
 * Answers two tools over one repository: a read of its settings and a change of them, both ending
 * in the same JSON view with the clone URL. The read resolves the locator against the database
 * itself, through locate. The change only parses the locator and leaves lookup, permission and
 * storing to ops::repo::update, handing it a callback that turns the arguments into changes.
 * Helpers return either a value or a finished error answer, which the tools pass on as it is.
 */
#include "mcp/tools/repo.hpp"

#include <boost/json/object.hpp>

#include <limits>
#include <optional>
#include <string>

#include "base/byte_size.hpp"
#include "base/json.hpp"
#include "core/clone_url.hpp"
#include "state/app_state.hpp"
#include "core/validation.hpp"
#include "db/repo.hpp"
#include "git/utils/repo_init.hpp"
#include "mcp/tools/args.hpp"
#include "mcp/tools/context.hpp"
#include "mcp/tools/result.hpp"
#include "ops/repo.hpp"

namespace asio = boost::asio;

namespace mcp::tools::repo {

namespace {

// A team `acme` gives "/teams/acme"; any other kind gives "/acme". Invalid is not told apart here.
std::string owner_path(const RepoPath& path) { return path.kind == RepoPath::Kind::Team ? "/teams/" + path.owner : "/" + path.owner; }

ToolResult repo_view_result(const models::Repo& repo, const std::string& clone_url) {
    auto o = models::repo::serialize_repo(repo);
    o["clone_url"] = clone_url;
    return text_result(base::json::write(o));
}

// A missing member, null or a value of another type all give nothing, so a wrongly typed argument
// counts as not sent: "name": 5 leaves the name unset instead of being refused. An empty string is
// still a value.
std::optional<std::string> string_member(const boost::json::value* args, std::string_view name) {
    const auto* v = member(args, name);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

ArgResult<std::int64_t> parse_max_disk_bytes(const std::string& text) {
    auto bytes = base::byte_size::parse(text);
    if (!bytes) return std::unexpected(error_result("invalid byte size '" + text + "': " + bytes.error()));
    // The range is checked before the cast: 9223372036854775807 passes, while one more is refused,
    // since as a signed number it would turn negative.
    if (*bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(error_result("byte size '" + text + "' exceeds i64::MAX"));
    return static_cast<std::int64_t>(*bytes);
}

// What a lookup leaves behind: the parsed path supplies the owner part of the clone URL, the row
// supplies the slug and the settings.
struct Located {
    std::string text;
    RepoPath path;
    models::Repo repo;
};

// Arguments present, `repo` a string, the locator well formed, the repository readable.
asio::awaitable<ArgResult<Located>> locate(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    if (!args) co_return std::unexpected(error_result("Missing arguments."));
    auto text = required_str(args, "repo");
    if (!text) co_return std::unexpected(std::move(text.error()));
    const std::string locator(*text);
    // The session is taken before the path is judged, so without a database even a malformed path
    // answers "Internal error.".
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(error_result("Internal error."));
    auto path = split_repo_path(locator);
    if (path.kind == RepoPath::Kind::Invalid) co_return std::unexpected(invalid_repo_path(locator));
    pg::Executor db(*session);
    auto repo = co_await context::resolve_readable_repo(db, user, locator);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    co_return Located{locator, std::move(path), std::move(*repo)};
}

}  // namespace

asio::awaitable<ToolResult> get_repo(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    auto located = co_await locate(args, state, user);
    if (!located) co_return std::move(located.error());
    co_return repo_view_result(located->repo,
                               core::clone_url::clone_url(state.git_base_url, owner_path(located->path), located->repo.slug));
}

asio::awaitable<ToolResult> update_repo(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller) {
    if (!args) co_return error_result("Missing arguments.");
    auto text = required_str(args, "repo");
    if (!text) co_return std::move(text.error());
    const std::string repo_text(*text);
    // The argument is read in two forms: `path` keeps the owner for the clone URL at the end,
    // `locator` is what the operation takes, and its error ends the call before the operation
    // starts.
    auto path = split_repo_path(repo_text);
    auto locator = repo_locator(repo_text);
    if (!locator) co_return std::move(locator.error());
    // The operation judges the token, then that the caller may see the repository and is on its owner's side,
    // then the staff-only arguments (a slug sent as a string, a quota sent at all, null counts), and only then
    // reads the values: no argument is judged for a caller who may not change the repository, or even see it.
    std::optional<ToolResult> refused_argument;
    // Captures by reference, which holds because `args` and `refused_argument` live in this
    // coroutine's frame until the awaited update has returned.
    auto read_changes = [&]() -> ::ops::Result<models::RepoChanges> {
        // A refusal travels in two parts: the operation gets only the ArgumentRefused marker,
        // while the worded answer waits in `refused_argument` for the error handling below.
        auto refuse = [&](ToolResult answer) {
            refused_argument = std::move(answer);
            return ::ops::fail(::ops::argument_refused());
        };
        models::RepoChanges changes;
        changes.name = string_member(args, "name");
        changes.description = string_member(args, "description");
        changes.about = string_member(args, "about");
        // The values are judged in the order slug, visibility, default branch, quota, and the
        // first bad one ends the reading: a bad slug sent with a bad visibility is answered for
        // the slug alone.
        if (auto slug = string_member(args, "slug")) {
            if (!core::validation::is_valid_slug(*slug)) return refuse(error_result("Invalid slug '" + *slug + "'."));
            changes.slug = std::move(*slug);
        }
        if (auto visibility = string_member(args, "visibility")) {
            // The match is exact, so "Public" is refused.
            if (*visibility == "public") changes.visibility = models::RepoVisibility::Public;
            else if (*visibility == "private") changes.visibility = models::RepoVisibility::Private;
            else return refuse(error_result("Visibility must be public or private."));
        }
        if (auto branch = string_member(args, "default_branch")) {
            if (!git::utils::validate_branch_name(*branch)) return refuse(error_result("Default branch is not a valid Git branch name."));
            changes.default_branch = std::move(*branch);
        }
        if (auto quota = string_member(args, "max_disk_bytes")) {
            auto bytes = parse_max_disk_bytes(*quota);
            if (!bytes) return refuse(std::move(bytes.error()));
            changes.max_disk_bytes = *bytes;
        }
        return changes;
    };
    // The two flags are tested differently: a slug counts only as a string, the quota in any type.
    // A quota sent as the number 5 is therefore judged as a staff argument, although read_changes
    // takes strings only and would leave it unset.
    const ::ops::repo::ChangeRequest request{string_member(args, "slug").has_value(), member(args, "max_disk_bytes") != nullptr,
                                             read_changes};

    auto updated =
        co_await ::ops::repo::update(state, caller, *locator, request, ::ops::repo::Gate::OwnerSide, ::ops::repo::ReadCheck::First);
    if (!updated) {
        const auto reason = updated.error().reason();
        // The stored answer is checked as well as the reason, because it may be moved out only if
        // the callback has filled it.
        if (reason == ::ops::Reason::ArgumentRefused && refused_argument) co_return std::move(*refused_argument);
        if (reason == ::ops::Reason::TeamMembersOnly || reason == ::ops::Reason::SelfOnly)
            co_return error_result("You do not have permission to update this repo.");
        // A refusal of the schema names its constraint, as every store refusal does to agents.
        if (updated.error().constraint()) co_return error_result("Constraint violation: " + updated.error().constraint_name());
        co_return op_error_result(updated.error(), "update_repo", "Internal error.");
    }
    // The slug comes from the updated row, so a changed slug already shows in the clone URL.
    co_return repo_view_result(*updated, core::clone_url::clone_url(state.git_base_url, owner_path(path), updated->slug));
}

}  // namespace mcp::tools::repo
