// The shell-syntax printer, grid cells and document tree nodes.
#include "engines/mongodb/shell_format.hpp"

#include <bson/bson.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/json/writer.hpp"

namespace cv::mongodb {

// Turns BSON values into text for people and data for the grid: shell syntax, relaxed Extended
// JSON, single cells cut to a length, and trees of nodes. The printers choose a branch by the
// value's type with std::visit, append to the caller's string and call themselves again for nested
// documents and arrays. Cells build on them: documents and arrays become JSON text, and types
// without a cell form of their own fall back to shell text. Nodes in turn hold a cell for each
// value. Nothing is kept between calls.
void append_hex(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The string may already hold text, so writing starts behind it.
  const std::size_t start = out.size();
  out.resize(start + bytes.size() * 2);
  // Taken after the resize, which may move the buffer.
  char* to = out.data() + start;
  for (const char c : bytes) {
    // char may be signed. Without the cast a byte such as 0xAF would be negative and index outside
    // the table; with it the digits are a and f.
    const auto b = static_cast<unsigned char>(c);
    *to++ = kHex[b >> 4];
    *to++ = kHex[b & 0xF];
  }
}

namespace {

// The largest number of items that a pretty-printed array keeps on one line.
constexpr std::size_t kFlatArrayLimit = 8;
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// `limit` counts input bytes, not digits, so a limit of 4 gives at most 8 digits.
std::string hex_of(std::string_view bytes, std::size_t limit = kNoLimit) {
  std::string out;
  append_hex(out, bytes.substr(0, std::min(bytes.size(), limit)));
  return out;
}

// Packs three bytes into 24 bits and reads them back as four 6-bit indexes into the alphabet.
// "Man" gives the indexes 19, 22, 5 and 46, which is TWFu.
std::string base64_of(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
  // bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // One or two bytes are left over. The missing ones count as zero bits and = pads the group to
  // four characters: "M" becomes TQ==, while two bytes give three characters and one =.
  if (const std::size_t rest = bytes.size() - i) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Twelve bytes, so 24 digits.
std::string oid_hex(const ObjectId& id) {
  return hex_of(std::string_view(reinterpret_cast<const char*>(id.bytes.data()), 12));
}

// libbson does the formatting. BSON_DECIMAL128_STRING is its own size for the longest result,
// terminator included.
std::string decimal_text(const Decimal128& d) {
  bson_decimal128_t raw{d.low, d.high};
  char text[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&raw, text);
  return text;
}

// Splits 32 hex digits into groups of 8, 4, 4, 4 and 12. The caller must pass 16 bytes: with fewer
// than ten, the last substr would throw.
std::string uuid_text(std::string_view bytes) {
  const std::string hex = hex_of(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// Writes a pattern so that it can stand between two slashes. A slash gets a backslash unless it
// has one or stands in a character class: a/b becomes a\/b, while a\/b and [/] stay as they are. A
// newline is written as \n, since a regex literal cannot span lines.
void append_regex_pattern(std::string& out, std::string_view pattern) {
  bool escaped = false;
  bool in_class = false;
  for (char ch : pattern) {
    if (ch == '\n') {
      out += "\\n";
      escaped = false;
    } else if (ch == '/') {
      if (escaped || in_class) {
        out += '/';
        escaped = false;
      } else {
        out += "\\/";
        escaped = in_class = false;
      }
    } else {
      out += ch;
      // Tested before the brackets, so that an escaped one does not open or close a class: in
      // [\]/] the first ] is skipped over and the slash still counts as inside.
      if (escaped) {
        escaped = false;
      } else if (ch == '[') {
        in_class = true;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == ']') {
        in_class = false;
      }
    }
  }
}

// Decides the layout of an array in pretty mode: one line for up to eight plain values, one line
// per item if there are more or if an item is itself an array or document. [1, 2, 3] stays flat,
// [{ a: 1 }] does not.
bool spreads(const Array& items) {
  if (items.size() > kFlatArrayLimit) return true;
  for (const Value& item : items) {
    if (item.is<Array>() || item.is<Document>()) return true;
  }
  return false;
}

void indent(std::string& out, unsigned depth) { out.append(2 * static_cast<std::size_t>(depth), ' '); }

// `depth` is the level of the line on which the document starts. The caller has already written
// that line's indent and field name, so the opening brace is not indented, the fields go one level
// deeper and the closing brace returns to `depth`.
void format_document(std::string& out, const Document& doc, bool pretty, unsigned depth) {
  if (doc.empty()) {
    out += "{}";
    return;
  }
  if (!pretty) {
    out += "{ ";
    bool first = true;
    for (const Field& f : doc) {
      if (!first) out += ", ";
      first = false;
      out += shell_field_name(f.name);
      out += ": ";
      // Nested values are printed flat too, so a one-line document stays on one line and depth no
      // longer matters.
      format_shell_value(out, f.value, false);
    }
    out += " }";
    return;
  }
  out += "{\n";
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const Field& f = doc.fields()[i];
    indent(out, depth + 1);
    out += shell_field_name(f.name);
    out += ": ";
    format_shell_value(out, f.value, true, depth + 1);
    out += i + 1 < doc.size() ? ",\n" : "\n";
  }
  indent(out, depth);
  out += '}';
}

// Follows the same rule for `depth` as format_document.
void format_array(std::string& out, const Array& items, bool pretty, unsigned depth) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  // In pretty mode this branch is reached only when no item is an array or document, so printing
  // the items flat loses no nested layout.
  if (!pretty || !spreads(items)) {
    out += "[ ";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      format_shell_value(out, items[i], false);
    }
    out += " ]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    indent(out, depth + 1);
    format_shell_value(out, items[i], true, depth + 1);
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  indent(out, depth);
  out += ']';
}

// Declared ahead because documents and values call each other.
void append_relaxed(std::string& out, const Value& value);

void append_relaxed_document(std::string& out, const Document& doc) {
  out += '{';
  bool first = true;
  for (const Field& f : doc) {
    if (!first) out += ',';
    first = false;
    json::append_quoted(out, f.name);
    out += ':';
    append_relaxed(out, f.value);
  }
  out += '}';
}

// Puts `json_value` in as it stands, so it must already be valid JSON, with strings quoted. The
// key is not escaped either; callers pass fixed names beginning with $.
void wrap(std::string& out, std::string_view key, std::string_view json_value) {
  out += "{\"";
  out += key;
  out += "\":";
  out += json_value;
  out += '}';
}

std::string quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// Plain JSON where JSON has a matching type, otherwise an object with a $ key that names the BSON
// type. Both integer widths become bare digits, so an Int32 and an Int64 of 5 look the same here,
// unlike in shell text.
void append_relaxed(std::string& out, const Value& value) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) {
          // JSON has no literal for NaN or the infinities, so they become strings under
          // $numberDouble.
          if (std::isfinite(x)) {
            out += format_shell_double(x);
          } else {
            wrap(out, "$numberDouble", quoted(format_shell_double(x)));
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          json::append_quoted(out, x);
        } else if constexpr (std::is_same_v<T, Document>) {
          append_relaxed_document(out, x);
        } else if constexpr (std::is_same_v<T, Array>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            append_relaxed(out, x[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, Regex>) {
          wrap(out, "$regularExpression",
               "{\"pattern\":" + quoted(x.pattern) + ",\"options\":" + quoted(x.options) + "}");
        } else if constexpr (std::is_same_v<T, Code>) {
          wrap(out, "$code", quoted(x.code));
        } else if constexpr (std::is_same_v<T, CodeWithScope>) {
          // Two keys in one object, which wrap() cannot write.
          out += "{\"$code\":" + quoted(x.code) + ",\"$scope\":";
          append_relaxed_document(out, x.scope);
          out += '}';
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          wrap(out, "$timestamp",
               "{\"t\":" + std::to_string(x.time) + ",\"i\":" + std::to_string(x.increment) + "}");
        } else if constexpr (std::is_same_v<T, Binary>) {
          // Room for two hex digits and the terminator: subtype 4 gives 04.
          char subtype[3];
          std::snprintf(subtype, sizeof subtype, "%02x", x.subtype);
          wrap(out, "$binary",
               "{\"base64\":\"" + base64_of(x.bytes) + "\",\"subType\":\"" + subtype + "\"}");
        } else if constexpr (std::is_same_v<T, ObjectId>) {
          wrap(out, "$oid", "\"" + oid_hex(x) + "\"");
        } else if constexpr (std::is_same_v<T, DateTime>) {
          auto iso = format_iso_date(x.millis);
          // Relaxed JSON writes dates as ISO text for the years 1970 to 9999 alone. Outside that
          // the milliseconds are given, so -1 becomes {"$date":{"$numberLong":"-1"}}.
          if (iso && x.millis >= 0) {
            wrap(out, "$date", quoted(*iso));
          } else {
            wrap(out, "$date", "{\"$numberLong\":\"" + std::to_string(x.millis) + "\"}");
          }
        } else if constexpr (std::is_same_v<T, Symbol>) {
          wrap(out, "$symbol", quoted(x.text));
        } else if constexpr (std::is_same_v<T, Decimal128>) {
          wrap(out, "$numberDecimal", quoted(decimal_text(x)));
        } else if constexpr (std::is_same_v<T, Undefined>) {
          out += "{\"$undefined\":true}";
        } else if constexpr (std::is_same_v<T, MaxKey>) {
          out += "{\"$maxKey\":1}";
        } else if constexpr (std::is_same_v<T, MinKey>) {
          out += "{\"$minKey\":1}";
        } else if constexpr (std::is_same_v<T, DbPointer>) {
          out += "{\"$dbPointer\":{\"$ref\":" + quoted(x.collection) + ",\"$id\":{\"$oid\":\"" +
                 oid_hex(x.id) + "\"}}}";
        }
      },
      value.v);
}

// The longest prefix of at most `limit` bytes that ends on a character
// boundary.
std::pair<std::string, std::optional<bool>> cut_text(std::string text, std::size_t limit) {
  // Uncut text comes back with no flag at all, not with false; true is set only after a cut.
  if (text.size() <= limit) return {std::move(text), std::nullopt};
  // text[end] is the first byte dropped, and it exists because the text is longer than the limit.
  // While it is a UTF-8 continuation byte, the cut would split a character and moves back. For the
  // bytes 61 C3 A9 and a limit of 2 it goes from A9 to C3 and keeps just the 61.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return {std::move(text), true};
}

Cell text_cell(std::string text, std::size_t limit) {
  auto [cut, truncated] = cut_text(std::move(text), limit);
  return Cell::text(std::move(cut), truncated);
}

}  // namespace

// Writes a single-quoted literal. Quotes, backslashes and control characters are escaped and other
// bytes are copied, so UTF-8 text stays readable.
std::string shell_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, or else bytes from 0x80 up could compare as less than 0x20 and be taken for
    // control characters.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\'') {
      out += "\\'";
    } else if (b == '\\') {
      out += "\\\\";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", b);
      out += esc;
    } else if (b == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls.
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += esc;
      // The second byte is part of the escape just written and must not be copied as well.
      ++i;
    } else {
      out += static_cast<char>(b);
    }
  }
  out += '\'';
  return out;
}

