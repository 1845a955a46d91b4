// Flavour detection and the SQL texts that differ by flavour, including
// those of MySQL 8 and SingleStore, which run against no server here.
#include "engines/mysql/flavour.hpp"

#include <gtest/gtest.h>

#include "engines/mysql/catalog.hpp"
#include "engines/mysql/monitor.hpp"
#include "engines/mysql/users.hpp"

namespace cv::mysql {
namespace {

// Checks the flavour functions and the query builders of the catalog, monitor and users headers by
// comparing their results with literal values. The SQL is matched character by character, so a
// change of spacing or column order in a builder has to be repeated here. Where a flavour has no
// such statement, the expected value is std::nullopt.
TEST(DetectFlavour, ReadsTheCommentThenTheVersion) {
  struct Case {
    const char* version;
    std::optional<std::string> comment;
    MySqlFlavour flavour;
  };
  // The rows cover letter case, a missing comment and markers that compete. "5.7.32-MariaDB" with
  // the comment "memsql" carries two of them, and the comment wins. The word MySQL inside
  // SingleStore's own comment has no effect.
  const Case cases[] = {
      {"8.0.36-0ubuntu0.22.04.1", "(Ubuntu)", MySqlFlavour::mysql},
      {"10.11.6-MariaDB-log", "Debian 12", MySqlFlavour::mariadb},
      {"5.5.5-10.11.6-MARIADB", std::nullopt, MySqlFlavour::mariadb},
      {"5.7.32", "MemSQL source distribution", MySqlFlavour::singlestore},
      {"8.0.32", "SingleStoreDB source distribution (compatible; MySQL Enterprise & MySQL Commercial)",
       MySqlFlavour::singlestore},
      {"5.7.32-MariaDB", "memsql", MySqlFlavour::singlestore},
      {"9.1.0", std::nullopt, MySqlFlavour::mysql},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(detect_flavour(c.version, c.comment), c.flavour);
  }
}

TEST(ServerVersionText, KeepsTheVersionUpToItsFirstDash) {
  EXPECT_EQ(server_version_text(MySqlFlavour::mysql, "8.0.36-0ubuntu0.22.04.1"), "MySQL 8.0.36");
  EXPECT_EQ(server_version_text(MySqlFlavour::mariadb, "10.11.6-MariaDB-log"), "MariaDB 10.11.6");
  // There is no dash to cut at, so the version stays whole.
  EXPECT_EQ(server_version_text(MySqlFlavour::singlestore, "8.5.7"), "SingleStore 8.5.7");
}

TEST(TimeLimitStatement, UsesEachFlavoursUnit) {
  EXPECT_EQ(time_limit_statement(MySqlFlavour::mysql, 5), "SET SESSION max_execution_time = 5000");
  // Zero still yields a statement, because it is what lifts a limit set earlier in the session.
  EXPECT_EQ(time_limit_statement(MySqlFlavour::mysql, 0), "SET SESSION max_execution_time = 0");
  EXPECT_EQ(time_limit_statement(MySqlFlavour::mariadb, 5), "SET SESSION max_statement_time = 5");
  EXPECT_EQ(time_limit_statement(MySqlFlavour::singlestore, 5), std::nullopt);
  // The same 60 seconds appear as 60000 for MySQL and as 60 for MariaDB. The order within the
  // vector matters, as the list is run from its end.
  EXPECT_EQ(catalog_setup_statements(MySqlFlavour::mysql),
            (std::vector<std::string>{"SET SESSION TRANSACTION READ ONLY", "SET SESSION max_execution_time = 60000"}));
  EXPECT_EQ(catalog_setup_statements(MySqlFlavour::mariadb),
            (std::vector<std::string>{"SET SESSION TRANSACTION READ ONLY", "SET SESSION max_statement_time = 60"}));
  // With no time limit statement to add, only the read-only one is left.
  EXPECT_EQ(catalog_setup_statements(MySqlFlavour::singlestore),
            (std::vector<std::string>{"SET SESSION TRANSACTION READ ONLY"}));
}

TEST(MysqlSupportsRoles, FromMajorVersionEight) {
  struct Case {
    MySqlFlavour flavour;
    const char* version;
    bool roles;
  };
  // "MySQL 10" shows that the major version is compared as a number; as text, "10" would sort
  // before "8". The number in 99999999999.1 exceeds 32 bits and counts as unreadable, not as a
  // high version. MariaDB 5.5 has roles although 5 is below 8, since its flavour answers before
  // the version is read.
  const Case cases[] = {
      {MySqlFlavour::mysql, "MySQL 8.0.36", true},
      {MySqlFlavour::mysql, "MySQL 5.7.44", false},
      {MySqlFlavour::mysql, "MySQL 10", true},
      {MySqlFlavour::mysql, "MySQL 8a.0", false},
      {MySqlFlavour::mysql, "MySQL 99999999999.1", false},
      {MySqlFlavour::mysql, "MySQL", false},
      {MySqlFlavour::mariadb, "MariaDB 5.5", true},
      {MySqlFlavour::singlestore, "SingleStore 8.5.7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(mysql_supports_roles(c.flavour, c.version), c.roles);
  }
}

TEST(FlavourTexts, SingleStoreListsItsOwnSystemSchemasAndComment) {
  // The condition after OR lets one system schema through when it is the bound name; the others
  // stay hidden.
  EXPECT_EQ(root_level_query(MySqlFlavour::singlestore),
            "SELECT s.SCHEMA_NAME, (SELECT COUNT(*) FROM information_schema.TABLES t WHERE "
            "t.TABLE_SCHEMA = s.SCHEMA_NAME) FROM information_schema.SCHEMATA s WHERE s.SCHEMA_NAME "
            "NOT IN ('information_schema','memsql','cluster') OR s.SCHEMA_NAME = ? ORDER BY "
            "s.SCHEMA_NAME");
  EXPECT_EQ(database_level_query(MySqlFlavour::singlestore),
            "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, TABLE_ROWS, CONCAT_WS(' \xc2\xb7 ', "
            "REPLACE(LOWER(STORAGE_TYPE), 'inmemory_', ''), IF(DISTRIBUTED = 0, 'reference', NULL), "
            "NULLIF(TABLE_COMMENT, '')) FROM information_schema.TABLES WHERE TABLE_SCHEMA = BINARY ? AND "
            "TABLE_TYPE <> 'SEQUENCE' ORDER BY TABLE_TYPE LIKE '%VIEW', TABLE_NAME");
  // Takes two values in order, the name pattern and then the row limit. Shorter names come first,
  // so the closest matches survive the limit.
  EXPECT_EQ(search_query(MySqlFlavour::mysql),
            "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, TABLE_ROWS, TABLE_COMMENT FROM "
            "information_schema.TABLES WHERE LOWER(TABLE_NAME) LIKE LOWER(?) AND TABLE_SCHEMA NOT IN "
            "('information_schema','mysql','performance_schema','sys') ORDER BY "
            "CHAR_LENGTH(TABLE_NAME), TABLE_NAME LIMIT ?");
}

TEST(FlavourTexts, MySqlReadsPerformanceSchemaForLocksAndSettings) {
  // The lock tables hold thread ids, while sessions are listed and killed by PROCESSLIST_ID. The
  // threads table is therefore joined twice, as r for the waiting side and b for the blocking
  // side.
  EXPECT_EQ(lock_waits_query(MySqlFlavour::mysql),
            "SELECT r.PROCESSLIST_ID, b.PROCESSLIST_ID FROM performance_schema.data_lock_waits w JOIN "
            "performance_schema.threads r ON r.THREAD_ID = w.REQUESTING_THREAD_ID JOIN "
            "performance_schema.threads b ON b.THREAD_ID = w.BLOCKING_THREAD_ID");
  // The comparison with 'GRANTED' is 0 for a lock still waited for, so waiting locks sort first
  // and are the last to be cut by the limit of 500.
  EXPECT_EQ(locks_query(MySqlFlavour::mysql),
            "SELECT t.PROCESSLIST_ID, l.LOCK_TYPE, l.LOCK_MODE, l.LOCK_STATUS, CONCAT(l.OBJECT_SCHEMA, "
            "'.', l.OBJECT_NAME) FROM performance_schema.data_locks l JOIN performance_schema.threads t "
            "ON t.THREAD_ID = l.THREAD_ID ORDER BY l.LOCK_STATUS = 'GRANTED', t.PROCESSLIST_ID LIMIT 500");
  EXPECT_EQ(lock_waits_query(MySqlFlavour::singlestore), std::nullopt);
  EXPECT_EQ(locks_query(MySqlFlavour::singlestore), std::nullopt);
  EXPECT_EQ(server_settings_query(MySqlFlavour::mysql),
            "SELECT LOWER(VARIABLE_NAME), VARIABLE_VALUE FROM performance_schema.global_variables "
            "WHERE LOWER(VARIABLE_NAME) LIKE LOWER(?) ORDER BY 1");
  // The source differs from MySQL's, but the two columns and the one placeholder are the same, so
  // both results can be read alike.
  EXPECT_EQ(server_settings_query(MySqlFlavour::singlestore),
            "SELECT LOWER(VARIABLE_NAME), VARIABLE_VALUE FROM information_schema.GLOBAL_VARIABLES "
            "WHERE LOWER(VARIABLE_NAME) LIKE LOWER(?) ORDER BY 1");
}

TEST(FlavourTexts, MySqlAccountsComeFromUserAndRoleEdges) {
  // The last column is true for an account that is locked, expired and without a password, which
  // is how CREATE ROLE leaves a new role. Accounts named mysql.* sort to the end.
  EXPECT_EQ(account_query(MySqlFlavour::mysql),
            "SELECT User, Host, account_locked, password_expired, plugin, max_questions, max_updates, "
            "max_connections, max_user_connections, account_locked = 'Y' AND password_expired = 'Y' "
            "AND authentication_string = '' FROM mysql.user ORDER BY User LIKE 'mysql.%', User, Host");
  EXPECT_EQ(role_membership_query(MySqlFlavour::mysql),
            "SELECT TO_USER, TO_HOST, FROM_USER, FROM_HOST FROM mysql.role_edges ORDER BY 3, 4");
  // A MariaDB role has no host, so an empty text fills the fourth column and both flavours return
  // the member first and the role after it.
  EXPECT_EQ(role_membership_query(MySqlFlavour::mariadb),
            "SELECT User, Host, Role, '' FROM mysql.roles_mapping ORDER BY 3");
}

}  // namespace
}  // namespace cv::mysql
