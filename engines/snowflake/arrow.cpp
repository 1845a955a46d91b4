/*
 * Turns an Arrow IPC stream held in memory into batches of columns whose values remain views into
 * the stream's bytes. ArrowStreamReader::next pulls messages through next_message. It takes the
 * schema first and keeps each dictionary batch under its id, returning to the caller only at a
 * record batch, the end or an error. FbTable reads a message's flatbuffer metadata with bounds
 * checks, read_field turns schema tables into ArrowField trees, and BatchLoader pairs those fields
 * with the buffers of a message body. Lengths, offsets and dictionary indices are checked while
 * loading, and the accessors ArrowArray::bytes_at and resolve build on that. Arrays point at
 * fields and dictionaries the reader owns, so a batch must not outlive its reader.
 */
#include "engines/snowflake/arrow.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace cv::snowflake {

namespace {

// Nesting of structures (and of flatbuffer tables for them) past this is
// refused: no result needs it, and it bounds the recursion.
constexpr int kMaxDepth = 64;

// A table of a flatbuffer. Every position it hands out has been checked to
// lie inside the buffer with room for the value read there.
class FbTable {
 public:
  // A table starts with a signed 32-bit distance that is subtracted to find its vtable: a table at
  // 20 holding 12 has its vtable at 8. The vtable opens with two 16-bit sizes, its own and the
  // table's, and neither can be below 4: the first covers those two sizes, the second the distance
  // itself.
  static std::optional<FbTable> at(std::string_view buf, std::uint64_t pos) {
    if (pos > buf.size() || buf.size() - pos < 4) return std::nullopt;
    const auto to_vtable = static_cast<std::int64_t>(arrow_load<std::int32_t>(buf, pos));
    const std::int64_t vtable = static_cast<std::int64_t>(pos) - to_vtable;
    if (vtable < 0 || static_cast<std::uint64_t>(vtable) + 4 > buf.size()) return std::nullopt;
    const std::uint16_t vsize = arrow_load<std::uint16_t>(buf, static_cast<std::size_t>(vtable));
    const std::uint16_t tsize = arrow_load<std::uint16_t>(buf, static_cast<std::size_t>(vtable) + 2);
    if (vsize < 4 || static_cast<std::uint64_t>(vtable) + vsize > buf.size()) return std::nullopt;
    if (tsize < 4 || pos + tsize > buf.size()) return std::nullopt;
    return FbTable(buf, static_cast<std::size_t>(pos), static_cast<std::size_t>(vtable), vsize, tsize);
  }

  // An absent field gives `fallback`, as flatbuffers leave out fields that hold their default.
  // None therefore means malformed, and callers turn it into an error.
  template <class T>
  std::optional<T> scalar(int slot, T fallback) const {
    const auto at = field(slot, sizeof(T));
    if (!at) return std::nullopt;
    return *at == 0 ? fallback : arrow_load<T>(buf_, *at);
  }

  // The table an offset field points to; none when absent or malformed,
  // `present` telling which.
  std::optional<FbTable> table(int slot, bool& present) const {
    const auto target = offset_target(slot, present);
    if (!target) return std::nullopt;
    return at(buf_, *target);
  }

  // The text is a view into the buffer, so whoever keeps it copies it, as read_field does for
  // names. The sums are made in 64 bits, where a 32-bit length cannot wrap them.
  std::optional<std::string_view> string(int slot, bool& present) const {
    const auto target = offset_target(slot, present);
    if (!target || *target + 4 > buf_.size()) return std::nullopt;
    const std::uint32_t n = arrow_load<std::uint32_t>(buf_, static_cast<std::size_t>(*target));
    if (*target + 4 + n > buf_.size()) return std::nullopt;
    return buf_.substr(static_cast<std::size_t>(*target) + 4, n);
  }

  // The element count and the position of the first element of a vector of
  // `element` bytes each (4 for tables, whose elements are offsets).
  std::optional<std::pair<std::uint32_t, std::size_t>> vector(int slot, std::size_t element, bool& present) const {
    const auto target = offset_target(slot, present);
    if (!target || *target + 4 > buf_.size()) return std::nullopt;
    const std::uint32_t n = arrow_load<std::uint32_t>(buf_, static_cast<std::size_t>(*target));
    // Dividing the room left avoids multiplying an unchecked count. With 100 bytes and a target of
    // 60, 36 bytes follow the count, which hold two elements of 16, so a count of 3 is refused.
    if ((buf_.size() - *target - 4) / element < n) return std::nullopt;
    return std::pair{n, static_cast<std::size_t>(*target) + 4};
  }

