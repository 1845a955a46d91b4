// Scripts that hold only statements of the session or statements that only
// read (nothing a dump holds: no object, no row, no grant), generated from a
// seed, for the tests that hold a restore to refusing them before anything
// runs. Test code only.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace cv::backup::testing {

// Each statement, without its semicolon, as PostgreSQL's or the MySQL
// family's clients take it; none makes or changes an object or a row. The
// statements that only read or wait name the table t, which the tests'
// databases hold.
inline constexpr std::string_view kSessionStatements[] = {
    "SHOW TABLES",
    "SHOW VARIABLES LIKE 'sql_mode'",
    "SHOW search_path",
    "SAVEPOINT s1",
    "RELEASE SAVEPOINT s1",
    "RELEASE s1",
    "ROLLBACK TO SAVEPOINT s1",
    "ROLLBACK WORK TO s1",
    "XA START 'x1'",
    "XA END 'x1'",
    "XA PREPARE 'x1'",
    "XA COMMIT 'x1'",
    "XA COMMIT 'x1' ONE PHASE",
    "XA ROLLBACK 'x1'",
    "XA RECOVER",
    "HANDLER keepme OPEN",
    "HANDLER keepme OPEN AS k",
    "HANDLER keepme READ FIRST",
    "HANDLER keepme READ NEXT WHERE id > 1 LIMIT 2",
    "HANDLER keepme CLOSE",
    "FLUSH TABLES",
    "FLUSH STATUS",
    "FLUSH TABLES WITH READ LOCK",
    "VALUES (1)",
    "VALUES (1, 'a'), (-2, NULL)",
    "SELECT 1 UNION SELECT 2",
    "SELECT 1 UNION ALL SELECT 'a' AS x",
    "(SELECT 1) INTERSECT (SELECT 1)",
    "SELECT 1 EXCEPT SELECT 2",
    "DISCARD PLANS",
    "DISCARD ALL",
    "DISCARD TEMP",
    "CLOSE ALL",
    "CLOSE c1",
    "/*!40101 SET NAMES utf8mb4 */",
    "/*!40103 SET TIME_ZONE='+00:00' */",
    "/*!40014 SET @OLD_UNIQUE_CHECKS=@@UNIQUE_CHECKS, UNIQUE_CHECKS=0 */",
    "/*M!100616 SET @OLD_NOTE_VERBOSITY=@@NOTE_VERBOSITY, NOTE_VERBOSITY=0 */",
    "BEGIN",
    "COMMIT",
    "START TRANSACTION",
    "SET search_path = public",
    "SELECT 1",
    "UNLOCK TABLES",
    "DO 1",
    "DO SLEEP(0)",
    "SET @a=1",
    "SELECT @a",
    "SELECT 1 INTO @b",
    "CHECKSUM TABLE t",
    "ANALYZE TABLE t",
    "OPTIMIZE TABLE t",
    "CHECK TABLE t",
    "EXPLAIN SELECT * FROM t",
    "EXPLAIN DELETE FROM t",
    "DESCRIBE t",
    "DESC t",
    "WITH x AS (SELECT 1) SELECT * FROM x",
    "SELECT @@version",
    "SELECT CONNECTION_ID()",
    "SELECT now()",
    "SELECT version()",
    "SELECT pg_sleep(0)",
    "SELECT * FROM t",
    "SELECT count(*) FROM t WHERE id > 0",
    "TABLE t",
    "ANALYZE t",
    "ANALYZE VERBOSE t",
    "VACUUM t",
    "LISTEN foo",
    "UNLISTEN *",
    "NOTIFY foo",
    "PREPARE p AS SELECT 1",
    "EXECUTE p",
    "DEALLOCATE p",
    "DEALLOCATE PREPARE p",
    "PREPARE s FROM 'SELECT 1'",
    "DECLARE c CURSOR FOR SELECT 1",
    "FETCH c",
    "COPY t TO STDOUT",
};

// Comments and blank space put between statements.
inline constexpr std::string_view kBetween[] = {"\n",
                                                "\n\n",
                                                "\r\n",
                                                "  ",
                                                "\n-- nothing to restore here\n",
                                                "\n/* a note\n   over lines */\n",
                                                " /* x */ ",
                                                "\n\t\n"};

// A script of one to eight of the statements, each in its own letter case,
// with comments, blank lines and a run of semicolons between them; the
// last one's semicolon may be left out. Now and then it opens as a
// mariadb-dump does, with its sandbox line and its header of comments.
inline std::string session_script(std::mt19937_64& random) {
  std::string out;
  if (random() % 5 == 0) {
    out +=
        "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump 10.19-10.11.11-MariaDB, for "
        "debian-linux-gnu "
        "(x86_64)\n--\n-- Host: 127.0.0.1    Database: keep\n";
  }
  const std::size_t count = 1 + random() % 8;
  for (std::size_t i = 0; i < count; ++i) {
    std::string statement(kSessionStatements[random() % std::size(kSessionStatements)]);
    const auto how = random() % 3;
    // A versioned comment keeps its mark as the server reads it.
    const std::size_t from = statement.starts_with("/*") ? statement.find(' ') : 0;
    for (std::size_t at = from; at < statement.size(); ++at) {
      const auto c = static_cast<unsigned char>(statement[at]);
      if (how == 1) statement[at] = static_cast<char>(std::tolower(c));
      if (how == 2 && at % 2 == 0) statement[at] = static_cast<char>(std::tolower(c));
    }
    out += statement;
    const bool last = i + 1 == count;
    if (!last || random() % 3 != 0) {
      const std::size_t semicolons = 1 + (random() % 4 == 0 ? random() % 3 : 0);
      if (random() % 4 == 0) out += ' ';
      out += std::string(semicolons, ';');
    }
    out += kBetween[random() % std::size(kBetween)];
  }
  return out;
}

// `count` scripts from `seed`, the same for the same seed.
inline std::vector<std::string> session_scripts(std::uint64_t seed, std::size_t count) {
  std::mt19937_64 random(seed);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(session_script(random));
  return out;
}

}  // namespace cv::backup::testing
