// Placing groups of changed lines. A group of lines that equal lines surround can often sit in several
// places with the same meaning; it is slid as far as it goes, joined with groups it meets, and then put
// beside a change of the other side, or where the indentation says a block begins or ends.
#include <string_view>

#include "git/diff/engine.hpp"

namespace git::diff::engine {
namespace {

constexpr int kMaxIndent = 200;
constexpr int kMaxBlanks = 20;
constexpr long kMaxSliding = 100;

// Weights of a split position; only comparisons between scores matter.
constexpr int kStartOfFilePenalty = 1;
constexpr int kEndOfFilePenalty = 21;
constexpr int kTotalBlankWeight = -30;
constexpr int kPostBlankWeight = 6;
constexpr int kRelativeIndentPenalty = -4;
constexpr int kRelativeIndentWithBlankPenalty = 10;
constexpr int kRelativeOutdentPenalty = 24;
constexpr int kRelativeOutdentWithBlankPenalty = 17;
constexpr int kRelativeDedentPenalty = 23;
constexpr int kRelativeDedentWithBlankPenalty = 17;
constexpr int kIndentWeight = 60;

// A run of changed lines [start, end); an empty group sits above the unchanged line `start`.
struct Group {
    long start = 0, end = 0;
};

class Groups {
public:
    Groups(Side s) : s_(s), n_(static_cast<long>(s.tokens.size())) {}

    long size() const { return n_; }

