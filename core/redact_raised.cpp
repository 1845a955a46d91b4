#include "core/redact_raised.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <fmt/core.h>

#include "core/engine/engine.hpp"
#include "core/error.hpp"
#include "core/json/writer.hpp"
#include "core/redact.hpp"
#include "core/redact_named.hpp"
#include "core/redact_row_echoes.hpp"
#include "core/redact_statements.hpp"
#include "core/sql/classify.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/sql/token_helpers.hpp"
#include "core/sql/tokenizer.hpp"

namespace cv {
// Named, not anonymous: RaisingCode's verdict holds one.
namespace raised_detail {

// What the code that reads a credential says of the texts it raises.
struct Raises {
  // Each format's fixed text, cut at each "%" a value takes the place of:
  // one piece more than it has values.
  std::vector<std::vector<std::string>> formats;
  // An option set from a value rather than a literal (USING DETAIL = p).
  bool message_from_value = false;
  bool detail_from_value = false;
  bool hint_from_value = false;
  // Some code raises at all (RAISE, SIGNAL), reading a credential or not.
  bool raises = false;
  // Some code reads a credential: a value it converts may be one.
  bool reads = false;
  // The messages MariaDB code signals as literals, reading a credential or
  // not: a text that is one of them is the code's own.
  std::vector<std::string> literals;
  // The values of the statement's own literals, its secrets masked: a value
  // a format puts in that is one of them (the role it compares a name with,
  // a constant it passes) is the user's own text, not a credential read.
  std::vector<std::string> written;
};

// One frame of the server's account of where an error arose.
struct Frame {
  // The routine's own name in lower case; empty for a DO block's code.
  std::string routine;
  // The frame was at a RAISE: the error is the code's own.
  bool raise = false;
};

}  // namespace raised_detail

using raised_detail::Frame;
using raised_detail::Raises;

namespace {

std::vector<Token> significant_tokens(std::string_view code, Flavor flavor) {
  std::vector<Token> tokens = tokenize_sql(code, flavor);
  std::erase_if(tokens, [](const Token& token) { return !is_significant(token); });
  return tokens;
}

// The tokens of one piece of code with the tests every reader of it asks.
struct Tokens {
  Tokens(std::string_view code, Flavor flavor)
      : code(code), list(significant_tokens(code, flavor)) {}
  bool word_is(std::size_t n, std::string_view word) const {
    return n < list.size() && list[n].kind == TokenKind::word && token_is_word(code, list[n], word);
  }
  bool symbol_is(std::size_t n, std::string_view symbol) const {
    return n < list.size() && token_text(code, list[n]) == symbol;
  }
  bool kind_is(std::size_t n, TokenKind kind) const {
    return n < list.size() && list[n].kind == kind;
  }
  // Past the expression that starts at `at`: the next "," or ";" outside
  // brackets, or the end.
  std::size_t expression_end(std::size_t at) const {
    int depth = 0;
    for (; at < list.size(); ++at) {
      if (list[at].kind == TokenKind::open_paren) ++depth;
      if (list[at].kind == TokenKind::close_paren) --depth;
      if (depth < 0 ||
          (depth == 0 && (list[at].kind == TokenKind::semicolon || symbol_is(at, ","))))
        break;
    }
    return at;
  }

  std::string_view code;
  std::vector<Token> list;
};

// The text a string literal token holds; none for any other token.
std::optional<std::string> literal_at(const Tokens& t, std::size_t n, Flavor flavor) {
  if (!t.kind_is(n, TokenKind::string_lit)) return std::nullopt;
  return string_content(token_text(t.code, t.list[n]), flavor);
}

// A RAISE format's fixed text cut at each "%" ("%%" is a "%" of its own).
std::vector<std::string> format_pieces(std::string_view format) {
  std::vector<std::string> out(1);
  for (std::size_t at = 0; at < format.size(); ++at) {
    if (format[at] != '%') {
      out.back() += format[at];
    } else if (at + 1 < format.size() && format[at + 1] == '%') {
      out.back() += '%';
      ++at;
    } else {
      out.emplace_back();
    }
  }
  return out;
}

// The fixed text of an expression that joins literals and values with
// "||" from `at` ('m ' || v || '!'), cut where a value stands; one piece
// where it joins nothing but literals, or is no such expression.
std::vector<std::string> joined_pieces(const Tokens& t, std::size_t at) {
  const std::size_t end = t.expression_end(at);
  std::vector<std::string> out(1);
  bool value = false;
  int depth = 0;
  // The tokenizer gives "||" as two symbols.
  const auto joint_at = [&](std::size_t n) {
    return n + 1 < end && t.symbol_is(n, "|") && t.symbol_is(n + 1, "|");
  };
  for (std::size_t n = at; n < end; ++n) {
    if (t.kind_is(n, TokenKind::open_paren)) ++depth;
    if (t.kind_is(n, TokenKind::close_paren)) --depth;
    if (depth == 0 && joint_at(n)) {
      if (value) out.emplace_back();
      value = false;
      ++n;
      continue;
    }
    const std::optional<std::string> literal =
        depth == 0 && (n + 1 == end || joint_at(n + 1)) && (n == at || (n >= 2 && joint_at(n - 2)))
            ? literal_at(t, n, Flavor::postgres)
            : std::nullopt;
    if (literal) {
      out.back() += *literal;
    } else {
      value = true;
    }
  }
  if (value) out.emplace_back();
  // Values joined with no text between are one value.
  if (out.size() > 2) {
    out.erase(std::remove_if(out.begin() + 1, out.end() - 1,
                             [](const std::string& piece) { return piece.empty(); }),
              out.end() - 1);
  }
  return out;
}

// The text a RAISE puts for the argument at [at, end) where it is a
// constant the code wrote (3, 2.5, '2025-01-01'), which holds nothing read;
// none for any other, a cast's among them (its text is the type's).
std::optional<std::string> constant_argument(const Tokens& t, std::size_t at, std::size_t end) {
  std::string sign;
  if (end == at + 2 && t.symbol_is(at, "-")) {
    sign = "-";
    ++at;
  }
  if (end != at + 1) return std::nullopt;
  const std::string_view text = token_text(t.code, t.list[at]);
  if (t.kind_is(at, TokenKind::number) && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.';
      })) {
    return sign + std::string(text);
  }
  if (!sign.empty() || text.starts_with('$')) return std::nullopt;
  return literal_at(t, at, Flavor::postgres);
}

// `pieces` (a RAISE format's) with each value that the arguments from `at`
// (", 3, p") give as a constant joined into the fixed text around it.
std::vector<std::string> with_constants(const Tokens& t, std::size_t at,
                                        std::vector<std::string> pieces) {
  std::vector<std::string> out = {std::move(pieces.front())};
  std::size_t piece = 1;
  for (; piece < pieces.size() && t.symbol_is(at, ","); ++piece) {
    const std::size_t end = t.expression_end(at + 1);
    if (std::optional<std::string> constant = constant_argument(t, at + 1, end)) {
      out.back() += *constant + pieces[piece];
    } else {
      out.push_back(std::move(pieces[piece]));
    }
    at = end;
  }
  for (; piece < pieces.size(); ++piece) out.push_back(std::move(pieces[piece]));
  return out;
}

