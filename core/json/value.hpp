// A JSON document as read: members keep their order and every occurrence of
// a repeated key, and each value remembers where it began in the text, so
// record readers can refuse duplicates and say where a failure lies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace cv::json {

enum class Type : std::uint8_t { null, boolean, integer, unsigned_integer, floating, string, array, object };

// Nesting deeper than this is refused when parsing.
inline constexpr int kMaxDepth = 128;

class Value;

struct Member;

// One JSON value. Numbers that fit are 64-bit signed integers, larger
// non-negative integers unsigned 64-bit, everything else double.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : type_(Type::boolean), bool_(b) {}
  Value(int i) : type_(Type::integer), int_(i) {}
  Value(std::int64_t i) : type_(Type::integer), int_(i) {}
  Value(std::uint64_t u);
  Value(double d) : type_(Type::floating), double_(d) {}
  Value(std::string s) : type_(Type::string), string_(std::move(s)) {}
  Value(std::string_view s) : type_(Type::string), string_(s) {}
  Value(const char* s) : type_(Type::string), string_(s) {}
  static Value array(Array items = {});
  static Value object(Object members = {});

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::null; }
  bool is_bool() const { return type_ == Type::boolean; }
  bool is_number() const {
    return type_ == Type::integer || type_ == Type::unsigned_integer || type_ == Type::floating;
  }
  bool is_string() const { return type_ == Type::string; }
  bool is_array() const { return type_ == Type::array; }
  bool is_object() const { return type_ == Type::object; }

  // Accessors; calling one for another type is a programming error.
  bool as_bool() const { return bool_; }
  std::int64_t as_int() const { return int_; }
  std::uint64_t as_uint() const { return uint_; }
  double as_double() const;  // any number
  const std::string& as_string() const { return string_; }
  const Array& as_array() const { return array_; }
  Array& as_array() { return array_; }
  const Object& as_object() const { return object_; }
  Object& as_object() { return object_; }

  // The first member named `key`, or null when there is none or this is no object.
  const Value* find(std::string_view key) const;
  // Appends a member (objects) and returns *this for chaining.
  Value& add(std::string key, Value value);
  // Appends an element (arrays).
  Value& push(Value value);

  // Where the value began in the text it was parsed from (1-based); 0 when
  // it was not parsed from text.
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  bool operator==(const Value& other) const;

 private:
  Type type_ = Type::null;
  bool bool_ = false;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double double_ = 0;
  std::string string_;
  Array array_;
  Object object_;
};

struct Member {
  std::string key;
  Value value;
  // Where the key began in the text (1-based), 0 when not parsed.
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const Member& other) const { return key == other.key && value == other.value; }
};

// Parses one JSON document (RFC 8259; surrounding white space allowed,
// nothing else after it). Strings must be valid UTF-8. A failure is an
// invalid_input error whose message ends in " at line {} column {}".
Result<Value> parse(std::string_view text);

}  // namespace cv::json
