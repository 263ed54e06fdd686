// The compare page: what `target` holds beyond `source` (the commits `source` lacks, a page at a time, and the
// changed files from the `source` tree to the `target` tree), with the offer to open a pull from it; without
// both revisions, the form that asks for them. And one changed file's diff of a comparison, as a fragment.

#include "core/clone_url.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "git/utils/revision.hpp"
#include "runtime/runtime.hpp"
#include "tmpl/value.hpp"
#include "web/forms.hpp"
#include "web/repo/context.hpp"
#include "web/repo/diff_view.hpp"
#include "web/repo/explorer/frame.hpp"
#include "web/repo/history_pages.hpp"
#include "web/repo/history_values.hpp"
#include "web/repo/page.hpp"
#include "web/repo/pull_access.hpp"
#include "web/repo/pull_heads.hpp"
#include "web/repo/revisions.hpp"
#include "web/repo/values.hpp"

namespace web::repo {

namespace {

WebError not_found(const char* text) { return WebError(WebError::Kind::NotFound, text); }

// Present and not blank after trimming.
std::optional<std::string> given(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string t = forms::trimmed(*value);
    if (t.empty()) return std::nullopt;
    return t;
}

struct CompareInput {
    const RepoPage* page = nullptr;
    const core::state::AppState* state = nullptr;
    std::string source, target;  // trimmed
    std::optional<std::string> pull_message;
    core::paging::Paging paging;
    std::string clone_url;
    std::string csrf_token;
    std::vector<std::string> pull_heads;  // those a revision given as a whole id may be reached from
};

// The form that asks for the two revisions; with a refusal `said`, the one of them (`error_field`, "source" or
// "target") that names nothing here is marked and the answer takes `status`.
PageResult render_compare_form(const core::state::AppState& state, const RepoContext& ctx, std::string source_ref, std::string target_ref,
                               const std::string& clone_url, const std::string& csrf, std::string_view error_field = {},
                               const std::optional<std::string>& said = std::nullopt, int status = 200) {
    boost::json::object k;
    k["title"] = owner_display_name(ctx.owner) + " / " + ctx.repo.name + " compare";
    k["repo"] = models::repo::serialize_repo(ctx.repo);
    k["open_pulls_count"] = ctx.open_pulls_count;
    k["repo_settings_path"] = optional_text_value(ctx.repo_settings_path);
    k["owner_name"] = owner_display_name(ctx.owner);
    k["owner_path"] = ctx.owner_path;
    k["repo_path"] = ctx.repo_path;
    k["clone_url"] = clone_url;
    k["forked_from"] = explorer::forked_from_value(ctx.forked_from);
    k["source_ref"] = std::move(source_ref);
    k["target_ref"] = std::move(target_ref);
    k["compare_path"] = ctx.repo_path + "/compare";
    k["error_field"] = error_field;
    k["error"] = said ? boost::json::value(*said) : boost::json::value(nullptr);
    explorer::close_keys(k, ctx, csrf);
    return render_page(state.templates, "repo/compare_form.html", tmpl::Value::from_json(boost::json::value(std::move(k))), status);
}

// Resolves both revisions (the source first) and renders the comparison. Blocking.
PageResult render_compare_page(const CompareInput& in) {
    git_repository* repo = in.page->git_repo.get();
    const RepoContext& ctx = in.page->context;
    // A revision that names nothing here is one the person can mend: the form again, that field marked, with
    // the refusal's status and word.
    auto refused = [&](std::string_view field, const WebError& e) -> PageResult {
        if (e.kind() != WebError::Kind::NotFound) return std::unexpected(e);
        return render_compare_form(*in.state, ctx, in.source, in.target, in.clone_url, in.csrf_token, field, e.text(), 404);
    };
    // Both names are resolved (the source first) before either is taken as a commit, so a target that names
    // nothing is told before a source that names a tree.
    auto named = [&](std::string_view revision) -> std::expected<git::Oid, WebError> {
        if (auto object = resolve_visible_object(repo, revision)) return *object;
        if (in.pull_heads.empty()) return std::unexpected(not_found("repo_commit"));
        return visible_commit_id(repo, revision, in.pull_heads);
    };
    auto as_commit = [&](const git::Oid& id) -> std::expected<git::Oid, WebError> {
        auto commit = git::utils::peel_to_commit_id(repo, id);
        if (!commit || !*commit) return std::unexpected(not_found("repo_commit"));
        return **commit;
    };
    auto source_name = named(in.source);
    if (!source_name) return refused("source", source_name.error());
    auto target_name = named(in.target);
    if (!target_name) return refused("target", target_name.error());
    auto source_id = as_commit(*source_name);
    if (!source_id) return refused("source", source_id.error());
    auto target_id = as_commit(*target_name);
    if (!target_id) return refused("target", target_id.error());
    auto source_commit = commit_tree(repo, *source_id);
    if (!source_commit) return std::unexpected(std::move(source_commit.error()));
    auto target_commit = commit_tree(repo, *target_id);
    if (!target_commit) return std::unexpected(std::move(target_commit.error()));
    auto source_tree = commit_root_tree(source_commit->get());
    if (!source_tree) return std::unexpected(std::move(source_tree.error()));
    auto target_tree = commit_root_tree(target_commit->get());
    if (!target_tree) return std::unexpected(std::move(target_tree.error()));

    const std::string source_hex = source_id->hex(), target_hex = target_id->hex();
    const std::string s = form_encoded(in.source), t = form_encoded(in.target);
    const std::string compare_link = ctx.repo_path + "/compare?source=" + s + "&target=" + t;
    const std::string locator = form_encoded(source_repo_locator(ctx));

    auto changes = compare_trees(repo, source_tree->get(), target_tree->get());
    ChangeList list = render_change_list(repo, changes, DiffLinks{ctx.repo_path, target_hex, source_hex});

    // The commits of `target` that `source` lacks.
    auto page = commit_list_page(repo, *target_id, *source_id, in.paging);

    boost::json::object k;
    k["title"] = owner_display_name(ctx.owner) + " / " + ctx.repo.name + " compare " + in.source + "..." + in.target;
    k["repo"] = models::repo::serialize_repo(ctx.repo);
    k["owner_name"] = owner_display_name(ctx.owner);
    k["owner_slug"] = owner_slug(ctx.owner);
    k["owner_path"] = ctx.owner_path;
    k["repo_path"] = ctx.repo_path;
    k["repo_settings_path"] = optional_text_value(ctx.repo_settings_path);
    k["clone_url"] = in.clone_url;
    k["source_ref"] = in.source;
    k["target_ref"] = in.target;
    k["source_id"] = source_hex;
    k["target_id"] = target_hex;
    k["compare_path"] = compare_link;
    k["compare_form_path"] = compare_link;
    k["compare_diff_path"] = ctx.repo_path + "/compare-diff?source=" + s + "&target=" + t;
    k["create_pull_path"] = ctx.repo_path + "/pulls/create?source_repo=" + locator + "&source_ref=" + t + "&target_ref=" + s;
    k["pull_create_message"] = optional_text_value(in.pull_message);
    k["page"] = commit_list_value(page);
    k["query"] = page_position_value(in.paging.page_num, in.paging.per_page);
    k["diffs"] = file_diffs_value(list.diffs);
    k["files_changed"] = list.files_changed;
    k["insertions"] = list.insertions;
    k["deletions"] = list.deletions;
    explorer::close_keys(k, ctx, in.csrf_token);
    return render_page(in.state->templates, "repo/compare.html", tmpl::Value::from_json(boost::json::value(std::move(k))));
}

struct CompareDiffInput {
    const RepoPage* page = nullptr;
    const core::state::AppState* state = nullptr;
    std::optional<std::string> source, target;
    std::uint64_t index = 0;
    std::vector<std::string> pull_heads;
};

PageResult render_compare_diff_body(const CompareDiffInput& in) {
    git_repository* repo = in.page->git_repo.get();
    auto source = given(in.source);
    if (!source) return std::unexpected(not_found("compare"));
    auto target = given(in.target);
    if (!target) return std::unexpected(not_found("compare"));
    auto source_id = resolve_commit(repo, *source, in.pull_heads);
    if (!source_id) return std::unexpected(std::move(source_id.error()));
    auto target_id = resolve_commit(repo, *target, in.pull_heads);
    if (!target_id) return std::unexpected(std::move(target_id.error()));
    auto source_commit = commit_tree(repo, *source_id);
    if (!source_commit) return std::unexpected(std::move(source_commit.error()));
    auto target_commit = commit_tree(repo, *target_id);
    if (!target_commit) return std::unexpected(std::move(target_commit.error()));
    auto source_tree = commit_root_tree(source_commit->get());
    if (!source_tree) return std::unexpected(std::move(source_tree.error()));
    auto target_tree = commit_root_tree(target_commit->get());
    if (!target_tree) return std::unexpected(std::move(target_tree.error()));

    auto files = file_changes(repo, compare_trees(repo, source_tree->get(), target_tree->get()));
    std::size_t position = in.index == 0 ? 0 : in.index - 1;
    if (position >= files.size()) return std::unexpected(not_found("commit_diff"));
    const FileChange& file = files[position];
    DiffLinks links{in.page->context.repo_path, target_id->hex(), source_id->hex()};
    FileDiff diff = render_file_diff(DiffSide{repo, file.old_path, file.old_id}, DiffSide{repo, file.new_path, file.new_id}, links, true);
    diff.path = file.path;
    return render_diff_body(*in.state, diff, in.index);
}

// The compare page's query: the two revisions as given (absent or blank shows the form) and the commit paging.
struct CompareQuery {
    std::optional<std::string> source, target;
    core::paging::Paging paging;
};

std::expected<CompareQuery, http::Rejection> compare_query(const http::Request& req) {
    auto query = http::query(req);
    if (!query) return std::unexpected(std::move(query.error()));
    auto source = query->one("source");
    if (!source) return std::unexpected(std::move(source.error()));
    auto target = query->one("target");
    if (!target) return std::unexpected(std::move(target.error()));
    auto paging = core::paging::paging_from_request(req, core::state::from(req));
    if (!paging) return std::unexpected(std::move(paging.error()));
    return CompareQuery{std::move(*source), std::move(*target), std::move(*paging)};
}

PageTask compare_body(Loaded<CompareQuery>& in) {
    const auto& state = *in.state;
    const RepoContext& context = in.page.context;
    std::string clone_url = core::clone_url::clone_url(state.git_base_url, context.owner_path, context.repo.slug);
    auto source_text = given(in.q.source);
    auto target_text = given(in.q.target);
    if (!source_text || !target_text) {
        // The form keeps what was typed, blanks included; a missing key shows the default branch.
        std::string source_ref = in.q.source.value_or(context.repo.default_branch);
        std::string target_ref = in.q.target.value_or(context.repo.default_branch);
        co_return render_compare_form(state, context, std::move(source_ref), std::move(target_ref), clone_url, in.csrf);
    }
    auto message = co_await pull_create_access(state, context.repo, context.viewer);
    if (!message) co_return std::unexpected(std::move(message.error()));

    CompareInput input;
    input.page = &in.page;
    input.state = &state;
    input.source = std::move(*source_text);
    input.target = std::move(*target_text);
    input.pull_message = std::move(*message);
    input.paging = std::move(in.q.paging);
    input.clone_url = std::move(clone_url);
    input.csrf_token = std::move(in.csrf);
    // A commit that only the hidden head of a pull the viewer sees reaches compares as its tree page shows it.
    const std::vector<std::string> revisions{input.source, input.target};
    auto heads = co_await pull_heads_for(state, in.page, revisions);
    if (!heads) co_return std::unexpected(std::move(heads.error()));
    input.pull_heads = std::move(*heads);
    PageResult result = co_await runtime::run_blocking([&] { return render_compare_page(input); });
    co_return result;
}

// One file's diff of a comparison: the revisions and the file's position (from 1), each as given.
struct CompareDiffQuery {
    std::optional<std::string> source, target;
    std::uint64_t index = 0;
};

std::expected<CompareDiffQuery, PageResult> compare_diff_query(const http::Request& req) {
    auto query = http::query(req);
    if (!query) return std::unexpected(PageResult(query.error().response()));
    auto source = query->one("source");
    if (!source) return std::unexpected(PageResult(source.error().response()));
    auto target = query->one("target");
    if (!target) return std::unexpected(PageResult(target.error().response()));
    auto index = query->integer<std::uint64_t>("index");
    if (!index) return std::unexpected(PageResult(index.error().response()));
    // Without a position there is no file to show, whichever repository is named: that is answered before
    // any lookup, so it tells nothing of the repository.
    if (!*index) return std::unexpected(PageResult(std::unexpected(not_found("commit_diff"))));
    return CompareDiffQuery{std::move(*source), std::move(*target), **index};
}

PageTask compare_diff_body(Loaded<CompareDiffQuery>& in) {
    CompareDiffInput input{&in.page, in.state, in.q.source, in.q.target, in.q.index, {}};
    std::vector<std::string> revisions;
    if (auto source = given(in.q.source)) revisions.push_back(*source);
    if (auto target = given(in.q.target)) revisions.push_back(*target);
    auto heads = co_await pull_heads_for(*in.state, in.page, revisions);
    if (!heads) co_return std::unexpected(std::move(heads.error()));
    input.pull_heads = std::move(*heads);
    PageResult result = co_await runtime::run_blocking([&] { return render_compare_diff_body(input); });
    co_return result;
}

}  // namespace

PageTask compare_page(http::Request& req) { return repo_page(req, compare_query, compare_body); }

PageTask compare_diff_body_page(http::Request& req) { return repo_page(req, compare_diff_query, compare_diff_body); }

}  // namespace web::repo
