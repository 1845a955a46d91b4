// The running-transfer registry and the progress throttle.
#include "app/state/transfers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "app/state/state_test_util.hpp"

namespace cv::app {
namespace {

using testing::EventLog;
using testing::ManualClock;

// Checks how a transfer registry registers, cancels and finishes jobs, records them on disk and
// limits their progress events, and what the stop texts say for each engine. Most tests build a
// Registry, whose hand-moved clock and event log let them step time and read back what was
// emitted. The record tests fork a child that registers jobs and ends without finishing them, then
// call take_abandoned_jobs in the parent as the next start would. Partial files carry the child's
// pid in their names, which ties each one to the run that owns it.
struct Registry {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  EventLog events;
  // Members are initialized in the order they are declared, so clock and events must stay above
  // this line, which uses both.
  TransferRegistry transfers{events.sink(), clock};
};

TEST(TransferRegistry, FinishingAnUnknownIdChangesNothing) {
  Registry r;
  auto job = r.transfers.register_transfer("job-1").value();
  r.transfers.finish_transfer("job-2");
  EXPECT_TRUE(r.transfers.is_registered("job-1"));
  EXPECT_FALSE(job.cancel->load());
}

TEST(TransferRegistry, CancelSetsTheFlagOfARunningJobOnly) {
  Registry r;
  auto job = r.transfers.register_transfer("job-1").value();
  EXPECT_TRUE(r.transfers.cancel("job-1"));
  EXPECT_TRUE(job.cancel->load());
  // Finishing drops the entry, so the same cancel that returned true above now finds nothing and
  // returns false.
  r.transfers.finish_transfer("job-1");
  EXPECT_FALSE(r.transfers.cancel("job-1"));
  EXPECT_FALSE(r.transfers.is_registered("job-1"));
}

// An id still running is refused, so its job stays the one a cancel
// reaches and its finish ends its own entry only; once it finished, the id
// is free again.
TEST(TransferRegistry, AnIdStillRunningIsRefusedAndFreeOnceItsJobFinished) {
  Registry r;
  const TransferRegistration first = r.transfers.register_transfer("job-1", "An export to a.csv").value();
  const Result<TransferRegistration> second = r.transfers.register_transfer("job-1", "An export to b.csv");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(second.error().message, "A job with the id job-1 is still running; give the new one its own id.");
  // running() gives the description passed at registration, not the id. The single entry for a.csv
  // shows that the refused call neither replaced the first job nor added one.
  ASSERT_EQ(r.transfers.running(), std::vector<std::string>{"An export to a.csv"});
  EXPECT_TRUE(r.transfers.cancel("job-1"));
  EXPECT_TRUE(first.cancel->load());
  r.transfers.finish_transfer("job-1");
  EXPECT_FALSE(r.transfers.is_registered("job-1"));

  const Result<TransferRegistration> again = r.transfers.register_transfer("job-1", "An export to c.csv");
  ASSERT_TRUE(again) << again.error().message;
  // The flag of the first job under this id was set by its cancel. The new job must start with a
  // clear one, or it would stop as soon as it looked.
  EXPECT_FALSE(again->cancel->load());
  EXPECT_TRUE(r.transfers.cancel("job-1"));
  EXPECT_TRUE(again->cancel->load());
}

bool present(const std::filesystem::path& path) { return std::filesystem::exists(path); }

// The temporary stream closes at the end of the statement, so the file is complete on disk when
// this returns. An existing file is truncated.
void touch(const std::filesystem::path& path) { std::ofstream(path) << "x"; }

// A run of the program that ends without finishing its jobs (killed): a
// forked child registers them and waits for `go` to close before it ends
// at once, as a kill ends it.
struct AbruptRun {
  pid_t pid = -1;
  // The write end of the hold pipe, owned by the parent. A negative value means there is nothing
  // left to close or wait for.
  int go = -1;

