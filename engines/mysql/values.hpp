// Values of MySQL result rows as the protocol client hands them over, and
// their conversion into the program's cells, column descriptions and the
// optional texts that catalog, monitor and account reads work with.
//
// A statement run as plain text returns every non-NULL value as bytes (the
// server's text form); a prepared statement returns typed integers, floats,
// dates and times and bytes for the rest. Every conversion here accepts
// both shapes. Nothing here fails: invalid UTF-8 is replaced, unknown type
// codes read as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/cell.hpp"
#include "core/float_text.hpp"
#include "core/engine/records.hpp"

namespace cv::mysql {

// The column flags this module reads.
inline constexpr std::uint16_t kUnsignedFlag = 0x20;
inline constexpr std::uint16_t kEnumFlag = 0x100;
inline constexpr std::uint16_t kSetFlag = 0x800;
// The character set number of binary data.
inline constexpr std::uint16_t kBinaryCharset = 63;

// One result column as the protocol describes it.
struct ColumnDesc {
  std::string name;  // the raw name bytes
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
  std::uint16_t charset = 0;
  std::uint8_t decimals = 0;
  // The server marks the column a JSON document (MariaDB's JSON is a
  // LONGTEXT with a check; its extended metadata names the format "json").
  bool json_format = false;
};

struct DateValue {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t micros = 0;
  bool operator==(const DateValue&) const = default;
};

struct TimeValue {
  bool negative = false;
  std::uint32_t days = 0;
  std::uint8_t hours = 0;
  std::uint8_t minutes = 0;
  std::uint8_t seconds = 0;
  std::uint32_t micros = 0;
  bool operator==(const TimeValue&) const = default;
};

struct NullValue {
  bool operator==(const NullValue&) const = default;
};

// One value of a row. Bytes are the server's text form (text protocol) or
// the raw bytes of strings, decimals and binary data (prepared statements).
using Value = std::variant<NullValue, std::string, std::int64_t, std::uint64_t, float, double,
                           DateValue, TimeValue>;

// The values of one row, addressed by 0-based column index.
using Row = std::vector<Value>;

// How much of a long value a cell keeps; none keeps everything.
struct CellCut {
  std::optional<std::size_t> text_limit;
  std::optional<std::size_t> head_limit;
};

// The type name of a column: "enum" and "set" by flag, "json" for a column
// marked a JSON document, else the base name of its type code (the binary choice by character set 63), with
// " unsigned" appended for the UNSIGNED flag.
std::string mysql_type_name(const ColumnDesc& column);

// Whether the type code counts as numeric.
bool mysql_numeric_type(std::uint8_t type);

// The column list of a result, one ColumnMeta per column in order.
std::vector<ColumnMeta> mysql_result_columns(std::span<const ColumnDesc> columns);

// A value as a cell of the column.
Cell mysql_value_to_cell(const ColumnDesc& column, const Value& value, const CellCut& cut);
// The same for a text-protocol bytes value (the hot path of result pages).
Cell mysql_bytes_to_cell(const ColumnDesc& column, std::string_view bytes, const CellCut& cut);

// Cell i of a row as an optional text: none past the end and for NULL;
// bytes decoded with replacement; numbers, dates and times in their text
// forms (dates and times by the value, not by the column).
std::optional<std::string> mysql_cell_text(const Row& row, std::size_t index);

// Cell i as an integer: an optional sign and digits only, within the
// signed 64-bit range; 0 for anything else, NULL and past the end.
std::int64_t mysql_cell_int(const Row& row, std::size_t index);

// An account text split at its last "@"; without "@" all of it is the name
// and there is no host.
std::pair<std::string, std::optional<std::string>> split_account_name(std::string_view text);

// The bytes as valid UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The longest prefix of valid UTF-8 text of at most `limit` bytes that ends
// on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

}  // namespace cv::mysql
