// Placeholder classifier: every statement counts as an unrecognised write,
// the answer the classifier gives for what it cannot read, so the read-only
// guard refuses rather than lets through. Replaced by the rule tables.
#include "core/sql/classify.hpp"

namespace cv {

StatementClass classify_statement(std::string_view, std::span<const Token>, Flavor) {
  return StatementClass{};
}

}  // namespace cv