  // Returns once the child has run `jobs`. That call happens in the child's own copy of memory, so
  // only what it writes to disk can be seen by the parent.
  template <class Jobs>
  AbruptRun(const std::filesystem::path& records, Jobs jobs) {
    // Both pipes signal by closing, not by sending bytes: a read returns 0 once every write end is
    // closed. The child closes ready[1] when its jobs are registered; the parent closes hold[1] to
    // let the child end.
    int ready[2];
    int hold[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(hold), 0);
    // After the fork both processes hold all four ends, so each closes those it does not use. A
    // child that kept hold[1] would never see its own read end, and a parent that kept ready[1]
    // would wait forever.
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      Registry r;
      r.transfers.keep_records_in(records);
      jobs(r.transfers);
      ::close(ready[1]);
      // Blocks until the parent closes its end. The _exit that follows runs no destructors, so `r`
      // is never torn down and the records stay as the jobs left them.
      char byte;
      (void)::read(hold[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    go = hold[1];
    char byte;
    (void)::read(ready[0], &byte, 1);
    ::close(ready[0]);
  }
  // The pipe must close before waitpid, or the child would stay blocked in its read and the wait
  // would never return. After the wait the pid is reaped, so it is not even a zombie. Setting go
  // to -1 makes a second call, such as the destructor's, do nothing.
  void end() {
    if (go < 0) return;
    ::close(go);
    go = -1;
    ::waitpid(pid, nullptr, 0);
  }
  ~AbruptRun() { end(); }
};

// The partial file a run with `pid` names beside `target`.
std::filesystem::path partial_of(const std::filesystem::path& target, pid_t pid) {
  // For /tmp/x/sales.dump and pid 42 this gives /tmp/x/.sales.dump.42-1767000000000000000.partial,
  // a hidden name in the target's own folder.
  return target.parent_path() / fmt::format(".{}.{}-1767000000000000000.partial", target.filename().string(), pid);
}

TEST(JobRecords, AJobsRecordLastsFromItsStartToItsEnd) {
  testing::TempFolder folder;
  const auto records = folder.path() / "running-jobs";
  Registry r;
  r.transfers.keep_records_in(records);
  r.transfers.register_transfer("job-1", "A backup of sales", "no part of its file is kept", "backup");
  r.transfers.note_target("job-1", (folder.path() / "sales.dump").string());
  r.transfers.register_transfer("job-2", "A restore into restdb", "the database may hold part of it", "restore");
  // The default-constructed iterator is the end, so the distance counts the folder's entries. Two
  // jobs give two files, and noting a target adds none.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(records), {}), 2);
  // Refused under an id still running, it writes no record of its own.
  EXPECT_FALSE(r.transfers.register_transfer("job-2", "A restore into restdb", "", "restore"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(records), {}), 2);
  r.transfers.finish_transfer("job-1");
  r.transfers.finish_transfer("job-2");
  // A directory_iterator throws on a missing folder, so this also needs the folder itself to
  // outlast its last record.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(records), {}), 0);
}

TEST(JobRecords, TheNextStartTakesWhatAnAbruptEndLeftAndRemovesItsPartialFiles) {
  testing::TempFolder folder;
  const auto records = folder.path() / "running-jobs";
  const auto backup = folder.path() / "sales.dump";
  const auto exported = folder.path() / "orders.csv";
  const auto told = folder.path() / "told.csv";
  AbruptRun run(records, [&](TransferRegistry& transfers) {
    transfers.register_transfer("b", "A backup of sales", "no part of its file is kept", "backup");
    transfers.note_target("b", backup.string());
    transfers.register_transfer("r", "A restore into restdb", "the database may hold part of it", "restore");
    // A restore that learns after it registered that it creates its database.
    transfers.register_transfer("n", "A restore into newdb", "the database may hold part of it", "restore");
    // Replaces the text given at registration, as the expected line for newdb below shows.
    transfers.note_left("n", "the database newdb, created for it, stays with part of it");
    transfers.register_transfer("e", "An export to told.csv", "no part of its file is kept", "export");
    transfers.note_target("e", told.string());
    // A told job is still handed over and its partial file still removed; only its told field
    // comes back true.
    transfers.mark_told("e");
    transfers.register_transfer("done", "An export to orders.csv", "no part of its file is kept", "export");
    transfers.note_target("done", exported.string());
    transfers.finish_transfer("done");
  });
  touch(backup);  // an older backup at the path
  // A directory backup's partial file is a folder.
  std::filesystem::create_directory(partial_of(backup, run.pid));
  // With a file inside, the folder can only go if it is removed with its contents.
  touch(partial_of(backup, run.pid) / "toc.dat");
  // This name carries the dead run's pid too, but the job finished and left no record, so nothing
  // points to it and it must survive.
  touch(partial_of(exported, run.pid));
  touch(partial_of(told, run.pid));
  touch(partial_of(backup, run.pid + 1));  // another run's, still writing

  // While that run lives, its jobs are its own.
  EXPECT_THAT(take_abandoned_jobs(records), ::testing::IsEmpty());
  EXPECT_TRUE(present(partial_of(backup, run.pid)));
  // Until this call the child is alive and its jobs may not be taken; everything below depends on
  // it being gone.
  run.end();

  std::vector<std::string> said;
  std::vector<std::string> removed;
  for (const AbandonedJob& job : take_abandoned_jobs(records)) {
    said.push_back(fmt::format("{}|{}|{}|{}", job.kind, job.what, job.left, job.told));
    removed.insert(removed.end(), job.removed.begin(), job.removed.end());
  }
  EXPECT_THAT(said, ::testing::UnorderedElementsAre(
                        "backup|A backup of sales|no part of its file is kept|false",
                        "restore|A restore into restdb|the database may hold part of it|false",
                        "restore|A restore into newdb|the database newdb, created for it, stays with part of it|false",
                        "export|An export to told.csv|no part of its file is kept|true"));
  // Two paths from four jobs: the restores noted no target, so they have no partial file to
  // remove.
  EXPECT_THAT(removed, ::testing::UnorderedElementsAre(partial_of(backup, run.pid).string(),
                                                       partial_of(told, run.pid).string()));
  EXPECT_FALSE(present(partial_of(backup, run.pid)));
  EXPECT_FALSE(present(partial_of(told, run.pid)));
  EXPECT_TRUE(present(backup)) << "the older backup went with the partial file";
  EXPECT_TRUE(present(partial_of(backup, run.pid + 1)));
  EXPECT_TRUE(present(partial_of(exported, run.pid))) << "a job that finished cleans up after itself";
  // Taken once.
  EXPECT_THAT(take_abandoned_jobs(records), ::testing::IsEmpty());
}

// A run killed outright whose parent has not reaped it yet (a launcher, or
// the desktop, still to look) answers a signal as a zombie: its jobs were
// cut short all the same.
TEST(JobRecords, ARunKilledAndNotYetReapedLeftItsJobs) {
  testing::TempFolder folder;
  const auto records = folder.path() / "running-jobs";
  AbruptRun run(records, [&](TransferRegistry& transfers) {
    transfers.register_transfer("i", "An import into landing", "", "import");
  });
  // Nothing waits for the child here, so it stays a zombie until run.end().
  ASSERT_EQ(::kill(run.pid, SIGKILL), 0);
  // Until the kernel has made it a zombie.
  for (int i = 0; i < 200; ++i) {
    // The line reads like `1234 (name) Z ...`, with the state right after the bracket that closes
    // the command name. Looking for ") Z" keeps a Z inside the name from matching. The loop gives
    // up after 200 tries of 10 ms, about 2 seconds.
    std::ifstream stat("/proc/" + std::to_string(run.pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    if (line.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> said;
  for (const AbandonedJob& job : take_abandoned_jobs(records)) said.push_back(job.what);
  EXPECT_THAT(said, ::testing::ElementsAre("An import into landing"));
  // Reaps the zombie, so it has to come after the jobs were taken.
  run.end();
}

TEST(JobRecords, ARecordThatCannotBeReadIsDroppedWithoutHarm) {
  testing::TempFolder folder;
  const auto records = folder.path() / "running-jobs";
  std::filesystem::create_directories(records);
  // JSON cut off after the colon, as a half-written record would be.
  std::ofstream(records / "1-0.job") << "{\"pid\":";
  // Valid JSON, but under a name ending in .new, which is removed without yielding a job.
  std::ofstream(records / "1-1.job.new") << "{}";
  std::ofstream(records / "notes.txt") << "kept";
  EXPECT_THAT(take_abandoned_jobs(records), ::testing::IsEmpty());
  EXPECT_FALSE(present(records / "1-0.job"));
  EXPECT_FALSE(present(records / "1-1.job.new"));
  EXPECT_TRUE(present(records / "notes.txt"));
  // A folder that was never created gives an empty list, not an error.
  EXPECT_THAT(take_abandoned_jobs(folder.path() / "none"), ::testing::IsEmpty());
}

TEST(ProgressReporter, SendsTheFirstReportAtOnceThenOneEvery200Ms) {
  Registry r;
  auto job = r.transfers.register_transfer("job-1").value();
  job.progress->report({5, 10, std::nullopt, std::nullopt});
  job.progress->report({6, 12, std::nullopt, std::nullopt});  // dropped: too soon
  r.clock->advance(std::chrono::milliseconds(199));
  job.progress->report({7, 14, std::nullopt, std::nullopt});  // dropped
  // Now exactly 200 ms after the first report, which is enough to send. The dropped reports did
  // not restart the wait: counted from the one at 199 ms, this one would be dropped too.
  r.clock->advance(std::chrono::milliseconds(1));
  job.progress->report({8, 16, 1024, "Page 2 of 4"});
  auto events = r.events.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "transfer-progress");
  EXPECT_EQ(events[0].second,
            R"({"job_id":"job-1","rows":5,"bytes":10,"total_bytes":null,"detail":null})");
  // Carries the numbers of the report that was let through; rows 6 and 7 are lost, not sent late.
  EXPECT_EQ(events[1].second,
            R"({"job_id":"job-1","rows":8,"bytes":16,"total_bytes":1024,"detail":"Page 2 of 4"})");
}

TEST(ProgressReporter, EachJobIsThrottledOnItsOwn) {
  Registry r;
  auto a = r.transfers.register_transfer("a").value();
  auto b = r.transfers.register_transfer("b").value();
  a.progress->report({1, 0, std::nullopt, std::nullopt});
  b.progress->report({1, 0, std::nullopt, std::nullopt});
  // The clock has not moved, so this second report of a is dropped, while b's first went out right
  // after a's.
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
  // For imports, Postgres and SQLite keep nothing with a second argument of 0, while MySQL with
  // 1000 keeps committed rows. A reason such as "orders is a MyISAM table" overrides the engine's
  // usual answer and is quoted in brackets. For restores, a database name switches the text to the
  // created database, which stays empty when the first argument is true and partly filled when it
  // is false.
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
  // Several rows expect the same sentence, so the index is printed to tell which one failed.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].left, cases[i].said) << i;
}

}  // namespace
}  // namespace cv::app
