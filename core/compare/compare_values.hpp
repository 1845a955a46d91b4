// When two cells that two engines delivered for the same column count as
// equal, the canonical texts that keys are ordered by, and the value texts
// a sync statement writes into the target. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cell.hpp"

namespace cv {

class SqlDialect;

struct ValueCompareOptions {
  double tolerance = 0.0;  // 0: numbers must match exactly
  bool ignore_whitespace = false;
  bool ignore_case = false;
  // Both sides keep each value's storage class (SQLite): values of another
  // kind, or numbers written otherwise (1 and 1.0), differ.
  bool storage_classes = false;
};

// Source cell `a` against target cell `b`. A shortened cell (a text or JSON
// value marked cut, a binary head shorter than the value) never equals
// anything: the part that was cut may differ.
bool cells_equal(const ValueCompareOptions& options, const Cell& a, const Cell& b);

// For a column that keeps each value as written (PostgreSQL json, a JSON
// kept as text): equal only when the texts are, as the client shows them.
bool stored_texts_equal(const ValueCompareOptions& options, const Cell& a, const Cell& b);

bool texts_equal(bool ignore_whitespace, bool ignore_case, std::string_view a, std::string_view b);

// White-space runs collapsed to one space and the ends trimmed; Unicode
// lower case (per code point, not case folding).
std::string fold_text(bool ignore_whitespace, bool ignore_case, std::string_view text);

// "-" when negative, integer digits without leading zeros ("0" for none),
// then "." and the fraction without trailing zeros when one is left; none
// when the text is no decimal number.
std::optional<std::string> canonical_number(std::string_view text);

// "YYYY-MM-DD HH:MM:SS[.f]" (UTC when the value had an offset),
// "YYYY-MM-DD" or "HH:MM:SS[.f]"; the trimmed text when it is none of them.
std::string canonical_temporal(std::string_view text);

std::optional<bool> cell_as_bool(const Cell& cell);

// The span PostgreSQL compares an interval by, from the text its engine
// writes ("1 year 2 mons -3 days +04:05:06.5"): a month counts 30 days and
// a day 24 hours, so '1 day' and '24:00:00' are one span. The whole days
// and the microseconds past them (0 to a day); none for another text.
struct IntervalSpan {
  std::int64_t days = 0;
  std::int64_t micros = 0;
  bool operator==(const IntervalSpan&) const = default;
};
std::optional<IntervalSpan> interval_span(std::string_view text);

// Whether a number's text spells an infinity ("Infinity", "-inf") or NaN,
// as engines do, each its own way.
bool is_non_finite_text(std::string_view text);

// Whether the cell holds less than the whole value.
bool is_shortened(const Cell& cell);

// The bytes of a MySQL-family BIT (at most 8, the first the highest) as
// the decimal number they spell; none for more or a shortened value.
std::optional<std::string> bits_number(const Cell::Binary& bytes);

// A decimal number of 0 to 2^64 - 1 as the fewest bytes spelling it ("\x"
// and their hex, one byte at least), as a BIT takes it; none for another
// text.
std::optional<std::string> number_bits(std::string_view decimal);
// The bytes of a whole binary cell read as text of `charset`, a MySQL-family
// character set (none given, or one of UTF-8: as UTF-8), given back as
// UTF-8; none when the cell is no binary, is shortened, holds a NUL, or its
// bytes spell no text of that set. Of a set other than UTF-8, latin1 and
// ascii, only bytes that are ASCII are read, as those sets spell them.
std::optional<std::string> binary_as_text(const Cell& cell, std::string_view charset = {});

// Whether a MySQL-family character set keeps its text as UTF-8 bytes, as
// the client reads it ("" for none named).
bool utf8_charset(std::string_view charset);

// The text a sync statement writes for the cell into a target of
// `dialect`; none for NULL.
std::optional<std::string> target_value_text(const SqlDialect& dialect, const Cell& cell);

}  // namespace cv
