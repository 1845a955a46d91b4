// Changes of a table's definition as the table designer, the structure view
// and the table actions send them (the "changes" of the schema change
// preview and apply commands). Names and expressions travel as typed; the
// statement builder quotes and checks them.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/engine/records.hpp"
#include "core/json/read.hpp"
#include "core/records/object_ref.hpp"

namespace cv {

namespace json {
class Writer;
}

// One new column.
struct ColumnDef {
  std::string name;
  std::string data_type;  // SQL text with any length or precision
  bool nullable = true;
  std::optional<std::string> default_value;  // "default": an SQL expression
  bool identity = false;
  // A computed column: the expression its values come from, as the engine
  // writes it. Not on the wire: only the schema diff copies such columns.
  std::optional<std::string> generation_expression;
  bool generation_stored = false;

  bool operator==(const ColumnDef&) const = default;
};

struct IndexColumn {
  std::string name;
  bool descending = false;

  bool operator==(const IndexColumn&) const = default;
};

// How an alter_column changes the default; tagged by "action".
struct DefaultChange {
  struct Set {
    std::string expression;
    bool operator==(const Set&) const = default;
  };
  struct Drop {
    bool operator==(const Drop&) const = default;
  };
  std::variant<Set, Drop> change;

  bool operator==(const DefaultChange&) const = default;
};

inline constexpr std::array<std::string_view, 2> kDefaultChangeActions = {"set", "drop"};

// The wire names of ConstraintKind in their own order.
inline constexpr std::array<std::string_view, 5> kConstraintKindNames = {
    "primary_key", "foreign_key", "unique", "check", "exclusion"};
std::string_view constraint_kind_name(ConstraintKind kind);

// One change, tagged by "op". Every variant's `table` addresses the table it
// changes (for create_table the one to create).
struct SchemaChange {
  struct CreateTable {
    ObjectRef table;
    std::vector<ColumnDef> columns;
    std::vector<std::string> primary_key;  // empty for none
    bool operator==(const CreateTable&) const = default;
  };
  struct DropTable {
    ObjectRef table;
    bool cascade = false;
    bool operator==(const DropTable&) const = default;
  };
  struct RenameTable {
    ObjectRef table;
    std::string new_name;
    bool operator==(const RenameTable&) const = default;
  };
  struct AddColumn {
    ObjectRef table;
    ColumnDef column;
    bool operator==(const AddColumn&) const = default;
  };
  struct DropColumn {
    ObjectRef table;
    std::string column;
    bool operator==(const DropColumn&) const = default;
  };
  struct RenameColumn {
    ObjectRef table;
    std::string column;
    std::string new_name;
    bool operator==(const RenameColumn&) const = default;
  };
  // Each present field is one change; an absent one leaves that property.
  struct AlterColumn {
    ObjectRef table;
    std::string column;
    std::optional<std::string> data_type;
    std::optional<bool> nullable;
    std::optional<DefaultChange> default_change;  // "default"
    bool operator==(const AlterColumn&) const = default;
  };
  struct CreateIndex {
    ObjectRef table;
    std::string name;
    std::vector<IndexColumn> columns;
    bool unique = false;
    bool operator==(const CreateIndex&) const = default;
  };
  struct DropIndex {
    ObjectRef table;
    std::string name;
    bool operator==(const DropIndex&) const = default;
  };
  // `columns` pair with `target_columns` by position; the actions are SQL
  // words ("SET NULL"), none when not chosen.
  struct AddForeignKey {
    ObjectRef table;
    std::string name;
    std::vector<std::string> columns;
    ObjectRef target;
    std::vector<std::string> target_columns;
    std::optional<std::string> on_delete;
    std::optional<std::string> on_update;
    bool operator==(const AddForeignKey&) const = default;
  };
  struct AddUnique {
    ObjectRef table;
    std::string name;
    std::vector<std::string> columns;
    bool operator==(const AddUnique&) const = default;
  };
  struct AddCheck {
    ObjectRef table;
    std::string name;
    std::string expression;
    bool operator==(const AddCheck&) const = default;
  };
  struct DropConstraint {
    ObjectRef table;
    std::string name;
    ConstraintKind kind = ConstraintKind::check;
    bool operator==(const DropConstraint&) const = default;
  };
  struct TruncateTable {
    ObjectRef table;
    bool restart_identity = false;
    bool cascade = false;
    bool disable_foreign_keys = false;
    bool operator==(const TruncateTable&) const = default;
  };
  // Removes all rows by other means than truncate_table.
  struct EmptyTable {
    ObjectRef table;
    bool operator==(const EmptyTable&) const = default;
  };
  // A copy beside the source table.
  struct DuplicateTable {
    ObjectRef table;
    std::string new_name;
    bool with_data = false;
    bool operator==(const DuplicateTable&) const = default;
  };

  // The alternatives stand in the order of kSchemaChangeOps.
  using Variant =
      std::variant<CreateTable, DropTable, RenameTable, AddColumn, DropColumn, RenameColumn,
                   AlterColumn, CreateIndex, DropIndex, AddForeignKey, AddUnique, AddCheck,
                   DropConstraint, TruncateTable, EmptyTable, DuplicateTable>;
  Variant change;

  bool operator==(const SchemaChange&) const = default;
};

inline constexpr std::array<std::string_view, 16> kSchemaChangeOps = {
    "create_table",    "drop_table",      "rename_table", "add_column",
    "drop_column",     "rename_column",   "alter_column", "create_index",
    "drop_index",      "add_foreign_key", "add_unique",   "add_check",
    "drop_constraint", "truncate_table",  "empty_table",  "duplicate_table",
};

// Writers write the tag first, then every field in order, an absent value as
// null. Readers follow the common record rules, array form included.
void write_json(json::Writer& w, ConstraintKind kind);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, ConstraintKind& out);
void write_json(json::Writer& w, const ColumnDef& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, ColumnDef& out);
void write_json(json::Writer& w, const IndexColumn& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, IndexColumn& out);
void write_json(json::Writer& w, const DefaultChange& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, DefaultChange& out);
void write_json(json::Writer& w, const SchemaChange& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, SchemaChange& out);

// Reads one change of a command argument; the failure is the reading message.
std::expected<SchemaChange, std::string> read_schema_change(const json::Value& v);
// The "changes" array, element by element; the first failing element ends
// the read, so nothing of a partly valid list is kept.
std::expected<std::vector<SchemaChange>, std::string> read_schema_changes(const json::Value& v);

}  // namespace cv
