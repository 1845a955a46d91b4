// The blocking pool: results, failures, nesting and shutdown.
#include "app/state/blocking_pool.hpp"

#include <gtest/gtest.h>

#include "core/fs/fs_test_util.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cv::app {
namespace {

// What "answers at once" allows: the work these calls must not wait for never
// ends while they run, so the bound only has to stand above what a loaded
// machine under the sanitizers takes.
constexpr std::chrono::seconds kAnswersAtOnce{15};

TEST(BlockingPool, RunsWorkOnAPoolThreadAndReturnsItsResult) {
  BlockingPool pool(2, 4);
  const auto caller = std::this_thread::get_id();
  Result<std::thread::id> ran =
      pool.run([]() -> Result<std::thread::id> { return std::this_thread::get_id(); });
  ASSERT_TRUE(ran.has_value());
  EXPECT_NE(*ran, caller);
}

TEST(BlockingPool, WorkPastItsTimeBoundAnswersLateAndTheCallerGoesOn) {
  BlockingPool pool(2, 4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const AppError late = file_work_too_slow(std::chrono::seconds(30));
  const auto asked = std::chrono::steady_clock::now();
  Result<int> stuck = pool.run_within(
      [released]() -> Result<int> {
        released.wait();
        return 1;
      },
      std::chrono::milliseconds(100), late);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kAnswersAtOnce);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), AppError::timeout("The file did not answer within 30 seconds."));
  // In time, on the other thread, the result comes back as run gives it.
  Result<int> quick = pool.run_within([]() -> Result<int> { return 2; }, std::chrono::seconds(5), late);
  release.set_value();
  EXPECT_EQ(quick, Result<int>(2));
}

// Work that a caller stopped waiting for is told so through its flag and
// ends, instead of reading on alone (a preview of a huge file once went on
// for hours after its time-out answer).
TEST(BlockingPool, WorkPastItsTimeBoundIsToldToStop) {
  BlockingPool pool(2, 4);
  std::promise<bool> ended;
  std::future<bool> saw_stop = ended.get_future();
  const AppError late = file_work_too_slow(std::chrono::seconds(30));
  Result<int> stuck = pool.run_stoppable_within(
      [&ended](const std::atomic<bool>& stop) -> Result<int> {
        // Bounded, so that a pool whose flag never comes still shuts down.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ended.set_value(stop.load());
        return 1;
      },
      std::chrono::milliseconds(1), late);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), late);
  ASSERT_EQ(saw_stop.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  EXPECT_TRUE(saw_stop.get());
  // Work that answers in time is never told to stop.
  Result<bool> quick = pool.run_stoppable_within(
      [](const std::atomic<bool>& stop) -> Result<bool> { return stop.load(); },
      std::chrono::seconds(60), late);
  EXPECT_EQ(quick, Result<bool>(false));
}

TEST(BlockingPool, StuckFileWorkHoldsNoThreadOfTheBlockingPool) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 200; ++i) file_pool().detach([released] { released.wait(); }, nullptr);
  const auto asked = std::chrono::steady_clock::now();
  Result<int> r = run_blocking([]() -> Result<int> { return 3; });
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kAnswersAtOnce);
  EXPECT_EQ(r, Result<int>(3));
  release.set_value();
}

TEST(BlockingPool, PassesTheWorksOwnErrorUntouched) {
  const AppError own = AppError::not_found("This connection no longer exists.").with_code("X1");
  Result<int> r = run_blocking([&]() -> Result<int> { return std::unexpected(own); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), own);
}

