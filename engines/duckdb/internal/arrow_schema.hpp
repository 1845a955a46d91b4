// The Arrow C data interface's schema record, which duckdb.h only names.
// Nothing outside this module includes it.
#pragma once

#include <cstdint>

namespace cv::duckdb {

struct ArrowSchemaRecord {
  const char* format;
  const char* name;
  const char* metadata;
  std::int64_t flags;
  std::int64_t n_children;
  ArrowSchemaRecord** children;
  ArrowSchemaRecord* dictionary;
  void (*release)(ArrowSchemaRecord*);
  void* private_data;
};

}  // namespace cv::duckdb
