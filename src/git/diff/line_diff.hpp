#pragma once
// The line diff every face shows: the histogram algorithm, then the change groups slid to where a reader
// expects them, written as unified hunks. The hunks are those `git diff --histogram` writes for the same
// lines, so a diff read here and one read with the git client agree.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace git::diff {

// Which lines of each side are not part of the common subsequence: `removed[i]` for line i of the old
// side, `added[j]` for line j of the new side (0-based, one flag per line).
struct LineChanges {
    std::vector<char> removed;
    std::vector<char> added;
};

// Compares two line lists (texts without their line ends). Equal texts are equal lines; leading blanks
// and tabs steer where an ambiguous group of added or removed lines is placed.
LineChanges diff_lines(std::span<const std::string_view> old_lines, std::span<const std::string_view> new_lines);

// Splits text into lines: a line ends at "\n", a "\r" right before it is not part of the line, text after
// the last "\n" is a last line, and a final "\n" starts no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// How many lines each side of two texts lost and gained, without writing hunks: the counts of the line diff
// the rows would show (and git's own), for texts too large to show as rows.
struct LineCounts {
    std::uint64_t additions = 0;
    std::uint64_t deletions = 0;
};
LineCounts count_changed_lines(std::string_view old_text, std::string_view new_text);

// Unified hunks of two texts and the number of lines each side lost or gained.
struct TextDiff {
    std::string hunks;
    std::uint64_t additions = 0;
    std::uint64_t deletions = 0;
};

// "@@ -a,b +c,d @@" headers (both counts always written; a side without lines in the hunk gives the line
// before it as start), `context` unchanged lines around each change, and two changes in one hunk when
// their context touches or overlaps. Every hunk line ends with "\n", also a last line that had none.
TextDiff unified_diff(std::string_view old_text, std::string_view new_text, int context = 3);

// The same hunks as a patch `git apply` takes back: every byte of a line is kept (a "\r" before the "\n"
// included), a last line without "\n" differs from the same text with one and is followed by
// "\ No newline at end of file", a count of 1 is left out of the header ("@@ -3 +3,2 @@"), and the header
// names the nearest line above the hunk that starts with a letter, as git's default heading does.
TextDiff patch_hunks(std::string_view old_text, std::string_view new_text, int context = 3);

}  // namespace git::diff
