/*
 * Turns Snowflake result data, either JSON rows or Arrow batches, into display cells, and column
 * descriptions into type names. Both paths pick a form from the column's type text, reduce dates
 * and timestamps to days or to seconds plus nanoseconds, and share the same day and clock writers.
 * Those writers put bytes into a caller's buffer and return the new end without checking its size,
 * so ranges are tested before they run. A day or time that can't be shown falls back to its raw
 * text on the JSON path and to an unsupported cell on the Arrow path. The only state kept between
 * calls is a per-thread cache of day texts.
 */
#include "engines/snowflake/values.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/civil_date.hpp"
#include "core/float_text.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "core/url/percent.hpp"
#include "core/utf8.hpp"

namespace cv::snowflake {

namespace {

// The calendar's range: days from 1970-01-01 of -262143-01-01 and of
// +262142-12-31, as far as the date texts of the other engines go.
constexpr std::int64_t kFirstDay = days_from_civil(-262143, 1, 1);
constexpr std::int64_t kLastDay = days_from_civil(262142, 12, 31);
// Days of 0000-01-01 and 9999-12-31, the years of four digits and no sign.
constexpr std::int64_t kFirstPlainDay = days_from_civil(0, 1, 1);
constexpr std::int64_t kLastPlainDay = days_from_civil(9999, 12, 31);

// Writes `value` as exactly `width` digits, zero-padded: the texts of days
// and times are written by hand, as every timestamp cell of a result pays
// for them.
char* put_digits(char* at, std::uint64_t value, int width) {
  // The two characters of n start at index 2n, so 42 is found at 84.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  int i = width;
  // Fills from the right, two digits a step, and an odd width leaves one digit for index 0: 123 in
  // width 3 puts 23 at index 1, then 1 in front. Digits beyond the width are dropped silently, so
  // the value must fit.
  for (; i >= 2; i -= 2) {
    std::memcpy(at + i - 2, kPairs + 2 * (value % 100), 2);
    value /= 100;
  }
  if (i == 1) at[0] = static_cast<char>('0' + value % 10);
  return at + width;
}

char* put_month_day(char* at, const CivilDate& d) {
  *at++ = '-';
  at = put_digits(at, d.month, 2);
  *at++ = '-';
  return put_digits(at, d.day, 2);
}

// "%Y-%m-%d" of a day in the calendar's range: 10 bytes in years 0 to
// 9999, else a sign and five or six digits of the year (at most 13 bytes).
// Rows of a result often share their days, so the last plain days written
// are kept, a few slots apart for the several date and timestamp columns
// of a row.
char* put_day(char* at, std::int64_t days) {
  if (days < kFirstPlainDay || days > kLastPlainDay) {
    // Signed years bypass the cache, whose slots hold just ten bytes. Year -5 begins "-0005" and
    // year 10000 begins "+10000".
    const CivilDate d = civil_from_days(days);
    *at++ = d.year < 0 ? '-' : '+';
    at = fmt::format_to(at, "{:04}", d.year < 0 ? -d.year : d.year);
    return put_month_day(at, d);
  }
  struct Slot {
    // Lies outside the plain days, so an unused slot can't match a day that is looked up.
    std::int64_t days = INT64_MIN;
    char text[10];
  };
  thread_local Slot slots[16];
  // The unsigned cast keeps the index in range for days before 1970: day -1 lands in slot 15. Days
  // 16 apart share a slot and replace each other. Each thread has its own slots, so no lock is
  // needed.
  Slot& slot = slots[static_cast<std::uint64_t>(days) % 16];
  if (slot.days != days) {
    const CivilDate d = civil_from_days(days);
    // The inner call writes the four digits of the year and returns where the month goes; the six
    // bytes after it fill the slot exactly. The year can't be negative here, as such days have
    // already returned.
    put_month_day(put_digits(slot.text, static_cast<std::uint64_t>(d.year), 4), d);
    slot.days = days;
  }
  std::memcpy(at, slot.text, 10);
  return at + 10;
}

// "HH:MM:SS" with hours of at least two digits (20 at most), then the
// fraction of `scale` digits (at most 9) when the scale is 1 or more.
char* put_clock(char* at, std::uint64_t hours, std::uint64_t minutes, std::uint64_t seconds, std::uint32_t nanos,
                std::int64_t scale) {
  // Two digits would drop the hundreds of a larger count, so 100 hours and more go through the
  // general formatter.
  at = hours < 100 ? put_digits(at, hours, 2) : fmt::format_to(at, "{}", hours);
  *at++ = ':';
  at = put_digits(at, minutes, 2);
  *at++ = ':';
  at = put_digits(at, seconds, 2);
  if (scale >= 1) {
    // Nanoseconds hold nine digits, so a larger scale adds none.
    const auto g = static_cast<int>(scale < 9 ? scale : 9);
    std::uint32_t unit = 1;
    // Ends as 10^(9-g), which cuts the fraction rather than rounding it: with scale 3 the unit is
    // 1,000,000, and 123,999,999 ns gives ".123".
    for (int i = g; i < 9; ++i) unit *= 10;
    *at++ = '.';
    at = put_digits(at, nanos / unit, g);
  }
  return at;
}

std::optional<std::string> format_day(std::int64_t days) {
  // Must come before put_day: within these bounds the text is at most 13 bytes and fits the
  // buffer.
  if (days < kFirstDay || days > kLastDay) return std::nullopt;
  char buf[16];
  return std::string(buf, put_day(buf, days));
}

// Rounds towards minus infinity, where C++ division rounds towards zero. Second -1 divided by
// 86400 gives 0 in C++ but -1 here, so it belongs to 1969-12-31.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Caps from above only; its callers have already made sure that the scale is at least 1.
std::int64_t fraction_digits(std::int64_t scale) { return scale < 9 ? scale : 9; }

// Correct for n from 0 to 9, as 10^10 no longer fits 32 bits.
std::uint32_t pow10_u32(std::int64_t n) {
  std::uint32_t p = 1;
  for (std::int64_t i = 0; i < n; ++i) p *= 10;
  return p;
}

// Signed decimal with an optional sign; nothing for anything else.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A lone sign ends up here as well and counts as no number.
  if (text.empty()) return std::nullopt;
  const auto magnitude = sql_text::unsigned_decimal<std::uint64_t>(text);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The lowest 64-bit value has a magnitude one above the highest. It is returned as a constant
    // because that magnitude can't be held as a positive signed number and then negated.
    if (*magnitude > kMax + 1) return std::nullopt;
    return *magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

// Cuts before copying, so that a long value costs only the kept bytes.
std::string_view cut_to(std::string_view text, std::uint64_t limit, std::optional<bool>& truncated) {
  // An empty flag means that nothing was cut; it is set to true below and is never false.
  truncated.reset();
  if (text.size() <= limit) return text;
  // Steps back over UTF-8 continuation bytes so that no character is split. If a three-byte
  // character starts at byte 9 and the limit is 10, the cut moves back to 9 and the character is
  // left out whole.
  auto at = static_cast<std::size_t>(limit);
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  truncated = true;
  return text.substr(0, at);
}

// Reads the text as days since 1970-01-01, so "1" is shown as 1970-01-02. Text that is no such
// number, or a day off the calendar, is kept as it came but still marked temporal.
Cell date_cell(std::string_view text) {
  const auto days = signed_decimal(text);
  if (days && *days >= std::numeric_limits<std::int32_t>::min() &&
      *days <= std::numeric_limits<std::int32_t>::max()) {
    if (auto shown = format_day(*days)) return Cell::temporal(std::move(*shown), false);
  }
  return Cell::temporal(std::string(text), false);
}

// Expects an epoch, a space and a zone, where the zone is the offset in minutes plus 1440. "0
// 1500" at scale 0 has an offset of 60 and reads "1970-01-01 01:00:00 +01:00". Without a zone,
// 1440 stands in for it, an offset of zero.
Cell timestamp_tz_cell(std::string_view text, std::int64_t scale) {
  const std::size_t space = text.find(' ');
  const std::string_view epoch_text = space == std::string_view::npos ? text : text.substr(0, space);
  const std::string_view tz_text = space == std::string_view::npos ? std::string_view("1440") : text.substr(space + 1);
  const auto tz = signed_decimal(tz_text);
  const auto epoch = parse_epoch_text(epoch_text);
  std::int64_t offset = 0;
  // The zone may be any 64-bit number, so the subtraction is checked too; each failure here leads
  // to the raw text below.
  if (tz && epoch && !__builtin_sub_overflow(*tz, std::int64_t{1440}, &offset)) {
    if (auto shown = format_timestamp_offset(epoch->seconds, epoch->nanos, offset, scale)) {
      return Cell::temporal(std::move(*shown), true);
    }
  }
  return Cell::temporal(std::string(text), true);
}

}  // namespace

// A sequence never holds an ASCII byte, so each run of other bytes is
// checked on its own.
bool valid_utf8(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // The mask gathers the top bit of each of 16 bytes, so zero means all are ASCII. The byte loop
    // after it finishes the run, and does the whole job where SSE2 is absent.
    while (n - i >= 16 &&
           _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i))) == 0) {
      i += 16;
    }
