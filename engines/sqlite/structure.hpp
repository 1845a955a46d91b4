// The structure of one SQLite table or view: columns, the primary key,
// UNIQUE constraints and foreign keys, CREATE INDEX indexes, the row key and
// the row estimate, read through a CatalogExecutor.
#pragma once

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "engines/sqlite/catalog.hpp"

namespace cv::sqlite {

// The structure of `object` (a table or view of its database). The row key
// is the primary key, else the first unique index over NOT NULL columns,
// else empty (always empty for a view); SQLite's rowid is never used.
// Fails with "{} no longer exists." when the name is no table or view.
Result<TableStructure> read_table_structure(CatalogExecutor& executor, const ObjectRef& object);

// Whether a column is the table's INTEGER PRIMARY KEY (the seven letters in
// any case, nothing added), which aliases the rowid.
bool is_rowid_alias_type(std::string_view declared_type);

}  // namespace cv::sqlite
