/*
 * Turns the replies of a Neo4j server into the records that the explorer, structure and dependency
 * views use. Statements go through run_catalog_query, which hands back bare rows, and the readers
 * pick cells by position, so the column order of a statement is tied to the indexes in its reader.
 * A second group of functions sends nothing: it shapes rows or entries already fetched into nodes,
 * structures, text and dependencies. Labels travel as ObjectKind::table and relationship types as
 * ObjectKind::view, and that kind picks the Cypher pattern or wording. No state is kept between
 * calls.
 */
#include "engines/neo4j/catalog.hpp"

#include <unicode/unistr.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "engines/neo4j/values.hpp"

namespace cv::neo4j {

namespace {

// The server sorts the names, and that order also decides which ones label_or_type_nodes counts
// when it gets this list.
constexpr std::string_view kLabels = "CALL db.labels() YIELD label RETURN label ORDER BY label";
constexpr std::string_view kRelationshipTypes =
    "CALL db.relationshipTypes() YIELD relationshipType RETURN relationshipType ORDER BY relationshipType";
// list_indexes_and_constraints reads state at 5, owningConstraint at 6 and createStatement at 7,
// so a column added in between shifts them.
constexpr std::string_view kIndexes =
    "SHOW INDEXES YIELD name, type, entityType, labelsOrTypes, properties, state, owningConstraint, "
    "createStatement";
// The first five columns match kIndexes and share its reading code; createStatement sits at 5
// here, not 7.
constexpr std::string_view kConstraints =
    "SHOW CONSTRAINTS YIELD name, type, entityType, labelsOrTypes, properties, createStatement";

// Null stands for both a row that is no array and one that is too short. The pointer leads into
// the row, which must outlive it.
const json::Value* value_at(const json::Value& row, std::size_t i) {
  if (!row.is_array() || i >= row.as_array().size()) return nullptr;
  return &row.as_array()[i];
}

// A missing cell, a cell without text and an empty string all come back as "". Use
// optional_text_at where the difference matters.
std::string text_at(const json::Value& row, std::size_t i) {
  const json::Value* v = value_at(row, i);
  return v != nullptr ? value_text(*v).value_or("") : "";
}

std::optional<std::string> optional_text_at(const json::Value& row, std::size_t i) {
  const json::Value* v = value_at(row, i);
  return v != nullptr ? value_text(*v) : std::nullopt;
}

// Unwraps a list cell, whose items sit under "_value". A missing or null cell gives an empty list,
// and items without text are dropped, so positions may shift.
std::vector<std::string> texts_at(const json::Value& row, std::size_t i) {
  std::vector<std::string> out;
  const json::Value* v = value_at(row, i);
  if (v == nullptr || !v->is_object()) return out;
  const json::Value* items = v->find("_value");
  if (items == nullptr || !items->is_array()) return out;
  for (const json::Value& item : items->as_array()) {
    if (std::optional<std::string> text = value_text(item)) out.push_back(std::move(*text));
  }
  return out;
}

// Keeps one entry per row in server order; a row without text in its first cell adds an empty
// name.
Result<std::vector<std::string>> first_texts(const QueryClient& client, std::string_view database,
                                             std::string_view statement) {
  Result<std::vector<json::Value>> rows = run_catalog_query(client, database, statement);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> names;
  names.reserve(rows->size());
  for (const json::Value& row : *rows) names.push_back(text_at(row, 0));
  return names;
}

// A true result also proves that the value is an object, so callers go on to find("_value")
// without checking again.
bool is_element(const json::Value& value, std::initializer_list<std::string_view> types) {
  if (!value.is_object()) return false;
  const json::Value* type = value.find("$type");
  if (type == nullptr || !type->is_string()) return false;
  return std::find(types.begin(), types.end(), type->as_string()) != types.end();
}

// Accepts null so that the result of a find can be passed straight in.
std::string member_string(const json::Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return {};
  const json::Value* v = object->find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

ObjectRef object_in(std::string_view database, ObjectKind kind, std::string name) {
  ObjectRef ref;
  ref.kind = kind;
  ref.database = std::string(database);
  ref.name = std::move(name);
  return ref;
}

}  // namespace

std::string cypher_name(std::string_view name) { return cypher_dialect().quote_if_needed(name); }

// ICU is used because byte-wise lowering would miss letters outside ASCII: "ÉCOLE" has to become
// "école".
std::string lower_text(std::string_view text) {
  std::string out;
  // StringPiece takes a signed 32-bit length, so the text must stay below 2 GiB.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

Result<std::vector<json::Value>> run_catalog_query(const QueryClient& client, std::string_view database,
                                                   std::string_view statement) {
  Result<QueryApiReply> reply = client.run_statement(database, statement);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->rows);
}

Result<std::vector<std::string>> list_labels(const QueryClient& client, std::string_view database) {
  return first_texts(client, database, kLabels);
}

Result<std::vector<std::string>> list_relationship_types(const QueryClient& client, std::string_view database) {
  return first_texts(client, database, kRelationshipTypes);
}

Result<std::vector<IndexOrConstraint>> list_indexes_and_constraints(const QueryClient& client,
                                                                    std::string_view database) {
  std::vector<IndexOrConstraint> out;
  // Indexes are read first, then constraints, and later output keeps that order. If either
  // statement fails, the whole call fails and rows already read are dropped.
  for (const bool constraints : {false, true}) {
    Result<std::vector<json::Value>> rows =
        run_catalog_query(client, database, constraints ? kConstraints : kIndexes);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const json::Value& row : *rows) {
      IndexOrConstraint entry;
      entry.name = text_at(row, 0);
      entry.type = text_at(row, 1);
      entry.entity_type = text_at(row, 2);
      entry.labels_or_types = texts_at(row, 3);
      entry.properties = texts_at(row, 4);
      entry.is_constraint = constraints;
      if (constraints) {
        entry.create_statement = text_at(row, 5);
      } else {
        // Constraint entries leave state and owner unset. definition_text relies on that: an entry
        // without an owner is printed.
        entry.state = optional_text_at(row, 5);
        entry.owning_constraint = optional_text_at(row, 6);
        entry.create_statement = text_at(row, 7);
      }
      out.push_back(std::move(entry));
    }
  }
  return out;
}

Result<std::vector<IndexOrConstraint>> indexes_for_object(const QueryClient& client, const ObjectRef& object) {
  // A label and a relationship type may share a name, so the entity type is compared as well.
  // Kinds other than view are treated as labels.
  const std::string_view entity = object.kind == ObjectKind::view ? "RELATIONSHIP" : "NODE";
  Result<std::vector<IndexOrConstraint>> all = list_indexes_and_constraints(client, object.database);
  if (!all) return std::unexpected(std::move(all.error()));
  std::vector<IndexOrConstraint> out;
  for (IndexOrConstraint& entry : *all) {
    const auto& on = entry.labels_or_types;
    if (entry.entity_type == entity && std::find(on.begin(), on.end(), object.name) != on.end()) {
      out.push_back(std::move(entry));
    }
  }
  return out;
}

// An error means the statement failed, an empty optional means there is no usable count, and a
// label without nodes gives 0.
Result<std::optional<std::uint64_t>> count_label_or_type(const QueryClient& client, const ObjectRef& object) {
  std::string statement;
  if (object.kind == ObjectKind::table) {
    statement = fmt::format("MATCH (n:{}) RETURN count(n)", cypher_name(object.name));
  } else if (object.kind == ObjectKind::view) {
    // The arrow matters: an undirected pattern would match a relationship once from each end and
    // double the count.
    statement = fmt::format("MATCH ()-[r:{}]->() RETURN count(r)", cypher_name(object.name));
  } else {
    return std::optional<std::uint64_t>();
  }
  Result<std::vector<json::Value>> rows = run_catalog_query(client, object.database, statement);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<std::uint64_t>();
  const json::Value* first = value_at(rows->front(), 0);
  if (first == nullptr) return std::optional<std::uint64_t>();
  const std::optional<std::int64_t> count = value_as_integer(*first);
  // Checked before the cast, since a negative number would turn into a huge unsigned one.
  if (!count || *count < 0) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*count));
}

