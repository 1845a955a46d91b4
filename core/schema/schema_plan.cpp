// Planning a batch of schema changes against a live session.
#include "core/schema/schema_plan.hpp"

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/engine/engine.hpp"
#include "core/schema/schema_change_sql.hpp"
#include "core/schema/table_action_notes.hpp"
#include "core/schema/table_action_sql.hpp"

namespace cv {
namespace {

// Turns a batch of schema changes into one ordered list of SQL statements, which are returned and
// not run here. The batch limits come first. Then each change in turn passes the table action
// check, has its table's structure or definition fetched where needs_structure and
// needs_definition ask for it, and goes to the builder. Those two predicates must agree with what
// the builder reads, because it receives a null pointer for whatever was not fetched.
const ObjectRef& changed_table(const SchemaChange& change) {
  return std::visit([](const auto& c) -> const ObjectRef& { return c.table; }, change.change);
}

// The three flavors left out for a duplicate copy rows without a column list, so
// duplicate_statements does not read the structure for them.
bool needs_structure(Flavor flavor, const SchemaChange& change) {
  if (std::holds_alternative<SchemaChange::DuplicateTable>(change.change)) {
    return flavor != Flavor::clickhouse && flavor != Flavor::snowflake && flavor != Flavor::vertica;
  }
  if (const auto* alter = std::get_if<SchemaChange::AlterColumn>(&change.change)) {
    // A default-only change leaves both data_type and nullable empty, so even MySQL makes no
    // request for it.
    const bool restates = flavor == Flavor::mysql || flavor == Flavor::sqlserver ||
                          flavor == Flavor::clickhouse;
    // Snowflake changes a type only where it widens the current one.
    const bool widens = flavor == Flavor::snowflake && alter->data_type;
    return (restates && (alter->data_type || alter->nullable)) || widens;
  }
  return false;
}

// SQLite's truncate searches the definition for AUTOINCREMENT; the two duplicates rewrite it into
// the copy's CREATE TABLE.
bool needs_definition(Flavor flavor, const SchemaChange& change) {
  if (const auto* truncate = std::get_if<SchemaChange::TruncateTable>(&change.change)) {
    return flavor == Flavor::sqlite && truncate->restart_identity;
  }
  if (std::holds_alternative<SchemaChange::DuplicateTable>(change.change)) {
    return flavor == Flavor::duckdb || flavor == Flavor::sqlite;
  }
  return false;
}

}  // namespace

Result<std::vector<std::string>> schema_change_statements(EngineSession& session,
                                                          std::span<const SchemaChange> changes) {
  if (changes.empty() || changes.size() > kMaxSchemaChanges) {
    return std::unexpected(AppError::invalid_input(
        fmt::format("Between 1 and {} changes can be applied at once.", kMaxSchemaChanges)));
  }
  const std::string& database = changed_table(changes.front()).database;
  for (const SchemaChange& change : changes) {
    // The comparison is exact, so "a" and "A" count as two databases.
    if (changed_table(change).database != database) {
      return std::unexpected(
          AppError::invalid_input("Changes can be applied to one database at a time."));
    }
  }
  const SqlDialect& dialect = session.dialect();
  const Flavor flavor = dialect.flavor();
  const TableActions notes = table_action_notes(flavor, session.server_info().engine);
  std::vector<std::string> statements;
  for (const SchemaChange& change : changes) {
    // Checked ahead of the fetches, so a refused change makes no request of its own, though
    // earlier changes may have made theirs.
    CV_TRY(check_table_action(notes, change));
    const ObjectRef& table = changed_table(change);
    std::optional<TableStructure> structure;
    if (needs_structure(flavor, change)) {
      auto described = session.describe_object(table);
      if (!described) return std::unexpected(std::move(described.error()));
      structure = std::move(*described);
    }
    std::optional<std::string> definition;
    if (needs_definition(flavor, change)) {
      auto text = session.object_definition(table);
      if (!text) return std::unexpected(std::move(text.error()));
      definition = std::move(*text);
    }
    auto built = build_schema_change(dialect, change, structure ? &*structure : nullptr,
                                     definition ? &*definition : nullptr);
    if (!built) return std::unexpected(std::move(built.error()));
    // Nothing partial is returned: an error in a later change drops the statements gathered so
    // far.
    for (std::string& statement : *built) statements.push_back(std::move(statement));
  }
  return statements;
}

}  // namespace cv
