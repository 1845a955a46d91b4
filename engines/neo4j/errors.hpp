// Neo4j failures as the program's error records: server status codes,
// failed HTTP exchanges, writes on a read-only connection and transactions
// the server no longer holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "engines/neo4j/query_api.hpp"

namespace cv::neo4j {

// The kind a Neo4j status code (Neo.ClientError.Statement.SyntaxError, ...)
// stands for; server when none matches.
ErrorKind status_code_kind(std::string_view code);

// An entry of a reply's "errors": the first line is the message, the rest
// the detail, "(offset: N)" the 1-based position N + 1.
AppError neo4j_error(const QueryApiClient& client, std::string_view code, std::string_view message);

struct TransportFailure {
  bool timed_out = false;
  std::string description;
};
AppError transport_error(const QueryApiClient& client, const TransportFailure& failure);

// The permission error when a read-only connection is given a statement
// that writes.
std::optional<AppError> refuse_writes_on_read_only(bool read_only, std::string_view statements);

// A not-found answer to a request inside a transaction means the server
// dropped the transaction.
AppError transaction_expired_error(AppError error);

}  // namespace cv::neo4j
