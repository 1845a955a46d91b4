// The Amazon Redshift catalog: relations (local and external), their
// columns with encodings and keys, constraints, sizes from svv_table_info,
// the text of SHOW statements, and the pure readers of the facts Redshift
// keeps only as text (constraint definitions, identity defaults).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/records/object_ref.hpp"
#include "engines/postgres/catalog/client.hpp"
#include "engines/postgres/catalog/relation.hpp"

namespace cv::postgres::catalog {

struct ExternalTableInfo {
  std::optional<std::string> location;
  std::optional<std::string> input_format;
  std::optional<std::string> output_format;
  std::optional<std::string> serialization_lib;
};

// Exactly one of the two is set.
struct RedshiftRelation {
  std::optional<RelationInfo> local;
  std::optional<ExternalTableInfo> external;
};

struct RedshiftColumn {
  std::string name;
  std::string data_type;
  bool not_null = false;
  std::optional<std::string> default_value;
  // Absent when the server prints none, nothing or "none".
  std::optional<std::string> encoding;
  bool dist_key = false;
  // 0 outside the sort key; negative in an interleaved sort key.
  std::int32_t sort_key_position = 0;
  std::optional<std::string> comment;
  std::uint32_t type_oid = 0;
};

struct ExternalColumn {
  RedshiftColumn column;
  bool partition = false;
};

// Bytes and rows of a table.
struct RedshiftTableSize {
  std::int64_t bytes = 0;
  std::int64_t rows = 0;
};

// not_found "{} no longer exists." with the Redshift qualified name.
AppError redshift_object_gone(const ObjectRef& object);

// A table or view of pg_class, else an external table.
Result<RedshiftRelation> find_redshift_relation(CatalogClient& client, const ObjectRef& object);
Result<std::vector<RedshiftColumn>> redshift_columns(CatalogClient& client, std::uint32_t oid);
// The columns of a late-binding view, which pg_attribute does not hold.
Result<std::vector<RedshiftColumn>> redshift_view_columns(CatalogClient& client,
                                                          const ObjectRef& object);
// Primary key, unique, foreign key and check constraints.
Result<std::vector<ConstraintInfo>> redshift_constraints(CatalogClient& client, std::uint32_t oid);
// Ordinary columns first, then the partition columns by partition key.
Result<std::vector<ExternalColumn>> redshift_external_columns(CatalogClient& client,
                                                              const ObjectRef& object);
// None when svv_table_info has no row or cannot be read.
std::optional<RedshiftTableSize> redshift_table_size(CatalogClient& client,
                                                     const ObjectRef& object);
// The first columns of the rows a SHOW statement prints, joined by line
// feeds; none when it fails or prints nothing.
std::optional<std::string> redshift_statement_text(CatalogClient& client, std::string_view sql);

std::optional<ConstraintInfo> read_redshift_constraint_row(const TextRow& row);

// The names in a parenthesised identifier list, unquoted.
std::vector<std::string> parse_identifier_list(std::string_view text);
// A "FOREIGN KEY (...) REFERENCES t(...)" definition; none for any other.
std::optional<ForeignKeyInfo> parse_foreign_key(std::string_view definition,
                                                const ObjectRef& source, std::string_view database,
                                                std::string_view name);
// The IDENTITY clause that a Redshift identity default stands for.
std::optional<std::string> redshift_identity_clause(std::string_view default_text);
// A structure column of a Redshift column.
StructureColumn redshift_column_info(const RedshiftColumn& column,
                                     std::span<const std::string> primary_key, bool external);
// The key columns of the first primary key among the constraints.
std::vector<std::string> redshift_primary_key_columns(std::span<const ConstraintInfo> constraints);

}  // namespace cv::postgres::catalog
