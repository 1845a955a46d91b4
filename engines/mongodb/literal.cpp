// The value reader of the shell language.
#include "engines/mongodb/literal.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "engines/mongodb/bson_convert.hpp"

namespace cv::mongodb {
namespace {

using sql_text::is_digit;
using sql_text::is_letter;

// The code point at `offset` and its length in bytes. The texts come from
// JSON arguments, so they are valid UTF-8; a stray byte reads as itself.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t offset) {
  const auto b0 = static_cast<unsigned char>(text[offset]);
  if (b0 < 0x80) return {b0, 1};
  // The lead byte gives the length, and the mask below strips its length bits. For `é`, bytes C3
  // A9: the length is 2, C3 & 1F is 3, and (3 << 6) | 29 is E9.
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  // A stray continuation byte or a sequence cut off by the end counts as one byte, so a caller's
  // loop still advances.
  if (offset + len > text.size() || len == 1) return {b0, 1};
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[offset + i]) & 0x3F);
  }
  return {cp, len};
}

// The offset is passed apart from the cursor, so an error can point back to an opening quote or on
// to a bad digit.
std::unexpected<AppError> fail_at(const LiteralCursor& c, std::size_t offset,
                                  std::string_view message) {
  return std::unexpected(syntax_error_at(c.text, offset, message));
}

std::string expected_here(char c) { return "Expected `" + std::string(1, c) + "` here."; }

bool is_identifier_char(char32_t cp) {
  // ASCII is decided without ICU. This test allows digits too; read_identifier is what bars them
  // from the first place.
  if (cp < 0x80) {
    const auto c = static_cast<unsigned char>(cp);
    return is_letter(c) || is_digit(c) || c == '_' || c == '$';
  }
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_N_MASK) != 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly `count` hexadecimal digits at `offset`.
std::optional<std::uint32_t> read_hex(std::string_view text, std::size_t offset, int count) {
  // Checked before any digit is read, so an escape cut off by the end of the text fails cleanly.
  if (offset + static_cast<std::size_t>(count) > text.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < count; ++i) {
    const int d = hex_digit(text[offset + static_cast<std::size_t>(i)]);
    if (d < 0) return std::nullopt;
    // Callers ask for at most eight digits, which just fill 32 bits.
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

// Expects the cursor on the bracket and leaves it after the closing one. The loop looks for `]`
// before each item, so `[]` and a trailing comma as in `[1, ]` are both accepted.
Result<Value> parse_array(LiteralCursor& c, int depth) {
  ++c.offset;  // "["
  Array items;
  while (true) {
    if (eat_char(c, ']')) return items;
    // Items count as one level deeper, which lets parse_value stop runaway nesting.
    auto item = parse_value(c, depth + 1);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
    if (eat_char(c, ',')) continue;
    if (eat_char(c, ']')) return items;
    return fail_at(c, c.offset, expected_here(']'));
  }
}

// The Extended JSON names whose objects become typed values.
constexpr std::string_view kExtendedJsonNames[] = {
    "$oid",        "$date",        "$uuid",       "$code",         "$binary",
    "$minKey",     "$maxKey",      "$symbol",     "$numberInt",    "$timestamp",
    "$undefined",  "$dbPointer",   "$numberLong", "$numberDouble", "$numberDecimal",
    "$regularExpression"};

// Turns an object such as `{ $oid: '…' }` into its typed value by writing it as JSON and letting
// libbson read it back. Other objects return unchanged. `brace` is where the object began, because
// the cursor is already past it when an error is reported.
Result<Value> extended_json_value(const LiteralCursor& c, std::size_t brace, Document doc) {
  // Only the first name is looked up, and an object of three or more fields stays plain whatever
  // its names are.
  if (doc.empty() || doc.size() > 2 ||
      std::find(std::begin(kExtendedJsonNames), std::end(kExtendedJsonNames),
                doc.fields().front().name) == std::end(kExtendedJsonNames)) {
    return doc;
  }
  Document wrapper;
  // BSON text has a document at its top, so the value travels as field `v` and is fetched by that
  // name afterwards.
  wrapper.append("v", std::move(doc));
  BsonPtr encoded = to_bson(wrapper);
  std::size_t json_len = 0;
  char* json = bson_as_canonical_extended_json(encoded.get(), &json_len);
  if (!json) return fail_at(c, brace, "Invalid Extended JSON value: no value");
  bson_error_t error;
  bson_t* read = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json),
                                    static_cast<ssize_t>(json_len), &error);
  // Freed before the result is examined, so both outcomes release the text.
  bson_free(json);
  if (!read) {
    return fail_at(c, brace, std::string("Invalid Extended JSON value: ") + error.message);
  }
  // Ownership is taken before the lookup, so the early return below frees the document too.
  BsonPtr owned(read);
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, owned.get(), "v")) {
    return fail_at(c, brace, "Invalid Extended JSON value: no value");
  }
  return value_from_iter(&iter);
}