// A name goes without quotes if it is made of ASCII letters, digits, _ and $ and does not begin
// with a digit. $match and _id stay bare; a.b, 1a, the empty name and names with other characters
// are quoted.
std::string shell_field_name(std::string_view name) {
  auto bare_start = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
  };
  bool bare = !name.empty() && bare_start(name.front());
  for (std::size_t i = 1; bare && i < name.size(); ++i) {
    bare = bare_start(name[i]) || (name[i] >= '0' && name[i] <= '9');
  }
  return bare ? std::string(name) : shell_string_literal(name);
}

// Prints the shortest digits that read back as the same double, in plain notation from 1e-4 up to
// but not including 1e16 and with an exponent outside that range.
void append_shell_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
    return;
  }
  const double magnitude = std::fabs(value);
  // Large enough for both notations: the range check below keeps huge and tiny values away from
  // the fixed form, which could otherwise run to hundreds of digits.
  char buffer[64];
  // Zero is below 1e-4 but belongs to the plain form, hence the extra test; it prints as 0.0.
  if (magnitude >= 1e16 || (magnitude < 1e-4 && magnitude != 0)) {
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    // to_chars writes e+16 / e-07; the shell writes e16 / e-7.
    const std::string_view text(buffer, end);
    const std::size_t e = text.find('e');
    out += text.substr(0, e);
    out += 'e';
    // to_chars puts a sign after the e in each case, so the digits start two places on. A minus is
    // kept and a plus dropped.
    if (text[e + 1] == '-') out += '-';
    std::string_view exponent = text.substr(e + 2);
    // Strips leading zeros but leaves at least one digit: 1e-07 has the exponent 07 and ends as
    // 1e-7.
    exponent.remove_prefix(std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    out += exponent;
    return;
  }
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  const std::string_view text(buffer, end);
  out += text;
  // Keeps a whole double apart from an integer: 2 as a double prints as 2.0.
  if (text.find('.') == std::string_view::npos) out += ".0";
}

