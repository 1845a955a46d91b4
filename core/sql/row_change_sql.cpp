// Grid edits as INSERT, UPDATE and DELETE statements.
#include "core/sql/row_change_sql.hpp"

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/sql/mongo_grid.hpp"

namespace cv {

namespace {

// Refusals worded in this file all carry the invalid_input kind; errors from helpers are passed on
// as they are.
AppError change_error(std::string_view message) { return AppError::invalid_input(message); }

// The value as the statement takes it: a real read with whole digits keeps
// its point, so that an engine that tells integers from reals by their
// text (SQLite) writes and matches the real it read.
std::optional<std::string> sent_value(const ColumnValue& v) {
  // NULL, non-numbers and numbers not marked real go out unchanged. The first test also guards the
  // dereference below.
  if (!v.value || !v.real || v.kind != CellKind::number) return v.value;
  return class_kept_number_text(Cell::Number{*v.value, true});
}

// The data type of a column already checked to exist.
const std::string& column_type(std::span<const StructureColumn> columns, std::string_view name) {
  // Static because the function returns a reference, which must outlive the call.
  static const std::string kNone;
  for (const StructureColumn& column : columns) {
    if (column.name == name) return column.data_type;
  }
  return kNone;
}

Result<std::string> insert_sql(StatementBuilder& builder, const std::string& target,
                               const TableStructure& structure,
                               const std::vector<ColumnValue>& values) {
  if (Result<void> ok = check_set_columns(structure.columns, values); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const SqlDialect& dialect = builder.dialect;
  // With no values the column list would be empty, so the dialect writes its own form of an
  // all-defaults row. It gets the first column's quoted name, or nothing if the structure has no
  // columns.
  if (values.empty()) {
    std::optional<std::string> first_column;
    if (!structure.columns.empty()) {
      first_column = dialect.quote_identifier(structure.columns.front().name);
    }
    return dialect.default_values_insert(target, first_column);
  }
  std::vector<std::string> names;
  std::vector<std::string> items;
  // `names` and `items` grow together, so index i means the same column in both, and values are
  // bound in the order the columns are listed.
  for (const ColumnValue& value : values) {
    names.push_back(dialect.quote_identifier(value.column));
    items.push_back(
        push_value_or_literal(builder, column_type(structure.columns, value.column), sent_value(value),
                              value.kind));
  }
  if (dialect.flavor() == Flavor::partiql) {
    // PartiQL inserts one item as a tuple of attribute names and values.
    std::vector<std::string> pairs;
    for (std::size_t i = 0; i < values.size(); ++i) {
      pairs.push_back(fmt::format("{}: {}", dialect.string_literal(values[i].column), items[i]));
    }
    // In the format string the doubled braces print as literal ones and the inner pair is the
    // placeholder, so the pairs end up between "{" and "}".
    return fmt::format("INSERT INTO {}\nVALUE {{{}}}", target, fmt::join(pairs, ", "));
  }
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", target, fmt::join(names, ", "),
                     fmt::join(items, ", "));
}

// The key, the columns and the empty list are checked before anything is bound. A later failure in
// the key condition may leave values in the builder, but row_change_sql then returns the error and
// drops the builder.
Result<std::string> update_sql(StatementBuilder& builder, const std::string& target,
                               const TableStructure& structure, const RowChange::Update& update) {
  if (Result<void> ok = check_row_key(structure, update.key); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (Result<void> ok = check_set_columns(structure.columns, update.values); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // check_set_columns accepts an empty list, which suits an insert, but here it would leave SET
  // with nothing after it.
  if (update.values.empty()) {
    return std::unexpected(change_error("An update must change at least one column."));
  }
  // SET values are bound before the key, so they take the lower positions.
  std::vector<std::string> assignments;
  for (const ColumnValue& value : update.values) {
    assignments.push_back(fmt::format(
        "{} = {}", builder.dialect.quote_identifier(value.column),
        push_value_or_literal(builder, column_type(structure.columns, value.column), sent_value(value),
                              value.kind)));
  }
  Result<std::string> condition = build_key_condition(builder, structure.columns, update.key);
  if (!condition) return std::unexpected(std::move(condition.error()));
  return fmt::format("UPDATE {} SET {} WHERE {}", target, fmt::join(assignments, ", "), *condition);
}

// Binds only the key values, and relies on check_row_key to make sure that the condition names
// every identity column.
Result<std::string> delete_sql(StatementBuilder& builder, const std::string& target,
                               const TableStructure& structure, const RowChange::Delete& del) {
  if (Result<void> ok = check_row_key(structure, del.key); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  Result<std::string> condition = build_key_condition(builder, structure.columns, del.key);
  if (!condition) return std::unexpected(std::move(condition.error()));
  return fmt::format("DELETE FROM {} WHERE {}", target, *condition);
}

}  // namespace

// Passes the value to the builder and returns the text to place in the statement. Whether that is
// a placeholder or a literal is settled by the builder's settings, not here. Note that `bind`
// takes the value before the type name, the reverse of this function.
std::string push_value_or_literal(StatementBuilder& builder, std::string_view type_name,
                                  const std::optional<std::string>& value,
                                  std::optional<CellKind> read_as) {
  return builder.bind(value, type_name, read_as);
}

// Runs once per batch, ahead of any statement. It turns away objects without identity columns, for
// which a row condition would have no terms. Both limits are inclusive, and an empty batch is
// refused.
Result<void> check_change_batch(const ObjectRef& object, const TableStructure& structure,
                                std::size_t change_count) {
  if (object.kind != ObjectKind::table || structure.row_identity.empty()) {
    return std::unexpected(change_error(
        "This object has no primary key or unique key, so rows cannot be edited safely."));
  }
  if (change_count < 1 || change_count > kMaxChangesPerBatch) {
    return std::unexpected(change_error(
        fmt::format("Between 1 and {} changes can be saved at once.", kMaxChangesPerBatch)));
  }
  return {};
}

// The key must name exactly the identity columns, in any order. Equal sizes plus finding every
// identity name rule out extra and repeated entries: for identity (a, b) the key (a, a) has the
// right size but fails on b. An empty identity with an empty key would pass, so check_change_batch
// has to come first.
Result<void> check_row_key(const TableStructure& structure, std::span<const ColumnValue> key) {
  bool matches = key.size() == structure.row_identity.size();
  for (const std::string& name : structure.row_identity) {
    if (!matches) break;
    bool named = false;
    for (const ColumnValue& entry : key) named = named || entry.column == name;
    matches = named;
  }
  if (!matches) {
    return std::unexpected(change_error("The row key does not match the table's primary key."));
  }
  // A unique key may include nullable columns, so NULL is refused only where the column forbids
  // it. build_key_condition later turns an accepted NULL into IS NULL.
  for (const ColumnValue& entry : key) {
    if (entry.value) continue;
    Result<const StructureColumn*> column = require_column(structure.columns, entry.column);
    if (!column) return std::unexpected(std::move(column.error()));
    if (!(*column)->nullable) {
      return std::unexpected(
          change_error(fmt::format("Key column `{}` cannot be NULL.", entry.column)));
    }
  }
  return {};
}

// Each entry is checked for existence, then editability, then repetition, so the first bad entry
// in list order decides the message. An empty list passes.
Result<void> check_set_columns(std::span<const StructureColumn> columns,
                               std::span<const ColumnValue> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    Result<const StructureColumn*> column = require_column(columns, values[i].column);
    if (!column) return std::unexpected(std::move(column.error()));
    if (!(*column)->editable) {
      return std::unexpected(
          change_error(fmt::format("Column `{}` ({}) cannot be edited in the grid.",
                                   (*column)->name, (*column)->data_type)));
    }
    // Looks back at earlier entries only, which is enough to catch every pair: in (a, b, a) the
    // third entry meets the first at j = 0.
    for (std::size_t j = 0; j < i; ++j) {
      if (values[j].column == values[i].column) {
        return std::unexpected(
            change_error(fmt::format("Column `{}` is set twice.", values[i].column)));
      }
    }
  }
  return {};
}

// Builds one term per key column, joined with AND, and binds values in key order. An empty key
// would give an empty condition, so callers check the key first.
Result<std::string> build_key_condition(StatementBuilder& builder,
                                        std::span<const StructureColumn> columns,
                                        std::span<const ColumnValue> key) {
  std::vector<std::string> terms;
  for (const ColumnValue& entry : key) {
    Result<const StructureColumn*> column = require_column(columns, entry.column);
    if (!column) return std::unexpected(std::move(column.error()));
    const std::string quoted = builder.dialect.quote_identifier((*column)->name);
    // In SQL `column = NULL` is never true and would match no row, so a missing value needs IS
    // NULL and binds nothing.
    if (!entry.value) {
      terms.push_back(fmt::format("{} IS NULL", quoted));
    } else if (builder.typed_numbers && builder.dialect.exact_key_match("", "", (*column)->data_type)) {
      // The branch test calls exact_key_match with empty texts just to learn whether the dialect
      // has an exact form for this type. The value is bound only after that, so a type without one
      // leaves no unused parameter behind.
      const std::string bound = builder.bind(entry.value, "text", CellKind::text);
      // The dereference relies on the answer depending on the data type and not on the two texts,
      // as the probe above assumes.
      terms.push_back(*builder.dialect.exact_key_match(quoted, bound, (*column)->data_type));
    } else if (builder.dialect.matches_key_as_text((*column)->data_type)) {
      terms.push_back(builder.dialect.key_match(
          quoted, builder.bind(entry.value, "text", CellKind::text), (*column)->data_type));
    } else {
      // Plain equality goes through sent_value, so a real with whole digits is matched with the
      // same text that an insert or update would write.
      terms.push_back(
          fmt::format("{} = {}", quoted, builder.bind(sent_value(entry), (*column)->data_type, entry.kind)));
    }
  }
  return fmt::format("{}", fmt::join(terms, " AND "));
}

Result<ChangeStatement> row_change_sql(const SqlDialect& dialect, const ObjectRef& object,
                                       const TableStructure& structure, const RowChange& change,
                                       bool inline_literals, BinaryValues binary,
                                       bool number_literals, bool typed_numbers) {
  if (dialect.flavor() == Flavor::mongodb) {
    // The shell takes no parameters: values are always written in.
    Result<std::string> statement = mongo_change_statement(dialect, object, structure, change);
    if (!statement) return std::unexpected(std::move(statement.error()));
    // The leading 1 is the expected row count, as each change concerns one row; the parameter list
    // stays empty.
    return ChangeStatement{1, std::move(*statement), {}};
  }
  // The builder is set up completely before any SQL is built, because the settings affect how each
  // value is bound.
  StatementBuilder builder(dialect, inline_literals, binary);
  builder.number_literals = number_literals;
  builder.typed_numbers = typed_numbers;
  const std::string target = dialect.table_reference(object);
  Result<std::string> sql;
  if (const auto* insert = std::get_if<RowChange::Insert>(&change.change)) {
    sql = insert_sql(builder, target, structure, insert->values);
  } else if (const auto* update = std::get_if<RowChange::Update>(&change.change)) {
    sql = update_sql(builder, target, structure, *update);
  } else {
    // std::get throws if the change is neither an insert, an update nor a delete, so a new kind of
    // change needs its own branch above.
    sql = delete_sql(builder, target, structure, std::get<RowChange::Delete>(change.change));
  }
  if (!sql) return std::unexpected(std::move(sql.error()));
  // The parameters are moved out last, once the text that refers to them is finished.
  return ChangeStatement{1, std::move(*sql), std::move(builder.params)};
}

// Plans the whole batch or nothing: the first change that fails ends the call with its error. The
// statements keep the order of the changes.
Result<std::vector<PlannedStatement>> build_row_change_statements(
    const SqlDialect& dialect, const ObjectRef& object, const TableStructure& structure,
    std::span<const RowChange> changes) {
  if (Result<void> ok = check_change_batch(object, structure, changes.size()); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::vector<PlannedStatement> statements;
  statements.reserve(changes.size());
  for (const RowChange& change : changes) {
    Result<ChangeStatement> statement = row_change_sql(dialect, object, structure, change, false);
    if (!statement) return std::unexpected(std::move(statement.error()));
    statements.push_back(to_planned_statement(std::move(*statement)));
  }
  return statements;
}

// Uses the same checks and the same row_change_sql as the planned statements, but asks for values
// written into the text.
Result<std::string> preview_row_changes(
    const SqlDialect& dialect, const ObjectRef& object, const TableStructure& structure,
    std::span<const RowChange> changes,
    const std::function<std::string(std::span<const std::string>)>& as_sent) {
  if (Result<void> ok = check_change_batch(object, structure, changes.size()); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::vector<std::string> statements;
  statements.reserve(changes.size());
  for (const RowChange& change : changes) {
    Result<ChangeStatement> statement =
        row_change_sql(dialect, object, structure, change, true, BinaryValues::as_text, true);
    if (!statement) return std::unexpected(std::move(statement.error()));
    std::string listed;
    // Values that still ended up as parameters are listed above their statement, counted from 1,
    // with a missing value shown as NULL.
    for (std::size_t i = 0; i < statement->params.size(); ++i) {
      listed += fmt::format("-- parameter {}: {}\n", i + 1, statement->params[i].value_or("NULL"));
    }
    statements.push_back(listed + statement->sql);
  }
  // An empty function object tests false. The callback gets the statements without terminators and
  // decides the final text itself; otherwise each one is closed with a semicolon and a line break.
  if (as_sent) return as_sent(statements);
  std::string text;
  for (const std::string& sql : statements) text.append(sql).append(";\n");
  return text;
}

// Taken by value so that the SQL text can be moved rather than copied; callers that are done with
// the statement move it in.
PlannedStatement to_planned_statement(ChangeStatement statement) {
  return PlannedStatement{std::move(statement.sql), to_param_values(statement.params),
                          statement.expected_rows};
}

}  // namespace cv
