// What the PostgreSQL benchmarks share: the test server's address from the
// services script, and the resident memory of this process.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "bench/bench_util.hpp"
#include "core/engine/engine.hpp"

namespace cv::bench {

// The superuser on `database` of the test server; none outside the services.
inline std::optional<ConnectRequest> pg_bench_request(const char* database = "postgres") {
  const char* port = std::getenv("CV_PG_PORT");
  if (port == nullptr) return std::nullopt;
  ConnectRequest r;
  const char* host = std::getenv("CV_PG_HOST");
  r.config.host = host ? host : "127.0.0.1";
  r.config.port = static_cast<std::uint16_t>(std::atoi(port));
  r.config.username = "postgres";
  r.config.database = database;
  r.config.ssl_mode = SslMode::disable;
  return r;
}

}  // namespace cv::bench