std::string format_shell_double(double value) {
  std::string out;
  append_shell_double(out, value);
  return out;
}

// Appends a UTC date with milliseconds, or returns false and leaves `out` as it was if the year
// does not fit four digits.
bool append_iso_date(std::string& out, std::int64_t millis) {
  constexpr std::int64_t kDay = 86400000;
  std::int64_t days = millis / kDay;
  std::int64_t rest = millis % kDay;
  // Division rounds towards zero, so times before 1970 leave a negative rest. Borrowing a day
  // mends that: -1 becomes day -1 with 86399999 ms, which is 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  // Counts in blocks of 400 years, 146097 days each. The subtraction for negative z makes the
  // division round down instead of towards zero.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes leap days out before dividing by 365. Day 0 gives z 719468, block 4, day 135080 of the
  // block and year 369 in it, so 1969 so far.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  // Day of a year that begins on 1 March, which puts the leap day at its end. For day 0 this is
  // 306.
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March on repeat a pattern of 153 days in five months. Day 306 falls in month 10
  // counted from March, and the next two lines turn that into day 1 of January.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year:
  // 1969 becomes 1970.
  if (month <= 2) ++year;
  // Must stay ahead of the first append, so that a failed call adds nothing.
  if (year < 0 || year > 9999) return false;
  // Written by hand: every date of a streamed result passes here.
  const std::size_t start = out.size();
  out += "0000-00-00T00:00:00.000Z";
  // Fills a field of the template from its last digit backwards, so leading places get their
  // zeros. The values are never negative here.
  const auto put = [&](std::size_t at, std::int64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0; value /= 10) out[start + at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, year, 4);
  put(5, month, 2);
  put(8, day, 2);
  put(11, rest / 3600000, 2);
  put(14, rest / 60000 % 60, 2);
  put(17, rest / 1000 % 60, 2);
  put(20, rest % 1000, 3);
  return true;
}

