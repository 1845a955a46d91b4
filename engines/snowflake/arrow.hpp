// A reader of Arrow IPC streams, as Snowflake sends its result rows: the
// message framing (with or without the continuation marker), the schema,
// dictionary batches (deltas appended) and record batches, for the array
// types a result can hold. Flatbuffer metadata is read by hand with every
// offset checked against the message, and every buffer against the body
// before a value is read, so malformed bytes give an error text, never a
// read outside them. Arrays point into the stream's bytes; nothing is
// allocated from a declared length alone.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::snowflake {

enum class ArrowType : std::uint8_t {
  int_,
  floating,
  decimal,
  date,
  time,
  timestamp,
  boolean,
  utf8,
  large_utf8,
  binary,
  large_binary,
  struct_,
};

struct ArrowField {
  std::string name;
  ArrowType type = ArrowType::int_;
  // Bits of one value: ints, floats (16, 32, 64), decimals (128), dates
  // (32 for days, 64 for milliseconds), times and timestamps.
  int bit_width = 0;
  bool is_signed = true;
  std::int32_t scale = 0;  // decimals
  std::int16_t unit = 0;   // dates, times and timestamps, as Arrow numbers them
  std::vector<ArrowField> children;
  // Dictionary-encoded fields hold indices of these widths into the
  // dictionary of this id; `type` is then the dictionary's value type.
  std::optional<std::int64_t> dictionary_id;
  int index_width = 0;
  bool index_signed = true;
};

struct ArrowDictionary;

// One array of a batch, viewing the stream's bytes. Lengths, offsets and
// indices have been checked against the buffers when the batch was read.
struct ArrowArray {
  const ArrowField* field = nullptr;
  std::int64_t length = 0;
  std::string_view validity;  // empty when no value is null
  std::string_view values;    // fixed-width values, boolean bits, or dictionary indices
  std::string_view offsets;   // text and binary arrays
  std::string_view data;
  std::vector<ArrowArray> children;
  const ArrowDictionary* dictionary = nullptr;

  bool is_null(std::int64_t i) const {
    return !validity.empty() &&
           ((static_cast<unsigned char>(validity[static_cast<std::size_t>(i >> 3)]) >> (i & 7)) & 1) == 0;
  }
  // The bytes of a text or binary value.
  std::string_view bytes_at(std::int64_t i) const;
  // The child of a structure by its exact name, or null.
  const ArrowArray* child(std::string_view name) const;
  // For a dictionary-encoded array: the dictionary array and the position
  // in it of value i.
  std::pair<const ArrowArray*, std::int64_t> resolve(std::int64_t i) const;
};

// A dictionary's values: the first batch and the deltas appended to it.
struct ArrowDictionary {
  std::vector<ArrowArray> parts;
  std::vector<std::int64_t> ends;  // the values up to the end of each part
  std::int64_t length = 0;
};

struct ArrowBatch {
  std::int64_t length = 0;
  std::vector<ArrowArray> columns;
};

class ArrowStreamReader {
 public:
  // `bytes` must outlive the reader and every batch it gives.
  explicit ArrowStreamReader(std::string_view bytes) : bytes_(bytes) {}

  // The next record batch, reading the schema and dictionaries before it;
  // nothing after the last one. A batch is valid until the next call, which
  // may replace a dictionary it points to. Fails with the reason the bytes are not a
  // readable stream; after a failure the reader gives nothing more.
  std::expected<std::optional<ArrowBatch>, std::string> next();

  const std::vector<ArrowField>& fields() const { return fields_; }

 private:
  struct Message;
  std::expected<std::optional<Message>, std::string> next_message();

  std::string_view bytes_;
  std::size_t pos_ = 0;
  bool schema_read_ = false;
  bool ended_ = false;
  std::vector<ArrowField> fields_;
  // std::map keeps each dictionary in place while batches point to it.
  std::map<std::int64_t, ArrowDictionary> dictionaries_;
  // The field of each dictionary id, and the value field of its arrays.
  std::map<std::int64_t, const ArrowField*> dictionary_fields_;
  std::map<std::int64_t, std::unique_ptr<ArrowField>> value_fields_;
};

// A little-endian value at a byte offset the caller has checked.
template <class T>
T arrow_load(std::string_view bytes, std::size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof(T));
  return v;
}

// The element of an integer or Decimal128 array as a signed 128-bit value,
// nothing for other arrays; the row is not checked for null. Inline, as
// every number and instant of a result goes through it.
inline std::optional<__int128> arrow_integer_value(const ArrowArray& array, std::int64_t row) {
  if (array.dictionary != nullptr) {
    const auto [values, at] = array.resolve(row);
    return values == nullptr ? std::nullopt : arrow_integer_value(*values, at);
  }
  const ArrowField& f = *array.field;
  const auto at = static_cast<std::size_t>(row);
  if (f.type == ArrowType::decimal) {
    const auto low = arrow_load<std::uint64_t>(array.values, at * 16);
    const auto high = arrow_load<std::int64_t>(array.values, at * 16 + 8);
    return static_cast<__int128>((static_cast<unsigned __int128>(static_cast<std::uint64_t>(high)) << 64) | low);
  }
  if (f.type != ArrowType::int_) return std::nullopt;
  switch (f.bit_width) {
    case 8:
      return f.is_signed ? __int128{arrow_load<std::int8_t>(array.values, at)}
                         : __int128{arrow_load<std::uint8_t>(array.values, at)};
    case 16:
      return f.is_signed ? __int128{arrow_load<std::int16_t>(array.values, at * 2)}
                         : __int128{arrow_load<std::uint16_t>(array.values, at * 2)};
    case 32:
      return f.is_signed ? __int128{arrow_load<std::int32_t>(array.values, at * 4)}
                         : __int128{arrow_load<std::uint32_t>(array.values, at * 4)};
    default:
      return f.is_signed ? __int128{arrow_load<std::int64_t>(array.values, at * 8)}
                         : __int128{arrow_load<std::uint64_t>(array.values, at * 8)};
  }
}

}  // namespace cv::snowflake
