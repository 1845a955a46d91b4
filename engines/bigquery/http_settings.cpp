/*
 * Builds the common start of a BigQuery HTTP request from the session's settings; callers add what
 * is their own.
 */
#include "engines/bigquery/http_settings.hpp"

#include "core/product.hpp"

namespace cv::bigquery {

http::Request base_request(const HttpSettings& settings, std::string method, std::string url) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.push_back({"User-Agent", "Corvalith/" + std::string(kProductVersion)});
  r.deadline = std::chrono::milliseconds(0);
  r.connect_timeout = settings.connect_timeout;
  r.stall_limit = std::chrono::seconds(kNoByteSecs);
  r.reply_cap = kReplyCap;
  // One setting drives both checks, so certificate and host name are verified together or not at
  // all.
  r.verify_peer = settings.verify;
  r.verify_host = settings.verify;
  r.extra_roots_pem = settings.extra_roots_pem;
  r.ca_file = settings.ca_file;
  r.connections = settings.connections;
  return r;
}

}  // namespace cv::bigquery
