/*
 * Works out which places of an echoed row got a plain constant from an INSERT. A small reader
 * takes the statement apart into its table, column list and one constant flag for each value, and
 * gives up on a shape it does not know. The places are then matched to those flags by column name
 * or by position. The answer starts as true for each place and turns false only on a match with a
 * constant, so that giving up at any step leaves the place counted as copied.
 */
#include "core/redact_copied_places.hpp"

#include <algorithm>
#include <optional>

#include "core/redact_row_echoes.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/sql/token_helpers.hpp"
#include "core/sql/tokenizer.hpp"

namespace cv {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A name as the server keeps it: a quoted one as written, a bare one folded.
std::string server_name(std::string_view text, bool quoted) {
  // A bare name is folded to lower case; a quoted one loses its outer quotes but keeps its case.
  if (!quoted || text.size() < 2) return lower(text);
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    out += text[i];
    // A doubled quote inside the name stands for one, so the second is skipped: "a""b" gives a"b.
    if (text[i] == '"' && text[i + 1] == '"') ++i;
  }
  return out;
}

// The INSERT's parts the places are read from.
struct Insert {
  std::string table;
  // Its column list; empty where it has none.
  std::vector<std::string> columns;
  // For each value of its row (of every row), whether it is a constant.
  std::vector<bool> constant;
};

class Reader {
 public:
  explicit Reader(std::string_view statement) : sql_(statement) {
    tokens_ = tokenize_sql(statement, Flavor::postgres);
    std::erase_if(tokens_, [](const Token& token) { return !is_significant(token); });
    while (!tokens_.empty() && tokens_.back().kind == TokenKind::semicolon) tokens_.pop_back();
  }

  // Walks the statement from left to right with at as the index of the next token. An empty result
  // means the shape was not understood, as with a statement that starts with WITH.
  std::optional<Insert> read() {
    Insert out;
    if (!word(0, "INSERT") || !word(1, "INTO")) return std::nullopt;
    std::size_t at = 2;
    // schema.table: its last part.
    for (;; at += 2) {
      if (!name(at)) return std::nullopt;
      out.table = server_name(text(at), tokens_[at].kind == TokenKind::quoted_ident);
      if (text(at + 1) != ".") break;
    }
    ++at;
    // Steps over AS and the alias after it.
    if (word(at, "AS")) at += 2;
    if (kind(at, TokenKind::open_paren)) {
      for (++at; name(at); at += 2) {
        out.columns.push_back(server_name(text(at), tokens_[at].kind == TokenKind::quoted_ident));
        // Leaves at on the last column's name, which is why the closing bracket is expected at at
        // + 1. An INSERT INTO t (SELECT …) fails that check and is given up.
        if (text(at + 1) != ",") break;
      }
      if (!kind(at + 1, TokenKind::close_paren)) return std::nullopt;
      at += 2;
    }
    if (word(at, "VALUES")) {
      for (++at; kind(at, TokenKind::open_paren); at += 2) {
        std::vector<bool> row;
        const std::size_t close = items(at + 1, row);
        if (!kind(close, TokenKind::close_paren)) return std::nullopt;
        // The first row sets the number of values, and the later ones must have as many.
        if (out.constant.empty()) out.constant = row;
        if (row.size() != out.constant.size()) return std::nullopt;
        // A value stays constant only if it is so in each row: (1, 'a') and (2, (SELECT x FROM c))
        // give [true, false].
        for (std::size_t i = 0; i < row.size(); ++i) out.constant[i] = out.constant[i] && row[i];
        at = close;
        if (text(at + 1) != ",") break;
      }
      return ends(at + 1) ? std::optional(out) : std::nullopt;
    }
    if (!word(at, "SELECT")) return std::nullopt;
    ++at;
    if (word(at, "ALL")) ++at;
    const std::size_t end = items(at, out.constant);
    if (!ends(end)) return std::nullopt;
    return out;
  }

