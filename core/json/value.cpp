// JSON text parser: recursive descent over the bytes, tracking line and
// column for the messages of failed reads.
#include "core/json/value.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/json/internal/parser.hpp"
#include "core/utf8.hpp"

namespace cv::json {

// Keeps one form for each number: 5 given unsigned is stored as integer and equals Value(5), as
// operator== compares types first. 9223372036854775808 is the first to stay unsigned.
Value::Value(std::uint64_t u) {
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    type_ = Type::integer;
    int_ = static_cast<std::int64_t>(u);
  } else {
    type_ = Type::unsigned_integer;
    uint_ = u;
  }
}

Value Value::array(Array items) {
  Value v;
  new (&v.array_) Array(std::move(items));
  // Set once the array exists, since destroy() picks the destructor by type_.
  v.type_ = Type::array;
  return v;
}

Value Value::object(Object members) {
  Value v;
  new (&v.object_) Object(std::move(members));
  v.type_ = Type::object;
  return v;
}

const std::string& Value::empty_string() {
  static const std::string empty;
  return empty;
}

const Value::Array& Value::empty_array() {
  static const Array empty;
  return empty;
}

const Value::Object& Value::empty_object() {
  static const Object empty;
  return empty;
}

// What a wrong-typed mutable access gets: somewhere to write that no value
// owns, emptied on each use.
Value::Array& Value::scratch_array() {
  // One per thread, so a reference handed out earlier is to this same array and sees it emptied by
  // the next such access.
  thread_local Array scratch;
  scratch.clear();
  return scratch;
}

Value::Object& Value::scratch_object() {
  thread_local Object scratch;
  scratch.clear();
  return scratch;
}

double Value::as_double() const {
  switch (type_) {
    case Type::integer:
      // Rounds past 2^53: 9007199254740993 gives 9007199254740992.
      return static_cast<double>(int_);
    case Type::unsigned_integer:
      return static_cast<double>(uint_);
    case Type::floating:
      return double_;
    default:
      return 0;
  }
}

const Value* Value::find(std::string_view key) const {
  if (type_ != Type::object) return nullptr;
  for (const auto& m : object_) {
    // Equal lengths let the loop below index both keys by key.size() alone.
    if (m.key.size() != key.size()) continue;
    // Keys are short: a loop beats a call to memcmp.
    const char* a = m.key.data();
    std::size_t i = 0;
    while (i < key.size() && a[i] == key[i]) ++i;
    if (i == key.size()) return &m.value;
  }
  return nullptr;
}

Value& Value::add(std::string key, Value value) {
  // A null value turns into an object on its first member; int_ needs no destructor, so the object
  // is built right over it.
  if (type_ == Type::null) {
    new (&object_) Object();
    type_ = Type::object;
  }
  as_object().push_back(Member{std::move(key), std::move(value)});
  return *this;
}

Value& Value::push(Value value) {
  if (type_ == Type::null) {
    new (&array_) Array();
    type_ = Type::array;
  }
  // On a value that is neither null nor an array this is the scratch array, so the item is dropped
  // and the value stays as it was.
  as_array().push_back(std::move(value));
  return *this;
}

bool Value::operator==(const Value& other) const {
  // Integer 1 and floating 1.0 differ here; line and column are not compared at all.
  if (type_ != other.type_) return false;
  switch (type_) {
    case Type::null:
      return true;
    case Type::boolean:
      return bool_ == other.bool_;
    case Type::integer:
      return int_ == other.int_;
    case Type::unsigned_integer:
      return uint_ == other.uint_;
    case Type::floating:
      return double_ == other.double_;
    case Type::string:
      return string_ == other.string_;
    case Type::array:
      return array_ == other.array_;
    case Type::object:
      // Member order counts: {"a":1,"b":2} is not equal to {"b":2,"a":1}.
      return object_ == other.object_;
  }
  return false;
}

Result<Value> parse(std::string_view text) { return internal::Parser(text).document(); }

}  // namespace cv::json
