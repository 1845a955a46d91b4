// A pull reader of one JSON document: the caller walks objects and arrays
// member by member and takes the values it wants as it meets them, so a
// large reply is read in one pass without a tree of every value. Lexing,
// limits and messages are those of parse().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/internal/parser.hpp"
#include "core/json/value.hpp"

namespace cv::json {

class Cursor : private internal::Parser {
 public:
  explicit Cursor(std::string_view text) : internal::Parser(text) {}

  enum class Kind : std::uint8_t { object, array, string, number, boolean, null, invalid };
  // What the next value is, white space skipped; invalid at the end or on
  // a byte no value starts with.
  Kind peek_kind();

  // Enters the object or array the next value is (the caller checked its
  // kind with peek_kind).
  bool begin_object() { return begin('{'); }
  bool begin_array() { return begin('['); }
  // True with the member's name when a member follows (its value is next);
  // false once the object is closed, and on an error (failed()).
  bool next_member(std::string& key);
  // True when an element follows; false once the array is closed, and on
  // an error.
  bool next_item();

  // The next value whole, as a tree; also for scalars.
  bool read_value(Value& out);
  // The next value when it is a string (the caller checked its kind with
  // peek_kind): a view of the text, or of a buffer the cursor reuses when
  // the string held escapes, valid until the next string or key is read.
  bool read_string(std::string_view& out);
  // The next value checked as read_value would, nothing kept.
  bool skip_value();
  // Only white space may follow the document.
  bool finish();

  bool failed() const { return !error_.empty(); }
  // "{message} at line {} column {}", as parse() words it.
  std::string error() const;

 private:
  bool begin(char open);
  bool separator(char close);

  std::vector<bool> first_;  // per open container: no element read yet
};

}  // namespace cv::json
