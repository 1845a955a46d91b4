// Oracle result columns and values as the program shows them: the column
// kinds with their display type names, and the cell of every fetched value.
// The statement path, the page and stream readers and the catalog queries
// all convert through here; they differ only in the limits they pass.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/cell.hpp"
#include "core/engine/records.hpp"
#include "engines/oracle/client/client.hpp"

namespace cv::oracle {

enum class ColumnKind : std::uint8_t {
  varchar2, nvarchar2, char_, nchar, rowid, raw, binary_float, binary_double, number, float_, date, timestamp,
  timestamp_tz, timestamp_ltz, interval_ds, interval_ym, clob, nclob, blob, bfile, ref_cursor, boolean, object,
  long_, long_raw, json, xml, int64,
};

struct OracleColumn {
  ColumnKind kind = ColumnKind::varchar2;
  std::uint32_t size = 0;
  std::uint8_t precision = 0;
  std::int8_t scale = 0;
  std::uint8_t fs_precision = 0;
  std::uint8_t lead_precision = 0;
  std::string type_schema;
  std::string type_name;
};

// The kind of a described column; a type number outside the kinds fails
// with "unknown Oracle type number {}".
ClientResult<OracleColumn> oracle_column(const ColumnInfo& info);
ClientResult<std::vector<OracleColumn>> oracle_columns(std::span<const ColumnInfo> infos);

std::string oracle_type_name(const OracleColumn& column);
std::vector<ColumnMeta> oracle_column_metas(std::span<const ColumnInfo> infos, std::span<const OracleColumn> columns);

// One value as a cell. `text_limit` bounds texts (cut on a character
// boundary, marked truncated; a LOB is read only up to the limit and its
// length decides the mark), `binary_head` the hex head of binary values.
// Never fails: a value that cannot be read as its kind asks is unsupported.
Cell oracle_cell(const ValueRef& value, const OracleColumn& column, std::uint64_t text_limit,
                 std::uint64_t binary_head);

// The display text of a date or timestamp value; `fs_precision` digits of
// fraction, for the zoned kinds the zone: its region where the value names
// one (tz_region), else its offset.
std::string oracle_datetime_text(const DateTimeParts& parts, std::uint8_t fs_precision, bool with_offset);

}  // namespace cv::oracle
