// Compiling one parsed statement into one server command: the command
// document, the database it runs against, and the shape that tells the
// executor how its reply becomes rows, a count and notices. Nothing is sent
// here. Errors have kind syntax and carry only a message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "engines/mongodb/shell_statement.hpp"
#include "engines/mongodb/value.hpp"

namespace cv::mongodb {

enum class ShapeKind : std::uint8_t {
  cursor = 0,        // a cursor command read in batches
  reply,             // the reply without its metadata is the one row
  value,             // one row { label: reply[field] }
  first_batch,       // cursor.firstBatch, nothing more fetched
  count,             // one row { count: firstBatch[0].n or 0 }
  distinct_values,   // one row { value: v } per element of values
  databases,         // one row per element of databases
  found_document,    // the reply's value document, if any
  inserted,          // affected n, notice of the inserted ids
  updated,           // affected n, matched and modified notices
  deleted,           // affected n
  acknowledged,      // no rows, no count
};

struct ResultShape {
  ShapeKind kind = ShapeKind::reply;
  std::string field;             // value: the reply field read
  std::string label;             // value: the column shown
  std::vector<Value> inserted_ids;  // inserted: in document order
  bool operator==(const ResultShape&) const = default;
};

struct ShellCommand {
  ResultShape shape;
  std::string database;
  Document command;  // its first field names the command
};

// The comment tags by which running operations are found on the server.
inline constexpr std::string_view kGridEditTag = "corvalith-tx";
inline constexpr std::string_view kExplainTag = "corvalith-explain";
inline constexpr std::string_view kReadTag = "corvalith-read";
inline constexpr std::string_view kMonitorTag = "corvalith-monitor";

// A call on db or on a collection, with .explain() applied and the comment
// tag and (when `apply_time_limit` and the limit is not 0) maxTimeMS added
// to the commands that take them.
Result<ShellCommand> compile_db_method(const CallStatement& statement,
                                       std::string_view current_database,
                                       std::string_view comment_tag, bool apply_time_limit,
                                       std::uint64_t time_limit_ms);
// show dbs, show collections.
ShellCommand compile_show_statement(std::string_view what, std::string_view current_database);
// The collection call alone, before explain and tagging.
Result<ShellCommand> compile_collection_method(const CallStatement& statement,
                                               std::string_view collection,
                                               std::string_view database);
// find, count, update, delete, distinct, aggregate and findAndModify.
bool is_explainable_command(const Document& command);
// Whether the command only reads: the read commands, and aggregate without a
// $out or $merge stage. A read-only connection runs nothing else.
bool is_read_only_command(const Document& command);
// The command's name: its first field's name, empty for an empty document.
std::string_view command_name(const Document& command);

}  // namespace cv::mongodb
