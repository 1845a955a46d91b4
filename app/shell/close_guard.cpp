// The close guard: which sessions hold the close, and their rollbacks.
#include "app/shell/close_guard.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/commands/backup.hpp"
#include "app/commands/settings.hpp"
#include "app/logging.hpp"
#include "app/state/app_state.hpp"
#include "app/state/transfers.hpp"
#include "core/cli/backup_tool.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/engine.hpp"
#include "core/product.hpp"

namespace cv::app {
namespace {

const Logger& log() {
  static const Logger logger("corvalith::shell::close_guard");
  return logger;
}

}  // namespace

std::vector<std::string> CloseGuard::sessions_to_settle() const {
  if (!state_) return {};
  return state_->transaction_session_ids();
}

RollbackReport CloseGuard::roll_back(const std::vector<std::string>& session_ids) const {
  RollbackReport report;
  if (!state_) return report;
  for (const std::string& id : session_ids) {
    auto lease = state_->get_session(id);
    if (!lease) {
      // Disconnected in the meantime: its transaction ended with it.
      if (lease.error().kind == ErrorKind::not_found) {
        report.settled.push_back(id);
      } else {
        log().error("session {} was not rolled back before closing: {}", id, lease.error().message);
        report.failed.emplace_back(id, std::move(lease.error()));
      }
      continue;
    }
    if ((*lease)->get_tx_state() == TxState::auto_) {
      report.settled.push_back(id);
      continue;
    }
    EngineSession& engine = lease->engine();
    // A statement still running would hold the session until it ends; the
    // lease taken here is one of the uses counted.
    if ((*lease)->uses_in_flight() > 1) {
      if (auto stopped = engine.cancel(); !stopped) {
        log().debug("session {}: the running statement was not stopped: {}", id, stopped.error().message);
      }
    }
    auto done = engine.execute(engine.dialect().rollback_statement(), {}, 1, timeout_secs_);
    // Whatever the server said, the transaction is over on its side.
    (*lease)->set_tx_state(TxState::auto_);
    if (done) {
      log().info("session {} rolled back before closing", id);
      report.rolled_back.push_back(id);
    } else {
      log().error("session {} failed to roll back before closing: {}", id, done.error().message);
      report.failed.emplace_back(id, std::move(done.error()));
    }
  }
  return report;
}

std::string close_question(std::size_t count) {
  if (count == 1) return "1 session has an open transaction.";
  return fmt::format("{} sessions have open transactions.", count);
}

std::vector<TransferRegistry::Running> CloseGuard::unstopped_jobs() const {
  if (!state_) return {};
  std::vector<TransferRegistry::Running> jobs = state_->transfers().running_jobs();
  std::lock_guard lock(stopped_mutex_);
  // One the user has stopped and that is still ending asks nothing again.
  std::erase_if(jobs, [this](const TransferRegistry::Running& job) { return stopped_ids_.contains(job.id); });
  return jobs;
}

std::vector<std::string> CloseGuard::running_jobs() const {
  std::vector<std::string> names;
  for (TransferRegistry::Running& job : unstopped_jobs()) names.push_back(std::move(job.what));
  return names;
}

namespace {
std::vector<std::pair<std::string, std::string>> what_each_leaves(std::vector<TransferRegistry::Running> jobs) {
  std::vector<std::pair<std::string, std::string>> said;
  for (TransferRegistry::Running& job : jobs) said.emplace_back(std::move(job.what), std::move(job.left));
  return said;
}
}  // namespace

std::string CloseGuard::stop_jobs_detail() const { return cv::app::stop_jobs_detail(what_each_leaves(unstopped_jobs())); }

CloseGuard::StopQuestion CloseGuard::stop_question() const {
  // One look at the jobs, so that the question and its detail agree.
  const std::vector<std::pair<std::string, std::string>> jobs = what_each_leaves(unstopped_jobs());
  if (jobs.empty()) {
    return {false, "The jobs that were running have finished. Close?", "Nothing is running now: closing stops nothing."};
  }
  std::vector<std::string> names;
  for (const auto& job : jobs) names.push_back(job.first);
  return {true, stop_jobs_question(names), cv::app::stop_jobs_detail(jobs)};
}

std::vector<std::string> CloseGuard::stop_jobs(std::chrono::milliseconds limit) const {
  std::vector<std::string> stopped;
  if (state_) {
    std::vector<TransferRegistry::Running> jobs = state_->transfers().running_jobs();
    {
      // A job stopped once already (the user's Stop, then the end) is neither
      // waited for nor told of again.
      std::lock_guard lock(stopped_mutex_);
      std::erase_if(jobs, [this](const TransferRegistry::Running& job) { return !stopped_ids_.insert(job.id).second; });
    }
    const std::size_t cancelled = state_->transfers().cancel_all();
    // Every statement still running is stopped, a job's or not: one of the
    // editor's (a Run all waiting on a lock inside a transaction) would hold
    // the end until it answers and then let its script go on to COMMIT.
    stop_running_statements();
    if (cancelled > 0 && !jobs.empty() && !state_->transfers().wait_until_idle(limit)) {
      log().error("{} of the stopped jobs did not end in time", state_->transfers().running().size());
    }
    for (const TransferRegistry::Running& job : jobs) {
      // One that got to its end as the stop came has left nothing cut short.
      if (state_->transfers().completed(job.id)) {
        log().info("{} ended complete as the program closed", job.what);
        continue;
      }
      // Its server sessions were ended before it ended, unless the server
      // could not be reached.
      const bool work_left = take_server_work_left(job.id);
      log().warn("{} was stopped as the program closed{}", job.what,
                 work_left ? "; its work on the server may still run" : "");
      // Only the log would say it otherwise, and the user reads the window.
      if (auto noted = add_start_notice(*state_, stopped_job_notice(job.what, job.left, work_left)); !noted) {
        log().error("the next start will not tell of it: {}", noted.error().message);
      } else {
        state_->transfers().mark_told(job.id);
      }
      stopped.push_back(job.what);
    }
  }
  if (const std::size_t killed = cli::kill_running_tools(); killed > 0) {
    log().warn("{} client tools still running were ended with the program", killed);
  }
  return stopped;
}

std::size_t CloseGuard::jobs_left() const { return state_ ? state_->transfers().running().size() : 0; }

void CloseGuard::stop_running_statements() const {
  // A job waiting on its server (a lock, a long statement) reads its flag
  // only once the server answers; the program is ending, so every statement
  // still running is stopped, as Cancel stops one (a script's run ends
  // there, its later statements not sent).
  for (const std::string& id : state_->busy_session_ids()) {
    auto lease = state_->get_session(id);
    if (!lease || (*lease)->uses_in_flight() <= 1) continue;
    if (auto stopped = lease->engine().cancel(); !stopped) {
      log().debug("session {}: the running statement was not stopped: {}", id, stopped.error().message);
    }
  }
}

void CloseGuard::note_transactions_left() const {
  if (!state_) return;
  const std::size_t open = sessions_to_settle().size();
  if (open == 0) return;
  if (auto noted = add_start_notice(*state_, ended_transactions_notice(open)); !noted) {
    log().error("the next start will not tell of the open transactions: {}", noted.error().message);
  }
}

void CloseGuard::note_workspaces_not_kept() const {
  if (!state_) return;
  std::string text = workspaces_not_kept_notice(*state_);
  if (text.empty()) return;
  log().error("{}", text);
  // Kept only if the disk has room again by now.
  if (auto noted = add_start_notice(*state_, std::move(text)); !noted) {
    log().error("the next start will not tell of the lost text: {}", noted.error().message);
  }
}

std::string ended_transactions_notice(std::size_t count) {
  if (count == 1) {
    return fmt::format("An open transaction was rolled back when {} was ended; its changes are not in the database.",
                       kProductName);
  }
  return fmt::format("{} open transactions were rolled back when {} was ended; their changes are not in the database.",
                     count, kProductName);
}

std::string stopped_job_notice(const std::string& what, const std::string& left, bool work_left) {
  std::string said = left.empty() ? fmt::format("{} was stopped when {} closed.", what, kProductName)
                                  : fmt::format("{} was stopped when {} closed; {}.", what, kProductName, left);
  if (work_left) said += fmt::format(" {}", cli::kToolWorkMayRun);
  return said;
}

std::string stop_jobs_detail(const std::vector<std::pair<std::string, std::string>>& jobs) {
  std::vector<std::string> said;
  for (const auto& [what, left] : jobs) {
    if (!left.empty()) said.push_back(jobs.size() == 1 ? left : fmt::format("{}: {}", what, left));
  }
  const std::string_view cancel =
      jobs.size() == 1 ? "Cancel lets it finish." : "Cancel lets them finish.";
  if (said.empty()) return std::string(cancel);
  if (jobs.size() == 1) return fmt::format("If it is stopped now, {}. {}", said.front(), cancel);
  return fmt::format("If they are stopped now: {}. {}", fmt::join(said, "; "), cancel);
}

std::string stop_jobs_question(const std::vector<std::string>& jobs) {
  if (jobs.size() == 1) return fmt::format("{} is running. Stop it and close?", jobs.front());
  return fmt::format("{} jobs are running ({}). Stop them and close?", jobs.size(), fmt::join(jobs, ", "));
}

}  // namespace cv::app
