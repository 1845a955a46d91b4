// SQL Server values as the token reader decodes them, and their shared forms:
// column metadata and cells, exact decimals and the date and time layouts.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/cell.hpp"
#include "core/engine/records.hpp"

namespace cv::sqlserver {

// The TDS column types by their wire byte.
enum class TdsType : std::uint8_t {
  null_type = 0x1F,
  int1 = 0x30,
  bit = 0x32,
  int2 = 0x34,
  int4 = 0x38,
  datetime4 = 0x3A,
  flt4 = 0x3B,
  money = 0x3C,
  datetime = 0x3D,
  flt8 = 0x3E,
  money4 = 0x7A,
  int8 = 0x7F,
  guid = 0x24,
  intn = 0x26,
  bitn = 0x68,
  decimaln = 0x6A,
  numericn = 0x6C,
  fltn = 0x6D,
  moneyn = 0x6E,
  datetimn = 0x6F,
  daten = 0x28,
  timen = 0x29,
  datetime2n = 0x2A,
  datetimeoffsetn = 0x2B,
  bigvarbinary = 0xA5,
  bigvarchar = 0xA7,
  bigbinary = 0xAD,
  bigchar = 0xAF,
  nvarchar = 0xE7,
  nchar = 0xEF,
  xml = 0xF1,
  udt = 0xF0,
  text = 0x23,
  image = 0x22,
  ntext = 0x63,
  variant = 0x62,
};

// The type name shown for a column, and whether it is numeric; none for a
// byte that is no TDS type.
struct TypeInfo {
  const char* name;
  bool numeric;
};
std::optional<TypeInfo> tds_type_info(std::uint8_t type);

struct ResultColumn {
  std::string name;
  TdsType type = TdsType::null_type;
  // For MONEYN, INTN and the like the width tells money from smallmoney.
  std::uint32_t size = 0;
  std::uint8_t precision = 0;
  std::uint8_t scale = 0;
  std::array<std::uint8_t, 5> collation{};
  bool plp = false;  // sent in partial chunks: the max types, xml, udt
};
std::vector<ColumnMeta> sqlserver_column_metas(const std::vector<ResultColumn>& columns);

struct Null {};
struct Text {
  std::string value;  // UTF-8
  bool cut = false;   // the reader kept only the head of a long value
};
struct Xml { std::string value; };        // UTF-8
struct Binary {
  std::string bytes;
  std::optional<std::uint64_t> full_length;  // when the reader kept only the head
};
struct Guid { std::array<std::uint8_t, 16> bytes{}; };  // in the order of the text form
struct Numeric { __int128 value = 0; std::uint8_t scale = 0; };
struct Money { std::int64_t scaled = 0; };  // in units of 1/10000
struct DateTime { std::int32_t days = 0; std::uint32_t ticks = 0; };  // since 1900, 1/300 s
struct SmallDateTime { std::uint16_t days = 0; std::uint16_t minutes = 0; };
struct Date { std::uint32_t days = 0; };  // since 0001-01-01
struct Time { std::uint64_t units = 0; std::uint8_t scale = 7; };  // 10^-scale s
struct DateTime2 { Date date; Time time; };
struct DateTimeOffset { DateTime2 utc; std::int16_t offset_minutes = 0; };

using Value = std::variant<Null, std::uint8_t, std::int16_t, std::int32_t, std::int64_t, float, double, bool, Text, Xml,
                           Binary, Guid, Numeric, Money, DateTime, SmallDateTime, Date, Time, DateTime2,
                           DateTimeOffset>;

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Never fails: a value that cannot be shown becomes a null cell.
Cell sqlserver_cell(const Value& value, std::uint64_t text_limit, std::uint64_t binary_head);
// The same, a text moved into its cell rather than copied.
Cell sqlserver_cell(Value&& value, std::uint64_t text_limit, std::uint64_t binary_head);

std::string sqlserver_decimal_text(__int128 value, std::uint8_t scale);
// Exact, with trailing fraction zeros dropped: a double is wrong past 15 digits.
std::string sqlserver_money_text(std::int64_t scaled);

// The date and time layouts; none when the value is out of range.
std::optional<std::string> datetime_text(const DateTime& v);
std::optional<std::string> smalldatetime_text(const SmallDateTime& v);
std::optional<std::string> date_text(const Date& v);
std::optional<std::string> time_text(const Time& v);
std::optional<std::string> datetime2_text(const DateTime2& v);
std::optional<std::string> datetimeoffset_text(const DateTimeOffset& v);

}  // namespace cv::sqlserver
