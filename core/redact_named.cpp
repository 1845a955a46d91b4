/*
 * Follows a credential through the other names SQL can give it: prepared statements, cursors,
 * settings, variables, views, routines and filled tables. credential_fill tells what a statement
 * leaves behind, and the other entry points tell whether a later statement reads such a thing
 * back. The work is done on tokens, not on a parse tree, so names are gathered generously and the
 * server's catalogue decides which of them are views. Known carriers are respelt as a credential
 * word, after which the rewritten text can be judged like one that names the credential itself.
 * CredentialViews keeps its verdicts on views in a cache behind a mutex, while the free functions
 * keep no state.
 */
#include "core/redact_named.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>

#include <fmt/core.h>

#include "core/engine/engine.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

#include "core/redact_row_echoes.hpp"
#include "core/sql/classify.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/sql/token_helpers.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/text.hpp"

namespace cv {
namespace {

// With semicolons and insignificant tokens gone, tokens[n + 1] is the next token that matters,
// which the index arithmetic below relies on. Tokens hold offsets, so token_text must be given the
// same `statement` they were cut from.
std::vector<Token> significant_tokens(std::string_view statement, Flavor flavor) {
  std::vector<Token> tokens = tokenize_sql(statement, flavor);
  std::erase_if(tokens, [](const Token& token) {
    return !is_significant(token) || token.kind == TokenKind::semicolon;
  });
  return tokens;
}

// A keyword can pass as well, which is why reads_columns_unnamed lists the words it must not take
// for an alias.
bool is_name(const Token& token) {
  return token.kind == TokenKind::word || token.kind == TokenKind::quoted_ident;
}

// A name as the server folds it: "Q" stays Q, an unquoted Q is q. Both are
// folded here, which at worst reads one more text.
std::string folded_name(std::string_view statement, const Token& token) {
  // The size test keeps size() - 2 from wrapping on a lone quote character.
  std::string_view text = token_text(statement, token);
  if (token.kind == TokenKind::quoted_ident && text.size() >= 2)
    text = text.substr(1, text.size() - 2);
  return sql_text::ascii_upper(text);
}

// The bounds test comes first, so callers may probe past the last token and get false.
bool word_at(std::string_view statement, const std::vector<Token>& tokens, std::size_t n,
             std::string_view word) {
  return n < tokens.size() && token_is_word(statement, tokens[n], word);
}

// The name at `n` of `tokens` as a view of it is looked up: SCHEMA.NAME
// after a qualifier, which a view of that name in another schema is not;
// none for a qualifier itself (a schema's, or a relation's the code names
// where it reads it: notes.note … FROM s.notes).
std::optional<std::string> relation_key(std::string_view code, const std::vector<Token>& tokens,
                                        std::size_t n) {
  // In a.b.c the first two parts are followed by a dot and give nothing, and c gives B.C. A bare c
  // gives C.
  if (n + 1 < tokens.size() && token_text(code, tokens[n + 1]) == ".") return std::nullopt;
  if (n >= 2 && token_text(code, tokens[n - 1]) == "." && is_name(tokens[n - 2]))
    return folded_name(code, tokens[n - 2]) + "." + folded_name(code, tokens[n]);
  return folded_name(code, tokens[n]);
}

// The names of `statement` that may be a relation's, folded (relation_key),
// once each.
void add_names(std::string_view statement, Flavor flavor, std::vector<std::string>& names) {
  const std::vector<Token> tokens = significant_tokens(statement, flavor);
  for (std::size_t n = 0; n < tokens.size(); ++n) {
    // Keywords and columns are collected too. The catalogue lookup drops what is no view, so the
    // cost is a longer list, which the callers cap.
    if (!is_name(tokens[n])) continue;
    std::optional<std::string> name = relation_key(statement, tokens, n);
    if (name && std::find(names.begin(), names.end(), *name) == names.end())
      names.push_back(std::move(*name));
  }
}

// Whether `query` (a view's) hands a credential on: read as the view's
// own CREATE puts it, not as rows sent to the client.
bool view_hands_on(std::string_view query, Flavor flavor) {
  return hands_credential_on("CREATE VIEW v AS " + std::string(query), flavor, true);
}

// The settings set_config sets in `statement`, folded; the view it makes
// (CREATE … VIEW v), whatever either is set from.
std::vector<std::string> settings_set(std::string_view statement, Flavor flavor);
std::vector<std::string> view_made(std::string_view statement, Flavor flavor);
std::vector<std::string> routine_made(std::string_view statement, Flavor flavor);
// `nesting` is how many literals deep `code` already lies. Callers from outside start at 0.
bool names_held_within(std::string_view code, Flavor flavor, std::span<const std::string> holding,
                       int nesting);
bool spells_word(std::string_view code, Flavor flavor,
                 std::initializer_list<std::string_view> words, int nesting);

}  // namespace

// PREPARE and DECLARE give a name and the text behind it; DEALLOCATE and CLOSE give the name with
// an empty text, and an empty name where they say ALL. PREPARE q (int) AS SELECT 1 gives prepared,
// Q and "SELECT 1".
std::optional<NamedText> named_text(std::string_view statement, Flavor flavor) {
  if (flavor != Flavor::postgres) return std::nullopt;
  const std::vector<Token> tokens = significant_tokens(statement, flavor);
  if (tokens.size() < 2 || !is_name(tokens[1])) return std::nullopt;
  // Cut from the statement itself up to its end, so comments and a semicolon that the tokens leave
  // out are still in it.
  const auto rest = [&](std::size_t n) {
    return n < tokens.size() ? std::string(statement.substr(tokens[n].start)) : std::string();
  };
  const bool all = word_at(statement, tokens, 1, "ALL");
  if (word_at(statement, tokens, 0, "PREPARE")) {
    std::size_t at = 2;
    // The parameters' types: (int, text).
    if (at < tokens.size() && tokens[at].kind == TokenKind::open_paren) {
      // Depth is counted so that the parentheses of numeric(10, 2) don't end the list. If the list
      // is never closed, `at` runs past the tokens and the test for AS below fails.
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
    // Options may stand on either side of CURSOR: DECLARE c SCROLL CURSOR WITH HOLD FOR SELECT 1
    // gives C and "SELECT 1". The first FOR after CURSOR is taken, so a FOR UPDATE inside the
    // query stays part of the text.
    std::size_t at = 2;
    while (at < tokens.size() && !word_at(statement, tokens, at, "CURSOR")) ++at;
    while (at < tokens.size() && !word_at(statement, tokens, at, "FOR")) ++at;
    if (at + 1 >= tokens.size()) return std::nullopt;
    return NamedText{NamedKind::cursor, folded_name(statement, tokens[1]), rest(at + 1)};
  }
  if (word_at(statement, tokens, 0, "DEALLOCATE")) {
    // The word PREPARE is optional here, and the name follows it when present.
    const std::size_t at = word_at(statement, tokens, 1, "PREPARE") ? 2 : 1;
    if (at >= tokens.size() || !is_name(tokens[at])) return std::nullopt;
    // Tested at `at` and not through `all`, because DEALLOCATE PREPARE ALL has the word one place
    // later.
    const bool every = word_at(statement, tokens, at, "ALL");
    return NamedText{NamedKind::prepared, every ? "" : folded_name(statement, tokens[at]), ""};
  }
  if (word_at(statement, tokens, 0, "CLOSE")) {
    return NamedText{NamedKind::cursor, all ? "" : folded_name(statement, tokens[1]), ""};
  }
  return std::nullopt;
}

// The reading side of named_text: the name that EXECUTE, FETCH or MOVE uses, folded the same way
// so that the two match. The text is left empty, as such a statement doesn't carry it.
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
    // FETCH 5 FROM c gives C, whatever direction words stand between.
    return NamedText{NamedKind::cursor, folded_name(statement, tokens.back()), ""};
  }
  return std::nullopt;
}

