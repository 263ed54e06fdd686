#pragma once
// Splits a template source into text and the tokens inside {{ }} and {% %}. Comments and whitespace control
// are settled here, so the parser never sees them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/error.hpp"

namespace tmpl {

enum class TokenType { Data, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };

struct Token {
    TokenType type;
    std::string value;
    std::size_t line;
};

Result<std::vector<Token>> tokenize(std::string_view source);

}  // namespace tmpl