// Same as above for callers without a buffer; nullopt stands for a year outside 0 to 9999.
std::optional<std::string> format_iso_date(std::int64_t millis) {
  std::string text;
  if (!append_iso_date(text, millis)) return std::nullopt;
  return text;
}

// Prints a value the way it would be typed in the shell. `pretty` and `depth` matter for documents
// and arrays alone; the other types stay on one line.
void format_shell_value(std::string& out, const Value& value, bool pretty, unsigned depth) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) {
          out += format_shell_double(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += shell_string_literal(x);
        } else if constexpr (std::is_same_v<T, Document>) {
          format_document(out, x, pretty, depth);
        } else if constexpr (std::is_same_v<T, Array>) {
          format_array(out, x, pretty, depth);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, Regex>) {
          out += '/';
          append_regex_pattern(out, x.pattern);
          out += '/';
          out += x.options;
        } else if constexpr (std::is_same_v<T, Code>) {
          out += "Code(" + shell_string_literal(x.code) + ")";
        } else if constexpr (std::is_same_v<T, CodeWithScope>) {
          out += "Code(" + shell_string_literal(x.code) + ", ";
          // The scope is printed flat even in pretty mode, as it stands inside a call's arguments.
          format_document(out, x.scope, false, 0);
          out += ')';
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // Wrapped so that a 64-bit integer can be told from a 32-bit one, which is printed as
          // bare digits.
          out += "Long('" + std::to_string(x) + "')";
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          out += "Timestamp({ t: " + std::to_string(x.time) + ", i: " + std::to_string(x.increment) +
                 " })";
        } else if constexpr (std::is_same_v<T, Binary>) {
          // The length is checked as well as the subtype, because uuid_text needs 16 bytes.
          // Subtype 4 with another length is printed as ordinary binary data.
          if (x.subtype == 4 && x.bytes.size() == 16) {
            out += "UUID('" + uuid_text(x.bytes) + "')";
          } else {
            out += "Binary.createFromBase64('" + base64_of(x.bytes) + "', " +
                   std::to_string(x.subtype) + ")";
          }
        } else if constexpr (std::is_same_v<T, ObjectId>) {
          out += "ObjectId('" + oid_hex(x) + "')";
        } else if constexpr (std::is_same_v<T, DateTime>) {
          // Dates before 1970 keep the ISO form here, unlike in relaxed JSON; the milliseconds are
          // used only when the year does not fit.
          if (auto iso = format_iso_date(x.millis)) {
            out += "ISODate('" + *iso + "')";
          } else {
            out += "new Date(" + std::to_string(x.millis) + ")";
          }
        } else if constexpr (std::is_same_v<T, Symbol>) {
          out += "Symbol(" + shell_string_literal(x.text) + ")";
        } else if constexpr (std::is_same_v<T, Decimal128>) {
          out += "Decimal128('" + decimal_text(x) + "')";
        } else if constexpr (std::is_same_v<T, Undefined>) {
          out += "undefined";
        } else if constexpr (std::is_same_v<T, MaxKey>) {
          out += "MaxKey()";
        } else if constexpr (std::is_same_v<T, MinKey>) {
          out += "MinKey()";
        } else if constexpr (std::is_same_v<T, DbPointer>) {
          // The one type written as JSON instead of a shell expression.
          append_relaxed(out, value);
        }
      },
      value.v);
}