  // `first` and `index` must come from vector() called with elements of 4 bytes, which has checked
  // that the offset read here lies in the buffer. Where that offset leads is checked by at().
  std::optional<FbTable> table_element(std::size_t first, std::uint32_t index) const {
    const std::size_t at_pos = first + std::size_t{4} * index;
    return at(buf_, at_pos + std::uint64_t{arrow_load<std::uint32_t>(buf_, at_pos)});
  }

  // All of the metadata, not just this table: its size bounds the number of schema fields, and
  // BatchLoader reads nodes and buffer entries from it by absolute position.
  std::string_view buffer() const { return buf_; }

 private:
  FbTable(std::string_view buf, std::size_t pos, std::size_t vtable, std::uint16_t vsize, std::uint16_t tsize)
      : buf_(buf), pos_(pos), vtable_(vtable), vsize_(vsize), tsize_(tsize) {}

  // The position of a field of `size` bytes; 0 when absent, none when it
  // does not fit its table.
  std::optional<std::size_t> field(int slot, std::size_t size) const {
    // Slots are 16-bit entries after the vtable's two sizes: slot 2 is at 4 + 2 * 2 = 8. A vtable
    // of 8 bytes ends before it, which means the writer left the field out, not that the data is
    // broken.
    const std::size_t entry = 4 + 2 * static_cast<std::size_t>(slot);
    if (entry + 2 > vsize_) return 0;
    const std::uint16_t offset = arrow_load<std::uint16_t>(buf_, vtable_ + entry);
    if (offset == 0) return 0;
    if (offset + size > tsize_) return std::nullopt;
    return pos_ + offset;
  }

  // Offsets count from the place they are stored: 16 stored at 40 leads to 56. The target is not
  // checked here, so each caller checks it against the buffer. A field that does not fit its table
  // sets `present` too, so that it is reported as malformed and not taken for absent.
  std::optional<std::uint64_t> offset_target(int slot, bool& present) const {
    present = false;
    const auto at_pos = field(slot, 4);
    if (!at_pos) {
      present = true;
      return std::nullopt;
    }
    if (*at_pos == 0) return std::nullopt;
    present = true;
    return *at_pos + std::uint64_t{arrow_load<std::uint32_t>(buf_, *at_pos)};
  }

