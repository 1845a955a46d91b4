// Running a cloud vendor's command-line tool for a short-lived access token.
// The runner knows no vendor: the caller picks the program, its arguments and
// the sentence that tells the user how to install it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace cv::cli {

inline constexpr std::chrono::seconds kTokenCliLimit{60};

// Finds `program` with find_cli_program, runs it with `args` (each handed
// over as one argument, no shell), inheriting standard input, environment
// and working directory, and waits up to 60 seconds for its exit and the end
// of both output streams. Answers the standard output read as UTF-8 (invalid
// bytes become U+FFFD) with white space trimmed at both ends. Errors, each
// naming `program` as the user knows it, never the resolved path:
// - auth "The `{}` command was not found." with `install_hint` as action;
// - auth "Cannot run `{}`: {}" with the system's text (not executable,
//   refused, a failed read);
// - timeout "`{}` did not answer within 60 seconds." (the child is killed);
// - auth "`{}` failed: {}" with the first non-blank line of its error output
//   or "no error output", action "Sign in with the {} CLI, then connect
//   again.";
// - auth "`{}` returned no token." for blank output.
// Blocks the calling thread while the child runs.
Result<std::string> run_token_cli(std::string_view program, const std::vector<std::string>& args,
                                  std::string_view install_hint);

// run_token_cli with another time limit, so tests need not wait a minute; the
// time-out message is the same.
Result<std::string> run_token_cli_within(std::string_view program,
                                         const std::vector<std::string>& args,
                                         std::string_view install_hint,
                                         std::chrono::milliseconds limit);

}  // namespace cv::cli
