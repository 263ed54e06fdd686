// The tree, file and raw pages at a branch, a tag and a commit, in both locator forms. Each handler reads the
// request, loads the repository page, then runs the Git work and the rendering on the blocking pool.
#include "core/clone_url.hpp"
#include "db/repo_thread.hpp"
#include "face/state.hpp"
#include "git/utils/listing.hpp"
#include "git/utils/revision.hpp"
#include "runtime/runtime.hpp"
#include "web/forms.hpp"
#include "web/repo/code_pages.hpp"
#include "web/repo/raw.hpp"
#include "web/repo/routes.hpp"

namespace web::repo {

namespace {

enum class At { Branch, Tag, Commit };
enum class Page { Tree, Blob, Raw };

WebError not_found(std::string text) { return WebError(WebError::Kind::NotFound, std::move(text)); }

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
    PageResult result = co_await runtime::run_blocking([&]() -> PageResult {
        // An id names only what a branch or tag reaches: hidden pull heads stay hidden.
        if (at == At::Commit && git::Oid::from_hex(name) && !git::utils::resolve_visible_name(page->git_repo.get(), name))
            return std::unexpected(not_found("repo_commit"));
        auto ref = ref_texts(at, *page, name);
        if (!ref) return std::unexpected(std::move(ref.error()));
        input.ref = std::move(*ref);
        switch (kind) {
            case Page::Tree: return render_tree_page(input);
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

}  // namespace

void add_code_routes(http::Router& r, const std::string& owner) {
    const std::string repo = owner + "/{repo_slug}";
    r.get(repo + "/branches/{branch}", page(handler<At::Branch, Page::Tree>));
    r.get(repo + "/branches/{branch}/{*path}", page(handler<At::Branch, Page::Tree>));
    r.get(repo + "/branches/{branch}/blob/{*path}", page(handler<At::Branch, Page::Blob>));
    r.get(repo + "/branches/{branch}/raw/{*path}", page(handler<At::Branch, Page::Raw>));
    r.get(repo + "/tag/{tag}", page(handler<At::Tag, Page::Tree>));
    r.get(repo + "/tag/{tag}/{*path}", page(handler<At::Tag, Page::Tree>));
    r.get(repo + "/tag/{tag}/blob/{*path}", page(handler<At::Tag, Page::Blob>));
    r.get(repo + "/tag/{tag}/raw/{*path}", page(handler<At::Tag, Page::Raw>));
    r.get(repo + "/commit/{oid}/tree", page(handler<At::Commit, Page::Tree>));
    r.get(repo + "/commit/{oid}/tree/{*path}", page(handler<At::Commit, Page::Tree>));
    r.get(repo + "/commit/{oid}/tree/blob/{*path}", page(handler<At::Commit, Page::Blob>));
    r.get(repo + "/commit/{oid}/tree/raw/{*path}", page(handler<At::Commit, Page::Raw>));
}

}  // namespace web::repo
