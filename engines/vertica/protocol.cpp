/*
 * Turns Vertica wire messages into typed values and builds the ones the client sends. Incoming
 * data reaches read_backend_message as a type byte and a body already split off; a reader for that
 * type walks the body with a Cursor, and the first short or malformed read ends the decoding with
 * an error text. Outgoing builders return complete messages with their length. Parse, describe and
 * bind share the statement name s0, and bind and execute share the unnamed portal, so they are
 * meant to follow one another in that order. Integers travel big-endian in both directions.
 */
#include "engines/vertica/protocol.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "core/url/percent.hpp"

namespace cv::vertica {

namespace {

// Bounds the space reserved up front for a declared pool size; a larger pool still loads and grows
// as its entries are read.
constexpr std::size_t kTypePoolReserve = 1024;
// The fewest bytes of a field description (an empty name, no table) and of
// a parameter description.
constexpr std::size_t kMinFieldBytes = 28;
constexpr std::size_t kParamBytes = 11;

void put_i16(Bytes& out, std::int16_t v) {
  // Shifting the unsigned value keeps the sign out of it: -1 goes out as ff ff and 258 as 01 02.
  const auto u = static_cast<std::uint16_t>(v);
  out.push_back(static_cast<char>(u >> 8));
  out.push_back(static_cast<char>(u & 0xff));
}

void put_i32(Bytes& out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((u >> shift) & 0xff));
}

void put_cstring(Bytes& out, std::string_view text) {
  out.append(text);
  out.push_back('\0');
}

// A typed message: type byte, length, body.
Bytes framed(char type, const Bytes& body) {
  Bytes out;
  out.reserve(5 + body.size());
  out.push_back(type);
  // The length counts its own four bytes but not the type byte, so an empty body is sent with
  // length 4.
  put_i32(out, static_cast<std::int32_t>(body.size() + 4));
  out += body;
  return out;
}

// Reads a body from front to back. at_ never passes the end, because each read checks first, and
// so left() cannot wrap around. The body is borrowed and must outlive the cursor and the views
// take returns.
class Cursor {
 public:
  explicit Cursor(std::string_view body) : body_(body) {}

  std::expected<std::string_view, std::string> take(std::size_t n) {
    // Comparing with the bytes left avoids the overflow that at_ + n could have, and a failed read
    // leaves the position where it was.
    if (body_.size() - at_ < n) return std::unexpected(std::string("message ended early"));
    std::string_view out = body_.substr(at_, n);
    at_ += n;
    return out;
  }
  std::expected<std::uint64_t, std::string> unsigned_of(std::size_t n) {
    auto bytes = take(n);
    if (!bytes) return std::unexpected(bytes.error());
    std::uint64_t v = 0;
    for (char c : *bytes) v = (v << 8) | static_cast<unsigned char>(c);
    return v;
  }
  std::expected<std::int16_t, std::string> i16() {
    auto v = unsigned_of(2);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(*v));
  }
  std::expected<std::int32_t, std::string> i32() {
    auto v = unsigned_of(4);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
  }
  std::expected<std::uint64_t, std::string> u64() { return unsigned_of(8); }
  std::expected<char, std::string> byte() {
    auto b = take(1);
    if (!b) return std::unexpected(b.error());
    return (*b)[0];
  }
  std::expected<std::string, std::string> cstring() {
    const std::size_t nul = body_.find('\0', at_);
    if (nul == std::string_view::npos) return std::unexpected(std::string("string without terminator"));
    std::string out = url::utf8_with_replacement(body_.substr(at_, nul - at_));
    // The position moves by the raw length, as replacing invalid UTF-8 can change the length of
    // the text returned.
    at_ = nul + 1;
    return out;
  }
  std::size_t left() const { return body_.size() - at_; }
  // Room to reserve for `count` entries of at least `each` bytes: no more
  // than the bytes left can hold, whatever count the server declared.
  std::size_t room_for(std::size_t count, std::size_t each) const { return std::min(count, left() / each); }

 private:
  std::string_view body_;
  std::size_t at_ = 0;
};

