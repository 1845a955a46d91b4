// Running transfers and their progress events.
#include "app/state/transfers.hpp"

#include <fmt/format.h>

#include "core/json/writer.hpp"

namespace cv::app {

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto passed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(passed).count());
}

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
    if (now - last_event_ < kMinInterval) return;
    last_event_ = now;
  }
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

TransferRegistration TransferRegistry::register_transfer(const std::string& job_id, std::string what,
                                                        std::string left, std::string kind) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    jobs_.insert_or_assign(job_id, Job{flag, std::move(what), std::move(left), std::move(kind),
                                       std::chrono::steady_clock::now()});
  }
  return {std::move(flag), std::make_shared<ProgressReporter>(emit_, job_id, clock_)};
}

void TransferRegistry::finish_transfer(const std::string& job_id) {
  {
    std::lock_guard lock(mutex_);
    jobs_.erase(job_id);
  }
  finished_.notify_all();
}

bool TransferRegistry::cancel(const std::string& job_id) {
  CancelFlag flag;
  {
    std::lock_guard lock(mutex_);
    auto found = jobs_.find(job_id);
    if (found == jobs_.end()) return false;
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
  for (const auto& [id, job] : jobs_) job.cancel->store(true);
  return jobs_.size();
}

bool TransferRegistry::wait_until_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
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
  if (kept_by) {
    return fmt::format("the table keeps the rows written before the stop ({}, which cannot roll back)", *kept_by);
  }
  if (documents || !batch_in_one_transaction(flavor))
    return "the table keeps the rows written before the stop";
  if (commit_rows > 0) return "the table keeps the rows committed before the stop";
  return "the table keeps none of its rows";
}

std::string restore_stop_leaves(bool one_transaction, const std::optional<std::string>& created) {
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
  return batch_in_one_transaction(flavor) ? "the target keeps none of the changes"
                                          : "the target may hold part of the changes";
}

}  // namespace cv::app
