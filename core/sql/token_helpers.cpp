// Token tests of the splitter and the classifiers.
#include "core/sql/token_helpers.hpp"

namespace cv {

int nesting_delta(std::string_view script, const Token& token) {
  switch (token.kind) {
    case TokenKind::open_paren: return 1;
    case TokenKind::close_paren: return -1;
    case TokenKind::symbol:
      if (token.end - token.start != 1) return 0;
      switch (script[token.start]) {
        case '[':
        case '{': return 1;
        case ']':
        case '}': return -1;
        default: return 0;
      }
    default: return 0;
  }
}

bool is_continuation_symbol(std::string_view script, const Token& token) {
  if (token.kind != TokenKind::symbol || token.end - token.start != 1) return false;
  switch (script[token.start]) {
    case '+':
    case ',':
    case '.':
    case ':':
    case '=':
    case '?': return true;
    default: return false;
  }
}

}  // namespace cv
