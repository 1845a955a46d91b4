// What schema statements say about one column: the checks of user-entered
// names, types, defaults and check expressions, the column definition of
// CREATE TABLE and ADD COLUMN, and the statements that change an existing
// column, engine by engine. Pure text over the session's dialect.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/records/object_ref.hpp"
#include "core/records/schema_change.hpp"

namespace cv {

class SqlDialect;

// Accepts a name of at most 128 bytes, not blank, without control
// characters; otherwise invalid_input "{label} must be 1–128 characters.".
// The name is used untrimmed afterwards.
[[nodiscard]] Result<void> check_object_name(std::string_view label, std::string_view name);

// The names quoted and joined by ", "; none fails with "Choose at least one
// column.", a bad name as check_object_name with "Column names".
Result<std::string> quoted_column_list(const SqlDialect& dialect,
                                       std::span<const std::string> names);

// The trimmed expression after the filter checks; blank fails with "Enter
// the {label}.".
Result<std::string> check_expression(const SqlDialect& dialect, std::string_view expression,
                                     std::string_view label);

// The trimmed type when it is a plausible column type of the dialect's
// flavor: words, numbers, parentheses and a few symbols only, string
// literals only inside enum and set.
Result<std::string> check_column_type(const SqlDialect& dialect, std::string_view type);

// "Nullable(type)" for a nullable ClickHouse column not already wrapped.
std::string clickhouse_nullable_type(std::string_view type, bool nullable);

// The column as CREATE TABLE and ADD COLUMN write it.
Result<std::string> column_definition(const SqlDialect& dialect, const ColumnDef& column);

// The length n of a PostgreSQL type of bounded text (character varying(n),
// varchar(n), character(n), char(n), with or without a collation), which a
// cast cuts values to silently but an assignment refuses them past.
std::optional<std::size_t> bounded_text_length(std::string_view type);

// The statements of an alter_column change. `structure` is needed on the
// MySQL family, SQL Server and ClickHouse when the type or nullability
// changes, since their ALTER restates the column.
Result<std::vector<std::string>> alter_column_statements(
    const SqlDialect& dialect, const ObjectRef& table, std::string_view column,
    const std::optional<std::string>& data_type, std::optional<bool> nullable,
    const std::optional<DefaultChange>& default_change, const TableStructure* structure);

// The MODIFY COLUMN clause that restates `current` with the changes: its
// default, ON UPDATE, collation other than the table's, AUTO_INCREMENT and
// comment are kept unless changed.
Result<std::string> mysql_modify_column(const SqlDialect& dialect, const StructureColumn& current,
                                        const std::optional<std::string>& data_type,
                                        std::optional<bool> nullable,
                                        const std::optional<DefaultChange>& default_change);

// A listing word: NULL and expressions unchanged, any other plain word
// quoted.
std::string quote_column_word(const SqlDialect& dialect, std::string_view word);

}  // namespace cv