  std::string_view buf_;
  std::size_t pos_;
  std::size_t vtable_;
  std::uint16_t vsize_;
  std::uint16_t tsize_;
};

// Arrow's numbers for the message headers and types it can carry.
enum HeaderType : std::uint8_t { kSchema = 1, kDictionaryBatch = 2, kRecordBatch = 3 };
// Only the types read_type accepts are listed; any other tag reaches its default case, which puts
// the number in the error.
enum TypeTag : std::uint8_t {
  kInt = 2,
  kFloatingPoint = 3,
  kBinary = 4,
  kUtf8 = 5,
  kBool = 6,
  kDecimal = 7,
  kDate = 8,
  kTime = 9,
  kTimestamp = 10,
  kStruct = 13,
  kLargeBinary = 19,
  kLargeUtf8 = 20,
};

constexpr const char* kBadMetadata = "a message's metadata is malformed";

// As in the other functions here that return an optional string, a value is the error and none is
// success. Dictionary indices are read through this too, hence the separate outputs in place of an
// ArrowField. Admitting only these four widths is what lets dictionary_index treat its default
// case as 64 bits.
std::optional<std::string> read_int_type(const FbTable& t, int& width, bool& is_signed) {
  const auto bits = t.scalar<std::int32_t>(0, 0);
  const auto sign = t.scalar<std::uint8_t>(1, 0);
  if (!bits || !sign) return kBadMetadata;
  if (*bits != 8 && *bits != 16 && *bits != 32 && *bits != 64) return fmt::format("an integer of {} bits", *bits);
  width = *bits;
  is_signed = *sign != 0;
  return std::nullopt;
}

std::optional<std::string> read_type(const FbTable& field, std::uint8_t tag, ArrowField& out) {
  bool present = false;
  // A flatbuffer union takes two slots: the tag, which read_field got from slot 2, and the table,
  // here in slot 3. Types without parameters, such as kBool, need their table as well.
  const auto type = field.table(3, present);
  if (!type)
    return present ? std::optional<std::string>(kBadMetadata) : std::optional<std::string>("a field without its type");
  switch (tag) {
    case kInt:
      out.type = ArrowType::int_;
      return read_int_type(*type, out.bit_width, out.is_signed);
    case kFloatingPoint: {
      const auto precision = type->scalar<std::int16_t>(0, 0);
      if (!precision || *precision < 0 || *precision > 2) return kBadMetadata;
      out.type = ArrowType::floating;
      // Precision 0, 1 and 2 give 16, 32 and 64 bits; the range check above keeps the shift to
      // these.
      out.bit_width = 16 << *precision;
      return std::nullopt;
    }
    case kDecimal: {
      const auto scale = type->scalar<std::int32_t>(1, 0);
      // The width is often left out, since 128 is its default. Other widths are refused by name
      // because the rest of the reader takes a decimal to be 16 bytes.
      const auto bits = type->scalar<std::int32_t>(2, 128);
      if (!scale || !bits) return kBadMetadata;
      if (*bits != 128) return fmt::format("a decimal of {} bits", *bits);
      out.type = ArrowType::decimal;
      out.bit_width = 128;
      out.scale = *scale;
      return std::nullopt;
    }
    case kDate: {
      const auto unit = type->scalar<std::int16_t>(0, 1);
      if (!unit || *unit < 0 || *unit > 1) return kBadMetadata;
      out.type = ArrowType::date;
      out.unit = *unit;
      // The schema has no width for dates; it follows from the unit: days (0) take 32 bits,
      // milliseconds (1) take 64. An absent unit means milliseconds, the fallback of 1 above.
      out.bit_width = *unit == 0 ? 32 : 64;
      return std::nullopt;
    }
    case kTime: {
      const auto unit = type->scalar<std::int16_t>(0, 1);
      const auto bits = type->scalar<std::int32_t>(1, 32);
      if (!unit || !bits || (*bits != 32 && *bits != 64)) return kBadMetadata;
      out.type = ArrowType::time;
      out.unit = *unit;
      out.bit_width = *bits;
      return std::nullopt;
    }
    case kTimestamp: {
      const auto unit = type->scalar<std::int16_t>(0, 0);
      if (!unit) return kBadMetadata;
      out.type = ArrowType::timestamp;
      out.unit = *unit;
      out.bit_width = 64;
      return std::nullopt;
    }
    case kBool:
      out.type = ArrowType::boolean;
      return std::nullopt;
    case kUtf8:
      out.type = ArrowType::utf8;
      return std::nullopt;
    case kLargeUtf8:
      out.type = ArrowType::large_utf8;
      return std::nullopt;
    case kBinary:
      out.type = ArrowType::binary;
      return std::nullopt;
    case kLargeBinary:
      out.type = ArrowType::large_binary;
      return std::nullopt;
    case kStruct:
      out.type = ArrowType::struct_;
      return std::nullopt;
    default:
      return fmt::format("an array of Arrow type {}, which results do not use", tag);
  }
}

// `fields_left` counts down the fields the schema's bytes can hold: each
// takes an offset of 4 bytes, so tables named more than once (a structure
// listing the same child again and again) cannot multiply them.
std::optional<std::string> read_field(const FbTable& t, int depth, std::size_t& fields_left, ArrowField& out) {
  // The schema's own fields are at depth 0, so depths 0 to 64 pass. load_array, same_values and
  // collect_dictionary_fields recurse over the same tree and have no limit of their own.
  if (depth > kMaxDepth) return fmt::format("structures nested deeper than {}", kMaxDepth);
  if (fields_left == 0) {
    return fmt::format("a schema of more fields than its {} bytes hold", t.buffer().size());
  }
  // The count is shared by the whole schema, not kept per level, so siblings and nested children
  // draw on one allowance.
  --fields_left;
  bool present = false;
  // A field without a name is accepted and keeps an empty one; only a name that cannot be read is
  // an error.
  if (const auto name = t.string(0, present)) {
    out.name = std::string(*name);
  } else if (present) {
    return kBadMetadata;
  }
  const auto tag = t.scalar<std::uint8_t>(2, 0);
  if (!tag) return kBadMetadata;
  if (auto e = read_type(t, *tag, out)) return e;
  if (const auto dict = t.table(4, present)) {
    const auto id = dict->scalar<std::int64_t>(0, 0);
    if (!id) return kBadMetadata;
    out.dictionary_id = *id;
    // Arrow's index type when the encoding names none: signed 32-bit. The field's own type
    // describes the dictionary's values, not the indices stored in the batch.
    out.index_width = 32;
    out.index_signed = true;
    bool has_index = false;
    if (const auto index = dict->table(1, has_index)) {
      if (auto e = read_int_type(*index, out.index_width, out.index_signed)) return e;
    } else if (has_index) {
      return kBadMetadata;
    }
  } else if (present) {
    return kBadMetadata;
  }
  const auto children = t.vector(5, 4, present);
  if (!children && present) return kBadMetadata;
  if (children) {
    // Lists, maps and the like have already failed in read_type, so only a structure can have
    // children here. Children under any other type would have nodes that load_array never
    // consumes, and every later column would read the wrong ones.
    if (out.type != ArrowType::struct_ && children->first != 0) return kBadMetadata;
    for (std::uint32_t i = 0; i < children->first; ++i) {
      const auto child = t.table_element(children->second, i);
      if (!child) return kBadMetadata;
      ArrowField f;
      if (auto e = read_field(*child, depth + 1, fields_left, f)) return e;
      out.children.push_back(std::move(f));
    }
  }
  // load_array charges a structure's children for their rows but not the structure itself. Without
  // children, its length would be tied to no bytes of the body.
  if (out.type == ArrowType::struct_ && out.children.empty()) return "a structure without fields";
  return std::nullopt;
}

// Whether a dictionary's values read as an array of either field's type.
bool same_values(const ArrowField& a, const ArrowField& b) {
  // The fields' own names, ids and index widths are left out: they say how a column refers to the
  // dictionary, not what the values are.
  if (a.type != b.type || a.bit_width != b.bit_width || a.is_signed != b.is_signed || a.scale != b.scale ||
      a.unit != b.unit || a.children.size() != b.children.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.children.size(); ++i) {
    const ArrowField& x = a.children[i];
    const ArrowField& y = b.children[i];
    // Children are compared by name because child() looks them up by it, and by dictionary id
    // because an encoded child's values lie in that other dictionary.
    if (x.name != y.name || x.dictionary_id != y.dictionary_id || !same_values(x, y)) return false;
  }
  return true;
}

// The field of each dictionary id. Fields that share a dictionary must be
// of one type: each reads the dictionary's values as its own.
std::optional<std::string> collect_dictionary_fields(const ArrowField& f,
                                                     std::map<std::int64_t, const ArrowField*>& out) {
  if (f.dictionary_id) {
    // The first field met for an id stays in the map, and later ones are only compared with it.
    // The map holds addresses inside the schema's fields, so those must not move afterwards.
    const auto [it, added] = out.emplace(*f.dictionary_id, &f);
    if (!added && !same_values(*it->second, f)) {
      return fmt::format("fields of different types share dictionary {}", *f.dictionary_id);
    }
  }
  for (const ArrowField& c : f.children) {
    if (auto e = collect_dictionary_fields(c, out)) return e;
  }
  return std::nullopt;
}

// The dictionary position held at i by an array of indices.
std::int64_t dictionary_index(const ArrowArray& a, std::int64_t i) {
  const auto at = static_cast<std::size_t>(i);
  const ArrowField& f = *a.field;
  // The widths come from read_int_type or the default of 32, so the last case is 64 bits. The
  // caller makes sure that `i` lies within the values; a signed index may come out negative.
  switch (f.index_width) {
    case 8:
      return f.index_signed ? arrow_load<std::int8_t>(a.values, at) : arrow_load<std::uint8_t>(a.values, at);
    case 16:
      return f.index_signed ? arrow_load<std::int16_t>(a.values, at * 2) : arrow_load<std::uint16_t>(a.values, at * 2);
    case 32:
      return f.index_signed ? arrow_load<std::int32_t>(a.values, at * 4) : arrow_load<std::uint32_t>(a.values, at * 4);
    default: {
      const auto v = arrow_load<std::uint64_t>(a.values, at * 8);
      // Unsigned indices past the signed range are out of every dictionary.
      return f.index_signed || v <= INT64_MAX ? static_cast<std::int64_t>(v) : -1;
    }
  }
}

// The nodes and buffers of one record batch, consumed in the schema's
// depth-first order as its arrays are built.
class BatchLoader {
 public:
  // A constructor returns nothing, so a failure is kept in error(), which must be looked at before
  // load_array is called. `dicts` is held by reference and must outlive the loader.
  BatchLoader(const FbTable& batch, std::string_view body, const std::map<std::int64_t, ArrowDictionary>& dicts)
      : body_(body), dicts_(dicts), buf_(batch.buffer()) {
    bool present = false;
    const auto length = batch.scalar<std::int64_t>(0, 0);
    // Nodes and buffer entries are structs stored inline, 16 bytes each: a node is a length and a
    // null count, an entry an offset and a size, all 64-bit.
    const auto nodes = batch.vector(1, 16, present);
    bool buffers_present = false;
    const auto buffers = batch.vector(2, 16, buffers_present);
    // Only the presence of the compression table matters. One that is malformed also counts as
    // present, so its batch is refused and its buffers are not read as plain values.
    bool compressed = false;
    (void)batch.table(3, compressed);
    if (compressed) {
      error_ = "compressed record batches are not read";
      return;
    }
    if (!length || *length < 0 || (!nodes && present) || (!buffers && buffers_present)) {
      error_ = kBadMetadata;
      return;
    }
    length_ = *length;
    // With either vector absent the count stays 0, and the first array that needs a node or buffer
    // reports the shortage.
    if (nodes) nodes_ = *nodes;
    if (buffers) buffers_ = *buffers;
  }

