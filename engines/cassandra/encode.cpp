/*
 * Turns a CqlValue into protocol bytes, most significant byte first. encode_value picks the layout
 * from the value's own kind and uses the CqlType only to find the types of nested elements.
 * Containers recurse through put_element, which adds the four-byte length that a top-level value
 * does not carry. Null is settled before encode_value is reached, by encode_cql_value for a whole
 * value and by put_element for an element.
 */
#include "engines/cassandra/encode.hpp"

#include <bit>

namespace cv::cassandra {
namespace {

// Writes the low `bytes` bytes of v and silently drops the rest. A negative integer widened to 64
// bits therefore keeps its two's complement form: -7 in one byte is F9. With zero bytes nothing is
// written, which put_vint relies on for one-byte values.
void put_be(std::string& o, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_element(std::string& o, const CqlValue& value, const CqlType& type);

// Cassandra's unsigned vint: as many leading one bits in the first byte as
// bytes follow it, the value's high bits after them.
void put_vint(std::string& o, std::uint64_t z) {
  // Finds the fewest following bytes that hold z. For 300, one is enough (300 < 2^14), so the
  // output is 81 2C: marker bit 80 joined with 300 >> 8, then the low byte.
  int extra = 0;
  while (extra < 8 && z >= (std::uint64_t{1} << (7 + 7 * extra))) ++extra;
  // From 2^56 up the first byte is all marker bits. It needs its own branch because the general
  // path would shift a 64-bit value by 64, which is undefined.
  if (extra == 8) {
    o.push_back(static_cast<char>(0xFF));
    put_be(o, z, 8);
    return;
  }
  const auto lead = static_cast<std::uint8_t>((0xFF00u >> extra) & 0xFF);
  o.push_back(static_cast<char>(lead | static_cast<std::uint8_t>(z >> (8 * extra))));
  put_be(o, z, extra);
}

bool fixed_size(const CqlType& t) {
  if (t.kind != CqlType::Kind::native) return false;
  switch (t.native) {
    case CqlKind::boolean: case CqlKind::int_: case CqlKind::bigint: case CqlKind::float_: case CqlKind::double_:
    case CqlKind::uuid: case CqlKind::timeuuid: case CqlKind::timestamp: case CqlKind::date: case CqlKind::time:
    case CqlKind::smallint: case CqlKind::tinyint: case CqlKind::counter:
      return true;
    default:
      return false;
  }
}

// Null and empty both give an empty string here, so a caller that must tell them apart has to test
// for null first.
std::string encode_value(const CqlValue& v, const CqlType& type) {
  std::string o;
  switch (v.kind) {
    case CqlKind::null: case CqlKind::empty: return o;
    case CqlKind::ascii: case CqlKind::text: case CqlKind::blob: case CqlKind::varint: case CqlKind::inet:
    case CqlKind::uuid: case CqlKind::timeuuid:
      return v.bytes;
    case CqlKind::boolean: o.push_back(v.boolean ? 1 : 0); return o;
    case CqlKind::tinyint: put_be(o, static_cast<std::uint64_t>(v.integer), 1); return o;
    case CqlKind::smallint: put_be(o, static_cast<std::uint64_t>(v.integer), 2); return o;
    case CqlKind::int_: put_be(o, static_cast<std::uint64_t>(v.integer), 4); return o;
    case CqlKind::bigint: case CqlKind::counter: case CqlKind::time: case CqlKind::timestamp:
      put_be(o, static_cast<std::uint64_t>(v.integer), 8);
      return o;
    case CqlKind::decimal:
      put_be(o, static_cast<std::uint32_t>(v.scale), 4);
      o += v.bytes;
      return o;
    // The double must be narrowed to float before its bits are taken; -0.25 becomes BE 80 00 00.
    case CqlKind::float_: put_be(o, std::bit_cast<std::uint32_t>(static_cast<float>(v.real)), 4); return o;
    case CqlKind::double_: put_be(o, std::bit_cast<std::uint64_t>(v.real), 8); return o;
    case CqlKind::date: put_be(o, v.day, 4); return o;
    case CqlKind::duration:
      // Months, days and nanos go in this order, each zigzag-coded so small negatives stay short:
      // -1 becomes 1, 1 becomes 2.
      for (std::int64_t part : {std::int64_t{v.months}, std::int64_t{v.days}, v.nanos}) {
        put_vint(o, (static_cast<std::uint64_t>(part) << 1) ^ static_cast<std::uint64_t>(part >> 63));
      }
      return o;
    case CqlKind::list: case CqlKind::set: {
      const CqlType element = type.params.empty() ? CqlType{} : type.params[0];
      put_be(o, v.items.size(), 4);
      for (const CqlValue& item : v.items) put_element(o, item, element);
      return o;
    }
    case CqlKind::vector: {
      // Fixed-size elements go bare, the others after a vint length.
      const CqlType element = type.params.empty() ? CqlType{} : type.params[0];
      for (const CqlValue& item : v.items) {
        std::string bytes = encode_value(item, element);
        if (!fixed_size(element)) put_vint(o, bytes.size());
        o += bytes;
      }
      return o;
    }
    case CqlKind::map: {
      // Items alternate key and value, so four items make a count of 2. An odd last item is left
      // out of both the count and the loop.
      put_be(o, v.items.size() / 2, 4);
      for (std::size_t i = 0; i + 1 < v.items.size(); i += 2) {
        // Unlike the list case, at() throws when the map type lacks its key or value type.
        put_element(o, v.items[i], type.params.at(0));
        put_element(o, v.items[i + 1], type.params.at(1));
      }
      return o;
    }
    case CqlKind::tuple: case CqlKind::udt: {
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        put_element(o, v.items[i], i < type.params.size() ? type.params[i] : CqlType{});
      }
      return o;
    }
  }
  return o;
}

void put_element(std::string& o, const CqlValue& value, const CqlType& type) {
  // A null element is the length -1 with no bytes after it, while an empty one has length 0.
  if (value.kind == CqlKind::null) {
    put_be(o, 0xFFFFFFFFu, 4);
    return;
  }
  std::string bytes = encode_value(value, type);
  put_be(o, bytes.size(), 4);
  o += bytes;
}

}  // namespace

std::optional<std::string> encode_cql_value(const std::optional<CqlValue>& value, const CqlType& type) {
  if (!value || value->kind == CqlKind::null) return std::nullopt;
  return encode_value(*value, type);
}

}  // namespace cv::cassandra
