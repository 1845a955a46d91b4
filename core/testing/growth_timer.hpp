// For tests that an operation grows linearly with its input: the time of a
// run, the best of a few so that a busy machine does not decide the result.
// Header-only; only tests include it.
#pragma once

#include <algorithm>
#include <chrono>

namespace cv::testing {

// The shortest of `runs` timings of `work`, in seconds.
template <typename Work>
double best_seconds(Work&& work, int runs = 3) {
  double best = 1e300;
  for (int run = 0; run < runs; ++run) {
    const auto started = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  return best;
}

}  // namespace cv::testing
