// The lexer shared by every SQL text tool: a script in one query language cut
// into a flat list of tokens that cover it without gaps. Tokens hold byte
// offsets only; callers cut the script with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_kind.hpp"

namespace cv {

// The numbers are relied upon by tables in the consumers; never reorder.
enum class TokenKind : std::uint8_t {
  space = 0,         // a run of blanks
  comment = 1,       // line or block comment, delimiters included
  word = 2,          // keyword, bare identifier, @variable, $operator
  quoted_ident = 3,  // delimited identifier, delimiters included
  string_lit = 4,    // string literal with prefix and quotes, dollar-quoted bodies
  number = 5,
  param = 6,  // bind parameter or placeholder
  semicolon = 7,
  open_paren = 8,
  close_paren = 9,
  symbol = 10,  // any other single byte
};

// A piece of the script: [start, end) in bytes. Both offsets fall on UTF-8
// character boundaries of the script it was cut from.
struct Token {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  TokenKind kind = TokenKind::space;

  bool operator==(const Token&) const = default;
};

inline std::string_view token_text(std::string_view script, const Token& token) {
  return script.substr(token.start, token.end - token.start);
}

// Everything but blanks and comments.
inline bool is_significant(const Token& token) {
  return token.kind != TokenKind::space && token.kind != TokenKind::comment;
}

// MySQL executable comments ("/*!...*/", "/*!50100 ...*/", "/*M!...*/",
// "/*M!100100 ...*/") are statement text that the server runs: their opening
// (with its version) and their closing "*/" are comment tokens, and what lies
// between is lexed as any other text. Whether `token` of `script`, lexed
// for `flavor`, is such an opening or closing.
bool is_executable_comment_marker(std::string_view script, const Token& token, Flavor flavor);

// What a lexer reads besides the language itself.
enum class ScriptRules : std::uint8_t {
  // The query language alone.
  language,
  // Also the commands of the language's command-line client that change how
  // a script is cut. MySQL: a line whose first word is DELIMITER, while no
  // statement is pending, is one semicolon token up to the end of the line
  // and sets the delimiter to the next word of the line; while a delimiter
  // other than ";" is in force, each occurrence of it outside quotes and
  // comments (also inside a word) is a semicolon token and ";" is a symbol.
  client,
  // As client, with quotes read as a MySQL server in NO_BACKSLASH_ESCAPES
  // mode reads them: a backslash inside them is a character of its own.
  client_plain_backslash,
};

// Cuts `script` by the lexical rules of `flavor`. Never fails: unterminated
// quotes and comments run to the end of the text. The first token starts at
// 0, each starts where the previous ended, the last ends at the length, and
// no token is empty; the empty text gives no tokens.
std::vector<Token> tokenize_sql(std::string_view script, Flavor flavor);

// As tokenize_sql, with ScriptRules::client: the tokens that statement
// splitting reads.
std::vector<Token> tokenize_script(std::string_view script, Flavor flavor);

// The same tokens one at a time, for callers that read only the first few.
// The script must outlive the lexer.
class SqlLexer {
 public:
  SqlLexer(std::string_view script, Flavor flavor, ScriptRules rules = ScriptRules::language);

  // Stores the next token and returns true, or returns false at the end.
  bool next(Token& out);

  // Stores up to `max` next tokens in `out` and returns how many; fewer
  // than `max` only at the end of the text.
  std::size_t next_batch(Token* out, std::size_t max);

  // As next_batch, but passes over comments and blanks, except the marks of
  // executable comments and, when `line_feeds` is set, blanks that hold a
  // line feed.
  std::size_t next_significant_batch(Token* out, std::size_t max, bool line_feeds);

 private:
  struct Lexeme {
    std::size_t end;
    TokenKind kind;
  };

  enum class Keep : std::uint8_t { all, significant, significant_and_line_feeds };

  template <Keep keep>
  std::size_t fill_any(Token* out, std::size_t max);
  template <Keep keep>
  std::size_t fill(Token* out, std::size_t max);
  template <Keep keep>
  std::size_t fill_custom(Token* out, std::size_t max);
  bool delimiter_at(std::size_t pos) const;
  std::size_t client_command(std::size_t pos, std::size_t word_end, const Token* out, std::size_t count);
  void note_pending(const Token* out, std::size_t count);
  std::size_t executable_comment_content(std::size_t pos) const;
  // The token at `pos` by the rules for bytes that need more than a table.
  Lexeme by_rules(std::size_t pos);
  bool flavor_rule(std::size_t pos, Lexeme& out);
  Lexeme default_rule(std::size_t pos);

  std::size_t scan_word(std::size_t pos) const;
  std::size_t scan_class(std::size_t pos, std::uint8_t cls) const;
  std::size_t scan_doubled(std::size_t pos, char quote) const;
  std::size_t scan_escaped(std::size_t pos, char quote) const;
  std::size_t scan_bracket(std::size_t pos) const;
  std::size_t scan_line_comment(std::size_t pos) const;
  std::size_t scan_block_comment(std::size_t pos) const;
  std::size_t scan_nested_comment(std::size_t pos) const;
  std::size_t scan_until_after(std::size_t pos, std::string_view delimiter) const;
  Lexeme scan_dollar_quote(std::size_t pos) const;
  std::size_t scan_alternative_quote(std::size_t quote_pos) const;
  std::size_t scan_bigquery_string(std::size_t quote_pos) const;
  Lexeme scan_sqlserver_name(std::size_t pos) const;
  Lexeme scan_clickhouse_param(std::size_t pos);
  bool at_line_start(std::size_t pos);
  bool on_request_line(std::size_t pos) const;

  std::string_view text_;
  Flavor flavor_;
  // How each first byte is read in this language.
  const std::uint8_t* starts_;
  // The byte classes that continue a word.
  std::uint8_t word_class_;
  // Whether the language has rules ahead of the default ones.
  bool overrides_;
  // Whether the client's commands are read (MySQL only).
  bool client_;
  // Whether a backslash inside a quote escapes the byte after it (off only
  // for MySQL's client_plain_backslash).
  bool backslash_escapes_;
  std::size_t pos_ = 0;
  // Between the opening and the closing of a MySQL executable comment.
  bool in_executable_comment_ = false;
  // The delimiter in force when it is not ";" (client rules only).
  std::string delimiter_;
  // Whether its first byte may stand inside a word or a number.
  bool delimiter_in_words_ = false;
  // Whether a statement has begun since the last delimiter, up to the last
  // batch (client rules only).
  bool pending_ = false;
  // Offset of the first character that is not white space; npos until needed.
  std::size_t first_content_ = static_cast<std::size_t>(-1);
  // Last search for "}": where it started and what it found (npos: nothing).
  std::size_t brace_search_from_ = static_cast<std::size_t>(-1);
  std::size_t brace_found_ = 0;
};

}  // namespace cv
