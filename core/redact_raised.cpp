#include "core/redact_raised.hpp"

#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/redact_row_echoes.hpp"
#include "core/sql/classify.hpp"
#include "core/sql/token_helpers.hpp"
#include "core/sql/tokenizer.hpp"

namespace cv {
namespace {

constexpr std::string_view kMask = "***";

// What the RAISE statements of the bodies that read a credential say of
// their texts.
struct Raises {
  // Each format's text before its first "%" and after its last.
  std::vector<std::pair<std::string, std::string>> formats;
  // An option set from a value rather than a literal (USING DETAIL = p).
  bool message_from_value = false;
  bool detail_from_value = false;
  bool hint_from_value = false;
};

// The RAISE statements of a PL/pgSQL body: RAISE [level] 'format', args
// [USING option = expression, …].
void read_raises(std::string_view body, Raises& out) {
  std::vector<Token> tokens = tokenize_sql(body, Flavor::postgres);
  std::erase_if(tokens, [](const Token& token) { return !is_significant(token); });
  const auto word_is = [&](std::size_t n, std::string_view word) {
    return n < tokens.size() && tokens[n].kind == TokenKind::word &&
           token_is_word(body, tokens[n], word);
  };
  const auto symbol_is = [&](std::size_t n, std::string_view symbol) {
    return n < tokens.size() && token_text(body, tokens[n]) == symbol;
  };
  for (std::size_t n = 0; n < tokens.size(); ++n) {
    if (!word_is(n, "RAISE")) continue;
    std::size_t at = n + 1;
    for (std::string_view level : {"DEBUG", "LOG", "INFO", "NOTICE", "WARNING", "EXCEPTION"}) {
      if (word_is(at, level)) ++at;
    }
    if (at < tokens.size() && tokens[at].kind == TokenKind::string_lit) {
      if (std::optional<std::string> format =
              string_content(token_text(body, tokens[at]), Flavor::postgres)) {
        const std::size_t first = format->find('%');
        if (first != std::string::npos) {
          const std::size_t last = format->rfind('%');
          out.formats.emplace_back(format->substr(0, first), format->substr(last + 1));
        }
      }
    }
    // The options after USING, each to the next comma or the statement's end.
    int depth = 0;
    bool option = false;
    for (; at < tokens.size() && tokens[at].kind != TokenKind::semicolon; ++at) {
      const Token& token = tokens[at];
      if (token.kind == TokenKind::open_paren) ++depth;
      if (token.kind == TokenKind::close_paren) --depth;
      if (depth != 0) continue;
      if (word_is(at, "USING")) option = true;
      if (!option || token.kind != TokenKind::word || !symbol_is(at + 1, "=")) continue;
      // A literal alone is fixed text; anything else is a value.
      const bool literal = at + 2 < tokens.size() && tokens[at + 2].kind == TokenKind::string_lit &&
                           (at + 3 == tokens.size() ||
                            tokens[at + 3].kind == TokenKind::semicolon || symbol_is(at + 3, ","));
      if (literal) continue;
      if (word_is(at, "MESSAGE")) out.message_from_value = true;
      if (word_is(at, "DETAIL")) out.detail_from_value = true;
      if (word_is(at, "HINT")) out.hint_from_value = true;
    }
    n = at;
  }
}

// The raises of every dollar-quoted body of `statement` that reads a
// credential, and of the bodies inside those.
void collect(std::string_view statement, int nesting, Raises& out) {
  constexpr int kMostNesting = 3;
  for (const Token& token : tokenize_sql(statement, Flavor::postgres)) {
    const std::string_view text = token_text(statement, token);
    if (token.kind != TokenKind::string_lit || !text.starts_with('$')) continue;
    const std::optional<std::string> body = string_content(text, Flavor::postgres);
    if (!body) continue;
    if (reads_credential(*body, Flavor::postgres)) read_raises(*body, out);
    if (nesting < kMostNesting) collect(*body, nesting + 1, out);
  }
}

Raises raises_of(std::string_view statement, Flavor flavor) {
  Raises out;
  if (flavor == Flavor::postgres && statement.find('$') != std::string_view::npos)
    collect(statement, 0, out);
  return out;
}

// `text` masked after its format's fixed start and before its fixed end.
std::string masked_message(std::string_view text, const Raises& raises) {
  // A notice reads "SEVERITY: message".
  std::size_t lead = 0;
  if (const std::size_t colon = text.find(": ");
      colon != std::string_view::npos && colon > 0 &&
      text.substr(0, colon).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
          std::string_view::npos) {
    lead = colon + 2;
  }
  for (const std::size_t from : {lead, std::size_t{0}}) {
    const std::string_view message = text.substr(from);
    for (const auto& [before, after] : raises.formats) {
      if (message.size() >= before.size() + after.size() && message.starts_with(before) &&
          message.ends_with(after)) {
        return std::string(text.substr(0, from + before.size())) + std::string(kMask) + after;
      }
    }
  }
  if (raises.message_from_value) return std::string(text.substr(0, lead)) + std::string(kMask);
  return std::string(text);
}

}  // namespace

std::string mask_raised(std::string_view text, std::string_view statement, Flavor flavor) {
  const Raises raises = raises_of(statement, flavor);
  return masked_message(text, raises);
}

AppError mask_raised(AppError error, std::string_view statement, Flavor flavor) {
  const Raises raises = raises_of(statement, flavor);
  error.message = masked_message(error.message, raises);
  if (error.detail && raises.detail_from_value) error.detail = std::string(kMask);
  if (error.hint && raises.hint_from_value) error.hint = std::string(kMask);
  return error;
}

}  // namespace cv
