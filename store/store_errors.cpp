// Error records of the local store and the record-name check.
#include "store/store_errors.hpp"

#include <fmt/format.h>

#include "core/dialect/white_space.hpp"
#include "core/json/read.hpp"

namespace cv::store {
namespace {

constexpr std::size_t kMaxNameChars = 200;

// Names arrive as JSON strings, so they are well-formed UTF-8 and every byte
// that is not a continuation byte starts one scalar value.
std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char byte : text) {
    if ((byte & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

AppError storage_error(std::string_view sqlite_text) {
  return AppError::storage(fmt::format("Local storage error: {}", sqlite_text));
}

AppError data_directory_error(std::string_view os_text) {
  return AppError::storage(fmt::format("Cannot create data directory: {}", os_text));
}

AppError storage_lock_poisoned() { return AppError::internal("storage lock poisoned"); }

AppError store_data_error(std::string_view json_error_text) {
  return AppError::storage(fmt::format("Local storage data is invalid: {}", json_error_text));
}

AppError store_data_error(const json::ReadError& error) {
  return store_data_error(json::with_place(error));
}

AppError store_data_error(const AppError& parse_error) {
  return store_data_error(std::string_view(parse_error.message));
}

Result<std::string> check_record_name(std::string_view name, std::string_view label) {
  std::string_view trimmed = trim_unicode_white_space(name);
  std::size_t chars = count_scalar_values(trimmed);
  if (chars == 0 || chars > kMaxNameChars) {
    return std::unexpected(
        AppError::invalid_input(fmt::format("{} name must be 1\u2013200 characters.", label)));
  }
  return std::string(trimmed);
}

}  // namespace cv::store
