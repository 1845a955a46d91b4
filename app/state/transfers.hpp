// The registry of running transfers (exports, imports, backups, restores,
// data compares and their apply): job id to the job's cancel flag, so another
// command can stop a running job; and the progress reporter each job gets.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/command_host.hpp"
#include "app/state/clock.hpp"
#include "core/engine_kind.hpp"
#include "core/error.hpp"

namespace cv::app {

// The whole milliseconds since `start` on the monotonic clock, the
// remainder dropped: the duration_ms of the jobs' and the grid's replies.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// Set to true to ask a job to stop; the job polls it between units of work.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// One progress report of a job.
struct TransferProgress {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> detail;

  bool operator==(const TransferProgress&) const = default;
};

// Turns a job's reports into "transfer-progress" events {job_id, rows,
// bytes, total_bytes, detail}, at most one every 200 ms; reports in between
// are dropped. The first report after registration is always sent. Safe to
// call from any thread.
class ProgressReporter {
 public:
  static constexpr std::chrono::milliseconds kMinInterval{200};

  ProgressReporter(EventSink emit, std::string job_id, std::shared_ptr<const Clock> clock);

  void report(const TransferProgress& progress);
  const std::string& job_id() const { return job_id_; }

 private:
  // Constant after construction.
  const EventSink emit_;
  const std::string job_id_;
  const std::shared_ptr<const Clock> clock_;

  std::mutex mutex_;              // the "progress lock"
  Clock::SteadyTime last_event_;  // guarded by mutex_
};

// What a job gets when it registers.
struct TransferRegistration {
  CancelFlag cancel;
  std::shared_ptr<ProgressReporter> progress;
};

// What stopping a write job midway leaves, said in its stop question and at
// the next start after the program's end stopped it. An engine's batch runs
// in one transaction except on ClickHouse and Cassandra, which keep what
// ran before the stop.
// An import: `documents` into a document store, which keeps each batch as
// it is written; `commit_rows` 0 writes all rows in one batch.
// `kept_by` names a target that cannot roll back ("orders is a MyISAM
// table"), which keeps what was written whatever the transaction.
std::string import_stop_leaves(bool documents, std::uint32_t commit_rows, Flavor flavor,
                               const std::optional<std::string>& kept_by = std::nullopt);
// A restore through a tool told to run it in one transaction, or not;
// `created` names the database it made first, which a stop leaves.
std::string restore_stop_leaves(bool one_transaction, const std::optional<std::string>& created);
// The apply of a data compare: one batch on the target.
std::string compare_apply_stop_leaves(Flavor flavor, const std::optional<std::string>& kept_by = std::nullopt);

class TransferRegistry {
 public:
  TransferRegistry(EventSink emit, std::shared_ptr<const Clock> clock)
      : emit_(std::move(emit)), clock_(std::move(clock)) {}

  // Enters `job_id` with a new cancel flag (false). An id still running is
  // refused (its job stays cancellable and finishes its own entry); one
  // whose job has finished is taken again.
  // `what` names the job for a question about it ("A restore into sales");
  // `left` says what stopping it midway leaves ("the database may hold part
  // of it"), for the word the next start gives of it.
  // `kind` is the page's word for the job ("export", "import", "backup",
  // "restore", "compare", "compare_apply"): a page loaded while it runs
  // shows it by it.
  Result<TransferRegistration> register_transfer(const std::string& job_id, std::string what = {},
                                                 std::string left = {}, std::string kind = {});
  // Removes the entry of `job_id`, whichever flag it holds; an unknown id is
  // no error. `completed` says the job did all it was for (its file whole
  // and in place), even when a stop was asked of it as it ended.
  void finish_transfer(const std::string& job_id, bool completed = false);
  // Whether the job of `job_id`, asked to stop, still ended having done all
  // it was for (until a job of that id is registered again).
  bool completed(const std::string& job_id) const;
  // Sets the flag registered under `job_id`; false when there is none.
  bool cancel(const std::string& job_id);
  bool is_registered(const std::string& job_id) const;
  // The names of the running jobs (a job registered without one counts as
  // "A transfer"), in no particular order.
  std::vector<std::string> running() const;
  struct Running {
    std::string id;
    std::string what;
    std::string left;
    std::string kind;
    std::uint64_t elapsed_ms = 0;
  };
  // The running jobs with what stopping each leaves, in no particular order.
  std::vector<Running> running_jobs() const;
  // Sets every registered flag; answers how many.
  std::size_t cancel_all();
  // Waits until no job is registered or `limit` has passed; true when none is.
  bool wait_until_idle(std::chrono::milliseconds limit) const;

