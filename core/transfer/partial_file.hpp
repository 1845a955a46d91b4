// Exports write a partial file beside the chosen one and rename it over the
// chosen path only when the whole file is written, so a failed or cancelled
// export leaves an older file at the path untouched.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace cv {

// The chosen path with its file name replaced by ".{name}.{pid}-{ns}.partial"
// (ns: nanoseconds since the epoch, 0 before it), in the same folder.
// Errors: invalid_input "Choose a file name for the backup." when the path
// ends in no name ("/", "..", a trailing slash).
Result<std::string> partial_backup_path(std::string_view chosen);

// Where the export's file goes: the chosen path, or the file a symbolic
// link there names (so the link stays and its file is replaced).
std::string export_destination(const std::string& chosen);

// Renames `partial` over `destination`. Errors: storage "Cannot write {}:
// {}" (the destination, the system's text).
[[nodiscard]] Result<void> finish_partial_file(const std::string& partial,
                                               const std::string& destination);

// Removes the partial file; a failure is ignored.
void remove_partial_file(const std::string& partial);

}  // namespace cv
