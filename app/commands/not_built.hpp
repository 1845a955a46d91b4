// The answer of a command whose subsystem is not built yet. Its arguments
// are still read and refused exactly as they will be; then it fails, never
// pretending to have done anything.
#pragma once

#include <expected>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace cv::app {

inline AppError not_built() {
  return AppError::unsupported("This feature is not available in this build yet.");
}

template <class T = json::Value>
Result<T> not_built_yet() {
  return std::unexpected(not_built());
}

}  // namespace cv::app
