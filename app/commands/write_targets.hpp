// The check every command makes before it writes a file the user chose:
// never over a file of a database open here, never into the program's own
// data folder, and over an existing file only when the user agreed.
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/fs/write_guard.hpp"

namespace cv {
class EngineSession;
}

namespace cv::app {

class AppState;

// The files of the databases open in `state` (their saved file paths, every
// file a live session holds, attached ones included, and the file `session`
// reports when given) and its data folder.
GuardedFiles guarded_files(const AppState& state, EngineSession* session = nullptr);

// check_chosen_write_target against guarded_files: a guarded file is
// refused (code "protected_file"), an existing one without `replace` too
// (code "file_exists", which the screens answer with their question).
[[nodiscard]] Result<void> check_write_target(const AppState& state, const std::string& path,
                                              bool replace, EngineSession* session = nullptr);

}  // namespace cv::app
