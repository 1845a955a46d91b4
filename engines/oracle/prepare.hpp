// Preparing a statement for the server: binding the numbered placeholders
// and sizing the fetch array of a query from its row width.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/oracle/client/client.hpp"

namespace cv::oracle {

using BindValues = std::vector<std::optional<std::string>>;

inline constexpr std::uint32_t kDefaultFetchRows = 100;
inline constexpr std::uint32_t kMaxFetchRows = 1000;
inline constexpr std::uint64_t kFetchBytes = 4194304;
inline constexpr std::uint32_t kNoExpectedRows = 4294967295u;

// The row-width probe: parses the statement with DBMS_SQL and answers the
// summed column widths (:2) and whether a column is read whole (:3).
inline constexpr std::string_view kRowWidthProbeSql =
    "DECLARE c INTEGER := DBMS_SQL.OPEN_CURSOR; n INTEGER; d DBMS_SQL.DESC_TAB3; width PLS_INTEGER := 0; "
    "whole PLS_INTEGER := 0; BEGIN DBMS_SQL.PARSE(c, :1, DBMS_SQL.NATIVE); DBMS_SQL.DESCRIBE_COLUMNS3(c, n, d); "
    "DBMS_SQL.CLOSE_CURSOR(c); FOR i IN 1 .. n LOOP width := width + GREATEST(NVL(d(i).col_max_len, 0), 16); "
    "IF d(i).col_type IN (8, 24, 109, 112, 113, 114, 119) THEN whole := 1; END IF; END LOOP; :2 := width; "
    ":3 := whole; EXCEPTION WHEN OTHERS THEN IF DBMS_SQL.IS_OPEN(c) THEN DBMS_SQL.CLOSE_CURSOR(c); END IF; RAISE; "
    "END;";

// The fetch array for a query expected to give `expected_rows`, from the
// probe's answer (none when it failed or found a whole-value column).
std::uint32_t tuned_fetch_rows(std::uint32_t expected_rows, std::optional<std::uint64_t> width);

// A placeholder name that reads as an unsigned decimal (an optional "+",
// digits, no overflow).
std::optional<std::uint64_t> placeholder_number(std::string_view name);

// Binds :n to value n (1-based) for every placeholder n within the values;
// the other placeholders stay unbound.
ClientResult<void> bind_numbered(Statement& statement, const BindValues& values);

// Prepares, binds and, with `tune_fetch` for a query, sizes the fetch array.
ClientResult<std::unique_ptr<Statement>> prepare_oracle_statement(Connection& connection, std::string_view sql,
                                                                  const BindValues& values, bool tune_fetch,
                                                                  std::uint32_t expected_rows);

}  // namespace cv::oracle
