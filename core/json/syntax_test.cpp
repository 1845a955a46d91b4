/*
 * Two tables of texts drive is_json_text, one it must accept and one it must refuse. A failed
 * check prints only the first 80 bytes of its text, as the nested inputs run to 100000 bytes and
 * more.
 */
#include "core/json/syntax.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cv::json {
namespace {

TEST(JsonText, TakesWhatTheServersKeep) {
  // The innermost "[]" closes without entering the checker's stack, which so peaks at 99999
  // entries; a checker that recursed for each level could run out of call stack here.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += "{\"k\":";
    s += "1";
    for (int i = 0; i < 50000; ++i) s += "}";
    return s;
  }();
  for (const std::string& text : {std::string("null"), std::string(" true "), std::string("\"\""),
                                  std::string("\"x\""), std::string("\"\\ud800\""), std::string("\"\\u0000\\/\\b\""),
                                  std::string("1e400"), std::string("-0"), std::string("-0.5E+10"),
                                  std::string("123456789012345678901234567890"), std::string("{\"a\":1,\"a\":2}"),
                                  std::string("[1, [2, {\"b\": []}], {}]"), std::string("\t{ \"a\" : [ ] }\r\n"),
                                  std::string("\"caf\xC3\xA9\""), deep, deep_objects}) {
    EXPECT_TRUE(is_json_text(text)) << text.substr(0, 80);
  }
}

TEST(JsonText, RefusesWhatIsNoJson) {
  // Several of these start with a valid value and fail on what follows: "01" reads as the number
  // 0, then document() finds the 1 left over.
  for (const std::string& text :
       {std::string(""), std::string(" "), std::string("abc"), std::string("nul"), std::string("nulls"),
        std::string("01"), std::string("1."), std::string(".5"), std::string("1e"), std::string("+1"),
        std::string("- 1"), std::string("\"open"), std::string("\"tab\there\""), std::string("\"\\x\""),
        std::string("\"\\u12\""), std::string("[1,]"), std::string("[,1]"), std::string("{\"a\"}"),
        std::string("{\"a\":1,}"), std::string("{1:2}"), std::string("[1 2]"), std::string("[1]]"),
        std::string("[[1]"), std::string("{\"a\":1]"), std::string("1 2"), std::string("NaN"),
        std::string(100000, '[')}) {
    EXPECT_FALSE(is_json_text(text)) << text.substr(0, 80);
  }
}

}  // namespace
}  // namespace cv::json
