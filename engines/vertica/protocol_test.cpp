// Frontend messages byte for byte, backend bodies decoded, and the password
// answers checked against digests computed independently (Python hashlib).
#include "engines/vertica/protocol.hpp"

#include <gtest/gtest.h>

namespace cv::vertica {
namespace {

using namespace std::string_literals;

// The shift and masks put the high byte first whatever the host's byte order, so be16(1) is 00 01.
Bytes be16(std::int16_t v) { return Bytes{static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)}; }
Bytes be32(std::int32_t v) {
  // Going through unsigned makes the shifts bring in zeros for negative values, so -2 comes out as
  // ff ff ff fe. The top byte needs no mask, because only eight bits remain after shifting by 24.
  const auto u = static_cast<std::uint32_t>(v);
  return Bytes{static_cast<char>(u >> 24), static_cast<char>((u >> 16) & 0xff), static_cast<char>((u >> 8) & 0xff),
               static_cast<char>(u & 0xff)};
}
// High word first, then the low word, whose cast drops the upper 32 bits: 4242 becomes 00 00 00 00
// 00 00 10 92.
Bytes be64(std::uint64_t v) { return be32(static_cast<std::int32_t>(v >> 32)) + be32(static_cast<std::int32_t>(v)); }
// The terminator is part of the result, so it counts in every length below: cstr("pw") is three
// bytes.
Bytes cstr(std::string_view s) { return Bytes(s) + '\0'; }

// One field description; `parent` only in the complex-types layout.
Bytes field(std::string_view name, std::uint64_t table, std::optional<std::int16_t> parent, char udt,
            std::int32_t oid, std::int16_t nullable, std::int32_t modifier = -1) {
  Bytes out = cstr(name) + be64(table);
  // The schema and table names are on the wire only for a column that has a table. With table 0
  // the attribute number follows the oid directly.
  if (table != 0) out += cstr("public") + cstr("t");
  out += be16(1);
  if (parent) out += be16(*parent);
  // With `udt` 0, `oid` is the type itself; with 1 it is an index into the type pool sent ahead of
  // the fields.
  out += Bytes(1, udt) + be32(oid) + be16(8) + be16(nullable) + be16(0) + be32(modifier) + be16(0);
  return out;
}

// Returns a default T after recording a failure, since gtest's fatal assertions can't be used in a
// function that returns a value. Callers therefore check sizes with ASSERT_EQ before they index
// into the result.
template <class T>
T decoded(char type, const Bytes& body, bool complex = false) {
  auto m = read_backend_message(type, body, complex);
  EXPECT_TRUE(m) << (m ? "" : m.error());
  if (!m) return T{};
  const T* v = std::get_if<T>(&*m);
  EXPECT_NE(v, nullptr) << debug_text(*m);
  return v ? *v : T{};
}

// A body that decodes after all yields a "decoded: " text, which matches no expected error and
// shows in the failure output what was read.
std::string failure(char type, const Bytes& body, bool complex = false) {
  auto m = read_backend_message(type, body, complex);
  return m ? "decoded: " + debug_text(*m) : m.error();
}

TEST(VerticaFrontend, MessagesAreBuiltByteForByte) {
  // The length counts itself but not the type byte: 4 + 1 for the empty portal name + 4 for the
  // zero row limit = 9. The s suffix keeps the embedded zero bytes, where a plain literal would
  // end at the first one.
  EXPECT_EQ(execute_message(), "E\x00\x00\x00\x09\x00\x00\x00\x00\x00"s);
  EXPECT_EQ(describe_message(), "D\x00\x00\x00\x08Ss0\x00"s);
  EXPECT_EQ(sync_message(), "S\x00\x00\x00\x04"s);
  EXPECT_EQ(flush_message(), "H\x00\x00\x00\x04"s);
  EXPECT_EQ(kTerminate, "X\x00\x00\x00\x04"s);
  EXPECT_EQ(kSslRequest, "\x00\x00\x00\x08\x04\xd2\x16\x2f"s);
  const Bytes startup = startup_message({});
  // 4 length + 4 version + 17 for the terminated key + 4 for the raw integer value + 2 zero bytes
  // = 31. There is no type byte. The first zero ends the value, the second ends the list.
  EXPECT_EQ(startup.size(), 31u);
  EXPECT_EQ(startup, be32(31) + be32(0x00030005) + cstr("protocol_version") + be32(0x00030010) + "\x00\x00"s);
  const std::pair<std::string, std::string> pairs[] = {{"user", "alice"}, {"database", "db"}};
  // The pairs go between those two zeros and add 5 + 6 + 9 + 3 = 23 bytes, so 31 becomes 54.
  EXPECT_EQ(startup_message(pairs), be32(54) + be32(0x00030005) + cstr("protocol_version") + be32(0x00030010) +
                                        "\x00"s + cstr("user") + cstr("alice") + cstr("database") + cstr("db") + "\x00"s);
  // No type byte here either: the message is four 4-byte words, hence 16.
  EXPECT_EQ(cancel_request(7, -2), be32(16) + be32(80877102) + be32(7) + be32(-2));
  EXPECT_EQ(query_message("SELECT 1"), "Q"s + be32(13) + cstr("SELECT 1"));
  // The statement name s0 must be the same in parse, describe and bind, as it links the three
  // messages.
  EXPECT_EQ(parse_message("SELECT ?"), "P"s + be32(4 + 3 + 9 + 2) + cstr("s0") + cstr("SELECT ?") + be16(0));
  EXPECT_EQ(password_message("pw"), "p"s + be32(7) + cstr("pw"));
  EXPECT_EQ(copy_fail_message("no"), "f"s + be32(7) + cstr("no"));
  const std::optional<Bytes> values[] = {std::nullopt};
  const std::uint32_t oids[] = {6};
  // All type oids come before the first value. A null is the length -1 with no bytes after it.
  EXPECT_EQ(bind_message(values, oids),
            "B"s + be32(4 + 1 + 3 + 2 + 2 + 4 + 4 + 2) + "\x00"s + cstr("s0") + be16(0) + be16(1) + be32(6) + be32(-1) + be16(0));
  const std::optional<Bytes> two[] = {Bytes("42"), Bytes("")};
  const std::uint32_t two_oids[] = {6, 9};
  // An empty string is sent as length 0, which keeps it distinct from the null above.
  EXPECT_EQ(bind_message(two, two_oids), "B"s + be32(4 + 1 + 3 + 2 + 2 + 8 + 4 + 2 + 4 + 2) + "\x00"s + cstr("s0") +
                                              be16(0) + be16(2) + be32(6) + be32(9) + be32(2) + "42" + be32(0) + be16(0));
}

TEST(VerticaBackend, RowDescriptionsFollowTheirLayoutAndTheTypePool) {
  // With no columns the body ends after the count, so a pool size must not be expected there.
  EXPECT_TRUE(decoded<msg::RowDescription>('T', be16(0)).columns.empty());
  // The pool holds one entry, oid 9 named my_type. Column v carries flag 1 and index 0 and so
  // resolves to that entry, while id gives oid 6 directly and gets no type name.
  const Bytes plain = be16(2) + be32(1) + be32(9) + cstr("my_type") + field("id", 0, std::nullopt, 0, 6, 0) +
                      field("v", 4242, std::nullopt, 1, 0, 1, 20);
  const msg::RowDescription rd = decoded<msg::RowDescription>('T', plain);
  ASSERT_EQ(rd.columns.size(), 2u);
  EXPECT_EQ(rd.columns[0], (Column{"id", 0, 6, std::nullopt, -1, false}));
  EXPECT_EQ(rd.columns[1], (Column{"v", 4242, 9, "my_type", 20, true}));

  // Parent 0 marks a top-level column. a.x has parent 1, the attribute number of a, so its bytes
  // are consumed but it is left out: three fields are sent and two columns remain.
  const Bytes complex = be16(3) + be32(0) + field("a", 0, 0, 0, 6, 0) + field("a.x", 0, 1, 0, 6, 0) +
                        field("b", 0, 0, 0, 9, 1);
  const msg::RowDescription members = decoded<msg::RowDescription>('T', complex, true);
  ASSERT_EQ(members.columns.size(), 2u);
  EXPECT_EQ(members.columns[1].name, "b");

  // A pool of one entry has only index 0, so index 1 is the smallest one that must fail.
  EXPECT_EQ(failure('T', be16(1) + be32(1) + be32(9) + cstr("udt") + field("x", 0, std::nullopt, 1, 1, 0)),
            "type pool index out of range");
  EXPECT_EQ(failure('T', be16(1) + be32(0) + cstr("x") + be64(0)), "message ended early");
  EXPECT_EQ(failure('T', be16(1) + be32(0) + "x"), "string without terminator");
}

TEST(VerticaBackend, BodiesOfEveryKindDecodeOrFailWithTheirText) {
  // Lengths -1, 0 and 2 give a null, an empty value and "ok"; the first two must not be merged.
  const msg::DataRow row = decoded<msg::DataRow>('D', be16(3) + be32(-1) + be32(0) + be32(2) + "ok");
  ASSERT_EQ(row.values.size(), 3u);
  EXPECT_FALSE(row.values[0]);
  EXPECT_EQ(row.values[1], Bytes(""));
  EXPECT_EQ(row.values[2], Bytes("ok"));
  EXPECT_TRUE(decoded<msg::DataRow>('D', be16(0)).values.empty());
  EXPECT_EQ(failure('D', be16(1) + be32(5) + "abc"), "message ended early");

  EXPECT_TRUE(decoded<msg::Error>('E', "\x00"s).fields.empty());
  // The first of the two final zeros ends the message text, the second ends the field list.
  const msg::Error error = decoded<msg::Error>('E', "C42V01\0Mno such table\0\0"s);
  ASSERT_EQ(error.fields.size(), 2u);
  EXPECT_EQ(error.fields[1], (std::pair<char, std::string>{'M', "no such table"}));
  // Without the zero that closes the list, the whole message fails instead of returning the fields
  // read so far.
  EXPECT_EQ(failure('E', "Mtext\0"s), "message ended early");
  EXPECT_EQ(failure('E', ""), "message ended early");
  EXPECT_EQ(decoded<msg::Notice>('N', "SWARNING\0Mx\0\0"s).fields.size(), 2u);

  EXPECT_EQ(decoded<msg::Authentication>('R', be32(0)).request, (AuthRequest{0, "", std::nullopt}));
  EXPECT_EQ(decoded<msg::Authentication>('R', be32(5) + "salt").request, (AuthRequest{5, "salt", std::nullopt}));
  const Bytes sixteen(16, 'u');
  // The salt is followed by the user salt's size and bytes. Only 16 is accepted: the next case
  // fails on size 8 although all eight bytes are present.
  EXPECT_EQ(decoded<msg::Authentication>('R', be32(65536) + "salt" + be32(16) + sixteen).request,
            (AuthRequest{65536, "salt", sixteen}));
  EXPECT_EQ(failure('R', be32(65536) + "salt" + be32(8) + Bytes(8, 'u')), "unexpected user salt size 8");
  EXPECT_EQ(failure('R', be32(5) + "sa"), "message ended early");
  EXPECT_EQ(failure('R', "\x00"s), "message ended early");

  // 196620 is 0x0003000C, the value of kComplexTypesProtocol; the decoder leaves it as decimal
  // text.
  EXPECT_EQ(decoded<msg::ParameterStatus>('S', cstr("protocol_version") + cstr("196620")),
            (msg::ParameterStatus{"protocol_version", "196620"}));
  EXPECT_EQ(decoded<msg::KeyData>('K', be32(7) + be32(9)), (msg::KeyData{7, 9}));
  EXPECT_EQ(debug_text(msg::KeyData{7, 9}), "KeyData { pid: 7, key: 9 }");
  EXPECT_EQ(decoded<msg::ReadyForQuery>('Z', "T").status, 'T');
  EXPECT_EQ(decoded<msg::CommandComplete>('C', cstr("INSERT 0 3")).tag, "INSERT 0 3");
  // Bytes after the tag's terminator are ignored.
  EXPECT_EQ(decoded<msg::CommandDescription>('m', cstr("SELECT") + "rest").tag, "SELECT");
  // One pool entry (17) precedes the parameters. The first has flag 0 and names oid 6 itself; the
  // second has flag 1 and index 0, which resolves to 17.
  const msg::ParameterDescription pd = decoded<msg::ParameterDescription>(
      't', be16(2) + be32(1) + be32(17) + cstr("bytes_udt") + "\x00"s + be32(6) + be32(-1) + be16(1) + "\x01"s +
               be32(0) + be32(-1) + be16(1));
  ASSERT_EQ(pd.params.size(), 2u);
  EXPECT_EQ(pd.params[0].type_oid, 6u);
  EXPECT_EQ(pd.params[1].type_oid, 17u);
  for (char empty : {'I', '1', '2', '3', 'n', 's', 'G'}) {
    EXPECT_TRUE(read_backend_message(empty, "", false)) << empty;
  }
  // An unrecognised type byte is not an error: it is kept in Other and the body is not
  // interpreted.
  EXPECT_EQ(decoded<msg::Other>('F', "anything").type, 'F');
  // Invalid UTF-8 in a string is replaced, never a failure.
  EXPECT_EQ(decoded<msg::CommandComplete>('C', "a\xff" "b\0"s).tag, "a\xEF\xBF\xBD" "b");
}

TEST(VerticaAuth, PasswordAnswersMatchAnIndependentDigest) {
  const AuthRequest md5{5, Bytes("\x01\x02\x03\x04", 4), std::nullopt};
  EXPECT_EQ(password_response(md5, "alice", std::string("secret")), "md2159190e4bb6e0c2d7f1d457d9eee2ff0");
  // A missing password still produces a digest answer; an empty result is kept for codes without a
  // password form.
  EXPECT_EQ(password_response(md5, "alice", std::nullopt), "md00f0e19d37f256601dd5929f9c023c012");
  Bytes user_salt;
  // The bytes run from 0 to 15, so the salt starts with a zero byte and gives a wrong digest if it
  // is handled as a C string.
  for (int i = 0; i < 16; ++i) user_salt.push_back(static_cast<char>(i));
  const AuthRequest sha{66048, Bytes("\x01\x02\x03\x04", 4), user_salt};
  EXPECT_EQ(password_response(sha, "alice", std::string("secret")),
            "sha512152e5b4a1f6f1e0631ee4f4ebb763d3dc9f94f03b1a14cb6551bad74b0b21e61fe9e1e7f2c472479a4592206db44b003"
            "01f2937c02bcd84368757e4716767b7a");
  // Code 3 returns the password unchanged, without prefix or digest.
  EXPECT_EQ(password_response(AuthRequest{3, "", std::nullopt}, "alice", std::string("plain")), "plain");
  EXPECT_EQ(password_response(AuthRequest{10, "", std::nullopt}, "alice", std::string("x")), std::nullopt);
}

}  // namespace
}  // namespace cv::vertica
