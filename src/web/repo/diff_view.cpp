/*
 * Turns the differences between two Git trees into file records, numbered diff rows and the JSON
 * that carries them. A change list starts in compare_trees, is reduced to file records by
 * file_changes, and goes file by file through render_file_diff, which reads both blobs and decides
 * how much of the diff to produce. Where rows are wanted, the diff is first written as unified
 * text and then read back line by line, so the hunk headers in that text are what the line numbers
 * come from. A side's id selects the bytes, while its path and commit serve only the links. The
 * functions share no state beyond their arguments.
 */
#include "web/repo/diff_view.hpp"

#include <algorithm>
#include <charconv>

#include "base/unicode.hpp"
#include "git/diff/line_diff.hpp"
#include "web/repo/values.hpp"

namespace web::repo {

namespace {

using git::diff::TreeChange;

// One NUL byte or one invalid UTF-8 sequence is enough, so text in another encoding, such as
// Latin-1 with accented letters, also counts as binary.
bool is_binary(std::string_view bytes) { return bytes.find('\0') != std::string_view::npos || !base::unicode::is_valid_utf8(bytes); }

// The shared line diff's hunks, with a side that has no lines in a hunk (a new or deleted file) starting at 1
// where git writes 0: no start is ever 0, so a new three-line file reads "@@ -1,0 +1,3 @@". With context
// around every change only an empty side has no lines in a hunk. The raw diffs keep git's own form.
std::string unified_text(std::string_view old_text, std::string_view new_text, std::uint64_t& additions, std::uint64_t& deletions) {
    auto diff = git::diff::unified_diff(old_text, new_text, 3);
    additions = diff.additions;
    deletions = diff.deletions;
    std::string& text = diff.hunks;
    // Only header lines are touched: content lines carry a leading space, "+" or "-", so even a
    // source line that begins with "@@" does not match here. Each edit replaces one character with
    // another, which keeps the length and every offset valid. For "@@ -0,0 +1,3 @@" the match is
    // at index 2, so index 4, the "0", becomes "1".
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, 2, "@@") == 0) {
            const std::string_view line(text.data() + at, end - at);
            if (const std::size_t minus = line.find(" -0,"); minus != std::string_view::npos) text[at + minus + 2] = '1';
            if (const std::size_t plus = line.find(" +0,"); plus != std::string_view::npos) text[at + plus + 2] = '1';
        }
        at = end + 1;
    }
    // `text` is a reference into `diff`, so a plain return would copy the whole string; the move
    // hands its buffer over.
    return std::move(text);
}

// An unsigned decimal at the front of `word` up to its first "," (or the whole word).
std::optional<std::uint64_t> leading_number(std::string_view word) {
    word = word.substr(0, word.find(','));
    if (word.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
    // The whole part before the comma must be digits: "12,5" gives 12, while "12x" stops early and
    // a number beyond 64 bits reports an error, and both give nothing.
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return n;
}

// The line numbers a hunk begins at on each side; rows_of sets its two counters from them.
struct HunkStart {
    std::uint64_t old_line = 0;
    std::uint64_t new_line = 0;
};

// "@@ -a,b +c,d @@": the two starts, read from the second and third words.
std::optional<HunkStart> hunk_start(std::string_view line) {
    if (!line.starts_with("@@")) return std::nullopt;
    std::vector<std::string_view> words;
    std::size_t at = 0;
    // Splits off just the first three words, so whatever follows them is ignored. "@@ -10,7 +12,8
    // @@" gives "@@", "-10,7" and "+12,8", and from those the starts 10 and 12.
    while (words.size() < 3) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        if (at >= line.size()) break;
        std::size_t end = line.find_first_of(" \t", at);
        if (end == std::string_view::npos) end = line.size();
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    if (words.size() < 3) return std::nullopt;
    std::string_view old_word = words[1], new_word = words[2];
    while (old_word.starts_with('-')) old_word.remove_prefix(1);
    while (new_word.starts_with('+')) new_word.remove_prefix(1);
    auto o = leading_number(old_word);
    auto n = leading_number(new_word);
    if (!o || !n) return std::nullopt;
    return HunkStart{*o, *n};
}

// The lines are views into `text`, which must outlive them. A final newline adds no empty line and
// a carriage return before the newline is dropped: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        at = end + 1;
    }
    return out;
}

