// The pieces of the BigQuery activity view that need no request.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/engine/activity_monitor.hpp"
#include "core/json/value.hpp"
#include "engines/bigquery/result_page.hpp"

namespace cv::bigquery {

// A job's process id: FNV-1a 64 of the id's bytes, its top 53 bits (the
// largest integer a JavaScript number holds exactly).
std::int64_t job_pid(std::string_view job_id);

// The snapshot of a jobs.list answer at `now_ms`; `shown` gets the jobs
// listed, in order, for kill.
MonitorSnapshot snapshot_from_jobs(const json::Value& answer, std::int64_t now_ms,
                                   std::uint32_t long_running_secs, std::vector<JobRef>& shown);

}  // namespace cv::bigquery
