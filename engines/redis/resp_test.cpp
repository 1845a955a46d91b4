/*
 * Checks the reader and the command writer against literal wire bytes. Tables of cases go through
 * parse_resp, which feeds a reader from memory and hands back the replies with any failure. Tests
 * about how bytes arrive build a reader over a source of their own, which appends to the buffer
 * and returns the count, with 0 for the end of the stream.
 */
#include "engines/redis/resp.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace cv::redis {
namespace {

// An empty text is not compared, as for the integer case, whose value is checked after the loop.
// size is what Reply::size() gives: pairs for a map, 0 for a reply without items.
struct GoodCase {
  std::string name;
  std::string bytes;
  ReplyKind kind;
  std::string text;
  std::size_t size = 0;
};

TEST(RespReader, DecodesEveryReplyKind) {
  const GoodCase cases[] = {
      {"simple", "+OK\r\n", ReplyKind::simple, "OK"},
      {"error", "-WRONGTYPE Operation against a key\r\n", ReplyKind::error, "WRONGTYPE"},
      {"error without detail", "-ERR\r\n", ReplyKind::error, "ERR"},
      {"integer", ":-42\r\n", ReplyKind::integer, ""},
      {"bulk", "$5\r\nhe\r\no\r\n", ReplyKind::bulk, "he\r\no"},
      {"empty bulk", "$0\r\n\r\n", ReplyKind::bulk, ""},
      {"null bulk", "$-1\r\n", ReplyKind::nil, ""},
      {"null array", "*-1\r\n", ReplyKind::nil, ""},
      {"resp3 null", "_\r\n", ReplyKind::nil, ""},
      {"array", "*2\r\n:1\r\n$1\r\na\r\n", ReplyKind::array, "", 2},
      {"empty array", "*0\r\n", ReplyKind::array, "", 0},
      {"map", "%1\r\n+k\r\n:2\r\n", ReplyKind::map, "", 1},
      {"set", "~2\r\n+a\r\n+b\r\n", ReplyKind::set, "", 2},
      {"push", ">2\r\n+message\r\n+x\r\n", ReplyKind::push, "", 2},
      {"double", ",1.5\r\n", ReplyKind::number, ""},
      {"boolean", "#t\r\n", ReplyKind::boolean, ""},
      {"verbatim", "=9\r\ntxt:hello\r\n", ReplyKind::verbatim, "hello"},
      {"big number", "(3492890328409238509324850943850943825024385\r\n", ReplyKind::big_number,
       "3492890328409238509324850943850943825024385"},
      {"blob error", "!11\r\nSYNTAX oops\r\n", ReplyKind::error, "SYNTAX"},
      {"attribute is dropped", "|1\r\n+ttl\r\n:3\r\n:7\r\n", ReplyKind::integer, ""},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedBytes parsed = parse_resp(c.bytes);
    ASSERT_FALSE(parsed.failure) << parsed.failure->text;
    ASSERT_EQ(parsed.replies.size(), 1u);
    const Reply& r = parsed.replies[0];
    EXPECT_EQ(r.kind, c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(r.text, c.text);
    }
    EXPECT_EQ(r.size(), c.size);
  }
  EXPECT_EQ(parse_resp(":-42\r\n").replies[0].integer, -42);
  EXPECT_EQ(parse_resp(",-inf\r\n").replies[0].number, -INFINITY);
  // NaN is unequal to itself, so EXPECT_EQ could not pass here.
  EXPECT_TRUE(std::isnan(parse_resp(",nan\r\n").replies[0].number));
  EXPECT_EQ(parse_resp("-ERR unknown command 'X'\r\n").replies[0].detail, "unknown command 'X'");
  // 7 is the reply itself; 3 is the value in its dropped attribute.
  EXPECT_EQ(parse_resp("|1\r\n+ttl\r\n:3\r\n:7\r\n").replies[0].integer, 7);
  EXPECT_EQ(parse_resp("=9\r\ntxt:hello\r\n").replies[0].detail, "txt");
}

TEST(RespReader, RefusesBrokenFrames) {
  const std::string deep(100000, '*');
  std::string nested;
  // The outermost array is read at depth 1, so reading stops at the 513th level.
  for (int i = 0; i < 100000; ++i) nested += "*1\r\n";
  std::string just_allowed;
  // Counting from 1 gives 511 arrays, which puts the integer at depth 512, the deepest level that
  // is accepted.
  for (int i = 1; i < kMaxReplyDepth; ++i) just_allowed += "*1\r\n";
  just_allowed += ":1\r\n";
  const struct {
    std::string name;
    std::string bytes;
    std::string words;
    // Cases whose bytes simply run out set io, since the reader then meets the end of the stream
    // rather than a bad byte.
    ReadFailure::Type type = ReadFailure::Type::protocol;
  } cases[] = {
      {"unknown type byte", "?what\r\n", "unknown reply type byte 0x3f"},
      {"bad length", "$abc\r\nxyz\r\n", "bad length"},
      {"negative length", "$-5\r\n", "bad length"},
      {"length past the stream", "$100\r\nshort\r\n", "closed the connection", ReadFailure::Type::io},
      {"string longer than its length", "$2\r\nabc\r\n", "longer than its declared length"},
      {"missing CRLF", "+OK\n", "does not end in CRLF"},
      {"bad integer", ":12x\r\n", "bad integer"},
      {"100,000-deep nesting", nested, "nested deeper than 512"},
      {"cut reply", "*3\r\n:1\r\n:2\r\n", "closed the connection", ReadFailure::Type::io},
      {"cut line", "+OK", "closed the connection", ReadFailure::Type::io},
      {"bad boolean", "#x\r\n", "bad boolean"},
      {"bad map length", "%-1\r\n", "bad length"},
      {"attribute chain", [] {
         // Each empty attribute leads to the reply after it one level deeper, so the chain meets
         // the same limit as nested arrays.
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "|0\r\n";
         return s + ":1\r\n";
       }(), "nested deeper than 512"},
      {"bare LF before a later CRLF", "*\n:1\r\n", "does not end in CRLF"},
      {"bare CR", "+a\rb\r\n", "bare CR or LF"},
      {"a line of 2 MiB", "+" + std::string(2 << 20, 'a') + "\r\n", "longer than 1 MiB"},
      {"a length of 2 MiB digits", "$" + std::string(2 << 20, '1') + "\r\n", "longer than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedBytes parsed = parse_resp(c.bytes);
    ASSERT_TRUE(parsed.failure);
    EXPECT_EQ(parsed.failure->type, c.type);
    EXPECT_NE(parsed.failure->text.find(c.words), std::string::npos) << parsed.failure->text;
    // The same bytes arriving a few at a time fail the same way.
    const ParsedBytes pieces = parse_resp(c.bytes, 7);
    ASSERT_TRUE(pieces.failure);
    // The 2 MiB line takes two paths to the same text: in one piece its LF is found and the length
    // measured, in pieces of 7 the unread bytes pass the limit before an LF arrives.
    EXPECT_EQ(pieces.failure->text, parsed.failure->text);
  }
  const ParsedBytes ok = parse_resp(just_allowed);
  EXPECT_FALSE(ok.failure);
}

// A reader told to keep a few items keeps no more of the reply it hands
// out, however the server wraps it; nested aggregates are whole.
TEST(RespReader, AnAttributedReplyKeepsNoMoreItemsThanAPlainOne) {
  const std::string five = "*5\r\n:1\r\n:2\r\n:3\r\n:4\r\n:5\r\n";
  // With a limit of 2, five items leave 3 dropped. The map's three pairs are six items, so one
  // pair stays and 4 are dropped. The nested case has one outer item, within the limit, and its
  // inner five are not cut.
  const struct {
    const char* name;
    std::string wire;
    std::size_t items;
    std::uint64_t dropped;
  } cases[] = {
      {"plain array", five, 2, 3},
      {"attributed array", "|1\r\n+a\r\n+b\r\n" + five, 2, 3},
      {"twice attributed array", "|1\r\n+a\r\n+b\r\n|0\r\n" + five, 2, 3},
      {"attributed map", "|0\r\n%3\r\n+a\r\n:1\r\n+b\r\n:2\r\n+c\r\n:3\r\n", 2, 4},
      {"nested array", "*1\r\n" + five, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedBytes parsed = parse_resp(c.wire, std::string_view::npos, 2);
    ASSERT_FALSE(parsed.failure) << parsed.failure->text;
    ASSERT_EQ(parsed.replies.size(), 1u);
    // items.size() counts keys and values apart, where size() would give 1 for the map.
    EXPECT_EQ(parsed.replies[0].items.size(), c.items);
    EXPECT_EQ(parsed.replies[0].dropped_items, c.dropped);
  }
}

TEST(RespReader, TakesBytesAsTheyArriveAndKeepsOnlyTheHeadOfHugeStrings) {
  // A declared length of 1 GiB with no bytes behind it allocates nothing.
  std::string fed = "$1073741824\r\nabc";
  std::size_t calls = 0;
  RespReader reader([&](std::string& buffer) -> std::variant<std::size_t, ReadFailure> {
    // The second call ends the stream, so the reader has to fail for want of bytes after taking
    // the three it got.
    if (calls++ > 0) return std::size_t{0};
    buffer.append(fed);
    return fed.size();
  });
  auto result = reader.read();
  ASSERT_TRUE(std::holds_alternative<ReadFailure>(result));

  // One byte at a time, with a keep limit: head kept, UTF-8 checked over all.
  const struct {
    std::string value;
    // The bad sequences lie past the 10 bytes kept, so they are seen only if dropped bytes are
    // checked too. In the second value a b follows the lead byte C3; the third ends inside a
    // three-byte sequence, which shows only once the string is over.
    bool utf8;
  } values[] = {{std::string(100, 'a') + "\xc3\xa9" + std::string(50, 'b'), true},
                {std::string(100, 'a') + "\xc3" + std::string(50, 'b'), false},
                {std::string(100, 'a') + "\xe2\x82", false}};
  for (const auto& v : values) {
    // NEXT shows that the dropped bytes and the CRLF were consumed exactly, leaving the stream in
    // step.
    const std::string wire = "$" + std::to_string(v.value.size()) + "\r\n" + v.value + "\r\n+NEXT\r\n";
    std::size_t at = 0;
    RespReader slow([&](std::string& buffer) -> std::variant<std::size_t, ReadFailure> {
      if (at == wire.size()) return std::size_t{0};
      buffer.push_back(wire[at++]);
      return std::size_t{1};
    });
    slow.set_bulk_keep(10);
    auto first = slow.read();
    ASSERT_TRUE(std::holds_alternative<Reply>(first));
    const Reply& r = std::get<Reply>(first);
    EXPECT_EQ(r.text, std::string(10, 'a'));
    EXPECT_EQ(r.full_length, v.value.size());
    EXPECT_EQ(r.full_utf8, v.utf8);
    auto second = slow.read();
    ASSERT_TRUE(std::holds_alternative<Reply>(second));
    EXPECT_EQ(std::get<Reply>(second).text, "NEXT");
  }
}

TEST(RespWriter, EncodesEveryWordAsABulkString) {
  // The explicit length 5 keeps the bytes after the NUL, where a plain literal would end; the
  // expected bytes below give their 31 for the same reason.
  const std::vector<std::string> words = {"SET", "k", std::string("a\0\r\nb", 5)};
  EXPECT_EQ(encode_command(words), std::string("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\na\0\r\nb\r\n", 31));
  EXPECT_EQ(encode_command({}), "*0\r\n");
}

}  // namespace
}  // namespace cv::redis

namespace cv::redis {
namespace {

TEST(RespReader, LinesSplitAcrossReadsWhileTheBufferIsCompacted) {
  // Many small replies arriving in odd-sized pieces, so that lines are cut
  // between reads after the buffer has dropped what was read.
  std::string wire = "*200000\r\n";
  for (int i = 0; i < 200000; ++i) wire += "$" + std::to_string(std::to_string(i).size()) + "\r\n" + std::to_string(i) + "\r\n";
  std::size_t at = 0;
  RespReader reader([&](std::string& buffer) -> std::variant<std::size_t, ReadFailure> {
    // 70001 is above the 64 KiB that fill() wants consumed before it erases, so a line cut at the
    // end of a read can make it move the unread tail to the front.
    const std::size_t n = std::min<std::size_t>(wire.size() - at, 70001);
    buffer.append(wire, at, n);
    at += n;
    return n;
  });
  auto result = reader.read();
  ASSERT_TRUE(std::holds_alternative<Reply>(result)) << std::get<ReadFailure>(result).text;
  const Reply& r = std::get<Reply>(result);
  ASSERT_EQ(r.items.size(), 200000u);
  EXPECT_EQ(r.items[199999].text, "199999");
}

}  // namespace
}  // namespace cv::redis
