/*
 * Watches one statement from a thread that sleeps until the nearer of two limits, the time-out or
 * the point of abandoning the connection. Reaching the time-out sends a cancel and sets the second
 * limit; the user's cancel sets that limit directly. Moving a limit raises changed_ and wakes the
 * thread to choose again, and stop() joins it.
 */
#include "engines/vertica/statement_guard.hpp"

namespace cv::vertica {

StatementGuard::StatementGuard(VerticaConnection& connection, std::uint32_t timeout_secs,
                               std::function<void()> send_cancel)
    : connection_(connection), send_cancel_(std::move(send_cancel)) {
  if (timeout_secs > 0) timeout_at_ = Clock::now() + std::chrono::seconds(timeout_secs);
  thread_ = std::thread([this] { run(); });
}

void StatementGuard::limit_locked(Clock::time_point at) {
  if (!abandon_at_ || at < *abandon_at_) abandon_at_ = at;
  changed_ = true;
  wake_.notify_all();
}

void StatementGuard::cancelled() {
  std::lock_guard lock(mutex_);
  limit_locked(Clock::now() + kCancelGrace);
}

void StatementGuard::abandon_now() {
  std::lock_guard lock(mutex_);
  limit_locked(Clock::now());
}

void StatementGuard::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StatementGuard::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    std::optional<Clock::time_point> next = timeout_at_;
    if (abandon_at_ && (!next || *abandon_at_ < *next)) next = abandon_at_;
    changed_ = false;
    const auto woken = [&] { return stopped_ || changed_; };
    if (next) wake_.wait_until(lock, *next, woken);
    else wake_.wait(lock, woken);
    if (stopped_) return;
    if (changed_) continue;
    const auto now = Clock::now();
    if (abandon_at_ && now >= *abandon_at_) {
      abandoned_.store(true);
      connection_.abandon();
      return;
    }
    if (timeout_at_ && now >= *timeout_at_) {
      // The time-out fires once. Left set, it would lie in the past, so the next wait would end
      // immediately and send another cancel.
      timeout_at_.reset();
      timed_out_.store(true);
      limit_locked(now + kCancelGrace);
      // Detached: a cancel that hangs must not hold the statement's end.
      std::thread(send_cancel_).detach();
    }
  }
}

}  // namespace cv::vertica
