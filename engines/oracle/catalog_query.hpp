// Catalog statements: one statement with positional binds on a connection
// the caller holds, its rows as lists of optional texts, whole and in the
// server's order. Errors are already mapped, without a password.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog_rows.hpp"
#include "core/error.hpp"
#include "engines/oracle/client/client.hpp"

namespace cv::oracle {

// Bind n (1-based) goes to the placeholder :n; an absent value binds NULL.
using CatalogBinds = std::vector<std::optional<std::string>>;

Result<std::vector<CatalogRow>> oracle_catalog_rows(Connection& connection, std::string_view sql,
                                                    const CatalogBinds& binds = {});
Result<std::optional<CatalogRow>> oracle_catalog_row(Connection& connection, std::string_view sql,
                                                     const CatalogBinds& binds = {});

// Runs a statement that returns no rows.
Result<void> oracle_run(Connection& connection, std::string_view sql, std::optional<std::string_view> secret = {});

}  // namespace cv::oracle
