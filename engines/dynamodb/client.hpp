// The one entry through which a DynamoDB session calls the service: every
// operation is a signed POST of a JSON body to the endpoint's root, retried
// after the errors the retry policy allows. Waits between attempts end at
// once on cancel or the caller's deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "engines/dynamodb/endpoint.hpp"
#include "engines/dynamodb/signing.hpp"

namespace cv::dynamodb {

// The largest reply accepted; a page holds at most 1 MB of items.
inline constexpr std::size_t kReplyCap = 64u * 1024u * 1024u;

inline constexpr std::string_view kMayHaveApplied =
    "DynamoDB may have applied this write; check before running it again.";

struct CallOptions {
  http::Cancel* cancel = nullptr;
  // Past it the call fails with kind timeout.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // No byte either way for this long fails a request as timed out; 0 for
  // only the client's own limit.
  std::chrono::seconds silence{0};
  // The call changes data and may not be replayed blindly: a 5xx is not
  // retried (throttling still is, as it writes nothing).
  bool write = false;
  // A failure that leaves the outcome open carries kMayHaveApplied.
  bool outcome_matters = false;
  // Runs beside the editor's statements (the document view's pages): the
  // session's cancel does not reach it.
  bool apart = false;
};

class DynamoClient {
 public:
  static Result<std::shared_ptr<const DynamoClient>> create(const ConnectRequest& request);

  // The parsed JSON of the first 2xx reply, or the failure after the
  // retries the policy allows.
  Result<json::Value> call(std::string_view operation, const json::Value& body,
                           const CallOptions& options = {}) const;

  // The text of the first 2xx reply, unparsed, for readers that walk it
  // once; the same attempts and failures as call().
  Result<std::string> call_text(std::string_view operation, const json::Value& body,
                                const CallOptions& options = {}) const;
  // Ends the wait of every call in flight that is not apart, at once.
  void cancel_calls() const;
  // The statement time-out the session's statements run with (0: none): a
  // call with no deadline of its own ends by it, outside a read's own.
  void note_statement_timeout(std::uint32_t timeout_secs) const { timeout_secs_.store(timeout_secs); }
  std::uint32_t statement_timeout_secs() const { return timeout_secs_.load(); }
  const DynamoEndpoint& endpoint() const { return endpoint_; }
  const std::string& region() const { return region_; }
  const AwsCredentials& credentials() const { return credentials_; }

 private:
  Result<std::string> send_once(std::string_view operation, const std::string& body,
                                const CallOptions& options) const;

  DynamoEndpoint endpoint_;
  std::string region_;
  AwsCredentials credentials_;
  http::Request template_;
  mutable std::atomic<std::uint32_t> timeout_secs_{0};
  mutable std::mutex calls_mutex_;
  mutable std::set<http::Cancel*> calls_;  // guarded by calls_mutex_
};

// What a reply may echo of the credentials: the secret key and the session
// token the requests carry.
std::vector<std::string> credential_secrets(const AwsCredentials& credentials);

// A failure of the HTTP client as the program's error, the secrets masked.
AppError transport_error(const http::Failure& failure, std::span<const std::string> secrets);

// An answer outside 2xx as the program's error, the secrets masked in every
// form the answer may echo them in.
AppError reply_error(long http_status, std::string_view body, std::span<const std::string> secrets);

}  // namespace cv::dynamodb
