// The table of whole-table actions by query language.
#include "core/schema/table_action_notes.hpp"

#include <string>

namespace cv {
namespace {

// Describes, for one flavor and optional engine, whether truncate, empty and duplicate are
// available, with a note for the user and the extra truncate options. The switch in
// table_action_notes fills one TableActions from entries made by the two small helpers. Options a
// case does not set keep the defaults of TableActions, which the tests expect to be false.
// check_table_action later reads the result: it turns a refused entry's note into the error
// message and rejects truncate options whose flag is off. The result depends on the arguments
// alone.
TableActionInfo offered(const char* note = nullptr) {
  TableActionInfo info;
  info.available = true;
  // Without text the note stays an empty optional, which is not equal to an empty string when
  // entries are compared.
  if (note != nullptr) info.note = std::string(note);
  return info;
}

// The note is required here because it becomes the whole error message when the action is
// requested.
TableActionInfo refused(const char* note) { return TableActionInfo{false, std::string(note)}; }

// Shared by DuckDB and SQLite, whose duplicates are both made by rewriting the table's own CREATE
// TABLE. Indexes and triggers are created by separate statements, so that text does not carry
// them.
constexpr const char* kEmbeddedDuplicate =
    "Copies the table definition (columns, keys, constraints, defaults). Indexes and triggers "
    "are not copied.";

}  // namespace

TableActions table_action_notes(Flavor flavor, std::optional<EngineKind> engine) {
  TableActions notes;
  // An empty optional is unequal to any engine kind, so this is false when no engine is given.
  const bool redshift = engine == EngineKind::redshift;
  switch (flavor) {
    case Flavor::mongodb:
    case Flavor::partiql:
    case Flavor::redis:
    case Flavor::query_dsl:
    case Flavor::cypher: {
      // One entry serves all three actions, and the truncate options stay at their defaults.
      const TableActionInfo none = refused("Document collections have no SQL table actions.");
      notes.truncate = none;
      notes.empty = none;
      notes.duplicate = none;
      return notes;
    }
    case Flavor::postgres:
      if (redshift) {
        notes.truncate = offered(
            "TRUNCATE commits the open transaction at once and cannot be rolled back; use Empty "
            "to stay in it.");
        notes.duplicate = offered(
            "Copies columns, defaults, NOT NULL, distribution and sort keys (LIKE \u2026 INCLUDING "
            "DEFAULTS). Primary, unique and foreign keys are not copied.");
      } else {
        notes.truncate = offered();
        notes.duplicate = offered(
            "Copies columns, defaults, constraints, indexes and comments (LIKE \u2026 INCLUDING "
            "ALL). Foreign keys and triggers are not copied; serial columns keep using the "
            "original sequence.");
      }
      notes.empty = offered();
      // With no engine both tests pass and the option is on. CockroachDB fails only the second
      // test, so it loses RESTART IDENTITY but keeps CASCADE.
      notes.truncate_restart_identity = !redshift && engine != EngineKind::cockroachdb;
      notes.truncate_cascade = !redshift;
      return notes;
    case Flavor::mysql:
      notes.truncate = offered(
          "TRUNCATE commits at once, resets AUTO_INCREMENT and fails while other tables' foreign "
          "keys reference the table, unless foreign key checks are turned off.");
      notes.empty = offered();
      notes.duplicate = offered(
          "Copies columns and indexes (CREATE TABLE \u2026 LIKE). Foreign keys and triggers are "
          "not copied.");
      // Lets a truncate ask for the SET FOREIGN_KEY_CHECKS pair that truncate_statements puts
      // around it; no other flavor sets this flag.
      notes.truncate_disable_foreign_keys = true;
      return notes;
    case Flavor::sqlserver:
      notes.truncate = offered(
          "TRUNCATE resets IDENTITY and is refused while a foreign key references the table; use "
          "Empty instead.");
      notes.empty = offered();
      notes.duplicate = offered(
          "SELECT \u2026 INTO copies columns and IDENTITY, then the primary key is added. Other "
          "indexes, defaults, foreign keys, checks and triggers are not copied.");
      return notes;
    case Flavor::oracle:
      notes.truncate = offered();
      notes.empty = offered();
      notes.duplicate = offered(
          "CREATE TABLE \u2026 AS SELECT copies columns and NOT NULL, then the primary key is "
          "added. Other indexes, defaults, constraints and identity are not copied.");
      // Only CASCADE is turned on, so a request to restart identity on Oracle is refused.
      notes.truncate_cascade = true;
      return notes;
    case Flavor::clickhouse:
      notes.truncate = offered();
      notes.empty = offered("Runs a lightweight DELETE (MergeTree tables).");
      notes.duplicate =
          offered("Copies the columns and the table engine with its keys (CREATE TABLE \u2026 AS).");
      return notes;
    case Flavor::duckdb:
      notes.truncate = offered();
      notes.empty = offered();
      notes.duplicate = offered(kEmbeddedDuplicate);
      return notes;
    case Flavor::sqlite:
      notes.truncate = offered("SQLite has no TRUNCATE: every row is deleted with DELETE.");
      notes.empty = offered();
      notes.duplicate = offered(kEmbeddedDuplicate);
      // Restarting ids is offered although SQLite has no TRUNCATE: truncate_statements deletes the
      // table's row from sqlite_sequence instead.
      notes.truncate_restart_identity = true;
      return notes;
    case Flavor::snowflake:
      notes.truncate = offered();
      notes.empty = offered();
      // One note covers both values of with_data, since the entry is made before the user chooses.
      notes.duplicate =
          offered("With rows: a zero-copy CLONE. Structure only: CREATE TABLE \u2026 LIKE.");
      return notes;
    case Flavor::bigquery:
      notes.truncate = offered("TRUNCATE TABLE keeps the schema, partitioning and clustering.");
      notes.empty = offered();
      notes.duplicate = offered(
          "With rows: CREATE TABLE \u2026 COPY (partitioning, clustering and options too). "
          "Structure only: CREATE TABLE \u2026 LIKE.");
      return notes;
    case Flavor::vertica:
      notes.truncate = offered("TRUNCATE commits the open transaction at once.");
      notes.empty = offered();
      notes.duplicate = offered(
          "Copies columns, defaults, constraints and projections (CREATE TABLE \u2026 LIKE \u2026 "
          "INCLUDING PROJECTIONS).");
      return notes;
    case Flavor::cql:
      // Truncate is the only one of the three actions offered here, which is why the refusal for
      // empty points to it.
      notes.truncate = offered("Every node of the cluster must be up.");
      notes.empty = refused(
          "Cassandra deletes rows by partition key only; use Truncate to remove every row.");
      notes.duplicate = refused("CQL cannot copy rows from one table into another.");
      return notes;
  }
  // The switch has no default label, so compilers that warn about unhandled enumerators can point
  // out a new Flavor. A value outside the cases gets a default TableActions.
  return notes;
}

}  // namespace cv
