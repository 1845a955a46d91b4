// A bounded channel between one producer thread and one consumer thread,
// for readers that run ahead of the code that consumes their results.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace cv {

template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {}

  // Waits for room; false once the consumer has stopped receiving.
  bool send(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return receiver_gone_ || items_.size() < capacity_; });
    if (receiver_gone_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Sends without waiting; false when the channel is full or closed.
  bool try_send(T item) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Takes an item without waiting; none when there is none.
  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // The producer is done; the consumer drains what is left.
  void finish() {
    std::lock_guard lock(mutex_);
    sender_done_ = true;
    not_empty_.notify_all();
  }

  // Waits for the next item; none once the producer finished and all items
  // were taken.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return sender_done_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  enum class Wait : unsigned char { item, timeout, closed };
  // Waits at most `timeout` for the next item, so a consumer can look at a
  // cancel flag between waits; closed once the producer finished and all
  // items were taken.
  Wait receive_for(std::chrono::milliseconds timeout, T& out) {
    std::unique_lock lock(mutex_);
    if (!not_empty_.wait_for(lock, timeout, [&] { return sender_done_ || !items_.empty(); })) {
      return Wait::timeout;
    }
    if (items_.empty()) return Wait::closed;
    out = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return Wait::item;
  }

  // The consumer stops receiving; a waiting or later send fails.
  void stop_receiving() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
    not_full_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  // Guarded by mutex_.
  std::deque<T> items_;
  bool sender_done_ = false;
  bool receiver_gone_ = false;
};

}  // namespace cv
