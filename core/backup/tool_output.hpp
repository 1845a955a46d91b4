// What a dump or restore tool writes to standard error, read line by line
// into progress, warnings and errors, and the error record of a failed run.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/backup_files.hpp"
#include "core/error.hpp"

namespace cv::backup {

inline constexpr std::size_t kToolLogTail = 12;
inline constexpr std::size_t kToolLogWarnings = 20;

// What the runner remembers of a tool's standard error.
struct ToolLog {
  std::string last;
  std::deque<std::string> tail;
  // Warning lines and, in order of arrival, error lines: a tool that exits
  // 0 after printing errors succeeded, but the user is told of them.
  std::vector<std::string> warnings;
  std::optional<std::string> error;
  std::uint64_t progress = 0;
  // The objects a result reports: the tables (or collections) whose data
  // passed, counted alike by the dump and the restore of one file; the
  // restore's "creating" lines are progress only.
  std::uint64_t objects = 0;
};

// Most bytes of one line of a tool's output that are read: the rest of a
// longer line is dropped as it comes, so a tool that writes without line
// breaks cannot fill memory. Far past any progress or error line.
inline constexpr std::size_t kToolLineBytes = 64 * 1024;

// The head of `line` (longer than kToolLineBytes) to keep: at most that
// many bytes, cut before any secret that the limit would split, so that
// no part of it escapes masking.
std::string_view tool_line_head(std::string_view line, const std::vector<std::string>& secrets);

// Replaces every occurrence of each non-empty secret with "***".
std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets);

// Classifies the raw line by the family's wording (none reads as "other"),
// then records it with the secrets masked and control characters escaped.
void classify_tool_line(ToolLog& log, std::optional<BackupFamily> family, std::string_view line,
                        const std::vector<std::string>& secrets = {});

struct FailureClass {
  ErrorKind kind = ErrorKind::server;
  std::optional<std::string_view> hint;
};
FailureClass classify_tool_failure(std::string_view text);

// The error of a run that ended with wait status `status`; `label` is the
// tool's name and version ("pg_dump 16.3").
AppError tool_failure_error(std::string_view label, int status, const ToolLog& log);

}  // namespace cv::backup
