// Server values to cells: the types of result columns, their ColumnMeta, and
// the decoding of each value from the binary transfer format that the
// session requests for every result column. Pure functions over their
// arguments; any thread may call them.
//
// A value that cannot be decoded never fails its row: it becomes an
// unsupported cell with the column's type name and no value. A reg* value
// is written as its object's oid, not its name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.hpp"
#include "core/engine/records.hpp"

namespace cv::postgres {

// The kind of a type as pg_type records it (typtype, with arrays told apart).
enum class PgTypeKind : std::uint8_t {
  simple,
  enumeration,
  pseudo,
  array,
  range,
  multirange,
  domain,
  composite,
};

// A column's type. `inner` is the element type of an array, the base type
// of a domain, the subtype of a range and the range type of a multirange;
// null for the other kinds. `fields` are a composite's attribute types in
// order (dropped attributes left out, as the server sends its values).
struct PgType {
  std::uint32_t oid = 0;
  std::string name;
  PgTypeKind kind = PgTypeKind::simple;
  std::shared_ptr<const PgType> inner;
  std::vector<std::shared_ptr<const PgType>> fields;
};
using PgTypeRef = std::shared_ptr<const PgType>;

// The built-in types known without asking the server: the 30 native types,
// their arrays, unknown, int2vector and oidvector (arrays of int2 and oid).
// Null for every other oid.
PgTypeRef builtin_pg_type(std::uint32_t oid);

// True exactly for the 30 built-in types the decoder reads natively.
bool is_native_pg_type(std::uint32_t oid);

// An array's element name followed by "[]"; otherwise the type's own name.
std::string type_display_name(const PgType& type);

// int2, int4, int8, oid, float4, float8, money and numeric themselves (not
// their arrays or domains over them).
bool is_numeric_pg_type(const PgType& type);

ColumnMeta column_meta(std::string name, const PgType& type);

// `limits.max_text_bytes` caps text and json cells (cut on a UTF-8 boundary,
// marked truncated); `limits.binary_head_bytes` is how many leading bytea
// bytes appear as hex. The largest values mean no limit.
inline constexpr CellLimits kNoCellLimits{UINT64_MAX, UINT64_MAX};

// One non-NULL value in binary form; none when it cannot be decoded.
std::optional<Cell> decode_value(const PgType& type, std::string_view bytes,
                                 const CellLimits& limits);

// One field: null for SQL NULL, the decoded value, or an unsupported cell
// with the type's display name when it cannot be decoded.
Cell decode_field(const PgType& type, std::optional<std::string_view> bytes,
                  const CellLimits& limits);

// The longest prefix of at most `limit` bytes that ends on a UTF-8
// character boundary, and whether it was cut.
std::string_view utf8_prefix(std::string_view text, std::uint64_t limit, bool& cut);

}  // namespace cv::postgres
