// Small tests on single tokens shared by the statement splitter and the
// statement classifiers.
#pragma once

#include <string_view>

#include "core/sql/tokenizer.hpp"

namespace cv {

// +1 for "(" and a one-byte symbol "[" or "{", -1 for ")", "]" and "}", 0
// for every other token.
int nesting_delta(std::string_view script, const Token& token);

// A one-byte symbol among "+", ",", ".", ":", "=", "?": a line that ends
// with one, or a line that starts with one, continues the statement.
bool is_continuation_symbol(std::string_view script, const Token& token);

}  // namespace cv
