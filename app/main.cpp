// The corvalith executable.
#include <cstdio>
#include <cstdlib>

#include "app/run.hpp"
#include "app/setup.hpp"

int main(int argc, char** argv) {
  const int status = cv::app::run(argc, argv, cv::app::make_setup_hook());
  // The process ends with the loop. Threads of the toolkit and of running
  // commands may still be busy, so no static object is destroyed under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
