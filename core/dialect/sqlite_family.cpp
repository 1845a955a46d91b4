// The dialects of flavor sqlite: SQLite (also libSQL) and Cloudflare D1,
// which differ in how many parameters one statement may carry and in how a
// column read through text is selected. Names
// follow the PostgreSQL identifier rules and are qualified by the attached
// database.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "core/cell.hpp"
#include "core/dialect/forms.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/float_text.hpp"
#include "core/records/object_ref.hpp"
#include "core/sql/grid_filter.hpp"

namespace cv {

namespace {

// How a column converts the text it is given, by SQLite's rules on the
// declared type: INT reads integers, CHAR, CLOB and TEXT keep text, BLOB
// keeps values as they come, as no type at all does (none), and the rest
// (REAL, FLOA, DOUB, NUMERIC, ...) read numbers (real).
enum class SqliteAffinity : std::uint8_t { integer, text, blob, none, real };

SqliteAffinity sqlite_affinity(std::string_view declared_type) {
  std::string upper(declared_type);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto holds = [&](std::string_view part) { return upper.find(part) != std::string::npos; };
  if (holds("INT")) return SqliteAffinity::integer;
  if (holds("CHAR") || holds("CLOB") || holds("TEXT")) return SqliteAffinity::text;
  if (holds("BLOB")) return SqliteAffinity::blob;
  if (upper.find_first_not_of(" \t\r\n") == std::string::npos) return SqliteAffinity::none;
  // A STRICT table's ANY keeps each value's class; elsewhere its NUMERIC
  // affinity turns a text spelling a number into that number, which is
  // what a value written with its own class becomes there too.
  if (upper == "ANY") return SqliteAffinity::none;
  return SqliteAffinity::real;
}

// The storage class a written value goes in as; `affinity` leaves it to
// the column's own conversion of the text.
enum class StoredAs : std::uint8_t { affinity, text, integer, real, blob };

// Digits exactly as SQLite writes an integer (no sign but "-", no leading
// zero, within 64 bits).
bool is_integer_text(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && std::to_string(value) == text;
}

// Whether the text is how the grid shows a finite real, or the exports
// write one: its shortest positional digits, a whole value below 10^15 with
// ".0", a larger whole value with or without it (class_kept_number_text).
bool is_real_cell_text(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return false;
  std::string shown = double_text(value);
  const bool whole = value == std::trunc(value);
  if (whole && std::fabs(value) < 1e15) shown += ".0";
  return shown == text || (whole && shown + ".0" == text);
}

bool is_infinity_text(std::string_view text) { return text == "inf" || text == "-inf"; }

// A number read from another engine may spell an infinity its own way
// (PostgreSQL's "Infinity").
bool is_read_infinity(std::string_view text) {
  return is_infinity_text(text) || text == "Infinity" || text == "-Infinity";
}

// What a value becomes. One read from a cell keeps the class it was read
// with: a text stays a text whatever it looks like, a number an integer or
// a real, bytes bytes. A value typed new takes the column's affinity; a
// column without one (no type, or BLOB) reads it by how the grid shows each
// class, and a column of real affinity reads "inf" and "-inf" as the
// infinities. A typed text shown the same way as one of those values is
// taken for it: the grid cannot tell them apart either.
StoredAs sqlite_stored_as(SqliteAffinity affinity, std::string_view value,
                          std::optional<CellKind> read_as) {
  if (read_as == CellKind::binary && hex_digits_of(value)) return StoredAs::blob;
  if (read_as == CellKind::number && is_read_infinity(value) && affinity != SqliteAffinity::text) {
    return StoredAs::real;
  }
  // A column of integer or text affinity makes of a text what it read back;
  // one of real affinity would take a text "inf" for the infinity.
  const bool typed = affinity == SqliteAffinity::integer || affinity == SqliteAffinity::text;
  if (read_as && typed) return StoredAs::affinity;
  if (read_as) {
    switch (*read_as) {
      case CellKind::text:
      case CellKind::json:
      case CellKind::temporal:
      case CellKind::binary:
        return StoredAs::text;
      case CellKind::number:
        if (affinity == SqliteAffinity::real) return StoredAs::affinity;
        return is_integer_text(value) ? StoredAs::integer : StoredAs::real;
      default:
        return StoredAs::affinity;
    }
  }
  switch (affinity) {
    case SqliteAffinity::text:
      return StoredAs::affinity;
    // An INTEGER column holds a real infinity as SQLite holds any real
    // there, and the grid shows it "inf": typed, it is that value again.
    case SqliteAffinity::integer:
    case SqliteAffinity::real:
      return is_infinity_text(value) ? StoredAs::real : StoredAs::affinity;
    case SqliteAffinity::blob:
    case SqliteAffinity::none:
      break;
  }
  if (hex_digits_of(value)) return StoredAs::blob;
  if (is_integer_text(value)) return StoredAs::integer;
  if (is_real_cell_text(value) || is_infinity_text(value)) return StoredAs::real;
  return StoredAs::text;
}

}  // namespace

bool sqlite_keeps_any_class(std::string_view declared_type) {
  const SqliteAffinity affinity = sqlite_affinity(declared_type);
  return affinity == SqliteAffinity::none || affinity == SqliteAffinity::blob;
}

std::string sqlite_stored_cast(std::string_view declared_type) {
  switch (sqlite_affinity(declared_type)) {
    case SqliteAffinity::blob:
    case SqliteAffinity::none:
      return "";
    case SqliteAffinity::text:
      return "TEXT";
    case SqliteAffinity::integer:
      // CAST to INTEGER would cut 3.5 to 3; the column keeps it.
      return "NUMERIC";
    case SqliteAffinity::real:
      break;
  }
  std::string upper(declared_type);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const bool real = upper.find("REAL") != std::string::npos || upper.find("FLOA") != std::string::npos ||
                    upper.find("DOUB") != std::string::npos;
  return real ? "REAL" : "NUMERIC";
}

namespace {

class SqliteDialect : public SqlDialect {
 public:
  Flavor flavor() const override { return Flavor::sqlite; }
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_double(name);
  }
  bool needs_quoting(std::string_view name) const override { return needs_quoting_postgres(name); }
  std::string string_literal(std::string_view text) const override {
    return string_literal_single(text);
  }
  // Numbered markers bind by number, not by order of appearance. Values
  // arrive as text, which a column of numeric or text affinity converts
  // itself; what it cannot read is converted here, so that a value goes
  // back as the storage class it was shown from: a column without affinity
  // (no type, or BLOB) takes the digits of an integer or a real as the
  // number and "\x" with hex digits as the bytes, and a column of real
  // affinity takes "inf" and "-inf" as the infinities. A text shown the same
  // way as one of those values is taken for it: the grid cannot tell them
  // apart either.
  std::string typed_placeholder(std::size_t position,
                                std::string_view declared_type) const override {
    const std::string p = placeholder(position);
    switch (sqlite_affinity(declared_type)) {
      case SqliteAffinity::integer:
      case SqliteAffinity::text:
        return p;
      case SqliteAffinity::blob:
      case SqliteAffinity::none:
        // A real as the grid shows it: positional digits, never a leading
        // zero before other digits nor a trailing one after other decimals
        // ("5.0" and "1000000000000000" are reals, "007" and "1.50" texts).
        return fmt::format(
            "CASE WHEN {0} GLOB '\\x*' THEN coalesce(unhex(substr({0}, 3)), {0}) "
            "WHEN CAST(CAST({0} AS INTEGER) AS TEXT) = {0} THEN CAST({0} AS INTEGER) "
            "WHEN {0} NOT GLOB '*[^0-9.-]*' AND {0} GLOB '*[0-9]' AND {0} NOT GLOB '?*-*' "
            "AND {0} NOT GLOB '*.*.*' AND {0} NOT GLOB '0[0-9]*' AND {0} NOT GLOB '-0[0-9]*' "
            "AND {0} NOT GLOB '*.*[0-9]0' AND (instr({0}, '.') > 0 OR length({0}) > 15) "
            "THEN CAST({0} AS REAL) "
            "WHEN {0} = 'inf' THEN 9e999 WHEN {0} = '-inf' THEN -9e999 ELSE {0} END",
            p);
      case SqliteAffinity::real:
        return fmt::format("CASE {0} WHEN 'inf' THEN 9e999 WHEN '-inf' THEN -9e999 ELSE {0} END",
                           p);
    }
    return p;
  }
  // The class is decided here from the value, so that Save binds and the
  // preview writes the same value: the text goes bound as it is and is
  // converted by SQL that does only what the class says.
  std::string value_placeholder(std::size_t position, std::string_view declared_type,
                                std::optional<std::string_view> value,
                                std::optional<CellKind> read_as) const override {
    if (!value) return placeholder(position);
    const std::string p = placeholder(position);
    switch (sqlite_stored_as(sqlite_affinity(declared_type), *value, read_as)) {
      case StoredAs::affinity:
        return typed_placeholder(position, declared_type);
      case StoredAs::text:
        return p;
      case StoredAs::integer:
        // The unary plus drops the CAST's affinity, which would make a key
        // column without one compare its texts as numbers.
        return fmt::format("+CAST({} AS INTEGER)", p);
      case StoredAs::real:
        if (is_read_infinity(*value) && !is_infinity_text(*value)) {
          return fmt::format("CASE {0} WHEN 'Infinity' THEN 9e999 WHEN '-Infinity' THEN -9e999 END", p);
        }
        return fmt::format(
            "CASE {0} WHEN 'inf' THEN 9e999 WHEN '-inf' THEN -9e999 ELSE CAST({0} AS REAL) END", p);
      case StoredAs::blob:
        return fmt::format("unhex(substr({}, 3))", p);
    }
    return p;
  }
  std::optional<std::string> value_literal(std::string_view declared_type, std::string_view value,
                                           std::optional<CellKind> read_as) const override {
    const StoredAs stored = sqlite_stored_as(sqlite_affinity(declared_type), value, read_as);
    // SQLite reads a statement only up to a NUL byte, and its command-line
    // client drops the CR before a line break of a script: such a text goes
    // as its bytes, read back as text, as the SQL export writes it.
    if ((stored == StoredAs::affinity || stored == StoredAs::text) &&
        value.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos) {
      static constexpr char kDigits[] = "0123456789abcdef";
      std::string hex;
      for (const char ch : value) {
        hex += kDigits[static_cast<unsigned char>(ch) >> 4];
        hex += kDigits[static_cast<unsigned char>(ch) & 0xF];
      }
      return fmt::format("CAST({} AS TEXT)", binary_literal(hex));
    }
    switch (stored) {
      case StoredAs::affinity:
        return std::nullopt;
      case StoredAs::text:
        return string_literal(value);
      case StoredAs::integer:
        return std::string(value);
      case StoredAs::real:
        if (is_read_infinity(value)) return value.starts_with('-') ? "-9e999" : "9e999";
        // Digits without a point would read as an integer where they fit one.
        return value.find('.') == std::string_view::npos ? std::string(value) + ".0"
                                                         : std::string(value);
      case StoredAs::blob:
        return binary_literal(*hex_digits_of(value));
    }
    return std::nullopt;
  }
  std::string cast_to_text(std::string_view expression) const override {
    return fmt::format("CAST({} AS TEXT)", expression);
  }
  // SQLite's type affinity decides: a declared type holding INT is an
  // integer, one holding CHAR, CLOB or TEXT text, and one holding BLOB keeps
  // values as they come, which the grid shows only as a hex head and so
  // cannot match in a key. A column without a type stays a key column.
  bool is_key_type(std::string_view declared_type) const override {
    return sqlite_affinity(declared_type) != SqliteAffinity::blob;
  }
  std::string contains_filter(std::string_view column, std::string_view value) const override {
    return fmt::format("CAST({} AS TEXT) LIKE {} ESCAPE '\\'", column, value);
  }
  std::optional<std::string> object_namespace(const ObjectRef& ref) const override {
    if (ref.database.empty()) return std::nullopt;
    return ref.database;
  }
  std::string placeholder(std::size_t position) const override {
    return fmt::format("?{}", position);
  }
  // An INTEGER PRIMARY KEY is the identity already: nothing to add.
  std::optional<std::string_view> identity_clause() const override { return ""; }
  std::string binary_literal(std::string_view hex) const override {
    return fmt::format("X'{}'", hex);
  }
  std::string_view boolean_literal(bool value) const override { return value ? "1" : "0"; }
  std::size_t max_parameters() const override { return 32766; }
  std::string binary_order(std::string_view expression,
                           std::string_view /*declared_type*/) const override {
    return fmt::format("{} COLLATE BINARY", expression);
  }
};

class D1Dialect final : public SqliteDialect {
 public:
  std::size_t max_parameters() const override { return 100; }
  // D1 answers with JavaScript numbers, so an integer goes as its digits;
  // every other value keeps its type.
  std::string select_expression(std::string_view expression,
                                std::string_view /*declared_type*/) const override {
    return fmt::format("CASE typeof({0}) WHEN 'integer' THEN CAST({0} AS TEXT) ELSE {0} END",
                       expression);
  }
};

}  // namespace

const SqlDialect& sqlite_dialect() {
  static const SqliteDialect dialect;
  return dialect;
}

const SqlDialect& d1_dialect() {
  static const D1Dialect dialect;
  return dialect;
}

}  // namespace cv
