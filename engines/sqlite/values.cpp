// SQLite values as cells and texts.
#include "engines/sqlite/values.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "core/json/writer.hpp"
#include "core/url/percent.hpp"
#include "core/utf8.hpp"

namespace cv::sqlite {
namespace {

// Only `a` is lowered, so `b` must already be lower case: "JSON" against "json" matches, "json"
// against "JSON" does not.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// The whole declared type must match, so a type such as JSON(10) does not count as JSON.
bool is_json_type(std::string_view declared_type) {
  return equals_ascii_nocase(declared_type, "json") || equals_ascii_nocase(declared_type, "jsonb");
}

// The largest character boundary of valid UTF-8 text not above `limit`.
std::size_t boundary_at_or_below(std::string_view text, std::size_t limit) {
  // `limit` must be below the text's size, because the byte at `limit` is read; callers cut only
  // when the text is longer. For "aé" (61 C3 A9) and a limit of 2, the byte at 2 continues a
  // character, so the cut moves to 1 and leaves "a". It can reach 0 when the first character alone
  // is too long.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Whether the bytes are valid UTF-8; plain ASCII, the common case, is
// checked eight bytes at a time.
bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    // Copying into the word avoids an unaligned read. The mask tests the top bit of each byte, so
    // the machine's byte order does not matter.
    std::memcpy(&word, bytes.data() + i, sizeof word);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  // Everything before `i` is ASCII, so the rest starts on a character boundary and can be checked
  // on its own.
  return i == bytes.size() || is_valid_utf8(bytes.substr(i));
}

// Sets `out` to the text of at most `limit` bytes, cut on a character
// boundary, and `truncated` to whether it was cut; `out` keeps its buffer.
// Answers whether `bytes` were valid UTF-8.
bool assign_limited_text(std::string& out, std::optional<bool>& truncated, std::string_view bytes,
                         std::uint64_t limit) {
  // A recycled cell may still carry the mark of its previous value. Text that fits leaves the mark
  // absent, not false.
  truncated.reset();
  if (valid_utf8(bytes)) {
    if (bytes.size() > limit) {
      out.assign(bytes.substr(0, boundary_at_or_below(bytes, limit)));
      truncated = true;
    } else {
      out.assign(bytes);
    }
    return true;
  }
  // Replacing bad bytes can change the length, so the limit is measured on the replaced text,
  // which is valid UTF-8 as the cut requires.
  out = url::utf8_with_replacement(bytes);
  if (out.size() > limit) {
    out.resize(boundary_at_or_below(out, limit));
    truncated = true;
  }
  return false;
}

// The string of alternative A in `cell`, reusing the one the cell holds
// when it already is an A, so a recycled cell needs no new allocation.
template <class A>
A& reuse_alternative(Cell& cell) {
  // The old content stays in the returned object, so the caller must set every field: a Number
  // needs both its value and its real mark.
  if (A* held = std::get_if<A>(&cell.data)) return *held;
  return cell.data.emplace<A>();
}

}  // namespace

std::string utf8_text(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return url::utf8_with_replacement(bytes);
}

// Writes a double without an exponent, keeping its shortest round-trip digits. to_chars picks the
// shorter notation, so even 100000 comes back as 1e+05 and has to be laid out again.
std::string sqlite_real_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip form is positional already for most values.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string_view shortest(buf, static_cast<std::size_t>(res.ptr - buf));
  if (shortest.find('e') == std::string_view::npos) return std::string(shortest);

  // Otherwise lay out the scientific digits d.ddde±x positionally.
  res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  // A double's shortest form has at most 17 significant digits, so the buffer is large enough.
  char digits[24];
  std::size_t digit_count = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits[digit_count++] = c;
  }
  const std::string_view digit_text(digits, digit_count);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a minus sign but not a plus.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (exponent >= 0) {
    // For 1.25e+20 the digits are 125 and the integer part is 21 digits long, so 18 zeros follow.
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digit_count <= int_len) {
      out += digit_text;
      out.append(int_len - digit_count, '0');
    } else {
      out += digit_text.substr(0, int_len);
      out += '.';
      out += digit_text.substr(int_len);
    }
  } else {
    out += "0.";
    // For 1.5e-07 six zeros go between the point and the digits, giving 0.00000015.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digit_text;
  }
  return out;
}

std::string sqlite_real_cell_text(double value) {
  std::string text = sqlite_real_text(value);
  // The suffix keeps a whole real apart from an integer: 5 becomes 5.0. From 1e15 on it is left
  // off, so 1e15 is sixteen plain digits.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    text += ".0";
  }
  return text;
}

