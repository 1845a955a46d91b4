// Reading DuckDB vectors into cells.
#include "engines/duckdb/values.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "core/civil_date.hpp"
#include "engines/duckdb/internal/arrow_schema.hpp"

namespace cv::duckdb {
namespace {

// The rate of DuckDB's microsecond types. The timestamp writers take it as units_per_second, next
// to 1, 1000 and 1000000000 for the _S, _MS and _NS types.
constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;

// Takes ownership of `text`: the library allocated it, so it is copied and then given back with
// duckdb_free, and the caller must not use the pointer again. Null gives an empty string.
std::string take_duckdb_string(char* text) {
  std::string out = text != nullptr ? text : "";
  if (text != nullptr) duckdb_free(text);
  return out;
}

// Digit writers of the hot paths: a result of a million rows formats
// millions of numbers and dates.
template <class T>
void append_integer(std::string& out, T value) {
  // The longest 64-bit value, -9223372036854775808, has 20 characters, so to_chars cannot run out
  // of room and its error code need not be looked at.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// Fills the buffer from its end, lowest digit first, then adds zeros up to `width`. The width is a
// minimum: 7 at width 3 gives 007, while 12345 at width 4 stays whole. It must not exceed the 24
// bytes of the buffer; the callers here ask for 9 at most.
void append_padded(std::string& out, std::uint64_t value, int width) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (end - p < width) *--p = '0';
  out.append(p, end);
}

// One bit per row, set for a value and clear for NULL; row 70 is bit 6 of word 1. DuckDB gives a
// null mask when the vector has no NULLs, so null means valid.
bool valid_at(const std::uint64_t* validity, std::uint64_t row) {
  return validity == nullptr || ((validity[row / 64] >> (row % 64)) & 1) != 0;
}

// The view points into the vector and ends with it. A short text lies inside the duckdb_string_t
// itself, so `s` must be the address of the vector's element: a view into a local copy would
// dangle.
std::string_view string_at(void* data, std::uint64_t row) {
  auto* strings = static_cast<duckdb_string_t*>(data);
  duckdb_string_t* s = &strings[row];
  return {duckdb_string_t_data(s), duckdb_string_t_length(*s)};
}

// The upper half goes through an unsigned type so that the shift works on plain bits; the last
// cast brings the sign back. An upper half of -1 with a lower half of all ones gives -1.
__int128 hugeint_value(const duckdb_hugeint& h) {
  return static_cast<__int128>(static_cast<unsigned __int128>(static_cast<std::uint64_t>(h.upper))
                               << 64 |
                               h.lower);
}

unsigned __int128 uhugeint_value(const duckdb_uhugeint& h) {
  return static_cast<unsigned __int128>(h.upper) << 64 | h.lower;
}

// Values that fit 64 bits, 0 among them, go through to_chars, so the loop below may count on a
// non-zero `v`: for 0 it would write nothing. The largest 128-bit value has 39 digits, which fit
// the 48 bytes.
std::string unsigned128_text(unsigned __int128 v) {
  if (v <= std::numeric_limits<std::uint64_t>::max()) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(v));
    return std::string(buf, r.ptr);
  }
  char buf[48];
  char* end = buf + sizeof buf;
  char* p = end;
  while (v != 0) {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(p, end);
}

// The civil date of a day count, in the form the writers below take.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // The qualifier is needed: the bare name would find this wrapper first and hide the function of
  // the outer namespace.
  const CivilDate c = cv::civil_from_days(z);
  y = c.year;
  m = c.month;
  d = c.day;
}

// Two digits at `p`.
void put_two(char* p, unsigned value) {
  // `value` must be below 100: 123 would make the first character '0' + 12, which is past '9'.
  p[0] = static_cast<char>('0' + value / 10);
  p[1] = static_cast<char>('0' + value % 10);
}

// Years before 1 as DuckDB writes them: "0044-03-15 (BC)" for -43.
void append_cast_date(std::string& out, std::int64_t days) {
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civil_from_days(days, y, m, d);
  // The civil calendar used here has a year 0, which is 1 BC, so a year y of 0 or less is written
  // as 1 - y: 0 gives 0001 and -43 gives 0044.
  const bool bc = y <= 0;
  append_padded(out, static_cast<std::uint64_t>(bc ? 1 - y : y), 4);
  out += '-';
  append_padded(out, m, 2);
  out += '-';
  append_padded(out, d, 2);
  if (bc) out += " (BC)";
}

void append_date(std::string& out, std::int64_t days) {
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civil_from_days(days, y, m, d);
  // The fixed buffer holds a four-digit year, hence the range. Day 19723 is 2024-01-01: put_two
  // writes 20, 24, 01 and 01 around the two dashes already in place.
  if (y >= 1 && y <= 9999) {
    // The usual years in one piece.
    char buf[10] = {0, 0, 0, 0, '-', 0, 0, '-', 0, 0};
    put_two(buf, static_cast<unsigned>(y / 100));
    put_two(buf + 2, static_cast<unsigned>(y % 100));
    put_two(buf + 5, m);
    put_two(buf + 8, d);
    out.append(buf, sizeof buf);
    return;
  }
  // Other years as DuckDB's own text has them, which DuckDB reads back: a
  // sign-prefixed year it does not.
  append_cast_date(out, days);
}

// "%.f": the fraction with a dot, in 3, 6 or 9 digits as far as it is not
// zero.
void append_fraction(std::string& out, std::int64_t nanos) {
  // `nanos` is the part below one second. The coarsest unit is tried first: 500000000 gives .500,
  // 500000 gives .000500 and 1 gives .000000001. Zero writes nothing, not even the dot.
  if (nanos == 0) return;
  out += '.';
  if (nanos % 1000000 == 0) {
    append_padded(out, static_cast<std::uint64_t>(nanos / 1000000), 3);
  } else if (nanos % 1000 == 0) {
    append_padded(out, static_cast<std::uint64_t>(nanos / 1000), 6);
  } else {
    append_padded(out, static_cast<std::uint64_t>(nanos), 9);
  }
}

void append_time_of_day_nanos(std::string& out, std::int64_t nanos) {
  // Expects a count of zero or more. 45296500000000 has 45296 whole seconds and gives
  // 12:34:56.500. The fixed buffer has room for a two-digit hour, so 100 hours or more take the
  // padded form below.
  const std::int64_t secs = nanos / 1000000000;
  if (secs / 3600 < 100) {
    char buf[8] = {0, 0, ':', 0, 0, ':', 0, 0};
    put_two(buf, static_cast<unsigned>(secs / 3600));
    put_two(buf + 3, static_cast<unsigned>(secs / 60 % 60));
    put_two(buf + 6, static_cast<unsigned>(secs % 60));
    out.append(buf, sizeof buf);
    append_fraction(out, nanos % 1000000000);
    return;
  }
  append_padded(out, static_cast<std::uint64_t>(secs / 3600), 2);
  out += ':';
  append_padded(out, static_cast<std::uint64_t>(secs / 60 % 60), 2);
  out += ':';
  append_padded(out, static_cast<std::uint64_t>(secs % 60), 2);
  append_fraction(out, nanos % 1000000000);
}

