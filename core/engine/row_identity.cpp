// Settling the row key of a described table.
#include "core/engine/row_identity.hpp"

#include <utility>

#include "core/dialect/sql_dialect.hpp"

namespace cv {

namespace {

// Both describe overloads pass their engine reply through here. The mark is only ever set, never
// cleared, and row_identity stays empty, so a keyed table or a view keeps whatever the engine
// said.
Result<TableStructure> with_row_identity(Result<TableStructure> structure) {
  // An error has no structure to look at, so it must leave before the dereference below.
  if (!structure) return structure;
  // Views and other kinds are never edited through a whole-row match.
  if (structure->row_identity.empty() && structure->object.kind == ObjectKind::table) {
    structure->full_row_key = true;
  }
  return structure;
}

}  // namespace

Result<TableStructure> describe_with_row_identity(EngineSession& session, const ObjectRef& object) {
  return with_row_identity(session.describe_object(object));
}

Result<TableStructure> describe_with_row_identity(EngineSession& session, const ObjectRef& object,
                                                  std::uint32_t timeout_secs) {
  return with_row_identity(session.describe_object_within(object, timeout_secs));
}

std::vector<std::string> full_row_key_columns(const TableStructure& structure,
                                              const SqlDialect& dialect) {
  std::vector<std::string> names;
  if (!structure.full_row_key) return names;
  for (const StructureColumn& column : structure.columns) {
    // Both conditions must hold: a text column that is not editable is left out, and so is an
    // editable one of a type the dialect refuses.
    if (column.editable && dialect.is_key_type(column.data_type)) names.push_back(column.name);
  }
  return names;
}

Result<TableStructure> structure_for_edits(const EngineSession& session, const ObjectRef& object,
                                           bool full_row, const CachedStructureLookup& cached) {
  Result<std::shared_ptr<const TableStructure>> shared = cached(object);
  if (!shared) return std::unexpected(std::move(shared.error()));
  // A successful lookup can still hold a null pointer, which would otherwise be dereferenced by
  // the copy below.
  if (!*shared) return std::unexpected(AppError::internal("the schema cache gave no structure"));
  TableStructure copy = **shared;
  if (full_row && copy.row_identity.empty()) {
    // This has to run before the mark is cleared, since full_row_key_columns returns nothing
    // without it. For a keyless view whose mark is unset the identity therefore stays empty even
    // with full_row.
    copy.row_identity = full_row_key_columns(copy, session.dialect());
    copy.full_row_key = false;
  }
  return copy;
}

}  // namespace cv
