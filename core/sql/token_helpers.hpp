// Small tests on tokens shared by the statement splitter and the statement
// classifiers. Each takes the script and tokens with byte offsets into it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/sql/statement_kind.hpp"
#include "core/sql/tokenizer.hpp"

namespace cv {

// +1 for "(" and a one-byte symbol "[" or "{", -1 for ")", "]" and "}", 0
// for every other token.
int nesting_delta(std::string_view script, const Token& token);

// A one-byte symbol among "+", ",", ".", ":", "=", "?": a line that ends
// with one, or a line that starts with one, continues the statement.
bool is_continuation_symbol(std::string_view script, const Token& token);

// The kind a statement's leading word stands for, ignoring ASCII case
// ("WITH" is select, "VACUUM" alter); an unknown or empty word is other.
StatementKind keyword_statement_kind(std::string_view word);

// Whether token `n` is a word where a statement's main
// verb may stand: the first token, after "(", right after a leading
// EXPLAIN, or after the word ANALYZE. False past the end.
bool is_verb_position(std::string_view script, std::span<const Token> tokens, std::size_t n);

// The second token upper-cased in ASCII when it is a word; none otherwise.
std::optional<std::string> second_word_upper(std::string_view script,
                                             std::span<const Token> tokens);

// The upper-cased words that follow CREATE, ALTER, START and the like in
// Cypher administration commands (CREATE RANGE INDEX, ALTER CURRENT USER).
bool is_cypher_admin_word(std::string_view upper_word);

// Whether the first argument of the shell call whose "(" is at `open_paren`
// is empty: nothing, or a document with nothing in it ("{}", "{ }", also
// with a comment inside). White space and comments never count as content.
bool first_argument_is_empty(std::string_view script, std::span<const Token> tokens,
                             std::size_t open_paren);

// Whether some token names an aggregation stage that writes ($out or
// $merge), bare or as a string in double quotes, single quotes or backticks,
// escapes in the string read as the shell reads them.
bool has_output_stage(std::string_view script, std::span<const Token> tokens);

// A word whose text equals `keyword` ignoring ASCII case.
bool token_is_word(std::string_view script, const Token& token, std::string_view keyword);

}  // namespace cv
