/*
 * Decides whether two cells, possibly read from different engines, hold the same value, and
 * rewrites numbers, dates, intervals and bytes into one comparable form. cells_equal picks a rule
 * from the kinds of the pair, and the rules lean on canonical_number, canonical_temporal and
 * fold_text, which map many spellings to one. The temporal readers share a Scan cursor: each moves
 * it past what it understood, and the caller checks that nothing is left over. Input that cannot
 * be read gives an empty optional or comes back as text, so a comparison can fall back to the
 * plain words. No state is kept between calls.
 */
#include "core/compare/compare_values.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/civil_date.hpp"
#include "core/text.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/dialect/white_space.hpp"
#include "core/url/percent.hpp"
#include "core/json/value.hpp"
#include "core/utf8.hpp"

namespace cv {
namespace {

// An empty view answers true. The number readers rely on that for "5." and ".5", where one side of
// the point is empty, and test for emptiness themselves.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A plain-decimal rendering of a finite double, never in exponent form.
std::string positional(double value) {
  char buffer[1100];
  // to_chars writes the shortest digits that read back as the same double, and no terminator, so
  // the string has to be cut at `end`. In fixed form 1e308 alone takes 309 characters, hence the
  // large buffer.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc{}) return {};
  return std::string(buffer, end);
}

// A cursor over the text of a temporal value.
struct Scan {
  // pos never passes s.size(), so the subtraction in digits cannot wrap. A reader that fails
  // half-way leaves the cursor where it stopped, so another reading of the same text needs a new
  // Scan.
  std::string_view s;
  std::size_t pos = 0;