// C++ division cuts toward zero, while days before 1970 need rounding down: -1 / 86400 is 0, but
// the instant lies in day -1. The quotient is lowered when there is a remainder and the signs
// differ. `b` must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// "infinity" or "-infinity" for the values DuckDB keeps for them (the
// type's largest value and its negation); false for any other value.
template <class T>
bool append_infinity(std::string& out, T value) {
  // T must be the type the value is stored in: 32 bits for a DATE, 64 for a timestamp. A day count
  // widened to 64 bits first would no longer equal the limit. The type's lowest value is not an
  // infinity and falls through.
  if (value == std::numeric_limits<T>::max()) {
    out += "infinity";
    return true;
  }
  if (value == -std::numeric_limits<T>::max()) {
    out += "-infinity";
    return true;
  }
  return false;
}

// A timestamp as `units_per_second` units since the epoch.
void append_timestamp(std::string& out, std::int64_t value, std::int64_t units_per_second) {
  // Tested before the arithmetic, which would turn an infinity into an ordinary date. For other
  // values floor_div keeps `rest` within 0 and one day: -1 microsecond is day -1 with 86399999999
  // left, so 1969-12-31 23:59:59.999999.
  if (append_infinity(out, value)) return;
  const std::int64_t units_per_day = 86400 * units_per_second;
  const std::int64_t days = floor_div(value, units_per_day);
  const std::int64_t rest = value - days * units_per_day;
  append_date(out, days);
  out += ' ';
  // `units_per_second` must divide 1000000000 evenly, as 1, 1000, 1000000 and 1000000000 do. A day
  // in nanoseconds fits 64 bits.
  append_time_of_day_nanos(out, rest * (1000000000 / units_per_second));
}

void append_offset(std::string& out, std::int32_t offset_secs) {
  // The sign is taken off first: for -1800 the hour part is 0 and could not carry it. The text is
  // -00:30.
  const char sign = offset_secs < 0 ? '-' : '+';
  const std::int32_t a = offset_secs < 0 ? -offset_secs : offset_secs;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
}

// A FLOAT is written from its own 32 bits, so 0.1 stays 0.1 and does not
// show the digits of its widening to a double.
template <typename Floating>
bool append_not_finite(std::string& out, Floating v, std::string_view nan) {
  // True means the text is written and the caller must stop. append_cast_float depends on it,
  // since it looks for an exponent that the texts of NaN and infinity lack. The two callers differ
  // in the spelling: NaN for the page, nan for the cast.
  if (std::isnan(v)) {
    out += nan;
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

template <typename Floating>
void append_double(std::string& out, Floating v) {
  if (append_not_finite(out, v, "NaN")) return;
  // Without a format to_chars gives the shortest text that reads back, positional or with an
  // exponent. Whole numbers get a .0 so that they still look like floating values: 5 becomes 5.0.
  // With an exponent just the plus is dropped: 1e+20 becomes 1e20, and 1e-07 stays.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) {
    out += text;
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  out += text.substr(0, e);
  out += 'e';
  std::string_view exponent = text.substr(e + 1);
  if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
  out += exponent;
}

void append_hex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The string grows once and is then filled through a pointer. Each byte is read as unsigned,
  // because a negative char would index before the start of the digit table.
  const std::size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  char* p = out.data() + at;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 15];
  }
}

// A BIT's storage: a byte counting the padding bits, then the bits
// big-endian, the padding first.
void append_bits(std::string& out, std::string_view stored) {
  // Example: the bytes 5 and 11111101 hold three bits. The loop starts at bit 5, past the padding,
  // and writes 101. An empty storage writes nothing.
  if (stored.empty()) return;
  const auto padding = static_cast<unsigned char>(stored[0]);
  const std::size_t bits = (stored.size() - 1) * 8;
  for (std::size_t i = padding; i < bits; ++i) {
    const auto byte = static_cast<unsigned char>(stored[1 + i / 8]);
    out += ((byte >> (7 - i % 8)) & 1) != 0 ? '1' : '0';
  }
}

