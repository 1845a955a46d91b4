#include "core/engine/running_work.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace cv {
namespace {

// Which of three pieces (no job's, job A's, job B's) each stop reaches.
TEST(RunningWork, AStopReachesTheWorkOfTheJobItNames) {
  const JobId job_a = new_job_id();
  const JobId job_b = new_job_id();
  struct Case {
    const char* name;
    std::optional<JobId> stops;
    std::vector<bool> reached;  // no job's, A's, B's
  };
  const Case cases[] = {
      {"no job's", kNoJob, {true, false, false}},
      {"job A's", job_a, {false, true, false}},
      {"every job's", std::nullopt, {true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningWork work;
    std::vector<int> calls(3, 0);
    std::vector<std::unique_ptr<RunningWork::Entry>> entries;
    const JobId jobs[] = {kNoJob, job_a, job_b};
    for (int i = 0; i < 3; ++i) {
      const JobScope scope(jobs[i]);
      entries.push_back(std::make_unique<RunningWork::Entry>(work, [&calls, i] { ++calls[i]; }));
    }
    work.stop(c.stops);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(calls[i], c.reached[i] ? 1 : 0) << "piece " << i;
      EXPECT_EQ(entries[i]->stopped(), c.reached[i]) << "piece " << i;
    }
  }
}

// A piece that ends while its stop runs waits for the stop to end: no stop
// reaches what runs after it on the connection.
TEST(RunningWork, APieceEndingWhileItsStopRunsWaitsForTheStop) {
  RunningWork work;
  std::atomic<bool> in_stop{false};
  std::atomic<bool> stop_ended{false};
  auto entry = std::make_unique<RunningWork::Entry>(work, [&] {
    in_stop = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    stop_ended = true;
  });
  std::thread stopper([&] { work.stop(std::nullopt); });
  while (!in_stop.load()) std::this_thread::yield();
  entry.reset();
  EXPECT_TRUE(stop_ended.load()) << "the piece ended while its stop still ran";
  stopper.join();
}

}  // namespace
}  // namespace cv
