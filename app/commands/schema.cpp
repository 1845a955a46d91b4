// Schema changes previewed and applied, schema diffs between two
// connections, and the migration tables of application frameworks.
//
// Replies: schema_change_preview and create_object_sql one string;
// apply_schema_changes {"status":"needs_confirmation","request":{...}} or
// {"status":"done","value":{"statements","duration_ms"}}; schema_diff
// {"items":[{"table","kind","name","change","detail"}],"sql","warnings"};
// framework_migrations [{"framework","table","entries":[{"version","name",
// "applied_at","status","batch"}]}].
#include "app/commands/schema.hpp"

#include <atomic>
#include <chrono>
#include <future>

#include <fmt/format.h>

#include "app/commands/query_support.hpp"
#include "app/connector/connector.hpp"
#include "app/state/app_state.hpp"
#include "app/state/live_session.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/row_identity.hpp"
#include "core/schema/create_container_sql.hpp"
#include "core/schema/migration_tables.hpp"
#include "core/schema/schema_change_sql.hpp"
#include "core/schema/schema_diff.hpp"
#include "core/schema/schema_plan.hpp"
#include "core/sql/split_statements.hpp"

namespace cv::app {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool removes_rows(const SchemaChange& change) {
  return std::holds_alternative<SchemaChange::TruncateTable>(change.change) ||
         std::holds_alternative<SchemaChange::EmptyTable>(change.change);
}

const std::string& first_database(const std::vector<SchemaChange>& changes) {
  return std::visit([](const auto& c) -> const std::string& { return c.table.database; },
                    changes.front().change);
}

// At most this many tables are read on one side of a schema diff.
constexpr std::size_t kMaxDiffTables = 500;

// A keyspace's user-defined types and materialized views take part in a
// CQL diff: each with its definition (a view also with its base table), so
// the script can create and drop them.
Result<void> read_cql_objects(EngineSession& engine, const DiffSide& side,
                              const std::atomic<bool>& abandoned, std::vector<DiffTable>& out) {
  const ObjectRef keyspace{ObjectKind::database, side.database, std::nullopt, side.database,
                           std::nullopt};
  CV_QUERY_ASSIGN(children, engine.list_children(keyspace));
  for (const ObjectNode& node : children) {
    if (node.ref.kind != ObjectKind::group || node.ref.name != "types") continue;
    CV_QUERY_ASSIGN(types, engine.list_children(node.ref));
    for (const ObjectNode& type : types) {
      if (abandoned.load()) return std::unexpected(AppError::cancelled("The other side failed."));
      CV_QUERY_ASSIGN(definition, engine.object_definition(type.ref));
      DiffTable entry;
      entry.structure.object = type.ref;
      entry.definition = std::move(definition);
      out.push_back(std::move(entry));
    }
  }
  for (const ObjectNode& node : children) {
    if (node.ref.kind != ObjectKind::materialized_view) continue;
    if (abandoned.load()) return std::unexpected(AppError::cancelled("The other side failed."));
    CV_QUERY_ASSIGN(structure, engine.describe_object(node.ref));
    CV_QUERY_ASSIGN(roles, engine.key_roles(node.ref));
    CV_QUERY_ASSIGN(uses, engine.object_dependencies(node.ref));
    CV_QUERY_ASSIGN(definition, engine.object_definition(node.ref));
    DiffTable view{std::move(structure), std::move(roles), {}, std::move(definition)};
    for (const DependencyEntry& use : uses.uses) view.base_table = use.object.name;
    out.push_back(std::move(view));
  }
  return {};
}

// The tables of the side's model with their structures and key roles, in
// model order. One request runs at a time: the side's session is its own
// and carries one request at a time, so more in flight would only queue.
Result<std::vector<DiffTable>> read_diff_side_tables(EngineSession& engine, const DiffSide& side,
                                                     const std::atomic<bool>& abandoned) {
  CV_QUERY_ASSIGN(model, engine.schema_model(side.database, side.schema));
  std::vector<const SchemaTable*> tables;
  for (const SchemaTable& t : model.tables) {
    if (t.object.kind == ObjectKind::table) tables.push_back(&t);
  }
  if (model.truncated || tables.size() > kMaxDiffTables) {
    return std::unexpected(AppError::invalid_input(
        fmt::format("Schema diff supports up to {} tables per side.", kMaxDiffTables)));
  }
  const Flavor flavor = engine.dialect().flavor();
  const auto is_view = [](const SchemaTable& t) {
    return t.object.kind == ObjectKind::view || t.object.kind == ObjectKind::materialized_view;
  };
  const bool views = flavor != Flavor::cql && std::any_of(model.tables.begin(), model.tables.end(), is_view);
  std::vector<DiffTable> out;
  out.reserve(tables.size());
  for (const SchemaTable* t : tables) {
    if (abandoned.load()) return std::unexpected(AppError::cancelled("The other side failed."));
    CV_QUERY_ASSIGN(structure, describe_with_row_identity(engine, t->object));
    CV_QUERY_ASSIGN(roles, engine.key_roles(t->object));
    DiffTable table{std::move(structure), std::move(roles), {}, {}};
    // The MySQL family compares tables by the server's own CREATE TABLE
    // text; without it (a privilege missing) by their structures.
    if (flavor == Flavor::mysql) {
      if (auto definition = engine.object_definition(t->object)) table.definition = std::move(*definition);
    }
    // The views on a table stand in the way of its column changes.
    if (views && flavor == Flavor::postgres) {
      CV_QUERY_ASSIGN(dependencies, engine.object_dependencies(t->object));
      for (const DependencyEntry& d : dependencies.used_by) {
        const ObjectKind kind = d.object.kind;
        if (kind == ObjectKind::view || kind == ObjectKind::materialized_view) table.views.push_back(d.object.name);
      }
    }
    out.push_back(std::move(table));
  }
  // Views are listed, not compared: the comparison names them.
  for (const SchemaTable& t : model.tables) {
    if (!views || !is_view(t)) continue;
    DiffTable view;
    view.structure.object = t.object;
    out.push_back(std::move(view));
  }
  if (engine.dialect().flavor() == Flavor::cql) CV_TRY(read_cql_objects(engine, side, abandoned, out));
  return out;
}

// A side stopped because the other failed is never the answer.
bool target_failed_first(const AppError& source, const AppError& target) {
  return source.kind == ErrorKind::cancelled && target.kind != ErrorKind::cancelled;
}

// NULL or missing cells: version "", status "applied", the others null.
void write_migration_entry(json::Writer& w, const CellRow& row) {
  auto text = [&](std::size_t i) -> std::optional<std::string> {
    return i < row.size() ? cell_display_text(row[i]) : std::nullopt;
  };
  auto optional_field = [&](std::string_view key, std::size_t i) {
    const std::optional<std::string> value = text(i);
    w.key(key);
    if (value) {
      w.value(*value);
    } else {
      w.null();
    }
  };
  w.begin_object();
  w.field("version", text(0).value_or(""));
  optional_field("name", 1);
  optional_field("applied_at", 2);
  w.field("status", text(3).value_or("applied"));
  optional_field("batch", 4);
  w.end_object();
}

}  // namespace

