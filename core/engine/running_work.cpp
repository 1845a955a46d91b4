/*
 * The constructor and destructor add and remove an entry's address in one shared list, and stop()
 * walks that list, all under the same mutex.
 */
#include "core/engine/running_work.hpp"

#include <algorithm>
#include <utility>

namespace cv {

RunningWork::Entry::Entry(RunningWork& work, std::function<void()> stop)
    : work_(work), job_(current_job()), stop_(std::move(stop)) {
  std::lock_guard lock(work_.mutex_);
  work_.entries_.push_back(this);
}

RunningWork::Entry::~Entry() {
  std::lock_guard lock(work_.mutex_);
  std::erase(work_.entries_, this);
}

bool RunningWork::Entry::stopped() const {
  std::lock_guard lock(work_.mutex_);
  return stopped_;
}

void RunningWork::stop(std::optional<JobId> job) {
  std::lock_guard lock(mutex_);
  for (Entry* entry : entries_) {
    if (job && entry->job_ != *job) continue;
    entry->stopped_ = true;
    // Runs with mutex_ held, so the callback must not create, destroy or query an Entry of this
    // list.
    entry->stop_();
  }
}

}  // namespace cv