std::string uuid_text(const duckdb_hugeint& h) {
  // DuckDB stores a UUID with its first bit flipped, so that they sort as
  // signed numbers.
  const std::uint64_t upper = static_cast<std::uint64_t>(h.upper) ^ (std::uint64_t{1} << 63);
  // Each half is padded to 16 hex digits, which gives the 32 that are cut into 8, 4, 4, 4 and 12.
  // Without the padding a leading zero would go missing and shift the groups.
  const std::string hex = fmt::format("{:016x}{:016x}", upper, h.lower);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

// A VARINT's storage: a 3-byte header (top bit set for positive numbers,
// then the byte count; every bit inverted for negative ones), then the
// magnitude's bytes big-endian, inverted for negative numbers.
std::string varint_text(std::string_view blob) {
  // Too short for a header, so there is no magnitude to read.
  if (blob.size() < 3) return "0";
  const bool negative = (static_cast<unsigned char>(blob[0]) & 0x80) == 0;
  std::vector<unsigned char> digits;  // base-256 magnitude, big-endian
  for (std::size_t i = 3; i < blob.size(); ++i) {
    auto b = static_cast<unsigned char>(blob[i]);
    digits.push_back(negative ? static_cast<unsigned char>(~b) : b);
  }
  std::string decimal;
  // Long division by ten in base 256; each pass gives one decimal digit, the lowest first. For 256
  // the bytes are 1, 0: the first pass leaves 25 and writes 6, the next ones write 5 and 2, and
  // the reversal gives 256. The remainder is at most 9, so `cur` is at most 2559 and the quotient
  // digit fits a byte. Leading zeros of the quotient are dropped, so `digits` ends up empty and
  // the loop stops.
  while (!digits.empty()) {
    unsigned remainder = 0;
    std::vector<unsigned char> quotient;
    for (const unsigned char d : digits) {
      const unsigned cur = remainder * 256 + d;
      const auto q = static_cast<unsigned char>(cur / 10);
      remainder = cur % 10;
      if (!quotient.empty() || q != 0) quotient.push_back(q);
    }
    decimal += static_cast<char>('0' + remainder);
    digits.swap(quotient);
  }
  if (decimal.empty()) decimal = "0";
  // The sign goes last because the text is reversed on return. Zero keeps none.
  if (negative && decimal != "0") decimal += '-';
  return std::string(decimal.rbegin(), decimal.rend());
}

__int128 decimal_raw(const ValueType& type, void* data, std::uint64_t row) {
  // DuckDB stores a DECIMAL in an integer sized by its width, and `internal` says which. Read at
  // another size, `row` would land on the bytes of other rows. The result is unscaled: 12.34 comes
  // back as 1234.
  switch (type.internal) {
    case DUCKDB_TYPE_SMALLINT:
      return static_cast<std::int16_t*>(data)[row];
    case DUCKDB_TYPE_INTEGER:
      return static_cast<std::int32_t*>(data)[row];
    case DUCKDB_TYPE_BIGINT:
      return static_cast<std::int64_t*>(data)[row];
    default:
      return hugeint_value(static_cast<duckdb_hugeint*>(data)[row]);
  }
}

std::uint64_t enum_index(const ValueType& type, void* data, std::uint64_t row) {
  // The index width depends on the size of the dictionary, so `internal` must come from
  // value_type_of for this same type.
  switch (type.internal) {
    case DUCKDB_TYPE_UTINYINT:
      return static_cast<std::uint8_t*>(data)[row];
    case DUCKDB_TYPE_USMALLINT:
      return static_cast<std::uint16_t*>(data)[row];
    default:
      return static_cast<std::uint32_t*>(data)[row];
  }
}

std::string_view enum_label(const ValueType& type, void* data, std::uint64_t row) {
  // The view points into type.names and lives no longer than `type`. An index past the dictionary
  // gives an empty label.
  const std::uint64_t index = enum_index(type, data, row);
  return index < type.names.size() ? std::string_view(type.names[index]) : std::string_view();
}

// Months are not split into years: 14 months, 3 days and 1500000 microseconds give "14 mons 3 days
// 1.500000000 secs". An interval of zero still writes its seconds, so the text is not empty.
void append_interval(std::string& out, const duckdb_interval& v) {
  // The display of a month-day-nanosecond interval: its non-zero parts.
  bool any = false;
  if (v.months != 0) {
    fmt::format_to(std::back_inserter(out), "{} mons", v.months);
    any = true;
  }
  if (v.days != 0) {
    if (any) out += ' ';
    fmt::format_to(std::back_inserter(out), "{} days", v.days);
    any = true;
  }
  if (v.micros != 0 || !any) {
    if (any) out += ' ';
    const std::int64_t micros = v.micros;
    const bool negative = micros < 0;
    // Negating the lowest 64-bit value would overflow. Adding 1 first keeps the negation in range,
    // and the 1 is given back in unsigned arithmetic.
    const std::uint64_t a = negative ? static_cast<std::uint64_t>(-(micros + 1)) + 1
                                     : static_cast<std::uint64_t>(micros);
    fmt::format_to(std::back_inserter(out), "{}{}.{:09} secs", negative ? "-" : "", a / 1000000,
                   (a % 1000000) * 1000);
  }
}

// Writes the page text of the value at `row` of `vector`.
void append_display(std::string& out, const ValueType& type, duckdb_vector vector,
                    std::uint64_t row);

// A LIST, ARRAY, STRUCT, MAP or UNION value as DuckDB's own cast to VARCHAR
// writes it, so NULL and the empty text differ and the text casts back.
void append_nested(std::string& out, const ValueType& type, duckdb_vector vector, void* data,
                   std::uint64_t row);

// The same with the vector's data already at hand: a column read in bulk
// asks the library for it once per chunk.
void append_display(std::string& out, const ValueType& type, duckdb_vector vector, void* data,
                    std::uint64_t row) {
  // The id decides how the raw `data` is read, so `type` must describe this very vector. Validity
  // is not looked at here: callers test for NULL first. An id without a case writes nothing.
  switch (type.id) {
    case DUCKDB_TYPE_BOOLEAN:
      out += static_cast<bool*>(data)[row] ? "true" : "false";
      return;
    case DUCKDB_TYPE_TINYINT:
      append_integer(out, static_cast<std::int8_t*>(data)[row]);
      return;
    case DUCKDB_TYPE_SMALLINT:
      append_integer(out, static_cast<std::int16_t*>(data)[row]);
      return;
    case DUCKDB_TYPE_INTEGER:
      append_integer(out, static_cast<std::int32_t*>(data)[row]);
      return;
    case DUCKDB_TYPE_BIGINT:
      append_integer(out, static_cast<std::int64_t*>(data)[row]);
      return;
    case DUCKDB_TYPE_UTINYINT:
      append_integer(out, static_cast<std::uint8_t*>(data)[row]);
      return;
    case DUCKDB_TYPE_USMALLINT:
      append_integer(out, static_cast<std::uint16_t*>(data)[row]);
      return;
    case DUCKDB_TYPE_UINTEGER:
      append_integer(out, static_cast<std::uint32_t*>(data)[row]);
      return;
    case DUCKDB_TYPE_UBIGINT:
      append_integer(out, static_cast<std::uint64_t*>(data)[row]);
      return;
    case DUCKDB_TYPE_FLOAT:
      append_double(out, static_cast<float*>(data)[row]);
      return;
    case DUCKDB_TYPE_DOUBLE:
      append_double(out, static_cast<double*>(data)[row]);
      return;
    case DUCKDB_TYPE_HUGEINT:
      // A HUGEINT is written as a decimal of scale 0, which shares the short 64-bit path for the
      // usual values.
      append_decimal128(out, hugeint_value(static_cast<duckdb_hugeint*>(data)[row]), 0);
      return;
    case DUCKDB_TYPE_UHUGEINT:
      out += unsigned128_text(uhugeint_value(static_cast<duckdb_uhugeint*>(data)[row]));
      return;
    case DUCKDB_TYPE_DECIMAL:
      append_decimal128(out, decimal_raw(type, data, row), type.scale);
      return;
    case DUCKDB_TYPE_BIGNUM:
      out += varint_text(string_at(data, row));
      return;
    case DUCKDB_TYPE_DATE: {
      const std::int32_t days = static_cast<std::int32_t*>(data)[row];
      if (!append_infinity(out, days)) append_date(out, days);
      return;
    }
    case DUCKDB_TYPE_TIME:
      append_time_of_day_nanos(out, static_cast<std::int64_t*>(data)[row] * 1000);
      return;
    case DUCKDB_TYPE_TIME_NS:
      append_time_of_day_nanos(out, static_cast<std::int64_t*>(data)[row]);
      return;
    case DUCKDB_TYPE_TIME_TZ: {
      const duckdb_time_tz_struct t = duckdb_from_time_tz(static_cast<duckdb_time_tz*>(data)[row]);
      // The parts are joined in 64 bits, as a day of microseconds, 86400000000, does not fit 32.
      const std::int64_t micros =
          ((std::int64_t{t.time.hour} * 60 + t.time.min) * 60 + t.time.sec) * kMicrosPerSecond +
          t.time.micros;
      append_time_of_day_nanos(out, micros * 1000);
      append_offset(out, t.offset);
      return;
    }
    case DUCKDB_TYPE_TIMESTAMP:
      append_timestamp(out, static_cast<std::int64_t*>(data)[row], kMicrosPerSecond);
      return;
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      // The vectors hold UTC instants whatever the session's zone.
    {
      const std::int64_t value = static_cast<std::int64_t*>(data)[row];
      append_timestamp(out, value, kMicrosPerSecond);
      // An infinity has no offset.
      if (value != std::numeric_limits<std::int64_t>::max() &&
          value != -std::numeric_limits<std::int64_t>::max()) {
        out += "+00:00";
      }
      return;
    }
    case DUCKDB_TYPE_TIMESTAMP_S:
      append_timestamp(out, static_cast<std::int64_t*>(data)[row], 1);
      return;
    case DUCKDB_TYPE_TIMESTAMP_MS:
      append_timestamp(out, static_cast<std::int64_t*>(data)[row], 1000);
      return;
    case DUCKDB_TYPE_TIMESTAMP_NS:
      append_timestamp(out, static_cast<std::int64_t*>(data)[row], 1000000000);
      return;
    case DUCKDB_TYPE_INTERVAL:
      append_interval(out, static_cast<duckdb_interval*>(data)[row]);
      return;
    case DUCKDB_TYPE_VARCHAR:
      out += string_at(data, row);
      return;
    case DUCKDB_TYPE_BLOB:
      append_hex(out, string_at(data, row));
      return;
    case DUCKDB_TYPE_BIT:
      append_bits(out, string_at(data, row));
      return;
    case DUCKDB_TYPE_UUID:
      out += uuid_text(static_cast<duckdb_hugeint*>(data)[row]);
      return;
    case DUCKDB_TYPE_ENUM:
      out += enum_label(type, data, row);
      return;
    case DUCKDB_TYPE_LIST:
    case DUCKDB_TYPE_ARRAY:
    case DUCKDB_TYPE_STRUCT:
    case DUCKDB_TYPE_MAP:
    case DUCKDB_TYPE_UNION:
      append_nested(out, type, vector, data, row);
      return;
    default:
      return;
  }
}

void append_display(std::string& out, const ValueType& type, duckdb_vector vector,
                    std::uint64_t row) {
  append_display(out, type, vector, duckdb_vector_get_data(vector), row);
}

// DuckDB's own VARCHAR forms of the values a nested value holds, where the
// page's form of a top-level value differs from them.

// The fraction of `digits` digits with its trailing zeros dropped.
void append_trimmed_fraction(std::string& out, std::uint64_t fraction, int digits) {
  // Zero must leave here: it divides by ten for ever. Otherwise each dropped zero shortens the
  // width too, so leading zeros stay: 500000 of 6 digits gives .5, and 50 of 6 gives .00005.
  if (fraction == 0) return;
  while (fraction % 10 == 0) {
    fraction /= 10;
    --digits;
  }
  out += '.';
  append_padded(out, fraction, digits);
}

void append_cast_time(std::string& out, std::uint64_t units, std::uint64_t units_per_second,
                      int digits) {
  // `digits` must be the number of decimal places in `units_per_second`, 6 for 1000000. So
  // 14706500000 microseconds are 14706 seconds with 500000 left, and give 04:05:06.5.
  const std::uint64_t secs = units / units_per_second;
  append_padded(out, secs / 3600, 2);
  out += ':';
  append_padded(out, secs / 60 % 60, 2);
  out += ':';
  append_padded(out, secs % 60, 2);
  append_trimmed_fraction(out, units % units_per_second, digits);
}


void append_cast_timestamp(std::string& out, std::int64_t value, std::int64_t units_per_second,
                           int digits) {
  // The steps of append_timestamp with the cast's date and time forms. floor_div makes the rest of
  // the day zero or more, which the unsigned cast below needs. At one unit per second there is no
  // fraction, so a `digits` of 0 is not used.
  if (append_infinity(out, value)) return;
  const std::int64_t units_per_day = 86400 * units_per_second;
  const std::int64_t days = floor_div(value, units_per_day);
  append_cast_date(out, days);
  out += ' ';
  append_cast_time(out, static_cast<std::uint64_t>(value - days * units_per_day),
                   static_cast<std::uint64_t>(units_per_second), digits);
}

// "+05", "+05:30", "+05:30:15": minutes and seconds only where not zero.
void append_cast_offset(std::string& out, std::int32_t offset_secs) {
  out += offset_secs < 0 ? '-' : '+';
  const auto a = static_cast<std::uint64_t>(offset_secs < 0 ? -offset_secs : offset_secs);
  append_padded(out, a / 3600, 2);
  // Minutes are left out when seconds are zero as well, not whenever they are zero themselves:
  // 18015 gives +05:00:15.
  if (a % 3600 == 0) return;
  out += ':';
  append_padded(out, a / 60 % 60, 2);
  if (a % 60 == 0) return;
  out += ':';
  append_padded(out, a % 60, 2);
}

// "1 year 2 months 3 days 04:05:06.5", each part only where not zero.
void append_cast_interval(std::string& out, const duckdb_interval& v) {
  // Marks where this interval starts. `out` may already hold the text around a nested value, so
  // the separators and the test for an empty interval compare with this mark and not with an empty
  // string.
  const std::size_t at = out.size();
  const auto part = [&](std::int64_t value, std::string_view unit) {
    if (value == 0) return;
    if (out.size() != at) out += ' ';
    append_integer(out, value);
    out += ' ';
    out += unit;
    if (value != 1 && value != -1) out += 's';
  };
  // Division and remainder both cut toward zero, so each part carries its own sign: -14 months
  // give "-1 year -2 months".
  part(v.months / 12, "year");
  part(v.months % 12, "month");
  part(v.days, "day");
  if (v.micros != 0) {
    if (out.size() != at) out += ' ';
    if (v.micros < 0) out += '-';
    const std::uint64_t a = v.micros < 0 ? static_cast<std::uint64_t>(-(v.micros + 1)) + 1
                                         : static_cast<std::uint64_t>(v.micros);
    append_cast_time(out, a, kMicrosPerSecond, 6);
  } else if (out.size() == at) {
    // No part was written, so the interval is zero.
    out += "00:00:00";
  }
}

// The shortest digits that read back, positional for exponents -4 to 15
// ("1000000000000000.0", "0.0001"), else "1e+16", "1e-05".
template <typename Floating>
void append_cast_float(std::string& out, Floating v) {
  if (append_not_finite(out, v, "nan")) return;
  char buf[64];
  // The scientific form is taken apart into sign, digits and exponent, and the text is rebuilt
  // from them. 123.5 comes as 1.235e+02, so the digits are 1235 and the exponent is 2.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the dot
  int exponent = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  if (exponent < -4 || exponent >= 16) {
    // One digit before the dot and none after it when there is just one: digits 15 with exponent
    // 20 give 1.5e+20, while a single 1 with exponent 16 gives 1e+16.
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    append_padded(out, static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent), 2);
    return;
  }
  if (exponent < 0) {
    // The first digit stands at place -exponent after the dot, so one zero fewer comes before it:
    // 1.2e-04 gives three zeros and then 12, which is 0.00012.
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  // The number of digits before the dot. Digits 1235 with exponent 2 split after three, as 123.5.
  // Where there are fewer digits, zeros fill up: 1e+15 needs 16, so 15 zeros and .0 follow the 1.
  // Zero takes this way too and gives 0.0.
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
    out += ".0";
    return;
  }
  out.append(digits, 0, whole);
  out += '.';
  out.append(digits, whole);
}