  bool done() const { return pos == s.size(); }
  // Reads exactly n digits and leaves any further ones: with n = 4, "20240" gives 2024 and the
  // cursor stands at the last "0". On failure neither `out` nor the position changes.
  bool digits(std::size_t n, int& out) {
    if (s.size() - pos < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    pos += n;
    return true;
  }
  bool take(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
};

// The zeros are placeholders and no valid date; the fields are in range only once read_date has
// answered true.
struct Date {
  int year = 0, month = 0, day = 0;
};
// nanos runs from 0 to 999,999,999, and second may be 60 for a leap second.
struct Time {
  int hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1 to 12, since it indexes the table; read_date tests the month before it calls this.
int month_days(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Text after the day is left for the caller to judge. Dates off the calendar, such as "2023-02-29"
// or MySQL's "0000-00-00", are refused, and canonical_temporal then keeps them as plain text.
bool read_date(Scan& in, Date& d) {
  if (!in.digits(4, d.year) || !in.take('-') || !in.digits(2, d.month) || !in.take('-') ||
      !in.digits(2, d.day)) {
    return false;
  }
  return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= month_days(d.year, d.month);
}

// Reads a time of day with two-digit hours up to 23; longer or negative times are left to
// read_time_span.
bool read_time(Scan& in, Time& t) {
  if (!in.digits(2, t.hour) || !in.take(':') || !in.digits(2, t.minute) || !in.take(':') ||
      !in.digits(2, t.second)) {
    return false;
  }
  if (t.hour > 23 || t.minute > 59 || t.second > 60) return false;
  if (in.take('.')) {
    std::size_t n = 0;
    std::uint32_t nanos = 0;
    // Digits after the ninth are passed over without being counted in, so a finer fraction is cut,
    // not rounded, and the cursor still ends behind it.
    while (!in.done() && in.s[in.pos] >= '0' && in.s[in.pos] <= '9') {
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(in.s[in.pos] - '0');
      ++n;
      ++in.pos;
    }
    // A point with no digit after it, as in "12:00:00.", is no time.
    if (n == 0) return false;
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 with n = 1 and multiplied by
    // ten eight times, giving 500,000,000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
    t.nanos = nanos;
  }
  return true;
}

// "Z", "+HH", "+HHMM" or "+HH:MM" (or "-"); the offset in minutes east.
bool read_offset(Scan& in, int& minutes) {
  if (in.take('Z') || in.take('z')) {
    minutes = 0;
    return true;
  }
  int sign = 0;
  if (in.take('+')) sign = 1;
  else if (in.take('-')) sign = -1;
  else return false;
  int hours = 0, mins = 0;
  if (!in.digits(2, hours)) return false;
  if (!in.done()) {
    // The colon is optional, but once anything follows the hours two minute digits must: "+05:30"
    // gives 330, "-0330" gives -210, and "+05:" is refused.
    in.take(':');
    if (!in.digits(2, mins)) return false;
  }
  if (hours > 23 || mins > 59) return false;
  minutes = sign * (hours * 60 + mins);
  return true;
}

// Days since 1970-01-01 of a civil date, and back, in this file's ints.
std::int64_t days_from_civil(int y, int m, int d) {
  // The cv:: picks the shared function of the same name instead of this wrapper.
  return cv::days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}
Date civil_from_days(std::int64_t z) {
  const CivilDate c = cv::civil_from_days(z);
  return {static_cast<int>(c.year), static_cast<int>(c.month), static_cast<int>(c.day)};
}

// Holds for 0 to 99 only; a larger value would yield a character that is no digit.
std::string two(int v) {
  std::string s(2, '0');
  s[0] = static_cast<char>('0' + v / 10);
  s[1] = static_cast<char>('0' + v % 10);
  return s;
}

std::string format_date(const Date& d) {
  // Early years are padded to the four digits read_date expects, so the year 987 is written
  // "0987".
  std::string year = std::to_string(d.year);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  return year + "-" + two(d.month) + "-" + two(d.day);
}

// A zero fraction is left out and trailing zeros are cut, so "10:00:00.500", "10:00:00.5" and a
// column of any other precision give the same text.
std::string format_time(const Time& t) {
  std::string out = two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
  if (t.nanos != 0) {
    std::string frac = std::to_string(t.nanos);
    // The leading zeros must be put back before the trailing ones go: 5,000,000 ns becomes
    // "005000000" and then "005". The loop below ends because nanos is not zero here.
    frac.insert(0, 9 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

// The date-time moved by `minutes` (to UTC: minus the offset).
void shift(Date& d, Time& t, int minutes) {
  // Works in whole minutes since 1970, so seconds and nanoseconds stay untouched. 2024-03-01 00:30
  // with an offset of +60 lands 30 minutes before that day starts and becomes 2024-02-29 23:30.
  std::int64_t total = days_from_civil(d.year, d.month, d.day) * 1440 + t.hour * 60 + t.minute -
                       minutes;
  // Division in C++ rounds toward zero, so a negative total is rounded down by hand. For -30
  // minutes this gives -(1469 / 1440) = -1 day, and the rest is 1410 minutes, or 23:30; plain
  // division would give day 0 and a negative time.
  std::int64_t days = total >= 0 ? total / 1440 : -((-total + 1439) / 1440);
  const std::int64_t rest = total - days * 1440;
  d = civil_from_days(days);
  t.hour = static_cast<int>(rest / 60);
  t.minute = static_cast<int>(rest % 60);
}

// A MySQL-family TIME below zero or past a day ("-01:00:00.500",
// "838:59:59"): its sign, where it is not zero, the hours in two digits at
// least, and the fraction without its last zeros, which TIMEs of other
// precisions pad it with.
std::optional<std::string> read_time_span(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const std::size_t colon = text.find(':');
  // At least two hour digits are required, so "8:00:00" is not taken for a time.
  if (colon == std::string_view::npos || colon < 2 || !all_digits(text.substr(0, colon)))
    return std::nullopt;
  // The hours stay text and are never turned into a number, so no count of digits can overflow.
  std::string_view hours = text.substr(0, colon);
  Scan in{text.substr(colon + 1)};
  int minute = 0;
  int second = 0;
  if (!in.digits(2, minute) || !in.take(':') || !in.digits(2, second) || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  std::string_view fraction;
  if (in.take('.')) {
    fraction = in.s.substr(in.pos);
    if (fraction.empty() || !all_digits(fraction)) return std::nullopt;
    while (fraction.ends_with('0')) fraction.remove_suffix(1);
  } else if (!in.done()) {
    return std::nullopt;
  }
  while (hours.size() > 2 && hours.front() == '0') hours.remove_prefix(1);
  const bool zero = hours.find_first_not_of('0') == std::string_view::npos && minute == 0 &&
                    second == 0 && fraction.empty();
  // A zero time loses its sign, so "-00:00:00.0" and "00:00:00" give the same text.
  std::string out = negative && !zero ? "-" : "";
  out += hours;
  out += ":" + two(minute) + ":" + two(second);
  if (!fraction.empty()) out += "." + std::string(fraction);
  return out;
}

// A date-time, optionally with an offset; answers the canonical text.
std::optional<std::string> read_datetime(std::string_view text) {
  // A text without an offset is taken as it stands. One with an offset is moved to UTC and the
  // offset dropped, so "2024-03-01T00:30:00+01:00" equals a plain "2024-02-29 23:30:00".
  Scan in{text};
  Date d;
  Time t;
  if (!read_date(in, d)) return std::nullopt;
  if (!in.take(' ') && !in.take('T') && !in.take('t')) return std::nullopt;
  if (!read_time(in, t)) return std::nullopt;
  if (!in.done()) {
    int minutes = 0;
    // The offset must be the last thing in the text; anything behind it refuses the whole value.
    if (!read_offset(in, minutes) || !in.done()) return std::nullopt;
    shift(d, t, minutes);
  }
  return format_date(d) + " " + format_time(t);
}

// Compares by structure: the order of an object's members does not count, the order of an array's
// items does. It recurses one level for each level of nesting.
bool is_json_equal(const json::Value& a, const json::Value& b) {
  if (a.is_object() && b.is_object()) {
    const auto& ma = a.as_object();
    const auto& mb = b.as_object();
    // The loop below looks only for the members of a, so without the size test an extra member of
    // b would go unnoticed.
    if (ma.size() != mb.size()) return false;
    for (const auto& member : ma) {
      const json::Value* other = b.find(member.key);
      if (other == nullptr || !is_json_equal(member.value, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    const auto& xa = a.as_array();
    const auto& xb = b.as_array();
    if (xa.size() != xb.size()) return false;
    for (std::size_t i = 0; i < xa.size(); ++i) {
      if (!is_json_equal(xa[i], xb[i])) return false;
    }
    return true;
  }
  if (a.is_array() || a.is_object() || b.is_array() || b.is_object()) return false;
  // Scalars: an integer never equals a floating-point number.
  return a == b;
}

// The pointer leads into the cell and is good only as long as the cell lives. Booleans, bytes and
// nulls give nullptr, so callers that dereference it must have checked the kinds first.
const std::string* value_text(const Cell& cell) {
  if (const auto* v = cell.get_if<Cell::Text>()) return &v->value;
  if (const auto* v = cell.get_if<Cell::Number>()) return &v->value;
  if (const auto* v = cell.get_if<Cell::Temporal>()) return &v->value;
  if (const auto* v = cell.get_if<Cell::Json>()) return &v->value;
  return nullptr;
}

}  // namespace

// Gives equal decimals the same text without passing through a double, so long numbers keep every
// digit: " +007.50 " becomes "7.5", "-0.00" becomes "0", and "abc" or "." gives nothing.
std::optional<std::string> canonical_number(std::string_view text) {
  text = trim_unicode_white_space(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.find_first_of("eE") != std::string_view::npos) {
    // strtod needs a terminated string, which a view does not promise.
    const std::string whole(text);
    char* end = nullptr;
    const double value = std::strtod(whole.c_str(), &end);
    // The whole text must be used up, and a value too large for a double, such as 1e400, counts as
    // no number.
    if (end != whole.c_str() + whole.size() || !std::isfinite(value)) return std::nullopt;
    // strtod takes hexadecimal and "inf" forms too; only a decimal body is a number here.
    for (char c : body) {
      if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
        return std::nullopt;
      }
    }
    // The point moved by the exponent, digit for digit: the double's own
    // expansion would read 1e300 as 1000000000000000052504…, which another
    // engine writes 1000…0.
    const std::size_t e = body.find_first_of("eE");
    const std::string_view mantissa = body.substr(0, e);
    const std::string_view exponent = body.substr(e + 1);
    const std::size_t point = mantissa.find('.');
    const std::string_view whole_part = mantissa.substr(0, point);
    const std::string_view fraction_part = point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
    int shift = 0;
    // from_chars accepts a minus but not a plus, so a leading plus is stepped over.
    const char* from = exponent.data() + (exponent.starts_with('+') ? 1 : 0);
    const auto [at, ec] = std::from_chars(from, exponent.data() + exponent.size(), shift);
    if (ec != std::errc{} || at != exponent.data() + exponent.size() || !all_digits(whole_part) ||
        !all_digits(fraction_part) || (whole_part.empty() && fraction_part.empty()) || shift > 1000 || shift < -1000) {
      // Exponents that do not fit or lie beyond 1000 go through the double, which keeps the zeros
      // written below bounded: "1e-2000" underflows and ends as "0". The text handed on has no
      // exponent, so the call does not recurse again.
      const std::string plain = positional(value);
      return plain.empty() ? std::nullopt : canonical_number(plain);
    }
    const std::string digits = std::string(whole_part) + std::string(fraction_part);
    // Where the point falls, counted from the start of the joined digits "125": "1.25e1" has
    // places 2 and gives "12.5", "1.25e4" has 5 and gives "12500", "1.25e-2" has -1 and gives
    // "0.0125".
    const long places = static_cast<long>(whole_part.size()) + shift;
    std::string plain = negative ? "-" : "";
    if (places <= 0) {
      plain += "0." + std::string(static_cast<std::size_t>(-places), '0') + digits;
    } else if (static_cast<std::size_t>(places) >= digits.size()) {
      plain += digits + std::string(static_cast<std::size_t>(places) - digits.size(), '0');
    } else {
      plain += digits.substr(0, static_cast<std::size_t>(places)) + "." + digits.substr(static_cast<std::size_t>(places));
    }
    // The plain form goes through once more to shed spare zeros and the sign of a zero.
    return canonical_number(plain);
  }
  const std::size_t dot = body.find('.');
  std::string_view integer = body.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : body.substr(dot + 1);
  if (integer.empty() && fraction.empty()) return std::nullopt;
  // A second point ends up in the fraction and is refused here, as is a second sign in the integer
  // part.
  if (!all_digits(integer) || !all_digits(fraction)) return std::nullopt;
  while (!integer.empty() && integer.front() == '0') integer.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  std::string out;
  if (negative && !(integer.empty() && fraction.empty())) out += '-';
  out += integer.empty() ? std::string_view("0") : integer;
  if (!fraction.empty()) {
    out += '.';
    out += fraction;
  }
  return out;
}

// Tries the most complete form first: date-time, date, time of day, then a time span. Text that
// fits none comes back trimmed, so two unreadable values are still equal when spelled alike.
std::string canonical_temporal(std::string_view text) {
  text = trim_unicode_white_space(text);
  // A year before 1 AD compares and sorts signed, whichever form it came in.
  if (const std::optional<std::string> signed_year = signed_year_temporal_text(text)) {
    // This ends only because signed_year_temporal_text gives nothing for text already in its
    // signed form.
    return canonical_temporal(*signed_year);
  }
  if (auto datetime = read_datetime(text)) return *datetime;
  {
    Scan in{text};
    Date d;
    if (read_date(in, d) && in.done()) return format_date(d);
  }
  {
    // A new cursor, as the failed date reading may have moved the last one.
    Scan in{text};
    Time t;
    if (read_time(in, t) && in.done()) return format_time(t);
  }
  if (auto span = read_time_span(text)) return *span;
  return std::string(text);
}

// With ignore_whitespace, each run of white space becomes one space and those at both ends vanish:
// " a \t b " gives "a b". Spacing is folded before case.
std::string fold_text(bool ignore_whitespace, bool ignore_case, std::string_view text) {
  std::string spaced;
  if (ignore_whitespace) {
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(text.size());
    bool pending_space = false;
    while (i < n) {
      const std::int32_t start = i;
      UChar32 cp = 0;
      // U8_NEXT moves i past one character and sets cp negative for a malformed sequence, whose
      // bytes are then copied unchanged.
      U8_NEXT(text.data(), i, n, cp);
      if (cp >= 0 && is_unicode_white_space(static_cast<char32_t>(cp))) {
        // A run is only noted here and written when a further character follows, which drops the
        // one at the end; the one at the start is dropped because `spaced` is still empty.
        pending_space = !spaced.empty();
        continue;
      }
      if (pending_space) spaced += ' ';
      pending_space = false;
      spaced.append(text.data() + start, static_cast<std::size_t>(i - start));
    }
  } else {
    spaced.assign(text);
  }
  if (!ignore_case) return spaced;
  std::string lowered;
  lowered.reserve(spaced.size());
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(spaced.size());
  while (i < n) {
    const std::int32_t start = i;
    UChar32 cp = 0;
    U8_NEXT(spaced.data(), i, n, cp);
    if (cp < 0) {
      // A byte that starts no character stays as it is.
      lowered.append(spaced.data() + start, static_cast<std::size_t>(i - start));
      continue;
    }
    // Lowers one character to one character without regard to language, so "ß" and "ss" stay
    // different. The result may differ in byte length from the input.
    append_utf8(lowered, static_cast<char32_t>(u_tolower(cp)));
  }
  return lowered;
}

bool texts_equal(bool ignore_whitespace, bool ignore_case, std::string_view a, std::string_view b) {
  // Without options the bytes are compared directly, sparing two copies.
  if (!ignore_whitespace && !ignore_case) return a == b;
  return fold_text(ignore_whitespace, ignore_case, a) == fold_text(ignore_whitespace, ignore_case, b);
}

std::optional<bool> cell_as_bool(const Cell& cell) {
  if (const auto* b = cell.get_if<Cell::Bool>()) return b->value;
  if (const auto* n = cell.get_if<Cell::Number>()) {
    // The canonical form lets "1.0" and "1e0" count as true; any number other than 0 and 1 is no
    // boolean.
    const auto canonical = canonical_number(n->value);
    if (canonical == "1") return true;
    if (canonical == "0") return false;
    return std::nullopt;
  }
  if (const auto* t = cell.get_if<Cell::Text>()) {
    std::string v(trim_unicode_white_space(t->value));
    for (char& c : v) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view yes : {"1", "t", "y", "true", "yes", "on"}) {
      if (v == yes) return true;
    }
    for (std::string_view no : {"0", "f", "n", "false", "no", "off"}) {
      if (v == no) return false;
    }
  }
  return std::nullopt;
}

// Reads PostgreSQL-style intervals into days and microseconds, a month counting 30 days and a year
// 360. "1 mon -1 days +02:03:04" gives 29 days and 7,384,000,000 microseconds. Different spellings
// of one length give the same pair, and any unknown word refuses the text.
std::optional<IntervalSpan> interval_span(std::string_view text) {
  constexpr std::int64_t kDay = 86'400'000'000;
  const auto number = [](std::string_view digits, std::int64_t& out) {
    const char* end = digits.data() + digits.size();
    const auto [at, error] =
        std::from_chars(digits.data() + (digits.starts_with('+') ? 1 : 0), end, out);
    return error == std::errc() && at == end && !digits.empty();
  };
  std::int64_t days = 0;
  std::int64_t micros = 0;
  bool any = false;
  bool time_seen = false;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (word.find(':') != std::string_view::npos) {
      // [+-]H:MM:SS[.ffffff], once and last.
      if (time_seen) return std::nullopt;
      time_seen = true;
      std::string_view rest = word;
      // The sign in front of the clock part covers all of it: "-01:30:00" is minus 90 minutes, not
      // minus one hour plus 30 minutes.
      const bool negative = rest.starts_with('-');
      if (rest.starts_with('-') || rest.starts_with('+')) rest.remove_prefix(1);
      const std::size_t first = rest.find(':');
      const std::size_t second = rest.find(':', first + 1);
      if (second == std::string_view::npos || second != first + 3) return std::nullopt;
      const std::string_view seconds = rest.substr(second + 1);
      const std::size_t point = seconds.find('.');
      const std::string_view whole = seconds.substr(0, point);
      const std::string_view fraction =
          point == std::string_view::npos ? std::string_view() : seconds.substr(point + 1);
      // Refuses the inner signs that `number` alone would take, and the limit of ten digits keeps
      // the hours far inside 64 bits.
      const auto digits = [&](std::string_view part, std::int64_t& out) {
        return !part.empty() && part.size() <= 10 &&
               part.find_first_not_of("0123456789") == std::string_view::npos && number(part, out);
      };
      std::int64_t hours = 0, minutes = 0, secs = 0, part = 0;
      if (!digits(rest.substr(0, first), hours) || !digits(rest.substr(first + 1, 2), minutes) ||
          whole.size() != 2 || !digits(whole, secs) || fraction.size() > 6 ||
          (!fraction.empty() && !digits(fraction, part))) {
        return std::nullopt;
      }
      // Scales the fraction to microseconds: ".5" is read as 5 and multiplied by ten five times,
      // giving 500,000.
      for (std::size_t digit = fraction.size(); digit < 6; ++digit) part *= 10;
      // Whole days taken out first, so that no sum runs past 64 bits.
      const std::int64_t whole_days = hours / 24;
      const std::int64_t span = (((hours % 24) * 60 + minutes) * 60 + secs) * 1'000'000 + part;
      days += negative ? -whole_days : whole_days;
      micros += negative ? -span : span;
      any = true;
      continue;
    }
    // Nothing may follow the clock part, and a count needs a unit after it.
    if (time_seen || text.empty()) return std::nullopt;
    const std::size_t unit_end = text.find(' ');
    const std::string_view unit = text.substr(0, unit_end);
    text = unit_end == std::string_view::npos ? std::string_view() : text.substr(unit_end + 1);
    std::int64_t count = 0;
    // Holding the count to 32 bits keeps the multiplication by 360 below from overflowing.
    if (!number(word, count) || count > INT32_MAX || count < INT32_MIN) return std::nullopt;
    if (unit == "year" || unit == "years") {
      days += count * 12 * 30;
    } else if (unit == "mon" || unit == "mons") {
      days += count * 30;
    } else if (unit == "day" || unit == "days") {
      days += count;
    } else {
      return std::nullopt;
    }
    any = true;
  }
  if (!any) return std::nullopt;
  // The microseconds brought into the days, what is left never negative.
  days += micros / kDay;
  // The remainder keeps the sign of the dividend, so a negative rest borrows a day: "-01:00:00"
  // becomes -1 day and 82,800,000,000 microseconds.
  micros %= kDay;
  if (micros < 0) {
    micros += kDay;
    --days;
  }
  return IntervalSpan{days, micros};
}

// Tells whether the cell holds only the beginning of its value. A missing flag counts as complete;
// for bytes, two hex digits stand for one byte, so the head is measured against the full length.
bool is_shortened(const Cell& cell) {
  if (const auto* t = cell.get_if<Cell::Text>()) return t->truncated.value_or(false);
  if (const auto* j = cell.get_if<Cell::Json>()) return j->truncated.value_or(false);
  if (const auto* b = cell.get_if<Cell::Binary>()) return b->head_hex.size() / 2 < b->length;
  return false;
}

namespace {

// 1 or -1 for a number's text that spells an infinity, 0 else.
int infinity_sign(std::string_view text) {
  int sign = 1;
  if (text.starts_with('-') || text.starts_with('+')) {
    sign = text.front() == '-' ? -1 : 1;
    text.remove_prefix(1);
  }
  return sql_text::iequals(text, "INF") || sql_text::iequals(text, "INFINITY") ? sign : 0;
}

}  // namespace

bool is_non_finite_text(std::string_view text) {
  return infinity_sign(text) != 0 || sql_text::iequals(text, "NAN");
}

// Nulls equal each other here, unlike in SQL. The tests run from the strictest to the loosest, and
// what no rule claims is compared by its display text.
bool cells_equal(const ValueCompareOptions& options, const Cell& a, const Cell& b) {
  if (a.is_null()) return b.is_null();
  if (b.is_null()) return false;
  // The part that was not read could differ, so a shortened value equals nothing, not even the
  // same visible beginning.
  if (is_shortened(a) || is_shortened(b)) return false;
  const CellKind ka = a.kind();
  const CellKind kb = b.kind();
  if (options.storage_classes) {
    // The classes SQLite stores; a column's declared type only names the
    // kind a text or a number is shown as.
    const auto stored = [](CellKind kind) {
      // 0 stands for numbers and booleans, 2 for bytes and 1 for everything else; values of
      // different classes are never equal.
      if (kind == CellKind::number || kind == CellKind::boolean) return 0;
      return kind == CellKind::binary ? 2 : 1;
    };
    if (stored(ka) != stored(kb)) return false;
    // Without a tolerance the digits must match as written, so 1 and 1.0 differ. With one, the
    // pair goes on to the boolean and number rules below.
    if (stored(ka) == 0 && options.tolerance <= 0) {
      const auto digits = [](const Cell& c) {
        if (const auto* b = c.get_if<Cell::Bool>()) return std::string(b->value ? "1" : "0");
        return *value_text(c);
      };
      return digits(a) == digits(b);
    }
    if (stored(ka) == 1) {
      const auto da = cell_display_text(a);
      const auto db = cell_display_text(b);
      return da && db && texts_equal(options.ignore_whitespace, options.ignore_case, *da, *db);
    }
  }
  if (ka == CellKind::boolean || kb == CellKind::boolean) {
    const auto va = cell_as_bool(a);
    // An empty optional on the right compares unequal to a bool, so a value that reads as no
    // boolean on either side makes the pair differ.
    return va && *va == cell_as_bool(b);
  }
  // True when one cell has the kind and the other has it too or is text. Two texts never match,
  // and value_text is therefore not null for either cell in the branches that use it.
  const auto either = [&](CellKind kind) {
    return (ka == kind && (kb == CellKind::text || kb == kind)) ||
           (ka == CellKind::text && kb == kind);
  };
  if (either(CellKind::number)) {
    const std::string& ta = *value_text(a);
    const std::string& tb = *value_text(b);
    const auto ca = canonical_number(ta);
    const auto cb = canonical_number(tb);
    if (ka == CellKind::number && kb == CellKind::number && !ca && !cb) {
      // Engines spell an infinity their own way ("Infinity", "inf", "Inf").
      const int sa = infinity_sign(ta);
      if (sa != 0) return sa == infinity_sign(tb);
    }
    // When a side is not a finite decimal, both are compared as words, under the text options.
    if (!ca || !cb) return texts_equal(options.ignore_whitespace, options.ignore_case, ta, tb);
    // Exact decimals are compared before any double is involved, so a difference in the twentieth
    // digit still counts when no tolerance is set.
    if (*ca == *cb) return true;
    if (options.tolerance > 0) {
      const double da = std::strtod(ca->c_str(), nullptr);
      const double db = std::strtod(cb->c_str(), nullptr);
      // The tolerance is an absolute distance and includes its bound: with 0.5, 10 and 10.5 are
      // equal.
      return std::isfinite(da) && std::isfinite(db) && std::fabs(da - db) <= options.tolerance;
    }
    return false;
  }
  if (either(CellKind::temporal)) {
    return canonical_temporal(*value_text(a)) == canonical_temporal(*value_text(b));
  }
  if (either(CellKind::json)) {
    const std::string& ta = *value_text(a);
    const std::string& tb = *value_text(b);
    auto ja = json::parse(ta);
    auto jb = json::parse(tb);
    // Both sides must parse for the comparison by structure; otherwise spacing and member order
    // count again, as in any text.
    if (ja && jb) return is_json_equal(*ja, *jb);
    return texts_equal(options.ignore_whitespace, options.ignore_case, ta, tb);
  }
  // Bytes against a text: the text's own bytes, not its hex rendering.
  if ((ka == CellKind::binary && kb == CellKind::text) || (ka == CellKind::text && kb == CellKind::binary)) {
    const Cell& bytes = ka == CellKind::binary ? a : b;
    const auto text = binary_as_text(bytes);
    return text && *text == (ka == CellKind::text ? *value_text(a) : *value_text(b));
  }
  if (ka == CellKind::binary && kb == CellKind::binary) {
    const auto& ba = *a.get_if<Cell::Binary>();
    const auto& bb = *b.get_if<Cell::Binary>();
    // Shortened cells were turned away above, so head_hex holds all the bytes here.
    return ba.length == bb.length && ba.head_hex == bb.head_hex;
  }
  const auto da = cell_display_text(a);
  const auto db = cell_display_text(b);
  if (!da || !db) return false;
  return texts_equal(options.ignore_whitespace, options.ignore_case, *da, *db);
}

// Compares what is displayed without the rules for kinds, so the numbers 1 and 1.0 differ; the
// white space and case options still apply.
bool stored_texts_equal(const ValueCompareOptions& options, const Cell& a, const Cell& b) {
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  if (is_shortened(a) || is_shortened(b)) return false;
  const auto da = cell_display_text(a);
  const auto db = cell_display_text(b);
  return da && db && texts_equal(options.ignore_whitespace, options.ignore_case, *da, *db);
}

// Reads the bytes as one unsigned number, highest byte first: the hex "0105" gives "261", and no
// bytes at all give "0".
std::optional<std::string> bits_number(const Cell::Binary& bytes) {
  // Eight bytes are what 64 bits hold, and the size test refuses a value of which only the head
  // was read.
  if (bytes.length > 8 || bytes.head_hex.size() != 2 * bytes.length) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : bytes.head_hex) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return std::to_string(value);
}

// The way back from bits_number, except that leading zero bytes are not restored: "0005" becomes 5
// and returns as "\x05".
std::optional<std::string> number_bits(std::string_view decimal) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(decimal.data(), decimal.data() + decimal.size(), value);
  // Reading into an unsigned type refuses a minus sign, and a number past 64 bits comes back as an
  // error.
  if (decimal.empty() || ec != std::errc{} || end != decimal.data() + decimal.size()) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The body runs once even for zero, which gives "\x00" instead of no digits. Each turn puts the
  // lowest byte left in front of the ones already written.
  do {
    hex.insert(hex.begin(), {kDigits[(value >> 4) & 0xF], kDigits[value & 0xF]});
    value >>= 8;
  } while (value != 0);
  return "\\x" + hex;
}

// A column that names no character set counts as UTF-8. The names are matched in lower case only.
bool utf8_charset(std::string_view charset) {
  return charset.empty() || charset == "utf8" || charset == "utf8mb3" || charset == "utf8mb4";
}

// Turns bytes into UTF-8 text, or gives nothing when they cannot be mapped with certainty; a
// single bad byte refuses the whole value.
std::optional<std::string> binary_as_text(const Cell& cell, std::string_view charset) {
  const auto* b = cell.get_if<Cell::Binary>();
  if (b == nullptr || is_shortened(cell) || b->head_hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(b->head_hex.size() / 2);
  for (std::size_t i = 0; i + 1 < b->head_hex.size(); i += 2) {
    const int hi = url::hex_digit_value(b->head_hex[i]);
    const int lo = url::hex_digit_value(b->head_hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  // A PostgreSQL text holds no NUL.
  if (bytes.find('\0') != std::string::npos) return std::nullopt;
  if (utf8_charset(charset)) {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
  }
  // MariaDB's latin1 is cp1252 whose five unassigned bytes stand for the
  // C1 controls of the same number: each of the 256 bytes is one character.
  static constexpr char16_t kLatin1High[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  // Sets whose bytes below 0x80 are not ASCII's.
  const bool ascii_below = charset != "ucs2" && !charset.starts_with("utf16") && charset != "utf32" &&
                           charset != "swe7";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80 && ascii_below) {
      out.push_back(ch);
    } else if (c >= 0x80 && charset == "latin1") {
      // 0x80 goes through the table and becomes U+20AC, while from 0xA0 up the byte is already the
      // code point, so 0xE9 becomes U+00E9.
      append_utf8(out, c < 0xA0 ? static_cast<char32_t>(kLatin1High[c - 0x80]) : static_cast<char32_t>(c));
    } else {
      // High bytes of sets other than latin1, and low ones of sets not built on ASCII, have no
      // mapping here, so no text is given.
      return std::nullopt;
    }
  }
  return out;
}

// Null gives an empty optional, and booleans are written as digits, not as words.
std::optional<std::string> target_value_text(const SqlDialect& dialect, const Cell& cell) {
  if (cell.is_null()) return std::nullopt;
  if (const auto* b = cell.get_if<Cell::Bool>()) return std::string(b->value ? "1" : "0");
  if (const auto* t = cell.get_if<Cell::Temporal>(); t != nullptr && t->zoned &&
                                                      dialect.normalizes_zoned_time()) {
    // Only a zoned time for a dialect that normalizes such times is moved to UTC. A value
    // read_datetime cannot read is passed on as it was written.
    if (auto utc = read_datetime(trim_unicode_white_space(t->value))) return *utc;
    return t->value;
  }
  return cell_display_text(cell);
}

}  // namespace cv
