#include "core/redact_named.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "core/engine/engine.hpp"
#include "core/json/writer.hpp"

#include "core/redact_row_echoes.hpp"
#include "core/sql/classify.hpp"
#include "core/sql/token_helpers.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/text.hpp"

namespace cv {
namespace {

std::vector<Token> significant_tokens(std::string_view statement, Flavor flavor) {
  std::vector<Token> tokens = tokenize_sql(statement, flavor);
  std::erase_if(tokens, [](const Token& token) {
    return !is_significant(token) || token.kind == TokenKind::semicolon;
  });
  return tokens;
}

bool is_name(const Token& token) {
  return token.kind == TokenKind::word || token.kind == TokenKind::quoted_ident;
}

// A name as the server folds it: "Q" stays Q, an unquoted Q is q. Both are
// folded here, which at worst reads one more text.
std::string folded_name(std::string_view statement, const Token& token) {
  std::string_view text = token_text(statement, token);
  if (token.kind == TokenKind::quoted_ident && text.size() >= 2)
    text = text.substr(1, text.size() - 2);
  return sql_text::ascii_upper(text);
}

bool word_at(std::string_view statement, const std::vector<Token>& tokens, std::size_t n,
             std::string_view word) {
  return n < tokens.size() && token_is_word(statement, tokens[n], word);
}

// The names of `statement` that may be a relation's, folded, once each.
void add_names(std::string_view statement, Flavor flavor, std::vector<std::string>& names) {
  for (const Token& token : significant_tokens(statement, flavor)) {
    if (!is_name(token)) continue;
    std::string name = folded_name(statement, token);
    if (std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(std::move(name));
  }
}

// The views' queries need the words a view's own CREATE would put before
// them to be read as a made relation's, not as rows sent to the client.
bool view_query_hands_on(std::string_view query) {
  return hands_credential_on("CREATE VIEW v AS " + std::string(query), Flavor::postgres, true);
}

// The settings set_config sets in `statement`, folded; the view it makes
// (CREATE … VIEW v), whatever either is set from.
std::vector<std::string> settings_set(std::string_view statement, Flavor flavor);
std::vector<std::string> view_made(std::string_view statement, Flavor flavor);

}  // namespace

std::optional<NamedText> named_text(std::string_view statement, Flavor flavor) {
  if (flavor != Flavor::postgres) return std::nullopt;
  const std::vector<Token> tokens = significant_tokens(statement, flavor);
  if (tokens.size() < 2 || !is_name(tokens[1])) return std::nullopt;
  const auto rest = [&](std::size_t n) {
    return n < tokens.size() ? std::string(statement.substr(tokens[n].start)) : std::string();
  };
  const bool all = word_at(statement, tokens, 1, "ALL");
  if (word_at(statement, tokens, 0, "PREPARE")) {
    std::size_t at = 2;
    // The parameters' types: (int, text).
    if (at < tokens.size() && tokens[at].kind == TokenKind::open_paren) {
      for (int depth = 0; at < tokens.size(); ++at) {
        if (tokens[at].kind == TokenKind::open_paren) ++depth;
        if (tokens[at].kind == TokenKind::close_paren && --depth == 0) break;
      }
      ++at;
    }
    if (!word_at(statement, tokens, at, "AS") || at + 1 >= tokens.size()) return std::nullopt;
    return NamedText{NamedKind::prepared, folded_name(statement, tokens[1]), rest(at + 1)};
  }
  if (word_at(statement, tokens, 0, "DECLARE")) {
    std::size_t at = 2;
    while (at < tokens.size() && !word_at(statement, tokens, at, "CURSOR")) ++at;
    while (at < tokens.size() && !word_at(statement, tokens, at, "FOR")) ++at;
    if (at + 1 >= tokens.size()) return std::nullopt;
    return NamedText{NamedKind::cursor, folded_name(statement, tokens[1]), rest(at + 1)};
  }
  if (word_at(statement, tokens, 0, "DEALLOCATE")) {
    const std::size_t at = word_at(statement, tokens, 1, "PREPARE") ? 2 : 1;
    if (at >= tokens.size() || !is_name(tokens[at])) return std::nullopt;
    const bool every = word_at(statement, tokens, at, "ALL");
    return NamedText{NamedKind::prepared, every ? "" : folded_name(statement, tokens[at]), ""};
  }
  if (word_at(statement, tokens, 0, "CLOSE")) {
    return NamedText{NamedKind::cursor, all ? "" : folded_name(statement, tokens[1]), ""};
  }
  return std::nullopt;
}

std::optional<NamedText> text_named_by(std::string_view statement, Flavor flavor) {
  if (flavor != Flavor::postgres) return std::nullopt;
  const std::vector<Token> tokens = significant_tokens(statement, flavor);
  if (tokens.size() < 2) return std::nullopt;
  if (word_at(statement, tokens, 0, "EXECUTE") && is_name(tokens[1])) {
    return NamedText{NamedKind::prepared, folded_name(statement, tokens[1]), ""};
  }
  // FETCH [direction] [FROM | IN] c: the cursor is the last name.
  if ((word_at(statement, tokens, 0, "FETCH") || word_at(statement, tokens, 0, "MOVE")) &&
      is_name(tokens.back())) {
    return NamedText{NamedKind::cursor, folded_name(statement, tokens.back()), ""};
  }
  return std::nullopt;
}

namespace {

std::vector<std::string> settings_set(std::string_view statement, Flavor flavor) {
  std::vector<std::string> out;
  const std::vector<Token> tokens = significant_tokens(statement, flavor);
  for (std::size_t n = 0; n + 2 < tokens.size(); ++n) {
    if (!token_is_word(statement, tokens[n], "set_config") ||
        tokens[n + 1].kind != TokenKind::open_paren ||
        tokens[n + 2].kind != TokenKind::string_lit) {
      continue;
    }
    if (std::optional<std::string> name =
            string_content(token_text(statement, tokens[n + 2]), flavor)) {
      std::string setting = sql_text::ascii_upper(*name);
      if (std::find(out.begin(), out.end(), setting) == out.end())
        out.push_back(std::move(setting));
    }
  }
  return out;
}

}  // namespace

bool names_setting_of(std::string_view statement, Flavor flavor,
                      std::span<const std::string> settings) {
  if (settings.empty()) return false;
  for (const Token& token : tokenize_sql(statement, flavor)) {
    if (token.kind != TokenKind::string_lit) continue;
    const std::optional<std::string> content = string_content(token_text(statement, token), flavor);
    if (!content) continue;
    const std::string name = sql_text::ascii_upper(*content);
    if (std::find(settings.begin(), settings.end(), name) != settings.end()) return true;
  }
  return false;
}

bool reads_credential_view(std::string_view statement, Flavor flavor, EngineSession& session) {
  if (flavor != Flavor::postgres) return false;
  constexpr int kMostDepth = 3;
  constexpr std::size_t kMostViews = 16;
  constexpr std::size_t kMostNames = 256;
  constexpr std::uint32_t kReadSecs = 5;
  constexpr CellLimits kWhole{.max_text_bytes = 1 << 20, .binary_head_bytes = 1};
  const std::string query = fmt::format(
      "SELECT pg_catalog.pg_get_viewdef(c.oid) FROM pg_catalog.pg_class c "
      "WHERE c.relkind IN ('v', 'm') "
      "AND upper(c.relname) IN (SELECT json_array_elements_text(CAST($1 AS json))) LIMIT {}",
      kMostViews + 1);
  // A view is read where a table is.
  const std::vector<Token> tokens = significant_tokens(statement, flavor);
  const auto reads_relation = [&](const Token& token) {
    for (std::string_view word : {"FROM", "JOIN", "TABLE", "INTO", "UPDATE"}) {
      if (token_is_word(statement, token, word)) return true;
    }
    return false;
  };
  if (std::none_of(tokens.begin(), tokens.end(), reads_relation)) return false;
  std::vector<std::string> names;
  add_names(statement, flavor, names);
  std::size_t read = 0;
  for (int depth = 0; depth < kMostDepth && !names.empty(); ++depth) {
    if (names.size() > kMostNames) return true;
    const std::string list = json::to_json(names);
    const std::array<ParamValue, 1> params = {ParamValue(list)};
    Result<ResultPage> page = session.query_page_within(
        "", query, Params(params.data(), params.size()), kWhole, kReadSecs);
    if (!page) return true;
    read += page->rows.size();
    if (read > kMostViews) return true;
    names.clear();
    for (const CellRow& row : page->rows) {
      const Cell::Text* text = row.empty() ? nullptr : row.front().get_if<Cell::Text>();
      if (text == nullptr || text->truncated.value_or(false)) return true;
      if (view_query_hands_on(text->value)) return true;
      add_names(text->value, flavor, names);
    }
  }
  // Views deeper than are read may hold one.
  return !names.empty();
}

StatementFill credential_fill(std::string_view statement, Flavor flavor,
                              std::span<const std::string> holding) {
  StatementFill out;
  out.named = named_text(statement, flavor);
  const bool hands_on = hands_credential_on(statement, flavor, true);
  // A view's statement writes no table (CREATE OR REPLACE VIEW is no
  // REPLACE INTO).
  std::vector<std::string> views = view_made(statement, flavor);
  if (views.empty()) out.tables = credential_filled_tables(statement, flavor, holding, hands_on);
  if (!hands_on || flavor != Flavor::postgres) return out;
  out.settings = settings_set(statement, flavor);
  for (std::string& view : views) out.tables.push_back({.name = std::move(view), .created = true});
  return out;
}

namespace {

std::vector<std::string> view_made(std::string_view statement, Flavor flavor) {
  if (flavor != Flavor::postgres) return {};
  const std::vector<Token> tokens = significant_tokens(statement, flavor);
  if (tokens.empty() || !token_is_word(statement, tokens[0], "CREATE")) return {};
  std::size_t at = 1;
  for (std::string_view word :
       {"OR", "REPLACE", "TEMP", "TEMPORARY", "RECURSIVE", "MATERIALIZED"}) {
    if (word_at(statement, tokens, at, word)) ++at;
  }
  if (!word_at(statement, tokens, at, "VIEW")) return {};
  ++at;
  if (word_at(statement, tokens, at, "IF")) at += 3;
  // The name's last part: s.v.
  while (at + 2 < tokens.size() && is_name(tokens[at]) &&
         token_text(statement, tokens[at + 1]) == ".") {
    at += 2;
  }
  if (at >= tokens.size() || !is_name(tokens[at])) return {};
  return {folded_name(statement, tokens[at])};
}

}  // namespace

}  // namespace cv
