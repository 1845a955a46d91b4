// For tests that stop a server with SIGSTOP: a thread takes the signal only
// when it next runs, so on a loaded machine a process is stopped a while
// after kill() returns, and a test that calls at once may still be
// answered.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <system_error>
#include <thread>

namespace cv::testing {

// Whether every thread of process `pid` is stopped. A thread that ends
// while it is looked at, or has ended and waits to be reaped (a child of a
// stopped parent), will not run again either; a process that is gone, or
// whose threads cannot be listed, is not stopped.
inline bool all_threads_stopped(pid_t pid) {
  std::error_code ec;
  bool any = false;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The state follows the command name in parentheses.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    if (state != 'T' && state != 't' && state != 'Z' && state != 'X') return false;
    any = true;
  }
  return any && !ec;
}

// Waits until every thread of each of `pids` is stopped, at most `limit`;
// whether they all are.
inline bool wait_all_threads_stopped(std::span<const pid_t> pids,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (!pids.empty() && std::ranges::all_of(pids, all_threads_stopped)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace cv::testing
