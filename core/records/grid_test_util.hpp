// Helpers shared by the record tests: read a record from JSON text and say
// how it went, and check that a value and its compact text map onto each other.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace cv::grid_testing {

// "ok" when `text` reads as a T, else the reading message (no place).
template <class T>
std::string read_message(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return "unparsable test input: " + doc.error().message;
  auto read = json::from_value<T>(*doc);
  if (!read) return read.error();
  return "ok";
}

// Reads `text` as a T, failing the test when it does not read.
template <class T>
T read_ok(std::string_view text) {
  auto read = json::from_text<T>(text);
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message);
  return read ? *read : T{};
}

template <class T>
void expect_round_trip(const T& value, std::string_view text) {
  SCOPED_TRACE(text);
  EXPECT_EQ(json::to_json(value), text);
  auto back = json::from_text<T>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, value);
}

// One refused input of a table: the reader to use, the input, the message.
struct ReadErrorCase {
  const char* name;
  std::string (*read)(std::string_view);
  const char* input;
  const char* message;
};

inline void expect_read_errors(std::span<const ReadErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.input), c.message);
  }
}

}  // namespace cv::grid_testing