  const std::optional<std::string>& error() const { return error_; }
  std::int64_t length() const { return length_; }

  // Takes one node, then the validity buffer, then what the type needs, and recurses for
  // structures. Calls must follow the schema's order, as nothing in the batch says which field a
  // node belongs to. `needed` is the row count of the batch or parent; an array may be longer, so
  // readers go by the batch's length. `out` keeps the address of `field`.
  std::optional<std::string> load_array(const ArrowField& field, std::int64_t needed, ArrowArray& out) {
    out.field = &field;
    if (next_node_ >= nodes_.first) return "a record batch with fewer arrays than its schema has fields";
    const std::size_t node = nodes_.second + 16 * std::size_t{next_node_++};
    const auto length = arrow_load<std::int64_t>(buf_, node);
    const auto null_count = arrow_load<std::int64_t>(buf_, node + 8);
    if (length < needed || null_count < 0 || null_count > length) {
      return fmt::format("an array of {} values where {} are needed", length, needed);
    }
    out.length = length;
    std::string_view validity;
    // The validity entry is there even when no value is null, so it is always taken; skipping it
    // would shift every later buffer by one. The bitmap itself may be empty then, and is checked
    // and kept only when there are nulls.
    if (auto e = take_buffer(validity)) return e;
    if (null_count > 0) {
      if (auto e = fits(validity, bitmap_bytes(length), "a validity bitmap")) return e;
      out.validity = validity;
    }
    // A structure has no buffer besides validity. With a dictionary id it is stored as indices
    // instead, and goes on to load_buffers.
    if (field.type == ArrowType::struct_ && !field.dictionary_id) return load_children(field, length, out);
    if (auto e = load_buffers(field, out)) return e;
    return charge(length);
  }

