// The BSON values of the shell language and the engine: an owned tree of
// the BSON kinds, documents keeping their fields in order. The literal
// parser builds these, the printer and the table conversions read them, the
// command compiler assembles command documents from them; bson_convert.hpp
// moves them to and from the wire encoding.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cv::mongodb {

struct Value;
struct Field;

// A document: fields in the order their names first appeared. Setting a
// name again replaces its value in its first place, which is how command
// documents and parsed objects treat repeats.
class Document {
 public:
  Document() = default;

  // Replaces the value of `name` in place, or appends the field.
  void set(std::string_view name, Value value);
  // Appends without looking for the name (the caller knows it is new).
  void append(std::string name, Value value);
  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Removes the field; false when there was none.
  bool erase(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>& fields() { return fields_; }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  std::vector<Field>::const_iterator begin() const;
  std::vector<Field>::const_iterator end() const;

  bool operator==(const Document& other) const;

 private:
  std::vector<Field> fields_;
};

using Array = std::vector<Value>;

struct Null {
  bool operator==(const Null&) const = default;
};
struct Undefined {
  bool operator==(const Undefined&) const = default;
};
struct MinKey {
  bool operator==(const MinKey&) const = default;
};
struct MaxKey {
  bool operator==(const MaxKey&) const = default;
};
struct Regex {
  std::string pattern;
  std::string options;
  bool operator==(const Regex&) const = default;
};
struct Code {
  std::string code;
  bool operator==(const Code&) const = default;
};
struct CodeWithScope {
  std::string code;
  Document scope;
  bool operator==(const CodeWithScope&) const = default;
};
struct Timestamp {
  std::uint32_t time = 0;
  std::uint32_t increment = 0;
  bool operator==(const Timestamp&) const = default;
};
struct Binary {
  std::uint8_t subtype = 0;
  std::string bytes;
  bool operator==(const Binary&) const = default;
};
struct ObjectId {
  std::array<std::uint8_t, 12> bytes{};
  bool operator==(const ObjectId&) const = default;
};
// Milliseconds since 1970-01-01T00:00:00Z.
struct DateTime {
  std::int64_t millis = 0;
  bool operator==(const DateTime&) const = default;
};
struct Symbol {
  std::string text;
  bool operator==(const Symbol&) const = default;
};
// The two 64-bit halves of the IEEE 754-2008 decimal, as BSON stores them.
struct Decimal128 {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  bool operator==(const Decimal128&) const = default;
};
struct DbPointer {
  std::string collection;
  ObjectId id;
  bool operator==(const DbPointer&) const = default;
};

// The kinds, in the order of the variant's alternatives.
enum class Kind : std::uint8_t {
  double_ = 0,
  string,
  document,
  array,
  boolean,
  null,
  regex,
  code,
  code_with_scope,
  int32,
  int64,
  timestamp,
  binary,
  object_id,
  date_time,
  symbol,
  decimal128,
  undefined,
  max_key,
  min_key,
  db_pointer,
};

struct Value {
  using Variant = std::variant<double, std::string, Document, Array, bool, Null, Regex, Code,
                               CodeWithScope, std::int32_t, std::int64_t, Timestamp, Binary,
                               ObjectId, DateTime, Symbol, Decimal128, Undefined, MaxKey, MinKey,
                               DbPointer>;
  Variant v;

  Value() : v(Null{}) {}
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, Value>)
  Value(T&& value) : v(std::forward<T>(value)) {}  // NOLINT: values convert implicitly
  Value(const char* text) : v(std::string(text)) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v);
  }
  // Null or undefined: what optional arguments treat as absent.
  bool is_nullish() const { return is<Null>() || is<Undefined>(); }

  bool operator==(const Value& other) const { return v == other.v; }
};

struct Field {
  std::string name;
  Value value;
  bool operator==(const Field&) const = default;
};

inline std::vector<Field>::const_iterator Document::begin() const { return fields_.begin(); }
inline std::vector<Field>::const_iterator Document::end() const { return fields_.end(); }

// A document of one field, the shape of most command documents.
inline Document doc1(std::string_view name, Value value) {
  Document d;
  d.append(std::string(name), std::move(value));
  return d;
}
// The field's value when it has that type; null otherwise.
inline const std::string* string_field(const Document& d, std::string_view name) {
  const Value* v = d.find(name);
  return v ? v->get_if<std::string>() : nullptr;
}
inline const Document* document_field(const Document& d, std::string_view name) {
  const Value* v = d.find(name);
  return v ? v->get_if<Document>() : nullptr;
}
// Whether the field holds the boolean true.
inline bool true_field(const Document& d, std::string_view name) {
  const Value* v = d.find(name);
  return v && v->is<bool>() && *v->get_if<bool>();
}

}  // namespace cv::mongodb