 private:
  bool word(std::size_t n, std::string_view w) const {
    return n < tokens_.size() && tokens_[n].kind == TokenKind::word &&
           token_is_word(sql_, tokens_[n], w);
  }
  bool kind(std::size_t n, TokenKind k) const { return n < tokens_.size() && tokens_[n].kind == k; }
  bool name(std::size_t n) const {
    return kind(n, TokenKind::word) || kind(n, TokenKind::quoted_ident);
  }
  // Past the last token the text is empty and so equals no symbol, which lets callers look at the
  // next token freely.
  std::string_view text(std::size_t n) const {
    return n < tokens_.size() ? token_text(sql_, tokens_[n]) : std::string_view();
  }
  // Whether what follows the row's values at `n` adds no other rows: the
  // statement's end, its FROM and filters, a conflict's handling, what it
  // returns.
  bool ends(std::size_t n) const {
    // Looks through the whole rest at any depth, so even a UNION inside a subquery of the WHERE
    // makes the reader give up. That costs precision but never marks a place as constant.
    for (std::size_t at = n; at < tokens_.size(); ++at) {
      if (kind(at, TokenKind::semicolon) || word(at, "UNION") || word(at, "INTERSECT") ||
          word(at, "EXCEPT")) {
        return false;
      }
    }
    return true;
  }
  // The comma-separated values from `at` to the close of their brackets
  // or a word that ends a select list, each marked a constant or not;
  // where they end.
  std::size_t items(std::size_t at, std::vector<bool>& out) const {
    // Commas and ending words count at depth 0 only, so the arguments of a call stay within one
    // value.
    int depth = 0;
    bool constant = true;
    bool cast = false;
    bool any = false;
    for (; at < tokens_.size(); ++at) {
      const Token& token = tokens_[at];
      if (depth == 0 &&
          (token.kind == TokenKind::close_paren || token.kind == TokenKind::semicolon))
        break;
      if (depth == 0 && (word(at, "FROM") || word(at, "WHERE") || word(at, "GROUP") ||
                         word(at, "ORDER") || word(at, "LIMIT") || word(at, "RETURNING") ||
                         word(at, "ON") || word(at, "UNION") || word(at, "INTO"))) {
        break;
      }
      if (depth == 0 && text(at) == ",") {
        // A comma with nothing before it adds a value that is not constant, which keeps the later
        // ones in their positions.
        out.push_back(constant && any);
        constant = true;
        cast = false;
        any = false;
        continue;
      }
      any = true;
      if (token.kind == TokenKind::open_paren) ++depth;
      if (token.kind == TokenKind::close_paren) --depth;
      // What follows "::" names a type.
      if (text(at) == ":" && text(at + 1) == ":") cast = true;
      if (cast) continue;
      // A sign is allowed beside a literal, so -5 stays constant. A column, a function's name or a
      // bracket is none of these and makes the value not constant.
      const bool literal = token.kind == TokenKind::number || token.kind == TokenKind::string_lit ||
                           word(at, "NULL") || word(at, "TRUE") || word(at, "FALSE") ||
                           text(at) == "-" || text(at) == "+";
      constant = constant && literal && depth == 0;
    }
    // The last value has no comma after it and is added here; an empty list adds nothing.
    if (any) out.push_back(constant);
    return at;
  }

  std::string_view sql_;
  std::vector<Token> tokens_;
};

}  // namespace

std::vector<bool> copied_places(std::string_view statement, std::span<const std::string> places,
                                std::span<const EchoedTable> tables, std::string_view relation) {
  // The cautious answer, returned as it is where the statement was not understood or writes
  // another table than the echo names.
  std::vector<bool> out(places.size(), true);
  const std::optional<Insert> insert = Reader(statement).read();
  if (!insert || (!relation.empty() && relation != insert->table)) return out;
  // The table's columns in order, where known.
  std::vector<std::string> order;
  for (const EchoedTable& table : tables) {
    if (table.name == insert->table) order = table.columns;
  }
  // Finds a column's position among the values: in the INSERT's own column list, or in the table's
  // order where it has none. A name not found gives no position and leaves the place true.
  const auto value_of = [&](std::string_view column) -> std::optional<std::size_t> {
    const std::vector<std::string>& listed = insert->columns.empty() ? order : insert->columns;
    const auto found = std::find(listed.begin(), listed.end(), column);
    if (found == listed.end()) return std::nullopt;
    return static_cast<std::size_t>(found - listed.begin());
  };
  for (std::size_t place = 0; place < places.size(); ++place) {
    std::optional<std::size_t> value;
    // A named place is looked up directly. An unnamed one takes its name from the table's order:
    // with columns id, note and INSERT INTO t (note, id) VALUES ('x', 5), place 0 is id, which is
    // value 1. Without that order the position itself serves, given no column list and equal
    // counts.
    if (!places[place].empty()) {
      value = value_of(places[place]);
    } else if (!order.empty() && order.size() == places.size()) {
      value = value_of(order[place]);
    } else if (insert->columns.empty() && places.size() == insert->constant.size()) {
      value = place;
    }
    // The bounds check matters where an INSERT gives fewer values than the table has columns: a
    // column beyond them has no flag, so its place stays true.
    if (value && *value < insert->constant.size() && insert->constant[*value]) out[place] = false;
  }
  return out;
}

}  // namespace cv
