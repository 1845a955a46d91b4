// The engine's HTTP layer: one client per session, built from the
// connection's settings, through which every request reaches the cluster.
// It sends the Authorization header it was built with, tags editor requests
// with X-Opaque-Id, waits and resends on 429 (four times), and maps every
// failure to the program's errors. The client is immutable and may be used
// from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "engines/elasticsearch/errors.hpp"

namespace cv::elasticsearch {

inline constexpr std::size_t kReplyCap = 256u * 1024u * 1024u;
inline constexpr int kRetriesOn429 = 4;
// The wait before the first resend on 429, doubled for each further one.
inline constexpr std::chrono::milliseconds kFirstRetryWait{400};
// How long a catalog, monitor, document or export request may go without a
// byte from the cluster.
inline constexpr std::chrono::seconds kStallLimit{120};
// Past the connect time-out, how long such a request may go without a byte
// when that is shorter than kStallLimit.
inline constexpr std::chrono::seconds kStallGrace{3};

struct EsRequest {
  std::string method = "GET";
  std::string path;  // with its query string; "/" is put in front when missing
  std::string body;  // empty: no body and no Content-Type
  std::optional<std::string> tag;  // X-Opaque-Id
  std::uint32_t timeout_secs = 0;  // the whole exchange; 0 for none
  bool ndjson = false;             // bulk and multi-search bodies
  // An editor request or profile, which may rightly send nothing for
  // minutes: only its time-out and cancel end it, not the stall limit.
  bool may_stall = false;
  // How long this request may go without a byte when it may not stall; 0
  // keeps the client's own limit.
  std::chrono::seconds stall_limit{0};
};

class EsClient {
 public:
  static Result<EsClient> create(const ConnectRequest& request, std::chrono::seconds stall_limit = kStallLimit);

  // Sends one request. 2xx (and 404 to HEAD) gives the reply; any other
  // status its mapped error. `cancel` ends the exchange and the 429 waits,
  // failing with kind cancelled.
  Result<EsReply> send(const EsRequest& request, http::Cancel* cancel = nullptr) const;
  // As send, with the body of a success reply as it came, unread.
  Result<std::string> send_for_body(const EsRequest& request, http::Cancel* cancel = nullptr) const;
  // GET without body or tag; a reply that is not JSON gives null.
  Result<json::Value> get(std::string_view path, http::Cancel* cancel = nullptr) const;
  // POST of `body` as compact JSON; a reply that is not JSON gives null.
  Result<json::Value> post(std::string_view path, const json::Value& body, http::Cancel* cancel = nullptr) const;

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& secret() const { return secret_; }
  const std::optional<std::string>& authorization() const { return authorization_; }
  const http::Request& request_template() const { return template_; }

 private:
  http::Request template_;
  std::string base_url_;
  std::optional<std::string> authorization_;
  std::optional<std::string> secret_;
  std::uint32_t connect_timeout_secs_ = 0;
  std::chrono::seconds stall_limit_{0};
  // Whether stall_limit_ is held to the second by the client's own wait
  // (libcurl's low-speed check averages over seconds).
  bool stall_exact_ = false;
};

}  // namespace cv::elasticsearch
