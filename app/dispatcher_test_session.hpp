// For the dispatcher's tests and the command fuzzer: an engine session
// whose catalog answers echo the names it is asked about the way servers
// hand text back, cut inside a UTF-8 sequence (a message that cuts a name
// at a byte count), with bytes that are no UTF-8 at all and with the
// Unicode line breaks; and the check every reply built from them must
// pass. Header-only; tests only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/session_test_util.hpp"
#include "core/json/value.hpp"

namespace cv::app::testing {

// Whether `json` is one line of valid JSON: it parses, and it holds none of
// the line breaks that line readers split on (LF, CR, U+0085, U+2028,
// U+2029), so a client that reads one reply a line reads one reply.
inline bool is_one_line_of_json(const std::string& json) {
  if (!json::parse(json)) return false;
  for (std::string_view line_break : {"\n", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (json.find(line_break) != std::string::npos) return false;
  }
  return true;
}

class OddNamesSession : public cv::testing::UnusedSession {
 public:
  OddNamesSession() : UnusedSession(Flavor::postgres) {}

  // The first `bytes` bytes of `name`, wherever they fall.
  static std::string cut(std::string_view name, std::size_t bytes) {
    return std::string(name.substr(0, bytes));
  }
  // The name with a cut sequence, a stray byte and the line breaks added.
  static std::string odd(std::string_view name) {
    return std::string(name) + "\xE2\x82|\xFF|\xC2\x85|\xE2\x80\xA8|\xE2\x80\xA9";
  }

  Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>& parent) override {
    ObjectNode node;
    node.ref.kind = ObjectKind::table;
    node.ref.database = odd(parent ? parent->database : "db");
    node.ref.name = odd(parent ? cut(parent->name, 3) : "t");
    node.comment = odd("comment");
    return std::vector<ObjectNode>{node};
  }
  Result<std::vector<ObjectNode>> search_objects(std::string_view query, std::uint32_t) override {
    ObjectRef parent;
    parent.database = std::string(query);
    parent.name = cut(query, 5);
    return list_children(parent);
  }
  Result<TableStructure> describe_object(const ObjectRef& object) override {
    if (object.name.size() % 2 == 1) return std::unexpected(missing(object));
    TableStructure structure;
    structure.object = object;
    StructureColumn column;
    column.name = odd(cut(object.name, 7));
    column.data_type = odd("text");
    column.default_value = odd("''");
    structure.columns.push_back(column);
    structure.comment = odd(object.name);
    return structure;
  }
  Result<std::string> object_definition(const ObjectRef& object) override {
    return "CREATE TABLE " + odd(object.name) + " ()";
  }
  Result<ObjectDependencies> object_dependencies(const ObjectRef& object) override {
    if (object.name.size() % 2 == 1) return std::unexpected(missing(object));
    ObjectDependencies dependencies;
    DependencyEntry entry;
    entry.object = object;
    entry.object.name = odd(cut(object.name, 4));
    entry.relation = odd("view");
    dependencies.uses.push_back(entry);
    dependencies.used_by.push_back(std::move(entry));
    return dependencies;
  }
  Result<SchemaModel> schema_model(const std::optional<std::string>& database,
                                   const std::optional<std::string>& schema) override {
    SchemaModel model;
    SchemaTable table;
    table.object.kind = ObjectKind::table;
    table.object.database = odd(database.value_or("db"));
    table.object.name = odd(cut(schema.value_or("s"), 2));
    model.tables.push_back(table);
    return model;
  }

 private:
  static AppError missing(const ObjectRef& object) {
    return AppError::not_found("Table \"" + cut(object.name, 7) + "\" does not exist").with_detail(odd(object.name));
  }
};

}  // namespace cv::app::testing
