// The idle-session closer.
#include "app/state/idle_closer.hpp"

#include <system_error>

#include "app/logging.hpp"
#include "app/state/app_state.hpp"
#include "core/engine/engine.hpp"
#include "core/json/writer.hpp"

namespace cv::app {
namespace {

// A worker thread wakes on a steady-clock schedule and runs two passes over the shared AppState:
// one takes idle sessions out, starts their closes and announces them, the other releases open
// results. Idleness is judged by wall time, so setting the wall clock changes what counts as idle,
// not when passes run.
const Logger& log() {
  static const Logger logger("corvalith_lib");
  return logger;
}

std::string session_closed_payload(const std::string& session_id) {
  std::string payload;
  json::Writer w(payload);
  w.begin_object();
  w.field("session_id", session_id);
  w.field("reason", "idle");
  w.end_object();
  return payload;
}

}  // namespace

void close_in_background(std::shared_ptr<EngineSession> session) {
  // Captures the pointer by value, so the detached thread keeps the session alive; std::thread
  // copies the callable, which leaves this one usable in the catch below.
  auto close = [session] { (void)session->close(); };
  try {
    std::thread(close).detach();
  } catch (const std::system_error&) {
    // No thread to spare: close here rather than leave the server session open.
    close();
  }
}

std::vector<std::string> close_idle_sessions(AppState& state, const CloseStarter& start_close) {
  std::vector<RemovedSession> removed = state.take_idle_sessions(state.clock()->wall_ms());
  std::vector<std::string> ids;
  ids.reserve(removed.size());
  for (RemovedSession& entry : removed) {
    start_close(entry.session->session());
    ids.push_back(std::move(entry.id));
  }
  removed.clear();
  for (const std::string& id : ids) {
    log().info("closed idle session session_id={}", id);
    state.emit("session-closed", session_closed_payload(id));
  }
  return ids;
}

std::size_t release_idle_results(AppState& state) {
  std::size_t released = 0;
  for (const auto& session : state.take_idle_results(state.clock()->wall_ms())) {
    if (session->release_idle_result()) ++released;
  }
  if (released > 0) log().info("released the open results of {} idle session(s)", released);
  return released;
}

IdleCloser::IdleCloser(std::shared_ptr<AppState> state, CloseStarter start_close)
    : state_(std::move(state)),
      start_close_(std::move(start_close)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

IdleCloser::~IdleCloser() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void IdleCloser::run(std::stop_token stop) {
  Clock& clock = *state_->clock();
  Clock::SteadyTime next = clock.steady_now();
  while (clock.sleep_until(next, stop)) {
    close_idle_sessions(*state_, start_close_);
    release_idle_results(*state_);
    // Steps from the planned time, not from now. After a pass that took 70 s, the ticks at 30 s
    // and 60 s run at once and the next waits for 90 s.
    next += kPeriod;
  }
}

}  // namespace cv::app