// Right-aligns the number with spaces: 7 at width 3 gives two spaces and "7", and no number gives
// three spaces. A number wider than `width` is kept whole.
std::string label(std::optional<std::uint64_t> n, std::size_t width) {
    if (!n) return std::string(width, ' ');
    std::string digits = std::to_string(*n);
    if (digits.size() >= width) return digits;
    return std::string(width - digits.size(), ' ') + digits;
}

std::optional<std::string> raw_href(const DiffLinks& links, const DiffSide& old_side, const DiffSide& new_side) {
    // The side is chosen by its id, not its path: a deletion has no new id, so its link opens the
    // old commit, where the file still exists.
    const bool newer = new_side.id.has_value();
    const std::optional<std::string>& commit = newer ? std::optional<std::string>(links.new_commit) : links.old_commit;
    const std::optional<std::string>& path = newer ? new_side.path : old_side.path;
    if (!commit || !path) return std::nullopt;
    return links.repo_path + "/commit/" + *commit + "/tree/raw/" + path_segments(*path);
}

// Without a commit or a path there is no link, as on the old side of a root commit or of an added
// file.
std::optional<std::string> line_href(const DiffLinks& links, const std::optional<std::string>& commit,
                                     const std::optional<std::string>& path, std::uint64_t n) {
    if (!commit || !path) return std::nullopt;
    // The path goes in segment by segment, encoded, so "#", "?" and spaces in file names keep the link whole.
    return links.repo_path + "/commit/" + *commit + "/tree/blob/" + path_segments(*path) + "#L" + std::to_string(n);
}

// Goes through the lines twice: the label width must be known before the first row is written, and
// the largest number usually stands near the end. `text` must already have its zero starts
// replaced by unified_text, as the starts are taken as they stand.
std::vector<DiffLine> rows_of(std::string_view text, const DiffSide& old_side, const DiffSide& new_side, const DiffLinks& links) {
    auto lines = text_lines(text);
    // One label width for the whole file: the widest line number any row (or hunk start) shows.
    std::uint64_t widest = 0;
    {
        std::uint64_t o = 0, n = 0;
        for (auto line : lines) {
            if (auto h = hunk_start(line)) {
                o = h->old_line;
                n = h->new_line;
                widest = std::max({widest, o, n});
                continue;
            }
            if (line.starts_with("@@")) continue;
            char c = line.empty() ? ' ' : line[0];
            // The value before the increment is the number the row shows, so the counter's final
            // step past the last line does not widen the labels.
            if (c == '-' || c == ' ') widest = std::max(widest, o++);
            if (c == '+' || c == ' ') widest = std::max(widest, n++);
        }
    }
    // The digits of the widest number: 98 gives 2, 128 gives 3.
    const std::size_t width = std::max<std::size_t>(1, std::to_string(widest).size());
    const std::optional<std::string> new_commit = links.new_commit;

    std::vector<DiffLine> out;
    out.reserve(lines.size());
    std::uint64_t o = 0, n = 0;
    for (auto line : lines) {
        DiffLine row;
        // A header row restarts both counters, since the lines between two hunks are not in the
        // text. It keeps its full text, has blank labels and gets no links.
        if (auto h = hunk_start(line)) {
            o = h->old_line;
            n = h->new_line;
            row.old_label = label(std::nullopt, width);
            row.new_label = row.old_label;
            row.text = std::string(line);
            row.kind = "hunk";
            out.push_back(std::move(row));
            continue;
        }
        char c = line.empty() ? ' ' : line[0];
        // The first character is the diff marker, not part of the file; `kind` carries its meaning
        // from here on.
        row.text = std::string(line.empty() ? line : line.substr(1));
        std::optional<std::uint64_t> old_n, new_n;
        // An added line advances only the new counter, a deleted one only the old, a context line
        // both. After "@@ -10,3 +10,4 @@", the lines " a", "+b", " c" are numbered 10/10, blank/11
        // and 11/12.
        if (c == '+') {
            row.kind = "add";
            new_n = n++;
        } else if (c == '-') {
            row.kind = "del";
            old_n = o++;
        } else {
            row.kind = "context";
            old_n = o++;
            new_n = n++;
        }
        row.old_label = label(old_n, width);
        row.new_label = label(new_n, width);
        // Each number opens its own revision, so a context row in a renamed file links to the old
        // path on the left and the new path on the right.
        if (old_n) row.old_href = line_href(links, links.old_commit, old_side.path, *old_n);
        if (new_n) row.new_href = line_href(links, new_commit, new_side.path, *new_n);
        out.push_back(std::move(row));
    }
    return out;
}

