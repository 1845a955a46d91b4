/*
 * Checks on the real clock that steps start at once, repeat, and end on false or destruction.
 */
#include "core/engine/periodic_task.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace cv {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicTask, StepsAtOnceThenEachPeriodUntilTheStepEnds) {
  std::atomic<int> steps{0};
  {
    // The third step makes ++steps < 3 false, so the rest of the sleep adds none.
    PeriodicTask task(20ms, [&] { return ++steps < 3; });
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(steps.load(), 3);
}

TEST(PeriodicTask, DroppingItWakesAWaitingTaskAtOnce) {
  std::atomic<int> steps{0};
  const auto start = std::chrono::steady_clock::now();
  {
    PeriodicTask task(60s, [&] {
      ++steps;
      return true;
    });
    std::this_thread::sleep_for(50ms);
  }
  // Sitting out the 60s period would break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(steps.load(), 1);
}

}  // namespace
}  // namespace cv
