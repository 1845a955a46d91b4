// The dispatcher of schema changes and the table, index and constraint
// statements, with the SQLite, BigQuery and Cassandra variants.
#include "core/schema/schema_change_sql.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/dialect/white_space.hpp"
#include "core/schema/column_sql.hpp"
#include "core/schema/table_action_notes.hpp"
#include "core/schema/table_action_sql.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/text.hpp"

namespace cv {
namespace {

using Statements = std::vector<std::string>;
using C = SchemaChange;

AppError unsupported(std::string_view message) { return AppError::unsupported(message); }

// Reached only after the table actions had their turn in build_schema_change, so a document engine
// sees this for the changes that step leaves over.
constexpr std::string_view kDocuments = "Document collections have no SQL schema to change.";
constexpr std::string_view kNoIndexes =
    "This engine has no ordinary indexes (ClickHouse sorts by its ORDER BY key; Snowflake "
    "clusters automatically; Vertica sorts and segments its projections).";
// Covers adding a foreign key, adding a check and dropping a constraint. Adding a unique
// constraint is not refused, because a unique index can stand in for it.
constexpr std::string_view kSqliteConstraints =
    "SQLite only adds or removes foreign keys and checks when a table is created. Create a new "
    "table and copy the rows.";
constexpr std::string_view kSqliteIdentity =
    "In SQLite only a single INTEGER PRIMARY KEY column numbers itself (identity).";
constexpr std::string_view kBigQueryIndexes =
    "BigQuery has no ordinary indexes; partitioning and clustering are set when a table is "
    "created.";
constexpr std::string_view kCqlConstraints =
    "Cassandra has no foreign keys, unique or check constraints.";

// These engines are turned away before any CREATE or ALTER text is built by the functions here. A
// new flavor without SQL tables has to be added to this list, or it falls through to the general
// form.
bool is_document_flavor(Flavor flavor) {
  return flavor == Flavor::mongodb || flavor == Flavor::partiql || flavor == Flavor::redis ||
         flavor == Flavor::query_dsl || flavor == Flavor::cypher;
}

// A missing text and one made only of white space count as the same, so an action of "  " is
// treated as no action and not as an unknown one.
bool is_blank(const std::optional<std::string>& text) {
  return !text || trim_unicode_white_space(*text).empty();
}

// Everything but the name is copied, so a new table name or an index name carries the same
// qualifiers as the table it came from.
ObjectRef renamed(const ObjectRef& ref, std::string_view name) {
  ObjectRef out = ref;
  out.name = std::string(name);
  return out;
}

// The clause goes in as it is. Callers must already have quoted its identifiers and checked any
// expression in it.
std::string alter_table_statement(const SqlDialect& dialect, const ObjectRef& table,
                                  std::string_view clause) {
  return fmt::format("ALTER TABLE {} {}", dialect.table_reference(table), clause);
}

// sp_rename takes its names as strings. The old name is passed as a quoted reference inside a
// literal, but the new name must be the plain one: brackets in it would become part of the
// object's name. The suffix is appended verbatim and brings its own comma.
std::string sp_rename_statement(const SqlDialect& dialect, std::string_view old_name,
                                std::string_view new_name, std::string_view suffix) {
  return fmt::format("EXEC sp_rename {}, {}{}", dialect.string_literal(old_name),
                     dialect.string_literal(new_name), suffix);
}

// Joins the columns in the given order, for example a and b descending to "a", "b" DESC where the
// dialect uses double quotes. An empty list gives an empty string and no error, so callers test
// for that first.
Result<std::string> index_column_items(const SqlDialect& dialect,
                                       std::span<const IndexColumn> columns) {
  std::vector<std::string> items;
  for (const IndexColumn& column : columns) {
    CV_TRY(check_object_name("Column names", column.name));
    items.push_back(dialect.quote_identifier(column.name) + (column.descending ? " DESC" : ""));
  }
  return fmt::format("{}", fmt::join(items, ", "));
}

// A blank action yields an empty string, and any other result starts with a space, so the caller
// can append it without a separator. The action is matched against a fixed list and the matched
// words are written out: " set null " with ON DELETE gives " ON DELETE SET NULL". Any other text
// is an error, so free text never gets into the statement.
Result<std::string> foreign_key_action_clause(std::string_view keyword,
                                              const std::optional<std::string>& action) {
  if (is_blank(action)) return std::string();
  const std::string_view trimmed = trim_unicode_white_space(*action);
  const std::string upper = sql_text::ascii_upper(trimmed);
  for (const std::string_view known : {"CASCADE", "RESTRICT", "SET NULL", "NO ACTION", "SET DEFAULT"}) {
    if (upper == known) return fmt::format(" {} {}", keyword, upper);
  }
  return std::unexpected(
      AppError::invalid_input(fmt::format("`{}` is not a foreign key action.", trimmed)));
}

std::string sqlite_create_index(const SqlDialect& dialect, const ObjectRef& table,
                                std::string_view name, bool unique, std::string_view items) {
  return fmt::format("CREATE {}INDEX {} ON {} ({})", unique ? "UNIQUE " : "",
                     dialect.table_reference(renamed(table, name)),
                     dialect.quote_identifier(table.name), items);
}

// Keeps the order of the columns and stops at the first definition that fails, handing back that
// error alone.
Result<std::vector<std::string>> column_items(const SqlDialect& dialect,
                                              std::span<const ColumnDef> columns) {
  std::vector<std::string> items;
  for (const ColumnDef& column : columns) {
    auto definition = column_definition(dialect, column);
    if (!definition) return std::unexpected(std::move(definition.error()));
    items.push_back(std::move(*definition));
  }
  return items;
}

// Always yields a single statement. The key is written as a separate clause after the column
// definitions, so one and several key columns take the same path.
Result<Statements> create_table(const SqlDialect& dialect, const C::CreateTable& change) {
  CV_TRY(check_object_name("The table name", change.table.name));
  if (change.columns.empty()) return std::unexpected(AppError::invalid_input("Add at least one column."));
  auto items = column_items(dialect, change.columns);
  if (!items) return std::unexpected(std::move(items.error()));
  const std::string table = dialect.table_reference(change.table);
  // ClickHouse returns from inside this block because its key becomes the sorting key after the
  // closing parenthesis; the PRIMARY KEY item below must not be added as well.
  if (dialect.flavor() == Flavor::clickhouse) {
    // MergeTree needs an ORDER BY, and the empty tuple means no sorting. A key of a and b replaces
    // it with (a, b), each name quoted.
    std::string order = "tuple()";
    if (!change.primary_key.empty()) {
      auto key = quoted_column_list(dialect, change.primary_key);
      if (!key) return std::unexpected(std::move(key.error()));
      order = fmt::format("({})", *key);
    }
    return Statements{fmt::format("CREATE TABLE {} (\n  {}\n) ENGINE = MergeTree ORDER BY {}", table,
                                  fmt::join(*items, ",\n  "), order)};
  }
  if (!change.primary_key.empty()) {
    auto key = quoted_column_list(dialect, change.primary_key);
    if (!key) return std::unexpected(std::move(key.error()));
    // BigQuery accepts a primary key only when it is declared as not enforced, so the clause
    // differs there. The key becomes one more item in the list and gets its comma from the join
    // below.
    items->push_back(dialect.flavor() == Flavor::bigquery
                         ? fmt::format("PRIMARY KEY ({}) NOT ENFORCED", *key)
                         : fmt::format("PRIMARY KEY ({})", *key));
  }
  return Statements{fmt::format("CREATE TABLE {} (\n  {}\n)", table, fmt::join(*items, ",\n  "))};
}

Result<Statements> drop_table(const SqlDialect& dialect, const C::DropTable& change) {
  const Flavor flavor = dialect.flavor();
  std::string_view word = "TABLE";
  if (change.table.kind == ObjectKind::view) word = "VIEW";
  // ClickHouse drops a materialized view with DROP TABLE, so there the word stays as it was set at
  // the start.
  if (change.table.kind == ObjectKind::materialized_view && flavor != Flavor::clickhouse) {
    word = "MATERIALIZED VIEW";
  }
  // Stays empty when no cascade was asked for, and also for the flavors not named below, where a
  // cascade request changes nothing in the statement. Each value starts with its own space.
  std::string_view suffix;
  if (change.cascade) {
    if (flavor == Flavor::postgres || flavor == Flavor::duckdb || flavor == Flavor::snowflake ||
        flavor == Flavor::vertica) {
      // These four accept the same word after tables and views alike, so the kind of object is not
      // tested here.
      suffix = " CASCADE";
    } else if (flavor == Flavor::oracle && word == "TABLE") {
      // Oracle has its own wording, and it is valid for tables only; dropping a view there gets no
      // suffix.
      suffix = " CASCADE CONSTRAINTS";
    }
  }
  return Statements{fmt::format("DROP {} {}{}", word, dialect.table_reference(change.table), suffix)};
}

// The general form of each operation.
Result<Statements> general_form(const SqlDialect& dialect, const SchemaChange& change,
                                const TableStructure* structure) {
  const Flavor flavor = dialect.flavor();
  // Decides both the create and the drop of an index further down, so the two give the same answer
  // for an engine.
  const bool no_indexes =
      flavor == Flavor::clickhouse || flavor == Flavor::snowflake || flavor == Flavor::vertica;
  // One lambda is instantiated for each kind of change. The branches have to be if constexpr,
  // because each reads fields that only its own type has and a plain if would not compile.
  return std::visit(
      [&](const auto& c) -> Result<Statements> {
        using T = std::decay_t<decltype(c)>;
        // This line is compiled for every alternative of the change, so a new kind of change needs
        // a table member even if it never ends up here.
        const std::string table = dialect.table_reference(c.table);
        const auto alter = [&](std::string_view clause) {
          return Statements{alter_table_statement(dialect, c.table, clause)};
        };
        if constexpr (std::is_same_v<T, C::CreateTable>) {
          return create_table(dialect, c);
        } else if constexpr (std::is_same_v<T, C::DropTable>) {
          return drop_table(dialect, c);
        } else if constexpr (std::is_same_v<T, C::RenameTable>) {
          CV_TRY(check_object_name("The new name", c.new_name));
          // RENAME TABLE takes a full target name. It is built with the old table's qualifiers, so
          // the table stays in its database and only the last part changes.
          if (flavor == Flavor::mysql || flavor == Flavor::clickhouse) {
            return Statements{fmt::format("RENAME TABLE {} TO {}", table,
                                          dialect.table_reference(renamed(c.table, c.new_name)))};
          }
          // The new name is passed unquoted on purpose, as sp_rename stores it literally.
          if (flavor == Flavor::sqlserver) return Statements{sp_rename_statement(dialect, table, c.new_name, "")};
          if (flavor == Flavor::snowflake) {
            // The target carries the table's own qualifiers, so the result does not depend on
            // which schema the session has selected.
            return alter(fmt::format("RENAME TO {}", dialect.table_reference(renamed(c.table, c.new_name))));
          }
          // The remaining engines take a bare name here and keep the table where it is.
          return alter(fmt::format("RENAME TO {}", dialect.quote_identifier(c.new_name)));
        } else if constexpr (std::is_same_v<T, C::AddColumn>) {
          auto definition = column_definition(dialect, c.column);
          if (!definition) return std::unexpected(std::move(definition.error()));
          // SQL Server's ADD has no COLUMN keyword, and Oracle wants the definition in
          // parentheses; the other engines here take ADD COLUMN.
          if (flavor == Flavor::sqlserver) return alter(fmt::format("ADD {}", *definition));
          if (flavor == Flavor::oracle) return alter(fmt::format("ADD ({})", *definition));
          return alter(fmt::format("ADD COLUMN {}", *definition));
        } else if constexpr (std::is_same_v<T, C::DropColumn>) {
          CV_TRY(check_object_name("The column", c.column));
          return alter(fmt::format("DROP COLUMN {}", dialect.quote_identifier(c.column)));
        } else if constexpr (std::is_same_v<T, C::RenameColumn>) {
          CV_TRY(check_object_name("The column", c.column));
          CV_TRY(check_object_name("The new name", c.new_name));
          if (flavor == Flavor::sqlserver) {
            // The old name is the table reference, a dot and the quoted column, all inside one
            // literal. The extra 'COLUMN' argument tells sp_rename that the last part is a column
            // and not some other object.
            return Statements{sp_rename_statement(
                dialect, fmt::format("{}.{}", table, dialect.quote_identifier(c.column)), c.new_name,
                ", 'COLUMN'")};
          }
          return alter(fmt::format("RENAME COLUMN {} TO {}", dialect.quote_identifier(c.column),
                                   dialect.quote_identifier(c.new_name)));
        } else if constexpr (std::is_same_v<T, C::AlterColumn>) {
          CV_TRY(check_object_name("The column", c.column));
          // With none of the three set there would be nothing to write, so the request is refused
          // instead of ending in an empty list of statements.
          if (!c.data_type && !c.nullable && !c.default_change) {
            return std::unexpected(AppError::invalid_input("Nothing to change."));
          }
          // The structure is handed on without being read here. One change can become several
          // statements, which is why the builders return a list.
          return alter_column_statements(dialect, c.table, c.column, c.data_type, c.nullable,
                                         c.default_change, structure);
        } else if constexpr (std::is_same_v<T, C::CreateIndex>) {
          if (no_indexes) return std::unexpected(unsupported(kNoIndexes));
          CV_TRY(check_object_name("The index name", c.name));
          // index_column_items accepts an empty list, so without this test the statement would end
          // in empty parentheses.
          if (c.columns.empty()) return std::unexpected(AppError::invalid_input("Choose at least one column."));
          auto items = index_column_items(dialect, c.columns);
          if (!items) return std::unexpected(std::move(items.error()));
          // The index name is written without a schema, while the drop below qualifies it.
          // PostgreSQL, for one, forbids a schema in CREATE INDEX and puts the index in the
          // table's schema, yet may need it to find the index again.
          return Statements{fmt::format("CREATE {}INDEX {} ON {} ({})", c.unique ? "UNIQUE " : "",
                                        dialect.quote_identifier(c.name), table, *items)};
        } else if constexpr (std::is_same_v<T, C::DropIndex>) {
          if (no_indexes) return std::unexpected(unsupported(kNoIndexes));
          CV_TRY(check_object_name("The index name", c.name));
          // In SQL Server and MySQL an index name is unique only within its table, so the drop has
          // to name the table too.
          if (flavor == Flavor::sqlserver) {
            return Statements{fmt::format("DROP INDEX {} ON {}", dialect.quote_identifier(c.name), table)};
          }
          if (flavor == Flavor::mysql) {
            // MySQL names the index of a primary key PRIMARY, and removing it means removing the
            // key. The comparison is exact, so other spellings take the ordinary path.
            if (c.name == "PRIMARY") return alter("DROP PRIMARY KEY");
            return Statements{fmt::format("DROP INDEX {} ON {}", dialect.quote_identifier(c.name), table)};
          }
          // Here the index is an object of the schema, so its name borrows the table's qualifiers
          // and the table itself is not mentioned.
          return Statements{
              fmt::format("DROP INDEX {}", dialect.table_reference(renamed(c.table, c.name)))};
        } else if constexpr (std::is_same_v<T, C::AddForeignKey>) {
          if (flavor == Flavor::clickhouse) {
            return std::unexpected(unsupported("ClickHouse has no foreign keys or unique constraints."));
          }
          CV_TRY(check_object_name("The constraint name", c.name));
          // Columns are paired by position, so the two lists must have the same length; two
          // columns against one target stops here.
          if (c.columns.size() != c.target_columns.size()) {
            return std::unexpected(AppError::invalid_input("Pair every column with a referenced column."));
          }
          // Only an action with real text is refused. A blank one means nothing was chosen and
          // passes.
          if (flavor == Flavor::oracle && !is_blank(c.on_update)) {
            return std::unexpected(unsupported("Oracle foreign keys have no ON UPDATE action."));
          }
          if (flavor == Flavor::vertica && (!is_blank(c.on_delete) || !is_blank(c.on_update))) {
            return std::unexpected(unsupported("Vertica foreign keys have no ON DELETE or ON UPDATE actions."));
          }
          auto columns = quoted_column_list(dialect, c.columns);
          if (!columns) return std::unexpected(std::move(columns.error()));
          auto targets = quoted_column_list(dialect, c.target_columns);
          if (!targets) return std::unexpected(std::move(targets.error()));
          auto on_delete = foreign_key_action_clause("ON DELETE", c.on_delete);
          if (!on_delete) return std::unexpected(std::move(on_delete.error()));
          auto on_update = foreign_key_action_clause("ON UPDATE", c.on_update);
          if (!on_update) return std::unexpected(std::move(on_update.error()));
          // No space stands before the last two placeholders because each action clause brings its
          // own. With CASCADE on delete and nothing on update the statement ends in ") ON DELETE
          // CASCADE".
          return alter(fmt::format("ADD CONSTRAINT {} FOREIGN KEY ({}) REFERENCES {} ({}){}{}",
                                   dialect.quote_identifier(c.name), *columns,
                                   dialect.table_reference(c.target), *targets, *on_delete, *on_update));
        } else if constexpr (std::is_same_v<T, C::AddUnique>) {
          if (flavor == Flavor::clickhouse) {
            return std::unexpected(unsupported("ClickHouse has no foreign keys or unique constraints."));
          }
          CV_TRY(check_object_name("The constraint name", c.name));
          auto columns = quoted_column_list(dialect, c.columns);
          if (!columns) return std::unexpected(std::move(columns.error()));
          return alter(fmt::format("ADD CONSTRAINT {} UNIQUE ({})", dialect.quote_identifier(c.name), *columns));
        } else if constexpr (std::is_same_v<T, C::AddCheck>) {
          CV_TRY(check_object_name("The constraint name", c.name));
          // The expression is the one part that cannot be quoted as a name, so it has to pass
          // check_expression before it goes between the parentheses. What is written is the text
          // that call returns.
          auto expression = check_expression(dialect, c.expression, "check expression");
          if (!expression) return std::unexpected(std::move(expression.error()));
          return alter(fmt::format("ADD CONSTRAINT {} CHECK ({})", dialect.quote_identifier(c.name), *expression));
        } else if constexpr (std::is_same_v<T, C::DropConstraint>) {
          // The name is tested for every kind, even for a MySQL primary key, whose statement does
          // not contain it.
          CV_TRY(check_object_name("The constraint name", c.name));
          const std::string name = dialect.quote_identifier(c.name);
          // MySQL uses a different clause for each kind of constraint, and a unique constraint is
          // dropped as the index behind it. Kinds not listed leave the switch and use DROP
          // CONSTRAINT like the other engines.
          if (flavor == Flavor::mysql) {
            switch (c.kind) {
              case ConstraintKind::primary_key:
                return alter("DROP PRIMARY KEY");
              case ConstraintKind::foreign_key:
                return alter(fmt::format("DROP FOREIGN KEY {}", name));
              case ConstraintKind::unique:
                return alter(fmt::format("DROP INDEX {}", name));
              default:
                break;
            }
          }
          return alter(fmt::format("DROP CONSTRAINT {}", name));
        } else {
          // Table actions are meant to be answered by table_action_statements before this point,
          // so arriving here is an internal error and not something the user did wrong.
          return std::unexpected(AppError::internal("a table action reached the general forms"));
        }
      },
      change.change);
}

// None when the general form applies.
std::optional<Result<Statements>> sqlite_schema_change(const SqlDialect& dialect,
                                                       const SchemaChange& change) {
  // Only the identity rule is tested here. A table that passes gets an empty optional and is built
  // by the general form.
  if (const auto* c = std::get_if<C::CreateTable>(&change.change)) {
    for (const ColumnDef& column : c->columns) {
      if (!column.identity) continue;
      const std::string type = sql_text::ascii_upper(trim_unicode_white_space(column.data_type));
      // An identity column must be the whole primary key and have exactly the type INTEGER, since
      // only then does SQLite make it an alias of the rowid. " integer " passes after trimming and
      // upper-casing; INT fails, and so does a key of two columns.
      if (c->primary_key.size() != 1 || c->primary_key.front() != column.name || type != "INTEGER") {
        return std::unexpected(unsupported(kSqliteIdentity));
      }
    }
    return std::nullopt;
  }
  if (const auto* c = std::get_if<C::AddColumn>(&change.change)) {
    // SQLite cannot add a primary key column to an existing table, so an added column can never
    // number itself.
    if (c->column.identity) return std::unexpected(unsupported(kSqliteIdentity));
    return std::nullopt;
  }
  // Handled apart from the general form because the schema belongs on the index name here and not
  // on the table.
  if (const auto* c = std::get_if<C::CreateIndex>(&change.change)) {
    CV_TRY(check_object_name("The index name", c->name));
    if (c->columns.empty()) return std::unexpected(AppError::invalid_input("Choose at least one column."));
    auto items = index_column_items(dialect, c->columns);
    if (!items) return std::unexpected(std::move(items.error()));
    return Statements{sqlite_create_index(dialect, c->table, c->name, c->unique, *items)};
  }
  // SQLite cannot add a unique constraint to an existing table, so a unique index with the
  // constraint's name enforces the same rule. Removing it later is a DropIndex, since dropping
  // constraints is refused below.
  if (const auto* c = std::get_if<C::AddUnique>(&change.change)) {
    CV_TRY(check_object_name("The constraint name", c->name));
    auto columns = quoted_column_list(dialect, c->columns);
    if (!columns) return std::unexpected(std::move(columns.error()));
    return Statements{sqlite_create_index(dialect, c->table, c->name, true, *columns)};
  }
  if (std::holds_alternative<C::AddForeignKey>(change.change) ||
      std::holds_alternative<C::AddCheck>(change.change) ||
      std::holds_alternative<C::DropConstraint>(change.change)) {
    return std::unexpected(unsupported(kSqliteConstraints));
  }
  return std::nullopt;
}

std::optional<Result<Statements>> bigquery_schema_change(const SqlDialect& dialect,
                                                         const SchemaChange& change) {
  if (std::holds_alternative<C::CreateIndex>(change.change) ||
      std::holds_alternative<C::DropIndex>(change.change)) {
    return std::unexpected(unsupported(kBigQueryIndexes));
  }
  // Built separately from the general form because the clause must end in NOT ENFORCED. For the
  // same reason an action on delete or update has no meaning and is refused.
  if (const auto* c = std::get_if<C::AddForeignKey>(&change.change)) {
    CV_TRY(check_object_name("The constraint name", c->name));
    if (c->columns.size() != c->target_columns.size()) {
      return std::unexpected(AppError::invalid_input("Pair every column with a referenced column."));
    }
    if (!is_blank(c->on_delete) || !is_blank(c->on_update)) {
      return std::unexpected(unsupported("BigQuery foreign keys are not enforced, so they have no actions."));
    }
    auto columns = quoted_column_list(dialect, c->columns);
    if (!columns) return std::unexpected(std::move(columns.error()));
    auto targets = quoted_column_list(dialect, c->target_columns);
    if (!targets) return std::unexpected(std::move(targets.error()));
    return Statements{fmt::format(
        "ALTER TABLE {} ADD CONSTRAINT {} FOREIGN KEY ({}) REFERENCES {} ({}) NOT ENFORCED",
        dialect.table_reference(c->table), dialect.quote_identifier(c->name), *columns,
        dialect.table_reference(c->target), *targets)};
  }
  if (std::holds_alternative<C::AddUnique>(change.change) ||
      std::holds_alternative<C::AddCheck>(change.change)) {
    return std::unexpected(unsupported("BigQuery has no unique or check constraints."));
  }
  if (const auto* c = std::get_if<C::DropConstraint>(&change.change)) {
    // A primary key is dropped without a name. Other kinds leave both tests and reach the general
    // DROP CONSTRAINT through the empty optional at the end.
    if (c->kind == ConstraintKind::primary_key) {
      return Statements{alter_table_statement(dialect, c->table, "DROP PRIMARY KEY")};
    }
  }
  return std::nullopt;
}

std::optional<Result<Statements>> cql_schema_change(const SqlDialect& dialect,
                                                    const SchemaChange& change) {
  // Unlike the SQLite and BigQuery variants, this one decides every kind of change itself. Only
  // dropping a table is left to the general form.
  return std::visit(
      [&](const auto& c) -> std::optional<Result<Statements>> {
        using T = std::decay_t<decltype(c)>;
        const auto alter = [&](std::string_view clause) {
          return Statements{alter_table_statement(dialect, c.table, clause)};
        };
        if constexpr (std::is_same_v<T, C::CreateTable>) {
          std::vector<KeyRole> keys;
          for (std::size_t i = 0; i < c.primary_key.size(); ++i) {
            // The generic change has a flat key list, so the first column becomes the partition
            // key and the rest become ascending clustering columns: a, b, c gives PRIMARY KEY (a,
            // b, c). An empty list produces no roles and is refused in cql_create_table.
            keys.push_back(KeyRole{c.primary_key[i],
                                   i == 0 ? KeyRoleKind::partition : KeyRoleKind::clustering, false});
          }
          auto create = cql_create_table(dialect, c.table, c.columns, {}, keys);
          if (!create) return std::unexpected(std::move(create.error()));
          return Statements{std::move(*create)};
        } else if constexpr (std::is_same_v<T, C::DropTable>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, C::RenameTable>) {
          return std::unexpected(unsupported("Cassandra cannot rename tables."));
        } else if constexpr (std::is_same_v<T, C::AddColumn>) {
          auto definition = column_definition(dialect, c.column);
          if (!definition) return std::unexpected(std::move(definition.error()));
          // CQL writes ADD and DROP without the word COLUMN, which is why these two do not use the
          // general form.
          return alter(fmt::format("ADD {}", *definition));
        } else if constexpr (std::is_same_v<T, C::DropColumn>) {
          CV_TRY(check_object_name("The column", c.column));
          return alter(fmt::format("DROP {}", dialect.quote_identifier(c.column)));
        } else if constexpr (std::is_same_v<T, C::RenameColumn>) {
          CV_TRY(check_object_name("The column", c.column));
          CV_TRY(check_object_name("The new name", c.new_name));
          return alter(fmt::format("RENAME {} TO {}", dialect.quote_identifier(c.column),
                                   dialect.quote_identifier(c.new_name)));
        } else if constexpr (std::is_same_v<T, C::AlterColumn>) {
          return std::unexpected(unsupported("Cassandra cannot change a column's type, nullability or default."));
        } else if constexpr (std::is_same_v<T, C::CreateIndex>) {
          CV_TRY(check_object_name("The index name", c.name));
          // Refuses an empty list as well as several columns, so the calls to front() below always
          // have an element.
          if (c.columns.size() != 1) {
            return std::unexpected(unsupported("A Cassandra secondary index covers exactly one column."));
          }
          if (c.unique || c.columns.front().descending) {
            return std::unexpected(unsupported("Cassandra indexes are neither unique nor ordered."));
          }
          CV_TRY(check_object_name("Column names", c.columns.front().name));
          return Statements{fmt::format("CREATE INDEX {} ON {} ({})", dialect.quote_identifier(c.name),
                                        dialect.table_reference(c.table),
                                        dialect.quote_identifier(c.columns.front().name))};
        } else if constexpr (std::is_same_v<T, C::DropIndex>) {
          CV_TRY(check_object_name("The index name", c.name));
          // A Cassandra index belongs to a keyspace, so its name takes the table's qualifiers and
          // no table is named.
          return Statements{fmt::format("DROP INDEX {}", dialect.table_reference(renamed(c.table, c.name)))};
        } else {
          return std::unexpected(unsupported(kCqlConstraints));
        }
      },
      change.change);
}

}  // namespace

// Turns one change into statements in a fixed order: the check against the engine's notes, the
// table actions, the refusal of document engines, the engine's own variant and last the general
// form. The first step that gives an answer or an error ends it.
Result<std::vector<std::string>> build_schema_change(const SqlDialect& dialect,
                                                     const SchemaChange& change,
                                                     const TableStructure* structure,
                                                     const std::string* definition) {
  const Flavor flavor = dialect.flavor();
  CV_TRY(check_table_action(table_action_notes(flavor, std::nullopt), change));
  if (auto action = table_action_statements(dialect, change, structure, definition)) {
    return std::move(*action);
  }
  // Placed after the table actions so that an action on a document collection can still be
  // answered; only what is left over is refused.
  if (is_document_flavor(flavor)) return std::unexpected(unsupported(kDocuments));
  // Empty means that no variant applies. A held value is final whether it contains statements or
  // an error, so a variant's refusal is never retried with the general form.
  std::optional<Result<Statements>> special;
  if (flavor == Flavor::sqlite) special = sqlite_schema_change(dialect, change);
  if (flavor == Flavor::bigquery) special = bigquery_schema_change(dialect, change);
  if (flavor == Flavor::cql) special = cql_schema_change(dialect, change);
  if (special) return std::move(*special);
  return general_form(dialect, change, structure);
}

// Shared by the generic create, which derives the roles from a flat key, and by callers that give
// roles, sort directions and static columns themselves.
Result<std::string> cql_create_table(const SqlDialect& dialect, const ObjectRef& table,
                                     std::span<const ColumnDef> columns,
                                     std::span<const std::string> static_columns,
                                     std::span<const KeyRole> keys) {
  CV_TRY(check_object_name("The table name", table.name));
  if (columns.empty()) return std::unexpected(AppError::invalid_input("Add at least one column."));
  std::vector<std::string> partition;
  std::vector<std::string> clustering;
  bool descending = false;
  // Splits the keys by role and keeps their order within each role, so partition and clustering
  // entries may be mixed in the input. The direction counts only for clustering columns.
  for (const KeyRole& key : keys) {
    if (key.role == KeyRoleKind::partition) {
      partition.push_back(key.column);
    } else {
      clustering.push_back(key.column);
      descending = descending || key.descending;
    }
  }
  // Catches an empty key list and also one with clustering columns only, as Cassandra needs a
  // partition key to place its rows.
  if (partition.empty()) {
    return std::unexpected(AppError::invalid_input(
        "Cassandra tables need a primary key: its first column is the partition key, the rest are "
        "clustering columns."));
  }
  std::vector<std::string> items;
  for (const ColumnDef& column : columns) {
    auto definition = column_definition(dialect, column);
    if (!definition) return std::unexpected(std::move(definition.error()));
    bool is_static = false;
    for (const std::string& name : static_columns) is_static = is_static || name == column.name;
    items.push_back(*definition + (is_static ? " STATIC" : ""));
  }
  auto partition_list = quoted_column_list(dialect, partition);
  if (!partition_list) return std::unexpected(std::move(partition_list.error()));
  // Several partition columns need parentheses of their own. Partition a, b with clustering c
  // gives PRIMARY KEY ((a, b), c); without the inner pair, b would be read as a clustering column.
  // A single partition column a gives (a, c).
  std::string key = partition.size() > 1 ? fmt::format("({})", *partition_list) : *partition_list;
  if (!clustering.empty()) {
    auto clustering_list = quoted_column_list(dialect, clustering);
    if (!clustering_list) return std::unexpected(std::move(clustering_list.error()));
    key += ", " + *clustering_list;
  }
  items.push_back(fmt::format("PRIMARY KEY ({})", key));
  std::string out = fmt::format("CREATE TABLE {} (\n  {}\n)", dialect.table_reference(table),
                                fmt::join(items, ",\n  "));
  // Ascending is the default, so the clause appears only if some clustering column is descending.
  // It then lists all of them in key order, because CQL does not let a leading column be left out:
  // b ascending and c descending gives (b ASC, c DESC).
  if (descending) {
    std::vector<std::string> order;
    for (const KeyRole& key_role : keys) {
      if (key_role.role != KeyRoleKind::clustering) continue;
      order.push_back(fmt::format("{} {}", dialect.quote_identifier(key_role.column),
                                  key_role.descending ? "DESC" : "ASC"));
    }
    out += fmt::format(" WITH CLUSTERING ORDER BY ({})", fmt::join(order, ", "));
  }
  return out;
}

namespace {

// The SQL Server batch that drops a column's bound default, with variables
// named for the `number`th such batch of a script.
std::string numbered_default_drop(std::string_view statement, std::size_t number) {
  std::string out;
  std::size_t copied = 0;
  // Works on tokens and not on plain text, so the same characters within a string literal or a
  // longer name stay as they are.
  for (const Token& token : tokenize_sql(statement, Flavor::sqlserver)) {
    const std::string_view text = token_text(statement, token);
    if (token.kind != TokenKind::word || (text != "@cv_default" && text != "@cv_sql")) continue;
    // Copies everything from the last stop through the end of the variable, then adds the suffix.
    // With number 2, @cv_default becomes @cv_default_2, and each use in the batch gets the same
    // suffix, so declaration and uses still agree.
    out += statement.substr(copied, token.end - copied);
    out += fmt::format("_{}", number);
    copied = token.end;
  }
  // Adds the rest after the last variable, or the entire statement if none was found.
  out += statement.substr(copied);
  return out;
}

}  // namespace

// Ends each statement with a semicolon and separates them with an empty line: A and B become "A;",
// a blank line and "B;". No statements give an empty string.
std::string schema_change_script(std::span<const std::string> statements) {
  std::string out;
  // A script run whole is one SQL Server batch, where a variable is declared
  // once: every default drop after the first declares its own.
  std::size_t default_drops = 0;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (i > 0) out += "\n";
    // The counter moves only when the prefix matches, because && stops early otherwise. The first
    // default drop makes it 1 and keeps its plain names; the second makes it 2 and gets the suffix
    // _2. The prefix must stay the same as the opening text of that batch, or repeated drops would
    // declare the same variable twice.
    if (statements[i].starts_with("DECLARE @cv_default ") && ++default_drops > 1) {
      out += numbered_default_drop(statements[i], default_drops);
    } else {
      out += statements[i];
    }
    out += ";\n";
  }
  return out;
}

}  // namespace cv
