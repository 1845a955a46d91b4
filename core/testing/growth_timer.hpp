// For tests that an operation grows linearly with its input: times long
// enough to measure the work, and the best of a few tries, so that a busy
// machine does not decide the result. Header-only; only tests include it.
#pragma once

#include <time.h>

#include <chrono>

namespace cv::testing {

// The clocks a growth is timed with: wall time, or the CPU time of the
// calling thread (for work on that thread, which time slices given to other
// processes then do not count against).
inline double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The seconds of one run of `work`, timed over as many runs as fill at
// least `window` seconds of `clock`: a window of 100 ms measures the work
// and not the scheduler, whose slices are a few milliseconds.
template <typename Work, typename Clock>
double seconds_per_run(Work&& work, Clock&& clock, double window = 0.1) {
  const double started = clock();
  double elapsed = 0;
  long runs = 0;
  do {
    work();
    ++runs;
    elapsed = clock() - started;
  } while (elapsed < window);
  return elapsed / static_cast<double>(runs);
}

// The times of one small and one large run, each from a window of at least
// 100 ms (seconds_per_run), and their ratio.
struct Growth {
  double small = 0;
  double large = 0;
  double ratio() const { return large / small; }
};

// Times `small` and `large` until the large run takes less than `bound`
// times the small one, at most `attempts` times, and answers the attempt
// with the least ratio: a busy moment of the machine can slow either side,
// a run that really grows faster fails every attempt.
template <typename Small, typename Large, typename Clock>
Growth timed_growth(Small&& small, Large&& large, double bound, Clock&& clock, int attempts = 3) {
  Growth best;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    Growth now;
    now.small = seconds_per_run(small, clock);
    now.large = seconds_per_run(large, clock);
    if (attempt == 0 || now.ratio() < best.ratio()) best = now;
    if (best.ratio() < bound) break;
  }
  return best;
}

}  // namespace cv::testing
