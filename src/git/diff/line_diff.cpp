#include "git/diff/line_diff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>

#include "git/diff/engine.hpp"

namespace git::diff {
namespace {

// Flags with the zero entry before and after the lines that the engine's walks rely on.
struct Flags {
    std::vector<char> storage;
    explicit Flags(std::size_t n) : storage(n + 2, 0) {}
    char* lines() { return storage.data() + 1; }
};

// A change: `count1` old lines from `line1` replaced by `count2` new lines from `line2` (0-based).
struct Change {
    long line1, line2, count1, count2;
};

std::vector<Change> changes_of(const LineChanges& c) {
    std::vector<Change> out;
    long n1 = static_cast<long>(c.removed.size()), n2 = static_cast<long>(c.added.size());
    long i1 = 0, i2 = 0;
    while (i1 < n1 || i2 < n2) {
        bool r = i1 < n1 && c.removed[i1], a = i2 < n2 && c.added[i2];
        if (!r && !a) {
            ++i1;
            ++i2;
            continue;
        }
        Change ch{i1, i2, 0, 0};
        while (i1 < n1 && c.removed[i1]) ++i1;
        while (i2 < n2 && c.added[i2]) ++i2;
        ch.count1 = i1 - ch.line1;
        ch.count2 = i2 - ch.line2;
        out.push_back(ch);
    }
    return out;
}

void append_line(std::string& out, char prefix, std::string_view line) {
    out += prefix;
    out += line;
    out += '\n';
}

}  // namespace

LineChanges diff_lines(std::span<const std::string_view> old_lines, std::span<const std::string_view> new_lines) {
    // Each distinct text becomes one token, so the engine compares numbers.
    std::unordered_map<std::string_view, engine::Token> ids;
    ids.reserve(old_lines.size() + new_lines.size());
    auto tokens_of = [&](std::span<const std::string_view> lines) {
        std::vector<engine::Token> out;
        out.reserve(lines.size());
        for (auto line : lines) {
            auto [it, fresh] = ids.try_emplace(line, static_cast<engine::Token>(ids.size()));
            out.push_back(it->second);
        }
        return out;
    };
    auto ta = tokens_of(old_lines);
    auto tb = tokens_of(new_lines);

    Flags fa(ta.size()), fb(tb.size());
    engine::Side a{ta, fa.lines()}, b{tb, fb.lines()};
    engine::histogram(a, b, ids.size());
    engine::compact(a, old_lines, b);
    engine::compact(b, new_lines, a);

    LineChanges out;
    out.removed.assign(fa.lines(), fa.lines() + ta.size());
    out.added.assign(fb.lines(), fb.lines() + tb.size());
    return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        std::size_t end = nl;
        if (end > pos && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(pos, end - pos));
        pos = nl + 1;
    }
    return lines;
}

