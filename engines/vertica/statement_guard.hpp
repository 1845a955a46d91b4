// The watch over one running statement: its time-out through a cancel
// request, and the end of the wait when the server does not stop the
// statement after a cancel (its own time-out's or the user's).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "engines/vertica/connection.hpp"

namespace cv::vertica {

// How long the server has to end a statement once it was asked to stop,
// before the connection is abandoned.
inline constexpr auto kCancelGrace = std::chrono::milliseconds(1500);

class StatementGuard {
 public:
  using Clock = std::chrono::steady_clock;

  // `timeout_secs` 0: no time-out. `send_cancel` runs on a thread of its
  // own, so a server that does not answer it holds up nothing; it must not
  // refer to the guard or the connection. The connection must outlive the
  // guard.
  StatementGuard(VerticaConnection& connection, std::uint32_t timeout_secs, std::function<void()> send_cancel);
  ~StatementGuard() { stop(); }
  StatementGuard(const StatementGuard&) = delete;
  StatementGuard& operator=(const StatementGuard&) = delete;

  // The user asked to stop: the statement has kCancelGrace to end. Later
  // calls keep the first limit.
  void cancelled();
  // The cancel could not reach the server: the wait ends now.
  void abandon_now();
  // The statement is over; nothing is abandoned after this returns.
  void stop();

  bool timed_out() const { return timed_out_.load(); }
  bool abandoned() const { return abandoned_.load(); }

 private:
  void run();
  // Under mutex_.
  void limit_locked(Clock::time_point at);

  VerticaConnection& connection_;
  std::function<void()> send_cancel_;

  // State below is guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  bool changed_ = false;  // a limit moved since the thread last looked
  std::optional<Clock::time_point> timeout_at_;
  std::optional<Clock::time_point> abandon_at_;

  std::atomic<bool> timed_out_{false};
  std::atomic<bool> abandoned_{false};
  std::thread thread_;
};

}  // namespace cv::vertica
