// Reading the command line.
#include "app/run.hpp"

#include <gtest/gtest.h>

namespace cv::app {
namespace {

TEST(CommandLine, ReadsTheOptionsAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool serve;
    bool self_test;
    bool automation;
    int port;
    std::string error;
  };
  const Case cases[] = {
      {"nothing", {}, false, false, false, 0, ""},
      {"serve", {"--serve"}, true, false, false, 0, ""},
      {"serve on a port", {"--serve", "--port", "8123"}, true, false, false, 8123, ""},
      {"self-test in browser mode", {"--self-test", "--serve"}, true, true, false, 0, ""},
      {"automation of the window", {"--automation"}, false, false, true, 0, ""},
      {"automation in browser mode", {"--serve", "--automation"}, true, false, true, 0,
       "--automation goes with the window, not --serve."},
      {"port without serve", {"--port", "8123"}, false, false, false, 8123, "--port goes with --serve."},
      {"port out of range", {"--serve", "--port", "70000"}, true, false, false, 0,
       "--port needs a port number from 1 to 65535, not \"70000\"."},
      {"port not a number", {"--serve", "--port", "80a"}, true, false, false, 0,
       "--port needs a port number from 1 to 65535, not \"80a\"."},
      {"port missing", {"--serve", "--port"}, true, false, false, 0,
       "--port needs a port number from 1 to 65535, not \"\"."},
      {"unknown option", {"--verbose"}, false, false, false, 0, "Unknown option \"--verbose\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandLine line = parse_command_line(c.args);
    EXPECT_EQ(line.error, c.error);
    if (!c.error.empty()) continue;
    EXPECT_EQ(line.serve, c.serve);
    EXPECT_EQ(line.self_test, c.self_test);
    EXPECT_EQ(line.automation, c.automation);
    EXPECT_EQ(line.port, c.port);
  }
}

}  // namespace
}  // namespace cv::app
