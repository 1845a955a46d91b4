// The rows of an INSERT written without a column list, whose values go to
// the table's columns in order: what masking needs to tell which of them a
// credential column is given.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/statement_lexing.hpp"

namespace cv {

struct PositionalInsert {
  // The table as written: maybe qualified, maybe quoted ("s"."t", `t`), the
  // blanks around its dots left out.
  std::string table;
  // The table's name alone, its quotes left out.
  std::string name;
  // Each row's values, [begin, end) of each in the statement.
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> rows;
  // Whether the values' places cannot be read (a star over a derived table
  // or a WITH query): then every literal from `rest`, where the query
  // starts, may be a credential's.
  bool unread = false;
  std::size_t rest = 0;
  // How the literals were read.
  statement_lexing::Quoting quoting = statement_lexing::Quoting::either;
};

// The positional rows of `statement` when it is INSERT or REPLACE (with
// IGNORE, LOW_PRIORITY, OR REPLACE and the like, INTO or not, after a WITH
// list, EXPLAIN or PREPARE ... AS) into a table with no column list,
// followed by VALUES (or VALUE) rows or a query, whose select list is its
// one row; nullopt for any other statement (a column list, DEFAULT VALUES).
// Read by `quoting`; by either reading, the standard one first, for
// Quoting::either.
std::optional<PositionalInsert> positional_insert(
    std::string_view statement,
    statement_lexing::Quoting quoting = statement_lexing::Quoting::either);

// The stretches of `statement` to mask for `insert`: the literals' bodies
// (and a bare number, signed or not, or 0x string whole) of every value that goes to a column
// `columns` names as a credential's (credential_column_name), by position. Where `columns` is
// nullopt (the table's columns could not be read) the literals of every row are taken as one, since
// which is the credential cannot be told. Sorted, not overlapping.
std::vector<std::pair<std::size_t, std::size_t>> positional_credential_ranges(
    std::string_view statement, const PositionalInsert& insert,
    const std::optional<std::vector<std::string>>& columns);

// `statement` with the stretches positional_credential_ranges gives masked,
// the table's columns read by `columns_of` (nullopt where they cannot be
// read); the masked values appended to `values`, for the texts that may echo
// one (Duplicate entry 'pw'). Any other statement comes back whole.
std::string mask_positional_credentials(
    std::string_view statement,
    const std::function<std::optional<std::vector<std::string>>(const PositionalInsert&)>&
        columns_of,
    std::vector<std::string>& values);

// A run of a prepared statement: PostgreSQL's EXECUTE name (arguments) or
// MariaDB's EXECUTE name USING arguments; [begin, end) of each argument.
struct PreparedRun {
  std::string name;
  std::vector<std::pair<std::size_t, std::size_t>> arguments;
};
std::optional<PreparedRun> prepared_run(std::string_view statement);

// The name and the statement of PostgreSQL's PREPARE name [(types)] AS
// statement; nullopt for any other statement.
std::optional<std::pair<std::string, std::string>> prepared_as(std::string_view statement);

// `statement` (an EXECUTE, `run`) with the arguments masked that the
// prepared `text` places, by its $n or ? placeholders, in the values its
// positional INSERT gives credential columns (`columns_of` as for
// mask_positional_credentials); every argument where `text` is nullopt (not
// known) or its table's columns cannot be read. The masked values appended
// to `values`.
std::string mask_prepared_arguments(
    std::string_view statement, const PreparedRun& run, const std::optional<std::string>& text,
    const std::function<std::optional<std::vector<std::string>>(const PositionalInsert&)>&
        columns_of,
    std::vector<std::string>& values);

}  // namespace cv
