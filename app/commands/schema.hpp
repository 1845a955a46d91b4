// Schema changes previewed and applied, schema diffs between two
// connections, and the migration tables of application frameworks.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state/transfers.hpp"
#include "core/engine_kind.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/records/compare_request.hpp"
#include "core/records/guarded.hpp"
#include "core/records/schema_change.hpp"
#include "core/schema/schema_diff.hpp"

namespace cv {
class EngineSession;
}

namespace cv::app {

class AppState;

// The script the changes would run, as one string; runs nothing.
Result<json::RawJson> schema_change_preview(AppState& state, const std::string& session_id,
                                            const std::vector<SchemaChange>& changes);
// Runs the changes' statements in the first change's database after the
// write guard; the schema cache is emptied and the run recorded whether or
// not they all ran. A failure is the engine's error (on the MySQL family it
// tells how many statements stayed applied).
Result<json::RawJson> apply_schema_changes(AppState& state, const std::string& session_id,
                                           const std::vector<SchemaChange>& changes,
                                           const std::optional<Confirmation>& confirmation);

// The statement that creates an empty schema or database (`kind` "schema"
// or "database"; a keyspace on CQL) named `name`; runs nothing. The page
// runs it through run_sql, so the write guard and its confirmation apply.
// An unknown kind fails with invalid_input, a kind the engine lacks with
// unsupported, a bad name as create_container_statement says.
Result<json::RawJson> create_object_sql(AppState& state, const std::string& session_id,
                                        const std::string& kind, const std::string& name);

// One side of a schema diff as read through a session of its own: the
// query language of its engine and its tables (kind table only, in model
// order) with their structures and key roles.
// A part of a side's description the script does not build, compared by
// its value alone: the subject a warning names (kind, table, name,
// property), its value, and how the warning words it.
struct DiffFact {
  std::string kind;
  std::string table;
  std::string name;
  std::string property;
  std::string value;
  std::string what;
};

struct DiffSideTables {
  Flavor flavor = Flavor::postgres;
  std::vector<DiffTable> tables;
  // PostgreSQL: what the script leaves alone, named where the sides differ.
  std::vector<DiffFact> facts{};
  // PostgreSQL and the MySQL family: the objects beside the tables
  // (triggers, routines, events, types, domains, sequences, views,
  // comments), once read; why they could not be, otherwise.
  std::vector<DiffObject> objects{};
  bool objects_read = false;
  std::string objects_error{};
  // PostgreSQL: the extensions of the side's database, and the columns of
  // its tables typed by an extension's type, as (table, column, extension).
  std::vector<std::string> extensions{};
  std::vector<std::vector<std::string>> extension_columns{};
  // The indexes and constraints over those columns, as (table of the
  // column, column, "index" or "constraint", its table, its name).
  std::vector<std::vector<std::string>> extension_column_uses{};
  // The MySQL family: the kinds of object the side's user may not see all
  // of, each with why (what it holds or lacks), and the tables it sees
  // only some columns of.
  std::vector<std::pair<std::string, std::string>> hidden_kinds{};
  std::vector<std::string> partial_tables{};
  // The MySQL family: why the foreign keys of other databases that refer
  // to its tables could not be read, where they could not.
  std::optional<std::string> referrers_error{};
  // PostgreSQL: what tells its database from any other, and the schemas
  // that database holds ("" and none where unread).
  std::string identity{};
  std::vector<std::string> schemas{};
  // PostgreSQL: the relations of those schemas but the compared one, as
  // DiffAddress holds them, once read.
  std::map<std::pair<std::string, std::string>, std::string> relations{};
  bool relations_read = false;
  // PostgreSQL: the columns of its tables in the partition key of the table
  // or of a partition divided again below it, as (table, column, the
  // relation so divided as schema.name), which the server never retypes.
  std::vector<std::vector<std::string>> partition_key_columns{};
  // PostgreSQL: the unique keys of other schemas' tables a foreign key can
  // refer to, as (schema, table, its columns sorted and joined by ",").
  std::vector<std::vector<std::string>> keys_elsewhere{};
};

// The MySQL family: the foreign keys of other databases that refer to
// `tables` (of `database`), put into each one's `referred_from`, with the
// columns each refers to in `referred_columns`. A failed read fails with
// the engine's error and leaves both as they were.
Result<void> read_mysql_referrers(EngineSession& engine, const std::string& database,
                                  std::vector<DiffTable>& tables);

// What the compare says where `side` ("source" or "target") could not read
// them (`error`): the script then stops for no key of theirs.
DiffWarning unread_referrers_warning(const std::string& side, const std::string& database,
                                     const std::string& error);

// Opens a session from the side's saved connection (never registered among
// the live sessions), reads the tables and closes it again on every path
// after it opened. More than 500 tables, or a model the engine cut short,
// fail with invalid_input "Schema diff supports up to 500 tables per
// side." before any table is described. Once `abandoned` is set the side
// stops before its next table with kind cancelled.
// Its reads are held to the statement time-out of the settings, on the
// server too where the engine can, and `cancel` (none: nothing) ends them
// at once.
Result<DiffSideTables> load_schema_diff_side(const AppState& state, const DiffSide& side,
                                             const std::atomic<bool>& abandoned, const CancelFlag& cancel = nullptr);

// Both sides loaded at once and compared; the first side to fail gives the
// error, two query languages fail with invalid_input. Reads only: the
// script is answered, never run. With `job_id`, cancel_transfer of it ends
// the reads at once with "The schema diff was cancelled.".
Result<json::RawJson> schema_diff(AppState& state, const DiffSide& source, const DiffSide& target,
                                  const std::optional<std::string>& job_id);

// The migration histories of the framework tables in the schema model of
// `database` and `schema`, in model order, at most 500 entries each; any
// failing query fails the whole answer.
Result<json::RawJson> framework_migrations(AppState& state, const std::string& session_id,
                                           const std::string& database,
                                           const std::optional<std::string>& schema);

}  // namespace cv::app
