// The idle-session closer: a background thread that, every 30 seconds,
// removes the sessions idle past their connection's limit, closes them and
// tells the pages with the event "session-closed" {session_id, reason}; then
// releases the open results of the sessions left idle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace cv {
class EngineSession;
}

namespace cv::app {

class AppState;

// Starts the close of a removed session and returns without waiting for it.
using CloseStarter = std::function<void(std::shared_ptr<EngineSession>)>;

// Runs each close on a thread of its own, so a close that hangs holds up
// neither the other sessions nor the later passes. Its outcome is ignored.
void close_in_background(std::shared_ptr<EngineSession> session);

// One pass at wall time state.clock()->wall_ms(): takes the idle sessions
// out of the map (AppState::take_idle_sessions), starts their closes, then
// for each removed id logs "closed idle session" and emits "session-closed"
// with reason "idle". Returns the removed ids in that order.
std::vector<std::string> close_idle_sessions(AppState& state,
                                             const CloseStarter& start_close = close_in_background);

// Releases the open results of the sessions left idle past their limit
// (AppState::take_idle_results), so a result nobody reads stops holding the
// server's statement and its locks. Returns how many were released.
std::size_t release_idle_results(AppState& state);

class IdleCloser {
 public:
  static constexpr std::chrono::seconds kPeriod{30};

  // Starts the thread; each pass closes the idle sessions, then releases
  // the idle results. The first pass runs at once, then one per tick of a
  // fixed 30-second grid on the state's clock (ticks missed during a long
  // pass run back to back). `state` must outlive the closer.
  explicit IdleCloser(std::shared_ptr<AppState> state,
                      CloseStarter start_close = close_in_background);
  IdleCloser(const IdleCloser&) = delete;
  IdleCloser& operator=(const IdleCloser&) = delete;
  // Stops the thread after the pass it may be running.
  ~IdleCloser();

 private:
  void run(std::stop_token stop);

  // Constant after construction.
  const std::shared_ptr<AppState> state_;
  const CloseStarter start_close_;

  std::jthread thread_;
};

}  // namespace cv::app
