/*
 * Keeps a transaction on the client until it is sent: begin opens an empty list, queue appends
 * writes up to the limit, and take hands the list over and closes it. The presence of the list is
 * the open state, so an open transaction without writes differs from none. queued_write shapes
 * each entry, and execute_transaction_body joins the entries into one request.
 */
#include "engines/dynamodb/transaction.hpp"

#include "core/json/writer.hpp"
#include "core/text.hpp"

namespace cv::dynamodb {

std::string transaction_word(std::string_view statement) {
  const std::size_t start = sql_text::skip_spaces(statement, 0);
  const std::size_t end = sql_text::find_space(statement, start);
  std::string word(statement.substr(start, end - start));
  for (char& c : word) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return word;
}

json::Value queued_write(std::string_view statement, const std::vector<json::Value>& parameters) {
  json::Value write = json::Value::object();
  write.add("Statement", statement);
  if (!parameters.empty()) write.add("Parameters", json::Value::array(parameters));
  return write;
}

std::string execute_transaction_body(const std::vector<json::Value>& writes,
                                     std::string_view client_request_token) {
  json::Value body = json::Value::object();
  body.add("TransactStatements", json::Value::array(writes));
  body.add("ClientRequestToken", client_request_token);
  return json::to_json(body);
}

Result<void> TransactionQueue::begin() {
  if (writes_) return std::unexpected(AppError::invalid_input("A transaction is already open."));
  writes_.emplace();
  return {};
}

Result<void> TransactionQueue::queue(json::Value write) {
  if (!writes_) {
    return std::unexpected(AppError::internal("No transaction is open."));
  }
  if (writes_->size() >= kMaxTransactionStatements) {
    return std::unexpected(
        AppError::invalid_input("DynamoDB transactions hold at most 100 statements."));
  }
  writes_->push_back(std::move(write));
  return {};
}

std::optional<std::vector<json::Value>> TransactionQueue::take() {
  std::optional<std::vector<json::Value>> out = std::move(writes_);
  // A moved-from optional still holds a value. Without the reset open() would stay true and begin
  // would refuse the next transaction.
  writes_.reset();
  return out;
}

}  // namespace cv::dynamodb
