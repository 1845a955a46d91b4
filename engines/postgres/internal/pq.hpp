// libpq helpers shared by the engine's sources; never included by headers
// that other modules see.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engines/postgres/connection.hpp"
#include "engines/postgres/errors.hpp"
#include "engines/postgres/values.hpp"

namespace cv::postgres::pq {

using Result = PgResult;

// The failure a result reports: the server's error fields when it carries a
// SQLSTATE, else the client library's text.
PgFailure failure_of(const PGresult* result, PGconn* conn);
// The connection's last error text as a failure.
PgFailure connection_failure(PGconn* conn);

// Whether the result is a success of a statement (rows or a command).
inline bool succeeded(const PGresult* r) {
  if (r == nullptr) return false;
  const ExecStatusType s = PQresultStatus(r);
  return s == PGRES_TUPLES_OK || s == PGRES_COMMAND_OK || s == PGRES_SINGLE_TUPLE ||
         s == PGRES_EMPTY_QUERY;
}

// Text parameters as libpq takes them: pointers into `texts`, null for NULL.
std::vector<const char*> param_pointers(std::span<const std::optional<std::string>> texts);

// The number that ends the command tag ("INSERT 0 3" gives 3); 0 when the
// tag ends in a word.
std::uint64_t affected_rows(const PGresult* r);

// The types of the result's columns in order, and their metadata.
std::vector<std::uint32_t> column_oids(const PGresult* r);
std::vector<ColumnMeta> column_metas(const PGresult* r, std::span<const PgTypeRef> types);

// Row `row` of `r` (binary format) decoded under `limits`.
CellRow decode_row(const PGresult* r, int row, std::span<const PgTypeRef> types,
                   const CellLimits& limits);
// The same row written into `out`, resized to the column count; a row
// reused from an earlier batch keeps its vector.
void decode_row_into(const PGresult* r, int row, std::span<const PgTypeRef> types,
                     const CellLimits& limits, CellRow& out);

// Row `row` of `r` (text format) as optional texts.
std::vector<std::optional<std::string>> text_row(const PGresult* r, int row);

}  // namespace cv::postgres::pq
