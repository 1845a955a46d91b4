// Statement splitting and analysis: a script cut into its statements, each
// with its place (bytes for the core, UTF-16 units for the editor), its
// classification and its parameter count. Separators inside strings, quoted
// identifiers, comments and dollar-quoted bodies never split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine_kind.hpp"
#include "core/sql/classify.hpp"
#include "core/sql/statement_kind.hpp"
#include "core/sql/tokenizer.hpp"

namespace cv {

namespace json {
class Writer;
}

// One statement of a script. [start, end) runs from its first to its last
// significant token, so leading and trailing comments are not part of it.
struct StatementInfo {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // start and end in UTF-16 code units from the start of the script.
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  // The number of values the statement takes: the highest numbered
  // placeholder, the distinct named ones or the anonymous ones, whichever is
  // largest.
  std::uint32_t param_count = 0;
  StatementKind kind = StatementKind::other;
  std::optional<DestructiveReason> destructive;
  bool writes = true;
  bool has_params = false;

  bool operator==(const StatementInfo&) const = default;
};

// Keys "from", "to", "kind", "writes", "destructive", "has_params",
// "param_count" in that order; start and end are not written.
void write_json(json::Writer& w, const StatementInfo& info);

// Every statement of `script`, each classified by classify_statement. Never
// fails; an empty or comment-only script gives no statement. Linear in the
// length of the script; tokens are lexed as the walk needs them, so memory
// follows the largest statement, not the script.
std::vector<StatementInfo> analyze_statements(std::string_view script, Flavor flavor);

// As analyze_statements, with the classifier given, at most `limit`
// statements.
using StatementClassifier = StatementClass (*)(std::string_view script,
                                               std::span<const Token> tokens, Flavor flavor);
std::vector<StatementInfo> analyze_statements_with(std::string_view script, Flavor flavor,
                                                   StatementClassifier classify,
                                                   std::size_t limit = static_cast<std::size_t>(-1));

// As analyze_statements_with, handing each statement to `visit` as it is
// cut instead of keeping the list: memory follows the largest statement,
// whatever the number of statements.
void visit_statements(std::string_view script, Flavor flavor,
                      const std::function<void(const StatementInfo&)>& visit,
                      StatementClassifier classify = &classify_statement,
                      std::size_t limit = static_cast<std::size_t>(-1));

// Whether only white space stands between the token and the line feeds
// before and after it, or a "--" comment after it.
bool alone_on_line(std::string_view script, const Token& token);

// Whether the token is a line that ends a batch for the client, whatever
// statement is open: SQL Server's GO and Oracle's "/", alone on their line.
// Asked of every token, so the cheap tests come first.
inline bool ends_batch(std::string_view script, const Token& token, Flavor flavor) {
  const std::size_t length = token.end - token.start;
  const char first = script[token.start];
  const bool line_word =
      flavor == Flavor::sqlserver
          ? token.kind == TokenKind::word && length == 2 && (first | 0x20) == 'g' && (script[token.start + 1] | 0x20) == 'o'
          : flavor == Flavor::oracle && token.kind == TokenKind::symbol && length == 1 && first == '/';
  return line_word && alone_on_line(script, token);
}

// Appends the text write_json writes for `info`, without a writer: for
// replies that hold many statements.
void append_json(std::string& out, const StatementInfo& info);

// Turns byte offsets of one script into UTF-16 positions. Later offsets
// continue from the last one asked for; an earlier one counts from the start.
class Utf16Offset {
 public:
  explicit Utf16Offset(std::string_view script) : text_(script) {}
  std::uint32_t position(std::uint64_t byte_offset);

 private:
  std::string_view text_;
  std::size_t byte_ = 0;
  std::uint64_t units_ = 0;
};

}  // namespace cv
