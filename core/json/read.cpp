// Record reading rules and their messages.
#include "core/json/read.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/json/writer.hpp"

namespace cv::json {
namespace {

// Ranks are member indexes, so this value sorts behind a failure found in any member. Missing
// fields of an object share it, and the first one asked for is the one reported.
constexpr std::size_t kMissingRank = std::numeric_limits<std::size_t>::max() - 1;

// Accepts both integer kinds a Value can hold and checks the range before the cast, so `out` is
// written only on success. For T = uint8_t, 300 gives "invalid value: integer `300`, expected u8".
template <class T>
ReadStatus read_unsigned(const Value& v, T& out, std::string_view type_name) {
  if (v.type() == Type::integer) {
    std::int64_t i = v.as_int();
    // The sign test has to come first: cast to uint64_t, -1 becomes the largest u64 and would pass
    // the range check for that type.
    if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) {
      return std::unexpected(
          error_at(v, fmt::format("invalid value: integer `{}`, expected {}", i, type_name)));
    }
    out = static_cast<T>(i);
    return {};
  }
  if (v.type() == Type::unsigned_integer) {
    if (v.as_uint() > std::numeric_limits<T>::max()) {
      return std::unexpected(error_at(
          v, fmt::format("invalid value: integer `{}`, expected {}", v.as_uint(), type_name)));
    }
    out = static_cast<T>(v.as_uint());
    return {};
  }
  return std::unexpected(invalid_type(v, type_name));
}

template <class T>
ReadStatus read_signed(const Value& v, T& out, std::string_view type_name) {
  if (v.type() == Type::integer) {
    std::int64_t i = v.as_int();
    if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
      return std::unexpected(
          error_at(v, fmt::format("invalid value: integer `{}`, expected {}", i, type_name)));
    }
    out = static_cast<T>(i);
    return {};
  }
  // No range check here: a value held as unsigned_integer is refused for every signed T, with the
  // same message as one out of range.
  if (v.type() == Type::unsigned_integer) {
    return std::unexpected(error_at(
        v, fmt::format("invalid value: integer `{}`, expected {}", v.as_uint(), type_name)));
  }
  return std::unexpected(invalid_type(v, type_name));
}

}  // namespace

ReadError error_at(const Value& v, std::string message) {
  return ReadError{std::move(message), v.line, v.column};
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::integer:
      return fmt::format("integer `{}`", v.as_int());
    case Type::unsigned_integer:
      return fmt::format("integer `{}`", v.as_uint());
    case Type::floating: {
      std::string text;
      append_double(text, v.as_double());
      return fmt::format("floating point `{}`", text);
    }
    case Type::string: {
      std::string text = "string ";
      append_quoted(text, v.as_string());
      return text;
    }
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
  }
  // Reached only if type() yields none of the enumerators above.
  return "value";
}

ReadError invalid_type(const Value& v, std::string_view expected) {
  return error_at(v, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// An empty table gives "nothing", so that the callers' "expected {}" still reads as a sentence.
std::string expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "nothing";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(fmt::format("`{}`", names[i]));
  }
  return out;
}

std::string duplicate_field_message(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> fields) {
  return fmt::format("unknown field `{}`, expected {}", key, expected_names(fields));
}

std::string with_place(const ReadError& error) {
  if (error.line == 0) return error.message;
  return fmt::format("{} at line {} column {}", error.message, error.line, error.column);
}

ReadStatus read_json(const Value& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out = v.as_string();
  return {};
}

ReadStatus read_json(const Value& v, bool& out) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  out = v.as_bool();
  return {};
}

ReadStatus read_json(const Value& v, std::int64_t& out) { return read_signed(v, out, "i64"); }
ReadStatus read_json(const Value& v, std::int32_t& out) { return read_signed(v, out, "i32"); }
ReadStatus read_json(const Value& v, std::uint64_t& out) { return read_unsigned(v, out, "u64"); }
ReadStatus read_json(const Value& v, std::uint32_t& out) { return read_unsigned(v, out, "u32"); }
ReadStatus read_json(const Value& v, std::uint16_t& out) { return read_unsigned(v, out, "u16"); }
ReadStatus read_json(const Value& v, std::uint8_t& out) { return read_unsigned(v, out, "u8"); }

