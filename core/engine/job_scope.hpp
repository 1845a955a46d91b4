// Which job the calling thread works for. A job (an export, an import, a
// compare's apply) opens a scope on its own thread; the engine notes the
// scope's id with each connection it uses for the job, so that the job's
// cancel (EngineSession::cancel_for) reaches those connections and no
// other: an editor statement on the same session runs on.
#pragma once

#include <cstdint>

namespace cv {

// 0 names no job: the editor's statements and the grid's reads.
using JobId = std::uint64_t;
inline constexpr JobId kNoJob = 0;

// The job of the calling thread; kNoJob outside every scope.
JobId current_job();

// A fresh id, never kNoJob.
JobId new_job_id();

// Makes `job` the calling thread's job for the scope's life.
class JobScope {
 public:
  explicit JobScope(JobId job);
  ~JobScope();
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;

 private:
  JobId outer_;
};

}  // namespace cv
