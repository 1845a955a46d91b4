// Typed reads of the text rows that catalog statements answer. A column the
// statement promises (a non-NULL text, a boolean, a number) that comes back
// NULL or in another form fails the read with an internal error instead of
// being guessed, so a strange server never stops the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "engines/postgres/catalog_queries.hpp"

namespace cv::postgres::catalog {

// internal "The server's answer to a catalog query could not be read."
AppError unreadable_answer();

// A column past the end of the row reads as NULL.
std::optional<std::string> opt_text_at(const TextRow& row, std::size_t index);
Result<std::string> text_at(const TextRow& row, std::size_t index);

// Booleans in the text form: "t" or "f".
Result<bool> bool_at(const TextRow& row, std::size_t index);
Result<std::optional<bool>> opt_bool_at(const TextRow& row, std::size_t index);

// Decimal integers with an optional sign.
Result<std::int64_t> int_at(const TextRow& row, std::size_t index);
Result<std::optional<std::int64_t>> opt_int_at(const TextRow& row, std::size_t index);
// An unsigned 32-bit number (an oid).
Result<std::uint32_t> oid_at(const TextRow& row, std::size_t index);
// A float8 in the server's text form, "Infinity" and "NaN" included.
Result<std::optional<double>> opt_float_at(const TextRow& row, std::size_t index);

// A one-dimensional array in the server's text form ("{a,"b c",NULL}");
// NULL elements are empty optionals. None for text that is not such an array.
std::optional<std::vector<std::optional<std::string>>> parse_pg_array(std::string_view text);
// A text array column whose elements are never NULL; the column itself
// must not be NULL either.
Result<std::vector<std::string>> text_array_at(const TextRow& row, std::size_t index);
// An int8 array column; NULL reads as the empty list.
Result<std::vector<std::int64_t>> opt_int_array_at(const TextRow& row, std::size_t index);

// Parameters as the catalog statements bind them.
inline TextValue text_param(std::string_view text) { return std::string(text); }
inline TextValue opt_text_param(const std::optional<std::string>& text) { return text; }
TextValue int_param(std::int64_t value);
TextValue bool_param(bool value);

}  // namespace cv::postgres::catalog
