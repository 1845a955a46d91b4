// Replies assembled by hand from the token layouts, read back token by token;
// every cut of a valid reply and the lies a broken server may tell.
#include "engines/sqlserver/tokens.hpp"

#include <gtest/gtest.h>

#include "engines/sqlserver/test_bytes.hpp"

#include "engines/sqlserver/packets.hpp"

namespace cv::sqlserver {
namespace {

using testing::hex;
// The cast keeps the low eight bits, so le16 and the wider helpers below can pass masked or
// shifted parts without further care.
Bytes u8(unsigned v) { return Bytes(1, static_cast<char>(v)); }
Bytes le16(unsigned v) { return u8(v & 0xff) + u8((v >> 8) & 0xff); }
Bytes le32(std::uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
// Built from the narrower helpers, low half first: le32(0x01020304) gives the bytes 04 03 02 01,
// and le64 puts two such groups in a row.
Bytes le64(std::uint64_t v) { return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32)); }
Bytes wide(std::string_view s) { return utf16le_from_utf8(s).value(); }
// The length prefix counts UTF-16 units, not bytes, hence the division by two: "db1" is six bytes
// of text behind a prefix of 3. One prefix byte limits the text to 255 units; a longer one would
// wrap the count and spoil the bytes after it.
Bytes b_varchar(std::string_view s) { return u8(static_cast<unsigned>(wide(s).size() / 2)) + wide(s); }
// The same layout with a two-byte count, used for message texts, the routed host name and the
// table name of a text column.
Bytes us_varchar(std::string_view s) { return le16(static_cast<unsigned>(wide(s).size() / 2)) + wide(s); }

// Five bytes that follow the length in the type info of a character column. The last, 0x34, is
// sort id 52, which the collation test below maps to page 1252.
const Bytes kLatin1 = hex("0904d00034");  // en-US, code page 1252

// A column: user type, flags, type info, name.
Bytes column(std::string_view type_info, std::string_view name) {
  return le32(0) + le16(1) + Bytes(type_info) + b_varchar(name);
}

// One column with one value, in wire form and as the expected result. Tests that need just the
// column fill in the name and type info and leave the rest empty, since metadata() reads nothing
// else.
struct Sample {
  std::string name;
  Bytes type_info;
  Bytes value;  // as a ROW carries it
  Cell cell;    // through the page limits
  std::string type_name;
};

// One value for each type layout under test, shared by the whole-row, cut, damage and piecewise
// tests. The list has 26 entries, so a null bitmap over it takes four bytes; the damage test
// writes those four by hand and must gain a byte once the list passes 32.
std::vector<Sample> samples() {
  // Some values traced. Decimal "d": length 9, sign 1, then 0x00bc5ea8 = 12345000 at scale 4, so
  // 1234.5000; "neg" has sign 0, which means minus. Money sends its high half first: 0xffff8fb7
  // and 0x79f22087 join to -123456789012345 ten-thousandths. "dto" holds 0x9ab0 = 39600 seconds,
  // 11:00 UTC, and 0xff88 = -120 minutes, so 09:00 local. "bi" is 2^53 + 1, which a detour through
  // a double would lose. "nmax_unknown" announces no total, so just the zero chunk ends it.
  return {
      {"i", hex("38"), le32(static_cast<std::uint32_t>(-7)), Cell::Number{"-7"}, "int"},
      {"bi", hex("2608"), u8(8) + le64(9007199254740993ULL), Cell::Number{"9007199254740993"}, "bigint"},
      {"ti", hex("2601"), hex("01ff"), Cell::Number{"255"}, "tinyint"},
      {"d", hex("6a111204"), hex("0901") + hex("a85ebc0000000000"), Cell::Number{"1234.5000"}, "decimal"},
      {"neg", hex("6c110a02"), hex("0500") + hex("39300000"), Cell::Number{"-123.45"}, "numeric"},
      {"m", hex("6e08"), hex("08") + hex("b78fffff8720f279"), Cell::Number{"-12345678901.2345"}, "money"},
      {"sm", hex("6e04"), hex("04") + le32(12345000), Cell::Number{"1234.5"}, "smallmoney"},
      {"r", hex("6d04"), hex("04cdcccc3d"), Cell::Number{"0.1"}, "real"},
      {"f", hex("3e"), hex("0000000000002940"), Cell::Number{"12.5"}, "float"},
      {"b", hex("6801"), hex("0101"), Cell::Bool{true}, "bit"},
      {"nv", hex("e76400") + kLatin1, le16(8) + wide("h\xc3\xa9\xe2\x82\xac!"), Cell::Text{"h\xc3\xa9\xe2\x82\xac!", std::nullopt},
       "nvarchar"},
      {"v", hex("a76400") + kLatin1, le16(3) + hex("41e980"), Cell::Text{"A\xc3\xa9\xe2\x82\xac", std::nullopt}, "varchar"},
      {"cyr", hex("af0a00") + hex("1904d00034"), le16(1) + hex("c6"), Cell::Text{"\xd0\x96", std::nullopt}, "char"},
      {"dt2", hex("2a07"), hex("08") + hex("87ee977669") + hex("45460b"),
       Cell::Temporal{"2024-01-01 12:34:56.1234567", false}, "datetime2"},
      {"dto", hex("2b00"), hex("08") + hex("b09a00") + hex("45460b") + hex("88ff"),
       Cell::Temporal{"2024-01-01 09:00:00 -02:00", true}, "datetimeoffset"},
      {"t0", hex("2900"), hex("03") + hex("047400"), Cell::Temporal{"08:15:00", false}, "time"},
      {"dd", hex("28"), hex("03") + hex("45460b"), Cell::Temporal{"2024-01-01", false}, "date"},
      {"dt", hex("6f08"), hex("08") + le32(45349) + le32(25919999), Cell::Temporal{"2024-02-29 23:59:59.997", false},
       "datetime"},
      {"sdt", hex("6f04"), hex("04") + le16(0) + le16(61), Cell::Temporal{"1900-01-01 01:01:00", false}, "smalldatetime"},
      {"g", hex("2410"), hex("10") + hex("ff19966f868bd011b42d00c04fc964ff"),
       Cell::Text{"6F9619FF-8B86-11D0-B42D-00C04FC964FF", std::nullopt}, "uniqueidentifier"},
      {"vb", hex("a52000"), le16(3) + hex("00abff"), Cell::Binary{3, "00abff"}, "varbinary"},
      {"nmax", hex("e7ffff") + kLatin1, le64(6) + le32(2) + wide("a") + le32(4) + wide("bc") + le32(0),
       Cell::Text{"abc", std::nullopt}, "nvarchar"},
      {"nmax_unknown", hex("e7ffff") + kLatin1, le64(~0ULL - 1) + le32(2) + wide("z") + le32(0), Cell::Text{"z", std::nullopt},
       "nvarchar"},
      {"x", hex("f100"), le64(8) + le32(8) + wide("<a/>") + le32(0), Cell::Text{"<a/>", std::nullopt}, "xml"},
      {"var", hex("62") + le32(8016), le32(6) + hex("3800") + le32(42), Cell::Number{"42"}, "sql_variant"},
      {"txt", hex("23") + le32(2147483647) + kLatin1 + u8(1) + us_varchar("t"), u8(16) + Bytes(16, 'p') + Bytes(8, 's') +
       le32(2) + hex("6869"), Cell::Text{"hi", std::nullopt}, "text"},
  };
}

// The columns come in list order, and a row must carry its values in that same order, since
// nothing in a row names its column.
Bytes metadata(const std::vector<Sample>& s) {
  Bytes out = hex("81") + le16(static_cast<unsigned>(s.size()));
  for (const auto& c : s) out += column(c.type_info, c.name);
  return out;
}

// Collects tokens until the reader reports the end. Callers often pass a temporary reply and use
// the tokens after it is gone, so a token must own its bytes and not point into the reply.
std::vector<Token> read_all(std::string_view reply) {
  TokenReader reader(reply);
  std::vector<Token> out;
  for (;;) {
    // The result has two layers: an error, or a success whose inner optional is empty at the end
    // of the bytes. Both must be checked before the token is taken out.
    auto t = reader.next();
    // A failed expectation does not stop the test, so the line below still has to leave the loop
    // on an error; the caller's check of the token count then fails too.
    EXPECT_TRUE(t) << t.error();
    if (!t || !*t) return out;
    out.push_back(std::move(**t));
  }
}

TEST(Tokens, RowsOfEveryTypeDecodeToTheirCells) {
  const auto s = samples();
  // 0xd1 starts a plain ROW: the values follow back to back, with no bitmap, so a value read one
  // byte too short or too long shifts each later one and shows up there.
  Bytes row = hex("d1");
  for (const auto& c : s) row += c.value;
  const auto tokens = read_all(metadata(s) + row);
  ASSERT_EQ(tokens.size(), 2u);
  const auto& meta = std::get<ColMetadata>(tokens[0]);
  const auto metas = sqlserver_column_metas(meta.columns);
  const auto& values = std::get<Row>(tokens[1]).values;
  // An assert, because the loop below indexes values by the sample count.
  ASSERT_EQ(values.size(), s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(metas[i].name, s[i].name);
    EXPECT_EQ(metas[i].type_name, s[i].type_name) << s[i].name;
    // The limits, 262144 bytes of text and a head of 32 binary bytes, are above what any sample
    // holds, so no cell is cut here.
    EXPECT_EQ(sqlserver_cell(values[i], 262144, 32), s[i].cell) << s[i].name;
  }
}

// The five columns cover the different ways a length is written: one byte for the integer, decimal
// and bit, two bytes for the bounded nvarchar, eight for the max form.
TEST(Tokens, NullsByBitmapAndByLength) {
  const std::vector<Sample> cols = {
      {"a", hex("2604"), {}, {}, ""}, {"b", hex("e71400") + kLatin1, {}, {}, ""}, {"c", hex("e7ffff") + kLatin1, {}, {}, ""},
      {"d", hex("6a110a02"), {}, {}, ""}, {"e", hex("6801"), {}, {}, ""},
  };
  // NBCROW: a, c and e null by the bitmap; then ROW with each null by its own length form.
  const Bytes nbc = hex("d2") + u8(0b10101) + le16(2) + wide("x") + hex("0500") + hex("01000000");
  // Length 0 means null for the one-byte forms, 0xffff for the two-byte form, and all 64 bits set
  // for the long form. An empty string is a different thing: there the length of a two-byte form
  // is 0.
  const Bytes row = hex("d1") + hex("00") + le16(0xffff) + le64(~0ULL) + hex("00") + hex("00");
  const auto tokens = read_all(metadata(cols) + nbc + row);
  ASSERT_EQ(tokens.size(), 3u);
  const auto& first = std::get<Row>(tokens[1]).values;
  const auto& second = std::get<Row>(tokens[2]).values;
  // Bits 0, 2 and 4 are set, lowest bit first, so the row carries bytes for b and d alone. For d
  // these are length 5, sign 0 and magnitude 1 at scale 2, hence -0.01.
  const std::vector<Cell> want_first = {Cell::Null{}, Cell::Text{"x", std::nullopt}, Cell::Null{}, Cell::Number{"-0.01"},
                                        Cell::Null{}};
  for (std::size_t i = 0; i < cols.size(); ++i) {
    EXPECT_EQ(sqlserver_cell(first[i], kNoLimit, kNoLimit), want_first[i]) << i;
    EXPECT_EQ(sqlserver_cell(second[i], kNoLimit, kNoLimit), Cell(Cell::Null{})) << i;
  }
}

// The tokens that frame a result, joined in one reply with skippable ones among them, so a wrong
// skip would derail the tokens that come after it.
TEST(Tokens, CompletionMessagesEnvironmentAndLogin) {
  // Body order: number, state, severity, text, server, procedure, line. The same layout serves
  // errors and notices; the token byte in front, 0xaa or 0xab, tells them apart and becomes the
  // first field of ServerMessage.
  const Bytes error_body = le32(208) + u8(1) + u8(16) + us_varchar("Invalid object name 't'.") + b_varchar("db1") +
                           b_varchar("") + le32(3);
  const Bytes info_body = le32(5701) + u8(2) + u8(0) + us_varchar("Changed database context to 'app'.") +
                          b_varchar("db1") + b_varchar("p") + le32(1);
  const Bytes env_db = u8(1) + b_varchar("app") + b_varchar("master");
  const Bytes env_size = u8(4) + b_varchar("8000") + b_varchar("4096");
  // The new value here is eight raw bytes behind a byte count, not UTF-16 text, and the expected
  // EnvChange holds them unchanged.
  const Bytes env_tx = u8(8) + u8(8) + hex("0100000000000000") + u8(0);
  const Bytes env_route = u8(20) + le16(13) + u8(0) + le16(1434) + us_varchar("node2") + le16(0);
  // The two four-byte versions are read high byte first, against the little-endian habit of the
  // rest: 74 00 00 04 becomes 0x74000004.
  const Bytes ack_body = u8(1) + hex("74000004") + b_varchar("Microsoft SQL Server") + hex("0f0007d0");
  // Lengths are computed from the bodies, so a changed text keeps its token well formed. The
  // skipped tokens end in different ways: 0xa9 and 0xe5 by a two-byte length, 0x79 after four
  // fixed bytes, 0xae by an entry list closed with 0xff.
  const Bytes reply = hex("aa") + le16(static_cast<unsigned>(error_body.size())) + error_body +  //
                      hex("ab") + le16(static_cast<unsigned>(info_body.size())) + info_body +    //
                      hex("e3") + le16(static_cast<unsigned>(env_db.size())) + env_db +          //
                      hex("e3") + le16(static_cast<unsigned>(env_size.size())) + env_size +      //
                      hex("e3") + le16(static_cast<unsigned>(env_tx.size())) + env_tx +          //
                      hex("e3") + le16(static_cast<unsigned>(env_route.size())) + env_route +    //
                      hex("ad") + le16(static_cast<unsigned>(ack_body.size())) + ack_body +      //
                      // skipped: ORDER, RETURNSTATUS, FEATUREEXTACK, an unknown 0x2x token
                      hex("a9") + le16(2) + le16(1) + hex("79") + le32(0) + hex("ae") + u8(1) + le32(1) + u8(1) +
                      u8(0xff) + hex("e5") + le16(3) + "abc" +  //
                      hex("ff") + le16(0x11) + le16(0xc1) + le64(3) + hex("fd") + le16(0x20) + le16(0) + le64(0);
  // Nine tokens are expected; the four skipped ones leave no trace. Done holds its own token byte,
  // so the 0xff and 0xfd forms stay distinguishable.
  const std::vector<Token> want = {
      ServerMessage{true, 208, 1, 16, "Invalid object name 't'.", "db1", "", 3},
      ServerMessage{false, 5701, 2, 0, "Changed database context to 'app'.", "db1", "p", 1},
      EnvChange{1, "app", "master", 0},
      EnvChange{4, "8000", "4096", 0},
      EnvChange{8, hex("0100000000000000"), "", 0},
      EnvChange{20, "node2", "", 1434},
      LoginAck{1, 0x74000004, "Microsoft SQL Server", 0x0f0007d0},
      Done{0xff, 0x11, 0xc1, 3},
      Done{0xfd, kDoneAttention, 0, 0},
  };
  const auto got = read_all(reply);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].index(), want[i].index()) << i;
    // Visits the wanted token to learn its type, then takes the same type out of the token read.
    // If the kinds differ, std::get throws and the test fails there, after the index check has
    // named the position.
    std::visit(
        [&](const auto& w) {
          using T = std::decay_t<decltype(w)>;
          // The lambda is compiled for each alternative of the variant, also for the two that the
          // wanted list does not contain, so the comparison is left out for those at compile time.
          if constexpr (!std::is_same_v<T, ColMetadata> && !std::is_same_v<T, Row>) {
            EXPECT_TRUE(std::get<T>(got[i]) == w) << i;
          }
        },
        want[i]);
  }
}

