// The session's way to the server: one Cypher statement per HTTP request of
// the Query API, in auto-commit or inside an explicit transaction, every
// reply checked (status, size, JSON, the server's errors) before use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "core/records/connection.hpp"
#include "engines/neo4j/query_api.hpp"

namespace cv::neo4j {

// A body of exactly this size is still read.
inline constexpr std::size_t kReplyBodyCap = 268'435'456;
inline constexpr std::size_t kNoRowCap = SIZE_MAX;
// Catalog, monitor and document reads fail after this long without a byte.
inline constexpr std::chrono::seconds kReadStallLimit{120};

struct QueryRequest {
  std::string database;  // ignored inside a transaction: the transaction's own is used
  std::string statement;
  json::Value parameters = json::Value::object();
  const QueryApiTransaction* transaction = nullptr;
  bool write = false;
  std::size_t row_cap = kNoRowCap;
  // Rows read straight into cells (QueryApiReply::cells) under these limits.
  std::optional<CellLimits> cell_limits;
  // The whole exchange; 0 for none.
  std::chrono::milliseconds deadline{0};
};

// What a successful reply must hold.
enum class ReplyShape : std::uint8_t {
  statement,  // an object whose "data" holds "fields" and "values" arrays
  commit,     // an object with "bookmarks" (an array) or "data"
  any,        // anything (a rollback, the discovery document)
};

// The checks of every reply: a 401, the 256 MB bound, a body that is not
// JSON, an "errors" array, a status outside 2xx, then the shape of a
// success ("Neo4j answered HTTP {} without a result." when it lacks it).
// An empty body is null.
Result<ParsedReply> read_query_response(const QueryApiClient& client,
                                        const std::expected<http::Reply, http::Failure>& reply,
                                        std::size_t row_cap, const CellLimits* cell_limits = nullptr,
                                        ReplyShape shape = ReplyShape::any);

// "404 Not Found", or the number and "<unknown status code>".
std::string status_text(long status);

class QueryClient {
 public:
  // Scheme by SSL mode, TLS checks and files, the tunnel's end, Basic
  // credentials; nothing is sent.
  static Result<QueryClient> create(const ConnectRequest& request);

  const QueryApiClient& api() const { return api_; }
  const std::optional<TlsInfo>& tls() const { return tls_; }

  // The server's discovery document (GET "/", no credentials).
  Result<json::Value> discover() const;

  // The HTTP request of one statement; `begin` opens a transaction with it.
  http::Request statement_request(const QueryRequest& request, bool begin) const;
  // The reply of a statement request once its exchange has ended.
  Result<QueryApiReply> statement_reply(const QueryRequest& request,
                                        const std::expected<http::Reply, http::Failure>& reply) const;
  // `cancel`, when given, ends the wait at once when it is raised.
  Result<QueryApiReply> send_query(const QueryRequest& request, bool begin, http::Cancel* cancel = nullptr) const;

  Result<QueryApiReply> commit(const QueryApiTransaction& transaction, http::Cancel* cancel = nullptr) const;
  Result<void> rollback(const QueryApiTransaction& transaction) const;

  // A read outside any transaction, given up after `silence` without a
  // byte (0: kReadStallLimit), or at once when `cancel` is raised.
  Result<QueryApiReply> run_statement(std::string_view database, std::string_view statement,
                                      json::Value parameters = json::Value::object(),
                                      std::optional<CellLimits> cell_limits = std::nullopt,
                                      http::Cancel* cancel = nullptr,
                                      std::chrono::seconds silence = std::chrono::seconds(0)) const;

  AppError transport_failure(const http::Failure& failure) const;

 private:
  http::Request base_request(const QueryApiRequest& shape) const;

  QueryApiClient api_;
  http::Request template_;
  std::optional<TlsInfo> tls_;
};

}  // namespace cv::neo4j
