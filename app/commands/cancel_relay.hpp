// Passes a cancel of a job on to the engine while the job works: the job's
// own loop looks at its flag only between batches, and the engine may be
// waiting on its server meanwhile (a statement held by a row lock).
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/state/transfers.hpp"
#include "core/engine/job_scope.hpp"

namespace cv {
class EngineSession;
}

namespace cv::app {

// The cancel is sent again now and then, as cancel_query does, in case the
// first one came before the engine's statement. Made on the job's own
// thread, the relay is the job's scope there: the engine's work for it
// from then on is what the cancel reaches, and nothing else on the session.
class CancelRelay {
 public:
  CancelRelay(EngineSession& engine, CancelFlag flag);
  ~CancelRelay();
  CancelRelay(const CancelRelay&) = delete;
  CancelRelay& operator=(const CancelRelay&) = delete;

 private:
  void run();

  EngineSession& engine_;
  const CancelFlag flag_;
  const JobId job_;
  const JobScope scope_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace cv::app