// Cuts the reply after each byte count from zero to its full length. A cut between tokens must
// look like a plain end, and a cut inside one must say so, because the caller takes "cut short" as
// the signal to fetch more bytes.
TEST(Tokens, EveryCutOfAValidReplyIsAClearErrorOrATokenBoundary) {
  const auto s = samples();
  Bytes row = hex("d1");
  for (const auto& c : s) row += c.value;
  const Bytes msg = le32(1) + u8(1) + u8(1) + us_varchar("m") + b_varchar("") + b_varchar("") + le32(0);
  const Bytes full = metadata(s) + row + hex("aa") + le16(static_cast<unsigned>(msg.size())) + msg + hex("fd") +
                     le16(0) + le16(0) + le64(1);
  // The 3 is the message's token byte plus its two-byte length, which msg itself does not contain.
  // The last boundary is the complete reply, after its Done token.
  const std::size_t boundaries[] = {0, metadata(s).size(), metadata(s).size() + row.size(),
                                    metadata(s).size() + row.size() + 3 + msg.size(), full.size()};
  for (std::size_t n = 0; n <= full.size(); ++n) {
    TokenReader reader(std::string_view(full).substr(0, n));
    std::optional<std::string> error;
    // The full reply has four tokens, so a fifth call reports the end; ten calls leave room and
    // still stop a reader that makes no progress.
    for (int guard = 0; guard < 10; ++guard) {
      auto t = reader.next();
      if (!t) {
        error = t.error();
        break;
      }
      if (!*t) break;
    }
    const bool boundary = std::find(std::begin(boundaries), std::end(boundaries), n) != std::end(boundaries);
    if (boundary) {
      // The error is dereferenced only when the expectation fails, which is when it holds a text.
      EXPECT_FALSE(error) << n << ": " << *error;
    } else {
      // An assert, since the next line dereferences the error and must not run without one.
      ASSERT_TRUE(error) << n;
      EXPECT_NE(error->find("cut short"), std::string::npos) << n << ": " << *error;
    }
  }
}

