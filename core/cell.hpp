// One value of a query result as the program holds it, whatever engine it
// came from, with its JSON form, its display text and its value in JSON
// documents. A cell is a preview: engines may cut long texts and JSON and
// keep only the head of binary values; the cut is marked in the cell.
//
// Cells are plain values, moved or copied with their row, never shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json/read.hpp"

namespace cv {

namespace json {
class Writer;
}

// The alternative a cell holds; the number is the variant index.
enum class CellKind : std::uint8_t {
  null = 0,
  text = 1,
  number = 2,
  boolean = 3,
  temporal = 4,
  json = 5,
  binary = 6,
  unsupported = 7,
};
inline constexpr int kCellKindCount = 8;

// The "kind" string: "null", "text", "number", "bool", "temporal", "json",
// "binary", "unsupported".
std::string_view cell_kind_name(CellKind kind);
std::span<const std::string_view> cell_kind_names();

struct Cell {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  struct Text {
    std::string value;
    // Absent: `value` is the whole value. Set: the producer cut it (true) or
    // said so explicitly (false); readers keep what they are given.
    std::optional<bool> truncated;
    bool operator==(const Text&) const = default;
  };
  // The number exactly as the server wrote it; consumers parse it themselves.
  struct Number {
    std::string value;
    // Held as a floating-point value by an engine whose storage tells
    // integers and reals apart by class, not by type (SQLite's REAL): whole
    // digits are then still a real.
    bool real = false;
    // The same number whichever way it is held, as the engines compare them
    // (SQLite's 1e15 = 1000000000000000).
    bool operator==(const Number& other) const { return value == other.value; }
  };
  struct Bool {
    bool value = false;
    bool operator==(const Bool&) const = default;
  };
  struct Temporal {
    std::string value;
    bool zoned = false;  // the value carries a time zone or offset
    bool operator==(const Temporal&) const = default;
  };
  // The document as the server rendered it, as text.
  struct Json {
    std::string value;
    std::optional<bool> truncated;
    bool operator==(const Json&) const = default;
  };
  struct Binary {
    std::uint64_t length = 0;  // full size in bytes
    // Lower-case hex of the first bytes; 2 * length characters when whole.
    std::string head_hex;
    bool operator==(const Binary&) const = default;
  };
  // A type the engine does not map; shown as text and read-only.
  struct Unsupported {
    std::string type_name;
    std::optional<std::string> value;
    bool operator==(const Unsupported&) const = default;
  };

  using Variant = std::variant<Null, Text, Number, Bool, Temporal, Json, Binary, Unsupported>;

  Cell() = default;
  Cell(Null a) : data(a) {}
  Cell(Text a) : data(std::move(a)) {}
  Cell(Number a) : data(std::move(a)) {}
  Cell(Bool a) : data(a) {}
  Cell(Temporal a) : data(std::move(a)) {}
  Cell(Json a) : data(std::move(a)) {}
  Cell(Binary a) : data(std::move(a)) {}
  Cell(Unsupported a) : data(std::move(a)) {}

  static Cell null() { return Cell{}; }
  static Cell text(std::string value, std::optional<bool> truncated = std::nullopt) {
    return Text{std::move(value), truncated};
  }
  static Cell number(std::string value, bool real = false) { return Number{std::move(value), real}; }
  static Cell boolean(bool value) { return Bool{value}; }
  static Cell temporal(std::string value, bool zoned) { return Temporal{std::move(value), zoned}; }
  static Cell json(std::string value, std::optional<bool> truncated = std::nullopt) {
    return Json{std::move(value), truncated};
  }
  static Cell unsupported(std::string type_name, std::optional<std::string> value = std::nullopt) {
    return Unsupported{std::move(type_name), std::move(value)};
  }

  CellKind kind() const { return static_cast<CellKind>(data.index()); }
  bool is_null() const { return data.index() == 0; }
  // The alternative when the cell holds it, else null.
  template <class A>
  const A* get_if() const {
    return std::get_if<A>(&data);
  }

  bool operator==(const Cell&) const = default;

  Variant data;
};

// A row: cells in column order.
using CellRow = std::vector<Cell>;

// Appends the compact JSON object of `cell` to `out`: "kind" first, then the
// members of its alternative in their fixed order; "truncated" only when the
// flag is set, a number's "real" only when true; "value" of an unsupported
// cell always, null when absent.
void write_cell(std::string& out, const Cell& cell);

// The same bytes as a value of `w` (after a key or as an array element),
// appended straight into its buffer; kept compact in an indented writer too.
void write_json(json::Writer& w, const Cell& cell);

// A row as a JSON array of cell objects, "[]" when empty.
void write_cell_row(std::string& out, std::span<const Cell> row);
void write_cell_row(json::Writer& w, std::span<const Cell> row);

// One member `name` of the object open in `w` holding the cells as an array
// (the writer adds the comma before every member but the first).
void write_cells_field(json::Writer& w, std::string_view name, std::span<const Cell> cells);

// Reads a cell from its object (members in any order, "kind" anywhere) or
// from the array form. Fails with the record reader's messages; on failure
// `out` is left unchanged.
json::ReadStatus read_json(const json::Value& v, Cell& out);
std::expected<Cell, json::ReadError> read_cell(const json::Value& v);
// From JSON text: invalid_input with "{message} at line {} column {}".
Result<Cell> read_cell_text(std::string_view text);

// The text shown or written for a cell; none for Null. Cut values stay cut,
// unmarked; binary is "\x" and its head; unsupported its value or
// "<type_name>".
std::optional<std::string> cell_display_text(const Cell& cell);

// The text of a number as it reads back the class it is held in where
// integers and reals are told apart by their text (SQLite): whole digits of
// a number marked real with ".0" ("1000000000000000.0"); else the digits.
std::string class_kept_number_text(const Cell::Number& number);

// A Binary cell of `bytes`: the full length and the first
// min(max_head, size) bytes as lower-case hex.
Cell binary_cell(std::span<const std::uint8_t> bytes, std::size_t max_head);
Cell binary_cell(std::string_view bytes, std::size_t max_head);

// The value a cell becomes in a JSON document: null, a boolean, the parsed
// document of an uncut Json cell (its text as a string when it does not
// parse as exactly one document), else the display text as a string.
json::Value cell_to_json_value(const Cell& cell);

}  // namespace cv
