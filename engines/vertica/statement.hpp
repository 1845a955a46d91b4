// Statements on one open connection: a simple query without values, the
// extended flow (Parse, Describe, Bind, Execute) with them; rows read one at
// a time straight from the connection; and the out-of-band cancel.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engines/vertica/connection.hpp"

namespace cv::vertica {

using StatementValues = std::vector<std::optional<std::string>>;
using RowValues = std::vector<std::optional<Bytes>>;
using TextRowValues = std::vector<std::optional<std::string>>;

// The result's columns when rows follow (the connection is then in_result),
// none for a statement without rows.
Result<std::optional<std::vector<Column>>> start_statement(VerticaConnection& connection, std::string_view sql,
                                                           const StatementValues& values);
// The next row; none at the end of the result (and when none is open).
Result<std::optional<RowValues>> next_row(VerticaConnection& connection);
// Reads up to ReadyForQuery; the first server error met on the way.
Result<void> drain_to_ready(VerticaConnection& connection);
// Runs a statement and reads any rows away.
Result<void> run_discarding(VerticaConnection& connection, std::string_view sql, const StatementValues& values);
// Every row as texts, each text bound in order to a "?".
Result<std::vector<TextRowValues>> query_all(VerticaConnection& connection, std::string_view sql,
                                             const std::vector<std::string>& texts);
// Says goodbye once; never fails.
void terminate_connection(VerticaConnection& connection);
// A CancelRequest for the connection of `key` on a new connection of its own.
Result<void> send_cancel_request(const ConnectParams& params, msg::KeyData key);

}  // namespace cv::vertica