// The RAISE statements of a PL/pgSQL body: RAISE [level] 'format', args
// [USING option = expression, …].
void read_raises(std::string_view body, Raises& out) {
  const Tokens t(body, Flavor::postgres);
  for (std::size_t n = 0; n < t.list.size(); ++n) {
    if (!t.word_is(n, "RAISE")) continue;
    std::size_t at = n + 1;
    for (std::string_view level : {"DEBUG", "LOG", "INFO", "NOTICE", "WARNING", "EXCEPTION"}) {
      if (t.word_is(at, level)) ++at;
    }
    if (std::optional<std::string> format = literal_at(t, at, Flavor::postgres)) {
      std::vector<std::string> pieces = with_constants(t, at + 1, format_pieces(*format));
      // A format whose every value is a constant is fixed text whole.
      if (pieces.size() > 1 || format->find('%') != std::string::npos)
        out.formats.push_back(std::move(pieces));
    }
    // The options after USING, each to the next comma or the statement's end.
    int depth = 0;
    bool option = false;
    for (; at < t.list.size() && t.list[at].kind != TokenKind::semicolon; ++at) {
      const Token& token = t.list[at];
      if (token.kind == TokenKind::open_paren) ++depth;
      if (token.kind == TokenKind::close_paren) --depth;
      if (depth != 0) continue;
      if (t.word_is(at, "USING")) option = true;
      if (!option || token.kind != TokenKind::word || !t.symbol_is(at + 1, "=")) continue;
      // A literal alone is fixed text; anything else is a value.
      if (t.kind_is(at + 2, TokenKind::string_lit) && t.expression_end(at + 2) == at + 3) continue;
      if (t.word_is(at, "MESSAGE")) {
        out.message_from_value = true;
        std::vector<std::string> pieces = joined_pieces(t, at + 2);
        if (pieces.size() > 1) out.formats.push_back(std::move(pieces));
      }
      if (t.word_is(at, "DETAIL")) out.detail_from_value = true;
      if (t.word_is(at, "HINT")) out.hint_from_value = true;
    }
    n = at;
  }
}

// The SIGNAL and RESIGNAL statements of a MariaDB body: … SET MESSAGE_TEXT
// = value, …, the value a literal (fixed text, kept in `literals`) or,
// where `reads`, a variable.
void read_signals(std::string_view body, bool reads, Raises& out) {
  const Tokens t(body, Flavor::mysql);
  for (std::size_t n = 0; n < t.list.size(); ++n) {
    if (!t.word_is(n, "SIGNAL") && !t.word_is(n, "RESIGNAL")) continue;
    std::size_t at = n + 1;
    for (; at < t.list.size() && t.list[at].kind != TokenKind::semicolon; ++at) {
      if (!t.word_is(at, "MESSAGE_TEXT") || !t.symbol_is(at + 1, "=")) continue;
      std::optional<std::string> literal = literal_at(t, at + 2, Flavor::mysql);
      if (literal && t.expression_end(at + 2) == at + 3) {
        out.literals.push_back(std::move(*literal));
      } else if (reads) {
        out.message_from_value = true;
      }
    }
    n = at;
  }
}

bool names_word(std::string_view code, Flavor flavor,
                std::initializer_list<std::string_view> words) {
  const Tokens t(code, flavor);
  for (std::size_t n = 0; n < t.list.size(); ++n) {
    for (std::string_view word : words) {
      if (t.word_is(n, word)) return true;
    }
  }
  return false;
}

// Each dollar-quoted body of `code`, and the bodies inside those.
void each_body(std::string_view code, int nesting,
               const std::function<void(std::string_view)>& visit) {
  constexpr int kMostNesting = 3;
  for (const Token& token : tokenize_sql(code, Flavor::postgres)) {
    const std::string_view text = token_text(code, token);
    if (token.kind != TokenKind::string_lit || !text.starts_with('$')) continue;
    const std::optional<std::string> body = string_content(text, Flavor::postgres);
    if (!body) continue;
    visit(*body);
    if (nesting < kMostNesting) each_body(*body, nesting + 1, visit);
  }
}

// Whether a PostgreSQL body runs a text built at run time (EXECUTE …, not
// a trigger's EXECUTE FUNCTION): what that text reads cannot be told, so
// it may read a credential.
bool runs_built_text(std::string_view body, Flavor flavor) {
  if (flavor != Flavor::postgres) return false;
  bool runs = false;
  const auto visit = [&](std::string_view code) {
    const Tokens t(code, flavor);
    for (std::size_t n = 0; n < t.list.size() && !runs; ++n) {
      runs = t.word_is(n, "EXECUTE") && !t.word_is(n + 1, "FUNCTION") &&
             !t.word_is(n + 1, "PROCEDURE");
    }
  };
  visit(body);
  if (body.find('$') != std::string_view::npos) each_body(body, 0, visit);
  return runs;
}

// Whether a body may hold a credential's value: it names a credential, runs
// a text built at run time, or was handed one (`passed`).
bool may_hold_credential(std::string_view body, Flavor flavor, bool passed) {
  return passed || reads_credential(body, flavor) || runs_built_text(body, flavor);
}

// What `code` (a statement, a routine's definition or a trigger's body)
// raises: PostgreSQL's in its dollar-quoted bodies, MariaDB's in itself.
// `passed`: the code was handed a credential's value by its caller.
void judge(std::string_view code, Flavor flavor, Raises& out, bool passed = false) {
  const auto body_of = [&](std::string_view body) {
    const bool raises = names_word(body, flavor, {"RAISE", "SIGNAL", "RESIGNAL"});
    if (raises) out.raises = true;
    const bool reads = may_hold_credential(body, flavor, passed);
    if (flavor == Flavor::mysql && raises) read_signals(body, reads, out);
    if (!reads) return;
    out.reads = true;
    if (flavor == Flavor::postgres) read_raises(body, out);
  };
  if (flavor == Flavor::mysql) body_of(code);
  if (flavor == Flavor::postgres && code.find('$') != std::string_view::npos)
    each_body(code, 0, body_of);
}

// The values of `statement`'s own literals once its secrets are masked: a
// constant it hands the code it calls, a name it compares with. Those of
// its bodies are the code's, whose values their own rules judge.
std::vector<std::string> written_literals(std::string_view statement, Flavor flavor) {
  std::vector<std::string> out;
  const std::string masked = mask_typed_statement_secrets(statement);
  for (const Token& token : tokenize_sql(masked, flavor)) {
    if (token.kind != TokenKind::string_lit) continue;
    const std::string_view text = token_text(masked, token);
    if (text.starts_with('$')) continue;
    if (std::optional<std::string> value = string_content(text, flavor))
      out.push_back(std::move(*value));
  }
  return out;
}

