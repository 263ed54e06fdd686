/*
 * Turns a request into typed query records and builds the links and JSON values that the
 * explorer's handlers put in their template context. Links go through one encoder, so pages agree
 * on the order of the keys and on the escaping. A handler typically parses its query, passes the
 * ref through `resolve_visible_ref`, and uses the resolved `full_name` in the links it builds.
 * Plain records such as `RefOption` and `CommitSummary` are filled first and turned into JSON by a
 * separate step, so a caller can filter or cut the list in between. Nothing is kept between calls.
 */
#include "web/repo/explorer/frame.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "core/tree_path.hpp"
#include "git/utils/revision.hpp"

namespace web::repo::explorer {

namespace {

// Only `ref` and `path` are encoded; `repo_path` and `tail` are appended as they are, so they must
// already be fit for a URL. With "/o/r", "/files", "main" and an empty path the result is
// "/o/r/files?ref=main&path=". The query is already open, so callers can append "&page=".
std::string query_link(std::string_view repo_path, std::string_view tail, std::string_view ref, std::string_view path) {
    std::string out(repo_path);
    out += tail;
    out += "?ref=";
    out += form_encoded(ref);
    out += "&path=";
    out += form_encoded(path);
    return out;
}

// The query, with each named text read into its slot; a repeated key refuses the request.
std::expected<http::Params, http::Rejection> query_texts(const http::Request& req,
                                                         std::initializer_list<std::pair<const char*, std::optional<std::string>*>> slots) {
    auto params = http::query(req);
    if (!params) return std::unexpected(params.error());
    // The slots point into the caller's record, which must outlive this call. A failure on a later
    // key leaves earlier slots filled, so callers drop the whole record on error.
    for (auto [key, slot] : slots) {
        auto v = params->one(key);
        if (!v) return std::unexpected(v.error());
        *slot = std::move(*v);
    }
    // The parsed parameters go back to the caller so that `files_query` can read its number
    // without parsing the query again.
    return params;
}

}  // namespace

std::expected<FilesQuery, http::Rejection> files_query(const http::Request& req) {
    FilesQuery q;
    auto params = query_texts(req, {{"ref", &q.ref}, {"path", &q.path}, {"notice", &q.notice}});
    if (!params) return std::unexpected(params.error());
    // `query_texts` fills text slots only, so the number is read here, with its own refusal.
    auto page = params->integer<std::uint64_t>("page");
    if (!page) return std::unexpected(page.error());
    q.page = *page;
    return q;
}

std::expected<FilePathQuery, http::Rejection> file_path_query(const http::Request& req) {
    FilePathQuery q;
    auto params = query_texts(req, {{"ref", &q.ref}, {"path", &q.path}});
    if (!params) return std::unexpected(params.error());
    return q;
}

// `format` is kept as raw text: `archive_body` decides what it means, and answers a missing one
// with the same bad request as an unknown one.
std::expected<ArchiveQuery, http::Rejection> archive_query(const http::Request& req) {
    ArchiveQuery q;
    auto params = query_texts(req, {{"ref", &q.ref}, {"format", &q.format}});
    if (!params) return std::unexpected(params.error());
    return q;
}

std::string files_href(std::string_view repo_path, std::string_view ref, std::string_view path) {
    return query_link(repo_path, "/files", ref, path);
}

std::string paged_files_href(std::string_view repo_path, std::string_view ref, std::string_view path, std::uint64_t n) {
    return files_href(repo_path, ref, path) + "&page=" + std::to_string(n);
}

std::string history_href(std::string_view repo_path, std::string_view ref, std::string_view path, std::optional<std::uint64_t> page) {
    std::string out = query_link(repo_path, "/files/history", ref, path);
    // Without a page the key is left out, which `history_body` reads as page 1.
    if (page) out += "&page=" + std::to_string(*page);
    return out;
}

std::string raw_href(std::string_view repo_path, std::string_view ref, std::string_view path) {
    return query_link(repo_path, "/files/raw", ref, path);
}

std::string download_href(std::string_view repo_path, std::string_view ref, std::string_view path) {
    return query_link(repo_path, "/files/download", ref, path);
}

std::string archive_href(std::string_view repo_path, std::string_view ref, std::string_view format) {
    // Built by hand because the second key is `format`, where `query_link` would write `path`.
    return std::string(repo_path) + "/files/archive?ref=" + form_encoded(ref) + "&format=" + form_encoded(format);
}

std::vector<NameHref> breadcrumbs(std::string_view root_label, std::string_view repo_path, std::string_view ref, std::string_view path) {
    std::vector<NameHref> out{NameHref{std::string(root_label), files_href(repo_path, ref, "")}};
    std::string running;
    std::size_t pos = 0;
    // `<=` lets an empty path, or one that ends in a slash, take a last round with an empty part,
    // which adds no crumb. For "src//web" the parts are "src", "" and "web", giving crumbs for
    // "src" and "src/web" after the root.
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        std::string_view part = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (!part.empty()) {
            // A component that cannot be joined gets no crumb and leaves `running` as it was, so
            // later crumbs build on the last prefix that was accepted.
            if (auto joined = core::tree_path::join_repo_path(running, part)) {
                running = std::move(*joined);
                out.push_back(NameHref{std::string(part), files_href(repo_path, ref, running)});
            }
        }
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return out;
}

boost::json::value missing_default_branch_value(git_repository* repo, const RepoContext& ctx) {
    // The lookup needs the full name; the configured default branch is stored without its
    // "refs/heads/" prefix.
    const std::string full = "refs/heads/" + ctx.repo.default_branch;
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo, full.c_str()) == 0) {
        git::RefPtr handle(raw);
        if (git_reference_target(handle.get())) return nullptr;  // a symbolic branch counts as missing
    }
    const auto names = git::utils::list_branches(repo);
    // Tags alone are enough to go on: the result is then an object with an empty `branches` array,
    // not null.
    if (names.empty() && git::utils::list_tags(repo).empty()) return nullptr;
    constexpr std::size_t kShown = 20;
    boost::json::array branches;
    // With 21 branches the first 20 are listed and `more_branches` is true; with exactly 20 it is
    // false.
    for (std::size_t i = 0; i < names.size() && i < kShown; ++i)
        branches.push_back(boost::json::object{{"name", names[i]},
                                               {"files_href", files_href(ctx.repo_path, "refs/heads/" + names[i], "")},
                                               {"commits_href", ctx.repo_path + "/commits/" + path_segment(names[i])}});
    boost::json::object out{{"name", ctx.repo.default_branch},
                            {"branches", std::move(branches)},
                            {"more_branches", names.size() > kShown},
                            {"branches_path", ctx.repo_path + "/branches"}};
    // The key is set either way, null standing for a viewer who has no settings link.
    if (ctx.repo_settings_path) out["settings_path"] = *ctx.repo_settings_path;
    else out["settings_path"] = nullptr;
    return out;
}

