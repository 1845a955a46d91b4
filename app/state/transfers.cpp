// Running transfers and their progress events.
#include "app/state/transfers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "app/logging.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace cv::app {
namespace {

// Keeps a table of running jobs by id, lets other threads ask one to stop through a shared flag,
// and limits how often each job's progress goes out. A job is registered, may add notes while it
// runs, and is erased when it finishes, which wakes those waiting for an empty table. Once a
// record folder is set, registering and each note rewrite a small JSON file, which finishing
// deletes. A file still there at a later start therefore marks a job cut short, and the folder
// scan turns it into an abandoned job and deletes its partial files. One mutex guards the table,
// the records and the server work left over.
const Logger& log() {
  static const Logger logger("corvalith::transfers");
  return logger;
}

constexpr std::string_view kRecordSuffix = ".job";

}  // namespace

// Reads the real steady clock, not the injected Clock, so a manual clock in a test does not move
// this value. The cast to unsigned relies on `start` not lying in the future.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto passed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(passed).count());
}

// The last initializer reads clock_, which is safe because the class declares clock_ before
// last_event_, and members are initialized in that order.
ProgressReporter::ProgressReporter(EventSink emit, std::string job_id,
                                   std::shared_ptr<const Clock> clock)
    : emit_(std::move(emit)),
      job_id_(std::move(job_id)),
      clock_(std::move(clock)),
      // A second in the past, so the first report always goes out.
      last_event_(clock_->steady_now() - std::chrono::seconds(1)) {}

void ProgressReporter::report(const TransferProgress& progress) {
  {
    std::lock_guard lock(mutex_);
    const Clock::SteadyTime now = clock_->steady_now();
    // Only a report that passes moves last_event_. With reports at 0, 150 and 210 ms, the first
    // and third pass, since 210 is measured from 0. If dropped reports moved it too, a job
    // reporting every 150 ms would go silent after its first event.
    if (now - last_event_ < kMinInterval) return;
    last_event_ = now;
  }
  // The lock is released by now, so a slow sink does not hold up other threads that report. The
  // time slot is used up even when there is no sink.
  if (!emit_) return;
  std::string payload;
  json::Writer w(payload);
  w.begin_object();
  w.field("job_id", job_id_);
  w.field("rows", progress.rows);
  w.field("bytes", progress.bytes);
  w.field("total_bytes", progress.total_bytes);
  w.field("detail", progress.detail);
  w.end_object();
  emit_("transfer-progress", std::move(payload));
}

Result<TransferRegistration> TransferRegistry::register_transfer(const std::string& job_id, std::string what,
                                                                std::string left, std::string kind) {
  // One flag is shared by the table entry and the returned registration, so a stop set through the
  // registry is seen by the job, and the flag outlives the entry.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    // Taken over, the running job could no longer be cancelled, and its
    // finish would end the new one's entry.
    if (jobs_.contains(job_id)) {
      return std::unexpected(AppError::invalid_input(
          fmt::format("A job with the id {} is still running; give the new one its own id.", job_id)));
    }
    Job job{flag, std::move(what), std::move(left), std::move(kind), std::chrono::steady_clock::now()};
    // Forgets the outcome of an earlier job with this id, so that completed() cannot answer for
    // the new job with the old one's result.
    completed_.erase(job_id);
    // Named by the program, not by the page's id, which is any text.
    if (records_) job.record = fmt::format("{}-{}{}", ::getpid(), next_record_++, kRecordSuffix);
    // Must come before the move into jobs_, which empties `job`. Without a record folder the name
    // is empty and nothing is written.
    write_record(job);
    jobs_.emplace(job_id, std::move(job));
  }
  return TransferRegistration{std::move(flag), std::make_shared<ProgressReporter>(emit_, job_id, clock_)};
}

void TransferRegistry::finish_transfer(const std::string& job_id, bool completed) {
  {
    std::lock_guard lock(mutex_);
    if (auto found = jobs_.find(job_id); found != jobs_.end()) {
      // Only the end's stop asks afterwards; a job no stop reached is not kept.
      if (completed && found->second.cancel->load()) completed_.insert(job_id);
      // The record goes before the erase, because `found` and the job it refers to are invalid
      // afterwards.
      remove_record(found->second);
      jobs_.erase(found);
    }
  }
  // Sent for an unknown id as well. That is harmless, since the waiter checks again that jobs_ is
  // empty.
  finished_.notify_all();
}