std::vector<SampledProperty> sampled_property_types(std::span<const json::Value> rows) {
  // Property name to type name to number of rows. The outer map also gives the result its order by
  // name.
  std::map<std::string, std::map<std::string, std::size_t>> seen;
  for (const json::Value& row : rows) {
    const json::Value* first = value_at(row, 0);
    // Rows that hold a scalar, or an element without a property map, are skipped and add nothing
    // to the tally.
    if (first == nullptr || !is_element(*first, {"Node", "Relationship"})) continue;
    const json::Value* payload = first->find("_value");
    if (payload == nullptr || !payload->is_object()) continue;
    const json::Value* properties = payload->find("_properties");
    if (properties == nullptr || !properties->is_object()) continue;
    for (const json::Member& m : properties->as_object()) {
      ++seen[m.key][std::string(value_type_name(m.value))];
    }
  }
  std::vector<SampledProperty> out;
  for (const auto& [name, types] : seen) {
    std::string best;
    // Stored counts are at least 1, so the first type beats this 0 and best is always set. With
    // Float 3 and Integer 3, Float is taken first and Integer then replaces it.
    std::size_t best_count = 0;
    // Types come in byte order, so ">=" lets the last of a tie win.
    for (const auto& [type, count] : types) {
      if (count >= best_count) {
        best = type;
        best_count = count;
      }
    }
    out.push_back({name, best});
  }
  return out;
}

