/*
 * A thread per relay polls the job's flag and, once it is set, repeats the engine's cancel for
 * that job until the destructor ends and joins the thread.
 */
#include "app/commands/cancel_relay.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/engine/engine.hpp"

namespace cv::app {

CancelRelay::CancelRelay(EngineSession& engine, CancelFlag flag)
    : engine_(engine), flag_(std::move(flag)), job_(new_job_id()), scope_(job_) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Without the thread the cancel still ends the job at its next batch.
  }
}

CancelRelay::~CancelRelay() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CancelRelay::run() {
  std::unique_lock lock(mutex_);
  auto resend = std::chrono::milliseconds(50);
  while (!done_) {
    if (!flag_->load()) {
      wake_.wait_for(lock, std::chrono::milliseconds(50));
      continue;
    }
    // Not held across the engine call, so the destructor can set done_ meanwhile; its join still
    // waits for the call to return.
    lock.unlock();
    (void)engine_.cancel_for(job_);
    lock.lock();
    wake_.wait_for(lock, resend);
    // The waits between sends run 50, 100, 200, 400, then 800 ms each.
    resend = std::min(resend * 2, std::chrono::milliseconds(800));
  }
}

}  // namespace cv::app
