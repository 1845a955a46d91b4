// Cloudflare D1 over the Cloudflare HTTP API: the /raw query messages, the
// API envelope and its errors, the edit guards, the account's database list
// and the account and database-id rules. D1 keeps nothing between
// requests, so the transport holds no state and needs no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn_config.hpp"
#include "core/json/value.hpp"
#include "engines/sqlite_http/http_client.hpp"
#include "engines/sqlite_http/transport.hpp"

namespace cv::sqlite_http::d1 {

// Five groups of 8, 4, 4, 4 and 12 hexadecimal digits joined by "-".
bool is_database_id(std::string_view text);

// {"sql": ..., "params": [text or null, ...]}.
std::string statement_body(std::string_view sql, const TextParams& params);

struct ApiError {
  std::int64_t code = 0;
  std::string message;
};

struct DatabaseInfo {
  std::string uuid;
  std::string name;
};

// An envelope as read; an unreadable reply (not JSON, a repeated member, a
// wrong type, a missing required member) reads as no errors and no result.
struct RawEnvelope {
  std::vector<ApiError> errors;
  // One result set per statement: numbers past 2^53 flagged, byte arrays as
  // blobs, other arrays and objects as their JSON text.
  std::optional<std::vector<RowSet>> result;
};
struct ListEnvelope {
  std::vector<ApiError> errors;
  std::optional<std::vector<DatabaseInfo>> result;
};
// A /raw reply read in one pass from its text, rows straight into values.
RawEnvelope read_raw_envelope(std::string_view body);
ListEnvelope read_list_envelope(const std::optional<json::Value>& document);

// The error of a refused or resultless reply: the first API error's
// message (its "D1_ERROR: " prefixes removed) and code; else for a 2xx
// status "Cloudflare sent a reply that could not be read." with the start
// of the body as the detail; else the trimmed body, else "Cloudflare
// answered HTTP {}."; kind by status and code. `body` comes masked.
AppError api_error(long status, const std::vector<ApiError>& errors, std::string_view body);

// "{base}/client/v4/accounts/{account}/d1/database"; the account id must be
// 32 hexadecimal digits.
Result<std::string> accounts_url(const HttpClient& client, const ConnConfig& config);

// The account's databases, 100 a page, at most 20 pages, optionally those
// whose name matches `name_filter`.
Result<std::vector<DatabaseInfo>> list_databases(const HttpClient& client,
                                                 const ConnectRequest& request,
                                                 const std::optional<std::string>& name_filter);

// "Enter a Cloudflare API token." when the password is absent or blank.
Result<void> require_token(const ConnectRequest& request);

class D1Transport final : public Transport {
 public:
  D1Transport(HttpClient client, std::string database_url)
      : client_(std::move(client)), database_url_(std::move(database_url)) {}

  Result<RowSet> query(const CallControl& control, const std::string& sql,
                       const TextParams& params) override;
  Result<std::optional<std::vector<RowSet>>> run_batch(
      const CallControl& control, const std::vector<std::string>& texts) override;
  Result<std::vector<std::uint64_t>> apply_edits(
      const CallControl& control, const std::vector<GuardedStatement>& statements) override;

 private:
  Result<std::vector<RowSet>> post_raw(const CallControl& control, std::string body);

  const HttpClient client_;
  const std::string database_url_;
};

}  // namespace cv::sqlite_http::d1
