// Statement skeletons per query-language family.
#include "core/sql/sql_templates.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"

namespace cv {

namespace {

bool is_writable(const StructureColumn& column) { return column.editable && !column.generated; }

std::vector<std::string> writable_names(const TableStructure& structure) {
  std::vector<std::string> names;
  for (const StructureColumn& column : structure.columns) {
    if (is_writable(column)) names.push_back(column.name);
  }
  return names;
}

std::vector<std::string> names_except_id(std::span<const std::string> names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (name != "_id") out.push_back(name);
  }
  return out;
}

std::string quoted_list(const SqlDialect& dialect, std::span<const std::string> names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const std::string& name : names) quoted.push_back(dialect.quote_if_needed(name));
  return fmt::format("{}", fmt::join(quoted, ", "));
}

}  // namespace

std::string select_template(const SqlDialect& dialect, const ObjectRef& object,
                            std::span<const std::string> columns) {
  const std::string name = dialect.qualified_name(object);
  const std::string column_list = columns.empty() ? "*" : quoted_list(dialect, columns);
  switch (dialect.flavor()) {
    case Flavor::sqlserver:
      return fmt::format("SELECT TOP (100) {}\nFROM {};", column_list, name);
    case Flavor::mongodb: {
      if (columns.empty()) return name + ".find({}).limit(100)";
      std::vector<std::string> projection;
      for (const std::string& column : columns) {
        projection.push_back(fmt::format("{}: 1", dialect.quote_if_needed(column)));
      }
      return fmt::format("{}.find({{}}, {{ {} }}).limit(100)", name, fmt::join(projection, ", "));
    }
    case Flavor::partiql:
      return fmt::format("SELECT {}\nFROM {};", column_list, name);
    case Flavor::query_dsl:
      return fmt::format(
          "GET {}/_search\n{{\n  \"query\": {{ \"match_all\": {{}} }},\n  \"size\": 100\n}}", name);
    case Flavor::cypher:
      if (object.kind == ObjectKind::view) {
        return fmt::format("MATCH ()-[r:{}]->()\nRETURN r\nLIMIT 100;", name);
      }
      return fmt::format("MATCH (n:{})\nRETURN n\nLIMIT 100;", name);
    default: {
      std::string paging = dialect.limit_offset("", true, 0, 100);
      paging.erase(0, std::min(paging.find_first_not_of(" \t\n\r"), paging.size()));
      return fmt::format("SELECT {}\nFROM {}\n{};", column_list, name, paging);
    }
  }
}

std::string insert_template(const SqlDialect& dialect, const ObjectRef& object,
                            const TableStructure& structure) {
  const std::string name = dialect.qualified_name(object);
  const std::vector<std::string> columns = writable_names(structure);
  if (columns.empty()) {
    std::optional<std::string> first;
    if (!structure.columns.empty()) first = dialect.quote_if_needed(structure.columns.front().name);
    return dialect.default_values_insert(name, first) + ";";
  }
  switch (dialect.flavor()) {
    case Flavor::mongodb:
      return fmt::format("{}.insertOne({{\n{}\n}})", name,
                         document_field_lines(dialect, names_except_id(columns), 2));
    case Flavor::partiql: {
      std::vector<std::string> items;
      for (const std::string& column : columns) {
        items.push_back(fmt::format("{}: ?", dialect.string_literal(column)));
      }
      return fmt::format("INSERT INTO {}\nVALUE {{{}}};", name, fmt::join(items, ", "));
    }
    case Flavor::query_dsl:
      return fmt::format("POST {}/_doc\n{{\n}}", dialect.table_reference(object));
    case Flavor::cypher: {
      std::vector<std::string> items;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        items.push_back(fmt::format("{}: $p{}", dialect.quote_if_needed(columns[i]), i + 1));
      }
      return fmt::format("CREATE (n:{} {{{}}})\nRETURN n;", name, fmt::join(items, ", "));
    }
    default: {
      std::vector<std::string> placeholders;
      for (std::size_t i = 0; i < columns.size(); ++i)
        placeholders.push_back(dialect.placeholder(i + 1));
      return fmt::format("INSERT INTO {} ({})\nVALUES ({});", name, quoted_list(dialect, columns),
                         fmt::join(placeholders, ", "));
    }
  }
}

std::string update_template(const SqlDialect& dialect, const ObjectRef& object,
                            const TableStructure& structure) {
  const std::string name = dialect.qualified_name(object);
  switch (dialect.flavor()) {
    case Flavor::query_dsl:
      return fmt::format("POST {}/_update/<id>\n{{\n  \"doc\": {{ }}\n}}",
                         dialect.table_reference(object));
    case Flavor::cypher:
      return fmt::format("MATCH (n:{})\nWHERE elementId(n) = $id\nSET n += $props\nRETURN n;",
                         name);
    case Flavor::mongodb: {
      std::vector<std::string> fields;
      for (const StructureColumn& column : structure.columns) fields.push_back(column.name);
      return fmt::format("{}.updateOne(\n  {{ _id: null }},\n  {{ $set: {{\n{}\n  }} }}\n)", name,
                         document_field_lines(dialect, names_except_id(fields), 4));
    }
    default: {
      const std::vector<std::string> items = update_set_items(dialect, structure);
      return fmt::format("UPDATE {}\nSET {}\nWHERE {};", name, fmt::join(items, ",\n    "),
                         key_condition_template(dialect, structure.row_identity, items.size() + 1));
    }
  }
}

std::string delete_template(const SqlDialect& dialect, const ObjectRef& object,
                            const TableStructure& structure) {
  const std::string name = dialect.qualified_name(object);
  switch (dialect.flavor()) {
    case Flavor::query_dsl:
      return fmt::format("DELETE {}/_doc/<id>", dialect.table_reference(object));
    case Flavor::cypher:
      return fmt::format("MATCH (n:{})\nWHERE elementId(n) = $id\nDETACH DELETE n;", name);
    case Flavor::mongodb:
      return name + ".deleteOne({ _id: null })";
    default:
      return fmt::format("DELETE FROM {}\nWHERE {};", name,
                         key_condition_template(dialect, structure.row_identity, 1));
  }
}

std::string key_condition_template(const SqlDialect& dialect, std::span<const std::string> keys,
                                   std::size_t first_position) {
  if (keys.empty()) return "/* condition */";
  std::vector<std::string> terms;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    terms.push_back(fmt::format("{} = {}", dialect.quote_if_needed(keys[i]),
                                dialect.placeholder(first_position + i)));
  }
  return fmt::format("{}", fmt::join(terms, " AND "));
}

std::string document_field_lines(const SqlDialect& dialect, std::span<const std::string> fields,
                                 std::size_t indent) {
  std::vector<std::string> lines;
  for (const std::string& field : fields) {
    lines.push_back(
        fmt::format("{}{}: null", std::string(indent, ' '), dialect.quote_if_needed(field)));
  }
  return fmt::format("{}", fmt::join(lines, ",\n"));
}

std::vector<std::string> update_set_items(const SqlDialect& dialect,
                                          const TableStructure& structure) {
  std::vector<std::string> items;
  for (const StructureColumn& column : structure.columns) {
    if (!is_writable(column)) continue;
    if (std::find(structure.row_identity.begin(), structure.row_identity.end(), column.name) !=
        structure.row_identity.end()) {
      continue;
    }
    items.push_back(fmt::format("{} = {}", dialect.quote_if_needed(column.name),
                                dialect.placeholder(items.size() + 1)));
  }
  return items;
}

}  // namespace cv
