// The recursive-descent JSON parser behind parse(), shared with the pull
// cursor of cursor.hpp: the same lexing, the same messages and limits.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/utf8.hpp"

namespace cv::json::internal {

// One pass over one text. pos_ moves forward through it, line_ and line_start_ turn it into a
// place, and the first error stays in error_. Reading methods return false after setting an error,
// and callers pass that false straight up. Nothing resets the state, so a parser serves a single
// document.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Value> document() {
    Value v;
    skip_ws();
    // value() does not skip white space itself, so each caller does it first. Depth 0 means no
    // container is open yet.
    if (!value(v, 0)) return fail();
    skip_ws();
    if (pos_ < text_.size()) {
      set_error("trailing characters");
      return fail();
    }
    return v;
  }

 protected:
  Result<Value> fail() {
    return std::unexpected(AppError::invalid_input(
        fmt::format("{} at line {} column {}", error_, error_line_, error_column_)));
  }

  void set_error(std::string message) {
    // The first error wins: it is the innermost one, set where reading stopped.
    if (!error_.empty()) return;
    error_ = std::move(message);
    error_line_ = line_;
    // Columns start at 1 and count bytes, not characters. In "{a:1}" the error is set at pos_ 1,
    // which gives column 2.
    error_column_ = static_cast<std::uint32_t>(pos_ - line_start_) + 1;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Reads without a bounds check, so at_end() must be false.
  char peek() const { return text_[pos_]; }

  void skip_ws() {
    // Most values follow their separator directly.
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        // line_start_ becomes the index just after the newline, so the next byte has column 1.
        // Lines need counting nowhere else: a raw newline inside a string is rejected as a control
        // character.
        line_start_ = ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  void mark(std::uint32_t& line, std::uint32_t& column) const {
    line = line_;
    column = static_cast<std::uint32_t>(pos_ - line_start_) + 1;
  }

  // With Build false the value is checked exactly as it would be read
  // (same errors, same places) but nothing is kept.
  template <bool Build = true>
  bool value(Value& out, int depth) {
    if (at_end()) {
      set_error("EOF while parsing a value");
      return false;
    }
    std::uint32_t line, column;
    // Taken before the value is read, because the branches below move pos_ past it.
    mark(line, column);
    bool ok = false;
    switch (peek()) {
      case '{':
        ok = object<Build>(out, depth);
        break;
      case '[':
        ok = array<Build>(out, depth);
        break;
      case '"': {
        std::string_view s;
        ok = string(s);
        // s may view scratch_, which the next string overwrites, so the Value is made from it
        // here.
        if (Build && ok) out = Value(s);
        break;
      }
      case 't':
        ok = literal("true");
        if (Build && ok) out = Value(true);
        break;
      case 'f':
        ok = literal("false");
        if (Build && ok) out = Value(false);
        break;
      case 'n':
        ok = literal("null");
        if (Build && ok) out = Value();
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          ok = number<Build>(out);
        } else {
          set_error("expected value");
        }
    }
    // Set after the switch because the branches assign a whole new Value to out, which would
    // replace a place stored earlier.
    if (Build) {
      out.line = line;
      out.column = column;
    }
    return ok;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
      // Point at the first byte that differs.
      std::size_t i = 0;
      while (pos_ + i < text_.size() && i < word.size() && text_[pos_ + i] == word[i]) ++i;
      // Moves to the mismatch so that the error names it: "tru}" is reported at the brace, while
      // "tru" at the end of the text becomes an EOF error.
      pos_ += i;
      set_error(pos_ >= text_.size() ? "EOF while parsing a value" : "expected ident");
      return false;
    }
    pos_ += word.size();
    return true;
  }

  bool enter(int depth) {
    // depth counts the containers already open, so the new one is level depth + 1. With a limit of
    // 128, depth 127 passes and 128 fails.
    if (depth + 1 > kMaxDepth) {
      set_error("recursion limit exceeded");
      return false;
    }
    return true;
  }

  // Members and elements gather on one stack per parser and move into a
  // vector of their exact size when their container closes: one allocation
  // per container and no spare capacity held by the tree.
  template <bool Build>
  bool object(Value& out, int depth) {
    // Checked before the bracket is consumed, so the error's column is that of the bracket one
    // level too deep.
    if (!enter(depth)) return false;
    ++pos_;  // '{'
    // Members of the enclosing objects lie below base. A nested object pushes above them and
    // erases back to its own base, so when this one closes, everything from base on belongs to it.
    const std::size_t base = members_.size();
    // Whatever happens below, this object's members leave the stack.
    struct Unwind {
      // A reference and an index rather than iterators, because push_back may reallocate the
      // stack. On success the destructor erases the members already moved from.
      std::vector<Member>& stack;
      std::size_t base;
      ~Unwind() {
        if (Build) stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
      }
    } unwind{members_, base};
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      if (Build) out = Value::object();
      return true;
    }
    std::string_view key;
    while (true) {
      skip_ws();
      if (at_end()) {
        set_error("EOF while parsing an object");
        return false;
      }
      std::uint32_t key_line, key_column;
      mark(key_line, key_column);
      if (!key_and_colon(key)) return false;
      skip_ws();
      if constexpr (Build) {
        // Built as a local and pushed once its value is complete: reading the value may push and
        // erase members of nested objects on the same stack.
        Member m;
        // The name is copied before the value is read, since key may view scratch_ and an escaped
        // string in the value would overwrite it.
        m.key.assign(key.data(), key.size());
        m.line = key_line;
        m.column = key_column;
        if (!value<Build>(m.value, depth + 1)) return false;
        members_.push_back(std::move(m));
      } else {
        // out is just something to pass here; with Build false no branch writes to it.
        if (!value<Build>(out, depth + 1)) return false;
      }
      skip_ws();
      if (at_end()) {
        set_error("EOF while parsing an object");
        return false;
      }
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        // A closing brace right after a comma would otherwise be reported as a bad key. The end of
        // the text falls through to the EOF check at the top of the loop.
        if (!at_end() && peek() == '}') {
          set_error("trailing comma");
          return false;
        }
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        if constexpr (Build) {
          auto first = std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(base));
          out = Value::object(Value::Object(first, std::make_move_iterator(members_.end())));
        }
        return true;
      }
      set_error("expected `,` or `}`");
      return false;
    }
  }

  // A member's name and the ":" after it; at a byte that is not end of text.
  bool key_and_colon(std::string_view& key) {
    if (peek() != '"') {
      set_error("key must be a string");
      return false;
    }
    if (!string(key)) return false;
    skip_ws();
    if (at_end()) {
      set_error("EOF while parsing an object");
      return false;
    }
    if (peek() != ':') {
      set_error("expected `:`");
      return false;
    }
    ++pos_;
    return true;
  }

  bool key_and_colon(std::string& key) {
    std::string_view text;
    if (!key_and_colon(text)) return false;
    // Appends rather than assigns, so the caller clears key first.
    key.append(text.data(), text.size());
    return true;
  }

  template <bool Build>
  bool array(Value& out, int depth) {
    if (!enter(depth)) return false;
    ++pos_;  // '['
    // Same scheme as object(), on a stack of its own: an object inside an array leaves items_ to
    // the arrays, and an array inside an object leaves members_ alone.
    const std::size_t base = items_.size();
    struct Unwind {
      std::vector<Value>& stack;
      std::size_t base;
      ~Unwind() {
        if (Build) stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
      }
    } unwind{items_, base};
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      if (Build) out = Value::array();
      return true;
    }
    // No end check is needed at the top, unlike in object(): value() reports the end itself, so
    // "[1," gives "EOF while parsing a value" and not the list message.
    while (true) {
      skip_ws();
      if constexpr (Build) {
        Value item;
        if (!value<Build>(item, depth + 1)) return false;
        items_.push_back(std::move(item));
      } else {
        if (!value<Build>(out, depth + 1)) return false;
      }
      skip_ws();
      if (at_end()) {
        set_error("EOF while parsing a list");
        return false;
      }
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == ']') {
          set_error("trailing comma");
          return false;
        }
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        if constexpr (Build) {
          auto first = std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(base));
          out = Value::array(Value::Array(first, std::make_move_iterator(items_.end())));
        }
        return true;
      }
      set_error("expected `,` or `]`");
      return false;
    }
  }

  bool hex4(std::uint32_t& out) {
    // With fewer than four bytes left the text is taken as cut short, even if one of them is no
    // hex digit, and the error is placed at the end of the text.
    if (pos_ + 4 > text_.size()) {
      pos_ = text_.size();
      set_error("EOF while parsing a string");
      return false;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_];
      // Each digit shifts the earlier ones up by four bits: "00e9" goes through 0, 0, 0xE and ends
      // at 0xE9.
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        // pos_ still stands on the byte that is no hex digit, so the error points at it.
        set_error("invalid escape");
        return false;
      }
      ++pos_;
    }
    out = v;
    return true;
  }

  // Length of a valid UTF-8 sequence starting at pos_, or 0.
  std::size_t utf8_length() const {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
    std::size_t rest = text_.size() - pos_;
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    // Carries the bounds check that b lacks, so cont(i) must hold before b(i) is read for a later
    // byte.
    auto cont = [&](std::size_t i) { return i < rest && (b(i) & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte sequences begin at 0xC2.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      // Below 0xA0 the sequence after 0xE0 would be an overlong form; after 0xED, a second byte
      // above 0x9F would encode a surrogate.
      if (c == 0xE0 && b(1) < 0xA0) return 0;
      if (c == 0xED && b(1) > 0x9F) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      // After 0xF0 a second byte below 0x90 is overlong; after 0xF4 one above 0x8F would pass
      // U+10FFFF.
      if (c == 0xF0 && b(1) < 0x90) return 0;
      if (c == 0xF4 && b(1) > 0x8F) return 0;
      return 4;
    }
    return 0;
  }

  // Moves pos_ to the first byte from pos_ on that is '"', '\\', below
  // U+0020 or not ASCII, or to the end.
  void skip_plain() {
    const char* p = text_.data() + pos_;
    const char* end = text_.data() + text_.size();
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // Signed bytes: below 0x20 and 0x80 and above are both less than 0x20.
    const __m128i space = _mm_set1_epi8(0x20);
    // Loads a block only when 16 bytes remain, so it never reads past the text; the loop below
    // takes the shorter tail.
    while (end - p >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i stop = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
          _mm_cmplt_epi8(bytes, space));
      // Bit i of the mask stands for byte i, so the lowest set bit is the first stop. A quote at
      // byte 5 of the block sets bit 5, and pos_ becomes the block's start plus 5.
      const int mask = _mm_movemask_epi8(stop);
      if (mask != 0) {
        pos_ = static_cast<std::size_t>(p - text_.data()) + static_cast<std::size_t>(__builtin_ctz(mask));
        return;
      }
      p += 16;
    }
#endif
    while (p < end) {
      unsigned char c = static_cast<unsigned char>(*p);
      // Must stop at the same bytes as the block loop, or a string would read differently
      // depending on its length. DEL (0x7F) is plain in both.
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p;
    }
    pos_ = static_cast<std::size_t>(p - text_.data());
  }

  // A string at its opening quote. `out` views its text: a slice of the
  // input when it holds no escape, else the parser's scratch buffer (valid
  // until the next string).
  bool string(std::string_view& out) {
    ++pos_;  // opening quote
    const std::size_t start = pos_;
    // Plain text and valid UTF-8 need no copy.
    while (true) {
      skip_plain();
      if (at_end()) {
        set_error("EOF while parsing a string");
        return false;
      }
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        out = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      // An ASCII byte that stopped the scan and is not a quote is a backslash or a control
      // character; both are handled after the loop.
      if (c < 0x80) break;
      std::size_t n = utf8_length();
      if (n == 0) {
        set_error("invalid unicode code point");
        return false;
      }
      pos_ += n;
    }
    if (static_cast<unsigned char>(peek()) < 0x20) {
      set_error("control character (\\u0000-\\u001F) found while parsing a string");
      return false;
    }
    // Copies what was already checked, up to the backslash. pos_ stays on the backslash, where
    // escaped_rest takes over.
    scratch_.assign(text_.data() + start, pos_ - start);
    if (!escaped_rest(scratch_)) return false;
    out = scratch_;
    return true;
  }

  // The rest of a string from its first backslash, appended to `out`.
  bool escaped_rest(std::string& out) {
    while (true) {
      std::size_t start = pos_;
      skip_plain();
      out.append(text_.data() + start, pos_ - start);
      if (at_end()) {
        set_error("EOF while parsing a string");
        return false;
      }
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        set_error("control character (\\u0000-\\u001F) found while parsing a string");
        return false;
      }
      if (c >= 0x80) {
        std::size_t n = utf8_length();
        if (n == 0) {
          set_error("invalid unicode code point");
          return false;
        }
        out.append(text_.data() + pos_, n);
        pos_ += n;
        continue;
      }
      // Backslash escape.
      ++pos_;
      if (at_end()) {
        set_error("EOF while parsing a string");
        return false;
      }
      char e = peek();
      ++pos_;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate cannot come first. hex4 has already consumed the digits, so the
          // error's column is the one after them.
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            set_error("lone leading surrogate in hex escape");
            return false;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              set_error("unexpected end of hex escape");
              return false;
            }
            pos_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
              set_error("lone leading surrogate in hex escape");
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          // Steps back onto the byte after the backslash, so "\q" with its quotes is reported at
          // column 3.
          --pos_;
          set_error("invalid escape");
          return false;
      }
    }
  }

  bool digit_here() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

  template <bool Build>
  bool number(Value& out) {
    std::size_t start = pos_;
    bool negative = false;
    bool integral = true;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (at_end()) {
      set_error("EOF while parsing a value");
      return false;
    }
    // Up to 18 digits cannot overflow: those are summed as they are read.
    std::uint64_t sum = 0;
    const std::size_t digits_start = pos_;
    if (peek() == '0') {
      ++pos_;
      // A zero must be the whole integer part: "01" fails at its second digit, column 2.
      if (digit_here()) {
        set_error("invalid number");
        return false;
      }
    } else if (peek() >= '1' && peek() <= '9') {
      while (digit_here()) {
        // Longer numbers may wrap here, which is defined for unsigned arithmetic; their sum is
        // dropped, because more than 18 digits take the from_chars path below.
        sum = sum * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
        ++pos_;
      }
    } else {
      set_error("invalid number");
      return false;
    }
    const std::size_t digit_count = pos_ - digits_start;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (!digit_here()) {
        set_error(at_end() ? "EOF while parsing a value" : "invalid number");
        return false;
      }
      while (digit_here()) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit_here()) {
        set_error(at_end() ? "EOF while parsing a value" : "invalid number");
        return false;
      }
      while (digit_here()) ++pos_;
    }
    // The largest such number, 999999999999999999, fits a signed 64-bit integer with either sign.
    // "-0" becomes the integer 0 and loses its sign.
    if (integral && digit_count <= 18) {
      if (Build) {
        out = Value(negative ? -static_cast<std::int64_t>(sum) : static_cast<std::int64_t>(sum));
      }
      return true;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integral) {
      // from_chars reads the minus sign itself, so first includes it. Negative numbers have the
      // signed range and the others the unsigned one, which keeps 18446744073709551615 exact.
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc()) {
          if (Build) out = Value(v);
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc()) {
          if (Build) out = Value(v);
          return true;
        }
      }
      // Too wide for 64 bits: read as a double.
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // pos_ is already past the number, so "1e999" is reported at column 6. This check runs with
    // Build false too, which keeps skipping as strict as reading.
    if (r.ec != std::errc() || !std::isfinite(d)) {
      set_error("number out of range");
      return false;
    }
    if (Build) out = Value(d);
    return true;
  }

  // A view, not a copy: the text must outlive the parser and any slice string() gave out.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  // Empty means no error yet; set_error and the cursor's failed() both rely on that, so a message
  // must never be empty.
  std::string error_;
  std::uint32_t error_line_ = 0;
  std::uint32_t error_column_ = 0;
  std::vector<Value> items_;
  std::vector<Member> members_;
  std::string scratch_;
};


}  // namespace cv::json::internal
