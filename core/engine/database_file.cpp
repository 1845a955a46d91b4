// The connection test's check of a local database file.
#include "core/engine/database_file.hpp"

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/dialect/white_space.hpp"

namespace cv {

Result<void> require_database_file(const ConnConfig& config) {
  const std::string path(trim_unicode_white_space(config.database));
  // A path the settings check refuses is left to that check's message.
  if (config.read_only || !std::filesystem::path(path).is_absolute()) return {};
  std::error_code ec;
  if (std::filesystem::exists(path, ec) || ec) return {};
  return std::unexpected(AppError::not_found(fmt::format("No database file at {}.", path))
                             .with_action("Connect to create a new empty database file there."));
}

}  // namespace cv
