// A JSON document as read: members keep their order and every occurrence of
// a repeated key, and each value remembers where it began in the text, so
// record readers can refuse duplicates and say where a failure lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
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

  Value() : int_(0) {}
  Value(std::nullptr_t) : int_(0) {}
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

  Value(const Value& other) : line(other.line), column(other.column) { take_payload(other); }
  Value(Value&& other) noexcept : line(other.line), column(other.column) { take_payload(std::move(other)); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { destroy(); }

  // Accessors; calling one for another type is a programming error (it
  // gives false, 0 or an empty string, array or object).
  bool as_bool() const { return type_ == Type::boolean && bool_; }
  std::int64_t as_int() const { return type_ == Type::integer ? int_ : 0; }
  std::uint64_t as_uint() const { return type_ == Type::unsigned_integer ? uint_ : 0; }
  double as_double() const;  // any number
  const std::string& as_string() const { return type_ == Type::string ? string_ : empty_string(); }
  const Array& as_array() const { return type_ == Type::array ? array_ : empty_array(); }
  Array& as_array() { return type_ == Type::array ? array_ : scratch_array(); }
  const Object& as_object() const { return type_ == Type::object ? object_ : empty_object(); }
  Object& as_object() { return type_ == Type::object ? object_ : scratch_object(); }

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
  static const std::string& empty_string();
  static const Array& empty_array();
  static const Object& empty_object();
  static Array& scratch_array();
  static Object& scratch_object();
  inline void destroy() noexcept;
  template <class Source>
  void take_payload(Source&& other);

  Type type_ = Type::null;
  // One payload at a time keeps a value at 48 bytes: a parsed page is
  // mostly values, so their size is most of its memory.
  union {
    bool bool_;
    std::int64_t int_;
    std::uint64_t uint_;
    double double_;
    std::string string_;
    Array array_;
    Object object_;
  };
};

struct Member {
  std::string key;
  Value value;
  // Where the key began in the text (1-based), 0 when not parsed.
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const Member& other) const { return key == other.key && value == other.value; }
};

inline void Value::destroy() noexcept {
  switch (type_) {
    case Type::string:
      string_.~basic_string();
      break;
    case Type::array:
      array_.~Array();
      break;
    case Type::object:
      object_.~Object();
      break;
    default:
      break;
  }
}

// Copies or moves the payload, as `Source` is a const or a movable value.
template <class Source>
inline void Value::take_payload(Source&& other) {
  switch (other.type_) {
    case Type::string:
      new (&string_) std::string(std::forward<Source>(other).string_);
      break;
    case Type::array:
      new (&array_) Array(std::forward<Source>(other).array_);
      break;
    case Type::object:
      new (&object_) Object(std::forward<Source>(other).object_);
      break;
    case Type::boolean:
      bool_ = other.bool_;
      break;
    case Type::integer:
      int_ = other.int_;
      break;
    case Type::unsigned_integer:
      uint_ = other.uint_;
      break;
    case Type::floating:
      double_ = other.double_;
      break;
    case Type::null:
      break;
  }
  type_ = other.type_;
}

inline Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

inline Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  if (type_ >= Type::string) {
    // `other` may live inside this value (v = std::move(v.as_array()[0])):
    // take it out before this value's payload goes.
    Value taken(std::move(other));
    destroy();
    type_ = Type::null;
    line = taken.line;
    column = taken.column;
    take_payload(std::move(taken));
    return *this;
  }
  line = other.line;
  column = other.column;
  take_payload(std::move(other));
  return *this;
}

// Parses one JSON document (RFC 8259; surrounding white space allowed,
// nothing else after it). Strings must be valid UTF-8. A failure is an
// invalid_input error whose message ends in " at line {} column {}".
Result<Value> parse(std::string_view text);

}  // namespace cv::json
