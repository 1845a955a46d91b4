/*
 * Turns the text a user typed for a column or parameter into a CqlValue of the column's type.
 * bind_parameter_value passes its text to text_to_column_value, which sends native types to
 * text_to_cql_value and parses the text as JSON for all others. json_to_cql_value then walks the
 * JSON along the type, and each element goes through collection_element_value, which returns to
 * one of those two converters, so nested types recurse. The date and time readers share a position
 * `at` that moves forward as they read, and a caller must check what is left after it. Failures
 * travel up as plain message text until bind_parameter_value adds the parameter's number and type.
 */
#include "engines/cassandra/binding.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/civil_date.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"

namespace cv::cassandra {
namespace {

using sql_text::trim_spaces;

// Completes the sentence "`text` is not …" built by not_a, so each entry carries its own article.
std::string_view description(CqlKind k) {
  switch (k) {
    case CqlKind::boolean: return "a boolean";
    case CqlKind::blob: return "hex bytes (0x…)";
    case CqlKind::counter: return "a counter value";
    case CqlKind::bigint: return "a bigint";
    case CqlKind::int_: return "an int";
    case CqlKind::smallint: return "a smallint";
    case CqlKind::tinyint: return "a tinyint";
    case CqlKind::varint: return "a whole number";
    case CqlKind::decimal: return "a decimal number";
    case CqlKind::double_: case CqlKind::float_: return "a number";
    case CqlKind::date: return "a date (YYYY-MM-DD)";
    case CqlKind::time: return "a time (HH:MM:SS.fff)";
    case CqlKind::timestamp: return "a timestamp (2026-10-14 09:59:12+0000, RFC 3339 or milliseconds)";
    case CqlKind::duration: return "a duration (e.g. 1h30m)";
    case CqlKind::inet: return "an IP address";
    default: return "a UUID";
  }
}

// Empty input is not a number, which is how a lone sign or a missing exponent gets refused by the
// callers.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Optional sign, then digits; the sign is split off.
bool signed_digits(std::string_view s, bool& negative, std::string_view& digits) {
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  digits = s;
  return all_digits(s);
}

template <class T>
std::optional<T> integer(std::string_view s) {
  bool negative;
  std::string_view digits;
  if (!signed_digits(s, negative, digits)) return std::nullopt;
  // from_chars takes a minus but not a plus, so only the minus is put back. Parsing it together
  // with the digits lets the lowest value through: "-128" fits an int8_t, although 128 alone does
  // not.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Values too large for T end here, so "200" as int8_t gives nothing instead of wrapping.
  if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Decimal digits as minimal big-endian two's-complement bytes.
std::string twos_complement(bool negative, std::string_view digits) {
  std::vector<std::uint8_t> mag;  // little-endian
  for (char c : digits) {
    // Multiplies the number so far by ten and adds the digit, byte by byte. For "256" the bytes go
    // from 02 to 19 (25) and then to 00 01, lowest first.
    unsigned carry = static_cast<unsigned>(c - '0');
    for (auto& b : mag) {
      unsigned cur = b * 10u + carry;
      b = static_cast<std::uint8_t>(cur & 0xFF);
      carry = cur >> 8;
    }
    // A leading zero digit adds no byte, as its carry is zero.
    while (carry) {
      mag.push_back(static_cast<std::uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  while (!mag.empty() && mag.back() == 0) mag.pop_back();
  // Zero, with either sign, is one zero byte and not an empty string.
  if (mag.empty()) return std::string(1, '\0');
  // Without it 128 would be the single byte 80, which reads back as -128. With it the result is 00
  // 80.
  mag.push_back(0);  // room for the sign bit
  if (negative) {
    // Negation is inverting all bits and adding one. For -128 the bytes 80 00, lowest first,
    // become 80 FF, and the loop below drops the FF because 80 already carries the sign.
    unsigned carry = 1;
    for (auto& b : mag) {
      unsigned cur = static_cast<std::uint8_t>(~b) + carry;
      b = static_cast<std::uint8_t>(cur & 0xFF);
      carry = cur >> 8;
    }
  }
  // Drop leading bytes that only repeat the sign.
  while (mag.size() > 1) {
    // A leading 00 or FF may go only if the next byte has the same sign bit, otherwise the number
    // would change sign. At least one byte stays.
    std::uint8_t top = mag.back(), next = mag[mag.size() - 2];
    if ((top == 0 && !(next & 0x80)) || (top == 0xFF && (next & 0x80))) mag.pop_back();
    else break;
  }
  return std::string(mag.rbegin(), mag.rend());
}

// `m` must be 1 to 12, as it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at `at`.
bool fixed_digits(std::string_view s, std::size_t& at, std::size_t n, unsigned& out) {
  // `at` moves only when all n digits were read, but `out` may hold a partial number after a
  // failure.
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[at + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  at += n;
  return true;
}

// YYYY-MM-DD (the year may carry a sign and more digits) at `at`.
bool read_date(std::string_view s, std::size_t& at, std::int64_t& days) {
  std::size_t start = at;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
  auto year = integer<std::int64_t>(s.substr(start, at - start));
  // The bound on the year also keeps the day count small enough for parse_timestamp to multiply it
  // into milliseconds without overflow.
  if (!year || at - start < 4 || *year < -262143 || *year > 262142) return false;
  unsigned m, d;
  // The length check has to come before s[at++], which both tests the dash and steps over it.
  if (at >= s.size() || s[at++] != '-' || !fixed_digits(s, at, 2, m)) return false;
  if (at >= s.size() || s[at++] != '-' || !fixed_digits(s, at, 2, d)) return false;
  // The month is checked before days_in_month uses it as an index. 2023-02-29 fails here and
  // 2024-02-29 passes.
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(*year, m)) return false;
  days = days_from_civil(*year, m, d);
  return true;
}

// HH:MM[:SS[.f]] at `at`, as nanoseconds; `seconds_given` tells whether the
// seconds were there.
bool read_time(std::string_view s, std::size_t& at, std::int64_t& nanos, bool& seconds_given) {
  unsigned h, m, sec = 0;
  if (!fixed_digits(s, at, 2, h) || at >= s.size() || s[at++] != ':' || !fixed_digits(s, at, 2, m)) return false;
  if (h > 23 || m > 59) return false;
  std::int64_t frac = 0;
  seconds_given = at < s.size() && s[at] == ':';
  if (seconds_given) {
    ++at;
    if (!fixed_digits(s, at, 2, sec) || sec > 59) return false;
    if (at < s.size() && s[at] == '.') {
      ++at;
      std::size_t n = 0;
      // At most nine digits are taken. A tenth stays unread, and the callers then refuse it as
      // trailing text.
      while (at < s.size() && s[at] >= '0' && s[at] <= '9' && n < 9) {
        frac = frac * 10 + (s[at++] - '0');
        ++n;
      }
      if (n == 0) return false;
      // Scales the fraction to nanoseconds: ".5" reads as 5 and is padded to 500,000,000.
      for (; n < 9; ++n) frac *= 10;
    }
  }
  // Widening the hour first keeps the whole product in 64 bits. 10:20:30.5 is 37,230.5 seconds, so
  // 37,230,500,000,000.
  nanos = ((std::int64_t{h} * 60 + m) * 60 + sec) * 1'000'000'000 + frac;
  return true;
}

// Z, +HH, +HHMM or +HH:MM to the end, as seconds east of UTC.
bool read_offset(std::string_view s, std::size_t at, std::int64_t& seconds) {
  // substr throws when `at` is past the end, so the caller may come here only with `at` inside the
  // text.
  if (s.substr(at) == "Z" || s.substr(at) == "z") {
    seconds = 0;
    return true;
  }
  if (at >= s.size() || (s[at] != '+' && s[at] != '-')) return false;
  bool negative = s[at++] == '-';
  unsigned h, m = 0;
  if (!fixed_digits(s, at, 2, h)) return false;
  if (at < s.size() && s[at] == ':') ++at;
  if (at < s.size() && !fixed_digits(s, at, 2, m)) return false;
  // Anything left after the minutes makes the offset invalid.
  if (at != s.size() || h > 23 || m > 59) return false;
  // The sign covers the minutes too: -0530 is -(18,000 + 1,800) = -19,800.
  seconds = (negative ? -1 : 1) * (std::int64_t{h} * 3600 + m * 60);
  return true;
}

std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  // Tried before the date form, so a bare "2024" means 2,024 milliseconds after the epoch and not
  // a year.
  if (auto ms = integer<std::int64_t>(text)) return *ms;
  std::string s(text);
  for (auto& c : s) {
    // Reduces the separators T, t and space to one, so the code below tests for a space alone.
    if (c == 'T' || c == 't') c = ' ';
  }
  std::size_t at = 0;
  std::int64_t days;
  if (!read_date(s, at, days)) return std::nullopt;
  std::int64_t nanos = 0, offset = 0;
  // A date alone means midnight UTC, and a time without an offset is taken as UTC.
  if (at < s.size() && s[at] == ' ') {
    ++at;
    bool seconds_given;
    if (!read_time(s, at, nanos, seconds_given)) return std::nullopt;
    if (at < s.size() && !read_offset(s, at, offset)) return std::nullopt;
  } else if (at < s.size() && s.substr(at) != "Z") {
    return std::nullopt;
  }
  // The offset is subtracted because the text gives local time: 1970-01-01 01:00:00+0100 is (0 -
  // 3,600) * 1000 + 3,600,000 = 0. Digits below a millisecond are dropped. As `nanos` counts from
  // midnight and is never negative, this rounds down for dates before 1970 as well.
  return (days * 86'400 - offset) * 1000 + nanos / 1'000'000;
}

// Nanoseconds since midnight. An offset or any other trailing text is refused.
std::optional<std::int64_t> parse_time(std::string_view s) {
  std::size_t at = 0;
  std::int64_t nanos;
  bool seconds_given;
  if (!read_time(s, at, nanos, seconds_given) || at != s.size()) return std::nullopt;
  return nanos;
}

// Reads a run of number and unit pairs in any order, adding up repeated units. Months, days and
// nanoseconds are summed apart because a month has no fixed number of days, nor a day a fixed
// number of hours. "1h30m" gives 3,600,000,000,000 + 1,800,000,000,000 nanoseconds.
bool parse_duration(std::string_view s, CqlValue& v) {
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty()) return false;
  std::int64_t months = 0, days = 0;
  std::int64_t nanos = 0;
  // Returns false on overflow of either the product or the sum.
  auto add = [](std::int64_t& total, std::int64_t count, std::int64_t unit) {
    std::int64_t part;
    return !__builtin_mul_overflow(count, unit, &part) && !__builtin_add_overflow(total, part, &total);
  };
  // The micro sign in UTF-8, two bytes, which is why it is matched by a two-byte substr below.
  constexpr std::string_view kMicro = "\xC2\xB5";
  std::size_t at = 0;
  while (at < s.size()) {
    std::size_t d = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    auto count = integer<std::int64_t>(s.substr(d, at - d));
    // Each round must start with a digit, which also means the loop always advances.
    if (!count) return false;
    std::string unit;
    // Takes letters up to the next digit, so "mo" and "ms" are seen whole before "m" is
    // considered. Setting bit 0x20 lowers ASCII letters, so "1M" is one minute and not one month.
    while (at < s.size()) {
      char c = s[at];
      if (sql_text::is_letter(static_cast<unsigned char>(c))) {
        unit += static_cast<char>(c | 0x20);
        ++at;
      } else if (s.substr(at, 2) == kMicro) {
        unit += kMicro;
        at += 2;
      } else {
        break;
      }
    }
    bool ok;
    if (unit == "y") ok = add(months, *count, 12);
    else if (unit == "mo") ok = add(months, *count, 1);
    else if (unit == "w") ok = add(days, *count, 7);
    else if (unit == "d") ok = add(days, *count, 1);
    else if (unit == "h") ok = add(nanos, *count, 3'600'000'000'000);
    else if (unit == "m") ok = add(nanos, *count, 60'000'000'000);
    else if (unit == "s") ok = add(nanos, *count, 1'000'000'000);
    else if (unit == "ms") ok = add(nanos, *count, 1'000'000);
    else if (unit == "us" || unit == std::string(kMicro) + "s") ok = add(nanos, *count, 1'000);
    else if (unit == "ns") ok = add(nanos, *count, 1);
    else return false;
    if (!ok) return false;
  }
  // The sums are 64-bit but the fields are 32-bit, so a larger total would be cut by the casts
  // below.
  if (months > std::numeric_limits<std::int32_t>::max() || days > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  // One leading minus negates all three parts. `v` is written only once the whole text has been
  // accepted.
  v.months = static_cast<std::int32_t>(negative ? -months : months);
  v.days = static_cast<std::int32_t>(negative ? -days : days);
  v.nanos = negative ? -nanos : nanos;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_bytes(std::string_view s, std::string& out) {
  // An even length is what makes s[i + 1] valid in the loop. An empty text succeeds with no bytes,
  // while a failure part way leaves the bytes read so far in `out`.
  if (s.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

bool parse_uuid(std::string_view s, std::string& out) {
  // Strips the nine characters of the URN prefix, or the braces in the 38-character form, to reach
  // the 36-character form with dashes.
  if (s.size() == 45 && s.starts_with("urn:uuid:")) s.remove_prefix(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() == 36) {
    for (std::size_t i : {8u, 13u, 18u, 23u}) {
      if (s[i] != '-') return false;
    }
    // Dropping the four dashes leaves 32 hex digits, so success always means 16 bytes in `out`.
    std::string joined;
    for (std::size_t i = 0; i < 36; ++i) {
      if (i != 8 && i != 13 && i != 18 && i != 23) joined.push_back(s[i]);
    }
    return hex_bytes(joined, out);
  }
  return s.size() == 32 && hex_bytes(s, out);
}

// Stores the number as an unscaled integer and a scale, meaning integer * 10^-scale. "12.50"
// becomes 1250 with scale 2, keeping the trailing zero, and "1.5e3" becomes 15 with scale 1 - 3 =
// -2.
bool parse_decimal(std::string_view s, CqlValue& v) {
  std::int64_t exponent = 0;
  auto e = s.find_first_of("eE");
  if (e != std::string_view::npos) {
    // Limiting the exponent to 32 bits keeps the 64-bit scale arithmetic below from overflowing.
    auto x = integer<std::int32_t>(s.substr(e + 1));
    if (!x) return false;
    exponent = *x;
    s = s.substr(0, e);
  }
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  auto point = s.find('.');
  std::string_view whole = s.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view{} : s.substr(point + 1);
  std::string digits = std::string(whole) + std::string(fraction);
  // The digits are tested joined, so ".5" and "5." pass while "." does not. A second point lands
  // in the fraction and fails as a non-digit.
  if (!all_digits(digits) || (!fraction.empty() && !all_digits(fraction))) return false;
  std::int64_t scale = static_cast<std::int64_t>(fraction.size()) - exponent;
  if (fraction.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
      scale < std::numeric_limits<std::int32_t>::min() || scale > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  v.bytes = twos_complement(negative, digits);
  v.scale = static_cast<std::int32_t>(scale);
  return true;
}

// Callers pass the untrimmed text, so the message quotes what was typed.
Converted not_a(std::string_view text, std::string_view what) {
  return std::unexpected(fmt::format("`{}` is not {}", text, what));
}

std::string compact(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  json::write_json(w, v);
  return out;
}

}  // namespace

std::optional<double> parse_cql_double(std::string_view text) {
  // These three spellings must match exactly. Others such as "inf" or "nan", which strtod would
  // take, fail the character check below.
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  auto e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  bool any_digit = false;
  int points = 0;
  // Checks the syntax before strtod sees it, since strtod also accepts hexadecimal floats and
  // leading spaces.
  for (char c : mantissa) {
    if (c == '.') ++points;
    else if (c >= '0' && c <= '9') any_digit = true;
    else return std::nullopt;
  }
  if (!any_digit || points > 1) return std::nullopt;
  if (e != std::string_view::npos) {
    std::string_view x = s.substr(e + 1);
    if (!x.empty() && (x[0] == '+' || x[0] == '-')) x.remove_prefix(1);
    if (!all_digits(x)) return std::nullopt;
  }
  // strtod needs a terminating zero, which a string_view does not promise.
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(copy.c_str(), &end);
  // A finite text too large for a double, such as "1e400", comes back as infinity and is refused.
  // One too small, such as "1e-400", passes as zero or nearly zero.
  if (end != copy.c_str() + copy.size() || std::isinf(d)) return std::nullopt;
  return d;
}

Converted text_to_cql_value(std::string_view text, const CqlType& type) {
  CqlValue v = CqlValue::of(type.native);
  if (type.kind != CqlType::Kind::native) return std::unexpected(std::string("not a native type"));
  // ascii and text are handled before the trimming below, because spaces in them are part of the
  // value.
  if (type.native == CqlKind::ascii) {
    for (char c : text) {
      // Plain char may be signed, so without the cast bytes from 0x80 up could compare as negative
      // and slip through.
      if (static_cast<unsigned char>(c) >= 0x80) {
        return std::unexpected(std::string("ascii values cannot contain non-ASCII characters"));
      }
    }
    v.bytes = text;
    return v;
  }
  if (type.native == CqlKind::text) {
    v.bytes = text;
    return v;
  }
  const std::string_view s = trim_spaces(text);
  const auto what = description(type.native);
  switch (type.native) {
    case CqlKind::boolean: {
      auto is = [&](std::string_view upper) { return sql_text::iequals(s, upper); };
      if (is("TRUE") || is("T") || is("YES") || is("Y") || is("1")) v.boolean = true;
      else if (is("FALSE") || is("F") || is("NO") || is("N") || is("0")) v.boolean = false;
      else return not_a(text, what);
      return v;
    }
    case CqlKind::blob: {
      std::string_view h = s;
      // CQL's own 0x form, or "\x" as the program's exports write bytes.
      if (h.starts_with("0x") || h.starts_with("0X") || h.starts_with("\\x")) h.remove_prefix(2);
      // Each prefix is two characters, so the length of `s` is even exactly when that of `h` is.
      // Empty text or a bare "0x" gives an empty blob.
      if (s.size() % 2 || !hex_bytes(h, v.bytes)) return not_a(text, what);
      return v;
    }
    case CqlKind::tinyint: {
      // Parsing straight into the column's own width is the range check, here and in the other
      // integer cases.
      auto x = integer<std::int8_t>(s);
      if (!x) return not_a(text, what);
      v.integer = *x;
      return v;
    }
    case CqlKind::smallint: {
      auto x = integer<std::int16_t>(s);
      if (!x) return not_a(text, what);
      v.integer = *x;
      return v;
    }
    case CqlKind::int_: {
      auto x = integer<std::int32_t>(s);
      if (!x) return not_a(text, what);
      v.integer = *x;
      return v;
    }
    case CqlKind::bigint: case CqlKind::counter: {
      auto x = integer<std::int64_t>(s);
      if (!x) return not_a(text, what);
      v.integer = *x;
      return v;
    }
    case CqlKind::varint: {
      bool negative;
      std::string_view digits;
      if (!signed_digits(s, negative, digits)) return not_a(text, what);
      // No width limit applies, as the digits are turned into bytes without passing through a
      // machine integer.
      v.bytes = twos_complement(negative, digits);
      return v;
    }
    case CqlKind::decimal:
      if (!parse_decimal(s, v)) return not_a(text, what);
      return v;
    case CqlKind::double_: case CqlKind::float_: {
      auto d = parse_cql_double(s);
      if (!d) return not_a(text, what);
      // Rounds to float first, so the value held is the one a float column can store: 0.1 becomes
      // about 0.100000001.
      v.real = type.native == CqlKind::float_ ? static_cast<double>(static_cast<float>(*d)) : *d;
      return v;
    }
    case CqlKind::date: {
      std::size_t at = 0;
      std::int64_t days;
      // read_date stops after the day, so a time following the date must be caught here.
      if (!read_date(s, at, days) || at != s.size()) return not_a(text, what);
      if (days < std::numeric_limits<std::int32_t>::min() || days > std::numeric_limits<std::int32_t>::max()) {
        return not_a(text, "a supported date");
      }
      // A CQL date is unsigned with the epoch in the middle of its range: 1970-01-01 is
      // 2,147,483,648 and the day before it is 2,147,483,647.
      v.day = static_cast<std::uint32_t>(days + (std::int64_t{1} << 31));
      return v;
    }
    case CqlKind::time: {
      auto n = parse_time(s);
      if (!n) return not_a(text, what);
      v.integer = *n;
      return v;
    }
    case CqlKind::timestamp: {
      auto ms = parse_timestamp(s);
      if (!ms) return not_a(text, what);
      v.integer = *ms;
      return v;
    }
    case CqlKind::duration:
      if (!parse_duration(s, v)) return not_a(text, what);
      return v;
    case CqlKind::inet: {
      // inet_pton reads a C string, hence the copy.
      std::string z(s);
      unsigned char buf[16];
      if (inet_pton(AF_INET, z.c_str(), buf) == 1) v.bytes.assign(reinterpret_cast<char*>(buf), 4);
      else if (inet_pton(AF_INET6, z.c_str(), buf) == 1) v.bytes.assign(reinterpret_cast<char*>(buf), 16);
      else return not_a(text, what);
      return v;
    }
    case CqlKind::uuid: case CqlKind::timeuuid:
      if (!parse_uuid(s, v.bytes)) return not_a(text, what);
      // The version is the high half of byte 6, which exists because parse_uuid has just
      // succeeded. The cast keeps a byte from 0x80 up from shifting as a negative number.
      if (type.native == CqlKind::timeuuid && (static_cast<unsigned char>(v.bytes[6]) >> 4) != 1) {
        return std::unexpected(std::string("a timeuuid must be a version 1 UUID"));
      }
      return v;
    default:
      return not_a(text, what);
  }
}

// A JSON string is used by its content and any other JSON value by its compact text, so both 5 and
// "5" fill an int element, and an object given for a text element is stored as its JSON. Tuples
// and UDTs, which may hold null, deal with it before calling this.
Converted collection_element_value(const json::Value& value, const CqlType& type) {
  if (value.is_null()) return std::unexpected(std::string("collections cannot hold null"));
  if (type.kind == CqlType::Kind::native) {
    return text_to_cql_value(value.is_string() ? value.as_string() : compact(value), type);
  }
  return json_to_cql_value(value, type);
}

Converted json_to_cql_value(const json::Value& value, const CqlType& type) {
  using K = CqlType::Kind;
  CqlValue v;
  // The element's failure, or nothing once it is appended.
  auto push = [&](const json::Value& item, const CqlType& t) -> std::optional<std::string> {
    // On success the value is appended to `v`, so the order of calls is the order of the items.
    auto one = collection_element_value(item, t);
    if (!one) return one.error();
    v.items.push_back(std::move(*one));
    return std::nullopt;
  };
  // Guards the params[0] accesses below. It also turns away native types, tuples and UDTs without
  // parameters.
  if (type.params.empty()) return std::unexpected(std::string("the type has no element type"));
  switch (type.kind) {
    case K::list: case K::set: case K::vector: {
      if (!value.is_array()) return std::unexpected(std::string("expected a JSON array"));
      v.kind = type.kind == K::list ? CqlKind::list : type.kind == K::set ? CqlKind::set : CqlKind::vector;
      // A vector's length is part of its type, so it must match exactly, unlike a list or set.
      if (type.kind == K::vector && value.as_array().size() != type.dimension) {
        return std::unexpected(fmt::format("expected {} values", type.dimension));
      }
      for (const auto& item : value.as_array()) {
        if (auto bad = push(item, type.params[0])) return std::unexpected(*bad);
      }
      return v;
    }
    case K::map: {
      // The guard above promises one parameter, but a map reads params[1] as well.
      if (type.params.size() < 2) return std::unexpected(std::string("the type has no value type"));
      v.kind = CqlKind::map;
      // Converts both halves before appending either, so `items` stays a flat run of key, value,
      // key, value.
      auto entry = [&](const json::Value& key, const json::Value& val) -> std::optional<std::string> {
        auto k = collection_element_value(key, type.params[0]);
        if (!k) return k.error();
        auto x = collection_element_value(val, type.params[1]);
        if (!x) return x.error();
        v.items.push_back(std::move(*k));
        v.items.push_back(std::move(*x));
        return std::nullopt;
      };
      // The pair form lets keys be any JSON value, as in [[[1,2],"a"]] for a map whose keys are
      // lists. An object's keys can only be strings.
      if (value.is_array()) {
        for (const auto& pair : value.as_array()) {
          if (!pair.is_array() || pair.as_array().size() != 2) {
            return std::unexpected(std::string("map entries are [key, value] pairs"));
          }
          if (auto bad = entry(pair.as_array()[0], pair.as_array()[1])) return std::unexpected(*bad);
        }
        return v;
      }
      if (!value.is_object()) return std::unexpected(std::string("expected a JSON object"));
      for (const auto& m : value.as_object()) {
        // The key is wrapped as a JSON string and parsed like any other element, so {"1":"a"} fits
        // a map with int keys.
        if (auto bad = entry(json::Value(m.key), m.value)) return std::unexpected(*bad);
      }
      return v;
    }
    case K::tuple: {
      if (!value.is_array()) return std::unexpected(std::string("expected a JSON array"));
      // Tuple values are matched to types by position, so a missing one has to be written as null.
      if (value.as_array().size() != type.params.size()) {
        return std::unexpected(fmt::format("expected {} values", type.params.size()));
      }
      v.kind = CqlKind::tuple;
      for (std::size_t i = 0; i < type.params.size(); ++i) {
        const auto& item = value.as_array()[i];
        if (item.is_null()) v.items.push_back(CqlValue::of(CqlKind::null));
        else if (auto bad = push(item, type.params[i])) return std::unexpected(*bad);
      }
      return v;
    }
    case K::udt: {
      if (!value.is_object()) return std::unexpected(std::string("expected a JSON object"));
      // Unknown members are refused first, so a misspelt field gives an error and does not quietly
      // leave the real one null.
      for (const auto& m : value.as_object()) {
        bool known = false;
        for (const auto& f : type.field_names) known = known || f == m.key;
        if (!known) return std::unexpected(fmt::format("{} has no field `{}`", type.name, m.key));
      }
      v.kind = CqlKind::udt;
      v.type_name = type.name;
      v.keyspace = type.keyspace;
      // Goes by the type's field order and not the JSON's, keeping `field_names` and `items` in
      // step. A field missing from the object is set to null just as an explicit null is.
      for (std::size_t i = 0; i < type.params.size() && i < type.field_names.size(); ++i) {
        const json::Value* member = value.find(type.field_names[i]);
        v.field_names.push_back(type.field_names[i]);
        if (!member || member->is_null()) v.items.push_back(CqlValue::of(CqlKind::null));
        else if (auto bad = push(*member, type.params[i])) return std::unexpected(*bad);
      }
      return v;
    }
    // Leaves the switch for the error below, since native values are read by text_to_cql_value.
    case K::native: break;
  }
  return std::unexpected(std::string("not a collection type"));
}

Converted text_to_column_value(std::string_view text, const CqlType& type) {
  if (type.kind == CqlType::Kind::native) return text_to_cql_value(text, type);
  // Outside native types the text must be one JSON document, such as [1,2] for a list.
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(fmt::format("`{}` is not valid JSON", text));
  return json_to_cql_value(*doc, type);
}

Result<std::optional<CqlValue>> bind_parameter_value(std::size_t number, const std::optional<std::string>& text,
                                                     const CqlType& type) {
  // An absent text binds null, shown by an empty optional. An empty string is a value and is still
  // converted, so it is valid for a text column and an error for an int.
  if (!text) return std::optional<CqlValue>{};
  auto v = text_to_column_value(*text, type);
  if (!v) {
    return std::unexpected(
        AppError::invalid_input(fmt::format("Parameter {} ({}): {}", number, cql_type_name(type), v.error())));
  }
  return std::optional<CqlValue>{std::move(*v)};
}

}  // namespace cv::cassandra
