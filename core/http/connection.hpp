// The request every call of an HTTP engine's connection starts from: the
// base URL by SSL mode, host and port, the TLS checks of the mode, the CA
// file added to the system's roots, the client identity, the SSH tunnel's
// local end in place of the host's address, the connect time-out and TCP
// keep-alive, and the program's User-Agent.
#pragma once

#include <optional>
#include <string>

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

}  // namespace cv::http
