// Word values of the shell language: keywords and the constructor calls
// that write the BSON types JSON lacks.
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "core/civil_date.hpp"
#include "core/text.hpp"
#include "engines/mongodb/bson_convert.hpp"
#include "engines/mongodb/literal.hpp"
#include "engines/mongodb/shell_format.hpp"

namespace cv::mongodb {
namespace {

using sql_text::trim_spaces;

// The text a constructor reads a number or a name from; none for values
// that have no text.
std::optional<std::string> arg_text(const Value& v) {
  // A string passes through untouched, blanks included, so a constructor that tolerates blanks
  // trims them itself.
  if (auto* s = v.get_if<std::string>()) return *s;
  if (auto* i = v.get_if<std::int32_t>()) return std::to_string(*i);
  if (auto* l = v.get_if<std::int64_t>()) return std::to_string(*l);
  if (auto* d = v.get_if<double>()) return format_shell_double(*d);
  if (auto* dec = v.get_if<Decimal128>()) {
    bson_decimal128_t raw{dec->low, dec->high};
    char text[BSON_DECIMAL128_STRING];
    bson_decimal128_to_string(&raw, text);
    return std::string(text);
  }
  // Booleans, null, documents, arrays and dates end here. Most callers turn this into a refusal,
  // while the optional subtype and regex options keep their defaults.
  return std::nullopt;
}

// Accepts the text only if all of it is one decimal number that fits T. For an 8-bit unsigned T,
// "255" passes, while "256", "-1", "4.0" and "4 " are refused. The plus sign is dropped first
// because from_chars does not take one.
template <class T>
std::optional<T> parse_int_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

int base64_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // The padding sign also gives -1, so the decoder refuses it wherever it has not already accepted
  // it as padding.
  return -1;
}

// Standard alphabet, padded, canonical (unused bits zero).
std::optional<std::string> decode_base64(std::string_view text) {
  // Empty text passes this test and skips the loop, which gives zero bytes rather than a refusal.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t chunk = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding counts only in the last two places of the last group. The shift still happens, so
      // the bytes sit at the same bits of the chunk whether or not the group is padded.
      if (c == '=' && last && j >= 2) {
        ++pad;
        chunk <<= 6;
        continue;
      }
      const int idx = base64_index(c);
      // The pad test refuses a digit that follows padding, as in "QQ=A".
      if (idx < 0 || pad > 0) return std::nullopt;
      chunk = (chunk << 6) | static_cast<std::uint32_t>(idx);
    }
    // "QQ==" gives the chunk 0x410000, whose low 16 bits are zero, and decodes to 0x41. "QR=="
    // gives 0x411000 and is refused, so two different texts cannot decode to the same bytes.
    if ((pad == 1 && (chunk & 0xFF)) || (pad == 2 && (chunk & 0xFFFF))) return std::nullopt;
    out += static_cast<char>((chunk >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((chunk >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(chunk & 0xFF);
  }
  return out;
}

std::optional<std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t byte = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
    // from_chars stops at the first character that is not a hex digit, so "1g" leaves the end one
    // short and is refused. Both letter cases are read.
    if (ec != std::errc{} || end != text.data() + i + 2) return std::nullopt;
    out += static_cast<char>(byte);
  }
  return out;
}

// Reduces the accepted spellings to 32 digits: dashed, bare, dashed in braces, or either of the
// first two after the urn prefix. Only the layout is checked here; decode_hex refuses digits that
// are not hex, and a success is always 16 bytes.
std::optional<std::string> parse_uuid_text(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string hex;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison refuses both a missing dash at the four places and a stray dash anywhere
      // else.
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return std::nullopt;
  }
  return decode_hex(hex);
}

