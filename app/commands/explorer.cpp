// Browsing a session's objects: the tree, search, dependencies, the schema
// model, generated statements, names, key roles, DDL and structure.
//
// Replies: list_children and search_objects an array of nodes;
// object_dependencies {"uses","used_by"}; schema_model {"tables",
// "foreign_keys","truncated"}; generate_sql, qualified_name and table_ddl a
// string; key_roles an array of {"column","role","descending"};
// table_structure {"object","columns","constraints","indexes",
// "row_identity","full_row_key","comment","row_estimate","foreign_keys",
// "size"}.
#include "app/commands/explorer.hpp"
#include "app/commands/cancel_relay.hpp"

#include "app/commands/query_support.hpp"
#include "app/commands/transfer.hpp"
#include "app/state/app_state.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/read_timeout.hpp"
#include "core/engine/row_identity.hpp"
#include "core/records/pages.hpp"
#include "core/records/schema_change.hpp"
#include "core/sql/sql_templates.hpp"

namespace cv::app {
namespace {

// The explorer's search shows at most this many matches.
constexpr std::uint32_t kSearchLimit = 50;

void write_structure_column(json::Writer& w, const StructureColumn& c, const SqlDialect& dialect) {
  w.begin_object();
  w.field("name", c.name);
  w.field("data_type", c.data_type);
  w.field("nullable", c.nullable);
  w.field("default", c.default_value);
  w.field("primary_key", c.primary_key);
  w.field("generated", c.generated);
  w.field("identity", c.identity);
  w.field("editable", c.editable);
  // The import dialog offers exactly the columns the import takes.
  w.field("importable", importable_from_text(dialect, c));
  w.field("numeric", c.numeric);
  w.field("comment", c.comment);
  w.end_object();
}

// full_row_key is written as the columns a keyless table's rows are matched
// on, the form the interface reads.
void write_structure(json::Writer& w, const ObjectRef& object, const TableStructure& s,
                     const SqlDialect& dialect) {
  w.begin_object();
  w.field("object", object);
  w.key("columns").begin_array();
  for (const StructureColumn& c : s.columns) write_structure_column(w, c, dialect);
  w.end_array();
  w.key("constraints").begin_array();
  for (const ConstraintInfo& c : s.constraints) {
    w.begin_object();
    w.field("kind", c.kind);
    w.field("name", c.name);
    w.field("definition", c.definition);
    w.end_object();
  }
  w.end_array();
  w.key("indexes").begin_array();
  for (const IndexInfo& i : s.indexes) {
    w.begin_object();
    w.field("name", i.name);
    w.field("definition", i.definition);
    w.field("unique", i.unique);
    w.field("primary", i.primary);
    w.field("columns", i.columns);
    w.field("size_bytes", i.size_bytes);
    w.end_object();
  }
  w.end_array();
  w.field("row_identity", s.row_identity);
  w.field("full_row_key", full_row_key_columns(s, dialect));
  w.field("comment", s.comment);
  w.field("row_estimate", s.row_estimate);
  w.field("foreign_keys", s.foreign_keys);
  w.field("size", s.size);
  w.end_object();
}

Result<json::RawJson> nodes_reply(const std::vector<ObjectNode>& nodes) {
  return json_reply([&](json::Writer& w) { write_json(w, nodes); });
}

// The time-out the explorer's reads of `engine` run under: the user's
// statement time-out, which holds the engines whose catalogue calls take
// no bound of their own (the HTTP ones). PostgreSQL's and MariaDB's reads
// end within the connect time-out already, asking a silent server apart;
// the user's longer time-out would only hold them longer. None (0) keeps
// the engine's own bounds.
Result<std::uint32_t> explorer_timeout_secs(const AppState& state, const EngineSession& engine) {
  if (const Flavor flavor = engine.dialect().flavor(); flavor == Flavor::postgres || flavor == Flavor::mysql) {
    return 0;
  }
  CV_QUERY_ASSIGN(settings, state.load_settings());
  return effective_timeout_secs(settings);
}

}  // namespace

Result<json::RawJson> list_children(AppState& state, const std::string& session_id,
                                  const std::optional<ObjectRef>& parent) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(timeout_secs, explorer_timeout_secs(state, lease.engine()));
  const ReadTimeoutScope within(timeout_secs);
  CV_QUERY_ASSIGN(nodes, lease.engine().list_children(parent));
  return nodes_reply(nodes);
}

Result<json::RawJson> search_objects(AppState& state, const std::string& session_id,
                                   const std::string& query) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(timeout_secs, explorer_timeout_secs(state, lease.engine()));
  const ReadTimeoutScope within(timeout_secs);
  CV_QUERY_ASSIGN(nodes, lease.engine().search_objects(query, kSearchLimit));
  return nodes_reply(nodes);
}

