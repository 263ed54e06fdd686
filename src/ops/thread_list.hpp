#pragma once
// The query string of a thread list (REST and web pages alike): the raw texts, then the typed filters and
// sort handed to the thread store, or the one message that refuses the request.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "db/repo_thread.hpp"

namespace ops::thread_list {

// Every occurrence of a repeated filter key is kept; for sort, search and per_page the last one counts.
struct ThreadListQuery {
    std::vector<std::string> status;
    std::vector<std::string> priority;
    std::vector<std::string> kind;
    std::vector<std::string> size;
    std::optional<std::string> sort;
    std::optional<std::string> search;
    std::optional<std::uint32_t> per_page;

    // Reads the query part of a request target ("/path?a=b"); never refuses a request.
    static ThreadListQuery from_request_parts(std::string_view target);
    // Reads a raw query string (the text after "?").
    static ThreadListQuery from_query(std::string_view query);
};

struct ThreadListParams {
    std::vector<models::RepoThreadStatus> status;
    std::vector<models::RepoThreadPriority> priority;
    std::vector<models::RepoThreadKind> kind;
    std::vector<models::RepoThreadSize> size;
    std::optional<std::string> search;
    models::ThreadListSort sort = models::ThreadListSort::NumberDesc;

    // The store's filter: an empty list filters nothing.
    models::ThreadListFilter filter() const;
};

// The sort is read before the filters, so a bad sort is what a request with several faults reports.
std::expected<ThreadListParams, std::string> parse_thread_list_params(const ThreadListQuery& query, models::ThreadListSort default_sort);

}  // namespace ops::thread_list
