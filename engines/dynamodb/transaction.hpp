// The client-side transaction of a DynamoDB session: after BEGIN writes are
// queued, COMMIT sends them as one ExecuteTransaction, ROLLBACK drops them.
// The session guards the queue with its own lock; this is the plain state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace cv::dynamodb {

// The service's limit of statements in one transaction.
inline constexpr std::size_t kMaxTransactionStatements = 100;

// The first run of non-white-space characters, ASCII letters upper-cased.
std::string transaction_word(std::string_view statement);

// {"Statement": text, "Parameters": [...]}, Parameters only when any.
json::Value queued_write(std::string_view statement, const std::vector<json::Value>& parameters);

// The queued writes in order, with the call's idempotency token so that a
// retried commit is applied once.
std::string execute_transaction_body(const std::vector<json::Value>& writes,
                                     std::string_view client_request_token);

class TransactionQueue {
 public:
  bool open() const { return writes_.has_value(); }

  // invalid_input when a transaction is already open.
  Result<void> begin();

  // Appends a write of the open transaction; invalid_input at the limit,
  // which leaves the queued writes as they are.
  Result<void> queue(json::Value write);

  // Ends the transaction whatever follows: the writes it held, none when no
  // transaction was open.
  std::optional<std::vector<json::Value>> take();

 private:
  std::optional<std::vector<json::Value>> writes_;
};

}  // namespace cv::dynamodb