// Bytes as DuckDB writes them: printable ASCII as itself, but for the
// quotes and the backslash, the rest as \xHH.
void append_cast_blob(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // The byte is compared as unsigned, so 128 and above count as large and not as negative. A
    // line feed gives \x0A and a single quote \x27.
    if (b >= 32 && b <= 126 && c != '"' && c != '\'' && c != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    }
  }
}

bool is_nested_type(duckdb_type id) {
  switch (id) {
    case DUCKDB_TYPE_LIST:
    case DUCKDB_TYPE_ARRAY:
    case DUCKDB_TYPE_STRUCT:
    case DUCKDB_TYPE_MAP:
    case DUCKDB_TYPE_UNION:
      return true;
    default:
      return false;
  }
}

// The VARCHAR cast's text of a value that is not nested.
void append_cast_scalar(std::string& out, const ValueType& type, duckdb_vector vector, void* data,
                        std::uint64_t row) {
  // The cases are the types whose cast differs from the page's form: a DOUBLE of 1e20 is 1e20 on
  // the page and 1e+20 here, and half a second is .500 there and .5 here. The rest share
  // append_display.
  switch (type.id) {
    case DUCKDB_TYPE_FLOAT:
      append_cast_float(out, static_cast<float*>(data)[row]);
      return;
    case DUCKDB_TYPE_DOUBLE:
      append_cast_float(out, static_cast<double*>(data)[row]);
      return;
    case DUCKDB_TYPE_DATE: {
      const std::int32_t days = static_cast<std::int32_t*>(data)[row];
      if (!append_infinity(out, days)) append_cast_date(out, days);
      return;
    }
    case DUCKDB_TYPE_TIME:
      append_cast_time(out, static_cast<std::uint64_t>(static_cast<std::int64_t*>(data)[row]),
                       kMicrosPerSecond, 6);
      return;
    case DUCKDB_TYPE_TIME_NS:
      append_cast_time(out, static_cast<std::uint64_t>(static_cast<std::int64_t*>(data)[row]),
                       1000000000, 9);
      return;
    case DUCKDB_TYPE_TIME_TZ: {
      const duckdb_time_tz_struct t = duckdb_from_time_tz(static_cast<duckdb_time_tz*>(data)[row]);
      const std::uint64_t micros =
          ((static_cast<std::uint64_t>(t.time.hour) * 60 + static_cast<std::uint64_t>(t.time.min)) * 60 +
           static_cast<std::uint64_t>(t.time.sec)) * kMicrosPerSecond +
          static_cast<std::uint64_t>(t.time.micros);
      append_cast_time(out, micros, kMicrosPerSecond, 6);
      append_cast_offset(out, t.offset);
      return;
    }
    case DUCKDB_TYPE_TIMESTAMP:
      append_cast_timestamp(out, static_cast<std::int64_t*>(data)[row], kMicrosPerSecond, 6);
      return;
    case DUCKDB_TYPE_TIMESTAMP_S:
      append_cast_timestamp(out, static_cast<std::int64_t*>(data)[row], 1, 0);
      return;
    case DUCKDB_TYPE_TIMESTAMP_MS:
      append_cast_timestamp(out, static_cast<std::int64_t*>(data)[row], 1000, 3);
      return;
    case DUCKDB_TYPE_TIMESTAMP_NS:
      append_cast_timestamp(out, static_cast<std::int64_t*>(data)[row], 1000000000, 9);
      return;
    case DUCKDB_TYPE_TIMESTAMP_TZ: {
      // The instant in UTC, which casts back to itself whatever the
      // session's zone.
      const std::int64_t value = static_cast<std::int64_t*>(data)[row];
      if (!append_infinity(out, value)) {
        append_cast_timestamp(out, value, kMicrosPerSecond, 6);
        out += "+00";
      }
      return;
    }
    case DUCKDB_TYPE_INTERVAL:
      append_cast_interval(out, static_cast<duckdb_interval*>(data)[row]);
      return;
    case DUCKDB_TYPE_BLOB:
      append_cast_blob(out, string_at(data, row));
      return;
    default:
      append_display(out, type, vector, data, row);
      return;
  }
}