// Declares name with the value read, or returns the error from the enclosing function. It expands
// to several statements, so it needs a braced block under an if or a case, and a name can be used
// once per scope.
#define CV_VT_TAKE(name, expr)                          \
  auto name##_read = (expr);                            \
  if (!name##_read) return std::unexpected(name##_read.error()); \
  auto name = *name##_read

using TypePool = std::vector<std::pair<std::uint32_t, std::string>>;

std::expected<TypePool, std::string> read_type_pool(Cursor& c) {
  CV_VT_TAKE(count, c.i32());
  TypePool pool;
  // A negative count becomes a huge unsigned one here and is held to the reserve limit; the signed
  // loop below then runs zero times and the pool stays empty.
  pool.reserve(std::min<std::size_t>(static_cast<std::uint32_t>(count), kTypePoolReserve));
  for (std::int32_t i = 0; i < count; ++i) {
    CV_VT_TAKE(oid, c.i32());
    CV_VT_TAKE(name, c.cstring());
    pool.emplace_back(static_cast<std::uint32_t>(oid), std::move(name));
  }
  return pool;
}

// A type oid as sent, or the pool entry it names.
std::expected<std::pair<std::uint32_t, std::optional<std::string>>, std::string> read_type(
    Cursor& c, const TypePool& pool) {
  CV_VT_TAKE(user_defined, c.byte());
  CV_VT_TAKE(oid, c.i32());
  if (user_defined != 1) return std::make_pair(static_cast<std::uint32_t>(oid), std::optional<std::string>());
  const auto index = static_cast<std::uint32_t>(oid);
  // The index is unsigned, so a negative number from the wire fails this test too.
  if (index >= pool.size()) return std::unexpected(std::string("type pool index out of range"));
  return std::make_pair(pool[index].first, std::optional<std::string>(pool[index].second));
}

// Errors and notices share one layout: code byte and text, repeated until a zero code. A body that
// lacks the closing zero fails when the cursor runs out. The flag picks just the wrapper.
std::expected<BackendMessage, std::string> read_fields(Cursor& c, bool error) {
  Fields fields;
  while (true) {
    CV_VT_TAKE(code, c.byte());
    if (code == '\0') break;
    CV_VT_TAKE(text, c.cstring());
    fields.emplace_back(code, std::move(text));
  }
  if (error) return msg::Error{std::move(fields)};
  return msg::Notice{std::move(fields)};
}

std::expected<BackendMessage, std::string> read_row_description(Cursor& c, bool complex_types) {
  CV_VT_TAKE(count, c.i16());
  msg::RowDescription out;
  // With no columns the message is taken to end here, so no type pool is read.
  if (count == 0) return out;
  CV_VT_TAKE(pool, read_type_pool(c));
  const auto n = static_cast<std::uint16_t>(count);
  // 28 is 1 for the empty name, 8 table, 2 attribute, 5 type, 2 size, 2 nullable, 2 identity, 4
  // modifier and 2 format. With 280 bytes left, space for at most 10 columns is reserved.
  out.columns.reserve(c.room_for(n, kMinFieldBytes));
  for (std::uint16_t i = 0; i < n; ++i) {
    Column column;
    CV_VT_TAKE(name, c.cstring());
    column.name = std::move(name);
    CV_VT_TAKE(table, c.u64());
    column.table_oid = table;
    // The two names are read just for a column with a table oid. They are not kept, but skipping
    // the read would shift the fields after them.
    if (table != 0) {
      CV_VT_TAKE(schema_name, c.cstring());
      CV_VT_TAKE(table_name, c.cstring());
      (void)schema_name;
      (void)table_name;
    }
    CV_VT_TAKE(attribute, c.i16());
    (void)attribute;
    std::int16_t parent = 0;
    // complex_types must match what the server sends: this field is there in one layout and
    // missing in the other, and a wrong flag puts the following reads two bytes off.
    if (complex_types) {
      CV_VT_TAKE(p, c.i16());
      parent = p;
    }
    CV_VT_TAKE(type, read_type(c, pool));
    column.type_oid = type.first;
    column.type_name = std::move(type.second);
    CV_VT_TAKE(size, c.i16());
    (void)size;
    CV_VT_TAKE(nullable, c.i16());
    column.nullable = nullable == 1;
    CV_VT_TAKE(identity, c.i16());
    (void)identity;
    CV_VT_TAKE(modifier, c.i32());
    column.type_modifier = modifier;
    CV_VT_TAKE(format, c.i16());
    (void)format;
    // A column that names a parent is decoded to move the cursor on and then dropped, so the
    // result can have fewer columns than declared.
    if (parent == 0) out.columns.push_back(std::move(column));
  }
  return out;
}

std::expected<BackendMessage, std::string> read_data_row(Cursor& c) {
  CV_VT_TAKE(count, c.i16());
  msg::DataRow row;
  const auto n = static_cast<std::uint16_t>(count);
  row.values.reserve(c.room_for(n, 4));
  for (std::uint16_t i = 0; i < n; ++i) {
    CV_VT_TAKE(length, c.i32());
    // A negative length marks null and carries no bytes, while a length of 0 gives an empty value.
    if (length < 0) {
      row.values.emplace_back();
      continue;
    }
    CV_VT_TAKE(bytes, c.take(static_cast<std::size_t>(length)));
    row.values.emplace_back(Bytes(bytes));
  }
  return row;
}

std::expected<BackendMessage, std::string> read_parameter_description(Cursor& c) {
  CV_VT_TAKE(count, c.i16());
  msg::ParameterDescription out;
  if (count == 0) return out;
  CV_VT_TAKE(pool, read_type_pool(c));
  const auto n = static_cast<std::uint16_t>(count);
  out.params.reserve(c.room_for(n, kParamBytes));
  for (std::uint16_t i = 0; i < n; ++i) {
    // Modifier and nullable are read to reach the next parameter; the type oid is what is kept.
    CV_VT_TAKE(type, read_type(c, pool));
    CV_VT_TAKE(modifier, c.i32());
    CV_VT_TAKE(nullable, c.i16());
    (void)modifier;
    (void)nullable;
    out.params.push_back(Param{type.first});
  }
  return out;
}

std::expected<BackendMessage, std::string> read_authentication(Cursor& c) {
  CV_VT_TAKE(code, c.i32());
  AuthRequest request;
  request.code = code;
  // These codes bring a four-byte salt, and two of them a user salt after it. For other codes the
  // rest of the body is left unread and the salt is not set.
  if (code == 5 || code == 65541 || code == 65536 || code == 66048) {
    CV_VT_TAKE(salt, c.take(4));
    request.salt = Bytes(salt);
  }
  if (code == 65536 || code == 66048) {
    CV_VT_TAKE(size, c.i32());
    if (size != 16) return std::unexpected(fmt::format("unexpected user salt size {}", size));
    CV_VT_TAKE(user_salt, c.take(16));
    request.user_salt = Bytes(user_salt);
  }
  return msg::Authentication{std::move(request)};
}

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string digest_of(Digest digest, std::string_view a, std::string_view b) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, digest == Digest::md5 ? EVP_md5() : EVP_sha512(), nullptr);
  // Two updates on one context hash a followed by b, the same as hashing the joined text without
  // building it. The result is raw bytes, 16 for MD5 and 64 for SHA-512.
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out, &size);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

