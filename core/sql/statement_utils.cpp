// Statement utilities built on the tokenizer and the analysis.
#include "core/sql/statement_utils.hpp"

#include "core/text.hpp"
#include "core/sql/tokenizer.hpp"

namespace cv {

std::string leading_keyword(std::string_view script, Flavor flavor) {
  const auto first = first_statement(script, flavor);
  if (!first) return {};
  std::string_view rest = script.substr(first->start);
  // A MySQL statement may open with an executable comment: its word is the
  // first one inside.
  if (rest.starts_with("/*")) {
    SqlLexer lexer(rest, flavor);
    Token token;
    while (lexer.next(token)) {
      if (is_significant(token)) {
        rest.remove_prefix(token.start);
        break;
      }
    }
  }
  return sql_text::ascii_upper(rest.substr(0, sql_text::find_space(rest, 0)));
}

std::optional<StatementInfo> first_statement(std::string_view script, Flavor flavor) {
  auto statements = analyze_statements_with(script, flavor, &classify_statement, 1);
  if (statements.empty()) return std::nullopt;
  return statements.front();
}

std::string mask_literals(std::string_view script, Flavor flavor) {
  static constexpr std::string_view kMaskedLiteral = "'\xE2\x80\xA6'";
  std::string out;
  out.reserve(script.size());
  SqlLexer lexer(script, flavor);
  Token token;
  while (lexer.next(token)) {
    if (token.kind == TokenKind::string_lit) {
      out += kMaskedLiteral;
    } else {
      out += token_text(script, token);
    }
  }
  return out;
}

}  // namespace cv