Raises raises_of(std::string_view statement, Flavor flavor, bool passed = false) {
  Raises out;
  judge(statement, flavor, out, passed);
  if (statement.find('\'') != std::string_view::npos)
    out.written = written_literals(statement, flavor);
  return out;
}

// Where the message of a notice starts: past "SEVERITY: " (PostgreSQL) or
// "Level Code: " (MariaDB's Warning 1642: …); 0 for a message alone.
std::size_t message_start(std::string_view text) {
  const std::size_t colon = text.find(": ");
  if (colon == std::string_view::npos || colon == 0) return 0;
  const std::string_view lead = text.substr(0, colon);
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (std::all_of(lead.begin(), lead.end(), upper)) return colon + 2;
  const std::size_t space = lead.find(' ');
  if (space == std::string_view::npos || space == 0 || space + 1 == lead.size()) return 0;
  const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const std::string_view level = lead.substr(0, space);
  const std::string_view code = lead.substr(space + 1);
  if (std::all_of(level.begin(), level.end(), letter) &&
      std::all_of(code.begin(), code.end(), digit)) {
    return colon + 2;
  }
  return 0;
}

// `text` masked after its format's fixed start and before its fixed end;
// with `whole`, after its severity whatever the formats say.
// `message` as a format of `pieces` made it, each value masked and the
// fixed text kept; none where the message does not match. Each piece
// between two values is taken where it first stands after the one before.
std::optional<std::string> format_masked(std::string_view message,
                                         const std::vector<std::string>& pieces,
                                         std::span<const std::string> written) {
  // Fixed text whole: its values were constants.
  if (pieces.size() == 1) {
    if (message != pieces.front()) return std::nullopt;
    return std::string(message);
  }
  const std::string& first = pieces.front();
  const std::string& last = pieces.back();
  if (message.size() < first.size() + last.size() || !message.starts_with(first) ||
      !message.ends_with(last)) {
    return std::nullopt;
  }
  const std::size_t end = message.size() - last.size();
  // A value the statement wrote is shown, unless it has a verifier's shape.
  const auto value = [&](std::string_view text) {
    const bool own = std::find(written.begin(), written.end(), text) != written.end() &&
                     mask_postgres_verifiers(text) == text;
    return own ? std::string(text) : std::string(kMask);
  };
  std::string out = first;
  std::size_t at = first.size();
  for (std::size_t n = 1; n + 1 < pieces.size(); ++n) {
    const std::size_t found = message.substr(0, end).find(pieces[n], at);
    if (found == std::string_view::npos) return std::nullopt;
    out += value(message.substr(at, found - at));
    out += pieces[n];
    at = found + pieces[n].size();
  }
  out += at <= end ? value(message.substr(at, end - at)) : std::string(kMask);
  out += last;
  return out;
}

std::string masked_message(std::string_view text, const Raises& raises, bool whole = false) {
  const std::size_t lead = message_start(text);
  if (whole) return std::string(text.substr(0, lead)) + std::string(kMask);
  // Of the formats a text matches, the one with the most fixed text tells
  // its words: RAISE NOTICE '%' matches every notice.
  for (const std::size_t from : {lead, std::size_t{0}}) {
    const std::string_view message = text.substr(from);
    std::optional<std::string> best;
    std::size_t best_fixed = 0;
    for (const std::vector<std::string>& pieces : raises.formats) {
      std::size_t fixed = 0;
      for (const std::string& piece : pieces) fixed += piece.size();
      if (best && fixed <= best_fixed) continue;
      if (std::optional<std::string> shown = format_masked(message, pieces, raises.written)) {
        best = std::move(shown);
        best_fixed = fixed;
      }
    }
    if (best) return std::string(text.substr(0, from)) + *best;
  }
  if (!raises.message_from_value) return std::string(text);
  const std::string_view message = text.substr(lead);
  if (std::find(raises.literals.begin(), raises.literals.end(), message) != raises.literals.end())
    return std::string(text);
  return std::string(text.substr(0, lead)) + std::string(kMask);
}

// Whether `word` reads as prose rather than a value: letters only (a
// hyphen or an apostrophe between them), in one case or capitalised.
bool is_plain_word(std::string_view word) {
  bool lower = false;
  bool inner_upper = false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const auto c = static_cast<unsigned char>(word[i]);
    if (c >= 0x80) continue;
    const bool joint = (c == '-' || c == '\'') && i > 0 && i + 1 < word.size();
    if (!std::isalpha(c) && !joint) return false;
    if (std::islower(c)) lower = true;
    if (std::isupper(c) && i > 0) inner_upper = true;
  }
  return !(lower && inner_upper);
}

// Whether `word` is no secret by itself: a number (42, 3.5, 1,000), a date
// or a time (2026-12-31, 12:30), a short code of capitals and digits
// (XJ-7, A4) or a token shorter than any secret that is masked.
bool is_plain_value(std::string_view word) {
  constexpr std::size_t kShortest = 3;
  constexpr std::size_t kLongestCode = 8;
  if (!word.empty() && word.size() < kShortest) return true;
  bool digits = false;
  bool capitals = false;
  bool joined = false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    const bool inner = i > 0 && i + 1 < word.size();
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c >= 'A' && c <= 'Z') {
      capitals = true;
    } else if (c == '-' && inner) {
      joined = true;
    } else if (!((c == '.' || c == ',' || c == ':' || c == '/') && inner)) {
      return false;
    }
  }
  if (capitals) return digits && joined && word.size() <= kLongestCode;
  return digits;
}

// A MariaDB text raised by code that could not be read, with what could be
// a value the code put in it masked: a message of one word, a quoted
// stretch, a word that is no prose (symbols, a capital inside, digits
// among letters). A sentence of plain words stays readable, and so do
// numbers, dates, short tokens and codes, the key a duplicate names (for
// key 'PRIMARY') and the names a broken foreign key's refusal gives, which
// hold no value.
std::string values_masked(std::string_view text) {
  constexpr std::string_view kForKey = "for key ";
  constexpr std::string_view kForeignKey = "a foreign key constraint fails (";
  const std::size_t lead = message_start(text);
  const std::string_view message = text.substr(lead);
  std::string out(text.substr(0, lead));
  if (message.find(' ') == std::string_view::npos && !is_plain_value(message))
    return out + std::string(kMask);
  const auto is_stop = [](char c) {
    return c == '.' || c == ',' || c == ':' || c == ';' || c == '!' || c == '?' || c == '(' ||
           c == ')';
  };
  const std::size_t names_from = message.find(kForeignKey);
  // `db`.`t`, `fk`: names, each in back quotes, joined by dots.
  const auto is_names = [](std::string_view word) {
    if (word.size() < 2 || word.front() != '`' || word.back() != '`') return false;
    for (std::size_t at = 0; at < word.size();) {
      const std::size_t close = word.find('`', at + 1);
      if (word[at] != '`' || close == std::string_view::npos) return false;
      at = close + 1;
      if (at < word.size() && (word[at] != '.' || ++at == word.size())) return false;
    }
    return true;
  };
  for (std::size_t at = 0; at < message.size();) {
    const char c = message[at];
    if (c == ' ') {
      out += c;
      ++at;
      continue;
    }
    const bool among_names = names_from != std::string_view::npos && at > names_from;
    if (c == '\'' || c == '"' || c == '`') {
      if (const std::size_t close = message.find(c, at + 1); close != std::string_view::npos) {
        const std::string_view quoted = message.substr(at + 1, close - at - 1);
        const bool kept = is_plain_value(quoted) || message.substr(0, at).ends_with(kForKey) ||
                          (c == '`' && among_names);
        out += c;
        out += kept ? quoted : kMask;
        out += c;
        at = close + 1;
        continue;
      }
    }
    const std::size_t end = std::min(message.find(' ', at), message.size());
    std::size_t first = at;
    std::size_t last = end;
    while (first < last && is_stop(message[first])) ++first;
    while (last > first && is_stop(message[last - 1])) --last;
    const std::string_view word = message.substr(first, last - first);
    out += message.substr(at, first - at);
    const bool kept = is_plain_word(word) || is_plain_value(word) || (among_names && is_names(word));
    out += kept ? word : kMask;
    out += message.substr(last, end - last);
    at = end;
  }
  return out;
}