TEST(BlockingPool, AnEscapingExceptionIsABackgroundFailure) {
  Result<int> r = run_blocking([]() -> Result<int> { throw std::runtime_error("disk on fire"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), AppError::internal("background task failed: disk on fire"));
  EXPECT_FALSE(r.error().action.has_value());
}

// Work that itself needs the pool must not wait for a thread it occupies.
TEST(BlockingPool, NestedRunOnAOneThreadPoolDoesNotDeadlock) {
  BlockingPool pool(1, 1);
  Result<int> r = pool.run([&]() -> Result<int> {
    Result<int> inner = pool.run([]() -> Result<int> { return 41; });
    if (!inner) return inner;
    return *inner + 1;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(pool.thread_count(), 1u);
}

// More submitters than threads and queue places: every job runs once and
// its caller gets its own result.
TEST(BlockingPool, ABoundedQueueLosesNoJob) {
  BlockingPool pool(2, 2);
  constexpr int kCallers = 8;
  constexpr int kJobsEach = 25;
  std::atomic<int> wrong{0};
  std::atomic<int> ran{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int j = 0; j < kJobsEach; ++j) {
        const int expected = c * 1000 + j;
        Result<int> r = pool.run([&, expected]() -> Result<int> {
          ran.fetch_add(1);
          return expected;
        });
        if (!r || *r != expected) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ran.load(), kCallers * kJobsEach);
  EXPECT_LE(pool.thread_count(), 2u);
}

// A child forked while the pool had threads, one busy and one idle, has none
// of them: its work runs on threads the pool starts there, and what the
// parent's threads were doing stays the parent's.
TEST(BlockingPool, AForkedChildRunsItsWorkOnThreadsOfItsOwn) {
  BlockingPool pool(2, 4);
  std::latch both_busy(2);
  std::latch release_one(1);
  std::latch release_other(1);
  std::thread one([&] {
    (void)pool.run([&]() -> Result<int> {
      both_busy.count_down();
      release_one.wait();
      return 1;
    });
  });
  std::thread other([&] {
    (void)pool.run([&]() -> Result<int> {
      both_busy.count_down();
      release_other.wait();
      return 2;
    });
  });
  both_busy.wait();
  release_one.count_down();
  one.join();
  EXPECT_EQ(pool.thread_count(), 2u);
  const std::string report = fs_testing::run_in_child([&]() -> std::string {
    std::string problems;
    for (int i = 0; i < 3; ++i) {
      auto ran = pool.run_within([i]() -> Result<int> { return 10 + i; }, std::chrono::seconds(10),
                                 AppError::timeout("no thread took the work"));
      if (!ran) {
        problems += ran.error().message + "\n";
      } else if (*ran != 10 + i) {
        problems += "another result\n";
      }
    }
    return problems;
  });
  EXPECT_EQ(report, "");
  release_other.count_down();
  other.join();
  EXPECT_EQ(*pool.run([]() -> Result<int> { return 3; }), 3);
  EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(BlockingPool, JobsStillQueuedAtShutdownFailAndTheRunningOneFinishes) {
  auto* pool = new BlockingPool(1, 4);
  std::latch started(1);
  std::latch release(1);
  Result<int> first = std::unexpected(AppError::internal("not run"));
  Result<int> second = 0;
  std::thread running([&] {
    first = pool->run([&]() -> Result<int> {
      started.count_down();
      release.wait();
      return 1;
    });
  });
  started.wait();
  std::thread waiting([&] { second = pool->run([]() -> Result<int> { return 2; }); });
  // The one thread is busy, so the second job can only be in the queue.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pool->queued() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  ASSERT_EQ(pool->queued(), 1u);
  std::thread shutdown([&] { delete pool; });
  waiting.join();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "background task failed: the blocking pool was shut down");
  release.count_down();
  running.join();
  shutdown.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 1);
}

// Detached work runs on a pool thread while its submitter goes on; work that
// throws, or never runs because the pool shuts down, reports how it ended.
TEST(BlockingPool, DetachedWorkNeverHoldsUpTheSubmitterAndIsNeverLostSilently) {
  auto* pool = new BlockingPool(1, 4);
  std::latch release(1);
  std::latch finished(1);
  std::atomic<bool> ran_elsewhere{false};
  const auto submitter = std::this_thread::get_id();
  pool->detach(
      [&] {
        release.wait();
        ran_elsewhere = std::this_thread::get_id() != submitter;
        finished.count_down();
      },
      [](std::string_view) { ADD_FAILURE() << "the work ran"; });
  // Back here while the work still waits for the release.
  std::mutex mutex;
  std::vector<std::string> lost;
  const auto note = [&](std::string_view how) {
    std::lock_guard lock(mutex);
    lost.emplace_back(how);
  };
  pool->detach([] { throw std::runtime_error("disk on fire"); }, note);
  pool->detach([] {}, note);
  release.count_down();
  finished.wait();
  EXPECT_TRUE(ran_elsewhere.load());
  // The one thread runs the throwing job next; the last may still be queued
  // when the pool goes.
  const auto noted = [&] {
    std::lock_guard lock(mutex);
    return !lost.empty();
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!noted() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  delete pool;
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost.front(), "disk on fire");
  for (std::size_t i = 1; i < lost.size(); ++i) EXPECT_EQ(lost[i], "the blocking pool was shut down");
}

TEST(BlockingPool, WorkDetachedAtShutdownReportsItWillNotRun) {
  auto* pool = new BlockingPool(1, 4);
  std::latch started(1);
  std::latch release(1);
  pool->detach(
      [&] {
        started.count_down();
        release.wait();
      },
      nullptr);
  started.wait();
  std::string how;
  std::latch noted(1);
  pool->detach([] { ADD_FAILURE() << "ran after shutdown began"; },
               [&](std::string_view text) {
                 how = text;
                 noted.count_down();
               });
  // The shutdown fails the queued job first, then waits for the running one.
  std::thread shutdown([&] { delete pool; });
  noted.wait();
  release.count_down();
  shutdown.join();
  EXPECT_EQ(how, "the blocking pool was shut down");
}

}  // namespace
}  // namespace cv::app
