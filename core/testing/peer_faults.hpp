// Helpers of the engines' tests against a peer that breaks the protocol: a
// call that a test may cancel from another thread, with the time it took to
// end (from the cancel when there was one, else from its start), and the
// check that an error reports the connection lost.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "core/error.hpp"

namespace cv::testing {

template <class T>
struct TimedCall {
  T result;
  std::chrono::steady_clock::duration took;
};

// Runs `call` on a thread of its own; with `cancel_after` non-zero, calls
// `cancel` that long after the start.
template <class Call, class Cancel>
auto timed_call(Call call, std::chrono::milliseconds cancel_after, Cancel cancel)
    -> TimedCall<decltype(call())> {
  using Clock = std::chrono::steady_clock;
  auto running = std::async(std::launch::async, std::move(call));
  if (cancel_after.count() != 0) {
    std::this_thread::sleep_for(cancel_after);
    cancel();
  }
  const auto start = Clock::now();
  auto result = running.get();
  return {std::move(result), Clock::now() - start};
}

// The lost connection as the window offers Reconnect for it, with the
// engine's own words as the detail.
inline ::testing::AssertionResult reports_connection_lost(const AppError& error) {
  if (!is_connection_lost(error) || error.kind != ErrorKind::network ||
      error.message != "The connection to the server was lost." ||
      error.action != "Reconnect to open a new connection." || error.detail.value_or("").empty()) {
    return ::testing::AssertionFailure() << "not a lost connection: " << error.message << " (code "
                                         << error.code.value_or("none") << ", detail "
                                         << error.detail.value_or("none") << ")";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace cv::testing
