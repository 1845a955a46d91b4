// Request frames byte for byte, and response frames read whole, cut or broken.
#include "engines/cassandra/protocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

#include <fmt/format.h>

namespace cv::cassandra {
namespace {

// Builds the wire's big-endian 16-bit number: u16(0x0031) gives the bytes 00 31. Only the low 16
// bits are kept, so a count above 65535 would be written as a smaller one.
std::string u16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string u32(std::uint32_t v) { return u16(v >> 16) + u16(v & 0xFFFF); }
// A string with a two-byte length, counted in bytes rather than characters. Text past 65535 bytes
// would get a wrapped length in front of all its bytes, so longer values go through bytes()
// instead.
std::string str(std::string_view s) { return u16(static_cast<unsigned>(s.size())) + std::string(s); }
// The same with a four-byte length: bytes("ST") is 00 00 00 02 53 54. It serves for values and
// also for the CQL text of a request.
std::string bytes(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())) + std::string(s); }
// A length of -1 with no bytes after it is a null. bytes("") has length 0 and is a present, empty
// value.
const std::string kNull = u32(0xFFFFFFFFu);

// Writes the nine header bytes and the body. 0x84 is the response bit 0x80 with version 4. The
// length is taken from the body, so tests that need a header disagreeing with its body build it by
// hand.
std::string response(std::uint8_t flags, std::int16_t stream, Opcode op, const std::string& body) {
  return std::string{static_cast<char>(0x84), static_cast<char>(flags)} + u16(static_cast<std::uint16_t>(stream)) +
         static_cast<char>(op) + u32(static_cast<std::uint32_t>(body.size())) + body;
}

// Views the string without owning it. The temporaries passed to feed() live only until that call
// returns, so a reader that needs the bytes later has to hold its own copy.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A Rows result of (id int, name text, tags list<text>), two rows.
std::string rows_body(bool has_more) {
  // Kind 2 is Rows. Flag 0x0001 means that keyspace and table are sent once for all columns, and
  // 0x0002 that a paging state follows the column count, which fixes the order of the next two
  // lines.
  std::string b = u32(2) + u32(0x0001 | (has_more ? 0x0002 : 0)) + u32(3);
  if (has_more) b += bytes("STATE");
  b += str("shop") + str("items");
  // Type codes follow each name: 0x0009 is int, 0x000D is text, and 0x0020 is a list, which needs
  // the code of its element type right after it.
  b += str("id") + u16(0x0009) + str("name") + u16(0x000D) + str("tags") + u16(0x0020) + u16(0x000D);
  b += u32(2);
  // The list value is a count and then length-prefixed elements, 4 + 4 + 1 = 9 bytes, wrapped in a
  // length of its own.
  b += bytes(u32(7)) + bytes("héllo") + bytes(u32(1) + bytes("a"));
  // The name is null, while the list is present with a count of zero, so the two must come out
  // differently: as a null cell and as [].
  b += bytes(u32(8)) + kNull + bytes(u32(0));
  return b;
}

