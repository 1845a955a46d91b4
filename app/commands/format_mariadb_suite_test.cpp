// Format never changes what a statement does, over MariaDB's own test suite
// (Debian's mariadb-test package, read in place): every SQL statement of its
// scripts runs as written and as formatted, each form in a scratch database
// of its own that is made anew for every script, and both must end alike.
// CI runs a fixed sample of the main suite; CV_FORMAT_CORPUS=full runs every
// script of every suite (several hours on a loaded machine).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/commands/format_oracle_test_util.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/testing/service_test_env.hpp"
#include "core/text.hpp"
#include "engines/mysql/mariadb_test_env.hpp"

namespace cv::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuiteRoot = "/usr/share/mysql/mysql-test";

// The SQL statements of one script of the test program, in order. Its own
// commands ("--error", "let", "if (...) {", perl blocks) are left out;
// "delimiter" changes what ends a statement, as it does for the program.
std::vector<std::string> script_statements(std::string_view script) {
  std::vector<std::string> out;
  std::string delimiter = ";";
  std::string pending;
  bool in_perl = false;
  std::size_t pos = 0;
  while (pos < script.size()) {
    std::size_t end = script.find('\n', pos);
    if (end == std::string_view::npos) end = script.size();
    const std::string_view line = script.substr(pos, end - pos);
    pos = end + 1;
    std::string_view trimmed = sql_text::trim_spaces(line);
    if (in_perl) {
      in_perl = trimmed != "EOF";
      continue;
    }
    if (pending.empty()) {
      while (trimmed.starts_with('}')) trimmed = sql_text::trim_spaces(trimmed.substr(1));
      if (trimmed.empty() || trimmed.starts_with('#') || trimmed == "{") continue;
      const std::string head = sql_text::ascii_upper(trimmed.substr(0, std::min<std::size_t>(trimmed.size(), 12)));
      if (trimmed.starts_with("--")) {
        const std::string_view command = sql_text::trim_spaces(trimmed.substr(2));
        if (sql_text::ascii_upper(command.substr(0, 10)) == "DELIMITER ") {
          delimiter = std::string(sql_text::trim_spaces(command.substr(10)));
        } else if (sql_text::ascii_upper(command.substr(0, 4)) == "PERL") {
          in_perl = true;
        }
        continue;
      }
      if (head.starts_with("PERL")) {
        in_perl = true;
        continue;
      }
      if (head.starts_with("IF (") || head.starts_with("IF(") || head.starts_with("WHILE (") ||
          head.starts_with("WHILE("))
        continue;
      if (head.starts_with("DELIMITER ")) {
        std::string_view next = sql_text::trim_spaces(trimmed.substr(10));
        if (next.ends_with(delimiter)) next = next.substr(0, next.size() - delimiter.size());
        delimiter = std::string(sql_text::trim_spaces(next));
        if (delimiter.empty()) delimiter = ";";
        continue;
      }
    }
    pending.append(line).push_back('\n');
    if (!trimmed.ends_with(delimiter)) continue;
    std::string_view text = sql_text::trim_spaces(pending);
    text = sql_text::trim_spaces(text.substr(0, text.size() - delimiter.size()));
    if (delimiter == ";") {
      for (const StatementInfo& info : analyze_statements(text, Flavor::mysql))
        out.emplace_back(sql_text::trim_spaces(statement_text(text, info)));
    } else if (!text.empty()) {
      out.emplace_back(text);
    }
    pending.clear();
  }
  return out;
}

// Whether a statement stays inside its scratch database and ends the same
// way each time it runs: no other database, account, file or global
// setting, no clock, chance, lock or wait, nothing the suite's program
// fills in.
bool comparable(std::string_view statement) {
  const std::string upper = sql_text::ascii_upper(statement);
  static const std::vector<std::string_view> kLeads = {
      "SELECT", "INSERT", "UPDATE", "DELETE", "REPLACE", "CREATE", "DROP", "ALTER", "WITH", "VALUES", "DO",
      "SET", "CALL", "TRUNCATE", "RENAME", "(", "TABLE"};
  const std::string_view lead = sql_text::trim_spaces(upper);
  if (std::none_of(kLeads.begin(), kLeads.end(), [&](std::string_view word) {
        if (!lead.starts_with(word)) return false;
        return word == "(" || lead.size() == word.size() || !sql_text::is_letter(lead[word.size()]);
      }))
    return false;
  static const std::vector<std::string_view> kLeftOut = {
      "$", "DATABASE", "SCHEMA", "USER", "ROLE ", "SERVER", "EVENT", "TABLESPACE", "LOGFILE", "GLOBAL", "@@",
      "MYSQL.", "INFORMATION_SCHEMA", "PERFORMANCE_SCHEMA", "SYS.", "TEST.", "DB1", "DB2", "OUTFILE", "DUMPFILE",
      "INFILE", "LOAD_FILE", "DIRECTORY", "RAND", "UUID", "NOW(", "SYSDATE", "CURTIME", "CURDATE", "CURRENT_",
      "LOCALTIME", "UNIX_TIMESTAMP", "UTC_", "CONNECTION_ID", "SLEEP", "BENCHMARK", "_LOCK", "LOCK ", "WAIT",
      "VERSION", "DEBUG", "PROCESSLIST", "STATUS", "KILL", "SHUTDOWN", "BINLOG", "SLAVE", "MASTER", "REPLICA",
      "XA ", "PLUGIN", "SONAME", "DEFINER", "GRANT", "REVOKE", "PASSWORD", "SQL_LOG_BIN", "SYSTEM", "ROW_START",
      "ROW_END", "ENCRYPT", "TIMESTAMP", "INNODB_", "GTID", "WSREP", "SESSION_TRACK", "THREAD", "QUERY_CACHE",
      // Full-text relevance follows the server's index statistics, and table
      // maintenance answers with the database's name.
      "MATCH", "AGAINST", "REPAIR", "ANALYZE", "ANALYSE", "OPTIMIZE", "CHECK PARTITION", "CHECKSUM", "LOAD INDEX",
      "SHOW", "GROUP_CONCAT"};
  return std::none_of(kLeftOut.begin(), kLeftOut.end(),
                      [&](std::string_view word) { return upper.find(word) != std::string::npos; });
}

