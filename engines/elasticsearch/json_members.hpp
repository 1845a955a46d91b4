// Reading members of reply JSON that may have any shape: a missing member,
// or a value of another type, reads as absent.
#pragma once

#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace cv::elasticsearch {

// The member `key` of an object; null for anything else.
inline const json::Value* member(const json::Value* value, std::string_view key) {
  return value != nullptr && value->is_object() ? value->find(key) : nullptr;
}

// The member `key` when it is a string.
inline const std::string* text_member(const json::Value* value, std::string_view key) {
  const json::Value* found = member(value, key);
  return found != nullptr && found->is_string() ? &found->as_string() : nullptr;
}

}  // namespace cv::elasticsearch