// Each reply breaks one promise of the format and must give the exact sentence. Wrong input that
// is complete gets its own wording; input that merely ends too early says "cut short".
TEST(Tokens, LiesOfABrokenServerAreClearErrors) {
  const Bytes nv = metadata({{"n", hex("e7ffff") + kLatin1, {}, {}, ""}});
  const Bytes i4 = metadata({{"i", hex("2604"), {}, {}, ""}});
  // Pairs worth telling apart: a message length of 100 with four bytes behind it is cut inside the
  // token, while a length of 4 has its bytes but ends inside the message's fields. A long value of
  // 10 whose chunks end after 2 bytes is a false total, while a chunk of 1000 with 2 bytes left is
  // a cut. 00 d8 is the unit 0xd800, a high surrogate with no partner.
  const std::pair<Bytes, const char*> cases[] = {
      {hex("d1") + le32(1), "The server sent a row before its column list."},
      {hex("01"), "The server sent an unknown token 0x01."},
      {hex("ac") + le16(0), "The server sent token 0xAC, which is not read here."},
      {hex("81") + le16(1) + le32(0) + le16(0) + hex("99"), "The server sent a column of unknown type 0x99."},
      {hex("81") + le16(1) + le32(0) + le16(0) + hex("2a09") + b_varchar("t"), "The server sent a time scale of 9."},
      {nv + hex("d1") + le64(10) + le32(2) + wide("a") + le32(0), "The server announced a long value of 10 bytes and sent 2."},
      {nv + hex("d1") + le64(2) + le32(1000) + wide("a"), "The server's reply is cut short inside a long value."},
      {nv + hex("d1") + le64(2) + le32(2) + hex("00d8") + le32(0), "The UTF-16 text has an unpaired surrogate."},
      {i4 + hex("d1") + hex("03") + hex("010203"), "The server sent 3 bytes for a int value."},
      {hex("aa") + le16(100) + le32(1), "The server's reply is cut short inside a token."},
      {hex("aa") + le16(4) + le32(1), "The server's reply is cut short inside a server message."},
      // Counts and lengths far past the bytes sent.
      {hex("81") + le16(0xFFFE) + le32(0), "The server's reply is cut short inside a column description."},
      {nv + hex("d1") + le64(0x7FFFFFFFFFFFFFFF) + le32(0x7FFFFFFF) + wide("a"),
       "The server's reply is cut short inside a long value."},
      {i4 + hex("d1") + hex("ff") + hex("01"), "The server's reply is cut short inside a row."},
  };
  for (const auto& [reply, message] : cases) {
    TokenReader reader(reply);
    std::string error;
    // The first call may return the column list, and the next meets the bad row, so five calls are
    // enough. If no error comes, the string stays empty and the comparison below fails.
    for (int guard = 0; guard < 5 && error.empty(); ++guard) {
      auto t = reader.next();
      if (!t) error = t.error();
      else if (!*t) break;
    }
    EXPECT_EQ(error, message);
  }
}

