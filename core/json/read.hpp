// Reading records from JSON values by one set of rules and messages: any
// member order, unknown keys skipped, required / optional / defaulted
// fields, name enumerations, internally tagged records and the array form.
//
// A record type T is read by an overload `ReadStatus read_json(const Value&,
// T&)` in T's namespace. A typical record reader:
//
//   ReadStatus read_json(const Value& v, SortSpec& out) {
//     RecordReader r(v, "SortSpec", 2);
//     r.required("column", out.column).defaulted("direction", out.direction);
//     return r.finish();
//   }
//
// The first failure ends the reading. Messages follow the fixed templates:
// "missing field `{}`", "duplicate field `{}`", "invalid type: {}, expected
// {}", "unknown variant `{}`, expected {}", "invalid value: {}, expected {}",
// "invalid length {}, expected {}"; and, for the callers that refuse keys a
// record does not take, "unknown field `{}`, expected {}".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace cv::json {

// A reading failure and the place (in the text the value came from) where it
// was found; line 0 when the value was not parsed from text.
struct ReadError {
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

using ReadStatus = std::expected<void, ReadError>;

ReadError error_at(const Value& v, std::string message);
// "invalid type: {found}, expected {expected}" at v.
ReadError invalid_type(const Value& v, std::string_view expected);
// Describes a value the way the messages name it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);
// "`a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);
// "duplicate field `{key}`".
std::string duplicate_field_message(std::string_view key);
// "unknown field `{key}`, expected {expected_names(fields)}".
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> fields);

// Basic readers. None accepts null (optional<T> does).
ReadStatus read_json(const Value& v, std::string& out);
ReadStatus read_json(const Value& v, bool& out);
ReadStatus read_json(const Value& v, std::int64_t& out);
ReadStatus read_json(const Value& v, std::int32_t& out);
ReadStatus read_json(const Value& v, std::uint64_t& out);
ReadStatus read_json(const Value& v, std::uint32_t& out);
ReadStatus read_json(const Value& v, std::uint16_t& out);
ReadStatus read_json(const Value& v, std::uint8_t& out);
ReadStatus read_json(const Value& v, double& out);
// Any JSON value, kept as it is.
ReadStatus read_json(const Value& v, Value& out);

template <class T>
ReadStatus read_json(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T item{};
  auto st = read_json(v, item);
  if (!st) return st;
  out = std::move(item);
  return {};
}

template <class T>
ReadStatus read_json(const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> items;
  items.reserve(v.as_array().size());
  for (const auto& element : v.as_array()) {
    T item{};
    auto st = read_json(element, item);
    if (!st) return st;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// A name enumeration: `names[i]` is the name of the enumerator with value i.
// Also accepts the name as an object with that single key and a null or
// empty-object value.
ReadStatus read_enum_index(const Value& v, std::span<const std::string_view> names,
                           std::size_t& index);

template <class E>
ReadStatus read_enum(const Value& v, std::span<const std::string_view> names, E& out) {
  std::size_t index = 0;
  auto st = read_enum_index(v, names, index);
  if (!st) return st;
  out = static_cast<E>(index);
  return {};
}

// Reads the fields of one record, from an object or from the array form.
// Call the field functions in the order of the record's table (the array form
// takes its elements in that order), then finish().
class RecordReader {
 public:
  // `name` is the record's type name ("ObjectRef"), `field_count` its number
  // of fields.
  RecordReader(const Value& v, std::string_view name, std::size_t field_count);

  template <class T>
  RecordReader& required(std::string_view key, T& out) {
    if (const Value* v = next(key, Presence::required)) store(*v, out);
    return *this;
  }
  // Missing or null: out becomes empty.
  template <class T>
  RecordReader& optional(std::string_view key, std::optional<T>& out) {
    if (const Value* v = next(key, Presence::optional)) {
      store(*v, out);
    } else if (!failed()) {
      out.reset();
    }
    return *this;
  }
  // Missing: out keeps the default it holds; null is refused.
  template <class T>
  RecordReader& defaulted(std::string_view key, T& out) {
    if (const Value* v = next(key, Presence::defaulted)) store(*v, out);
    return *this;
  }
  // Skips a field of the table that this reader does not keep (array form
  // still consumes its element).
  RecordReader& skip(std::string_view key);

  // The value of `key` after the same duplicate checks, for hand-written
  // reading; null when absent.
  const Value* raw(std::string_view key);

  bool failed() const { return error_.has_value(); }
  // Fails when a field failed or the array form had elements too many.
  ReadStatus finish();
  // Marks the reading failed with `error` (first failure wins).
  void fail(ReadError error);

 private:
  friend class TaggedReader;
  enum class Presence { required, optional, defaulted };
  RecordReader(const Value& v, std::string description, std::size_t field_count,
               std::size_t array_offset);
  const Value* next(std::string_view key, Presence presence);
  // Keeps the failure that comes first in the document: members in their
  // order, missing fields after all of them.
  void fail_ranked(ReadError error, std::size_t rank);
  template <class T>
  void store(const Value& v, T& out) {
    auto st = read_json(v, out);
    if (!st) fail(std::move(st.error()));
  }

  const Value& value_;
  std::string description_;  // "struct ObjectRef" or "struct variant RowChange::Update"
  std::size_t field_count_;
  std::size_t array_offset_ = 0;
  std::size_t index_ = 0;
  std::optional<ReadError> error_;
  std::size_t error_rank_ = 0;
  std::size_t current_rank_ = 0;
};

// Reads an internally tagged record: the tag key names the variant, the
// variant's own keys stand beside it. In the array form the first element
// is the tag value.
//
//   TaggedReader t(v, "RowChange", "op", kRowChangeOps);
//   auto variant = t.variant();            // index into kRowChangeOps
//   if (!variant) return std::unexpected(variant.error());
//   RecordReader r = t.fields("Update", 2);
//   ...
class TaggedReader {
 public:
  TaggedReader(const Value& v, std::string_view name, std::string_view tag_key,
               std::span<const std::string_view> variant_names);
  std::expected<std::size_t, ReadError> variant();
  // A reader of the variant's fields; `variant_name` as in the variant table
  // ("Update"), used in the array form's length message.
  RecordReader fields(std::string_view variant_name, std::size_t field_count);

 private:
  const Value& value_;
  std::string name_;
  std::string tag_key_;
  std::span<const std::string_view> variant_names_;
};

// Reads a record from JSON text: parse, read, and on failure an
// invalid_input error "{message} at line {} column {}".
template <class T>
Result<T> from_text(std::string_view text);

// Reads a command argument (no line and column in the message).
template <class T>
std::expected<T, std::string> from_value(const Value& v) {
  T out{};
  auto st = read_json(v, out);
  if (!st) return std::unexpected(std::move(st.error().message));
  return out;
}

// Moves `value` into `target` only when the reading succeeded, so a failed
// read leaves the target as it was.
template <class T>
ReadStatus keep(ReadStatus st, T& target, T&& value) {
  if (!st) return st;
  target = std::move(value);
  return {};
}

// The message of a read error with its place appended when it has one.
std::string with_place(const ReadError& error);

template <class T>
Result<T> from_text(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  T out{};
  auto st = read_json(*doc, out);
  if (!st) return std::unexpected(AppError::invalid_input(with_place(st.error())));
  return out;
}

}  // namespace cv::json