TEST(CqlProtocol, RequestsAreWrittenAsTheServerReadsThem) {
  // The explicit length keeps the zero flags byte, at which a plain literal would end.
  const std::string header("\x04\x00", 2);
  // The body length is 2 for the map count, then 2 plus the text for each string: "CQL_VERSION"
  // takes 13 and "3.0.0" takes 7. The total is 84.
  EXPECT_EQ(encode_startup(1, "drv", "1.0", "App"),
            header + u16(1) + "\x01" + u32(2 + 13 + 7 + 13 + 5 + 16 + 5 + 18 + 5) + u16(4) + str("CQL_VERSION") +
                str("3.0.0") + str("DRIVER_NAME") + str("drv") + str("DRIVER_VERSION") + str("1.0") +
                str("APPLICATION_NAME") + str("App"));
  EXPECT_EQ(encode_options(9), header + u16(9) + "\x05" + u32(0));
  // The token is NUL, user, NUL, password: 4 bytes here, and 8 with the length in front.
  EXPECT_EQ(encode_auth_response(2, "u", "p"), header + u16(2) + "\x0F" + u32(8) + bytes(std::string("\0u\0p", 4)));

  QueryParameters p;
  p.consistency = Consistency::quorum;
  p.values = {std::string("\x00\x00\x00\x05", 4), std::nullopt};
  p.page_size = 100;
  p.paging_state = "ST";
  p.serial_consistency = Consistency::local_serial;
  // The flags byte 0x1D is 0x01 values, 0x04 page size, 0x08 paging state and 0x10 serial
  // consistency; 0x02 for skipping metadata stays clear. The optional parts must follow in this
  // order, since nothing but the flags tells the server which are there.
  std::string params = u16(0x0004) + "\x1D" + u16(2) + bytes(std::string("\0\0\0\x05", 4)) + kNull + u32(100) +
                       bytes("ST") + u16(0x0009);
  // Tracing is asked for in the header's flags byte, not in the parameters. The 12 is a four-byte
  // length and the 8 characters of the query.
  const std::string traced_query = std::string("\x04\x02", 2) + u16(3) + "\x07" +
                                   u32(static_cast<std::uint32_t>(12 + params.size())) + bytes("SELECT 1") + params;
  EXPECT_EQ(encode_query(3, "SELECT 1", p, true), traced_query);
  EXPECT_EQ(encode_prepare(4, "SELECT ?"), header + u16(4) + "\x09" + u32(12) + bytes("SELECT ?"));
  QueryParameters plain;
  // With default parameters only the consistency and a zero flags byte follow the id: 4 + 2 + 1 =
  // 7. The zero is appended as a char because the literal "\0" would append nothing.
  EXPECT_EQ(encode_execute(5, "ID", plain, false), header + u16(5) + "\x0A" + u32(7) + str("ID") + u16(0x000A) + '\0');

  // One prepared and one text statement, so that both forms of a batch entry are written in the
  // same frame.
  auto batch = encode_batch(6, {{std::string("P1"), "", {std::string("v")}}, {std::nullopt, "DELETE", {}}},
                            Consistency::one, Consistency::serial, false);
  ASSERT_TRUE(batch.has_value());
  // The leading zero marks a logged batch. Each entry then starts with its kind: 1 with a
  // short-string id, or 0 with long-string CQL. The value count is written even when it is zero,
  // as for DELETE.
  std::string body = std::string(1, '\0') + u16(2) + '\x01' + str("P1") + u16(1) + bytes("v") + '\0' +
                     bytes("DELETE") + u16(0) + u16(0x0001) + '\x10' + u16(0x0008);
  EXPECT_EQ(*batch, header + u16(6) + "\x0D" + u32(static_cast<std::uint32_t>(body.size())) + body);
  // The statement count has 16 bits, so 65536 would be sent as 0. Encoding has to fail instead of
  // writing a batch that claims to be empty.
  std::vector<BatchStatement> too_many(65536);
  EXPECT_FALSE(encode_batch(7, too_many, Consistency::one, std::nullopt, false).has_value());
}