#endif
    while (i < n && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    std::size_t j = i;
    while (j < n && static_cast<unsigned char>(text[j]) >= 0x80) ++j;
    if (!is_valid_utf8(text.substr(i, j - i))) return false;
    i = j;
  }
  return true;
}

// Splits at the first point and reads the fraction as nanoseconds, padded on the right: "12.5"
// gives 12 seconds and 500,000,000 ns. No point, or nothing after it, means a fraction of zero.
std::optional<EpochTime> parse_epoch_text(std::string_view text) {
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "0" : text.substr(dot + 1);
  // Checks the whole fraction before it is cut to nine digits, so a stray character after the
  // ninth still rejects the text.
  for (char c : fraction) {
    if (!sql_text::is_digit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::string nine(fraction.substr(0, 9));
  nine.resize(9, '0');
  const auto nanos = sql_text::unsigned_decimal<std::uint32_t>(nine);
  const auto seconds = signed_decimal(whole);
  if (!nanos || !seconds) return std::nullopt;
  return EpochTime{*seconds, *nanos};
}

namespace {

// The text of format_timestamp (at most 32 bytes), or null.
char* put_timestamp(char* at, std::int64_t seconds, std::uint32_t nanos, std::int64_t scale) {
  // The day is rounded down and the remainder below is moved into 0 to 86399 to match. Second -1
  // becomes day -1 and 86399, shown as 1969-12-31 23:59:59.
  const std::int64_t days = floor_div(seconds, 86400);
  std::int64_t of_day = seconds % 86400;
  if (of_day < 0) of_day += 86400;
  if (days < kFirstDay || days > kLastDay) return nullptr;
  // Nanoseconds of a full second or more stand for a leap second. They are accepted only on second
  // 59: 1,500,000,000 there is shown as second 60 with the fraction .5.
  if (nanos > 1'999'999'999u) return nullptr;
  std::int64_t second = of_day % 60;
  if (nanos >= 1'000'000'000u) {
    if (second != 59) return nullptr;
    second = 60;
    nanos -= 1'000'000'000u;
  }
  // All refusals come before this point, so a null return means that nothing was written.
  at = put_day(at, days);
  *at++ = ' ';
  return put_clock(at, static_cast<std::uint64_t>(of_day / 3600), static_cast<std::uint64_t>(of_day / 60 % 60),
                   static_cast<std::uint64_t>(second), nanos, scale);
}

}  // namespace

// Shows the seconds as they are, with no zone applied. Nothing is returned when the day is off the
// calendar or the nanoseconds are out of range.
std::optional<std::string> format_timestamp(std::int64_t seconds, std::uint32_t nanos, std::int64_t scale) {
  char buf[40];
  char* end = put_timestamp(buf, seconds, nanos, scale);
  if (end == nullptr) return std::nullopt;
  return std::string(buf, end);
}

std::optional<std::string> format_timestamp_offset(std::int64_t seconds, std::uint32_t nanos,
                                                   std::int64_t offset_minutes, std::int64_t scale) {
  std::int64_t shift = 0;
  std::int64_t local = 0;
  // The offset is added to the instant to get the local time that is shown, so both steps are
  // checked for overflow.
  if (__builtin_mul_overflow(offset_minutes, std::int64_t{60}, &shift) ||
      __builtin_add_overflow(seconds, shift, &local)) {
    return std::nullopt;
  }
  // The timestamp, then " +HH:MM" with hours of up to 17 digits.
  char buf[72];
  // The calendar check therefore applies to the local day, which can differ from the UTC day.
  char* at = put_timestamp(buf, local, nanos, scale);
  if (at == nullptr) return std::nullopt;
  // Negating as unsigned also works for the lowest 64-bit value. An offset of -330 gives 330,
  // written as "-05:30".
  const std::uint64_t magnitude = offset_minutes < 0 ? 0 - static_cast<std::uint64_t>(offset_minutes)
                                                     : static_cast<std::uint64_t>(offset_minutes);
  *at++ = ' ';
  *at++ = offset_minutes < 0 ? '-' : '+';
  at = magnitude / 60 < 100 ? put_digits(at, magnitude / 60, 2) : fmt::format_to(at, "{}", magnitude / 60);
  *at++ = ':';
  at = put_digits(at, magnitude % 60, 2);
  return std::string(buf, at);
}

// Writes digits from the right end of the buffer and drops in the point once `scale` of them are
// out. 12345 at scale 2 gives "123.45", and 5 at scale 2 is padded to "0.05".
std::string format_scaled_integer(__int128 value, std::int64_t scale) {
  const bool negative = value < 0;
  unsigned __int128 magnitude =
      negative ? 0 - static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
  // 39 digits, a point, a leading zero and a sign at most.
  char buf[48];
  char* end = buf + sizeof(buf);
  char* at = end;
  // A scale outside 1 to 38 prints the plain integer. The digit count is raised before each
  // comparison, so a point of 0 never matches.
  const std::int64_t point = scale > 0 && scale <= 38 ? scale : 0;
  std::int64_t written = 0;
  // 128-bit division is a library call: the digits below 2^64 take the
  // machine's own.
  while (magnitude > UINT64_MAX) {
    *--at = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
    if (++written == point) *--at = '.';
  }
  // Whatever the loop above leaves is below 2^64 and not zero, so the loop below, which runs at
  // least once, adds no stray leading zero. For a value of zero, that one pass writes the 0.
  auto small = static_cast<std::uint64_t>(magnitude);
  do {
    *--at = static_cast<char>('0' + static_cast<int>(small % 10));
    small /= 10;
    if (++written == point) *--at = '.';
  } while (small != 0 || written < point);
  // The point was the last character written, so there was no digit for the whole part.
  if (*at == '.') *--at = '0';
  if (negative) *--at = '-';
  return std::string(at, end);
}

// Types not named here, such as time, take the text form and are shown as they were sent. A
// missing scale counts as 0.
JsonColumn json_column(const RowType& column) {
  const std::string& type = column.type;
  JsonForm form = JsonForm::text;
  if (type == "real" || type == "fixed") {
    form = JsonForm::number;
  } else if (type == "date") {
    form = JsonForm::date;
  } else if (type == "timestamp_ntz" || type == "timestamp_ltz") {
    form = JsonForm::timestamp;
  } else if (type == "timestamp_tz") {
    form = JsonForm::timestamp_tz;
  } else if (type == "boolean") {
    form = JsonForm::boolean;
  } else if (type == "binary") {
    form = JsonForm::binary;
  } else if (type == "variant" || type == "object" || type == "array") {
    form = JsonForm::json;
  }
  return {form, column.scale.value_or(0)};
}

Cell json_text_cell(std::string_view text, const JsonColumn& column, std::uint64_t text_limit,
                    std::size_t binary_head) {
  switch (column.form) {
    case JsonForm::number:
      // The digits are passed on as text and never go through a double, so a long number keeps
      // them all.
      return Cell::number(std::string(text));
    case JsonForm::date:
      return date_cell(text);
    case JsonForm::timestamp:
      // A text that doesn't parse, or an instant that can't be shown, falls through to the raw
      // text, still marked temporal.
      if (const auto epoch = parse_epoch_text(text)) {
        if (auto shown = format_timestamp(epoch->seconds, epoch->nanos, column.scale)) {
          return Cell::temporal(std::move(*shown), false);
        }
      }
      return Cell::temporal(std::string(text), false);
    case JsonForm::timestamp_tz:
      return timestamp_tz_cell(text, column.scale);
    case JsonForm::boolean:
      // Exactly these three spellings are true; any other text gives false.
      return Cell::boolean(text == "1" || text == "true" || text == "TRUE");
    case JsonForm::binary: {
      std::string bytes;
      bytes.reserve(text.size() / 2);
      // Takes the hex digits in pairs. A pair with a character that is not a hex digit adds no
      // byte, and an odd last digit is left out.
      for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int hi = url::hex_digit_value(text[i]);
        const int lo = url::hex_digit_value(text[i + 1]);
        if (hi >= 0 && lo >= 0) bytes.push_back(static_cast<char>(hi * 16 + lo));
      }
      return binary_cell(std::string_view(bytes), binary_head);
    }
    case JsonForm::json:
    case JsonForm::text:
      break;
  }
  // Text and JSON share the cut. A JSON value that was cut may no longer parse, which the flag
  // lets the cell tell.
  std::optional<bool> truncated;
  const std::string_view kept = cut_to(text, text_limit, truncated);
  if (column.form == JsonForm::json) return Cell::json(std::string(kept), truncated);
  return Cell::text(std::string(kept), truncated);
}

// Values that are not strings are first written back as JSON text, so that numbers, booleans and
// nested values follow the same route as strings. A JSON true thus reaches the boolean form as
// "true".
Cell json_value_cell(const json::Value& value, const RowType& column, std::uint64_t text_limit,
                     std::size_t binary_head) {
  if (value.is_null()) return Cell::null();
  if (value.is_string()) return json_text_cell(value.as_string(), json_column(column), text_limit, binary_head);
  std::string text;
  json::Writer w(text);
  write_json(w, value);
  return json_text_cell(text, json_column(column), text_limit, binary_head);
}

std::vector<CellRow> json_rows_cells(const std::vector<std::vector<json::Value>>& rows,
                                     const std::vector<RowType>& columns, std::uint64_t text_limit,
                                     std::size_t binary_head) {
  std::vector<CellRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    CellRow cells;
    // The shorter side decides, so surplus values or surplus columns are ignored.
    const std::size_t n = std::min(row.size(), columns.size());
    cells.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      cells.push_back(json_value_cell(row[i], columns[i], text_limit, binary_head));
    }
    out.push_back(std::move(cells));
  }
  return out;
}