namespace {

// How hunks are written. Shown: the rows pages and tool texts show. Patch: what `git apply` takes back.
enum class Form { Shown, Patch };

void append_patch_line(std::string& out, char prefix, std::string_view line) {
    out += prefix;
    out += line;
    if (!line.ends_with('\n')) out += "\n\\ No newline at end of file\n";
}

// A hunk range: git leaves out a count of 1 in a patch.
std::string range(long start, long count, Form form) {
    if (form == Form::Patch && count == 1) return fmt::format("{}", start);
    return fmt::format("{},{}", start, count);
}

// The heading git writes after a patch hunk's ranges: an old line that starts with an ASCII letter, '_' or
// '$', cut to 80 bytes (back to a whole UTF-8 character) and stripped of trailing white space.
std::optional<std::string_view> heading_of(std::string_view line) {
    if (line.empty()) return std::nullopt;
    const auto c = static_cast<unsigned char>(line[0]);
    if (!((c < 0x80 && std::isalpha(c)) || c == '_' || c == '$')) return std::nullopt;
    std::size_t len = std::min<std::size_t>(line.size(), 80);
    while (len < line.size() && len > 0 && (static_cast<unsigned char>(line[len]) & 0xC0) == 0x80) --len;
    while (len > 0 && (line[len - 1] == ' ' || line[len - 1] == '\t' || line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
    return line.substr(0, len);
}

TextDiff write_hunks(std::span<const std::string_view> old_lines, std::span<const std::string_view> new_lines, int context, Form form) {
    auto changes = changes_of(diff_lines(old_lines, new_lines));
    auto append = [form](std::string& out, char prefix, std::string_view line) {
        if (form == Form::Patch) append_patch_line(out, prefix, line);
        else append_line(out, prefix, line);
    };

    TextDiff out;
    const long ctx = context;
    const long n1 = static_cast<long>(old_lines.size()), n2 = static_cast<long>(new_lines.size());
    std::size_t first = 0;
    // Git looks for a hunk's heading from the line above it up to the previous hunk's first line, and keeps
    // the previous heading when it finds none.
    std::string_view heading;
    long searched_to = -1;
    while (first < changes.size()) {
        // The hunk runs on while the unchanged lines between two changes fit in both contexts.
        std::size_t last = first;
        while (last + 1 < changes.size() && changes[last + 1].line1 - (changes[last].line1 + changes[last].count1) <= 2 * ctx) ++last;
        const Change& cf = changes[first];
        const Change& cl = changes[last];
        long s1 = std::max(cf.line1 - ctx, 0L), s2 = std::max(cf.line2 - ctx, 0L);
        long e1 = std::min(cl.line1 + cl.count1 + ctx, n1), e2 = std::min(cl.line2 + cl.count2 + ctx, n2);
        long c1 = e1 - s1, c2 = e2 - s2;
        out.hunks += fmt::format("@@ -{} +{} @@", range(c1 ? s1 + 1 : s1, c1, form), range(c2 ? s2 + 1 : s2, c2, form));
        if (form == Form::Patch) {
            for (long l = s1 - 1; l != searched_to && l >= 0; --l)
                if (auto found = heading_of(old_lines[l])) {
                    heading = *found;
                    break;
                }
            searched_to = s1 - 1;
            if (!heading.empty()) fmt::format_to(std::back_inserter(out.hunks), " {}", heading);
        }
        out.hunks += '\n';

        long at = s2;
        for (std::size_t i = first; i <= last; ++i) {
            const Change& ch = changes[i];
            for (; at < ch.line2; ++at) append(out.hunks, ' ', new_lines[at]);
            for (long k = 0; k < ch.count1; ++k) append(out.hunks, '-', old_lines[ch.line1 + k]);
            for (long k = 0; k < ch.count2; ++k) append(out.hunks, '+', new_lines[ch.line2 + k]);
            out.deletions += static_cast<std::uint64_t>(ch.count1);
            out.additions += static_cast<std::uint64_t>(ch.count2);
            at = ch.line2 + ch.count2;
        }
        for (; at < e2; ++at) append(out.hunks, ' ', new_lines[at]);
        first = last + 1;
    }
    return out;
}

// Lines with their line ends: a line is all bytes up to and with its "\n", or the bytes after the last one.
std::vector<std::string_view> split_ended_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return lines;
}

}  // namespace

LineCounts count_changed_lines(std::string_view old_text, std::string_view new_text) {
    // The whole texts go to the line diff, as for the rows: its anchors are chosen from how often each line
    // occurs in what it is given, so leaving out the common first and last lines could pair the lines between
    // them otherwise, and the counts would not be those of the diff the file shows.
    const auto old_lines = split_lines(old_text);
    const auto new_lines = split_lines(new_text);
    LineCounts out;
    if (old_lines.empty() || new_lines.empty()) {
        out.deletions = old_lines.size();
        out.additions = new_lines.size();
        return out;
    }
    const auto changes = diff_lines(old_lines, new_lines);
    out.deletions = static_cast<std::uint64_t>(std::count(changes.removed.begin(), changes.removed.end(), 1));
    out.additions = static_cast<std::uint64_t>(std::count(changes.added.begin(), changes.added.end(), 1));
    return out;
}

TextDiff unified_diff(std::string_view old_text, std::string_view new_text, int context) {
    auto old_lines = split_lines(old_text);
    auto new_lines = split_lines(new_text);
    return write_hunks(old_lines, new_lines, context, Form::Shown);
}

TextDiff patch_hunks(std::string_view old_text, std::string_view new_text, int context) {
    auto old_lines = split_ended_lines(old_text);
    auto new_lines = split_ended_lines(new_text);
    return write_hunks(old_lines, new_lines, context, Form::Patch);
}

}  // namespace git::diff
