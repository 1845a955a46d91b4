/*
 * Checks the pull cursor against parse() as the reference. A recursive walk rebuilds a text form
 * of what the cursor meets, and broken documents must give the same message and place whether they
 * are walked, skipped or parsed whole. Further tests cover reading on after a skipped value and
 * strings handed out as views.
 */
#include "core/json/cursor.hpp"

#include <gtest/gtest.h>

#include "core/json/read.hpp"

namespace cv::json {
namespace {

// Walks a whole document through the cursor, writing what it meets.
std::string walk(Cursor& c) {
  switch (c.peek_kind()) {
    case Cursor::Kind::object: {
      std::string out = "{";
      if (!c.begin_object()) return "!";
      std::string key;
      while (c.next_member(key)) out += key + ":" + walk(c) + ";";
      // A failure in a nested walk ends this loop too, because next_member returns false once an
      // error is set; failed() tells that apart from the closing brace.
      return c.failed() ? "!" : out + "}";
    }
    case Cursor::Kind::array: {
      std::string out = "[";
      if (!c.begin_array()) return "!";
      while (c.next_item()) out += walk(c) + ",";
      return c.failed() ? "!" : out + "]";
    }
    // Kind::invalid lands here as well: read_value then sets the error that stops the outer loops.
    default: {
      Value v;
      if (!c.read_value(v)) return "!";
      return describe(v);
    }
  }
}

TEST(JsonCursor, WalksWhatParseReads) {
  Cursor c(R"( {"a": [1, "x", null, {}], "b": {"c": true}, "a": -1.5} )");
  EXPECT_EQ(walk(c), "{a:[integer `1`,string \"x\",null,{},];b:{c:boolean `true`;};a:floating point `-1.5`;}");
  EXPECT_TRUE(c.finish());
}

TEST(JsonCursor, FailsWithTheParsersWords) {
  const std::string_view broken[] = {
      R"({"a": 1,})", R"([1 2])", R"({"a" 1})", R"({1: 2})", R"([1,])", R"({"a": tru})", "[\"\x01\"]",
      R"({"a": [1, 2)", R"(["\ud800"])", R"([1] 2)",
  };
  for (std::string_view text : broken) {
    SCOPED_TRACE(std::string(text));
    Cursor c(text);
    walk(c);
    // "[1] 2" walks without an error and fails in finish, so both steps are needed.
    const bool finished = !c.failed() && c.finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ("invalid_input: " + c.error(), "invalid_input: " + parse(text).error().message);
    // Skipping checks as much as reading.
    Cursor skipping(text);
    const bool skipped = skipping.skip_value() && skipping.finish();
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipping.error(), parse(text).error().message);
  }
}

TEST(JsonCursor, SkipsAValueAndReadsOn) {
  Cursor c(R"({"skip": {"a": [1, "x\n", {"b": null}], "c": 1e5}, "keep": "k"})");
  ASSERT_TRUE(c.begin_object());
  std::string key;
  ASSERT_TRUE(c.next_member(key));
  EXPECT_EQ(key, "skip");
  ASSERT_TRUE(c.skip_value());
  ASSERT_TRUE(c.next_member(key));
  EXPECT_EQ(key, "keep");
  Value v;
  ASSERT_TRUE(c.read_value(v));
  EXPECT_EQ(v.as_string(), "k");
  // Columns count from the start of the line, so the skipped value must still advance the
  // position: the quote of "k" is byte 60.
  EXPECT_EQ(v.column, 60u);
  EXPECT_FALSE(c.next_member(key));
  EXPECT_TRUE(c.finish());
}

TEST(JsonCursor, ReadsStringsAsViewsWithTheParsersChecks) {
  Cursor c(R"(["plain", "esc\"aped \u00e9", 1])");
  ASSERT_TRUE(c.begin_array());
  std::string_view text;
  ASSERT_TRUE(c.next_item());
  ASSERT_TRUE(c.read_string(text));
  EXPECT_EQ(text, "plain");
  ASSERT_TRUE(c.next_item());
  ASSERT_TRUE(c.read_string(text));
  EXPECT_EQ(text, "esc\"aped \xC3\xA9");
  ASSERT_TRUE(c.next_item());
  // The element is the number 1, so read_string refuses it at its first byte, column 31.
  EXPECT_FALSE(c.read_string(text));
  EXPECT_EQ(c.error(), "expected value at line 1 column 31");
  for (std::string_view broken : {std::string_view("[\"\x01\"]"), std::string_view(R"(["\ud800"])"),
                                  std::string_view("[\"open")}) {
    SCOPED_TRACE(std::string(broken));
    Cursor b(broken);
    ASSERT_TRUE(b.begin_array());
    ASSERT_TRUE(b.next_item());
    EXPECT_FALSE(b.read_string(text));
    EXPECT_EQ("invalid_input: " + b.error(), "invalid_input: " + parse(broken).error().message);
  }
}

}  // namespace
}  // namespace cv::json