bool TransferRegistry::completed(const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  return completed_.contains(job_id);
}

// A folder that cannot be made is logged but still set, so each later write fails and logs on its
// own while the jobs run. Jobs registered before this call have no record name and never get a
// record.
void TransferRegistry::keep_records_in(std::filesystem::path folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) log().error("jobs will keep no record in {}: {}", folder.string(), error.message());
  std::lock_guard lock(mutex_);
  records_ = std::move(folder);
}

// Like the other notes, this changes the entry and rewrites the whole record under the lock, so
// the file follows the table. An id that has already finished is ignored, so a late note cannot
// bring its record back.
void TransferRegistry::note_target(const std::string& job_id, const std::string& path) {
  std::lock_guard lock(mutex_);
  auto found = jobs_.find(job_id);
  if (found == jobs_.end()) return;
  found->second.target = path;
  write_record(found->second);
}

void TransferRegistry::note_left(const std::string& job_id, std::string left) {
  std::lock_guard lock(mutex_);
  auto found = jobs_.find(job_id);
  if (found == jobs_.end()) return;
  found->second.left = std::move(left);
  write_record(found->second);
}

void TransferRegistry::mark_told(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  auto found = jobs_.find(job_id);
  if (found == jobs_.end()) return;
  found->second.told = true;
  write_record(found->second);
}

void TransferRegistry::note_server_sessions(const std::string& job_id, std::string connection_id,
                                            std::string mark) {
  std::lock_guard lock(mutex_);
  auto found = jobs_.find(job_id);
  if (found == jobs_.end()) return;
  found->second.connection_id = std::move(connection_id);
  found->second.session_mark = std::move(mark);
  write_record(found->second);
}

void TransferRegistry::keep_server_work_left(ServerWorkLeft work) {
  std::lock_guard lock(mutex_);
  work_left_.push_back(std::move(work));
}

// Returns copies, so the caller can end the sessions without holding the lock.
std::vector<TransferRegistry::ServerWorkLeft> TransferRegistry::server_work_left_on(
    const std::string& connection_id) const {
  std::lock_guard lock(mutex_);
  std::vector<ServerWorkLeft> out;
  for (const ServerWorkLeft& work : work_left_) {
    if (work.connection_id == connection_id) out.push_back(work);
  }
  return out;
}

// Drops every entry with this mark and deletes its record file, so that a later start does not
// take it up again. An entry without a record is just dropped.
void TransferRegistry::server_work_ended(const std::string& mark) {
  std::lock_guard lock(mutex_);
  std::erase_if(work_left_, [&](const ServerWorkLeft& work) {
    if (work.mark != mark) return false;
    if (!work.record.empty()) ::unlink(work.record.c_str());
    return true;
  });
}

namespace {

std::string record_text(std::string_view kind, std::string_view what, std::string_view left,
                        std::string_view target, bool told, std::string_view connection_id,
                        std::string_view session_mark) {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  // The pid is that of the process writing now. Rewriting an old record therefore makes it this
  // run's own.
  w.field("pid", static_cast<std::int64_t>(::getpid()));
  w.field("kind", kind);
  w.field("what", what);
  w.field("left", left);
  w.field("target", target);
  w.field("told", told);
  w.field("connection_id", connection_id);
  w.field("session_mark", session_mark);
  w.end_object();
  return text;
}

// Writes `text` whole beside `path` and renames it over it, so a kill midway
// leaves the earlier record or none, never half of one; the errno on failure.
int write_record_file(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path fresh = path.string() + ".new";
  // O_TRUNC clears what an earlier interrupted write left, O_NOFOLLOW refuses a symbolic link
  // under this name, and 0600 keeps the record readable by its owner only.
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool written = fd >= 0;
  // A write may take only part of the text: if 100 of 300 bytes go out, the next round asks for
  // the other 200. An interrupted call is repeated from the same offset.
  for (std::size_t off = 0; written && off < text.size();) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) off += static_cast<std::size_t>(n);
  }
  // Saved before close, which may overwrite errno.
  const int code = errno;
  if (fd >= 0) ::close(fd);
  if (written && ::rename(fresh.c_str(), path.c_str()) == 0) return 0;
  // A failed rename has set errno itself, while an earlier failure is in `code`. It is read before
  // unlink can change it.
  const int failed = written ? errno : code;
  ::unlink(fresh.c_str());
  return failed;
}

}  // namespace