TEST(CqlProtocol, FramesArriveInPiecesWithTracingAndWarnings) {
  const std::string trace(16, '\x11');
  // The flags decide what stands before the result itself: first the 16-byte tracing id, then the
  // list of warnings. The second frame sets neither flag, so its body is only the Void kind.
  std::string wire = response(frame_flag::tracing | frame_flag::warning, 9, Opcode::result,
                              trace + u16(2) + str("w1") + str("w2") + rows_body(true)) +
                     response(0, 10, Opcode::result, u32(1));
  FrameReader reader;
  std::vector<Frame> frames;
  // One byte at a time: nothing is returned until a frame is whole.
  for (char c : wire) {
    reader.feed(span_of(std::string(1, c)));
    auto f = reader.next();
    // There are two layers to check: the outer result fails for a broken frame, while an empty
    // optional inside a good result only means that more bytes are needed.
    ASSERT_TRUE(f.has_value()) << f.error().message;
    if (*f) frames.push_back(std::move(**f));
  }
  ASSERT_EQ(frames.size(), 2u);
  // Reads that end inside a frame: every frame still comes out whole.
  FrameReader straddled;
  std::vector<Frame> again;
  const std::string twice = wire + wire;
  // Seven bytes are fewer than the nine of a header, so headers are split as well as bodies.
  // substr shortens the last piece by itself.
  for (std::size_t at = 0; at < twice.size(); at += 7) {
    straddled.feed(span_of(twice.substr(at, 7)));
    // Drains the reader after each feed until it has no whole frame left; the start of a following
    // frame stays inside for the next piece.
    while (true) {
      auto f = straddled.next();
      ASSERT_TRUE(f.has_value()) << f.error().message;
      if (!*f) break;
      again.push_back(std::move(**f));
    }
  }
  ASSERT_EQ(again.size(), 4u);
  // Index 2 is the first frame of the second copy of the wire. Equal bodies show that the reader
  // did not drift after cutting two frames.
  EXPECT_EQ(again[2].body, frames[0].body);
  EXPECT_EQ(again[3].header.stream, 10);
  EXPECT_EQ(frames[0].header.stream, 9);
  EXPECT_EQ(frames[0].tracing_id, trace);
  EXPECT_EQ(frames[0].warnings, (std::vector<std::string>{"w1", "w2"}));

  // The text limit of 3 counts bytes: "h" and the two bytes of "é" fill it, so "héllo" becomes
  // "hé" and is marked as cut.
  auto page = decode_result_page(frames[0], 3, 32);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(page->columns, (std::vector<ColumnMeta>{{"id", "int", true}, {"name", "text", false},
                                                    {"tags", "list<text>", false}}));
  ASSERT_EQ(page->rows.size(), 2u);
  // The limit also applies to the JSON text of a list: ["a"] is 5 bytes and is cut after 3, which
  // leaves text that is no longer valid JSON. The [] of the next row fits uncut.
  EXPECT_EQ(page->rows[0], (CellRow{Cell::number("7"), Cell::text("hé", true), Cell::json("[\"a", true)}));
  EXPECT_EQ(page->rows[1], (CellRow{Cell::number("8"), Cell::null(), Cell::json("[]")}));
  EXPECT_EQ(page->warnings, (std::vector<std::string>{"w1", "w2"}));
  auto more = read_result(frames[0].body);
  ASSERT_TRUE(more.has_value());
  EXPECT_EQ(more->rows.paging_state, "STATE");

  // A Void result is a success with neither columns nor rows, not an error.
  auto void_page = decode_result_page(frames[1], 10, 10);
  ASSERT_TRUE(void_page.has_value());
  EXPECT_TRUE(void_page->columns.empty());
  EXPECT_TRUE(void_page->rows.empty());
}

TEST(CqlProtocol, BrokenHeadersAreRefusedBeforeTheBodyArrives) {
  struct Case {
    std::string header;
    std::string says;
  };
  // Each case is a bare nine-byte header, so the refusal can rest on nothing else. The first has
  // the version right but lacks the response bit; the second has the bit but version 3.
  const Case cases[] = {
      {std::string{0x04, 0, 0, 1, 0x08} + u32(0), "version"},
      {std::string{static_cast<char>(0x83), 0, 0, 1, 0x08} + u32(0), "version"},
      {std::string{static_cast<char>(0x84), 0, 0, 1, 0x42} + u32(0), "opcode"},
      {std::string{static_cast<char>(0x84), 0, 0, 1, 0x08} + u32(kMaxFrameBody + 1), "256 MiB"},
      {std::string{static_cast<char>(0x84), 1, 0, 1, 0x08} + u32(0), "compressed"},
  };
  for (const auto& c : cases) {
    FrameReader reader;
    reader.feed(span_of(c.header));
    auto f = reader.next();
    ASSERT_FALSE(f.has_value()) << c.says;
    EXPECT_NE(f.error().message.find(c.says), std::string::npos) << f.error().message;
  }
  // A legal but huge length waits for its bytes; nothing is read yet.
  FrameReader waiting;
  // The limit itself is allowed: a length of exactly 256 MiB is accepted and waits, while one byte
  // more was refused above.
  waiting.feed(span_of(std::string{static_cast<char>(0x84), 0, 0, 1, 0x08} + u32(kMaxFrameBody)));
  auto f = waiting.next();
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->has_value());
}

