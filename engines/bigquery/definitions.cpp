// Definitions of BigQuery objects: the server's own DDL from
// INFORMATION_SCHEMA when it has one, else a statement written from the
// table or routine resource.
#include "engines/bigquery/definitions.hpp"

#include <fmt/format.h>

#include "core/dialect/forms.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/text.hpp"
#include "engines/bigquery/catalog.hpp"
#include "engines/bigquery/session.hpp"

namespace cv::bigquery {
namespace {

std::string trimmed_text(const json::Value& root, std::initializer_list<std::string_view> keys) {
  const json::Value* v = json_at(root, keys);
  if (!v || !v->is_string()) return "";
  return std::string(sql_text::trim_spaces(v->as_string()));
}

std::string type_kind(const json::Value* type) {
  const json::Value* kind = type ? type->find("typeKind") : nullptr;
  return kind && kind->is_string() ? kind->as_string() : "ANY TYPE";
}

// A name quoted when needed; the empty name always.
std::string name_text(std::string_view name) {
  const SqlDialect& d = bigquery_dialect();
  return name.empty() ? d.quote_identifier(name) : d.quote_if_needed(name);
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += name_text(names[i]);
  }
  return out;
}

}  // namespace

std::string information_schema_view(std::string_view project, std::string_view dataset,
                                    std::string_view view) {
  return fmt::format("{}.{}.INFORMATION_SCHEMA.{}", quote_identifier_backtick_escaped(project),
                     quote_identifier_backtick_escaped(dataset), view);
}

std::string synthesize_create_table(const ObjectRef& object, const json::Value& resource) {
  const TableStructure structure = structure_from_resource(object, resource);
  std::vector<std::string> lines;
  for (const StructureColumn& c : structure.columns) {
    std::string line = fmt::format("{} {}", name_text(c.name), c.data_type);
    if (!c.nullable) line += " NOT NULL";
    if (c.default_value) line += " DEFAULT " + *c.default_value;
    if (c.comment) line += fmt::format(" OPTIONS(description = {})", string_literal_bigquery(*c.comment));
    lines.push_back(std::move(line));
  }
  std::vector<std::string> key;
  for (const StructureColumn& c : structure.columns) {
    if (c.primary_key) key.push_back(c.name);
  }
  if (const json::Value* listed = json_at(resource, {"tableConstraints", "primaryKey", "columns"});
      listed && listed->is_array()) {
    key.clear();
    for (const json::Value& v : listed->as_array()) {
      if (v.is_string()) key.push_back(v.as_string());
    }
  }
  if (!key.empty()) lines.push_back(fmt::format("PRIMARY KEY ({}) NOT ENFORCED", joined_names(key)));
  for (const ForeignKeyInfo& fk : structure.foreign_keys) {
    lines.push_back(fmt::format("CONSTRAINT {} FOREIGN KEY ({}) REFERENCES {} ({}) NOT ENFORCED",
                                name_text(fk.name), joined_names(fk.columns),
                                bigquery_dialect().qualified_name(fk.target),
                                joined_names(fk.target_columns)));
  }
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) body += ",\n  ";
    body += lines[i];
  }
  std::string out =
      fmt::format("CREATE TABLE {} (\n  {}\n)", bigquery_dialect().qualified_name(object), body);
  for (const IndexInfo& entry : structure.indexes) out += "\n" + entry.definition;
  if (structure.comment && !structure.comment->empty()) {
    out += fmt::format("\nOPTIONS(description = {})", string_literal_bigquery(*structure.comment));
  }
  out += ";\n";
  return out;
}

std::string routine_statement(const ObjectRef& object, const json::Value& routine) {
  std::string arguments;
  if (const json::Value* list = routine.find("arguments"); list && list->is_array()) {
    for (const json::Value& argument : list->as_array()) {
      if (!arguments.empty()) arguments += ", ";
      const json::Value* name = argument.find("name");
      arguments += fmt::format("{} {}", name_text(name && name->is_string() ? name->as_string() : ""),
                               type_kind(argument.find("dataType")));
    }
  }
  const std::string qualified = bigquery_dialect().qualified_name(object);
  const std::string body = trimmed_text(routine, {"definitionBody"});
  if (object.kind == ObjectKind::procedure) {
    return fmt::format("CREATE PROCEDURE {}({})\n{};\n", qualified, arguments, body);
  }
  const json::Value* returns = routine.find("returnType");
  const std::string return_clause = returns ? " RETURNS " + type_kind(returns) : "";
  const json::Value* language = routine.find("language");
  if (!language || !language->is_string() || language->as_string() == "SQL") {
    return fmt::format("CREATE FUNCTION {}({}){} AS (\n  {}\n);\n", qualified, arguments,
                       return_clause, body);
  }
  std::string lower = language->as_string();
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return fmt::format("CREATE FUNCTION {}({}){}\nLANGUAGE {} AS r\"\"\"\n{}\n\"\"\";\n", qualified,
                     arguments, return_clause, lower, body);
}

Result<std::string> BigQuerySession::object_definition(const ObjectRef& object) {
  if (!object.schema) return std::unexpected(AppError::invalid_input("A dataset is required."));
  const bool table_like = object.kind == ObjectKind::table || object.kind == ObjectKind::view ||
                          object.kind == ObjectKind::materialized_view;
  const bool routine = object.kind == ObjectKind::function || object.kind == ObjectKind::procedure;
  if (!table_like && !routine) {
    return std::unexpected(AppError::invalid_input("This object has no definition."));
  }
  const std::string project = object.database.empty() ? client_.project : object.database;
  const std::string sql = fmt::format(
      "SELECT ddl FROM {} WHERE {} = @p1",
      information_schema_view(project, *object.schema, table_like ? "TABLES" : "ROUTINES"),
      table_like ? "table_name" : "routine_name");
  if (auto ddl = first_text(sql, object.name)) {
    const std::string_view text = sql_text::trim_spaces(*ddl);
    if (!text.empty()) return std::string(text) + "\n";
  }
  if (routine) {
    ApiRequest call;
    const std::vector<std::string> segments{"datasets", *object.schema, "routines", object.name};
    call.url = api_url(client_, project, segments);
    auto resource = send_authorized(client_, call);
    if (!resource) return std::unexpected(std::move(resource.error()));
    return routine_statement(object, *resource);
  }
  auto resource = table_resource(object);
  if (!resource) return std::unexpected(std::move(resource.error()));
  if (object.kind == ObjectKind::table) return synthesize_create_table(object, *resource);
  const bool materialized = object.kind == ObjectKind::materialized_view;
  return fmt::format("CREATE {} {} AS\n{};\n", materialized ? "MATERIALIZED VIEW" : "VIEW",
                     bigquery_dialect().qualified_name(object),
                     trimmed_text(*resource, {materialized ? "materializedView" : "view", "query"}));
}

}  // namespace cv::bigquery
