// What a statement is and why it may need confirmation: the two enumerations
// that the statement classifier answers with and the analysis reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cv {

// Stored as the number; the names are wire values.
enum class StatementKind : std::uint8_t {
  select = 0,
  insert = 1,
  update = 2,
  delete_ = 3,
  merge = 4,
  create = 5,
  alter = 6,
  drop = 7,
  truncate = 8,
  grant = 9,
  transaction = 10,
  set = 11,
  show = 12,
  explain = 13,
  call = 14,
  use = 15,
  other = 16,
};
inline constexpr int kStatementKindCount = 17;

// Stored as the number; the names are wire values. An absent reason is null.
enum class DestructiveReason : std::uint8_t {
  drop = 0,
  truncate = 1,
  alter_drop = 2,
  delete_without_where = 3,
  update_without_where = 4,
  delete_all_documents = 5,
  update_all_documents = 6,
  flush_data = 7,
  server_command = 8,
  blocking_keys = 9,
  // The statement it runs is built at run time (PREPARE FROM a variable,
  // EXECUTE of one) and cannot be read.
  dynamic_statement = 10,
  // A script or function loaded on the server earlier, run by its digest
  // or name: its body cannot be read.
  unseen_script = 11,
  // CREATE OR REPLACE TABLE: a table of that name is dropped first.
  replace_table = 12,
  // The table's data file is removed (MariaDB and MySQL).
  discard_tablespace = 13,
  // A column's type change whose USING expression does not read the column:
  // every value is replaced.
  alter_rewrite = 14,
  // A script calls a command named through a value (an argument, a
  // variable, a concatenation): which command cannot be seen first.
  unread_script = 15,
  // MariaDB's ALTER IGNORE TABLE: the rows the changed table cannot hold
  // (a repeat of a new unique key, a row that fits no partition) are deleted.
  drop_duplicates = 16,
  // A script deletes keys it finds as it runs (a SCAN's answer, a loop's
  // variable): which keys go cannot be seen first.
  computed_keys = 17,
  // An ALTER that moves the table's rows out or keeps none: an engine that
  // stores no rows here, a partition exchanged with another table.
  rows_moved_out = 18,
  // lo_unlink over a query: every large object it reads is removed.
  unlink_objects = 19,
  // A column's type change to a type that holds less of its values (a
  // fraction, the time of day, digits of precision): every value is rounded
  // or cut to fit.
  alter_narrows = 20,
  // A key-value command whose range takes every member of the key (a list
  // trimmed past its end, a sorted set's whole rank range): the key is
  // emptied and removed.
  key_emptied = 21,
  // A key-value command that writes its answer over a destination key that
  // holds a value (RENAME, COPY ... REPLACE, the *STORE commands).
  key_replaced = 22,
  // A bulk request's delete actions, each of one document named by its id.
  delete_by_id = 23,
  // A document request's script may delete the documents it reaches (an
  // update's in a bulk body, a reindex's).
  script_deletes = 24,
  // A line of a bulk body is no action the server knows: what it does
  // cannot be read first.
  unread_actions = 25,
  // A reindex writes over its destination's documents of the same ids.
  replaces_documents = 26,
  // A by-query request's filter is a query string in its path (q=), which
  // is not read: the documents it reaches cannot be seen first.
  unread_filter = 27,
  // A by-query request's filter takes every document, and its max_docs
  // bounds how many it reaches.
  bounded_documents = 28,
};
inline constexpr int kDestructiveReasonCount = 29;

// "select", ..., "other".
std::string_view statement_kind_name(StatementKind kind);
std::optional<StatementKind> statement_kind_from_name(std::string_view name);

// "drop", ..., "unread_script".
std::string_view destructive_reason_name(DestructiveReason reason);
std::optional<DestructiveReason> destructive_reason_from_name(std::string_view name);

}  // namespace cv
