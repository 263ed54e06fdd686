/*
 * Turns the query of an upload list into a store search in three steps. `read` or `from_query`
 * collects the raw values, `parse_upload_list_options` checks and cleans them or returns an error
 * text, and `to_search` copies the result into the search record.
 */
#include "face/upload_list.hpp"

#include <algorithm>
#include <array>

#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "http/extract.hpp"
#include "http/request.hpp"

namespace face::upload_list {

namespace {

// Leading zeros may make the text long without making the number large: the bound is on the value.
std::optional<std::uint32_t> read_per_page(std::string_view v) {
    // One leading "+" is allowed, so "+25" reads as 25, while "+" alone gives none.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so `n` is at most 4294967295 before the next step and the
        // 64-bit product cannot overflow: "4294967296" stops at its last digit.
        if (n > 0xffffffffULL) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

// The sorts a query may name; one missing here is refused even if `upload_sort_text` has a word
// for it.
constexpr std::array<UploadSort, 6> kSorts{UploadSort::Filename,    UploadSort::FilenameDesc, UploadSort::Created,
                                           UploadSort::CreatedDesc, UploadSort::Size,         UploadSort::SizeDesc};

}  // namespace

namespace {

UploadListQuery from_params(const http::Params& params) {
    UploadListQuery q;
    for (const auto& [key, value] : params.pairs()) {
        if (key == "content_type") {
            q.content_types.push_back(value);
        } else if (key == "sort") {
            q.sort = value;
        } else if (key == "search") {
            q.search = value;
        } else if (key == "per_page") {
            // An unreadable page size leaves the earlier one in place: per_page=20 followed by
            // per_page=x keeps 20.
            if (auto n = read_per_page(value)) q.per_page = n;
        }
    }
    return q;
}

}  // namespace

UploadListQuery UploadListQuery::from_query(std::string_view raw) { return from_params(http::Params::parse(raw)); }

std::expected<UploadListQuery, http::Rejection> UploadListQuery::read(const http::Request& req) {
    auto params = http::query(req);
    if (!params) return std::unexpected(params.error());
    return from_params(*params);
}

models::UploadSearch UploadListOptions::to_search() const {
    models::UploadSearch s;
    if (!families.empty()) s.families = families;
    s.text = search_text;
    s.uuid = search_uuid;
    s.sort = sort;
    return s;
}

std::expected<UploadListOptions, std::string> parse_upload_list_options(UploadListQuery query) {
    UploadListOptions out;
    if (query.sort) {
        auto it = std::find_if(kSorts.begin(), kSorts.end(), [&](UploadSort s) { return *query.sort == models::upload_sort_text(s); });
        if (it == kSorts.end()) return std::unexpected("sort must use a supported upload sort value");
        out.sort = *it;
    }
    for (const auto& raw : query.content_types) {
        std::string family(base::unicode::trim(raw));
        // Blank values are skipped, so an empty `content_type` alone sets no filter.
        if (family.empty()) continue;
        if (family != "image" && family != "video" && family != "text" && family != "other") {
            return std::unexpected("unsupported upload content type '" + family + "'");
        }
        out.families.push_back(std::move(family));
    }
    // `std::unique` drops only neighbouring duplicates, hence the sort first: text, image, text
    // becomes image, text.
    std::sort(out.families.begin(), out.families.end());
    out.families.erase(std::unique(out.families.begin(), out.families.end()), out.families.end());
    if (query.search) {
        std::string text(base::unicode::trim(*query.search));
        if (!text.empty()) {
            // The parse must come before `text` is moved away; a UUID stays in the search as text
            // too.
            if (auto uuid = base::uuid::parse(text)) out.search_uuid = *uuid;
            out.search_text = std::move(text);
        }
    }
    return out;
}

}  // namespace face::upload_list
