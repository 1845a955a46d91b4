// Truncate, empty and duplicate statements by flavor.
#include "core/schema/table_action_sql.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/schema/column_sql.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/text.hpp"

namespace cv {
namespace {

using Statements = std::vector<std::string>;

// Checks whole-table actions against what the engine offers and writes the SQL for them.
// check_table_action is meant to run first, because the builders do not reject every option an
// engine lacks. table_action_statements then sends the change to the truncate, empty or duplicate
// builder. The builders do not contact the server: structure and definition arrive as pointers
// fetched by the caller, and a null one that is needed gives an error. The statements returned
// build on each other and must run in order.
AppError refusal(const TableActionInfo& action) {
  // A refused entry without a note gives an empty message, where reading the optional directly
  // would not be valid.
  return AppError::unsupported(action.note.value_or(""));
}

// table_action_statements applies this to all three actions before any SQL is written, so a
// reference of another kind gets no statements.
Result<void> require_table(const ObjectRef& table) {
  if (table.kind != ObjectKind::table) {
    return std::unexpected(AppError::invalid_input(fmt::format("{} is not a table.", table.name)));
  }
  return {};
}

// A null here is an internal error, not invalid input: the caller did not fetch the structure, and
// the user cannot correct that.
Result<const TableStructure*> require_structure(const TableStructure* structure) {
  if (structure == nullptr) {
    return std::unexpected(AppError::internal("Duplicating a table needs its structure."));
  }
  return structure;
}

// Names the columns on both sides in the same order, so values do not depend on column positions.
// With columns id (identity), a and b (generated), the result is INSERT INTO target (id, a) SELECT
// id, a FROM source.
std::string copy_rows_sql(const SqlDialect& dialect, std::string_view target,
                          std::string_view source, const TableStructure& structure,
                          std::string_view suffix) {
  std::vector<std::string> names;
  for (const StructureColumn& column : structure.columns) {
    // Databases refuse explicit values for computed columns and fill them in themselves. Identity
    // columns stay in the list even if also marked generated, so the copy keeps the original ids.
    if (column.generated && !column.identity) continue;
    names.push_back(dialect.quote_identifier(column.name));
  }
  const std::string list = fmt::format("{}", fmt::join(names, ", "));
  // The suffix follows the column list directly, so it must bring its own leading space.
  return fmt::format("INSERT INTO {} ({}){} SELECT {} FROM {}", target, list, suffix, list, source);
}

// Writes the primary key for copies made from a SELECT, which do not carry it over. The primary
// index is preferred because it lists the key columns in key order; the column flags give only
// table order and serve as the fallback. Returns nothing for a table without a key.
std::optional<std::string> primary_key_after_copy(const SqlDialect& dialect, std::string_view target,
                                                  const TableStructure& structure) {
  std::vector<std::string> key;
  for (const IndexInfo& index : structure.indexes) {
    // A primary index that lists no columns is passed over, so the column flags can still supply
    // the key.
    if (index.primary && !index.columns.empty()) {
      key = index.columns;
      break;
    }
  }
  if (key.empty()) {
    for (const StructureColumn& column : structure.columns) {
      if (column.primary_key) key.push_back(column.name);
    }
  }
  if (key.empty()) return std::nullopt;
  for (std::string& name : key) name = dialect.quote_identifier(name);
  return fmt::format("ALTER TABLE {} ADD PRIMARY KEY ({})", target, fmt::join(key, ", "));
}

// Works on tokens, so a column quoted as "autoincrement" does not count, being a quoted identifier
// and not a word. Case is ignored.
bool mentions_autoincrement(std::string_view definition) {
  for (const Token& token : tokenize_sql(definition, Flavor::sqlite)) {
    if (token.kind == TokenKind::word &&
        sql_text::iequals(token_text(definition, token), "AUTOINCREMENT")) {
      return true;
    }
  }
  return false;
}

// Reads only the options its flavor's branch uses: DuckDB and CQL ignore all three flags, while
// the default branch adds RESTART IDENTITY and CASCADE whenever they are set.
Result<Statements> truncate_statements(const SqlDialect& dialect,
                                       const SchemaChange::TruncateTable& change,
                                       const std::string* definition) {
  const std::string table = dialect.table_reference(change.table);
  switch (dialect.flavor()) {
    case Flavor::duckdb:
    case Flavor::cql:
      return Statements{fmt::format("TRUNCATE {}", table)};
    case Flavor::mysql:
      if (change.disable_foreign_keys) {
        // FOREIGN_KEY_CHECKS is a session variable, so the three statements work together only on
        // one connection and in this order.
        return Statements{"SET FOREIGN_KEY_CHECKS = 0", fmt::format("TRUNCATE TABLE {}", table),
                          "SET FOREIGN_KEY_CHECKS = 1"};
      }
      return Statements{fmt::format("TRUNCATE TABLE {}", table)};
    case Flavor::sqlite: {
      Statements out{fmt::format("DELETE FROM {}", table)};
      if (!change.restart_identity) return out;
      if (definition == nullptr) {
        return std::unexpected(AppError::internal("Resetting the row ids needs the table's definition."));
      }
      // SQLite creates sqlite_sequence only once a table with AUTOINCREMENT exists, and deleting
      // from it before that is an error. Other tables need no reset: once empty, their row ids
      // start from 1 again.
      if (mentions_autoincrement(*definition)) {
        // Starting from the table's own reference keeps its database and schema, so the sequence
        // table beside it is the one addressed.
        ObjectRef sequence = change.table;
        sequence.name = "sqlite_sequence";
        // sqlite_sequence stores table names as values, hence a string literal and not a quoted
        // identifier.
        out.push_back(fmt::format("DELETE FROM {} WHERE name = {}", dialect.table_reference(sequence),
                                  dialect.string_literal(change.table.name)));
      }
      return out;
    }
    default: {
      std::string sql = fmt::format("TRUNCATE TABLE {}", table);
      // The order matters to PostgreSQL's grammar: with both flags set the result is TRUNCATE
      // TABLE t RESTART IDENTITY CASCADE.
      if (change.restart_identity) sql += " RESTART IDENTITY";
      if (change.cascade) sql += " CASCADE";
      return Statements{std::move(sql)};
    }
  }
}

std::string empty_statement(const SqlDialect& dialect, const ObjectRef& table) {
  const std::string ref = dialect.table_reference(table);
  // ClickHouse and BigQuery reject a DELETE without WHERE, so they get a condition that is true
  // for every row.
  switch (dialect.flavor()) {
    case Flavor::clickhouse:
      return fmt::format("DELETE FROM {} WHERE 1", ref);
    case Flavor::bigquery:
      return fmt::format("DELETE FROM {} WHERE TRUE", ref);
    default:
      return fmt::format("DELETE FROM {}", ref);
  }
}

// Creates the copy in the original's database and schema under the new name, then adds rows and
// keys as the flavor needs. Steps that fail return an error in place of the statements gathered so
// far.
Result<Statements> duplicate_statements(const SqlDialect& dialect,
                                        const SchemaChange::DuplicateTable& change,
                                        const TableStructure* structure,
                                        const std::string* definition) {
  CV_TRY(check_object_name("The new name", change.new_name));
  if (change.new_name == change.table.name) {
    return std::unexpected(AppError::invalid_input("Choose a name other than the original's."));
  }
  ObjectRef copy;
  copy.kind = ObjectKind::table;
  copy.database = change.table.database;
  copy.schema = change.table.schema;
  copy.name = change.new_name;
  const std::string target = dialect.table_reference(copy);
  const std::string source = dialect.table_reference(change.table);
  // Used where the copy is made by a SELECT: a condition that no row meets creates the columns and
  // copies no data.
  const std::string_view row_suffix = change.with_data ? "" : " WHERE 1 = 0";
  Statements out;
  switch (dialect.flavor()) {
    case Flavor::postgres: {
      auto found = require_structure(structure);
      if (!found) return std::unexpected(std::move(found.error()));
      out.push_back(fmt::format("CREATE TABLE {} (LIKE {} {})", target, source,
                                dialect.copy_structure_clause()));
      if (!change.with_data) break;
      std::vector<const StructureColumn*> identity;
      for (const StructureColumn& column : structure->columns) {
        if (column.identity) identity.push_back(&column);
      }
      // PostgreSQL refuses explicit values for GENERATED ALWAYS identity columns unless the INSERT
      // says OVERRIDING SYSTEM VALUE.
      if (dialect.copies_identity_values() && !identity.empty()) {
        out.push_back(copy_rows_sql(dialect, target, source, *structure, " OVERRIDING SYSTEM VALUE"));
        for (const StructureColumn* column : identity) {
          // The quoted form serves as an identifier inside MAX, while pg_get_serial_sequence takes
          // the raw column name as a string and does not parse quotes in it.
          const std::string quoted = dialect.quote_identifier(column->name);
          // Inserting explicit ids does not advance the copy's own sequence. If the copied ids are
          // 1, 2 and 7, setval stores 7 and the next insert gets 8; without this it would start
          // again at 1 and collide. For an empty copy HAVING leaves no row, so setval is not
          // called.
          out.push_back(fmt::format(
              "SELECT setval(pg_get_serial_sequence({}, {}), MAX({})) FROM {} HAVING MAX({}) IS NOT "
              "NULL",
              dialect.string_literal(target), dialect.string_literal(column->name), quoted, target,
              quoted));
        }
      } else {
        out.push_back(copy_rows_sql(dialect, target, source, *structure, ""));
      }
      break;
    }
    case Flavor::mysql:
      out.push_back(fmt::format("CREATE TABLE {} LIKE {}", target, source));
      // LIKE creates an empty table, so the structure is required only when rows follow.
      if (change.with_data) {
        auto found = require_structure(structure);
        if (!found) return std::unexpected(std::move(found.error()));
        out.push_back(copy_rows_sql(dialect, target, source, *structure, ""));
      }
      break;
    case Flavor::sqlserver:
    case Flavor::oracle: {
      out.push_back(dialect.flavor() == Flavor::sqlserver
                        ? fmt::format("SELECT * INTO {} FROM {}{}", target, source, row_suffix)
                        : fmt::format("CREATE TABLE {} AS SELECT * FROM {}{}", target, source,
                                      row_suffix));
      // Needed even for a copy without rows, because the primary key is rebuilt from it.
      auto found = require_structure(structure);
      if (!found) return std::unexpected(std::move(found.error()));
      if (auto key = primary_key_after_copy(dialect, target, *structure)) out.push_back(std::move(*key));
      break;
    }
    case Flavor::clickhouse:
      out.push_back(fmt::format("CREATE TABLE {} AS {}", target, source));
      // No column list is needed: the new table has the same columns in the same order.
      if (change.with_data) out.push_back(fmt::format("INSERT INTO {} SELECT * FROM {}", target, source));
      break;
    case Flavor::duckdb:
    case Flavor::sqlite: {
      if (definition == nullptr) {
        return std::unexpected(AppError::internal("Duplicating a table needs its definition."));
      }
      // The target is already a quoted, qualified reference, and it replaces the whole name in the
      // original CREATE TABLE.
      auto create = rename_create_statement(*definition, dialect.flavor(), target);
      if (!create) return std::unexpected(std::move(create.error()));
      out.push_back(std::move(*create));
      if (change.with_data) {
        auto found = require_structure(structure);
        if (!found) return std::unexpected(std::move(found.error()));
        out.push_back(copy_rows_sql(dialect, target, source, *structure, ""));
      }
      break;
    }
    case Flavor::snowflake:
      // One statement does either job: CLONE brings the rows along, LIKE only the structure.
      out.push_back(fmt::format("CREATE TABLE {} {} {}", target, change.with_data ? "CLONE" : "LIKE", source));
      break;
    case Flavor::bigquery:
      out.push_back(fmt::format("CREATE TABLE {} {} {}", target, change.with_data ? "COPY" : "LIKE", source));
      break;
    case Flavor::vertica:
      out.push_back(fmt::format("CREATE TABLE {} LIKE {} INCLUDING PROJECTIONS", target, source));
      if (change.with_data) out.push_back(fmt::format("INSERT INTO {} SELECT * FROM {}", target, source));
      break;
    default:
      return std::unexpected(AppError::unsupported("Document collections have no SQL table actions."));
  }
  return out;
}

}  // namespace

// Passes any change that is not one of the three table actions. For a truncate, availability is
// tested before the options, and only the first missing option is reported: with RESTART IDENTITY
// and CASCADE both missing, the message names RESTART IDENTITY.
Result<void> check_table_action(const TableActions& notes, const SchemaChange& change) {
  if (const auto* truncate = std::get_if<SchemaChange::TruncateTable>(&change.change)) {
    if (!notes.truncate.available) return std::unexpected(refusal(notes.truncate));
    const auto missing = [](std::string_view option) {
      return std::unexpected(
          AppError::unsupported(fmt::format("This engine has no {} for TRUNCATE.", option)));
    };
    if (truncate->restart_identity && !notes.truncate_restart_identity) return missing("RESTART IDENTITY");
    if (truncate->cascade && !notes.truncate_cascade) return missing("CASCADE");
    if (truncate->disable_foreign_keys && !notes.truncate_disable_foreign_keys) {
      return missing("foreign key switch");
    }
  } else if (std::holds_alternative<SchemaChange::EmptyTable>(change.change)) {
    if (!notes.empty.available) return std::unexpected(refusal(notes.empty));
  } else if (std::holds_alternative<SchemaChange::DuplicateTable>(change.change)) {
    if (!notes.duplicate.available) return std::unexpected(refusal(notes.duplicate));
  }
  return {};
}

// The outer optional tells whether the change is a table action at all, and nullopt leaves it to
// the caller. Otherwise the inner result holds the statements or the error.
std::optional<Result<std::vector<std::string>>> table_action_statements(
    const SqlDialect& dialect, const SchemaChange& change, const TableStructure* structure,
    const std::string* definition) {
  if (const auto* truncate = std::get_if<SchemaChange::TruncateTable>(&change.change)) {
    if (auto table = require_table(truncate->table); !table) return std::unexpected(table.error());
    return truncate_statements(dialect, *truncate, definition);
  }
  if (const auto* empty = std::get_if<SchemaChange::EmptyTable>(&change.change)) {
    if (auto table = require_table(empty->table); !table) return std::unexpected(table.error());
    return Statements{empty_statement(dialect, empty->table)};
  }
  if (const auto* duplicate = std::get_if<SchemaChange::DuplicateTable>(&change.change)) {
    if (auto table = require_table(duplicate->table); !table) return std::unexpected(table.error());
    return duplicate_statements(dialect, *duplicate, structure, definition);
  }
  return std::nullopt;
}

// Replaces only the table name and keeps the rest of the statement as written. For CREATE TABLE IF
// NOT EXISTS main."t" (id int); and the new name "u", the name search starts at token 5, main, and
// ends at token 7, "t". The result is CREATE TABLE IF NOT EXISTS "u" (id int).
Result<std::string> rename_create_statement(std::string_view definition, Flavor flavor,
                                            std::string_view new_table) {
  const auto not_create = [] {
    return std::unexpected(
        AppError::invalid_input("The table's definition is not a CREATE TABLE statement."));
  };
  const std::vector<StatementInfo> statements = analyze_statements(definition, flavor);
  if (statements.empty()) return not_create();
  // Only the first statement is used; anything after it in the definition is left out.
  std::string_view text = definition.substr(statements.front().start,
                                            statements.front().end - statements.front().start);
  while (!text.empty() && (text.back() == ';' || text.back() == ' ' || text.back() == '\n' ||
                           text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  // Token offsets refer to the trimmed `text`, not to `definition`, so the slices below must be
  // cut from `text`.
  std::vector<Token> tokens;
  for (const Token& token : tokenize_sql(text, flavor)) {
    if (is_significant(token)) tokens.push_back(token);
  }
  // The bounds check lets callers look past the last token and simply get false.
  const auto is_word = [&](std::size_t i, std::string_view upper) {
    return i < tokens.size() && tokens[i].kind == TokenKind::word &&
           sql_text::iequals(token_text(text, tokens[i]), upper);
  };
  const auto is_name = [&](std::size_t i) {
    return i < tokens.size() &&
           (tokens[i].kind == TokenKind::word || tokens[i].kind == TokenKind::quoted_ident);
  };
  if (!is_word(0, "CREATE")) return not_create();
  // Zero means TABLE was not found, which is unambiguous because token 0 is CREATE. The search
  // allows up to four words in between, as in CREATE OR REPLACE TEMP TABLE, where TABLE is token
  // 4.
  std::size_t at = 0;
  for (std::size_t i = 1; i <= 5 && i < tokens.size(); ++i) {
    if (is_word(i, "TABLE")) {
      at = i;
      break;
    }
  }
  if (at == 0) return not_create();
  ++at;
  if (is_word(at, "IF") && is_word(at + 1, "NOT") && is_word(at + 2, "EXISTS")) at += 3;
  if (!is_name(at)) return not_create();
  const std::size_t first = at;
  // Each round takes a dot and the name part after it, so a qualified name is replaced as a whole
  // and its old qualifier is not left in front of the new one.
  while (at + 2 < tokens.size() + 0 && tokens[at + 1].kind == TokenKind::symbol &&
         token_text(text, tokens[at + 1]) == "." && is_name(at + 2)) {
    at += 2;
  }
  return fmt::format("{}{}{}", text.substr(0, tokens[first].start), new_table,
                     text.substr(tokens[at].end));
}

}  // namespace cv
