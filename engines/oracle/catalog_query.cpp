/*
 * Runs one dictionary statement on a connection and copies its answer into rows of optional text,
 * so callers never handle client types. oracle_catalog_rows prepares, executes and fetches, and
 * oracle_catalog_row keeps the first of its rows. oracle_run is a separate path without binds that
 * hands its secret to the error mapping. A failure at any step ends the call with a mapped error
 * and gives up the rows read so far.
 */
#include "engines/oracle/catalog_query.hpp"

#include "engines/oracle/errors.hpp"
#include "engines/oracle/prepare.hpp"
#include "engines/oracle/values.hpp"

namespace cv::oracle {

namespace {

// Passed for both limits of oracle_cell so that long dictionary texts come back uncut.
constexpr std::uint64_t kWhole = UINT64_MAX;

std::string hex_of(const Cell::Binary& binary) { return binary.head_hex; }

}  // namespace

Result<std::vector<CatalogRow>> oracle_catalog_rows(Connection& connection, std::string_view sql,
                                                    const CatalogBinds& binds) {
  auto mapped = [](const ClientError& e) { return std::unexpected(map_oracle_error(e, std::nullopt)); };
  ClientResult<std::unique_ptr<Statement>> statement = prepare_oracle_statement(connection, sql, binds, false, 0);
  if (!statement) return mapped(statement.error());
  // The unique_ptr above owns the statement, so this reference holds until the function returns.
  Statement& s = **statement;
  if (ClientResult<void> run = s.execute(); !run) return mapped(run.error());
  // A statement that is no query (a clean-up DELETE) answers no rows.
  if (s.type() != oci::OCI_STMT_SELECT) return std::vector<CatalogRow>{};
  ClientResult<std::vector<OracleColumn>> columns = oracle_columns(s.columns());
  if (!columns) return mapped(columns.error());
  std::vector<CatalogRow> rows;
  while (true) {
    ClientResult<bool> more = s.next();
    if (!more) return mapped(more.error());
    if (!*more) break;
    CatalogRow row;
    row.reserve(columns->size());
    for (std::size_t i = 0; i < columns->size(); ++i) {
      const Cell cell = oracle_cell(s.value(i), (*columns)[i], kWhole, kWhole);
      // NULL stays an absent value, which lets callers tell it from a text.
      if (cell.is_null()) {
        row.emplace_back(std::nullopt);
      } else if (const auto* binary = cell.get_if<Cell::Binary>()) {
        row.emplace_back(hex_of(*binary));
      } else {
        row.emplace_back(cell_display_text(cell));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::optional<CatalogRow>> oracle_catalog_row(Connection& connection, std::string_view sql,
                                                     const CatalogBinds& binds) {
  Result<std::vector<CatalogRow>> rows = oracle_catalog_rows(connection, sql, binds);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // No row is a success with an empty optional; the caller decides whether that means the object
  // is gone.
  if (rows->empty()) return std::optional<CatalogRow>();
  return std::optional<CatalogRow>(std::move(rows->front()));
}

Result<void> oracle_run(Connection& connection, std::string_view sql, std::optional<std::string_view> secret) {
  ClientResult<std::unique_ptr<Statement>> statement = connection.prepare(sql);
  if (!statement) return std::unexpected(map_oracle_error(statement.error(), secret));
  if (ClientResult<void> run = (*statement)->execute(); !run) return std::unexpected(map_oracle_error(run.error(), secret));
  return {};
}

}  // namespace cv::oracle