namespace {

// The name has to be a literal right after the parenthesis: set_config('app.x', …) gives APP.X,
// while a computed name gives nothing.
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

// The statement's side alone is folded, so `settings` must come in upper case, as settings_set
// returns them.
bool names_setting_of(std::string_view statement, Flavor flavor,
                      std::span<const std::string> settings) {
  if (settings.empty()) return false;
  const auto named = [&](std::string_view name) {
    return std::find(settings.begin(), settings.end(), sql_text::ascii_upper(name)) !=
           settings.end();
  };
  for (const Token& token : tokenize_sql(statement, flavor)) {
    // The server's own settings are columns of its views too
    // (pg_stat_activity.application_name).
    if (token.kind == TokenKind::word && named(token_text(statement, token))) return true;
    if (token.kind != TokenKind::string_lit) continue;
    // The whole literal has to be the name: 'app.x' matches APP.X, 'see app.x' doesn't. A dotted
    // setting is found this way, for instance inside current_setting('app.x').
    const std::optional<std::string> content = string_content(token_text(statement, token), flavor);
    if (content && named(*content)) return true;
  }
  return false;
}

// Walks the views breadth first: each round asks the server for the definitions behind the names
// gathered so far, judges them and gathers the names they contain. What can't be finished (a
// failed query, a cut definition, too many names or views) answers true, so a caller must read
// true as "may hold one".
bool reads_credential_view(std::string_view statement, Flavor flavor, EngineSession& session) {
  if (flavor != Flavor::postgres) return false;
  // Three rounds reach the views the statement names, the views those read and the views below
  // them.
  constexpr int kMostDepth = 3;
  constexpr std::size_t kMostViews = 16;
  constexpr std::size_t kMostNames = 256;
  constexpr std::uint32_t kReadSecs = 5;
  // A definition of more than 1 << 20 bytes (1,048,576) can't be judged in full, and the test of
  // `truncated` below then answers true.
  constexpr CellLimits kWhole{.max_text_bytes = 1 << 20, .binary_head_bytes = 1};
  // The names travel as one JSON array in $1, so no name is spliced into the SQL. The limit is one
  // above the cap: 17 rows mean too many views, where a limit of 16 couldn't tell "exactly 16"
  // from "more".
  const std::string query = fmt::format(
      "SELECT pg_catalog.pg_get_viewdef(c.oid) FROM pg_catalog.pg_class c "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('v', 'm') "
      "AND EXISTS (SELECT FROM json_array_elements_text(CAST($1 AS json)) e(name) "
      "WHERE e.name IN (upper(c.relname), upper(n.nspname) || '.' || upper(c.relname))) LIMIT {}",
      kMostViews + 1);
  // A view is read where a table is.
  const std::vector<Token> tokens = significant_tokens(statement, flavor);
  const auto reads_relation = [&](const Token& token) {
    for (std::string_view word : {"FROM", "JOIN", "TABLE", "INTO", "UPDATE"}) {
      if (token_is_word(statement, token, word)) return true;
    }
    return false;
  };
  // A statement without one of these words costs no round trip to the server.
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
    // Summed over the rounds, so 10 views in the first and 7 in the second pass the cap of 16.
    read += page->rows.size();
    if (read > kMostViews) return true;
    // Emptied before the rows are read, so a round that finds no view ends the loop with false. If
    // the third round still finds views, their names remain and the last line answers true.
    names.clear();
    for (const CellRow& row : page->rows) {
      const Cell::Text* text = row.empty() ? nullptr : row.front().get_if<Cell::Text>();
      if (text == nullptr || text->truncated.value_or(false)) return true;
      if (view_hands_on(text->value, flavor)) return true;
      add_names(text->value, flavor, names);
    }
  }
  // Views deeper than are read may hold one.
  return !names.empty();
}