std::string bytes_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}", static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

std::string fields_text(const Fields& fields) {
  std::string out = "Fields([";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", static_cast<int>(static_cast<unsigned char>(fields[i].first)),
                       quoted(fields[i].second));
  }
  return out + "])";
}

std::string optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", quoted(*value)) : "None";
}

}  // namespace

// body is the message without its type byte and length. Bytes left over after a reader is done are
// ignored, and types without content do not look at the body.
std::expected<BackendMessage, std::string> read_backend_message(char type, std::string_view body,
                                                                bool complex_types) {
  Cursor c(body);
  switch (type) {
    case 'R':
      return read_authentication(c);
    case 'S': {
      CV_VT_TAKE(name, c.cstring());
      CV_VT_TAKE(value, c.cstring());
      return msg::ParameterStatus{std::move(name), std::move(value)};
    }
    case 'K': {
      CV_VT_TAKE(pid, c.i32());
      CV_VT_TAKE(key, c.i32());
      return msg::KeyData{pid, key};
    }
    case 'Z': {
      CV_VT_TAKE(status, c.byte());
      // Idle, in a transaction or in a failed one: any other status is not
      // an end of exchange this client knows.
      if (status != 'I' && status != 'T' && status != 'E') return msg::Other{type};
      return msg::ReadyForQuery{status};
    }
    case 'T':
      return read_row_description(c, complex_types);
    case 'D':
      return read_data_row(c);
    case 'C':
    case 'm': {
      CV_VT_TAKE(tag, c.cstring());
      if (type == 'C') return msg::CommandComplete{std::move(tag)};
      return msg::CommandDescription{std::move(tag)};
    }
    case 'E':
      return read_fields(c, true);
    case 'N':
      return read_fields(c, false);
    case 't':
      return read_parameter_description(c);
    case 'I': return msg::EmptyQuery{};
    case '1': return msg::ParseComplete{};
    case '2': return msg::BindComplete{};
    case '3': return msg::CloseComplete{};
    case 'n': return msg::NoData{};
    case 's': return msg::PortalSuspended{};
    case 'G': return msg::CopyIn{};
    // A type without a reader is no error: the caller gets its byte and can decide how to go on.
    default:
      return msg::Other{type};
  }
}

