// What every HTTP request of one BigQuery session shares: the connect
// timeout, the certificate rule and any extra trusted roots.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/http/client.hpp"

namespace cv::bigquery {

// A request with no byte for this long fails as a time-out.
inline constexpr std::uint32_t kNoByteSecs = 120;
inline constexpr std::size_t kReplyCap = 256u * 1024u * 1024u;

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{10000};
  // Off only for the SSL modes prefer and require.
  bool verify = true;
  // Roots trusted besides the system's (PEM); set by the code that builds a
  // session, never from a setting.
  std::string extra_roots_pem;
  // The connection's CA certificate (a PEM file), trusted beside the
  // system's roots; empty for none.
  std::string ca_file;
  // The session's open connections, reused by its later requests.
  std::shared_ptr<http::ConnectionCache> connections = std::make_shared<http::ConnectionCache>();
};

// A request with the session's settings, the User-Agent and no overall
// deadline.
http::Request base_request(const HttpSettings& settings, std::string method, std::string url);

}  // namespace cv::bigquery
