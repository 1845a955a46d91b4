/*
 * Feeds raw protocol bytes or hand-built replies and failures to the functions of reply.hpp and
 * compares the text, cells, pages and errors that come out, with no server involved. Wire samples
 * go through `parsed`, so these tests also rest on `parse_resp`; `text_of` then collects the
 * rendered text. Most tests loop over a table of cases under SCOPED_TRACE, which names the failing
 * row. No state is shared between tests.
 */
#include "engines/redis/reply.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace cv::redis {
namespace {

// Returns the first reply only. The streamed message is evaluated only when the expectation fails,
// so `p.failure` is not dereferenced while empty.
Reply parsed(std::string_view bytes) {
  ParsedBytes p = parse_resp(bytes);
  EXPECT_FALSE(p.failure) << p.failure->text;
  return p.replies.empty() ? Reply{} : p.replies[0];
}

std::string text_of(const Reply& reply) {
  // `reply_text` appends, so the text has to start empty; the empty prefix means top level.
  std::string out;
  reply_text(reply, "", out);
  return out;
}

TEST(ReplyText, RendersEveryKindAsTheCommandLineClientDoes) {
  // A nested reply starts on its parent's line, and its later lines are indented by the width of
  // the parent's number: three spaces under "2) ". The `$6` case holds a quote, a backslash, a
  // tab, 0xff, 0x0b and 0x07; bytes without a short escape come out as \x and two hex digits.
  const struct {
    std::string wire;
    std::string text;
  } cases[] = {
      {"$-1\r\n", "(nil)\n"},
      {":-3\r\n", "(integer) -3\n"},
      {"+OK\r\n", "OK\n"},
      {"$6\r\n\"\\\t\xff\x0b\x07\r\n", "\"\\\"\\\\\\t\\xff\\x0b\\a\"\n"},
      {",inf\r\n", "(double) inf\n"},
      {",1.5\r\n", "(double) 1.5\n"},
      {",3\r\n", "(double) 3\n"},
      {"#f\r\n", "(false)\n"},
      {"(123\r\n", "(big number) 123\n"},
      {"-ERR bad thing\r\n", "(error) ERR bad thing\n"},
      {"-NOAUTH\r\n", "(error) NOAUTH\n"},
      {"=7\r\ntxt:hey\r\n", "hey\n"},
      {"*0\r\n", "(empty array)\n"},
      {"~0\r\n", "(empty set)\n"},
      {"%0\r\n", "(empty array)\n"},
      {">0\r\n", "(empty array)\n"},
      {"*3\r\n:1\r\n*2\r\n:2\r\n:3\r\n:4\r\n", "1) (integer) 1\n2) 1) (integer) 2\n   2) (integer) 3\n3) (integer) 4\n"},
      {"~2\r\n+a\r\n+b\r\n", "1~ a\n2~ b\n"},
      {"%1\r\n:1\r\n:2\r\n", "1# (integer) 1 => (integer) 2\n"},
      {"%1\r\n*2\r\n:1\r\n:2\r\n+v\r\n", "1# 1) (integer) 1\n   2) (integer) 2 => v\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(text_of(parsed(c.wire)), c.text);
  }
  std::string ten = "*10\r\n";
  for (int i = 0; i < 9; ++i) ten += ":0\r\n";
  ten += "*1\r\n:5\r\n";
  const std::string rendered = text_of(parsed(ten));
  // Numbers are right-aligned to the widest one, so with ten items the first nine get a leading
  // space.
  EXPECT_TRUE(rendered.starts_with(" 1) (integer) 0\n 2) ")) << rendered;
  EXPECT_NE(rendered.find("10) 1) (integer) 5\n"), std::string::npos) << rendered;
}

TEST(ReplyText, DoubleText) {
  // Large values are written out in full, without an exponent.
  EXPECT_EQ(double_text(1e21), "1000000000000000000000");
  EXPECT_EQ(double_text(0.1), "0.1");
  EXPECT_EQ(double_text(-INFINITY), "-inf");
  EXPECT_EQ(double_text(NAN), "NaN");
}

TEST(ReplyCells, CellsJsonAndPageLayouts) {
  // 0xff never occurs in valid UTF-8, so this becomes a binary cell. Its length counts all 100
  // bytes, while the head keeps 32 of them, which makes 64 hex digits.
  const std::string binary(100, '\xff');
  const Cell bin = reply_cell(Reply::bulk_reply(binary), kNoLimit, 32);
  const auto* b = bin.get_if<Cell::Binary>();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->length, 100u);
  EXPECT_EQ(b->head_hex.size(), 64u);
  // A limit of 2 bytes falls inside the two-byte é, so the cut moves back to "h"; the flag marks
  // the text as shortened.
  EXPECT_EQ(reply_cell(Reply::bulk_reply("h\xc3\xa9llo"), 2, 32), Cell::text("h", true));
  EXPECT_EQ(reply_cell(parsed(",inf\r\n"), 10, 10), Cell::number("inf"));
  EXPECT_EQ(reply_cell(parsed("-WRONGTYPE no\r\n"), 100, 10), Cell::text("(error) WRONGTYPE no"));
  EXPECT_EQ(reply_cell(parsed("*2\r\n:1\r\n$1\r\na\r\n"), 100, 10), Cell::json("[1,\"a\"]"));
  // A map becomes a list of pairs, and infinity a string, because JSON has no number for it.
  EXPECT_EQ(reply_json(parsed("%1\r\n+k\r\n,inf\r\n")), "[[\"k\",\"inf\"]]");
  // Bytes that are not UTF-8 become one \x followed by the hex of the whole string; JSON escaping
  // doubles the backslash.
  EXPECT_EQ(reply_json(Reply::bulk_reply("\x01\xff")), "\"\\\\x01ff\"");

  // A string the reader kept only the head of.
  Reply head = Reply::bulk_reply("abc\xc3");
  // Four bytes are held out of a stated 5000. The trailing 0xc3 is only the first half of a
  // character, so it is dropped from the text.
  head.full_length = 5000;
  EXPECT_EQ(reply_cell(head, 100, 32), Cell::text("abc", true));
  // With the whole string marked as not UTF-8, the cell is binary even though "abc" is readable.
  // It reports the full 5000 bytes and the hex of the first two.
  head.full_utf8 = false;
  EXPECT_EQ(reply_cell(head, 100, 2), Cell(Cell::Binary{5000, "6162"}));

  // The layout depends on the command words as well as the reply: the same two strings are one
  // field/value row for CONFIG GET but two numbered rows for LRANGE. Words match in either case,
  // and an odd item count falls back to the numbered list.
  const struct {
    std::string name;
    std::string wire;
    Words words;
    std::vector<std::string> columns;
    std::size_t rows;
  } layouts[] = {
      {"map", "%1\r\n+a\r\n:1\r\n", {"HELLO"}, {"field", "value"}, 1},
      {"hgetall pairs", "*4\r\n+f\r\n+v\r\n+g\r\n+w\r\n", {"hgetall", "h"}, {"field", "value"}, 2},
      {"odd hgetall", "*3\r\n+f\r\n+v\r\n+g\r\n", {"HGETALL", "h"}, {"#", "value"}, 3},
      {"withscores", "*2\r\n+m\r\n+1\r\n", {"ZRANGE", "z", "0", "-1", "withscores"}, {"field", "value"}, 1},
      {"config get", "*2\r\n+a\r\n+b\r\n", {"config", "get", "a"}, {"field", "value"}, 1},
      {"list", "*2\r\n+a\r\n+b\r\n", {"LRANGE", "l", "0", "-1"}, {"#", "value"}, 2},
      {"empty", "*0\r\n", {"KEYS", "x"}, {"#", "value"}, 0},
      {"nested", "*2\r\n*1\r\n:1\r\n*3\r\n:1\r\n:2\r\n:3\r\n", {"X"}, {"1", "2", "3"}, 2},
      {"scalar", ":5\r\n", {"INCR", "x"}, {"reply"}, 1},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    const ResultPage page = reply_page(parsed(l.wire), l.words, kNoLimit, kNoLimit);
    std::vector<std::string> names;
    for (const ColumnMeta& c : page.columns) names.push_back(c.name);
    EXPECT_EQ(names, l.columns);
    EXPECT_EQ(page.rows.size(), l.rows);
  }
  const ResultPage nested = reply_page(parsed("*2\r\n*1\r\n:1\r\n*3\r\n:1\r\n:2\r\n:3\r\n"), {"X"}, kNoLimit, kNoLimit);
  // The one-item row is filled with nulls up to the three columns of its neighbour.
  EXPECT_TRUE(nested.rows[0][1].is_null() && nested.rows[0][2].is_null());
  EXPECT_TRUE(reply_page(parsed(":5\r\n"), {}, 10, 10).columns[0].numeric);
}

// Rows of nested replies are filled up to the widest: a ragged reply of a
// few kilobytes must not become a million null cells.
TEST(ReplyCells, RaggedNestedRepliesStayAsSmallAsTheirBytes) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The first case would need 1000 x 1000 cells for about 8 KB of input, so it is listed in two
  // columns instead. The second needs only 2 x 5000 cells for about 20 KB and keeps its wide
  // layout.
  const struct {
    std::string name;
    std::string wire;
    std::size_t columns;
    std::size_t rows;
  } cases[] = {
      {"one wide row among empty ones", "*1000\r\n*1000\r\n" + repeat(":1\r\n", 1000) + repeat("*0\r\n", 999), 2, 1000},
      {"a wide row beside a scalar", "*2\r\n$1\r\n0\r\n*5000\r\n" + repeat("+k\r\n", 5000), 5000, 2},
      {"many narrow rows", "*1000\r\n" + repeat("*2\r\n+id\r\n*2\r\n+f\r\n+v\r\n", 1000), 2, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // HGETALL with an even item count would normally give pairs, halving the rows. The expected
    // row counts show that replies with nested items are not paired.
    const ResultPage page = reply_page(parsed(c.wire), {"HGETALL", "x"}, kNoLimit, kNoLimit);
    EXPECT_EQ(page.columns.size(), c.columns);
    ASSERT_EQ(page.rows.size(), c.rows);
    std::size_t cells = 0;
    for (const CellRow& row : page.rows) {
      EXPECT_EQ(row.size(), page.columns.size());
      cells += row.size();
    }
    // The bound that matters: a page has no more cells than the reply had bytes.
    EXPECT_LE(cells, c.wire.size());
  }
  // In the listed layout a nested reply is one JSON cell, so an empty array shows as [] rather
  // than null.
  const ResultPage listed = reply_page(parsed(cases[0].wire), {"X"}, kNoLimit, kNoLimit);
  ASSERT_EQ(listed.columns.size(), 2u);
  EXPECT_EQ(listed.columns[0].name, "#");
  EXPECT_EQ(listed.rows[1][1], Cell::json("[]"));
  EXPECT_EQ(listed.rows[0][1], Cell::json("[" + repeat("1,", 999) + "1]"));
}

// Each nested line repeats the indentation of its depth: 400 KB of a deep
// reply would be a text of over 100 MB.
TEST(ReplyText, ADeepWideReplyStopsGrowingPastTheTextStop) {
  // 400 one-item arrays wrap 100000 integers. Each level indents by three spaces, so every line
  // after the first carries 1200 bytes of indentation, about 120 MB if nothing stopped it.
  std::string wire;
  for (int i = 0; i < 400; ++i) wire += "*1\r\n";
  wire += "*100000\r\n";
  for (int i = 0; i < 100000; ++i) wire += ":1\r\n";
  const std::string text = text_of(parsed(wire));
  EXPECT_GT(text.size(), kReplyTextStop);
  // The stop is checked between items, so the text may run over it by a little; 1 MiB is the
  // allowance.
  EXPECT_LT(text.size(), kReplyTextStop + (1u << 20));
  EXPECT_TRUE(text.starts_with("1) 1) 1) "));
}

TEST(RedisErrors, MapsFailuresToKindsCodesAndActions) {
  // ERR alone does not settle the kind: an unknown command is a syntax error, while other ERR
  // texts are server errors. Only error replies carry a code; a conversion failure has none,
  // although its message begins with ERR.
  const struct {
    Failure failure;
    ErrorKind kind;
    std::optional<std::string> code;
    std::string message;
  } cases[] = {
      {Failure::from_reply(Reply::error_reply("ERR", "unknown command 'X'")), ErrorKind::syntax, "ERR",
       "ERR unknown command 'X'"},
      {Failure::from_reply(Reply::error_reply("ERR", "value is not an integer or out of range")),
       ErrorKind::server, "ERR", "ERR value is not an integer or out of range"},
      {Failure::from_reply(Reply::error_reply("WRONGTYPE", "Operation against a key")), ErrorKind::constraint,
       "WRONGTYPE", "WRONGTYPE Operation against a key"},
      {Failure::from_reply(Reply::error_reply("NOAUTH", "Authentication required.")), ErrorKind::auth, "NOAUTH",
       "NOAUTH Authentication required."},
      {Failure::from_reply(Reply::error_reply("NOPERM", "no")), ErrorKind::permission, "NOPERM", "NOPERM no"},
      {Failure::from_reply(Reply::error_reply("LOADING", "wait")), ErrorKind::server, "LOADING", "LOADING wait"},
      {Failure::from_reply(Reply::error_reply("READONLY", "replica")), ErrorKind::server, "READONLY",
       "READONLY replica"},
      {Failure::conversion_failure("the reply is not a text"), ErrorKind::internal, std::nullopt,
       "ERR the reply is not a text"},
      {Failure::io_failure(Failure::Io::refused, "Cannot connect"), ErrorKind::network, std::nullopt,
       "Cannot connect"},
      {Failure::io_failure(Failure::Io::timed_out, "Timed out"), ErrorKind::timeout, std::nullopt, "Timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const AppError error = map_redis_error(c.failure);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
  }
  EXPECT_EQ(map_redis_error(Failure::io_failure(Failure::Io::refused, "x")).action, std::string(kNetworkAction));
  // An error reply may come without a message; the code alone is enough to choose the action.
  EXPECT_EQ(map_redis_error(Failure::from_reply(Reply::error_reply("NOAUTH", std::nullopt))).action,
            std::string(kAuthAction));
  EXPECT_EQ(map_redis_error(Failure::io_failure(Failure::Io::timed_out, "x")).action, std::string(kTimeoutAction));
  EXPECT_FALSE(map_redis_error(Failure::from_reply(Reply::error_reply("ERR", "x"))).action);
}

TEST(RedisText, InfoVersionScoresAndWords) {
  // Lines without a colon are skipped, keys and values are trimmed, and the later of two equal
  // keys wins, which leaves two fields here.
  const InfoFields info = parse_info("# Server\r\nredis_version:7.2.4\r\nbad line\r\n key : v1 \r\nkey:v2\n");
  EXPECT_EQ(info.at("redis_version"), "7.2.4");
  EXPECT_EQ(info.at("key"), "v2");
  EXPECT_EQ(info.size(), 2u);
  // A product's own version field takes precedence over `redis_version`, and the "df-v" prefix is
  // removed.
  EXPECT_EQ(server_version_text({{"dragonfly_version", "df-v1.15.0"}, {"redis_version", "6.2.11"}}), "Dragonfly 1.15.0");
  // Without a `valkey_version`, the server name picks the product and `redis_version` supplies the
  // number.
  EXPECT_EQ(server_version_text({{"server_name", "valkey"}, {"redis_version", "7.2.4"}}), "Valkey 7.2.4");
  EXPECT_EQ(server_version_text({{"valkey_version", "8.0.1"}, {"redis_version", "7.2.4"}}), "Valkey 8.0.1");
  EXPECT_EQ(server_version_text({}), "Redis ");
  for (const char* yes : {" 1.5 ", "-INF", "+inf", "1e3", "-0"}) EXPECT_TRUE(is_score_text(yes)) << yes;
  // Stricter than strtod, which accepts nan, infinity and hex; 1e999 is refused because it
  // overflows a double.
  for (const char* no : {"nan", "infinity", "1e999", "", "0x10", "1.5x"}) EXPECT_FALSE(is_score_text(no)) << no;
  EXPECT_EQ(text_int_or_zero("+12"), 12);
  // Unlike scores, integers are not trimmed: a leading space makes the text unreadable and gives
  // 0.
  EXPECT_EQ(text_int_or_zero(" 12"), 0);
  EXPECT_EQ(text_int_or_zero(std::nullopt), 0);
  EXPECT_EQ(read_console_words("  ").error().message, "Type a command, e.g. GET key.");
  // Quotes keep spaces inside one word, and between single quotes \x stays as typed.
  EXPECT_EQ(*read_console_words(" SET \"a b\" '\\x' "), (Words{"SET", "a b", "\\x"}));
  EXPECT_EQ(key_gone_error().message, "The key no longer exists. Reload.");
  // Three items give one pair; the last one has no partner and is dropped. The 0xff value sets the
  // binary flag.
  const auto pairs = reply_pairs(parsed("*3\r\n+a\r\n$1\r\n\xff\r\n+c\r\n"));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_TRUE(pairs[0].second.binary);
}

}  // namespace
}  // namespace cv::redis