TEST(CqlProtocol, CutOrForgedBodiesAreErrorsAtEveryLength) {
  // A Prepared body has two sets of metadata. The markers come first, with one partition key index
  // (0) between the counts and the names; the result columns follow, here with flag 0x0004 for
  // metadata left out and a count of zero.
  const std::string prepared = u32(4) + str("PID") + u32(0x0001) + u32(1) + u32(1) + u16(0) + str("ks") + str("t") +
                               str("k") + u16(0x0009) + u32(0x0004) + u32(0);
  const std::string bodies[] = {rows_body(true), rows_body(false), prepared, u32(3) + str("shop"),
                                u32(5) + str("CREATED") + str("TABLE") + str("ks") + str("t")};
  for (const auto& body : bodies) {
    ASSERT_TRUE(read_result(body).has_value()) << read_result(body).error().message;
    // Each proper prefix must fail, the empty one included. That holds only if the reader checks
    // what remains before each read and accepts no body that stops between two fields.
    for (std::size_t n = 0; n < body.size(); ++n) {
      auto r = read_result(std::string_view(body).substr(0, n));
      EXPECT_FALSE(r.has_value()) << n;
    }
  }
  auto p = read_result(prepared);
  EXPECT_EQ(p->prepared.id, "PID");
  ASSERT_EQ(p->prepared.markers.size(), 1u);
  EXPECT_EQ(p->prepared.markers[0].name, "k");
  EXPECT_EQ(p->prepared.partition_key_indexes, std::vector<std::uint16_t>{0});

  // An unknown kind, a row count and a column count with nothing behind them, an unknown type
  // code, and a Void result with bytes left over: a body must be used up exactly, not merely be
  // long enough.
  const std::string forged[] = {
      u32(9),
      u32(2) + u32(0x0001) + u32(1) + str("k") + str("t") + str("c") + u16(0x0009) + u32(0x7FFFFFFF),
      u32(2) + u32(0x0001) + u32(0x7FFFFFFF) + str("k") + str("t"),
      u32(2) + u32(0x0001) + u32(1) + str("k") + str("t") + str("c") + u16(0x0099) + u32(0),
      u32(1) + "extra",
  };
  for (const auto& body : forged) {
    auto r = read_result(body);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("The server sent a broken frame: ")) << r.error().message;
  }

  // A value that does not fit its column type fails the page as a whole.
  std::string bad_row = u32(2) + u32(0x0001) + u32(1) + str("k") + str("t") + str("c") + u16(0x0009) + u32(1) +
                        bytes("xy");
  // Only the body is set. The header keeps its defaults, opcode error and length 0, so these tests
  // rely on decode_result_page working from the body and not from the header.
  Frame frame;
  frame.body = bad_row;
  auto page = decode_result_page(frame, 10, 10);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().kind, ErrorKind::internal);
  EXPECT_TRUE(page.error().message.starts_with("Could not read the result: int: ")) << page.error().message;

  // Reading succeeds because the row's lengths are right and values stay raw at this stage. The
  // two bytes "xy" fail only when they are decoded as a four-byte int, with the same message on
  // both paths.
  auto bad = read_result(bad_row);
  ASSERT_TRUE(bad.has_value());
  auto collected = collect_result_rows(*bad);
  ASSERT_FALSE(collected.has_value());
  EXPECT_EQ(collected.error().message, page.error().message);
  auto inserted = collect_result_rows(*read_result(u32(1)));
  ASSERT_TRUE(inserted.has_value());
  EXPECT_TRUE(inserted->empty());
  auto good = collect_result_rows(*read_result(rows_body(false)));
  ASSERT_TRUE(good.has_value());
  ASSERT_EQ(good->size(), 2u);
  EXPECT_FALSE((*good)[1][1].has_value());
  EXPECT_EQ(cql_value_text(*(*good)[0][2]), "[\"a\"]");

  auto err = read_error(u32(0x2200) + str("unconfigured table x"));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code, 0x2200);
  EXPECT_EQ(err->message, "unconfigured table x");
  // The message claims 30 bytes and 5 follow; the code in front must not be returned with a
  // shortened text.
  EXPECT_FALSE(read_error(u32(0x2200) + u16(30) + "short").has_value());
}

