// Cancels of requests that still wait in a query thread's queue. Each
// request takes a ticket when it is queued; a cancel that finds no statement
// running marks every ticket handed out so far, and the marked request stops
// as soon as it starts instead of running to its time limit.
//
// Not thread-safe: the owner keeps it under the lock with which it decides
// between a running and a waiting request, so a request starting meanwhile
// is never missed.
#pragma once

#include <cstdint>

namespace cv {

class WaitingCancels {
 public:
  // A ticket for a request about to be queued.
  std::uint64_t announce() { return ++announced_; }

  // The request of `ticket` starts or ended unstarted; true when a cancel
  // came for it while it waited. Ticket 0 names no queued request.
  bool settle(std::uint64_t ticket) {
    if (ticket > settled_) settled_ = ticket;
    return ticket != 0 && ticket <= cancel_up_to_;
  }

  // Marks the waiting requests to stop; false when none waits.
  bool cancel_waiting() {
    if (announced_ <= settled_) return false;
    cancel_up_to_ = announced_;
    return true;
  }

 private:
  std::uint64_t announced_ = 0;
  std::uint64_t settled_ = 0;
  std::uint64_t cancel_up_to_ = 0;
};

}  // namespace cv
