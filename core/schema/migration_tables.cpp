// The framework table and the history query of each framework.
#include "core/schema/migration_tables.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/dialect/sql_dialect.hpp"
#include "core/schema/column_sql.hpp"
#include "core/text.hpp"

namespace cv {
namespace {


// Recognises a migration table by walking kFrameworks from top to bottom, and builds the SELECT
// that lists its entries. One kFrameworks row carries both the columns needed for a match and the
// SQL fragments of the query, so the row match_migration_table finds can be passed to
// migration_history_query with the same table. Both compare through same_name, so a column matched
// in another letter case is found again and quoted as the table spells it. The column arrays are
// separate constants because a row holds only a span, whose storage must outlive it.
constexpr std::array<std::string_view, 2> kPrisma = {"migration_name", "finished_at"};
constexpr std::array<std::string_view, 3> kDjango = {"app", "name", "applied"};
constexpr std::array<std::string_view, 2> kLaravel = {"migration", "batch"};
constexpr std::array<std::string_view, 2> kTypeOrm = {"timestamp", "name"};
constexpr std::array<std::string_view, 2> kGolangMigrate = {"version", "dirty"};
constexpr std::array<std::string_view, 1> kRails = {"version"};
constexpr std::array<std::string_view, 3> kFlyway = {"installed_rank", "version", "success"};
constexpr std::array<std::string_view, 2> kKnex = {"name", "batch"};
constexpr std::array<std::string_view, 1> kAlembic = {"version_num"};
constexpr std::array<std::string_view, 1> kSequelize = {"name"};

// Order matters where rows share a table name, since the first match wins. Rails asks only for
// version, so golang-migrate must stand before it: a schema_migrations table with version and
// dirty would otherwise match Rails.
const std::array<MigrationFramework, 10> kFrameworks = {{
    {"Prisma", "_prisma_migrations", kPrisma,
     {"id", "migration_name", "finished_at",
      "CASE WHEN rolled_back_at IS NOT NULL THEN 'rolled back' WHEN finished_at IS NULL THEN "
      "'failed' ELSE 'applied' END",
      "NULL"},
     "started_at DESC"},
    {"Django", "django_migrations", kDjango, {"name", "app", "applied", "'applied'", "NULL"},
     "id DESC"},
    {"Laravel", "migrations", kLaravel, {"migration", "NULL", "NULL", "'applied'", "batch"},
     "id DESC"},
    {"TypeORM", "migrations", kTypeOrm, {"timestamp", "name", "NULL", "'applied'", "NULL"},
     "id DESC"},
    {"golang-migrate", "schema_migrations", kGolangMigrate,
     {"version", "NULL", "NULL", "CASE WHEN dirty THEN 'dirty' ELSE 'applied' END", "NULL"},
     "version DESC"},
    {"Rails", "schema_migrations", kRails, {"version", "NULL", "NULL", "'applied'", "NULL"},
     "version DESC"},
    {"Flyway", "flyway_schema_history", kFlyway,
     {"coalesce(version, script)", "description", "installed_on",
      "CASE WHEN success THEN 'applied' ELSE 'failed' END", "installed_rank"},
     "installed_rank DESC"},
    {"Knex", "knex_migrations", kKnex, {"name", "NULL", "migration_time", "'applied'", "batch"},
     "id DESC"},
    {"Alembic", "alembic_version", kAlembic, {"version_num", "NULL", "NULL", "'current'", "NULL"},
     "version_num DESC"},
    {"Sequelize", "SequelizeMeta", kSequelize, {"name", "NULL", "NULL", "'applied'", "NULL"},
     "name DESC"},
}};

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sql_text::ascii_upper(a) == sql_text::ascii_upper(b);
}

bool is_word_char(char ch) {
  // Where char is signed, a UTF-8 byte such as 0xC4 would be negative; the cast gives the helpers
  // 196.
  const auto c = static_cast<unsigned char>(ch);
  return sql_text::is_letter(c) || sql_text::is_digit(c) || c == '_';
}

}  // namespace