Result<json::RawJson> schema_change_preview(AppState& state, const std::string& session_id,
                                            const std::vector<SchemaChange>& changes) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(statements, schema_change_statements(lease.engine(), changes));
  return raw_reply(json::Value(schema_change_script(statements)));
}

Result<json::RawJson> apply_schema_changes(AppState& state, const std::string& session_id,
                                           const std::vector<SchemaChange>& changes,
                                           const std::optional<Confirmation>& confirmation) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  EngineSession& engine = lease.engine();
  const Flavor flavor = engine.dialect().flavor();
  CV_QUERY_ASSIGN(statements, schema_change_statements(engine, changes));
  const std::string script = schema_change_script(statements);
  CV_QUERY_ASSIGN(inputs, load_guard_inputs(state, lease->connection_id()));
  const auto& [connection, settings] = inputs;

  WriteCheck check = statement_danger_reasons(analyze_statements(script, flavor));
  check.writes = true;
  if (check.reasons.empty() && std::any_of(changes.begin(), changes.end(), removes_rows)) {
    check.reasons.emplace_back("Deletes every row of the table.");
  }
  CV_QUERY_ASSIGN(guard, require_write_confirmation(connection, settings, check, confirmation));
  if (!guard.proceed()) return needs_confirmation_reply(*guard.needs_confirmation);

  const auto start = SteadyClock::now();
  const std::string& database = first_database(changes);
  std::size_t next = 0;
  PlannedSource source = [&]() -> std::optional<PlannedItem> {
    if (next >= statements.size()) return std::nullopt;
    return PlannedItem(PlannedStatement{statements[next++], {}, std::nullopt});
  };
  Result<void> applied;
  {
    RunningStatement running(*lease);
    applied = engine.apply_changes(database, source);
    if (!applied) applied = std::unexpected(running.failure(std::move(applied.error())));
  }
  // Whatever ran may have changed a structure the grid or the editor holds.
  lease->schema_cache().clear();
  const std::uint64_t ran_ms = elapsed_ms(start);
  {
    HistoryRecorder history(state, connection, settings, database, flavor, lease->saved_secrets());
    Result<std::optional<std::int64_t>> outcome = std::optional<std::int64_t>();
    if (!applied) outcome = std::unexpected(applied.error());
    history.record(script, ran_ms, outcome);
    history.flush();
  }
  if (!applied) return std::unexpected(std::move(applied.error()));
  const std::uint64_t duration_ms = elapsed_ms(start);
  return json_reply([&](json::Writer& w) {
    w.begin_object();
    w.field("status", "done");
    w.key("value").begin_object();
    w.field("statements", static_cast<std::uint64_t>(statements.size()));
    w.field("duration_ms", duration_ms);
    w.end_object();
    w.end_object();
  });
}

