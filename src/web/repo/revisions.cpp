/*
 * Turns revision text from a URL into Git objects and takes the displayable parts out of commits.
 * A name or id is first resolved to what branches and tags show, then peeled to a commit; whole
 * commit ids can also be accepted through a list of pull heads. Raw libgit2 handles are put into
 * owning pointers once a lookup succeeds, so later early returns do not leak them. A commit that
 * is missing and one that is hidden end in the same NotFound. The repository handle is borrowed
 * from the caller throughout.
 */
#include "web/repo/revisions.hpp"

#include <cctype>
#include <charconv>

#include "base/unicode.hpp"
#include "git/utils/revision.hpp"
#include "web/repo/values.hpp"

namespace web::repo {

namespace {

WebError not_found(const char* text) { return WebError(WebError::Kind::NotFound, text); }

std::string_view trimmed(std::string_view text) { return base::unicode::trim(text); }

// Commit fields can hold bytes in any encoding, so text that is not valid UTF-8 gives an empty
// string and does not reach the page.
std::string readable_or_empty(const char* text) {
    if (!text || !base::unicode::is_valid_utf8(text)) return {};
    return std::string(trimmed(text));
}

// The one object whose id starts with `text` (4 to 39 hexadecimal digits), as a full id; nothing when none
// or several do.
std::optional<git::Oid> unique_prefix(git_repository* repo, std::string_view text) {
    // A full 40-digit id is turned away because the caller has already tried it as it stands.
    if (text.size() < GIT_OID_MINPREFIXLEN || text.size() >= GIT_OID_HEXSZ) return std::nullopt;
    // The cast matters for bytes above 127: passed as negative values they would make isxdigit
    // undefined.
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    git_oid prefix;
    if (git_oid_fromstrn(&prefix, text.data(), text.size()) != 0) return std::nullopt;
    git_object* raw = nullptr;
    // libgit2 reports a prefix shared by several objects as an error, just as it does a missing
    // object, so both cases end as nothing.
    if (git_object_lookup_prefix(&raw, repo, &prefix, text.size(), GIT_OBJECT_ANY) != 0) return std::nullopt;
    git::ObjectPtr object(raw);
    return git::Oid(*git_object_id(raw));
}

}  // namespace

std::optional<git::Oid> resolve_visible_object(git_repository* repo, std::string_view revision) {
    // The text is tried as given before it is tried as an abbreviation. With a branch called
    // "abcd" and a commit whose id starts with abcd, the branch is what comes back.
    auto named = git::utils::resolve_visible_name(repo, revision);
    // A name wins over an abbreviated id it also reads as; the id, once whole, must be as visible as any.
    if (!named)
        if (auto whole = unique_prefix(repo, revision)) named = git::utils::resolve_visible_name(repo, whole->hex());
    return named;
}

std::expected<git::Oid, WebError> resolve_commit(git_repository* repo, std::string_view revision) {
    auto named = resolve_visible_object(repo, revision);
    if (!named) return std::unexpected(not_found("repo_commit"));
    auto commit = git::utils::peel_to_commit_id(repo, *named);
    // Both layers of the peel result must hold a value before the double dereference below; an
    // empty one at either layer gives the same NotFound as an unknown name.
    if (!commit || !*commit) return std::unexpected(not_found("repo_commit"));
    return **commit;
}

std::expected<git::Oid, WebError> resolve_commit(git_repository* repo, std::string_view revision,
                                                 const std::vector<std::string>& pull_heads) {
    auto named = resolve_commit(repo, revision);
    // The pull heads are only a fallback. A revision that already resolved does not consult them,
    // and with an empty list the first error is returned as it is.
    if (named || pull_heads.empty()) return named;
    return visible_commit_id(repo, revision, pull_heads);
}

std::expected<git::Oid, WebError> visible_commit_id(git_repository* repo, std::string_view oid_text,
                                                    const std::vector<std::string>& pull_heads) {
    auto id = git::Oid::from_hex(oid_text);
    if (!id) return std::unexpected(not_found("repo_commit"));
    // Ids that only hidden pull heads reach stay unseen unless the viewer sees one of those pulls.
    if (git::utils::resolve_visible_name(repo, id->hex())) return *id;
    if (git::utils::resolve_id_reached_from(repo, id->hex(), pull_heads)) return *id;
    return std::unexpected(not_found("repo_commit"));
}

bool wants_pull_heads(git_repository* repo, std::string_view oid_text) {
    auto id = git::Oid::from_hex(oid_text);
    if (!id) return false;
    git_object* raw = nullptr;
    // Asking for a commit makes the lookup fail for the id of a tree, blob or tag as well as for a
    // missing one, so only an existing commit gets on to the visibility test.
    if (git_object_lookup(&raw, repo, id->ptr(), GIT_OBJECT_COMMIT) != 0) return false;
    git::ObjectPtr object(raw);
    return !git::utils::resolve_visible_name(repo, id->hex());
}

std::expected<git::CommitPtr, WebError> commit_tree(git_repository* repo, const git::Oid& id) {
    git_object* raw = nullptr;
    if (git_object_lookup(&raw, repo, id.ptr(), GIT_OBJECT_ANY) != 0) return std::unexpected(not_found("repo_commit"));
    git::ObjectPtr object(raw);
    if (git_object_type(raw) != GIT_OBJECT_COMMIT) return std::unexpected(not_found("repo_commit"));
    // The type check above makes this cast valid, and release() hands the object over so that the
    // CommitPtr alone frees it.
    return git::CommitPtr(reinterpret_cast<git_commit*>(object.release()));
}

std::expected<git::TreePtr, WebError> commit_root_tree(git_commit* commit) {
    git_tree* raw = nullptr;
    if (git_commit_tree(&raw, commit) != 0) return std::unexpected(not_found("repo_tree"));
    return git::TreePtr(raw);
}

git::TreePtr first_parent_tree(git_commit* commit) {
    if (git_commit_parentcount(commit) == 0) return nullptr;
    git_commit* raw = nullptr;
    if (git_commit_parent(&raw, commit, 0) != 0) return nullptr;
    // The parent is freed on return; the tree read from it is a handle of its own and outlives it.
    git::CommitPtr parent(raw);
    git_tree* tree = nullptr;
    if (git_commit_tree(&tree, parent.get()) != 0) return nullptr;
    return git::TreePtr(tree);
}

std::optional<std::string> first_parent_hex(git_commit* commit) {
    // The parent's id is recorded in the commit itself, so this works even when the parent object
    // is absent, as in a shallow clone. For a root commit libgit2 returns null.
    const git_oid* id = git_commit_parent_id(commit, 0);
    if (!id) return std::nullopt;
    return git::Oid(*id).hex();
}

// The view points into memory the commit owns, so it must not outlive the commit handle.
std::string_view commit_message(git_commit* commit) {
    const char* raw = git_commit_message_raw(commit);
    return raw ? std::string_view(raw) : std::string_view();
}

std::optional<std::int64_t> committer_seconds(git_commit* commit) {
    const char* raw = git_commit_raw_header(commit);
    if (!raw) return std::nullopt;
    std::string_view header(raw);
    for (std::size_t at = 0; at < header.size();) {
        std::size_t end = header.find('\n', at);
        if (end == std::string_view::npos) end = header.size();
        std::string_view line = header.substr(at, end - at);
        // The position moves on before the line is judged; otherwise the continue below would read
        // the same line forever.
        at = end + 1;
        if (!line.starts_with("committer ")) continue;
        // "committer Name <mail> 1700000000 +0100": the time follows the address.
        std::size_t close = line.rfind('>');
        // The search is for the last '>', so one inside the name does not cut the line early.
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view rest = line.substr(close + 1);
        while (rest.starts_with(' ')) rest.remove_prefix(1);
        // This drops the zone: "1700000000 +0100" becomes "1700000000". With no space left, find
        // gives npos and the whole text is kept.
        rest = rest.substr(0, rest.find(' '));
        std::int64_t seconds = 0;
        auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), seconds);
        // The number must use up the whole text: for "17x" the parse stops at the x, so ptr falls
        // short of the end and no time is returned.
        if (rest.empty() || ec != std::errc() || ptr != rest.data() + rest.size()) return std::nullopt;
        return seconds;
    }
    return std::nullopt;
}

