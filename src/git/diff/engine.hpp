#pragma once
// The steps of the line diff, over lines already turned into tokens (equal tokens, equal lines). Each step
// marks lines as changed in a flag array that has one zero entry before line 0 and one after the last line,
// so a walk over a run of changed lines stops at either end without a bounds test.
#include <cstdint>
#include <span>
#include <string_view>

namespace git::diff::engine {

using Token = std::uint32_t;

// One side of the comparison: its tokens and its flags (`changed[-1]` and `changed[size]` exist and are 0).
struct Side {
    std::span<const Token> tokens;
    char* changed;
};

// Histogram diff of the whole sides: lines outside the chosen common subsequence are marked. `token_count`
// bounds the token values. A stretch whose every shared line is too frequent to anchor on falls back to
// `classic`.
void histogram(Side a, Side b, std::size_t token_count);

// The classic minimal-edit diff with its cost limits, for one stretch of lines.
void classic(Side a, Side b);

// Slides each group of changed lines of `side` up and down where equal lines allow it, joins groups that
// meet, lines a group up with a change of `other` where one can be reached, and otherwise places it where
// the indentation of `texts` suggests a block boundary.
void compact(Side side, std::span<const std::string_view> texts, Side other);

}  // namespace git::diff::engine
