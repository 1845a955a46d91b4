// The notices a server sends on one connection ("{severity}: {message}"),
// queued until the session's statement runner collects them. The queue is
// unbounded and never blocks the connection; once its receiver is gone,
// further notices are dropped.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cv::postgres {

class NoticeQueue {
 public:
  void push(std::string text) {
    std::lock_guard lock(mutex_);
    if (receiver_alive_) texts_.push_back(std::move(text));
  }
  // Every queued notice, oldest first; the queue is left empty.
  std::vector<std::string> drain() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out(std::make_move_iterator(texts_.begin()),
                                 std::make_move_iterator(texts_.end()));
    texts_.clear();
    return out;
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_alive_ = false;
    texts_.clear();
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> texts_;  // guarded by mutex_
  bool receiver_alive_ = true;     // guarded by mutex_
};

// The receiving end of a connection's notices. Dropping it (or never
// keeping it) discards the connection's notices from then on.
class NoticeReceiver {
 public:
  NoticeReceiver() = default;
  explicit NoticeReceiver(std::shared_ptr<NoticeQueue> queue) : queue_(std::move(queue)) {}
  NoticeReceiver(NoticeReceiver&&) noexcept = default;
  NoticeReceiver& operator=(NoticeReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  NoticeReceiver(const NoticeReceiver&) = delete;
  NoticeReceiver& operator=(const NoticeReceiver&) = delete;
  ~NoticeReceiver() { reset(); }

  std::vector<std::string> drain() { return queue_ ? queue_->drain() : std::vector<std::string>{}; }

 private:
  void reset() {
    if (queue_) queue_->close_receiver();
    queue_.reset();
  }
  std::shared_ptr<NoticeQueue> queue_;
};

}  // namespace cv::postgres