// The scripts to run: every one of every suite on demand, else a fixed
// sample of the main suite (every twenty-fifth script by name, of which
// the first 200 statements that qualify).
std::vector<fs::path> chosen_scripts(bool full) {
  std::vector<fs::path> scripts;
  const fs::path root = full ? fs::path(kSuiteRoot) : fs::path(kSuiteRoot) / "main";
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".test") scripts.push_back(it->path());
  }
  std::sort(scripts.begin(), scripts.end());
  if (full) return scripts;
  std::vector<fs::path> sample;
  for (std::size_t i = 0; i < scripts.size(); i += 25) sample.push_back(scripts[i]);
  return sample;
}

TEST(FormatMariaDbSuite, StatementsEndAlikeFormatted) {
  CV_REQUIRE_MARIADB(found);
  if (!fs::exists(fs::path(kSuiteRoot) / "main"))
    CV_SKIP_OR_FAIL("MariaDB's test suite is not installed (Debian package mariadb-test)");
  const char* corpus = std::getenv("CV_FORMAT_CORPUS");
  const bool full = corpus != nullptr && std::string_view(corpus) == "full";
  const std::vector<fs::path> scripts = chosen_scripts(full);
  ASSERT_GE(scripts.size(), full ? 5000u : 40u);

  mysql::testing::ScratchDatabase written_db(*found, "suite_written");
  mysql::testing::ScratchDatabase formatted_db(*found, "suite_formatted");
  std::size_t compared = 0;
  std::size_t ran = 0;
  for (const fs::path& path : scripts) {
    const std::optional<std::string> script = testing::read_file(path.string());
    ASSERT_TRUE(script) << path;
    std::vector<std::string> statements = script_statements(*script);
    std::erase_if(statements, [](const std::string& s) { return !comparable(s); });
    if (!full && statements.size() > 200) statements.resize(200);
    if (statements.empty()) continue;
    for (mysql::testing::ScratchDatabase* db : {&written_db, &formatted_db}) {
      db->run(fmt::format("DROP DATABASE IF EXISTS `{}`", db->name()));
      db->run(fmt::format("CREATE DATABASE `{}`", db->name()));
    }
    auto written = mysql::testing::open_in(*found, written_db.name(), false);
    auto formatted = mysql::testing::open_in(*found, formatted_db.name(), false);
    ASSERT_TRUE(written && formatted) << path;
    const testing::SessionPair pair{**written, **formatted, 10};
    for (const std::string& statement : statements) {
      const auto [before, after] =
          testing::expect_alike(pair, statement, Flavor::mysql, testing::RowOrder::any, path.string());
      ++compared;
      if (before.ok && after.ok) ++ran;
    }
    (void)(*written)->close();
    (void)(*formatted)->close();
  }
  // Enough of the suite ran for the comparison to mean something.
  EXPECT_GE(compared, full ? 100000u : 1500u);
  EXPECT_GE(ran, compared / 2);
  std::cout << "compared " << compared << " statements of " << scripts.size() << " scripts, " << ran << " ran\n";
}

// How the scripts are read: the program's own commands are no statements,
// and a changed delimiter keeps a routine's body in one piece.
TEST(FormatMariaDbSuite, ReadsTheStatementsOfAScript) {
  const std::string script =
      "--source include/have_innodb.inc\n"
      "# a comment\n"
      "--disable_warnings\n"
      "drop table if exists t1;\n"
      "--enable_warnings\n"
      "let $x = 1;\n"
      "if ($x)\n"
      "{\n"
      "  select 1;\n"
      "}\n"
      "create table t1 (a int,\n"
      "  b int); insert into t1 values (1, 2);\n"
      "--error ER_PARSE_ERROR\n"
      "selec 1;\n"
      "delimiter |;\n"
      "create procedure p() begin select 1; select 2; end|\n"
      "delimiter ;|\n"
      "--delimiter //\n"
      "create function f() returns int return 1//\n"
      "--delimiter ;\n"
      "perl;\n"
      "print \"select 3;\";\n"
      "EOF\n"
      "call p();\n";
  const std::vector<std::string> expected = {
      "drop table if exists t1",
      "let $x = 1",
      "select 1",
      "create table t1 (a int,\n  b int)",
      "insert into t1 values (1, 2)",
      "selec 1",
      "create procedure p() begin select 1; select 2; end",
      "create function f() returns int return 1",
      "call p()",
  };
  EXPECT_EQ(script_statements(script), expected);
  EXPECT_FALSE(comparable("let $x = 1"));
  EXPECT_FALSE(comparable("select now()"));
  EXPECT_FALSE(comparable("selec 1"));
  EXPECT_TRUE(comparable("create procedure p() begin select 1; select 2; end"));
  EXPECT_TRUE(comparable("(select 1) union (select 2)"));
  EXPECT_FALSE(comparable("execute stmt1"));
}

}  // namespace
}  // namespace cv::app
