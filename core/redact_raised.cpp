#include "core/redact_raised.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "core/engine/engine.hpp"
#include "core/error.hpp"
#include "core/json/writer.hpp"
#include "core/redact_row_echoes.hpp"
#include "core/sql/classify.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/sql/token_helpers.hpp"
#include "core/sql/tokenizer.hpp"

namespace cv {
// Named, not anonymous: RaisingCode's verdict holds one.
namespace raised_detail {

// What the code that reads a credential says of the texts it raises.
struct Raises {
  // Each format's text before its first "%" and after its last.
  std::vector<std::pair<std::string, std::string>> formats;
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
};

}  // namespace raised_detail

using raised_detail::Raises;

namespace {

constexpr std::string_view kMask = "***";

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
      const std::size_t first = format->find('%');
      if (first != std::string::npos) {
        const std::size_t last = format->rfind('%');
        out.formats.emplace_back(format->substr(0, first), format->substr(last + 1));
      }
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
      if (t.word_is(at, "MESSAGE")) out.message_from_value = true;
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

// What `code` (a statement, a routine's definition or a trigger's body)
// raises: PostgreSQL's in its dollar-quoted bodies, MariaDB's in itself.
void judge(std::string_view code, Flavor flavor, Raises& out) {
  const auto body_of = [&](std::string_view body) {
    const bool raises = names_word(body, flavor, {"RAISE", "SIGNAL", "RESIGNAL"});
    if (raises) out.raises = true;
    const bool reads = reads_credential(body, flavor);
    if (flavor == Flavor::mysql && raises) read_signals(body, reads, out);
    if (!reads) return;
    out.reads = true;
    if (flavor == Flavor::postgres) read_raises(body, out);
  };
  if (flavor == Flavor::mysql) body_of(code);
  if (flavor == Flavor::postgres && code.find('$') != std::string_view::npos)
    each_body(code, 0, body_of);
}

Raises raises_of(std::string_view statement, Flavor flavor) {
  Raises out;
  judge(statement, flavor, out);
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
std::string masked_message(std::string_view text, const Raises& raises, bool whole = false) {
  const std::size_t lead = message_start(text);
  if (whole) return std::string(text.substr(0, lead)) + std::string(kMask);
  for (const std::size_t from : {lead, std::size_t{0}}) {
    const std::string_view message = text.substr(from);
    for (const auto& [before, after] : raises.formats) {
      if (message.size() >= before.size() + after.size() && message.starts_with(before) &&
          message.ends_with(after)) {
        return std::string(text.substr(0, from + before.size())) + std::string(kMask) + after;
      }
    }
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

// A MariaDB text raised by code that could not be read, with what could be
// a value the code put in it masked: a message of one word, a quoted
// stretch, a word that is no prose (digits, symbols, a capital inside).
// A sentence of plain words stays readable.
std::string values_masked(std::string_view text) {
  const std::size_t lead = message_start(text);
  const std::string_view message = text.substr(lead);
  std::string out(text.substr(0, lead));
  if (message.find(' ') == std::string_view::npos) return out + std::string(kMask);
  const auto is_stop = [](char c) {
    return c == '.' || c == ',' || c == ':' || c == ';' || c == '!' || c == '?' || c == '(' ||
           c == ')';
  };
  for (std::size_t at = 0; at < message.size();) {
    const char c = message[at];
    if (c == ' ') {
      out += c;
      ++at;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      if (const std::size_t close = message.find(c, at + 1); close != std::string_view::npos) {
        out += c;
        out += kMask;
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
    out += is_plain_word(word) ? word : kMask;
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

void add_called(std::string_view code, Flavor flavor, std::vector<std::string>& out) {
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
    if (!defined && !is_no_routine(name)) add_once(out, name);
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

std::string json_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (const std::string& name : names) {
    if (out.size() > 1) out += ',';
    json::append_quoted(out, name);
  }
  return out + "]";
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
  const std::array<ParamValue, 2> params = {ParamValue(json_list(routines)),
                                            ParamValue(json_list(tables))};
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
};

RaisingCode::RaisingCode(std::string_view statement, Flavor flavor, EngineSession& session)
    : statement_(statement),
      flavor_(flavor),
      session_(session),
      calls_(leading_keyword(statement, flavor) == "CALL") {}

RaisingCode::~RaisingCode() = default;

RaisingCode::Carries RaisingCode::carries(std::string_view code) const {
  if (flavor_ == Flavor::postgres) {
    if (code.starts_with("P0")) return Carries::raise;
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
  if (flavor_ == Flavor::postgres) return masked(notice, Carries::maybe_raise);
  // MariaDB's "Warning 1642: …".
  const std::size_t lead = message_start(notice);
  const std::size_t space = notice.find(' ');
  if (lead == 0 || space == std::string_view::npos || space + 3 > lead)
    return masked(notice, Carries::nothing);
  return masked(notice, carries(notice.substr(space + 1, lead - 2 - space - 1)));
}

AppError RaisingCode::masked(AppError error) {
  const Verdict& verdict = judged(carries(error.code.value_or("")));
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
  return error;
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
  if (!verdict) verdict = std::make_unique<Verdict>(judged_now(carries));
  return *verdict;
}

RaisingCode::Verdict RaisingCode::judged_now(Carries carries) {
  Verdict out;
  // A MariaDB text of no code's is left unread: a statement's warnings may
  // be many, the statement long.
  if (carries == Carries::nothing && flavor_ != Flavor::postgres) return out;
  out.raises = raises_of(statement_, flavor_);
  if (carries == Carries::nothing) return out;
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
  for (const std::string& body : bodies_) judge(body, flavor_, out.raises);
  out.copies =
      flavor_ == Flavor::mysql && carries == Carries::maybe_raise && (!read || out.raises.reads);
  if (!read) {
    out.whole = true;
  } else if (carries == Carries::raise && !out.raises.raises) {
    // Raised by code that could not be seen (the user lacks the right to a
    // trigger, a routine run by a text built at run time).
    out.whole = true;
  }
  return out;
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
