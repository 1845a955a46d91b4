// For engine tests: a grid save sent to a server that takes it and never
// answers, every connection behind a LatencyProxy stalled (a cancel's own
// too). The save ends within its statement time-out and a few seconds, in
// the program's words, or at once when it is cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <utility>
#include <thread>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/testing/latency_proxy.hpp"

namespace cv::testing {

// The statement time-out the held save runs with.
inline constexpr std::uint32_t kHeldSaveTimeoutSecs = 2;

// Stalls `link`, runs `save` on a thread of its own and, with `cancel`,
// calls it half a second later. Checks that the save failed, by its
// time-out (kind timeout, within the time-out and a loaded machine's
// seconds) or, cancelled, with kind cancelled within a second of the
// cancel; answers its error for the words. A save still waiting long past
// any bound fails the test and is ended by taking the link away.
inline AppError held_save_error(std::unique_ptr<LatencyProxy>& link, const std::function<Result<void>()>& save,
                                const std::function<Result<void>()>& cancel = nullptr) {
  using Clock = std::chrono::steady_clock;
  link->stall();
  const Clock::time_point start = Clock::now();
  // The save's own end: a cancel call that itself waits a little on the
  // server does not count against the save.
  auto saving = std::async(std::launch::async, [&save] {
    Result<void> saved = save();
    return std::pair{std::move(saved), Clock::now()};
  });
  Clock::time_point from = start;
  if (cancel) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    from = Clock::now();
    const Result<void> asked = cancel();
    EXPECT_TRUE(asked) << asked.error().message;
  }
  if (saving.wait_for(std::chrono::seconds(kHeldSaveTimeoutSecs) + std::chrono::seconds(30)) !=
      std::future_status::ready) {
    ADD_FAILURE() << "the save still waited";
    link.reset();
  }
  const auto [saved, ended] = saving.get();
  const Clock::duration took = ended - from;
  if (saved) {
    ADD_FAILURE() << "a save the server never answered succeeded";
    return AppError::internal("saved");
  }
  if (cancel) {
    EXPECT_EQ(saved.error().kind, ErrorKind::cancelled) << saved.error().message;
    EXPECT_LT(took, std::chrono::seconds(1)) << "the save waited for the server after the cancel";
  } else {
    EXPECT_EQ(saved.error().kind, ErrorKind::timeout) << saved.error().message;
    EXPECT_LT(took, std::chrono::seconds(kHeldSaveTimeoutSecs) + std::chrono::seconds(5)) << saved.error().message;
  }
  return saved.error();
}

}  // namespace cv::testing
