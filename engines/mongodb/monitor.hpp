// The pieces of the MongoDB activity monitor that tests reach directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "engines/mongodb/value.hpp"

namespace cv::mongodb {

class Session;

// The pid of an operation: integers as they are, any other id hashed from
// its shell text (SipHash-1-3, zero key) into 0 … 2^53 − 2.
std::int64_t operation_id_number(const Value& opid);

// The $currentOp listing without the monitor's own command.
Document current_operations_command(bool all_users);

struct OperationList {
  std::vector<Document> operations;
  std::optional<std::string> note;
};
// At most 500 operations of every user, else of this user with a note.
Result<OperationList> list_operations(Session& session);

}  // namespace cv::mongodb