Binary random_uuid() {
  std::string bytes(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), 16);
  // A version 4 UUID carries 4 in the high half of byte 6 and the bits 10 at the top of byte 8. A
  // byte 6 of 0xA7 becomes 0x47, and a byte 8 of 0xFF becomes 0xBF.
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
  return Binary{4, std::move(bytes)};
}

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Converting a double outside the 64-bit range to an integer is undefined in C++, so the ends are
// handled before the cast. The upper literal rounds to 2^63, one more than the largest value,
// hence the comparison includes equality. Fractions are cut toward zero.
std::int64_t saturate_millis(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// new Date(year, monthIndex[, day, hours, minutes, seconds, ms]) as the
// shell reads it, in UTC: the month counts from 0, parts past their range
// carry over, years 0 to 99 mean 1900 to 1999, and a time past the shell's
// range of 8.64e15 ms either side of 1970 is no date.
std::optional<std::int64_t> millis_of_parts(const std::vector<double>& parts) {
  for (const double p : parts) {
    if (!std::isfinite(p)) return std::nullopt;
  }
  // Each part loses its fraction before any arithmetic; a missing day counts as 1 and the other
  // missing parts as 0.
  auto part = [&](std::size_t i, double fallback) { return i < parts.size() ? std::trunc(parts[i]) : fallback; };
  double year = part(0, 0);
  if (year >= 0 && year <= 99) year += 1900;
  // Year and month become one count of months, which carries a month past 11 into the year: 2024
  // with index 14 is 24302 months, which splits into year 2025 and index 2, March.
  const double months = year * 12 + part(1, 0);
  // Limits the count to 250,000 years either side of year 0 before it is cast to an integer.
  if (std::fabs(months) > 3e6) return std::nullopt;
  const auto whole_months = static_cast<std::int64_t>(months);
  // Integer division cuts toward zero, so a negative count needs its own rounding down to keep the
  // month within 0 to 11: -1 gives year -1 and month 11.
  const std::int64_t y = whole_months >= 0 ? whole_months / 12 : -((-whole_months + 11) / 12);
  const auto m = static_cast<unsigned>(whole_months - y * 12);
  // The day is added as an offset from the first of the month, so day 0 is the last day of the
  // month before.
  const double days = static_cast<double>(days_from_civil(y, m + 1, 1)) + part(2, 1) - 1;
  const double millis = days * 86400000.0 + part(3, 0) * 3600000.0 + part(4, 0) * 60000.0 +
                        part(5, 0) * 1000.0 + part(6, 0);
  // Written as a negated comparison so that NaN is refused too; huge parts of opposite sign can
  // overflow to infinities that add up to it.
  if (!(std::fabs(millis) <= 8.64e15)) return std::nullopt;
  return static_cast<std::int64_t>(millis);
}

// A missing field, a value without text and a number outside 0 to 4294967295 all give nullopt, so
// the caller has one case to refuse.
std::optional<std::uint32_t> document_u32_field(const Document& doc, std::string_view name) {
  const Value* v = doc.find(name);
  if (!v) return std::nullopt;
  auto text = arg_text(*v);
  if (!text) return std::nullopt;
  return parse_int_text<std::uint32_t>(*text);
}

// Builds the constructor's value; a message (placed at the word) on refusal.
using Built = std::expected<Value, std::string>;

// Compares the word with the known names, case included, and returns from the branch that matches.
// Arguments have already been parsed to values; most scalar branches turn them back to text
// through arg_text, so Long(5) and Long("5") share one path. Error texts carry no position, which
// parse_word_value adds.
Built construct(const std::string& word, const std::vector<Value>& args) {
  auto needs_value = [&] { return std::unexpected(word + "() needs a value."); };
  auto first_text = [&]() -> std::optional<std::string> {
    return args.empty() ? std::nullopt : arg_text(args[0]);
  };
  if (word == "ObjectId" || word == "ObjectID") {
    if (args.empty()) {
      bson_oid_t oid;
      // A null context makes libbson use its default one to generate a fresh id.
      bson_oid_init(&oid, nullptr);
      ObjectId id;
      std::memcpy(id.bytes.data(), oid.bytes, 12);
      return id;
    }
    auto text = first_text();
    if (!text) return needs_value();
    // The length is tested here because decode_hex takes any even length; 24 digits guarantee the
    // 12 bytes that the copy below reads.
    auto bytes = text->size() == 24 ? decode_hex(*text) : std::nullopt;
    if (!bytes) return std::unexpected("ObjectId needs 24 hex digits.");
    ObjectId id;
    std::memcpy(id.bytes.data(), bytes->data(), 12);
    return id;
  }
  if (word == "ISODate" || word == "Date") {
    if (args.empty()) return DateTime{now_millis()};
    // A string in first place is read as a whole date, and later arguments are then not looked at.
    if (auto* s = args[0].get_if<std::string>()) {
      auto millis = parse_iso_date(*s);
      if (!millis) return std::unexpected("The date is not ISO 8601.");
      return DateTime{*millis};
    }
    if (args.size() > 1) {
      std::vector<double> parts;
      for (std::size_t i = 0; i < args.size() && i < 7; ++i) {
        auto text = arg_text(args[i]);
        // Strings are refused as date parts even when they hold digits. Arguments past the seventh
        // are not read.
        auto d = text && !args[i].is<std::string>() ? parse_double_text(*text) : std::nullopt;
        if (!d) return std::unexpected("The date is not valid.");
        parts.push_back(*d);
      }
      auto millis = millis_of_parts(parts);
      if (!millis) return std::unexpected("The date is not valid.");
      return DateTime{*millis};
    }
    // A single argument that is not a string is a count of milliseconds since 1970, not a year.
    auto text = arg_text(args[0]);
    auto d = text ? parse_double_text(*text) : std::nullopt;
    if (!d) return std::unexpected("The date is not valid.");
    return DateTime{saturate_millis(*d)};
  }
  if (word == "NumberLong" || word == "Long") {
    auto text = first_text();
    if (!text) return needs_value();
    // The digits go straight to a 64-bit integer without passing through a double, so
    // Long("9007199254740993") keeps its last digit.
    auto v = parse_int_text<std::int64_t>(trim_spaces(*text));
    if (!v) return std::unexpected("Long needs a whole number.");
    return *v;
  }
  if (word == "NumberInt" || word == "Int32") {
    auto text = first_text();
    if (!text) return needs_value();
    auto v = parse_int_text<std::int32_t>(trim_spaces(*text));
    if (!v) return std::unexpected("Int32 needs a 32-bit whole number.");
    return *v;
  }
  if (word == "Double" || word == "Number") {
    auto text = first_text();
    if (!text) return needs_value();
    auto v = parse_double_text(trim_spaces(*text));
    if (!v) return std::unexpected("Double needs a number.");
    return *v;
  }
  if (word == "NumberDecimal" || word == "Decimal128") {
    auto text = first_text();
    if (!text) return needs_value();
    // libbson reads a NUL-terminated string, which a string_view does not promise, hence the copy.
    const std::string trimmed(trim_spaces(*text));
    bson_decimal128_t dec;
    if (trimmed.empty() || !bson_decimal128_from_string(trimmed.c_str(), &dec)) {
      return std::unexpected("Decimal128 needs a decimal number.");
    }
    return Decimal128{dec.low, dec.high};
  }
  if (word == "Timestamp") {
    // Takes either one document with both fields or two separate arguments; any other count or
    // type falls to the refusal at the end of the branch.
    if (args.size() == 1 && args[0].is<Document>()) {
      const auto& doc = *args[0].get_if<Document>();
      auto t = document_u32_field(doc, "t");
      auto i = document_u32_field(doc, "i");
      if (!t || !i) return std::unexpected("Timestamp({ t, i }) needs whole numbers.");
      return Timestamp{*t, *i};
    }
    if (args.size() == 2) {
      auto t_text = arg_text(args[0]);
      auto i_text = arg_text(args[1]);
      auto t = t_text ? parse_int_text<std::uint32_t>(*t_text) : std::nullopt;
      auto i = i_text ? parse_int_text<std::uint32_t>(*i_text) : std::nullopt;
      if (!t || !i) return std::unexpected("Timestamp(t, i) needs whole numbers.");
      return Timestamp{*t, *i};
    }
    return std::unexpected("Timestamp needs { t, i }.");
  }
  if (word == "BinData") {
    auto sub_text = first_text();
    auto subtype = sub_text ? parse_int_text<std::uint8_t>(*sub_text) : std::nullopt;
    auto data_text = args.size() > 1 ? arg_text(args[1]) : std::nullopt;
    if (!subtype || !data_text) return std::unexpected("BinData(subtype, base64).");
    auto bytes = decode_base64(trim_spaces(*data_text));
    if (!bytes) return std::unexpected("The base64 data is not valid.");
    return Binary{*subtype, std::move(*bytes)};
  }
  if (word == "Binary.createFromBase64" || word == "Binary.createFromHexString") {
    auto text = first_text();
    if (!text) return needs_value();
    std::uint8_t subtype = 0;
    if (args.size() > 1) {
      auto sub_text = arg_text(args[1]);
      // A subtype that cannot be read as 0 to 255 leaves 0 in place, whereas BinData refuses it.
      if (auto s = sub_text ? parse_int_text<std::uint8_t>(*sub_text) : std::nullopt) subtype = *s;
    }
    if (word == "Binary.createFromBase64") {
      auto bytes = decode_base64(trim_spaces(*text));
      if (!bytes) return std::unexpected("The base64 data is not valid.");
      return Binary{subtype, std::move(*bytes)};
    }
    auto bytes = decode_hex(*text);
    if (!bytes) return std::unexpected("The hex string is not valid.");
    return Binary{subtype, std::move(*bytes)};
  }
  if (word == "UUID") {
    if (args.empty()) return random_uuid();
    auto text = first_text();
    if (!text) return needs_value();
    auto bytes = parse_uuid_text(*text);
    if (!bytes) return std::unexpected("UUID needs a valid UUID.");
    // The version inside a given UUID is not checked; whatever it is, the bytes are stored under
    // subtype 4.
    return Binary{4, std::move(*bytes)};
  }
  if (word == "Code") {
    // Looks at the type itself instead of using arg_text, so a number is refused rather than
    // turned into code text.
    if (args.size() == 1 && args[0].is<std::string>()) return Code{*args[0].get_if<std::string>()};
    if (args.size() == 2 && args[0].is<std::string>() && args[1].is<Document>()) {
      return CodeWithScope{*args[0].get_if<std::string>(), *args[1].get_if<Document>()};
    }
    return std::unexpected("Code needs a string.");
  }
  if (word == "Symbol") {
    auto text = first_text();
    if (!text) return needs_value();
    return Symbol{std::move(*text)};
  }
  if (word == "RegExp") {
    auto pattern = first_text();
    if (!pattern) return needs_value();
    // BSON stores the pattern and the options as NUL-terminated strings, so a NUL inside either
    // would cut it short on the wire.
    if (pattern->find('\0') != std::string::npos) return std::unexpected(std::string(kNulInNameMessage));
    std::string options;
    if (args.size() > 1) {
      if (auto o = arg_text(args[1])) options = *o;
    }
    if (options.find('\0') != std::string::npos) return std::unexpected(std::string(kNulInNameMessage));
    // BSON keeps regex options in alphabetical order. Sorting also makes "mi" and "im" compare
    // equal as values.
    std::sort(options.begin(), options.end());
    return Regex{std::move(*pattern), std::move(options)};
  }
  if (word == "MinKey") return MinKey{};
  if (word == "MaxKey") return MaxKey{};
  return std::unexpected("`" + word + "()` is not supported. Only literal values can be used.");
}

}  // namespace