std::string shell_text(const Value& value, bool pretty) {
  std::string out;
  format_shell_value(out, value, pretty, 0);
  return out;
}

std::string relaxed_json(const Value& value) {
  std::string out;
  append_relaxed(out, value);
  return out;
}

std::string_view bson_type_name(const Value& value) {
  // Indexed by the position of the type in the value's variant, so both lists must keep the same
  // order and length. Code with and without scope share a name, which is why JavaScript stands
  // twice.
  static constexpr std::string_view kNames[] = {
      "Double",    "String",    "Object",   "Array",      "Boolean",   "Null",    "Regex",
      "JavaScript", "JavaScript", "Int32",  "Int64",      "Timestamp", "Binary",  "ObjectId",
      "Date",      "Symbol",    "Decimal128", "Undefined", "MaxKey",   "MinKey",  "DbPointer"};
  return kNames[value.v.index()];
}

// Makes the grid cell for a value. `text_limit` is in bytes and applies to text and JSON; numbers,
// booleans and dates are not cut. `binary_head` is how many bytes of binary data are shown.
Cell value_cell(const Value& value, std::size_t text_limit, std::size_t binary_head) {
  return std::visit(
      [&](const auto& x) -> Cell {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) {
          // NaN and the infinities are not passed on as numbers but become text cells.
          if (std::isfinite(x)) return Cell::number(format_shell_double(x));
          return text_cell(format_shell_double(x), text_limit);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return string_cell(x, text_limit);
        } else if constexpr (std::is_same_v<T, Symbol>) {
          return text_cell(x.text, text_limit);
        } else if constexpr (std::is_same_v<T, Document> || std::is_same_v<T, Array>) {
          return json_cell(relaxed_json(value), text_limit);
        } else if constexpr (std::is_same_v<T, bool>) {
          return Cell::boolean(x);
        } else if constexpr (std::is_same_v<T, Null> || std::is_same_v<T, Undefined>) {
          // Undefined and null look the same in the grid; the type name in a node still tells them
          // apart.
          return Cell::null();
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          return Cell::number(std::to_string(x));
        } else if constexpr (std::is_same_v<T, Decimal128>) {
          return Cell::number(decimal_text(x));
        } else if constexpr (std::is_same_v<T, Binary>) {
          // Gives the full size together with the hex of the first bytes, so a large value is not
          // converted whole.
          return Cell::Binary{x.bytes.size(), hex_of(x.bytes, binary_head)};
        } else if constexpr (std::is_same_v<T, ObjectId>) {
          return text_cell(oid_hex(x), text_limit);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          if (auto iso = format_iso_date(x.millis)) return Cell::temporal(std::move(*iso), true);
          // A date beyond the ISO range is shown as text such as new Date(…) instead of a temporal
          // cell.
          return text_cell(shell_text(value), text_limit);
        } else {
          // Reached by regexes, code with or without scope, timestamps, the two key bounds and
          // DbPointer.
          return text_cell(shell_text(value), text_limit);
        }
      },
      value.v);
}

