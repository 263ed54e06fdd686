// The tree, file and raw pages at a branch, a tag and a commit, in both locator forms. Each handler reads the
// request, loads the repository page, then runs the Git work and the rendering on the blocking pool.
#include <charconv>

#include "core/clone_url.hpp"
#include "db/repo_thread.hpp"
#include "face/state.hpp"
#include "git/utils/listing.hpp"
#include "git/utils/revision.hpp"
#include "runtime/runtime.hpp"
#include "web/forms.hpp"
#include "web/repo/code_pages.hpp"
#include "web/repo/pull_heads.hpp"
#include "web/repo/revisions.hpp"
#include "web/repo/raw.hpp"
#include "web/repo/routes.hpp"

namespace web::repo {

namespace {

enum class At { Branch, Tag, Commit };
enum class Page { Tree, Blob, Raw };

WebError not_found(std::string text) { return WebError(WebError::Kind::NotFound, std::move(text)); }

// The first of the pull heads `heads` that reaches commit `oid`, as its pull's number. Blocking.
std::optional<std::int32_t> pull_reaching(git_repository* repo, std::string_view oid, const std::vector<std::string>& heads) {
    constexpr std::string_view prefix = "refs/pulls/", suffix = "/head";
    for (const auto& head : heads) {
        std::string_view name(head);
        if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
        if (!git::utils::resolve_id_reached_from(repo, oid, {head})) continue;
        auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        std::int32_t number = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (ec == std::errc() && end == digits.data() + digits.size()) return number;
    }
    return std::nullopt;
}

// The ref of the route, as texts; a tag is resolved here (NotFound "repo_tag").
std::expected<RefTexts, WebError> ref_texts(At at, const RepoPage& page, std::string_view name) {
    switch (at) {
        case At::Branch: return branch_texts(page.context, name);
        case At::Commit: return commit_texts(page.context, name);
        case At::Tag: break;
    }
    auto id = git::utils::resolve_tag(page.git_repo.get(), name);
    if (!id) return std::unexpected(not_found("repo_tag"));
    return tag_texts(page.context, name, *id);
}

// The raw answer: the commit the ref names (a tag object is not followed), then the file in it.
PageResult raw_answer(At at, const RepoPage& page, const RefTexts& ref, std::string_view path, bool download) {
    auto commit = find_ref_commit(page.git_repo.get(), ref, page.context.repo);
    if (!commit) return std::unexpected(std::move(commit.error()));
    if (!commit->has_value()) return std::unexpected(not_found("repo_tree"));
    (void)at;
    git::Oid id(*git_commit_id(commit->value().get()));
    return serve_commit_file(page.git_repo.get(), id, path, download);
}

PageTask code_page(http::Request& req, At at, Page kind) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    OwnerLocator locator = locator_of(req);
    std::string slug = slug_of(req);
    const char* ref_param = at == At::Branch ? "branch" : at == At::Tag ? "tag" : "oid";
    std::string name(req.param(ref_param).value_or(""));
    std::string path(req.param("path").value_or(""));
    bool download = false;
    if (kind == Page::Raw) {
        auto query = http::query(req);
        if (!query) co_return query.error().response();
        auto flag = query->one("download");
        if (!flag) co_return flag.error().response();
        download = flag->has_value();
    }
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));

    auto page = co_await load_repo_page(state, *ctx, locator, slug);
    if (!page) co_return std::unexpected(std::move(page.error()));
    const RepoContext& context = page->context;
    std::vector<ThreadRef> threads;
    if (kind == Page::Blob) {
        // Linked threads are matched on the path exactly as the URL gave it.
        auto rows = co_await models::repo_thread::find_by_link(state.db, context.repo.id, path);
        if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
        threads = linked_thread_refs(context.repo_path, *rows);
    }
    CodePageInput input;
    input.page = &*page;
    input.state = &state;
    input.path = std::move(path);
    input.csrf_token = std::move(*token);
    input.linked_threads = std::move(threads);
    if (kind != Page::Raw) input.clone_url = core::clone_url::clone_url(state.git_base_url, context.owner_path, context.repo.slug);
    std::vector<std::string> heads;
    if (at == At::Commit) {
        auto found = co_await pull_heads_for(state, *page, name);
        if (!found) co_return std::unexpected(std::move(found.error()));
        heads = std::move(*found);
    }
    PageResult result = co_await runtime::run_blocking([&]() -> PageResult {
        // An id names only what a branch or tag reaches, or the hidden head of a pull the viewer sees.
        if (at == At::Commit && git::Oid::from_hex(name)) {
            auto id = visible_commit_id(page->git_repo.get(), name, heads);
            if (!id) return std::unexpected(std::move(id.error()));
        }
        auto ref = ref_texts(at, *page, name);
        if (!ref) return std::unexpected(std::move(ref.error()));
        input.ref = std::move(*ref);
        if (!heads.empty() && !git::utils::resolve_visible_name(page->git_repo.get(), name))
            if (auto pull = pull_reaching(page->git_repo.get(), name, heads)) {
                input.ref.history = context.repo_path + "/pulls/" + std::to_string(*pull) + "#pull-commits-heading";
                input.ref.history_of_pull = true;
            }
        switch (kind) {
            case Page::Tree: return render_ref_tree_page(input);
            case Page::Blob: return render_blob_page(input);
            case Page::Raw: break;
        }
        return raw_answer(at, *page, input.ref, input.path, download);
    });
    co_return result;
}

template <At at, Page kind>
PageTask handler(http::Request& req) {
    return code_page(req, at, kind);
}

// The four routes under one ref: its root tree, a tree path, a file and a raw file.
template <At at>
void add_ref_routes(http::Router& r, const std::string& base) {
    r.get(base, page(handler<at, Page::Tree>));
    r.get(base + "/{*path}", page(handler<at, Page::Tree>));
    r.get(base + "/blob/{*path}", page(handler<at, Page::Blob>));
    r.get(base + "/raw/{*path}", page(handler<at, Page::Raw>));
}

}  // namespace

void add_code_routes(http::Router& r, const std::string& owner) {
    const std::string repo = owner + "/{repo_slug}";
    add_ref_routes<At::Branch>(r, repo + "/branches/{branch}");
    add_ref_routes<At::Tag>(r, repo + "/tag/{tag}");
    add_ref_routes<At::Commit>(r, repo + "/commit/{oid}/tree");
}

}  // namespace web::repo
