// The commit lists: the history of the default branch, of a branch or of a tag, newest first, a page at a time,
// optionally only the commits that changed one path (compared with their first parent).
#include <algorithm>

#include "core/clone_url.hpp"
#include "face/long_jobs.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "git/utils/history.hpp"
#include "git/utils/listing.hpp"
#include "face/rate_limit_request.hpp"
#include "runtime/job_gate.hpp"
#include "runtime/runtime.hpp"
#include "tmpl/value.hpp"
#include "web/forms.hpp"
#include "web/repo/context.hpp"
#include "web/repo/explorer/frame.hpp"
#include "web/repo/history_pages.hpp"
#include "web/repo/history_values.hpp"
#include "web/repo/page.hpp"
#include "web/repo/revisions.hpp"
#include "web/repo/values.hpp"

namespace web::repo {

namespace {

struct CommitsRef {
    enum class Kind { Branch, Tag };
    Kind kind = Kind::Branch;
    std::optional<std::string> name;  // none: the default branch
};

struct CommitsInput {
    const RepoPage* page = nullptr;
    const core::state::AppState* state = nullptr;
    CommitsRef ref;
    std::optional<std::string> path;
    std::optional<git::Oid> after;  // a filtered page resumes after this commit
    core::paging::Paging paging;
    std::string clone_url;
    std::string csrf_token;
    std::stop_token client_gone;  // the walk ends at its next step once it stops
};

WebError not_found(const char* text) { return WebError(WebError::Kind::NotFound, text); }

// "/src/" filters on "src"; a path of slashes only filters nothing.
std::optional<std::string> path_filter(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    std::string_view p = *path;
    while (p.starts_with('/')) p.remove_prefix(1);
    while (p.ends_with('/')) p.remove_suffix(1);
    if (p.empty()) return std::nullopt;
    return std::string(p);
}

// The list's links never carry the request's own resume point: the previous page is found by its number, and
// the next page of a filter names where its walk resumes, the page number going on for the reader.
core::paging::Paging without_resume_point(core::paging::Paging paging) {
    std::erase_if(paging.link_base.pairs, [](const auto& pair) { return pair.first == "after"; });
    return paging;
}

std::string resume_link(const core::paging::Paging& paging, const std::string& last_shown) {
    core::paging::PageLinkBase base = paging.link_base;
    base.pairs.emplace_back("after", last_shown);
    std::stable_sort(base.pairs.begin(), base.pairs.end());  // the order the other pairs keep
    return core::paging::page_link_url(base, paging.page() + 1);
}

bool names_other_branch(const CommitsRef& ref, const models::Repo& repo) {
    return ref.kind == CommitsRef::Kind::Branch && ref.name && *ref.name != repo.default_branch;
}

std::string ref_label(const CommitsRef& ref, const models::Repo& repo) {
    if (ref.kind == CommitsRef::Kind::Tag) return "tag " + ref.name.value_or("");
    return ref.name.value_or(repo.default_branch);
}

// The list's own link. The name is one path segment, so it goes in encoded: a branch named "feature/x" would
// otherwise lead to another route.
std::string commits_path(const CommitsRef& ref, const RepoContext& ctx) {
    if (ref.kind == CommitsRef::Kind::Tag) return ctx.repo_path + "/commits/tag/" + path_segment(ref.name.value_or(""));
    if (names_other_branch(ref, ctx.repo)) return ctx.repo_path + "/commits/" + path_segment(*ref.name);
    return ctx.repo_path + "/commits";
}

std::string compare_path(const CommitsRef& ref, const RepoContext& ctx) {
    if (ref.kind == CommitsRef::Kind::Tag || names_other_branch(ref, ctx.repo))
        return compare_href(ctx.repo_path, ctx.repo.default_branch, ref.name.value_or(""));
    return ctx.repo_path + "/compare";
}

// The commit the list starts at; none for the empty repository (its default branch has no reference yet).
std::expected<std::optional<git::Oid>, WebError> start_commit(git_repository* repo, const CommitsRef& ref, const models::Repo& row) {
    if (ref.kind == CommitsRef::Kind::Tag) {
        auto target = git::utils::resolve_tag(repo, ref.name.value_or(""));
        if (!target) return std::unexpected(not_found("repo_tag"));
        // An annotated tag is followed one level: a tag of a tag, a tree or a blob lists nothing.
        auto commit = commit_tree(repo, *target);
        if (!commit) return std::unexpected(std::move(commit.error()));
        return std::optional<git::Oid>(*target);
    }
    const std::string name = ref.name.value_or(row.default_branch);
    const std::string full = "refs/heads/" + name;
    git_reference* raw = nullptr;
    const git_oid* target = nullptr;
    git::RefPtr handle;
    if (git_reference_lookup(&raw, repo, full.c_str()) == 0) {
        handle.reset(raw);
        target = git_reference_target(handle.get());  // a symbolic branch counts as missing
    }
    if (!target) {
        if (name == row.default_branch) return std::optional<git::Oid>();
        return std::unexpected(not_found("branch"));
    }
    return std::optional<git::Oid>(git::Oid(*target));
}

PageResult render_commits_page(const CommitsInput& in) {
    git_repository* repo = in.page->git_repo.get();
    const RepoContext& ctx = in.page->context;
    const auto filter = path_filter(in.path);
    auto start = start_commit(repo, in.ref, ctx.repo);
    if (!start) return std::unexpected(std::move(start.error()));
    const bool empty_repo = !start->has_value();

    const std::uint32_t per_page = in.paging.page_size();
    const std::uint64_t skip = static_cast<std::uint64_t>(in.paging.offset());
    std::vector<CommitListEntry> entries;
    // A path filter compares every commit's snapshot with its first parent's, and a path changed long ago is
    // found only by walking down to it: the walk has no bound of its own but stops when its client leaves (the
    // history-walk gate bounds how many run). The next page of a filter resumes after the last commit shown, so
    // it walks past the earlier pages' commits without comparing them again.
    const std::optional<git::Oid> after = filter ? in.after : std::nullopt;
    if (!empty_repo) {
        HistoryWalk walk = start_walk(repo, **start);
        std::uint64_t position = 0, matches = 0;
        bool resumed = !after;
        while (entries.size() < per_page + 1u) {
            if (in.client_gone.stop_requested()) break;  // nobody reads the page
            auto id = next_walk_commit(walk);
            if (!id) break;
            const std::uint64_t at = position++;
            if (!resumed) {
                resumed = *id == *after;
                continue;
            }
            // Without a filter the skipped steps need no commit read at all.
            if (!filter && at < skip) continue;
            git_commit* raw = nullptr;
            if (git_commit_lookup(&raw, repo, id->ptr()) != 0) continue;
            git::CommitPtr commit(raw);
            if (filter) {
                if (!git::utils::commit_changes_path(repo, commit.get(), *filter)) continue;
                if (!after && matches++ < skip) continue;
            }
            entries.push_back(commit_list_entry(commit.get()));
        }
    }
    const bool more = entries.size() > per_page;
    const std::string last_shown = more ? entries[per_page - 1].id : std::string();
    const core::paging::Paging links = without_resume_point(in.paging);
    auto page = links.fill(std::move(entries));
    if (filter && more) page.next = resume_link(links, last_shown);

    boost::json::object k;
    k["title"] = owner_display_name(ctx.owner) + " / " + ctx.repo.name + " commits";
    k["repo"] = models::repo::serialize_repo(ctx.repo);
    k["owner_name"] = owner_display_name(ctx.owner);
    k["owner_slug"] = owner_slug(ctx.owner);
    k["owner_path"] = ctx.owner_path;
    k["repo_path"] = ctx.repo_path;
    k["repo_settings_path"] = optional_text_value(ctx.repo_settings_path);
    k["current_branch"] = ref_label(in.ref, ctx.repo);
    k["clone_url"] = in.clone_url;
    k["page"] = commit_list_value(page);
    k["query"] = page_position_value(in.paging.page_num, in.paging.per_page);
    k["empty_repo"] = empty_repo;
    // An empty history of a default branch that names none pushed while others were: which one is missing.
    k["missing_default_branch"] = empty_repo ? explorer::missing_default_branch_value(repo, ctx) : boost::json::value(nullptr);
    k["path_filter"] = optional_text_value(filter);
    k["commits_path"] = commits_path(in.ref, ctx);
    k["compare_path"] = compare_path(in.ref, ctx);
    explorer::close_keys(k, ctx, in.csrf_token);
    return render_page(in.state->templates, "repo/commits.html", tmpl::Value::from_json(boost::json::value(std::move(k))));
}

// The commit list's query: the ref its route names, the path filter and the paging.
struct CommitsQuery {
    CommitsRef ref;
    std::optional<std::string> path;
    std::optional<git::Oid> after;
    core::paging::Paging paging;
};

std::expected<CommitsQuery, http::Rejection> commits_query(const http::Request& req, CommitsRef ref) {
    auto query = http::query(req);
    if (!query) return std::unexpected(std::move(query.error()));
    auto path = query->one("path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto after_text = query->one("after");
    if (!after_text) return std::unexpected(std::move(after_text.error()));
    std::optional<git::Oid> after;
    if (*after_text) {
        after = git::Oid::from_hex(**after_text);
        if (!after) return std::unexpected(query->reject("after: not a commit id"));
    }
    auto paging = core::paging::paging_from_request(req, core::state::from(req));
    if (!paging) return std::unexpected(std::move(paging.error()));
    return CommitsQuery{std::move(ref), std::move(*path), after, std::move(*paging)};
}

PageResult commits_body(Loaded<CommitsQuery>& in, std::stop_token client_gone) {
    const RepoContext& context = in.page.context;
    CommitsInput input;
    input.page = &in.page;
    input.state = in.state;
    input.ref = std::move(in.q.ref);
    input.path = std::move(in.q.path);
    input.after = in.q.after;
    input.paging = std::move(in.q.paging);
    input.clone_url = core::clone_url::clone_url(in.state->git_base_url, context.owner_path, context.repo.slug);
    input.csrf_token = std::move(in.csrf);
    input.client_gone = std::move(client_gone);
    return render_commits_page(input);
}

// The list's Git work on the blocking pool; a walk filtered by a path first takes a place among the history
// walks (keyed by the client address), and every walk stops when its client leaves.
PageTask commits_task(http::Request& req, Loaded<CommitsQuery>& in) {
    std::stop_token client_gone = req.client_gone();
    std::optional<runtime::JobGate::Permit> permit;
    if (path_filter(in.q.path)) {
        auto address = face::rate_limit::client_address(req);
        const std::string client = address ? address->text() : req.peer_ip();
        auto entered = co_await face::long_jobs::enter(*in.state->history_walks, client);
        if (!entered) co_return std::move(entered.error());
        permit.emplace(std::move(*entered));
    }
    Loaded<CommitsQuery>* loaded = &in;
    auto work = [loaded, &client_gone] { return commits_body(*loaded, client_gone); };
    PageResult result = co_await runtime::run_blocking(work);
    co_return result;
}

// The parse lambdas capture nothing and the body only the request's address: g++ 12 destroys by-value coroutine
// arguments twice, harmless only for trivially destructible ones.
template <class Parse>
PageTask commits_with(http::Request& req, Parse parse) {
    auto body = [&req](Loaded<CommitsQuery>& in) { return commits_task(req, in); };
    return repo_page(req, parse, body);
}

}  // namespace

PageTask commits_page(http::Request& req) {
    return commits_with(req, [](const http::Request& r) { return commits_query(r, CommitsRef{}); });
}

PageTask branch_commits_page(http::Request& req) {
    return commits_with(req, [](const http::Request& r) {
        return commits_query(r, CommitsRef{CommitsRef::Kind::Branch, std::string(r.param("branch").value_or(""))});
    });
}

PageTask tag_commits_page(http::Request& req) {
    return commits_with(req, [](const http::Request& r) {
        return commits_query(r, CommitsRef{CommitsRef::Kind::Tag, std::string(r.param("tag").value_or(""))});
    });
}

}  // namespace web::repo