// Counts a hostile server declares are refused before anything is reserved
// by them: the whole Rows reply is a few bytes.
TEST(CqlProtocol, DeclaredCountsPastTheBytesAreRefused) {
  const std::string head = u32(2) + u32(0x0001);
  const std::string one_int = head + u32(1) + str("k") + str("t") + str("c") + u16(0x0009);
  const std::string one_list = head + u32(1) + str("k") + str("t") + str("c") + u16(0x0020) + u16(0x0009);
  std::string deep = head + u32(1) + str("k") + str("t") + str("c");
  // Each level costs two bytes, so without a depth limit a short body could drive the type reader
  // into very deep recursion.
  for (int i = 0; i < 40; ++i) deep += u16(0x0020);
  deep += u16(0x0009) + u32(0);
  // Counts are signed on the wire, so 0xFFFFFFFF is -1 and 0x80000000 is the lowest 32-bit number;
  // converted to an unsigned size unchecked, they would become huge. In the tuple case 65535
  // components would need at least 131070 bytes, and 6 follow.
  struct Case {
    const char* name;
    std::string body;
    std::string says;
  } cases[] = {
      {"no columns and 2^31-1 rows", head + u32(0) + str("k") + str("t") + u32(0x7FFFFFFF), "rows have no columns"},
      {"no metadata, no columns, 2^31-1 rows", u32(2) + u32(0x0004) + u32(0) + u32(0x7FFFFFFF), "rows have no columns"},
      {"2^31-1 rows of one column", one_int + u32(0x7FFFFFFF) + bytes(u32(1)), "rows do not fit"},
      {"negative rows", one_int + u32(0xFFFFFFFF), "rows do not fit"},
      {"2^31-1 columns", head + u32(0x7FFFFFFF) + str("k") + str("t") + str("c") + u16(0x0009), "columns do not fit"},
      {"negative columns", head + u32(0x80000000) + str("k") + str("t"), "columns do not fit"},
      {"a value of 2^31-1 bytes", one_int + u32(1) + u32(0x7FFFFFFF) + "abcd", "ends early"},
      {"a list of 2^31-1 elements", one_list + u32(1) + bytes(u32(0x7FFFFFFF) + u32(4)), "claims 2147483647 elements"},
      {"a list of negative count", one_list + u32(1) + bytes(u32(0x80000000)), "negative element count"},
      {"a type nested 40 deep", deep, "nests too deep"},
      {"a tuple of 65535 components", head + u32(1) + str("k") + str("t") + str("c") + u16(0x0031) + u16(0xFFFF) +
                                          u16(0x0009) + u32(0), "65535 type parameters do not fit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read_result(c.body);
    // A bad count in the frame's structure fails in read_result. One inside a value, such as a
    // list's element count, can pass there as raw bytes and must then fail when the values are
    // decoded.
    if (result) {
      auto rows = collect_result_rows(*result);
      ASSERT_FALSE(rows.has_value());
      EXPECT_NE(rows.error().message.find(c.says), std::string::npos) << rows.error().message;
    } else {
      EXPECT_TRUE(result.error().message.starts_with("The server sent a broken frame: ")) << result.error().message;
      EXPECT_NE(result.error().message.find(c.says), std::string::npos) << result.error().message;
    }
    Frame frame;
    frame.body = c.body;
    auto page = decode_result_page(frame, 10, 10);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().kind, ErrorKind::internal);
    EXPECT_TRUE(page.error().message.starts_with("Could not read the result: ")) << page.error().message;
    EXPECT_NE(page.error().message.find(c.says), std::string::npos) << page.error().message;
  }
}

