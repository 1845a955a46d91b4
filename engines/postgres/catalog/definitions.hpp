// Definition texts (DDL) of PostgreSQL, CockroachDB and Greenplum objects:
// what the server prints itself (views, indexes, triggers, functions) and
// what is built from the catalog (tables, sequences), plus the storage
// clauses that Greenplum tables add.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/records/object_ref.hpp"
#include "engines/postgres/catalog/client.hpp"

namespace cv::postgres::catalog {

// invalid_input "This object has no definition."
AppError no_definition();

// The definition of `object`; `legacy_server` for servers older than 10.
Result<std::string> object_definition_text(CatalogClient& client, const ObjectRef& object,
                                           bool legacy_server);

// The definition of a Greenplum-family object: the text above, with the
// storage clauses of a table spliced in.
Result<std::string> greenplum_definition_text(CatalogClient& client, const ObjectRef& object,
                                              bool legacy_server);

// The storage query of a Greenplum table ($1 the table's oid).
std::string greenplum_storage_statement(bool legacy_server);

// The clauses put between the closing parenthesis of the column list and
// its semicolon, one a line. The text is unchanged when it has no "\n);"
// or when there are no clauses.
std::string splice_table_clauses(std::string_view text, std::span<const std::string> clauses);

}  // namespace cv::postgres::catalog
