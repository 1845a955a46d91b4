// The explorer tree, search and object structure of a BigQuery session, all
// read from the REST list and get methods.
#include "engines/bigquery/catalog.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/dialect/forms.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "engines/bigquery/jobs.hpp"
#include "engines/bigquery/session.hpp"
#include "engines/bigquery/values.hpp"

namespace cv::bigquery {
namespace {

// The same limit goes to each paged list call below, whether for projects, datasets, tables or
// routines.
constexpr std::size_t kListLimit = 10000;

// A missing path and a value that is not a string both give nullopt, so callers need one check
// before they skip the item or use a default.
std::optional<std::string> text_at(const json::Value& root,
                                   std::initializer_list<std::string_view> keys) {
  const json::Value* v = json_at(root, keys);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::string lower_unicode(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Fills only the identity and the expandable flag. Callers add the current mark, a comment or a
// row estimate afterwards.
ObjectNode node(ObjectKind kind, const std::string& project, std::optional<std::string> dataset,
                std::string name, bool expandable) {
  ObjectNode n;
  n.ref.kind = kind;
  n.ref.database = project;
  n.ref.schema = std::move(dataset);
  n.ref.name = std::move(name);
  n.expandable = expandable;
  return n;
}

// A signed count written as a JSON string of an optional sign and digits.
std::optional<std::int64_t> count_text(const json::Value& resource, std::string_view key) {
  const json::Value* v = resource.find(key);
  // A count sent as a JSON number is treated as absent, because only the string form is read.
  if (!v || !v->is_string()) return std::nullopt;
  return signed_decimal(v->as_string());
}

std::string quoted_list(const std::vector<std::string>& names) {
  const SqlDialect& d = bigquery_dialect();
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += d.quote_if_needed(names[i]);
  }
  return out;
}

// Takes the pointer from json_at as it is: null or a value that is not an array gives an empty
// list. Elements that are not strings are dropped, so the result can be shorter than the array.
std::vector<std::string> strings_of(const json::Value* array) {
  std::vector<std::string> out;
  if (!array || !array->is_array()) return out;
  for (const json::Value& v : array->as_array()) {
    if (v.is_string()) out.push_back(v.as_string());
  }
  return out;
}

// A missing or unlisted type falls through to table, which covers snapshots and external tables as
// well.
ObjectKind table_kind(const json::Value& resource) {
  const std::optional<std::string> type = text_at(resource, {"type"});
  if (type == "MATERIALIZED_VIEW") return ObjectKind::materialized_view;
  if (type == "VIEW") return ObjectKind::view;
  return ObjectKind::table;
}

bool editable_type(std::string_view type) {
  // Cuts off type parameters before comparing, so ARRAY<INT64> is tested as ARRAY and NUMERIC(10,
  // 2) as NUMERIC. Without a bracket, find_first_of gives npos and substr keeps the whole name.
  const std::string_view base = type.substr(0, type.find_first_of("<("));
  return base != "JSON" && base != "ARRAY" && base != "BYTES" && base != "RANGE" &&
         base != "STRUCT" && base != "GEOGRAPHY";
}

}  // namespace

// An item without a table id yields nullopt, and both the tree and the search skip it. Snapshots
// and external tables keep the kind table and are told apart only by their comment.
std::optional<ObjectNode> table_node_from_item(const std::string& project,
                                               const std::string& dataset,
                                               const json::Value& item) {
  std::optional<std::string> id = text_at(item, {"tableReference", "tableId"});
  if (!id) return std::nullopt;
  const std::optional<std::string> type = text_at(item, {"type"});
  ObjectKind kind = ObjectKind::table;
  if (type == "VIEW") kind = ObjectKind::view;
  if (type == "MATERIALIZED_VIEW") kind = ObjectKind::materialized_view;
  ObjectNode n = node(kind, project, dataset, std::move(*id), false);
  if (type == "SNAPSHOT") n.comment = "Table snapshot (read-only)";
  if (type == "EXTERNAL") n.comment = "External table";
  return n;
}

// Turns the partitioning and clustering settings into index entries whose definition is the
// matching SQL clause. At most one partitioning entry comes out, placed before the clustering
// entry. key_roles tells the two apart by the entry names set here, so a renamed entry would
// change its role there.
std::vector<IndexInfo> partitioning_and_clustering(const json::Value& resource,
                                                   const std::vector<StructureColumn>& columns) {
  const SqlDialect& d = bigquery_dialect();
  std::vector<IndexInfo> out;
  if (const json::Value* range = resource.find("rangePartitioning")) {
    if (const json::Value* field = range->find("field"); field && field->is_string()) {
      // The bounds are read as strings and pasted into the clause unchanged, with 0 for a missing
      // one. Start 0, end 100 and interval 10 on column id give RANGE_BUCKET(id, GENERATE_ARRAY(0,
      // 100, 10)).
      const auto bound = [&](std::string_view key) {
        return text_at(*range, {"range", key}).value_or("0");
      };
      IndexInfo entry;
      entry.name = "partitioning";
      entry.definition = fmt::format("PARTITION BY RANGE_BUCKET({}, GENERATE_ARRAY({}, {}, {}))",
                                     d.quote_if_needed(field->as_string()), bound("start"),
                                     bound("end"), bound("interval"));
      entry.columns = {field->as_string()};
      out.push_back(std::move(entry));
    }
  } else if (const json::Value* time = resource.find("timePartitioning")) {
    const std::string granularity = text_at(*time, {"type"}).value_or("DAY");
    IndexInfo entry;
    entry.name = "partitioning";
    if (const json::Value* field = time->find("field"); field && field->is_string()) {
      const std::string& name = field->as_string();
      // The column's type picks the truncating function below. TIMESTAMP stands when the field is
      // not among the columns passed in.
      std::string type = "TIMESTAMP";
      for (const StructureColumn& c : columns) {
        if (c.name == name) type = c.data_type;
      }
      const std::string quoted = d.quote_if_needed(name);
      std::string expression;
      // A DATE column split by day is used bare. Other types by day give DATE(ts), while coarser
      // or finer steps name the type: DATE by MONTH gives DATE_TRUNC(d, MONTH), and TIMESTAMP by
      // HOUR gives TIMESTAMP_TRUNC(ts, HOUR).
      if (type == "DATE" && granularity == "DAY") {
        expression = quoted;
      } else if (granularity == "DAY") {
        expression = fmt::format("DATE({})", quoted);
      } else {
        expression = fmt::format("{}_TRUNC({}, {})", type, quoted, granularity);
      }
      entry.definition = "PARTITION BY " + expression;
      entry.columns = {name};
    } else {
      // With no field the table is partitioned by ingestion time, so the clause names BigQuery's
      // pseudo-columns. The entry's column list stays empty, and key_roles therefore reports no
      // partition column for it.
      entry.definition =
          granularity == "DAY"
              ? std::string("PARTITION BY _PARTITIONDATE")
              : fmt::format("PARTITION BY TIMESTAMP_TRUNC(_PARTITIONTIME, {})", granularity);
    }
    out.push_back(std::move(entry));
  }
  // Read apart from the partitioning, since a table can have either, both or neither. The order of
  // the fields is kept because it is significant in CLUSTER BY.
  const std::vector<std::string> clustering = strings_of(json_at(resource, {"clustering", "fields"}));
  if (!clustering.empty()) {
    IndexInfo entry;
    entry.name = "clustering";
    entry.definition = "CLUSTER BY " + quoted_list(clustering);
    entry.columns = clustering;
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<ForeignKeyInfo> read_foreign_keys(const ObjectRef& source, const json::Value& resource) {
  std::vector<ForeignKeyInfo> out;
  const json::Value* keys = json_at(resource, {"tableConstraints", "foreignKeys"});
  if (!keys || !keys->is_array()) return out;
  for (const json::Value& key : keys->as_array()) {
    ForeignKeyInfo fk;
    fk.name = text_at(key, {"name"}).value_or("");
    fk.source = source;
    fk.target.kind = ObjectKind::table;
    // A reference that leaves out its project or dataset is taken to point into the source table's
    // own, so the target can still be written as a qualified name.
    fk.target.database = text_at(key, {"referencedTable", "projectId"}).value_or(source.database);
    fk.target.schema = text_at(key, {"referencedTable", "datasetId"});
    if (!fk.target.schema) fk.target.schema = source.schema;
    fk.target.name = text_at(key, {"referencedTable", "tableId"}).value_or("");
    if (const json::Value* pairs = key.find("columnReferences"); pairs && pairs->is_array()) {
      for (const json::Value& pair : pairs->as_array()) {
        if (auto from = text_at(pair, {"referencingColumn"})) fk.columns.push_back(*from);
        if (auto to = text_at(pair, {"referencedColumn"})) fk.target_columns.push_back(*to);
      }
    }
    out.push_back(std::move(fk));
  }
  return out;
}

// Maps one table resource to the full structure without any further request. The primary key is
// read first because each column is checked against it, and the columns come before the
// partitioning clause, which looks up their types. The kind comes from the resource and replaces
// the one the caller passed.
TableStructure structure_from_resource(const ObjectRef& object, const json::Value& resource) {
  TableStructure out;
  out.object = object;
  out.object.kind = table_kind(resource);
  const std::vector<std::string> key =
      strings_of(json_at(resource, {"tableConstraints", "primaryKey", "columns"}));
  if (const json::Value* schema = resource.find("schema")) {
    // If the schema cannot be read, the columns stay empty and the rest of the structure is still
    // filled in.
    if (auto fields = read_schema(*schema)) {
      for (const Field& field : *fields) {
        StructureColumn c;
        c.name = field.name;
        c.data_type = column_type_name(field);
        // Only REQUIRED rules out nulls here; any other mode, REPEATED among them, counts as
        // nullable.
        c.nullable = field.mode != "REQUIRED";
        c.default_value = field.default_value_expression;
        c.comment = field.description;
        c.primary_key = std::ranges::find(key, field.name) != key.end();
        c.editable = editable_type(c.data_type);
        c.numeric = is_numeric_field(field);
        out.columns.push_back(std::move(c));
      }
    }
  }
  if (!key.empty()) {
    // BigQuery accepts key constraints only as NOT ENFORCED, so the text has to say so to be valid
    // DDL there. The same holds for the foreign keys below.
    out.constraints.push_back({ConstraintKind::primary_key, "PRIMARY KEY",
                               fmt::format("PRIMARY KEY ({}) NOT ENFORCED", quoted_list(key))});
  }
  out.foreign_keys = read_foreign_keys(object, resource);
  for (const ForeignKeyInfo& fk : out.foreign_keys) {
    out.constraints.push_back(
        {ConstraintKind::foreign_key, fk.name,
         fmt::format("FOREIGN KEY ({}) REFERENCES {} ({}) NOT ENFORCED", quoted_list(fk.columns),
                     bigquery_dialect().qualified_name(fk.target), quoted_list(fk.target_columns))});
  }
  out.indexes = partitioning_and_clustering(resource, out.columns);
  const std::optional<std::string> type = text_at(resource, {"type"});
  // Only an ordinary table, or a resource that states no type, gets its primary key as row
  // identity. Views, snapshots and external tables do not, even when a key was read.
  if (!type || *type == "TABLE") out.row_identity = key;
  out.comment = text_at(resource, {"description"});
  // A negative count is dropped, because the cast to unsigned would turn -1 into an enormous
  // estimate.
  if (auto rows = count_text(resource, "numRows"); rows && *rows >= 0) {
    out.row_estimate = static_cast<std::uint64_t>(*rows);
  }
  if (auto bytes = count_text(resource, "numBytes")) {
    out.size = TableSize{*bytes, *bytes, 0};
  }
  return out;
}

// ---- session operations ---------------------------------------------------------

Result<std::vector<ObjectNode>> list_datasets(const BigQueryClient& client,
                                              const std::string& project) {
  auto items = list_pages(client, project, {"datasets"}, "datasets", kListLimit);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<ObjectNode> out;
  for (const json::Value& item : *items) {
    std::optional<std::string> id = text_at(item, {"datasetReference", "datasetId"});
    if (!id) continue;
    // The dataset id is stored both as schema and as name. list_children later reads the name when
    // this node is expanded.
    ObjectNode n = node(ObjectKind::schema, project, *id, *id, true);
    // The project is compared too, so a dataset of the same name in another project is not marked.
    // Without a session dataset the comparison is false for each item.
    n.current = project == client.project && client.dataset == *id;
    out.push_back(std::move(n));
  }
  std::ranges::sort(out, {}, [](const ObjectNode& n) { return n.ref.name; });
  return out;
}

std::vector<std::pair<std::string, ObjectKind>> list_routines(const BigQueryClient& client,
                                                              const std::string& project,
                                                              const std::string& dataset) {
  std::vector<std::pair<std::string, ObjectKind>> out;
  auto items = list_pages(client, project, {"datasets", dataset, "routines"}, "routines", kListLimit);
  // A failed listing looks the same as a dataset without routines. This lets the tree show a
  // dataset's tables even when its routines cannot be listed.
  if (!items) return out;
  for (const json::Value& item : *items) {
    std::optional<std::string> id = text_at(item, {"routineReference", "routineId"});
    if (!id) continue;
    // Any other routine type, or none at all, is filed under functions.
    const bool procedure = text_at(item, {"routineType"}) == "PROCEDURE";
    out.emplace_back(std::move(*id), procedure ? ObjectKind::procedure : ObjectKind::function);
  }
  return out;
}

Result<std::vector<ObjectNode>> BigQuerySession::list_children(
    const std::optional<ObjectRef>& parent) {
  const BigQueryClient& c = client_;
  if (!parent) {
    // The session's own project goes in first, so the tree has a root even when the projects list
    // fails or leaves it out. The search in ids below keeps it from appearing twice.
    std::vector<std::string> ids{c.project};
    // The projects list lives beside the projects, not below one.
    if (auto items = list_pages_at(c, c.base_url + "projects", "projects", kListLimit)) {
      for (const json::Value& item : *items) {
        std::optional<std::string> id = text_at(item, {"projectReference", "projectId"});
        if (!id) id = text_at(item, {"id"});
        if (id && std::ranges::find(ids, *id) == ids.end()) ids.push_back(*id);
      }
    }
    // Sorting starts at the second element to keep the session's project on top. The list has at
    // least that one entry, so begin() + 1 is valid.
    std::sort(ids.begin() + 1, ids.end());
    std::vector<ObjectNode> out;
    for (const std::string& id : ids) {
      ObjectNode n = node(ObjectKind::database, id, std::nullopt, id, true);
      n.current = id == c.project;
      out.push_back(std::move(n));
    }
    return out;
  }
  switch (parent->kind) {
    case ObjectKind::database:
      return list_datasets(c, parent->name);
    case ObjectKind::schema: {
      const std::string& project = parent->database;
      const std::string& dataset = parent->name;
      auto items = list_pages(c, project, {"datasets", dataset, "tables"}, "tables", kListLimit);
      // Unlike routines, a failure to list the tables fails the whole expansion.
      if (!items) return std::unexpected(std::move(items.error()));
      std::vector<ObjectNode> out;
      for (const json::Value& item : *items) {
        if (auto n = table_node_from_item(project, dataset, item)) out.push_back(std::move(*n));
      }
      std::ranges::stable_sort(out, {}, [](const ObjectNode& n) {
        // False sorts before true, so tables come first. Views and materialized views follow as
        // one mixed run, ordered by name.
        return std::pair(n.ref.kind != ObjectKind::table, n.ref.name);
      });
      std::uint64_t functions = 0;
      std::uint64_t procedures = 0;
      // Routines are only counted here, to leave out empty groups and label the others. Their
      // names are listed again when a group is opened.
      for (const auto& [id, kind] : list_routines(c, project, dataset)) {
        ++(kind == ObjectKind::procedure ? procedures : functions);
      }
      for (auto [name, count] : {std::pair{"functions", functions}, {"procedures", procedures}}) {
        if (count == 0) continue;
        // The group's name and dataset are what the group case below works from: it matches the
        // name exactly and rejects a parent without a schema. The row estimate carries the number
        // of routines.
        ObjectNode group = node(ObjectKind::group, project, dataset, name, true);
        group.row_estimate = count;
        out.push_back(std::move(group));
      }
      return out;
    }
    case ObjectKind::group: {
      if (!parent->schema) return std::unexpected(AppError::invalid_input("A dataset is required."));
      ObjectKind kind;
      if (parent->name == "procedures") {
        kind = ObjectKind::procedure;
      } else if (parent->name == "functions") {
        kind = ObjectKind::function;
      } else {
        return std::unexpected(
            AppError::invalid_input(fmt::format("Unknown group `{}`.", parent->name)));
      }
      std::vector<std::string> ids;
      // One listing returns both kinds, so the other kind is filtered out here. The ids are moved
      // out of the temporary list, which lives until the loop ends.
      for (auto& [id, k] : list_routines(c, parent->database, *parent->schema)) {
        if (k == kind) ids.push_back(std::move(id));
      }
      std::ranges::sort(ids);
      std::vector<ObjectNode> out;
      for (std::string& id : ids) {
        out.push_back(node(kind, parent->database, parent->schema, std::move(id), false));
      }
      return out;
    }
    default:
      return std::vector<ObjectNode>{};
  }
}

Result<std::vector<ObjectNode>> BigQuerySession::search_objects(std::string_view text,
                                                                std::uint32_t limit) {
  const BigQueryClient& c = client_;
  // Lowered once and compared with lowered names, which makes the match case-insensitive beyond
  // ASCII. An empty text is found in any name, so it matches every table listed.
  const std::string needle = lower_unicode(text);
  std::vector<std::string> datasets;
  // A session dataset narrows the search to itself. Otherwise the datasets of the session's
  // project are searched, one table listing for each, and other projects are left out.
  if (c.dataset) {
    datasets.push_back(*c.dataset);
  } else {
    auto listed = list_datasets(c, c.project);
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (const ObjectNode& n : *listed) datasets.push_back(n.ref.name);
  }
  std::vector<ObjectNode> out;
  for (const std::string& dataset : datasets) {
    auto items = list_pages(c, c.project, {"datasets", dataset, "tables"}, "tables", kListLimit);
    // One dataset that cannot be listed is passed over so that the others still give results. A
    // failure to list the datasets themselves ends the search above.
    if (!items) continue;
    for (const json::Value& item : *items) {
      auto n = table_node_from_item(c.project, dataset, item);
      if (n && lower_unicode(n->ref.name).find(needle) != std::string::npos) {
        out.push_back(std::move(*n));
      }
    }
  }
  // Shorter names are closer to the search text, so for "user" the table users comes before
  // user_events. Sorting must precede the cut to limit, or better matches from later datasets
  // could be lost. Equal names keep the order of their datasets.
  std::ranges::stable_sort(out, {}, [](const ObjectNode& n) {
    return std::pair(n.ref.name.size(), n.ref.name);
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

Result<json::Value> BigQuerySession::table_resource(const ObjectRef& object) {
  if (!object.schema) return std::unexpected(AppError::invalid_input("A dataset is required."));
  ApiRequest call;
  const std::vector<std::string> segments{"datasets", *object.schema, "tables", object.name};
  // An object without a project is looked up in the session's own; a missing dataset has no such
  // fallback and is refused above.
  call.url = api_url(client_, object.database.empty() ? client_.project : object.database, segments);
  return send_authorized(client_, call);
}

Result<TableStructure> BigQuerySession::describe_object(const ObjectRef& object) {
  auto resource = table_resource(object);
  if (!resource) return std::unexpected(std::move(resource.error()));
  return structure_from_resource(object, *resource);
}

Result<ObjectSummary> BigQuerySession::object_summary(const ObjectRef& object) {
  auto resource = table_resource(object);
  if (!resource) return std::unexpected(std::move(resource.error()));
  ObjectSummary out;
  if (auto rows = count_text(*resource, "numRows"); rows && *rows >= 0) {
    out.row_estimate = static_cast<std::uint64_t>(*rows);
  }
  return out;
}

Result<std::vector<KeyRole>> BigQuerySession::key_roles(const ObjectRef& object) {
  // Other kinds answer with an empty list before any request is made.
  if (object.kind != ObjectKind::table && object.kind != ObjectKind::materialized_view) {
    return std::vector<KeyRole>{};
  }
  auto structure = describe_object(object);
  if (!structure) return std::unexpected(std::move(structure.error()));
  std::vector<KeyRole> out;
  for (const IndexInfo& entry : structure->indexes) {
    // Relies on the names given in partitioning_and_clustering: whatever is not "clustering"
    // counts as partitioning. A column used for both appears twice, once with each role.
    const KeyRoleKind role =
        entry.name == "clustering" ? KeyRoleKind::clustering : KeyRoleKind::partition;
    for (const std::string& column : entry.columns) out.push_back({column, role, false});
  }
  return out;
}

Result<ObjectDependencies> BigQuerySession::object_dependencies(const ObjectRef& object) {
  ObjectDependencies out;
  const bool view = object.kind == ObjectKind::view || object.kind == ObjectKind::materialized_view;
  // Kinds other than tables and views return empty without a request.
  if (object.kind != ObjectKind::table && !view) return out;
  auto resource = table_resource(object);
  if (!resource) return std::unexpected(std::move(resource.error()));
  for (ForeignKeyInfo& fk : read_foreign_keys(object, *resource)) {
    out.uses.push_back({std::move(fk.target), "foreign key " + fk.name});
  }
  if (!view) return out;
  // The tables a view reads are found by having BigQuery plan a SELECT over it. As a dry run, the
  // query is compiled and its referenced tables reported, but no rows are read.
  QueryJobRequest dry;
  dry.query = fmt::format("SELECT * FROM {}.{}.{}", quote_identifier_backtick_escaped(object.database),
                          quote_identifier_backtick_escaped(object.schema.value_or("")),
                          quote_identifier_backtick_escaped(object.name));
  dry.dry_run = true;
  auto job_id = new_job_id();
  // From here on a failure is not reported as an error: the result simply keeps the foreign keys
  // gathered so far.
  if (!job_id) return out;
  auto job = insert_query_job(client_, dry, *job_id);
  if (!job) return out;  // a view that no longer compiles reads nothing we can name
  const json::Value* tables = json_at(*job, {"statistics", "query", "referencedTables"});
  if (!tables || !tables->is_array()) return out;
  for (const json::Value& table : tables->as_array()) {
    auto project = text_at(table, {"projectId"});
    auto dataset = text_at(table, {"datasetId"});
    auto name = text_at(table, {"tableId"});
    if (!project || !dataset || !name) continue;
    // The query names the view itself, so an entry equal to it in all three parts is left out;
    // otherwise the view would be listed as its own dependency.
    if (*project == object.database && *dataset == object.schema && *name == object.name) continue;
    out.uses.push_back({ObjectRef{ObjectKind::table, *project, *dataset, *name, std::nullopt}, "reads"});
  }
  return out;
}



}  // namespace cv::bigquery