Cell string_cell(std::string_view text, std::size_t text_limit) {
  // Only the kept head is copied.
  if (text.size() <= text_limit) return Cell::text(std::string(text));
  // The same step back to a character boundary as in cut_text, done on the view before copying.
  std::size_t end = text_limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return Cell::text(std::string(text.substr(0, end)), true);
}

// A cut can leave JSON that no longer parses, so the truncated flag has to travel with it.
Cell json_cell(std::string json, std::size_t text_limit) {
  auto [cut, truncated] = cut_text(std::move(json), text_limit);
  return Cell::json(std::move(cut), truncated);
}

// Builds the tree for one value: its key, type name and cell, and below it the elements or fields.
// Each array or document gives at most kNodeChildLimit children, and `more` holds how many were
// left out.
ValueNode value_node(std::string key, const Value& value, bool with_children,
                     std::size_t text_limit, std::size_t binary_head) {
  // A document or array gets a cell of its own too, with its whole content as cut JSON, so nested
  // content is printed again at each level above it.
  ValueNode node{std::move(key), std::string(bson_type_name(value)),
                 value_cell(value, text_limit, binary_head), {}, 0};
  // Without children `more` stays 0 even for a full document, so 0 does not mean that it is empty.
  if (!with_children) return node;
  if (auto* items = value.get_if<Array>()) {
    const std::size_t shown = std::min(items->size(), kNodeChildLimit);
    node.children.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) {
      // Array elements are keyed by their position, starting at 0.
      node.children.push_back(value_node(std::to_string(i), (*items)[i], true, text_limit, binary_head));
    }
    node.more = static_cast<std::uint32_t>(items->size() - shown);
  } else if (auto* doc = value.get_if<Document>()) {
    const std::size_t shown = std::min(doc->size(), kNodeChildLimit);
    node.children.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) {
      const Field& f = doc->fields()[i];
      node.children.push_back(value_node(f.name, f.value, true, text_limit, binary_head));
    }
    node.more = static_cast<std::uint32_t>(doc->size() - shown);
  }
  return node;
}

}  // namespace cv::mongodb
