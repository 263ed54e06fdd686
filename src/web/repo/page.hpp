#pragma once
// The one shape of a repository page handler: read the request (its context, the owner and slug of the
// path), parse what the page asks of it, take the form token, load the repository page, then hand all of it
// to the page's body. A body answering a PageTask runs here (it awaits its own work); any other body is Git
// work and rendering, run on the blocking pool.
#include <string>
#include <type_traits>
#include <utility>

#include "face/state.hpp"
#include "runtime/runtime.hpp"
#include "web/context.hpp"
#include "web/forms.hpp"
#include "web/page.hpp"
#include "web/repo/context.hpp"

namespace web::repo {

// What a repository page's body starts from: its parsed request values, the form token and the loaded page.
template <class Query>
struct Loaded {
    const core::state::AppState* state = nullptr;
    Query q;
    std::string csrf;
    RepoPage page;
};

// `parse(req)` answers `std::expected<Query, E>`, E a refusal of the frame (answered by its `response()`) or
// the page's own answer (a PageResult); either ends the request before the repository is loaded.
template <class Parse, class Body>
PageTask repo_page(http::Request& req, Parse parse, Body body) {
    using Parsed = std::invoke_result_t<Parse&, const http::Request&>;
    using Query = typename Parsed::value_type;
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    OwnerLocator locator = locator_of(req);
    std::string slug = slug_of(req);
    Parsed q = parse(req);
    if (!q) {
        if constexpr (std::is_same_v<typename Parsed::error_type, PageResult>) co_return std::move(q.error());
        else co_return q.error().response();
    }
    auto csrf = forms::authenticity_token(req);
    if (!csrf) co_return std::unexpected(std::move(csrf.error()));
    auto page = co_await load_repo_page(state, *ctx, locator, slug);
    if (!page) co_return std::unexpected(std::move(page.error()));
    Loaded<Query> in{&state, std::move(*q), std::move(*csrf), std::move(*page)};
    if constexpr (std::is_same_v<std::invoke_result_t<Body&, Loaded<Query>&>, PageTask>) {
        PageResult result = co_await body(in);
        co_return result;
    } else {
        auto work = [&] { return body(in); };
        PageResult result = co_await runtime::run_blocking(work);
        co_return result;
    }
}

}  // namespace web::repo
