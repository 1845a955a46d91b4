// The records of grid edits, table filters and sorts, table pages, document
// pages and key scans, as the interface sends them inside command arguments.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cell.hpp"
#include "core/json/read.hpp"
#include "core/records/object_ref.hpp"

namespace cv {

namespace json {
class Writer;
}

// One column and the display text of its value; no value stands for SQL NULL.
// `kind` is the kind of the cell the text was read from (a row key, a value
// written back as it was shown), so that an engine whose columns hold values
// of any class (SQLite) writes and matches the value it read; none for a
// value the user typed new, which takes the column's own conversion.
struct ColumnValue {
  std::string column;
  std::optional<std::string> value;
  std::optional<CellKind> kind;
  // With the number kind: the cell's `real` mark (Cell::Number), so that a
  // real whose digits are whole goes back a real. Written only when set.
  bool real = false;

  bool operator==(const ColumnValue&) const = default;
};

// One grid edit, tagged by "op". `key` holds the row-identity columns with
// their current values, `values` the columns to write; either may be empty
// here (the statement builder decides what it refuses).
struct RowChange {
  struct Insert {
    std::vector<ColumnValue> values;
    bool operator==(const Insert&) const = default;
  };
  struct Update {
    std::vector<ColumnValue> key;
    std::vector<ColumnValue> values;
    bool operator==(const Update&) const = default;
  };
  struct Delete {
    std::vector<ColumnValue> key;
    bool operator==(const Delete&) const = default;
  };

  // The alternatives stand in the order of kRowChangeOps.
  std::variant<Insert, Update, Delete> change;

  bool operator==(const RowChange&) const = default;
};

inline constexpr std::array<std::string_view, 3> kRowChangeOps = {"insert", "update", "delete"};

// The comparison of a FilterCondition. The order is the wire order of the names.
enum class FilterOp : std::uint8_t {
  eq,
  ne,
  gt,
  gte,
  lt,
  lte,
  contains,
  not_contains,
  starts_with,
  ends_with,
  in,           // the operand is a list written as text
  is_null,      // the operand is the empty string
  is_not_null,  // the operand is the empty string
};

inline constexpr std::array<std::string_view, 13> kFilterOpNames = {
    "eq",           "ne",          "gt",        "gte", "lt",      "lte",         "contains",
    "not_contains", "starts_with", "ends_with", "in",  "is_null", "is_not_null",
};
static_assert(kFilterOpNames.size() == static_cast<std::size_t>(FilterOp::is_not_null) + 1);

std::string_view filter_op_name(FilterOp op);
std::optional<FilterOp> filter_op_from_name(std::string_view name);

struct FilterCondition {
  std::string column;
  FilterOp op = FilterOp::eq;
  std::string value;

  bool operator==(const FilterCondition&) const = default;
};

// Rows whose column contains the text.
struct ColumnSearch {
  std::string column;
  std::string contains;

  bool operator==(const ColumnSearch&) const = default;
};

struct SortSpec {
  std::string column;
  bool descending = false;

  bool operator==(const SortSpec&) const = default;
};

// Which rows of a table a page, a count, an export or a data compare takes.
// Every field has a default: a value-initialised RowFilter is the empty filter.
struct RowFilter {
  // One expression of the engine's SQL typed by the user.
  std::optional<std::string> filter;
  std::vector<ColumnValue> matches;
  std::vector<ColumnSearch> searches;
  std::vector<FilterCondition> conditions;
  // Conditions joined with OR when true, with AND when false.
  bool match_any = false;

  bool operator==(const RowFilter&) const = default;
};

// The request of one table page. The filter fields stand at the top level of
// its JSON object beside the page's own keys; it has no array form.
struct TablePageRequest {
  ObjectRef object;
  // Empty for no ordering.
  std::vector<SortSpec> sort;
  std::uint64_t offset = 0;
  std::uint32_t limit = 0;
  RowFilter rows;

  bool operator==(const TablePageRequest&) const = default;
};

// A page of documents of a collection.
struct FindRequest {
  ObjectRef object;
  std::string filter;
  std::string projection;
  std::string sort;
  // The opaque position of the previous page; absent for the first.
  std::optional<std::string> cursor;
  std::uint32_t limit = 0;

  bool operator==(const FindRequest&) const = default;
};

// The type of a key of a key-value engine. The order is the wire order of the names.
enum class KeyType : std::uint8_t { string, hash, list, set, zset, stream, other };

inline constexpr std::array<std::string_view, 7> kKeyTypeNames = {
    "string", "hash", "list", "set", "zset", "stream", "other",
};
static_assert(kKeyTypeNames.size() == static_cast<std::size_t>(KeyType::other) + 1);

std::string_view key_type_name(KeyType type);
std::optional<KeyType> key_type_from_name(std::string_view name);

// One step of a key scan.
struct ScanRequest {
  std::uint32_t database = 0;
  std::string pattern;
  // Only keys of this type when present.
  std::optional<KeyType> key_type;
  // The opaque position of the previous step; absent to start.
  std::optional<std::string> cursor;
  std::uint32_t count = 0;

  bool operator==(const ScanRequest&) const = default;
};

// Writers write every key in field order, an absent value as null; a tagged
// record writes its tag first. Readers follow the common record rules,
// including the array form (except TablePageRequest).
void write_json(json::Writer& w, const ColumnValue& v);
// A cell kind by its name ("text", "number", ...).
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, CellKind& out);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, ColumnValue& out);

void write_json(json::Writer& w, const RowChange& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, RowChange& out);

void write_json(json::Writer& w, FilterOp op);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, FilterOp& out);

void write_json(json::Writer& w, const FilterCondition& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, FilterCondition& out);

void write_json(json::Writer& w, const ColumnSearch& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, ColumnSearch& out);

void write_json(json::Writer& w, const SortSpec& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, SortSpec& out);

void write_json(json::Writer& w, const RowFilter& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, RowFilter& out);

// Writes the five filter keys into the object being written, for records
// that carry a filter at their own top level.
void write_row_filter_fields(json::Writer& w, const RowFilter& v);

// Reads a RowFilter whose keys stand at the top level of an enclosing
// record's object: the five filter keys are taken by name (each at most
// once), every other key is skipped, a missing key takes its default.
// `object` is the enclosing record's JSON object.
[[nodiscard]] json::ReadStatus read_row_filter_flat(const json::Value& object, RowFilter& out);

void write_json(json::Writer& w, const TablePageRequest& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, TablePageRequest& out);

void write_json(json::Writer& w, const FindRequest& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, FindRequest& out);

void write_json(json::Writer& w, KeyType type);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, KeyType& out);

void write_json(json::Writer& w, const ScanRequest& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, ScanRequest& out);

// Readers of command arguments; the failure is the reading message.
std::expected<RowChange, std::string> read_row_change(const json::Value& v);
// A JSON array of grid edits, read element by element; the first element
// that fails ends the read with its message.
std::expected<std::vector<RowChange>, std::string> read_row_changes(const json::Value& v);
std::expected<RowFilter, std::string> read_row_filter(const json::Value& v);
std::expected<FindRequest, std::string> read_find_request(const json::Value& v);
std::expected<ScanRequest, std::string> read_scan_request(const json::Value& v);
std::expected<TablePageRequest, std::string> read_table_page_request(const json::Value& v);

}  // namespace cv
