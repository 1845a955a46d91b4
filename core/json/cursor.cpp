/*
 * Walks a document one step at a time on the parser's own lexing. Opening a container pushes a
 * flag on first_; next_member and next_item then go through separator, which eats commas and pops
 * the flag at the closing bracket. The size of first_ is the depth handed to the recursive parser,
 * so hand-walked and tree-read levels count towards one limit. After an error, separator, the
 * value reads and finish return false without moving.
 */
#include "core/json/cursor.hpp"

namespace cv::json {

Cursor::Kind Cursor::peek_kind() {
  skip_ws();
  if (at_end()) return Kind::invalid;
  switch (peek()) {
    case '{': return Kind::object;
    case '[': return Kind::array;
    case '"': return Kind::string;
    case 't':
    case 'f': return Kind::boolean;
    case 'n': return Kind::null;
    default:
      return peek() == '-' || (peek() >= '0' && peek() <= '9') ? Kind::number : Kind::invalid;
  }
}

bool Cursor::begin(char open) {
  skip_ws();
  // Checked before the push, so the size is the number of containers already open around this one.
  if (!enter(static_cast<int>(first_.size()))) return false;
  if (at_end() || peek() != open) {
    set_error("expected value");
    return false;
  }
  ++pos_;
  first_.push_back(true);
  return true;
}

// Consumes the "," before a further element, or the closing bracket; true
// when an element follows.
bool Cursor::separator(char close) {
  if (failed() || first_.empty()) return false;
  skip_ws();
  const char* eof = close == '}' ? "EOF while parsing an object" : "EOF while parsing a list";
  if (at_end()) {
    set_error(eof);
    return false;
  }
  // The first call after begin expects no comma; a closing bracket here means an empty container.
  if (first_.back()) {
    first_.back() = false;
    if (peek() == close) {
      ++pos_;
      first_.pop_back();
      return false;
    }
    return true;
  }
  if (peek() == close) {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (peek() != ',') {
    set_error(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
    return false;
  }
  ++pos_;
  skip_ws();
  // For "[1,]" the error is set with pos_ on the bracket, giving column 4.
  if (!at_end() && peek() == close) {
    set_error("trailing comma");
    return false;
  }
  return true;
}

bool Cursor::next_member(std::string& key) {
  if (!separator('}')) return false;
  skip_ws();
  if (at_end()) {
    set_error("EOF while parsing an object");
    return false;
  }
  // key_and_colon appends to a std::string, so the previous name must go first.
  key.clear();
  return key_and_colon(key);
}

bool Cursor::next_item() { return separator(']'); }

bool Cursor::read_value(Value& out) {
  if (failed()) return false;
  skip_ws();
  return value(out, static_cast<int>(first_.size()));
}

bool Cursor::read_string(std::string_view& out) {
  if (failed()) return false;
  skip_ws();
  if (at_end() || peek() != '"') {
    set_error(at_end() ? "EOF while parsing a value" : "expected value");
    return false;
  }
  return string(out);
}

bool Cursor::skip_value() {
  if (failed()) return false;
  skip_ws();
  Value ignored;
  return value<false>(ignored, static_cast<int>(first_.size()));
}

bool Cursor::finish() {
  if (failed()) return false;
  skip_ws();
  if (pos_ < text_.size()) {
    set_error("trailing characters");
    return false;
  }
  return true;
}

std::string Cursor::error() const {
  return fmt::format("{} at line {} column {}", error_, error_line_, error_column_);
}

}  // namespace cv::json
