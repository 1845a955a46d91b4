// SqlDialect: the small text forms in which engines differ (quoting, literals,
// parameter markers, paging, transaction words, statement limits). Every
// statement builder asks a dialect instead of spelling an engine's form.
//
// A dialect is a stateless constant: every operation is a pure function of its
// arguments, and one value may be used from any number of threads at once.
// The virtual functions that have a body hold the form most engines share; a
// dialect overrides only where its engine differs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine_kind.hpp"

namespace cv {

enum class CellKind : std::uint8_t;

struct ObjectRef;

class SqlDialect {
 public:
  virtual ~SqlDialect() = default;

  // The query language of the dialect.
  virtual Flavor flavor() const = 0;

  // The name, always quoted.
  virtual std::string quote_identifier(std::string_view name) const = 0;
  // The name, quoted only when needs_quoting says so.
  virtual std::string quote_if_needed(std::string_view name) const;
  // Whether the name must be quoted to be read back unchanged.
  virtual bool needs_quoting(std::string_view name) const = 0;

  // The text as a string literal of the engine.
  virtual std::string string_literal(std::string_view text) const = 0;
  // The marker of bind parameter `position` (counted from 1), cast where the
  // engine needs the column's declared type to bind it.
  virtual std::string typed_placeholder(std::size_t position,
                                        std::string_view declared_type) const = 0;
  // The marker of `value` (none: NULL) bound at `position` for a column of
  // `declared_type`, where `read_as` is the kind of the cell it was read
  // from (none: a value typed new). By default the typed placeholder: the
  // column's type decides what the value becomes.
  virtual std::string value_placeholder(std::size_t position, std::string_view declared_type,
                                        std::optional<std::string_view> value,
                                        std::optional<CellKind> read_as) const;
  // The literal a preview writes for that value, where the engine reads it
  // otherwise than value_placeholder's text would say; none: the preview's
  // own text or number literal.
  virtual std::optional<std::string> value_literal(std::string_view declared_type,
                                                   std::string_view value,
                                                   std::optional<CellKind> read_as) const;
  // Whether the language has no literal for that value (PartiQL writes no
  // bytes): a statement shown with its values in it still binds this one,
  // and the preview lists it. False by default.
  virtual bool has_no_literal(std::string_view declared_type, std::string_view value,
                              std::optional<CellKind> read_as) const;
  // The parameter text bound for that value where the engine would read the
  // bare text as another type than the column's or the cell's; none: the
  // text itself.
  virtual std::optional<std::string> typed_parameter(std::string_view declared_type, std::string_view value,
                                                     std::optional<CellKind> read_as) const;
  // The expression converted to text.
  virtual std::string cast_to_text(std::string_view expression) const = 0;
  // Whether values of the declared type compare for equality, so that the
  // column can take part in a row key.
  virtual bool is_key_type(std::string_view declared_type) const = 0;
  // A case-insensitive "contains" predicate of a column on a pattern value.
  virtual std::string contains_filter(std::string_view column, std::string_view value) const = 0;
  // How a column that its engine marks for reading through text is selected.
  virtual std::string select_expression(std::string_view expression,
                                        std::string_view declared_type) const;

  // Whether a row key matches a column of the declared type from the cell's
  // text bound as text (key_match), since no plain literal equals its value.
  virtual bool matches_key_as_text(std::string_view declared_type) const;
  // The condition that the column equals the cell's text `text_value`.
  virtual std::string key_match(std::string_view column, std::string_view text_value,
                                std::string_view declared_type) const;
  // The condition that a column of the declared type equals a number read
  // typed, exactly, whose text is `text_value`, where neither `=` nor
  // key_match finds it; none for the others.
  virtual std::optional<std::string> exact_key_match(std::string_view column,
                                                     std::string_view text_value,
                                                     std::string_view declared_type) const;

  // The part that qualifies an object's name (schema or database), if any.
  virtual std::optional<std::string> object_namespace(const ObjectRef& ref) const;
  // Whether statements name a table as database, schema and name.
  virtual bool uses_three_part_names() const;

  // The statement cut to one page of `limit` rows after `offset` rows.
  // `ordered` tells whether the statement already has an ORDER BY.
  virtual std::string limit_offset(std::string_view statement, bool ordered, std::uint64_t offset,
                                   std::uint64_t limit) const;
  // The marker of an untyped bind parameter (position counted from 1).
  virtual std::string placeholder(std::size_t position) const = 0;

  virtual std::string_view commit_statement() const;
  virtual std::string_view rollback_statement() const;
  virtual std::string_view begin_statement() const;

  // The text appended to a column definition to make it an identity column;
  // nullopt when the engine has none (an empty text means "nothing to add").
  virtual std::optional<std::string_view> identity_clause() const;
  // The clause inside "CREATE TABLE {} (LIKE {} {})" that copies a structure.
  virtual std::string_view copy_structure_clause() const;
  // Whether a duplicated table's identity columns keep the copied values.
  virtual bool copies_identity_values() const;
  // Whether an identity column refuses a default.
  virtual bool identity_excludes_default() const;
  // Whether the engine has no OFFSET, so the caller reads and drops the
  // skipped rows itself.
  virtual bool emulates_offset() const;
  // Whether a grid page may be ordered.
  virtual bool can_sort() const;
  // Whether a failed statement leaves an open transaction failed.
  virtual bool error_aborts_transaction() const;

  // A byte-string literal of bytes given as hexadecimal digits.
  virtual std::string binary_literal(std::string_view hex) const = 0;
  // The marker of bind parameter `position` whose text is hexadecimal digits
  // standing for bytes; none where the engine has no such decoding (the
  // bytes are then written as binary_literal).
  virtual std::optional<std::string> hex_parameter(std::size_t position) const;
  virtual std::string_view boolean_literal(bool value) const;

