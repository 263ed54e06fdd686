/*
 * Turns repository data into the texts, links and JSON values that page templates show. The
 * functions keep no state and return new values, so they can be called in any order. Several work
 * in pairs: one builds plain structs, such as thread references or numbered lines, and another
 * turns those structs into JSON. The link helpers encode one piece at a time, so separators
 * survive only where the code puts them.
 */
#include "web/repo/values.hpp"

#include <cstdio>
#include <ctime>

#include "base/unicode.hpp"
#include "base/url.hpp"

namespace web::repo {

std::vector<ThreadRef> linked_thread_refs(std::string_view repo_path, const std::vector<models::LinkedThreadRow>& rows) {
    std::vector<ThreadRef> out;
    out.reserve(rows.size());
    for (const auto& row : rows)
        out.push_back(
            ThreadRef{row.number, row.title, row.kind, row.status, std::string(repo_path) + "/threads/" + std::to_string(row.number)});
    return out;
}

void thread_kind_field(boost::json::object& map, models::RepoThreadKind kind) { map["kind"] = std::string(models::word(kind)); }

void thread_status_field(boost::json::object& map, models::RepoThreadStatus status) { map["status"] = std::string(models::word(status)); }

boost::json::array thread_refs_value(const std::vector<ThreadRef>& refs) {
    boost::json::array out;
    for (const auto& r : refs) {
        boost::json::object m;
        m["number"] = r.number;
        m["title"] = r.title;
        thread_kind_field(m, r.kind);
        thread_status_field(m, r.status);
        m["href"] = r.href;
        out.push_back(std::move(m));
    }
    return out;
}

boost::json::array name_href_list_value(const std::vector<NameHref>& list) {
    boost::json::array out;
    for (const auto& n : list) out.push_back(boost::json::object{{"name", n.name}, {"href", n.href}});
    return out;
}

// The unit is chosen before rounding, so 1048575 bytes is still in KB and prints as "1024.0 KB",
// while one byte more gives "1.0 MB".
std::string format_byte_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    const char* unit = "GB";
    double scale = 1.0 / 1073741824.0;
    if (bytes < 1048576ULL) {
        unit = "KB";
        scale = 1.0 / 1024.0;
    } else if (bytes < 1073741824ULL) {
        unit = "MB";
        scale = 1.0 / 1048576.0;
    }
    // printf rounds the exact binary value, so a tie (1.25) goes to the even digit.
    char buf[64];
    // The scales are powers of two, so multiplying adds no rounding of its own: 1280 bytes is
    // exactly 1.25 and prints as "1.2 KB".
    std::snprintf(buf, sizeof buf, "%.1f %s", static_cast<double>(bytes) * scale, unit);
    return buf;
}

std::string format_git_time(std::int64_t seconds) {
    constexpr std::int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
    // Clamped before the conversion, so the year always fits four digits; -5 gives
    // "1970-01-01T00:00:00Z".
    if (seconds < 0) seconds = 0;
    if (seconds > kMax) seconds = kMax;
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Room for any int in every field: g++ cannot see that gmtime_r keeps them to two digits (and the year to four).
    char buf[80];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

std::string line_label(std::uint64_t number, std::uint64_t count) {
    std::string n = std::to_string(number);
    std::size_t width = std::to_string(count == 0 ? 1 : count).size();
    if (n.size() < width) n.insert(0, width - n.size(), ' ');
    return n;
}

std::vector<BlobLine> blob_lines(std::string_view text) {
    // The pieces are collected first because each label's width depends on the total number of
    // lines. They are views into the text, copied only when the BlobLine is made.
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    while (true) {
        std::size_t nl = text.find('\n', pos);
        std::string_view piece = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // Applies to the last piece too, even when no line feed follows it. "a\r\nb\n" gives "a",
        // "b" and an empty line.
        if (piece.ends_with('\r')) piece.remove_suffix(1);
        pieces.push_back(piece);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    std::vector<BlobLine> out;
    out.reserve(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i)
        out.push_back(BlobLine{i + 1, line_label(i + 1, pieces.size()), std::string(pieces[i])});
    return out;
}

boost::json::value blob_lines_value(const std::optional<std::vector<BlobLine>>& lines) {
    // Null means there are no lines to show at all, which differs from a list holding one empty
    // line.
    if (!lines) return nullptr;
    boost::json::array out;
    out.reserve(lines->size());
    for (const auto& l : *lines) out.push_back(boost::json::object{{"number", l.number}, {"label", l.label}, {"text", l.text}});
    return out;
}

std::string form_encoded(std::string_view value) {
    std::string out;
    base::url::form_encode_to(out, value);
    return out;
}

std::string path_segment(std::string_view name) { return base::url::percent_encode(name, base::url::path_segment_set); }

// Splitting before encoding keeps the slashes as separators: "a/b?c" becomes "a/b%3Fc". Empty
// components are kept, so "a//b" stays "a//b".
std::string path_segments(std::string_view path) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t slash = path.find('/', pos);
        out += path_segment(path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        if (slash == std::string_view::npos) break;
        out += '/';
        pos = slash + 1;
    }
    return out;
}

// A path ending in a slash gives an empty name.
std::string path_file_name(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// NUL is itself valid UTF-8, so it needs a test of its own.
bool is_text(std::string_view bytes) { return bytes.find('\0') == std::string_view::npos && base::unicode::is_valid_utf8(bytes); }

}  // namespace web::repo
