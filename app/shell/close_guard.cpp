// The close guard: which sessions hold the close, and their rollbacks.
#include "app/shell/close_guard.hpp"

#include <fmt/format.h>

#include "app/logging.hpp"
#include "app/state/app_state.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/engine.hpp"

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

}  // namespace cv::app