// Names before "(" that call no routine: keywords, types and the built-ins
// most statements use, so an ordinary error costs no read.
bool is_no_routine(std::string_view name) {
  static constexpr std::array<std::string_view, 41> kWords = {
      "all",    "and",      "any",      "array",   "as",     "avg",       "cast",
      "char",   "coalesce", "concat",   "convert", "count",  "decimal",   "exists",
      "filter", "from",     "greatest", "if",      "ifnull", "in",        "int",
      "least",  "length",   "lower",    "max",     "min",    "not",       "now",
      "nullif", "numeric",  "or",       "over",    "row",    "substring", "sum",
      "table",  "trim",     "upper",    "using",   "values", "varchar"};
  return std::find(kWords.begin(), kWords.end(), name) != kWords.end();
}

// A name as the code spells it, its delimiters taken off, in lower case.
std::string folded_name(std::string_view name) {
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '`') &&
      name.back() == name.front()) {
    name = name.substr(1, name.size() - 2);
  }
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void add_once(std::vector<std::string>& names, std::string name) {
  if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
    names.push_back(std::move(name));
  }
}

// Whether the arguments in the brackets opened at `open` hand on a value
// the code holds (a variable, a column, a subquery), not literals alone.
bool passes_value(const Tokens& t, std::size_t open) {
  if (!t.kind_is(open, TokenKind::open_paren)) return false;
  int depth = 0;
  for (std::size_t at = open; at < t.list.size(); ++at) {
    if (t.kind_is(at, TokenKind::open_paren)) ++depth;
    if (t.kind_is(at, TokenKind::close_paren) && --depth == 0) return false;
    if (t.kind_is(at, TokenKind::quoted_ident) || t.kind_is(at, TokenKind::param)) return true;
    if (t.kind_is(at, TokenKind::word) && !t.word_is(at, "NULL") && !t.word_is(at, "TRUE") &&
        !t.word_is(at, "FALSE"))
      return true;
  }
  return false;
}

// With `passing`, only the routines called with a value handed on.
void add_called(std::string_view code, Flavor flavor, std::vector<std::string>& out,
                bool passing = false) {
  const Tokens t(code, flavor);
  const auto is_name = [&](std::size_t n) {
    return t.kind_is(n, TokenKind::word) || t.kind_is(n, TokenKind::quoted_ident);
  };
  for (std::size_t n = 0; n < t.list.size(); ++n) {
    if (!is_name(n)) continue;
    const bool call = t.word_is(n, "CALL") && is_name(n + 1);
    const bool before_paren = t.kind_is(n + 1, TokenKind::open_paren);
    if (!call && !before_paren) continue;
    std::size_t at = call ? n + 1 : n;
    // The last part of a qualified name: s.f(…).
    while (call && is_name(at + 2) && t.symbol_is(at + 1, ".")) at += 2;
    // What follows these names is a table's or a definition's, no call.
    bool defined = false;
    for (std::string_view word : {"TABLE", "INTO", "INDEX", "KEY", "REFERENCES", "FUNCTION",
                                  "PROCEDURE", "TRIGGER", "VIEW", "TYPE", "EXISTS", "CONSTRAINT"}) {
      std::size_t first = at;
      while (first >= 2 && t.symbol_is(first - 1, ".") && is_name(first - 2)) first -= 2;
      if (first > 0 && t.word_is(first - 1, word)) defined = true;
    }
    const std::string name = folded_name(token_text(code, t.list[at]));
    if (!defined && !is_no_routine(name) && (!passing || passes_value(t, at + 1)))
      add_once(out, name);
    n = at;
  }
}

// The tables `code` writes, in lower case: DELETE's too, whose triggers run
// as those of the others.
void add_written(std::string_view code, Flavor flavor, std::vector<std::string>& out) {
  for (std::string& name : written_tables(code, flavor)) add_once(out, folded_name(name));
  const Tokens t(code, flavor);
  for (std::size_t n = 0; n + 2 < t.list.size(); ++n) {
    if (!t.word_is(n, "DELETE")) continue;
    std::size_t at = n + 1;
    while (t.kind_is(at, TokenKind::word) && !t.word_is(at, "FROM")) ++at;
    if (!t.word_is(at, "FROM")) continue;
    ++at;
    if (t.word_is(at, "ONLY")) ++at;
    while (at + 2 < t.list.size() && t.symbol_is(at + 1, ".")) at += 2;
    if (t.kind_is(at, TokenKind::word) || t.kind_is(at, TokenKind::quoted_ident)) {
      add_once(out, folded_name(token_text(code, t.list[at])));
    }
  }
}

// What `code` calls and writes, in it and in its PostgreSQL bodies.
void add_reached(std::string_view code, Flavor flavor, bool writes,
                 std::vector<std::string>& routines, std::vector<std::string>& tables) {
  const auto add = [&](std::string_view piece) {
    add_called(piece, flavor, routines);
    if (writes) add_written(piece, flavor, tables);
  };
  add(code);
  if (flavor == Flavor::postgres && code.find('$') != std::string_view::npos)
    each_body(code, 0, add);
}

// The routines `code` hands a value it holds to, in it and in its
// PostgreSQL bodies.
std::vector<std::string> passed_to(std::string_view code, Flavor flavor) {
  std::vector<std::string> out;
  const auto add = [&](std::string_view piece) { add_called(piece, flavor, out, true); };
  add(code);
  if (flavor == Flavor::postgres && code.find('$') != std::string_view::npos)
    each_body(code, 0, add);
  return out;
}

