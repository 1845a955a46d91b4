// What the MariaDB benchmarks share: the test server's address and account
// from the services script.
#pragma once

#include <cstdlib>
#include <string>

#include "core/engine/engine.hpp"

namespace cv::bench {

inline std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The services' MariaDB account, TLS off; the host is empty outside them.
inline ConnectRequest mariadb_bench_request() {
  ConnectRequest request;
  request.config.engine = EngineKind::mariadb;
  request.config.host = env_text("CV_MARIADB_HOST");
  request.config.port = static_cast<std::uint16_t>(std::atoi(env_text("CV_MARIADB_PORT").c_str()));
  request.config.username = env_text("CV_MARIADB_USER");
  request.config.ssl_mode = SslMode::disable;
  request.password = env_text("CV_MARIADB_PASSWORD");
  return request;
}

}  // namespace cv::bench
