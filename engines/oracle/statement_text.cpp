/*
 * Turns a user's statement into the part of it that is sent to Oracle. Trailing white space and a
 * closing slash come off first. The first statement's kind and opening words then decide whether
 * the last semicolon stays. The work is done on views, so the result points into the caller's
 * text, which has to outlive it.
 */
#include "engines/oracle/statement_text.hpp"

#include <string>

#include "core/sql/split_statements.hpp"
#include "core/text.hpp"

namespace cv::oracle {

namespace {

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (std::size_t len = sql_text::space_length_before(text, end)) end -= len;
  return text.substr(0, end);
}

// The next word of `upper` at `pos` (letters, digits, _ $ #), white space
// skipped first; `pos` moves past it.
std::string_view next_word(std::string_view upper, std::size_t& pos) {
  pos = sql_text::skip_spaces(upper, pos);
  const std::size_t start = pos;
  while (pos < upper.size()) {
    const char c = upper[pos];
    if (!(sql_text::is_letter(static_cast<unsigned char>(c)) || sql_text::is_digit(static_cast<unsigned char>(c)) ||
          c == '_' || c == '$' || c == '#')) {
      break;
    }
    ++pos;
  }
  // Empty at the end of the text or on punctuation, where pos stays put; an empty word equals no
  // keyword.
  return upper.substr(start, pos - start);
}

}  // namespace

bool is_plsql_unit_text(std::string_view upper) {
  // Matching starts at offset 0, so the caller skips leading blanks and comments first.
  if (upper.starts_with("DECLARE") || upper.starts_with("BEGIN")) return true;
  std::size_t pos = 0;
  if (next_word(upper, pos) != "CREATE") return false;
  std::string_view word = next_word(upper, pos);
  if (word == "OR") {
    if (next_word(upper, pos) != "REPLACE") return false;
    word = next_word(upper, pos);
  }
  // CREATE OR REPLACE EDITIONABLE FUNCTION F gets here with EDITIONABLE and moves on to FUNCTION.
  if (word == "EDITIONABLE" || word == "NONEDITIONABLE" || word == "EDITIONING") word = next_word(upper, pos);
  return word == "PROCEDURE" || word == "FUNCTION" || word == "PACKAGE" || word == "TRIGGER" || word == "TYPE";
}

std::string_view normalize_oracle_statement(std::string_view text) {
  text = trim_end(text);
  // The slash goes before the semicolon test, since in "END;\n/" it hides the semicolon.
  if (text.ends_with('/')) text = trim_end(text.substr(0, text.size() - 1));
  if (text.empty()) return text;
  const std::vector<StatementInfo> statements = analyze_statements(text, Flavor::oracle);
  if (!statements.empty()) {
    const StatementInfo& first = statements.front();
    if (first.kind == StatementKind::call) return text;
    const std::size_t start = sql_text::skip_spaces(text, static_cast<std::size_t>(first.start));
    if (is_plsql_unit_text(sql_text::ascii_upper(text.substr(start)))) return text;
  }
  if (text.ends_with(';')) text = trim_end(text.substr(0, text.size() - 1));
  return text;
}

}  // namespace cv::oracle
