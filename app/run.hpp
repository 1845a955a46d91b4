// The program's start-up: logging, the packaged context, the data directory,
// then the window (or browser mode) until the user ends the program.
#pragma once

#include <string>
#include <vector>

#include "app/command_host.hpp"

namespace cv::app {

struct CommandLine {
  bool serve = false;
  bool self_test = false;
  bool automation = false;
  int port = 0;
  bool help = false;
  std::string error;  // non-empty when the line could not be read
};

// Options: --serve [--port N], --self-test, --automation, --help.
CommandLine parse_command_line(const std::vector<std::string>& args);

// Runs the program and returns its exit status; `setup` builds the command
// host once the shell is up. A restart asked for by the page starts the
// executable again in place and does not return.
int run(int argc, char** argv, const SetupHook& setup);

}  // namespace cv::app
