/*
 * Turns UTF-8 SQL and parameter texts into little-endian request payloads. Both statement builders
 * start from the same headers block and append UTF-16LE text; a failed conversion returns its
 * error and drops the bytes built so far. One predicate picks the short or the max form for a
 * parameter's declaration and again for its value, so the two agree.
 */
#include "engines/sqlserver/requests.hpp"

#include <fmt/format.h>

namespace cv::sqlserver {
namespace {


inline constexpr std::uint16_t kProcExecuteSql = 10;
inline constexpr std::size_t kShortTextUnits = 4000;
// Latin1_General_CI_AS: the code page of parameter texts does not matter,
// they are Unicode, but the type info needs one.
inline constexpr char kParamCollation[] = "\x09\x04\xd0\x00\x34";

// One nvarchar RPC parameter: name, status 0, type info, value.
std::expected<void, std::string> put_nvarchar_param(Bytes& out, std::string_view name,
                                                    const std::optional<std::string>& value, bool plp) {
  auto wide_name = utf16le_from_utf8(name);
  if (!wide_name) return std::unexpected(wide_name.error());
  // The length is one byte counting UTF-16 units, not bytes: "@P1" converts to 6 bytes and is
  // written as 3.
  put_u8(out, static_cast<std::uint32_t>(wide_name->size() / 2));
  out += *wide_name;
  put_u8(out, 0);
  put_u8(out, 0xE7);
  put_le16(out, plp ? 0xFFFF : kShortTextUnits * 2);
  out.append(kParamCollation, 5);
  if (!value) {
    // NULL is an all-ones length with no data after it; an empty text writes length 0 instead.
    if (plp) put_le64(out, ~std::uint64_t{0});
    else put_le16(out, 0xFFFF);
    return {};
  }
  auto wide = utf16le_from_utf8(*value);
  if (!wide) return std::unexpected(wide.error());
  if (plp) {
    put_le64(out, wide->size());
    // A zero chunk length ends the value, so an empty text writes no chunk of its own.
    if (!wide->empty()) {
      put_le32(out, static_cast<std::uint32_t>(wide->size()));
      out += *wide;
    }
    put_le32(out, 0);
  } else {
    // Fits in 16 bits because callers choose this form for at most 4000 units, 8000 bytes.
    put_le16(out, static_cast<std::uint32_t>(wide->size()));
    out += *wide;
  }
  return {};
}

// UTF-16 units of a UTF-8 text: characters beyond the first plane take two.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // Continuation bytes count nothing; a four-byte lead counts two, for its surrogate pair.
    if ((b & 0xc0) != 0x80) units += b >= 0xf0 ? 2 : 1;
  }
  return units;
}

bool is_long(const std::optional<std::string>& text) { return text && utf16_units(*text) > kShortTextUnits; }

}  // namespace

Bytes all_headers(const TransactionDescriptor& transaction) {
  Bytes out;
  // The total includes its own field: 4 + 18, where 18 is 4 + 2 + 8 + 4.
  put_le32(out, 22);
  put_le32(out, 18);
  put_le16(out, 0x0002);
  for (const auto b : transaction) put_u8(out, b);
  put_le32(out, 1);
  return out;
}

std::expected<Bytes, std::string> build_sql_batch(std::string_view sql, const TransactionDescriptor& transaction) {
  auto wide = utf16le_from_utf8(sql);
  if (!wide) return std::unexpected(wide.error());
  return all_headers(transaction) + *wide;
}

std::string parameter_declaration(const std::vector<std::optional<std::string>>& params) {
  std::string out;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("@P{} nvarchar({})", i + 1, is_long(params[i]) ? "max" : "4000");
  }
  return out;
}

std::expected<Bytes, std::string> build_executesql(std::string_view sql,
                                                   const std::vector<std::optional<std::string>>& params,
                                                   const TransactionDescriptor& transaction) {
  Bytes out = all_headers(transaction);
  // 0xFFFF where a name length would stand says that a procedure id follows.
  put_le16(out, 0xFFFF);
  put_le16(out, kProcExecuteSql);
  put_le16(out, 0);  // option flags
  const std::optional<std::string> statement{std::string(sql)};
  if (auto r = put_nvarchar_param(out, "", statement, is_long(statement)); !r) return std::unexpected(r.error());
  if (params.empty()) return out;
  const std::optional<std::string> declaration{parameter_declaration(params)};
  if (auto r = put_nvarchar_param(out, "", declaration, is_long(declaration)); !r) return std::unexpected(r.error());
  // Names are numbered from 1, as in the declaration.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (auto r = put_nvarchar_param(out, fmt::format("@P{}", i + 1), params[i], is_long(params[i])); !r) {
      return std::unexpected(r.error());
    }
  }
  return out;
}

Bytes attention_message() { return frame_message(PacketType::attention, {}, kDefaultPacketSize); }

}  // namespace cv::sqlserver