std::span<const MigrationFramework> migration_frameworks() { return kFrameworks; }

// The result points into kFrameworks, so it stays valid for the whole run and the caller must not
// free it.
const MigrationFramework* match_migration_table(const SchemaTable& table) {
  for (const MigrationFramework& f : kFrameworks) {
    if (!same_name(table.object.name, f.table)) continue;
    // Extra columns do no harm: a migrations table with both Laravel's and TypeORM's columns
    // passes here for Laravel, whose row comes first.
    const bool has_all = std::all_of(
        f.required_columns.begin(), f.required_columns.end(), [&](std::string_view required) {
          return std::any_of(table.columns.begin(), table.columns.end(),
                             [&](const SchemaColumn& c) { return same_name(c.name, required); });
        });
    if (has_all) return &f;
  }
  return nullptr;
}

std::string migration_history_query(const SqlDialect& dialect, const MigrationFramework& framework,
                                    const SchemaTable& table) {
  // The table's own spelling of a column the framework names, when the two
  // differ only in letter case.
  auto own_name = [&](std::string_view word) -> std::optional<std::string_view> {
    for (const SchemaColumn& c : table.columns) {
      // An exact spelling gives no result, just as an absent column does, so the callers then keep
      // the framework's own word. The view returned points into the table's columns.
      if (c.name != word && same_name(c.name, word)) return c.name;
    }
    return std::nullopt;
  };
  auto column_word = [&](std::string_view word) {
    const std::optional<std::string_view> own = own_name(word);
    return own ? dialect.quote_identifier(*own) : quote_column_word(dialect, word);
  };
  // Inside an expression, a bare word outside quotes that the table spells
  // otherwise is replaced by the table's quoted spelling.
  auto expression = [&](std::string_view text) {
    // NULL also takes this path, being all word characters, while 'applied' fails on its quotes
    // and is scanned below.
    if (std::all_of(text.begin(), text.end(), is_word_char)) return column_word(text);
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
      const char c = text[i];
      // Literals are copied whole, so a column spelt Dirty changes the condition in CASE WHEN
      // dirty THEN 'dirty' but not the status text.
      if (c == '\'') {
        const std::size_t close = text.find('\'', i + 1);
        // An unclosed quote takes the rest of the text, which keeps the loop moving to its end.
        const std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
        out.append(text.substr(i, end - i));
        i = end;
      } else if (is_word_char(c)) {
        std::size_t end = i + 1;
        while (end < text.size() && is_word_char(text[end])) ++end;
        const std::string_view word = text.substr(i, end - i);
        const std::optional<std::string_view> own = own_name(word);
        // Keywords such as CASE pass through unchanged unless the table has a column of that name
        // in other case.
        out += own ? dialect.quote_identifier(*own) : std::string(word);
        i = end;
      } else {
        out.push_back(c);
        ++i;
      }
    }
    return out;
  };
  std::vector<std::string> fields;
  for (std::string_view field : framework.fields) fields.push_back(dialect.cast_to_text(expression(field)));
  std::vector<std::string> order;
  std::size_t pos = sql_text::skip_spaces(framework.order_by, 0);
  while (pos < framework.order_by.size()) {
    const std::size_t end = sql_text::find_space(framework.order_by, pos);
    const std::string_view word = framework.order_by.substr(pos, end - pos);
    // The sort direction must stay a bare keyword, and only upper-case DESC is known as one. Words
    // are split at spaces alone, so "started_at DESC" gives a quoted column and DESC, while a
    // comma would stay part of its word.
    order.push_back(word == "DESC" ? std::string(word) : column_word(word));
    pos = sql_text::skip_spaces(framework.order_by, end);
  }
  const std::string statement =
      fmt::format("SELECT {} FROM {} ORDER BY {}", fmt::join(fields, ", "),
                  dialect.table_reference(table.object), fmt::join(order, " "));
  // The limit applies after the descending sort, so a longer history loses the entries that sort
  // last.
  return dialect.limit_offset(statement, true, 0, kMigrationEntryLimit);
}

}  // namespace cv
