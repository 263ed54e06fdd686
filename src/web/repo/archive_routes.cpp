// The archive download: "/archive/<slug>-<ref>.zip" or ".tar.gz".
#include "face/state.hpp"
#include "web/forms.hpp"
#include "web/repo/archive.hpp"
#include "web/repo/code_pages.hpp"
#include "web/repo/pull_heads.hpp"
#include "web/repo/routes.hpp"

namespace web::repo {

namespace {

WebError bad_request(std::string text) { return WebError(WebError::Kind::BadRequest, std::move(text)); }

// The file name is taken apart only after the repository is loaded, because the part before the
// ref is matched against the loaded repository's own slug. With slug "a-b", "a-b-v1.0.tar.gz"
// leaves "v1.0.tar.gz" and so the ref "v1.0"; splitting at the first dash instead would break on
// such a slug.
PageTask archive_download(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    OwnerLocator locator = locator_of(req);
    std::string slug = slug_of(req);
    std::string filename(req.param("filename").value_or(""));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto page = co_await load_repo_page(state, *ctx, locator, slug);
    if (!page) co_return std::unexpected(std::move(page.error()));
    const std::string prefix = page->context.repo.slug + "-";
    if (!filename.starts_with(prefix)) co_return std::unexpected(bad_request("archive_filename"));
    std::string_view rest = std::string_view(filename).substr(prefix.size());
    ArchiveFormat format = ArchiveFormat::zip();
    std::string_view ref;
    if (rest.size() >= 7 && rest.ends_with(".tar.gz")) {
        format = ArchiveFormat::tar_gz();
        // The size test above keeps this subtraction from going below zero. A rest of just
        // ".tar.gz" passes it and yields an empty ref, refused below as "archive_ref".
        ref = rest.substr(0, rest.size() - 7);
    } else if (rest.size() >= 4 && rest.ends_with(".zip")) {
        ref = rest.substr(0, rest.size() - 4);
    } else {
        co_return std::unexpected(bad_request("archive_format"));
    }
    if (ref.empty()) co_return std::unexpected(bad_request("archive_ref"));
    std::string ref_text(ref);
    // A commit the tree page shows through the hidden head of a pull the viewer sees downloads as it shows.
    auto heads = co_await pull_heads_for(state, *page, ref_text);
    if (!heads) co_return std::unexpected(std::move(heads.error()));
    // The hidden heads have to be looked up before this call, which moves the git handle out of
    // the page. `ref_text` stays whole for resolving, and only the download's name uses the
    // sanitized form.
    PageResult result = co_await build_repo_archive(*page, ref_text, format, sanitize_archive_ref(ref_text), *heads);
    co_return result;
}

}  // namespace

void add_archive_routes(http::Router& r, const std::string& owner) {
    r.get(owner + "/{repo_slug}/archive/{filename}", page(archive_download));
}

}  // namespace web::repo