 private:
  std::optional<std::string> load_children(const ArrowField& field, std::int64_t length, ArrowArray& out) {
    for (const ArrowField& child : field.children) {
      ArrowArray c;
      // The children must cover the structure's full length, not just the rows its own parent
      // needed.
      if (auto e = load_array(child, length, c)) return e;
      out.children.push_back(std::move(c));
    }
    return std::nullopt;
  }

  // The buffers of an array that is no structure, checked against its length.
  std::optional<std::string> load_buffers(const ArrowField& field, ArrowArray& out) {
    const std::int64_t length = out.length;
    if (field.dictionary_id) return load_indices(field, out);
    switch (field.type) {
      case ArrowType::boolean:
        if (auto e = take_buffer(out.values)) return e;
        return fits(out.values, bitmap_bytes(length), "a boolean bitmap");
      case ArrowType::utf8:
      case ArrowType::binary:
        return load_variable(out, 4);
      case ArrowType::large_utf8:
      case ArrowType::large_binary:
        return load_variable(out, 8);
      default:
        // The fixed-width types: integers, floats, decimals, dates, times and timestamps.
        // read_type gave each a bit_width of whole bytes.
        if (auto e = take_buffer(out.values)) return e;
        return fixed(out.values, length, static_cast<std::uint64_t>(field.bit_width / 8));
    }
  }

  // Rounds up to whole bytes: 8 values take 1 byte, 9 take 2.
  static std::uint64_t bitmap_bytes(std::int64_t length) { return (static_cast<std::uint64_t>(length) + 7) / 8; }

  static std::optional<std::string> fits(std::string_view buffer, std::uint64_t need, const char* what) {
    if (buffer.size() < need) {
      return fmt::format("{} of {} bytes where {} are needed", what, buffer.size(), need);
    }
    return std::nullopt;
  }

  static std::optional<std::string> fixed(std::string_view buffer, std::int64_t length, std::uint64_t width) {
    std::uint64_t need = 0;
    // The product must be checked before it is compared: 2^60 values of 16 bytes come to 2^64,
    // which wraps to 0 and would fit any buffer.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(length), width, &need) || buffer.size() < need) {
      return fmt::format("{} values need more than the {} bytes of their buffer", length, buffer.size());
    }
    return std::nullopt;
  }