// Reads from the opening slash through the flags. The pattern is kept as written except that `\/`
// loses its backslash: `/a\/b/i` gives the pattern `a/b` and the option `i`.
Result<Value> parse_regex(LiteralCursor& c) {
  const std::size_t open = c.offset;
  ++c.offset;
  std::string pattern;
  // Inside brackets a slash is an ordinary character, so `/[/]/` has the pattern `[/]`.
  bool in_class = false;
  const std::string_view t = c.text;
  while (true) {
    // A line break ends the search as well, and the error points at the opening slash, not at the
    // place where reading stopped.
    if (c.at_end() || t[c.offset] == '\n') {
      return fail_at(c, open, "This regular expression is not closed.");
    }
    const char ch = t[c.offset];
    if (ch == '\\') {
      if (c.offset + 1 < t.size() && t[c.offset + 1] == '/') {
        pattern += '/';
        c.offset += 2;
      } else if (c.offset + 1 < t.size() && t[c.offset + 1] != '\n') {
        // The backslash and the character after it are copied together, so an escaped bracket does
        // not change `in_class`.
        const auto [cp, len] = decode_at(t, c.offset + 1);
        pattern.append(t.substr(c.offset, 1 + len));
        c.offset += 1 + len;
      } else {
        // Reached before a line break or the end of the text; the next round then reports the
        // expression as unclosed.
        pattern += '\\';
        ++c.offset;
      }
      continue;
    }
    if (ch == '/' && !in_class) {
      ++c.offset;
      break;
    }
    if (ch == '[') in_class = true;
    if (ch == ']') in_class = false;
    const auto [cp, len] = decode_at(t, c.offset);
    pattern.append(t.substr(c.offset, len));
    c.offset += len;
  }
  // BSON stores a pattern as a zero-terminated string, so a zero byte inside would cut it short.
  if (pattern.find('\0') != std::string::npos) return fail_at(c, open, kNulInNameMessage);
  std::string options;
  while (!c.at_end() && is_letter(static_cast<unsigned char>(t[c.offset]))) {
    const char flag = t[c.offset];
    if (std::string_view("imsxlu").find(flag) == std::string_view::npos) {
      return fail_at(c, open, "Unknown regular expression flag `" + std::string(1, flag) + "`.");
    }
    options += flag;
    ++c.offset;
  }
  // BSON wants the options in alphabetical order: `/a/mi` is stored with `im`.
  std::sort(options.begin(), options.end());
  return Regex{std::move(pattern), std::move(options)};
}

// Takes the narrower BSON type where the value fits: 2147483647 is 32 bits wide, 2147483648 is 64.
Value int_value(std::int64_t v) {
  if (v >= std::numeric_limits<std::int32_t>::min() &&
      v <= std::numeric_limits<std::int32_t>::max()) {
    return static_cast<std::int32_t>(v);
  }
  return v;
}

