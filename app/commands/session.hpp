// Opening, replacing and closing the live session of a saved connection.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/records/session_info.hpp"

namespace cv {
struct ConnConfig;
}

namespace cv::app {

class AppState;

// Opens a session for the saved connection under a new session id and
// answers its information. With `database` the session opens on that
// database instead of the saved one; nothing is saved. A failure registers
// nothing.
Result<SessionInfo> connect(AppState& state, const std::string& connection_id,
                            const std::optional<std::string>& database = std::nullopt);
// Opens a new session for `connection_id` under `session_id`, replacing and
// then closing the one registered there (or registering it anew when the id
// is no longer registered). A session of another connection is refused with
// "This session belongs to another connection." and left as it is; so is
// the old session when the new one cannot be opened. Without `database` the
// new session opens on the database the replaced one was opened on.
Result<SessionInfo> reconnect(AppState& state, const std::string& session_id,
                              const std::string& connection_id,
                              const std::optional<std::string>& database = std::nullopt);
// Removes the session and closes it; an id without a session is no error.
Result<void> disconnect(AppState& state, const std::string& session_id);

// The body of connect and reconnect: loads the connection and its secrets,
// opens the session, collects its information, registers it under
// `session_id` (closing a session it replaces) and records the connection's
// last use. A failure to record the use is logged, not answered: the session
// is open and registered by then.
Result<SessionInfo> open_session(const std::string& session_id, AppState& state,
                                 const std::string& connection_id,
                                 const std::optional<std::string>& database = std::nullopt);

// The one-line transport advice of the session information, or none: none
// for local files (SQLite, DuckDB) and for "localhost", "127.0.0.1" and "::1"
// without an SSH route; otherwise by the SSL mode.
std::optional<std::string> tls_warnings(const ConnConfig& config);

}  // namespace cv::app
