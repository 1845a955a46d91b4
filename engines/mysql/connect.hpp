// What every connection of a session asks of the protocol client: the
// address it dials, the account, the default database, keep-alive, TLS and
// the setup statements of the session connection and of the two pools.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/conn_config.hpp"
#include "engines/mysql/flavour.hpp"
#include "engines/mysql/internal/client.hpp"

namespace cv::mysql {

// The TLS options of `mode` (none for disable). verify-ca and verify-full
// trust only the CA file when one is set, else the system's roots; prefer
// and require check nothing. The host name of verify-full is the configured
// host: the client compares it itself when it dials that host, and the
// engine checks the peer certificate against it when a tunnel is dialled.
std::optional<TlsOptions> mysql_tls_options(const ConnectRequest& request, SslMode mode);

// The options of one connection of the session: the dial address of
// `request`, `mode` for TLS, `setup` (run from the last to the first) and
// found-rows for the edit pool.
ClientOptions mysql_client_options(const ConnectRequest& request, SslMode mode,
                                   std::vector<std::string> setup, bool found_rows);

// The setup statements of the session connection and the edit pool.
std::vector<std::string> session_setup_statements(bool read_only);

}  // namespace cv::mysql
