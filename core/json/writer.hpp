// Writing JSON text straight into a string buffer: compact for replies and
// journal lines, indented (two spaces, one member a line) for export files.
// No document tree is built, so result pages stay cheap to write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace cv::json {

class Value;

// Appends `text` as a JSON string, quotes included: backslash before '"' and
// '\\'; \b \f \n \r \t; other characters below U+0020 as \u00xx in lower
// case; the line breaks U+0085, U+2028 and U+2029 as \u0085, \u2028 and
// \u2029, so the text is one line for any line reader; each ill-formed
// UTF-8 part as U+FFFD (as url::utf8_with_replacement decodes it), so the
// result is always valid UTF-8; everything else, U+007F included, unchanged.
void append_quoted(std::string& out, std::string_view text);

// Appends a double: shortest round-trip digits, at least one fractional digit
// ("1234.0"), exponent form at 1e16 and above or below 1e-5 in magnitude
// ("1e16", "1.5e-7"); NaN and infinities as null.
void append_double(std::string& out, double value);

class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The key of the next value inside an object.
  Writer& key(std::string_view name);

  Writer& null();
  Writer& value(bool b);
  Writer& value(long long v);
  Writer& value(unsigned long long v);
  Writer& value(int v) { return value(static_cast<long long>(v)); }
  Writer& value(long v) { return value(static_cast<long long>(v)); }
  Writer& value(unsigned v) { return value(static_cast<unsigned long long>(v)); }
  Writer& value(unsigned long v) { return value(static_cast<unsigned long long>(v)); }
  Writer& value(double v);
  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  // Already-serialised compact JSON, written as it is (indented mode keeps it on one line).
  Writer& raw(std::string_view json);

  // key(name) then write_json(*this, v) for any type with a write_json overload.
  template <class T>
  Writer& field(std::string_view name, const T& v);

  std::string& buffer() { return out_; }

 private:
  void before_value();
  void newline_indent();
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  // One entry per open container: whether it has no element yet.
  std::vector<bool> empty_;
};

// A value already written as compact JSON text, passed on as it is: large
// replies (result pages) are written once, with no tree in between.
struct RawJson {
  std::string text;
};

// write_json overloads for the basic types; records define their own in
// their namespace, found by argument-dependent lookup.
void write_json(Writer& w, const std::string& s);
void write_json(Writer& w, std::string_view s);
void write_json(Writer& w, const char* s);
void write_json(Writer& w, bool b);
void write_json(Writer& w, double d);
void write_json(Writer& w, const Value& v);
inline void write_json(Writer& w, const RawJson& v) { w.raw(v.text); }
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
void write_json(Writer& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.value(static_cast<long long>(v));
  } else {
    w.value(static_cast<unsigned long long>(v));
  }
}
template <class T>
void write_json(Writer& w, const std::optional<T>& v) {
  if (v) {
    write_json(w, *v);
  } else {
    w.null();
  }
}
template <class T>
void write_json(Writer& w, const std::vector<T>& items) {
  w.begin_array();
  for (const auto& item : items) write_json(w, item);
  w.end_array();
}

template <class T>
Writer& Writer::field(std::string_view name, const T& v) {
  key(name);
  write_json(*this, v);
  return *this;
}

// The compact JSON text of any value with a write_json overload.
template <class T>
std::string to_json(const T& v) {
  std::string out;
  Writer w(out);
  write_json(w, v);
  return out;
}

// The indented JSON text (connection export files).
template <class T>
std::string to_json_pretty(const T& v) {
  std::string out;
  Writer w(out, true);
  write_json(w, v);
  return out;
}

}  // namespace cv::json
