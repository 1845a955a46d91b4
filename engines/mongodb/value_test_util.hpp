// Documents for tests, written as shell literals.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "engines/mongodb/literal.hpp"

namespace cv::mongodb::testing {

inline Document doc_of(std::string_view text) {
  auto d = parse_document_arg(text, "document");
  EXPECT_TRUE(d.has_value()) << text << ": " << d.error().message;
  return d ? std::move(*d) : Document{};
}

}  // namespace cv::mongodb::testing
