// Helpers of the importer tests: the committed fixtures, files in a
// temporary home folder, and ZIP archives built in memory.
#pragma once

#include <zip.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "store/import/paths.hpp"
#include "store/local_store_test_util.hpp"

namespace cv::store::testing {

inline std::string fixture_path(std::string_view name) {
  const char* source = std::getenv("CV_SOURCE_DIR");
  const std::string root = source != nullptr ? source : ".";
  return root + "/store/import/testdata/" + std::string(name);
}

inline std::string fixture(std::string_view name) { return read_bytes(fixture_path(name)); }

// Writes `bytes` at `relative` below `root`, making the folders on the way.
inline std::string put_file(const std::filesystem::path& root, std::string_view relative, std::string_view bytes) {
  const auto path = root / relative;
  std::filesystem::create_directories(path.parent_path());
  write_bytes(path.string(), bytes);
  return path.string();
}

inline ImportRoots roots_at(const std::filesystem::path& home) {
  ImportRoots roots;
  roots.home = home.string();
  return roots;
}

// A ZIP archive of the entries, stored, in order.
inline std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(out);
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  for (const auto& [name, bytes] : entries) {
    zip_source_t* data = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_RAW);
  }
  zip_close(archive);
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  zip_source_read(out, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&error);
  return bytes;
}

}  // namespace cv::store::testing
