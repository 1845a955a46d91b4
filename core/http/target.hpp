// The HTTP side of a connection's settings, shared by the engines that talk
// HTTP: scheme by SSL mode, the TLS checks that mode asks for, the CA file
// on top of the system's roots, the client identity, and an SSH tunnel's
// local end in place of the host while the URL keeps the configured name.
#pragma once

#include <optional>
#include <string>

#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/records/connection.hpp"

namespace cv::http {

struct Target {
  // Every request of the connection starts from this one: TLS, tunnel,
  // connect time limit, TCP keep-alive and the User-Agent are set.
  Request base;
  // "{scheme}://{host}:{port}", an IPv6 literal in brackets, no "/" at the end.
  std::string base_url;
  // Absent when the SSL mode is disable.
  std::optional<TlsInfo> tls;
};

Result<Target> connection_target(const ConnectRequest& request);

}  // namespace cv::http
