#pragma once
// The repository's thread list, which the repository home page shows: the threads of one page with their
// filters and sort, and the page links.
#include <optional>
#include <string>

#include "core/paging.hpp"
#include "core/state.hpp"
#include "http_shared/thread_list.hpp"
#include "web/page.hpp"
#include "web/repo/context.hpp"

namespace web::repo::threads {

// "repo/threads.html"; a filter or sort that does not read is BadRequest with the reader's text.
PageTask threads_page(const RepoContext& context, const http_shared::thread_list::ThreadListQuery& query,
                      const core::paging::Paging& paging, const std::string& csrf_token,
                      const std::optional<std::string>& signin_target, const core::state::AppState& state);

}  // namespace web::repo::threads
