// Requests and replies of Neo4j's HTTP Query API (v2): URLs, headers and
// statement bodies built, reply bodies read in one pass under a row cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/engine/records.hpp"
#include "core/json/value.hpp"
#include "engines/neo4j/values.hpp"

namespace cv::neo4j {

inline constexpr std::string_view kQueryMediaType = "application/vnd.neo4j.query";
inline constexpr std::string_view kAffinityHeader = "neo4j-cluster-affinity";

struct QueryApiClient {
  std::string base_url;  // never ends in "/"
  std::string user;
  std::optional<std::string> password;
};

struct QueryApiTransaction {
  std::string id;
  std::string database;
  std::optional<std::string> affinity;
};

struct QueryApiReply {
  std::vector<std::string> fields;
  std::vector<json::Value> rows;  // each an array of tagged values
  ReplyCells cells;                // the rows instead, when read as cells
  std::vector<std::string> notices;
  std::optional<json::Value> plan;
  bool plan_profiled = false;
  std::optional<std::string> transaction_id;
  std::optional<json::Value> counters;
  std::string database;
  std::optional<std::string> affinity;
  bool truncated = false;
};

// "{scheme}://{host}:{port}", an IPv6 literal in brackets; the port of an
// SSH forward replaces the configured one.
std::string query_api_base_url(bool tls, std::string_view host, std::uint16_t port,
                               std::optional<std::uint16_t> tunnel_port = std::nullopt);

// Letters, digits, "-", "." and "_" kept; every other byte as %XX.
std::string encode_path_segment(std::string_view text);

enum class QueryStep : std::uint8_t { autocommit, open_transaction, in_transaction, commit, rollback };

struct QueryApiRequest {
  std::string method;
  std::string url;
  // In sending order; the Authorization value must never be logged.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The request of one step; `transaction_id` is used by the steps inside a
// transaction, `affinity` only when given.
QueryApiRequest build_query_api_request(const QueryApiClient& client, QueryStep step,
                                        std::string_view database, std::string_view transaction_id,
                                        const std::optional<std::string>& affinity);

// "Basic " and the Base64 of "user:password"; none without credentials.
std::optional<std::string> basic_authorization(const QueryApiClient& client);

// The JSON body of a statement; "parameters" only when not empty,
// "accessMode" READ when the statement is sent as a read.
std::string statement_body(std::string_view statement, const json::Value& parameters, bool write);

// The affinity a reply carries on: the header when it is printable ASCII,
// else the one that was sent.
std::optional<std::string> reply_affinity(const std::optional<std::string>& header,
                                          const std::optional<std::string>& sent);

struct ParsedReply {
  json::Value object;
  bool truncated = false;
  ReplyCells cells;
};
// One pass over the body: rows of "data"."values" past `row_cap` are read
// and dropped, never kept. With `cell_limits` the kept rows are read
// straight into `cells` (as value_cell gives them) and "values" stays
// empty; the outcome and any error are those of the reading without.
Result<ParsedReply> parse_reply_body(std::string_view body, std::size_t row_cap,
                                     const CellLimits* cell_limits = nullptr);

// The reply's parts; rows are moved out of `object`.
QueryApiReply reply_from_json(json::Value object);

// The statement's distinct $names paired with the values by position; no
// values leave the server to report a missing parameter.
Result<json::Value> bind_cypher_parameters(std::string_view statement,
                                           const std::vector<std::optional<std::string>>& values);

}  // namespace cv::neo4j