namespace {

// Written in place of whatever carries a credential, so that the rewritten text is recognised by
// hands_credential_on.
constexpr std::string_view kSpelt = "password";

// Compares exactly, so both sides must be folded alike: relations, columns and settings in upper
// case, variables in lower case.
bool has_name(std::span<const std::string> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned because std::tolower is undefined for negative values, which a plain
  // char above 127 may be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The word before a name that makes it a relation's: FROM note.
bool names_relation(std::string_view code, const std::vector<Token>& tokens, std::size_t n) {
  // The first token has nothing before it, and n - 1 would wrap.
  if (n == 0) return false;
  for (std::string_view word : {"FROM", "JOIN", "INTO", "TABLE", "UPDATE", "VIEW"}) {
    if (token_is_word(code, tokens[n - 1], word)) return true;
  }
  return false;
}

// Copies `code` with each carrier it recognises swapped for the credential word. With CODE among
// the columns, SELECT code FROM t becomes SELECT password FROM t, and a table named code after
// FROM is left as it is. The result is meant for judging, since it no longer asks for the same
// data.
std::string spelt_within(std::string_view code, Flavor flavor, const Carriers& carriers,
                         int nesting) {
  constexpr int kMostNesting = 3;
  const std::vector<Token> tokens = significant_tokens(code, flavor);
  std::string out;
  // The offset in `code` up to which the output is settled.
  std::size_t copied = 0;
  // Appends the untouched stretch before the edit and then the new text. Edits must come from left
  // to right without overlapping, or from - copied would wrap.
  const auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
    out.append(code.substr(copied, from - copied));
    out.append(with);
    copied = to;
  };
  for (std::size_t n = 0; n < tokens.size(); ++n) {
    const Token& token = tokens[n];
    const std::string_view text = token_text(code, token);
    // A name before a parenthesis is a function's, so the column branch at the end passes it by.
    const bool call = n + 1 < tokens.size() && tokens[n + 1].kind == TokenKind::open_paren;
    if (token.kind == TokenKind::string_lit && flavor == Flavor::postgres &&
        text.starts_with('$') && nesting < kMostNesting) {
      const std::optional<std::string> body = string_content(text, flavor);
      // The opening tag ends at the second dollar sign: $fn$ for $fn$…$fn$, and $$ for a plain
      // pair.
      const std::size_t tag_end = text.find('$', 1);
      if (!body || tag_end == std::string_view::npos) continue;
      const std::string spelt = spelt_within(*body, flavor, carriers, nesting + 1);
      // An unchanged body causes no edit, so `copied` keeps its value and a text without carriers
      // comes back as it was.
      if (spelt == *body) continue;
      const std::string_view tag = text.substr(0, tag_end + 1);
      // The body goes back between its own tags, so the outer text still reads as one literal.
      replace(token.start, token.end, std::string(tag) + spelt + std::string(tag));
    } else if (text == "@") {
      // A MariaDB variable (@v, @`v`) or a system one (@@v, @@session.v,
      // listed as "@@v"): no column.
      const bool named =
          n + 1 < tokens.size() && tokens[n + 1].start == token.end && is_name(tokens[n + 1]);
      // @@v comes as two "@" tokens. The first has no name right after it and is passed by; the
      // second finds the first touching it on the left and handles the whole variable.
      const bool system =
          n > 0 && tokens[n - 1].end == token.start && token_text(code, tokens[n - 1]) == "@";
      if (!named) continue;
      std::size_t name = n + 1;
      if (system && name + 2 < tokens.size() && token_text(code, tokens[name + 1]) == "." &&
          is_name(tokens[name + 2])) {
        // A scope word is stepped over, so @@session.v and @@v are both looked up as "@@v". With
        // any other word before the dot, that word itself stays the name.
        const std::string scope = lower(token_text(code, tokens[name]));
        if (scope == "session" || scope == "local" || scope == "global") name += 2;
      }
      // folded_name takes off the quotes and gives upper case, and lower then brings it to the
      // case the variables are listed in: @`V` gives v.
      const std::string variable = lower(folded_name(code, tokens[name]));
      if (has_name(carriers.variables, system ? "@@" + variable : variable))
        replace(system ? tokens[n - 1].start : token.start, tokens[name].end, kSpelt);
      // Moves past the name, which would otherwise be met again as a possible column.
      n = name;
    } else if (call && token_is_word(code, token, "current_setting") && n + 2 < tokens.size() &&
               tokens[n + 2].kind == TokenKind::string_lit) {
      const std::optional<std::string> name =
          string_content(token_text(code, tokens[n + 2]), flavor);
      if (!name || !has_name(carriers.settings, sql_text::ascii_upper(*name))) continue;
      std::size_t close = n + 1;
      // Looks for the parenthesis that closes this call, counting depth because a later argument
      // may hold calls of its own.
      for (int depth = 0; close < tokens.size(); ++close) {
        if (tokens[close].kind == TokenKind::open_paren) ++depth;
        if (tokens[close].kind == TokenKind::close_paren && --depth == 0) break;
      }
      // A call that is never closed has no end to replace up to, so it stays as written.
      if (close == tokens.size()) continue;
      // The whole call goes, arguments included: current_setting('app.x', true) becomes the one
      // word.
      replace(token.start, tokens[close].end, kSpelt);
      n = close;
    } else if (is_name(token) && !call && !names_relation(code, tokens, n) &&
               has_name(carriers.columns, folded_name(code, token))) {
      // Just the token is replaced, so t.code becomes t.password and keeps its qualifier.
      replace(token.start, token.end, kSpelt);
    }
  }
  // A replacement ends beyond offset 0, so 0 here means that none was made.
  if (copied == 0) return std::string(code);
  out.append(code.substr(copied));
  return out;
}

// The items of each select list of a view's query (more than one where
// branches are joined by UNION and the like), or none where its columns
// are not those items alone: a WITH, a query of its own in FROM.
std::optional<std::vector<std::vector<std::string_view>>> select_lists(std::string_view query,
                                                                       Flavor flavor) {
  // The items returned are views into `query`, which must outlive them.
  const std::vector<Token> tokens = significant_tokens(query, flavor);
  std::vector<std::vector<std::string_view>> lists;
  // The index of the current item's first token; unset outside a select list.
  std::optional<std::size_t> item_start;
  int depth = 0;
  // Closes the item that ends before token `end`. It is false for an empty item, as in SELECT FROM
  // t, and the caller then gives up on the lists.
  const auto end_item = [&](std::size_t end) {
    if (!item_start || end <= *item_start) return false;
    const std::size_t from = tokens[*item_start].start;
    lists.back().push_back(query.substr(from, tokens[end - 1].end - from));
    return true;
  };
  for (std::size_t n = 0; n < tokens.size(); ++n) {
    const Token& token = tokens[n];
    // Commas inside parentheses lie deeper than 0 and split nothing: SELECT f(a, b), c FROM t
    // gives the items "f(a, b)" and "c".
    if (token.kind == TokenKind::open_paren) ++depth;
    if (token.kind == TokenKind::close_paren) --depth;
    const bool select = token_is_word(query, token, "SELECT");
    if (select && depth > 0) return std::nullopt;
    if (depth != 0) continue;
    if (token_is_word(query, token, "WITH")) return std::nullopt;
    if (select) {
      // A list still open when the next SELECT comes, as in SELECT 1 UNION SELECT 2, is not taken
      // apart.
      if (item_start) return std::nullopt;
      lists.emplace_back();
      item_start = n + 1;
    } else if (item_start && token_text(query, token) == ",") {
      if (!end_item(n)) return std::nullopt;
      item_start = n + 1;
    } else if (item_start &&
               (token_is_word(query, token, "FROM") || token_is_word(query, token, "INTO"))) {
      // From here to the next SELECT no item is open, so the commas between relations aren't read
      // as items.
      if (!end_item(n)) return std::nullopt;
      item_start.reset();
    }
  }
  // A query without FROM has its last item run to the end: SELECT 1, 2 gives two.
  if (item_start && !end_item(tokens.size())) return std::nullopt;
  if (lists.empty()) return std::nullopt;
  return lists;
}

// The columns (folded, in the view's order) of a view whose query is
// `query` that hold a credential, `inner` those of the views it reads.
std::vector<std::string> credential_columns(std::string_view query, Flavor flavor,
                                            const std::vector<std::string>& columns,
                                            const std::vector<std::string>& inner) {
  // The inner views' columns are respelt first, so that a view over a view is judged like one over
  // the credential itself.
  const std::string spelt = spelt_as_credentials(query, flavor, {.columns = inner});
  if (!view_hands_on(spelt, flavor)) return {};
  const auto lists = select_lists(spelt, flavor);
  std::vector<std::string> out;
  // When the items can't be told apart, the columns can't either, and they are returned together.
  if (!lists) return columns;
  for (const std::vector<std::string_view>& items : *lists) {
    // Items and columns are matched by position, which means nothing once the counts differ.
    if (items.size() != columns.size()) return columns;
    for (std::size_t at = 0; at < items.size(); ++at) {
      // Each item is judged as a small query of its own, with t merely filling the place of a
      // relation. For the columns ID and CODE and the items "id" and "password", a hit on the
      // second gives CODE; the branches of a UNION add to the same list.
      const bool holds = view_hands_on("SELECT " + std::string(items[at]) + " FROM t", flavor);
      if (holds && !has_name(out, columns[at])) out.push_back(columns[at]);
    }
  }
  // Handed on where no column shows it.
  if (out.empty()) return columns;
  return out;
}

// Adds the names of `code` and of its dollar-quoted bodies that may be a
// relation's to `names`, once each; whether any of them reads a relation.
bool add_relation_names(std::string_view code, Flavor flavor, std::vector<std::string>& names,
                        int nesting) {
  // Bodies nested deeper than this are not opened, which bounds the recursion.
  constexpr int kMostNesting = 3;
  bool reads = false;
  const std::vector<Token> tokens = significant_tokens(code, flavor);
  for (std::size_t n = 0; n < tokens.size(); ++n) {
    const Token& token = tokens[n];
    const std::string_view text = token_text(code, token);
    if (token.kind == TokenKind::string_lit && flavor == Flavor::postgres &&
        text.starts_with('$') && nesting < kMostNesting) {
      // The call stands to the left of ||, so the body's names are gathered even when `reads` is
      // already true.
      if (const std::optional<std::string> body = string_content(text, flavor))
        reads = add_relation_names(*body, flavor, names, nesting + 1) || reads;
      continue;
    }
    // What a statement only writes (INSERT INTO t VALUES …, UPDATE v SET
    // …) reads no view.
    reads = reads || token_is_word(code, token, "FROM") || token_is_word(code, token, "JOIN") ||
            token_is_word(code, token, "USING");
    if (!is_name(token)) continue;
    std::optional<std::string> name = relation_key(code, tokens, n);
    if (name && !has_name(names, *name)) names.push_back(std::move(*name));
  }
  return reads;
}

// The names of `code` that may be a relation's; none where it reads none.
std::vector<std::string> relation_names(std::string_view code, Flavor flavor) {
  std::vector<std::string> names;
  // Names are gathered before it is known whether anything is read, so they are dropped here if
  // nothing is.
  if (!add_relation_names(code, flavor, names, 0)) return {};
  return names;
}

// The views of the names asked (NAME or SCHEMA.NAME, relation_key) that the
// user may read (MariaDB lists no other), with their queries, columns and
// schemas.
std::string view_query(Flavor flavor, std::size_t most) {
  // Both forms return the same four cells, which columns_read takes by position: name, definition,
  // a JSON list of columns and schema. All but the definition are in upper case, to match the
  // folded names asked for.
  if (flavor == Flavor::postgres) {
    // Columns are listed by attnum, without dropped ones and without the system columns numbered
    // below 1, so that their positions line up with the items of the view's select list.
    return fmt::format(
        "SELECT upper(c.relname), pg_catalog.pg_get_viewdef(c.oid), "
        "(SELECT CAST(json_agg(upper(a.attname) ORDER BY a.attnum) AS text) "
        "FROM pg_catalog.pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > 0 "
        "AND NOT a.attisdropped), upper(n.nspname) FROM pg_catalog.pg_class c "
        "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('v', 'm') "
        "AND EXISTS (SELECT FROM json_array_elements_text(CAST($1 AS json)) e(name) "
        "WHERE e.name IN (upper(c.relname), upper(n.nspname) || '.' || upper(c.relname))) "
        "AND pg_catalog.has_table_privilege(c.oid, 'SELECT') LIMIT {}",
        most);
  }
  // The parameter is bound once, in the one-row table `asked`, so both JSON_CONTAINS tests can
  // share it.
  return fmt::format(
      "SELECT UPPER(v.TABLE_NAME), v.VIEW_DEFINITION, (SELECT JSON_ARRAYAGG(UPPER(c.COLUMN_NAME) "
      "ORDER BY c.ORDINAL_POSITION) FROM information_schema.COLUMNS c "
      "WHERE c.TABLE_SCHEMA = v.TABLE_SCHEMA AND c.TABLE_NAME = v.TABLE_NAME), "
      "UPPER(v.TABLE_SCHEMA) FROM information_schema.VIEWS v, (SELECT ? AS names) asked "
      "WHERE JSON_CONTAINS(asked.names, JSON_QUOTE(UPPER(v.TABLE_NAME))) "
      "OR JSON_CONTAINS(asked.names, JSON_QUOTE(CONCAT(UPPER(v.TABLE_SCHEMA), '.', "
      "UPPER(v.TABLE_NAME)))) LIMIT {}",
      most);
}

}  // namespace

