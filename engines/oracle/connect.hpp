// Opening connections to an Oracle server: the connect string built from the
// saved settings, the session settings every connection gets, and the probe
// that reads the server details and the identity of the server session.
// Every function here blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "core/records/connection.hpp"
#include "engines/oracle/client/client.hpp"

namespace cv::oracle {

inline constexpr std::string_view kSessionSettingsSql =
    "ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS' NLS_TIMESTAMP_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF' "
    "NLS_TIMESTAMP_TZ_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF TZH:TZM' NLS_NUMERIC_CHARACTERS = '.,'";
inline constexpr std::string_view kDetailsSql =
    "SELECT SYS_CONTEXT('USERENV', 'CON_NAME'), USER, SYS_CONTEXT('USERENV', 'SID'), "
    "SYS_CONTEXT('USERENV', 'DATABASE_ROLE') FROM DUAL";
inline constexpr std::string_view kSessionIdSql =
    "SELECT SYS_CONTEXT('USERENV', 'SID'), DBMS_DEBUG_JDWP.CURRENT_SESSION_SERIAL FROM DUAL";

// The Easy Connect string "{tcp|tcps}://{host}:{port}/{service}?{params}";
// invalid_input when the service name is empty.
Result<std::string> oracle_connect_string(const ConnectRequest& request);

// A new connection carrying the session date, timestamp and number
// formats. Fails with kind unsupported when the client library cannot be
// loaded, else as the server's error maps.
Result<std::shared_ptr<Connection>> open_oracle_connection(const ConnectRequest& request);

struct SessionIds {
  std::int64_t sid = 0;
  std::int64_t serial = 0;
};
Result<SessionIds> read_oracle_session_ids(Connection& connection);

// "Oracle {five numbers} ({product})" from the version read.
std::string oracle_version_text(const ServerVersion& version);

struct ProbedServer {
  ServerInfo info;
  std::shared_ptr<Connection> connection;
  SessionIds ids;
};
// Opens what becomes a session's query connection and reads what the server
// is; on failure no connection is left open.
Result<ProbedServer> probe_oracle_server(const ConnectRequest& request, std::chrono::steady_clock::time_point start);

}  // namespace cv::oracle
