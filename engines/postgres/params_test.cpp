/*
 * Feeds a table of JSON values through param_text and compares the exact text each one yields.
 */
#include "engines/postgres/params.hpp"

#include <gtest/gtest.h>

#include "core/json/value.hpp"

namespace cv::postgres {
namespace {

TEST(ParamText, SendsEveryJsonValueAsTextOrNull) {
  struct Case {
    const char* name;
    json::Value value;
    // An empty optional means SQL NULL and differs from an optional holding "", so null and the
    // empty string cannot pass for each other.
    std::optional<std::string> expected;
  };
  // 18446744073709551615 is 2^64 - 1, which neither a signed 64-bit integer nor a double holds
  // exactly, so a detour through either would show.
  const Case cases[] = {
      {"null is SQL NULL", json::Value(), std::nullopt},
      {"a string as it is", json::Value("it's ü"), "it's ü"},
      {"an empty string stays empty", json::Value(""), ""},
      {"true", json::Value(true), "true"},
      {"false", json::Value(false), "false"},
      {"a negative integer", json::Value(std::int64_t{-42}), "-42"},
      {"a large unsigned integer", json::Value(std::uint64_t{18446744073709551615ull}),
       "18446744073709551615"},
      {"a fraction in shortest form", json::Value(0.1), "0.1"},
      {"an array as JSON", json::Value::array({json::Value(1), json::Value("a")}), R"([1,"a"])"},
      {"an object as JSON", json::Value::object().add("k", json::Value()), R"({"k":null})"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure, as all rows share one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(param_text(c.value), c.expected);
  }
}

}  // namespace
}  // namespace cv::postgres