// DuckDB quotes a text inside a nested value where it could be read as
// something else: empty, NULL in any case, with white space at either end
// or a character of the nested syntax.
bool needs_quotes(std::string_view text) {
  // Unquoted, an empty text would vanish from the list, the text null would read as a NULL, and
  // "a, b" would read as two values.
  if (text.empty()) return true;
  // Besides the blank, the range covers tab, line feed, vertical tab, form feed and carriage
  // return.
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  if (space(text.front()) || space(text.back())) return true;
  if (text.size() == 4 && std::tolower(static_cast<unsigned char>(text[0])) == 'n' &&
      std::tolower(static_cast<unsigned char>(text[1])) == 'u' &&
      std::tolower(static_cast<unsigned char>(text[2])) == 'l' &&
      std::tolower(static_cast<unsigned char>(text[3])) == 'l') {
    return true;
  }
  return text.find_first_of("\"'(),:=[]{}") != std::string_view::npos;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '\'';
  for (const char c : text) {
    // A quote would end the text early and a backslash would escape what follows, so both get a
    // backslash: O'Neil becomes 'O\'Neil'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
}

// A value inside a nested one: NULL as NULL, nested values as themselves,
// others quoted where needed, but where `quote` is false: DuckDB quotes
// none of an ARRAY's values and no JSON value of a LIST.
void append_nested_child(std::string& out, const ValueType& type, duckdb_vector vector,
                         std::uint64_t row, bool quote = true) {
  // `row` counts in the child vector, which has its own validity. This NULL stays bare, while a
  // text that spells NULL is quoted below, so the two can be told apart.
  if (!valid_at(duckdb_vector_get_validity(vector), row)) {
    out += "NULL";
    return;
  }
  void* data = duckdb_vector_get_data(vector);
  if (is_nested_type(type.id)) {
    append_nested(out, type, vector, data, row);
    return;
  }
  // The value is written straight into `out` and then judged by its tail. Most need no quotes of
  // their own, so the copy is made just for those that do; it must be taken before the resize cuts
  // the tail off.
  const std::size_t at = out.size();
  append_cast_scalar(out, type, vector, data, row);
  if (!quote || !needs_quotes(std::string_view(out).substr(at))) return;
  const std::string text = out.substr(at);
  out.resize(at);
  append_quoted(out, text);
}

void append_nested(std::string& out, const ValueType& type, duckdb_vector vector, void* data,
                   std::uint64_t row) {
  switch (type.id) {
    case DUCKDB_TYPE_LIST: {
      // The lists of the rows lie end to end in one child vector, and the entry says where this
      // row's part starts. After [1, 2] in row 0, a [3] in row 1 has offset 2 and length 1.
      const duckdb_list_entry entry = static_cast<duckdb_list_entry*>(data)[row];
      duckdb_vector child = duckdb_list_vector_get_child(vector);
      out += '[';
      for (std::uint64_t i = 0; i < entry.length; ++i) {
        if (i > 0) out += ", ";
        append_nested_child(out, type.children[0], child, entry.offset + i,
                            !type.children[0].json);
      }
      out += ']';
      return;
    }
    case DUCKDB_TYPE_ARRAY: {
      duckdb_vector child = duckdb_array_vector_get_child(vector);
      out += '[';
      for (std::uint64_t i = 0; i < type.array_size; ++i) {
        if (i > 0) out += ", ";
        // An ARRAY has a fixed size and so no entries: at size 3 the values of row 2 start at 6.
        append_nested_child(out, type.children[0], child, row * type.array_size + i, false);
      }
      out += ']';
      return;
    }
    case DUCKDB_TYPE_STRUCT: {
      out += '{';
      for (std::size_t i = 0; i < type.children.size(); ++i) {
        if (i > 0) out += ", ";
        // Field names are quoted even where a value would not be, so the result is {'a': 1}. The
        // child vectors run in step with the parent, hence the same `row`.
        append_quoted(out, type.names[i]);
        out += ": ";
        append_nested_child(out, type.children[i], duckdb_struct_vector_get_child(vector, i), row);
      }
      out += '}';
      return;
    }
    case DUCKDB_TYPE_MAP: {
      // A MAP is stored as a list of key and value structs, so one entry addresses both vectors.
      // The types follow the same order, key first, as value_type_of stores them.
      const duckdb_list_entry entry = static_cast<duckdb_list_entry*>(data)[row];
      duckdb_vector pairs = duckdb_list_vector_get_child(vector);
      duckdb_vector keys = duckdb_struct_vector_get_child(pairs, 0);
      duckdb_vector values = duckdb_struct_vector_get_child(pairs, 1);
      out += '{';
      for (std::uint64_t i = 0; i < entry.length; ++i) {
        if (i > 0) out += ", ";
        append_nested_child(out, type.children[0], keys, entry.offset + i);
        out += '=';
        append_nested_child(out, type.children[1], values, entry.offset + i);
      }
      out += '}';
      return;
    }
    case DUCKDB_TYPE_UNION: {
      // The member's own text, unquoted, wherever the union stands.
      duckdb_vector tags = duckdb_struct_vector_get_child(vector, 0);
      // Child 0 of the vector holds the tags, so the member of tag 0 is child 1. type.children has
      // the members alone and starts at 0, which is why the type takes `tag` and the vector `tag +
      // 1`. A tag past the members writes nothing.
      const std::uint8_t tag = static_cast<std::uint8_t*>(duckdb_vector_get_data(tags))[row];
      if (tag >= type.children.size()) return;
      const ValueType& member = type.children[tag];
      duckdb_vector values = duckdb_struct_vector_get_child(vector, tag + 1);
      if (!valid_at(duckdb_vector_get_validity(values), row)) {
        out += "NULL";
      } else if (is_nested_type(member.id)) {
        append_nested(out, member, values, duckdb_vector_get_data(values), row);
      } else {
        append_cast_scalar(out, member, values, duckdb_vector_get_data(values), row);
      }
      return;
    }
    default:
      return;
  }
}

bool is_text_like(duckdb_type id) {
  // The types whose display goes into a text cell, nested ones included. INTERVAL is among them
  // and not among the temporal types. cell_at has dealt with BIT and BLOB before it asks here.
  switch (id) {
    case DUCKDB_TYPE_VARCHAR:
    case DUCKDB_TYPE_ENUM:
    case DUCKDB_TYPE_UUID:
    case DUCKDB_TYPE_INTERVAL:
      return true;
    default:
      return is_nested_type(id);
  }
}

Cell text_cell(std::string value, std::uint64_t limit) {
  if (value.size() <= limit) return Cell::text(std::move(value));
  // value[cut] is the first byte left out. If it continues a UTF-8 character, the cut would split
  // that character, so it moves back to the character's start: "aé" is three bytes, and a limit of
  // 2 keeps just the "a". The cell is then marked as cut.
  std::size_t cut = static_cast<std::size_t>(limit);
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  value.resize(cut);
  return Cell::text(std::move(value), true);
}

bool is_number_type(duckdb_type id) {
  // The same ids as in duckdb_type_numeric. A type added to one alone would give number cells in a
  // column not marked numeric, or the reverse.
  switch (id) {
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_UBIGINT:
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE:
    case DUCKDB_TYPE_HUGEINT:
    case DUCKDB_TYPE_UHUGEINT:
    case DUCKDB_TYPE_DECIMAL:
    case DUCKDB_TYPE_BIGNUM:
      return true;
    default:
      return false;
  }
}

bool is_temporal_type(duckdb_type id) {
  switch (id) {
    case DUCKDB_TYPE_DATE:
    case DUCKDB_TYPE_TIME:
    case DUCKDB_TYPE_TIME_NS:
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_S:
    case DUCKDB_TYPE_TIMESTAMP_MS:
    case DUCKDB_TYPE_TIMESTAMP_NS:
    case DUCKDB_TYPE_TIME_TZ:
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      return true;
    default:
      return false;
  }
}

Cell cell_at(const ValueType& type, duckdb_vector vector, void* data, std::uint64_t row,
             const CellLimits& limits) {
  // `row` must not be NULL; fill_column tests that before it calls. The limits apply to texts,
  // bits and blobs: numbers and temporal values are written whole.
  if (is_number_type(type.id)) {
    std::string text;
    append_display(text, type, vector, data, row);
    return Cell::number(std::move(text));
  }
  if (is_temporal_type(type.id)) {
    std::string text;
    text.reserve(32);
    append_display(text, type, vector, data, row);
    const bool zoned = type.id == DUCKDB_TYPE_TIME_TZ || type.id == DUCKDB_TYPE_TIMESTAMP_TZ;
    return Cell::temporal(std::move(text), zoned);
  }
  switch (type.id) {
    case DUCKDB_TYPE_BOOLEAN:
      return Cell::boolean(static_cast<bool*>(data)[row]);
    case DUCKDB_TYPE_BIT: {
      std::string bits;
      append_bits(bits, string_at(data, row));
      return text_cell(std::move(bits), limits.max_text_bytes);
    }
    case DUCKDB_TYPE_BLOB: {
      const std::string_view bytes = string_at(data, row);
      Cell::Binary binary;
      binary.length = bytes.size();
      // Only the head is turned into hex, while `length` keeps the full size: a 10-byte blob with
      // a limit of 4 gives 8 hex digits and a length of 10.
      const std::size_t head =
          static_cast<std::size_t>(std::min<std::uint64_t>(limits.binary_head_bytes, bytes.size()));
      binary.head_hex.reserve(head * 2);
      append_hex(binary.head_hex, bytes.substr(0, head));
      return binary;
    }
    case DUCKDB_TYPE_SQLNULL:
      return Cell::null();
    default:
      break;
  }
  if (is_text_like(type.id)) {
    if (type.id == DUCKDB_TYPE_VARCHAR) {
      const std::string_view text = string_at(data, row);
      // Cut before copying, so a huge value costs only the limit.
      if (text.size() > limits.max_text_bytes) {
        // One byte more than the limit is kept on purpose: text_cell then still sees a value that
        // is too long, marks it as cut, and can look at the byte at the limit to find the
        // character's start.
        return text_cell(std::string(text.substr(0, static_cast<std::size_t>(limits.max_text_bytes) + 1)),
                         limits.max_text_bytes);
      }
      return Cell::text(std::string(text));
    }
    std::string text;
    append_display(text, type, vector, row);
    return text_cell(std::move(text), limits.max_text_bytes);
  }
  // No reader for this type: the cell carries the type's name in place of a value.
  return Cell::unsupported(duckdb_type_name(type));
}

}  // namespace