ReadStatus read_json(const Value& v, double& out) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  out = v.as_double();
  return {};
}

ReadStatus read_json(const Value& v, Value& out) {
  out = v;
  return {};
}

// Searches the table in order, so the first of two equal names would win. `index` is written only
// on a match.
ReadStatus read_enum_index(const Value& v, std::span<const std::string_view> names,
                           std::size_t& index) {
  const Value* name_value = &v;
  auto unit_value = [](const Value& x) {
    return x.is_null() || (x.is_object() && x.as_object().empty());
  };
  // Other objects, such as {"asc": 1} or one with two keys, fall through to the string check and
  // fail as "invalid type: map, expected a string".
  if (v.is_object() && v.as_object().size() == 1 && unit_value(v.as_object()[0].value)) {
    // {"name": null} and {"name": {}} name the enumerator too.
    const auto& m = v.as_object()[0];
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == m.key) {
        index = i;
        return {};
      }
    }
    // Placed at the member rather than at the object around it, since the unknown name stands
    // there.
    return std::unexpected(ReadError{
        fmt::format("unknown variant `{}`, expected {}", m.key, expected_names(names)), m.line,
        m.column});
  }
  if (!name_value->is_string()) return std::unexpected(invalid_type(v, "a string"));
  const auto& name = name_value->as_string();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      index = i;
      return {};
    }
  }
  return std::unexpected(error_at(
      v, fmt::format("unknown variant `{}`, expected {}", name, expected_names(names))));
}

// Delegates first so that description_ is set when the body uses it. A wrong type is recorded with
// rank 0, which no later failure can replace; the field calls then do nothing and finish() reports
// it.
RecordReader::RecordReader(const Value& v, std::string_view name, std::size_t field_count)
    : RecordReader(v, fmt::format("struct {}", name), field_count, 0) {
  if (!v.is_object() && !v.is_array()) fail(invalid_type(v, description_));
}

// Only a reference to `v` is kept, so the value must outlive the reader. This constructor does not
// check the type of `v`.
RecordReader::RecordReader(const Value& v, std::string description, std::size_t field_count,
                           std::size_t array_offset)
    : value_(v),
      description_(std::move(description)),
      field_count_(field_count),
      array_offset_(array_offset) {}

// Ranks the error by the field that next() located last, so after raw() call this before asking
// for another field. A key absent from an object leaves the previous rank in place.
void RecordReader::fail(ReadError error) { fail_ranked(std::move(error), current_rank_); }

// Fields are asked for in table order but may stand in any order in the text, so reading goes on
// after a failure and a lower rank replaces the kept error. With table a, b and both values bad in
// {"b": .., "a": ..}, a fails first with rank 1, then b with rank 0 wins. On equal ranks the
// earlier call stays.
void RecordReader::fail_ranked(ReadError error, std::size_t rank) {
  if (!error_ || rank < error_rank_) {
    error_ = std::move(error);
    error_rank_ = rank;
  }
}

