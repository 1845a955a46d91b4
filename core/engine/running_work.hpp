// The work under way on a session's connections, each piece listed with the
// job of the thread that runs it (see job_scope.hpp), so that a job's cancel
// stops that job's work and no other's.
//
// A piece's stop runs only while the piece is listed: the listing ends under
// the lock that stop() holds while it calls, so a stop never lands on the
// work that runs next on the same connection.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/engine/job_scope.hpp"

namespace cv {

class RunningWork {
 public:
  // Lists `stop` under the calling thread's job for the entry's life. `stop`
  // must return soon and take no lock the listed work may hold while it
  // waits.
  class Entry {
   public:
    Entry(RunningWork& work, std::function<void()> stop);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    // A stop reached this piece.
    bool stopped() const;

   private:
    friend class RunningWork;
    RunningWork& work_;
    const JobId job_;
    std::function<void()> stop_;
    bool stopped_ = false;  // guarded by work_.mutex_
  };

  // Stops the listed work of `job`; nullopt stops every job's.
  void stop(std::optional<JobId> job);

 private:
  mutable std::mutex mutex_;
  std::vector<Entry*> entries_;  // guarded by mutex_
};

}  // namespace cv