void append_decimal128(std::string& out, __int128 value, int scale) {
  // With the value inside this bound the negation and the magnitude fit 64 bits, and with a scale
  // up to 18 so does the divisor, 10^18 at most.
  constexpr std::int64_t kSmall = std::int64_t{1} << 62;
  if (scale >= 0 && scale <= 18 && value > -kSmall && value < kSmall) {
    // The usual decimals in 64 bits, straight into `out`: what the general
    // form below gives.
    std::uint64_t divisor = 1;
    for (int i = 0; i < scale; ++i) divisor *= 10;
    const bool negative = value < 0;
    const auto magnitude = static_cast<std::uint64_t>(negative ? -value : value);
    char buf[48];
    char* p = buf;
    // The sign is written by hand, because a whole part of 0 could not carry it: -5 at scale 2
    // must give -0.05.
    if (negative) *p++ = '-';
    p = std::to_chars(p, buf + sizeof buf, magnitude / divisor).ptr;
    if (scale > 0) {
      *p++ = '.';
      std::uint64_t fraction = magnitude % divisor;
      // Fills exactly `scale` places from the right, so leading zeros appear by themselves: a
      // fraction of 5 at scale 2 gives 05.
      for (int i = scale - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
      }
      p += scale;
    }
    out.append(buf, p);
    return;
  }
  out += decimal128_text(value, scale);
}