// The name a routine's definition gives it (CREATE FUNCTION s.f(…)),
// unqualified and in lower case; empty for any other text.
std::string defined_name(std::string_view definition, Flavor flavor) {
  const Tokens t(definition, flavor);
  const auto is_name = [&](std::size_t n) {
    return t.kind_is(n, TokenKind::word) || t.kind_is(n, TokenKind::quoted_ident);
  };
  for (std::size_t n = 0; n + 1 < t.list.size() && n < 6; ++n) {
    if (!t.word_is(n, "FUNCTION") && !t.word_is(n, "PROCEDURE")) continue;
    std::size_t at = n + 1;
    while (is_name(at + 2) && t.symbol_is(at + 1, ".")) at += 2;
    return is_name(at) ? folded_name(token_text(definition, t.list[at])) : std::string();
  }
  return {};
}

// The name of a routine as a PostgreSQL CONTEXT prints it (s.f(integer),
// "Odd"(text)): its last part, delimiters and arguments taken off, in
// lower case.
std::string context_name(std::string_view signature) {
  std::size_t begin = 0;
  bool quoted = false;
  std::size_t end = signature.size();
  for (std::size_t at = 0; at < signature.size(); ++at) {
    const char c = signature[at];
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '.') begin = at + 1;
    if (c == '(') {
      end = at;
      break;
    }
  }
  return folded_name(signature.substr(begin, end - begin));
}

// The most definitions read for one statement: more are too many to judge.
constexpr std::size_t kMostBodies = 8;

// The definitions of the routines named `routines` and of the triggers of
// the tables named `tables`, in any schema (the session's path is not the
// reading connection's), one a row, one past the most read. PostgreSQL's
// aggregates have no definition to read.
std::string code_query(Flavor flavor) {
  if (flavor == Flavor::postgres) {
    return fmt::format(
        "SELECT pg_catalog.pg_get_functiondef(p.oid) FROM pg_catalog.pg_proc p "
        "JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
        "JOIN pg_catalog.pg_language l ON l.oid = p.prolang "
        "WHERE l.lanname NOT IN ('internal', 'c') "
        "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_aggregate a WHERE a.aggfnoid = p.oid) "
        "AND n.nspname NOT IN ('pg_catalog', 'information_schema') "
        "AND (lower(p.proname) IN (SELECT json_array_elements_text(CAST($1 AS json))) "
        "OR p.oid IN (SELECT t.tgfoid FROM pg_catalog.pg_trigger t "
        "JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid WHERE NOT t.tgisinternal "
        "AND lower(c.relname) IN (SELECT json_array_elements_text(CAST($2 AS json))))) "
        "LIMIT {}",
        kMostBodies + 1);
  }
  return fmt::format(
      "SELECT ROUTINE_DEFINITION FROM information_schema.ROUTINES "
      "WHERE JSON_CONTAINS(?, JSON_QUOTE(LOWER(ROUTINE_NAME))) "
      "UNION ALL SELECT ACTION_STATEMENT FROM information_schema.TRIGGERS "
      "WHERE JSON_CONTAINS(?, JSON_QUOTE(LOWER(EVENT_OBJECT_TABLE))) LIMIT {}",
      kMostBodies + 1);
}

// The code's texts, one a row; none where the read failed, found more than
// `most` or a text it may not see (NULL: MariaDB hides a routine's body
// from whoever lacks the right) or whole.
std::optional<std::vector<std::string>> read_definitions(EngineSession& session, Flavor flavor,
                                                         const std::vector<std::string>& routines,
                                                         const std::vector<std::string>& tables,
                                                         std::size_t most) {
  constexpr std::uint32_t kReadSecs = 5;
  constexpr CellLimits kWhole{.max_text_bytes = 1 << 20, .binary_head_bytes = 1};
  const std::array<ParamValue, 2> params = {ParamValue(json::to_json(routines)),
                                            ParamValue(json::to_json(tables))};
  Result<ResultPage> page = session.query_page_within(
      "", code_query(flavor), Params(params.data(), params.size()), kWhole, kReadSecs);
  if (!page || page->rows.size() > most) return std::nullopt;
  std::vector<std::string> out;
  for (const CellRow& row : page->rows) {
    const Cell::Text* text = row.empty() ? nullptr : row.front().get_if<Cell::Text>();
    if (text == nullptr || text->truncated.value_or(false)) return std::nullopt;
    out.push_back(text->value);
  }
  return out;
}

// The code of a MariaDB error or warning number: what SIGNAL raises
// (1642 to 1644) and the refused conversions that quote a value.
bool is_signal_code(std::string_view code) {
  return code == "1642" || code == "1643" || code == "1644";
}
bool is_conversion_code(std::string_view code) { return code == "1292" || code == "1366"; }

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The frames of a PostgreSQL CONTEXT, innermost first: PL/pgSQL's
// ("PL/pgSQL function s.f(text) line 5 at RAISE", "… inline_code_block …"
// of a DO block) and SQL functions' ("SQL function "f" statement 1"); the
// lines of the statements they ran are no frames.
std::vector<Frame> context_frames(std::string_view context) {
  constexpr std::string_view kPlpgsql = "PL/pgSQL function ";
  constexpr std::string_view kSql = "SQL function \"";
  std::vector<Frame> out;
  while (!context.empty()) {
    const std::size_t eol = context.find('\n');
    std::string_view line = context.substr(0, eol);
    context = eol == std::string_view::npos ? std::string_view() : context.substr(eol + 1);
    if (line.starts_with(kPlpgsql)) {
      line.remove_prefix(kPlpgsql.size());
      const std::size_t at_line = line.rfind(" line ");
      if (at_line == std::string_view::npos) continue;
      const std::string_view signature = line.substr(0, at_line);
      out.push_back(
          {.routine = signature == "inline_code_block" ? std::string() : context_name(signature),
           .raise = line.ends_with(" at RAISE")});
    } else if (line.starts_with(kSql)) {
      line.remove_prefix(kSql.size());
      const std::size_t close = line.find('"');
      if (close != std::string_view::npos)
        out.push_back({.routine = folded_name(line.substr(0, close))});
    }
  }
  return out;
}

// The routines of `bodies` (definitions) that were handed a credential's
// value: called with a value by code that may hold one (the statement,
// one of the bodies, in turn), or named by a frame whose caller's code
// may hold one.
std::vector<std::string> handed_credential(std::string_view statement, Flavor flavor,
                                           const std::vector<std::string>& bodies,
                                           const std::vector<Frame>& frames) {
  std::vector<std::string> names;
  for (const std::string& body : bodies) names.push_back(defined_name(body, flavor));
  std::vector<std::string> out;
  bool grew = false;
  const auto add = [&](const std::vector<std::string>& callees) {
    for (const std::string& callee : callees) {
      if (!callee.empty() && !has(out, callee)) {
        out.push_back(callee);
        grew = true;
      }
    }
  };
  const bool statement_holds = may_hold_credential(statement, flavor, false);
  if (statement_holds) add(passed_to(statement, flavor));
  const auto holds = [&](std::size_t n) {
    return may_hold_credential(bodies[n], flavor, has(out, names[n]));
  };
  const auto frame_holds = [&](const Frame& frame) {
    if (frame.routine.empty()) return statement_holds;
    for (std::size_t n = 0; n < bodies.size(); ++n) {
      if (names[n] == frame.routine && holds(n)) return true;
    }
    return has(out, frame.routine);
  };
  // A callee the caller's code names was judged by what the call hands
  // it; one it does not (a trigger, a text built at run time) may have
  // been handed anything.
  const auto names_callee = [&](const Frame& caller, const std::string& callee) {
    if (caller.routine.empty()) return has(called_routines(statement, flavor), callee);
    for (std::size_t n = 0; n < bodies.size(); ++n) {
      if (names[n] == caller.routine && has(called_routines(bodies[n], flavor), callee))
        return true;
    }
    return false;
  };
  // Each round hands on at least one more name, of the few the bodies give.
  do {
    grew = false;
    for (std::size_t n = 0; n < bodies.size(); ++n) {
      if (holds(n)) add(passed_to(bodies[n], flavor));
    }
    for (std::size_t n = frames.size(); n-- > 1;) {
      if (frame_holds(frames[n]) && !names_callee(frames[n], frames[n - 1].routine))
        add({frames[n - 1].routine});
    }
  } while (grew);
  return out;
}

