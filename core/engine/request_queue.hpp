// The bounded request queue of an engine's query thread: first in, first
// out. A full queue makes the sender wait for room; a closed one refuses new
// requests and, once empty, tells the receiver to stop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace cv {

template <class Request>
class RequestQueue {
 public:
  explicit RequestQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the queue is closed.
  bool push(Request request) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(request));
    not_empty_.notify_one();
    return true;
  }

  // None when closed and empty.
  std::optional<Request> pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    Request request = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return request;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  // Drops what is still waiting; its senders learn that the thread stopped.
  void close_and_clear() {
    std::deque<Request> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
      not_full_.notify_all();
      not_empty_.notify_all();
    }
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<Request> items_;  // guarded by mutex_
  bool closed_ = false;        // guarded by mutex_
};

}  // namespace cv