// Columns and settings are expected in upper case and variables in lower case, system ones with
// "@@" in front. With nothing to look for, the text comes back without being tokenized.
std::string spelt_as_credentials(std::string_view code, Flavor flavor, const Carriers& carriers) {
  if (carriers.columns.empty() && carriers.settings.empty() && carriers.variables.empty())
    return std::string(code);
  return spelt_within(code, flavor, carriers, 0);
}

// Tells whether a statement may return columns without naming them: through a star, a relation
// used as a whole row, an alias that renames columns, or a literal that mentions one. The first
// pass notes relations and where they are declared, and the second looks for their names anywhere
// else. `columns` must be in upper case.
bool reads_columns_unnamed(std::string_view statement, Flavor flavor,
                           std::span<const std::string> columns) {
  const std::vector<Token> tokens = significant_tokens(statement, flavor);
  // Gives an empty view outside the tokens, also for n - 1 at n = 0, which wraps to a huge index.
  // The neighbour tests in the second pass depend on that.
  const auto text_at = [&](std::size_t n) {
    return n < tokens.size() ? token_text(statement, tokens[n]) : std::string_view();
  };
  const auto word_among = [&](std::size_t n, std::initializer_list<std::string_view> words) {
    return n < tokens.size() && std::any_of(words.begin(), words.end(), [&](std::string_view w) {
             return token_is_word(statement, tokens[n], w);
           });
  };
  // The relations of each FROM and JOIN, by name and alias, and where each
  // is declared.
  std::vector<std::string> relations;
  // Marks the tokens that introduce a relation or an alias, so the second pass doesn't take a
  // declaration for a use.
  std::vector<bool> declaring(tokens.size(), false);
  for (std::size_t n = 0; n < tokens.size(); ++n) {
    const Token& token = tokens[n];
    if (token.kind == TokenKind::string_lit) {
      const std::optional<std::string> content = string_content(text_at(n), flavor);
      const std::string folded = content ? sql_text::ascii_upper(*content) : std::string();
      for (const std::string& column : columns) {
        // A part of the literal is enough, since it may be SQL to be run: 'SELECT code FROM t'
        // contains CODE. An empty column name would be found in any text and is passed over.
        if (!column.empty() && folded.find(column) != std::string::npos) return true;
      }
      continue;
    }
    // A select star and a multiplication are not told apart, so a * b answers true as well.
    if (text_at(n) == "*") return true;
    // After the first relation a comma may bring another: FROM a, b records both A and B.
    if (!word_among(n, {"FROM", "JOIN"}) && !(text_at(n) == "," && !relations.empty())) continue;
    std::size_t at = n + 1;
    if (word_among(at, {"ONLY", "LATERAL"})) ++at;
    // A parenthesis here opens a subquery, whose own FROM this same loop meets further on.
    if (at >= tokens.size() || !is_name(tokens[at])) continue;
    // schema.view: its last part.
    while (at + 2 < tokens.size() && text_at(at + 1) == "." && is_name(tokens[at + 2])) {
      declaring[at] = true;
      at += 2;
    }
    declaring[at] = true;
    relations.push_back(folded_name(statement, tokens[at]));
    ++at;
    if (word_among(at, {"AS"})) ++at;
    // A word that can follow a relation directly is the next clause and no alias: in FROM v WHERE
    // …, WHERE must not be recorded as a relation.
    const bool alias =
        at < tokens.size() && is_name(tokens[at]) &&
        !word_among(at, {"WHERE",   "JOIN",  "ON",     "USING",     "GROUP",  "ORDER",
                         "LIMIT",   "LEFT",  "RIGHT",  "INNER",     "CROSS",  "FULL",
                         "NATURAL", "UNION", "EXCEPT", "INTERSECT", "HAVING", "WINDOW",
                         "OFFSET",  "FETCH", "FOR",    "RETURNING", "SET",    "INTO"});
    if (!alias) continue;
    declaring[at] = true;
    relations.push_back(folded_name(statement, tokens[at]));
    // FROM v AS x(a, b) gives the columns new names, so their own no longer show in the statement.
    if (at + 1 < tokens.size() && tokens[at + 1].kind == TokenKind::open_paren) return true;
  }
  for (std::size_t n = 0; n < tokens.size(); ++n) {
    // A name beside a dot is a qualifier or a qualified column and no whole row. SELECT x FROM v x
    // answers true, since the first x stands for the row; the x in SELECT x.id FROM v x doesn't
    // count.
    if (declaring[n] || !is_name(tokens[n]) || text_at(n + 1) == "." || text_at(n - 1) == ".")
      continue;
    if (has_name(relations, folded_name(statement, tokens[n]))) return true;
  }
  return false;
}

