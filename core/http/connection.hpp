// The request every call of an HTTP engine's connection starts from: the
// base URL by SSL mode, host and port, the TLS checks of the mode, the CA
// file added to the system's roots, the client identity, the SSH tunnel's
// local end in place of the host's address, the connect time-out and TCP
// keep-alive, and the program's User-Agent.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/records/connection.hpp"

namespace cv::http {

struct ConnectionTemplate {
  Request request;       // url holds base_url; no deadline of its own
  std::string base_url;  // "{scheme}://{host}:{port}", no trailing "/"
  // What the session reports of TLS; absent when the SSL mode is disable.
  std::optional<TlsInfo> tls;
};

// Fails with the CA file's read error or "Invalid client certificate: ..."
// (kind tls) when the identity holds no certificate or its key belongs to
// another one.
Result<ConnectionTemplate> connection_template(const ConnectRequest& request);

// "Timed out connecting to WHERE." (kind timeout); WHERE is the config's
// host:port when empty.
AppError connect_timed_out(const ConnConfig& config, std::string_view where = {});

// Runs `open` (a session's opening) within the connect time-out of
// `config`: every request it makes on this thread shares that one time-out,
// and running out of it is said as connect_timed_out(config, where).
template <class Open>
auto within_connect_timeout(const ConnConfig& config, Open&& open, std::string_view where = {})
    -> decltype(open()) {
  CallBound bound(std::chrono::seconds(std::max<std::uint32_t>(config.connect_timeout_secs, 1)));
  auto opened = std::forward<Open>(open)();
  if (!opened && opened.error().kind == ErrorKind::timeout && bound.passed()) {
    return std::unexpected(connect_timed_out(config, where));
  }
  return opened;
}

}  // namespace cv::http