std::string debug_text(const BackendMessage& message) {
  // std::visit needs an overload for each alternative of BackendMessage, so a new message type
  // fails to compile until it is given its text here.
  struct Visitor {
    std::string operator()(const msg::Authentication& m) const {
      return fmt::format("Authentication(AuthRequest {{ code: {}, salt: {}, user_salt: {} }})", m.request.code,
                         bytes_list(m.request.salt),
                         m.request.user_salt ? fmt::format("Some({})", bytes_list(*m.request.user_salt)) : "None");
    }
    std::string operator()(const msg::ParameterStatus& m) const {
      return fmt::format("ParameterStatus({}, {})", quoted(m.name), quoted(m.value));
    }
    std::string operator()(const msg::KeyData& m) const {
      return fmt::format("KeyData {{ pid: {}, key: {} }}", m.pid, m.key);
    }
    std::string operator()(const msg::ReadyForQuery& m) const {
      return fmt::format("ReadyForQuery({})", static_cast<int>(static_cast<unsigned char>(m.status)));
    }
    std::string operator()(const msg::RowDescription& m) const {
      std::string out = "RowDescription([";
      for (std::size_t i = 0; i < m.columns.size(); ++i) {
        const Column& col = m.columns[i];
        if (i > 0) out += ", ";
        out += fmt::format(
            "Column {{ name: {}, table_oid: {}, type_oid: {}, type_name: {}, type_modifier: {}, nullable: {} }}",
            quoted(col.name), col.table_oid, col.type_oid, optional_text(col.type_name), col.type_modifier,
            col.nullable);
      }
      return out + "])";
    }
    std::string operator()(const msg::DataRow& m) const {
      std::string out = "DataRow([";
      for (std::size_t i = 0; i < m.values.size(); ++i) {
        if (i > 0) out += ", ";
        out += m.values[i] ? fmt::format("Some({})", bytes_list(*m.values[i])) : "None";
      }
      return out + "])";
    }
    std::string operator()(const msg::CommandComplete& m) const { return fmt::format("CommandComplete({})", quoted(m.tag)); }
    std::string operator()(const msg::EmptyQuery&) const { return "EmptyQuery"; }
    std::string operator()(const msg::Error& m) const { return fmt::format("Error({})", fields_text(m.fields)); }
    std::string operator()(const msg::Notice& m) const { return fmt::format("Notice({})", fields_text(m.fields)); }
    std::string operator()(const msg::ParseComplete&) const { return "ParseComplete"; }
    std::string operator()(const msg::BindComplete&) const { return "BindComplete"; }
    std::string operator()(const msg::CloseComplete&) const { return "CloseComplete"; }
    std::string operator()(const msg::NoData&) const { return "NoData"; }
    std::string operator()(const msg::PortalSuspended&) const { return "PortalSuspended"; }
    std::string operator()(const msg::ParameterDescription& m) const {
      std::string out = "ParameterDescription([";
      for (std::size_t i = 0; i < m.params.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("Param {{ type_oid: {} }}", m.params[i].type_oid);
      }
      return out + "])";
    }
    std::string operator()(const msg::CommandDescription& m) const {
      return fmt::format("CommandDescription({})", quoted(m.tag));
    }
    std::string operator()(const msg::CopyIn&) const { return "CopyIn"; }
    std::string operator()(const msg::Other& m) const {
      return fmt::format("Other({})", static_cast<int>(static_cast<unsigned char>(m.type)));
    }
  };
  return std::visit(Visitor{}, message);
}

