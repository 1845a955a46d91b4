/*
 * Nested scopes save and restore a thread-local job id, while one atomic counter shared by all
 * threads numbers jobs from 1.
 */
#include "core/engine/job_scope.hpp"

#include <atomic>

namespace cv {
namespace {

thread_local JobId current = kNoJob;
std::atomic<JobId> last_id{kNoJob};

}  // namespace

JobId current_job() { return current; }

JobId new_job_id() { return last_id.fetch_add(1) + 1; }

JobScope::JobScope(JobId job) : outer_(current) { current = job; }

JobScope::~JobScope() { current = outer_; }

}  // namespace cv