namespace {

// How one column's arrays become cells, chosen once per column.
enum class ArrowForm : std::uint8_t { real, fixed, date, time, timestamp, boolean, binary, json, text, unsupported };

// Decimals count as integers because their values are read through the same arrow_integer_value.
bool is_integer_array(const ArrowField& f) { return f.type == ArrowType::int_ || f.type == ArrowType::decimal; }

// Checks the declared type against how the array really stores it. put_arrow_cell loads raw bytes
// by form alone, so a new pairing must suit the load there: real reads eight bytes a row and date
// four.
ArrowForm arrow_form(const RowType& column, const ArrowField& f) {
  const std::string& t = column.type;
  const ArrowType a = f.type;
  if (t == "real") return a == ArrowType::floating && f.bit_width == 64 ? ArrowForm::real : ArrowForm::unsupported;
  if (t == "fixed") return is_integer_array(f) ? ArrowForm::fixed : ArrowForm::unsupported;
  if (t == "date") return a == ArrowType::date && f.unit == 0 ? ArrowForm::date : ArrowForm::unsupported;
  if (t == "time") return is_integer_array(f) ? ArrowForm::time : ArrowForm::unsupported;
  if (t == "timestamp_ntz" || t == "timestamp_ltz" || t == "timestamp_tz") {
    return is_integer_array(f) || a == ArrowType::struct_ ? ArrowForm::timestamp : ArrowForm::unsupported;
  }
  if (t == "boolean") return a == ArrowType::boolean ? ArrowForm::boolean : ArrowForm::unsupported;
  if (t == "binary") return a == ArrowType::binary ? ArrowForm::binary : ArrowForm::unsupported;
  if (t == "variant" || t == "object" || t == "array") {
    return a == ArrowType::utf8 ? ArrowForm::json : ArrowForm::unsupported;
  }
  // Declared types not named above are accepted when the array holds UTF-8 text.
  return a == ArrowType::utf8 || a == ArrowType::large_utf8 ? ArrowForm::text : ArrowForm::unsupported;
}

// A count of 10^-scale seconds as seconds and nanoseconds; nothing when the
// seconds pass 64 bits.
std::optional<EpochTime> scaled_instant(__int128 value, std::int64_t scale) {
  // With a scale of 0 or less the value is already whole seconds and goes straight to the range
  // check at the end.
  __int128 seconds = value;
  std::uint32_t nanos = 0;
  // Values of 64 bits, all that integer arrays hold, divide without the
  // 128-bit library call.
  if (scale >= 1 && value >= std::numeric_limits<std::int64_t>::min() &&
      value <= std::numeric_limits<std::int64_t>::max()) {
    const std::int64_t g = fraction_digits(scale);
    const std::int64_t unit = pow10_u32(g);
    const auto v = static_cast<std::int64_t>(value);
    // Splits so that the nanoseconds are never negative. -1500 at scale 3 divides into -1 and
    // -500, which becomes -2 seconds and 500, that is 500,000,000 ns.
    std::int64_t whole = v / unit;
    std::int64_t rest = v % unit;
    if (rest < 0) {
      rest += unit;
      --whole;
    }
    return EpochTime{whole, static_cast<std::uint32_t>(rest) * pow10_u32(9 - g)};
  }
  if (scale >= 1) {
    // The same steps as above for values wider than 64 bits.
    const std::int64_t g = fraction_digits(scale);
    const __int128 unit = pow10_u32(g);
    seconds = value / unit;
    __int128 rest = value % unit;
    if (rest < 0) {
      rest += unit;
      --seconds;
    }
    nanos = static_cast<std::uint32_t>(rest) * pow10_u32(9 - g);
  }
  if (seconds < std::numeric_limits<std::int64_t>::min() || seconds > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return EpochTime{static_cast<std::int64_t>(seconds), nanos};
}

std::optional<std::string> arrow_time_text(__int128 value, std::int64_t scale) {
  const auto at = scaled_instant(value, scale);
  // Times of day are never negative; such a value is not shown as one.
  if (!at || at->seconds < 0) return std::nullopt;
  const auto s = static_cast<std::uint64_t>(at->seconds);
  const std::uint64_t hours = s / 3600;
  char buf[48];
  // Hours don't wrap at a day: 90000 seconds reads 25:00:00.
  return std::string(buf, put_clock(buf, hours, s / 60 - hours * 60, s % 60, at->nanos, scale));
}

// The integer children of a timestamp structure, found by name once per
// array rather than once per row.
struct TimestampParts {
  const ArrowArray* epoch = nullptr;
  const ArrowArray* fraction = nullptr;
  const ArrowArray* timezone = nullptr;
};

// An array that is no structure gives three null pointers. The pointers lead into the array's own
// children, so the array must outlive the result.
TimestampParts timestamp_parts(const ArrowArray& a) {
  TimestampParts parts;
  if (a.field->type != ArrowType::struct_) return parts;
  const auto integer_child = [&](std::string_view name) -> const ArrowArray* {
    const ArrowArray* c = a.child(name);
    return c != nullptr && is_integer_array(*c->field) ? c : nullptr;
  };
  // A child that is missing or doesn't hold integers stays null. arrow_timestamp_text can do
  // without the fraction and the timezone but not without the epoch.
  parts.epoch = integer_child("epoch");
  parts.fraction = integer_child("fraction");
  parts.timezone = integer_child("timezone");
  return parts;
}

// Handles a plain integer array and structures with or without a fraction. Each is brought to
// seconds and nanoseconds first, then formatted with or without an offset.
std::optional<std::string> arrow_timestamp_text(const ArrowArray& a, const TimestampParts& parts, std::int64_t row,
                                                std::int64_t scale, bool zoned) {
  std::optional<EpochTime> at;
  std::optional<__int128> zone;
  if (a.field->type == ArrowType::struct_) {
    if (parts.epoch == nullptr) return std::nullopt;
    const auto epoch = arrow_integer_value(*parts.epoch, row);
    if (!epoch) return std::nullopt;
    // Beside a fraction child the epoch counts whole seconds and the fraction nanoseconds; without
    // one the epoch is itself a count of 10^-scale seconds. The bounds come before the casts,
    // which would otherwise lose high bits.
    if (parts.fraction != nullptr) {
      const auto fraction = arrow_integer_value(*parts.fraction, row);
      if (!fraction || *epoch < std::numeric_limits<std::int64_t>::min() ||
          *epoch > std::numeric_limits<std::int64_t>::max() || *fraction < 0 || *fraction > 1'999'999'999) {
        return std::nullopt;
      }
      at = EpochTime{static_cast<std::int64_t>(*epoch), static_cast<std::uint32_t>(*fraction)};
    } else {
      at = scaled_instant(*epoch, scale);
    }
    if (parts.timezone != nullptr) zone = arrow_integer_value(*parts.timezone, row);
  } else if (const auto value = arrow_integer_value(a, row)) {
    at = scaled_instant(*value, scale);
  }
  if (!at) return std::nullopt;
  if (zone && zoned) {
    // The lower bound is raised by 1440 so that the subtraction below can't overflow. A zone of
    // 1380 gives -60, shown as "-01:00".
    if (*zone < std::numeric_limits<std::int64_t>::min() + 1440 || *zone > std::numeric_limits<std::int64_t>::max()) {
      return std::nullopt;
    }
    return format_timestamp_offset(at->seconds, at->nanos, static_cast<std::int64_t>(*zone) - 1440, scale);
  }
  // Also reached by zoned columns when there is no zone value; the text then carries no offset.
  return format_timestamp(at->seconds, at->nanos, scale);
}

std::string valid_text(std::string_view bytes) {
  return valid_utf8(bytes) ? std::string(bytes) : url::utf8_with_replacement(bytes);
}

// Cuts before copying, so that a long value costs only the kept bytes.
void put_arrow_text(Cell& out, std::string_view bytes, std::uint64_t limit, bool json) {
  std::optional<bool> truncated;
  // Cutting comes before the UTF-8 check, so only the kept bytes are checked and the limit counts
  // bytes as they were before any replacement.
  if (bytes.size() > limit) {
    auto at = static_cast<std::size_t>(limit);
    while (at > 0 && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80) --at;
    bytes = bytes.substr(0, at);
    truncated = true;
  }
  if (json) {
    out.data.emplace<Cell::Json>(valid_text(bytes), truncated);
  } else {
    out.data.emplace<Cell::Text>(valid_text(bytes), truncated);
  }
}

// What stays the same for all rows of a column. It holds a reference to the column and pointers
// into the batch, so both must outlive it.
struct ArrowCellContext {
  const RowType& column;
  ArrowForm form;
  std::uint64_t text_limit;
  std::size_t binary_head;
  std::int64_t scale;
  bool zoned;
  TimestampParts parts;  // of the column's own array
};

// Fills `out`, a null cell, in place: a result holds millions of cells, and
// each move of a short text is a copy.
void put_arrow_cell(Cell& out, const ArrowArray& array, std::int64_t row, const ArrowCellContext& c) {
  const ArrowArray* a = &array;
  if (a->is_null(row)) return;
  if (a->dictionary != nullptr) {
    // In a dictionary array the row only points to a value. From here on `a` and `row` name the
    // value's array and its place there, so the code below needs no second case.
    const auto [values, at] = a->resolve(row);
    if (values == nullptr) {
      out.data.emplace<Cell::Unsupported>(c.column.type, std::nullopt);
      return;
    }
    // The row itself was not null, but the dictionary entry it points to can be.
    if (values->is_null(at)) return;
    a = values;
    row = at;
  }
  const auto i = static_cast<std::size_t>(row);
  std::optional<std::string> shown;
  switch (c.form) {
    case ArrowForm::real:
      out.data.emplace<Cell::Number>(double_text(arrow_load<double>(a->values, i * 8)));
      return;
    case ArrowForm::fixed: {
      // A decimal array carries its own scale, which wins over the column's; integer arrays rely
      // on the column's.
      const std::int64_t scale = a->field->type == ArrowType::decimal ? a->field->scale : c.scale;
      out.data.emplace<Cell::Number>(format_scaled_integer(*arrow_integer_value(*a, row), scale));
      return;
    }
    case ArrowForm::date:
      shown = format_day(arrow_load<std::int32_t>(a->values, i * 4));
      break;
    case ArrowForm::time:
      shown = arrow_time_text(*arrow_integer_value(*a, row), c.scale);
      break;
    case ArrowForm::timestamp:
      // The prepared parts belong to the column's own array, so values found through a dictionary
      // need their children looked up again.
      shown = arrow_timestamp_text(*a, a == &array ? c.parts : timestamp_parts(*a), row, c.scale, c.zoned);
      break;
    case ArrowForm::boolean:
      // Arrow packs booleans eight to a byte, lowest bit first: row 10 is bit 2 of byte 1.
      out.data.emplace<Cell::Bool>(((static_cast<unsigned char>(a->values[i >> 3]) >> (i & 7)) & 1) != 0);
      return;
    case ArrowForm::binary:
      out = binary_cell(a->bytes_at(row), c.binary_head);
      return;
    case ArrowForm::json:
    case ArrowForm::text:
      put_arrow_text(out, a->bytes_at(row), c.text_limit, c.form == ArrowForm::json);
      return;
    case ArrowForm::unsupported:
      break;
  }
  // An empty `shown` means the form is unsupported or the value has no text, such as a day off the
  // calendar.
  if (shown) {
    out.data.emplace<Cell::Temporal>(std::move(*shown), c.form == ArrowForm::timestamp && c.zoned);
  } else {
    out.data.emplace<Cell::Unsupported>(c.column.type, std::nullopt);
  }
}

}  // namespace

std::vector<CellRow> arrow_batch_cells(const ArrowBatch& batch, const std::vector<RowType>& columns,
                                       std::uint64_t text_limit, std::size_t binary_head) {
  const std::size_t width = std::min(batch.columns.size(), columns.size());
  // The form of each column is chosen once; rows are filled whole, one
  // after another, which keeps the cells being written in the cache.
  std::vector<ArrowCellContext> contexts;
  contexts.reserve(width);
  for (std::size_t col = 0; col < width; ++col) {
    const ArrowArray& array = batch.columns[col];
    contexts.push_back({columns[col], arrow_form(columns[col], *array.field), text_limit, binary_head,
                        columns[col].scale.value_or(0), columns[col].type == "timestamp_tz", timestamp_parts(array)});
  }
  std::vector<CellRow> rows(static_cast<std::size_t>(batch.length));
  for (std::int64_t r = 0; r < batch.length; ++r) {
    CellRow& row = rows[static_cast<std::size_t>(r)];
    // Room for the full width up front, so adding a cell never moves those already filled.
    row.reserve(width);
    // emplace_back adds the null cell that put_arrow_cell expects; it returns without writing when
    // the value is null.
    for (std::size_t col = 0; col < width; ++col) put_arrow_cell(row.emplace_back(), batch.columns[col], r, contexts[col]);
  }
  return rows;
}

std::string result_type_name(const RowType& column) {
  const std::string& type = column.type;
  if (type == "real") return "FLOAT";
  if (type == "text") {
    // A length that is missing, below 1 or above this bound gives the bare name.
    if (column.length && *column.length >= 1 && *column.length <= 16'777'215) {
      return fmt::format("VARCHAR({})", *column.length);
    }
    return "VARCHAR";
  }
  if (type == "fixed") {
    return fmt::format("NUMBER({},{})", column.precision.value_or(38), column.scale.value_or(0));
  }
  // Only timestamps carry their scale here: a time column becomes plain TIME, while
  // catalog_type_name adds its precision.
  if (type == "timestamp_tz" || type == "timestamp_ntz" || type == "timestamp_ltz") {
    return fmt::format("{}({})", sql_text::ascii_upper(type), column.scale.value_or(0));
  }
  return sql_text::ascii_upper(type);
}

std::vector<ColumnMeta> result_columns(const std::vector<RowType>& columns) {
  std::vector<ColumnMeta> out;
  out.reserve(columns.size());
  for (const RowType& c : columns) {
    // The last member is true for the two numeric types, real and fixed.
    out.push_back({c.name, result_type_name(c), c.type == "real" || c.type == "fixed"});
  }
  return out;
}

// Works from upper-case catalog names, compared exactly, where result_type_name starts from the
// lower-case names of a result. Names not handled are returned unchanged.
std::string catalog_type_name(std::string_view data_type, std::optional<std::int64_t> char_length,
                              std::optional<std::int64_t> precision,
                              std::optional<std::int64_t> scale,
                              std::optional<std::int64_t> datetime_precision) {
  if (data_type == "TEXT" || data_type == "VARCHAR") {
    if (char_length && *char_length < 16'777'216) return fmt::format("VARCHAR({})", *char_length);
    return "VARCHAR";
  }
  if (data_type == "NUMBER") {
    return fmt::format("NUMBER({},{})", precision.value_or(38), scale.value_or(0));
  }
  if (data_type == "TIME" || data_type == "TIMESTAMP_TZ" || data_type == "TIMESTAMP_NTZ" ||
      data_type == "TIMESTAMP_LTZ") {
    // Without a precision this falls through to the bare name below.
    if (datetime_precision) return fmt::format("{}({})", data_type, *datetime_precision);
  }
  return std::string(data_type);
}

}  // namespace cv::snowflake