// Ordinary decimal notation: digits with at most one point (at least one
// digit in all), then an optional exponent with digits.
bool is_decimal_notation(std::string_view run) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < run.size() && is_digit(static_cast<unsigned char>(run[i]))) ++i, ++digits;
  if (i < run.size() && run[i] == '.') {
    ++i;
    while (i < run.size() && is_digit(static_cast<unsigned char>(run[i]))) ++i, ++digits;
  }
  // A lone point or a bare exponent has no digits and is refused here.
  if (digits == 0) return false;
  if (i < run.size() && (run[i] == 'e' || run[i] == 'E')) {
    ++i;
    if (i < run.size() && (run[i] == '+' || run[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < run.size() && is_digit(static_cast<unsigned char>(run[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Anything left over fails, such as the second point in `1.2.3`.
  return i == run.size();
}

// Takes an optional sign, then tries infinity, hexadecimal and decimal in turn. Decimal text
// without point or exponent becomes an integer if it fits 64 bits, otherwise a double.
Result<Value> parse_number(LiteralCursor& c) {
  const std::string_view t = c.text;
  const std::size_t start = c.offset;
  bool negative = false;
  if (t[c.offset] == '+' || t[c.offset] == '-') {
    negative = t[c.offset] == '-';
    ++c.offset;
  }
  const std::string_view rest = t.substr(c.offset);
  // Only a signed infinity arrives here; the bare word starts with a letter, and parse_value sends
  // it to parse_word_value.
  if (rest.starts_with("Infinity")) {
    c.offset += 8;
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (rest.starts_with("0x") || rest.starts_with("0X")) {
    c.offset += 2;
    const std::size_t digits_start = c.offset;
    while (!c.at_end() && hex_digit(t[c.offset]) >= 0) ++c.offset;
    const std::string_view digits = t.substr(digits_start, c.offset - digits_start);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
    // Hexadecimal has no fallback to double: digits beyond the signed 64-bit range are an error,
    // unlike in decimal.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
      return fail_at(c, start, "Invalid number.");
    }
    return int_value(negative ? -v : v);
  }
  const std::size_t run_start = c.offset;
  // A sign belongs to the run only straight after `e`: `1e-5` is taken whole, while `1-5` stops
  // before the minus.
  while (!c.at_end()) {
    const char ch = t[c.offset];
    if (is_digit(static_cast<unsigned char>(ch)) || ch == '.' || ch == 'e' || ch == 'E') {
      ++c.offset;
    } else if ((ch == '+' || ch == '-') && c.offset > run_start &&
               (t[c.offset - 1] == 'e' || t[c.offset - 1] == 'E')) {
      ++c.offset;
    } else {
      break;
    }
  }
  const std::string_view run = t.substr(run_start, c.offset - run_start);
  if (run.empty()) return fail_at(c, start, "Expected a value.");
  // The sign is put back before conversion, so -9223372036854775808 is still an integer; its
  // digits alone would overflow.
  std::string number = negative ? "-" : "";
  number.append(run);
  if (run.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    // On overflow control falls through to the double below, so 9223372036854775808 is accepted
    // with a double's precision.
    if (ec == std::errc{} && end == number.data() + number.size()) return int_value(v);
  } else if (!is_decimal_notation(run)) {
    return fail_at(c, start, "Invalid number.");
  }
  double d = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
  if (end != number.data() + number.size() ||
      (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
    return fail_at(c, start, "Invalid number.");
  }
  // from_chars leaves `d` untouched when out of range; strtod supplies infinity for `1e999` and a
  // value at or near zero for `1e-999`.
  if (ec == std::errc::result_out_of_range) d = std::strtod(number.c_str(), nullptr);
  return d;
}

}  // namespace

// Offsets are in bytes while the error carries a character position, hence the conversion; an
// offset past the end is reported as the end.
AppError syntax_error_at(std::string_view text, std::size_t offset, std::string_view message) {
  return AppError::syntax(message).with_position(
      character_position(text, std::min(offset, text.size())));
}

void skip_blank(LiteralCursor& c) {
  const std::string_view t = c.text;
  while (!c.at_end()) {
    // The length is in bytes, so spaces outside ASCII are skipped whole; zero means no space here.
    if (std::size_t len = sql_text::space_length_at(t, c.offset)) {
      c.offset += len;
      continue;
    }
    if (t.substr(c.offset).starts_with("//")) {
      const std::size_t nl = t.find('\n', c.offset);
      // An unclosed block comment below likewise runs to the end, so a caller sees the end of the
      // text and not an error about the comment.
      c.offset = nl == std::string_view::npos ? t.size() : nl;
      continue;
    }
    if (t.substr(c.offset).starts_with("/*")) {
      const std::size_t close = t.find("*/", c.offset + 2);
      c.offset = close == std::string_view::npos ? t.size() : close + 2;
      continue;
    }
    break;
  }
}

// Blanks are skipped even when the character is not there. Callers rely on this: `c.offset` then
// marks the offending character for their error.
bool eat_char(LiteralCursor& c, char ch) {
  skip_blank(c);
  if (!c.at_end() && c.text[c.offset] == ch) {
    ++c.offset;
    return true;
  }
  return false;
}

// Skips no blanks, unlike the readers around it, and moves by a whole code point.
std::optional<char32_t> next_char(LiteralCursor& c) {
  if (c.at_end()) return std::nullopt;
  const auto [cp, len] = decode_at(c.text, c.offset);
  c.offset += len;
  return cp;
}

// Returns none when no name starts here; the cursor has then passed the blanks but nothing else.
std::optional<std::string> read_identifier(LiteralCursor& c) {
  skip_blank(c);
  const std::size_t start = c.offset;
  if (c.at_end() || is_digit(static_cast<unsigned char>(c.text[start]))) return std::nullopt;
  std::size_t end = start;
  while (end < c.text.size()) {
    const auto [cp, len] = decode_at(c.text, end);
    if (!is_identifier_char(cp)) break;
    end += len;
  }
  if (end == start) return std::nullopt;
  c.offset = end;
  return std::string(c.text.substr(start, end - start));
}

// Takes any of the three quotes and closes only on the same one, so the others are plain text
// inside. Unescaped line breaks are kept.
Result<std::string> parse_string(LiteralCursor& c) {
  skip_blank(c);
  const std::string_view t = c.text;
  const std::size_t open = c.offset;
  if (c.at_end() || (t[open] != '"' && t[open] != '\'' && t[open] != '`')) {
    return fail_at(c, open, "Expected a string.");
  }
  const char quote = t[open];
  ++c.offset;
  std::string out;
  while (true) {
    if (c.at_end()) return fail_at(c, open, "This string is not closed.");
    const char ch = t[c.offset];
    if (ch == quote) {
      ++c.offset;
      return out;
    }
    if (ch != '\\') {
      // Copies everything up to the next quote or backslash in one piece. Both are ASCII and do
      // not occur inside a multi-byte UTF-8 character, so none is split.
      const std::size_t next = t.find_first_of(std::string{quote, '\\'}, c.offset);
      const std::size_t stop = next == std::string_view::npos ? t.size() : next;
      out.append(t.substr(c.offset, stop - c.offset));
      c.offset = stop;
      continue;
    }
    ++c.offset;
    if (c.at_end()) return fail_at(c, open, "This string is not closed.");
    const char e = t[c.offset];
    const std::size_t after = c.offset + 1;
    switch (e) {
      // A backslash before a line break joins the lines and adds nothing.
      case '\n': c.offset = after; break;
      case '0': out += '\0'; c.offset = after; break;
      case 'b': out += '\b'; c.offset = after; break;
      case 'f': out += '\f'; c.offset = after; break;
      case 'n': out += '\n'; c.offset = after; break;
      case 'r': out += '\r'; c.offset = after; break;
      case 't': out += '\t'; c.offset = after; break;
      case 'v': out += '\v'; c.offset = after; break;
      case 'x': {
        auto v = read_hex(t, after, 2);
        if (!v) return fail_at(c, after, "Invalid escape.");
        // The two digits name a code point, not a raw byte: `\xE9` adds `é` as two bytes of UTF-8.
        append_utf8(out, static_cast<char32_t>(*v));
        c.offset = after + 2;
        break;
      }
      case 'u': {
        if (after < t.size() && t[after] == '{') {
          const std::size_t digits = after + 1;
          const std::size_t close = t.find('}', digits);
          // One to eight digits are allowed, leading zeros included; more would not fit the 32-bit
          // result.
          if (close == std::string_view::npos || close == digits || close - digits > 8) {
            return fail_at(c, digits, "Invalid escape.");
          }
          auto v = read_hex(t, digits, static_cast<int>(close - digits));
          if (!v) return fail_at(c, digits, "Invalid escape.");
          // Values beyond the last code point and lone surrogates have no UTF-8 form.
          if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) {
            return fail_at(c, close + 1, "Invalid escape.");
          }
          append_utf8(out, static_cast<char32_t>(*v));
          c.offset = close + 1;
          break;
        }
        auto v = read_hex(t, after, 4);
        if (!v) return fail_at(c, after, "Invalid escape.");
        std::size_t end = after + 4;
        if (*v >= 0xDC00 && *v <= 0xDFFF) return fail_at(c, end, "Invalid escape.");
        if (*v >= 0xD800 && *v <= 0xDBFF) {
          if (!t.substr(end).starts_with("\\u")) return fail_at(c, end, "Invalid escape.");
          auto low = read_hex(t, end + 2, 4);
          if (!low) return fail_at(c, end + 2, "Invalid escape.");
          if (*low < 0xDC00 || *low > 0xDFFF) return fail_at(c, end + 6, "Invalid escape.");
          *v = (*v - 0xD800) * 0x400 + 0x10000 + (*low & 0x3FF);
          end += 6;
        }
        append_utf8(out, static_cast<char32_t>(*v));
        c.offset = end;
        break;
      }
      default: {
        // An unknown escape stands for the character itself, so `\'` gives a quote; decoding keeps
        // a multi-byte character whole.
        const auto [cp, len] = decode_at(t, c.offset);
        out.append(t.substr(c.offset, len));
        c.offset += len;
      }
    }
  }
}

// Accepts quoted, numeric and plain names and, as in arrays, a trailing comma. Leaves the cursor
// after the closing brace.
Result<Document> parse_object(LiteralCursor& c, int depth) {
  if (!eat_char(c, '{')) return fail_at(c, c.offset, expected_here('{'));
  Document doc;
  // A repeated name replaces the value in its first place. Looking each name
  // up in the fields read so far is quadratic in a large object; past a few
  // fields a set of the names seen decides.
  constexpr std::size_t kScanLimit = 16;
  std::unordered_set<std::string> seen;
  // For `{ a: 1, b: 2, a: 3 }` the result is `{ a: 3, b: 2 }`. Both ways of looking names up must
  // keep that order.
  auto put = [&](std::string name, Value value) {
    if (doc.size() < kScanLimit) return doc.set(name, std::move(value));
    // Filled once, when the seventeenth field arrives, and kept up to date by the insert below.
    if (seen.empty()) {
      for (const Field& f : doc) seen.insert(f.name);
    }
    // A successful insert proves the name is new, so it can be appended without a search.
    if (seen.insert(name).second) return doc.append(std::move(name), std::move(value));
    doc.set(name, std::move(value));
  };
  while (true) {
    if (eat_char(c, '}')) return doc;
    skip_blank(c);
    const std::size_t name_start = c.offset;
    std::string name;
    if (c.at_end()) return fail_at(c, c.offset, "Expected a field name.");
    const char first = c.text[c.offset];
    if (first == '"' || first == '\'' || first == '`') {
      auto s = parse_string(c);
      if (!s) return std::unexpected(std::move(s.error()));
      // BSON field names end at a zero byte, so one inside a name is refused; string values have
      // no such check here.
      if (s->find('\0') != std::string::npos) return fail_at(c, name_start, kNulInNameMessage);
      name = std::move(*s);
    } else if (is_digit(static_cast<unsigned char>(first))) {
      while (!c.at_end() && is_digit(static_cast<unsigned char>(c.text[c.offset]))) ++c.offset;
      // The digits are kept as spelled, so `01` stays `01`. A name like `1a` fails at the missing
      // colon.
      name = std::string(c.text.substr(name_start, c.offset - name_start));
    } else if (auto id = read_identifier(c)) {
      name = std::move(*id);
    } else {
      return fail_at(c, c.offset, "Expected a field name.");
    }
    if (!eat_char(c, ':')) return fail_at(c, c.offset, expected_here(':'));
    auto value = parse_value(c, depth + 1);
    if (!value) return std::unexpected(std::move(value.error()));
    put(std::move(name), std::move(*value));
    if (eat_char(c, ',')) continue;
    if (eat_char(c, '}')) return doc;
    return fail_at(c, c.offset, expected_here('}'));
  }
}

// The dispatcher: the first character after blanks picks the reader, and arrays and objects come
// back here for their parts.
Result<Value> parse_value(LiteralCursor& c, int depth) {
  // Checked before anything is read, which bounds the recursion on deeply nested text.
  if (depth > kMaxValueDepth) return fail_at(c, c.offset, "The value is nested too deeply.");
  skip_blank(c);
  if (c.at_end()) return fail_at(c, c.offset, "Expected a value.");
  const char ch = c.text[c.offset];
  switch (ch) {
    case '[':
      return parse_array(c, depth);
    case '{': {
      // Remembered now because parse_object moves the cursor past the object before
      // extended_json_value may need to report it.
      const std::size_t brace = c.offset;
      auto doc = parse_object(c, depth);
      if (!doc) return std::unexpected(std::move(doc.error()));
      return extended_json_value(c, brace, std::move(*doc));
    }
    case '"':
    case '\'':
    case '`': {
      auto s = parse_string(c);
      if (!s) return std::unexpected(std::move(s.error()));
      return std::move(*s);
    }
    case '/':
      return parse_regex(c);
    default:
      if (is_digit(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.') {
        return parse_number(c);
      }
      // Whatever starts with another character goes to parse_word_value, and its value or error is
      // passed on as it is.
      return parse_word_value(c, depth);
  }
}

// The text must hold exactly one value: blanks and comments may surround it, but `1 2` is an error
// at the `2`.
Result<Value> parse_shell_value(std::string_view text) {
  LiteralCursor c{text, 0};
  auto value = parse_value(c, 0);
  if (!value) return value;
  skip_blank(c);
  if (!c.at_end()) return fail_at(c, c.offset, "Unexpected text after the value.");
  return value;
}

Result<Document> parse_document_arg(std::string_view text, std::string_view what) {
  // A blank argument counts as an empty document and not as a syntax error.
  if (sql_text::trim_spaces(text).empty()) return Document{};
  auto value = parse_shell_value(text);
  if (!value) return std::unexpected(std::move(value.error()));
  // Extended JSON has been converted by this point, so `{ $oid: '…' }` is an ObjectId here and
  // gets the message below.
  if (auto* doc = value->get_if<Document>()) return std::move(*doc);
  return std::unexpected(AppError::syntax("The " + std::string(what) +
                                          " must be an object such as { status: 'paid' }."));
}

}  // namespace cv::mongodb
