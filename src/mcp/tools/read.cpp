/*
 * Answers the tools that read files and diffs out of a repository's bare Git directory. A tool
 * checks its arguments, has readable_repo load the row and give the connection back, then runs its
 * Git work as a lambda through runtime::run_blocking, so slow disk reads do not hold up the
 * coroutine's thread. The lambda opens the repository, works through read_text_file or
 * compare_commits, and hands back plain values, so Git handles are freed inside it. The JSON
 * answer is built from those values afterwards.
 */
#include "mcp/tools/read.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/test_hold.hpp"
#include "base/unicode.hpp"
#include "core/repo_dir.hpp"
#include "state/app_state.hpp"
#include "git/utils/revision.hpp"
#include "mcp/tools/args.hpp"
#include "mcp/tools/context.hpp"
#include "runtime/runtime.hpp"

namespace mcp::tools::read {

namespace {

// The directory follows from the row's uuid, not from the path the caller asked for. A repository
// that cannot be opened gives null, which each caller tests.
git::RepoPtr open_bare(const core::state::AppState& state, const models::Repo& repo) {
    // Where a suite makes the tools' Git task throw, as a library failing below would.
    base::test_hold::at("mcp-git-open");
    // libgit2 has to be initialised before any of its other functions is called.
    git::ensure_libgit2();
    return git::open_bare(core::repo_dir_path(state.repos_dir, repo.uuid).string());
}

// The caller supplies the failure text, so one helper can word the source and the target side
// differently. The returned pointer owns the tree.
std::expected<git::TreePtr, std::string> tree_of(git_commit* commit, const char* failure) {
    git_tree* raw = nullptr;
    if (git_commit_tree(&raw, commit) != 0) return std::unexpected(std::string(failure));
    return git::TreePtr(raw);
}

// The object a revision text names, when the name resolves and the object is there to read. A tag of a tree
// or a blob resolves: it is the commit it leads to that cannot be loaded.
std::optional<git::Oid> named_object(git_repository* repo, std::string_view name) {
    auto id = git::utils::resolve_visible_name(repo, name);
    if (!id) return std::nullopt;
    git_object* raw = nullptr;
    if (git_object_lookup(&raw, repo, id->ptr(), GIT_OBJECT_ANY) != 0) return std::nullopt;
    // Held only so that the looked-up object is freed; the lookup proves it exists, and the id is
    // the answer.
    git::ObjectPtr object(raw);
    return id;
}

// The commit a resolved side leads to (annotated tags followed), or nothing for a tree, a blob or a broken tag.
std::optional<git::Oid> side_commit(git_repository* repo, const git::Oid& named) {
    auto commit = git::utils::peel_to_commit_id(repo, named);
    // A failed peel and one that ends at no commit are treated alike.
    if (!commit || !*commit) return std::nullopt;
    return **commit;
}

// A text member when it is one, else nothing.
std::optional<std::string> optional_text(const boost::json::value* args, std::string_view name) {
    const auto* v = member(args, name);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

// The repository named by `path` when the caller may read it. The pooled connection goes back before the
// caller's Git work: holding it across that work would leave every other request waiting for it.
boost::asio::awaitable<std::expected<models::Repo, ToolResult>> readable_repo(const core::state::AppState& state, const models::User& user,
                                                                              const std::string& path) {
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(error_result("Internal error."));
    pg::Executor db(*session);
    auto repo = co_await context::resolve_readable_repo(db, user, path);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    co_return std::move(*repo);
}

}  // namespace

// Every failure gives the same empty result, whether the revision does not resolve, the path is
// missing or is a directory, or the content is not UTF-8. Callers can only report that there is no
// text.
std::optional<std::string> read_text_file(git_repository* repo, std::string_view revision, std::string_view path) {
    auto commit_id = git::utils::resolve_visible_commit(repo, revision);
    if (!commit_id) return std::nullopt;
    auto commit = find_commit(repo, *commit_id);
    if (!commit) return std::nullopt;
    auto tree = tree_of(commit->get(), "");
    if (!tree) return std::nullopt;
    git_tree_entry* raw_entry = nullptr;
    std::string p(path);
    // c_str() ends at the first zero byte for libgit2, so without this check a path of
    // "README.md", a zero byte and "x" would read README.md.
    if (p.find('\0') != std::string::npos || git_tree_entry_bypath(&raw_entry, tree->get(), p.c_str()) != 0) return std::nullopt;
    // An entry found by path belongs to the caller and must be freed. It also has to outlive the
    // blob lookup, which reads the id stored inside it.
    std::unique_ptr<git_tree_entry, git::Freer<git_tree_entry, git_tree_entry_free>> entry(raw_entry);
    // Directories and submodules stop here. A symbolic link is stored as a blob, so its text is
    // the path it points to.
    if (git_tree_entry_type(raw_entry) != GIT_OBJECT_BLOB) return std::nullopt;
    git_blob* raw_blob = nullptr;
    if (git_blob_lookup(&raw_blob, repo, git_tree_entry_id(raw_entry)) != 0) return std::nullopt;
    git::BlobPtr blob(raw_blob);
    // The size comes from the blob, so zero bytes inside the content do not cut it short. The copy
    // is needed because the raw bytes go away with the blob.
    std::string text(static_cast<const char*>(git_blob_rawcontent(raw_blob)), static_cast<std::size_t>(git_blob_rawsize(raw_blob)));
    // The text ends up in a JSON answer, which has to be UTF-8; an image, for instance, gives
    // nothing.
    if (!base::unicode::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// Compares the two trees directly and looks for no merge base, so a change made only on the target
// since the two sides parted shows up as a difference too. Each step has its own message, and the
// source side is checked before the target at each stage.
std::expected<Comparison, std::string> compare_commits(git_repository* repo, const git::Oid& source, const git::Oid& target,
                                                       const std::optional<std::string>& filter) {
    auto source_commit = find_commit(repo, source);
    if (!source_commit) return std::unexpected(std::string("Source commit could not be loaded."));
    auto target_commit = find_commit(repo, target);
    if (!target_commit) return std::unexpected(std::string("Target commit could not be loaded."));
    auto source_tree = tree_of(source_commit->get(), "Source tree could not be loaded.");
    if (!source_tree) return std::unexpected(source_tree.error());
    auto target_tree = tree_of(target_commit->get(), "Target tree could not be loaded.");
    if (!target_tree) return std::unexpected(target_tree.error());
    auto changes = git::diff::tree_changes(repo, target_tree->get(), source_tree->get());
    if (!changes) return std::unexpected(std::string("Failed to generate diff."));
    return Comparison{source.hex(), target.hex(), collect_file_diffs(repo, *changes, filter)};
}

std::string joined_diffs(const std::vector<DiffFileEntry>& entries) {
    // Joined in entry order with nothing added between them; no entries give an empty string.
    std::string out;
    for (const auto& e : entries) out += e.diff;
    return out;
}

boost::asio::awaitable<ToolResult> get_repo_rules(const boost::json::value* args, const core::state::AppState& state,
                                                  const models::User& user) {
    if (!args) co_return error_result("Missing arguments.");
    auto path = required_str(args, "repo");
    if (!path) co_return std::move(path.error());
    const std::string repo_path(*path);
    auto found = co_await readable_repo(state, user, repo_path);
    if (!found) co_return std::move(found.error());

    // `opened` separates a repository that cannot be opened, which is an error, from a file that
    // is not there, which is answered as null.
    struct Rules {
        bool opened = false;
        std::optional<std::string> contributing, agents;
    };
    // Refers to `found` in this coroutine's frame, so the task has to be awaited here before that
    // goes away.
    auto read_rules = [&state, &found] {
        Rules r;
        auto bare = open_bare(state, *found);
        if (!bare) return r;
        r.opened = true;
        // The files are looked up independently: a repository with only AGENTS.md answers null for
        // "contributing" and still gives the other text.
        r.contributing = read_text_file(bare.get(), "HEAD", "CONTRIBUTING.md");
        r.agents = read_text_file(bare.get(), "HEAD", "AGENTS.md");
        return r;
    };
    auto rules = co_await runtime::run_blocking(read_rules);
    if (!rules.opened) co_return error_result("Could not open repository.");
    boost::json::object answer;
    if (rules.contributing) answer["contributing"] = *rules.contributing;
    else answer["contributing"] = nullptr;
    if (rules.agents) answer["agents"] = *rules.agents;
    else answer["agents"] = nullptr;
    co_return text_result(base::json::write(answer));
}

boost::asio::awaitable<ToolResult> get_file_at_ref(const boost::json::value* args, const core::state::AppState& state,
                                                   const models::User& user) {
    if (!args) co_return error_result("Missing arguments.");
    auto path = required_str(args, "repo");
    if (!path) co_return std::move(path.error());
    auto file = required_str(args, "path");
    if (!file) co_return std::move(file.error());
    const std::string repo_path(*path), file_path(*file);
    // A ref that is absent or not text falls back to HEAD, and the answer's "ref" then says
    // "HEAD".
    const std::string revision = optional_text(args, "ref").value_or("HEAD");
    auto found = co_await readable_repo(state, user, repo_path);
    if (!found) co_return std::move(found.error());

    struct Read {
        bool opened = false;
        std::optional<std::string> content;
    };
    auto read_file = [&] {
        Read r;
        auto bare = open_bare(state, *found);
        if (!bare) return r;
        r.opened = true;
        r.content = read_text_file(bare.get(), revision, file_path);
        return r;
    };
    auto read = co_await runtime::run_blocking(read_file);
    if (!read.opened) co_return error_result("Could not open repository.");
    boost::json::object answer;
    answer["path"] = file_path;
    answer["ref"] = revision;
    // A ref that does not resolve also ends up as null content, not as an error.
    if (read.content) answer["content"] = *read.content;
    else answer["content"] = nullptr;
    co_return text_result(base::json::write(answer));
}

boost::asio::awaitable<ToolResult> get_diff(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    if (!args) co_return error_result("Missing arguments.");
    auto path = required_str(args, "repo");
    if (!path) co_return std::move(path.error());
    auto source_ref = required_str(args, "source_ref");
    if (!source_ref) co_return std::move(source_ref.error());
    auto target_ref = required_str(args, "target_ref");
    if (!target_ref) co_return std::move(target_ref.error());
    const std::string repo_path(*path), source(*source_ref), target(*target_ref);
    auto found = co_await readable_repo(state, user, repo_path);
    if (!found) co_return std::move(found.error());

    // Runs off the coroutine, so it returns its failure as plain text, which is wrapped into a
    // tool answer after the await.
    auto compare = [&]() -> std::expected<Comparison, std::string> {
        auto bare = open_bare(state, *found);
        if (!bare) return std::unexpected(std::string("Could not open repository."));
        // Both names resolve before either commit is loaded.
        auto source_named = named_object(bare.get(), source);
        if (!source_named) return std::unexpected(fmt::format("Source ref '{}' could not be resolved.", source));
        auto target_named = named_object(bare.get(), target);
        if (!target_named) return std::unexpected(fmt::format("Target ref '{}' could not be resolved.", target));
        // With a source tag that leads to a blob and an unknown target name, the answer is
        // therefore that the target ref could not be resolved; the source's own fault is reported
        // only once both names are known.
        auto source_id = side_commit(bare.get(), *source_named);
        if (!source_id) return std::unexpected(std::string("Source commit could not be loaded."));
        auto target_id = side_commit(bare.get(), *target_named);
        if (!target_id) return std::unexpected(std::string("Target commit could not be loaded."));
        return compare_commits(bare.get(), *source_id, *target_id, std::nullopt);
    };
    auto compared = co_await runtime::run_blocking(compare);
    if (!compared) co_return error_result(compared.error());
    boost::json::object answer;
    answer["repo"] = repo_path;
    answer["source_ref"] = source;
    answer["target_ref"] = target;
    // These are the commits compared, after tags were followed: for an annotated tag the answer
    // holds its commit's id, not the tag's.
    answer["source_oid"] = compared->source_oid;
    answer["target_oid"] = compared->target_oid;
    // Stat and content come from the same entries, so they describe the same set of files.
    answer["stat"] = diff_stat(compared->entries);
    answer["content"] = joined_diffs(compared->entries);
    co_return text_result(base::json::write(answer));
}

}  // namespace mcp::tools::read