// What a decoded result holds, counted node by node: every type with its
// names, every column, every cell with the text it owns.
std::uint64_t held(const CqlType& t) {
  // The type's own sizeof is left out because whoever holds it has counted it already: a
  // ColumnSpec contains its type, and the loop over params adds it for each nested one.
  std::uint64_t n = t.name.size() + t.keyspace.size();
  for (const std::string& f : t.field_names) n += sizeof(std::string) + f.size();
  for (const CqlType& p : t.params) n += sizeof(CqlType) + held(p);
  return n;
}
// Counts the rows part only, which is all that a Rows reply fills. String sizes are used, not
// capacities, so the sum is a lower bound on the memory really taken.
std::uint64_t held(const ResultMessage& m) {
  std::uint64_t n = 0;
  for (const ColumnSpec& c : m.rows.columns) {
    n += sizeof(ColumnSpec) + c.keyspace.size() + c.table.size() + c.name.size() + held(c.type);
  }
  for (const auto& row : m.rows.rows) {
    n += sizeof(row) + row.size() * sizeof(row[0]);
    // A null adds nothing here, but its slot was counted with the row.
    for (const auto& v : row) n += v ? v->size() : 0;
  }
  return n;
}
std::uint64_t held(const DecodedPage& page) {
  std::uint64_t n = 0;
  for (const ColumnMeta& c : page.columns) n += sizeof(ColumnMeta) + c.name.size() + c.type_name.size();
  for (const CellRow& row : page.rows) {
    n += sizeof(CellRow) + row.size() * sizeof(Cell);
    // A cell without display text counts as empty; its fixed size is in the line above.
    for (const Cell& cell : row) n += cell_display_text(cell).value_or("").size();
  }
  return n;
}

// A Rows body of one table's columns (name and type bytes each) and rows
// (each value's bytes, or none for a null).
std::string rows_of(const std::vector<std::string>& columns, const std::vector<std::vector<std::optional<std::string>>>& rows,
                    std::string_view keyspace = "k") {
  // The keyspace and table are written once, as flag 0x0001 says, so the caller's column strings
  // must hold only a name and a type.
  std::string b = u32(2) + u32(0x0001) + u32(static_cast<std::uint32_t>(columns.size())) + str(keyspace) + str("t");
  for (const std::string& c : columns) b += c;
  b += u32(static_cast<std::uint32_t>(rows.size()));
  for (const auto& row : rows) {
    for (const auto& v : row) b += v ? bytes(*v) : kNull;
  }
  return b;
}