    void first(Group& g) const {
        g.start = g.end = 0;
        while (s_.changed[g.end]) ++g.end;
    }
    bool next(Group& g) const {
        if (g.end == n_) return false;
        g.start = g.end + 1;
        for (g.end = g.start; s_.changed[g.end]; ++g.end) {}
        return true;
    }
    bool previous(Group& g) const {
        if (g.start == 0) return false;
        g.end = g.start - 1;
        for (g.start = g.end; s_.changed[g.start - 1]; --g.start) {}
        return true;
    }
    // Moves the group one line down when the line after it equals its first line, joining a group it meets.
    bool slide_down(Group& g) const {
        if (g.end < n_ && s_.tokens[g.start] == s_.tokens[g.end]) {
            s_.changed[g.start++] = 0;
            s_.changed[g.end++] = 1;
            while (s_.changed[g.end]) ++g.end;
            return true;
        }
        return false;
    }
    bool slide_up(Group& g) const {
        if (g.start > 0 && s_.tokens[g.start - 1] == s_.tokens[g.end - 1]) {
            s_.changed[--g.start] = 1;
            s_.changed[--g.end] = 0;
            while (s_.changed[g.start - 1]) --g.start;
            return true;
        }
        return false;
    }

private:
    Side s_;
    long n_;
};

// Width of the leading blanks (a tab to the next multiple of 8); -1 for a line of blanks only.
int indent_of(std::string_view line) {
    int ret = 0;
    for (char c : line) {
        if (c == ' ') ret += 1;
        else if (c == '\t') ret += 8 - ret % 8;
        else if (c != '\r' && c != '\n') return ret;
        if (ret >= kMaxIndent) return kMaxIndent;
    }
    return -1;
}

struct SplitMeasure {
    bool end_of_file = false;
    int indent = -1;       // of the line right after the split, -1 when blank
    int pre_blank = 0;     // blank lines right above the split
    int pre_indent = -1;   // of the nearest non-blank line above, -1 when none
    int post_blank = 0;    // blank lines after the line following the split
    int post_indent = -1;  // of the nearest non-blank line after that, -1 when none
};

struct Score {
    int effective_indent = 0;
    int penalty = 0;
};

SplitMeasure measure(std::span<const std::string_view> texts, long split) {
    long n = static_cast<long>(texts.size());
    SplitMeasure m;
    if (split >= n) {
        m.end_of_file = true;
        m.indent = -1;
    } else {
        m.indent = indent_of(texts[split]);
    }
    for (long i = split - 1; i >= 0; --i) {
        m.pre_indent = indent_of(texts[i]);
        if (m.pre_indent != -1) break;
        m.pre_blank += 1;
        if (m.pre_blank == kMaxBlanks) {
            m.pre_indent = 0;
            break;
        }
    }
    for (long i = split + 1; i < n; ++i) {
        m.post_indent = indent_of(texts[i]);
        if (m.post_indent != -1) break;
        m.post_blank += 1;
        if (m.post_blank == kMaxBlanks) {
            m.post_indent = 0;
            break;
        }
    }
    return m;
}

void add_split(const SplitMeasure& m, Score& s) {
    if (m.pre_indent == -1 && m.pre_blank == 0) s.penalty += kStartOfFilePenalty;
    if (m.end_of_file) s.penalty += kEndOfFilePenalty;
    int post_blank = m.indent == -1 ? 1 + m.post_blank : 0;
    int total_blank = m.pre_blank + post_blank;
    s.penalty += kTotalBlankWeight * total_blank;
    s.penalty += kPostBlankWeight * post_blank;
    int indent = m.indent != -1 ? m.indent : m.post_indent;
    bool any_blanks = total_blank != 0;
    s.effective_indent += indent;
    if (indent == -1 || m.pre_indent == -1) {
    } else if (indent > m.pre_indent) {
        s.penalty += any_blanks ? kRelativeIndentWithBlankPenalty : kRelativeIndentPenalty;
    } else if (indent == m.pre_indent) {
    } else if (m.post_indent != -1 && m.post_indent > indent) {
        // Less indented than what comes before and after: likely the start of a new block.
        s.penalty += any_blanks ? kRelativeOutdentWithBlankPenalty : kRelativeOutdentPenalty;
    } else {
        // Likely the end of a block.
        s.penalty += any_blanks ? kRelativeDedentWithBlankPenalty : kRelativeDedentPenalty;
    }
}

int compare_scores(const Score& s1, const Score& s2) {
    int cmp = (s1.effective_indent > s2.effective_indent) - (s1.effective_indent < s2.effective_indent);
    return kIndentWeight * cmp + (s1.penalty - s2.penalty);
}

}  // namespace

void compact(Side side, std::span<const std::string_view> texts, Side other) {
    Groups mine(side), theirs(other);
    Group g, go;
    mine.first(g);
    theirs.first(go);

    for (;;) {
        if (g.end != g.start) {
            long groupsize = 0, earliest_end = 0, end_matching_other = -1;
            // Slide up, then down, as far as possible; repeat while joining other groups grows this one.
            do {
                groupsize = g.end - g.start;
                end_matching_other = -1;
                while (mine.slide_up(g)) theirs.previous(go);
                earliest_end = g.end;
                if (go.end > go.start) end_matching_other = g.end;
                for (;;) {
                    if (!mine.slide_down(g)) break;
                    theirs.next(go);
                    if (go.end > go.start) end_matching_other = g.end;
                }
            } while (groupsize != g.end - g.start);

            if (g.end == earliest_end) {
                // It could not move.
            } else if (end_matching_other != -1) {
                // Back up to the last place where it faces a change of the other side.
                while (go.end == go.start) {
                    mine.slide_up(g);
                    theirs.previous(go);
                }
            } else {
                long shift = earliest_end;
                if (g.end - groupsize - 1 > shift) shift = g.end - groupsize - 1;
                if (g.end - kMaxSliding > shift) shift = g.end - kMaxSliding;
                long best_shift = -1;
                Score best;
                for (; shift <= g.end; ++shift) {
                    Score score;
                    add_split(measure(texts, shift), score);
                    add_split(measure(texts, shift - groupsize), score);
                    if (best_shift == -1 || compare_scores(score, best) <= 0) {
                        best = score;
                        best_shift = shift;
                    }
                }
                while (g.end > best_shift) {
                    mine.slide_up(g);
                    theirs.previous(go);
                }
            }
        }
        if (!mine.next(g)) break;
        theirs.next(go);
    }
}

}  // namespace git::diff::engine
