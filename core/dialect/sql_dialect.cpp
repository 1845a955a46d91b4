// The forms most engines share, and the dialect of each query language.
#include "core/dialect/sql_dialect.hpp"

#include <fmt/format.h>

#include "core/records/object_ref.hpp"

namespace cv {

// Whether quotes are needed is up to the dialect's own rules: for Snowflake CUSTOMERS comes back
// unchanged and Customers comes back in double quotes.
std::string SqlDialect::quote_if_needed(std::string_view name) const {
  return needs_quoting(name) ? quote_identifier(name) : std::string(name);
}

// The value and its kind are ignored here. Since typed_placeholder is virtual, a dialect that
// overrides just that method gets its own form from this one too; an override is needed only where
// the value itself changes the placeholder.
std::string SqlDialect::value_placeholder(std::size_t position, std::string_view declared_type,
                                          std::optional<std::string_view> /*value*/,
                                          std::optional<CellKind> /*read_as*/) const {
  return typed_placeholder(position, declared_type);
}

std::optional<std::string> SqlDialect::typed_parameter(std::string_view /*declared_type*/,
                                                       std::string_view /*value*/,
                                                       std::optional<CellKind> /*read_as*/) const {
  return std::nullopt;
}

std::optional<std::string> SqlDialect::value_literal(std::string_view /*declared_type*/,
                                                     std::string_view /*value*/,
                                                     std::optional<CellKind> /*read_as*/) const {
  return std::nullopt;
}

bool SqlDialect::has_no_literal(std::string_view /*declared_type*/, std::string_view /*value*/,
                                std::optional<CellKind> /*read_as*/) const {
  return false;
}

std::string SqlDialect::select_expression(std::string_view expression,
                                          std::string_view /*declared_type*/) const {
  return cast_to_text(expression);
}

bool SqlDialect::matches_key_as_text(std::string_view /*declared_type*/) const { return false; }

// The column is cast, not the value, so the comparison is made between texts. For BigQuery this
// gives CAST(`c` AS STRING) = @p1; text_value has to be finished SQL, as it is neither quoted nor
// escaped here.
std::string SqlDialect::key_match(std::string_view column, std::string_view text_value,
                                  std::string_view /*declared_type*/) const {
  return fmt::format("{} = {}", cast_to_text(column), text_value);
}

std::optional<std::string> SqlDialect::exact_key_match(std::string_view /*column*/,
                                                       std::string_view /*text_value*/,
                                                       std::string_view /*declared_type*/) const {
  return std::nullopt;
}

// A missing schema and an empty one both give nullopt, so table_reference and qualified_name need
// a single test and do not write an empty part followed by a dot.
std::optional<std::string> SqlDialect::object_namespace(const ObjectRef& ref) const {
  if (ref.schema && !ref.schema->empty()) return *ref.schema;
  return std::nullopt;
}

bool SqlDialect::uses_three_part_names() const { return false; }

// The clause is appended to the end of the statement, which must therefore come without a closing
// semicolon. Whether the rows are ordered makes no difference to this form.
std::string SqlDialect::limit_offset(std::string_view statement, bool /*ordered*/,
                                     std::uint64_t offset, std::uint64_t limit) const {
  if (offset == 0) return fmt::format("{} LIMIT {}", statement, limit);
  return fmt::format("{} LIMIT {} OFFSET {}", statement, limit, offset);
}

std::string_view SqlDialect::commit_statement() const { return "COMMIT"; }
std::string_view SqlDialect::rollback_statement() const { return "ROLLBACK"; }
std::string_view SqlDialect::begin_statement() const { return "BEGIN"; }

std::optional<std::string_view> SqlDialect::identity_clause() const { return std::nullopt; }
std::string_view SqlDialect::copy_structure_clause() const { return "INCLUDING ALL"; }
// The answers from here to error_aborts_transaction hold for a dialect that overrides none of
// them: copying identity values and sorting are taken as possible, and the other three traits as
// absent.
bool SqlDialect::copies_identity_values() const { return true; }
bool SqlDialect::identity_excludes_default() const { return false; }
bool SqlDialect::emulates_offset() const { return false; }
bool SqlDialect::can_sort() const { return true; }
bool SqlDialect::error_aborts_transaction() const { return false; }

std::optional<std::string> SqlDialect::hex_parameter(std::size_t /*position*/) const {
  return std::nullopt;
}

std::string_view SqlDialect::boolean_literal(bool value) const { return value ? "TRUE" : "FALSE"; }

// Both limits are only reported. multi_row_insert does not look at them, so its caller has to cut
// the rows to size.
std::size_t SqlDialect::max_parameters() const { return kDefaultMaxParameters; }
std::size_t SqlDialect::max_insert_rows() const { return kNoInsertRowLimit; }

// There must be at least one row: with none the text would stop after VALUES, which is not a
// complete statement. Each row comes in with its own parentheses, so (1) and (2) give VALUES (1),
// (2).
std::string SqlDialect::multi_row_insert(std::string_view table, std::string_view columns,
                                         std::span<const std::string> rows) const {
  return fmt::format("INSERT INTO {} ({}) VALUES {}", table, columns, fmt::join(rows, ", "));
}

// The column is offered for dialects that have to name one, as BigQuery does with VALUES
// (DEFAULT); this form has no use for it.
std::string SqlDialect::default_values_insert(
    std::string_view table, std::optional<std::string_view> /*first_column*/) const {
  return fmt::format("INSERT INTO {} DEFAULT VALUES", table);
}

std::string SqlDialect::binary_order(std::string_view expression,
                                     std::string_view /*declared_type*/) const {
  return std::string(expression);
}

bool SqlDialect::normalizes_zoned_time() const { return false; }

// Every part is quoted, needed or not, so this text does not depend on the reserved words or the
// folding of names. SALES, PUBLIC and Orders give "SALES"."PUBLIC"."Orders" in Snowflake.
std::string SqlDialect::table_reference(const ObjectRef& ref) const {
  const std::optional<std::string> ns = object_namespace(ref);
  std::string out;
  // The database stands in front only with a schema entry, even an empty one:
  // an empty schema gives database and name, never an empty middle part.
  if (uses_three_part_names() && ref.schema && !ref.database.empty()) {
    out = quote_identifier(ref.database);
    out += '.';
  }
  if (ns) {
    out += quote_identifier(*ns);
    out += '.';
  }
  out += quote_identifier(ref.name);
  return out;
}

// The database is left out even for dialects with three-part names, and quotes are added part by
// part only where needed: the same object gives PUBLIC."Orders".
std::string SqlDialect::qualified_name(const ObjectRef& ref) const {
  const std::optional<std::string> ns = object_namespace(ref);
  if (!ns) return quote_if_needed(ref.name);
  return fmt::format("{}.{}", quote_if_needed(*ns), quote_if_needed(ref.name));
}

const SqlDialect& dialect_for_flavor(Flavor flavor) {
  // There is no default label, so a compiler that checks switches over enumerations can point out
  // a new flavor that has no case yet.
  switch (flavor) {
    case Flavor::postgres:
      return postgres_dialect();
    case Flavor::mysql:
      return mysql_dialect();
    case Flavor::sqlserver:
      return sqlserver_dialect();
    case Flavor::oracle:
      return oracle_dialect();
    case Flavor::clickhouse:
      return clickhouse_dialect();
    case Flavor::duckdb:
      return duckdb_dialect();
    case Flavor::sqlite:
      return sqlite_dialect();
    case Flavor::snowflake:
      return snowflake_dialect();
    case Flavor::bigquery:
      return bigquery_dialect();
    case Flavor::vertica:
      return vertica_dialect();
    case Flavor::mongodb:
      return mongo_dialect();
    case Flavor::partiql:
      return partiql_dialect();
    case Flavor::redis:
      return redis_dialect();
    case Flavor::cql:
      return cql_dialect();
    case Flavor::query_dsl:
      return query_dsl_dialect();
    case Flavor::cypher:
      return cypher_dialect();
  }
  // Only a value outside the enumeration gets here.
  return postgres_dialect();
}

// Turns a BC year into the signed count that has a year 0: 0044-03-15 BC becomes -0043-03-15. The
// result is nullopt when the text does not have that form.
std::optional<std::string> signed_year_temporal_text(std::string_view text) {
  if (!text.ends_with(" BC")) return std::nullopt;
  std::size_t end = 0;
  std::uint64_t back = 0;
  // Stopping at ten digits keeps the sum far below the limit of 64 bits. A longer year leaves a
  // digit at the stop position, and the test for '-' below then turns it down.
  while (end < text.size() && end < 10 && text[end] >= '0' && text[end] <= '9') {
    back = back * 10 + static_cast<std::uint64_t>(text[end] - '0');
    ++end;
  }
  // Year 0 is refused because the BC count starts at 1; it would also make back - 1 wrap around in
  // the unsigned type.
  if (end < 4 || back == 0 || end >= text.size() || text[end] != '-') return std::nullopt;
  // The 3 is the length of " BC". For 0044-03-15 BC that is 13 - 3 - 4 = 6 characters, "-03-15"; a
  // time after the date is kept as well.
  const std::string_view rest = text.substr(end, text.size() - 3 - end);
  // 1 BC is year 0 and is written as 0000 without a minus; 44 BC gives 43, padded to -0043.
  return back == 1 ? fmt::format("0000{}", rest) : fmt::format("-{:04}{}", back - 1, rest);
}

std::optional<std::string> temporal_input_text(std::string_view text, Flavor flavor) {
  // PostgreSQL reads its own form of a year before 1 AD as it is; other
  // servers read the year signed.
  if (text.ends_with(" BC")) return flavor == Flavor::postgres ? std::nullopt : signed_year_temporal_text(text);
  // Nearly every date starts with a year of 1 AD or later without a sign,
  // which stays as it is: an import asks this of every date it writes.
  if (!text.empty() && text.front() >= '1' && text.front() <= '9') return std::nullopt;
  // An empty text gets this far too. Its year is empty, so the length check below returns before
  // text.front() is read again.
  const bool sign = text.starts_with('+') || text.starts_with('-');
  std::size_t end = sign ? 1 : 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  const std::string_view year = text.substr(sign ? 1 : 0, end - (sign ? 1 : 0));
  if (year.size() < 4 || end >= text.size() || text[end] != '-') return std::nullopt;
  const std::string_view rest = text.substr(end);
  // An unsigned 0000 counts as before 1 AD as well, since year 0 is 1 BC. A year such as 0044 has
  // a digit other than 0 and does not.
  const bool before_1_ad =
      text.front() == '-' || year.find_first_not_of('0') == std::string_view::npos;
  if (flavor == Flavor::postgres && before_1_ad) {
    // Astronomical year -n is (n + 1) BC; year 0 is 1 BC.
    std::uint64_t back = 0;
    for (const char c : year) back = back * 10 + static_cast<std::uint64_t>(c - '0');
    // Undoes signed_year_temporal_text: -0043-03-15 becomes 0044-03-15 BC, and 0000-01-01 becomes
    // 0001-01-01 BC. The rest includes any time, so BC comes at the very end.
    return fmt::format("{:04}{} BC", back + 1, rest);
  }
  // Only the plus is dropped: +12024-01-01 becomes 12024-01-01. A minus year for another server
  // already has the signed form, so nullopt leaves it alone.
  if (text.front() == '+') return std::string(text.substr(1));
  return std::nullopt;
}

// An empty name gives an empty string, so no check is written. The statement has to run before the
// rest of the script, and the run has to stop at its error, for the words "nothing was changed" to
// hold. It ends in a line feed, so the script can follow directly.
std::string postgres_database_check(const SqlDialect& dialect, std::string_view database) {
  if (database.empty()) return {};
  // A cast of the words to a number fails with them in its message; a plain
  // SELECT, as every server of the family takes it (DO is not everywhere).
  const std::string name = dialect.string_literal(database);
  return fmt::format(
      "SELECT CASE WHEN current_database() = {0} THEN 0 ELSE CAST('This script changes the database ' || {0} || "
      "', but this session is on the database ' || current_database() || '; nothing was changed.' AS integer) END "
      "AS database_check;\n",
      name);
}

}  // namespace cv
