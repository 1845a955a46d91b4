/*
 * Turns described Oracle columns and fetched values into the type names and cells the program
 * shows. oracle_columns maps client type numbers to kinds with their sizes and precisions;
 * oracle_column_metas builds the headings from that list, and oracle_cell picks the way to read a
 * value by the same kind. Nothing is kept between calls: the OracleColumn is the only link, so a
 * value must be passed with the column made from its own description. Mapping a column can fail
 * with an error, while a value that cannot be read turns into an unsupported cell.
 */
#include "engines/oracle/values.hpp"

#include <fmt/format.h>

#include "core/cut_text.hpp"
#include "core/float_text.hpp"
#include "engines/oracle/number.hpp"

namespace cv::oracle {

namespace {

using namespace oci;

// Holds for the kinds oracle_cell renders through Cell::number; a kind added to one place belongs
// in the other, or headings and cells disagree.
bool is_numeric(ColumnKind kind) {
  return kind == ColumnKind::binary_float || kind == ColumnKind::binary_double || kind == ColumnKind::number ||
         kind == ColumnKind::float_ || kind == ColumnKind::int64;
}

std::string hex_head(std::string_view bytes, std::uint64_t head) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The minimum is taken in 64 bits before narrowing, so a huge `head` simply means all the bytes.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(head, bytes.size()));
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // Plain char may be signed: without the cast a byte such as 0xAB could be negative and index
    // outside kDigits. As unsigned it gives "ab".
    const auto b = static_cast<unsigned char>(bytes[i]);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace

// Copies only the attributes that matter to the kind; the others keep their zero defaults, and
// oracle_type_name reads just those set here.
ClientResult<OracleColumn> oracle_column(const ColumnInfo& info) {
  OracleColumn c;
  c.size = info.data_size;
  const bool national = info.charset_form == SQLCS_NCHAR;
  switch (info.oci_type) {
    case SQLT_CHR:
      c.kind = national ? ColumnKind::nvarchar2 : ColumnKind::varchar2;
      // National types are declared in characters, while data_size counts bytes: 100 bytes holding
      // 50 characters must show as NVARCHAR2(50).
      if (national) c.size = info.char_size;
      break;
    case SQLT_AFC:
      c.kind = national ? ColumnKind::nchar : ColumnKind::char_;
      if (national) c.size = info.char_size;
      break;
    case SQLT_RDD:
    case SQLT_RID:
      c.kind = ColumnKind::rowid;
      break;
    case SQLT_BIN:
      c.kind = ColumnKind::raw;
      break;
    case SQLT_IBFLOAT:
      c.kind = ColumnKind::binary_float;
      break;
    case SQLT_IBDOUBLE:
      c.kind = ColumnKind::binary_double;
      break;
    case SQLT_NUM:
      c.precision = static_cast<std::uint8_t>(info.precision);
      c.scale = info.scale;
      // A scale of -127 marks a FLOAT only together with a precision. With precision 0 the column
      // is a plain NUMBER, whatever its scale.
      c.kind = info.precision != 0 && info.scale == -127 ? ColumnKind::float_ : ColumnKind::number;
      break;
    case SQLT_DAT:
      c.kind = ColumnKind::date;
      break;
    case SQLT_TIMESTAMP:
    case SQLT_TIMESTAMP_DESC:
      c.kind = ColumnKind::timestamp;
      c.fs_precision = info.fs_precision;
      break;
    case SQLT_TIMESTAMP_TZ:
    case SQLT_TIMESTAMP_TZ_DESC:
      c.kind = ColumnKind::timestamp_tz;
      c.fs_precision = info.fs_precision;
      break;
    case SQLT_TIMESTAMP_LTZ:
    case SQLT_TIMESTAMP_LTZ_DESC:
      c.kind = ColumnKind::timestamp_ltz;
      c.fs_precision = info.fs_precision;
      break;
    case SQLT_INTERVAL_DS:
    case SQLT_INTERVAL_DS_DESC:
      c.kind = ColumnKind::interval_ds;
      // For intervals the description's precision is that of the leading field, days here and
      // years below.
      c.lead_precision = static_cast<std::uint8_t>(info.precision);
      c.fs_precision = info.fs_precision;
      break;
    case SQLT_INTERVAL_YM:
    case SQLT_INTERVAL_YM_DESC:
      c.kind = ColumnKind::interval_ym;
      c.lead_precision = static_cast<std::uint8_t>(info.precision);
      break;
    case SQLT_CLOB:
      c.kind = national ? ColumnKind::nclob : ColumnKind::clob;
      break;
    case SQLT_BLOB:
      c.kind = ColumnKind::blob;
      break;
    case SQLT_BFILEE:
      c.kind = ColumnKind::bfile;
      break;
    case SQLT_RSET:
      c.kind = ColumnKind::ref_cursor;
      break;
    case SQLT_BOL:
      c.kind = ColumnKind::boolean;
      break;
    case SQLT_NTY:
      // XMLTYPE arrives as a named object type like any other, so only its name tells it apart.
      // That matters in oracle_cell, which shows XML as text but other objects as unsupported.
      c.kind = info.type_name == "XMLTYPE" ? ColumnKind::xml : ColumnKind::object;
      c.type_schema = info.type_schema;
      c.type_name = info.type_name;
      break;
    case SQLT_LNG:
      c.kind = ColumnKind::long_;
      break;
    case SQLT_LBI:
      c.kind = ColumnKind::long_raw;
      break;
    case SQLT_JSON:
      c.kind = ColumnKind::json;
      break;
    case SQLT_INT:
      c.kind = ColumnKind::int64;
      break;
    default:
      return std::unexpected(ClientError{0, fmt::format("unknown Oracle type number {}", info.oci_type), 0, false});
  }
  return c;
}

// Keeps the order of `infos`, so an index means the same column in both lists. The first unknown
// type fails the whole call and no partial list is returned.
ClientResult<std::vector<OracleColumn>> oracle_columns(std::span<const ColumnInfo> infos) {
  std::vector<OracleColumn> out;
  out.reserve(infos.size());
  for (const ColumnInfo& info : infos) {
    ClientResult<OracleColumn> c = oracle_column(info);
    if (!c) return std::unexpected(std::move(c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

// Writes the type as it would be declared, leaving out precisions equal to Oracle's defaults: a
// timestamp with 6 fraction digits is just TIMESTAMP, one with 3 is TIMESTAMP(3).
std::string oracle_type_name(const OracleColumn& c) {
  switch (c.kind) {
    case ColumnKind::varchar2: return fmt::format("VARCHAR2({})", c.size);
    case ColumnKind::nvarchar2: return fmt::format("NVARCHAR2({})", c.size);
    case ColumnKind::char_: return fmt::format("CHAR({})", c.size);
    case ColumnKind::nchar: return fmt::format("NCHAR({})", c.size);
    case ColumnKind::rowid: return "ROWID";
    case ColumnKind::raw: return fmt::format("RAW({})", c.size);
    case ColumnKind::binary_float: return "BINARY_FLOAT";
    case ColumnKind::binary_double: return "BINARY_DOUBLE";
    case ColumnKind::number:
      // Precision 0 means none was declared, so this test comes first and the scale is ignored.
      // Precision 10 gives NUMBER(10) with scale 0 and NUMBER(10,2) with scale 2.
      if (c.precision == 0) return "NUMBER";
      if (c.scale == 0) return fmt::format("NUMBER({})", c.precision);
      return fmt::format("NUMBER({},{})", c.precision, c.scale);
    case ColumnKind::float_: return c.precision == 126 ? "FLOAT" : fmt::format("FLOAT({})", c.precision);
    case ColumnKind::date: return "DATE";
    case ColumnKind::timestamp:
      return c.fs_precision == 6 ? "TIMESTAMP" : fmt::format("TIMESTAMP({})", c.fs_precision);
    case ColumnKind::timestamp_tz:
      return c.fs_precision == 6 ? "TIMESTAMP WITH TIME ZONE"
                                 : fmt::format("TIMESTAMP({}) WITH TIME ZONE", c.fs_precision);
    case ColumnKind::timestamp_ltz:
      return c.fs_precision == 6 ? "TIMESTAMP WITH LOCAL TIME ZONE"
                                 : fmt::format("TIMESTAMP({}) WITH LOCAL TIME ZONE", c.fs_precision);
    case ColumnKind::interval_ds:
      return c.lead_precision == 2 && c.fs_precision == 6
                 ? "INTERVAL DAY TO SECOND"
                 : fmt::format("INTERVAL DAY({}) TO SECOND({})", c.lead_precision, c.fs_precision);
    case ColumnKind::interval_ym:
      return c.lead_precision == 2 ? "INTERVAL YEAR TO MONTH"
                                   : fmt::format("INTERVAL YEAR({}) TO MONTH", c.lead_precision);
    case ColumnKind::clob: return "CLOB";
    case ColumnKind::nclob: return "NCLOB";
    case ColumnKind::blob: return "BLOB";
    case ColumnKind::bfile: return "BFILE";
    case ColumnKind::ref_cursor: return "REF CURSOR";
    case ColumnKind::boolean: return "BOOLEAN";
    case ColumnKind::object: return fmt::format("{}.{}", c.type_schema, c.type_name);
    case ColumnKind::long_: return "LONG";
    case ColumnKind::long_raw: return "LONG RAW";
    case ColumnKind::json: return "JSON";
    case ColumnKind::xml: return "XML";
    case ColumnKind::int64: return "INT64 used internally";
  }
  // Every enumerator returns above, so only a value outside the enum gets here.
  return "UNKNOWN";
}

// `columns` sets the length of the result and `infos` gives the names by position; a column with
// no matching info gets an empty name.
std::vector<ColumnMeta> oracle_column_metas(std::span<const ColumnInfo> infos, std::span<const OracleColumn> columns) {
  std::vector<ColumnMeta> out;
  out.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    out.push_back(ColumnMeta{i < infos.size() ? infos[i].name : std::string(), oracle_type_name(columns[i]),
                             is_numeric(columns[i].kind)});
  }
  return out;
}

namespace {

// Collects the digits last first, pads with zeros, then writes them out reversed: 7 in width 2
// becomes "07". The width is a minimum, so a longer value keeps all its digits. The do loop lets 0
// produce a digit.
void put_digits(std::string& out, unsigned value, int width) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < 16);
  while (n < width && n < 16) buf[n++] = '0';
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

// Written by hand: the text of every date and timestamp cell of an export
// goes through here.
std::string oracle_datetime_text(const DateTimeParts& p, std::uint8_t fs_precision, bool with_offset) {
  std::string out;
  out.reserve(40);
  // The sign is written apart from the digits so that it doesn't count towards the padding: year
  // -5 becomes "-0005".
  if (p.year < 0) out.push_back('-');
  // At least four digits, as every other engine writes its years.
  put_digits(out, static_cast<unsigned>(p.year < 0 ? -p.year : p.year), 4);
  out.push_back('-');
  put_digits(out, p.month, 2);
  out.push_back('-');
  put_digits(out, p.day, 2);
  out.push_back(' ');
  put_digits(out, p.hour, 2);
  out.push_back(':');
  put_digits(out, p.minute, 2);
  out.push_back(':');
  put_digits(out, p.second, 2);
  // Precision 0 writes no fraction and no point, which is how a DATE ends at its seconds.
  if (fs_precision >= 1 && fs_precision <= 9) {
    std::uint32_t divisor = 1;
    // Drops the nanosecond digits beyond the precision, cutting rather than rounding: precision 3
    // gives a divisor of 1000000, and 123456789 becomes 123.
    for (int i = fs_precision; i < 9; ++i) divisor *= 10;
    out.push_back('.');
    put_digits(out, p.nanos / divisor, fs_precision);
  }
  if (with_offset && !p.tz_region.empty()) {
    out.push_back(' ');
    out += p.tz_region;
  } else if (with_offset) {
    // Hour and minute each carry the sign, so for an offset under an hour only the minutes show
    // it: 0 and -30 must give "-00:30". The absolute values below keep the sign from being written
    // twice or wrapping in the unsigned cast.
    const bool negative = p.tz_hour < 0 || (p.tz_hour == 0 && p.tz_minute < 0);
    out.push_back(' ');
    out.push_back(negative ? '-' : '+');
    put_digits(out, static_cast<unsigned>(std::abs(p.tz_hour)), 2);
    out.push_back(':');
    put_digits(out, static_cast<unsigned>(std::abs(p.tz_minute)), 2);
  }
  return out;
}

Cell oracle_cell(const ValueRef& value, const OracleColumn& column, std::uint64_t text_limit,
                 std::uint64_t binary_head) {
  // Null is settled before the kind is looked at, so the branches below read only values that are
  // present.
  if (value.is_null()) return Cell::null();
  // Names the column's type in the cell, so the reader still learns what could not be shown.
  const auto unsupported = [&](std::optional<std::string> text = std::nullopt) {
    return Cell::unsupported(oracle_type_name(column), std::move(text));
  };
  switch (column.kind) {
    case ColumnKind::varchar2:
    case ColumnKind::nvarchar2:
    case ColumnKind::char_:
    case ColumnKind::nchar:
    case ColumnKind::rowid:
    case ColumnKind::long_:
    case ColumnKind::xml:
    case ColumnKind::interval_ds:
    case ColumnKind::interval_ym:
    case ColumnKind::json:
      // These kinds come from the client as text already and are only cut to the limit; the last
      // argument is true for JSON alone.
      return cut_text_cell(std::string(value.text()), text_limit, column.kind == ColumnKind::json);
    case ColumnKind::clob:
    case ColumnKind::nclob: {
      // Only the kept part is read, with a few bytes more to see whether
      // anything follows it.
      const std::uint64_t want = text_limit >= UINT64_MAX - 4 ? UINT64_MAX : text_limit + 4;
      // A limit of 100 asks for 104. The bound in `want` keeps the addition from wrapping, which
      // would turn an unlimited read into one of 3.
      ClientResult<std::string> text = value.lob_read(want);
      if (!text) return unsupported();
      return cut_text_cell(std::move(*text), text_limit, false);
    }
    case ColumnKind::number:
    case ColumnKind::float_:
    case ColumnKind::int64: {
      std::optional<std::string> text = oracle_number_text(value.number_bytes());
      if (!text) return unsupported();
      return Cell::number(std::move(*text));
    }
    case ColumnKind::binary_float:
      // Its widening to a double is exact, so narrowing gives the float back
      // and its own shortest digits (0.1, not 0.10000000149011612).
      return Cell::number(float_text(static_cast<float>(value.floating())));
    case ColumnKind::binary_double:
      return Cell::number(double_text(value.floating()));
    case ColumnKind::date:
    case ColumnKind::timestamp:
    case ColumnKind::timestamp_tz:
    case ColumnKind::timestamp_ltz: {
      std::optional<DateTimeParts> parts = value.datetime();
      if (!parts) return unsupported();
      // Both zoned kinds show their zone in the text, but only timestamp_tz sets the flag passed
      // to Cell::temporal below.
      const bool offset = column.kind == ColumnKind::timestamp_tz || column.kind == ColumnKind::timestamp_ltz;
      return Cell::temporal(oracle_datetime_text(*parts, column.kind == ColumnKind::date ? 0 : column.fs_precision,
                                                 offset),
                            column.kind == ColumnKind::timestamp_tz);
    }
    case ColumnKind::raw:
    case ColumnKind::long_raw: {
      const std::string_view bytes = value.raw();
      // The size is that of the whole value in bytes, even when the hex covers only its head.
      return Cell::Binary{bytes.size(), hex_head(bytes, binary_head)};
    }
    case ColumnKind::blob: {
      // The length is asked for separately because the read below fetches no more than the head;
      // the cell can then report the full size without loading the whole BLOB.
      ClientResult<std::uint64_t> length = value.lob_length();
      if (!length) return unsupported();
      ClientResult<std::string> bytes = value.lob_read(std::min<std::uint64_t>(binary_head, *length));
      if (!bytes) return unsupported();
      return Cell::Binary{*length, hex_head(*bytes, binary_head)};
    }
    case ColumnKind::boolean:
      return Cell::boolean(value.boolean());
    case ColumnKind::bfile:
    case ColumnKind::ref_cursor:
    case ColumnKind::object:
      // There is no rendering for these kinds, so the cell stays unsupported but carries the
      // client's text for the value.
      return unsupported(std::string(value.text()));
  }
  return unsupported();
}

}  // namespace cv::oracle