Result<json::RawJson> create_object_sql(AppState& state, const std::string& session_id,
                                        const std::string& kind, const std::string& name) {
  const std::optional<ContainerKind> container = container_kind_from_name(kind);
  if (!container) {
    return std::unexpected(AppError::invalid_input("Choose a schema or a database to create."));
  }
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(statement, create_container_statement(lease.engine().dialect(), *container, name));
  return raw_reply(json::Value(std::move(statement)));
}

Result<DiffSideTables> load_schema_diff_side(const AppState& state, const DiffSide& side,
                                             const std::atomic<bool>& abandoned) {
  CV_QUERY_ASSIGN(opened, open_compare_side(state, side.connection_id));
  EngineSession& engine = *opened.established.session;
  auto tables = read_diff_side_tables(engine, side, abandoned);
  const Flavor flavor = engine.dialect().flavor();
  (void)engine.close();
  if (!tables) return std::unexpected(std::move(tables.error()));
  return DiffSideTables{flavor, std::move(*tables)};
}

Result<json::RawJson> schema_diff(AppState& state, const DiffSide& source, const DiffSide& target) {
  // The first side to fail decides the answer; the other stops at its next
  // table instead of reading on for nothing.
  std::atomic<bool> failed{false};
  auto load = [&](const DiffSide& side) {
    auto loaded = load_schema_diff_side(state, side, failed);
    if (!loaded) failed.store(true);
    return loaded;
  };
  std::future<Result<DiffSideTables>> target_load =
      std::async(std::launch::async, [&] { return load(target); });
  Result<DiffSideTables> source_side = load(source);
  Result<DiffSideTables> target_side = target_load.get();
  if (!source_side && !target_side && target_failed_first(source_side.error(), target_side.error())) {
    return std::unexpected(std::move(target_side.error()));
  }
  if (!source_side) return std::unexpected(std::move(source_side.error()));
  if (!target_side) return std::unexpected(std::move(target_side.error()));
  if (source_side->flavor != target_side->flavor) {
    return std::unexpected(AppError::invalid_input(
        "Both sides must use the same query language (e.g. PostgreSQL, MySQL/MariaDB or CQL for "
        "Cassandra/ScyllaDB)."));
  }
  CV_QUERY_ASSIGN(diff, compare_schema_models(dialect_for_flavor(source_side->flavor),
                                              source_side->tables, target_side->tables,
                                              DiffAddress{source.database, source.schema},
                                              DiffAddress{target.database, target.schema}));
  // A script that fails halfway leaves a PostgreSQL target as it was.
  if (source_side->flavor == Flavor::postgres && !diff.sql.empty()) {
    diff.sql = "BEGIN;\n\n" + diff.sql + "\nCOMMIT;\n";
  }
  return json_reply([&](json::Writer& w) {
    w.begin_object()
        .field("items", diff.items)
        .field("sql", diff.sql)
        .field("warnings", diff.warnings)
        .end_object();
  });
}

Result<json::RawJson> framework_migrations(AppState& state, const std::string& session_id,
                                           const std::string& database,
                                           const std::optional<std::string>& schema) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  EngineSession& engine = lease.engine();
  CV_QUERY_ASSIGN(model, engine.schema_model(database, schema));
  const SqlDialect& dialect = engine.dialect();
  const CellLimits limits{262144, 32};
  json::RawJson reply;
  json::Writer w(reply.text);
  w.begin_array();
  for (const SchemaTable& table : model.tables) {
    const MigrationFramework* framework = match_migration_table(table);
    if (framework == nullptr) continue;
    const std::string sql = migration_history_query(dialect, *framework, table);
    Result<ResultPage> page = engine.query_page(table.object.database, sql, {}, limits);
    w.begin_object();
    w.field("framework", framework->name);
    w.field("table", table.object);
    w.key("entries").begin_array();
    if (page) {
      for (const CellRow& row : page->rows) write_migration_entry(w, row);
    }
    w.end_array();
    // One table that cannot be read is named with the server's reason; the
    // other tables are still answered.
    if (!page) w.field("warning", fmt::format("Could not read {}: {}", table.object.name, page.error().message));
    w.end_object();
  }
  w.end_array();
  return reply;
}

}  // namespace cv::app
