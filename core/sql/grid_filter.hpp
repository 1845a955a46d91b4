// The WHERE clause of the grid's statements, built from a RowFilter: the
// user's free expression (checked before it is pasted), exact matches,
// column searches and structured conditions, all ANDed. Also the
// StatementBuilder in which every grid statement collects its bound values.
//
// Every failure is an invalid_input error with only the message set.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/records/grid.hpp"

namespace cv {

class SqlDialect;

// Bound values in statement order; an absent value is SQL NULL.
using BoundValues = std::vector<std::optional<std::string>>;

// The values as the sessions take them: a string, or null for NULL.
std::vector<ParamValue> to_param_values(const BoundValues& values);

// The digits of "\x" followed by an even number of hexadecimal digits (the
// exports' text of bytes); none for any other text.
std::optional<std::string_view> hex_digits_of(std::string_view value);

// The text the server reads for a value meant for a column of
// `type_name`, when it differs from the value: a date or timestamp whose
// year is signed, as cells show it, in the server's own form (see
// temporal_input_text). None when the value goes as it is.
std::optional<std::string> dated_input_text(const SqlDialect& dialect, std::string_view type_name,
                                            std::string_view value);

// How a value bound for a binary column reads: as the text it is (grid
// edits, imports), or as "\x" and hexadecimal digits standing for the bytes
// (a data compare's cells), written through the dialect's hex parameter or
// binary literal.
enum class BinaryValues : std::uint8_t { as_text, hex };

// The context of one statement being built. In parameter mode each value is
// appended to `params` and the text gets the dialect's typed placeholder of
// its position; in literal mode (previews only, never run) values are
// written into the text as literals and `params` stays empty.
struct StatementBuilder {
  StatementBuilder(const SqlDialect& dialect, bool inline_literals,
                   BinaryValues binary = BinaryValues::as_text)
      : dialect(dialect), inline_literals(inline_literals), binary(binary) {}

  // The text that stands for `value` in the statement: its typed
  // placeholder (value appended to params) or its literal ("NULL" when
  // absent). With literals, a value the language has no literal for
  // (SqlDialect::has_no_literal) is still a placeholder and a parameter.
  // `read_as`: the kind of the cell the value was read from, none for a
  // value typed new (see SqlDialect::value_placeholder).
  std::string bind(std::optional<std::string_view> value, std::string_view type_name,
                   std::optional<CellKind> read_as = std::nullopt);

  const SqlDialect& dialect;
  bool inline_literals = false;
  BinaryValues binary = BinaryValues::as_text;
  // With literals: a number of a numeric column is written as the number
  // (the preview of grid edits), not as a text literal.
  bool number_literals = false;
  // Key values are numbers read typed, exactly (a compare's), not the text
  // the server shows (a grid's): matched by SqlDialect::exact_key_match.
  bool typed_numbers = false;
  BoundValues params;
};

inline constexpr std::size_t kMaxFilterBytes = 8000;
inline constexpr std::size_t kMaxSearchBytes = 1000;
inline constexpr std::size_t kMaxFilterConditions = 100;
inline constexpr std::size_t kMaxConditionValueBytes = 1000;
inline constexpr std::size_t kMaxInValues = 100;

// The trimmed expression, or none when there is nothing to filter. Refuses
// texts over 8000 bytes, line comments, ";", quotes and comments left open
// and unbalanced parentheses, tokenized in the dialect's flavor.
Result<std::optional<std::string>> validate_filter(const SqlDialect& dialect,
                                                   std::optional<std::string_view> filter);

// " WHERE ..." for the filter, or the empty text when nothing restricts the
// rows. Bound values go to the builder: matches, then searches, then
// conditions.
Result<std::string> build_where_clause(StatementBuilder& builder, const TableStructure& structure,
                                       const RowFilter& filter);

// The SQL of one structured condition.
Result<std::string> build_filter_condition(StatementBuilder& builder,
                                           const TableStructure& structure,
                                           const FilterCondition& condition);

// The dialect's case-insensitive LIKE of the column on `pattern`, the
// pattern bound as text.
std::string contains_predicate(StatementBuilder& builder, const StructureColumn& column,
                               std::string_view pattern);

// The text with "\", "%" and "_" escaped by a backslash for LIKE.
std::string escape_like_pattern(std::string_view text);

// The column named exactly `name` (case-sensitive); "Unknown column `{}`."
// otherwise. The pointer lives as long as `columns`.
Result<const StructureColumn*> require_column(std::span<const StructureColumn> columns,
                                              std::string_view name);

}  // namespace cv