std::vector<RefOption> ref_options(git_repository* repo, std::string_view repo_path, std::string_view path,
                                   const std::optional<git::utils::ResolvedRef>& current) {
    std::vector<RefOption> out;
    auto add = [&](const std::string& name, std::string_view prefix, const char* kind) {
        RefOption o;
        o.name = name;
        o.canonical = std::string(prefix) + name;
        o.href = files_href(repo_path, o.canonical, path);
        o.kind = kind;
        // Compared by full name, so a branch and a tag that share a short name are not both
        // selected. With no current ref nothing is selected.
        o.selected = current && current->full_name == o.canonical;
        out.push_back(std::move(o));
    };
    for (const auto& b : git::utils::list_branches(repo)) add(b, "refs/heads/", "Branch");
    for (const auto& t : git::utils::list_tags(repo)) add(t.name, "refs/tags/", "Tag");
    // Lower-cased once per option, since the comparison below would otherwise convert the names
    // again and again. `lower[i]` belongs to `out[i]`, which is why indexes are sorted and the
    // options stay in place until the order is known.
    std::vector<std::string> lower;
    lower.reserve(out.size());
    for (const auto& o : out) lower.push_back(base::unicode::to_lower(o.name));
    std::vector<std::size_t> order(out.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (out[a].selected != out[b].selected) return out[a].selected;
        // The kinds compare as text: "Branch" sorts before "Tag". A new kind would fall wherever
        // its spelling puts it.
        if (out[a].kind != out[b].kind) return out[a].kind < out[b].kind;
        // Names that differ only in case, such as "Main" and "main", tie here and keep the order
        // they were listed in, because the sort is stable.
        return lower[a] < lower[b];
    });
    std::vector<RefOption> sorted;
    sorted.reserve(out.size());
    // `order` holds each index once, so no option is moved from twice.
    for (auto i : order) sorted.push_back(std::move(out[i]));
    return sorted;
}

