// DuckDB values as cells and DuckDB types as the names the user sees.
//
// Results are read as DuckDB data chunks through the vector accessors. Each
// logical type gives what the Arrow type DuckDB exports it as would give:
// the same cell kind, type name and display patterns (dates "%Y-%m-%d",
// timestamps "%Y-%m-%d %H:%M:%S%.f", times "%H:%M:%S%.f", zoned timestamps
// in UTC with "+00:00").
//
// Nested values (LIST, ARRAY, STRUCT, MAP, UNION) are the text of DuckDB's
// own cast to VARCHAR, which casts back to the value: "[1, NULL]",
// "[a, 'b,c', '', 'NULL']" (a text quoted where it could read as something
// else, ' and \ escaped with \; none in an ARRAY, nor JSON in a LIST),
// "{'a': 1}", "{k=1}", a union as its member's text; the values inside in
// DuckDB's own forms ("1e+16", "'12:00:00.5'", "1 year 2 days", "\x00"),
// but for a zoned timestamp, which is written in UTC
// ("2024-01-02 04:30:00+00") whatever the session's zone.
//
// Four types DuckDB exports lossily keep their meaning instead: UHUGEINT
// and VARINT are number cells of their own type names, TIME WITH TIME ZONE
// is a zoned time written with its offset, and BIT is the text of its bits.
#pragma once

#include <duckdb.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/engine/records.hpp"

namespace cv::duckdb {

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// What one column's values need to be read, built once per result.
struct ValueType {
  duckdb_type id = DUCKDB_TYPE_INVALID;
  // The storage type of a DECIMAL or ENUM.
  duckdb_type internal = DUCKDB_TYPE_INVALID;
  std::uint8_t width = 0;
  std::uint8_t scale = 0;
  std::uint64_t array_size = 0;
  // Field names of a STRUCT, member names of a UNION, labels of an ENUM.
  std::vector<std::string> names;
  std::vector<ValueType> children;
  // The library's own name of a type its C interface answers as INVALID.
  std::string undisclosed_name;
  // A VARCHAR that holds JSON, which a LIST shows unquoted.
  bool json = false;
};

// `arrow`, the options of the result the type comes from, names the types
// the library's C interface answers as INVALID (TIME_NS in 1.4); without it
// they stay INVALID and their cells unsupported.
ValueType value_type_of(duckdb_logical_type type, duckdb_arrow_options arrow = nullptr);

// The type name of ColumnMeta and of unsupported cells.
std::string duckdb_type_name(const ValueType& type);
// Integers, floats, decimals, UHUGEINT and VARINT.
bool duckdb_type_numeric(const ValueType& type);

std::vector<ColumnMeta> duckdb_column_meta(const std::vector<std::string>& names,
                                           const std::vector<ValueType>& types);

// Writes one row of cells per row of `chunk` at rows `from`, `from` + 1,
// ... of `out`, growing it as needed. Rows already there are overwritten
// cell by cell, and a cell that held a value of the same kind keeps the
// room of its text, so a reader that reuses its rows allocates nothing per
// value once it has run a while. Columns are read one at a time. Limits as
// append_chunk_rows.
void fill_chunk_rows(duckdb_data_chunk chunk, const std::vector<ValueType>& types,
                     const CellLimits& limits, std::vector<CellRow>& out, std::size_t from);
// The same for rows `first` .. `first` + rows.size() - 1 of `chunk` into
// `rows`; slices of one chunk may be filled on threads of their own.
void fill_chunk_slice(duckdb_data_chunk chunk, const std::vector<ValueType>& types,
                      const CellLimits& limits, std::span<CellRow> rows, std::uint64_t first);

// Appends one row of cells per row of `chunk`, in order. Texts longer than
// the limit are cut on a character boundary and marked truncated; binary
// values keep `binary_head_bytes` bytes as hex.
void append_chunk_rows(duckdb_data_chunk chunk, const std::vector<ValueType>& types,
                       const CellLimits& limits, std::vector<CellRow>& out);

// The exact decimal text of `value` at `scale` (negative scales multiply).
std::string decimal128_text(__int128 value, int scale);
// The same text appended to `out`; the decimals that fit 62 bits are written
// without an allocation.
void append_decimal128(std::string& out, __int128 value, int scale);

}  // namespace cv::duckdb
