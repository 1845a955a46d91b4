// The mark a tool run's server sessions carry, and ending them from a
// connection of our own once the run is stopped: killing a tool does not
// end the statement its server session runs (one waiting on a lock runs
// and commits once the lock goes), so a stop that left it would be no stop.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/backup/backup_files.hpp"
#include "core/engine/engine.hpp"
#include "core/error.hpp"

namespace cv::backup {

// A mark unique to one run ("Corvalith restore 5f0c2a91d3b4e687"): 64
// random bits, so that neither another run nor another copy of the program
// on the same server carries it.
std::string new_tool_session_mark(std::string_view job_kind);

// Whether the tools of `engine` carry a mark its server shows: the
// PostgreSQL tools as their application_name, the MySQL and MariaDB client
// as a user lock of that name its first statement takes, the MongoDB tools
// as their appName. SingleStore has no such lock, and the MySQL-family dump
// tools run no statement of ours.
bool marks_tool_sessions(EngineKind engine);

// Whether end_marked_sessions can end the marked sessions of `engine`
// (those of the SQL engines above).
bool ends_marked_sessions(EngineKind engine);

// The statement the MySQL-family client runs first to carry `mark`; none
// for an engine without marks. On MariaDB a server that refuses the lock
// (a Galera cluster) still lets the restore run.
std::optional<std::string> mysql_mark_statement(EngineKind engine, std::string_view mark);

// Ends every session of the server that carries `mark` and waits until
// none is left, through `engine` (a connection of our own to that server).
// A session that is still there after `limit` fails it (kind timeout).
Result<void> end_marked_sessions(EngineSession& engine, BackupFamily family, std::string_view mark,
                                 std::chrono::milliseconds limit);

}  // namespace cv::backup
