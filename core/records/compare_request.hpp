// The two sides and the options of a data compare, the kinds of differences
// a sync script holds, and the sides of a schema diff, as the compare and
// diff commands receive them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json/read.hpp"
#include "core/records/grid.hpp"

namespace cv {

namespace json {
class Writer;
}

// One side of a data compare.
struct CompareTable {
  std::string connection_id;  // the saved connection to open
  std::string database;
  std::optional<std::string> schema;
  std::string table;

  bool operator==(const CompareTable&) const = default;
};

// One side of a schema diff.
struct DiffSide {
  std::string connection_id;
  std::string database;
  std::optional<std::string> schema;

  bool operator==(const DiffSide&) const = default;
};

// How two tables are compared; every key has its default.
struct DataCompareOptions {
  std::vector<std::string> key_columns;  // identify a row on both sides
  std::vector<std::string> columns;      // whose values are compared
  RowFilter rows;
  bool ignore_whitespace = false;
  bool ignore_case = false;
  double float_tolerance = 0.0;
  std::uint32_t max_examples = 1000;  // example rows the compare reports

  bool operator==(const DataCompareOptions&) const = default;
};

// Which differences a sync script contains; all three required.
struct SyncKinds {
  bool insert = false;  // rows missing in the target
  bool update = false;  // rows that differ
  bool remove = false;  // "delete": rows missing in the source

  bool operator==(const SyncKinds&) const = default;
};

// {"connection_id","database","schema","table"}: schema optional.
void write_json(json::Writer& w, const CompareTable& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, CompareTable& out);

// {"connection_id","database","schema"}: schema optional.
void write_json(json::Writer& w, const DiffSide& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, DiffSide& out);

// {"key_columns","columns","rows","ignore_whitespace","ignore_case",
// "float_tolerance","max_examples"}; float_tolerance takes any number.
void write_json(json::Writer& w, const DataCompareOptions& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, DataCompareOptions& out);

// {"insert","update","delete"}.
void write_json(json::Writer& w, const SyncKinds& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, SyncKinds& out);

}  // namespace cv
