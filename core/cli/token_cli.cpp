// The token runner: one child process per call, its two output streams read
// through pipes under one deadline.
#include "core/cli/token_cli.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/cli/child_process.hpp"
#include "core/cli/find_cli.hpp"
#include "core/dialect/white_space.hpp"
#include "core/url/percent.hpp"

namespace cv::cli {
namespace {

// Turns one run of an external program into either a trimmed token or an AppError the user can act
// on. The program is looked up by name, run through capture_program under a time limit, and then
// judged in order: how the run ended, its exit status, and whether it printed anything. Error
// output is consulted only after a failed exit, and its first non-blank line is escaped before it
// enters a message.
constexpr std::string_view kAuthAction =
    "Check the username and password. The saved password was not changed.";
constexpr std::string_view kTimeoutAction =
    "The server did not answer in time. Try again or raise the timeout.";

AppError cannot_run(std::string_view program, int error) {
  return AppError::auth(fmt::format("Cannot run `{}`: {}", program, std::strerror(error)))
      .with_action(kAuthAction);
}

// The first line of `text` that is not blank, trimmed.
std::optional<std::string> first_text_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // With no line feed left, `end` is npos and substr takes the whole rest as the last line.
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_white_space(line);
    if (!line.empty()) return std::string(line);
    // Needed for the loop to end: npos + 1 wraps to 0, so remove_prefix would remove nothing and
    // the same line would be read for ever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> run_token_cli(std::string_view program, const std::vector<std::string>& args,
                                  std::string_view install_hint) {
  return run_token_cli_within(program, args, install_hint, kTokenCliLimit);
}

Result<std::string> run_token_cli_within(std::string_view program,
                                         const std::vector<std::string>& args,
                                         std::string_view install_hint,
                                         std::chrono::milliseconds limit) {
  const auto path = find_cli_program(program);
  if (!path) {
    return std::unexpected(
        AppError::auth(fmt::format("The `{}` command was not found.", program))
            .with_action(install_hint));
  }

  // Starts the resolved path but passes the short name as argv[0], so the child sees itself called
  // as the user knows it.
  auto finished = capture_program(path->string(), program, args, limit);
  // Every end but finished returns here, because `status` holds a wait status only for a finished
  // child.
  switch (finished.end) {
    case CaptureEnd::timed_out:
      return std::unexpected(
          AppError::timeout(fmt::format("`{}` did not answer within 60 seconds.", program))
              .with_action(kTimeoutAction));
    case CaptureEnd::start_failed:
    case CaptureEnd::wait_failed:
      return std::unexpected(cannot_run(program, finished.error));
    case CaptureEnd::finished:
      break;
  }

  // WEXITSTATUS means something only when WIFEXITED holds, so that test comes first; a child
  // killed by a signal counts as failed even if it printed something.
  if (!WIFEXITED(finished.status) || WEXITSTATUS(finished.status) != 0) {
    // Escaping comes last: the line has by then lost its carriage return and outer white space,
    // which would otherwise show up as text such as "\x0D".
    const std::string line = escape_control_characters(
        first_text_line(url::utf8_with_replacement(finished.err)).value_or("no error output"));
    return std::unexpected(
        AppError::auth(fmt::format("`{}` failed: {}", program, line))
            .with_action(fmt::format("Sign in with the {} CLI, then connect again.", program)));
  }
  const std::string out = url::utf8_with_replacement(finished.out);
  // `token` is a view into `out`, so `out` must stay alive until the copy is returned.
  const std::string_view token = trim_unicode_white_space(out);
  if (token.empty()) {
    return std::unexpected(AppError::auth(fmt::format("`{}` returned no token.", program))
                               .with_action(kAuthAction));
  }
  return std::string(token);
}

}  // namespace cv::cli
