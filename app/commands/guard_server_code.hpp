// The code kept on the server that a run's statements reach: functions and
// procedures they call, views they read, triggers, rules and column
// defaults of the tables they write, event triggers their DDL fires
// (PostgreSQL), and MariaDB's routines, views, triggers and events. Read
// from the catalogue on the session's own connection before the question is
// decided, and judged by the same rules as typed statements.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/guards.hpp"
#include "core/error.hpp"
#include "core/sql/split_statements.hpp"

namespace cv {
class EngineSession;
}

namespace cv::app {

// One text per piece of server code whose body removes or changes rows, or
// whose body cannot be read (another language, hidden, the read failed,
// nested further than is followed): each names the code and what it does.
// Empty where the statements reach no such code, and for engines other
// than PostgreSQL and MySQL/MariaDB. `database` and `schema`, when given,
// are where the statements run instead of the session's own. Reads nothing
// when the statements name no object that could be code. `in_transaction`:
// the user's transaction is open, which a failed read must leave usable;
// `unstarted`: it has run nothing that takes a snapshot (PostgreSQL), so
// the reads go to another connection and leave it so.
// An error only where a read lost the connection (none of the statements
// was sent then).
Result<std::vector<std::string>> server_code_reasons(EngineSession& engine, std::string_view sql,
                                                     std::span<const StatementInfo> statements,
                                                     const std::string& database, const std::string& schema,
                                                     std::uint32_t timeout_secs, bool in_transaction,
                                                     bool unstarted = false);

// The same, added to `check`: code that may change rows makes the
// statements writes.
Result<void> add_server_code_reasons(WriteCheck& check, EngineSession& engine, std::string_view sql,
                                     std::span<const StatementInfo> statements, const std::string& database,
                                     const std::string& schema, std::uint32_t timeout_secs, bool in_transaction,
                                     bool unstarted = false);

}  // namespace cv::app