// A missing text becomes JSON null, which keeps it distinct from an empty string.
boost::json::value optional_value(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return boost::json::value(*text);
}

}  // namespace

// Exactly kFileBytesLimit bytes still pass. Lines are counted as newlines plus one, so 19999
// newlines pass and the 20000th makes the text too large, where the scan stops.
bool too_large_to_show(std::string_view text) {
    if (text.size() > kFileBytesLimit) return true;
    std::size_t lines = 1;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
        if (++lines > kFileLinesLimit) return true;
    return false;
}

std::vector<TreeChange> compare_trees(git_repository* repo, git_tree* old_tree, git_tree* new_tree) {
    auto changes = git::diff::tree_changes(repo, old_tree, new_tree);
    // A failed comparison looks the same to the caller as two equal trees.
    if (!changes) return {};
    return std::move(*changes);
}

bool side_is_tree(git_repository* repo, const std::optional<git::Oid>& id) { return git::diff::is_tree_object(repo, id); }

std::optional<FileChange> file_change_entry(git_repository* old_repo, git_repository* new_repo, const TreeChange& change) {
    FileChange e;
    const bool has_old = change.kind != TreeChange::Kind::Added;
    const bool has_new = change.kind != TreeChange::Kind::Deleted;
    const bool rewrite = change.kind == TreeChange::Kind::Renamed || change.kind == TreeChange::Kind::Copied;
    // The path the file is listed under. If it is not UTF-8 the change is dropped, whereas a bad
    // source path of a rename or copy only blanks `old_path`, so the file stays listed.
    const std::string& shown = has_new ? change.new_path : change.old_path;
    if (!base::unicode::is_valid_utf8(shown)) return std::nullopt;
    e.path = shown;
    if (has_old) {
        if (rewrite) e.old_path = base::unicode::is_valid_utf8(change.old_path) ? change.old_path : std::string();
        else e.old_path = shown;
        e.old_id = change.old_id;
    }
    if (has_new) {
        e.new_path = shown;
        e.new_id = change.new_id;
    }
    // A path that turned from a file into a directory, or the reverse, is dropped here, because
    // one of its sides has no lines to compare. A side without an id does not count as a tree, so
    // additions and deletions pass.
    if (side_is_tree(old_repo, e.old_id)) return std::nullopt;
    if (side_is_tree(new_repo, e.new_id)) return std::nullopt;
    return e;
}

// The result can be shorter than `changes`, so a position in one list is not a position in the
// other.
std::vector<FileChange> file_changes(git_repository* repo, const std::vector<TreeChange>& changes) {
    std::vector<FileChange> out;
    out.reserve(changes.size());
    for (const auto& c : changes)
        if (auto e = file_change_entry(repo, repo, c)) out.push_back(std::move(*e));
    return out;
}

