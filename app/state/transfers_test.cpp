// The running-transfer registry and the progress throttle.
#include "app/state/transfers.hpp"

#include <gtest/gtest.h>

#include "app/state/state_test_util.hpp"

namespace cv::app {
namespace {

using testing::EventLog;
using testing::ManualClock;

struct Registry {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  EventLog events;
  TransferRegistry transfers{events.sink(), clock};
};

TEST(TransferRegistry, FinishingAnUnknownIdChangesNothing) {
  Registry r;
  auto job = r.transfers.register_transfer("job-1");
  r.transfers.finish_transfer("job-2");
  EXPECT_TRUE(r.transfers.is_registered("job-1"));
  EXPECT_FALSE(job.cancel->load());
}

TEST(TransferRegistry, CancelSetsTheFlagOfARunningJobOnly) {
  Registry r;
  auto job = r.transfers.register_transfer("job-1");
  EXPECT_TRUE(r.transfers.cancel("job-1"));
  EXPECT_TRUE(job.cancel->load());
  r.transfers.finish_transfer("job-1");
  EXPECT_FALSE(r.transfers.cancel("job-1"));
  EXPECT_FALSE(r.transfers.is_registered("job-1"));
}

// A second registration under the same id takes the entry over: a cancel
// reaches only the second job, and one finish clears the id.
TEST(TransferRegistry, ReRegisteringAnIdReplacesItsFlag) {
  Registry r;
  auto first = r.transfers.register_transfer("job-1");
  auto second = r.transfers.register_transfer("job-1");
  EXPECT_TRUE(r.transfers.cancel("job-1"));
  EXPECT_FALSE(first.cancel->load());
  EXPECT_TRUE(second.cancel->load());
  r.transfers.finish_transfer("job-1");
  EXPECT_FALSE(r.transfers.is_registered("job-1"));
  EXPECT_FALSE(r.transfers.cancel("job-1"));
}

TEST(ProgressReporter, SendsTheFirstReportAtOnceThenOneEvery200Ms) {
  Registry r;
  auto job = r.transfers.register_transfer("job-1");
  job.progress->report({5, 10, std::nullopt, std::nullopt});
  job.progress->report({6, 12, std::nullopt, std::nullopt});  // dropped: too soon
  r.clock->advance(std::chrono::milliseconds(199));
  job.progress->report({7, 14, std::nullopt, std::nullopt});  // dropped
  r.clock->advance(std::chrono::milliseconds(1));
  job.progress->report({8, 16, 1024, "Page 2 of 4"});
  auto events = r.events.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "transfer-progress");
  EXPECT_EQ(events[0].second,
            R"({"job_id":"job-1","rows":5,"bytes":10,"total_bytes":null,"detail":null})");
  EXPECT_EQ(events[1].second,
            R"({"job_id":"job-1","rows":8,"bytes":16,"total_bytes":1024,"detail":"Page 2 of 4"})");
}

TEST(ProgressReporter, EachJobIsThrottledOnItsOwn) {
  Registry r;
  auto a = r.transfers.register_transfer("a");
  auto b = r.transfers.register_transfer("b");
  a.progress->report({1, 0, std::nullopt, std::nullopt});
  b.progress->report({1, 0, std::nullopt, std::nullopt});
  a.progress->report({2, 0, std::nullopt, std::nullopt});
  auto events = r.events.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].second.find("\"job_id\":\"a\""), std::string::npos);
  EXPECT_NE(events[1].second.find("\"job_id\":\"b\""), std::string::npos);
}

// A job that runs in one transaction keeps nothing when stopped, and its
// question and notice say so; one that commits as it goes keeps a part.
TEST(StopLeaves, EachJobSaysWhatItsStopReallyLeaves) {
  struct Case {
    std::string left;
    std::string said;
  };
  const std::vector<Case> cases = {
      {import_stop_leaves(false, 0, Flavor::postgres), "the table keeps none of its rows"},
      {import_stop_leaves(false, 0, Flavor::sqlite), "the table keeps none of its rows"},
      {import_stop_leaves(false, 1000, Flavor::mysql),
       "the table keeps the rows committed before the stop"},
      {import_stop_leaves(false, 0, Flavor::clickhouse),
       "the table keeps the rows written before the stop"},
      {import_stop_leaves(false, 0, Flavor::cql),
       "the table keeps the rows written before the stop"},
      {import_stop_leaves(true, 0, Flavor::mongodb),
       "the table keeps the rows written before the stop"},
      {restore_stop_leaves(true, std::nullopt), "the database keeps none of what it restored"},
      {restore_stop_leaves(false, std::nullopt), "the database may hold part of it"},
      {restore_stop_leaves(true, "sales"), "the database sales, created for it, stays, empty"},
      {restore_stop_leaves(false, "sales"), "the database sales, created for it, stays with part of it"},
      {import_stop_leaves(false, 0, Flavor::mysql, "orders is a MyISAM table"),
       "the table keeps the rows written before the stop (orders is a MyISAM table, which cannot roll back)"},
      {compare_apply_stop_leaves(Flavor::mysql, "orders is an Aria table"),
       "the target keeps the changes made before the stop (orders is an Aria table, which cannot roll back)"},
      {compare_apply_stop_leaves(Flavor::postgres), "the target keeps none of the changes"},
      {compare_apply_stop_leaves(Flavor::clickhouse), "the target may hold part of the changes"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].left, cases[i].said) << i;
}

}  // namespace
}  // namespace cv::app