// Whether the code of `frames` may hold a credential's value: the
// statement's, a body's, one that could not be found among `bodies`.
bool frames_hold_credential(std::string_view statement, Flavor flavor,
                            const std::vector<std::string>& bodies,
                            const std::vector<std::string>& handed,
                            const std::vector<Frame>& frames) {
  for (const Frame& frame : frames) {
    if (frame.routine.empty()) {
      if (may_hold_credential(statement, flavor, false)) return true;
      continue;
    }
    if (has(handed, frame.routine)) return true;
    bool found = false;
    for (const std::string& body : bodies) {
      if (defined_name(body, flavor) != frame.routine) continue;
      found = true;
      if (may_hold_credential(body, flavor, false)) return true;
    }
    if (!found) return true;
  }
  return false;
}

// The pieces of a body between its semicolons.
std::vector<std::string_view> body_pieces(const Tokens& t) {
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  for (std::size_t n = 0; n <= t.list.size(); ++n) {
    if (n < t.list.size() && !t.kind_is(n, TokenKind::semicolon)) continue;
    if (n > begin) {
      const std::size_t from = t.list[begin].start;
      out.push_back(t.code.substr(from, t.list[n - 1].end - from));
    }
    begin = n + 1;
  }
  return out;
}

// Whether a PL/pgSQL statement starts at `n`: first of its piece or past
// a word that opens a block or a branch (BEGIN, THEN, …) or a bracket (a
// CTE's), not past FOR (FOR UPDATE) or DO (ON CONFLICT DO UPDATE).
bool starts_statement(const Tokens& t, std::size_t n) {
  if (n == 0 || t.kind_is(n - 1, TokenKind::open_paren)) return true;
  for (std::string_view word : {"BEGIN", "THEN", "ELSE", "LOOP"}) {
    if (t.word_is(n - 1, word)) return true;
  }
  return false;
}

// Whether a PostgreSQL routine's definition is a trigger's that reads the
// new row (RETURNS trigger, NEW.x in its body).
bool copies_new_row(std::string_view definition, Flavor flavor) {
  const Tokens t(definition, flavor);
  bool trigger = false;
  for (std::size_t n = 0; n + 1 < t.list.size() && !trigger; ++n)
    trigger = t.word_is(n, "RETURNS") && t.word_is(n + 1, "TRIGGER");
  if (!trigger) return false;
  bool reads = false;
  each_body(definition, 0, [&](std::string_view body) {
    const Tokens inner(body, flavor);
    for (std::size_t n = 0; n + 1 < inner.list.size() && !reads; ++n)
      reads = inner.word_is(n, "NEW") && inner.symbol_is(n + 1, ".");
  });
  return reads;
}

// The tables a PostgreSQL body fills with a credential's value: an INSERT
// or UPDATE that reads one (credential_filled_tables, `holding` those
// filled so before) or writes a variable assigned one (p := (SELECT
// password …), SELECT password INTO p), any of them where the body was
// `handed` one; and with `trigger_tables`, those of a trigger that
// assigns one to the new row (NEW.note := …).
std::vector<std::string> body_filled_tables(std::string_view body,
                                            std::span<const std::string> holding, bool handed,
                                            const std::vector<std::string>& trigger_tables) {
  constexpr Flavor flavor = Flavor::postgres;
  std::vector<std::string> held;
  std::vector<std::string> out;
  for (std::string_view piece : body_pieces(Tokens(body, flavor))) {
    const Tokens t(piece, flavor);
    const bool value =
        handed || reads_credential_value(piece, flavor) || names_table_of(piece, flavor, held);
    for (std::size_t n = 0; n < t.list.size(); ++n) {
      const bool assigns = t.symbol_is(n, ":") && t.symbol_is(n + 1, "=");
      if (value && assigns && n > 0) held.push_back(folded_name(token_text(piece, t.list[n - 1])));
      // SELECT … INTO [STRICT] p names a variable; INSERT INTO a table.
      const bool into = t.word_is(n, "INTO") && !(n > 0 && t.word_is(n - 1, "INSERT")) &&
                        !(n > 0 && t.word_is(n - 1, "MERGE"));
      if (value && into) {
        const std::size_t at = t.word_is(n + 1, "STRICT") ? n + 2 : n + 1;
        // INTO NEW.note: the new row of a trigger.
        if (t.word_is(at, "NEW") && t.symbol_is(at + 1, ".")) {
          for (const std::string& table : trigger_tables) add_once(out, table);
        } else if (t.kind_is(at, TokenKind::word)) {
          held.push_back(folded_name(token_text(piece, t.list[at])));
        }
      }
      const bool new_row = t.word_is(n, "NEW") && t.symbol_is(n + 1, ".") && starts_statement(t, n);
      if (value && new_row) {
        for (const std::string& table : trigger_tables) add_once(out, table);
      }
      if (!(t.word_is(n, "INSERT") || t.word_is(n, "UPDATE")) || !starts_statement(t, n)) continue;
      const std::string_view write = piece.substr(t.list[n].start);
      if (handed || names_table_of(write, flavor, held)) {
        for (std::string& name : written_tables(write, flavor)) add_once(out, folded_name(name));
      }
      for (FilledTable& table : credential_filled_tables(write, flavor, holding)) {
        add_once(out, folded_name(table.name));
      }
      break;
    }
  }
  return out;
}

}  // namespace

std::string mask_raised(std::string_view text, std::string_view statement, Flavor flavor) {
  return masked_message(text, raises_of(statement, flavor));
}

AppError mask_raised(AppError error, std::string_view statement, Flavor flavor) {
  const Raises raises = raises_of(statement, flavor);
  error.message = masked_message(error.message, raises);
  if (error.detail && raises.detail_from_value) error.detail = std::string(kMask);
  if (error.hint && raises.hint_from_value) error.hint = std::string(kMask);
  return error;
}

bool reaches_code(std::string_view statement, Flavor flavor) {
  std::vector<std::string> routines;
  std::vector<std::string> tables;
  add_reached(statement, flavor, true, routines, tables);
  return !routines.empty() || !tables.empty();
}

