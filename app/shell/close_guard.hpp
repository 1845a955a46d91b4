// Closing the window while sessions hold transactions: the window asks
// first, then rolls each of them back before it closes. An open transaction
// is never closed for idleness, so one left behind could hold its locks on
// the server for as long as the program runs. The choice and the rollbacks
// live here, apart from GTK, so they run without a display.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/state/transfers.hpp"
#include "core/error.hpp"

namespace cv::app {

class AppState;

// A command host whose sessions the window settles before it closes. The
// window asks its host for this; a host without sessions (the self-test
// page's echo host) does not offer it, and its window closes at once.
class SessionStateSource {
 public:
  virtual ~SessionStateSource() = default;
  virtual std::shared_ptr<AppState> session_state() const = 0;
};

// What rolling back before the close did, by session id.
struct RollbackReport {
  std::vector<std::string> rolled_back;
  // Sessions that ended on their own or settled their transaction while the
  // question was up: nothing was left to roll back.
  std::vector<std::string> settled;
  std::vector<std::pair<std::string, AppError>> failed;
};

// A statement that has not answered after this long is given up, so a
// server that is gone cannot keep the window from closing.
inline constexpr std::uint32_t kRollbackTimeoutSecs = 10;

class CloseGuard {
 public:
  // A null `state` holds nothing back.
  explicit CloseGuard(std::shared_ptr<AppState> state, std::uint32_t timeout_secs = kRollbackTimeoutSecs)
      : state_(std::move(state)), timeout_secs_(timeout_secs) {}

  // The sessions whose transaction is open or failed now; the window closes
  // at once when there are none and asks otherwise.
  std::vector<std::string> sessions_to_settle() const;

  // Rolls back each of `session_ids` through its engine session, stopping a
  // statement still running there first. One failure does not stop the
  // others; each is logged and reported. Every session that was rolled back
  // or failed is left in the auto state, as the transaction command leaves
  // it. Blocks on the servers: never call on the window's thread.
  RollbackReport roll_back(const std::vector<std::string>& session_ids) const;

  // The names of the jobs running now (restores, imports, backups, exports,
  // data compares) that it has not stopped yet; the window asks before it
  // stops them.
  std::vector<std::string> running_jobs() const;
  // The close question's detail for those jobs: what stopping each leaves.
  std::string stop_jobs_detail() const;
  // The close question as things stand now, for a question left up while
  // jobs end behind it: the jobs still running, or (none left) that closing
  // stops nothing.
  struct StopQuestion {
    bool running = false;
    std::string question;
    std::string detail;
  };
  StopQuestion stop_question() const;
  // Asks every running job to stop and waits up to `limit` for them to end,
  // each as a cancel ends it (its tool's process group killed, its partial
  // file removed); then kills whatever tool is still running, so none
  // outlives the program. A job waiting on its server has its session's
  // running statement stopped. Each stopped job is noted for the next start.
  // Answers the names of the jobs that were running.
  // Blocks: never call on the window's thread but at the program's end.
  std::vector<std::string> stop_jobs(std::chrono::milliseconds limit) const;
  // How many jobs are registered still: after stop_jobs, those that did not
  // end within its limit.
  std::size_t jobs_left() const;
  // At the program's end without the question (a signal, the page's exit):
  // the servers roll the open transactions back as the connections drop,
  // and the next start says so. Blocks on the store.
  void note_transactions_left() const;
  // Logs, and notes for the next start where the disk allows, which tabs'
  // typed text could not be kept (their last write failed).
  void note_workspaces_not_kept() const;

 private:
  // Asks the server of every session in use to stop its running statement.
  void stop_running_statements() const;
  // The registered jobs that stop_jobs has not stopped.
  std::vector<TransferRegistry::Running> unstopped_jobs() const;

  // Constant after construction.
  const std::shared_ptr<AppState> state_;
  const std::uint32_t timeout_secs_;

  mutable std::mutex stopped_mutex_;
  // The jobs stop_jobs has stopped; guarded by stopped_mutex_.
  mutable std::set<std::string> stopped_ids_;
};

// The question of the close dialog for `count` sessions (at least one).
std::string close_question(std::size_t count);

// The question of the close dialog for running jobs (at least one), by name:
// "A restore into sales is running. Stop it and close?".
std::string stop_jobs_question(const std::vector<std::string>& jobs);

// The detail under stop_jobs_question, from each job's name and what
// stopping it leaves (which may be empty): "If it is stopped now, the table
// keeps none of its rows. Cancel lets it finish."
std::string stop_jobs_detail(const std::vector<std::pair<std::string, std::string>>& jobs);

// What the next start says of a job the program's end stopped: "A restore
// into sales was stopped when Corvalith closed; the database may hold part
// of it." `left` may be empty. `work_left`: its server sessions could not
// be ended, and it says so.
std::string stopped_job_notice(const std::string& what, const std::string& left, bool work_left = false);

// What the next start says when the program was ended (a signal) while
// `count` sessions held an open transaction, which went with the connections.
std::string ended_transactions_notice(std::size_t count);

// How long the program's end waits for stopped jobs to clean up.
inline constexpr std::chrono::seconds kStopJobsLimit{10};

}  // namespace cv::app
