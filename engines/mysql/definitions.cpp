// Definitions (SHOW CREATE texts, index statements) and dependencies
// (foreign keys, view usage, triggers) of MySQL objects.
#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/records/object_ref_util.hpp"
#include "engines/mysql/catalog.hpp"
#include "engines/mysql/internal/pool.hpp"
#include "engines/mysql/session.hpp"
#include "engines/mysql/structure.hpp"

namespace cv::mysql {
namespace {

// Takes a decoded code point, never a single byte: "à" is C3 A0 in UTF-8, and testing its last
// byte alone would match 0xA0 and cut the letter in half.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point that ends text[0, end) and its width in bytes.
std::pair<char32_t, std::size_t> last_code_point(std::string_view text, std::size_t end) {
  // Needs end >= 1, since end - 1 would wrap around at zero; the loop in statement_text calls this
  // only while end > 0.
  std::size_t start = end - 1;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, at most three steps because a
  // UTF-8 sequence has four bytes at most.
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  const auto lead = static_cast<unsigned char>(text[start]);
  const std::size_t width = end - start;
  char32_t c = 0;
  if (width == 1) return {lead, 1};
  // The lead byte must announce exactly the width that was walked. If it does not, the result is
  // U+FFFD with width 1, which is not white space, so trimming stops at malformed text and leaves
  // it in place.
  if (width == 2 && (lead & 0xE0) == 0xC0) c = lead & 0x1F;
  else if (width == 3 && (lead & 0xF0) == 0xE0) c = lead & 0x0F;
  else if (width == 4 && (lead & 0xF8) == 0xF0) c = lead & 0x07;
  else return {0xFFFD, 1};
  // Each continuation byte adds six low bits. For E3 80 80 the lead gives 3, then 3 << 6 = 0xC0,
  // then 0xC0 << 6 = 0x3000, the ideographic space.
  for (std::size_t i = start + 1; i < end; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return {c, width};
}

// The text with trailing Unicode white space removed, then ";" and a line feed.
std::string statement_text(std::string text) {
  std::size_t end = text.size();
  while (end > 0) {
    const auto [c, width] = last_code_point(text, end);
    if (!is_white_space(c)) break;
    // Moves by whole code points, so the resize below cannot split a character. Text that is empty
    // or all white space ends up as just ";" and the line feed.
    end -= width;
  }
  text.resize(end);
  text += ";\n";
  return text;
}

// Leaves the parent unset; object_dependencies fills it in afterwards for triggers.
ObjectRef related(ObjectKind kind, std::string database, std::string name) {
  ObjectRef ref;
  ref.kind = kind;
  ref.database = std::move(database);
  ref.name = std::move(name);
  return ref;
}

}  // namespace

Result<std::string> MySqlSession::object_definition(const ObjectRef& object) {
  auto connection = take_catalog_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  Connection& c = **connection;
  const SqlDialect& d = mysql_dialect();
  switch (object.kind) {
    case ObjectKind::table:
    case ObjectKind::view:
    case ObjectKind::materialized_view: {
      // Read only for its error: a failure here ends the call before SHOW CREATE runs, and the
      // summary itself is not used.
      auto summary = read_table_summary(c, object);
      if (!summary) return std::unexpected(std::move(summary.error()));
      auto row = c.query_first(fmt::format("SHOW CREATE TABLE {}", d.table_reference(object)));
      if (!row) return std::unexpected(std::move(row.error()));
      // Two layers: the outer result holds a failed query, the inner one is empty when the query
      // succeeded without a row.
      if (!*row) {
        return std::unexpected(
            AppError::not_found(fmt::format("{} no longer exists.", d.qualified_name(object))));
      }
      return statement_text(mysql_cell_text(**row, 1).value_or(""));
    }
    case ObjectKind::sequence:
    case ObjectKind::trigger:
    case ObjectKind::function:
    case ObjectKind::procedure: {
      // The keyword of the SHOW CREATE statement and the column of its text.
      std::string_view keyword = "SEQUENCE";
      // Columns count from 0. SHOW CREATE SEQUENCE returns the name and then the text, while
      // triggers and routines have sql_mode in between, which moves their text to column 2.
      std::size_t column = 1;
      if (object.kind == ObjectKind::trigger) {
        keyword = "TRIGGER";
        column = 2;
      } else if (object.kind == ObjectKind::function) {
        keyword = "FUNCTION";
        column = 2;
      } else if (object.kind == ObjectKind::procedure) {
        keyword = "PROCEDURE";
        column = 2;
      }
      // A trigger's ref can carry its table as parent, as those from object_dependencies do. SHOW
      // CREATE names the object by itself, so the parent is dropped from a copy.
      ObjectRef named = object;
      named.parent.reset();
      auto row = c.query_first(fmt::format("SHOW CREATE {} {}", keyword, d.table_reference(named)));
      if (!row) return std::unexpected(std::move(row.error()));
      // Stays empty both when no row came back and when the text cell is NULL, which is how MySQL
      // answers for a routine whose body the user may not see.
      std::optional<std::string> text;
      if (*row) text = mysql_cell_text(**row, column);
      if (!text) {
        return std::unexpected(AppError::permission(
            fmt::format("The definition of {} is not visible to this user.", object.name)));
      }
      return statement_text(std::move(*text));
    }
    case ObjectKind::index: {
      const std::optional<ObjectRef> table = owning_table_ref(object);
      if (!table) return std::unexpected(AppError::invalid_input("An index needs its table."));
      auto rows = read_index_rows(c, *table);
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const IndexInfo& index : build_index_infos(*rows, *table)) {
        if (index.name != object.name) continue;
        // A primary key's definition is only a clause, so it needs ALTER TABLE ... ADD around it;
        // for other indexes the definition is already a full statement.
        if (index.primary) {
          return fmt::format("ALTER TABLE {} ADD {};\n", d.qualified_name(*table), index.definition);
        }
        return fmt::format("{};\n", index.definition);
      }
      return std::unexpected(AppError::not_found(fmt::format("{} no longer exists.", object.name)));
    }
    default:
      return std::unexpected(AppError::invalid_input("This object has no definition."));
  }
}

Result<ObjectDependencies> MySqlSession::object_dependencies(const ObjectRef& object) {
  auto connection = take_catalog_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  ObjectDependencies out;
  // Other kinds get two empty lists rather than an error, though a failure to get a connection is
  // still reported for them.
  if (object.kind != ObjectKind::table && object.kind != ObjectKind::view &&
      object.kind != ObjectKind::materialized_view) {
    return out;
  }
  Connection& c = **connection;
  // Database first, then name: each query below that binds these keys has its two placeholders in
  // that order.
  const std::vector<BindParam> keys{object.database, object.name};

  auto outgoing = read_foreign_keys(c, "k.TABLE_SCHEMA = BINARY ? AND k.TABLE_NAME = BINARY ?", keys, flavour_);
  if (!outgoing) return std::unexpected(std::move(outgoing.error()));
  for (ForeignKeyInfo& fk : *outgoing) {
    out.uses.push_back(DependencyEntry{std::move(fk.target), fmt::format("foreign key {}", fk.name)});
  }
  // The same read from the referenced side. A table whose foreign key points at itself therefore
  // appears in both lists.
  auto incoming = read_foreign_keys(
      c, "k.REFERENCED_TABLE_SCHEMA = BINARY ? AND k.REFERENCED_TABLE_NAME = BINARY ?", keys, flavour_);
  if (!incoming) return std::unexpected(std::move(incoming.error()));
  std::vector<DependencyEntry> used_by;
  for (ForeignKeyInfo& fk : *incoming) {
    used_by.push_back(DependencyEntry{std::move(fk.source), fmt::format("foreign key {}", fk.name)});
  }

  // Servers without VIEW_TABLE_USAGE still answer the other lists.
  if (auto reads = c.query_rows(
          "SELECT u.TABLE_SCHEMA, u.TABLE_NAME, t.TABLE_TYPE FROM information_schema.VIEW_TABLE_USAGE u "
          "LEFT JOIN information_schema.TABLES t ON BINARY t.TABLE_SCHEMA = u.TABLE_SCHEMA AND BINARY t.TABLE_NAME = "
          "u.TABLE_NAME WHERE u.VIEW_SCHEMA = ? AND u.VIEW_NAME = ? ORDER BY 1, 2",
          keys)) {
    // Gives rows only when the object is a view. The LEFT JOIN keeps a table that has no match in
    // TABLES; its type is then NULL, and table_type_kind picks the kind without it.
    for (const Row& row : *reads) {
      out.uses.push_back(DependencyEntry{
          related(table_type_kind(mysql_cell_text(row, 2)), mysql_cell_text(row, 0).value_or(""),
                  mysql_cell_text(row, 1).value_or("")),
          "reads"});
    }
  }
  if (auto views = c.query_rows(
          "SELECT VIEW_SCHEMA, VIEW_NAME FROM information_schema.VIEW_TABLE_USAGE WHERE TABLE_SCHEMA = "
          "? AND TABLE_NAME = BINARY ? ORDER BY 1, 2",
          keys)) {
    for (const Row& row : *views) {
      used_by.push_back(DependencyEntry{related(ObjectKind::view, mysql_cell_text(row, 0).value_or(""),
                                                mysql_cell_text(row, 1).value_or("")),
                                        "view"});
    }
  }
  // Unlike the two view queries above, a failure here ends the whole call, and the entries
  // gathered so far are dropped.
  if (flavour_ != MySqlFlavour::singlestore) {
    auto triggers = list_trigger_names(c, object.database, object.name, "TRIGGER_NAME");
    if (!triggers) return std::unexpected(std::move(triggers.error()));
    for (const Row& row : *triggers) {
      // A MySQL trigger always lives in the database of its table, so the table's database is used
      // for the ref.
      ObjectRef trigger = related(ObjectKind::trigger, object.database, mysql_cell_text(row, 0).value_or(""));
      trigger.parent = object.name;
      used_by.push_back(DependencyEntry{std::move(trigger), "trigger"});
    }
  }
  out.used_by = std::move(used_by);
  return out;
}

}  // namespace cv::mysql
