// What a pg_dump directory backup may make pg_restore read. pg_restore
// opens the data and large-object files that toc.dat (and a large-object
// list) names, joined to the folder as written: a name holding a slash
// ("../../home/...") or a link in the folder reaches any file of this
// computer, whose content then lands in the database. toc.dat is a binary
// record of lengths and values, read here as pg_restore reads it for the
// archive versions known; a newer version is refused, not guessed at.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace cv::backup {

// The newest archive version whose table of contents is read here (that
// of pg_dump 17), as pg_dump numbers it: (major * 256 + minor) * 256 + rev.
inline constexpr unsigned kNewestDirectoryArchive = (1u * 256 + 16) * 256;

// Refuses (invalid_input) a directory backup at `folder` that would make
// pg_restore read a file outside it: a link among its entries, a file name
// in toc.dat or a large-object list that is not a plain name of the folder,
// a toc.dat that is not what pg_dump writes, or one of a newer archive
// version. A folder without toc.dat passes: pg_restore reads nothing of it.
Result<void> check_directory_backup(const std::filesystem::path& folder);

}  // namespace cv::backup
