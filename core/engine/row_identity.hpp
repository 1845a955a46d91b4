// Table structures with their row key settled: the key the engine found or,
// for a table without one, the whole row. The table-structure, generated
// SQL, grid-edit, schema-diff and data-compare commands read structures
// through these.
//
// A structure without a row identity marks the whole-row case with
// full_row_key; the columns then matched are not stored but taken from the
// columns by full_row_key_columns, so a reader of row_identity alone never
// mistakes them for a key.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/records/object_ref.hpp"

namespace cv {

class SqlDialect;

// The structure of `object` as the session's engine describes it. When the
// engine found no row identity and the object it described is a table (the
// kind the engine found), full_row_key is set
// (whatever the engine said); otherwise the structure stays as the engine
// gave it. Errors: the engine's record, unchanged.
Result<TableStructure> describe_with_row_identity(EngineSession& session, const ObjectRef& object);
// The same, the engine's read held to the statement time-out
// (describe_object_within).
Result<TableStructure> describe_with_row_identity(EngineSession& session, const ObjectRef& object,
                                                  std::uint32_t timeout_secs);

// The columns a row is matched on as a whole: with full_row_key set, the
// editable columns whose declared type `dialect` accepts as a key type, in
// table order (possibly none); without it, none.
std::vector<std::string> full_row_key_columns(const TableStructure& structure,
                                              const SqlDialect& dialect);

// Where structure_for_edits takes a structure from: the session's schema
// cache, which fills itself through describe_with_row_identity.
using CachedStructureLookup =
    std::function<Result<std::shared_ptr<const TableStructure>>(const ObjectRef& object)>;

// The structure of `object` prepared for grid edits, as a private copy so
// the cached entry stays unchanged. With `full_row` set and no row
// identity, the full-row key columns become the row identity and
// full_row_key is cleared: the edits then match rows on all those columns.
// Without `full_row` the copy is the cached structure as it is. Errors: the
// lookup's, unchanged.
Result<TableStructure> structure_for_edits(const EngineSession& session, const ObjectRef& object,
                                           bool full_row, const CachedStructureLookup& cached);

}  // namespace cv