// Returns the columns, in upper case, that hold a credential in the views `code` may read. Names
// missing from the cache are fetched in rounds, columns_of then judges each view after the views
// it reads, and the verdicts are stored at the end.
std::vector<std::string> CredentialViews::columns_read(std::string_view code, Flavor flavor,
                                                       EngineSession& session, bool* judged_all) {
  // Turned true just before the verdicts are stored. An early empty return (no relation read, a
  // failed query, a limit passed) leaves it false, so a caller can tell it from a finished search
  // that found nothing.
  if (judged_all != nullptr) *judged_all = false;
  if (flavor != Flavor::postgres && flavor != Flavor::mysql) return {};
  constexpr int kMostDepth = 3;
  constexpr std::size_t kMostViews = 32;
  constexpr std::size_t kMostNames = 256;
  constexpr std::uint32_t kReadSecs = 5;
  constexpr CellLimits kWhole{.max_text_bytes = 1 << 20, .binary_head_bytes = 1};
  const std::vector<std::string> names = relation_names(code, flavor);
  if (names.empty()) return {};
  // A view read now: its query (none where the user may not read it) and
  // its columns.
  struct Read {
    std::string name;
    std::optional<std::string> query = std::nullopt;
    std::vector<std::string> columns = {};
  };
  std::vector<Read> read;
  // `asked` collects the names of past rounds, and `ask` holds those for the next. Together they
  // keep a name from being sent twice, even where views refer to one another.
  std::vector<std::string> asked;
  std::vector<std::string> ask;
  {
    // Held just for the look at known_ and released before the server is queried, so a slow query
    // doesn't block other users of the cache.
    std::lock_guard lock(mutex_);
    for (const std::string& name : names) {
      if (!known_.contains(name)) ask.push_back(name);
    }
  }
  for (int depth = 0; !ask.empty(); ++depth) {
    // What is still in `ask` after three rounds becomes `unread` below.
    if (depth == kMostDepth) break;
    if (ask.size() > kMostNames) return {};
    const std::string list = json::to_json(ask);
    const std::array<ParamValue, 1> params = {ParamValue(list)};
    Result<ResultPage> page =
        session.query_page_within("", view_query(flavor, kMostViews + 1),
                                  Params(params.data(), params.size()), kWhole, kReadSecs);
    // Returns before anything is stored, so a failed or oversized read leaves no partial verdict
    // in the cache. The query's limit of 33 lets a single round show that it passes 32.
    if (!page || read.size() + page->rows.size() > kMostViews) return {};
    // This round's names are needed further down to match the rows, while `ask` fills up again for
    // the next round.
    const std::vector<std::string> round = std::move(ask);
    asked.insert(asked.end(), round.begin(), round.end());
    // A moved-from vector has no specified content, so it is cleared before it is used again.
    ask.clear();
    for (const CellRow& row : page->rows) {
      // Null for a row that is too short as well as for a cell of another type.
      const auto text_at = [&](std::size_t column) {
        return row.size() <= column ? nullptr : row[column].get_if<Cell::Text>();
      };
      const Cell::Text* name = text_at(0);
      const Cell::Text* query = text_at(1);
      // MariaDB hands the list as a document, PostgreSQL as text.
      const Cell::Json* document = row.size() > 2 ? row[2].get_if<Cell::Json>() : nullptr;
      const Cell::Text* text = text_at(2);
      const std::string* columns = document != nullptr ? &document->value
                                   : text != nullptr   ? &text->value
                                                       : nullptr;
      const Cell::Text* schema = text_at(3);
      if (name == nullptr) continue;
      Read view{.name = name->value};
      if (columns != nullptr) {
        if (Result<json::Value> list = json::parse(*columns)) {
          for (const json::Value& column : list->as_array())
            view.columns.push_back(column.as_string());
        }
      }
      // MariaDB shows a view's query only to whoever may see it.
      if (query != nullptr && !query->value.empty() && !query->truncated.value_or(false)) {
        // A definition that is missing, empty or cut leaves `query` unset, and columns_of then
        // counts each listed column of the view as holding a credential.
        view.query = query->value;
        for (std::string& inner : relation_names(*view.query, flavor)) {
          std::lock_guard lock(mutex_);
          if (!has_name(asked, inner) && !has_name(ask, inner) && !known_.contains(inner))
            ask.push_back(std::move(inner));
        }
      }
      // Kept under each name it was asked by.
      if (schema != nullptr && has_name(round, schema->value + "." + name->value)) {
        // A copy, because the same view can have been asked for as S.V and as V in one round; the
        // bare name takes the original afterwards.
        Read qualified = view;
        qualified.name = schema->value + "." + name->value;
        read.push_back(std::move(qualified));
      }
      if (has_name(round, name->value)) read.push_back(std::move(view));
    }
  }
  // The names left unasked lie deeper than are read: a view over one of
  // them may hold a credential in any column.
  const std::vector<std::string> unread = std::move(ask);
  // Verdicts of this call, kept apart from known_ until the search is complete.
  std::map<std::string, std::vector<std::string>, std::less<>> judged;
  // The names whose verdict is being worked out, from the outermost view inwards.
  std::vector<std::string> judging;
  // A std::function because it calls itself. It looks in this call's verdicts first, then in the
  // cache, and works a verdict out only when neither has one.
  std::function<std::vector<std::string>(const std::string&)> columns_of =
      [&](const std::string& name) -> std::vector<std::string> {
    if (auto found = judged.find(name); found != judged.end()) return found->second;
    {
      std::lock_guard lock(mutex_);
      if (auto found = known_.find(name); found != known_.end()) return found->second;
    }
    std::vector<std::string> out;
    // A name met again while it is still being judged adds nothing, which ends the recursion for
    // views that refer to one another.
    if (has_name(judging, name)) return out;
    judging.push_back(name);
    // A bare name can match views in several schemas, and their columns are then merged.
    for (const Read& view : read) {
      if (view.name != name) continue;
      // Starts with all the view's columns. The narrower verdict replaces them only if the
      // definition could be read and nothing below it was left unread.
      std::vector<std::string> held = view.columns;
      if (view.query) {
        std::vector<std::string> inner;
        bool deeper = false;
        for (const std::string& each : relation_names(*view.query, flavor)) {
          deeper = deeper || has_name(unread, each);
          // The inner views are judged first, and their columns become the carriers for this
          // view's query.
          for (std::string& column : columns_of(each)) inner.push_back(std::move(column));
        }
        if (!deeper) held = credential_columns(*view.query, flavor, view.columns, inner);
      }
      for (std::string& column : held) {
        if (!has_name(out, column)) out.push_back(std::move(column));
      }
    }
    judging.pop_back();
    // A name for which the server returned no view is stored too, with an empty list, so that it
    // needn't be asked for again.
    judged.emplace(name, out);
    return out;
  };
  std::vector<std::string> out;
  for (const std::string& name : names) {
    for (std::string& column : columns_of(name)) {
      if (!has_name(out, column)) out.push_back(std::move(column));
    }
  }
  // Called for its effect on `judged`: names met below the top get their verdict stored as well.
  for (const std::string& name : asked) columns_of(name);
  if (judged_all != nullptr) *judged_all = true;
  // Taken after the last call to columns_of, which locks the same mutex itself.
  std::lock_guard lock(mutex_);
  // If the new verdicts would take the cache past kMostKnown, it is emptied whole and starts again
  // from them.
  if (known_.size() + judged.size() > kMostKnown) known_.clear();
  for (auto& [name, columns] : judged) known_.insert_or_assign(name, std::move(columns));
  return out;
}