boost::json::array ref_options_value(const std::vector<RefOption>& options) {
    boost::json::array out;
    for (const auto& o : options)
        out.push_back(boost::json::object{
            {"name", o.name}, {"canonical", o.canonical}, {"kind", o.kind}, {"href", o.href}, {"selected", o.selected}});
    return out;
}

CommitSummary commit_summary(const git::Oid& id, std::string summary, std::string author, std::int64_t seconds,
                             std::string_view repo_path) {
    CommitSummary s;
    s.id = id.hex();
    // `short_id` and `href` are both cut from `id`, so it has to be set first.
    s.short_id = s.id.substr(0, 8);
    s.summary = std::move(summary);
    s.author = std::move(author);
    s.committed_at = format_git_time(seconds);
    s.href = std::string(repo_path) + "/commit/" + s.id;
    return s;
}

boost::json::object commit_summary_value(const CommitSummary& s) {
    return boost::json::object{{"id", s.id},         {"short_id", s.short_id},         {"summary", s.summary},
                               {"author", s.author}, {"committed_at", s.committed_at}, {"href", s.href}};
}

// Null tells the template that there is no commit to show, as opposed to an object with empty
// fields.
boost::json::value latest_commit_value(const std::optional<CommitSummary>& summary) {
    if (!summary) return nullptr;
    return commit_summary_value(*summary);
}

boost::json::value forked_from_value(const std::optional<std::string>& forked_from) {
    if (!forked_from) return nullptr;
    return boost::json::object{{"path", *forked_from}};
}

std::string revision_label(const git::utils::ResolvedRef& ref) {
    switch (ref.kind) {
        case git::utils::RefKind::Branch: return ref.name;
        case git::utils::RefKind::Tag: return "tag " + ref.name;
        case git::utils::RefKind::Commit: break;
    }
    // Commits leave the switch by `break` and share this return, which also ends the function for
    // a kind outside the listed ones.
    return "commit " + ref.commit_id.hex().substr(0, 8);
}

std::expected<git::utils::ResolvedRef, std::string> resolve_visible_ref(git_repository* repo, const std::optional<std::string>& requested,
                                                                        std::string_view fallback) {
    std::optional<std::string_view> asked;
    // `asked` is a view into `requested`, which stays alive for the whole call; it remains empty
    // when no ref was given, leaving the choice to `fallback`.
    if (requested) asked = *requested;
    auto ref = git::utils::resolve_ref_name(repo, asked, fallback);
    if (!ref) return ref;
    // A commit id can resolve merely because the object exists, so it needs this second check. It
    // fails with the text for an object that was not found, so the answer does not reveal that the
    // commit exists. Branches and tags skip the check.
    if (ref->kind == git::utils::RefKind::Commit && !git::utils::resolve_visible_name(repo, ref->full_name))
        return std::unexpected(std::string(git::utils::kObjectNotFound));
    return ref;
}

// Assigning by key overwrites, so a page that sets one of these keys itself must do so after this
// call.
void open_keys(boost::json::object& c, const RepoContext& ctx, std::string title) {
    c["title"] = std::move(title);
    c["repo"] = models::repo::serialize_repo(ctx.repo);
    c["open_pulls_count"] = ctx.open_pulls_count;
    if (ctx.repo_settings_path) c["repo_settings_path"] = *ctx.repo_settings_path;
    else c["repo_settings_path"] = nullptr;
}

// Called last by `history_body`, so these values replace earlier ones under the same keys.
// `current_user` is null for a visitor without an account in the context.
void close_keys(boost::json::object& c, const RepoContext& ctx, const std::string& csrf_token) {
    c["forked_from"] = forked_from_value(ctx.forked_from);
    if (ctx.viewer) c["current_user"] = models::user::serialize_user(*ctx.viewer);
    else c["current_user"] = nullptr;
    c["session"] = nullptr;
    c["csrf_token"] = csrf_token;
}

}  // namespace web::repo::explorer