// The whole element is returned because the tally needs its property map. A property that occurs
// only outside the sample is missing from the result.
Result<std::vector<SampledProperty>> sample_properties(const QueryClient& client, const ObjectRef& object,
                                                       std::uint32_t sample_size) {
  const std::string statement =
      object.kind == ObjectKind::view
          ? fmt::format("MATCH ()-[n:{}]->() RETURN n LIMIT {}", cypher_name(object.name), sample_size)
          : fmt::format("MATCH (n:{}) RETURN n LIMIT {}", cypher_name(object.name), sample_size);
  Result<std::vector<json::Value>> rows = run_catalog_query(client, object.database, statement);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return sampled_property_types(*rows);
}

std::vector<ObjectNode> label_or_type_nodes(const QueryClient& client, std::string_view database,
                                            std::span<const std::string> names, ObjectKind kind) {
  std::vector<ObjectNode> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    ObjectNode node;
    node.ref = object_in(database, kind, names[i]);
    // Each counted name costs one statement, hence the limit: 253 names lead to 200 counts and 53
    // nodes without an estimate.
    if (i < kCountedNames) {
      Result<std::optional<std::uint64_t>> count = count_label_or_type(client, node.ref);
      // A failed count leaves the estimate unset but keeps the node, so one bad name does not
      // empty the list.
      if (count) node.row_estimate = *count;
    }
    out.push_back(std::move(node));
  }
  return out;
}

std::vector<ObjectNode> database_nodes(std::span<const json::Value> rows, std::string_view current) {
  std::vector<ObjectNode> out;
  for (const json::Value& row : rows) {
    ObjectNode node;
    const std::string name = text_at(row, 0);
    // A database node names itself as its own database, so the reference alone tells where to look
    // further.
    node.ref = object_in(name, ObjectKind::database, name);
    const std::string status = text_at(row, 1);
    // A null status reads as "" and therefore sets an empty comment, while "online" leaves the
    // comment unset.
    if (status != "online") node.comment = status;
    node.expandable = true;
    node.current = name == current;
    out.push_back(std::move(node));
  }
  std::stable_sort(out.begin(), out.end(), [](const ObjectNode& a, const ObjectNode& b) {
    const bool a_system = a.ref.name == "system";
    const bool b_system = b.ref.name == "system";
    // Exactly one of the two is "system" here, so a goes first when b is the one.
    if (a_system != b_system) return b_system;
    return a.ref.name < b.ref.name;
  });
  return out;
}

std::vector<ObjectNode> index_nodes(std::span<const IndexOrConstraint> entries, std::string_view database) {
  std::vector<ObjectNode> out;
  for (const IndexOrConstraint& entry : entries) {
    if (entry.is_constraint) continue;
    ObjectNode node;
    node.ref = object_in(database, ObjectKind::index, entry.name);
    // An index over several labels gets just the first one as parent.
    if (!entry.labels_or_types.empty()) node.ref.parent = entry.labels_or_types.front();
    // A missing state leaves "TEXT " with a trailing blank, which the trimming turns into "TEXT".
    std::string comment = fmt::format("{} {}", entry.type, entry.state.value_or(""));
    const std::size_t first = comment.find_first_not_of(' ');
    // With type and state both empty only a blank is left, and substr would throw on npos, so that
    // case is answered first.
    comment = first == std::string::npos ? "" : comment.substr(first, comment.find_last_not_of(' ') - first + 1);
    node.comment = std::move(comment);
    out.push_back(std::move(node));
  }
  return out;
}

std::string definition_text(const ObjectRef& object, std::span<const IndexOrConstraint> entries) {
  // These are views into entries, which stay alive until the text is built.
  std::vector<std::string_view> statements;
  for (const IndexOrConstraint& entry : entries) {
    // An index is matched by name alone, so a constraint of the same name is printed too. For
    // other kinds the entries must already belong to the object; indexes owned by a constraint are
    // left out because the constraint's statement creates them.
    if (object.kind == ObjectKind::index) {
      if (entry.name == object.name) statements.push_back(entry.create_statement);
    } else if (!entry.owning_constraint) {
      statements.push_back(entry.create_statement);
    }
  }
  if (statements.empty()) {
    const std::string shown =
        object.kind == ObjectKind::view ? fmt::format("[:{}]", object.name) : fmt::format(":{}", object.name);
    // The name is shown raw, not quoted, as it stands in a comment line.
    return fmt::format("// No indexes or constraints on {}.\n", shown);
  }
  std::string out;
  for (std::string_view statement : statements) out += fmt::format("{};\n", statement);
  return out;
}

