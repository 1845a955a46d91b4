// Writers and readers of schema changes.
#include "core/records/schema_change.hpp"

#include "core/records/field_list.hpp"

namespace cv {

// Field lists in table order (see field_list.hpp).
static void fields(ColumnDef& v, auto& f) {
  // The order of the calls is part of the wire format: it sets the order of written keys and the
  // positions of the array form, where ["id","int",false,null] is refused as 4 elements instead of
  // 5. The two generation members are not listed, so a column that goes through JSON comes back
  // without them.
  f.required("name", v.name)
      .required("data_type", v.data_type)
      .required("nullable", v.nullable)
      .optional("default", v.default_value)
      .required("identity", v.identity);
}

static void fields(IndexColumn& v, auto& f) {
  // A required flag must be sent even though the struct has an initial value; a missing
  // "descending" is an error, not false.
  f.required("name", v.name).required("descending", v.descending);
}

static void fields(DefaultChange::Set& v, auto& f) { f.required("expression", v.expression); }
// Nothing to read or write beyond the tag, so an "expression" sent along with "drop" is skipped
// like an unknown key.
static void fields(DefaultChange::Drop&, auto&) {}

static void fields(SchemaChange::CreateTable& v, auto& f) {
  // A table without a primary key has to send an empty array, since leaving the key out fails the
  // read.
  f.required("table", v.table)
      .required("columns", v.columns)
      .required("primary_key", v.primary_key);
}
static void fields(SchemaChange::DropTable& v, auto& f) {
  f.required("table", v.table).required("cascade", v.cascade);
}
static void fields(SchemaChange::RenameTable& v, auto& f) {
  f.required("table", v.table).required("new_name", v.new_name);
}
static void fields(SchemaChange::AddColumn& v, auto& f) {
  f.required("table", v.table).required("column", v.column);
}
static void fields(SchemaChange::DropColumn& v, auto& f) {
  f.required("table", v.table).required("column", v.column);
}
static void fields(SchemaChange::RenameColumn& v, auto& f) {
  f.required("table", v.table).required("column", v.column).required("new_name", v.new_name);
}
static void fields(SchemaChange::AlterColumn& v, auto& f) {
  // For the three optional fields a missing key and null both read as "leave it alone". Removing a
  // default therefore can't be asked for with null; it takes {"action":"drop"}.
  f.required("table", v.table)
      .required("column", v.column)
      .optional("data_type", v.data_type)
      .optional("nullable", v.nullable)
      .optional("default", v.default_change);
}
static void fields(SchemaChange::CreateIndex& v, auto& f) {
  f.required("table", v.table)
      .required("name", v.name)
      .required("columns", v.columns)
      .required("unique", v.unique);
}
static void fields(SchemaChange::DropIndex& v, auto& f) {
  f.required("table", v.table).required("name", v.name);
}
static void fields(SchemaChange::AddForeignKey& v, auto& f) {
  // Optional fields may be missing only in the object form. In the array form each of the seven
  // positions after the tag must be filled, with null for an unchosen action. The lengths of the
  // two column lists are not compared here.
  f.required("table", v.table)
      .required("name", v.name)
      .required("columns", v.columns)
      .required("target", v.target)
      .required("target_columns", v.target_columns)
      .optional("on_delete", v.on_delete)
      .optional("on_update", v.on_update);
}
static void fields(SchemaChange::AddUnique& v, auto& f) {
  f.required("table", v.table).required("name", v.name).required("columns", v.columns);
}
static void fields(SchemaChange::AddCheck& v, auto& f) {
  f.required("table", v.table).required("name", v.name).required("expression", v.expression);
}
static void fields(SchemaChange::DropConstraint& v, auto& f) {
  f.required("table", v.table).required("name", v.name).required("kind", v.kind);
}
static void fields(SchemaChange::TruncateTable& v, auto& f) {
  f.required("table", v.table)
      .required("restart_identity", v.restart_identity)
      .required("cascade", v.cascade)
      .required("disable_foreign_keys", v.disable_foreign_keys);
}
static void fields(SchemaChange::EmptyTable& v, auto& f) { f.required("table", v.table); }
static void fields(SchemaChange::DuplicateTable& v, auto& f) {
  f.required("table", v.table).required("new_name", v.new_name).required("with_data", v.with_data);
}

namespace {

// Entry i belongs to kConstraintKindNames[i], for example index 2 is "unique" in both. The pairing
// makes the wire names independent of the enum's own order, but the compiler checks only the
// sizes, so both arrays must be edited together.
constexpr std::array<ConstraintKind, 5> kConstraintKindsInNameOrder = {
    ConstraintKind::primary_key, ConstraintKind::foreign_key, ConstraintKind::unique,
    ConstraintKind::check, ConstraintKind::exclusion};

constexpr std::array<std::string_view, 2> kDefaultChangeVariants = {"Set", "Drop"};

// These names appear in error messages, such as "SchemaChange::AddForeignKey" for index 9. They
// must follow the order of kSchemaChangeOps and of the variant's alternatives.
constexpr std::array<std::string_view, 16> kSchemaChangeVariants = {
    "CreateTable",    "DropTable",     "RenameTable", "AddColumn",
    "DropColumn",     "RenameColumn",  "AlterColumn", "CreateIndex",
    "DropIndex",      "AddForeignKey", "AddUnique",   "AddCheck",
    "DropConstraint", "TruncateTable", "EmptyTable",  "DuplicateTable",
};
// Only the count is checked, 16 against 16. Two swapped entries would still compile and tie an op
// to the wrong alternative.
static_assert(std::variant_size_v<SchemaChange::Variant> == kSchemaChangeOps.size());

}  // namespace

// Searches for the kind and returns the name at the same position; a kind that is not in the array
// gives an empty view.
std::string_view constraint_kind_name(ConstraintKind kind) {
  for (std::size_t i = 0; i < kConstraintKindsInNameOrder.size(); ++i) {
    if (kConstraintKindsInNameOrder[i] == kind) return kConstraintKindNames[i];
  }
  return {};
}

void write_json(json::Writer& w, ConstraintKind kind) { w.value(constraint_kind_name(kind)); }

json::ReadStatus read_json(const json::Value& v, ConstraintKind& out) {
  // The position goes into a local first, so a name that is not recognised leaves `out` unchanged.
  std::size_t index = 0;
  auto st = json::read_enum_index(v, kConstraintKindNames, index);
  if (!st) return st;
  out = kConstraintKindsInNameOrder[index];
  return {};
}

void write_json(json::Writer& w, const ColumnDef& v) { record_fields::write_record(w, v); }
json::ReadStatus read_json(const json::Value& v, ColumnDef& out) {
  return record_fields::read_record(v, "ColumnDef", out);
}

void write_json(json::Writer& w, const IndexColumn& v) { record_fields::write_record(w, v); }
json::ReadStatus read_json(const json::Value& v, IndexColumn& out) {
  return record_fields::read_record(v, "IndexColumn", out);
}

void write_json(json::Writer& w, const DefaultChange& v) {
  // The active alternative selects the tag by position: Set is index 0 and is written as "set",
  // Drop is index 1 and is written as "drop".
  record_fields::write_tagged(w, "action", kDefaultChangeActions, v.change);
}
json::ReadStatus read_json(const json::Value& v, DefaultChange& out) {
  return record_fields::read_tagged(v, "DefaultChange", "action", kDefaultChangeActions,
                                    kDefaultChangeVariants, out.change);
}

void write_json(json::Writer& w, const SchemaChange& v) {
  record_fields::write_tagged(w, "op", kSchemaChangeOps, v.change);
}
json::ReadStatus read_json(const json::Value& v, SchemaChange& out) {
  // The position of the "op" text in kSchemaChangeOps decides which alternative is read. The tag
  // may stand after the other keys in an object, but comes first in the array form.
  return record_fields::read_tagged(v, "SchemaChange", "op", kSchemaChangeOps,
                                    kSchemaChangeVariants, out.change);
}

std::expected<SchemaChange, std::string> read_schema_change(const json::Value& v) {
  return json::from_value<SchemaChange>(v);
}

std::expected<std::vector<SchemaChange>, std::string> read_schema_changes(const json::Value& v) {
  return json::from_value<std::vector<SchemaChange>>(v);
}

}  // namespace cv
