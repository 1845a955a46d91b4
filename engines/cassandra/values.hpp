// CQL values and column types as the native protocol (v4) carries them, and
// as the program's cells, texts and JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.hpp"
#include "core/error.hpp"

namespace cv::cassandra {

enum class CqlKind : std::uint8_t {
  null,  // an absent component of a tuple or user-defined value
  empty,  // the zero-length value of a non-text type
  ascii, text, boolean, blob,
  tinyint, smallint, int_, bigint, counter, varint, decimal,
  float_, double_, date, time, timestamp, duration, inet, uuid, timeuuid,
  list, set, map, vector, tuple, udt,
};

struct CqlType {
  enum class Kind : std::uint8_t { native, list, set, map, vector, tuple, udt };
  Kind kind = Kind::native;
  CqlKind native = CqlKind::blob;  // for Kind::native
  std::string name;  // user-defined type name
  std::string keyspace;
  std::vector<CqlType> params;  // elements, key and value, components or fields
  std::vector<std::string> field_names;
  bool frozen = false;
  std::uint16_t dimension = 0;

  static CqlType of(CqlKind k) {
    CqlType t;
    t.native = k;
    return t;
  }
};

struct CqlValue {
  CqlKind kind = CqlKind::null;
  bool boolean = false;
  std::int64_t integer = 0;  // tinyint to bigint, counter, time, timestamp
  double real = 0;  // float widened, double
  std::uint32_t day = 0;  // date
  std::int32_t scale = 0;  // decimal
  std::int32_t months = 0, days = 0;  // duration
  std::int64_t nanos = 0;
  // Text bytes, blob, two's-complement varint (and decimal unscaled), 4 or 16
  // address bytes, 16 UUID bytes.
  std::string bytes;
  // Elements; map entries as key, value, key, value...
  std::vector<CqlValue> items;
  std::vector<std::string> field_names;  // user-defined, one per item
  std::string type_name, keyspace;

  static CqlValue of(CqlKind k) {
    CqlValue v;
    v.kind = k;
    return v;
  }
};

// The type named by a custom class: durations and vectors, which v4 sends
// that way; any other class reads as a blob.
CqlType custom_cql_type(std::string_view class_name);

// One value from its protocol bytes. A malformed or cut value is an error
// naming what is wrong; nothing is read past the span. With `budget`, the
// bytes the value's items and copied names take are subtracted from it, and
// a value that would take more than is left is an error.
Result<CqlValue> decode_cql_value(const CqlType& type, std::span<const std::uint8_t> bytes,
                                  std::uint64_t* budget = nullptr);

std::string cql_type_name(const CqlType& type);
bool is_numeric_cql_type(std::string_view type_name);

std::string format_cql_double(double value);
// A float from its own shortest digits (0.1, not the 0.10000000149011612 of
// its widening), with the spellings of NaN and the infinities of a double.
std::string format_cql_float(float value);
std::string format_cql_decimal(std::string_view unscaled_twos_complement, std::int32_t scale);
std::string format_cql_duration(std::int32_t months, std::int32_t days, std::int64_t nanos);
std::string format_cql_timestamp(std::int64_t millis);

std::string cql_value_text(const CqlValue& value);
// Compact JSON text.
std::string cql_value_json(const CqlValue& value);
Cell cql_value_to_cell(const std::optional<CqlValue>& value, std::uint64_t text_limit,
                       std::uint64_t binary_limit);

enum class Consistency : std::uint16_t {
  any = 0x0000, one = 0x0001, two = 0x0002, three = 0x0003, quorum = 0x0004, all = 0x0005,
  local_quorum = 0x0006, each_quorum = 0x0007, serial = 0x0008, local_serial = 0x0009,
  local_one = 0x000A,
};
std::optional<Consistency> parse_consistency_name(std::string_view word);
std::optional<Consistency> parse_serial_consistency_name(std::string_view word);

}  // namespace cv::cassandra
