// Small operations around statement analysis: a script's command word, its
// first statement, the text of an analysed statement, and literal masking
// for the query history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine_kind.hpp"
#include "core/sql/split_statements.hpp"

namespace cv {

// The first statement's text up to the first white space, upper-cased in
// ASCII ("SELECT*FROM t" gives "SELECT*FROM"); empty without a statement.
std::string leading_keyword(std::string_view script, Flavor flavor);

// The analysis of the first statement alone; none without a statement.
std::optional<StatementInfo> first_statement(std::string_view script, Flavor flavor);

// The slice [start, end) of `script`, not copied. The offsets must come from
// this script.
inline std::string_view statement_text(std::string_view script, std::uint64_t start, std::uint64_t end) {
  return script.substr(start, end - start);
}
inline std::string_view statement_text(std::string_view script, const StatementInfo& info) {
  return statement_text(script, info.start, info.end);
}

// A copy of `script` with every string literal, whatever its quoting,
// replaced by "'…'".
std::string mask_literals(std::string_view script, Flavor flavor);

}  // namespace cv
