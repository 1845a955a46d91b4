// Format never changes what a statement does: SQL written elsewhere (see
// tests/format_corpus) runs on the real servers as written and as
// formatted, each form in a scratch place of its own, statement by
// statement, and both forms must end the same way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/format_oracle_test_util.hpp"
#include "app/commands/query_test_util.hpp"
#include "core/engine/engine.hpp"
#include "core/sql/pretty.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/testing/service_test_env.hpp"
#include "core/text.hpp"
#include "engines/mysql/factory.hpp"
#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/postgres/factory.hpp"

namespace cv::app {
namespace {

using testing::read_file;

struct Tally {
  std::size_t statements = 0;
  std::size_t reshaped = 0;  // whose formatted text differs from the original
  std::size_t ran = 0;       // that succeeded in both forms
};

// Runs each statement of `script` that `keep` admits, as written on
// `written` and formatted on `formatted`, and checks both ended alike.
Tally run_both(EngineSession& written, EngineSession& formatted, std::string_view script, Flavor flavor,
               std::size_t limit, const std::function<bool(std::string_view)>& keep) {
  Tally tally;
  for (const StatementInfo& info : analyze_statements(script, flavor)) {
    if (tally.statements == limit) break;
    const std::string_view text = statement_text(script, info);
    if (!keep(text)) continue;
    ++tally.statements;
    const std::string pretty = pretty_print_sql(text, flavor);
    if (sql_text::trim_spaces(pretty) != sql_text::trim_spaces(text)) ++tally.reshaped;
    const auto [before, after] = testing::expect_alike({written, formatted}, text, flavor);
    if (before.ok && after.ok) ++tally.ran;
  }
  return tally;
}

bool mentions(std::string_view text, std::string_view word) {
  return sql_text::ascii_upper(text).find(sql_text::ascii_upper(word)) != std::string::npos;
}

// The system tables and help texts of the installed MariaDB, in two scratch
// databases; statements that would reach beyond them (the server's own
// schema, global settings, another default database) are left out.
TEST(FormatOnServers, MariaDbSystemScriptsEndAlikeFormatted) {
  CV_REQUIRE_MARIADB(found);
  const std::optional<std::string> tables = read_file("/usr/share/mysql/mysql_system_tables.sql");
  const std::optional<std::string> help = read_file("/usr/share/mysql/fill_help_tables.sql");
  if (!tables || !help) CV_SKIP_OR_FAIL("the mariadb-server package's SQL scripts are not installed");

  mysql::testing::ScratchDatabase written_db(*found, "fmt_written");
  mysql::testing::ScratchDatabase formatted_db(*found, "fmt_formatted");
  auto written = mysql::testing::open_in(*found, written_db.name(), false);
  auto formatted = mysql::testing::open_in(*found, formatted_db.name(), false);
  ASSERT_TRUE(written && formatted);
  const auto keep = [](std::string_view text) {
    for (std::string_view word : {"mysql.", "GLOBAL", "sql_log_bin"}) {
      if (mentions(text, word)) return false;
    }
    const std::string_view head = sql_text::trim_spaces(text).substr(0, 4);
    return !mentions(head, "USE ");
  };
  // Most help texts hold a backslash, whose reading depends on the
  // session's sql_mode: Format keeps those statements as written, so the
  // help script is read far enough to find enough that it lays out.
  Tally tally = run_both(**written, **formatted, *tables, Flavor::mysql, 150, keep);
  const Tally help_tally = run_both(**written, **formatted, *help, Flavor::mysql, 2000, keep);
  tally.statements += help_tally.statements;
  tally.reshaped += help_tally.reshaped;
  tally.ran += help_tally.ran;
  // Enough of it ran, and was laid out anew, for the comparison to mean something.
  EXPECT_GE(tally.statements, 200u);
  EXPECT_GE(tally.reshaped, 150u);
  EXPECT_GE(tally.ran, 150u);
  (void)(*written)->close();
  (void)(*formatted)->close();
}

// Our own statements on tables, columns and aliases named after keywords in
// lower case (tests/format_corpus/mariadb_keyword_names.sql), on a server
// that tells table names apart by case: every statement must run in both
// forms with the same rows and column names.
TEST(FormatOnServers, MariaDbKeywordNamesEndAlikeFormatted) {
  CV_REQUIRE_MARIADB(found);
  const char* source = std::getenv("CV_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::optional<std::string> script =
      read_file(std::string(source) + "/tests/format_corpus/mariadb_keyword_names.sql");
  ASSERT_TRUE(script);

  mysql::testing::ScratchDatabase written_db(*found, "fmt_names_written");
  mysql::testing::ScratchDatabase formatted_db(*found, "fmt_names_formatted");
  auto written = mysql::testing::open_in(*found, written_db.name(), false);
  auto formatted = mysql::testing::open_in(*found, formatted_db.name(), false);
  ASSERT_TRUE(written && formatted);
  auto folding = (*written)->execute("SELECT @@lower_case_table_names", {}, 1, 0);
  ASSERT_TRUE(folding && folding->page && folding->page->rows.size() == 1);
  ASSERT_EQ(cell_display_text(folding->page->rows[0][0]), "0") << "the server must keep table names as written";

  const Tally tally = run_both(**written, **formatted, *script, Flavor::mysql, 1000,
                               [](std::string_view) { return true; });
  EXPECT_GE(tally.statements, 40u);
  EXPECT_EQ(tally.ran, tally.statements) << "every statement runs as written";
  EXPECT_GE(tally.reshaped, tally.statements / 2);
  (void)(*written)->close();
  (void)(*formatted)->close();
}

// The information schema of PostgreSQL 15 (its functions, domains, tables,
// views, rows and grants) in two scratch schemas.
TEST(FormatOnServers, PostgresInformationSchemaEndsAlikeFormatted) {
  const std::optional<ConnectRequest> request = testing::pg_superuser_request();
  if (!request) CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
  const char* source = std::getenv("CV_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::optional<std::string> script =
      read_file(std::string(source) + "/tests/format_corpus/postgres_information_schema.sql");
  ASSERT_TRUE(script);

  testing::PgScratchPair pair(*postgres::make_postgres_factory(EngineKind::postgres), *request, "fmt");
  ASSERT_TRUE(pair.ready());
  const Tally tally = run_both(pair.written(), pair.formatted(), *script, Flavor::postgres, 400,
                               [](std::string_view) { return true; });
  EXPECT_GE(tally.statements, 150u);
  EXPECT_GE(tally.reshaped, 100u);
  EXPECT_GE(tally.ran, 150u);
}

}  // namespace
}  // namespace cv::app