// Verdicts are kept by name, with nothing to show that a view was redefined since. Without this
// call after such a change, columns_read would go on giving the old answer.
void CredentialViews::forget() {
  std::lock_guard lock(mutex_);
  known_.clear();
}

// Gathers the places a statement puts a credential in: a named text, tables, settings, large
// objects and the catalogue. `holding` names the tables that earlier statements filled, so a copy
// of a copy is followed too.
StatementFill credential_fill(std::string_view statement, Flavor flavor,
                              std::span<const std::string> holding) {
  StatementFill out;
  // Filled in whether or not the statement hands a credential on, so a DEALLOCATE or CLOSE is
  // reported as well.
  out.named = named_text(statement, flavor);
  const bool hands_on = hands_credential_on(statement, flavor, true);
  // A view's statement writes no table (CREATE OR REPLACE VIEW is no
  // REPLACE INTO).
  std::vector<std::string> views = view_made(statement, flavor);
  if (views.empty()) out.tables = credential_filled_tables(statement, flavor, holding, hands_on);
  // A view or a routine made over a table filled so hands the copy on to
  // whatever reads it, as one over the credential itself does: any of its
  // columns, or what it returns, may be the copy.
  if (!hands_on && !holding.empty() && names_held_within(statement, flavor, holding, 0)) {
    // With COPY in `holding`, CREATE VIEW w AS SELECT a FROM copy adds W, although the statement
    // names no credential.
    std::vector<std::string> made = routine_made(statement, flavor);
    made.insert(made.end(), views.begin(), views.end());
    for (std::string& name : made) out.tables.push_back({.name = std::move(name), .created = true});
  }
  // The rest is for PostgreSQL statements that hand a credential on themselves. The branch above
  // needs the opposite, so a view isn't added twice.
  if (!hands_on || flavor != Flavor::postgres) return out;
  out.settings = settings_set(statement, flavor);
  // These words are looked for in dollar-quoted bodies too, so a DO block that writes a large
  // object counts.
  out.large_objects = spells_word(statement, flavor, {"LO_FROM_BYTEA", "LO_PUT", "LOWRITE"}, 0);
  out.catalogue = spells_word(statement, flavor, {"COMMENT", "EXECUTE"}, 0);
  for (std::string& view : views) out.tables.push_back({.name = std::move(view), .created = true});
  return out;
}

