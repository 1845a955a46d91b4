// Opening, replacing and closing the live session of a saved connection.
#include "app/commands/session.hpp"

#include "app/commands/not_built.hpp"
#include "app/state/app_state.hpp"
#include "core/engine/engine.hpp"

namespace cv::app {

Result<json::Value> connect(AppState&, const std::string&) { return not_built_yet(); }

Result<json::Value> reconnect(AppState&, const std::string&, const std::string&) {
  return not_built_yet();
}

Result<void> disconnect(AppState& state, const std::string& session_id) {
  // Out of the map first, so no new command finds it; commands still
  // holding it finish on it.
  std::shared_ptr<LiveSession> removed = state.remove_session(session_id);
  // A failed close changes nothing for the user: the session is gone.
  if (removed) (void)removed->session()->close();
  return {};
}

}  // namespace cv::app
