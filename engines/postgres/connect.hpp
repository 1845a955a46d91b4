// Opening one server connection of the PostgreSQL family: the settings libpq
// receives for a connect request and a purpose, and the open itself under
// the overall time limit of the connection settings.
#pragma once

#include <atomic>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "engines/postgres/connection.hpp"
#include "engines/postgres/notices.hpp"

namespace cv::postgres {

// Why a connection is opened; it selects the application name the server
// shows and the start-up options.
enum class ConnectPurpose : std::uint8_t {
  main = 0,     // the session's own connection: the editor's statements
  catalog = 1,  // catalog, monitor and account queries, grid pages
  export_ = 2,  // the rows of one export
  edit = 3,     // grid edits in a transaction
};

// "Corvalith", "Corvalith (catalog)", "Corvalith (export)", "Corvalith (edit)".
std::string_view application_name(ConnectPurpose purpose);

// The database opened when the settings name none: "defaultdb" for
// cockroachdb, "dev" for redshift, "postgres" for every other kind.
std::string_view default_database(EngineKind kind);

// The start-up options ("-c ..."), empty when none are sent (always for the
// redshift kind).
std::string startup_options(const ConnConfig& config, ConnectPurpose purpose);

// A path that can never exist, so that libpq skips a default file
// (~/.postgresql/root.crt, postgresql.crt, postgresql.key, root.crl).
inline constexpr std::string_view kNoFile = "/dev/null/none";

using ConnectSettings = std::vector<std::pair<std::string, std::string>>;

// The libpq keywords and values for a request, in a fixed order. `database`
// empty means the engine default; `system_ca_file` is the operating
// system's trust bundle, used by verify-ca and verify-full when no CA file
// is set. libpq verifies nothing in disable, prefer and require and
// presents no client certificate unless the settings name one.
ConnectSettings pg_connect_settings(const ConnectRequest& request, std::string_view database,
                                    ConnectPurpose purpose, std::string_view system_ca_file);

struct OpenedConnection {
  std::unique_ptr<PgConnection> connection;
  NoticeReceiver notices;
};

// Opens a connection (TCP or Unix socket, TLS, start-up, sign-in) within
// connect_timeout_secs + 2 seconds. Errors: kind timeout "Timed out
// connecting to {host}:{port}." with the configured host and port; every
// other failure as pg_error makes it, with the request's password masked.
// A Redshift catalog connection also runs "SET statement_timeout TO 60000".
// Once `abandon` is set (from another thread) the open gives up within a
// tenth of a second: kind cancelled "The connection was not opened: it was
// cancelled.".
// `name_other_server` false: the port is known to be the server's (a watch
// asking again), and is never probed for another kind.
// `still_heard`, when given, tells of an open given up (abandoned or timed
// out) whether the server's answer was still arriving: the link then
// carries the connection's close to the server too, which ends there
// whatever it had signed in. An abandoned open waits a little for that.
Result<OpenedConnection> open_pg_connection(const ConnectRequest& request,
                                            std::string_view database, ConnectPurpose purpose,
                                            const std::atomic<bool>* abandon = nullptr,
                                            bool name_other_server = true,
                                            bool* still_heard = nullptr);

// The connect time-out's error: kind timeout "Timed out connecting to
// {host}:{port}.".
AppError connect_timed_out_error(const ConnConfig& config);

}  // namespace cv::postgres