TableStructure label_structure(const ObjectRef& object, std::span<const SampledProperty> properties,
                               std::span<const IndexOrConstraint> entries, std::optional<std::uint64_t> count) {
  TableStructure structure;
  structure.object = object;
  structure.columns.push_back(property_column("elementId", "String", true));
  // A relationship also has two ends, placed before its sampled properties.
  if (object.kind == ObjectKind::view) {
    structure.columns.push_back(property_column("start", "String", false));
    structure.columns.push_back(property_column("end", "String", false));
  }
  for (const SampledProperty& p : properties) structure.columns.push_back(property_column(p.name, p.type, false));
  for (const IndexOrConstraint& entry : entries) {
    if (entry.is_constraint) {
      ConstraintInfo constraint;
      // UNIQUENESS gives unique and NODE_KEY gives primary_key; whatever is left, such as
      // NODE_PROPERTY_EXISTENCE, falls to check.
      constraint.kind = entry.type.find("UNIQUENESS") != std::string::npos ? ConstraintKind::unique
                        : entry.type.find("KEY") != std::string::npos      ? ConstraintKind::primary_key
                                                                           : ConstraintKind::check;
      constraint.name = entry.name;
      constraint.definition = entry.create_statement;
      structure.constraints.push_back(std::move(constraint));
    } else {
      IndexInfo index;
      index.name = entry.name;
      index.definition = entry.create_statement;
      index.columns = entry.properties;
      // Uniqueness is derived from ownership: an index counts as unique when a constraint owns it.
      index.unique = entry.owning_constraint.has_value();
      structure.indexes.push_back(std::move(index));
    }
  }
  structure.row_identity = {"elementId"};
  structure.row_estimate = count;
  return structure;
}

std::vector<std::pair<std::string, std::string>> labelled_element_ids(std::span<const json::Value> values) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const json::Value& value : values) {
    if (!is_element(value, {"Node", "Relationship"})) continue;
    const json::Value* payload = value.find("_value");
    if (payload == nullptr || !payload->is_object()) continue;
    const json::Value* id = payload->find("_element_id");
    const json::Value* labels = payload->find("_labels");
    // An element needs an id and at least one label to be listed, so relationships and nodes with
    // an empty label list drop out.
    if (id == nullptr || !id->is_string() || labels == nullptr || !labels->is_array() ||
        labels->as_array().empty() || !labels->as_array().front().is_string()) {
      continue;
    }
    out.emplace_back(id->as_string(), labels->as_array().front().as_string());
  }
  return out;
}

ObjectDependencies visualization_dependencies(const ObjectRef& object, std::span<const json::Value> rows) {
  ObjectDependencies out;
  if (rows.empty()) return out;
  const json::Value& row = rows.front();
  // Relationships name their ends only by element id, so the id-to-label map must be filled before
  // they are walked.
  std::map<std::string, std::string> labels;
  if (const json::Value* nodes = value_at(row, 0); nodes != nullptr && nodes->is_object()) {
    if (const json::Value* list = nodes->find("_value"); list != nullptr && list->is_array()) {
      for (auto& [id, label] : labelled_element_ids(list->as_array())) labels.emplace(std::move(id), std::move(label));
    }
  }
  const json::Value* rels = value_at(row, 1);
  const json::Value* list = rels != nullptr && rels->is_object() ? rels->find("_value") : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  // An id that is missing or unknown gives an empty label, and the relation text then ends in a
  // bare colon.
  const auto label_of = [&](const json::Value* payload, std::string_view key) -> std::string {
    const std::string id = member_string(payload, key);
    const auto it = labels.find(id);
    return it == labels.end() ? std::string() : it->second;
  };
  for (const json::Value& rel : list->as_array()) {
    if (!is_element(rel, {"Relationship", "Node"})) continue;
    const json::Value* payload = rel.find("_value");
    const std::string type = member_string(payload, "_type");
    const std::string start = label_of(payload, "_start_node_element_id");
    const std::string end = label_of(payload, "_end_node_element_id");
    if (object.kind == ObjectKind::table) {
      // The start is tested first, so a relationship from a label to itself appears under uses and
      // not again under used_by.
      if (start == object.name) {
        out.uses.push_back({object_in(object.database, ObjectKind::view, type), fmt::format("outgoing to :{}", end)});
      } else if (end == object.name) {
        out.used_by.push_back(
            {object_in(object.database, ObjectKind::view, type), fmt::format("incoming from :{}", start)});
      }
    } else if (object.kind == ObjectKind::view && type == object.name) {
      out.uses.push_back({object_in(object.database, ObjectKind::table, start), "start node"});
      out.uses.push_back({object_in(object.database, ObjectKind::table, end), "end node"});
    }
  }
  return out;
}

}  // namespace cv::neo4j