void TransferRegistry::write_record(const Job& job) const {
  if (!records_ || job.record.empty()) return;
  const std::string text =
      record_text(job.kind, job.what, job.left, job.target, job.told, job.connection_id, job.session_mark);
  if (const int failed = write_record_file(*records_ / job.record, text); failed != 0) {
    log().error("no record of the job {} in {}: {}", job.what, records_->string(), std::strerror(failed));
  }
}

void TransferRegistry::remove_record(const Job& job) const {
  if (!records_ || job.record.empty()) return;
  ::unlink((*records_ / job.record).c_str());
}

namespace {

// Whether `pid` is a process still running: one killed and not yet reaped
// by its parent (a zombie) answers a signal but runs nothing.
bool still_running(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the process exists. EPERM means that it exists
  // but belongs to another user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // Where /proc has no readable entry the process counts as running, so its record is left alone.
  if (!std::getline(stat, line)) return true;
  // The state follows the name, which is in brackets and may hold any byte.
  const std::size_t close = line.rfind(')');
  // The state letter stands two places after the last bracket: in "42 (sh) Z 1" the bracket is at
  // 6 and the Z at 8. A line too short to hold it counts as running.
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

}  // namespace

// A record with this process's own pid is taken as well, because pids are reused. The call must
// therefore come before this run registers jobs in the folder, or it would take their live
// records.
std::vector<AbandonedJob> take_abandoned_jobs(const std::filesystem::path& folder) {
  std::vector<AbandonedJob> out;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  // A folder that is missing or cannot be opened yields an empty list, not an error.
  if (error) return out;
  for (const auto& entry : it) {
    const std::filesystem::path path = entry.path();
    const std::string name = path.filename().string();
    if (name.ends_with(".new")) {
      // A record cut short as it was written: nothing of it can be read.
      std::filesystem::remove(path, error);
      continue;
    }
    if (!name.ends_with(kRecordSuffix)) continue;
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto record = json::parse(text.str());
    const json::Value* pid_value = record ? record->find("pid") : nullptr;
    if (pid_value == nullptr || !pid_value->is_number()) {
      log().warn("the job record {} cannot be read; it is removed", name);
      std::filesystem::remove(path, error);
      continue;
    }
    const auto pid = static_cast<pid_t>(pid_value->as_double());
    // Another copy of the program still running it: its job, not ours.
    if (pid != ::getpid() && pid > 0 && still_running(pid)) continue;
    // A missing field reads as an empty string, so one absent value does not cost the whole
    // record.
    auto text_of = [&](std::string_view key) {
      const json::Value* value = record->find(key);
      return value != nullptr ? value->as_string() : std::string();
    };
    AbandonedJob job;
    job.what = text_of("what");
    job.left = text_of("left");
    job.kind = text_of("kind");
    const json::Value* told = record->find("told");
    job.told = told != nullptr && told->as_bool();
    if (const std::filesystem::path target = text_of("target"); !target.empty()) {
      // Only that run's own partial files, by the name it gave them.
      const std::string prefix = fmt::format(".{}.{}-", target.filename().string(), pid);
      std::filesystem::directory_iterator beside(target.parent_path(), error);
      if (!error) {
        for (const auto& file : beside) {
          const std::string file_name = file.path().filename().string();
          // The pid in the prefix is the recorded one. For the target sales.csv and pid 4711,
          // ".sales.csv.4711-9.partial" matches, while the finished sales.csv and another run's
          // partial do not.
          if (!file_name.starts_with(prefix) || !file_name.ends_with(".partial")) continue;
          // A directory backup's partial is a folder.
          std::filesystem::remove_all(file.path(), error);
          if (error) {
            log().error("the partial file {} was not removed: {}", file.path().string(), error.message());
          } else {
            job.removed.push_back(file.path().string());
          }
        }
      }
    }
    job.connection_id = text_of("connection_id");
    job.session_mark = text_of("session_mark");
    // Both values are needed: the connection tells where the sessions run, the mark which ones
    // they are.
    if (!job.connection_id.empty() && !job.session_mark.empty()) {
      // Its tool's server sessions may run on: the record stays, as this
      // run's and told, until they are ended.
      const int failed = write_record_file(
          path, record_text(job.kind, job.what, job.left, "", true, job.connection_id, job.session_mark));
      // The file now says told, but job.told keeps the earlier value, so the caller can still see
      // whether the user has heard of this job.
      if (failed == 0) {
        job.record = path;
      } else {
        log().error("the record of {} was not kept: {}", job.what, std::strerror(failed));
        std::filesystem::remove(path, error);
      }
    } else {
      std::filesystem::remove(path, error);
    }
    out.push_back(std::move(job));
  }
  return out;
}

bool TransferRegistry::cancel(const std::string& job_id) {
  CancelFlag flag;
  {
    std::lock_guard lock(mutex_);
    auto found = jobs_.find(job_id);
    if (found == jobs_.end()) return false;
    // Copying the shared pointer keeps the flag alive if the job finishes and its entry is erased
    // before the store below. True means the job was asked to stop, not that it has ended.
    flag = found->second.cancel;
  }
  flag->store(true);
  return true;
}

std::vector<std::string> TransferRegistry::running() const {
  std::vector<std::string> names;
  for (Running& job : running_jobs()) names.push_back(std::move(job.what));
  return names;
}

std::vector<TransferRegistry::Running> TransferRegistry::running_jobs() const {
  std::lock_guard lock(mutex_);
  std::vector<Running> out;
  out.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_) {
    out.push_back({id, job.what.empty() ? "A transfer" : job.what, job.left, job.kind, elapsed_ms(job.started)});
  }
  return out;
}