Bytes startup_message(std::span<const std::pair<std::string, std::string>> pairs) {
  Bytes body;
  put_i32(body, 0x00030005);
  put_cstring(body, "protocol_version");
  // This value is four raw bytes and not a text, which is why it is written here and not passed in
  // pairs; the zero byte closes it.
  put_i32(body, static_cast<std::int32_t>(kRequestedProtocol));
  body.push_back('\0');
  for (const auto& [name, value] : pairs) {
    put_cstring(body, name);
    put_cstring(body, value);
  }
  body.push_back('\0');
  // The startup message has no type byte and cannot go through framed; its length still counts
  // itself.
  Bytes out;
  put_i32(out, static_cast<std::int32_t>(body.size() + 4));
  return out + body;
}

Bytes cancel_request(std::int32_t pid, std::int32_t key) {
  Bytes out;
  put_i32(out, 16);
  put_i32(out, 80877102);
  put_i32(out, pid);
  put_i32(out, key);
  return out;
}

Bytes password_message(std::string_view password) {
  Bytes body;
  put_cstring(body, password);
  return framed('p', body);
}

Bytes query_message(std::string_view sql) {
  Bytes body;
  put_cstring(body, sql);
  return framed('Q', body);
}

Bytes parse_message(std::string_view sql) {
  Bytes body;
  put_cstring(body, "s0");
  put_cstring(body, sql);
  // No parameter types are declared, which leaves the server to work them out and report them when
  // the statement is described.
  put_i16(body, 0);
  return framed('P', body);
}

// The length is given because a plain C string would stop before the NUL that ends the name. The
// leading S asks for a statement, not a portal.
Bytes describe_message() { return framed('D', Bytes("Ss0\0", 4)); }

// The one count written covers the type oids and the values alike, so both spans must have the
// same length and order.
Bytes bind_message(std::span<const std::optional<Bytes>> values, std::span<const std::uint32_t> type_oids) {
  Bytes body;
  put_cstring(body, "");
  put_cstring(body, "s0");
  put_i16(body, 0);
  put_i16(body, static_cast<std::int16_t>(type_oids.size()));
  for (std::uint32_t oid : type_oids) put_i32(body, static_cast<std::int32_t>(oid));
  for (const std::optional<Bytes>& value : values) {
    if (!value) {
      // Null is length -1 without bytes, which keeps it apart from an empty value of length 0.
      put_i32(body, -1);
      continue;
    }
    put_i32(body, static_cast<std::int32_t>(value->size()));
    body += *value;
  }
  put_i16(body, 0);
  return framed('B', body);
}

Bytes execute_message() {
  Bytes body;
  put_cstring(body, "");
  // A row limit of 0 sets no limit, so the portal runs to its end.
  put_i32(body, 0);
  return framed('E', body);
}

// Sync ends an exchange and is answered with ReadyForQuery; flush asks for pending replies without
// ending it.
Bytes sync_message() { return framed('S', {}); }
Bytes flush_message() { return framed('H', {}); }

Bytes copy_fail_message(std::string_view reason) {
  Bytes body;
  put_cstring(body, reason);
  return framed('f', body);
}

std::string salted_hex_digest(std::string_view password, std::string_view first_salt,
                              const AuthRequest& request, Digest digest) {
  // The second round hashes the hex text of the first, not its raw bytes, so the lowercase digits
  // of hex_of are part of the result.
  const std::string x1 = hex_of(digest_of(digest, password, first_salt));
  return hex_of(digest_of(digest, x1, request.salt));
}

std::optional<std::string> password_response(const AuthRequest& request, std::string_view user,
                                             const std::optional<std::string>& password) {
  const std::string_view pw = password ? std::string_view(*password) : std::string_view();
  switch (request.code) {
    case 3:
      return std::string(pw);
    case 5:
    case 65541:
      // The MD5 schemes mix the password with the user name first; the SHA-512 ones use the user
      // salt from the request instead.
      return "md5" + salted_hex_digest(pw, user, request, Digest::md5);
    case 65536:
    case 66048:
      return "sha512" + salted_hex_digest(pw, request.user_salt.value_or(""), request, Digest::sha512);
    default:
      // An empty result means there is no answer for this code, and the caller has to handle it.
      return std::nullopt;
  }
}

#undef CV_VT_TAKE

}  // namespace cv::vertica
