// Other tools' connection files that exist on this machine.
#pragma once

#include <vector>

#include "core/records/connection_draft.hpp"
#include "store/import/paths.hpp"

namespace cv::store {

// Every file found, in search order, each path once (its first label
// kept). Looks only at the file system, except one recent-projects list
// per JetBrains product; never fails.
std::vector<DetectedSource> find_connection_sources(const ImportRoots& roots);

}  // namespace cv::store