// Finds the value for one field, or returns null. Each call uses up one table position, even for
// an object, so leaving out a call would shift all later fields of the array form. Keys never
// asked for go unnoticed.
const Value* RecordReader::next(std::string_view key, Presence presence) {
  std::size_t position = index_++;
  if (value_.is_array()) {
    const auto& items = value_.as_array();
    std::size_t at = position + array_offset_;
    current_rank_ = position;
    if (at < items.size()) return &items[at];
    // Stricter than the object form: an optional field must have its element here, and only a
    // defaulted one may be left off the end.
    if (presence != Presence::defaulted) {
      // The tag element is not counted, and the test keeps an empty array from wrapping below
      // zero. ["Update"] with offset 1 and two fields gives "invalid length 0, expected struct
      // variant RowChange::Update with 2 elements".
      std::size_t given = items.size() > array_offset_ ? items.size() - array_offset_ : 0;
      fail_ranked(error_at(value_, fmt::format("invalid length {}, expected {} with {} element{}",
                                               given, description_, field_count_,
                                               field_count_ == 1 ? "" : "s")),
                  position);
    }
    return nullptr;
  }
  if (!value_.is_object()) return nullptr;
  const auto& members = value_.as_object();
  const Value* found = nullptr;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].key != key) continue;
    if (found) {
      // The first occurrence is still read, so a failure in its value, which
      // comes earlier in the text, wins over the duplicate.
      fail_ranked(ReadError{duplicate_field_message(key), members[i].line, members[i].column}, i);
      break;
    }
    found = &members[i].value;
    // store() runs after this function returns and its failure takes this rank, which is lower
    // than that of a duplicate found further on.
    current_rank_ = i;
  }
  if (!found && presence == Presence::required) {
    fail_ranked(error_at(value_, fmt::format("missing field `{}`", key)), kMissingRank);
  }
  return found;
}

// The value itself is not looked at, so any type passes, but a duplicate key still fails the
// record.
RecordReader& RecordReader::skip(std::string_view key) {
  next(key, Presence::defaulted);
  return *this;
}

// A JSON null comes back as a pointer to a null Value, not as a null pointer. For a duplicate key
// the first value is returned and the failure is already recorded.
const Value* RecordReader::raw(std::string_view key) {
  const Value* v = next(key, Presence::defaulted);
  return v;
}

ReadStatus RecordReader::finish() {
  // Surplus elements are reported only when nothing else failed. With offset 1 and two fields,
  // four elements count as 3 given and fail.
  if (!error_ && value_.is_array()) {
    std::size_t given = value_.as_array().size();
    given = given > array_offset_ ? given - array_offset_ : 0;
    if (given > field_count_) {
      fail_ranked(error_at(value_, fmt::format("invalid length {}, expected fewer elements in array",
                                               given)),
                  kMissingRank);
    }
  }
  // Moves the error out, so call finish() once, as the last step.
  if (error_) return std::unexpected(std::move(*error_));
  return {};
}

// The value and the variant table are referenced, not copied, and both must outlive this reader;
// the name and tag key are copied.
TaggedReader::TaggedReader(const Value& v, std::string_view name, std::string_view tag_key,
                           std::span<const std::string_view> variant_names)
    : value_(v), name_(name), tag_key_(tag_key), variant_names_(variant_names) {}

// Call this before fields(), which does not check the value's type itself. The scan covers all
// members, so a second tag fails at once, before the tag's value is looked at.
std::expected<std::size_t, ReadError> TaggedReader::variant() {
  const Value* tag = nullptr;
  if (value_.is_object()) {
    for (const auto& m : value_.as_object()) {
      if (m.key != tag_key_) continue;
      if (tag) {
        return std::unexpected(ReadError{duplicate_field_message(tag_key_), m.line, m.column});
      }
      tag = &m.value;
    }
  } else if (value_.is_array()) {
    // An empty array leaves `tag` null and ends in the missing field error below.
    if (!value_.as_array().empty()) tag = &value_.as_array().front();
  } else {
    return std::unexpected(invalid_type(value_, fmt::format("internally tagged enum {}", name_)));
  }
  if (!tag) {
    return std::unexpected(error_at(value_, fmt::format("missing field `{}`", tag_key_)));
  }
  if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
  for (std::size_t i = 0; i < variant_names_.size(); ++i) {
    if (variant_names_[i] == tag->as_string()) return i;
  }
  return std::unexpected(error_at(*tag, fmt::format("unknown variant `{}`, expected {}",
                                                    tag->as_string(),
                                                    expected_names(variant_names_))));
}

// `field_count` leaves out the tag. In an array the offset of 1 steps over it; in an object the
// tag stays among the members and is ignored unless its key is asked for.
RecordReader TaggedReader::fields(std::string_view variant_name, std::size_t field_count) {
  return RecordReader(value_, fmt::format("struct variant {}::{}", name_, variant_name),
                      field_count, value_.is_array() ? 1 : 0);
}

}  // namespace cv::json
