/*
 * Reads a thread list's query in two stages. The first cuts the query out of the request target
 * and sorts its pairs into raw texts by key, dropping what it does not know or cannot read. The
 * second turns those texts into enum values and a sort, and stops with a message at the first word
 * it does not support. The typed result is then reshaped into the store's filter.
 */
#include "ops/thread_list.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/paging.hpp"

namespace ops::thread_list {
namespace {

// An unsigned decimal that fits in 32 bits, with an optional leading "+".
std::optional<std::uint32_t> parse_per_page(std::string_view text) {
    // std::from_chars takes no plus sign, so it is removed first: "+25" gives 25, while "+" alone
    // ends up empty and gives none.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first non-digit, so "20x" yields 20 with `end` short of the text and is
    // turned down; 4294967296 sets an out-of-range error.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Blank values are skipped, so "status=" adds no filter. Duplicates stay, in request order, and
// one unknown word fails the whole list.
template <class E>
std::expected<std::vector<E>, std::string> parse_words(const std::vector<std::string>& values, const char* what) {
    std::vector<E> out;
    for (const auto& raw : values) {
        const std::string_view value = base::unicode::trim(raw);
        if (value.empty()) continue;
        auto parsed = models::from_word<E>(value);
        if (!parsed) return std::unexpected(fmt::format("unsupported thread {} '{}'", what, value));
        out.push_back(*parsed);
    }
    return out;
}

// Keeps "no filter" apart from a list of accepted values, which is never empty.
template <class E>
std::optional<std::vector<E>> present(const std::vector<E>& values) {
    if (values.empty()) return std::nullopt;
    return values;
}

}  // namespace

ThreadListQuery ThreadListQuery::from_request_parts(std::string_view target) {
    // Only the first "?" separates: "/t?search=a?b" searches for "a?b".
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return {};
    auto query = target.substr(mark + 1);
    // A fragment never reaches a server, but a target that carries one should not leak it into a value.
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    return from_query(query);
}

ThreadListQuery ThreadListQuery::from_query(std::string_view query) {
    ThreadListQuery out;
    for (auto& [key, value] : core::paging::parse_query_pairs(query)) {
        if (key == "status") out.status.push_back(std::move(value));
        else if (key == "priority") out.priority.push_back(std::move(value));
        else if (key == "kind") out.kind.push_back(std::move(value));
        else if (key == "size") out.size.push_back(std::move(value));
        else if (key == "sort") out.sort = std::move(value);
        else if (key == "search") out.search = std::move(value);
        else if (key == "per_page") {
            // An unreadable number leaves the earlier one standing: "per_page=20&per_page=x" keeps
            // 20.
            if (auto n = parse_per_page(value)) out.per_page = n;
        }
    }
    return out;
}

models::ThreadListFilter ThreadListParams::filter() const {
    return models::ThreadListFilter{
        .status = present(status),
        .priority = present(priority),
        .kind = present(kind),
        .size = present(size),
        .search = search,
    };
}

std::expected<ThreadListParams, std::string> parse_thread_list_params(const ThreadListQuery& query, models::ThreadListSort default_sort) {
    ThreadListParams out;
    out.sort = default_sort;
    // The default holds only when the key is absent. The text is matched exactly, untrimmed, so an
    // empty "sort=" is refused.
    if (query.sort) {
        const std::string& s = *query.sort;
        if (s == "activity") out.sort = models::ThreadListSort::Activity;
        else if (s == "-activity") out.sort = models::ThreadListSort::ActivityDesc;
        else if (s == "created") out.sort = models::ThreadListSort::Created;
        else if (s == "-created") out.sort = models::ThreadListSort::CreatedDesc;
        else return std::unexpected(std::string("sort must use a supported thread sort value"));
    }
    auto status = parse_words<models::RepoThreadStatus>(query.status, "status");
    if (!status) return std::unexpected(std::move(status.error()));
    auto priority = parse_words<models::RepoThreadPriority>(query.priority, "priority");
    if (!priority) return std::unexpected(std::move(priority.error()));
    auto kind = parse_words<models::RepoThreadKind>(query.kind, "kind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto size = parse_words<models::RepoThreadSize>(query.size, "size");
    if (!size) return std::unexpected(std::move(size.error()));
    out.status = std::move(*status);
    out.priority = std::move(*priority);
    out.kind = std::move(*kind);
    out.size = std::move(*size);
    // A blank search counts as no search.
    if (query.search) {
        const auto trimmed = base::unicode::trim(*query.search);
        if (!trimmed.empty()) out.search = std::string(trimmed);
    }
    return out;
}

}  // namespace ops::thread_list
