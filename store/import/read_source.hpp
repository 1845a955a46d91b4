// Reading one file or folder of another tool into the preview of its
// connections.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "store/import/foreign.hpp"
#include "store/import/paths.hpp"

namespace cv::store {

// Routes to the tool's reader and normalises what it read; the password is
// used only for TablePlus. Saves and writes nothing; duplicates are not
// marked yet (mark_already_saved).
Result<SourcePreview> read_foreign_connections(ConnectionSourceApp app, const std::string& path,
                                               const std::optional<std::string>& password,
                                               const ImportRoots& roots);

}  // namespace cv::store