std::string committed_at_text(git_commit* commit) {
    auto seconds = committer_seconds(commit);
    return seconds ? format_git_time(*seconds) : std::string();
}

CommitHeadline commit_headline(git_commit* commit) {
    CommitHeadline out;
    std::string_view message = commit_message(commit);
    if (!base::unicode::is_valid_utf8(message)) return out;
    message = trimmed(message);
    // For "Fix\r\n\r\nMore text" the lines are "Fix", "" and "More text". The first is the title;
    // the others join to "\nMore text", which trims to the body "More text".
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at <= message.size();) {
        std::size_t end = message.find('\n', at);
        if (end == std::string_view::npos) end = message.size();
        std::string_view line = message.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        at = end + 1;
    }
    if (message.empty()) return out;
    out.title = std::string(lines.front());
    std::string rest;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (i > 1) rest += '\n';
        rest += lines[i];
    }
    std::string body(trimmed(rest));
    if (!body.empty() && body != out.title) out.body = std::move(body);
    return out;
}

CommitAuthor commit_author(git_commit* commit) {
    CommitAuthor out;
    const git_signature* who = git_commit_author(commit);
    if (!who) return out;
    out.name = readable_or_empty(who->name);
    out.email = readable_or_empty(who->email);
    return out;
}

std::vector<std::string> parent_ids(git_commit* commit) {
    std::vector<std::string> out;
    unsigned n = git_commit_parentcount(commit);
    out.reserve(n);
    for (unsigned i = 0; i < n; ++i)
        if (const git_oid* id = git_commit_parent_id(commit, i)) out.push_back(git::Oid(*id).hex());
    return out;
}

}  // namespace web::repo
