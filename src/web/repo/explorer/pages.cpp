// The explorer's routes: "<repo>/files" (directory, file, submodule and empty-repository pages), its history,
// path search, ref picker, raw, download and archive answers, under both locator forms. Each handler reads
// the request, loads the repository page and runs the Git work and the rendering on the blocking pool; a
// file's lines are highlighted in between, on the highlighting threads.
#include <algorithm>
#include <deque>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/unicode.hpp"
#include "core/tree_path.hpp"
#include "db/repo_thread.hpp"
#include "face/long_jobs.hpp"
#include "face/state.hpp"
#include "git/utils/history.hpp"
#include "highlight/highlight.hpp"
#include "face/rate_limit_request.hpp"
#include "runtime/job_gate.hpp"
#include "runtime/runtime.hpp"
#include "tmpl/value.hpp"
#include "web/forms.hpp"
#include "web/repo/archive.hpp"
#include "web/repo/code_pages.hpp"
#include "web/repo/explorer/views.hpp"
#include "web/repo/page.hpp"
#include "web/repo/raw.hpp"
#include "web/repo/routes.hpp"

namespace web::repo::explorer {

namespace {

WebError not_found(std::string text) { return WebError(WebError::Kind::NotFound, std::move(text)); }
WebError bad_request(std::string text) { return WebError(WebError::Kind::BadRequest, std::move(text)); }

// What "<repo>/files" shows, decided before any database read.
struct Listing {
    enum class Kind { Tree, Blob, Submodule, Empty, MissingDefault, Redirect } kind = Kind::Tree;
    git::utils::ResolvedRef ref;
    std::string path;
    git::utils::PathView view;
    std::string location;
    bool shows_lines = false;  // a file whose lines the page shows
};

std::expected<Listing, WebError> decide_listing(const RepoPage& page, const FilesQuery& q) {
    git_repository* repo = page.git_repo.get();
    const RepoContext& ctx = page.context;
    auto path = core::tree_path::normalize_repo_path(q.path.value_or(""));
    if (!path) return std::unexpected(bad_request("repo_path"));
    Listing out;
    out.path = *path;
    auto ref = resolve_visible_ref(repo, q.ref, ctx.repo.default_branch);
    if (!ref) {
        if (!out.path.empty()) return std::unexpected(not_found("repo_revision"));
        // Blanks alone ask for the default; a name asks for it only as it is written, blanks around it included.
        const std::string_view asked = q.ref ? std::string_view(*q.ref) : std::string_view();
        const bool default_asked =
            base::unicode::trim(asked).empty() || asked == ctx.repo.default_branch || asked == "refs/heads/" + ctx.repo.default_branch;
        if (default_asked && git::utils::list_branches(repo).empty() && git::utils::list_tags(repo).empty()) {
            out.kind = Listing::Kind::Empty;
            return out;
        }
        // The default branch names none that was pushed: still not found, on a page that says which branch is
        // missing and leads to those there are.
        if (default_asked) {
            out.kind = Listing::Kind::MissingDefault;
            return out;
        }
        return std::unexpected(not_found("repo_revision"));
    }
    out.ref = std::move(*ref);
    auto view = git::utils::list_tree_entries(repo, out.ref, out.path);
    if (!view) {
        if (out.path.empty()) return std::unexpected(not_found("repo_file"));
        auto root = git::utils::list_tree_entries(repo, out.ref, "");
        if (root && std::holds_alternative<git::utils::PathDirectory>(*root)) {
            out.kind = Listing::Kind::Redirect;
            out.location = files_href(ctx.repo_path, out.ref.full_name, "") + "&notice=path-missing";
            return out;
        }
        return std::unexpected(not_found("repo_file"));
    }
    if (auto* file = std::get_if<git::utils::PathFile>(&*view)) {
        out.kind = Listing::Kind::Blob;
        out.shows_lines = shows_lines(file->content);
    } else if (std::holds_alternative<git::utils::PathSubmodule>(*view)) out.kind = Listing::Kind::Submodule;
    out.view = std::move(*view);
    return out;
}

// The file's lines are highlighted on the highlighting threads between the two blocking steps: the page waits
// for them without holding a thread of the blocking pool, and they stop once the client has left. A page the
// threads have no place for (of its client's share, or in all while its client holds its part), or whose place
// a client holding less is given, comes back with its lines plain from where they were.
PageTask files_task(http::Request& req, Loaded<FilesQuery>& in) {
    const RepoPage* page = &in.page;
    const FilesQuery* q = &in.q;
    auto listing = co_await runtime::run_blocking([&] { return decide_listing(*page, *q); });
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    if (listing->kind == Listing::Kind::Redirect) co_return http::Response::redirect(listing->location);
    std::vector<ThreadRef> threads;
    std::optional<highlight::Highlighted> shown;
    if (listing->kind == Listing::Kind::Blob) {
        auto finding = models::repo_thread::find_by_link(in.state->db, page->context.repo.id, listing->path);
        decltype(finding)::value_type rows;
        if (listing->shows_lines) {
            const std::string& content = std::get<git::utils::PathFile>(listing->view).content;
            // The highlighting threads are shared between clients as the history walks are: by address.
            auto address = face::rate_limit::client_address(req);
            std::string client = address ? address->text() : req.peer_ip();
            auto highlighting = highlight::highlighted(path_file_name(listing->path), content, std::move(client), req.client_gone());
            // The lines are made while the linked threads are read: neither waits for the other.
            using namespace boost::asio::experimental::awaitable_operators;
            auto both = std::move(finding) && std::move(highlighting);
            auto found = co_await std::move(both);
            rows = std::move(std::get<0>(found));
            shown = std::move(std::get<1>(found));
        } else {
            rows = co_await std::move(finding);
        }
        if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
        threads = linked_thread_refs(page->context.repo_path, *rows);
    }
    ViewInput view{page, in.state, std::move(in.csrf), listing->ref, listing->path};
    PageResult result = co_await runtime::run_blocking([&]() -> PageResult {
        switch (listing->kind) {
            case Listing::Kind::Empty: return render_empty_tree_page(view);
            case Listing::Kind::MissingDefault: return render_empty_tree_page(view, not_found("repo_revision"));
            case Listing::Kind::Blob: return render_blob(view, std::get<git::utils::PathFile>(listing->view), threads, std::move(shown));
            case Listing::Kind::Submodule: return render_submodule(view, std::get<git::utils::PathSubmodule>(listing->view));
            default: break;
        }
        return render_tree_page(view, std::get<git::utils::PathDirectory>(listing->view).entries, q->page, q->notice);
    });
    co_return result;
}

// The body captures only the request's address: g++ 12 destroys by-value coroutine arguments twice, harmless
// only for trivially destructible ones.
PageTask files_page(http::Request& req) {
    auto body = [&req](Loaded<FilesQuery>& in) { return files_task(req, in); };
    return repo_page(req, files_query, body);
}

// A path's history walks as deep as the history goes to fill its page: a path changed long ago is found as
// `git log -- path` finds it. The walk stops at its next step once the client has left, and a walk filtered
// by a path first takes a place among the history walks (keyed by the client address).
PageResult history_body(const Loaded<FilesQuery>& in, const std::stop_token& client_gone) {
    const auto& [state, q, csrf, page] = in;
    git_repository* repo = page.git_repo.get();
    const RepoContext& ctx = page.context;
    auto ref = resolve_visible_ref(repo, q.ref, ctx.repo.default_branch);
    if (!ref) return std::unexpected(not_found("repo_revision"));
    auto path = core::tree_path::normalize_repo_path(q.path.value_or(""));
    if (!path) return std::unexpected(bad_request("repo_path"));
    constexpr std::uint64_t kPerPage = 50;
    const std::uint64_t page_num = (!q.page || *q.page == 0) ? 1 : *q.page;
    const std::uint64_t skip = (page_num - 1) > UINT64_MAX / kPerPage ? UINT64_MAX : (page_num - 1) * kPerPage;
    std::vector<CommitSummary> found;
    git_revwalk* raw = nullptr;
    if (git_revwalk_new(&raw, repo) == 0) {
        git::RevwalkPtr walk(raw);
        git_revwalk_sorting(walk.get(), GIT_SORT_NONE);  // newest first as the walk goes (see latest_commits)
        if (git_revwalk_push(walk.get(), ref->commit_id.ptr()) == 0) {
            std::uint64_t matches = 0;
            while (found.size() < kPerPage + 1) {
                if (client_gone.stop_requested()) break;  // nobody reads the page
                git_oid id;
                int rc = git_revwalk_next(&id, walk.get());
                if (rc == GIT_ITEROVER) break;
                if (rc != 0) continue;
                git_commit* c = nullptr;
                if (git_commit_lookup(&c, repo, &id) != 0) continue;
                git::CommitPtr commit(c);
                if (!git::utils::commit_changes_path(repo, commit.get(), *path)) continue;
                if (matches++ < skip) continue;
                auto text = git::utils::commit_text(commit.get());
                found.push_back(commit_summary(git::Oid(id), text.summary, text.author, text.time, ctx.repo_path));
            }
        }
    }
    const bool more = found.size() > kPerPage;
    if (more) found.resize(kPerPage);
    boost::json::array commits;
    for (const auto& s : found) commits.push_back(commit_summary_value(s));
    std::optional<git::utils::ResolvedRef> current = *ref;
    boost::json::object c;
    open_keys(c, ctx, owner_display_name(ctx.owner) + " / " + ctx.repo.name + " history");
    c["owner_name"] = owner_display_name(ctx.owner);
    c["owner_slug"] = owner_slug(ctx.owner);
    c["owner_path"] = ctx.owner_path;
    c["repo_path"] = ctx.repo_path;
    c["compare_path"] = compare_href(ctx.repo_path, ctx.repo.default_branch, ref->name);
    c["files_path"] = files_href(ctx.repo_path, ref->full_name, *path);
    c["path"] = *path;
    c["current_path"] = *path;
    c["revision_label"] = revision_label(*ref);
    c["revision_canonical"] = ref->full_name;
    c["refs_path"] = ctx.repo_path + "/files/refs";
    c["find_path"] = ctx.repo_path + "/files/find";
    c["ref_options"] = ref_options_value(ref_options(repo, ctx.repo_path, *path, current));
    c["commits"] = std::move(commits);
    if (page_num >= 2) c["previous_url"] = history_href(ctx.repo_path, ref->full_name, *path, page_num - 1);
    else c["previous_url"] = nullptr;
    if (more) c["next_url"] = history_href(ctx.repo_path, ref->full_name, *path, page_num + 1);
    else c["next_url"] = nullptr;
    close_keys(c, ctx, csrf);
    return render_page(state->templates, "repo/explorer_history.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

PageTask history_task(http::Request& req, const Loaded<FilesQuery>& in) {
    std::stop_token client_gone = req.client_gone();
    std::optional<runtime::JobGate::Permit> permit;
    if (!base::unicode::trim(in.q.path.value_or("")).empty()) {
        auto address = face::rate_limit::client_address(req);
        const std::string client = address ? address->text() : req.peer_ip();
        auto entered = co_await face::long_jobs::enter(*in.state->history_walks, client);
        if (!entered) co_return std::move(entered.error());
        permit.emplace(std::move(*entered));
    }
    const Loaded<FilesQuery>* loaded = &in;
    auto work = [loaded, &client_gone] { return history_body(*loaded, client_gone); };
    PageResult result = co_await runtime::run_blocking(work);
    co_return result;
}

// The body captures only the request's address: g++ 12 destroys by-value coroutine arguments twice, harmless
// only for trivially destructible ones.
PageTask history_page(http::Request& req) {
    auto body = [&req](Loaded<FilesQuery>& in) { return history_task(req, in); };
    return repo_page(req, files_query, body);
}

constexpr std::size_t kFindEntries = 50000;
constexpr std::size_t kFindResults = 50;

PageResult find_body(const Loaded<FilePathQuery>& in) {
    const auto& [state, q, csrf, page] = in;
    git_repository* repo = page.git_repo.get();
    const RepoContext& ctx = page.context;
    auto ref = resolve_visible_ref(repo, q.ref, ctx.repo.default_branch);
    if (!ref) return std::unexpected(not_found("repo_revision"));
    const std::string key = base::unicode::to_lower(base::unicode::trim(q.path.value_or("")));
    struct Match {
        std::string path, lower, kind;
    };
    std::vector<Match> matches;
    git_commit* c_raw = nullptr;
    git_tree* root_raw = nullptr;
    if (!key.empty() && git_commit_lookup(&c_raw, repo, ref->commit_id.ptr()) == 0) {
        git::CommitPtr commit(c_raw);
        if (git_commit_tree(&root_raw, commit.get()) == 0) {
            std::deque<std::pair<std::string, git::Oid>> queue;
            queue.emplace_back(std::string(), git::Oid(*git_tree_id(root_raw)));
            git_tree_free(root_raw);
            std::size_t examined = 0;
            bool stop = false;
            while (!queue.empty() && !stop) {
                auto [dir, id] = std::move(queue.front());
                queue.pop_front();
                git_tree* t = nullptr;
                if (git_tree_lookup(&t, repo, id.ptr()) != 0) continue;
                git::TreePtr tree(t);
                std::size_t n = git_tree_entrycount(tree.get());
                for (std::size_t i = 0; i < n; ++i) {
                    if (examined >= kFindEntries) {
                        stop = true;
                        break;
                    }
                    ++examined;
                    const git_tree_entry* e = git_tree_entry_byindex(tree.get(), i);
                    std::string_view name = git_tree_entry_name(e);
                    if (!base::unicode::is_valid_utf8(name)) continue;
                    auto full = core::tree_path::join_repo_path(dir, name);
                    if (!full) continue;
                    auto mode = static_cast<std::uint32_t>(git_tree_entry_filemode_raw(e)) & 0170000;
                    bool is_dir = mode == 0040000 || mode == 0140000;
                    std::string lower = base::unicode::to_lower(*full);
                    if (lower.find(key) != std::string::npos) {
                        const char* kind = is_dir ? "dir" : mode == 0120000 ? "symlink" : mode == 0160000 ? "submodule" : "file";
                        matches.push_back(Match{*full, std::move(lower), kind});
                    }
                    if (is_dir) queue.emplace_back(std::move(*full), git::Oid(*git_tree_entry_id(e)));
                }
                if (examined >= kFindEntries) stop = true;
            }
        }
    }
    std::stable_sort(matches.begin(), matches.end(), [&](const Match& a, const Match& b) {
        bool as = a.lower.starts_with(key), bs = b.lower.starts_with(key);
        if (as != bs) return as;
        if (a.lower.size() != b.lower.size()) return a.lower.size() < b.lower.size();
        return a.lower < b.lower;
    });
    if (matches.size() > kFindResults) matches.resize(kFindResults);
    boost::json::array results;
    for (const auto& m : matches)
        results.push_back(
            boost::json::object{{"path", m.path}, {"kind", m.kind}, {"href", files_href(ctx.repo_path, ref->full_name, m.path)}});
    boost::json::object c;
    c["results"] = std::move(results);
    c["query"] = q.path.value_or("");
    return render_page(state->templates, "repo/explorer_path_results.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

PageTask find_page(http::Request& req) { return repo_page(req, file_path_query, find_body); }

constexpr std::size_t kRefResults = 50;

PageResult refs_body(const Loaded<FilePathQuery>& in) {
    const auto& [state, q, csrf, page] = in;
    git_repository* repo = page.git_repo.get();
    const RepoContext& ctx = page.context;
    std::optional<git::utils::ResolvedRef> current;
    if (auto ref = resolve_visible_ref(repo, q.ref, ctx.repo.default_branch)) current = std::move(*ref);
    // The filter views this string: a view of `value_or`'s temporary would dangle past this line.
    const std::string typed = q.ref.value_or("");
    std::string_view filter = base::unicode::trim(typed);
    while (filter.starts_with("refs/heads/")) filter.remove_prefix(11);
    while (filter.starts_with("refs/tags/")) filter.remove_prefix(10);
    const std::string needle = base::unicode::to_lower(filter);
    auto path = core::tree_path::normalize_repo_path(q.path.value_or(""));
    if (!path) return std::unexpected(bad_request("repo_path"));
    auto options = ref_options(repo, ctx.repo_path, *path, current);
    std::vector<RefOption> kept;
    for (auto& o : options) {
        if (kept.size() >= kRefResults) break;
        if (!needle.empty() && base::unicode::to_lower(o.name).find(needle) == std::string::npos) continue;
        kept.push_back(std::move(o));
    }
    boost::json::object c;
    c["refs"] = ref_options_value(kept);
    return render_page(state->templates, "repo/explorer_ref_results.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

PageTask refs_page(http::Request& req) { return repo_page(req, file_path_query, refs_body); }

PageResult raw_body(const Loaded<FilePathQuery>& in, bool download) {
    const auto& [state, q, csrf, page] = in;
    git_repository* repo = page.git_repo.get();
    auto ref = resolve_visible_ref(repo, q.ref, page.context.repo.default_branch);
    if (!ref) return std::unexpected(not_found("repo_revision"));
    auto path = core::tree_path::normalize_repo_path(q.path.value_or(""));
    if (!path) return std::unexpected(bad_request("repo_path"));
    if (path->empty()) return std::unexpected(not_found("repo_blob"));
    auto view = git::utils::list_tree_entries(repo, *ref, *path);
    if (!view) return std::unexpected(not_found("repo_blob"));
    auto* file = std::get_if<git::utils::PathFile>(&*view);
    if (!file) return std::unexpected(not_found("repo_blob"));
    return file_content_response(std::move(file->content), path_file_name(*path), download);
}

PageResult raw_inline(const Loaded<FilePathQuery>& in) { return raw_body(in, false); }
PageResult raw_attachment(const Loaded<FilePathQuery>& in) { return raw_body(in, true); }

PageTask raw_file(http::Request& req) { return repo_page(req, file_path_query, raw_inline); }
PageTask download_file(http::Request& req) { return repo_page(req, file_path_query, raw_attachment); }

PageTask archive_body(Loaded<ArchiveQuery>& in) {
    RepoPage* page = &in.page;
    const ArchiveQuery* q = &in.q;
    auto ref = co_await runtime::run_blocking(
        [&] { return resolve_visible_ref(page->git_repo.get(), q->ref, page->context.repo.default_branch); });
    if (!ref) co_return std::unexpected(not_found("repo_revision"));
    ArchiveFormat format = ArchiveFormat::zip();
    if (q->format == "tar.gz") format = ArchiveFormat::tar_gz();
    else if (q->format != "zip") co_return std::unexpected(bad_request("archive_format"));
    // Named after the canonical ref, so a branch and a tag of one name download under different names.
    std::string canonical = ref->full_name;
    PageResult result = co_await build_repo_archive(*page, canonical, format, sanitize_archive_ref(canonical));
    co_return result;
}

PageTask files_archive(http::Request& req) { return repo_page(req, archive_query, archive_body); }

}  // namespace

}  // namespace web::repo::explorer

namespace web::repo {

void add_explorer_routes(http::Router& r, const std::string& owner) {
    const std::string files = owner + "/{repo_slug}/files";
    r.get(files, page(explorer::files_page));
    r.get(files + "/raw", page(explorer::raw_file));
    r.get(files + "/download", page(explorer::download_file));
    r.get(files + "/archive", page(explorer::files_archive));
    r.get(files + "/refs", page(explorer::refs_page));
    r.get(files + "/find", page(explorer::find_page));
    r.get(files + "/history", page(explorer::history_page));
}

}  // namespace web::repo