// A few bytes can stand for structures many times their size: a tuple
// component is two bytes sent and a whole type held, a keyspace name is
// sent once and held by every column, the absent fields of a user-defined
// value all read as nulls. Such a result is refused once it would take more
// than its share, and the frame after it is read as usual.
TEST(CqlProtocol, AResultThatWouldTakeManyTimesItsBytesIsRefused) {
  // A tuple of 65535 components, each a tuple of one int. A component is 6 bytes sent and two
  // whole types held, so the column is about 393 KB on the wire.
  std::string nested = str("c") + u16(0x0031) + u16(0xFFFF);
  for (int i = 0; i < 0xFFFF; ++i) nested += u16(0x0031) + u16(1) + u16(0x0009);
  // Each column is 4 bytes sent, but holds its own copy of the keyspace. With 60000 characters and
  // 2000 columns that makes 120 MB out of a body of about 68 KB.
  std::vector<std::string> many_columns(2000, str("") + u16(0x0009));
  std::string udt = u16(0x0030) + str("k") + str("u") + u16(100);
  for (int i = 0; i < 100; ++i) udt += str("") + u16(0x0009);
  // The list value is 4004 bytes: a count and 1000 elements of length zero. With 100 fields each,
  // they would decode to 100000 nulls.
  std::string empty_udts = u32(1000);
  for (int i = 0; i < 1000; ++i) empty_udts += u32(0);
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"columns of nested tuple types", rows_of({nested, nested}, {})},
      {"a long keyspace name held by every column", rows_of(many_columns, {}, std::string(60000, 'k'))},
      {"a list of user-defined values whose fields are all absent",
       rows_of({str("c") + u16(0x0020) + udt}, {{empty_udts}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read_result(c.body);
    if (result) {
      // The raw rows fit; their values do not.
      auto values = collect_result_rows(*result);
      EXPECT_FALSE(values);
      if (!values) {
        EXPECT_NE(values.error().message.find("too large to hold"), std::string::npos) << values.error().message;
      }
    } else {
      // The metadata share is the one that runs out here, and the message gives it in whole MiB,
      // rounded down by the shift.
      EXPECT_EQ(result.error().message,
                fmt::format("The server sent a broken frame: its result would take more than {} MiB to hold",
                            metadata_allowance(c.body.size()) >> 20));
    }
    FrameReader reader;
    // The second frame shows that the refusal concerns one result and not the connection: the
    // reader cuts by the header's length, so it stays aligned whatever the body holds.
    const std::string wire = response(0, 1, Opcode::result, c.body) + response(0, 2, Opcode::result, rows_body(false));
    reader.feed(span_of(wire));
    auto frame = reader.next();
    ASSERT_TRUE(frame && *frame);
    auto page = decode_result_page(**frame, 1000, 32);
    EXPECT_FALSE(page);
    if (!page) {
      EXPECT_EQ(page.error().kind, ErrorKind::internal);
      EXPECT_TRUE(page.error().message.starts_with("Could not read the result: ")) << page.error().message;
    }
    auto next = reader.next();
    ASSERT_TRUE(next && *next);
    auto after = decode_result_page(**next, 1000, 32);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->rows.size(), 2u);
  }
}

// A result within its share decodes whole, and what it holds, counted node
// by node, stays within that share.
TEST(CqlProtocol, ADecodedResultHoldsNoMoreThanItsShare) {
  std::string wide = str("w") + u16(0x0031) + u16(1000);
  std::string wide_value;
  // Each component is a four-byte length and a four-byte int, so a value of this column is 8000
  // bytes and the 50 rows come to about 400 KB.
  for (int i = 0; i < 1000; ++i) {
    wide += u16(0x0009);
    wide_value += bytes(u32(static_cast<std::uint32_t>(i)));
  }
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (int i = 0; i < 50; ++i) {
    rows.push_back({u32(1) + bytes("a"), std::nullopt, u32(static_cast<std::uint32_t>(i)), wide_value});
  }
  const std::string body =
      rows_of({str("tags") + u16(0x0020) + u16(0x000D), str("gone") + u16(0x000D), str("id") + u16(0x0009), wide}, rows);
  auto result = read_result(body);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_LE(held(*result), decoded_allowance(body.size()));
  auto values = collect_result_rows(*result);
  ASSERT_TRUE(values) << values.error().message;
  ASSERT_EQ(values->size(), 50u);
  Frame frame;
  frame.body = body;
  // The text limit of 1 MiB is high enough that the tuple's text is not cut, so the cells are
  // counted at full size.
  auto page = decode_result_page(frame, 1u << 20, 32);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->rows.size(), 50u);
  EXPECT_EQ(page->rows[7][2], Cell::number("7"));
  EXPECT_LE(held(*page), decoded_allowance(body.size()));
}

