// The rows of an INSERT without a column list, read by position against the
// table's columns: the values given credential columns are masked and
// every other byte stays.
#include "core/positional_insert.hpp"

#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/redact_statements.hpp"
#include "core/testing/credential_columns.hpp"

namespace cv {
namespace {

std::string masked(std::string_view statement,
                   const std::optional<std::vector<std::string>>& columns,
                   std::vector<std::string>* values = nullptr) {
  std::vector<std::string> found;
  std::string out = mask_positional_credentials(
      statement, [&](const PositionalInsert&) { return columns; }, found);
  if (values != nullptr) *values = found;
  return out;
}

// A statement, the columns of the table it writes, and the statement as
// masked.
struct MaskCase {
  std::string statement;
  std::vector<std::string> columns;
  std::string expected;
};

void expect_masked(std::span<const MaskCase> cases) {
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(masked(c.statement, c.columns), c.expected);
  }
}

TEST(PositionalInsert, TheValuesOfCredentialColumnsAreMaskedByPosition) {
  const std::vector<std::string> m8 = {"id", "password"};
  const std::vector<std::string> acc = {"id", "password", "note", "api_key"};
  const MaskCase cases[] = {
      {"insert into m8 values (2,'Nn8secretQQ')", m8, "insert into m8 values (2,'***')"},
      {"insert into acc values (2,'SECz1')", acc, "insert into acc values (2,'***')"},
      {"insert into acc values (3,'SECz2','n','x')", acc,
       "insert into acc values (3,'***','n','***')"},
      {"INSERT IGNORE INTO db.m8 VALUES (1, 'a'), (2, md5('b')) ON DUPLICATE KEY UPDATE id = 3", m8,
       "INSERT IGNORE INTO db.m8 VALUES (1, '***'), (2, md5('***')) ON DUPLICATE KEY UPDATE id = "
       "3"},
      {"REPLACE m8 VALUE (1, 'it''s, (x)')", m8, "REPLACE m8 VALUE (1, '***')"},
      {"insert into \"s\".\"acc\" as a values (1, E'p\\'w', /* c, */ 'n', 1234)", acc,
       "insert into \"s\".\"acc\" as a values (1, E'***', /* c, */ 'n', ***)"},
      {"INSERT OR REPLACE INTO acc VALUES (1, 'pw' || 'x', 'n', NULL)", acc,
       "INSERT OR REPLACE INTO acc VALUES (1, '***' || '***', 'n', NULL)"},
      // A column list or an ordinary table: nothing positional.
      {"insert into acc (id, note) values (1, 'n')", acc,
       "insert into acc (id, note) values (1, 'n')"},
      {"insert into acc select 1, 'n', 'n', 'n'", acc,
       "insert into acc select 1, '***', 'n', '***'"},
      {"insert into notes values (1, 'kept')",
       {"id", "body"},
       "insert into notes values (1, 'kept')"},
      {"insert into acc default values", acc, "insert into acc default values"},
  };
  expect_masked(cases);
}

// The rows reach the table's columns by position in more forms than a bare
// INSERT ... VALUES: after a WITH list, EXPLAIN or PREPARE ... AS, past
// OVERRIDING ... VALUE, and as a query's select list. A number in a
// credential's position is masked whatever its sign, fraction or exponent.
TEST(PositionalInsert, EveryFormThatWritesByPositionIsRead) {
  const std::vector<std::string> c1 = {"id", "name", "password"};
  const std::vector<std::string> c2 = {"id", "api_key", "pin_secret", "label"};
  const std::vector<std::string> c5 = {"id", "password"};
  const MaskCase cases[] = {
      {"INSERT INTO c1 SELECT 6,'nm','Ps6x'", c1, "INSERT INTO c1 SELECT 6,'nm','***'"},
      {"INSERT INTO c1 SELECT DISTINCT 6, 'nm', 'Ps6x' AS p FROM dual WHERE 1 = 1", c1,
       "INSERT INTO c1 SELECT DISTINCT 6, 'nm', '***' AS p FROM dual WHERE 1 = 1"},
      {"INSERT INTO c1 (SELECT 3, concat('a', 'b'), 'Pt8x')", c1,
       "INSERT INTO c1 (SELECT 3, concat('a', 'b'), '***')"},
      {"INSERT INTO c1 SELECT id, name, password FROM old_c1", c1,
       "INSERT INTO c1 SELECT id, name, password FROM old_c1"},
      {"INSERT INTO c1 SELECT 1, 'nm', 'Pq1x' ON CONFLICT DO NOTHING", c1,
       "INSERT INTO c1 SELECT 1, 'nm', '***' ON CONFLICT DO NOTHING"},
      {"WITH v AS (SELECT 1), w (x) AS MATERIALIZED (SELECT ')') INSERT INTO c1 VALUES "
       "(7,'nm','Pu2x')",
       c1,
       "WITH v AS (SELECT 1), w (x) AS MATERIALIZED (SELECT ')') INSERT INTO c1 VALUES "
       "(7,'nm','***')"},
      {"INSERT INTO c1 OVERRIDING USER VALUE VALUES (9, 'nm', 'Pu4x')", c1,
       "INSERT INTO c1 OVERRIDING USER VALUE VALUES (9, 'nm', '***')"},
      {"PREPARE pq (int, text) AS INSERT INTO c1 VALUES ($1, 'nm', 'Pu6x')", c1,
       "PREPARE pq (int, text) AS INSERT INTO c1 VALUES ($1, 'nm', '***')"},
      {"EXPLAIN ANALYZE INSERT INTO c1 VALUES (12, 'nm', 'Pu7x')", c1,
       "EXPLAIN ANALYZE INSERT INTO c1 VALUES (12, 'nm', '***')"},
      {"EXPLAIN (ANALYZE, COSTS off) INSERT INTO c1 VALUES (13, 'nm', 'Pu8x')", c1,
       "EXPLAIN (ANALYZE, COSTS off) INSERT INTO c1 VALUES (13, 'nm', '***')"},
      {"ANALYZE FORMAT=JSON INSERT INTO c1 VALUES (14, 'nm', 'Pu9x')", c1,
       "ANALYZE FORMAT=JSON INSERT INTO c1 VALUES (14, 'nm', '***')"},
      {"INSERT INTO c2 VALUES (1, 0x41, -98127362, 'l1'), (2, 0b101, +98127363, 'l2')", c2,
       "INSERT INTO c2 VALUES (1, ***, ***, 'l1'), (2, ***, ***, 'l2')"},
      {"INSERT INTO c2 VALUES (3, X'41', - 98127364, 'l3')", c2,
       "INSERT INTO c2 VALUES (3, X'***', ***, 'l3')"},
      {"INSERT INTO c5 VALUES (1, 1234.5678), (2, 9.87e3), (3, .5), (4, 1E-3), (5, -7.)", c5,
       "INSERT INTO c5 VALUES (1, ***), (2, ***), (3, ***), (4, ***), (5, ***)"},
      // Not numbers alone: kept as they are read.
      {"INSERT INTO c5 VALUES (1, -(5)), (2, 1e), (3, 5 - 2)", c5,
       "INSERT INTO c5 VALUES (1, -(5)), (2, 1e), (3, 5 - 2)"},
      // A PREPARE of a text, and an EXPLAIN of something else: no rows.
      {"PREPARE s FROM 'INSERT INTO c1 VALUES (1, ''a'', ''b'')'", c1,
       "PREPARE s FROM 'INSERT INTO c1 VALUES (1, ''a'', ''b'')'"},
      {"EXPLAIN SELECT 1, 'a', 'b'", c1, "EXPLAIN SELECT 1, 'a', 'b'"},
      {"WITH v AS (SELECT 1) SELECT 1, 'a', 'b'", c1, "WITH v AS (SELECT 1) SELECT 1, 'a', 'b'"},
  };
  expect_masked(cases);
}

// Where the table's columns cannot be read, every literal of its rows is
// taken as the credential; a number stays.
TEST(PositionalInsert, UnreadColumnsMaskEveryLiteralOfTheRows) {
  std::vector<std::string> values;
  EXPECT_EQ(masked("insert into acc values (3,'SECz2','n'), (4, 'Q')", std::nullopt, &values),
            "insert into acc values (3,'***','***'), (4, '***')");
  EXPECT_EQ(values, (std::vector<std::string>{"SECz2", "n", "Q"}));
  EXPECT_EQ(masked("insert into acc values (3, 'SECz2", std::nullopt),
            "insert into acc values (3, 'SECz2");
}

// Generated tables: credential and descriptive names at random places, a
// value in each literal form a dialect reads at each; only the credential
// columns' values go, and the rest of the statement stays byte for byte.
TEST(PositionalInsert, GeneratedRowsLoseOnlyTheCredentialColumnsValues) {
  using namespace testing::credential_columns;
  std::mt19937_64 random(20270104);
  for (int round = 0; round < 400; ++round) {
    const std::size_t width = 1 + random() % 5;
    std::vector<std::string> columns;
    std::string written = "INSERT INTO t VALUES ";
    std::string expected = written;
    for (std::size_t k = 0; k < width; ++k) {
      const bool credential = random() % 2 == 0;
      std::string name = std::string(kWords[random() % std::size(kWords)]);
      name += credential ? std::string(kSuffixes[random() % std::size(kSuffixes)])
                         : std::string(kAbout[random() % std::size(kAbout)]);
      columns.push_back(spelt(name, random));
    }
    const std::size_t rows = 1 + random() % 3;
    for (std::size_t row = 0; row < rows; ++row) {
      written += row ? ", (" : "(";
      expected += row ? ", (" : "(";
      for (std::size_t k = 0; k < width; ++k) {
        if (k) {
          written += ", ";
          expected += ", ";
        }
        const LiteralForm form = kLiteralForms[random() % std::size(kLiteralForms)];
        const std::string value = fmt::format("Qz{}v{}{}Jx", round, row, k);
        const std::string text =
            replaced(replaced(std::string(form.written), "{S}", value), "{H}", hex(value));
        written += text;
        expected += credential_column_name(columns[k]) ? std::string(form.masked) : text;
      }
      written += ")";
      expected += ")";
    }
    SCOPED_TRACE(fmt::format("{} with columns {}", written, fmt::join(columns, ", ")));
    EXPECT_EQ(masked(written, columns), expected);
  }
}

// A literal read by the wrong dialect's quoting runs into the next value, so
// each reading (doubled quotes with E'' escapes; backslash escapes) reads the
// rows on its own, and what either puts in a credential's place is masked;
// a reading whose quotes do not pair reads no rows. What a MariaDB
// executable comment holds is read as the statement's text.
TEST(PositionalInsert, EachDialectsQuotingReadsTheRowsOnItsOwn) {
  const std::vector<std::string> users = {"id", "name", "password"};
  const MaskCase cases[] = {
      {R"(INSERT INTO users VALUES (3,'C:\','Bx3qz'))", users,
       R"(INSERT INTO users VALUES (3,'C:\','***'))"},
      {R"(INSERT INTO users VALUES (7,'nmG07\','Gx07qz'), (8,'n','Gx08qz'))", users,
       R"(INSERT INTO users VALUES (7,'nmG07\','***'), (8,'n','***'))"},
      {R"(INSERT INTO users VALUES (7,'nm\'','Bx6qz'))", users,
       R"(INSERT INTO users VALUES (7,'nm\'','***'))"},
      {R"(INSERT INTO users VALUES (9,'\'','Bx8qz'))", users,
       R"(INSERT INTO users VALUES (9,'\'','***'))"},
      {R"(INSERT INTO users VALUES (5, E'a\'', 'Bx9qz'))", users,
       R"(INSERT INTO users VALUES (5, E'a\'', '***'))"},
      {"INSERT INTO users VALUES (21,'nmN20',/*!50000 'Nx20qz' */)", users,
       "INSERT INTO users VALUES (21,'nmN20',/*!50000 '***' */)"},
      {"INSERT INTO users VALUES (4,'nmK04',/*M! 'Kx04qz' */), (5, 'n', /* 'kept' */ 'Kx05qz')",
       users, "INSERT INTO users VALUES (4,'nmK04',/*M! '***' */), (5, 'n', /* 'kept' */ '***')"},
      {"INSERT INTO users VALUES (4,'nm',CAST(0x4B783138717A AS CHAR)), (5,'n',CONCAT(0x4B, 7))",
       users, "INSERT INTO users VALUES (4,'nm',CAST(*** AS CHAR)), (5,'n',CONCAT(***, 7))"},
  };
  expect_masked(cases);
}

// Rows whose places are read past a spaced name, through each branch of a
// UNION and inside a data-modifying WITH; where a star takes them from a
// derived table or a WITH query, every literal of the query is masked if the
// table has a credential column, and kept if it has none.
TEST(PositionalInsert, RowsReadThroughQueriesOrEveryLiteralWhereTheirPlacesAreNot) {
  const std::vector<std::string> users = {"id", "name", "password"};
  const MaskCase cases[] = {
      {"INSERT INTO public . users VALUES (21,'nmA18a','Sx18aqz')", users,
       "INSERT INTO public . users VALUES (21,'nmA18a','***')"},
      {"INSERT INTO advdb .\n users VALUES (13,'nmN13','Nx13qz')", users,
       "INSERT INTO advdb .\n users VALUES (13,'nmN13','***')"},
      {"INSERT INTO users SELECT 1,'nm','Gx01qz' UNION ALL SELECT 2,'nm2','Gx01bqz' FROM t "
       "UNION (SELECT 3,'nm3','Gx01cqz')",
       users,
       "INSERT INTO users SELECT 1,'nm','***' UNION ALL SELECT 2,'nm2','***' FROM t "
       "UNION (SELECT 3,'nm3','***')"},
      {"INSERT INTO users (SELECT 1,'nm','Gx09qz') UNION (SELECT 2,'nm2','Gx09bqz')", users,
       "INSERT INTO users (SELECT 1,'nm','***') UNION (SELECT 2,'nm2','***')"},
      {"WITH w AS (INSERT INTO users VALUES (2,'nmG02','Gx02qz') RETURNING 1) SELECT * FROM w",
       users, "WITH w AS (INSERT INTO users VALUES (2,'nmG02','***') RETURNING 1) SELECT * FROM w"},
      {"INSERT INTO users SELECT * FROM (VALUES (18,'nmA15','Sx15qz')) v", users,
       "INSERT INTO users SELECT * FROM (VALUES (18,'***','***')) v"},
      {"INSERT INTO users SELECT v.* FROM (SELECT 11,'nmN11','Nx11qz') v", users,
       "INSERT INTO users SELECT v.* FROM (SELECT 11,'***','***') v"},
      {"INSERT INTO users WITH x AS (SELECT 5,'nmK05','Kx05qz') SELECT * FROM x", users,
       "INSERT INTO users WITH x AS (SELECT 5,'***','***') SELECT * FROM x"},
      {"INSERT INTO notes SELECT * FROM (VALUES (1,'kept')) v",
       {"id", "body"},
       "INSERT INTO notes SELECT * FROM (VALUES (1,'kept')) v"},
  };
  expect_masked(cases);
  const std::optional<PositionalInsert> spaced =
      positional_insert("INSERT INTO \"s\" . users VALUES (1)");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->table, "\"s\".users");
}