std::string decimal128_text(__int128 value, int scale) {
  const bool negative = value < 0;
  // The lowest 128-bit value has no positive counterpart, so 1 is added before the negation and
  // given back as unsigned.
  unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(-(value + 1)) + 1 : static_cast<unsigned __int128>(value);
  if (scale <= 0) {
    std::string digits = unsigned128_text(magnitude);
    // A negative scale stands for zeros at the end: 12 at scale -2 is 1200. Zero stays a single 0.
    if (magnitude != 0) digits.append(static_cast<std::size_t>(-scale), '0');
    return negative ? "-" + digits : digits;
  }
  unsigned __int128 divisor = 1;
  // The unsigned 128 bits hold 10^38, the divisor of DuckDB's largest scale.
  for (int i = 0; i < scale; ++i) divisor *= 10;
  std::string fraction = unsigned128_text(magnitude % divisor);
  // Restores the leading zeros that the division lost. 1205 at scale 3 splits into 1 and "205",
  // while 1005 leaves "5", which is padded to 005.
  fraction.insert(0, static_cast<std::size_t>(scale) - std::min<std::size_t>(fraction.size(), static_cast<std::size_t>(scale)), '0');
  return fmt::format("{}{}.{}", negative ? "-" : "", unsigned128_text(magnitude / divisor), fraction);
}

namespace {

// The name of a type whose id the C interface does not give (TIME_NS and
// VARIANT in 1.4): its Arrow conversion, which has no Arrow form for them
// either, names the type in its refusal. Empty when it does not.
std::string undisclosed_type_name(duckdb_logical_type type, duckdb_arrow_options arrow) {
  const char* name = "x";
  // Zeroed, so that a null `release` below means that nothing was filled in. The record is handed
  // over as an ArrowSchema and must keep that struct's layout.
  ArrowSchemaRecord schema{};
  duckdb_error_data error = duckdb_to_arrow_schema(arrow, &type, &name, 1,
                                                   reinterpret_cast<struct ArrowSchema*>(&schema));
  std::string out;
  if (duckdb_error_data_has_error(error)) {
    constexpr std::string_view kLead = "Unsupported Arrow type ";
    // The message belongs to `error`, and the views point into it. `out` takes its copy before the
    // error is destroyed. The name ends at the next double quote, or with the message if there is
    // none.
    const std::string_view message = duckdb_error_data_message(error);
    if (const std::size_t at = message.find(kLead); at != std::string_view::npos) {
      const std::string_view rest = message.substr(at + kLead.size());
      out = rest.substr(0, rest.find('"'));
    }
  } else if (schema.release != nullptr) {
    // The conversion worked, so there is no refusal to read a name from. By Arrow's rule whoever
    // holds a schema releases it through its own callback.
    schema.release(&schema);
  }
  duckdb_destroy_error_data(&error);
  return out;
}

}  // namespace

ValueType value_type_of(duckdb_logical_type type, duckdb_arrow_options arrow) {
  // Copies what the readers need out of the library's type, so that ValueType stands without it.
  // `type` stays the caller's; the child types fetched below are owned here, and each is destroyed
  // after its recursive call.
  ValueType out;
  out.id = duckdb_get_type_id(type);
  if (out.id == DUCKDB_TYPE_VARCHAR) {
    // JSON is a VARCHAR with an alias. The flag matters inside a LIST, where append_nested leaves
    // such values unquoted.
    char* alias = duckdb_logical_type_get_alias(type);
    out.json = alias != nullptr && std::string_view(alias) == "JSON";
    if (alias != nullptr) duckdb_free(alias);
  }
  if (out.id == DUCKDB_TYPE_INVALID && arrow != nullptr) {
    out.undisclosed_name = undisclosed_type_name(type, arrow);
    // Replaces the id before the switch, so that the cell readers treat the column as a TIME_NS.
    // Another name leaves the id invalid and serves duckdb_type_name.
    if (out.undisclosed_name == "TIME_NS") out.id = DUCKDB_TYPE_TIME_NS;
  }
  switch (out.id) {
    case DUCKDB_TYPE_DECIMAL:
      out.width = duckdb_decimal_width(type);
      out.scale = duckdb_decimal_scale(type);
      // decimal_raw needs this to read the vector at the right integer size.
      out.internal = duckdb_decimal_internal_type(type);
      break;
    case DUCKDB_TYPE_ENUM: {
      out.internal = duckdb_enum_internal_type(type);
      const std::uint32_t size = duckdb_enum_dictionary_size(type);
      out.names.reserve(size);
      for (std::uint32_t i = 0; i < size; ++i) {
        // The order is the meaning: a vector stores positions in this list, and enum_label looks
        // them up.
        out.names.push_back(take_duckdb_string(duckdb_enum_dictionary_value(type, i)));
      }
      break;
    }
    case DUCKDB_TYPE_LIST: {
      duckdb_logical_type child = duckdb_list_type_child_type(type);
      out.children.push_back(value_type_of(child, arrow));
      duckdb_destroy_logical_type(&child);
      break;
    }
    case DUCKDB_TYPE_ARRAY: {
      duckdb_logical_type child = duckdb_array_type_child_type(type);
      out.children.push_back(value_type_of(child, arrow));
      out.array_size = duckdb_array_type_array_size(type);
      duckdb_destroy_logical_type(&child);
      break;
    }
    case DUCKDB_TYPE_MAP: {
      duckdb_logical_type key = duckdb_map_type_key_type(type);
      duckdb_logical_type value = duckdb_map_type_value_type(type);
      // Key first, then value: append_nested reads them by position.
      out.children.push_back(value_type_of(key, arrow));
      out.children.push_back(value_type_of(value, arrow));
      duckdb_destroy_logical_type(&key);
      duckdb_destroy_logical_type(&value);
      break;
    }
    case DUCKDB_TYPE_STRUCT: {
      const std::uint64_t count = duckdb_struct_type_child_count(type);
      for (std::uint64_t i = 0; i < count; ++i) {
        // names[i] and children[i] describe the same field, so both must grow together.
        out.names.push_back(take_duckdb_string(duckdb_struct_type_child_name(type, i)));
        duckdb_logical_type child = duckdb_struct_type_child_type(type, i);
        out.children.push_back(value_type_of(child, arrow));
        duckdb_destroy_logical_type(&child);
      }
      break;
    }
    case DUCKDB_TYPE_UNION: {
      // Counts the members without the tag, so children[0] is the member of tag 0.
      const std::uint64_t count = duckdb_union_type_member_count(type);
      for (std::uint64_t i = 0; i < count; ++i) {
        out.names.push_back(take_duckdb_string(duckdb_union_type_member_name(type, i)));
        duckdb_logical_type child = duckdb_union_type_member_type(type, i);
        out.children.push_back(value_type_of(child, arrow));
        duckdb_destroy_logical_type(&child);
      }
      break;
    }
    default:
      break;
  }
  return out;
}

