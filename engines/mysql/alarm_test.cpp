// The wait limit's timer: every step of the work moves it on, and it fires
// once the steps stop.
#include "engines/mysql/internal/alarm.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace cv::mysql {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(Alarm, StepsKeepItFromFiringAndItFiresItsTimeAfterTheLastStep) {
  std::atomic<bool> fired{false};
  std::atomic<Clock::rep> fired_at{0};
  Alarm alarm(1000ms, [&] {
    fired_at = Clock::now().time_since_epoch().count();
    fired = true;
  });
  // Steps for two and a half times the limit.
  const Clock::time_point stepping_until = Clock::now() + 2500ms;
  while (Clock::now() < stepping_until) {
    alarm.postpone();
    ASSERT_FALSE(fired.load()) << "fired while the work moved on";
    std::this_thread::sleep_for(2ms);
  }
  alarm.postpone();
  const Clock::time_point last_step = Clock::now();
  const Clock::time_point give_up = last_step + 20s;
  while (!fired && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fired.load()) << "never fired after the steps stopped";
  EXPECT_TRUE(alarm.fired());
  // The coarse clock the steps read lags by a tick at most.
  const Clock::time_point at{Clock::duration(fired_at.load())};
  EXPECT_GE(at - last_step, 1000ms - 20ms);
}

}  // namespace
}  // namespace cv::mysql
