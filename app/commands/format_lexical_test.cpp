// Format never changes what a statement does, over every lexical form: each
// literal kind with each prefix, sign and exponent, each comment form next to
// each operator, each quoting, run as written and as formatted on
// PostgreSQL, MariaDB and SQLite. The cases are generated in a fixed order
// (no seed), so a failure names the one text to rerun by hand. Forms that a
// language lacks still run there: they must fail in both forms alike.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/format_oracle_test_util.hpp"
#include "app/commands/query_test_util.hpp"
#include "core/engine/engine.hpp"
#include "core/testing/service_test_env.hpp"
#include "engines/mysql/factory.hpp"
#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/postgres/factory.hpp"
#include "engines/sqlite/factory.hpp"

namespace cv::app {
namespace {

// Every literal spelling of the three languages and their neighbours'.
const std::vector<std::string> kLiterals = {
    // Numbers: fractions, exponents with and without sign, radix prefixes.
    "0", "42", "1.5", ".5", "1.", "1e3", "1E3", "1e+3", "1e-3", "1E-3", "1.5E+2", "1.5e-2", ".5e-1", ".5E+1",
    "1.e2", "1.e-2", "0x1F", "0X1f", "0b101", "0o17", "1_000", "0x", "1e", "1ea",
    // Strings and their prefixes, upper and lower case, with and without a blank.
    "'abc'", "'it''s'", "'a\\'b'", "'a\\\\'", "\"abc\"", "X'1F'", "x'1f'", "X'1f' 'x'", "B'101'", "b'101'",
    "N'abc'", "n'abc'", "N 'abc'", "E'a\\tb'", "e'x'", "U&'d\\0061t'", "u&'x'", "U&'d!0061t' UESCAPE '!'",
    "_utf8mb4'abc'", "_binary'abc'", "_latin1 'abc'", "_utf8mb4 X'41'", "'a' 'b'", "'a'\n'b'",
    "$$abc$$", "$q$abc$q$", "DATE '2020-01-02'", "TIMESTAMP'2020-01-02 03:04:05'", "{d '2020-01-02'}",
    "TRUE", "NULL", "\\N",
};

// Where a literal may stand: alone, signed, beside an operator, in brackets.
const std::vector<std::string> kLiteralPlaces = {
    "{}", "-{}", "- {}", "+{}", "1-{}", "1+{}", "1 -{}", "2*-{}", "({})", "{}-1", "{}+1", "-({})",
};

// Every operator of the three languages, and a few words that work as one.
const std::vector<std::string> kOperators = {
    "+",  "-",  "*",  "/",  "%",  "=",  "<>", "!=", "<",  ">",   "<=",  ">=", "<=>", "||", "&&", "&",
    "|",  "^",  "<<", ">>", "::", "->", "->>", "#>", "@>", "<@", "~",   "!",  "==",  ":=", "DIV", "MOD",
    "AND", "OR", "XOR", "IS", "LIKE",
};

// Every comment form; a line comment ends at the line feed.
const std::vector<std::string> kComments = {
    "/*c*/", "/**/", "-- c\n", "--c\n", "#c\n", "/*!1*/", "/* /* */ */",
};

// How an operator meets its operands, without and with a comment.
const std::vector<std::string> kSpacings = {
    "{l}{op}{r}", "{l} {op} {r}", "{l}{op}-{r}", "{l} {op} -{r}", "{l}{op}- {r}", "{l}{op}+{r}", "{l}{op}-1e-{r}",
};
const std::vector<std::string> kCommentSpacings = {
    "{l}{c}{op}{r}", "{l}{op}{c}{r}", "{l} {c} {op} {r}", "{l} {op} {c} {r}", "{l}{op}{c}-{r}", "{l}{op}-{c}{r}",
};

std::string fill(std::string_view pattern, std::string_view left, std::string_view op, std::string_view right,
                 std::string_view comment = {}) {
  return fmt::format(fmt::runtime(pattern), fmt::arg("l", left), fmt::arg("op", op), fmt::arg("r", right),
                     fmt::arg("c", comment));
}

// Expressions of every operator with every spacing and comment form.
std::vector<std::string> operator_expressions(std::string_view left, std::string_view right) {
  std::vector<std::string> out;
  for (const std::string& op : kOperators) {
    for (const std::string& spacing : kSpacings) out.push_back(fill(spacing, left, op, right));
    for (const std::string& spacing : kCommentSpacings) {
      for (const std::string& comment : kComments) out.push_back(fill(spacing, left, op, right, comment));
    }
  }
  // Two minus signs, where only some languages see a comment.
  for (std::string_view minus : {"--", "- -", "-- ", "-\t-", "-/**/-", "--\t", "---"})
    out.push_back(fmt::format("{}{}{}", left, minus, right));
  return out;
}

// Expressions whose spelling the layout would change: blanks, keywords'
// case, comments, brackets, a sub-query.
const std::vector<std::string> kNamedExpressions = {
    "a+1", "a  +  b", "count(*)", "CoUnT( * )", "a is null", "a IS NOT null", "'x'", "1 /*c*/ + 2",
    "cast(a as char)", "case when a>1 then 1 else 0 end", "a between 1 and 2", "not a", "a in (1,2)",
    "(select max(b) from lex_t)", "a\n  +\n  1", "coalesce(a,b)", "-a", "a -- c\n+ 1", "1+2", "- 1", "1 IS NULL",
    "percentile_cont(0.5) within group (order by a) over ()",
};

// Where an expression names a result column: the select list at every
// depth, a derived table, a common table expression, a union, a row of
// VALUES and a RETURNING clause.
const std::vector<std::string> kNamingPlaces = {
    "SELECT {e} FROM lex_t WHERE a = 1",
    "SELECT {e}, b, {e} x, {e} AS y FROM lex_t WHERE a = 1",
    "SELECT DISTINCT {e} FROM lex_t WHERE a = 2",
    "SELECT * FROM (SELECT {e} FROM lex_t WHERE a = 1) s",
    "WITH c AS (SELECT {e} FROM lex_t WHERE a = 3) SELECT * FROM c",
    "SELECT {e} FROM lex_t WHERE a = 1 UNION SELECT {e} FROM lex_t WHERE a = 2 ORDER BY 1",
    "SELECT a, (SELECT {e} FROM lex_t WHERE a = 1) FROM lex_t WHERE a = 3",
    "VALUES ({e}, 1)",
    "INSERT INTO lex_t VALUES (4, 4) RETURNING {e}",
};

// One statement to run both ways; `probe` asks that the table's rows be
// compared after it, since a changed statement may change as many rows.
struct LexCase {
  std::string sql;
  bool probe = false;
};

using testing::Ending;

constexpr std::string_view kProbe = "SELECT a, b FROM lex_t ORDER BY a, b";

std::vector<LexCase> lexical_cases() {
  std::vector<LexCase> cases;
  // Each expression with an alias (it ends its line: a line comment inside
  // must not swallow the alias) and without one, where the MySQL family and
  // SQLite name the column after the expression's spelling.
  std::vector<std::string> expressions;
  for (const std::string& literal : kLiterals) {
    for (const std::string& place : kLiteralPlaces) expressions.push_back(fmt::format(fmt::runtime(place), literal));
  }
  for (const std::string& expression : operator_expressions("7", "2")) expressions.push_back(expression);
  for (const std::string& expression : expressions) {
    cases.push_back({fmt::format("SELECT {}\n AS v", expression)});
    cases.push_back({fmt::format("SELECT {}", expression)});
  }
  // Everywhere a result column takes its name from a select item or a row.
  for (std::string_view expression : kNamedExpressions) {
    for (std::string_view place : kNamingPlaces) {
      cases.push_back({fmt::format(fmt::runtime(place), fmt::arg("e", expression)), place.starts_with("INSERT")});
    }
  }
  // Quoted names, each quoting with and without a blank before and after.
  for (std::string_view name : {"\"x\"", "`x`", "[x]", "U&\"x\"", "u&\"\\0078\"", "x", "X"}) {
    cases.push_back({fmt::format("SELECT {} AS v FROM (SELECT 1 AS x) s", name)});
    cases.push_back({fmt::format("SELECT s.{}AS v FROM(SELECT 1 AS x)s", name)});
    cases.push_back({fmt::format("SELECT {}+1 AS v FROM (SELECT 1 AS x) s WHERE {}=1", name, name)});
  }
  // Writes whose text holds the forms above: the rows they leave must match.
  for (const std::string& expression : operator_expressions("b", "1")) {
    if (!expression.starts_with("b-") && !expression.starts_with("b+") && !expression.starts_with("b -") &&
        !expression.starts_with("b +"))
      continue;
    cases.push_back({fmt::format("UPDATE lex_t SET b = {}\n", expression), true});
  }
  // "a = 2--1" is a = 3 on MariaDB; read as a comment it would be a = 2.
  for (const std::string& expression : operator_expressions("2", "1")) {
    if (!expression.starts_with("2-") && !expression.starts_with("2 -")) continue;
    cases.push_back({fmt::format("DELETE FROM lex_t WHERE a = {}\n", expression), true});
  }
  for (const std::string& literal : kLiterals) {
    cases.push_back({fmt::format("DELETE FROM lex_t WHERE a = 3 - {}\n", literal), true});
  }
  return cases;
}

// Runs every case on the pair; `reset` puts the table back before a write.
void run_lexical_cases(const testing::SessionPair& pair, Flavor flavor, std::string_view engine) {
  const std::vector<std::string> reset = {"DELETE FROM lex_t", "INSERT INTO lex_t VALUES (1, 1), (2, 2), (3, 3)"};
  for (const LexCase& c : lexical_cases()) {
    if (c.probe) {
      for (const std::string& sql : reset) {
        for (EngineSession* session : {&pair.written, &pair.formatted}) {
          auto done = session->execute(sql, {}, 1, 0);
          ASSERT_TRUE(done) << engine << ": " << sql << ": " << done.error().message;
        }
      }
    }
    testing::expect_alike(pair, c.sql, flavor, testing::RowOrder::kept, engine);
    if (c.probe) {
      const Ending before = testing::ending_of(pair.written.execute(kProbe, {}, 100, 0));
      const Ending after = testing::ending_of(pair.formatted.execute(kProbe, {}, 100, 0));
      EXPECT_TRUE(before.same_as(after)) << engine << ": the rows left differ\nas written: " << before.said()
                                         << "\nformatted: " << after.said() << "\n--- written\n" << c.sql
                                         << "\n--- formatted\n" << pretty_print_sql(c.sql, flavor);
    }
  }
}

void create_table(EngineSession& session) {
  auto made = session.execute("CREATE TABLE lex_t (a int, b int)", {}, 1, 0);
  ASSERT_TRUE(made) << made.error().message;
}

TEST(FormatLexicalForms, MariaDbEndAlikeFormatted) {
  CV_REQUIRE_MARIADB(found);
  mysql::testing::ScratchDatabase written_db(*found, "lex_written");
  mysql::testing::ScratchDatabase formatted_db(*found, "lex_formatted");
  auto written = mysql::testing::open_in(*found, written_db.name(), false);
  auto formatted = mysql::testing::open_in(*found, formatted_db.name(), false);
  ASSERT_TRUE(written && formatted);
  create_table(**written);
  create_table(**formatted);
  run_lexical_cases({**written, **formatted, 20}, Flavor::mysql, "MariaDB");
  (void)(*written)->close();
  (void)(*formatted)->close();
}

TEST(FormatLexicalForms, PostgresEndAlikeFormatted) {
  const std::optional<ConnectRequest> request = testing::pg_superuser_request();
  if (!request) CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
  testing::PgScratchPair pair(*postgres::make_postgres_factory(EngineKind::postgres), *request, "lex");
  ASSERT_TRUE(pair.ready());
  create_table(pair.written());
  create_table(pair.formatted());
  run_lexical_cases({pair.written(), pair.formatted(), 20}, Flavor::postgres, "PostgreSQL");
}

TEST(FormatLexicalForms, SqliteEndAlikeFormatted) {
  const auto factory = sqlite::make_sqlite_factory(EngineKind::sqlite);
  std::vector<std::shared_ptr<EngineSession>> sessions;
  for (int side = 0; side < 2; ++side) {
    ConnectRequest request;
    request.config.engine = EngineKind::sqlite;
    request.config.database = ":memory:";
    auto session = factory->connect(request);
    ASSERT_TRUE(session) << session.error().message;
    create_table(**session);
    sessions.push_back(std::move(*session));
  }
  run_lexical_cases({*sessions[0], *sessions[1], 20}, Flavor::sqlite, "SQLite");
  for (const auto& session : sessions) (void)session->close();
}

}  // namespace
}  // namespace cv::app