// An EXECUTE's arguments are masked where its prepared text's $n or ?
// places them in a credential's column; all of them where that text is not
// known, none where it writes no credential. A column list names the
// places.
TEST(PositionalInsert, PreparedArgumentsAreMaskedByWhereTheTextPlacesThem) {
  struct Case {
    std::string statement;
    std::optional<std::string> text;
    std::string expected;
  };
  const Case cases[] = {
      {"EXECUTE pg6(6,'nmG06','Gx06qz')", "INSERT INTO users VALUES ($1,$2,$3)",
       "EXECUTE pg6(6,'nmG06','***')"},
      {"EXECUTE p ('nm', 'Gx1qz', 1)", "INSERT INTO users VALUES ($3, $1, $2)",
       "EXECUTE p ('nm', '***', 1)"},
      {"EXECUTE s7 USING 7,'nmK07','Kx07bqz'", "INSERT INTO users VALUES (?, ?, ?)",
       "EXECUTE s7 USING 7,'nmK07','***'"},
      {"EXECUTE s7 USING 7, 'nm', 12345", "INSERT INTO users SELECT ?, ?, ?",
       "EXECUTE s7 USING 7, 'nm', ***"},
      {"EXECUTE s7 USING 7,'nmK07',@pw", std::nullopt, "EXECUTE s7 USING ***,'***',@pw"},
      {"EXECUTE n1 (1, 'kept')", "INSERT INTO notes VALUES ($1, $2)", "EXECUTE n1 (1, 'kept')"},
      // A column list places the values, whatever the table's order.
      {"EXECUTE p USING 1, 'Mp1qz'", "INSERT INTO notes (id,password) VALUES (?,?)",
       "EXECUTE p USING 1, '***'"},
      {"EXECUTE r('Pr3qz', 3)", "INSERT INTO s.logins(\"password\", id) VALUES ($1, $2)",
       "EXECUTE r('***', 3)"},
      {"EXECUTE l USING 'a', 'b'", "INSERT INTO users (name, id) SELECT ?, ?",
       "EXECUTE l USING 'a', 'b'"},
  };
  const auto columns_of =
      [](const PositionalInsert& insert) -> std::optional<std::vector<std::string>> {
    if (insert.name == "notes") return std::vector<std::string>{"id", "body"};
    return std::vector<std::string>{"id", "name", "password"};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const std::optional<PreparedRun> run = prepared_run(c.statement);
    ASSERT_TRUE(run.has_value());
    std::vector<std::string> values;
    EXPECT_EQ(mask_prepared_arguments(c.statement, *run, c.text, columns_of, values), c.expected);
  }
  const std::optional<std::pair<std::string, std::string>> prepared =
      prepared_as("PREPARE pg6 (int) AS INSERT INTO users VALUES ($1)");
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->first, "pg6");
  EXPECT_EQ(prepared->second, "INSERT INTO users VALUES ($1)");
  EXPECT_FALSE(prepared_run("EXECUTE IMMEDIATE 'SELECT 1'").has_value());
}

}  // namespace
}  // namespace cv
