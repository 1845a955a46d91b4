/*
 * Follows values through a statement by its MariaDB tokens, without a full parse. Each entry point
 * first cuts its text into significant tokens. The variable scan then walks them once, with a few
 * flags telling whether a name stands where it is set or where it is used, and the body scan cuts
 * out the stretches that start at a writing keyword. The texts a statement runs are left to
 * texts_run, which gets the same tokens.
 */
#include "core/redact_carriers.hpp"

#include <algorithm>
#include <optional>

#include "core/sql/classify.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/sql/token_helpers.hpp"
#include "core/sql/tokenizer.hpp"

namespace cv {
namespace {

std::vector<Token> significant_tokens(std::string_view statement) {
  std::vector<Token> tokens = tokenize_sql(statement, Flavor::mysql);
  std::erase_if(tokens, [](const Token& token) { return !is_significant(token); });
  return tokens;
}

// The parameter is an unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold for bytes above 127.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Past the last token the answer is false, so callers may look ahead with n + 1 or n + 3 without a
// check of their own.
bool is_symbol(std::string_view statement, const std::vector<Token>& tokens, std::size_t n,
               std::string_view symbol) {
  return n < tokens.size() && token_text(statement, tokens[n]) == symbol;
}

// The variable whose "@" is tokens[n]: its name folded, none where the
// "@" starts no user variable.
std::optional<std::string> variable_at(std::string_view statement, const std::vector<Token>& tokens,
                                       std::size_t n) {
  if (!is_symbol(statement, tokens, n, "@") || n + 1 >= tokens.size()) return std::nullopt;
  // The second "@" of an adjoining "@@" starts no user variable, or a system variable that
  // system_variable_at turned down would be taken for one here.
  if (n > 0 && is_symbol(statement, tokens, n - 1, "@") && tokens[n - 1].end == tokens[n].start)
    return std::nullopt;
  const Token& name = tokens[n + 1];
  // The name must touch its "@", so the token offsets are compared: a gap between them makes it no
  // variable.
  if (name.start != tokens[n].end) return std::nullopt;
  std::string out;
  const std::string_view text = token_text(statement, name);
  if (name.kind == TokenKind::word) {
    out = text;
  } else if (name.kind == TokenKind::quoted_ident && text.size() >= 2) {
    out = text.substr(1, text.size() - 2);
  } else if (name.kind == TokenKind::string_lit) {
    out = string_content(text, Flavor::mysql).value_or("");
  }
  // Still empty for an empty quoted name and for a token of another kind, such as the second "@"
  // of "@@".
  if (out.empty()) return std::nullopt;
  return lower(out);
}

// The system variable whose "@@" starts at tokens[n] (@@v, @@session.v),
// folded, with the index of its name's token.
std::optional<std::pair<std::string, std::size_t>> system_variable_at(
    std::string_view statement, const std::vector<Token>& tokens, std::size_t n) {
  const auto adjoins = [&](std::size_t at) {
    return at < tokens.size() && tokens[at].start == tokens[at - 1].end;
  };
  if (!is_symbol(statement, tokens, n, "@") || !is_symbol(statement, tokens, n + 1, "@") ||
      !adjoins(n + 1) || !adjoins(n + 2) || tokens[n + 2].kind != TokenKind::word) {
    return std::nullopt;
  }
  std::size_t name = n + 2;
  const std::string first = lower(token_text(statement, tokens[name]));
  // A scope word is skipped only where a dot and another word follow. For @@session.sql_mode the
  // name is at n + 4; for a lone @@session it stays at n + 2.
  if ((first == "session" || first == "local" || first == "global") &&
      is_symbol(statement, tokens, name + 1, ".") && name + 2 < tokens.size() &&
      tokens[name + 2].kind == TokenKind::word) {
    name += 2;
  }
  return std::pair{lower(token_text(statement, tokens[name])), name};
}

void add_once(std::vector<std::string>& names, std::string name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

}  // namespace

VariableUses variable_uses(std::string_view statement) {
  const std::vector<Token> tokens = significant_tokens(statement);
  const auto word_is = [&](std::size_t n, std::string_view word) {
    return n < tokens.size() && tokens[n].kind == TokenKind::word &&
           token_is_word(statement, tokens[n], word);
  };
  VariableUses out;
  // Targets of SET are recognised at depth 0 only, so a variable inside a subquery or a call's
  // arguments is not taken for one.
  int depth = 0;
  // Where the targets of SET or INTO are being read.
  bool set_targets = false;
  bool into_targets = false;
  // True from SET or a comma until the first token past the target, normally its "=". In SET @a =
  // 1, @b = @a the comma makes @b a target and the second "=" makes the last @a a read.
  bool target = false;
  // The SET begins its statement: a bare name it assigns is a system
  // variable's (SET sql_mode = …), not a column's (UPDATE t SET a = …).
  bool setting = false;
  for (std::size_t n = 0; n < tokens.size(); ++n) {
    const TokenKind kind = tokens[n].kind;
    if (kind == TokenKind::open_paren) ++depth;
    if (kind == TokenKind::close_paren) --depth;
    if (kind == TokenKind::semicolon) set_targets = into_targets = setting = false;
    if (word_is(n, "SET")) {
      set_targets = target = true;
      setting = n == 0 || tokens[n - 1].kind == TokenKind::semicolon;
      continue;
    }
    // Must come before the user variable check, and moves n to the name's token so that the scope
    // and name are not read again as bare words.
    if (const auto system = system_variable_at(statement, tokens, n)) {
      const bool assigned = setting && target && depth == 0;
      add_once(assigned ? out.system_assigned : out.system_read, system->first);
      n = system->second;
      continue;
    }
    // The scope words are let through without ending the target, so in SET SESSION sql_mode = @q
    // the name after SESSION is still recorded as set.
    if (setting && target && depth == 0 && kind == TokenKind::word && !word_is(n, "SESSION") &&
        !word_is(n, "GLOBAL") && !word_is(n, "LOCAL") && is_symbol(statement, tokens, n + 1, "=")) {
      add_once(out.system_assigned, lower(token_text(statement, tokens[n])));
      target = false;
      continue;
    }
    if (word_is(n, "INTO")) {
      into_targets = true;
      continue;
    }
    if (const std::optional<std::string> name = variable_at(statement, tokens, n)) {
      // The name takes one token after its "@", so ":=" is looked for at n + 2 and n + 3. Such a
      // variable is set wherever it stands, even inside brackets.
      const bool walrus =
          is_symbol(statement, tokens, n + 2, ":") && is_symbol(statement, tokens, n + 3, "=");
      const bool assigned = walrus || into_targets || (set_targets && target && depth == 0);
      add_once(assigned ? out.assigned : out.read, *name);
      ++n;
      continue;
    }
    if (depth != 0) continue;
    if (is_symbol(statement, tokens, n, ",")) {
      target = true;
    } else if (into_targets && kind == TokenKind::word) {
      // A word at depth 0 ends the INTO list. In SELECT a INTO @x FROM c WHERE d = @z it is FROM,
      // which leaves @z a read; in INSERT INTO t the table's name ends it at once.
      into_targets = false;
    } else if (set_targets && !word_is(n, "SESSION") && !word_is(n, "GLOBAL") &&
               !word_is(n, "LOCAL")) {
      target = false;
    }
  }
  return out;
}

std::vector<std::string> texts_it_runs(std::string_view statement) {
  const std::vector<Token> tokens = significant_tokens(statement);
  return texts_run(statement, tokens, Flavor::mysql);
}

std::vector<std::string> writing_statements(std::string_view body) {
  const std::vector<Token> tokens = significant_tokens(body);
  std::vector<std::string> out;
  std::optional<std::size_t> start;
  // Cuts from the recorded start up to but not including end, then clears the start; without a
  // start it adds nothing.
  const auto close = [&](std::size_t end) {
    if (start) out.emplace_back(body.substr(*start, end - *start));
    start.reset();
  };
  for (const Token& token : tokens) {
    if (token.kind == TokenKind::semicolon) {
      close(token.start);
      continue;
    }
    // Once a statement has started, further keywords are ignored until its ";", so the UPDATE of
    // an ON DUPLICATE KEY UPDATE stays within its INSERT.
    if (start || token.kind != TokenKind::word) continue;
    for (std::string_view word : {"INSERT", "REPLACE", "UPDATE"}) {
      if (token_is_word(body, token, word)) start = token.start;
    }
  }
  // The last statement may have no ";" and then runs to the end of the body.
  close(body.size());
  return out;
}

}  // namespace cv
