// Saving the full value of one table cell to a file the user chose.
#pragma once

#include <string>
#include <string_view>

#include "core/cell.hpp"
#include "core/error.hpp"

namespace cv {

class HeldTarget;

// The bytes a cell is saved as: a binary cell's content decoded from its
// hex, the display text in UTF-8 for any other cell, nothing for NULL. The
// cell must hold the whole value (a binary head is saved as it stands).
// Errors: invalid_input "invalid hex".
Result<std::string> cell_file_bytes(const Cell& cell);

// Writes `bytes` to the file at `path`, replacing its whole content through
// write_file_atomic: a failure leaves the old file whole, and only a file in
// a folder that takes no new file is written in place. A new file gets the
// permission bits 0644 before the umask. Blocks; runs on the blocking pool.
// Errors: storage "Cannot write {path}: {system error}", the path's bytes
// that are not UTF-8 shown as U+FFFD; invalid_input for a path holding NUL
// and "{path} is not a regular file." for a FIFO, socket or device, which
// is left as it is; the path must name a file in a folder (the file dialog
// gives nothing else).
[[nodiscard]] Result<void> write_cell_file(std::string_view path, std::string_view bytes);
// The same into a file held since its check (held_target.hpp).
[[nodiscard]] Result<void> write_cell_file(const HeldTarget& target, std::string_view bytes);

}  // namespace cv
