// SQLite values as cells and as catalog texts, and the numeric flag of a
// declared column type. Values are passed as a view of one of SQLite's five
// storage classes, so the same conversions serve values read from a local
// connection and values received over the network.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/cell.hpp"
#include "core/json/value.hpp"

namespace cv::sqlite {

// One value in its storage class. `bytes` (text and blob) is borrowed and
// must outlive the conversion.
struct SqliteValueView {
  enum class Type : std::uint8_t { null, integer, real, text, blob };
  Type type = Type::null;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view bytes;

  static SqliteValueView null() { return {}; }
  static SqliteValueView of_integer(std::int64_t v) { return {Type::integer, v, 0, {}}; }
  static SqliteValueView of_real(double v) { return {Type::real, 0, v, {}}; }
  static SqliteValueView of_text(std::string_view v) { return {Type::text, 0, 0, v}; }
  static SqliteValueView of_blob(std::string_view v) { return {Type::blob, 0, 0, v}; }
};

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The cell of a value. Text becomes Json when the declared type is exactly
// "json" or "jsonb" (ASCII case ignored), else Text; text longer than
// `text_limit` bytes is cut at the last character boundary within it and
// marked truncated. Blob becomes Binary with at most `head_limit` bytes of
// hex. Integers and reals become Number (sqlite_real_cell_text), reals
// marked real. Invalid
// UTF-8 is replaced by U+FFFD before the limit applies. Never fails.
Cell sqlite_value_to_cell(const SqliteValueView& value, std::string_view declared_type,
                          std::uint64_t text_limit, std::uint64_t head_limit);
// The same conversion into an existing cell, reusing its buffer when it
// already holds a value of the same alternative (rows read in a loop).
// Answers false when invalid UTF-8 was replaced.
bool sqlite_value_into_cell(const SqliteValueView& value, std::string_view declared_type,
                            std::uint64_t text_limit, std::uint64_t head_limit, Cell& cell);

// The text of a value for catalog rows: none for NULL, decimal integers,
// reals in their shortest positional form (3.0 gives "3"), text and blob as
// UTF-8 with replacement.
std::optional<std::string> sqlite_value_text(const SqliteValueView& value);

// True when the declared type, ASCII upper-cased, contains INT, REAL, FLOA,
// DOUB, NUM or DEC.
bool column_affinity(std::string_view declared_type);

// The shortest digits that read back as the same double, written out
// positionally without exponent; "inf", "-inf", "NaN".
std::string sqlite_real_text(double value);
// As sqlite_real_text, except that finite whole values below 10^15 in
// magnitude keep exactly one decimal ("3.0", "-0.0").
std::string sqlite_real_cell_text(double value);

// The bytes as valid UTF-8: a copy when they already are, else every
// ill-formed sequence replaced by U+FFFD.
std::string utf8_text(std::string_view bytes);

// The text a JSON parameter is bound as: none for null, a string as it is,
// true and false as 1 and 0, numbers in their shortest form, arrays and
// objects as compact JSON.
std::optional<std::string> param_text(const json::Value& value);

}  // namespace cv::sqlite
