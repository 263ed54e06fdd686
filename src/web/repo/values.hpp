#pragma once
// The small values every repository page hands its templates the same way: linked threads, labelled links,
// size texts, numbered lines, times, and the pieces of links (form-encoded query values, path segments).
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/repo_thread.hpp"

namespace web::repo {

struct ThreadRef {
    std::int32_t number = 0;
    std::string title;
    models::RepoThreadKind kind{};
    models::RepoThreadStatus status{};
    std::string href;
};

struct NameHref {
    std::string name;
    std::string href;
};

// One ThreadRef per row, linking to "<repo_path>/threads/<number>".
std::vector<ThreadRef> linked_thread_refs(std::string_view repo_path, const std::vector<models::LinkedThreadRow>& rows);
// Maps with number, title, kind, status, href.
boost::json::array thread_refs_value(const std::vector<ThreadRef>& refs);
void thread_kind_field(boost::json::object& map, models::RepoThreadKind kind);
void thread_status_field(boost::json::object& map, models::RepoThreadStatus status);
// Maps with name, href.
boost::json::array name_href_list_value(const std::vector<NameHref>& list);

// "0 B", "1023 B", "1.0 KB", ... "1.0 GB": the unit picked from the exact count, one decimal rounded to even.
std::string format_byte_size(std::uint64_t bytes);

// RFC 3339 in UTC, whole seconds, "Z"; the years 1970 to 9999 (other times give the nearest of them).
std::string format_git_time(std::int64_t seconds);

struct BlobLine {
    std::uint64_t number = 0;
    std::string label;  // the number right-aligned to the width of the last one
    std::string text;
};
// The text cut at each line feed (one carriage return before it dropped); a trailing line feed makes a last,
// empty line, and an empty text is one empty line.
std::vector<BlobLine> blob_lines(std::string_view text);
// Maps with number, label, text; none without lines.
boost::json::value blob_lines_value(const std::optional<std::vector<BlobLine>>& lines);
// The label of line `number` among `count` lines.
std::string line_label(std::uint64_t number, std::uint64_t count);

// A query value: letters, digits and "*-._" stay, a space is "+", every other byte "%XX".
std::string form_encoded(std::string_view value);
// A name placed as one URL path segment ("/", "%", "?", "#" and the rest percent-encoded).
std::string path_segment(std::string_view name);
// A repository path placed into a URL path: each component as a segment, "/" between them.
std::string path_segments(std::string_view path);

// The part after the last "/", or the whole path.
std::string path_file_name(std::string_view path);

// Valid UTF-8 holding no NUL byte (an empty text included).
bool is_text(std::string_view bytes);

}  // namespace web::repo
