#pragma once
// The query of the upload lists (REST list of a repository's uploads, web list of uploads and groups): sort
// order, content-type families, search text, and the page size the web list carries along. Reading never
// refuses a request; checking the values turns them into the options the store searches take.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/file_upload.hpp"

namespace http {
class Request;
struct Rejection;
}  // namespace http

namespace face::upload_list {

using UploadSort = models::UploadListSort;

struct UploadListQuery {
    std::vector<std::string> content_types;  // every occurrence, in query order
    std::optional<std::string> sort;         // the last occurrence
    std::optional<std::string> search;       // the last occurrence
    std::optional<std::uint32_t> per_page;   // the last occurrence that reads as a number

    // A query holding NUL or invalid UTF-8 is refused as unreadable (plain-text 400) instead of being searched
    // for.
    static std::expected<UploadListQuery, http::Rejection> read(const http::Request& req);
    // The same from the raw query text (after "?").
    static UploadListQuery from_query(std::string_view raw);
};

struct UploadListOptions {
    std::vector<std::string> families;       // "image", "video", "text", "other": sorted, unique; empty: no filter
    std::optional<std::string> search_text;  // trimmed, never empty
    std::optional<pg::Uuid> search_uuid;     // when the search text is a UUID
    UploadSort sort = UploadSort::CreatedDesc;

    // The store search of these options (no family filter when the list is empty).
    models::UploadSearch to_search() const;
};

// Fails with "sort must use a supported upload sort value" or "unsupported upload content type '<value>'".
std::expected<UploadListOptions, std::string> parse_upload_list_options(UploadListQuery query);

}  // namespace face::upload_list
