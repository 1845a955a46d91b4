// Connections whose replies are checked before libmongoc reads them.
// libmongoc copies the body of an OP_MSG reply without checking that libbson
// accepted it, and reads a legacy OP_REPLY where it expects an OP_MSG as if
// it were one, so a reply that is malformed, in the wrong form or answers
// another request makes it read memory it never filled. Every connection a
// client opens goes through a stream that watches the server's messages and
// fails the read of such a reply. That is a protocol fault: it loses the
// whole session (its Link), and every connection of the session then fails
// at once without touching the network, until the user reconnects.
//
// The stream also holds each wait to a deadline of the thread that waits
// (StreamDeadline), and a wait on a plain connection ends soon after its
// session is lost, so a statement abandoned on a silent peer gives its
// connection back.
#pragma once

#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace cv::mongodb {

// What the connections of one session share: whether one of them met a
// protocol fault, after which the session's link to its server is lost for
// good. Any thread may call.
class Link {
 public:
  // Marks the link lost; the first detail given is kept.
  void lose(std::string_view detail);
  bool is_lost() const { return lost_.load(std::memory_order_acquire); }
  // connection_lost_error with the detail of the fault; none while usable.
  std::optional<AppError> lost_error() const;

 private:
  std::atomic<bool> lost_{false};
  mutable std::mutex mutex_;
  std::string detail_;  // guarded by mutex_
};

// Where a client's connections come from: the client, whose options
// libmongoc's own initiator reads, and the link of its session. Must outlive
// the client.
struct StreamOrigin {
  mongoc_client_t* client;
  std::shared_ptr<Link> link;
};

// Makes every connection `origin.client` opens from now on a checked one.
// Call it once, before the client's first command.
void check_replies_of(StreamOrigin& origin);

// While one lives, every wait of a checked connection on this thread ends by
// `at`; a wait that runs out fails the command, and take_stream_failure()
// then gives `error` (unless the wait stopped in the middle of a message:
// that loses the link). Nested deadlines: the nearest holds.
class StreamDeadline {
 public:
  StreamDeadline(std::chrono::steady_clock::time_point at, AppError error);
  // Each wait on this thread ends `each_wait` after it starts: a call that
  // keeps receiving may run long, one the server stops answering may not.
  StreamDeadline(std::chrono::steady_clock::duration each_wait, AppError error);
  // The bounds of `other`, a deadline of another thread, and of those it
  // nests in, on this thread in place of its own: for work that thread hands
  // to this one. A cut of `other` reaches it. `other` must outlive this one.
  struct Carried {};
  StreamDeadline(Carried, const StreamDeadline& other);
  ~StreamDeadline();
  StreamDeadline(const StreamDeadline&) = delete;
  StreamDeadline& operator=(const StreamDeadline&) = delete;

  std::chrono::steady_clock::time_point at() const {
    return each_wait_ ? std::chrono::steady_clock::now() + *each_wait_ : at_;
  }
  const AppError& error() const { return error_; }
  const StreamDeadline* outer() const { return outer_; }
  // Runs the deadline out now, from any thread: a wait on a plain connection
  // ends within a slice of its looking.
  void cut() { cut_.store(true, std::memory_order_release); }
  bool was_cut() const { return cut_.load(std::memory_order_acquire) || (carried_ && carried_->was_cut()); }

 private:
  std::chrono::steady_clock::time_point at_;
  std::optional<std::chrono::steady_clock::duration> each_wait_;
  AppError error_;
  const StreamDeadline* outer_;
  // What this thread had before this one.
  const StreamDeadline* restored_;
  const StreamDeadline* carried_ = nullptr;
  std::atomic<bool> cut_{false};
};

// What a checked connection met on this thread since the mark was last taken
// or cleared (libmongoc reads on the thread that runs the command): the lost
// session's error, or the error of a deadline that ran out; none when its
// failures were the network's own. Taking it clears it.
std::optional<AppError> take_stream_failure();

// The innermost deadline of this thread; none when there is none.
const StreamDeadline* current_stream_deadline();

// `work`, to run on another thread under this thread's current deadline;
// that deadline must outlive the work.
template <class Work>
auto carrying_deadline(Work work) {
  return [carried = current_stream_deadline(), work = std::move(work)](auto&&... args) {
    std::optional<StreamDeadline> bound;
    if (carried) bound.emplace(StreamDeadline::Carried{}, *carried);
    return work(std::forward<decltype(args)>(args)...);
  };
}
void clear_stream_failure();

}  // namespace cv::mongodb
