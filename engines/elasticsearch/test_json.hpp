// The JSON value of a test's literal, the test failing when it does not parse.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "core/json/value.hpp"

namespace cv::elasticsearch {

inline json::Value parse(std::string_view text) {
  Result<json::Value> value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

}  // namespace cv::elasticsearch