// A figure of /proc/self/status given in kB (VmRSS, VmHWM), in bytes.
std::uint64_t status_bytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The key includes the colon. stoull skips the blanks after it and stops before "kB", so
    // "VmRSS:  2048 kB" gives 2097152. A key that is not found gives 0.
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}

// A frame of metadata and nothing else (columns of wide tuple types, two
// bytes sent for each component held) is refused before what it holds
// reaches a few times its bytes; before, 64 MB of it peaked above 1 GB.
TEST(CqlProtocol, AMetadataOnlyFrameIsRefusedBeforeItHoldsManyTimesItsBytes) {
  // The peak covers the whole life of the process, so without a reset it would include whatever
  // earlier tests used.
  if (!std::ifstream("/proc/self/clear_refs")) GTEST_SKIP() << "no /proc/self/clear_refs to reset the peak";
  std::string wide = str("") + u16(0x0031) + u16(0xFFFF);
  for (int i = 0; i < 0xFFFF; ++i) wide += u16(0x0009);
  constexpr std::size_t kBody = 64u << 20;
  // A column is 131076 bytes, so 511 whole ones fit in 64 MiB. Held in full, they would be over 33
  // million types.
  const std::uint32_t columns = static_cast<std::uint32_t>(kBody / wide.size());
  std::string body = u32(2) + u32(0x0001) + u32(columns) + str("k") + str("t");
  body.reserve(body.size() + columns * wide.size() + 4);
  for (std::uint32_t i = 0; i < columns; ++i) body += wide;
  body += u32(0);
  std::string wire = response(0, 1, Opcode::result, body);
  // response() has copied the body into the wire. clear() alone would keep the capacity, so
  // shrink_to_fit asks for the memory back before the first baseline is taken.
  body.clear();
  body.shrink_to_fit();

  const auto peak_growth = [](const auto& run) {
    // Writing 5 sets the peak back to the current resident size. The temporary stream is flushed
    // and closed at the end of this statement, so the reset is done before the baseline is read.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = status_bytes("VmRSS:");
    run();
    const std::uint64_t peak = status_bytes("VmHWM:");
    // Guards the unsigned subtraction, which would wrap to a huge growth if the peak read lower
    // than the baseline.
    return peak > before ? peak - before : 0;
  };
  // About 335 MB. It is fixed here because the wire is emptied before the second measurement.
  const std::uint64_t bound = 5 * static_cast<std::uint64_t>(wire.size());
  // Lives outside the lambda so that the second measurement can decode the same frame. A failed
  // ASSERT inside the lambda leaves only the lambda, hence the check of this optional afterwards.
  std::optional<Frame> frame;
  const std::uint64_t read = peak_growth([&] {
    FrameReader reader;
    reader.feed(span_of(wire));
    auto next = reader.next();
    ASSERT_TRUE(next && *next);
    // Moved, because a copy of the 64 MB body would itself raise the peak being measured.
    frame = std::move(**next);
    auto result = read_result(frame->body);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              fmt::format("The server sent a broken frame: its result would take more than {} MiB to hold",
                          metadata_allowance(frame->body.size()) >> 20));
  });
  EXPECT_LT(read, bound) << "reading the frame and its result grew the peak by " << (read >> 20) << " MiB";
  ASSERT_TRUE(frame);
  wire.clear();
  wire.shrink_to_fit();
  // The frame is already part of this baseline, so the growth is only what decoding adds on top of
  // it.
  const std::uint64_t page = peak_growth([&] {
    auto decoded = decode_result_page(*frame, 1000, 32);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().message.ends_with("to hold")) << decoded.error().message;
  });
  EXPECT_LT(page, bound) << "decoding the page grew the peak by " << (page >> 20) << " MiB";
}

}  // namespace
}  // namespace cv::cassandra
