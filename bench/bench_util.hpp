// What every benchmark prints beside its figures: the peak memory of the
// process and the machine's load; and a peak that starts again, for the
// memory of one step.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

namespace cv::bench {

inline double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

inline double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Starts a new peak of the resident memory.
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A field of /proc/self/status in MiB: "VmHWM:" (the peak since the last
// reset) or "VmRSS:" (now).
inline double resident_mib(std::string_view field = "VmHWM:") {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

// How far the resident memory rose above its level before `work`, in MiB.
inline double peak_growth_mib(const std::function<void()>& work) {
  const double before = resident_mib("VmRSS:");
  reset_peak_memory();
  work();
  return resident_mib() - before;
}

}  // namespace cv::bench