// A long value in chunks of `chunk` bytes.
Bytes plp(std::string_view bytes, std::size_t chunk) {
  // The announced total comes first, then length-prefixed chunks, then a zero length that closes
  // the value. The chunk size must be above zero, or the loop would not advance.
  Bytes out = le64(bytes.size());
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const auto part = bytes.substr(at, chunk);
    out += le32(static_cast<std::uint32_t>(part.size())) + Bytes(part);
  }
  // An empty value gets no chunk at all: a total of 0 followed at once by this terminator, which
  // is how the empty varbinary case is written.
  return out + le32(0);
}

// A limit may shorten what is kept but not what is consumed. Each case therefore checks the
// shortened cell and then the completion behind the row.
TEST(Tokens, LongValuesUnderALimitKeepTheHeadAndReadTheRest) {
  // One character of four bytes in UTF-8 and a surrogate pair of two units in UTF-16.
  const Bytes emoji = "\xf0\x9f\x98\x80";
  struct Case {
    const char* name;
    Bytes type_info;
    Bytes value;
    std::uint64_t text_limit, binary_limit;
    Cell want;
  };
  // The text limit counts UTF-8 bytes. Six 0xe9 bytes in page 1252 become six two-byte letters, so
  // a limit of 4 keeps two of them. A text exactly at its limit is not marked as truncated. Odd
  // chunk sizes such as 3 and 5 split a UTF-16 unit across chunks, so the reader has to carry the
  // half over.
  const Case cases[] = {
      {"nvarchar(max) past the limit", hex("e7ffff") + kLatin1, plp(wide(std::string(300000, 'a')), 8000), 262144, 32,
       Cell::Text{std::string(262144, 'a'), true}},
      {"nvarchar(max) whole without one", hex("e7ffff") + kLatin1, plp(wide(std::string(300000, 'a')), 8000), kNoLimit,
       kNoLimit, Cell::Text{std::string(300000, 'a'), std::nullopt}},
      {"nvarchar(max) at the limit", hex("e7ffff") + kLatin1, plp(wide("abcd"), 3), 4, 32, Cell::Text{"abcd", std::nullopt}},
      {"a pair cut by the kept head", hex("e7ffff") + kLatin1, plp(wide("ab" + emoji + "cdefgh"), 5), 2, 32,
       Cell::Text{"ab", true}},
      {"varchar(max) in code page 1252", hex("a7ffff") + kLatin1, plp(hex("e9e9e9e9e9e9"), 4), 4, 32,
       Cell::Text{"\xc3\xa9\xc3\xa9", true}},
      {"varbinary(max) of 1 MB", hex("a5ffff"), plp(Bytes(1048576, '\x01'), 8000), 262144, 32,
       Cell::Binary{1048576, [] {
                      // 32 bytes of value 1 give 64 hex digits, while the cell still reports the
                      // full 1048576 bytes.
                      std::string h;
                      for (int i = 0; i < 32; ++i) h += "01";
                      return h;
                    }()}},
      {"empty varbinary(max)", hex("a5ffff"), plp("", 1), 262144, 32, Cell::Binary{0, ""}},
  };
  for (const auto& c : cases) {
    const Bytes reply = metadata({{"v", c.type_info, {}, {}, ""}}) + hex("d1") + c.value + hex("fd") + le16(0x10) +
                        le16(0xc1) + le64(1);
    TokenReader reader(reply);
    // Must come before the row is read, because the reader applies the limits while it takes in
    // the value.
    reader.set_value_limits(c.text_limit, c.binary_limit);
    ASSERT_TRUE(reader.next().value()) << c.name;
    auto row = reader.next();
    ASSERT_TRUE(row && *row) << c.name << ": " << (row ? "" : row.error());
    // The same limits are given again for the conversion: the reader limits what is stored, and
    // sqlserver_cell limits what is shown.
    EXPECT_EQ(sqlserver_cell(std::get<Row>(**row).values[0], c.text_limit, c.binary_limit), c.want) << c.name;
    // The rest was read: the completion follows.
    auto done = reader.next();
    // Had the reader stopped at the kept head, the leftover bytes of the value would be taken for
    // the next token here.
    ASSERT_TRUE(done && *done) << c.name;
    EXPECT_EQ(std::get<Done>(**done).row_count, 1u) << c.name;
  }
}