  // The most bind parameters one statement may carry.
  virtual std::size_t max_parameters() const;
  // The most rows one INSERT may carry (the largest value: no limit).
  virtual std::size_t max_insert_rows() const;

  // One INSERT of several rows. `table` and `columns` are already quoted;
  // each row is already a parenthesised value list.
  virtual std::string multi_row_insert(std::string_view table, std::string_view columns,
                                       std::span<const std::string> rows) const;
  // An INSERT of one row that takes every default. `first_column` (quoted)
  // is for engines that must name a column.
  virtual std::string default_values_insert(std::string_view table,
                                            std::optional<std::string_view> first_column) const;

  // The expression in a byte-wise ordering.
  virtual std::string binary_order(std::string_view expression,
                                   std::string_view declared_type) const;
  // Whether zoned date-time values are rewritten in one canonical form before
  // data compare compares them.
  virtual bool normalizes_zoned_time() const;

  // The object's name as a statement refers to it, every part quoted.
  virtual std::string table_reference(const ObjectRef& ref) const;
  // The object's name in its shortest readable form, parts quoted only when
  // needed; never with the database in front.
  virtual std::string qualified_name(const ObjectRef& ref) const;
};

inline constexpr std::size_t kDefaultMaxParameters = 65535;

// A script of MySQL-family statements whose texts escape with backslashes
// reads them so only while the server's NO_BACKSLASH_ESCAPES is off (on, a
// backslash is a character and every one would be doubled): its first lines
// turn the mode off for the session, its last puts the session's mode back.
inline constexpr std::string_view kMysqlBackslashEscapesOn =
    "SET @cv_sql_mode = @@SESSION.sql_mode;\n"
    "SET SESSION sql_mode = REPLACE(@@SESSION.sql_mode, 'NO_BACKSLASH_ESCAPES', '');\n";
inline constexpr std::string_view kMysqlSessionModeBack = "SET SESSION sql_mode = @cv_sql_mode;\n";
// A PostgreSQL script whose texts keep a backslash as a character (and use
// U&'' escapes) reads them so only with standard_conforming_strings on: its
// first line says so, as a dump's does.
inline constexpr std::string_view kPostgresStandardStringsOn = "SET standard_conforming_strings = on;\n";
inline constexpr std::string_view kPostgresStandardStringsLocal = "SET LOCAL standard_conforming_strings = on;\n";
inline bool writes_standard_strings(const SqlDialect& dialect) {
  return dialect.flavor() == Flavor::postgres && dialect.string_literal("\\") == "'\\'";
}
// A statement for the start of a PostgreSQL script's transaction: its
// statements name schemas only, so run on another database of the server
// they would change that one; this one fails there, before anything is
// changed, in words that name both databases. None for an empty name.
std::string postgres_database_check(const SqlDialect& dialect, std::string_view database);
inline constexpr std::size_t kNoInsertRowLimit = std::numeric_limits<std::size_t>::max();

// The dialect of a query language: the language's own forms, for callers
// that have a flavor but no session. The postgres entry is the PostgreSQL
// dialect (never Redshift's), the sqlite entry SQLite's (never D1's).
const SqlDialect& dialect_for_flavor(Flavor flavor);

// PostgreSQL's own form of a year before 1 AD ("0044-03-15 BC",
// "4713-11-24T00:00:00+00:00 BC") with the year signed and counted
// astronomically instead ("-0043-03-15", "-4712-11-24T00:00:00+00:00");
// none for any other text.
std::optional<std::string> signed_year_temporal_text(std::string_view text);

// A date or timestamp text whose year is signed and counted astronomically,
// as cells show years past 9999 and before 1 AD ("+12345-06-07",
// "-0043-03-15 10:00:00"), in the form the flavor's server reads: without
// the "+" (PostgreSQL and DuckDB refuse it), and for PostgreSQL, which has no
// year 0 and reads no "-", the year before 1 AD counted back with " BC" at
// the end. PostgreSQL's own form of such a year ("0044-03-15 BC") goes
// to every other flavor signed (-0043-03-15). None when the text needs no
// change.
std::optional<std::string> temporal_input_text(std::string_view text, Flavor flavor);

// The dialect values, for the engines that answer them.
const SqlDialect& postgres_dialect();  // postgres, cockroachdb, greenplum
const SqlDialect& redshift_dialect();
const SqlDialect& duckdb_dialect();
const SqlDialect& vertica_dialect();
const SqlDialect& mysql_dialect();  // mysql, mariadb, singlestore
const SqlDialect& clickhouse_dialect();
const SqlDialect& sqlserver_dialect();
const SqlDialect& oracle_dialect();
const SqlDialect& sqlite_dialect();  // sqlite, libsql
const SqlDialect& d1_dialect();

// Whether a SQLite column of the declared type keeps each value in the
// class it is given (no type, or BLOB): no affinity converts what it takes.
bool sqlite_keeps_any_class(std::string_view declared_type);
// The type a CAST names for a value to be held as a SQLite column of the
// declared type stores a number or a text that spells one, with that
// column's affinity in comparisons: NUMERIC (INTEGER affinity too), REAL or
// TEXT; empty for a column that keeps each value's class.
std::string sqlite_stored_cast(std::string_view declared_type);
const SqlDialect& snowflake_dialect();
const SqlDialect& bigquery_dialect();
const SqlDialect& mongo_dialect();
const SqlDialect& partiql_dialect();    // dynamodb
const SqlDialect& redis_dialect();      // redis, valkey, dragonfly
const SqlDialect& cql_dialect();        // cassandra, scylladb
const SqlDialect& query_dsl_dialect();  // elasticsearch
const SqlDialect& cypher_dialect();     // neo4j

}  // namespace cv
