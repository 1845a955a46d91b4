// The client of one Snowflake login: the account's base URL, the HTTP
// settings every request shares, and the session token the login keeps.
// Statements are posted to the query endpoint and followed while the
// service reports them running; result chunks are fetched without the token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "engines/snowflake/envelope.hpp"
#include "engines/snowflake/results.hpp"

namespace cv::snowflake {

inline constexpr std::size_t kReplyCap = 256u * 1024u * 1024u;
inline constexpr std::chrono::seconds kStallLimit{120};
inline constexpr std::size_t kMaxChunkDownloads = 4;
// How long an abort request may go unanswered before it is given up.
inline constexpr std::chrono::seconds kAbortWait{2};

using TextParams = std::vector<std::optional<std::string>>;

// Ends the waits of one statement: raised by cancel from another thread, or
// passed by its deadline. Raising it also stops the request in flight.
class StopSignal {
 public:
  explicit StopSignal(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt)
      : deadline_(deadline) {}
  void raise();
  bool raised() const;
  bool expired() const;
  bool stopped() const { return raised() || expired(); }
  // No byte either way for this long ends each of its requests (0: only
  // the client's own limit); set before the first request.
  void limit_silence(std::chrono::seconds silence) { silence_ = silence; }
  // Waits `delay`, less when raised or past the deadline.
  void sleep(std::chrono::milliseconds delay);
  // Runs one request under this signal; several may run at once.
  std::expected<http::Reply, http::Failure> perform(http::Request request);
  // The same with the caller's own cancel, which others may raise too.
  std::expected<http::Reply, http::Failure> perform(http::Request request, http::Cancel& cancel);

 private:
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::seconds silence_{0};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool raised_ = false;
  std::vector<http::Cancel*> current_;  // the requests in flight
};

// A fresh version-4 request id in its 36-character form.
Result<std::string> new_request_id();

// The bodies of a query request and of an abort request.
std::string query_request_body(std::string_view sql, const TextParams& params);
std::string abort_request_body(std::string_view sql, std::string_view request_id);
// The login request's query string and its JSON body.
std::string login_query(const ConnConfig& settings, std::string_view request_id);
Result<std::string> login_body(const ConnConfig& settings, const std::optional<std::string>& password,
                               std::int64_t now_secs);

class SnowflakeClient {
 public:
  // `extra_roots_pem`: trusted roots added to the system's, for a test's own
  // certificate authority; no setting reaches it.
  static Result<std::shared_ptr<SnowflakeClient>> create(const ConnectRequest& request,
                                                         std::string extra_roots_pem = {});

  // Signs in; the token is kept and the login reply's `data` answered.
  Result<json::Value> login();
  // Submits a statement and, when the session had expired before the
  // server took it, signs in once more and submits it again under the same
  // request id.
  Result<QueryData> run_query(std::string_view sql, const TextParams& params,
                              std::string_view request_id, StopSignal* stop = nullptr);
  // `accepted`, when given, says whether the server took the statement
  // (it may run, or have run, whatever the call then answers).
  Result<QueryData> submit_query(std::string_view sql, const TextParams& params,
                                 std::string_view request_id, StopSignal* stop = nullptr,
                                 bool* accepted = nullptr);
  Result<void> abort_query(std::string_view sql, std::string_view request_id);
  // Ends the login on the server when there is one; never fails.
  void delete_session();
  // The bodies of these chunks, downloaded together, in their order.
  Result<std::vector<std::string>> download_chunks(const std::vector<Chunk>& chunks,
                                                   const std::vector<http::Header>& headers,
                                                   StopSignal* stop = nullptr);

  const std::string& base_url() const { return base_url_; }
  const ConnConfig& settings() const { return settings_; }
  // What its errors mask: the password and the session token, which a
  // reply or a proxy's page may echo.
  std::vector<std::string> secrets() const;
  std::optional<std::string> token() const;

 private:
  SnowflakeClient() = default;
  http::Request request(std::string method, std::string url) const;
  Result<http::Reply> send(http::Request request, StopSignal* stop) const;
  Result<Envelope> exchange(http::Request request, StopSignal* stop) const;
  Result<std::string> authorization() const;

  std::string base_url_;
  ConnConfig settings_;
  std::optional<std::string> password_;
  http::Request template_;
  mutable std::mutex token_mutex_;
  std::optional<std::string> token_;
};

}  // namespace cv::snowflake