std::vector<std::string> called_routines(std::string_view code, Flavor flavor) {
  std::vector<std::string> routines;
  std::vector<std::string> tables;
  add_reached(code, flavor, false, routines, tables);
  return routines;
}

struct RaisingCode::Verdict {
  Raises raises;
  // The message is masked after its severity whatever the formats say.
  bool whole = false;
  // A refused conversion's value is masked.
  bool conversions = false;
  // Every value a key or a row quotes is masked: a MariaDB procedure that
  // read a credential may have written it anywhere (a key it then broke).
  bool copies = false;
  // Every value the text quotes that `written` (the statement and the
  // code read) does not hold is masked.
  bool quoted = false;
  std::string written;
};

RaisingCode::RaisingCode(std::string_view statement, Flavor flavor, EngineSession& session,
                         std::function<std::string(std::string_view)> spelt)
    : statement_(statement),
      flavor_(flavor),
      session_(session),
      spelt_(std::move(spelt)),
      calls_(leading_keyword(statement, flavor) == "CALL") {}

RaisingCode::~RaisingCode() = default;

RaisingCode::Carries RaisingCode::carries(std::string_view code) const {
  if (flavor_ == Flavor::postgres) {
    if (code.starts_with("P0")) return Carries::raise;
    // A value a function returned that a cast then refused (f()::int) is
    // what the function's code read; a procedure's own class 22 is read
    // as its RAISE may be, below.
    if (code.starts_with("22") && !calls_ && !called_routines(statement_, flavor_).empty())
      return Carries::conversion;
    // A procedure's error may be a RAISE under a code of its own choosing
    // (USING ERRCODE); one of the call itself (no such procedure, a
    // refused sign-in, a lost link) is not.
    const bool own = code.size() == 5 && !code.starts_with("42") && !code.starts_with("08") &&
                     !code.starts_with("28") && !code.starts_with("57");
    return calls_ && own ? Carries::maybe_raise : Carries::nothing;
  }
  if (flavor_ != Flavor::mysql) return Carries::nothing;
  if (is_signal_code(code)) return Carries::raise;
  if (is_conversion_code(code)) return Carries::conversion;
  // The same of a SIGNAL's MYSQL_ERRNO: the server's own numbers from 1000
  // up, a client's from 2000 (the procedure was not found: 1305, not to be run: 1370).
  const bool own = code.size() == 4 && code != "1305" && code != "1370" && code != "1064" &&
                   !code.starts_with('2');
  return calls_ && own ? Carries::maybe_raise : Carries::nothing;
}

std::string RaisingCode::masked(std::string_view notice) {
  if (flavor_ == Flavor::postgres) {
    std::string out = masked(notice, Carries::maybe_raise);
    // A notice's detail and hint follow it as texts of their own, masked
    // whole where a RAISE sets them from a value, as an error's are.
    const Raises& raises = judged(Carries::maybe_raise).raises;
    for (const auto& [lead, from_value] :
         {std::pair{std::string_view("DETAIL: "), raises.detail_from_value},
          std::pair{std::string_view("HINT: "), raises.hint_from_value}}) {
      if (notice.starts_with(lead) && from_value) return std::string(lead) + std::string(kMask);
    }
    return out;
  }
  // MariaDB's "Warning 1642: …".
  const std::size_t lead = message_start(notice);
  const std::size_t space = notice.find(' ');
  if (lead == 0 || space == std::string_view::npos || space + 3 > lead)
    return masked(notice, Carries::nothing);
  return masked(notice, carries(notice.substr(space + 1, lead - 2 - space - 1)));
}

AppError RaisingCode::masked(AppError error) {
  // The server's frames say whether the code raised the error, whatever
  // its code, and name the routines it ran, those a text built at run
  // time called among them.
  std::vector<Frame> frames;
  if (flavor_ == Flavor::postgres && error.context) frames = context_frames(*error.context);
  std::optional<Verdict> framed;
  if (!frames.empty()) {
    for (const Frame& frame : frames) {
      if (frame.routine.empty() || has(named_, frame.routine)) continue;
      named_.push_back(frame.routine);
      read_ = false;
      for (std::unique_ptr<Verdict>& verdict : verdicts_) verdict.reset();
    }
    framed = judged_now(frames.front().raise ? Carries::raise : Carries::inside, frames);
  }
  const Verdict& verdict = framed ? *framed : judged(carries(error.code.value_or("")));
  error.message = verdict_masked(error.message, verdict);
  // MariaDB's detail is the SQLSTATE, no text of the code's.
  const bool options = flavor_ == Flavor::postgres;
  if (error.detail && options && (verdict.whole || verdict.raises.detail_from_value))
    error.detail = std::string(kMask);
  if (error.hint && options && (verdict.whole || verdict.raises.hint_from_value))
    error.hint = std::string(kMask);
  if (verdict.conversions || verdict.copies) {
    error =
        mask_row_echoes(std::move(error), {}, EchoReading{.casts = true, .copies = verdict.copies});
  }
  // Code that may hold a credential may have put it in a key or a row it
  // then broke (INSERT … SELECT api_token into a partition that refuses it).
  if (verdict.quoted) {
    error = mask_row_echoes(
        std::move(error), {},
        EchoReading{
            .casts = true, .copies = true, .statement = verdict.written, .flavor = flavor_});
  }
  return error;
}

bool RaisingCode::masks_hidden_words(const AppError& error) {
  if (flavor_ != Flavor::mysql) return false;
  const Carries carried = carries(error.code.value_or(""));
  if (carried != Carries::raise && carried != Carries::maybe_raise) return false;
  return judged(carried).whole;
}

std::string RaisingCode::masked(std::string_view text, Carries carries) {
  const Verdict& verdict = judged(carries);
  std::string out = verdict_masked(text, verdict);
  if (verdict.conversions || verdict.copies)
    out = mask_row_echoes(out, {}, {}, EchoReading{.casts = true, .copies = verdict.copies});
  return out;
}

std::string RaisingCode::verdict_masked(std::string_view text, const Verdict& verdict) const {
  // What MariaDB code that cannot be read raised is most often its own
  // words: only what could be a value goes.
  if (verdict.whole && flavor_ == Flavor::mysql) {
    const std::string_view message = text.substr(message_start(text));
    const std::vector<std::string>& literals = verdict.raises.literals;
    if (std::find(literals.begin(), literals.end(), message) != literals.end())
      return std::string(text);
    return values_masked(text);
  }
  return masked_message(text, verdict.raises, verdict.whole);
}

const RaisingCode::Verdict& RaisingCode::judged(Carries carries) {
  std::unique_ptr<Verdict>& verdict = verdicts_[static_cast<std::size_t>(carries)];
  if (!verdict) verdict = std::make_unique<Verdict>(judged_now(carries, {}));
  return *verdict;
}