Result<json::RawJson> object_dependencies(AppState& state, const std::string& session_id,
                                        const ObjectRef& object) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(timeout_secs, explorer_timeout_secs(state, lease.engine()));
  const ReadTimeoutScope within(timeout_secs);
  CV_QUERY_ASSIGN(deps, lease.engine().object_dependencies(object));
  return json_reply([&](json::Writer& w) {
    w.begin_object().field("uses", deps.uses).field("used_by", deps.used_by).end_object();
  });
}

Result<json::RawJson> schema_model(AppState& state, const std::string& session_id,
                                 const std::optional<std::string>& database,
                                 const std::optional<std::string>& schema) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(timeout_secs, explorer_timeout_secs(state, lease.engine()));
  const ReadTimeoutScope within(timeout_secs);
  CV_QUERY_ASSIGN(model, lease.engine().schema_model(database, schema));
  return json_reply([&](json::Writer& w) {
    w.begin_object();
    w.key("tables").begin_array();
    for (const SchemaTable& table : model.tables) {
      w.begin_object();
      w.field("object", table.object);
      w.key("columns").begin_array();
      for (const SchemaColumn& c : table.columns) {
        w.begin_object();
        w.field("name", c.name);
        w.field("data_type", c.data_type);
        w.field("nullable", c.nullable);
        w.field("primary_key", c.primary_key);
        w.end_object();
      }
      w.end_array();
      w.end_object();
    }
    w.end_array();
    w.field("foreign_keys", model.foreign_keys);
    w.field("truncated", model.truncated);
    w.end_object();
  });
}

Result<json::RawJson> generate_sql(AppState& state, const std::string& session_id,
                                 const ObjectRef& object, SqlTemplate kind) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  EngineSession& engine = lease.engine();
  const SqlDialect& dialect = engine.dialect();
  CV_QUERY_ASSIGN(structure, describe_with_row_identity(engine, object));
  std::string text;
  if (kind == SqlTemplate::select) {
    std::vector<std::string> columns;
    columns.reserve(structure.columns.size());
    for (const StructureColumn& c : structure.columns) columns.push_back(c.name);
    text = select_template(dialect, object, columns);
  } else {
    // A table without a key is written against the columns that can serve as one.
    if (structure.row_identity.empty()) {
      structure.row_identity = full_row_key_columns(structure, dialect);
    }
    text = kind == SqlTemplate::insert   ? insert_template(dialect, object, structure)
           : kind == SqlTemplate::update ? update_template(dialect, object, structure)
                                         : delete_template(dialect, object, structure);
  }
  return raw_reply(json::Value(std::move(text)));
}

Result<json::RawJson> qualified_name(AppState& state, const std::string& session_id,
                                   const ObjectRef& object) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  return raw_reply(json::Value(lease.engine().dialect().qualified_name(object)));
}

Result<json::RawJson> key_roles(AppState& state, const std::string& session_id,
                              const ObjectRef& object) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(timeout_secs, explorer_timeout_secs(state, lease.engine()));
  const ReadTimeoutScope within(timeout_secs);
  CV_QUERY_ASSIGN(roles, lease.engine().key_roles(object));
  return json_reply([&](json::Writer& w) { write_json(w, roles); });
}

Result<json::RawJson> table_ddl(AppState& state, const std::string& session_id,
                              const ObjectRef& object) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(settings, state.load_settings());
  // Its catalogue reads may wait on a table another session holds: the
  // statement time-out and the tab's cancel end them, and the words say so.
  const std::uint32_t timeout_secs = effective_timeout_secs(settings);
  CV_QUERY_ASSIGN(definition,
                  held_table_told(lease.engine(), object, timeout_secs,
                                  read_for_user(lease.engine(), timeout_secs, accepted_run_cancel(),
                                                [&] { return lease.engine().object_definition(object); })));
  return raw_reply(json::Value(std::move(definition)));
}

Result<json::RawJson> table_structure(AppState& state, const std::string& session_id,
                                    const ObjectRef& object) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(settings, state.load_settings());
  // The user opened the structure: read it afresh and let the grid use it too.
  const std::uint32_t timeout_secs = effective_timeout_secs(settings);
  CV_QUERY_ASSIGN(described, held_table_told(lease.engine(), object, timeout_secs,
                                             read_for_user(lease.engine(), timeout_secs, accepted_run_cancel(), [&] {
                                               return describe_with_row_identity(lease.engine(), object, timeout_secs);
                                             })));
  auto structure = std::make_shared<const TableStructure>(std::move(described));
  refresh_table_structure(state, *lease, object, structure);
  return json_reply([&](json::Writer& w) { write_structure(w, object, *structure, lease.engine().dialect()); });
}

}  // namespace cv::app