std::optional<double> parse_double_text(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (body.starts_with('+') || body.starts_with('-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (sql_text::iequals(body, "INF") || sql_text::iequals(body, "INFINITY")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (sql_text::iequals(body, "NAN")) return std::numeric_limits<double>::quiet_NaN();
  // After the sign only a digit or a point may follow. This refuses a second sign, as in "--5",
  // and keeps from_chars from reading its own spellings of infinity and NaN.
  if (body.empty() || !(sql_text::is_digit(static_cast<unsigned char>(body.front())) ||
                        body.front() == '.')) {
    return std::nullopt;
  }
  // from_chars takes a minus but no plus, so the text is rebuilt with only the sign it
  // understands.
  std::string number = negative ? "-" : "";
  number.append(body);
  double d = 0;
  auto [end, ec] =
      std::from_chars(number.data(), number.data() + number.size(), d, std::chars_format::general);
  // This comes before the range check because from_chars reports where the number ended even when
  // it is out of range; "1e999x" is therefore refused as text.
  if (end != number.data() + number.size()) return std::nullopt;
  // from_chars leaves d unchanged when out of range. strtod supplies the nearest result instead:
  // infinity for "1e999", zero for "1e-999".
  if (ec == std::errc::result_out_of_range) return std::strtod(number.c_str(), nullptr);
  if (ec != std::errc{}) return std::nullopt;
  return d;
}

// Reads a keyword, or a constructor name with its arguments, and leaves the cursor just after it.
// Arguments go back through parse_value, so constructors can be nested, with depth growing by one
// at each call.
Result<Value> parse_word_value(LiteralCursor& c, int depth) {
  skip_blank(c);
  // Kept so that a refusal found after the arguments were read still points at the word.
  const std::size_t start = c.offset;
  auto word = read_identifier(c);
  if (!word) return std::unexpected(syntax_error_at(c.text, c.offset, "Expected a value."));
  if (*word == "true") return true;
  if (*word == "false") return false;
  if (*word == "null") return Null{};
  if (*word == "undefined") return Undefined{};
  if (*word == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (*word == "Infinity") return std::numeric_limits<double>::infinity();
  // The word `new` is dropped, so both ways of writing a constructor build the same value. The
  // keywords above are not tried again after it.
  if (*word == "new") {
    word = read_identifier(c);
    if (!word) {
      return std::unexpected(syntax_error_at(c.text, c.offset, "Expected a type after `new`."));
    }
  }
  // One dotted part is joined to the name, which lets construct match "Binary.createFromBase64" as
  // a single word.
  if (!c.at_end() && c.text[c.offset] == '.') {
    ++c.offset;
    auto second = read_identifier(c);
    if (!second) return std::unexpected(syntax_error_at(c.text, c.offset, "Expected a name."));
    *word += "." + *second;
  }
  if (!eat_char(c, '(')) {
    return std::unexpected(syntax_error_at(
        c.text, start, "`" + *word + "` is not a value. Quote strings, e.g. '" + *word + "'."));
  }
  std::vector<Value> args;
  while (true) {
    // Testing for the closing parenthesis before each argument admits an empty list and also a
    // trailing comma, as in `Long(5,)`.
    if (eat_char(c, ')')) break;
    auto arg = parse_value(c, depth + 1);
    if (!arg) return std::unexpected(std::move(arg.error()));
    args.push_back(std::move(*arg));
    if (eat_char(c, ',')) continue;
    if (eat_char(c, ')')) break;
    return std::unexpected(syntax_error_at(c.text, c.offset, "Expected `)` here."));
  }
  auto built = construct(*word, args);
  if (!built) return std::unexpected(syntax_error_at(c.text, start, built.error()));
  return std::move(*built);
}

std::optional<std::int64_t> parse_iso_date(std::string_view raw) {
  std::string text(trim_spaces(raw));
  if (text.size() == 10) {
    text += "T00:00:00Z";
  } else {
    // Only the first space becomes the separator; a second one, such as before an offset, makes
    // the text fail further down.
    if (auto space = text.find(' '); space != std::string::npos) text[space] = 'T';
    // The search for a sign starts at index 19, past the seconds, because the dashes of the date
    // would otherwise look like an offset. A time without a zone is taken as UTC.
    const bool zoned = (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) ||
                       (text.size() >= 20 && text.find_first_of("+-", 19) != std::string::npos);
    if (!zoned) text += 'Z';
  }
  // RFC 3339: date "T" time [fraction] (Z | ±hh:mm).
  int year, month, day, hour, minute, second;
  char t_sep;
  int consumed = 0;
  // The scan's widths are upper limits, so a one-digit month would still match; the required 19
  // characters refuse it. %n does not add to the count of 7.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &year, &month, &day, &t_sep, &hour,
                  &minute, &second, &consumed) != 7 ||
      consumed != 19 || (t_sep != 'T' && t_sep != 't')) {
    return std::nullopt;
  }
  // Number fields in the scan also skip leading blanks, so a total of 19 does not by itself fix
  // where the dashes stand.
  for (std::size_t i : {4u, 7u}) {
    if (text[i] != '-') return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t millis = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t digits = pos;
    int scale = 100;
    while (pos < text.size() && sql_text::is_digit(static_cast<unsigned char>(text[pos]))) {
      // The first three digits weigh 100, 10 and 1, and the rest weigh nothing: ".5" gives 500 and
      // ".1239" gives 123, cut rather than rounded.
      if (scale > 0) millis += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == digits) return std::nullopt;
  }
  std::int64_t offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') &&
             text[pos + 3] == ':') {
    int oh = 0, om = 0;
    auto h = parse_int_text<int>(std::string_view(text).substr(pos + 1, 2));
    auto m = parse_int_text<int>(std::string_view(text).substr(pos + 4, 2));
    if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
    oh = *h;
    om = *m;
    // Minutes ahead of UTC, subtracted at the end: 12:00 at "+02:00" gives 120 and becomes 10:00
    // UTC.
    offset_minutes = (text[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // February has 29 here; the leap test below takes that day away in other years, so 1900-02-29 is
  // refused and 2000-02-29 passes.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Second 60 is let through for leap seconds and runs into the next minute, so 23:59:60 becomes
  // midnight of the next day.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // Days from the civil date (proleptic Gregorian).
  const int y = year - (month <= 2 ? 1 : 0);
  // Eras are blocks of 400 years, rounded down for negative years. The year is counted from March,
  // which puts the leap day at its very end.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  // March is month 0, and the formula gives the days before each month: April, 1, gives 155 / 5 =
  // 31.
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 is the day number of 1970-01-01. That date has era 4, year
  // 369 and day 306, so 584388 + 135080 - 719468 = 0.
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return secs * 1000 + millis;
}

}  // namespace cv::mongodb