  // Every array but a structure has a buffer of at least a bit a value, and
  // the buffers of a batch do not overlap: arrays that would need more bytes
  // than the body holds share buffers, and would multiply rows for nothing.
  std::optional<std::string> charge(std::int64_t length) {
    // The sums run over the whole batch. With a body of 2 bytes, an array of 8 values brings the
    // bytes to 1, and one of 9 after it brings them to 3, which is refused though each fits the
    // body alone.
    charged_values_ += static_cast<std::uint64_t>(length);
    charged_bytes_ += bitmap_bytes(length);
    if (charged_bytes_ > body_.size()) {
      return fmt::format("arrays of {} values need more than the {} bytes of the body", charged_values_,
                         body_.size());
    }
    return std::nullopt;
  }

  std::optional<std::string> take_buffer(std::string_view& out) {
    if (next_buffer_ >= buffers_.first) return "a record batch with fewer buffers than its arrays need";
    const std::size_t at = buffers_.second + 16 * std::size_t{next_buffer_++};
    const auto offset = arrow_load<std::int64_t>(buf_, at);
    const auto size = arrow_load<std::int64_t>(buf_, at + 8);
    // The size is compared with the room after the offset, not added to it, so that two large
    // numbers cannot overflow.
    if (offset < 0 || size < 0 || static_cast<std::uint64_t>(offset) > body_.size() ||
        static_cast<std::uint64_t>(size) > body_.size() - static_cast<std::uint64_t>(offset)) {
      return fmt::format("a buffer at {} of {} bytes past the body's {}", offset, size, body_.size());
    }
    out = body_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
    return std::nullopt;
  }

  // Text and binary arrays have two buffers, offsets and then data; value i runs from offset i to
  // offset i + 1.
  std::optional<std::string> load_variable(ArrowArray& out, std::uint64_t width) {
    if (auto e = take_buffer(out.offsets)) return e;
    if (auto e = take_buffer(out.data)) return e;
    const std::int64_t n = out.length;
    // Both buffers have been taken by now, so the next array finds its own. An array without
    // values may come with an empty offsets buffer.
    if (n == 0) return std::nullopt;
    if (auto e = fixed(out.offsets, n + 1, width)) return e;
    std::int64_t previous = 0;
    for (std::int64_t i = 0; i <= n; ++i) {
      const std::int64_t o = width == 4 ? arrow_load<std::int32_t>(out.offsets, static_cast<std::size_t>(i) * 4)
                                        : arrow_load<std::int64_t>(out.offsets, static_cast<std::size_t>(i) * 8);
      // Offsets may not fall or pass the end of the data. As `previous` starts at 0, a negative
      // first offset fails too, while one above 0 is allowed. bytes_at subtracts neighbouring
      // offsets without looking again.
      if (o < previous || static_cast<std::uint64_t>(o) > out.data.size()) {
        return fmt::format("value offset {} outside the {} bytes of the data", o, out.data.size());
      }
      previous = o;
    }
    return std::nullopt;
  }

  // The dictionary must have arrived before the batch that uses it. Its address is kept in the
  // array, so the array sees later changes to that dictionary.
  std::optional<std::string> load_indices(const ArrowField& field, ArrowArray& out) {
    const auto d = dicts_.find(*field.dictionary_id);
    if (d == dicts_.end()) return fmt::format("no dictionary with id {} came before its batch", *field.dictionary_id);
    out.dictionary = &d->second;
    if (auto e = take_buffer(out.values)) return e;
    const std::int64_t n = out.length;
    if (auto e = fixed(out.values, n, static_cast<std::uint64_t>(field.index_width / 8))) return e;
    const std::int64_t size = d->second.length;
    for (std::int64_t i = 0; i < n; ++i) {
      // The index stored under a null is arbitrary and must not fail the batch. This relies on
      // load_array having set the validity before the buffers are loaded.
      if (out.is_null(i)) continue;
      const std::int64_t index = dictionary_index(out, i);
      if (index < 0 || index >= size) {
        return fmt::format("dictionary index {} outside the {} values of dictionary {}", index, size,
                           *field.dictionary_id);
      }
    }
    return std::nullopt;
  }

  std::string_view body_;
  const std::map<std::int64_t, ArrowDictionary>& dicts_;
  std::string_view buf_;
  std::optional<std::string> error_;
  std::int64_t length_ = 0;
  std::pair<std::uint32_t, std::size_t> nodes_{0, 0};
  std::pair<std::uint32_t, std::size_t> buffers_{0, 0};
  std::uint32_t next_node_ = 0;
  std::uint64_t charged_values_ = 0;
  std::uint64_t charged_bytes_ = 0;
  std::uint32_t next_buffer_ = 0;
};

}  // namespace