// Random damage to a valid reply must end in tokens or a clear error, never
// a crash or a read past the bytes (the sanitizers watch), and never a loop.
TEST(Tokens, DamagedRepliesNeverCrashOrHang) {
  const auto s = samples();
  // A 0xd2 row with no null bit set, so the values of each sample follow. The damage can thus also
  // hit the bitmap and make the reader expect fewer values than were sent.
  Bytes row = hex("d2") + u8(0) + u8(0) + u8(0) + u8(0);
  for (const auto& c : s) row += c.value;
  const Bytes reply = metadata(s) + row + hex("fd") + le16(0x10) + le16(0xc1) + le64(1);
  std::uint32_t seed = 12345;
  // A fixed seed and unsigned wraparound give the same damage on each run, so a failing round
  // number can be replayed.
  const auto rnd = [&] { return seed = seed * 1664525u + 1013904223u; };
  int errors = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes damaged = reply;
    // One to four bytes are overwritten per round. A byte may be replaced by its own value, so a
    // round may also end without an error.
    for (int k = 0, n = 1 + static_cast<int>(rnd() % 4); k < n; ++k) {
      damaged[rnd() % damaged.size()] = static_cast<char>(rnd() >> 24);
    }
    TokenReader reader(damaged);
    std::size_t steps = 0;
    for (;; ++steps) {
      // Each token takes at least one byte, so a reader that has returned more tokens than the
      // reply has bytes is standing still.
      ASSERT_LE(steps, damaged.size()) << round;
      auto t = reader.next();
      if (!t) {
        EXPECT_FALSE(t.error().empty());
        ++errors;
        break;
      }
      if (!*t) break;
    }
  }
  // Guards the test itself: if no round gave an error, the damage would not be reaching the
  // reader.
  EXPECT_GT(errors, 0);
}