// The counterpart of large_objects in credential_fill: the functions that return a large object's
// bytes, and the catalogue table that stores them.
bool reads_large_objects(std::string_view statement, Flavor flavor) {
  return flavor == Flavor::postgres &&
         spells_word(statement, flavor, {"LO_GET", "LOREAD", "PG_LARGEOBJECT"}, 0);
}

// Judged by the words alone, whichever object is asked about, so a harmless look at the catalogue
// answers true as well.
bool reads_catalogue(std::string_view statement, Flavor flavor) {
  if (flavor == Flavor::mysql) {
    return leading_keyword(statement, flavor) == "SHOW" ||
           spells_word(statement, flavor, {"INFORMATION_SCHEMA"}, 0);
  }
  if (flavor != Flavor::postgres) return false;
  for (const Token& token : significant_tokens(statement, flavor)) {
    if (token.kind != TokenKind::word) continue;
    const std::string word = sql_text::ascii_upper(token_text(statement, token));
    // The suffix covers functions such as obj_description and col_description, which return the
    // text of a COMMENT and don't begin with PG_.
    if (word.starts_with("PG_") || word == "INFORMATION_SCHEMA" || word.ends_with("_DESCRIPTION"))
      return true;
  }
  return false;
}

namespace {

// Whether `code`, or a dollar-quoted body in it, spells one of `words`
// (upper case) as a word.
bool spells_word(std::string_view code, Flavor flavor,
                 std::initializer_list<std::string_view> words, int nesting) {
  constexpr int kMostNesting = 3;
  for (const Token& token : significant_tokens(code, flavor)) {
    const std::string_view text = token_text(code, token);
    // Past the nesting limit a body is skipped like any other literal.
    if (token.kind == TokenKind::string_lit && flavor == Flavor::postgres &&
        text.starts_with('$') && nesting < kMostNesting) {
      const std::optional<std::string> body = string_content(text, flavor);
      if (body && spells_word(*body, flavor, words, nesting + 1)) return true;
      continue;
    }
    if (token.kind != TokenKind::word) continue;
    for (std::string_view word : words) {
      if (token_is_word(code, token, word)) return true;
    }
  }
  return false;
}

// The last part of the name a CREATE statement gives what it makes
// (s.v: v), the name starting at `at`; none where there is none.
std::vector<std::string> made_name(std::string_view statement, const std::vector<Token>& tokens,
                                   std::size_t at) {
  // Stops on the last part: with s.v it moves from s over the dot to v. If something other than a
  // name follows a dot, it stays on the part before.
  while (at + 2 < tokens.size() && is_name(tokens[at]) &&
         token_text(statement, tokens[at + 1]) == ".") {
    at += 2;
  }
  if (at >= tokens.size() || !is_name(tokens[at])) return {};
  return {folded_name(statement, tokens[at])};
}

// The routine a PostgreSQL statement makes (CREATE [OR REPLACE] FUNCTION
// s.f(…), PROCEDURE), by its name's last part; none for any other.
std::vector<std::string> routine_made(std::string_view statement, Flavor flavor) {
  if (flavor != Flavor::postgres) return {};
  const std::vector<Token> tokens = significant_tokens(statement, flavor);
  if (tokens.empty() || !token_is_word(statement, tokens[0], "CREATE")) return {};
  std::size_t at = 1;
  if (word_at(statement, tokens, at, "OR") && word_at(statement, tokens, at + 1, "REPLACE"))
    at += 2;
  // Any other CREATE, a table's or an index's, ends here with nothing.
  if (!word_at(statement, tokens, at, "FUNCTION") && !word_at(statement, tokens, at, "PROCEDURE"))
    return {};
  return made_name(statement, tokens, at + 1);
}

// Whether `code` names a table of `holding`, in its text or the bodies its
// literals hold (a routine's AS $$…$$ or AS '…').
bool names_held_within(std::string_view code, Flavor flavor, std::span<const std::string> holding,
                       int nesting) {
  constexpr int kMostNesting = 3;
  // The text itself is tested before the depth, so a body at the deepest level is still searched,
  // though its own literals are not.
  if (names_table_of(code, flavor, holding)) return true;
  if (nesting == kMostNesting) return false;
  for (const Token& token : significant_tokens(code, flavor)) {
    if (token.kind != TokenKind::string_lit) continue;
    // Plain literals are opened as well as dollar-quoted ones, each level taking off one layer of
    // quoting.
    const std::optional<std::string> body = string_content(token_text(code, token), flavor);
    if (body && names_held_within(*body, flavor, holding, nesting + 1)) return true;
  }
  return false;
}

std::vector<std::string> view_made(std::string_view statement, Flavor flavor) {
  if (flavor != Flavor::postgres) return {};
  const std::vector<Token> tokens = significant_tokens(statement, flavor);
  if (tokens.empty() || !token_is_word(statement, tokens[0], "CREATE")) return {};
  std::size_t at = 1;
  // The words are tried once each, in the order they can stand, and a missing one leaves `at`
  // where it is. For CREATE OR REPLACE TEMP VIEW v, `at` goes from 1 to 4, where VIEW is.
  for (std::string_view word :
       {"OR", "REPLACE", "TEMP", "TEMPORARY", "RECURSIVE", "MATERIALIZED"}) {
    if (word_at(statement, tokens, at, word)) ++at;
  }
  if (!word_at(statement, tokens, at, "VIEW")) return {};
  ++at;
  // Steps over the three words of IF NOT EXISTS to the name.
  if (word_at(statement, tokens, at, "IF")) at += 3;
  return made_name(statement, tokens, at);
}

}  // namespace

}  // namespace cv