// Meant for an array that holds the values themselves; an encoded one has no offsets and goes
// through resolve first. `i` must be below the array's length, and nulls are not looked at here.
std::string_view ArrowArray::bytes_at(std::int64_t i) const {
  const auto at = static_cast<std::size_t>(i);
  const bool large = field->type == ArrowType::large_utf8 || field->type == ArrowType::large_binary;
  const std::int64_t begin = large ? arrow_load<std::int64_t>(offsets, at * 8) : arrow_load<std::int32_t>(offsets, at * 4);
  const std::int64_t end = large ? arrow_load<std::int64_t>(offsets, at * 8 + 8) : arrow_load<std::int32_t>(offsets, at * 4 + 4);
  return data.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

const ArrowArray* ArrowArray::child(std::string_view name) const {
  // With duplicate names the first child wins; none gives a null pointer.
  for (const ArrowArray& c : children) {
    if (c.field->name == name) return &c;
  }
  return nullptr;
}

std::pair<const ArrowArray*, std::int64_t> ArrowArray::resolve(std::int64_t i) const {
  // load_indices does not check the index under a null, and a dictionary may since have been
  // replaced by a shorter one. Both can lead outside the dictionary, and then the array returned
  // is null.
  const std::int64_t index = dictionary_index(*this, i);
  if (index < 0) return {nullptr, 0};
  // The part that holds the index, found by halves: a stream may append a
  // delta for every value.
  const std::vector<std::int64_t>& ends = dictionary->ends;
  // `ends` holds running totals: parts of 3 and 2 values give 3 and 5. Index 3 needs the first end
  // above it, 5, hence part 1 at position 3 - 3 = 0; lower_bound would stop at part 0. An empty
  // part repeats the end before it and is passed over.
  const auto end = std::upper_bound(ends.begin(), ends.end(), index);
  if (end == ends.end()) return {nullptr, 0};
  const auto part = static_cast<std::size_t>(end - ends.begin());
  return {&dictionary->parts[part], index - (part == 0 ? 0 : ends[part - 1])};
}

struct ArrowStreamReader::Message {
  std::uint8_t header_type = 0;
  // FbTable has no default constructor, so a Message can only be made with its header at hand.
  FbTable header;
  std::string_view body;
};

// Gives a message, none at the end, or an error. On success `pos_` stands just after the body,
// where the next message begins.
std::expected<std::optional<ArrowStreamReader::Message>, std::string> ArrowStreamReader::next_message() {
  if (pos_ == bytes_.size()) return std::nullopt;
  const auto remaining = [&] { return bytes_.size() - pos_; };
  if (remaining() < 4) return std::unexpected("the stream ends inside a message's length");
  std::uint32_t length = arrow_load<std::uint32_t>(bytes_, pos_);
  pos_ += 4;
  // Streams since format 0.15 put a continuation marker before the length.
  if (length == 0xFFFFFFFFu) {
    if (remaining() < 4) return std::unexpected("the stream ends inside a message's length");
    length = arrow_load<std::uint32_t>(bytes_, pos_);
    pos_ += 4;
  }
  // A length of zero is the format's end mark; any bytes after it are left unread. A stream that
  // simply stops between messages ends the same way.
  if (length == 0) return std::nullopt;
  if (length > remaining()) {
    return std::unexpected(fmt::format("a message of {} bytes where {} remain", length, remaining()));
  }
  const std::string_view meta = bytes_.substr(pos_, length);
  pos_ += length;
  // The metadata begins with the offset of its root table. With fewer than 4 bytes there is none
  // to read, and passing the size as the position makes at() refuse it.
  const auto root = FbTable::at(meta, meta.size() >= 4 ? arrow_load<std::uint32_t>(meta, 0) : meta.size());
  if (!root) return std::unexpected(kBadMetadata);
  const auto version = root->scalar<std::int16_t>(0, 0);
  const auto type = root->scalar<std::uint8_t>(1, 0);
  const auto body_length = root->scalar<std::int64_t>(3, 0);
  if (!version || !type || !body_length || *body_length < 0) return std::unexpected(kBadMetadata);
  // Metadata versions before V4 lay out batches differently.
  if (*version < 3) return std::unexpected(fmt::format("Arrow metadata version {} is not read", *version));
  if (static_cast<std::uint64_t>(*body_length) > remaining()) {
    return std::unexpected(fmt::format("a message body of {} bytes where {} remain", *body_length, remaining()));
  }
  bool present = false;
  const auto header = root->table(2, present);
  if (!header) return std::unexpected(present ? kBadMetadata : "a message without its header");
  Message m{*type, *header, bytes_.substr(pos_, static_cast<std::size_t>(*body_length))};
  pos_ += static_cast<std::size_t>(*body_length);
  return m;
}

std::expected<std::optional<ArrowBatch>, std::string> ArrowStreamReader::next() {
  if (ended_) return std::nullopt;
  auto fail = [&](std::string why) {
    // The position is unreliable after an error, so the stream counts as ended: the error is
    // returned once, and further calls give none.
    ended_ = true;
    return std::unexpected(std::move(why));
  };
  while (true) {
    auto message = next_message();
    if (!message) return fail(std::move(message.error()));
    if (!*message) {
      ended_ = true;
      if (!schema_read_) return fail("the stream has no schema");
      return std::nullopt;
    }
    const Message& m = **message;
    if (!schema_read_) {
      if (m.header_type != kSchema) return fail("the stream does not begin with its schema");
      const auto endianness = m.header.scalar<std::int16_t>(0, 0);
      if (!endianness) return fail(kBadMetadata);
      // Values are read in little-endian order, the format's 0.
      if (*endianness != 0) return fail("a big-endian stream");
      bool present = false;
      const auto fields = m.header.vector(1, 4, present);
      if (!fields && present) return fail(kBadMetadata);
      if (fields) {
        // Each field needs an offset of 4 bytes somewhere in the metadata, so 400 bytes allow at
        // most 100 fields.
        std::size_t fields_left = m.header.buffer().size() / 4;
        for (std::uint32_t i = 0; i < fields->first; ++i) {
          const auto t = m.header.table_element(fields->second, i);
          if (!t) return fail(kBadMetadata);
          ArrowField f;
          if (auto e = read_field(*t, 0, fields_left, f)) return fail(std::move(*e));
          fields_.push_back(std::move(f));
        }
      }
      // A loop of its own, run once `fields_` is complete: the map keeps addresses of its
      // elements, and a push_back that reallocates would leave them dangling.
      for (const ArrowField& f : fields_) {
        if (auto e = collect_dictionary_fields(f, dictionary_fields_)) return fail(std::move(*e));
      }
      schema_read_ = true;
      continue;
    }
    if (m.header_type == kDictionaryBatch) {
      const auto id = m.header.scalar<std::int64_t>(0, 0);
      const auto delta = m.header.scalar<std::uint8_t>(2, 0);
      bool present = false;
      const auto data = m.header.table(1, present);
      if (!id || !delta || !data) return fail(kBadMetadata);
      const auto field = dictionary_fields_.find(*id);
      if (field == dictionary_fields_.end()) {
        return fail(fmt::format("a dictionary batch for id {}, which no field uses", *id));
      }
      // The dictionary's values are an array of the field's type, unencoded:
      // one such field for every batch of the id.
      std::unique_ptr<ArrowField>& values = value_fields_[*id];
      // With the id left on, load_array would take the values for indices into the dictionary
      // being read. The copy is made once and kept, since the array of each part points to it.
      if (!values) {
        values = std::make_unique<ArrowField>(*field->second);
        values->dictionary_id.reset();
      }
      BatchLoader loader(*data, m.body, dictionaries_);
      if (loader.error()) return fail(*loader.error());
      ArrowArray array;
      if (auto e = loader.load_array(*values, loader.length(), array)) return fail(std::move(*e));
      ArrowDictionary& dict = dictionaries_[*id];
      // Without the delta flag the batch replaces the dictionary, in place. Arrays of earlier
      // batches point to the same object and would then resolve to the new values, so a batch
      // should be used up before next() is called again.
      if (!*delta) {
        dict.parts.clear();
        dict.ends.clear();
        dict.length = 0;
      }
      // The array may be longer than its batch says. Cutting it to the batch's length keeps `ends`
      // in step with the positions that indices count.
      array.length = loader.length();
      dict.length += array.length;
      dict.parts.push_back(std::move(array));
      dict.ends.push_back(dict.length);
      continue;
    }
    if (m.header_type != kRecordBatch)
      return fail(fmt::format("a message of type {} inside the stream", m.header_type));
    BatchLoader loader(m.header, m.body, dictionaries_);
    if (loader.error()) return fail(*loader.error());
    ArrowBatch batch;
    batch.length = loader.length();
    // The row count is otherwise held in check by the columns' buffers; with no columns, any
    // number would pass.
    if (fields_.empty() && batch.length > 0) return fail("a record batch of rows without columns");
    batch.columns.reserve(fields_.size());
    for (const ArrowField& f : fields_) {
      ArrowArray a;
      // One loader serves all columns, since it keeps the place in the nodes and buffers; the loop
      // must follow the schema's order.
      if (auto e = loader.load_array(f, batch.length, a)) return fail(std::move(*e));
      batch.columns.push_back(std::move(a));
    }
    return batch;
  }
}

}  // namespace cv::snowflake
