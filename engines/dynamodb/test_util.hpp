// Shared by the module's tests: JSON fixtures written as text.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "core/json/value.hpp"

namespace cv::dynamodb {

inline json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

}  // namespace cv::dynamodb