// Answers false only for text that was not valid UTF-8; the cell is filled with the repaired text
// even then.
bool sqlite_value_into_cell(const SqliteValueView& value, std::string_view declared_type,
                            std::uint64_t text_limit, std::uint64_t head_limit, Cell& cell) {
  using Type = SqliteValueView::Type;
  switch (value.type) {
    case Type::null:
      cell.data.emplace<Cell::Null>();
      return true;
    case Type::integer: {
      char buf[24];
      const auto res = std::to_chars(buf, buf + sizeof buf, value.integer);
      Cell::Number& number = reuse_alternative<Cell::Number>(cell);
      number.value.assign(buf, res.ptr);
      number.real = false;
      return true;
    }
    case Type::real: {
      // The shortest form needs no rewriting unless it is in exponent form.
      char buf[40];
      const auto res = std::to_chars(buf, buf + sizeof buf - 2, value.real);
      std::string_view shortest(buf, static_cast<std::size_t>(res.ptr - buf));
      Cell::Number& number = reuse_alternative<Cell::Number>(cell);
      number.real = true;
      std::string& text = number.value;
      // A shortcut for the common case that must give the same text as sqlite_real_cell_text, so
      // the rule for ".0" and its bound of 1e15 have to change in both places. 2.5 is taken as it
      // is, while 100000 arrives as 1e+05 and goes the long way.
      if (!std::isfinite(value.real) || shortest.find('e') != std::string_view::npos) {
        text = sqlite_real_cell_text(value.real);
      } else {
        text.assign(shortest);
        if (value.real == std::trunc(value.real) && std::fabs(value.real) < 1e15) text += ".0";
      }
      return true;
    }
    case Type::text: {
      // The declared type matters for text values alone; an integer stored in a JSON column still
      // becomes a Number.
      if (is_json_type(declared_type)) {
        Cell::Json& json = reuse_alternative<Cell::Json>(cell);
        return assign_limited_text(json.value, json.truncated, value.bytes, text_limit);
      }
      Cell::Text& text = reuse_alternative<Cell::Text>(cell);
      return assign_limited_text(text.value, text.truncated, value.bytes, text_limit);
    }
    case Type::blob: {
      // The comparison is made in 64 bits before narrowing, so a huge limit cannot lose bits in
      // the cast.
      const std::size_t head = head_limit > value.bytes.size()
                                   ? value.bytes.size()
                                   : static_cast<std::size_t>(head_limit);
      cell = binary_cell(value.bytes, head);
      return true;
    }
  }
  cell.data.emplace<Cell::Null>();
  return true;
}

Cell sqlite_value_to_cell(const SqliteValueView& value, std::string_view declared_type,
                          std::uint64_t text_limit, std::uint64_t head_limit) {
  Cell cell;
  sqlite_value_into_cell(value, declared_type, text_limit, head_limit, cell);
  return cell;
}

// Unlike a cell, this text has no length limit, a whole real has no ".0" (5.0 gives 5), and a
// blob's bytes are read as text with the invalid ones replaced.
std::optional<std::string> sqlite_value_text(const SqliteValueView& value) {
  using Type = SqliteValueView::Type;
  switch (value.type) {
    case Type::null:
      return std::nullopt;
    case Type::integer:
      return std::to_string(value.integer);
    case Type::real:
      return sqlite_real_text(value.real);
    case Type::text:
    case Type::blob:
      return utf8_text(value.bytes);
  }
  return std::nullopt;
}

bool column_affinity(std::string_view declared_type) {
  std::string upper(declared_type);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // The parts are searched anywhere in the upper-cased type: bigint(20) and DECIMAL answer true,
  // VARCHAR and an empty type false, and POINT true because it contains INT.
  for (std::string_view part : {"INT", "REAL", "FLOA", "DOUB", "NUM", "DEC"}) {
    if (upper.find(part) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> param_text(const json::Value& value) {
  switch (value.type()) {
    case json::Type::null:
      return std::nullopt;
    case json::Type::string:
      return value.as_string();
    case json::Type::boolean:
      return std::string(value.as_bool() ? "1" : "0");
    case json::Type::integer:
      return std::to_string(value.as_int());
    // Unsigned values have their own case, so numbers above the signed 64-bit range keep their
    // digits.
    case json::Type::unsigned_integer:
      return std::to_string(value.as_uint());
    case json::Type::floating:
      return sqlite_real_text(value.as_double());
    default:
      // Arrays and objects are passed as their JSON text.
      return json::to_json(value);
  }
}

}  // namespace cv::sqlite
