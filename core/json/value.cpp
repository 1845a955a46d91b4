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
  v.type_ = Type::array;
  v.array_ = std::move(items);
  return v;
}

Value Value::object(Object members) {
  Value v;
  v.type_ = Type::object;
  v.object_ = std::move(members);
  return v;
}

double Value::as_double() const {
  switch (type_) {
    case Type::integer:
      return static_cast<double>(int_);
    case Type::unsigned_integer:
      return static_cast<double>(uint_);
    default:
      return double_;
  }
}

const Value* Value::find(std::string_view key) const {
  if (type_ != Type::object) return nullptr;
  for (const auto& m : object_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value& Value::add(std::string key, Value value) {
  if (type_ == Type::null) type_ = Type::object;
  object_.push_back(Member{std::move(key), std::move(value)});
  return *this;
}

Value& Value::push(Value value) {
  if (type_ == Type::null) type_ = Type::array;
  array_.push_back(std::move(value));
  return *this;
}

bool Value::operator==(const Value& other) const {
  if (is_number() && other.is_number()) {
    if (type_ == Type::floating || other.type_ == Type::floating) {
      return type_ == other.type_ && double_ == other.double_;
    }
    return type_ == other.type_ && int_ == other.int_ && uint_ == other.uint_;
  }
  if (type_ != other.type_) return false;
  switch (type_) {
    case Type::null:
      return true;
    case Type::boolean:
      return bool_ == other.bool_;
    case Type::string:
      return string_ == other.string_;
    case Type::array:
      return array_ == other.array_;
    case Type::object:
      return object_ == other.object_;
    default:
      return false;
  }
}

Result<Value> parse(std::string_view text) { return internal::Parser(text).document(); }

}  // namespace cv::json