std::size_t TransferRegistry::cancel_all() {
  std::lock_guard lock(mutex_);
  // Entries stay until their jobs finish, so the count includes jobs that had been asked before. A
  // job registered later starts with a clear flag and is not stopped by this call.
  for (const auto& [id, job] : jobs_) job.cancel->store(true);
  return jobs_.size();
}

bool TransferRegistry::wait_until_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The wait releases the mutex, which lets finish_transfer erase entries meanwhile. With no jobs
  // it returns true at once.
  return finished_.wait_for(lock, limit, [&] { return jobs_.empty(); });
}

bool TransferRegistry::is_registered(const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  return jobs_.contains(job_id);
}

namespace {
bool batch_in_one_transaction(Flavor flavor) {
  return flavor != Flavor::clickhouse && flavor != Flavor::cql;
}
}  // namespace

std::string import_stop_leaves(bool documents, std::uint32_t commit_rows, Flavor flavor,
                               const std::optional<std::string>& kept_by) {
  // Checked first, because a target that cannot roll back keeps its rows whatever the engine or
  // the commit size.
  if (kept_by) {
    return fmt::format("the table keeps the rows written before the stop ({}, which cannot roll back)", *kept_by);
  }
  if (documents || !batch_in_one_transaction(flavor))
    return "the table keeps the rows written before the stop";
  // Reached only for engines that run a batch in one transaction. With commit_rows at 500 the
  // batches already committed stay; with 0 the single open batch is rolled back whole.
  if (commit_rows > 0) return "the table keeps the rows committed before the stop";
  return "the table keeps none of its rows";
}

std::string restore_stop_leaves(bool one_transaction, const std::optional<std::string>& created) {
  // A database made beforehand outlives the stop even when the restore itself is rolled back, so
  // one transaction leaves it empty instead of gone.
  if (created) {
    return one_transaction ? fmt::format("the database {}, created for it, stays, empty", *created)
                           : fmt::format("the database {}, created for it, stays with part of it", *created);
  }
  return one_transaction ? "the database keeps none of what it restored"
                         : "the database may hold part of it";
}

std::string compare_apply_stop_leaves(Flavor flavor, const std::optional<std::string>& kept_by) {
  if (kept_by) {
    return fmt::format("the target keeps the changes made before the stop ({}, which cannot roll back)", *kept_by);
  }
  // The changes go as one batch, so there is no commit size to weigh here: the engine alone
  // decides between nothing and a part.
  return batch_in_one_transaction(flavor) ? "the target keeps none of the changes"
                                          : "the target may hold part of the changes";
}

}  // namespace cv::app