  // From now on every job registered keeps a record in `folder` (made when
  // missing) until it finishes, so a start after an end that stopped nothing
  // (a kill, a crash, a power cut) can say what was cut short and remove its
  // partial files: see take_abandoned_jobs. A record that cannot be written
  // is logged; the job runs anyway.
  void keep_records_in(std::filesystem::path folder);
  // The file `job_id` writes through a hidden partial file beside it.
  void note_target(const std::string& job_id, const std::string& path);
  // What stopping `job_id` midway leaves, once the job knows it better than
  // when it registered.
  void note_left(const std::string& job_id, std::string left);
  // The program's end has told of `job_id` already; its record, should the
  // job outlive the end, only cleans up after it.
  void mark_told(const std::string& job_id);
  // The tool of `job_id` works on the server of `connection_id` in sessions
  // named `mark`: a start after a kill ends them when that connection is
  // next opened, since the server runs on without the tool.
  void note_server_sessions(const std::string& job_id, std::string connection_id, std::string mark);

  // Server sessions an earlier run's job left running, to be ended when
  // their connection is next opened; `record` keeps them known should this
  // run end before that.
  struct ServerWorkLeft {
    std::string what;
    std::string connection_id;
    std::string mark;
    std::filesystem::path record;
  };
  void keep_server_work_left(ServerWorkLeft work);
  std::vector<ServerWorkLeft> server_work_left_on(const std::string& connection_id) const;
  // The sessions named `mark` are gone: their record goes too.
  void server_work_ended(const std::string& mark);

 private:
  // Constant after construction.
  const EventSink emit_;
  const std::shared_ptr<const Clock> clock_;

  struct Job {
    CancelFlag cancel;
    std::string what;
    std::string left;
    std::string kind;
    std::chrono::steady_clock::time_point started;
    std::string record;  // the record's file name; empty without one
    std::string target;
    bool told = false;
    std::string connection_id;
    std::string session_mark;
  };
  // Writes the record of `job`; the caller holds mutex_.
  void write_record(const Job& job) const;
  void remove_record(const Job& job) const;
  mutable std::mutex mutex_;  // the "transfers lock"
  mutable std::condition_variable finished_;
  // Guarded by mutex_.
  std::unordered_map<std::string, Job> jobs_;
  std::unordered_set<std::string> completed_;
  std::optional<std::filesystem::path> records_;
  std::uint64_t next_record_ = 0;
  std::vector<ServerWorkLeft> work_left_;
};

// Finishes the job of `job_id` when it goes, however its command ends, as
// completed once told so.
class TransferFinish {
 public:
  TransferFinish(TransferRegistry& registry, std::string job_id)
      : registry_(registry), job_id_(std::move(job_id)) {}
  ~TransferFinish() { registry_.finish_transfer(job_id_, completed_); }
  TransferFinish(const TransferFinish&) = delete;
  TransferFinish& operator=(const TransferFinish&) = delete;
  void completed(bool done) { completed_ = done; }

 private:
  TransferRegistry& registry_;
  const std::string job_id_;
  bool completed_ = false;
};

// A job an earlier run of the program left unfinished, from its record.
struct AbandonedJob {
  std::string what;
  std::string left;
  std::string kind;
  // The program's end told of it already.
  bool told = false;
  // The partial files of it that were removed.
  std::vector<std::string> removed;
  // The connection and the name of the tool's server sessions, which may
  // still run; empty when the job noted none.
  std::string connection_id;
  std::string session_mark;
  // The record, kept (now this run's, told) while such sessions may run.
  std::filesystem::path record;
};

// Takes the records left in `folder` by runs that have ended (the record of
// a program still running stays), removing each job's hidden partial files
// (".{name}.{pid}-{ns}.partial" of that run beside its target) and the
// record itself. A record that cannot be read is removed and skipped. The
// record of a job whose server sessions may still run is kept as this
// run's, marked told, until they are ended.
std::vector<AbandonedJob> take_abandoned_jobs(const std::filesystem::path& folder);

}  // namespace cv::app
