// The comparison of two schemas: the differences between the tables of a
// source and a target, the warnings about what must be done by hand, and
// the script that makes the target look like the source. Every fix is a
// SchemaChange built by build_schema_change, so the script holds exactly
// what the table designer would run. Pure: talks to no server.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"

namespace cv {

class SqlDialect;
namespace json {
class Writer;
}

// One table of a side as its engine describes it, with its key roles
// (partition and clustering columns; empty on engines without them).
// A CQL materialized view (structure kind materialized_view) also carries
// the table it is built on and its CREATE statement as its engine gives it;
// a CQL user-defined type (kind type) its CREATE TYPE statement.
struct DiffTable {
  TableStructure structure;
  std::vector<KeyRole> key_roles{};
  std::string base_table{};
  std::string definition{};
  // PostgreSQL: the views of the same side built on the table, which stand
  // in the way of its columns' changes.
  std::vector<std::string> views{};
};

// Where a side's tables live, as the user chose it.
struct DiffAddress {
  std::string database;
  std::optional<std::string> schema;
};

enum class DiffChange : std::uint8_t { added, removed, changed };
std::string_view diff_change_name(DiffChange change);

struct SchemaDiffItem {
  std::string table;
  std::string kind;  // "table", "column", "constraint" or "index"
  std::string name;
  DiffChange change = DiffChange::changed;
  std::string detail;

  bool operator==(const SchemaDiffItem&) const = default;
};

// {"table","kind","name","change","detail"}.
void write_json(json::Writer& w, const SchemaDiffItem& item);

struct SchemaDiff {
  std::vector<SchemaDiffItem> items;
  std::string sql;  // "" when no statement results
  std::vector<std::string> warnings;
};

// The differences that make `target` like `source`, both of `dialect`'s
// query language. Names are compared byte for byte. The script drops what
// depends on other objects first, then columns, constraints and tables,
// then adds tables and columns, alters columns, and adds keys and indexes
// last, so a foreign key never points at a table or column not yet there.
// A change the engine cannot make becomes a warning; any other builder
// error fails the whole comparison. On CQL the user-defined types and the
// materialized views of both sides are compared too: views to go are
// dropped before anything else and new or changed ones created after
// everything else; types are created or grown before the tables and
// dropped after them.
Result<SchemaDiff> compare_schema_models(const SqlDialect& dialect,
                                         std::span<const DiffTable> source,
                                         std::span<const DiffTable> target,
                                         const DiffAddress& source_address,
                                         const DiffAddress& target_address);

// The text split at Unicode white space, rejoined with single blanks, with
// ASCII letters lower-cased: how types, defaults and checks are compared.
std::string normalize_sql_text(std::string_view text);

// The primary key as one text: "(a, b), c desc" from key roles, otherwise
// the columns of the first primary index joined by ", ".
std::string primary_key_text(const DiffTable& table);

}  // namespace cv