// The five collation bytes: the locale id (20 bits, its top four an
// alternative sort), the flags with the UTF-8 bit, the version and the SQL
// sort id.
TEST(Collations, CodePageOfEachFamily) {
  // The bytes are little-endian. 04 08 d2 reads as locale 0x20804, where the 2 on top is the sort
  // and 0x0804 the language that picks page 936. A 04 in the fourth byte is the UTF-8 bit and wins
  // over the locale. A last byte other than zero is a sort id, and one with no page of its own,
  // such as 183, falls back to the locale.
  const std::pair<const char*, unsigned> cases[] = {
      // Windows collations, by the locale's language
      {"0904d00000", 1252},   // Latin1_General_CI_AS
      {"1904d00000", 1251},   // Cyrillic_General_CI_AS
      {"0504d00000", 1250},   // Czech_CI_AS
      {"1f04d00000", 1254},   // Turkish_CI_AS
      {"1104d00000", 932},    // Japanese_CI_AS
      {"1104d10000", 932},    // Japanese_Unicode_CI_AS (sort 1)
      {"1204d10000", 949},    // Korean_Wansung_Unicode_CI_AS
      {"0704d10000", 1252},   // German_PhoneBook_CI_AS
      {"0e04d10000", 1250},   // Hungarian_Technical_CI_AS
      {"1a0cd00000", 1251},   // Serbian_Cyrillic_100_CI_AS
      {"1a08d00000", 1250},   // Serbian_Latin_100_CI_AS
      {"2c04d00000", 1254},   // Azeri_Latin_100_CI_AS
      {"2c08d00000", 1251},   // Azeri_Cyrillic_100_CI_AS
      {"3f04d00000", 1251},   // Kazakh_100_CI_AS
      {"1e04d00000", 874},    // Thai_CI_AS
      {"2a04d00000", 1258},   // Vietnamese_CI_AS
      // Chinese: the sort bits above the language do not change the code page
      {"0408d00000", 936},    // Chinese_PRC_CI_AS
      {"0408d20000", 936},    // Chinese_PRC_Stroke_CI_AS
      {"0410d00000", 936},    // Chinese_Singapore
      {"0404d00000", 950},    // Chinese_Taiwan_Stroke_CI_AS
      {"0404d30000", 950},    // Chinese_Taiwan_Bopomofo_CI_AS
      {"040cd00000", 950},    // Chinese_Hong_Kong_Stroke_90_CI_AS
      // UTF-8, whatever the locale
      {"0904d00400", 65001},  // Latin1_General_100_CI_AS_SC_UTF8
      {"0408d00400", 65001},
      // SQL collations, by the sort id
      {"0904d00020", 437},    // SQL_Latin1_General_CP437_CI_AS (32)
      {"0904d0001e", 437},    // SQL_Latin1_General_CP437_BIN (30)
      {"0904d0002a", 850},    // SQL_Latin1_General_CP850_CI_AS (42)
      {"0904d0003c", 850},    // SQL_Scandinavian_CP850_CI_AS (60)
      {"0904d00034", 1252},   // SQL_Latin1_General_CP1_CI_AS (52)
      {"0904d00051", 1250},   // SQL_Latin1_General_CP1250_CS_AS (81)
      {"0504d00054", 1250},   // SQL_Czech_CP1250_CI_AS (84)
      {"0904d0006a", 1251},   // SQL_Latin1_General_CP1251_CI_AS (106)
      {"0904d00072", 1253},   // SQL_Latin1_General_CP1253_CI_AS (114)
      {"0904d00082", 1254},   // SQL_Latin1_General_CP1254_CI_AS (130)
      {"0904d0008a", 1255},   // SQL_Latin1_General_CP1255_CI_AS (138)
      {"0904d00092", 1256},   // SQL_Latin1_General_CP1256_CI_AS (146)
      {"0904d0009a", 1257},   // SQL_Latin1_General_CP1257_CI_AS (154)
      {"0604d000b7", 1252},   // SQL_Danish_Pref_CP1_CI_AS (183): by its locale
  };
  for (const auto& [bytes, page] : cases) {
    SCOPED_TRACE(bytes);
    const Bytes b = hex(bytes);
    std::array<std::uint8_t, 5> c{};
    // Goes through an unsigned type because char may be signed, and 0xd0 would then be negative.
    for (int i = 0; i < 5; ++i) c[i] = static_cast<std::uint8_t>(b[i]);
    EXPECT_EQ(collation_code_page(c), page);
  }
}

