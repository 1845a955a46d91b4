// Compact and indented JSON writing into a caller's buffer.
#include "core/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/json/value.hpp"
#include "core/utf8.hpp"

namespace cv::json {

namespace {

// The length of the well-formed UTF-8 sequence at `at`, or, for bytes that
// are none, the negated length of the maximal ill-formed part (a lead byte
// and the continuation bytes it may take, or one stray byte), which one
// U+FFFD replaces as every other decoder of ours does.
std::ptrdiff_t utf8_sequence(std::string_view text, std::size_t at) {
  const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(text[at]));
  if (lead.length == 0) return -1;
  std::size_t taken = 1;
  while (taken < lead.length && at + taken < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at + taken]);
    const bool fits = taken == 1 ? byte >= lead.lower && byte <= lead.upper : (byte & 0xC0) == 0x80;
    if (!fits) break;
    ++taken;
  }
  const auto length = static_cast<std::ptrdiff_t>(taken);
  return taken == lead.length ? length : -length;
}

// True when none of the eight bytes at `p` needs a look: no control byte,
// quote, backslash or byte of a multi-byte character. Each test is exact for
// the whole word (the usual "has a zero byte" trick), so most text is passed
// over a word at a time.
bool plain_ascii_word(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t below_space = (v - 0x20 * kOnes) & ~v & kHigh;
  return ((v & kHigh) | below_space | has_zero(v ^ ('"' * kOnes)) | has_zero(v ^ ('\\' * kOnes))) == 0;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Most keys and short values are a few plain bytes, which stay as they
  // are: one scan, then one copy, costs less than the general walk.
  constexpr std::size_t kShort = 32;
  if (text.size() <= kShort && std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
      })) {
    const std::size_t at = out.size();
    out.resize(at + text.size() + 2);
    char* to = out.data() + at;
    to[0] = '"';
    if (!text.empty()) std::memcpy(to + 1, text.data(), text.size());
    to[text.size() + 1] = '"';
    return;
  }
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (i + 8 <= text.size() && plain_ascii_word(text.data() + i)) i += 8;
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') continue;
    if (c >= 0x80) {
      const std::ptrdiff_t length = utf8_sequence(text, i);
      const std::string_view sequence = text.substr(i, static_cast<std::size_t>(std::abs(length)));
      // U+0085, U+2028 and U+2029 end a line for many line readers (and for
      // older JavaScript): escaped, a reply stays one line wherever it goes.
      const bool line_break = (c == 0xC2 || c == 0xE2) &&
                              (sequence == "\xC2\x85" || sequence == "\xE2\x80\xA8" ||
                               sequence == "\xE2\x80\xA9");
      if (length > 0 && !line_break) {
        i += sequence.size() - 1;
        continue;
      }
      out.append(text.data() + run, i - run);
      if (length < 0) {
        out.append("\xEF\xBF\xBD");
      } else {
        out.append(sequence == "\xC2\x85" ? "\\u0085" : sequence.back() == '\xA8' ? "\\u2028" : "\\u2029");
      }
      i += sequence.size() - 1;
      run = i + 1;
      continue;
    }
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  if (value == 0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // Position of the decimal point relative to the digits.
  int point = exponent + 1;
  int length = static_cast<int>(digits.size());
  if (negative) out.push_back('-');
  if (point > 0 && point <= 16) {
    if (length <= point) {
      out.append(digits);
      out.append(static_cast<std::size_t>(point - length), '0');
      out.append(".0");
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(point));
    }
  } else if (point <= 0 && point > -5) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(exponent));
  }
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(empty_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  if (pretty_) newline_indent();
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  empty_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (pretty_ && !was_empty) newline_indent();
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  empty_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (pretty_ && !was_empty) newline_indent();
  out_.push_back(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_.append(pretty_ ? ": " : ":");
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_.append("null");
  return *this;
}

Writer& Writer::value(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
  return *this;
}

void Writer::integer(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::unsigned_integer(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

Writer& Writer::value(long long v) {
  before_value();
  integer(v);
  return *this;
}

Writer& Writer::value(unsigned long long v) {
  before_value();
  unsigned_integer(v);
  return *this;
}

Writer& Writer::value(double v) {
  before_value();
  append_double(out_, v);
  return *this;
}

Writer& Writer::value(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
  return *this;
}

void write_json(Writer& w, const std::string& s) { w.value(std::string_view(s)); }
void write_json(Writer& w, std::string_view s) { w.value(s); }
void write_json(Writer& w, const char* s) { w.value(std::string_view(s)); }
void write_json(Writer& w, bool b) { w.value(b); }
void write_json(Writer& w, double d) { w.value(d); }

void write_json(Writer& w, const Value& v) {
  switch (v.type()) {
    case Type::null:
      w.null();
      break;
    case Type::boolean:
      w.value(v.as_bool());
      break;
    case Type::integer:
      w.value(static_cast<long long>(v.as_int()));
      break;
    case Type::unsigned_integer:
      w.value(static_cast<unsigned long long>(v.as_uint()));
      break;
    case Type::floating:
      w.value(v.as_double());
      break;
    case Type::string:
      w.value(std::string_view(v.as_string()));
      break;
    case Type::array:
      w.begin_array();
      for (const auto& item : v.as_array()) write_json(w, item);
      w.end_array();
      break;
    case Type::object:
      w.begin_object();
      for (const auto& m : v.as_object()) {
        w.key(m.key);
        write_json(w, m.value);
      }
      w.end_object();
      break;
  }
}

}  // namespace cv::json