std::string duckdb_type_name(const ValueType& type) {
  // The names are for showing and cannot be turned back into an id: the four timestamp units share
  // TIMESTAMP, an ARRAY reads as LIST, a UUID as VARCHAR and a HUGEINT as DECIMAL(38,0). Readers
  // of values must go by the id.
  switch (type.id) {
    case DUCKDB_TYPE_BOOLEAN: return "BOOLEAN";
    case DUCKDB_TYPE_TINYINT: return "TINYINT";
    case DUCKDB_TYPE_SMALLINT: return "SMALLINT";
    case DUCKDB_TYPE_INTEGER: return "INTEGER";
    case DUCKDB_TYPE_BIGINT: return "BIGINT";
    case DUCKDB_TYPE_UTINYINT: return "UTINYINT";
    case DUCKDB_TYPE_USMALLINT: return "USMALLINT";
    case DUCKDB_TYPE_UINTEGER: return "UINTEGER";
    case DUCKDB_TYPE_UBIGINT: return "UBIGINT";
    case DUCKDB_TYPE_FLOAT: return "FLOAT";
    case DUCKDB_TYPE_DOUBLE: return "DOUBLE";
    case DUCKDB_TYPE_TIMESTAMP_TZ: return "TIMESTAMP WITH TIME ZONE";
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_S:
    case DUCKDB_TYPE_TIMESTAMP_MS:
    case DUCKDB_TYPE_TIMESTAMP_NS: return "TIMESTAMP";
    case DUCKDB_TYPE_DATE: return "DATE";
    case DUCKDB_TYPE_TIME:
    case DUCKDB_TYPE_TIME_NS: return "TIME";
    case DUCKDB_TYPE_TIME_TZ: return "TIME WITH TIME ZONE";
    case DUCKDB_TYPE_INTERVAL: return "INTERVAL";
    case DUCKDB_TYPE_BLOB: return "BLOB";
    case DUCKDB_TYPE_BIT: return "BIT";
    case DUCKDB_TYPE_VARCHAR:
    case DUCKDB_TYPE_UUID: return "VARCHAR";
    case DUCKDB_TYPE_LIST:
    case DUCKDB_TYPE_ARRAY: return "LIST";
    case DUCKDB_TYPE_STRUCT: return "STRUCT";
    case DUCKDB_TYPE_UNION: return "UNION";
    case DUCKDB_TYPE_ENUM: return "ENUM";
    case DUCKDB_TYPE_MAP: return "MAP";
    case DUCKDB_TYPE_DECIMAL: return fmt::format("DECIMAL({},{})", type.width, type.scale);
    case DUCKDB_TYPE_HUGEINT: return "DECIMAL(38,0)";
    case DUCKDB_TYPE_UHUGEINT: return "UHUGEINT";
    case DUCKDB_TYPE_BIGNUM: return "VARINT";
    case DUCKDB_TYPE_SQLNULL: return "Null";
    default:
      // The name found through the Arrow refusal, if there was one; otherwise the number of the id
      // is shown.
      if (!type.undisclosed_name.empty()) return type.undisclosed_name;
      return fmt::format("Unknown({})", static_cast<int>(type.id));
  }
}

bool duckdb_type_numeric(const ValueType& type) {
  switch (type.id) {
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_UBIGINT:
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE:
    case DUCKDB_TYPE_DECIMAL:
    case DUCKDB_TYPE_HUGEINT:
    case DUCKDB_TYPE_UHUGEINT:
    case DUCKDB_TYPE_BIGNUM:
      return true;
    default:
      return false;
  }
}

std::vector<ColumnMeta> duckdb_column_meta(const std::vector<std::string>& names,
                                           const std::vector<ValueType>& types) {
  std::vector<ColumnMeta> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // `types` must have at least as many entries as `names`, in the same order; the index is not
    // checked.
    out.push_back({names[i], duckdb_type_name(types[i]), duckdb_type_numeric(types[i])});
  }
  return out;
}

namespace {

// The cell's alternative A, kept (with the room of its texts) when the cell
// already holds one, else made anew.
template <class A>
A& reuse(Cell& cell) {
  // A kept alternative still holds the previous row's value, so the caller must overwrite each of
  // its fields.
  if (A* held = std::get_if<A>(&cell.data)) return *held;
  return cell.data.template emplace<A>();
}

// One column of a chunk into column `c` of `rows`, the same cells as
// cell_at gives; the kinds a table mostly holds are written in place.
void fill_column(const ValueType& type, duckdb_vector vector, std::span<CellRow> rows,
                 std::uint64_t first, std::size_t c, const CellLimits& limits) {
  // Fetched once for the column instead of once per cell.
  void* data = duckdb_vector_get_data(vector);
  const std::uint64_t* validity = duckdb_vector_get_validity(vector);
  const duckdb_type id = type.id;
  const bool number = is_number_type(id);
  const bool temporal = is_temporal_type(id);
  const bool zoned = id == DUCKDB_TYPE_TIME_TZ || id == DUCKDB_TYPE_TIMESTAMP_TZ;
  for (std::uint64_t r = first; r < first + rows.size(); ++r) {
    // `r` is the row in the chunk, and `rows` starts at `first`: with first 100, chunk row 102
    // goes to rows[2].
    Cell& cell = rows[r - first][c];
    if (!valid_at(validity, r)) {
      // Replaces whatever the reused row held here, so an old text cannot show through a NULL.
      cell.data.emplace<Cell::Null>();
    } else if (id == DUCKDB_TYPE_BOOLEAN) {
      reuse<Cell::Bool>(cell).value = static_cast<bool*>(data)[r];
    } else if (number) {
      std::string& text = reuse<Cell::Number>(cell).value;
      // Clearing keeps the string's room, so a refill of similar length needs no new allocation.
      // append_display adds to the end and would otherwise extend the old number.
      text.clear();
      append_display(text, type, vector, data, r);
    } else if (temporal) {
      Cell::Temporal& value = reuse<Cell::Temporal>(cell);
      value.value.clear();
      append_display(value.value, type, vector, data, r);
      value.zoned = zoned;
    } else if (id == DUCKDB_TYPE_VARCHAR && string_at(data, r).size() <= limits.max_text_bytes) {
      Cell::Text& text = reuse<Cell::Text>(cell);
      text.value.assign(string_at(data, r));
      // The cell may have held a cut text before; without the reset the whole text would still be
      // marked as cut.
      text.truncated.reset();
    } else {
      // The other types, and texts above the limit, which cell_at cuts. This replaces the cell
      // instead of reusing its room.
      cell = cell_at(type, vector, data, r, limits);
    }
  }
}

}  // namespace

void fill_chunk_slice(duckdb_data_chunk chunk, const std::vector<ValueType>& types,
                      const CellLimits& limits, std::span<CellRow> rows, std::uint64_t first) {
  const std::size_t columns = types.size();
  // Rows that already have this width keep their cells, which is what `reuse` builds on. The
  // caller must see to it that `first` plus the number of rows stays within the chunk, as the
  // vectors are read without a check.
  for (CellRow& row : rows) row.resize(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    fill_column(types[c], duckdb_data_chunk_get_vector(chunk, c), rows, first, c, limits);
  }
}

void fill_chunk_rows(duckdb_data_chunk chunk, const std::vector<ValueType>& types,
                     const CellLimits& limits, std::vector<CellRow>& out, std::size_t from) {
  const auto rows = static_cast<std::size_t>(duckdb_data_chunk_get_size(chunk));
  // Grows and does not shrink: rows past from + rows stay as they were, so a caller that refills a
  // longer vector must go by the chunk's size and not by out.size().
  if (out.size() < from + rows) out.resize(from + rows);
  // The span is made after the resize, which may move the rows.
  fill_chunk_slice(chunk, types, limits, std::span<CellRow>(out.data() + from, rows), 0);
}

void append_chunk_rows(duckdb_data_chunk chunk, const std::vector<ValueType>& types,
                       const CellLimits& limits, std::vector<CellRow>& out) {
  // The old size is passed by value before the vector grows, so the new rows start right behind
  // the existing ones.
  fill_chunk_rows(chunk, types, limits, out, out.size());
}

}  // namespace cv::duckdb
