/*
 * Turns decoded server values into display cells and column types into the names and numeric flags
 * shown with them. sqlserver_cell picks a formatter by the alternative the value holds, then
 * applies the text limit or the binary head. Dates and times are brought to a day counted from
 * 0001-01-01 and nanoseconds of the day, and date and clock are written into a single string. A
 * formatter that meets a part out of range returns no text, and the cell becomes Null. Nothing is
 * kept between calls.
 */
#include "engines/sqlserver/values.hpp"

#include <utility>

#include "core/float_text.hpp"

namespace cv::sqlserver {
namespace {

// Days from 0001-01-01 and from 1900-01-01 to 1970-01-01.
inline constexpr std::int64_t kDaysYear1ToEpoch = 719162;
// The difference of the two offsets, 719162 - 25567 = 693595, is 1900-01-01 counted from
// 0001-01-01; the two older date types add it to their own day count.
inline constexpr std::int64_t kDays1900ToEpoch = 25567;
// 9999-12-31 counted from 0001-01-01.
inline constexpr std::int64_t kLastDay = 3652058;
// An exclusive bound: a clock runs from 0 to one less than this, so 24:00:00 is refused.
inline constexpr std::uint64_t kNanosPerDay = 86400ULL * 1000000000ULL;

// Zero-padded decimal digits, written by hand: these run for every cell of
// every temporal column.
void put_digits(std::string& out, std::uint64_t v, int width) {
  // Twenty places hold any 64-bit number, and width must not exceed them. Digits that do not fit
  // the width are dropped from the left, so callers pass a value already in range.
  char buf[20];
  for (int i = width - 1; i >= 0; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
  out.append(buf, static_cast<std::size_t>(width));
}

// Proleptic Gregorian date of a day counted from 0001-01-01; none outside
// years 1 to 9999.
std::optional<std::string> civil_text(std::int64_t days_from_year1) {
  // Checked first, because the arithmetic below goes through unsigned numbers and four year
  // digits.
  if (days_from_year1 < 0 || days_from_year1 > kLastDay) return std::nullopt;
  // Moves the start to 0000-03-01, so that a leap day is the last day of its year. Day 738885
  // becomes 739191: era 5, day 8706 of the era, year 23 of it, day 306 of the year.
  std::int64_t z = days_from_year1 - kDaysYear1ToEpoch + 719468;
  // 146097 days make 400 Gregorian years, after which the calendar repeats.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365: one per 1460 days, less the one missing in
  // each century, and the last day of the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // From March on, five months have 153 days, so month and day come without a table. Day 306 gives
  // mp 10 and d 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, hence the added one: 23 +
  // 2000 + 1 = 2024 for 2024-01-01.
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  std::string out;
  out.reserve(40);  // room for a time and an offset after it
  put_digits(out, static_cast<std::uint64_t>(y), 4);
  out += '-';
  put_digits(out, m, 2);
  out += '-';
  put_digits(out, d, 2);
  return out;
}

// At most seven digits, the most a server reads back into a datetime2, time
// or datetimeoffset (a value on the wire has no more).
void put_fraction(std::string& out, std::uint64_t nanos) {
  if (nanos == 0) return;
  out += '.';
  // Picks the shortest of the fixed widths that loses nothing: 500000000 is written .500 and
  // 123456700 as .1234567. time_nanos accepts a scale up to 7, so its results are multiples of
  // 100.
  if (nanos % 1000000 == 0) put_digits(out, nanos / 1000000, 3);
  else if (nanos % 1000 == 0) put_digits(out, nanos / 1000, 6);
  else if (nanos % 100 == 0) put_digits(out, nanos / 100, 7);
  else put_digits(out, nanos, 9);
}

// Appends to a string that may already hold a date. The range is checked before anything is
// written, so a refusal leaves the string as it was.
bool put_clock(std::string& out, std::uint64_t nanos_of_day) {
  if (nanos_of_day >= kNanosPerDay) return false;
  const std::uint64_t secs = nanos_of_day / 1000000000;
  put_digits(out, secs / 3600, 2);
  out += ':';
  put_digits(out, secs / 60 % 60, 2);
  out += ':';
  put_digits(out, secs % 60, 2);
  put_fraction(out, nanos_of_day % 1000000000);
  return true;
}

// The clock alone, for the time type; the dated types call put_clock on their own string and save
// a copy.
std::optional<std::string> clock_text(std::uint64_t nanos_of_day) {
  std::string out;
  if (!put_clock(out, nanos_of_day)) return std::nullopt;
  return out;
}

// Brings a count of 10^-scale seconds to nanoseconds: 29700 at scale 0 is multiplied by 10^9 and
// shows as 08:15:00.
std::optional<std::uint64_t> time_nanos(const Time& t) {
  if (t.scale > 7) return std::nullopt;
  std::uint64_t factor = 1;
  for (int i = t.scale; i < 9; ++i) factor *= 10;
  // Compares by division before multiplying, so a huge count cannot overflow and pass as a small
  // one. The division is exact, since the factor is at most 10^9.
  if (t.units >= kNanosPerDay / factor) return std::nullopt;
  return t.units * factor;
}

// The date, a space and the clock.
std::optional<std::string> date_time_text(std::int64_t days_from_year1, std::uint64_t nanos_of_day) {
  // The date text has space reserved for what follows, so the clock and an offset go into the same
  // buffer.
  std::optional<std::string> text = civil_text(days_from_year1);
  if (!text) return std::nullopt;
  *text += ' ';
  if (!put_clock(*text, nanos_of_day)) return std::nullopt;
  return text;
}

std::string u128_text(unsigned __int128 m) {
  // Most values fit 64 bits, whose division is far cheaper.
  if (m <= std::numeric_limits<std::uint64_t>::max()) return std::to_string(static_cast<std::uint64_t>(m));
  // The largest 128-bit number has 39 digits. They are written from the end backwards, as the
  // division yields the lowest digit first.
  char buf[40];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  return std::string(p, buf + sizeof buf);
}

// The limit counts bytes of UTF-8. The truncated flag is true on a cut and otherwise left unset,
// not false.
Cell cut_text(std::string text, std::uint64_t limit) {
  if (text.size() <= limit) return Cell::Text{std::move(text), std::nullopt};
  // The text is longer than the limit here, so text[cut] exists. The loop steps back from
  // continuation bytes: "a" plus a two-byte letter under a limit of 2 keeps just "a", not half a
  // letter.
  std::size_t cut = static_cast<std::size_t>(limit);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  text.resize(cut);
  return Cell::Text{std::move(text), true};
}

// The one place where a missing date or time text becomes a Null cell.
Cell temporal(std::optional<std::string> text, bool zoned = false) {
  if (!text) return Cell::Null{};
  return Cell::Temporal{std::move(*text), zoned};
}

}  // namespace

std::optional<TypeInfo> tds_type_info(std::uint8_t type) {
  // The cast accepts any byte. One that matches no case leaves the switch and gives no type, which
  // lets a caller tell an unknown type from a known one.
  switch (static_cast<TdsType>(type)) {
    case TdsType::null_type: return TypeInfo{"null", false};
    case TdsType::bit: case TdsType::bitn: return TypeInfo{"bit", false};
    case TdsType::int1: return TypeInfo{"tinyint", true};
    case TdsType::int2: return TypeInfo{"smallint", true};
    // intn stands for several widths, so "int" is provisional; sqlserver_column_metas corrects it
    // from the column's size. The same goes for fltn, moneyn and datetimn.
    case TdsType::int4: case TdsType::intn: return TypeInfo{"int", true};
    case TdsType::int8: return TypeInfo{"bigint", true};
    case TdsType::datetime4: return TypeInfo{"smalldatetime", false};
    case TdsType::flt4: return TypeInfo{"real", true};
    case TdsType::flt8: case TdsType::fltn: return TypeInfo{"float", true};
    case TdsType::money: case TdsType::moneyn: return TypeInfo{"money", true};
    case TdsType::money4: return TypeInfo{"smallmoney", true};
    case TdsType::datetime: case TdsType::datetimn: return TypeInfo{"datetime", false};
    case TdsType::guid: return TypeInfo{"uniqueidentifier", false};
    case TdsType::decimaln: return TypeInfo{"decimal", true};
    case TdsType::numericn: return TypeInfo{"numeric", true};
    case TdsType::daten: return TypeInfo{"date", false};
    case TdsType::timen: return TypeInfo{"time", false};
    case TdsType::datetime2n: return TypeInfo{"datetime2", false};
    case TdsType::datetimeoffsetn: return TypeInfo{"datetimeoffset", false};
    case TdsType::bigvarbinary: return TypeInfo{"varbinary", false};
    case TdsType::bigvarchar: return TypeInfo{"varchar", false};
    case TdsType::bigbinary: return TypeInfo{"binary", false};
    case TdsType::bigchar: return TypeInfo{"char", false};
    case TdsType::nvarchar: return TypeInfo{"nvarchar", false};
    case TdsType::nchar: return TypeInfo{"nchar", false};
    case TdsType::xml: return TypeInfo{"xml", false};
    case TdsType::udt: return TypeInfo{"udt", false};
    case TdsType::text: return TypeInfo{"text", false};
    case TdsType::image: return TypeInfo{"image", false};
    case TdsType::ntext: return TypeInfo{"ntext", false};
    case TdsType::variant: return TypeInfo{"sql_variant", false};
  }
  return std::nullopt;
}

std::vector<ColumnMeta> sqlserver_column_metas(const std::vector<ResultColumn>& columns) {
  std::vector<ColumnMeta> out;
  out.reserve(columns.size());
  for (const auto& c : columns) {
    // A type unknown here still gets an entry, so the result has one meta per column, in the same
    // order.
    TypeInfo info = tds_type_info(static_cast<std::uint8_t>(c.type)).value_or(TypeInfo{"null", false});
    // The nullable forms carry the width that names the declared type.
    if (c.type == TdsType::intn) {
      // Chosen by bytes: 1, 2 and 8 have their own names, and any other size reads as int.
      info.name = c.size == 1 ? "tinyint" : c.size == 2 ? "smallint" : c.size == 8 ? "bigint" : "int";
    } else if (c.type == TdsType::fltn && c.size == 4) {
      info.name = "real";
    } else if (c.type == TdsType::moneyn && c.size == 4) {
      info.name = "smallmoney";
    } else if (c.type == TdsType::datetimn && c.size == 4) {
      info.name = "smalldatetime";
    }
    out.push_back(ColumnMeta{.name = c.name, .type_name = info.name, .numeric = info.numeric});
  }
  return out;
}

std::string sqlserver_decimal_text(__int128 value, std::uint8_t scale) {
  const bool negative = value < 0;
  // Negating in unsigned arithmetic keeps the smallest value in range.
  const unsigned __int128 m = negative ? ~static_cast<unsigned __int128>(value) + 1 : static_cast<unsigned __int128>(value);
  // The sign is held apart so that the zeros and the point below are placed among digits alone.
  std::string digits = u128_text(m);
  if (scale > 0) {
    // Pads until a digit stands before the point: 1 at scale 2 becomes 001 and then 0.01. Trailing
    // zeros stay, so 12345000 at scale 4 is 1234.5000.
    if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
    digits.insert(digits.size() - scale, 1, '.');
  }
  return negative ? "-" + digits : digits;
}

std::string sqlserver_money_text(std::int64_t scaled) {
  // Money counts ten-thousandths. The four decimals put a point in the text, which stops the
  // trimming loop before it reaches whole digits: 1000000 goes from 100.0000 to 100. and then to
  // 100.
  std::string text = sqlserver_decimal_text(scaled, 4);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

std::optional<std::string> date_text(const Date& v) { return civil_text(v.days); }

std::optional<std::string> time_text(const Time& v) {
  const auto nanos = time_nanos(v);
  if (!nanos) return std::nullopt;
  return clock_text(*nanos);
}

std::optional<std::string> datetime_text(const DateTime& v) {
  // A day has 25920000 ticks. The last one rounds to 86399997 ms, so the rounding below cannot
  // spill into the next day.
  if (v.ticks >= 300U * 86400U) return std::nullopt;
  // The nearest millisecond, as a server shows a tick of 1/300 s (.003,
  // .007, .010): a server reads a datetime text of no more than three
  // digits, and rounds these back to the same tick.
  const std::uint64_t millis = (static_cast<std::uint64_t>(v.ticks) * 1000 + 150) / 300;
  // Day 45349 from 1900 is 693595 + 45349 = 738944 from year 1, which is 2024-02-29.
  return date_time_text(kDaysYear1ToEpoch - kDays1900ToEpoch + v.days, millis * 1000000ULL);
}

std::optional<std::string> smalldatetime_text(const SmallDateTime& v) {
  // Minute 1439 is 23:59, the last of the day.
  if (v.minutes > 1439) return std::nullopt;
  return date_time_text(kDaysYear1ToEpoch - kDays1900ToEpoch + v.days, v.minutes * 60ULL * 1000000000ULL);
}

std::optional<std::string> datetime2_text(const DateTime2& v) {
  const auto nanos = time_nanos(v.time);
  if (!nanos) return std::nullopt;
  return date_time_text(v.date.days, *nanos);
}

std::optional<std::string> datetimeoffset_text(const DateTimeOffset& v) {
  const auto nanos = time_nanos(v.utc.time);
  // Offsets reach 14 hours either way. This bound also makes a single day step below enough.
  if (!nanos || v.offset_minutes > 840 || v.offset_minutes < -840) return std::nullopt;
  // The stored clock is UTC while the text shows local time. The sum is signed because a negative
  // offset can take it below midnight.
  auto local = static_cast<std::int64_t>(*nanos) + v.offset_minutes * 60LL * 1000000000LL;
  std::int64_t days = v.utc.date.days;
  const auto per_day = static_cast<std::int64_t>(kNanosPerDay);
  // Example: 01:00 UTC on 2024-01-01 at -120 minutes gives -1 hour, which becomes 23:00 on
  // 2023-12-31. date_time_text then checks the moved day, so a shift past either end of the
  // calendar gives no text.
  if (local < 0) local += per_day, --days;
  if (local >= per_day) local -= per_day, ++days;
  auto text = date_time_text(days, static_cast<std::uint64_t>(local));
  if (!text) return std::nullopt;
  // Splits the absolute value, with the sign written separately: -90 gives -01:30, whereas
  // dividing the negative number would put a sign on both parts.
  const int off = v.offset_minutes < 0 ? -v.offset_minutes : v.offset_minutes;
  *text += v.offset_minutes < 0 ? " -" : " +";
  put_digits(*text, static_cast<std::uint64_t>(off / 60), 2);
  *text += ':';
  put_digits(*text, static_cast<std::uint64_t>(off % 60), 2);
  return text;
}

Cell sqlserver_cell(const Value& value, std::uint64_t text_limit, std::uint64_t binary_head) {
  struct Visitor {
    std::uint64_t text_limit, binary_head;
    Cell operator()(const Null&) const { return Cell::Null{}; }
    // to_string takes the byte as an int, so 255 is shown as a number and not as a character.
    Cell operator()(std::uint8_t v) const { return Cell::Number{std::to_string(v)}; }
    Cell operator()(std::int16_t v) const { return Cell::Number{std::to_string(v)}; }
    Cell operator()(std::int32_t v) const { return Cell::Number{std::to_string(v)}; }
    Cell operator()(std::int64_t v) const { return Cell::Number{std::to_string(v)}; }
    // A real from its own 32 bits: 0.1 stays 0.1, not its widening's digits.
    Cell operator()(float v) const { return Cell::Number{float_text(v)}; }
    Cell operator()(double v) const { return Cell::Number{double_text(v)}; }
    Cell operator()(bool v) const { return Cell::Bool{v}; }
    Cell operator()(const Text& v) const {
      Cell cell = cut_text(v.value, text_limit);
      // The reader may have shortened the value already. What is left can then fit the limit, and
      // cut_text would take it for whole, so the flag is carried over.
      if (v.cut) std::get<Cell::Text>(cell.data).truncated = true;
      return cell;
    }
    Cell operator()(const Xml& v) const { return cut_text(v.value, text_limit); }
    Cell operator()(const Binary& v) const {
      static constexpr char kHex[] = "0123456789abcdef";
      // A head larger than the stored bytes is reduced to their count, so the loop stays inside
      // the value.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(binary_head, v.bytes.size()));
      std::string head;
      head.reserve(n * 2);
      for (std::size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(v.bytes[i]);
        head += kHex[b >> 4];
        head += kHex[b & 15];
      }
      // Reports the length the server sent when the reader kept just a head, so 32 stored bytes
      // can stand for 1048576.
      return Cell::Binary{v.full_length.value_or(v.bytes.size()), std::move(head)};
    }
    Cell operator()(const Guid& v) const {
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::string text;
      for (std::size_t i = 0; i < v.bytes.size(); ++i) {
        // Dashes go before bytes 4, 6, 8 and 10. The bytes are printed in stored order, so they
        // must already be in display order when they arrive.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[v.bytes[i] >> 4];
        text += kHex[v.bytes[i] & 15];
      }
      return cut_text(std::move(text), text_limit);
    }
    Cell operator()(const Numeric& v) const { return Cell::Number{sqlserver_decimal_text(v.value, v.scale)}; }
    Cell operator()(const Money& v) const { return Cell::Number{sqlserver_money_text(v.scaled)}; }
    Cell operator()(const DateTime& v) const { return temporal(datetime_text(v)); }
    Cell operator()(const SmallDateTime& v) const { return temporal(smalldatetime_text(v)); }
    Cell operator()(const Date& v) const { return temporal(date_text(v)); }
    Cell operator()(const Time& v) const { return temporal(time_text(v)); }
    Cell operator()(const DateTime2& v) const { return temporal(datetime2_text(v)); }
    Cell operator()(const DateTimeOffset& v) const { return temporal(datetimeoffset_text(v), true); }
  };
  return std::visit(Visitor{text_limit, binary_head}, value);
}

// For a caller that is done with the value: text and XML are moved out instead of copied, which
// leaves the value without its content. The results match those of the const overload.
Cell sqlserver_cell(Value&& value, std::uint64_t text_limit, std::uint64_t binary_head) {
  if (auto* t = std::get_if<Text>(&value)) {
    Cell cell = cut_text(std::move(t->value), text_limit);
    if (t->cut) std::get<Cell::Text>(cell.data).truncated = true;
    return cell;
  }
  if (auto* x = std::get_if<Xml>(&value)) return cut_text(std::move(x->value), text_limit);
  // The const view selects the overload above, so the remaining types share its visitor and this
  // call does not come back here.
  return sqlserver_cell(std::as_const(value), text_limit, binary_head);
}

}  // namespace cv::sqlserver