RaisingCode::Verdict RaisingCode::judged_now(Carries carries, const std::vector<Frame>& frames) {
  Verdict out;
  // A MariaDB text of no code's is left unread: a statement's warnings may
  // be many, the statement long.
  if (carries == Carries::nothing && flavor_ != Flavor::postgres) return out;
  spell_statement();
  out.raises = raises_of(statement_, flavor_);
  if (carries == Carries::nothing) return out;
  if (!out.raises.reads && !statement_view_) statement_view_ = raises_from_view(statement_);
  if (!out.raises.reads && *statement_view_) out.raises = raises_of(statement_, flavor_, true);
  // A value the statement itself read and converted is the statement's
  // readers' to mask.
  if (carries == Carries::conversion && out.raises.reads) return out;
  // A conversion's value comes from a routine; a trigger's casts are left
  // unread, so an ordinary INSERT's refusal costs no read.
  const bool read = read_code(carries != Carries::conversion);
  if (carries == Carries::conversion) {
    // What the code raises is no conversion's text.
    Raises code;
    for (const std::string& body : bodies_) judge(body, flavor_, code);
    out.conversions = !read || code.reads;
    return out;
  }
  const std::vector<std::string> handed = handed_credential(statement_, flavor_, bodies_, frames);
  for (const std::string& body : bodies_) {
    const bool passed = has(handed, defined_name(body, flavor_));
    judge(body, flavor_, out.raises, passed || raises_from_view(body));
  }
  out.copies =
      flavor_ == Flavor::mysql && carries == Carries::maybe_raise && (!read || out.raises.reads);
  if (carries == Carries::inside) {
    // An error of the server's own words inside the code (relation "…"
    // does not exist of a cast to regclass, could not open file "…") may
    // quote any value the code held.
    out.raises = {};
    out.quoted = !read || frames_hold_credential(statement_, flavor_, bodies_, handed, frames);
    // The names the code's bodies wrote, read as statements of their own.
    out.written = statement_;
    for (const std::string& body : bodies_) {
      each_body(body, 0, [&](std::string_view code) {
        out.written += "\n;\n";
        out.written += code;
      });
    }
    return out;
  }
  const bool hidden = !frames.empty() && !frames.front().routine.empty() &&
                      std::none_of(bodies_.begin(), bodies_.end(), [&](const std::string& body) {
                        return defined_name(body, flavor_) == frames.front().routine;
                      });
  if (!read || hidden) {
    out.whole = true;
    // What could be a value of the code's is masked with its words
    // (values_masked): a number or a short token it quotes stays.
    if (flavor_ == Flavor::mysql) out.copies = false;
  } else if (carries == Carries::raise && !out.raises.raises) {
    // Raised by code that could not be seen (the user lacks the right to a
    // trigger, a routine run by a text built at run time).
    out.whole = true;
  }
  return out;
}

std::optional<std::vector<FilledTable>> RaisingCode::filled_tables(
    std::span<const std::string> holding, StatementFill* also) {
  if (flavor_ != Flavor::postgres) return std::vector<FilledTable>();
  std::vector<std::string> routines;
  std::vector<std::string> tables;
  add_reached(statement_, flavor_, true, routines, tables);
  // A statement that runs no code of the user's costs no read.
  if (routines.empty() && tables.empty()) return std::vector<FilledTable>();
  spell_statement();
  if (!read_code(true)) return std::nullopt;
  const std::vector<std::string> handed = handed_credential(statement_, flavor_, bodies_, {});
  // A trigger of a table that holds a copy is handed the copy in the new
  // row: what it writes from that row holds it too. Which table each
  // trigger is of is not read, so one of any table the statement writes
  // counts where one of them holds a copy.
  const bool copy_written = std::any_of(
      tables.begin(), tables.end(),
      [&](const std::string& table) { return names_table_of(table, flavor_, holding); });
  std::vector<std::string> names;
  for (const std::string& body : bodies_) {
    const bool passed =
        has(handed, defined_name(body, flavor_)) || (copy_written && copies_new_row(body, flavor_));
    each_body(body, 0, [&](std::string_view code) {
      for (std::string& name : body_filled_tables(code, holding, passed, tables))
        add_once(names, std::move(name));
      if (also == nullptr) return;
      for (std::string_view piece : body_pieces(Tokens(code, flavor_))) {
        for (std::string& setting : credential_fill(piece, flavor_, holding).settings)
          add_once(also->settings, std::move(setting));
      }
      // A value the body read may reach a later statement of it through
      // its own variables (SELECT password INTO pw; EXECUTE format(…, pw)).
      const StatementFill whole = credential_fill(code, flavor_, holding);
      also->large_objects = also->large_objects || whole.large_objects;
      also->catalogue = also->catalogue || whole.catalogue;
    });
  }
  std::vector<FilledTable> out;
  for (std::string& name : names) out.push_back({.name = std::move(name)});
  return out;
}

bool RaisingCode::raises_from_view(std::string_view code) {
  if (flavor_ != Flavor::postgres || code.find('$') == std::string_view::npos) return false;
  bool found = false;
  each_body(code, 0, [&](std::string_view body) {
    if (found || !names_word(body, flavor_, {"RAISE"}) || may_hold_credential(body, flavor_, false))
      return;
    found = reads_credential_view(body, flavor_, session_);
  });
  return found;
}

void RaisingCode::spell_statement() {
  if (!spelt_ || statement_spelt_) return;
  statement_ = spelt_(statement_);
  statement_spelt_ = true;
}

bool RaisingCode::read_code(bool triggers) {
  if (read_ && (read_triggers_ || !triggers)) return !unread_;
  read_ = true;
  read_triggers_ = triggers;
  unread_ = false;
  bodies_.clear();
  constexpr int kMostRounds = 3;
  std::vector<std::string> asked_routines;
  std::vector<std::string> asked_tables;
  std::vector<std::string> routines;
  std::vector<std::string> tables;
  add_reached(statement_, flavor_, triggers, routines, tables);
  for (const std::string& name : named_) add_once(routines, name);
  for (int round = 0; !routines.empty() || !tables.empty(); ++round) {
    // Code nested deeper is not read.
    if (round == kMostRounds) return !(unread_ = true);
    std::optional<std::vector<std::string>> found =
        read_definitions(session_, flavor_, routines, tables, kMostBodies - bodies_.size());
    if (!found) return !(unread_ = true);
    asked_routines.insert(asked_routines.end(), routines.begin(), routines.end());
    asked_tables.insert(asked_tables.end(), tables.begin(), tables.end());
    routines.clear();
    tables.clear();
    for (std::string& body : *found) {
      if (spelt_) body = spelt_(body);
      if (std::find(bodies_.begin(), bodies_.end(), body) != bodies_.end()) continue;
      add_reached(body, flavor_, triggers, routines, tables);
      bodies_.push_back(std::move(body));
    }
    std::erase_if(routines, [&](const std::string& name) {
      return std::find(asked_routines.begin(), asked_routines.end(), name) != asked_routines.end();
    });
    std::erase_if(tables, [&](const std::string& name) {
      return std::find(asked_tables.begin(), asked_tables.end(), name) != asked_tables.end();
    });
  }
  return true;
}

}  // namespace cv
