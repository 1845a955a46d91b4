// Jobs as processes of the activity view.
#include "engines/bigquery/monitor.hpp"

#include <gtest/gtest.h>

namespace cv::bigquery {
namespace {

TEST(BigQueryMonitor, JobIdsHashToProcessIds) {
  // Fixed values pin the hash itself. The empty id skips the loop, so its pid is the starting
  // value 14695981039346656037 shifted right by 11 bits.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"abc", 8131937585637418LL},
      {"", 7175771991868484LL},
  };
  for (const auto& [id, pid] : cases) EXPECT_EQ(job_pid(id), pid) << id;
  for (const char* id : {"corvalith_0123456789abcdef0123456789abcdef", "background_1", "\xff\xff"}) {
    EXPECT_GE(job_pid(id), 0);
    EXPECT_LT(job_pid(id), 1LL << 53) << id;
  }
}

// Of the five jobs, the finished one and the one without a jobId are dropped. The job "run" has no
// status at all and must still appear as running.
TEST(BigQueryMonitor, ListedJobsBecomeProcesses) {
  const std::int64_t now = 1'700'000'090'000;
  const std::string long_query(5000, 'q');
  // The two-byte character takes bytes 3999 and 4000, so the limit of 4000 falls inside it.
  const std::string cut_multibyte = std::string(3999, 'a') + "\u00e9tail";
  const std::string listing =
      R"({"jobs": [
        {"jobReference": {"projectId": "p", "jobId": "done"}, "status": {"state": "DONE"}},
        {"jobReference": {"projectId": "p"}, "status": {"state": "RUNNING"}},
        {"jobReference": {"projectId": "p", "jobId": "run"}, "user_email": "a@example.com",
         "statistics": {"startTime": "1700000080000", "creationTime": "1"},
         "configuration": {"query": {"query": ")" + long_query + R"("}}},
        {"jobReference": {"projectId": "p", "jobId": "wait"}, "status": {"state": "PENDING"},
         "statistics": {"creationTime": "1700000000000"},
         "configuration": {"query": {"query": ")" + cut_multibyte + R"("}}},
        {"jobReference": {"projectId": "p", "jobId": "future", "location": "EU"}, "status": {"state": "RUNNING"},
         "statistics": {"startTime": "1700000999000"}}
      ]})";
  std::vector<JobRef> shown;
  const MonitorSnapshot snapshot = snapshot_from_jobs(*json::parse(listing), now, 60, shown);
  ASSERT_EQ(snapshot.processes.size(), 3u);
  ASSERT_EQ(shown.size(), 3u);
  // The third reference belongs to the third process, which shows that dropped jobs leave no gap
  // in `shown`.
  EXPECT_EQ(shown[2].location, "EU");
  const ProcessInfo& run = snapshot.processes[0];
  EXPECT_EQ(run.pid, job_pid("run"));
  EXPECT_EQ(run.state, "running");
  EXPECT_TRUE(run.active);
  // 1700000090000 - 1700000080000; the creationTime of 1 must lose to startTime.
  EXPECT_EQ(run.duration_ms, 10000);
  EXPECT_EQ(run.user, "a@example.com");
  EXPECT_EQ(run.client, "run");
  EXPECT_EQ(run.database, "p");
  EXPECT_EQ(run.query, std::string(4000, 'q') + "\u2026");
  const ProcessInfo& wait = snapshot.processes[1];
  EXPECT_EQ(wait.state, "pending");
  EXPECT_FALSE(wait.active);
  // Measured from creationTime, as this job has no startTime.
  EXPECT_EQ(wait.duration_ms, 90000);
  EXPECT_EQ(wait.query, std::string(3999, 'a') + "\u2026");
  // Its start lies 909 seconds after `now`, so the duration is clamped.
  EXPECT_EQ(snapshot.processes[2].duration_ms, 0);
  EXPECT_EQ(snapshot.active_queries, 2);
  // Just the pending job, at 90 seconds, passes the threshold of 60; the other two stand at 10 and
  // 0.
  EXPECT_EQ(snapshot.long_running, 1);
  EXPECT_EQ(snapshot.unavailable,
            (std::vector<std::string>{"BigQuery is serverless: there are no connections, locks or replicas to show."}));
}

}  // namespace
}  // namespace cv::bigquery