// Narrow text per collation: the single-byte code pages by their byte table,
// the others by the converter; a byte a code page leaves undefined is an error.
TEST(Tokens, NarrowTextIsReadInItsCollationsCodePage) {
  struct Case {
    const char* collation;
    Bytes bytes;
    std::optional<std::string> want;  // none: the value is refused
  };
  // The same letter from different pages shows that the collation is obeyed: e acute is 0xe9 in
  // 1252 and 0x82 in CP437. One Chinese character is reached from GBK, Big5 and UTF-8 bytes alike.
  const Case cases[] = {
      {"0904d00034", hex("636166e9"), "caf\xc3\xa9"},
      {"0904d00034", hex("80209f"), "\xe2\x82\xac \xc5\xb8"},  // euro sign, Y with diaeresis
      {"0904d00034", hex("6181"), std::nullopt},                  // 0x81 means nothing in 1252
      {"1904d00034", hex("cff0e8e2e5f2"), "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {"0504d00034", hex("b9e6"), "\xc4\x85\xc4\x87"},  // Polish in 1250
      {"1104d00034", hex("82a082a2"), "\xe3\x81\x82\xe3\x81\x84"},  // Shift-JIS, two bytes each
      {"0904d00034", hex("616263"), "abc"},
      {"0904d00020", hex("8281"), "\xc3\xa9\xc3\xbc"},      // CP437: e acute, u diaeresis
      {"0904d0002a", hex("9bd0"), "\xc3\xb8\xc3\xb0"},      // CP850: o slash, eth
      {"0408d20000", hex("d6d0"), "\xe4\xb8\xad"},           // GBK under Chinese_PRC_Stroke
      {"0404d00000", hex("a4a4"), "\xe4\xb8\xad"},           // Big5 under Chinese_Taiwan_Stroke
      {"0904d00400", hex("e4b8ad"), "\xe4\xb8\xad"},         // UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collation + std::string(" ") + c.bytes);
    // A varchar column of up to 8000 bytes. Its length counts bytes of the narrow text, not
    // characters, so the two Shift-JIS characters have length 4.
    const Bytes reply = hex("81") + le16(1) + column(hex("a7") + le16(8000) + hex(c.collation), "v") + hex("d1") +
                        le16(static_cast<unsigned>(c.bytes.size())) + c.bytes + hex("fd") + le16(0x10) + le16(0xc1) + le64(1);
    TokenReader reader(reply);
    ASSERT_TRUE(reader.next().value());
    auto row = reader.next();
    // The column list has been read without error by now; the undefined byte is refused when the
    // row is decoded, and the message names the code page.
    if (!c.want) {
      ASSERT_FALSE(row);
      EXPECT_NE(row.error().find("not valid in code page"), std::string::npos) << row.error();
      continue;
    }
    ASSERT_TRUE(row && *row) << (row ? "" : row.error());
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(sqlserver_cell(std::get<Row>(**row).values[0], kNoLimit, kNoLimit), (Cell::Text{*c.want, std::nullopt}));
  }
}

// As the connection reads a reply: the bytes come a few at a time, and what
// the reader took is not handed back. Rows read so must be the rows read
// whole, with the bytes of a long value dropped as they are read.
TEST(Tokens, RowsReadInPiecesAreTheRowsReadWhole) {
  const auto s = samples();
  Bytes values;
  for (const auto& c : s) values += c.value;
  Bytes nulls = hex("d2");
  // The bitmap bytes alternate: 0x55 makes columns 0, 2, 4 and 6 of its group null, 0xff the whole
  // group. Spare bits in the last byte are set too and belong to no column.
  for (std::size_t i = 0; i < (s.size() + 7) / 8; ++i) nulls += u8(i % 2 ? 0xff : 0x55);
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Must mirror the bitmap above, as a null column sends no bytes. Of the 26 columns, 1, 3, 5,
    // 7, 17, 19, 21 and 23 are carried.
    if (!((i / 8) % 2) && !(0x55 >> (i % 8) & 1)) nulls += s[i].value;
  }
  const Bytes reply = metadata(s) + hex("d1") + values + nulls + hex("d1") + values + hex("fd") + le16(0x10) + le16(0xc1) + le64(3);
  const auto cells_of = [&](TokenReader& reader, auto&& more) {
    std::vector<std::vector<Cell>> rows;
    for (;;) {
      auto token = reader.next();
      // Being cut short is not final while more() can supply bytes; the same token is then asked
      // for again. Any other error, or no more bytes, ends the reading.
      if (!token && is_cut_short(token.error()) && more()) continue;
      EXPECT_TRUE(token) << token.error();
      if (!token || !*token) return rows;
      if (auto* row = std::get_if<Row>(&**token)) {
        auto& cells = rows.emplace_back();
        for (const Value& v : row->values) cells.push_back(sqlserver_cell(v, 4, 32));
      }
    }
  };
  TokenReader whole(reply);
  // A text limit of 4 cuts most of the longer samples, so the comparison also covers a kept head
  // whose rest arrives in later pieces.
  whole.set_value_limits(4, 32);
  const auto want = cells_of(whole, [] { return false; });
  ASSERT_EQ(want.size(), 3u);
  // The row after the null-bitmap row must equal the one before it, which shows that no null state
  // is carried from row to row.
  EXPECT_EQ(want[0], want[2]);
  for (const std::size_t piece : {1u, 2u, 7u, 64u}) {
    SCOPED_TRACE(piece);
    TokenReader reader({});
    reader.set_value_limits(4, 32);
    std::size_t at = 0;
    std::size_t have = 0;
    // `at` is the place in the reply of the first byte the reader has not taken, and `have` the
    // count of bytes that have arrived. The offset is added before rebind, because the new view
    // begins at that place and what lies before it is no longer visible to the reader.
    const auto more = [&] {
      at += reader.offset();
      if (have == reply.size()) return false;
      have = std::min(reply.size(), have + piece);
      reader.rebind(std::string_view(reply).substr(at, have - at));
      return true;
    };
    more();
    std::vector<std::vector<Cell>> got;
    for (;;) {
      auto token = reader.next();
      if (!token && is_cut_short(token.error()) && more()) continue;
      ASSERT_TRUE(token) << token.error();
      // Drops the finished token from the view, so later tokens cannot depend on its bytes.
      at += reader.offset();
      reader.rebind(std::string_view(reply).substr(at, have - at));
      // An empty result means that the view ended between two tokens, which with small pieces
      // happens long before the reply is over. The loop stops once the last byte has arrived.
      if (!*token) {
        if (have < reply.size() && more()) continue;
        break;
      }
      if (auto* row = std::get_if<Row>(&**token)) {
        auto& cells = got.emplace_back();
        for (const Value& v : row->values) cells.push_back(sqlserver_cell(v, 4, 32));
      }
    }
    EXPECT_EQ(got, want);
    // The offsets add up to the length of the reply, so no byte was skipped or counted twice over
    // the rebinds.
    EXPECT_EQ(at, reply.size());
  }
}

}  // namespace
}  // namespace cv::sqlserver