FileDiff render_file_diff(const DiffSide& old_side, const DiffSide& new_side, const DiffLinks& links, bool rows) {
    FileDiff out;
    const std::string old_bytes = git::diff::blob_bytes(old_side.repo, old_side.id);
    const std::string new_bytes = git::diff::blob_bytes(new_side.repo, new_side.id);
    // Set before the early returns below, so binary and too large files carry the link as well.
    out.raw_href = raw_href(links, old_side, new_side);
    // Binary is tested before size, so a huge binary file is reported as binary, with both counts
    // left at zero.
    if (is_binary(old_bytes) || is_binary(new_bytes)) {
        out.binary = true;
        return out;
    }
    if (too_large_to_show(old_bytes) || too_large_to_show(new_bytes)) {
        // No rows: writing them is what makes such a page slow. The counts still are the file's, from the
        // same line diff the rows would come from.
        out.too_large = true;
        const auto counts = git::diff::count_changed_lines(old_bytes, new_bytes);
        out.additions = counts.additions;
        out.deletions = counts.deletions;
        return out;
    }
    if (!rows) {
        // Counts only: the same line diff, without writing its hunks.
        auto old_lines = git::diff::split_lines(old_bytes);
        auto new_lines = git::diff::split_lines(new_bytes);
        auto changes = git::diff::diff_lines(old_lines, new_lines);
        auto set = [](char flag) { return flag != 0; };
        // `removed` and `added` hold one flag per line, so the set flags are the counts.
        out.deletions = static_cast<std::uint64_t>(std::count_if(changes.removed.begin(), changes.removed.end(), set));
        out.additions = static_cast<std::uint64_t>(std::count_if(changes.added.begin(), changes.added.end(), set));
        return out;
    }
    std::string text = unified_text(old_bytes, new_bytes, out.additions, out.deletions);
    out.lines = rows_of(text, old_side, new_side, links);
    out.rows = true;
    return out;
}

ChangeList render_change_list(git_repository* repo, const std::vector<FileChange>& changes, const DiffLinks& links) {
    ChangeList out;
    out.diffs.reserve(changes.size());
    for (const auto& c : changes) {
        // Both sides read from the same repository. "First" is judged by position alone: if the
        // first file is binary or too large it has no rows, and no later file gets them in its
        // place.
        DiffSide old_side{repo, c.old_path, c.old_id};
        DiffSide new_side{repo, c.new_path, c.new_id};
        // The first file's rows come with the page; every other file's wait behind its link, so a page of
        // many files costs the rows of one.
        FileDiff d = render_file_diff(old_side, new_side, links, out.diffs.empty());
        d.path = c.path;
        out.insertions += d.additions;
        out.deletions += d.deletions;
        out.diffs.push_back(std::move(d));
    }
    out.files_changed = out.diffs.size();
    return out;
}

// Filtering comes first, so dropped changes take no part in the totals and the first kept file is
// the one that gets rows.
ChangeList render_change_list(git_repository* repo, const std::vector<TreeChange>& changes, const DiffLinks& links) {
    return render_change_list(repo, file_changes(repo, changes), links);
}

boost::json::object file_diff_value(const FileDiff& diff) {
    boost::json::object o;
    o["path"] = diff.path;
    boost::json::array lines;
    lines.reserve(diff.lines.size());
    for (const auto& l : diff.lines) {
        boost::json::object row;
        row["old_label"] = l.old_label;
        row["new_label"] = l.new_label;
        row["old_href"] = optional_value(l.old_href);
        row["new_href"] = optional_value(l.new_href);
        row["text"] = l.text;
        row["kind"] = l.kind;
        lines.push_back(std::move(row));
    }
    o["lines"] = std::move(lines);
    // Tells an empty `lines` that was made and has no line changes from one that was not made.
    o["rows"] = diff.rows;
    o["binary"] = diff.binary;
    o["too_large"] = diff.too_large;
    o["raw_href"] = optional_value(diff.raw_href);
    o["additions"] = diff.additions;
    o["deletions"] = diff.deletions;
    return o;
}

boost::json::array file_diffs_value(const std::vector<FileDiff>& diffs) {
    boost::json::array out;
    out.reserve(diffs.size());
    for (const auto& d : diffs) out.push_back(file_diff_value(d));
    return out;
}

}  // namespace web::repo
