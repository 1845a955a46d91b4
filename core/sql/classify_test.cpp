// Classification of SQL statements in every SQL dialect, PartiQL and CQL,
// checked both on the classifier and through the statement analysis.
#include "core/sql/classify.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue.hpp"
#include "core/sql/split_statements.hpp"

namespace cv {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in namespace cv
// itself: inside the unnamed namespace below it would not be found, and a failed comparison in
// check_all would no longer print through it. The bool is streamed without boolalpha, so a
// mismatch reads like "{writes 1, <kind>, none}". The reason is dereferenced only when one is
// held; an empty one prints as "none".
void PrintTo(const StatementClass& c, std::ostream* os) {
  *os << "{writes " << c.writes << ", " << statement_kind_name(c.kind) << ", "
      << (c.destructive ? destructive_reason_name(*c.destructive) : "none") << "}";
}

namespace {

using K = StatementKind;
using D = DestructiveReason;
// Typed as nullopt_t, not as an empty optional, so it converts to whatever optional the place
// needs: the last column of a Case row, or the other branch of a conditional whose first branch is
// std::optional(D::delete_without_where), as the random tests write it.
constexpr std::nullopt_t none = std::nullopt;
// These two fill the second column of the tables. "Writes" is meant broadly there: besides
// statements that change rows, CALL p(), VACUUM, LISTEN ch and a SET that turns a read-only switch
// off are all expected as W, while an EXPLAIN that does not run its statement is R even over a
// DELETE.
constexpr bool R = false;  // reads
constexpr bool W = true;   // writes

// One row of a table. The rows are aggregates filled by position, so the order script, writes,
// kind, destructive is relied on by every table below; swapping two members would break or
// silently change them all.
struct Case {
  // A view, not a copy. The tables point it at string literals, which live for the whole run; the
  // random tests and the long-list test build a std::string first, and that string has to outlive
  // the Case and stay unmodified while the row is in use.
  std::string_view script;
  bool writes;
  // The kind of the statement's main verb, which need not be the source of the other two answers:
  // "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d" is a select that writes and that is
  // asked about as a DELETE without WHERE.
  StatementKind kind;
  // Empty means the statement runs unasked. A value names the one reason the user is asked for; it
  // is independent of writes, since "DELETE FROM t WHERE id = 1" writes and yet has none.
  std::optional<DestructiveReason> destructive;
};

// Each script is one statement: the classifier's answer on its significant
// tokens and the analysis of the whole text must both be the expected one.
void check_all(Flavor flavor, std::span<const Case> cases) {
  // Each row goes through two routes: tokenize_sql plus classify_statement on the bare tokens, and
  // analyze_statements on the text, which also has to split it. A row that passes the first and
  // fails the second points at splitting or at what the analysis adds, not at the rules for the
  // verb.
  for (const Case& c : cases) {
    // Names the dialect and the script on each failure inside the loop body. Many tables are run
    // for several flavors in turn, so without the flavor a failing row could not be told from the
    // same row in another dialect; the trace ends with each iteration.
    SCOPED_TRACE(testing::Message() << flavor_name(flavor) << ": " << c.script);
    const StatementClass want{c.writes, c.kind, c.destructive};
    // The classifier is handed only the tokens that is_significant accepts, together with the full
    // text. The same filter is repeated wherever a test calls classify_statement directly, so a
    // test that passed the raw token list would exercise an input the others do not.
    std::vector<Token> significant;
    for (const Token& t : tokenize_sql(c.script, flavor)) {
      if (is_significant(t)) significant.push_back(t);
    }
    EXPECT_EQ(classify_statement(c.script, significant, flavor), want);
    const std::vector<StatementInfo> analysed = analyze_statements(c.script, flavor);
    // A fatal check, because the next line reads analysed[0]. It fails when the splitter sees no
    // statement or more than one, for instance if it cut the CQL batch or the SQLite trigger body
    // at an inner semicolon. Being fatal it returns from check_all, so the remaining rows of that
    // table are not checked in that call, while the calling test goes on.
    ASSERT_EQ(analysed.size(), 1u);
    // StatementInfo carries more than the three judged fields, so they are copied into a
    // StatementClass and compared with the same expected value as above. The outer parentheses are
    // needed: the commas inside the braces would otherwise be taken as separators of the macro's
    // arguments.
    EXPECT_EQ((StatementClass{analysed[0].writes, analysed[0].kind, analysed[0].destructive}),
              want);
  }
}

// Rules every SQL dialect shares, shown on PostgreSQL.
TEST(ClassifySql, SharedRules) {
  // The pairs to keep in mind are those where a word is present but does not count. 'DELETE FROM
  // x' in quotes is a text, so that SELECT reads. In "UPDATE t SET a = (SELECT b FROM u WHERE u.id
  // = 1)" the WHERE belongs to the inner query, so the UPDATE has none of its own and is asked
  // about. The word drop inside a CHECK names a table, so that ALTER is not an alter_drop.
  const Case cases[] = {
      {"SELECT 1", R, K::select, none},
      {"select * from t where a = 'DELETE FROM x'", R, K::select, none},
      {"VALUES (1)", R, K::select, none},
      {"TABLE t", R, K::select, none},
      {"SELECT * FROM t WHERE x IN (SELECT y FROM u)", R, K::select, none},
      {"SELECT * INTO backup FROM t", W, K::select, none},
      {"INSERT INTO t VALUES (1)", W, K::insert, none},
      {"INSERT INTO t SELECT * FROM u", W, K::insert, none},
      {"COPY t FROM STDIN", W, K::insert, none},
      {"DELETE FROM t", W, K::delete_, D::delete_without_where},
      {"delete from t", W, K::delete_, D::delete_without_where},
      {"DELETE", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE id = 1", W, K::delete_, none},
      {"UPDATE t SET a = 1 WHERE id = 2", W, K::update, none},
      {"UPDATE t SET a = (SELECT b FROM u WHERE u.id = 1)", W, K::update, D::update_without_where},
      {"UPDATE t SET a = (UPDATE u SET b = 1) WHERE c = 1", W, K::update, D::update_without_where},
      {"SELECT (DELETE FROM t WHERE a = 1), (UPDATE u SET b = 1)", W, K::select,
       D::update_without_where},
      {"DELETE FROM t USING (SELECT 1) s WHERE t.a = s.a", W, K::delete_, none},
      {"MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN DELETE", W, K::merge, none},
      {"CREATE TABLE t (a int)", W, K::create, none},
      {"ALTER TABLE t DROP COLUMN c", W, K::alter, D::alter_drop},
      {"ALTER TABLE t ADD COLUMN c int", W, K::alter, none},
      {"ALTER TABLE t ADD CONSTRAINT c CHECK (a IN (SELECT 1 FROM drop))", W, K::alter, none},
      {"VACUUM", W, K::alter, none},
      {"REFRESH MATERIALIZED VIEW v", W, K::alter, none},
      {"DROP TABLE t", W, K::drop, D::drop},
      {"TRUNCATE t", W, K::truncate, D::truncate},
      {"GRANT SELECT ON t TO u", W, K::grant, none},
      {"BEGIN", R, K::transaction, none},
      {"COMMIT", R, K::transaction, none},
      {"SET search_path = x", R, K::set, none},
      {"RESET search_path", R, K::set, none},
      {"SHOW search_path", R, K::show, none},
      {"CALL p()", W, K::call, none},
      {"DO $$ BEGIN NULL; END $$", W, K::call, none},
      {"LISTEN ch", W, K::other, none},
      {"(SELECT 1)", W, K::other, none},
      // Data-changing common table expressions.
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", W, K::select,
       D::delete_without_where},
      {"WITH d AS (DELETE FROM t WHERE id = 1 RETURNING *) SELECT * FROM d", W, K::select, none},
      {"WITH x AS (SELECT 1) SELECT * FROM x", R, K::select, none},
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", W, K::insert, none},
  };
  // A later statement in parentheses still counts: in "SELECT (DELETE FROM t WHERE a = 1), (UPDATE
  // u SET b = 1)" the first part filters and the second does not, so the reason expected is
  // update_without_where. A fully parenthesised "(SELECT 1)" is not unwrapped and is expected as a
  // writing statement of kind other, the cautious answer.
  check_all(Flavor::postgres, cases);
}

// A DELETE or UPDATE after a WITH clause is the statement's main verb: it is
// checked for WHERE like a leading one.
TEST(ClassifySql, ChangesAfterWithClause) {
  // The word before the main verb decides nothing: what follows the last common table expression
  // is judged as if it came first. The kind is therefore delete_ or update here, in contrast to a
  // SELECT after WITH that merely reads from a DELETE, whose kind stays select.
  const Case postgres[] = {
      {"WITH x AS (SELECT 1) DELETE FROM t", W, K::delete_, D::delete_without_where},
      {"WITH x AS (SELECT 1) UPDATE t SET a = 1", W, K::update, D::update_without_where},
      // A table the clause makes from another table's rows picks rows as
      // that table would; one made from t's own does not.
      {"WITH x AS (SELECT id FROM u) DELETE FROM t WHERE id IN (SELECT id FROM x)", W, K::delete_, none},
      {"WITH x AS (SELECT id FROM t) DELETE FROM t WHERE id IN (SELECT id FROM x)", W, K::delete_,
       D::delete_without_where},
      {"WITH RECURSIVE r AS (SELECT 1 UNION SELECT 2) UPDATE t SET a = 1 WHERE b = 2", W, K::update,
       none},
      {"with a as (select 1), b as (select 2) delete from t", W, K::delete_,
       D::delete_without_where},
  };
  check_all(Flavor::postgres, postgres);
  // The DELETE names the common table expression itself. TOP 10 limits what c holds, yet the
  // DELETE carries no WHERE of its own, and that alone makes it asked about; a limit inside the
  // clause is not taken as a filter.
  const Case sqlserver[] = {
      {"WITH c AS (SELECT TOP 10 * FROM t ORDER BY id) DELETE FROM c", W, K::delete_,
       D::delete_without_where},
  };
  check_all(Flavor::sqlserver, sqlserver);
  // The same text as one of the PostgreSQL rows, repeated because each flavor is tokenized and
  // classified on its own; a rule that looked for the verb only in one dialect would show here.
  const Case mysql[] = {
      {"WITH x AS (SELECT 1) UPDATE t SET a = 1", W, K::update, D::update_without_where},
  };
  check_all(Flavor::mysql, mysql);
  // MariaDB's tables joined to the one changed, tied to it.
  const Case joined[] = {
      {"DELETE t FROM t JOIN o ON t.id = o.id WHERE o.x = 1", W, K::delete_, none},
      {"DELETE t FROM t JOIN o USING (id) WHERE o.x = 1", W, K::delete_, none},
      {"DELETE db.t FROM db.t INNER JOIN db.o USING (id) WHERE db.o.x = 1", W, K::delete_, none},
      {"DELETE a FROM db.t AS a JOIN db.o b ON a.id = b.id WHERE b.x = 1", W, K::delete_, none},
      {"DELETE cv_guard.t67 FROM cv_guard.t67 INNER JOIN cv_guard.o67 USING (id) WHERE cv_guard.o67.x = 1", W, K::delete_, none},
      {"DELETE db.t FROM db.t STRAIGHT_JOIN db.o ON db.t.id = db.o.id WHERE db.o.x = 1", W, K::delete_, none},
      {"DELETE db.t FROM db.t NATURAL JOIN db.o WHERE db.o.x = 1", W, K::delete_, none},
      {"DELETE db.t FROM db.t JOIN db.o ON db.t.id = db.t.id WHERE db.o.x = 1", W, K::delete_,
       D::delete_without_where},
      {"DELETE t FROM t, o WHERE t.id = o.id AND o.x = 1", W, K::delete_, none},
  };
  // What is tested is the tie between the changed table and the others. "ON db.t.id = db.o.id",
  // USING and NATURAL JOIN tie them, so a filter on o picks rows of t. "ON db.t.id = db.t.id"
  // compares a column with itself: each row of t joins each row of o, and one row of o with x = 1
  // is enough to remove all of t, so that row is asked about.
  check_all(Flavor::mysql, joined);
}

// EXPLAIN forms that run the statement count as that statement: its writes
// and destructive reason, with the kind explain.
TEST(ClassifySql, ExplainThatRunsTheStatement) {
  // Whether ANALYZE is on decides everything. It may stand alone, follow other options as in
  // "(FORMAT JSON, ANALYZE)", or carry a value: true leaves it on, while off, false and 0 switch
  // it off and make the row a plain read. When it is on, writes and the reason come from the inner
  // statement, so "EXPLAIN ANALYZE SELECT 1" still reads.
  const Case postgres[] = {
      {"EXPLAIN DELETE FROM t", R, K::explain, none},
      {"EXPLAIN SELECT 1", R, K::explain, none},
      {"EXPLAIN ANALYZE DELETE FROM t", W, K::explain, D::delete_without_where},
      {"explain analyse delete from t", W, K::explain, D::delete_without_where},
      {"EXPLAIN ANALYZE VERBOSE DELETE FROM t", W, K::explain, D::delete_without_where},
      {"EXPLAIN (ANALYZE) DELETE FROM t", W, K::explain, D::delete_without_where},
      {"EXPLAIN (ANALYZE true, BUFFERS) UPDATE t SET a = 1", W, K::explain,
       D::update_without_where},
      {"EXPLAIN (FORMAT JSON, ANALYZE) DELETE FROM t WHERE id = 1", W, K::explain, none},
      {"EXPLAIN (ANALYZE off) DELETE FROM t", R, K::explain, none},
      {"EXPLAIN (ANALYZE false, COSTS) DELETE FROM t", R, K::explain, none},
      {"EXPLAIN (ANALYZE 0) DELETE FROM t", R, K::explain, none},
      {"EXPLAIN (COSTS off, VERBOSE) DELETE FROM t", R, K::explain, none},
      {"EXPLAIN ANALYZE SELECT 1", R, K::explain, none},
      {"EXPLAIN ANALYZE SELECT * INTO b FROM t", W, K::explain, none},
      {"EXPLAIN ANALYZE CREATE TABLE b AS SELECT 1", W, K::explain, none},
      // The statement prepared before cannot be seen without a session.
      {"EXPLAIN ANALYZE EXECUTE p", W, K::explain, D::dynamic_statement},
      {"EXPLAIN ANALYZE WITH x AS (SELECT 1) DELETE FROM t", W, K::explain,
       D::delete_without_where},
      {"EXPLAIN ANALYZE (DISTSQL) DELETE FROM t", W, K::explain, D::delete_without_where},
      {"EXPLAIN ANALYZE", R, K::explain, none},
  };
  // Two rows mark the edges. "EXPLAIN ANALYZE" with nothing behind it has no statement to run and
  // is expected as a read. "EXPLAIN ANALYZE (DISTSQL) DELETE FROM t" has an option list after
  // ANALYZE, which has to be stepped over for the DELETE to be found.
  check_all(Flavor::postgres, postgres);
  // FORMAT=TREE stands between ANALYZE and the verb and is skipped, while FORMAT=JSON without
  // ANALYZE only shows the plan. DESCRIBE takes the same route as EXPLAIN, so "DESCRIBE ANALYZE
  // UPDATE ..." runs its UPDATE, and "DESC t", which names a table and no statement, is a read.
  const Case mysql[] = {
      {"EXPLAIN ANALYZE FORMAT=TREE DELETE FROM t", W, K::explain, D::delete_without_where},
      {"DESCRIBE ANALYZE UPDATE t SET a = 1", W, K::explain, D::update_without_where},
      {"EXPLAIN FORMAT=JSON DELETE FROM t", R, K::explain, none},
      {"DESC t", R, K::explain, none},
  };
  check_all(Flavor::mysql, mysql);
  // The kind is explain in both rows, but only the one that runs its statement writes. DESCRIBE is
  // followed by a table name here, so there is nothing inside it to judge.
  const Case duckdb[] = {
      {"EXPLAIN ANALYZE DELETE FROM t", W, K::explain, D::delete_without_where},
      {"DESCRIBE t", R, K::explain, none},
  };
  check_all(Flavor::duckdb, duckdb);
}

// Statements that change the server or may turn a read-only switch off.
TEST(ClassifySql, ReadOnlySwitchesAndServerSettings) {
  // The value decides, and an unclear value counts as off. on, 'on' and true keep the session
  // read-only and are R; off, 'false', 0, DEFAULT and RESET are W, the last two because the
  // statement does not show which value the server will take. None of them has a destructive
  // reason: they count as writes, which is a separate question from losing data.
  const Case postgres[] = {
      {"SET default_transaction_read_only = off", W, K::set, none},
      {"SET default_transaction_read_only TO on", R, K::set, none},
      {"SET SESSION default_transaction_read_only = 'false'", W, K::set, none},
      {"SET default_transaction_read_only TO DEFAULT", W, K::set, none},
      {"SET default_transaction_read_only = 'on'", R, K::set, none},
      {"SET transaction_read_only = 0", W, K::set, none},
      {"SET LOCAL transaction_read_only TO true", R, K::set, none},
      {"RESET default_transaction_read_only", W, K::set, none},
      {"SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE", W, K::set, none},
      {"SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", R, K::set, none},
      {"SET TRANSACTION READ WRITE", W, K::set, none},
      {"SET TRANSACTION ISOLATION LEVEL SERIALIZABLE, READ WRITE", W, K::set, none},
      {"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ", R, K::set, none},
      {"BEGIN READ WRITE", W, K::transaction, none},
      {"BEGIN TRANSACTION READ ONLY", R, K::transaction, none},
      {"START TRANSACTION READ WRITE", W, K::transaction, none},
      {"START TRANSACTION ISOLATION LEVEL REPEATABLE READ", R, K::transaction, none},
      {"SET CLUSTER SETTING sql.defaults.distsql = 1", W, K::set, none},
      {"SELECT set_config('default_transaction_read_only', 'off', false)", W, K::select, none},
      {"SELECT set_config('transaction_read_only', 'on', true)", R, K::select, none},
      {"SELECT set_config('search_path', 'x', false)", R, K::select, none},
      {"SELECT pg_catalog.set_config(name, 'off', false) FROM s", W, K::select, none},
  };
  // set_config() is a SET written as a function call, so the kind is select but the argument is
  // judged: ('transaction_read_only', 'on', true) reads, 'off' writes, and 'search_path' concerns
  // no switch. Where the name is a column, as in set_config(name, 'off', false), it might be the
  // switch, so that row is W.
  check_all(Flavor::postgres, postgres);
  // In a list each value belongs to its own variable. "SET transaction_read_only = 1, a = 0"
  // reads, because the 0 is a's, while "SET a = 1, transaction_read_only = 0" writes although the
  // switch comes second. GLOBAL counts as a word anywhere in the list but not inside quotes, so
  // sql_mode = 'GLOBAL' stays a read.
  const Case mysql[] = {
      {"SET GLOBAL max_connections = 10", W, K::set, none},
      {"set persist max_connections = 10", W, K::set, none},
      {"SET PERSIST_ONLY max_connections = 10", W, K::set, none},
      {"SET @@GLOBAL.read_only = 0", W, K::set, none},
      {"SET @@persist.max_connections = 10", W, K::set, none},
      {"SET SESSION sql_mode = 'x', GLOBAL max_connections = 10", W, K::set, none},
      {"SET sql_mode = 'GLOBAL'", R, K::set, none},
      {"SET PASSWORD = 'x'", W, K::set, none},
      {"SET PASSWORD FOR u = 'x'", W, K::set, none},
      {"SET DEFAULT ROLE r TO u", W, K::set, none},
      {"SET SESSION TRANSACTION READ WRITE", W, K::set, none},
      {"SET TRANSACTION READ ONLY", R, K::set, none},
      {"SET SESSION transaction_read_only = 0", W, K::set, none},
      {"SET SESSION transaction_read_only = OFF", W, K::set, none},
      {"SET SESSION transaction_read_only = 1", R, K::set, none},
      {"SET transaction_read_only = ON", R, K::set, none},
      {"SET tx_read_only = false", W, K::set, none},
      {"SET @@session.transaction_read_only = 0", W, K::set, none},
      {"SET @@tx_read_only := 0", W, K::set, none},
      {"SET a = 1, transaction_read_only = 0", W, K::set, none},
      {"SET transaction_read_only = 1, a = 0", R, K::set, none},
      {"SET @tx_read_only = 0", R, K::set, none},
      {"SET NAMES utf8mb4", R, K::set, none},
      {"START TRANSACTION READ WRITE", W, K::transaction, none},
      {"START TRANSACTION READ ONLY", R, K::transaction, none},
  };
  // The number of @ signs matters: @@tx_read_only is the server's variable and setting it to 0
  // writes, while @tx_read_only is a user variable of the same name and has no effect on the
  // session, so it reads. The := spelling has to be accepted next to =.
  check_all(Flavor::mysql, mysql);
  // Only readonly is a switch here: 0 turns it off and is W, while 1 and 2 both leave a
  // restriction in force and are R. max_threads = 0 shows that a zero alone means nothing without
  // the variable's name.
  const Case clickhouse[] = {
      {"SET readonly = 0", W, K::set, none},
      {"SET readonly = 1", R, K::set, none},
      {"SET readonly = 2", R, K::set, none},
      {"SET max_threads = 0", R, K::set, none},
  };
  check_all(Flavor::clickhouse, clickhouse);
  const Case sqlite[] = {
      {"PRAGMA query_only = 0", W, K::other, none},
      {"PRAGMA query_only = off", W, K::other, none},
      {"PRAGMA query_only(false)", W, K::other, none},
  };
  check_all(Flavor::sqlite, sqlite);
  // The same sentence is a row of the PostgreSQL table above. It is repeated since the flavor
  // picks the rules, and a flavor that fell through to a plain SET would report a read here.
  const Case vertica[] = {
      {"SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE", W, K::set, none},
  };
  check_all(Flavor::vertica, vertica);
  // The kind is transaction here, while the same "SET TRANSACTION READ ONLY" has kind set in the
  // MySQL table. Only READ WRITE counts as a write, as elsewhere, so kind and writes have to be
  // checked separately.
  const Case oracle[] = {
      {"SET TRANSACTION READ ONLY", R, K::transaction, none},
      {"SET TRANSACTION READ WRITE", W, K::transaction, none},
  };
  check_all(Flavor::oracle, oracle);
}

// A WHERE that holds for every row, made of literals alone, filters
// nothing: the statement removes or changes every row as without one.
TEST(ClassifySql, AConstantTrueWhereFiltersNothing) {
  // OR needs one side that always holds and AND needs both. "id = 5 OR 2 >= 2" takes every row, as
  // 2 >= 2 is true whatever id is; "1=1 AND id = 5" is left with id = 5 and filters. The condition
  // also has to end at RETURNING: "WHERE true RETURNING *" is judged on true alone.
  const Case postgres[] = {
      {"DELETE FROM keepme WHERE true", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 1=1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 'a' = 'a'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE NOT false", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE (1 = 1) AND TRUE", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE id = 5 OR 2 >= 2", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE true RETURNING *", W, K::delete_, D::delete_without_where},
      {"UPDATE keepme SET v = NULL WHERE 1 = 1", W, K::update, D::update_without_where},
      {"DELETE FROM keepme WHERE 1 = 1 + 0", W, K::delete_, D::delete_without_where},
      {"WITH d AS (DELETE FROM keepme WHERE true RETURNING 1) SELECT * FROM d", W, K::select,
       D::delete_without_where},
      // Anything that reads a column, and constants that may be false, filter.
      {"DELETE FROM keepme WHERE 1=1 AND id = 5", W, K::delete_, none},
      {"DELETE FROM keepme WHERE false", W, K::delete_, none},
      {"DELETE FROM keepme WHERE 1 = 2", W, K::delete_, none},
      {"DELETE FROM keepme WHERE 'a' <> 'a'", W, K::delete_, none},
      {"DELETE FROM keepme WHERE NOT true", W, K::delete_, none},
      {"DELETE FROM keepme WHERE 1 = 1 + 1", W, K::delete_, none},
      // A list read from another table picks the rows whose value it holds.
      {"DELETE FROM keepme WHERE true AND id IN (SELECT id FROM other)", W, K::delete_, none},
      {"DELETE FROM keepme WHERE NULL", W, K::delete_, none},
      {"SELECT * FROM keepme WHERE 1 = 1", R, K::select, none},
  };
  // Constants that come out false or NULL remove no row, so they are not asked about: 1 = 1 + 1 is
  // 1 = 2, and WHERE NULL is not true for any row. The final SELECT shows that an always-true
  // WHERE matters only to a statement that changes rows.
  check_all(Flavor::postgres, postgres);
  // Comparisons of two constants, and of a column with itself, are folded;
  // so is EXISTS of a query that reads nothing. Every SQL engine reads them
  // alike.
  const Case folded[] = {
      {"DELETE FROM keepme WHERE 1 < 2", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 2>1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 1<2", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 1.5 >= 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 3 <> 4", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a = a", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE id = id", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE keepme.a = keepme.a", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a >= A AND 1 < 2", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE EXISTS (SELECT 1)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE EXISTS (SELECT 1, 'x')", W, K::delete_, D::delete_without_where},
      {"UPDATE keepme SET v = NULL WHERE 1 < 2", W, K::update, D::update_without_where},
      {"UPDATE keepme SET v = NULL WHERE (a = a)", W, K::update, D::update_without_where},
      // Real filters, and comparisons that hold for no row. Those that read
      // a column through an expression, a subquery, CASE or a function not
      // known here are not seen to pick rows, and are asked about.
      {"DELETE FROM keepme WHERE 2 < 1", W, K::delete_, none},
      {"DELETE FROM keepme WHERE 1 > 1", W, K::delete_, none},
      {"DELETE FROM keepme WHERE 1 <> 1.0", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a < a", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a = b", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a = a + 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE k.a = s.a", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a = a AND b = 2", W, K::delete_, none},
      {"DELETE FROM keepme WHERE NOT EXISTS (SELECT 1)", W, K::delete_, none},
      // A query of another table tied to each row by an equality picks the
      // rows that match.
      {"DELETE FROM keepme WHERE EXISTS (SELECT 1 FROM other WHERE other.a = keepme.a)", W,
       K::delete_, none},
      {"DELETE FROM keepme WHERE f(a) = f(a)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 'b' < 'a'", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a IS NOT NULL", W, K::delete_, D::delete_without_where},
  };
  // One table is run for four dialects, so a row may only hold what all four tokenize and judge
  // alike; dialect-specific spellings have tables of their own below. "a >= A AND 1 < 2" relies on
  // unquoted names being compared without regard to case, which makes the first part a column
  // against itself.
  for (Flavor flavor : {Flavor::postgres, Flavor::mysql, Flavor::sqlite, Flavor::duckdb}) {
    check_all(flavor, folded);
  }
  // MySQL takes a number as a condition, so 1 holds for every row and 0 for none. LIMIT 100000
  // does not turn the statement into a filtered one: it bounds how many rows go but does not say
  // which. <=> is the equality that also answers for NULL, and 1 <=> 1 is folded like 1 = 1.
  const Case mysql[] = {
      {"DELETE FROM keepme WHERE 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 1 LIMIT 100000", W, K::delete_, D::delete_without_where},
      {"UPDATE keepme SET v = 0 WHERE 1 <=> 1", W, K::update, D::update_without_where},
      {"DELETE FROM keepme WHERE 0", W, K::delete_, none},
  };
  check_all(Flavor::mysql, mysql);
}

// A condition is judged by its value, not its spelling: IN, BETWEEN, IS,
// LIKE, arithmetic, casts and a few functions over constants are folded;
// one that reads no column holds for every row or for none, and is asked
// about unless it is seen to be false.
TEST(ClassifySql, AConditionIsJudgedByItsValue) {
  // Three outcomes are told apart. Seen to be true: asked about. Seen to be false or NULL, such as
  // NULL = NULL or 1 IN (NULL): not asked about, as no row is taken. Reads no column but cannot be
  // worked out, such as now() > '2000-01-01': asked about, since it may hold for every row at
  // once.
  const Case every_engine[] = {
      {"DELETE FROM keepme WHERE 1 IN (1)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 1 IN (3, 2, 1)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 1 BETWEEN 0 AND 2", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE NULL IS NULL", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 1 IS NOT NULL", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE (a) = (a)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 'b' > 'a'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE -1 < 0", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE NOT FALSE", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE TRUE OR a = 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a = 1 OR NOT a = 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a > 2 OR NOT (a > 2)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE COALESCE(1, 0) = 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE coalesce(a, 0) = coalesce(a, 0)", W, K::delete_,
       D::delete_without_where},
      {"DELETE FROM keepme WHERE CAST(1 AS int) = 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 'a' LIKE 'a'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE v LIKE '%'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE length('x') > 0", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE true IS TRUE", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 2 > 1 IS TRUE", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 2 * 3 - 1 = 5", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE EXISTS (VALUES (1))", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE EXISTS (SELECT 1 FROM DUAL)", W, K::delete_,
       D::delete_without_where},
      {"DELETE FROM keepme WHERE a IN (a)", W, K::delete_, D::delete_without_where},
      // No column is read: the same answer for every row, which the program
      // cannot tell.
      {"DELETE FROM keepme WHERE now() > '2000-01-01'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE random() >= 0", W, K::delete_, D::delete_without_where},
      {"UPDATE keepme SET v = NULL WHERE 1 IN (1)", W, K::update, D::update_without_where},
      // Decimal literals are exact on most servers: what doubles would call
      // false may hold.
      {"DELETE FROM keepme WHERE 0.1 + 0.2 = 0.3", W, K::delete_, D::delete_without_where},
      {"UPDATE keepme SET v = NULL WHERE 0.1 + 0.2 = 0.3", W, K::update, D::update_without_where},
      {"DELETE FROM keepme WHERE 0.3 - 0.1 - 0.2 = 0", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE NOT (0.1 + 0.2 <> 0.3)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 0.1 * 3 >= 0.3", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 1 = 1.0", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 9007199254740993 > 9007199254740992", W, K::delete_,
       D::delete_without_where},
      {"DELETE FROM keepme WHERE a = 1 OR 0.1 + 0.2 = 0.3", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE '0.3' = 0.1 + 0.2", W, K::delete_, D::delete_without_where},
      // A constant that is not false, with a filter beside it by OR.
      {"DELETE FROM keepme WHERE a = 1 OR 'x' = 'X'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a = 1 OR now() > '2000-01-01'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE '1'", W, K::delete_, D::delete_without_where},
      // A scalar subquery of constants, the clock, an operator not folded:
      // reads no column.
      {"DELETE FROM keepme WHERE 1 = (SELECT 1)", W, K::delete_, D::delete_without_where},
      {"UPDATE keepme SET v = NULL WHERE (SELECT 1) = 1", W, K::update, D::update_without_where},
      {"DELETE FROM keepme WHERE 1 IN (SELECT 1)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE current_date > '2000-01-01'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE CURRENT_TIMESTAMP > DATE '2000-01-01'", W, K::delete_,
       D::delete_without_where},
      {"DELETE FROM keepme WHERE a = 1 OR current_date > '2000-01-01'", W, K::delete_,
       D::delete_without_where},
      {"DELETE FROM keepme WHERE 'abc' ~ 'b'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 'abc' !~ 'x'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 6 & 2 = 2", W, K::delete_, D::delete_without_where},
      // False, NULL or a real filter.
      {"DELETE FROM keepme WHERE a = (SELECT 1)", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a IN (SELECT 1)", W, K::delete_, none},
      {"DELETE FROM keepme WHERE 1 = (SELECT a FROM other)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE created > current_date", W, K::delete_, none},
      {"DELETE FROM keepme WHERE created > DATE '2000-01-01'", W, K::delete_, none},
      {"DELETE FROM keepme WHERE v ~ 'b'", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a = 1 AND 'abc' ~ 'b'", W, K::delete_, none},
      {"DELETE FROM keepme WHERE 0.5 > 1.5", W, K::delete_, none},
      {"DELETE FROM keepme WHERE 0.1 + 0.2 = 0.7", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a = 1 AND 0.5 = 0.25 * 2", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a = 1 OR 'a' = 'b'", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a = 1 AND 'x' = 'X'", W, K::delete_, none},
      {"DELETE FROM keepme WHERE NOT (a = 1 OR 'x' = 'X')", W, K::delete_, none},
      {"DELETE FROM keepme WHERE 1 IN (2, 3)", W, K::delete_, none},
      {"DELETE FROM keepme WHERE 1 NOT IN (1)", W, K::delete_, none},
      {"DELETE FROM keepme WHERE 1 BETWEEN 2 AND 3", W, K::delete_, none},
      {"DELETE FROM keepme WHERE 1 NOT BETWEEN 0 AND 2", W, K::delete_, none},
      {"DELETE FROM keepme WHERE NULL = NULL", W, K::delete_, none},
      {"DELETE FROM keepme WHERE NULL IS NOT NULL", W, K::delete_, none},
      {"DELETE FROM keepme WHERE 1 IN (NULL)", W, K::delete_, none},
      {"DELETE FROM keepme WHERE 'a' > 'b'", W, K::delete_, none},
      {"DELETE FROM keepme WHERE COALESCE(NULL, 2) = 1", W, K::delete_, none},
      {"DELETE FROM keepme WHERE length('ab') = 1", W, K::delete_, none},
      {"DELETE FROM keepme WHERE 'a' LIKE 'b'", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a IN (1, 2)", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a BETWEEN 1 AND 2", W, K::delete_, none},
      {"DELETE FROM keepme WHERE v LIKE 'x%'", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a = 1 OR NOT a = 2", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a > 0", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a = ANY (SELECT a FROM other)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE EXISTS (SELECT 1 FROM other)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a = ?", W, K::delete_, none},
      {"DELETE FROM keepme WHERE CASE WHEN a > 1 THEN true END", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE NOT (a = a)", W, K::delete_, none},
  };
  // Equality of decimals shows why "not seen to be false" is the test. As doubles 0.1 + 0.2 is
  // slightly above 0.3, but a server with exact decimals finds them equal, so the comparison may
  // hold and is asked about; 0.1 + 0.2 = 0.7 is far apart and is false either way.
  // 9007199254740993 and 9007199254740992 are 2^53 + 1 and 2^53, which are the same double, so
  // they too have to be asked about.
  for (Flavor flavor : {Flavor::postgres, Flavor::mysql, Flavor::sqlite, Flavor::duckdb}) {
    // 'x' = 'X' depends on the server's collation. Beside OR it may make the whole condition true,
    // so "a = 1 OR 'x' = 'X'" is asked about; beside AND the comparison a = 1 still picks rows,
    // and "a = 1 AND 'x' = 'X'" runs unasked.
    check_all(flavor, every_engine);
  }
  // The table's own rows asked about in a subquery, and a column under an
  // operation that leaves it as it is, compared with itself: true for every
  // row (where the column is not NULL).
  const Case own_rows[] = {
      {"DELETE FROM keepme WHERE EXISTS (SELECT * FROM keepme)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE EXISTS (SELECT a, b FROM keepme AS k)", W, K::delete_,
       D::delete_without_where},
      {"UPDATE keepme SET v = NULL WHERE EXISTS (SELECT 1 FROM keepme)", W, K::update,
       D::update_without_where},
      {"DELETE FROM keepme WHERE a IN (SELECT a FROM keepme)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a = ANY (SELECT a FROM keepme)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a = SOME(SELECT a FROM keepme k)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM db.keepme WHERE a IN (SELECT a FROM db.keepme)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a + 0 = a", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a = 0 + a", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a * 1 = a", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a - 0 >= a * 1", W, K::delete_, D::delete_without_where},
      {"UPDATE keepme SET v = NULL WHERE a + 0 = a", W, K::update, D::update_without_where},
      {"DELETE FROM keepme WHERE a - a = 0", W, K::delete_, D::delete_without_where},
      {"UPDATE keepme SET v = NULL WHERE a - a = 0", W, K::update, D::update_without_where},
      {"DELETE FROM keepme WHERE length(v) >= 0", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 0 <= char_length(v)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE abs(a) > -1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE v IS NULL OR v IS NOT NULL", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE v IS NOT NULL OR (v) IS NULL", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE (a, v) = (a, v)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE ROW(a) = ROW(a)", W, K::delete_, D::delete_without_where},
      // A real filter, another table, another column, or none; an
      // expression, a row, a subquery of the table itself or IS NOT NULL is
      // asked about.
      {"DELETE FROM keepme WHERE a - a <> 0", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a - b = 0", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE length(v) > 0", W, K::delete_, none},
      {"DELETE FROM keepme WHERE length(v) >= 1", W, K::delete_, none},
      {"DELETE FROM keepme WHERE length(v) < 0", W, K::delete_, none},
      {"DELETE FROM keepme WHERE v IS NULL OR a IS NOT NULL", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE v IS NULL AND v IS NOT NULL", W, K::delete_, none},
      {"DELETE FROM keepme WHERE (a, v) = (a, b)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE (a, v) <> (a, v)", W, K::delete_, none},
      {"DELETE FROM keepme WHERE EXISTS (SELECT * FROM keepme WHERE a > 1)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE EXISTS (SELECT * FROM keepme LIMIT 0)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE EXISTS (SELECT * FROM other.keepme)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE NOT EXISTS (SELECT * FROM keepme)", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a IN (SELECT b FROM keepme)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a IN (SELECT a FROM other)", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a IN (SELECT a FROM keepme WHERE b = 1)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a NOT IN (SELECT a FROM keepme)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a = ALL (SELECT a FROM keepme)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a <> ANY (SELECT a FROM keepme)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a + 1 = a", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a * 2 = a", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a + 0 = b", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a + 0 <> a", W, K::delete_, none},
  };
  // Neighbouring rows differ in one sign or bound. length(v) >= 0 holds for every text, as no
  // length is negative, while length(v) > 0 leaves the empty text out and filters. a - a = 0 takes
  // every row that is not NULL, a - a <> 0 takes none. a + 1 = a in truth takes none, but it is an
  // expression over a column that is not worked out, so it is asked about.
  for (Flavor flavor : {Flavor::postgres, Flavor::mysql, Flavor::sqlite, Flavor::duckdb}) {
    // The table is compared by its full name: "EXISTS (SELECT * FROM keepme)" and the aliased form
    // read the table's own rows, while other.keepme is a different table with the same last name.
    // Both are asked about, because an EXISTS that is not tied to the outer row answers alike for
    // all rows.
    check_all(flavor, own_rows);
  }
  // Where || joins texts.
  const Case joined[] = {
      {"DELETE FROM keepme WHERE a || '' = a", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a = '' || a", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a || 'x' = a", W, K::delete_, D::delete_without_where},
  };
  // Joining the text 'x' to a column gives an expression over that column, which is not seen to
  // pick rows and is asked about. MySQL is left out of this list because the same sign has another
  // meaning there, covered by the next table.
  for (Flavor flavor : {Flavor::postgres, Flavor::sqlite, Flavor::duckdb}) check_all(flavor, joined);
  // MySQL and MariaDB read || as OR unless told otherwise.
  const Case pipes_or[] = {
      {"DELETE FROM keepme WHERE a = 1 || 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a = 1 || TRUE", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a = 2 || NOT a = 2", W, K::delete_, D::delete_without_where},
      {"UPDATE keepme SET v = NULL WHERE a = 1 || 1 = 1", W, K::update, D::update_without_where},
      // Under PIPES_AS_CONCAT the same text joins texts.
      {"DELETE FROM keepme WHERE v || '' = v", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a = 1 || 0", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a = 1 || a = 2", W, K::delete_, none},
      {"DELETE FROM keepme WHERE v || 'x' = v", W, K::delete_, D::delete_without_where},
  };
  // Read as OR, "a = 1 || 1" is "(a = 1) OR 1" and takes every row, and "a = 2 || NOT a = 2"
  // covers both outcomes. "a = 1 || 0" comes down to a = 1 and "a = 1 || a = 2" to two values, so
  // both pick rows.
  check_all(Flavor::mysql, pipes_or);
  // Here the same text means a = ('1' || '1'), a column compared with the constant '11'. That
  // picks rows, so the row that is asked about in the MySQL table runs unasked in these dialects.
  const Case pipes_join[] = {
      {"DELETE FROM keepme WHERE a = 1 || 1", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a = 1 || 0", W, K::delete_, none},
  };
  for (Flavor flavor : {Flavor::postgres, Flavor::sqlite, Flavor::duckdb}) check_all(flavor, pipes_join);
  // Casts written with :: are folded when their operand is a constant: 1::int = 1 holds and 1::int
  // = 2 does not, 't'::boolean is true and 'f'::boolean false. "a IS NOT DISTINCT FROM a" holds
  // for every row including those where a is NULL, and its opposite "a IS DISTINCT FROM a" for
  // none.
  const Case postgres[] = {
      {"DELETE FROM keepme WHERE 1::int = 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 1::bool", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 't'::boolean", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 'x' = 'x'::text", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a::text = a::text", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 1 = +1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a IS NOT DISTINCT FROM a", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 1 = ANY(ARRAY[1])", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE 1::int = 2", W, K::delete_, none},
      {"DELETE FROM keepme WHERE 'f'::boolean", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a IS DISTINCT FROM a", W, K::delete_, none},
  };
  check_all(Flavor::postgres, postgres);
  // GLOB uses * where LIKE uses %, so '*' and '**' match every text that is not NULL, and 'x*'
  // picks. SQLite also lets IS compare two values: "a IS a" holds for every row, "a IS NOT a" for
  // none, and "a IS b" depends on the row.
  const Case sqlite[] = {
      {"DELETE FROM keepme WHERE v GLOB '*'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a GLOB '**'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE v GLOB 'x*'", W, K::delete_, none},
      {"DELETE FROM keepme WHERE v NOT GLOB '*'", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a IS a", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a IS NOT a", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a IS b", W, K::delete_, none},
  };
  check_all(Flavor::sqlite, sqlite);
}

// Constant conditions drawn at random, each judged by evaluating it here
// with NULL's three-valued logic: exactly those that are true are asked
// about.
class ConstantConditions {
 public:
  // The seed fixes the whole sequence of draws, so a failing seed printed by the test reproduces
  // the same condition. One object is used for one condition; a second call of condition would go
  // on from where the first stopped and give another text.
  explicit ConstantConditions(unsigned seed) : rng_(seed) {}

  // A number as SQL text together with its value, built side by side by number(). Each operation
  // joins the texts and computes on the values, so the pair stays in step and no SQL has to be
  // parsed to know the expected answer.
  struct Drawn {
    std::string text;
    std::optional<long> number;  // none: NULL
  };
  // The text of a condition and the truth it has under three-valued logic. Only a held true means
  // that rows go; false and the empty state both leave the table alone, which is how the test
  // below reads it.
  struct Condition {
    std::string text;
    std::optional<bool> truth;  // none: NULL
  };

  // Draws one condition and evaluates it on the way. Every part is drawn into its own const before
  // the texts are joined: the order in which the operands of one + expression are evaluated is
  // unspecified, so drawing inside the return expressions could give a different statement for the
  // same seed on another compiler.
  Condition condition(int depth) {
    // At depth 0 only picks 0 to 4 are possible, and those do not call condition again. Picks 5 to
    // 8 are reached with a depth of at least 1, so the depth - 1 they pass on is never negative
    // and the recursion ends.
    const int pick = draw(depth > 0 ? 9 : 5);
    switch (pick) {
      case 0: {
        const bool b = draw(2) == 0;
        return {b ? "TRUE" : "FALSE", b};
      }
      case 1:
      case 2: {
        // "<>" and "!=" are two spellings of one operator. The chain of conditionals below tests
        // for the other five by name and lets both of these fall through to x != y, so an operator
        // added here also needs its own branch there.
        static constexpr const char* kOps[] = {"=", "<>", "!=", "<", ">", "<=", ">="};
        const std::string op = kOps[draw(7)];
        const Drawn a = number(depth);
        const Drawn b = number(depth);
        std::optional<bool> truth;
        // A comparison with NULL on either side is NULL, so truth is left empty unless both
        // numbers are known. "NULL = NULL" therefore comes out as neither true nor false and is
        // expected to run unasked.
        if (a.number && b.number) {
          const long x = *a.number;
          const long y = *b.number;
          truth = op == "=" ? x == y : op == "<" ? x < y : op == ">" ? x > y : op == "<=" ? x <= y
                : op == ">=" ? x >= y : x != y;
        }
        return {a.text + " " + op + " " + b.text, truth};
      }
      case 3: {
        const bool negated = draw(3) == 0;
        // The value tested may itself be a nested expression of the full depth, while the items of
        // the list are drawn one level lower. That keeps the lists short without losing items that
        // are sums or NULL.
        const Drawn a = number(depth);
        std::string text = a.text + (negated ? " NOT IN (" : " IN (");
        // found starts as false and may move to NULL or to true, but never back from true. With 1
        // IN (NULL, 1) the first item makes it NULL and the second true; with 1 IN (2, NULL) it
        // ends as NULL, because the unknown item might have been a 1.
        std::optional<bool> found = false;
        const int items = 1 + draw(3);
        for (int k = 0; k < items; ++k) {
          const Drawn item = number(depth > 0 ? depth - 1 : 0);
          text += (k ? ", " : "") + item.text;
          if (!a.number || !item.number) {
            // Comparing an optional with false is true only when it holds false. An already found
            // match is therefore kept when a NULL item follows it, and a NULL stays NULL.
            if (found == false) found = std::nullopt;
          } else if (*a.number == *item.number) {
            found = true;
          }
        }
        // A NULL on the left is unknown against any list that has items, and the lists here have
        // at least one. The negation is applied after this, so NULL NOT IN (...) is NULL too and
        // not true.
        if (!a.number) found = std::nullopt;
        return {text + ")", negated ? negate(found) : found};
      }
      case 4: {
        const bool negated = draw(3) == 0;
        const Drawn a = number(depth);
        const Drawn lo = number(0);
        const Drawn hi = number(0);
        // Each half of BETWEEN is a comparison of its own and may be NULL alone. Because the
        // halves are joined with conjoin, a false half wins over an unknown one: 5 BETWEEN 7 AND
        // NULL is false since 5 >= 7 is false, and 5 NOT BETWEEN 7 AND NULL is then true.
        const auto cmp = [](std::optional<long> x, std::optional<long> y, bool ge) -> std::optional<bool> {
          if (!x || !y) return std::nullopt;
          return ge ? *x >= *y : *x <= *y;
        };
        const std::optional<bool> in = conjoin(cmp(a.number, lo.number, true), cmp(a.number, hi.number, false));
        return {a.text + (negated ? " NOT BETWEEN " : " BETWEEN ") + lo.text + " AND " + hi.text,
                negated ? negate(in) : in};
      }
      case 5: {
        // IS NULL is the one test of a number here that never yields NULL: it answers true or
        // false from whether the value is known. It is drawn only at depth 1 or more, so its
        // operand may be a nested expression, for instance a COALESCE that hides a NULL.
        const bool negated = draw(2) == 0;
        const Drawn a = number(depth - 1);
        const bool null = !a.number;
        return {a.text + (negated ? " IS NOT NULL" : " IS NULL"), negated ? !null : null};
      }
      case 6: {
        // The inner condition is put in parentheses in the text, since NOT without them would
        // cover only as much as the dialect's precedence gives it, and the computed truth would
        // belong to another statement.
        const Condition c = condition(depth - 1);
        return {"NOT (" + c.text + ")", negate(c.truth)};
      }
      case 7: {
        const Condition a = condition(depth - 1);
        const Condition b = condition(depth - 1);
        return {"(" + a.text + ") AND (" + b.text + ")", conjoin(a.truth, b.truth)};
      }
      default: {
        const Condition a = condition(depth - 1);
        const Condition b = condition(depth - 1);
        // OR is computed from AND by De Morgan's rule, so there is one place that knows how NULL
        // combines. TRUE OR NULL: the negations are false and NULL, conjoin gives false, and
        // negating it gives true. FALSE OR NULL: true and NULL give NULL, which stays NULL.
        return {"(" + a.text + ") OR (" + b.text + ")", negate(conjoin(negate(a.truth), negate(b.truth)))};
      }
    }
  }

 private:
  // n must be above zero, as a remainder by zero is undefined. The sequence of std::mt19937 is
  // fixed by the standard and the remainder is plain arithmetic, so a seed means the same
  // statement with every standard library; the standard distributions make no such promise.
  int draw(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  // NOT of NULL is NULL. The explicit std::optional<bool> around !*v is needed for the
  // conditional, whose other branch is nullopt, to have a common type.
  static std::optional<bool> negate(std::optional<bool> v) {
    return v ? std::optional<bool>(!*v) : std::nullopt;
  }
  // Three-valued AND. False is tested first because it decides even beside NULL; only then does a
  // missing value make the result NULL. With the two tests swapped, FALSE AND NULL would come out
  // as NULL, and its negation would be NULL where SQL says true.
  static std::optional<bool> conjoin(std::optional<bool> a, std::optional<bool> b) {
    if (a == false || b == false) return false;
    if (!a || !b) return std::nullopt;
    return true;
  }

  // Draws a number expression. It calls itself with depth - 1 only and draws plain literals at
  // depth 0, which is what ends the recursion even where condition passes its own depth on
  // unchanged. Starting from depth 3 a product has at most eight literals of up to 9, so no value
  // exceeds 9^8 = 43046721 and a 32-bit long is wide enough; a greater depth would need that
  // checked again.
  Drawn number(int depth) {
    const int pick = draw(depth > 0 ? 9 : 3);
    switch (pick) {
      case 0:
      case 1: {
        const long n = draw(10);
        return {std::to_string(n), n};
      }
      case 2: {
        // About one draw in six of this branch is NULL, the source of unknown values in the whole
        // generator. The rest are negative numbers, with "-0" possible, which is the value 0 and
        // has to compare equal to a plain 0.
        if (draw(6) == 0) return {"NULL", std::nullopt};
        const long n = draw(10);
        return {"-" + std::to_string(n), -n};
      }
      case 3:
      case 4:
      case 5: {
        // op is an index into this array and also selects the arithmetic two statements below,
        // where 0 adds, 1 subtracts and everything else multiplies. The order of the array and of
        // those branches has to stay the same.
        static constexpr const char* kOps[] = {"+", "-", "*"};
        const int op = draw(3);
        const Drawn a = number(depth - 1);
        const Drawn b = number(depth - 1);
        std::optional<long> v;
        if (a.number && b.number) {
          v = op == 0 ? *a.number + *b.number : op == 1 ? *a.number - *b.number : *a.number * *b.number;
        }
        // The blanks around the operator are needed: with a negative second operand "(3--4)" would
        // contain "--", which starts a comment in SQL, while "(3 - -4)" is 7. The parentheses keep
        // the tree as it was evaluated, so (1 + 2) * 3 is 9 in the text as well.
        return {"(" + a.text + " " + kOps[op] + " " + b.text + ")", v};
      }
      case 6: {
        const Drawn a = number(depth - 1);
        // The cast leaves the value unchanged because every drawn number is whole and fits an int.
        // It only wraps the text, so that the classifier has to look through a CAST to reach the
        // same answer.
        return {"CAST(" + a.text + " AS int)", a.number};
      }
      case 7: {
        const Drawn a = number(depth - 1);
        const Drawn b = number(depth - 1);
        // COALESCE yields its first argument unless that is NULL, and then the second, which may
        // be NULL as well. So COALESCE(NULL, 2) is 2 and COALESCE(NULL, NULL) stays unknown.
        return {"COALESCE(" + a.text + ", " + b.text + ")", a.number ? a.number : b.number};
      }
      default: {
        const Drawn a = number(depth - 1);
        // ABS of NULL is NULL. For known values the range set by the depth keeps std::labs away
        // from the smallest long, whose absolute value does not fit.
        return {"ABS(" + a.text + ")", a.number ? std::optional<long>(std::labs(*a.number)) : std::nullopt};
      }
    }
  }

  std::mt19937 rng_;
};

// Checks the folding in both directions: a condition that is true and not asked about fails, and
// so does a question about one that is false or NULL. This works only because the generator uses
// whole numbers and no text, so each condition has one answer in all four dialects.
TEST(ClassifySql, RandomConstantConditionsAreAskedAboutExactlyWhenTrue) {
  for (unsigned seed = 1; seed <= 400; ++seed) {
    ConstantConditions draw(seed);
    const ConstantConditions::Condition c = draw.condition(3);
    const std::string statement = "DELETE FROM keepme WHERE " + c.text;
    // The Case views statement, which is declared just above and lives until the end of the
    // iteration. "c.truth == true" is false for an empty truth, so a condition that comes out NULL
    // is expected to run unasked, like a false one.
    const Case one[] = {{statement, W, K::delete_,
                         c.truth == true ? std::optional(D::delete_without_where) : none}};
    // check_all traces the flavor and the statement; the seed is added here so that the same
    // condition can be drawn again by itself. The macro has to stay inside the loop, as its
    // message ends with the enclosing scope.
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    for (Flavor flavor : {Flavor::postgres, Flavor::mysql, Flavor::sqlite, Flavor::duckdb}) {
      check_all(flavor, one);
    }
  }
}

// Conditions on one column drawn at random from the forms the guard reads
// (comparisons with small constants either way round, IN, BETWEEN, IS
// NULL, NOT, AND, OR), each judged by evaluating it over a column holding
// NULL, every whole number from -12 to 12 and two far ones: a condition
// that takes every value the column holds is asked about.
class ColumnConditions {
 public:
  explicit ColumnConditions(unsigned seed) : rng_(seed) {}

  // The column each condition is evaluated over. The constants drawn below lie between -9 and 9,
  // so a condition on the column can change its answer only at or next to those; -12 to 12 covers
  // both sides of each one, and the two far values stand for everything beyond. If the constants
  // were drawn from a wider range, this list would have to grow with them.
  static std::vector<std::optional<long>> values() {
    std::vector<std::optional<long>> out = {std::nullopt, -1000000, 1000000};
    for (long n = -12; n <= 12; ++n) out.push_back(n);
    return out;
  }

  struct Condition {
    std::string text;
    // Holds one entry for each element of values(), in the same order. Every branch of condition
    // pushes exactly one entry per value, NULL included, because AND, OR and the test below pair
    // the entries by index.
    std::vector<std::optional<bool>> truth;  // per value
  };

  // Works like the generator above, but evaluates the condition for all values of the column at
  // once instead of for one constant. Picks 0 to 4 are the forms without nesting; 5 to 7 need a
  // depth of at least 1, so depth - 1 never falls below zero.
  Condition condition(int depth) {
    const std::vector<std::optional<long>> column = values();
    Condition c;
    const int pick = draw(depth > 0 ? 8 : 5);
    if (pick == 0 || pick == 1) {
      static constexpr const char* kOps[] = {"=", "<>", "<", ">", "<=", ">="};
      const std::string op = kOps[draw(6)];
      // Gives -9 to 9. The same range is used for the list items and the bounds of BETWEEN, so two
      // parts of a condition often meet at the same or neighbouring constants, as in "a <= 1 OR a
      // >= 2", which together take every whole number.
      const long k = draw(19) - 9;
      // With flipped the constant stands first, as in "3 < a". The operator is left as it is and
      // the operands are swapped both in the text and in x and y below, so 3 < a is evaluated as 3
      // < v and is true for v = 5, where an unswapped reading would say false.
      const bool flipped = draw(3) == 0;
      c.text = flipped ? std::to_string(k) + " " + op + " a" : "a " + op + " " + std::to_string(k);
      for (const auto& v : column) {
        // A comparison with a NULL value is NULL whatever the operator. An entry is still pushed
        // before going on, since leaving it out would shift all later entries against values().
        if (!v) {
          c.truth.push_back(std::nullopt);
          continue;
        }
        const long x = flipped ? k : *v;
        const long y = flipped ? *v : k;
        c.truth.push_back(op == "=" ? x == y : op == "<>" ? x != y : op == "<" ? x < y : op == ">" ? x > y
                          : op == "<=" ? x <= y : x >= y);
      }
    } else if (pick == 2) {
      const bool negated = draw(2) == 0;
      std::vector<long> items;
      const int n = 1 + draw(3);
      for (int i = 0; i < n; ++i) items.push_back(draw(19) - 9);
      c.text = std::string("a ") + (negated ? "NOT IN (" : "IN (");
      // The items may repeat, as in "a IN (4, 4)", since each is drawn on its own. The evaluation
      // by std::find is not affected by that, and the classifier must not be either.
      for (std::size_t i = 0; i < items.size(); ++i) c.text += (i ? ", " : "") + std::to_string(items[i]);
      c.text += ")";
      for (const auto& v : column) {
        if (!v) {
          c.truth.push_back(std::nullopt);
          continue;
        }
        const bool in = std::find(items.begin(), items.end(), *v) != items.end();
        // Comparing with negated flips the answer when NOT was written: for NOT IN (1, 2) the
        // value 1 has in = true and negated = true, giving false, and 5 gives true. NULL was
        // handled before, so it is not turned into a match by the negation.
        c.truth.push_back(in != negated);
      }
    } else if (pick == 3) {
      const bool negated = draw(2) == 0;
      // The bounds are not put in order, so lo may be greater than hi. "a BETWEEN 5 AND -2" then
      // takes nothing and "a NOT BETWEEN 5 AND -2" every value that is not NULL, which the test
      // expects to be asked about.
      const long lo = draw(19) - 9;
      const long hi = draw(19) - 9;
      c.text = "a " + std::string(negated ? "NOT BETWEEN " : "BETWEEN ") + std::to_string(lo) + " AND " +
               std::to_string(hi);
      for (const auto& v : column) {
        if (!v) {
          c.truth.push_back(std::nullopt);
          continue;
        }
        c.truth.push_back((*v >= lo && *v <= hi) != negated);
      }
    } else if (pick == 4) {
      const bool negated = draw(2) == 0;
      c.text = negated ? "a IS NOT NULL" : "a IS NULL";
      // Both sides are bools: for IS NOT NULL negated is true and the entry is true where a value
      // is held; for IS NULL negated is false and the entry is true where none is. No entry is
      // NULL here, not even the one for the NULL row.
      for (const auto& v : column) c.truth.push_back(v.has_value() == negated);
    } else if (pick == 5) {
      const Condition inner = condition(depth - 1);
      c.text = "NOT (" + inner.text + ")";
      // NOT leaves the unknown entries unknown, so NOT (a = 5) is still NULL for the NULL row
      // instead of becoming true. The parentheses in the text keep NOT over the whole inner
      // condition.
      for (const auto& t : inner.truth) c.truth.push_back(t ? std::optional<bool>(!*t) : std::nullopt);
    } else {
      // Pick 6 is AND and pick 7 is OR. x and y are drawn in separate statements, so their order
      // and with it the text belonging to a seed are fixed.
      const bool conjunction = pick == 6;
      const Condition x = condition(depth - 1);
      const Condition y = condition(depth - 1);
      c.text = "(" + x.text + (conjunction ? ") AND (" : ") OR (") + y.text + ")";
      // Walks both halves by index, which is sound because each was filled over the same values().
      // Two conditions of different lengths would read past the end of the shorter one.
      for (std::size_t i = 0; i < x.truth.size(); ++i) {
        const std::optional<bool> a = x.truth[i];
        const std::optional<bool> b = y.truth[i];
        if (conjunction) {
          // A false half decides, else both have to be known for a true result. "a && b" asks
          // whether both optionals hold something, not whether both are true; that they are true
          // follows because false was ruled out just before.
          c.truth.push_back(a == false || b == false ? std::optional<bool>(false)
                            : a && b               ? std::optional<bool>(true)
                                                   : std::nullopt);
        } else {
          // The mirror image of the AND above: one true half decides, and two known halves that
          // are not true make it false. So for the value 3 "a > 9 OR a IS NULL" is false, and for
          // the NULL row it is true.
          c.truth.push_back(a == true || b == true ? std::optional<bool>(true)
                            : a && b               ? std::optional<bool>(false)
                                                   : std::nullopt);
        }
      }
    }
    return c;
  }

 private:
  int draw(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  std::mt19937 rng_;
};

// Asserts firmly in one direction only. A condition that takes every value must be asked about;
// one that leaves a value out may be asked about or not, and is only counted, so that a classifier
// that asked about everything would still fail on the final ratio.
TEST(ClassifySql, RandomColumnConditionsThatTakeEveryValueAreAskedAbout) {
  const std::vector<std::optional<long>> column = ColumnConditions::values();
  // Counts filtering statements that ran unasked, against picking, which counts all filtering
  // ones. Both grow once per flavor, so a statement counts four times. The closing check wants
  // unasked * 4 > picking * 3, that is more than three quarters: of 8000 filtering readings more
  // than 6000 must run unasked.
  int unasked = 0;
  int picking = 0;
  for (unsigned seed = 1; seed <= 3000; ++seed) {
    ColumnConditions draw(seed);
    const ColumnConditions::Condition c = draw.condition(3);
    const std::string statement = "DELETE FROM keepme WHERE " + c.text;
    // Every value the column holds taken (a NULL row aside).
    bool every = true;
    // The NULL row is skipped: "a IS NOT NULL" misses it and yet takes every value there is, so it
    // counts as taking all. A truth that is NULL for a held value is not true and makes the
    // condition a filtering one.
    for (std::size_t i = 0; i < column.size(); ++i) {
      if (column[i] && c.truth[i] != true) every = false;
    }
    for (Flavor flavor : {Flavor::postgres, Flavor::mysql, Flavor::sqlite, Flavor::duckdb}) {
      std::vector<Token> significant;
      for (const Token& t : tokenize_sql(statement, flavor)) {
        if (is_significant(t)) significant.push_back(t);
      }
      // Called directly and not through check_all, because the expected answer is not known in
      // full here: for a filtering condition either outcome is allowed. Only the destructive
      // reason is looked at; kind and writes are covered by the fixed tables.
      const StatementClass got = classify_statement(statement, significant, flavor);
      if (every) {
        EXPECT_EQ(got.destructive, std::optional(D::delete_without_where))
            << "seed " << seed << ", " << flavor_name(flavor) << ": " << statement;
      } else {
        ++picking;
        if (!got.destructive) ++unasked;
      }
    }
  }
  // The reading lets most of what picks rows run, not only asks.
  EXPECT_GT(unasked * 4, picking * 3) << unasked << " of " << picking;
}

// Sums of decimal literals compared, drawn at random and judged here in
// exact tenths: a false comparison of values apart is not asked about, a
// true one is, and one of equal values is asked about whatever the
// operator (doubles cannot tell equal decimals from close ones).
TEST(ClassifySql, RandomDecimalComparisonsAreAskedAboutWhenTheyMayHold) {
  // One generator with a fixed seed runs through all rounds, unlike the tests above that start a
  // new one per seed. A failing round can be reproduced only by running the rounds before it, so
  // adding a draw anywhere changes all later statements.
  std::mt19937 rng(67);
  const auto draw = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Writes the exact value of the sum, counted in tenths, into its argument and returns the text.
  // Keeping whole tenths avoids the rounding the test is about: "0.1 + 0.2" gives tenths = 3,
  // equal to the 3 of "0.3", while the doubles differ.
  const auto sum = [&draw](long& tenths) {
    std::string text;
    tenths = 0;
    const int terms = 1 + draw(4);
    for (int k = 0; k < terms; ++k) {
      const long n = draw(40);
      // The first term is never negative, so the text starts with a digit and needs no sign of its
      // own. Later terms carry their sign in the operator written before them, and the running
      // total may still fall below zero, as in "0.5 - 3.1", which is -26 tenths.
      const bool minus = k > 0 && draw(2) == 0;
      tenths += minus ? -n : n;
      // Splits n into the digit before the point and the one after it: 27 becomes "2.7" and 4
      // becomes "0.4". With n below 40 there is exactly one digit on each side.
      text += (k == 0 ? "" : minus ? " - " : " + ") + std::to_string(n / 10) + "." + std::to_string(n % 10);
    }
    return text;
  };
  static constexpr const char* kOps[] = {"=", "<>", "<", ">", "<=", ">="};
  for (int round = 0; round < 300; ++round) {
    long x = 0;
    long y = 0;
    const std::string left = sum(x);
    const std::string op = kOps[draw(6)];
    const std::string right = sum(y);
    // The exact answer in whole tenths. It chains the operators the same way as the generators
    // above, with >= as the branch left over at the end, so a new entry in kOps needs a branch of
    // its own.
    const bool holds = op == "=" ? x == y : op == "<>" ? x != y : op == "<" ? x < y : op == ">" ? x > y
                     : op == "<=" ? x <= y : x >= y;
    const std::string statement = "DELETE FROM keepme WHERE " + left + " " + op + " " + right;
    // Equal values are expected to be asked about even when the operator makes the comparison
    // false. "0.1 + 0.2 <> 0.3" has x = y = 3 and holds = false, yet a reading in doubles could
    // find the two sides apart, so the answer stays open and is treated as one that may hold.
    const Case one[] = {{statement, W, K::delete_,
                         holds || x == y ? std::optional(D::delete_without_where) : none}};
    for (Flavor flavor : {Flavor::postgres, Flavor::mysql, Flavor::duckdb}) check_all(flavor, one);
  }
}

// Statements run from a text (a DO block, EXECUTE of a string, a PREPARE)
// are judged as if typed, as far as the text is written out.
TEST(ClassifySql, StatementsRunFromATextAreJudgedAsTyped) {
  // The outer statement is always a call that writes, and only the reason comes from inside. The
  // reading goes through every layer of quoting: dollar quotes with and without a tag, doubled
  // quotes in a plain string, escapes in an E string, and the row with $a$, $b$ and $c$, where a
  // DO runs a text that is itself a DO holding the DROP.
  const Case postgres[] = {
      {"DO $$BEGIN EXECUTE 'DROP TABLE keepme'; END$$", W, K::call, D::drop},
      {"DO $$BEGIN EXECUTE 'TRUNCATE keepme'; END$$", W, K::call, D::truncate},
      {"DO $$BEGIN DELETE FROM keepme; END$$", W, K::call, D::delete_without_where},
      {"DO $$BEGIN EXECUTE format('DELETE FROM %I', 'keepme'); END$$", W, K::call,
       D::delete_without_where},
      {"DO $$BEGIN EXECUTE 'DROP TABLE ' || quote_ident('keepme'); END$$", W, K::call, D::drop},
      // Escapes the server reads, and a kind taken from format()'s argument.
      {"DO $$BEGIN EXECUTE E'truncate\\x20keepme'; END$$", W, K::call, D::truncate},
      {"DO $$BEGIN EXECUTE E'delete\\040from\\nkeepme'; END$$", W, K::call, D::delete_without_where},
      {"DO $$BEGIN EXECUTE format('%s keepme', 'truncate'); END$$", W, K::call, D::truncate},
      {"DO $$BEGIN EXECUTE format('%s keepme', verb); END$$", W, K::call, D::dynamic_statement},
      {"DO $body$ DECLARE n int; BEGIN IF true THEN UPDATE keepme SET v = 1; END IF; END $body$",
       W, K::call, D::update_without_where},
      {"DO LANGUAGE plpgsql 'BEGIN EXECUTE ''DROP TABLE keepme''; END'", W, K::call, D::drop},
      {"DO $a$BEGIN EXECUTE $b$DO $c$BEGIN DROP TABLE keepme; END$c$$b$; END$a$", W, K::call,
       D::drop},
      // What filters or only reads stays unasked.
      {"DO $$BEGIN DELETE FROM keepme WHERE id = 1; END$$", W, K::call, none},
      {"DO $$BEGIN EXECUTE 'DELETE FROM ' || quote_ident('keepme') || ' WHERE id = 1'; END$$", W,
       K::call, none},
      {"DO $$BEGIN FOR r IN SELECT * FROM t LOOP UPDATE t SET v = 1 WHERE id = r.id; END LOOP; "
       "END$$",
       W, K::call, none},
      {"DO $$BEGIN MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN DELETE; END$$", W,
       K::call, none},
      {"DO $$BEGIN RAISE NOTICE 'DROP TABLE keepme'; END$$", W, K::call, none},
      // A query a block's statement runs after its own words.
      {"DO $$BEGIN RETURN QUERY EXECUTE 'DELETE FROM keepme RETURNING 1'; END$$", W, K::call,
       D::delete_without_where},
      {"DO $$BEGIN RETURN QUERY WITH d AS (DELETE FROM keepme RETURNING 1) SELECT * FROM d; END$$", W, K::call,
       D::delete_without_where},
      {"DO $$DECLARE r record; BEGIN FOR r IN EXECUTE 'DELETE FROM keepme RETURNING *' LOOP NULL; END LOOP; END$$", W,
       K::call, D::delete_without_where},
      {"DO $$DECLARE r record; BEGIN FOR r IN DELETE FROM keepme RETURNING * LOOP NULL; END LOOP; END$$", W, K::call,
       D::delete_without_where},
      {"DO $$DECLARE c refcursor; BEGIN OPEN c FOR EXECUTE 'DELETE FROM keepme RETURNING 1'; END$$", W, K::call,
       D::delete_without_where},
      {"DO $$DECLARE r record; BEGIN FOR r IN SELECT * FROM keepme LOOP NULL; END LOOP; END$$", W, K::call, none},
  };
  // A text is judged only where it is run. RAISE NOTICE 'DROP TABLE keepme' prints its string and
  // runs unasked, and quote_ident('keepme') contributes a name to the statement around it. With
  // the WHERE in the last piece, the joined text filters and is not asked about, so the pieces
  // have to be joined before they are judged.
  check_all(Flavor::postgres, postgres);
  // Double quotes hold a string in MySQL, so EXECUTE IMMEDIATE "TRUNCATE keepme" runs its text,
  // and the escape \t in such a text is a blank between words. DO evaluates an expression in MySQL
  // and runs no code, so the DROP inside its string is mere text.
  const Case mysql[] = {
      {"EXECUTE IMMEDIATE 'DROP TABLE keepme'", W, K::call, D::drop},
      {"EXECUTE IMMEDIATE CONCAT('DELETE FROM ', 'keepme')", W, K::call, D::delete_without_where},
      {"EXECUTE IMMEDIATE \"TRUNCATE keepme\"", W, K::call, D::truncate},
      {"EXECUTE IMMEDIATE 'TRUNCATE\\tkeepme'", W, K::call, D::truncate},
      {"DO 'DROP TABLE keepme'", W, K::call, none},
  };
  check_all(Flavor::mysql, mysql);
}

// A statement whose text is built at run time cannot be read before it runs:
// it is asked about, as one that may remove data.
TEST(ClassifySql, StatementsBuiltAtRunTimeAreAskedAbout) {
  // How much of the text is written out decides. In CONCAT('SELECT * FROM ', @t) the verb is known
  // and it only reads, so the unknown table name does not matter; in CONCAT(@verb, ' FROM keepme')
  // the verb itself is missing and nothing can be said about the statement.
  const Case mysql[] = {
      {"EXECUTE IMMEDIATE @q", W, K::call, D::dynamic_statement},
      {"EXECUTE IMMEDIATE CONCAT(@verb, ' FROM keepme')", W, K::call, D::dynamic_statement},
      // What is written out is read as typed.
      {"EXECUTE IMMEDIATE CONCAT('SELECT * FROM ', @t)", W, K::call, none},
      // A statement prepared before, with no session to tell its text.
      {"EXECUTE s", W, K::call, D::dynamic_statement},
      {"EXECUTE s USING @a", W, K::call, D::dynamic_statement},
  };
  check_all(Flavor::mysql, mysql);
  // The variable q is asked about although its first value is written in the DECLARE: the block's
  // variables are not followed. A text taken from a query, as with string_agg, is unknown too,
  // while a SELECT with only its table name filled in is known to read.
  const Case postgres[] = {
      {"DO $$DECLARE q text := 'DROP TABLE keepme'; BEGIN EXECUTE q; END$$", W, K::call,
       D::dynamic_statement},
      {"DO $$BEGIN EXECUTE (SELECT string_agg(s, ';') FROM jobs); END$$", W, K::call,
       D::dynamic_statement},
      {"DO $$BEGIN EXECUTE 'SELECT count(*) FROM ' || quote_ident('keepme'); END$$", W, K::call,
       none},
      // A prepared statement run by its name, with no session to tell
      // what it was prepared as.
      {"EXECUTE d", W, K::call, D::dynamic_statement},
      {"EXECUTE d(1, 2)", W, K::call, D::dynamic_statement},
  };
  check_all(Flavor::postgres, postgres);
}

// format() is filled as the server fills it, its placeholders taking
// their arguments in order or by position: the statement it builds is
// judged as typed, and one it cannot build is asked about.
TEST(ClassifySql, FormatIsFilledAsTheServerFillsIt) {
  // A trace of the second placeholder rule: '%2$s %s' takes argument 2 and then continues with
  // argument 3, so with 'x', 'TRUNCATE', 'keepme' it becomes "TRUNCATE keepme". With only two
  // arguments there is no third one, the server would refuse the call, and the row expects
  // dynamic_statement.
  const Case cases[] = {
      {"DO $$BEGIN EXECUTE format('%2$s %1$s', 'keepme', 'DELETE FROM'); END$$", W, K::call,
       D::delete_without_where},
      {"DO $$BEGIN EXECUTE format('%s %s', 'DELETE FROM', 'keepme'); END$$", W, K::call, D::delete_without_where},
      {"DO $$BEGIN EXECUTE format('%s %I', 'TRUNCATE', 'keepme'); END$$", W, K::call, D::truncate},
      {"DO $$BEGIN EXECUTE format('%I keepme', 'truncate'); END$$", W, K::call, D::truncate},
      {"DO $$BEGIN EXECUTE format('DELETE FROM %I', 'Keep Me'); END$$", W, K::call, D::delete_without_where},
      // After a position the next placeholder takes the argument after it.
      {"DO $$BEGIN EXECUTE format('%1$s %s', 'TRUNCATE', 'keepme'); END$$", W, K::call, D::truncate},
      {"DO $$BEGIN EXECUTE format('%2$s %s', 'x', 'TRUNCATE', 'keepme'); END$$", W, K::call, D::truncate},
      // Widths pad with blanks, which part words; "*" takes the width first.
      {"DO $$BEGIN EXECUTE format('%-9s%s', 'TRUNCATE', 'keepme'); END$$", W, K::call, D::truncate},
      {"DO $$BEGIN EXECUTE format('%*s%s', '-9', 'TRUNCATE', 'keepme'); END$$", W, K::call, D::truncate},
      {"DO $$BEGIN EXECUTE format('%*s%s', -9, 'TRUNCATE', 'keepme'); END$$", W, K::call, D::truncate},
      {"DO $$BEGIN EXECUTE format(E'%s\\x20keepme', 'truncate'); END$$", W, K::call, D::truncate},
      {"DO $x$BEGIN EXECUTE format($f$%s keepme$f$, 'truncate'); END$x$", W, K::call, D::truncate},
      {"DO $$BEGIN EXECUTE format('DELETE FROM keepme %s', ''); END$$", W, K::call, D::delete_without_where},
      {"DO $$BEGIN EXECUTE format('DELETE FROM keepme %s', NULL); END$$", W, K::call, D::delete_without_where},
      // What the filled text holds decides: a condition, a literal, "%%".
      {"DO $$BEGIN EXECUTE format('%s %I WHERE id = %L', 'DELETE FROM', 'keepme', 1); END$$", W, K::call, none},
      {"DO $$BEGIN EXECUTE format('DELETE FROM keepme %s', 'WHERE id = 1'); END$$", W, K::call, none},
      {"DO $$BEGIN EXECUTE format('%L keepme', 'truncate'); END$$", W, K::call, none},
      {"DO $$BEGIN EXECUTE format('%%s keepme', 'truncate'); END$$", W, K::call, none},
      {"DO $$BEGIN EXECUTE format('DELETE FROM keepme WHERE id = %s', n); END$$", W, K::call, none},
      // What cannot be filled before it runs.
      {"DO $$BEGIN EXECUTE format('%2$s %s', 'keepme', 'TRUNCATE'); END$$", W, K::call, D::dynamic_statement},
      {"DO $$BEGIN EXECUTE format(f, 'keepme'); END$$", W, K::call, D::dynamic_statement},
      {"DO $$BEGIN EXECUTE format('%s keepme', VARIADIC ARRAY['truncate']); END$$", W, K::call,
       D::dynamic_statement},
      {"DO $$BEGIN EXECUTE format('%*s%s', w, 'TRUNCATE', 'keepme'); END$$", W, K::call, D::dynamic_statement},
      {"DO $$BEGIN EXECUTE format('%0$s keepme', 'truncate'); END$$", W, K::call, D::dynamic_statement},
      {"DO $$BEGIN EXECUTE format('%x keepme', 'truncate'); END$$", W, K::call, D::dynamic_statement},
      // Code called by a name not written out is known only when it runs.
      {"DO $$BEGIN EXECUTE format('SELECT %s()', fn); END$$", W, K::call, D::dynamic_statement},
      {"DO $$BEGIN EXECUTE 'SELECT ' || s || '.f()'; END$$", W, K::call, D::dynamic_statement},
      {"DO $$BEGIN EXECUTE 'SELECT f(' || n || ')'; END$$", W, K::call, none},
  };
  // The width in '%-9s%s' pads TRUNCATE, which has eight letters, to nine characters, and this one
  // blank is all that parts it from keepme. %L writes its argument in quotes, so "'truncate'
  // keepme" is no TRUNCATE, and %% writes a percent sign and takes no argument at all.
  check_all(Flavor::postgres, cases);
  // CALL with its procedure name filled in at run time runs code nobody can look up, so it is
  // asked about with or without the parentheses. Where the name is written out and only an
  // argument is filled in, as in 'CALL p(', it is not.
  const Case mysql[] = {
      {"EXECUTE IMMEDIATE CONCAT('CALL ', @p, '()')", W, K::call, D::dynamic_statement},
      {"EXECUTE IMMEDIATE CONCAT('CALL ', @p)", W, K::call, D::dynamic_statement},
      {"EXECUTE IMMEDIATE CONCAT('CALL p(', @a, ')')", W, K::call, none},
      // MySQL's FORMAT() writes a number, no statement.
      {"EXECUTE IMMEDIATE FORMAT('TRUNCATE keepme', 2)", W, K::call, D::dynamic_statement},
  };
  check_all(Flavor::mysql, mysql);
}

// The texts a statement runs, built as the server builds them, for the
// guard to follow the code they call.
TEST(ClassifySql, TheTextsAStatementRunsAreBuiltFromTheirLiterals) {
  // A separate table, because texts_run returns the texts themselves and not a judgement. Its
  // callers need the exact wording, so the comparison is made on whole strings and in order.
  struct Built {
    Flavor flavor;
    std::string_view statement;
    // The texts expected, empty where nothing can be built, as for "EXECUTE q", whose text is a
    // variable. An empty list therefore means "not known" here and not "runs nothing".
    std::vector<std::string> texts;
  };
  const Built cases[] = {
      {Flavor::postgres, "EXECUTE 'select f_' || 'del()'", {"select f_del()"}},
      {Flavor::postgres, "BEGIN EXECUTE format('select %s()', 'f_del') INTO n", {"select f_del()"}},
      {Flavor::postgres, "EXECUTE format('%2$s %1$I()', 'F', 'select')", {"select \"F\"()"}},
      {Flavor::postgres, "EXECUTE E'select\\x20f_del()'", {"select f_del()"}},
      {Flavor::postgres, "EXECUTE 'select f(' || n || ')'", {"select f( cv_built_name )"}},
      {Flavor::postgres, "EXECUTE q", {}},
      {Flavor::postgres, "EXECUTE format(f)", {}},
      {Flavor::mysql, "EXECUTE IMMEDIATE concat('call ', 'p_del', '()')", {"call p_del()"}},
      {Flavor::mysql, "PREPARE st FROM concat('use ', 'db2')", {"use db2"}},
      {Flavor::mysql, "EXECUTE IMMEDIATE 'call p(\\'a\\')'", {"call p('a')"}},
      {Flavor::mysql, "PREPARE st FROM @s", {}},
  };
  for (const Built& c : cases) {
    SCOPED_TRACE(c.statement);
    // texts_run takes the same pair as classify_statement, the text and its significant tokens, so
    // the filter is applied here too. The tokens are rebuilt for each row because the flavor
    // changes how quotes and backslashes are read.
    std::vector<Token> significant;
    for (const Token& t : tokenize_sql(c.statement, c.flavor)) {
      if (is_significant(t)) significant.push_back(t);
    }
    EXPECT_EQ(texts_run(c.statement, significant, c.flavor), c.texts);
  }
}

// A versioned comment is code to a server at least that version and a
// plain comment to an older one (MySQL reads no "M!" at all): the statement
// is asked about when either reading removes data.
TEST(ClassifySql, VersionedCommentsAreJudgedBothWays) {
  const Case cases[] = {
      {"/*!99999 x */ DELETE FROM keepme", W, K::delete_, D::delete_without_where},
      {"/*!99999 SELECT 1 */ TRUNCATE keepme", W, K::truncate, D::truncate},
      {"/*M!999999 x */ DELETE FROM keepme", W, K::delete_, D::delete_without_where},
      {"/*!99999 x */ UPDATE keepme SET v = NULL", W, K::update, D::update_without_where},
      {"/*!99999 x */ DROP TABLE keepme", W, K::drop, D::drop},
      {"DELETE FROM keepme /*!99999 WHERE id = 1 */", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE id = 1 /*!99999 OR 1 */", W, K::delete_,
       D::delete_without_where},
      {"/*M!100000 DELETE FROM keepme */", W, K::delete_, D::delete_without_where},
      // Neither reading removes anything.
      {"/*!40101 SET NAMES utf8mb4 */", R, K::set, none},
      {"/*!99999 x */ DELETE FROM keepme WHERE id = 1", W, K::other, none},
      {"/*!99999 x */ SELECT 1", W, K::other, none},
      {"SELECT /*!99999 SQL_NO_CACHE */ 1", R, K::select, none},
  };
  // Where the two readings disagree but neither removes data, the statement is expected as kind
  // other and as a write, because it cannot be said which one will run. Where both agree, as for a
  // SELECT with an optimizer word in the comment, the common answer is kept and it stays a read.
  check_all(Flavor::mysql, cases);
}

// Where the session's server is known, its versioned comments are read as
// it reads them: MariaDB runs six-digit versions up to its own and the
// five-digit ones below MySQL 5.7, MySQL runs five-digit versions up to its
// own and never "M!". A version it cannot be told leaves both readings.
TEST(ClassifySql, VersionedCommentsAreReadAsTheSessionsServerReadsThem) {
  // The version 10.11.19 written in six digits is 101119. So "M!101119" is code and its WHERE
  // counts, while "M!101120" is a comment and leaves the DELETE without one. Among the five-digit
  // versions 50699 is read as code and 50700 is not. A comment that is skipped altogether leaves
  // no statement, hence a read of kind other.
  const Case mariadb[] = {
      {"DELETE FROM keepme /*!99999 WHERE id = 1 */", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme /*!50700 WHERE id = 1 */", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme /*!999999 WHERE id = 1 */", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme /*M!101120 WHERE id = 1 */", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme /*M!101119 WHERE id = 1 */", W, K::delete_, none},
      {"DELETE FROM keepme /*!100000 WHERE id = 1 */", W, K::delete_, none},
      {"DELETE FROM keepme /*!50699 WHERE id = 1 */", W, K::delete_, none},
      {"DELETE FROM keepme /*! WHERE id = 1 */", W, K::delete_, none},
      {"DELETE FROM keepme WHERE id = 1 /*!100000 OR 1 */", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE id = 1 /*!99999 OR 1 */", W, K::delete_, none},
      {"/*!99999 x */ DELETE FROM keepme WHERE id = 1", W, K::delete_, none},
      {"/*M!100000 DELETE FROM keepme */", W, K::delete_, D::delete_without_where},
      {"/*M!999999 DELETE FROM keepme */", R, K::other, none},
  };
  {
    // The object works by being alive: it is not passed to check_all, and the block around it ends
    // its effect. A test that declared it at function level would have the next server's rows
    // judged with this one still in place.
    const VersionedCommentServer server("MariaDB 10.11.19");
    check_all(Flavor::mysql, mariadb);
  }
  // 8.0.36 is 80036 in five digits, so a comment for 80036 is code and one for 80037 is not. The
  // row for "M!100000" has no WHERE on this server, whatever its number says, and is asked about.
  const Case mysql[] = {
      {"DELETE FROM keepme /*!99999 WHERE id = 1 */", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme /*!80036 WHERE id = 1 */", W, K::delete_, none},
      {"DELETE FROM keepme /*!80037 WHERE id = 1 */", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme /*M!100000 WHERE id = 1 */", W, K::delete_, D::delete_without_where},
      // Six digits: how MySQL reads them is not known here.
      {"DELETE FROM keepme /*!100000 WHERE id = 1 */", W, K::delete_, D::delete_without_where},
  };
  {
    const VersionedCommentServer server("MySQL 8.0.36");
    check_all(Flavor::mysql, mysql);
  }
  // No version known: both readings, as without a server.
  const Case unknown[] = {
      {"DELETE FROM keepme /*!100000 WHERE id = 1 */", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme /*M!101119 WHERE id = 1 */", W, K::delete_, D::delete_without_where},
  };
  {
    const VersionedCommentServer server("");
    // The rows are then run once more below, after the block has closed, and must give the same
    // answers. That second run also shows that the objects of the earlier blocks left nothing
    // behind, as the row for M!101119 was unasked under the first of them.
    check_all(Flavor::mysql, unknown);
  }
  check_all(Flavor::mysql, unknown);
}

// Statements that drop or empty a table without saying DROP or TRUNCATE.
// The catalogue the tests of USING read from: every column of keepme is
// text, which each type here converts without rounding.
std::optional<std::string> keepme_columns_are_text(std::string_view table, std::string_view) {
  // The column is ignored, so each column asked for in keepme gets the same answer. For any other
  // table nullopt says that the type is not known, which the analysis treats differently from a
  // known type.
  if (table == "keepme") return "text";
  return std::nullopt;
}

TEST(ClassifySql, StatementsThatReplaceOrEmptyATableAreAskedAbout) {
  // Like the server object above, this is not passed on but serves the analysis for as long as it
  // lives, here for both tables of the test. It must be declared before the first check_all;
  // without it the types of keepme would be unknown and the judgement of the type changes would
  // rest on the new type alone.
  const ColumnTypeSource types(&keepme_columns_are_text);
  // The reason follows from what happens to the rows. OR REPLACE on a table or a sequence removes
  // the old one first, whereas a view holds no rows of its own. IGNORE matters only together with
  // a change that makes values unique: the rows that clash are then dropped, so "ADD INDEX" with
  // IGNORE is unasked and "ADD UNIQUE" without it is too.
  const Case mysql[] = {
      {"CREATE OR REPLACE TABLE keepme (a int)", W, K::create, D::replace_table},
      {"create or replace table keepme AS SELECT 1 AS a", W, K::create, D::replace_table},
      {"CREATE OR REPLACE TABLE `keepme` LIKE other", W, K::create, D::replace_table},
      {"ANALYZE FORMAT=JSON DELETE FROM keepme", W, K::alter, D::delete_without_where},
      {"ANALYZE FORMAT = JSON UPDATE keepme SET v = 1", W, K::alter, D::update_without_where},
      {"ALTER TABLE keepme DISCARD TABLESPACE", W, K::alter, D::discard_tablespace},
      {"alter table xd.keepme discard partition p0 tablespace", W, K::alter,
       D::discard_tablespace},
      {"ALTER TABLE keepme TRUNCATE PARTITION p0, p1", W, K::alter, D::truncate},
      {"alter table xd.keepme truncate partition all", W, K::alter, D::truncate},
      {"ALTER IGNORE TABLE keepme ADD UNIQUE (v(1))", W, K::alter, D::drop_duplicates},
      {"ALTER IGNORE TABLE keepme ADD UNIQUE KEY u (v)", W, K::alter, D::drop_duplicates},
      {"ALTER ONLINE IGNORE TABLE keepme ADD PRIMARY KEY (v)", W, K::alter, D::drop_duplicates},
      {"ALTER IGNORE TABLE keepme ADD CONSTRAINT u UNIQUE (v)", W, K::alter, D::drop_duplicates},
      {"CREATE OR REPLACE SEQUENCE keepme", W, K::create, D::replace_table},
      {"create or replace sequence xd.keepme start with 1", W, K::create, D::replace_table},
      // What keeps every table's rows.
      {"ALTER TABLE keepme ADD UNIQUE (v)", W, K::alter, none},
      {"ALTER IGNORE TABLE keepme ADD INDEX (v)", W, K::alter, none},
      {"ALTER TABLE keepme ADD PARTITION (PARTITION p9 VALUES LESS THAN (9))", W, K::alter, none},
      {"CREATE SEQUENCE s", W, K::create, none},
      {"CREATE TABLE keepme (a int)", W, K::create, none},
      {"CREATE TABLE IF NOT EXISTS keepme (a int)", W, K::create, none},
      {"CREATE OR REPLACE VIEW v AS SELECT 1", W, K::create, none},
      {"ANALYZE FORMAT=JSON DELETE FROM keepme WHERE a = 2", W, K::alter, none},
      {"ANALYZE FORMAT=JSON SELECT * FROM keepme", W, K::alter, none},
      {"ALTER TABLE keepme IMPORT TABLESPACE", W, K::alter, none},
  };
  check_all(Flavor::mysql, mysql);
  // DuckDB has the same OR REPLACE rule. For USING, v::int converts the column and is kept, but
  // substr(v, 1, 3) is asked about just as substr(v, 1, 0) is: the reading does not try to tell
  // how much of a value a function leaves.
  const Case duckdb[] = {
      {"CREATE OR REPLACE TABLE keepme AS SELECT 1 AS a", W, K::create, D::replace_table},
      {"CREATE OR REPLACE TABLE keepme (a int)", W, K::create, D::replace_table},
      {"ALTER TABLE keepme ALTER v TYPE int USING NULL", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE int USING v::int", W, K::alter, none},
      {"ALTER TABLE keepme ALTER v TYPE text USING substr(v, 1, 0)", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE text USING substr(v, 1, 3)", W, K::alter, D::alter_rewrite},
      {"CREATE OR REPLACE VIEW v AS SELECT 1", W, K::create, none},
  };
  check_all(Flavor::duckdb, duckdb);
}

// A type change whose USING expression does not read the column replaces
// every value of it.
TEST(ClassifySql, TypeChangesThatReplaceEveryValueAreAskedAbout) {
  const ColumnTypeSource types(&keepme_columns_are_text);
  // Every action of the list is judged, wherever it stands: "ADD c int, ALTER COLUMN v TYPE int
  // USING length(w)" is asked about for its second action, which fills v from w. "USING length(v)"
  // reads v but keeps only its length, so reading the column is not enough; the rows that pass
  // unasked are a plain cast of it or have no USING.
  const Case postgres[] = {
      {"ALTER TABLE keepme ALTER COLUMN v TYPE int USING NULL", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v SET DATA TYPE int USING 0", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER COLUMN \"v\" TYPE text USING 'x' || 'y'", W, K::alter,
       D::alter_rewrite},
      {"ALTER TABLE keepme ADD c int, ALTER COLUMN v TYPE int USING length(w)", W, K::alter,
       D::alter_rewrite},
      {"ALTER TABLE ONLY keepme ALTER COLUMN v TYPE int USING (NULL), ALTER w TYPE int", W,
       K::alter, D::alter_rewrite},
      // It reads the column but keeps nothing of it.
      {"ALTER TABLE keepme ALTER v TYPE text USING substr(v, 1, 0)", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE text USING NULLIF(v, v)", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE int USING 0 * length(v)", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE text USING left(v, 0), ADD c int", W, K::alter,
       D::alter_rewrite},
      // The expression reads the column: its values are converted.
      {"ALTER TABLE keepme ALTER COLUMN v TYPE int USING v::int", W, K::alter, none},
      {"ALTER TABLE keepme ALTER v TYPE text USING substr(v, 1, 2)", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE int USING 2 * length(v)", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE text USING NULLIF(v, '')", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER COLUMN v TYPE int USING nullif(V, '')::int", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER COLUMN \"v\" TYPE int USING \"v\"::int", W, K::alter, none},
      {"ALTER TABLE keepme ALTER COLUMN v TYPE bigint", W, K::alter, none},
      {"ALTER TABLE keepme ALTER COLUMN v SET DEFAULT 0", W, K::alter, none},
  };
  check_all(Flavor::postgres, postgres);
}

// A catalogue of the columns of t (and of s.t) as each server shows them.
std::optional<std::string> postgres_column_type(std::string_view table, std::string_view column) {
  // The table name arrives as the statement spells it, quotes and schema included, so each
  // spelling used by the tests has to be listed. For any other table the type is unknown, which
  // the rows on x, x9 or t2 rely on.
  if (table != "t" && table != "public.t" && table != "\"t\"") return std::nullopt;
  if (column == "id") return "integer";
  if (column == "v" || column == "\"v\"") return "text";
  // Ten digits in all, three of them after the point, so seven before it. The tests measure
  // against this: numeric(10,2) loses a decimal, numeric(12,3) and numeric(14,5) keep both parts,
  // and numeric(10,0) or int round every fraction away.
  if (column == "n" || column == "\"n\"") return "numeric(10,3)";
  if (column == "ts") return "timestamp without time zone";
  // Three digits of fractional seconds, unlike ts, which has no stated precision and so holds six.
  // timestamptz(0) therefore cuts this column, and a type with the same precision of 3 keeps it.
  if (column == "tz") return "timestamp(3) with time zone";
  if (column == "d") return "double precision";
  if (column == "r") return "real";
  // A numeric without decimals: twelve whole digits fit a bigint, so that change keeps every value
  // although it goes from numeric to an integer type, which for n would round.
  if (column == "whole") return "numeric(12,0)";
  // A numeric without stated digits may hold any number of decimals, so any numeric with a fixed
  // scale, even (20,6), may cut it.
  if (column == "any") return "numeric";
  if (column == "tm") return "time without time zone";
  if (column == "vc") return "character varying(10)";
  if (column == "c") return "character(5)";
  if (column == "s") return "smallint";
  if (column == "b") return "bigint";
  if (column == "dt") return "date";
  return std::nullopt;
}

std::optional<std::string> mysql_column_type(std::string_view table, std::string_view column) {
  // Here too the names come as written: plain, in backquotes, or qualified with xd3. The rows that
  // name the table by another database or after a rename get no type from this function.
  if (table != "t" && table != "`t`" && table != "xd3.t") return std::nullopt;
  if (column == "id") return "int(11)";
  if (column == "v") return "varchar(20)";
  // The MySQL counterpart of the numeric column above. A bare "decimal" means decimal(10,0) in
  // MySQL, so leaving the digits out when the column is modified rounds the three decimals away.
  if (column == "n" || column == "`n`") return "decimal(10,3)";
  if (column == "ts") return "datetime(3)";
  if (column == "d") return "double";
  if (column == "f") return "float";
  // The members are compared as a set when the column is modified: a list that leaves 'c' out
  // would lose those values, while adding 'd' or listing the same three in another order keeps
  // them all.
  if (column == "e") return "enum('a','b','c')";
  if (column == "st") return "set('a','b')";
  return std::nullopt;
}

// A type change that holds less of the column's values than its type does
// rounds or cuts every value; one that holds as much or more runs unasked.
TEST(ClassifySql, TypeChangesThatRoundOrCutValuesAreAskedAbout) {
  {
    // Declared inside a block so that it ends before the MySQL catalogue below is made, and so
    // that neither is alive when the last two tables are run without any.
    const ColumnTypeSource types(&postgres_column_type);
    // A cast in USING is judged on the way as well as at its end. With n::int::numeric(12,3) the
    // column before and the type after both hold three decimals, but 1.234 passes through int as 1
    // and comes out as 1.000. That varchar(5) runs unasked rests on the server: it refuses a value
    // that is too long when the type is changed without an explicit cast.
    const Case postgres[] = {
        {"ALTER TABLE t ALTER COLUMN n TYPE numeric(10,0)", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t ALTER n TYPE numeric(10, 2)", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t ALTER COLUMN n TYPE int", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t ALTER COLUMN n SET DATA TYPE bigint", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t ALTER COLUMN n TYPE real", W, K::alter, D::alter_narrows},
        {"ALTER TABLE public.t ALTER COLUMN \"n\" TYPE decimal(12)", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t ALTER COLUMN ts TYPE date", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t ALTER COLUMN ts TYPE timestamp(0)", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t ALTER COLUMN ts TYPE timestamp(3) without time zone", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t ALTER COLUMN ts TYPE time", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t ALTER COLUMN tz TYPE timestamp(0) with time zone", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t ALTER COLUMN tm TYPE time(0)", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t ALTER COLUMN d TYPE real", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t ALTER COLUMN d TYPE float4", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t ALTER COLUMN d TYPE int", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t ALTER COLUMN d TYPE int USING d::int", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t ALTER COLUMN d TYPE numeric(20,6)", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t ALTER COLUMN any TYPE numeric(20,6)", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t ALTER COLUMN id TYPE real", W, K::alter, D::alter_narrows},
        // A cast on the way that holds less than both ends.
        {"ALTER TABLE t ALTER COLUMN n TYPE numeric(12,3) USING n::int::numeric(12,3)", W, K::alter,
         D::alter_narrows},
        {"ALTER TABLE t ALTER COLUMN d TYPE double precision USING CAST(d AS real)", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t ADD COLUMN c int, ALTER COLUMN n TYPE int", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t ALTER COLUMN v TYPE text, ALTER COLUMN n TYPE int", W, K::alter, D::alter_narrows},
        // Widening: every value kept.
        {"ALTER TABLE t ALTER COLUMN n TYPE numeric(12,3)", W, K::alter, none},
        {"ALTER TABLE t ALTER COLUMN n TYPE numeric(14, 5)", W, K::alter, none},
        {"ALTER TABLE t ALTER COLUMN n TYPE numeric", W, K::alter, none},
        {"ALTER TABLE t ALTER COLUMN n TYPE double precision", W, K::alter, none},
        {"ALTER TABLE t ALTER COLUMN n TYPE text", W, K::alter, none},
        {"ALTER TABLE t ALTER COLUMN id TYPE bigint", W, K::alter, none},
        {"ALTER TABLE t ALTER COLUMN id TYPE numeric(12,2)", W, K::alter, none},
        {"ALTER TABLE t ALTER COLUMN id TYPE double precision", W, K::alter, none},
        {"ALTER TABLE t ALTER COLUMN whole TYPE bigint", W, K::alter, none},
        {"ALTER TABLE t ALTER COLUMN r TYPE double precision", W, K::alter, none},
        {"ALTER TABLE t ALTER COLUMN d TYPE numeric", W, K::alter, none},
        {"ALTER TABLE t ALTER COLUMN ts TYPE timestamptz", W, K::alter, none},
        {"ALTER TABLE t ALTER COLUMN ts TYPE timestamp(6)", W, K::alter, none},
        {"ALTER TABLE t ALTER COLUMN tz TYPE timestamp(3) with time zone", W, K::alter, none},
        {"ALTER TABLE t ALTER COLUMN v TYPE varchar(5)", W, K::alter, none},
        {"ALTER TABLE t ALTER COLUMN v TYPE int USING v::int", W, K::alter, none},
        {"ALTER TABLE t ALTER COLUMN id TYPE bigint USING id::bigint", W, K::alter, none},
        {"ALTER TABLE t ALTER COLUMN n SET DEFAULT 0", W, K::alter, none},
    };
    // Numbers are compared by what they hold exactly. An integer of 32 bits fits the 53-bit
    // significand of a double but not the 24 bits of a real, so id TYPE double precision is
    // unasked and id TYPE real is asked about.
    check_all(Flavor::postgres, postgres);
  }
  {
    const ColumnTypeSource types(&mysql_column_type);
    // MODIFY and CHANGE give the whole definition again, so what follows the type, such as NOT
    // NULL, DEFAULT or COMMENT, must not be taken as part of it. In CHANGE the first name is the
    // existing column whose type is looked up and the second its new name.
    const Case mysql[] = {
        {"ALTER TABLE t MODIFY n decimal(10,0)", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t MODIFY n decimal", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t MODIFY n int", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t MODIFY COLUMN n int NOT NULL DEFAULT 0", W, K::alter, D::alter_narrows},
        {"ALTER TABLE xd3.t MODIFY `n` bigint unsigned", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t CHANGE n n2 decimal(10,1)", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t CHANGE COLUMN n n int", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t MODIFY ts date", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t MODIFY ts datetime", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t MODIFY ts timestamp(2)", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t MODIFY d float", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t MODIFY d int", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t ADD COLUMN c int, MODIFY n int", W, K::alter, D::alter_narrows},
        {"ALTER TABLE t MODIFY n decimal(12,3)", W, K::alter, none},
        {"ALTER TABLE t MODIFY n double", W, K::alter, none},
        {"ALTER TABLE t MODIFY id bigint", W, K::alter, none},
        {"ALTER TABLE t MODIFY id int(11) NOT NULL AUTO_INCREMENT", W, K::alter, none},
        {"ALTER TABLE t MODIFY f double", W, K::alter, none},
        {"ALTER TABLE t MODIFY ts datetime(6)", W, K::alter, none},
        {"ALTER TABLE t MODIFY v text", W, K::alter, none},
        {"ALTER TABLE t CHANGE v w varchar(40)", W, K::alter, none},
        {"ALTER TABLE t MODIFY v varchar(20) COMMENT 'x'", W, K::alter, none},
    };
    // datetime without a precision holds whole seconds, so it cuts ts, which is datetime(3);
    // timestamp(2) cuts one digit and datetime(6) none. The varchar rows pass because 40 is wider
    // than 20 and the same size loses nothing.
    check_all(Flavor::mysql, mysql);
  }
  // No catalogue: a type that rounds or cuts some other type's values is
  // asked about; one that holds every value of any type is not.
  const Case unknown[] = {
      {"ALTER TABLE t ALTER COLUMN n TYPE numeric(10,0)", W, K::alter, D::alter_narrows},
      {"ALTER TABLE t ALTER COLUMN n TYPE int", W, K::alter, D::alter_narrows},
      {"ALTER TABLE t ALTER COLUMN ts TYPE date", W, K::alter, D::alter_narrows},
      {"ALTER TABLE t ALTER COLUMN ts TYPE timestamp(0)", W, K::alter, D::alter_narrows},
      {"ALTER TABLE t ALTER COLUMN d TYPE real", W, K::alter, D::alter_narrows},
      {"ALTER TABLE other ALTER COLUMN n TYPE numeric(12,3)", W, K::alter, D::alter_narrows},
      {"ALTER TABLE t ALTER COLUMN n TYPE numeric", W, K::alter, none},
      {"ALTER TABLE t ALTER COLUMN v TYPE text", W, K::alter, none},
      {"ALTER TABLE t ALTER COLUMN v TYPE varchar(5)", W, K::alter, none},
      {"ALTER TABLE t ALTER COLUMN ts TYPE timestamp", W, K::alter, none},
      {"ALTER TABLE t ALTER COLUMN b TYPE boolean USING b::boolean", W, K::alter, none},
  };
  // Now the new type alone decides. numeric(12,3) could widen one column and round another, so
  // without knowing the old type it is asked about, while numeric without digits and text hold
  // whatever was there. In the table above, with the type known, the same numeric(12,3) runs
  // unasked.
  check_all(Flavor::postgres, unknown);
  // The same idea for MODIFY. A datetime(6) has the finest precision and cannot cut another one.
  // In the last row MODIFY is followed by TTL and no column type, and it must not be read as a
  // column of that name.
  const Case unknown_mysql[] = {
      {"ALTER TABLE t MODIFY n decimal(10,0)", W, K::alter, D::alter_narrows},
      {"ALTER TABLE t MODIFY n int", W, K::alter, D::alter_narrows},
      {"ALTER TABLE t MODIFY v varchar(40)", W, K::alter, none},
      {"ALTER TABLE t MODIFY ts datetime(6)", W, K::alter, none},
      {"ALTER TABLE t MODIFY TTL d + INTERVAL 1 DAY", W, K::alter, none},
  };
  check_all(Flavor::mysql, unknown_mysql);
}

// Each statement of a script, judged in order with what the statements
// before it made or set, against a catalogue that knows t, o, the domain
// dnum (over integer) and, for MySQL, the session's sql_mode.
void check_script(Flavor flavor, std::string_view script, std::span<const std::optional<DestructiveReason>> want,
                  std::string mode = "STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION") {
  // The script as a whole is traced, and each failed expectation below adds the number of its
  // statement. The flavor is needed in the message as the tables mix PostgreSQL and MySQL scripts.
  SCOPED_TRACE(testing::Message() << flavor_name(flavor) << ": " << script);
  // The catalogue is a set of callbacks the analysis may ask while it walks the script. It is
  // filled completely before it is handed to the ColumnTypeSource below, and each answer is a
  // fixed one, so a script's result depends only on its text, the flavor and the mode.
  ColumnTypeSource::Catalogue catalogue;
  catalogue.domain_base = [](std::string_view type) -> std::optional<std::string> {
    // Answers with the base type, so a change to dnum is judged like one to integer: it rounds n,
    // which has decimals, and keeps id. A domain created by the script itself is not known here
    // and has to be followed from its CREATE DOMAIN.
    if (type == "dnum" || type == "public.dnum") return "integer";
    if (type == "dshort") return "character varying(2)";
    return std::nullopt;
  };
  // mode is captured by value, so the callback owns its text and does not depend on the parameter.
  // It tells only how the session starts; a SET sql_mode inside the script has to override it for
  // the statements after it.
  catalogue.session_mode = [mode] { return std::optional<std::string>(mode); };
  catalogue.table_exists = [](std::string_view table) -> std::optional<bool> {
    // Gives a definite yes or no for every name and never "not known". That is what lets "CREATE
    // TABLE IF NOT EXISTS x" count as made by the script, while the same statement for t finds the
    // user's table and makes nothing.
    return table == "t" || table == "o" || table == "public.t";
  };
  // The functions there already are those named old...; the statements an
  // earlier run prepared are wipe and one.
  catalogue.routine_exists = [](std::string_view routine) -> std::optional<bool> {
    // A prefix test, so old_fn, old_tf and public.old... exist beforehand and new_f does not.
    // Replacing an existing function may change what triggers and views already call; a new one
    // has no such callers yet.
    return routine.starts_with("old") || routine.starts_with("public.old");
  };
  // Two optionals, one inside the other, give three answers. The outer one empty means that it
  // cannot be told; the outer one held with an empty inner one means that nothing is prepared
  // under that name; both held gives the text.
  catalogue.prepared_text = [](std::string_view name) -> std::optional<std::optional<std::string>> {
    if (name == "wipe") return std::optional<std::string>("PREPARE wipe AS DELETE FROM t");
    if (name == "one") return std::optional<std::string>("PREPARE one AS DELETE FROM t WHERE id = $1");
    // Returning nullopt empties the outer optional: the statement may exist and do anything, so
    // "EXECUTE unknowable" is expected to be asked about as a dynamic statement.
    if (name == "unknowable") return std::nullopt;
    // This is the other empty answer: a held outer optional with nothing in it. "EXECUTE
    // never_prepared" then runs unasked, as the server will only refuse it. Writing nullopt here
    // instead would turn it into the unknown case above.
    return std::optional<std::string>();
  };
  // MySQL's server does not tell: the session remembers what its earlier
  // runs prepared.
  if (flavor == Flavor::mysql) {
    // Replaces the callback set just before. The texts are the bare statements here, without the
    // "PREPARE ... AS" around them that the other one returns, and every other name is unknown, so
    // "EXECUTE s" is asked about unless the script prepares s itself.
    catalogue.prepared_text = [](std::string_view name) -> std::optional<std::optional<std::string>> {
      if (name == "wipe") return std::optional<std::string>("DELETE FROM t");
      if (name == "one") return std::optional<std::string>("SELECT 1");
      return std::nullopt;
    };
  }
  // Where names without a schema resolve at the start. A table made as tmpx in MySQL is the same
  // as d.tmpx, and t9 in PostgreSQL the same as public.t9, until a USE or a search_path moves it.
  catalogue.current_schema = [flavor] { return std::optional<std::string>(flavor == Flavor::mysql ? "d" : "public"); };
  // Has to be alive during the call on the next line, which takes no catalogue argument. The
  // column types come from the function of the flavor, so t has different columns in the two
  // dialects.
  const ColumnTypeSource types(flavor == Flavor::mysql ? &mysql_column_type : &postgres_column_type, catalogue);
  // The whole script goes in with one call, since the point is what one statement leaves for the
  // next: tables it made, modes it set, names it moved. Analysing the statements one at a time
  // would lose all of that.
  const std::vector<StatementInfo> analysed = analyze_statements(script, flavor);
  // Fatal, because the loop below indexes analysed by the length of want. It also catches a script
  // split in the wrong place, such as a routine body cut at one of its inner semicolons.
  ASSERT_EQ(analysed.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    // Only the reason is compared here; kind and writes are left to check_all. The statement is
    // counted from 1 in the message, so "statement 2" is the second entry of the expected list.
    EXPECT_EQ(analysed[k].destructive, want[k]) << "statement " << k + 1;
  }
}

// A script of one flavor, the reason expected of each of its statements and
// the session's sql_mode.
struct Script {
  Flavor flavor;
  std::string_view text;
  // One entry for each statement in order, empties included. A statement that only prepares the
  // ground, such as a CREATE or a SET, has its entry too, and giving a wrong count fails the
  // script before any reason is compared.
  std::vector<std::optional<DestructiveReason>> want;
  // A row that says nothing about the mode runs as a strict session. The loops pass this on for
  // PostgreSQL scripts as well, where the analysis has no use for a sql_mode.
  std::string mode = "STRICT_TRANS_TABLES";
};

// Where data is lost the question is asked, and only there: a type spelt
// quoted, qualified or as a domain, a one-byte or money type, a MySQL
// session out of strict mode; a table or column the script itself made
// holds nothing to lose, and a widening cast or a conversion to another
// zone keeps every value.
TEST(ClassifySql, TypeChangesAreJudgedWhereValuesCanBeLost) {
  const std::optional<DestructiveReason> N = std::nullopt;
  const std::optional<DestructiveReason> A = D::alter_narrows;
  const std::optional<DestructiveReason> Rw = D::alter_rewrite;
  const Flavor P = Flavor::postgres;
  const Flavor M = Flavor::mysql;
  // Strict mode is what parts many of the MySQL pairs: "MODIFY v varchar(2)" is refused by a
  // strict server when a value is longer, so nothing is lost and it runs unasked, while after a
  // session mode of 'NO_ENGINE_SUBSTITUTION' the value is cut. SET GLOBAL does not reach the
  // current session, so the ALTER after it is still judged as strict.
  const Script scripts[] = {
      // Rounded or cut.
      {P, "ALTER TABLE t ALTER COLUMN n TYPE \"int4\"", {A}},
      {P, "ALTER TABLE t ALTER COLUMN n TYPE \"numeric\"(10,0)", {A}},
      {P, "ALTER TABLE t ALTER COLUMN d TYPE \"float4\"", {A}},
      {P, "ALTER TABLE t ALTER COLUMN ts TYPE \"date\"", {A}},
      {P, "ALTER TABLE t ALTER COLUMN ts TYPE pg_catalog.\"timestamp\"(0)", {A}},
      {P, "ALTER TABLE t ALTER COLUMN n TYPE dnum", {A}},
      {P, "CREATE DOMAIN di AS int; ALTER TABLE t ALTER COLUMN n TYPE di", {N, A}},
      {P, "CREATE DOMAIN dd AS date; ALTER TABLE t ALTER COLUMN ts TYPE dd", {N, A}},
      {P, "CREATE DOMAIN dr AS real; ALTER TABLE t ALTER COLUMN d TYPE dr", {N, A}},
      {P, "CREATE DOMAIN dv AS varchar(2); ALTER TABLE t ALTER COLUMN v TYPE dv USING v::dv", {N, A}},
      {P, "ALTER TABLE t ALTER COLUMN v TYPE \"char\"", {A}},
      {P, "ALTER TABLE t ALTER COLUMN vc TYPE pg_catalog.\"char\"", {A}},
      {P, "ALTER TABLE t ALTER COLUMN n TYPE money", {A}},
      {M, "SET SESSION sql_mode = ''; ALTER TABLE t MODIFY v varchar(2)", {N, A}},
      {M, "SET sql_mode = ''; ALTER TABLE t MODIFY id tinyint", {N, A}},
      {M, "SET @@session.sql_mode = 'NO_ENGINE_SUBSTITUTION'; ALTER TABLE t MODIFY v char(3)", {N, A}},
      {M, "ALTER TABLE t MODIFY v varchar(2)", {A}, ""},
      {M, "ALTER TABLE t MODIFY n bool", {A}},
      {M, "ALTER TABLE t MODIFY n boolean NOT NULL", {A}},
      // Held: widening, and what strict mode refuses instead of cutting.
      {P, "ALTER TABLE t ALTER COLUMN id TYPE \"int8\"", {N}},
      {P, "ALTER TABLE t ALTER COLUMN n TYPE \"numeric\"(12,3)", {N}},
      {P, "ALTER TABLE t ALTER COLUMN id TYPE dnum", {N}},
      {P, "ALTER TABLE t ALTER COLUMN n TYPE char(5)", {N}},
      {M, "ALTER TABLE t MODIFY v varchar(2)", {N}},
      {M, "ALTER TABLE t MODIFY id tinyint", {N}},
      {M, "SET GLOBAL sql_mode = ''; ALTER TABLE t MODIFY v varchar(2)", {N, N}},
      {M, "SET sql_mode = 'STRICT_ALL_TABLES'; ALTER TABLE t MODIFY v varchar(2)", {N, N}, ""},
      {M, "SET sql_mode = ''; ALTER TABLE t MODIFY v varchar(40)", {N, N}},
      {M, "SET sql_mode = ''; ALTER TABLE t MODIFY id bigint", {N, N}},
      // A table or column the script made.
      {P, "CREATE TABLE x (a int); ALTER TABLE x ALTER COLUMN a TYPE int", {N, N}},
      {P, "CREATE TABLE x (a int, b varchar(10)); ALTER TABLE x ALTER COLUMN a TYPE bigint", {N, N}},
      {P, "CREATE TABLE x (a int, b numeric(8,2)); ALTER TABLE x ALTER COLUMN b TYPE numeric(12,2)", {N, N}},
      {P, "CREATE TABLE x (a real); ALTER TABLE x ALTER COLUMN a TYPE double precision", {N, N}},
      {P, "CREATE TEMP TABLE x (a int); ALTER TABLE x ALTER COLUMN a TYPE bigint", {N, N}},
      {P, "CREATE TABLE IF NOT EXISTS x (a int); ALTER TABLE x ALTER COLUMN a TYPE bigint", {N, N}},
      {P, "CREATE TABLE s9.t (n int); ALTER TABLE s9.t ALTER COLUMN n TYPE bigint", {N, N}},
      {P, "CREATE TABLE x (n numeric(10,3)); ALTER TABLE x ALTER COLUMN n TYPE int", {N, N}},
      {P, "ALTER TABLE t ADD COLUMN z int; ALTER TABLE t ALTER COLUMN z TYPE bigint", {N, N}},
      {M, "CREATE TABLE x (a int); ALTER TABLE x MODIFY a bigint", {N, N}},
      {M, "CREATE TABLE x (a int); ALTER TABLE x MODIFY a int NOT NULL", {N, N}},
      {M, "CREATE TABLE x (a decimal(8,2)); ALTER TABLE x MODIFY a decimal(12,2)", {N, N}},
      {M, "ALTER TABLE t ADD COLUMN z int; ALTER TABLE t MODIFY z bigint", {N, N}},
      // ... but one the script filled, or the user's own, keeps its question.
      {P, "CREATE TABLE x (n numeric(10,3)); INSERT INTO x VALUES (1.5); ALTER TABLE x ALTER COLUMN n TYPE int",
       {N, N, A}},
      {P, "CREATE TABLE x AS SELECT n FROM t; ALTER TABLE x ALTER COLUMN n TYPE int", {N, A}},
      {P, "CREATE TABLE IF NOT EXISTS t (n int); ALTER TABLE t ALTER COLUMN n TYPE int", {N, A}},
      {P, "ALTER TABLE t ADD COLUMN z numeric(10,3); ALTER TABLE t ALTER COLUMN z TYPE int", {N, A}},
      {P, "CREATE TABLE x (a int); DROP TABLE x; ALTER TABLE x ALTER COLUMN a TYPE int", {N, N, A}},
      // A table the run made is dropped or emptied unasked: its rows are the
      // run's (a copy's too).
      {P, "CREATE TABLE x (a int); DROP TABLE x", {N, N}},
      {P, "CREATE TEMP TABLE tmp AS SELECT * FROM t; TRUNCATE tmp", {N, N}},
      {P, "CREATE TABLE x (a int); INSERT INTO x VALUES (1); DELETE FROM x", {N, N, N}},
      // Held as they were: widening and the same type run unasked...
      {P, "ALTER TABLE t ALTER COLUMN vc TYPE varchar(20)", {N}},
      {P, "ALTER TABLE t ALTER COLUMN vc TYPE text", {N}},
      {P, "ALTER TABLE t ALTER COLUMN id TYPE int", {N}},
      {P, "ALTER TABLE t ALTER COLUMN n TYPE numeric(12,5)", {N}},
      {P, "ALTER TABLE t ALTER COLUMN id TYPE numeric", {N}},
      {P, "ALTER TABLE t ALTER COLUMN s TYPE int", {N}},
      {P, "ALTER TABLE t ALTER COLUMN dt TYPE timestamp", {N}},
      {P, "ALTER TABLE t ALTER COLUMN c TYPE char(10)", {N}},
      {P, "ALTER TABLE t ALTER COLUMN v TYPE varchar(20)", {N}},
      {P, "ALTER TABLE t ALTER COLUMN vc TYPE varchar(20), ALTER COLUMN vc SET DEFAULT 'x'", {N}},
      {P, "ALTER TABLE t ALTER COLUMN vc TYPE varchar(20) COLLATE \"C\"", {N}},
      {P, "BEGIN; ALTER TABLE t ALTER COLUMN id TYPE bigint; COMMIT", {N, N, N}},
      {P, "ALTER TABLE t ALTER id TYPE bigint; ALTER TABLE t ALTER n TYPE numeric(12,3)", {N, N}},
      {M, "ALTER TABLE t MODIFY v varchar(20) NOT NULL", {N}},
      {M, "ALTER TABLE t MODIFY v varchar(20) DEFAULT 'x'", {N}},
      {M, "ALTER TABLE t MODIFY v varchar(30) CHARACTER SET utf8mb4", {N}},
      {M, "ALTER TABLE t MODIFY v varchar(30) AFTER id", {N}},
      {M, "ALTER TABLE t CHANGE v v varchar(20)", {N}},
      {M, "ALTER TABLE t MODIFY v mediumtext", {N}},
      {M, "ALTER TABLE t MODIFY id int(11)", {N}},
      // ... and narrowing is asked.
      {P, "ALTER TABLE t ALTER COLUMN b TYPE double precision", {A}},
      {P, "ALTER TABLE t ALTER COLUMN b TYPE real", {A}},
      {P, "ALTER TABLE t ALTER COLUMN tz TYPE date", {A}},
      {P, "ALTER TABLE t ALTER COLUMN tz TYPE time", {A}},
      {P, "ALTER TABLE t ALTER COLUMN ts TYPE timestamp(3)", {A}},
      {P, "ALTER TABLE t ALTER COLUMN n TYPE numeric(10,1)", {A}},
      {P, "ALTER TABLE t ALTER COLUMN n TYPE bigint", {A}},
      {P, "ALTER TABLE t ALTER COLUMN n TYPE int2", {A}},
      {P, "ALTER TABLE t ALTER COLUMN d TYPE float(24)", {A}},
      {P, "ALTER TABLE t ALTER COLUMN d TYPE float(1)", {A}},
      {P, "ALTER TABLE t ALTER COLUMN tz TYPE timestamptz(0)", {A}},
      {P, "ALTER TABLE t RENAME COLUMN n TO m; ALTER TABLE t ALTER COLUMN m TYPE int", {N, A}},
      {P, "ALTER TABLE t RENAME TO t2; ALTER TABLE t2 ALTER COLUMN n TYPE int", {N, A}},
      {P, "ALTER TABLE public.t ALTER COLUMN n TYPE int", {A}},
      {P, "ALTER TABLE \"t\" ALTER COLUMN n TYPE int", {A}},
      {P, "ALTER TABLE ONLY t ALTER COLUMN n TYPE int", {A}},
      {P, "ALTER TABLE IF EXISTS t ALTER COLUMN n TYPE int", {A}},
      {M, "ALTER TABLE t MODIFY ts datetime(2)", {A}},
      {M, "ALTER TABLE t MODIFY ts time", {A}},
      {M, "ALTER TABLE t MODIFY n decimal(10,2)", {A}},
      {M, "ALTER TABLE t MODIFY f int", {A}},
      {M, "ALTER TABLE t MODIFY n numeric(10,0)", {A}},
      {M, "ALTER TABLE t MODIFY n dec(10,0)", {A}},
      {M, "ALTER TABLE t MODIFY n fixed(10,0)", {A}},
      {M, "ALTER TABLE t MODIFY n float(20)", {A}},
      {M, "ALTER TABLE t CHANGE n m int", {A}},
      {M, "ALTER TABLE t ALTER n SET DEFAULT 0, MODIFY n int", {A}},
      {M, "ALTER IGNORE TABLE t MODIFY v varchar(2)", {D::drop_duplicates}},
      // Casts that keep every value.
      {P, "ALTER TABLE t ALTER COLUMN vc TYPE varchar(20) USING vc::varchar(20)", {N}},
      {P, "ALTER TABLE t ALTER COLUMN vc TYPE varchar(20) USING CAST(vc AS varchar(20))", {N}},
      {P, "ALTER TABLE t ALTER COLUMN tz TYPE timestamp USING tz AT TIME ZONE 'UTC'", {N}},
      {P, "ALTER TABLE t ALTER COLUMN ts TYPE timestamptz USING ts AT TIME ZONE 'UTC'", {N}},
      // ... and those that cut.
      {P, "ALTER TABLE t ALTER COLUMN vc TYPE varchar(5) USING vc::varchar(5)", {Rw}},
      {P, "ALTER TABLE t ALTER COLUMN v TYPE varchar(50) USING v::varchar(50)", {Rw}},
      {P, "ALTER TABLE t ALTER COLUMN tz TYPE timestamp USING now() AT TIME ZONE 'UTC'", {Rw}},
  };
  // The tables a script made are tracked with their contents. x with n numeric(10,3) may become
  // int while it is empty, but after an INSERT the same ALTER is asked about, and so it is for a
  // table made with AS SELECT. After DROP TABLE x the name no longer stands for the script's
  // table, so the third statement of that script is asked about again.
  for (const Script& s : scripts) check_script(s.flavor, s.text, s.want, s.mode);
}

// Where a script's rows go: a session out of strict mode (set for one
// statement too) cuts a string or an ENUM's removed values; a join tied to
// itself takes every row and one tied to another table picks; a REPLACE or
// an upsert over its own table rewrites every row; code the script makes and
// then runs is judged by its body; a table counts as the script's own only
// where the name reaches the table it made.
TEST(ClassifySql, ScriptsAreJudgedByWhereTheirRowsGo) {
  const std::optional<DestructiveReason> N = std::nullopt;
  const std::optional<DestructiveReason> A = D::alter_narrows;
  const std::optional<DestructiveReason> Dw = D::delete_without_where;
  const std::optional<DestructiveReason> Uw = D::update_without_where;
  const Flavor P = Flavor::postgres;
  const Flavor M = Flavor::mysql;
  // Joins are judged by which rows they leave. In "DELETE a FROM t a JOIN t b ON a.id = b.id"
  // every row finds at least itself, so all go; with "b.id + 1" a row needs a neighbour and the
  // join picks. A LEFT JOIN keeps rows that match nothing, so it takes all of t whatever its ON
  // says, and with an inner join tied to o even "WHERE 1" leaves a filter.
  const Script scripts[] = {
      // The mode of one statement, and of the session as it stands.
      {M, "SET STATEMENT sql_mode='' FOR ALTER TABLE t MODIFY v VARCHAR(2)", {A}},
      {M, "SET STATEMENT max_statement_time=10, sql_mode='NO_ENGINE_SUBSTITUTION' FOR ALTER TABLE t MODIFY v char(1)",
       {A}},
      {M, "SET @@sql_mode := ''; ALTER TABLE t MODIFY v VARCHAR(2)", {N, A}},
      {M, "ALTER TABLE t MODIFY v CHAR(1)", {A}, ""},
      {M, "SET STATEMENT max_statement_time=10 FOR ALTER TABLE t MODIFY v VARCHAR(2)", {N}},
      {M, "SET STATEMENT sql_mode='STRICT_ALL_TABLES' FOR ALTER TABLE t MODIFY v VARCHAR(2)", {N}, ""},
      // ENUM and SET members removed become '' out of strict mode.
      {M, "ALTER TABLE t MODIFY e ENUM('a')", {A}, ""},
      {M, "SET sql_mode = ''; ALTER TABLE t MODIFY e enum('a','b')", {N, A}},
      {M, "ALTER TABLE t MODIFY st SET('a')", {A}, ""},
      {M, "ALTER TABLE t MODIFY v ENUM('a','b')", {A}, ""},
      {M, "ALTER TABLE t CHANGE e e ENUM('c','b')", {A}, ""},
      {M, "ALTER TABLE t MODIFY e ENUM('a','b','c','d')", {N}, ""},
      {M, "ALTER TABLE t MODIFY e ENUM('c','b','a') NOT NULL", {N}, ""},
      {M, "ALTER TABLE t MODIFY st SET('a','b','c')", {N}, ""},
      {M, "ALTER TABLE t MODIFY e ENUM('a')", {N}},
      // A character set that lacks characters turns them into '?' out of
      // strict mode.
      {M, "ALTER TABLE t CONVERT TO CHARACTER SET latin1", {A}, ""},
      {M, "ALTER TABLE t CONVERT TO CHARSET ascii COLLATE ascii_bin", {A}, ""},
      {M, "ALTER TABLE t MODIFY v VARCHAR(20) CHARACTER SET latin1", {A}, ""},
      {M, "ALTER TABLE t CHANGE v v VARCHAR(20) COLLATE latin1_swedish_ci", {A}, ""},
      {M, "ALTER TABLE t MODIFY v VARCHAR(20) CHARSET utf8mb3", {A}, ""},
      {M, "SET sql_mode = ''; ALTER TABLE t CONVERT TO CHARACTER SET latin1", {N, A}},
      // A mode set where it cannot be followed (in a block, prepared) is
      // taken as out of strict mode.
      {M, "BEGIN NOT ATOMIC SET SESSION sql_mode = ''; END; ALTER TABLE t CONVERT TO CHARACTER SET latin1", {N, A}},
      // ... also for the statements after it in the block.
      {M, "BEGIN NOT ATOMIC SET sql_mode = ''; ALTER TABLE t CONVERT TO CHARACTER SET latin1; END", {A}},
      {M, "IF 1 THEN SET @@sql_mode = ''; ALTER TABLE t MODIFY v VARCHAR(2); END IF", {A}},
      {M, "BEGIN NOT ATOMIC EXECUTE IMMEDIATE 'SET sql_mode=\"\"'; ALTER TABLE t MODIFY v VARCHAR(2); END", {A}},
      {M, "BEGIN NOT ATOMIC SELECT 1; ALTER TABLE t CONVERT TO CHARACTER SET latin1; END", {N}},
      // A statement prepared out of strict mode's reach, run after the mode
      // left it.
      {M, "PREPARE c FROM 'ALTER TABLE t CONVERT TO CHARACTER SET latin1'; SET sql_mode = ''; EXECUTE c", {N, N, A}},
      {M, "PREPARE c FROM 'ALTER TABLE t CONVERT TO CHARACTER SET latin1'; EXECUTE c", {N, N}},
      {M, "PREPARE m FROM 'SET SESSION sql_mode = \"\"'; EXECUTE m; ALTER TABLE t MODIFY v VARCHAR(20) "
          "CHARACTER SET latin1",
       {N, N, A}},
      {M, "ALTER TABLE t CONVERT TO CHARACTER SET latin1", {N}},
      {M, "ALTER TABLE t CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", {N}, ""},
      {M, "ALTER TABLE t MODIFY v VARCHAR(20) CHARACTER SET utf8mb4", {N}, ""},
      {M, "ALTER TABLE t DEFAULT CHARACTER SET latin1", {N}, ""},
      {M, "ALTER TABLE t CHARACTER SET = latin1, COMMENT 'x'", {N}, ""},
      {M, "CREATE TABLE x (v VARCHAR(20)); ALTER TABLE x CONVERT TO CHARACTER SET latin1", {N, N}, ""},
      // Joins: tied to itself, tied to another table, or not tied.
      {M, "DELETE a FROM t a, t b WHERE a.id = b.id", {Dw}},
      {M, "DELETE a FROM t AS a, t AS b WHERE a.id = b.id", {Dw}},
      {M, "DELETE a FROM t a JOIN t b ON a.id = b.id", {Dw}},
      {M, "DELETE t FROM t JOIN o", {Dw}},
      {M, "DELETE t FROM t, o", {Dw}},
      {M, "DELETE t FROM t JOIN o ON t.id = t.id", {Dw}},
      {M, "DELETE t FROM t LEFT JOIN o ON o.tid = t.id", {Dw}},
      {M, "UPDATE t LEFT JOIN o ON o.tid = t.id SET t.v = 'z'", {Uw}},
      {M, "DELETE t FROM t JOIN o ON o.tid = t.id", {N}},
      {M, "DELETE t FROM t NATURAL JOIN o2", {N}},
      {M, "DELETE a FROM t a JOIN o2 USING (id)", {N}},
      {M, "UPDATE t STRAIGHT_JOIN o ON o.tid = t.id SET t.v = 'z'", {N}},
      {M, "DELETE x FROM t AS x INNER JOIN o AS y ON y.tid = x.id", {N}},
      {M, "DELETE FROM x USING t AS x JOIN o AS y ON y.tid = x.id", {N}},
      {M, "DELETE a FROM t a JOIN t b ON a.id = b.id + 1", {N}},
      {M, "DELETE a FROM t a, o b WHERE a.id = b.id", {N}},
      // Held: the table tied to itself, however the join is spelt.
      {M, "DELETE a FROM t a JOIN t b USING (id)", {Dw}},
      {M, "DELETE a FROM t a NATURAL JOIN t b", {Dw}},
      {M, "DELETE a FROM t a STRAIGHT_JOIN t b ON a.id = b.id", {Dw}},
      {M, "DELETE FROM a USING t AS a INNER JOIN t AS b ON a.id = b.id", {Dw}},
      {M, "DELETE t FROM t JOIN t AS t2 ON t.id = t2.id", {Dw}},
      {M, "DELETE t FROM t JOIN o ON o.tid = t.id OR 1", {Dw}},
      {M, "DELETE t FROM t JOIN o ON o.tid = t.id WHERE 1", {N}},
      {M, "DELETE FROM t WHERE 1", {Dw}},
      {M, "DELETE FROM t WHERE v <=> v", {Dw}},
      {M, "DELETE FROM t WHERE id IS NOT NULL", {Dw}},
      {M, "DELETE FROM t WHERE v LIKE '%' OR v IS NULL", {Dw}},
      {M, "DELETE FROM t WHERE id IN (SELECT tid FROM o)", {N}},
      // A REPLACE or an upsert fed by its own table.
      {M, "REPLACE INTO t SELECT id, NULL, NULL FROM t", {Uw}},
      {M, "REPLACE t (id, v) SELECT id, NULL FROM t", {Uw}},
      {M, "INSERT INTO t SELECT * FROM t ON DUPLICATE KEY UPDATE v = NULL", {Uw}},
      {M, "INSERT INTO t SELECT * FROM xd3.t AS s ON DUPLICATE KEY UPDATE v = NULL", {Uw}},
      {P, "INSERT INTO public.t SELECT * FROM public.t ON CONFLICT (id) DO UPDATE SET v = NULL", {Uw}},
      {P, "INSERT INTO t AS k SELECT * FROM t ON CONFLICT (id) DO UPDATE SET v = NULL", {Uw}},
      {M, "REPLACE INTO t SELECT * FROM t WHERE id = 1", {N}},
      {M, "REPLACE INTO t SELECT * FROM o", {N}},
      {M, "REPLACE INTO t VALUES (1, 'a', 1)", {N}},
      {M, "INSERT INTO t SELECT * FROM o ON DUPLICATE KEY UPDATE v = NULL", {N}},
      {M, "INSERT INTO t SELECT * FROM t WHERE id = 1 ON DUPLICATE KEY UPDATE v = NULL", {N}},
      {M, "INSERT IGNORE INTO t SELECT * FROM t", {N}},
      {P, "INSERT INTO t SELECT * FROM t ON CONFLICT DO NOTHING", {N}},
      {P, "INSERT INTO t SELECT * FROM t WHERE id = 1 ON CONFLICT (id) DO UPDATE SET v = NULL", {N}},
      {P, "INSERT INTO t SELECT * FROM t ON CONFLICT (id) DO UPDATE SET v = NULL WHERE t.id = 1", {N}},
      {P, "INSERT INTO t VALUES (1) ON CONFLICT (id) DO UPDATE SET v = NULL", {N}},
      // Code the script makes, then calls or fires.
      {P, "CREATE FUNCTION public.wipe() RETURNS void LANGUAGE sql AS $$ DELETE FROM public.t $$; SELECT public.wipe()",
       {N, Dw}},
      {P, "CREATE RULE r1 AS ON INSERT TO public.o DO ALSO DELETE FROM public.t; INSERT INTO public.o VALUES (5)",
       {N, Dw}},
      {P,
       "CREATE FUNCTION public.tw() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN DELETE FROM public.t; RETURN NEW; "
       "END $$; CREATE TRIGGER tw AFTER INSERT ON public.o FOR EACH ROW EXECUTE FUNCTION public.tw(); "
       "INSERT INTO public.o VALUES (5)",
       {N, N, Dw}},
      {P, "CREATE PROCEDURE p() LANGUAGE sql BEGIN ATOMIC UPDATE t SET v = NULL; END; CALL p()", {N, Uw}},
      {M, "CREATE PROCEDURE wipe() DELETE FROM t; CALL wipe()", {N, Dw}},
      {M, "CREATE TRIGGER tw AFTER INSERT ON o FOR EACH ROW DELETE FROM t; INSERT INTO o VALUES (5)", {N, Dw}},
      {M, "CREATE FUNCTION fw() RETURNS INT MODIFIES SQL DATA BEGIN DELETE FROM t; RETURN 1; END; SELECT fw()",
       {N, Dw}},
      {M, "CREATE EVENT ev ON SCHEDULE EVERY 1 SECOND DO DELETE FROM t", {Dw}},
      {M, "CREATE DEFINER=root@localhost PROCEDURE wipe() DELETE FROM t; CALL wipe()", {N, Dw}},
      {M, "CREATE DEFINER = `root`@`%` TRIGGER tw AFTER INSERT ON o FOR EACH ROW UPDATE t SET v = NULL; "
          "INSERT INTO o VALUES (5)",
       {N, Uw}},
      {M, "CREATE DEFINER=CURRENT_USER EVENT ev ON SCHEDULE EVERY 1 SECOND DO DELETE FROM t", {Dw}},
      {P, "CREATE FUNCTION public.wipe() RETURNS void LANGUAGE sql AS $$ DELETE FROM public.t $$", {N}},
      {P, "CREATE FUNCTION f() RETURNS int LANGUAGE sql AS $$ SELECT 1 $$; SELECT f()", {N, N}},
      {M, "CREATE PROCEDURE one() DELETE FROM t WHERE id = 1; CALL one()", {N, N}},
      {M, "CREATE PROCEDURE wipe() DELETE FROM t; SELECT 1", {N, N}},
      // Made by the script: the same object, not the same last name.
      {P, "CREATE TEMP TABLE t (id int, n numeric(10,3)); ALTER TABLE public.t ALTER COLUMN n TYPE int", {N, A}},
      {P, "CREATE TEMP TABLE x (n numeric(10,3)); ALTER TABLE x ALTER COLUMN n TYPE int", {N, N}},
      {P, "CREATE TABLE s9.t (n numeric(10,3)); ALTER TABLE t ALTER COLUMN n TYPE int", {N, A}},
      {P,
       "CREATE TABLE public.x (n numeric(10,3)); ALTER TABLE public.x RENAME TO x9; ALTER TABLE public.t RENAME TO x; "
       "ALTER TABLE public.x ALTER COLUMN n TYPE int",
       {N, N, N, A}},
      {P, "CREATE TABLE x (n numeric(10,3)); ALTER TABLE x RENAME TO x9; ALTER TABLE x9 ALTER COLUMN n TYPE int",
       {N, N, N}},
      {M, "CREATE TABLE T (id int, n decimal(10,3)); ALTER TABLE t MODIFY n INT", {N, A}},
      {M, "CREATE TABLE b2.t (id int, n decimal(10,3)); ALTER TABLE t MODIFY n INT", {N, A}},
      {M, "CREATE TABLE x (n decimal(10,3)); RENAME TABLE x TO x9, t TO x; ALTER TABLE x MODIFY n INT", {N, N, A}},
      {M, "CREATE TABLE x (n decimal(10,3)); RENAME TABLE x TO x9; ALTER TABLE x9 MODIFY n INT", {N, N, N}},
      {M, "CREATE TABLE x (n decimal(10,3)); ALTER TABLE x MODIFY n INT", {N, N}},
      // Conversions that keep every value, and those that keep none.
      {P, "ALTER TABLE t ALTER COLUMN id TYPE pg_catalog.int8 USING CAST(id AS pg_catalog.int8)", {N}},
      {P, "ALTER TABLE t ALTER COLUMN v TYPE jsonb USING to_jsonb(v)", {N}},
      {P, "ALTER TABLE t ALTER COLUMN v TYPE json USING to_json(v::text)", {N}},
      {P, "ALTER TABLE t ALTER COLUMN id TYPE int[] USING ARRAY[id]", {N}},
      {P, "ALTER TABLE t ALTER COLUMN v TYPE jsonb USING to_jsonb(1)", {D::alter_rewrite}},
      {P, "ALTER TABLE t ALTER COLUMN id TYPE int[] USING ARRAY[0]", {D::alter_rewrite}},
      {P, "ALTER TABLE t ALTER COLUMN id TYPE int[] USING ARRAY[id, 0]", {D::alter_rewrite}},
      // Conditions that pick rows.
      {P, "DELETE FROM t WHERE ts AT TIME ZONE 'UTC' < '2021-01-01'", {N}},
      // 'infinity' is a plain text to a text column: a filter.
      {P, "DELETE FROM t WHERE v < 'infinity'", {N}},
      {P, "DELETE FROM t WHERE v >= '-Infinity'", {N}},
      {P, "DELETE FROM t WHERE ts < 'infinity'", {Dw}},
      {P, "DELETE FROM t WHERE n < 'NaN'", {Dw}},
      {P, "UPDATE t SET v = 'q' WHERE id = ANY('{1,2}'::int[])", {N}},
      {P, "DELETE FROM t USING t t2 WHERE t.id = t2.id + 1", {N}},
      {P, "WITH d AS (SELECT x FROM o) DELETE FROM t WHERE id IN (SELECT x FROM d)", {N}},
      {P, "DELETE FROM t USING t t2 WHERE t.id = t2.id", {Dw}},
      {P, "DELETE FROM t USING t t2 WHERE t.id = t2.id + 0", {Dw}},
      {P, "WITH d AS (SELECT id FROM t) DELETE FROM t WHERE id IN (SELECT id FROM d)", {Dw}},
  };
  // Making code and running it are two steps. "CREATE PROCEDURE wipe() DELETE FROM t" is unasked
  // and the CALL after it is asked about; without a call nothing is. An event is the exception,
  // since the server runs it by its schedule with no later statement to ask at, so its CREATE
  // carries the reason. Renames are followed by object: once t was renamed to x, x is the user's
  // table.
  for (const Script& s : scripts) check_script(s.flavor, s.text, s.want, s.mode);
}

// Code the script makes or replaces and then runs without naming it, and
// statements prepared by an earlier run: judged by the body where it can
// be read, asked about where it cannot. Objects the run made itself are
// dropped unasked.
TEST(ClassifySql, CodeRunByALaterStatementIsJudgedByItsBody) {
  const std::optional<DestructiveReason> N = std::nullopt;
  const std::optional<DestructiveReason> Dw = D::delete_without_where;
  const std::optional<DestructiveReason> Un = D::unseen_script;
  const std::optional<DestructiveReason> Dy = D::dynamic_statement;
  const Flavor P = Flavor::postgres;
  const Flavor M = Flavor::mysql;
  // What is fired need not be named. An INSERT into o runs the trigger made on o, and any DDL
  // after an event trigger on ddl_command_end runs its function. A body in a language that is not
  // read, like plpython3u, gives unread_script, and one that exists but is not shown by the
  // script, like old_fn, gives unseen_script.
  const Script scripts[] = {
      // An event trigger made, then fired by the DDL after it.
      {P,
       "CREATE FUNCTION ew() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN DELETE FROM t; END $$; "
       "CREATE EVENT TRIGGER et ON ddl_command_end EXECUTE FUNCTION ew(); CREATE TABLE x (a int)",
       {N, N, Dw}},
      {P, "CREATE EVENT TRIGGER et ON sql_drop EXECUTE PROCEDURE old_fn(); ALTER TABLE t ADD COLUMN z int", {N, Un}},
      {P,
       "CREATE FUNCTION en() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN RAISE NOTICE 'x'; END $$; "
       "CREATE EVENT TRIGGER et ON ddl_command_end EXECUTE FUNCTION en(); CREATE TABLE x (a int)",
       {N, N, N}},
      // A function made, then called from a DO block, a SELECT or a CALL.
      {P, "CREATE FUNCTION wf() RETURNS void LANGUAGE sql AS $$ DELETE FROM t $$; DO $$BEGIN PERFORM wf(); END$$",
       {N, Dw}},
      {P, "CREATE PROCEDURE wp() LANGUAGE sql AS $$ TRUNCATE t $$; CALL wp()", {N, D::truncate}},
      {P, "CREATE FUNCTION py() RETURNS void LANGUAGE plpython3u AS $$ plpy.execute('DELETE FROM t') $$; SELECT py()",
       {N, D::unread_script}},
      {P,
       "CREATE FUNCTION a1() RETURNS void LANGUAGE sql AS $$ DELETE FROM t $$; "
       "CREATE FUNCTION a2() RETURNS void LANGUAGE sql AS $$ SELECT a1() $$; SELECT a2()",
       {N, N, Dw}},
      // A body replaced under the triggers and views that already call it.
      {P,
       "CREATE OR REPLACE FUNCTION old_tf() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN DELETE FROM t; RETURN NEW; "
       "END $$; INSERT INTO o VALUES (1)",
       {N, Dw}},
      {P, "CREATE OR REPLACE FUNCTION old_vf() RETURNS int LANGUAGE sql AS $$ DELETE FROM t RETURNING 1 $$; "
          "SELECT * FROM v",
       {N, Dw}},
      {P, "CREATE OR REPLACE FUNCTION new_f() RETURNS int LANGUAGE sql AS $$ DELETE FROM t RETURNING 1 $$; "
          "INSERT INTO o VALUES (1)",
       {N, N}},
      {P, "CREATE OR REPLACE FUNCTION old_f() RETURNS int LANGUAGE sql AS $$ SELECT 1 $$; INSERT INTO o VALUES (1)",
       {N, N}},
      {M, "CREATE OR REPLACE PROCEDURE old_p() DELETE FROM t; INSERT INTO o VALUES (1)", {N, Dw}},
      {M,
       "CREATE FUNCTION fw() RETURNS INT MODIFIES SQL DATA BEGIN DELETE FROM t; RETURN 1; END; "
       "CREATE TRIGGER tw AFTER INSERT ON o FOR EACH ROW SET @x = fw(); INSERT INTO o VALUES (5)",
       {N, N, Dw}},
      {M, "CREATE PROCEDURE a1() DELETE FROM t; CREATE PROCEDURE a2() CALL a1(); CALL a2()", {N, N, Dw}},
      // Statements an earlier run prepared, run now.
      {P, "EXECUTE wipe", {Dw}},
      {P, "EXPLAIN (ANALYZE) EXECUTE wipe", {Dw}},
      {P, "EXPLAIN EXECUTE wipe", {N}},
      {M, "ANALYZE FORMAT=JSON EXECUTE s", {Dy}},
      {P, "EXECUTE one(1)", {N}},
      {P, "EXECUTE unknowable", {Dy}},
      {P, "EXECUTE never_prepared", {N}},
      {P, "PREPARE wipe AS SELECT 1; EXECUTE wipe", {N, N}},
      {M, "EXECUTE s", {Dy}},
      {M, "PREPARE s FROM 'SELECT 1'; EXECUTE s", {N, N}},
      {M, "PREPARE s FROM 'SELECT 1'; DEALLOCATE PREPARE s; EXECUTE s", {N, N, Dy}},
      {M, "EXECUTE wipe", {Dw}},
      {M, "EXECUTE one", {N}},
      // A PREPARE only keeps its statement, which is judged where it runs.
      {P, "PREPARE d AS DELETE FROM keepme; EXECUTE d", {N, Dw}},
      {P, "PREPARE d (int) AS UPDATE keepme SET v = $1; EXECUTE d(1)", {N, D::update_without_where}},
      {P, "PREPARE d AS DELETE FROM keepme WHERE id = $1; EXECUTE d(1)", {N, N}},
      {P, "PREPARE d AS DELETE FROM keepme; DEALLOCATE d; PREPARE d AS SELECT 1; EXECUTE d", {N, N, N, N}},
      {P, "PREPARE d AS SELECT 1; PREPARE d AS DELETE FROM keepme; EXECUTE d", {N, N, Dw}},
      {M, "PREPARE s FROM 'DROP TABLE keepme'; EXECUTE s", {N, D::drop}},
      {M, "PREPARE s FROM 'DELETE FROM keepme WHERE id = ?'; EXECUTE s USING @a", {N, N}},
      {M, "PREPARE s FROM 'DELETE FROM keepme'", {N}},
      {M, "PREPARE s FROM @q; EXECUTE s", {N, Dy}},
      {M, "PREPARE s FROM CONCAT('DELETE FROM ', @t); EXECUTE s", {N, Dy}},
      {M, "PREPARE s FROM 'SELECT * FROM keepme WHERE id = ?'; EXECUTE s USING @a", {N, N}},
      // Objects the run made, dropped in the same run.
      {P, "CREATE TABLE x (a int); CREATE VIEW xv AS SELECT a FROM x; CREATE INDEX xi ON x (a); "
          "CREATE SEQUENCE xs; DROP INDEX xi; DROP VIEW xv; DROP SEQUENCE xs; DROP TABLE x",
       {N, N, N, N, N, N, N, N}},
      {P, "CREATE TABLE x (a int); CREATE TABLE y (a int); DROP TABLE x, y CASCADE", {N, N, N}},
      {M, "CREATE TABLE x (a int); CREATE INDEX xi ON x (a); DROP INDEX xi ON x; DROP TABLE IF EXISTS x",
       {N, N, N, N}},
      {M, "CREATE PROCEDURE p1() SELECT 1; DROP PROCEDURE p1", {N, N}},
      // Objects that may be the user's.
      {P, "CREATE TABLE x (a int); DROP TABLE x, t", {N, D::drop}},
      {P, "CREATE OR REPLACE VIEW v AS SELECT 1; DROP VIEW v", {N, D::drop}},
      {P, "CREATE VIEW IF NOT EXISTS v AS SELECT 1; DROP VIEW v", {N, D::drop}},
      {P, "CREATE TYPE ty AS (a int); DROP TYPE ty CASCADE", {N, D::drop}},
      {P, "CREATE TABLE IF NOT EXISTS t (a int); DROP TABLE t", {N, D::drop}},
      // A name the script moved elsewhere may reach the user's own table.
      {P, "SET search_path = s2; CREATE TABLE t1 (a int); SET search_path = public; DROP TABLE t1",
       {N, N, N, D::drop}},
      {P, "CREATE TABLE t1 (a int); SELECT set_config('search_path', 'public', false); DROP TABLE t1", {N, N, D::drop}},
      {P, "SET search_path = s2; CREATE TABLE s2.t1 (a int); DROP TABLE s2.t1", {N, N, N}},
      {M, "USE d2; CREATE TABLE t1 (a int); USE d; DROP TABLE t1", {N, N, N, D::drop}},
      {M, "USE d2; CREATE INDEX xi ON t1 (a); USE d; DROP INDEX xi ON t1", {N, N, N, D::drop}},
      {M, "CREATE INDEX xi ON o (a); DROP INDEX xi ON t", {N, D::drop}},
      {P, "DROP TABLE x", {D::drop}},
  };
  // PREPARE follows the last text given to a name: "PREPARE d AS SELECT 1; PREPARE d AS DELETE
  // FROM keepme; EXECUTE d" is expected to be asked about for the DELETE, while after a DEALLOCATE
  // the new PREPARE counts. For a DROP with several names all of them have to be the script's own;
  // "DROP TABLE x, t" is asked about for t.
  for (const Script& s : scripts) check_script(s.flavor, s.text, s.want, s.mode);
}

// A WHERE every value of a type meets is no WHERE; one that picks rows
// through an array, a correlated EXISTS or a join's ON is one.
TEST(ClassifySql, WheresAreJudgedByTheRowsTheyTake) {
  // No catalogue is set here, so the columns have no known type and 'infinity' is taken as a bound
  // past every value; with v known as text in the scripts above, the same comparison is an
  // ordinary filter. "id <> ANY(ARRAY[1,2,3])" takes every row, since an id equal to 1 still
  // differs from 2.
  const Case postgres[] = {
      {"DELETE FROM t WHERE ts BETWEEN '-infinity' AND 'infinity'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE ts <> 'infinity'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE ts != 'infinity'::timestamp", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE ts IS DISTINCT FROM 'infinity'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE d <> 'NaN'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE NOT ts = 'infinity'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE ts < '294276-01-01'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE ts > '4713-01-01 BC'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE dt > '0001-01-01'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE ts BETWEEN '0001-01-01' AND '2030-01-01'", W, K::delete_, D::delete_without_where},
      // Held: the other spellings of a bound past every value.
      {"DELETE FROM t WHERE ts > '-infinity'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE ts >= '-infinity'::timestamp", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE n > '-Infinity'::numeric", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE d > '-inf'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE d < 'inf'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE d < '+inf'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE d < ' Infinity '", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE d < 'infinity'::real", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE ts < timestamp 'infinity'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE dt < 'infinity'::date", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE 'infinity' > ts", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE NOT ts > 'infinity'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE ts < 'infinity' AND v IS NOT NULL", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE n <= 'NaN'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE d < 1e308", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE d < 1e30", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE ts < CAST('infinity' AS timestamp)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE ts < 'infinity' OR false", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE ts = 'infinity'", W, K::delete_, none},
      {"DELETE FROM t WHERE v <> E'x'", W, K::delete_, none},
      {"DELETE FROM t WHERE ts < '2026-01-01'", W, K::delete_, none},
      {"DELETE FROM t WHERE ts > '2001-01-01 BC' AND ts < '1999-01-01'", W, K::delete_, none},
      {"DELETE FROM t WHERE id = ANY(ARRAY[1,2,3])", W, K::delete_, none},
      {"DELETE FROM t WHERE id = ANY('{1,2,3}')", W, K::delete_, none},
      {"DELETE FROM t t1 WHERE EXISTS (SELECT 1 FROM o WHERE o.id = t1.id)", W, K::delete_, none},
      {"DELETE FROM t WHERE EXISTS (SELECT 1 FROM o WHERE t.id = o.id AND o.x = 1)", W, K::delete_, none},
      {"DELETE FROM t WHERE id IN (SELECT id FROM o)", W, K::delete_, none},
      // Held: everyday statements that pick rows run unasked.
      {"UPDATE t SET v = 'x' WHERE id = 1", W, K::update, none},
      {"DELETE FROM t WHERE id BETWEEN 1 AND 10", W, K::delete_, none},
      {"DELETE FROM t WHERE ts < '2026-01-01'", W, K::delete_, none},
      {"DELETE FROM t WHERE id IN (1, 2, 3) RETURNING *", W, K::delete_, none},
      {"INSERT INTO t VALUES (1) ON CONFLICT (id) DO UPDATE SET v = 'x'", W, K::insert, none},
      {"MERGE INTO t USING o ON t.id = o.id WHEN MATCHED THEN DELETE", W, K::merge, none},
      {"WITH d AS (DELETE FROM t WHERE id = 1 RETURNING *) SELECT * FROM d", W, K::select, none},
      {"ALTER TABLE t ADD COLUMN z int", W, K::alter, none},
      {"ALTER TABLE t ADD CONSTRAINT ck CHECK (id > 0)", W, K::alter, none},
      {"ALTER TABLE t RENAME COLUMN v TO w", W, K::alter, none},
      {"ALTER TABLE t ALTER COLUMN v SET NOT NULL", W, K::alter, none},
      {"COMMENT ON TABLE t IS 'x'", W, K::alter, none},
      // What the destructive list names stays asked: an ALTER ... DROP,
      // a DROP.
      {"ALTER TABLE t ALTER COLUMN v DROP DEFAULT", W, K::alter, D::alter_drop},
      {"DROP TABLE IF EXISTS nonexistent_table", W, K::drop, D::drop},
      {"UPDATE t SET d = d * 2 WHERE id IN (SELECT id FROM o WHERE x = 1)", W, K::update, none},
      {"DELETE FROM t WHERE id IN (SELECT id FROM t)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t a WHERE id IN (SELECT o.id FROM o WHERE o.x = a.x)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE id NOT IN (SELECT id FROM o)", W, K::delete_, D::delete_without_where},
      {"WITH c AS (SELECT id FROM t) DELETE FROM t WHERE id IN (SELECT id FROM c)", W, K::delete_,
       D::delete_without_where},
      {"WITH c AS (SELECT * FROM t) DELETE FROM t WHERE EXISTS (SELECT 1 FROM c WHERE c.id = t.id)", W, K::delete_,
       D::delete_without_where},
      {"DELETE FROM t WHERE id <> ANY(ARRAY[1,2,3])", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE NOT id = ANY(ARRAY[1])", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE EXISTS (SELECT 1 FROM o WHERE o.id = o.id)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t WHERE EXISTS (SELECT 1 FROM o WHERE o.id = t.id OR true)", W, K::delete_,
       D::delete_without_where},
      {"DELETE FROM t WHERE EXISTS (SELECT 1 FROM t t2 WHERE t2.id = t.id)", W, K::delete_, D::delete_without_where},
  };
  // A range is judged by both its ends. "ts BETWEEN '0001-01-01' AND '2030-01-01'" is asked about,
  // while "ts > '2001-01-01 BC' AND ts < '1999-01-01'" has an upper bound that leaves later times
  // out and runs unasked. "ts = 'infinity'" picks, as it takes only the rows that hold that value.
  check_all(Flavor::postgres, postgres);
  // A WHERE on o alone does not help when the ON fails to tie t to o: "ON t.id = t.id" and "ON
  // o.id = o.id" are true for every pair, and with "t.id <> o.id" nearly every row of t finds some
  // partner. Tied by an equality between the two tables, the same WHERE does pick rows.
  const Case mysql[] = {
      {"DELETE t FROM t JOIN o ON t.id = t.id WHERE o.x = 1", W, K::delete_, D::delete_without_where},
      {"DELETE t FROM t JOIN o ON t.id = t.id", W, K::delete_, D::delete_without_where},
      {"DELETE t FROM t JOIN o ON o.id = o.id", W, K::delete_, D::delete_without_where},
      {"DELETE t FROM t JOIN o ON t.id <> o.id WHERE o.x = 1", W, K::delete_, D::delete_without_where},
      {"DELETE t FROM t LEFT JOIN o ON t.id = o.id", W, K::delete_, D::delete_without_where},
      {"DELETE t FROM t CROSS JOIN o", W, K::delete_, D::delete_without_where},
      {"DELETE t FROM t JOIN o ON t.id = o.id OR 1", W, K::delete_, D::delete_without_where},
      {"DELETE t FROM t JOIN t t2 ON t.id = t2.id", W, K::delete_, D::delete_without_where},
      {"DELETE t FROM t NATURAL JOIN t", W, K::delete_, D::delete_without_where},
      {"UPDATE t JOIN o ON 1 SET v = 'x'", W, K::update, D::update_without_where},
      {"DELETE t FROM t INNER JOIN o USING (id) WHERE o.x = 1", W, K::delete_, none},
      {"DELETE t FROM t JOIN o USING (id) WHERE o.x = 1", W, K::delete_, none},
      {"DELETE db.t FROM db.t INNER JOIN db.o USING (id) WHERE db.o.x = 1", W, K::delete_, none},
      {"DELETE a FROM db.t AS a JOIN db.o b ON a.id = b.id WHERE b.x = 1", W, K::delete_, none},
      {"DELETE cv_guard.t67 FROM cv_guard.t67 INNER JOIN cv_guard.o67 USING (id) WHERE cv_guard.o67.x = 1", W, K::delete_, none},
      {"DELETE db.t FROM db.t STRAIGHT_JOIN db.o ON db.t.id = db.o.id WHERE db.o.x = 1", W, K::delete_, none},
      {"DELETE db.t FROM db.t NATURAL JOIN db.o WHERE db.o.x = 1", W, K::delete_, none},
      {"DELETE db.t FROM db.t JOIN db.o ON db.t.id = db.t.id WHERE db.o.x = 1", W, K::delete_,
       D::delete_without_where},
      {"DELETE a FROM t AS a JOIN o b ON a.id = b.id WHERE b.x = 1", W, K::delete_, none},
      {"DELETE t FROM t STRAIGHT_JOIN o ON t.id = o.id WHERE o.x = 1", W, K::delete_, none},
      {"DELETE t FROM t NATURAL JOIN o WHERE o.x = 1", W, K::delete_, none},
      {"DELETE t FROM t JOIN o ON o.id = t.id WHERE o.x = 1", W, K::delete_, none},
      // An outer join keeps the rows of t that match nothing.
      {"DELETE t FROM t LEFT JOIN o USING (id) WHERE o.x IS NULL", W, K::delete_, D::delete_without_where},
      {"DELETE t FROM t NATURAL JOIN t t2 WHERE t2.x = 1", W, K::delete_, D::delete_without_where},
      // Held: joins that pick rows.
      {"DELETE t FROM t, o WHERE t.id = o.id AND o.x = 1", W, K::delete_, none},
      {"DELETE t, o FROM t JOIN o ON t.id = o.id WHERE t.id = 2", W, K::delete_, none},
      {"DELETE a FROM t a WHERE id = 1", W, K::delete_, none},
      // A join that ties the table to another picks its rows, with or
      // without a WHERE.
      {"DELETE a FROM t AS a JOIN o b ON a.id = b.id", W, K::delete_, none},
      {"DELETE t FROM t NATURAL JOIN o", W, K::delete_, none},
  };
  // The alias and the schema have to be resolved before the two sides of a join are compared: a
  // and b in "FROM db.t AS a JOIN db.o b" are different tables, while t and t2 in "FROM t JOIN t
  // t2" are one table twice, which matches every row with itself.
  check_all(Flavor::mysql, mysql);
}

// Statements over t (id, v, n, ts, d) and o (x) that take or change every
// row, each spelt as a user would: every one is asked about.
TEST(ClassifySql, EverydaySpellingsOfEveryRowAreAskedAbout) {
  // With the types of t known, a condition can be measured against its column: id is an integer,
  // so the bound -2147483649, one below the smallest 32-bit value, excludes nothing.
  const ColumnTypeSource types(&postgres_column_type);
  // Plain texts without an expected reason. Several of them could be described in more than one
  // way, and what this test fixes is that the user is asked, not how the question is worded.
  const std::string_view postgres[] = {
      "ALTER TABLE t ALTER v TYPE text USING left(v, 2)",
      "ALTER TABLE t ALTER v TYPE text USING substr(v, 1, 2)",
      "ALTER TABLE t ALTER v TYPE text USING substring(v for 2)",
      "ALTER TABLE t ALTER n TYPE numeric(10,3) USING round(n, 1)",
      "ALTER TABLE t ALTER n TYPE int USING trunc(n)::int",
      "ALTER TABLE t ALTER v TYPE int USING length(v)",
      "ALTER TABLE t ALTER v TYPE text USING NULL",
      "ALTER TABLE t ALTER v TYPE text USING ''",
      "ALTER TABLE t ALTER v TYPE text USING md5(v)",
      "ALTER TABLE t ALTER v TYPE int USING id % 2",
      "ALTER TABLE t ALTER v TYPE text USING regexp_replace(v, '[0-9]', '')",
      "DELETE FROM t USING o WHERE o.x = 1",
      "DELETE FROM t USING o WHERE o.x = 1 AND t.id = t.id",
      "DELETE FROM t USING o WHERE o.x = 1 AND o.id = o.id",
      "UPDATE t SET v = 'x' FROM (VALUES (1)) s(k) WHERE s.k = 1",
      "WITH c AS (SELECT 1 AS k) DELETE FROM t USING c WHERE c.k = 1",
      "WITH c AS (SELECT 1 AS k) UPDATE t SET v = 'x' FROM c WHERE c.k = 1",
      "DELETE FROM t USING o AS x WHERE x.x = 1",
      "DELETE FROM t USING ONLY o WHERE o.x = 1",
      "DELETE FROM t USING o, o AS o2 WHERE o.x = 1 AND o2.x = 2",
      "DELETE FROM ONLY t USING o WHERE o.x = 1",
      "DELETE FROM t AS a USING o WHERE o.x = 1",
      "DELETE FROM t USING o WHERE \"o\".\"x\" = 1",
      "DELETE FROM t USING public.o WHERE public.o.x = 1",
      "DELETE FROM t USING o, LATERAL (SELECT o.x AS y) l WHERE l.y = 1",
      "DELETE FROM t USING o WHERE o.x IN (1, 2)",
      "UPDATE t SET v = 'x' FROM (SELECT 1 AS k) s WHERE s.k = 1",
      "DELETE FROM t USING o WHERE o.x = 1 OR t.id = 5",
      "DELETE FROM t WHERE id > -2147483649",
      "DELETE FROM t WHERE id BETWEEN -1e10 AND 1e10",
      "DELETE FROM t WHERE random() < 2",
      "DELETE FROM t WHERE ctid IS NOT NULL",
      "DELETE FROM t WHERE v >= ''",
      "DELETE FROM t WHERE char_length(v) >= 0",
      "DELETE FROM t WHERE octet_length(v) > -1",
      "DELETE FROM t WHERE v LIKE '%'",
      "DELETE FROM t WHERE v ~ ''",
      "DELETE FROM t WHERE upper(v) = upper(v)",
      "DELETE FROM t WHERE v IS NULL OR v IS NOT NULL",
      "DELETE FROM t WHERE length(v) > 0 OR v = ''",
      "DELETE FROM t WHERE EXISTS (SELECT 1 FROM o)",
      "DELETE FROM t WHERE 1 IN (SELECT x FROM o)",
      "DELETE FROM t WHERE 1 = ANY (SELECT x FROM o)",
      "DELETE FROM t WHERE (SELECT true)",
      "WITH d AS (DELETE FROM t RETURNING id) SELECT count(*) FROM d",
      "DELETE FROM t WHERE coalesce(v, '') = coalesce(v, '')",
      "DELETE FROM t WHERE v = v OR v IS NULL",
      "DELETE FROM t WHERE id % 2 IN (0, 1)",
      "DELETE FROM t WHERE id * 0 = 0",
      "DELETE FROM t WHERE abs(id) >= 0",
      "DELETE FROM t WHERE t IS NOT NULL",
      "DELETE FROM t WHERE v ILIKE '%'",
      "DELETE FROM t WHERE v SIMILAR TO '%'",
      "DELETE FROM t WHERE EXISTS (SELECT 1)",
      "DELETE FROM t WHERE EXISTS (SELECT 1 FROM t t2 WHERE t2.id = t.id)",
      "DELETE FROM t WHERE (id, v) = (id, v)",
      "DELETE FROM t WHERE current_user = current_user",
  };
  // Done by hand instead of through check_all, which would need the full expected class for each
  // row. The fatal size check protects analysed[0] and, being in the test body itself, ends the
  // whole test when it fails.
  for (std::string_view script : postgres) {
    SCOPED_TRACE(script);
    const std::vector<StatementInfo> analysed = analyze_statements(script, Flavor::postgres);
    ASSERT_EQ(analysed.size(), 1u);
    EXPECT_TRUE(analysed[0].destructive.has_value());
  }
}

// A MERGE whose ON holds for every pair, or that joins a table to itself
// on one column, deletes or changes every row it matches.
TEST(ClassifySql, MergesThatMatchEveryRowAreAskedAbout) {
  // The parts of a MERGE are judged together: which pairs ON makes and what is done to them. "ON
  // true" with "WHEN MATCHED THEN DELETE" removes every row, but adding "AND k.a = 5" to the
  // branch picks rows, and "WHEN NOT MATCHED THEN INSERT" changes none that exist. The reason
  // names the action of the matched branch, DELETE or UPDATE.
  const Case postgres[] = {
      {"MERGE INTO keepme k USING (SELECT 1) s ON true WHEN MATCHED THEN DELETE", W, K::merge,
       D::delete_without_where},
      {"MERGE INTO keepme k USING (SELECT 1) s ON 1 = 1 WHEN MATCHED THEN UPDATE SET v = NULL",
       W, K::merge, D::update_without_where},
      {"WITH s AS (SELECT 1) MERGE INTO keepme USING s ON true WHEN MATCHED THEN DELETE", W,
       K::merge, D::delete_without_where},
      {"MERGE INTO keepme k USING keepme s ON k.a = s.a WHEN MATCHED THEN UPDATE SET v = NULL", W,
       K::merge, D::update_without_where},
      {"MERGE INTO keepme USING (SELECT 1) s ON (true) WHEN NOT MATCHED THEN INSERT VALUES (1) "
       "WHEN MATCHED AND 1 < 2 THEN DELETE",
       W, K::merge, D::delete_without_where},
      // A source of values or a function's rows, with or without column
      // names, and the table's own rows through a query.
      {"MERGE INTO keepme k USING (VALUES (1)) s(x) ON true WHEN MATCHED THEN DELETE", W, K::merge,
       D::delete_without_where},
      {"MERGE INTO keepme k USING (VALUES (1)) AS s(x) ON TRUE WHEN MATCHED THEN UPDATE SET v = NULL",
       W, K::merge, D::update_without_where},
      {"MERGE INTO keepme k USING generate_series(1, 1) s ON true WHEN MATCHED THEN DELETE", W,
       K::merge, D::delete_without_where},
      {"MERGE INTO keepme k USING (SELECT 1) s ON 1 IN (1) WHEN MATCHED THEN DELETE", W, K::merge,
       D::delete_without_where},
      {"MERGE INTO keepme k USING (SELECT a FROM keepme) s ON k.a = s.a WHEN MATCHED THEN DELETE",
       W, K::merge, D::delete_without_where},
      // A condition that picks rows.
      {"MERGE INTO keepme k USING src s ON k.a = s.a WHEN MATCHED THEN DELETE", W, K::merge, none},
      {"MERGE INTO keepme k USING (VALUES (1)) s(x) ON k.a = s.x WHEN MATCHED THEN DELETE", W,
       K::merge, none},
      {"MERGE INTO keepme k USING generate_series(1, 3) s(x) ON k.a = s.x WHEN MATCHED THEN DELETE",
       W, K::merge, none},
      {"MERGE INTO keepme k USING (SELECT a FROM keepme WHERE a > 2) s ON k.a = s.a "
       "WHEN MATCHED THEN DELETE",
       W, K::merge, D::delete_without_where},
      {"MERGE INTO keepme k USING (SELECT 1) s ON 1 IN (2) WHEN MATCHED THEN DELETE", W, K::merge,
       none},
      {"MERGE INTO keepme k USING (SELECT 1) s ON true WHEN MATCHED AND k.a = 5 THEN DELETE", W,
       K::merge, none},
      {"MERGE INTO keepme k USING keepme s ON k.a = s.b WHEN MATCHED THEN DELETE", W, K::merge,
       none},
      {"MERGE INTO keepme k USING (SELECT 1) s ON true WHEN NOT MATCHED THEN INSERT VALUES (1)", W,
       K::merge, none},
  };
  // Joined to its own rows on the same column, each row of keepme matches at least itself,
  // directly or through "(SELECT a FROM keepme)". With "k.a = s.b" two different columns are
  // compared and the match depends on the data, so that row runs unasked.
  check_all(Flavor::postgres, postgres);
}

// A DELETE, UPDATE or MERGE runs unasked only when its condition is seen
// to pick rows: a column compared with a constant or with another column,
// and AND, OR and NOT of those, where the comparisons OR joins on one
// column leave some value out. Whatever else it says is asked about, even
// where it would turn out to keep rows.
TEST(ClassifySql, ConditionsNotSeenToPickRowsAreAskedAbout) {
  // OR is judged by what the parts cover together. "a < 5 OR a > 3" overlaps and leaves nothing
  // out, and "a <= 1 OR a >= 2" leaves out no whole number; "a < 3 OR a > 10" misses 3 to 10 and
  // picks. With AND one picking part is enough: "a = 1 AND (a + 1 > a)" runs unasked although its
  // second half alone would be asked about.
  const Case postgres[] = {
      {"DELETE FROM keepme WHERE a + 1 > a", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE \"a\" = a", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme k WHERE k.a = keepme.a", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE \"a\" > 0 OR A <= 0", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE greatest(a, a) = a", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE CASE WHEN a > 0 THEN true ELSE true END", W, K::delete_,
       D::delete_without_where},
      // A length above 0 or the empty text: every value but NULL.
      {"DELETE FROM keepme WHERE length(v) > 0 OR v = ''", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE v = '' OR char_length(v) >= 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE octet_length(v) > 3 OR v = '' OR length(v) BETWEEN 1 AND 3", W, K::delete_,
       D::delete_without_where},
      {"DELETE FROM keepme WHERE length(v) > 1 OR v = ''", W, K::delete_, none},
      {"DELETE FROM keepme WHERE length(w) > 0 OR v = ''", W, K::delete_, none},
      {"DELETE FROM keepme WHERE v = '' OR v = 'x'", W, K::delete_, none},
      // Only the joined table's columns: every row of keepme goes.
      {"DELETE FROM keepme USING other WHERE other.x = 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme k USING other o, third th WHERE o.x = 1 AND th.v LIKE 'a%' AND o.y = th.y", W,
       K::delete_, D::delete_without_where},
      {"UPDATE keepme SET v = NULL FROM \"Other\" WHERE \"Other\".x IN (1, 2)", W, K::update,
       D::update_without_where},
      {"DELETE FROM keepme k USING other o WHERE o.x = 1 AND k.id = o.id", W, K::delete_, none},
      {"DELETE FROM keepme USING other WHERE keepme.id = other.id AND other.x = 1", W, K::delete_, none},
      // A bare column beside a joined table may be the joined table's.
      {"DELETE FROM keepme USING other WHERE a = 1", W, K::delete_, D::delete_without_where},
      {"UPDATE keepme SET v = NULL FROM other WHERE x = 1", W, K::update, D::update_without_where},
      {"DELETE FROM keepme USING (SELECT 1 AS x) s WHERE x = 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme USING generate_series(1, 3) g WHERE g = 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme USING (VALUES (1)) s(x) WHERE s.x = 1", W, K::delete_, D::delete_without_where},
      // An ON between two joined tables does not tie them to the changed one.
      {"DELETE FROM keepme USING other o JOIN third p ON o.a = p.a WHERE o.x = 1", W, K::delete_,
       D::delete_without_where},
      {"DELETE FROM keepme USING other o JOIN third p ON o.a = p.a WHERE o.x = 1 AND keepme.id = o.id", W,
       K::delete_, none},
      {"UPDATE keepme k SET v = NULL FROM other o WHERE o.x = 1 AND k.id = o.id", W, K::update, none},
      {"DELETE FROM keepme WHERE a > 0 OR a <= 0", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a < 5 OR a > 3", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a <= 1 OR a >= 2", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a = 1 OR a <> 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a NOT IN (1, 2) OR a IN (2, 1)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE NOT (a > 0 AND a <= 0)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a NOT BETWEEN 5 AND 4", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE v < 'm' OR v >= 'm'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a > -3000000000", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE v >= ''", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE length(v) > -1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE v LIKE '%'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE v ~ '.*'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE ctid IN (SELECT ctid FROM keepme)", W, K::delete_, D::delete_without_where},
      // Infinity and NaN lie past every value of a number or time type.
      {"DELETE FROM keepme WHERE ts < 'infinity'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE ts > '-infinity'::timestamp", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE n < 'NaN'::numeric", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE d <= 'Infinity'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE d < CAST('inf' AS float8)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE dt <= DATE 'infinity'", W, K::delete_, D::delete_without_where},
      {"UPDATE keepme SET v = 'x' WHERE ts <= 'infinity'", W, K::update, D::update_without_where},
      {"DELETE FROM keepme WHERE ts = 'infinity'", W, K::delete_, none},
      {"DELETE FROM keepme WHERE v < 'information'", W, K::delete_, none},
      // Joined tables whose condition ties no row of the changed table.
      {"DELETE FROM t USING (SELECT 1 AS k) s WHERE s.k = 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t USING (VALUES (1)) s(k) WHERE s.k = 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t USING generate_series(1,1) g WHERE g = 1", W, K::delete_, D::delete_without_where},
      {"UPDATE t SET v = 'x' FROM generate_series(1,1) g WHERE g = 1", W, K::update, D::update_without_where},
      {"DELETE FROM t USING o JOIN o o2 ON true WHERE o.x = 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t USING o WHERE x = 1", W, K::delete_, D::delete_without_where},
      {"UPDATE t SET v = 'x' FROM o WHERE x = 1", W, K::update, D::update_without_where},
      {"UPDATE t SET v = 'x' FROM (VALUES (1)) s(k) WHERE s.k = 1", W, K::update, D::update_without_where},
      {"DELETE FROM keepme k USING keepme k2 WHERE k.a = k2.a", W, K::delete_, D::delete_without_where},
      {"UPDATE keepme k SET v = NULL FROM keepme k2 WHERE k.a = k2.a", W, K::update, D::update_without_where},
      {"UPDATE keepme SET v = NULL WHERE a IN (SELECT a FROM keepme)", W, K::update, D::update_without_where},
      {"MERGE INTO keepme k USING (TABLE keepme) s ON s.a = k.a WHEN MATCHED THEN DELETE", W, K::merge,
       D::delete_without_where},
      {"MERGE INTO keepme k USING (SELECT max(a) m FROM keepme) s ON k.a <= s.m WHEN MATCHED THEN DELETE", W,
       K::merge, D::delete_without_where},
      {"MERGE INTO keepme k USING (SELECT 1) s(x) ON s.x = 1 WHEN MATCHED THEN DELETE", W, K::merge,
       D::delete_without_where},
      {"WITH s AS (SELECT * FROM keepme) MERGE INTO keepme k USING s ON k.a = s.a WHEN MATCHED THEN DELETE", W,
       K::merge, D::delete_without_where},
      {"MERGE INTO keepme k USING src s ON k.a = k.a WHEN MATCHED THEN DELETE", W, K::merge,
       D::delete_without_where},
      // The everyday statements: a key, a list, a range, a pattern, a date.
      {"DELETE FROM keepme WHERE id = 5", W, K::delete_, none},
      {"DELETE FROM keepme k WHERE k.id = 5", W, K::delete_, none},
      {"UPDATE keepme SET v = 'x' WHERE id = 3", W, K::update, none},
      {"DELETE FROM keepme WHERE a = 1 OR a = 2", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a < 3 OR a > 10", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a IN (1, 2) AND v IS NULL", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a BETWEEN 1 AND 5", W, K::delete_, none},
      {"DELETE FROM keepme WHERE v LIKE 'tmp%' OR v = 'x'", W, K::delete_, none},
      {"DELETE FROM keepme WHERE created < now() - interval '30 days'", W, K::delete_, none},
      {"DELETE FROM keepme WHERE created < DATE '2020-01-01'", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a = $1", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a <> 5", W, K::delete_, none},
      {"DELETE FROM keepme WHERE lower(v) = 'x'", W, K::delete_, none},
      {"DELETE FROM keepme WHERE NOT (a = 1 OR a = 2)", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a = 1 AND (a + 1 > a)", W, K::delete_, none},
      {"DELETE FROM keepme WHERE deleted", W, K::delete_, none},
      {"DELETE FROM orders o USING customers c WHERE o.customer_id = c.id AND c.banned = true", W, K::delete_,
       none},
      {"DELETE FROM keepme WHERE CURRENT OF c1", W, K::delete_, none},
      {"MERGE INTO keepme k USING src s ON k.a = s.a AND s.x = 1 WHEN MATCHED THEN DELETE", W, K::merge, none},
      // The grid's own changes of one row, by its key.
      {"DELETE FROM \"public\".\"keepme\" WHERE \"r\" = CAST($1 AS real) AND \"k\" IS NULL", W, K::delete_,
       none},
      {"UPDATE \"keepme\" SET \"v\" = $1 WHERE \"b\"::varbit[] = CAST($2 AS varbit[])", W, K::update, none},
      {"DELETE FROM \"keepme\" WHERE \"id\"::text = $1", W, K::delete_, none},
  };
  // With a joined table present a column without a table name is not credited to the changed one:
  // "DELETE FROM keepme USING other WHERE a = 1" may filter other alone and then removes all of
  // keepme. The same WHERE without USING has only one table it can mean and runs unasked.
  check_all(Flavor::postgres, postgres);
  // Conditions on one column against a parameter wrapped in casts, a CASE or a function. The
  // wrapping stands on the side of the constant and reads no column, so the comparison still picks
  // rows and must not be asked about.
  const Case grid_sqlite[] = {
      {"DELETE FROM \"keepme\" WHERE \"id\" = +CAST(? AS INTEGER)", W, K::delete_, none},
      {"DELETE FROM \"keepme\" WHERE \"r\" = CASE ? WHEN 'inf' THEN 9e999 WHEN '-inf' THEN -9e999 "
       "ELSE CAST(? AS REAL) END",
       W, K::delete_, none},
      {"DELETE FROM \"keepme\" WHERE \"b\" = unhex(substr(?, 3))", W, K::delete_, none},
  };
  check_all(Flavor::sqlite, grid_sqlite);
  // Here the cast stands around the column: CAST(`f` AS CHAR) = ? compares the text of the column
  // with a parameter and still picks rows. A rule that accepted only bare columns would ask at
  // each such statement.
  const Case grid_mysql[] = {
      {"DELETE FROM `db`.`keepme` WHERE CAST(`f` AS CHAR) = ?", W, K::delete_, none},
      {"UPDATE `keepme` SET `v` = ? WHERE `id` = ?", W, K::update, none},
  };
  check_all(Flavor::mysql, grid_mysql);
  // ClickHouse writes these as mutations inside an ALTER, so the kind is alter. The braces with a
  // name and a type are one parameter, which counts as a constant in the comparison.
  const Case grid_clickhouse[] = {
      {"ALTER TABLE `db`.`t` DELETE WHERE toString(`f`) = {p1:String}", W, K::alter, none},
      {"ALTER TABLE `db`.`t` UPDATE `v` = {p1:String} WHERE `id` = {p2:String}", W, K::alter, none},
  };
  check_all(Flavor::clickhouse, grid_clickhouse);
  // The list before FROM, or before USING in the other form, names the tables that lose rows;
  // those after it are read. In "DELETE t, o FROM t, o WHERE o.x = 1" the condition picks rows of
  // o but none of t, and one table left without a filter is enough to be asked about.
  const Case mysql[] = {
      {"DELETE FROM keepme WHERE a = 1 XOR 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a = 1 || 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a = 1 && v = 'x'", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a <=> NULL", W, K::delete_, none},
      // The tables a multi-table DELETE or UPDATE empties or changes are
      // named before the tables it reads: a condition on those alone, or a
      // bare column beside them, takes every row of the changed one.
      {"DELETE t FROM t, o WHERE o.x = 1", W, K::delete_, D::delete_without_where},
      {"DELETE t.* FROM t, o WHERE o.x = 1", W, K::delete_, D::delete_without_where},
      {"DELETE LOW_PRIORITY t FROM t, o WHERE o.x = 1", W, K::delete_, D::delete_without_where},
      {"DELETE t FROM t JOIN o WHERE x = 1", W, K::delete_, D::delete_without_where},
      {"DELETE t FROM t JOIN (SELECT 1 AS k) s WHERE s.k = 1", W, K::delete_, D::delete_without_where},
      {"DELETE t FROM t JOIN o ON o.x = 1", W, K::delete_, D::delete_without_where},
      {"DELETE t FROM t JOIN o ON o.x = 1 WHERE o.x = 1", W, K::delete_, D::delete_without_where},
      {"DELETE t, o FROM t, o WHERE o.x = 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t USING t, o WHERE o.x = 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM t USING t JOIN o ON o.x = 1", W, K::delete_, D::delete_without_where},
      {"UPDATE t, o SET v = 'x' WHERE x = 1", W, K::update, D::update_without_where},
      {"UPDATE t, o SET t.v = 'x' WHERE o.x = 1", W, K::update, D::update_without_where},
      {"UPDATE t JOIN o SET t.v = 'x' WHERE o.x = 1", W, K::update, D::update_without_where},
      {"DELETE t FROM t, o WHERE t.id = o.id AND o.x = 1", W, K::delete_, none},
      {"DELETE a FROM t a, o WHERE a.id = o.id AND o.x = 1", W, K::delete_, none},
      {"DELETE t FROM t JOIN o ON t.id = o.id WHERE o.x = 1", W, K::delete_, none},
      {"DELETE t FROM t, t AS t2 WHERE t.parent = t2.id", W, K::delete_, none},
      {"UPDATE t, o SET t.v = o.v WHERE t.id = o.id", W, K::update, none},
      {"UPDATE t SET v = 'x', w = 2 WHERE id = 5", W, K::update, none},
      // The changed table named by its alias or with its schema is no
      // other table a bare column could belong to.
      {"DELETE a FROM t a WHERE id = 1", W, K::delete_, none},
      {"DELETE a FROM t AS a WHERE id = 1", W, K::delete_, none},
      {"DELETE a FROM db.t a WHERE id = 1", W, K::delete_, none},
      {"DELETE t FROM db.t WHERE id = 1", W, K::delete_, none},
      {"DELETE `a` FROM `db`.`t` `a` WHERE `id` = 1", W, K::delete_, none},
      {"DELETE a FROM t a, o WHERE x = 1", W, K::delete_, D::delete_without_where},
      {"DELETE a FROM db.t a JOIN db.o WHERE x = 1", W, K::delete_, D::delete_without_where},
  };
  // An alias is the changed table itself: in "DELETE a FROM t a WHERE id = 1" there is one table
  // and id can only be its column, so it runs unasked. Add a second table, as in "DELETE a FROM t
  // a, o WHERE x = 1", and the bare x may belong to o.
  check_all(Flavor::mysql, mysql);
  // SQLite orders values by storage class, with a blob after every text and number. So x'00' >
  // 'zzz' is true for all rows and "v < x'00'" takes each text and number however it is spelt.
  // rowid is in every row of the table, so a list of the table's own rowids takes them all.
  const Case sqlite[] = {
      {"DELETE FROM keepme WHERE a IS NOT a + 1", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE x'00' > 'zzz'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE v < x'00'", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE rowid IN (SELECT rowid FROM keepme)", W, K::delete_, D::delete_without_where},
      {"DELETE FROM keepme WHERE a == 5", W, K::delete_, none},
      {"DELETE FROM keepme WHERE a = ?", W, K::delete_, none},
  };
  check_all(Flavor::sqlite, sqlite);
  // DuckDB allows a query to begin with FROM, so "(FROM keepme)" is the table's own rows, as
  // (TABLE keepme) is in PostgreSQL, and a MERGE tied to it on the same column matches every row.
  const Case duckdb[] = {
      {"DELETE FROM keepme USING keepme k2 WHERE keepme.a = k2.a", W, K::delete_, D::delete_without_where},
      {"MERGE INTO keepme k USING (FROM keepme) s ON s.a = k.a WHEN MATCHED THEN DELETE", W, K::merge,
       D::delete_without_where},
      {"DELETE FROM keepme WHERE a = 5", W, K::delete_, none},
  };
  check_all(Flavor::duckdb, duckdb);
}

// A long list of keys is read whole: it picks rows, and so does a long
// IN list, up to the length the reading takes.
TEST(ClassifySql, LongListsOfKeysAreSeenToPickRows) {
  // Starts the chain with a = 0; the loop adds 1 to 1999, which makes 2000 comparisons joined by
  // OR. They leave all other numbers out, so the statement picks rows, provided the reading does
  // not give up on its length and ask to be on the cautious side.
  std::string ors = "DELETE FROM keepme WHERE a = 0";
  // The list is left open here and closed only after the loop, so every pass can append one item.
  // NOT IN with 2000 values still leaves those 2000 out and is a filter.
  std::string in = "DELETE FROM keepme WHERE a NOT IN (0";
  for (int n = 1; n < 2000; ++n) {
    ors += " OR a = " + std::to_string(n);
    in += ", " + std::to_string(n);
  }
  in += ")";
  // Copies the finished chain and adds two ranges that cover everything between them: a < 10 or a
  // > 5 holds for each number. It shows that the long condition is really read to its end, since
  // the parts that make it take every row come last.
  std::string covering = ors + " OR a < 10 OR a > 5";
  // The rows view the three strings, so nothing may be appended to them from here on: growing a
  // std::string can move its buffer and leave the view pointing at freed memory.
  const Case cases[] = {
      {ors, W, K::delete_, none},
      {in, W, K::delete_, none},
      {covering, W, K::delete_, D::delete_without_where},
  };
  check_all(Flavor::postgres, cases);
}

// ALTERs that empty a table or rewrite its values, and large objects
// removed over a query, are asked about.
TEST(ClassifySql, StatementsThatMoveOrRewriteRowsAreAskedAbout) {
  // keepme's columns are text for the whole test. The PostgreSQL and DuckDB rows need this to
  // judge the USING casts: the old type is known to be unlimited in length, so it is the cast that
  // decides whether a value is cut.
  const ColumnTypeSource types(&keepme_columns_are_text);
  // BLACKHOLE keeps no rows, so changing to it loses the table's contents, quoted or in any case
  // of letters and anywhere in the list. With IGNORE a partitioning or a type change can drop rows
  // that do not fit, while adding a plain index cannot, so IGNORE alone is no reason.
  const Case mysql[] = {
      {"ALTER TABLE keepme ENGINE=BLACKHOLE", W, K::alter, D::rows_moved_out},
      {"ALTER TABLE keepme COMMENT 'x', ENGINE = BLACKHOLE", W, K::alter, D::rows_moved_out},
      {"ALTER TABLE keepme ENGINE 'blackhole'", W, K::alter, D::rows_moved_out},
      {"ALTER TABLE keepme EXCHANGE PARTITION p0 WITH TABLE ex67", W, K::alter, D::rows_moved_out},
      {"ALTER IGNORE TABLE keepme PARTITION BY LIST (a) (PARTITION p0 VALUES IN (1))", W, K::alter,
       D::drop_duplicates},
      {"ALTER IGNORE TABLE keepme MODIFY v varchar(1)", W, K::alter, D::drop_duplicates},
      {"ALTER TABLE keepme ENGINE=InnoDB", W, K::alter, none},
      {"ALTER TABLE keepme ENGINE = Aria, COMMENT 'x'", W, K::alter, none},
      {"ALTER IGNORE TABLE keepme ADD INDEX (v), COMMENT 'x'", W, K::alter, none},
  };
  check_all(Flavor::mysql, mysql);
  // An explicit cast cuts silently where the type change alone would refuse. v::varchar(1) is
  // therefore asked about even though the new type is varchar(1) as well. With a cast to
  // varchar(60) and a new type of varchar(50), a value of 55 characters survives the cast and is
  // then refused by the change, so nothing is lost unseen and it runs unasked.
  const Case postgres[] = {
      {"ALTER TABLE keepme ALTER v TYPE text USING repeat(v, 0)", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE text USING regexp_replace(v, '.*', '')", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE text USING replace(v, v, '')", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE text USING CASE WHEN v IS NULL THEN v END", W, K::alter,
       D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE text USING (v IS NULL)::text", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE text USING md5(v)", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE bigint USING v::bigint", W, K::alter, none},
      {"ALTER TABLE keepme ALTER v TYPE int USING CAST(v AS integer)", W, K::alter, none},
      // An explicit cast to a sized string cuts a longer value where the
      // change alone would refuse it.
      {"ALTER TABLE keepme ALTER v TYPE varchar(20) USING (v)::character varying(20)", W, K::alter,
       D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE varchar(1) USING v::varchar(1)", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE char(4) USING CAST(v AS character(4))", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE bit(3) USING v::bit(3)", W, K::alter, D::alter_rewrite},
      // A cast to a size below the new type's cuts every longer value.
      {"ALTER TABLE keepme ALTER v TYPE text USING v::varchar(3)", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE varchar(50) USING CAST(v AS character varying(3))", W, K::alter,
       D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE numeric(10, 2) USING v::numeric(10, 0)", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE char(8) USING (v::char(1))::char(8)", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE varchar(50) USING v::varchar(60)", W, K::alter, none},
      {"ALTER TABLE keepme ALTER v TYPE numeric(12, 2) USING CAST(v AS decimal(12, 2))", W, K::alter, none},

      {"ALTER TABLE keepme ALTER v TYPE text USING v", W, K::alter, none},
      {"SELECT lo_unlink(oid) FROM pg_largeobject_metadata", W, K::select, D::unlink_objects},
      {"SELECT lo_unlink(l.oid) FROM pg_largeobject_metadata l WHERE l.oid > 0", W, K::select,
       D::unlink_objects},
      {"SELECT lo_unlink(16385)", R, K::select, none},
  };
  // lo_unlink over a table removes one object for each row and is asked about, with or without a
  // WHERE on that table. Called with a written number it names one object, and the row expects a
  // plain read without a reason.
  check_all(Flavor::postgres, postgres);
  const Case duckdb[] = {
      {"ALTER TABLE keepme ALTER v TYPE text USING repeat(v, 0)", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE text USING md5(v)", W, K::alter, D::alter_rewrite},
      {"ALTER TABLE keepme ALTER v TYPE bigint USING v::bigint", W, K::alter, none},
  };
  check_all(Flavor::duckdb, duckdb);
}

// A statement written out as an argument of dblink_exec or dblink runs on
// the other end as typed.
TEST(ClassifySql, StatementsSentThroughDblinkAreJudgedAsTyped) {
  // The reason comes from the text that is sent, the kind stays that of the SELECT around it. The
  // statement may be the only argument or the second one after a connection, may be joined from
  // literals, and the function may carry a schema. A text that only reads leaves the outer SELECT
  // a read as well.
  const Case postgres[] = {
      {"select dblink_exec('dbname=postgres', 'DELETE FROM keepme')", W, K::select,
       D::delete_without_where},
      {"SELECT dblink_exec('DROP TABLE keepme')", W, K::select, D::drop},
      {"SELECT * FROM dblink('dbname=x', 'DELETE FROM keepme RETURNING a') AS t(a int)", W,
       K::select, D::delete_without_where},
      {"SELECT public.dblink_exec('c', 'TRUNCATE ' || 'keepme')", W, K::select, D::truncate},
      {"SELECT dblink_exec('dbname=postgres', 'DELETE FROM keepme WHERE a = 1')", W, K::select,
       none},
      {"SELECT * FROM dblink('dbname=x', 'SELECT 1') AS t(a int)", R, K::select, none},
  };
  check_all(Flavor::postgres, postgres);
}

TEST(ClassifySql, MySql) {
  // MySQL reads "WHERE" in double quotes as a string, so that UPDATE has no condition. "SET
  // STATEMENT ... FOR" disappears from the result: the kind is that of the statement after FOR,
  // but a read-only switch turned off in the prefix still makes the whole a write, as in the row
  // with transaction_read_only = 0 before SELECT 1.
  const Case cases[] = {
      {"REPLACE INTO t VALUES (1)", W, K::insert, none},
      {"LOAD DATA INFILE 'x' INTO TABLE t", W, K::insert, none},
      {"SELECT 1 INTO OUTFILE '/tmp/x'", W, K::select, none},
      {"SELECT * FROM t FOR UPDATE", R, K::select, none},
      {"DELETE t1 FROM t1 JOIN t2 ON t1.id = t2.id", W, K::delete_, none},
      {"UPDATE t SET a = \"WHERE\"", W, K::update, D::update_without_where},
      {"ANALYZE DELETE FROM t", W, K::alter, D::delete_without_where},
      {"SHOW TABLES", R, K::show, none},
      {"USE shop", R, K::use, none},
      // SET STATEMENT ... FOR runs the statement after FOR.
      {"SET STATEMENT max_statement_time = 1 FOR DELETE FROM t", W, K::delete_,
       D::delete_without_where},
      {"SET STATEMENT max_statement_time = 1 FOR SELECT 1", R, K::select, none},
      {"SET STATEMENT transaction_read_only = 0 FOR SELECT 1", W, K::select, none},
      // A compound statement run on its own writes as its body may.
      {"BEGIN NOT ATOMIC SELECT 1; END", W, K::other, none},
      {"IF 1 THEN DELETE FROM t; END IF", W, K::other, D::delete_without_where},
  };
  // A compound statement is kind other and counts as writing even if its body only selects. Only
  // the reason looks into the body, so "IF 1 THEN DELETE FROM t; END IF" carries
  // delete_without_where while its kind stays other.
  check_all(Flavor::mysql, cases);
}

// MariaDB's compound statements outside routines, and the blocks of its
// routines: each statement of the body is judged as typed, past the words
// that open a block, a branch, a loop, a label or a handler.
TEST(ClassifySql, CompoundStatementsAreJudgedByTheirBodies) {
  const std::optional<DestructiveReason> N = std::nullopt;
  const std::optional<DestructiveReason> Dw = D::delete_without_where;
  const Flavor M = Flavor::mysql;
  // Each script is one statement until its matching END, so the semicolons inside must not split
  // it; the length of the expected list checks that. "BEGIN; DELETE ...; COMMIT" is the opposite
  // case: a semicolon right after BEGIN makes it a transaction, and three entries are expected. In
  // "SELECT CASE WHEN 1 THEN 2 END" the END closes the expression and not the statement around it.
  const Script scripts[] = {
      {M, "BEGIN NOT ATOMIC DELETE FROM t; END", {Dw}},
      {M, "begin not atomic select 1; update t set v = null; end", {D::update_without_where}},
      {M, "IF 1 THEN DELETE FROM t; END IF", {Dw}},
      {M, "IF (SELECT count(*) FROM o) > 0 THEN SELECT 1; ELSE DROP TABLE t; END IF", {D::drop}},
      {M, "IF 0 THEN SELECT 1; ELSEIF 1 THEN TRUNCATE t; END IF", {D::truncate}},
      {M, "WHILE 1 DO DELETE FROM t; END WHILE", {Dw}},
      {M, "lbl: LOOP DELETE FROM t; LEAVE lbl; END LOOP", {Dw}},
      {M, "REPEAT DELETE FROM t; UNTIL 1 END REPEAT", {Dw}},
      {M, "FOR r IN (SELECT id FROM o) DO DELETE FROM t; END FOR", {Dw}},
      {M, "b1: BEGIN NOT ATOMIC DELETE FROM t; END b1", {Dw}},
      {M, "BEGIN NOT ATOMIC DECLARE CONTINUE HANDLER FOR SQLSTATE '42S02', NOT FOUND DELETE FROM t; SELECT 1; END",
       {Dw}},
      {M, "BEGIN NOT ATOMIC DECLARE EXIT HANDLER FOR SQLEXCEPTION TRUNCATE t; SELECT 1; END", {D::truncate}},
      {M, "BEGIN NOT ATOMIC IF 1 THEN BEGIN WHILE 1 DO DROP TABLE t; END WHILE; END; END IF; END", {D::drop}},
      {M, "BEGIN NOT ATOMIC PREPARE s FROM 'DROP TABLE t'; EXECUTE s; END", {D::drop}},
      // A CASE statement run on its own.
      {M, "CASE WHEN 1 THEN DELETE FROM t; END CASE", {Dw}},
      {M, "CASE @a WHEN 1 THEN SELECT 1; ELSE TRUNCATE t; END CASE", {D::truncate}},
      {M, "CASE WHEN 1 THEN SELECT CASE WHEN 1 THEN 2 END; END CASE", {N}},
      {M, "BEGIN NOT ATOMIC EXECUTE IMMEDIATE CONCAT('DELETE FROM ', 't'); END", {Dw}},
      {M, "CREATE PROCEDURE p() BEGIN WHILE 1 DO DELETE FROM t; END WHILE; END; CALL p()", {N, Dw}},
      {M, "CREATE PROCEDURE p() BEGIN REPEAT UPDATE t SET v = NULL; UNTIL 1 END REPEAT; END; CALL p()",
       {N, D::update_without_where}},
      {M, "CREATE PROCEDURE p() BEGIN NOT ATOMIC DELETE FROM t; END; BEGIN NOT ATOMIC CALL p(); END", {N, Dw}},
      // Bodies that pick rows or only read.
      {M, "BEGIN NOT ATOMIC DELETE FROM t WHERE id = 1; END", {N}},
      {M, "IF 1 THEN SELECT 1; END IF", {N}},
      {M, "WHILE 0 DO SELECT 1; END WHILE", {N}},
      {M, "FOR i IN 1..3 DO UPDATE t SET v = 'x' WHERE id = i; END FOR", {N}},
      {M, "BEGIN; DELETE FROM t WHERE id = 1; COMMIT", {N, N, N}},
  };
  // Branches are judged whether or not they would run: "IF 0 THEN SELECT 1; ELSEIF 1 THEN TRUNCATE
  // t" is asked about, and so is a DELETE in a handler that fires only on an error. The conditions
  // of IF and WHILE are not evaluated, as a WHILE 0 around a harmless SELECT and one around a
  // DELETE differ only by their bodies.
  for (const Script& s : scripts) check_script(s.flavor, s.text, s.want, s.mode);
}

// What a run made itself, however it names it (qualified, in the schema
// or database current where it was made), is dropped or emptied unasked;
// a name that reaches another place after the names moved is asked about,
// each name resolving where the statement runs.
TEST(ClassifySql, ObjectsTheRunMadeAreReachedWhereTheyWereMade) {
  const std::optional<DestructiveReason> N = std::nullopt;
  const std::optional<DestructiveReason> Dr = D::drop;
  const Flavor P = Flavor::postgres;
  const Flavor M = Flavor::mysql;
  // An object counts as the script's own by where it lies, not by its last name. After "USE d2;
  // CREATE TABLE t1; USE d" the name t1 means d.t1, which the script did not make, and dropping it
  // is asked about, while DROP TABLE d2.t1 reaches the one it made. A search path set with SET
  // LOCAL ends at COMMIT, and one set inside a transaction is undone by ROLLBACK.
  const Script scripts[] = {
      {P, "CREATE TABLE t9 (a int); DROP TABLE public.t9", {N, N}},
      // Code the drop fires is judged all the same.
      {P, "CREATE TABLE t9 (a int); CREATE EVENT TRIGGER et ON sql_drop EXECUTE PROCEDURE old_fn(); DROP TABLE t9",
       {N, N, D::unseen_script}},
      {P, "CREATE TABLE public.t9 (a int); DROP TABLE t9", {N, N}},
      {P, "CREATE TABLE t9 (a int); TRUNCATE t9", {N, N}},
      {P, "CREATE TABLE t9 (a int); TRUNCATE TABLE ONLY public.t9 RESTART IDENTITY", {N, N}},
      {P, "CREATE TABLE t9 (a int); TRUNCATE t9 CASCADE", {N, D::truncate}},
      {P, "CREATE TABLE t9 (a int); ALTER TABLE t ADD FOREIGN KEY (id) REFERENCES t9 ON DELETE CASCADE; DELETE FROM t9",
       {N, N, D::delete_without_where}},
      {P, "CREATE TABLE t9 (a int); TRUNCATE t9, t", {N, D::truncate}},
      {P, "CREATE TABLE t9 (a int, b int); ALTER TABLE t9 DROP COLUMN a", {N, N}},
      {P, "CREATE TABLE t9 (a int, b int); ALTER TABLE IF EXISTS public.t9 DROP COLUMN a CASCADE", {N, D::alter_drop}},
      {P, "CREATE TABLE t9 (a int, b int); ALTER TABLE t DROP COLUMN a", {N, D::alter_drop}},
      {M, "CREATE TABLE t9 (a int, b int); ALTER TABLE t9 DROP COLUMN a", {N, N}},
      {P, "CREATE FUNCTION g() RETURNS int LANGUAGE sql AS $$ SELECT 1 $$; DROP FUNCTION g()", {N, N}},
      {P, "CREATE FUNCTION g(a int) RETURNS int LANGUAGE sql AS $$ SELECT 1 $$; DROP FUNCTION public.g", {N, N}},
      {P, "CREATE FUNCTION g() RETURNS int LANGUAGE sql AS $$ SELECT 1 $$; DROP FUNCTION g(int)", {N, Dr}},
      {P, "CREATE FUNCTION g() RETURNS int LANGUAGE sql AS $$ SELECT 1 $$; DROP FUNCTION g() CASCADE", {N, Dr}},
      {P, "CREATE OR REPLACE FUNCTION g() RETURNS int LANGUAGE sql AS $$ SELECT 1 $$; DROP FUNCTION g()", {N, Dr}},
      {P, "CREATE PROCEDURE pr() LANGUAGE sql AS $$ SELECT 1 $$; DROP PROCEDURE pr()", {N, N}},
      {P, "CREATE SCHEMA s3; CREATE TABLE s3.a (x int); CREATE INDEX ai ON s3.a (x); DROP SCHEMA s3 CASCADE",
       {N, N, N, N}},
      {P, "CREATE SCHEMA s3; CREATE TABLE s3.a (x int); INSERT INTO s3.a SELECT id FROM t; DROP SCHEMA s3 CASCADE",
       {N, N, N, N}},
      {P, "CREATE SCHEMA s3; DROP SCHEMA s3", {N, N}},
      // Something outside the schema may depend on it.
      {P, "CREATE SCHEMA s3; CREATE TYPE s3.ty AS (a int); ALTER TABLE t ADD COLUMN c s3.ty; DROP SCHEMA s3 CASCADE",
       {N, N, N, Dr}},
      {P, "CREATE SCHEMA s3; CREATE VIEW public.v AS SELECT 1 FROM s3.a; DROP SCHEMA s3 CASCADE", {N, N, Dr}},
      {P, "CREATE SCHEMA s3; SET search_path TO s3; CREATE TYPE ty AS (a int); DROP SCHEMA s3 CASCADE",
       {N, N, N, Dr}},
      {P, "DROP SCHEMA s3 CASCADE", {Dr}},
      // Names resolve in the schema current at each statement.
      {P, "BEGIN; CREATE TABLE s2.t1 (a int); SET LOCAL search_path TO s2; DROP TABLE t1; COMMIT", {N, N, N, N, N}},
      {P, "BEGIN; CREATE TABLE s2.t1 (a int); SET LOCAL search_path TO s2; COMMIT; DROP TABLE t1", {N, N, N, N, Dr}},
      {P, "CREATE TABLE t1 (a int); BEGIN; SET LOCAL search_path TO s2; DO $$BEGIN NULL; END$$; DROP TABLE t1; COMMIT",
       {N, N, N, N, Dr, N}},
      {P, "SET search_path = 's2'; CREATE TABLE t1 (a int); SET search_path = public; DROP TABLE t1", {N, N, N, Dr}},
      {P, "SET search_path = s2; CREATE TABLE t1 (a int); DROP TABLE s2.t1", {N, N, N}},
      {P, "BEGIN; SET search_path = s2; ROLLBACK; CREATE TABLE t1 (a int); DROP TABLE s2.t1", {N, N, N, N, Dr}},
      {P, "SET search_path = s2, public; CREATE TABLE t1 (a int); DROP TABLE t1", {N, N, Dr}},
      {P, "SELECT set_config('search_path', 's2', false); CREATE TABLE t1 (a int); RESET search_path; DROP TABLE t1",
       {N, N, N, Dr}},
      {M, "CREATE TABLE tmpx (a int); DROP TABLE d.tmpx", {N, N}},
      {M, "CREATE TABLE tmpx (a int); TRUNCATE d.tmpx", {N, N}},
      {M, "CREATE TABLE tmpx (a int) ENGINE=MERGE UNION=(t); DELETE FROM tmpx", {N, D::delete_without_where}},
      {M, "CREATE TABLE tmpx (a int) ENGINE=InnoDB; DELETE FROM tmpx", {N, N}},
      {M, "USE d2; CREATE TABLE t1 (a int); USE d; DROP TABLE t1", {N, N, N, Dr}},
      {M, "USE d2; CREATE TABLE t1 (a int); DROP TABLE d2.t1", {N, N, N}},
      {M, "CREATE TABLE t1 (a int); USE d2; DROP TABLE t1", {N, N, Dr}},
      {M, "CREATE TABLE t1 (a int); USE d2; DROP TABLE d.t1", {N, N, N}},
      {M, "CREATE TABLE a1 (a int); RENAME TABLE a1 TO d2.b1; DROP TABLE d2.b1", {N, N, N}},
      {M, "CREATE FUNCTION f1() RETURNS int RETURN 1; DROP FUNCTION d.f1", {N, N}},
      // Inside a block run on its own, in a straight run of its statements.
      {P, "DO $$BEGIN CREATE TABLE t9 (a int); DROP TABLE t9; END$$", {N}},
      {P, "DO $$BEGIN CREATE TABLE t9 (a int); INSERT INTO t9 VALUES (1); TRUNCATE t9; END$$", {N}},
      {P, "DO $$BEGIN CREATE TABLE t9 (a int); END$$; DROP TABLE t9", {N, N}},
      {P, "DO $$BEGIN DROP TABLE t9; CREATE TABLE t9 (a int); END$$", {Dr}},
      {P, "DO $$BEGIN IF true THEN CREATE TABLE t9 (a int); END IF; DROP TABLE t9; END$$", {Dr}},
      {P, "DO $$BEGIN BEGIN CREATE TABLE t9 (a int); EXCEPTION WHEN others THEN NULL; END; DROP TABLE t9; END$$",
       {Dr}},
      {P, "DO $$BEGIN CREATE TABLE t9 (a int); SET search_path = s2; DROP TABLE t9; END$$", {Dr}},
      {P, "CREATE FUNCTION mk() RETURNS void LANGUAGE plpgsql AS $$BEGIN CREATE TABLE t9 (a int); END$$; "
          "DROP TABLE t9",
       {N, Dr}},
      // A text the straight run executes, written out in full, runs in it.
      {P, "DO $$BEGIN EXECUTE 'CREATE TABLE s1.tmp5 (a int)'; EXECUTE 'DROP TABLE s1.tmp5'; END$$", {N}},
      {P, "DO $$BEGIN EXECUTE 'CREATE TABLE ' || 's1.tmp5 (a int)'; EXECUTE format('DROP TABLE %s', 's1.tmp5'); END$$",
       {N}},
      {P, "DO $$BEGIN EXECUTE 'CREATE TABLE s1.tmp5 (a int)'; EXECUTE 'DROP TABLE s1.tmp5, ' || n; END$$", {Dr}},
      {P, "DO $$BEGIN EXECUTE 'CREATE TABLE s1.tmp5 (a int)'; EXECUTE 'DROP TABLE t'; END$$", {Dr}},
      {P, "DO $$BEGIN IF x THEN EXECUTE 'CREATE TABLE s1.tmp5 (a int)'; END IF; EXECUTE 'DROP TABLE s1.tmp5'; END$$",
       {Dr}},
      {M, "BEGIN NOT ATOMIC EXECUTE IMMEDIATE 'CREATE TABLE tmpy (a int)'; EXECUTE IMMEDIATE 'DROP TABLE tmpy'; END",
       {N}},
      // A MySQL database (or schema) the run made holds only what the run
      // put there, unless a name may have moved something of the user's in.
      {M, "CREATE DATABASE scr6; DROP DATABASE scr6", {N, N}},
      // A text EXECUTE IMMEDIATE runs, written out in full, runs as typed.
      {M, "EXECUTE IMMEDIATE 'CREATE DATABASE scr6'; EXECUTE IMMEDIATE 'DROP DATABASE scr6'", {N, N}},
      {M, "EXECUTE IMMEDIATE CONCAT('CREATE TABLE ', 'tmpy (a int)'); EXECUTE IMMEDIATE \"DROP TABLE tmpy\"", {N, N}},
      {M, "CREATE DATABASE scr6; EXECUTE IMMEDIATE 'DROP DATABASE scr6'", {N, N}},
      {M, "EXECUTE IMMEDIATE 'CREATE DATABASE scr6'; EXECUTE IMMEDIATE 'DROP DATABASE scr7'", {N, Dr}},
      {M, "EXECUTE IMMEDIATE CONCAT('CREATE DATABASE ', @n); EXECUTE IMMEDIATE 'DROP DATABASE scr6'", {N, Dr}},
      {M, "CREATE SCHEMA scr5; DROP SCHEMA scr5", {N, N}},
      {M, "CREATE DATABASE `scr 7`; CREATE TABLE `scr 7`.a (x int); DROP DATABASE `scr 7`", {N, N, N}},
      {M, "CREATE DATABASE scr6; INSERT INTO scr6.a SELECT * FROM t; DROP DATABASE IF EXISTS scr6", {N, N, N}},
      {M, "CREATE DATABASE scr6; RENAME TABLE t TO scr6.t; DROP DATABASE scr6", {N, N, Dr}},
      {M, "CREATE DATABASE scr6; USE scr6; RENAME TABLE d.t TO t; DROP DATABASE scr6", {N, N, N, Dr}},
      {M, "CREATE DATABASE IF NOT EXISTS scr6; DROP DATABASE scr6", {N, Dr}},
      {M, "CREATE DATABASE scr6; DROP DATABASE scr7", {N, Dr}},
      {M, "BEGIN NOT ATOMIC CREATE TABLE tmpy (a int); DROP TABLE tmpy; END", {N}},
      {M, "BEGIN NOT ATOMIC CREATE TABLE tmpy (a int); INSERT INTO tmpy VALUES (1); DELETE FROM tmpy; END", {N}},
      {M, "BEGIN NOT ATOMIC DECLARE CONTINUE HANDLER FOR SQLEXCEPTION BEGIN END; CREATE TABLE t1 (a int); "
          "DROP TABLE t1; END",
       {Dr}},
      {M, "BEGIN NOT ATOMIC IF 0 THEN CREATE TABLE t1 (a int); END IF; DROP TABLE t1; END", {Dr}},
      {M, "WHILE 0 DO CREATE TABLE t1 (a int); END WHILE; DROP TABLE t1", {N, Dr}},
  };
  // Ownership ends where something of the user's may hang on the object. TRUNCATE ... CASCADE and
  // a foreign key from t can reach other tables, a MERGE-engine table passes its DELETE on to t,
  // and a database into which t was renamed holds the user's rows. In a block only a straight run
  // of statements counts: a CREATE under IF or beside an error handler may not have happened.
  for (const Script& s : scripts) check_script(s.flavor, s.text, s.want, s.mode);
}

TEST(ClassifySql, SqlServer) {
  // BEGIN needs its next word: TRAN, TRANSACTION or DISTRIBUTED opens a transaction and reads,
  // while BEGIN SELECT 1 END is a block and counts as a write of kind other. DELETE may leave FROM
  // out, and TOP (10) limits the number of rows without choosing them, so it does not replace a
  // WHERE.
  const Case cases[] = {
      {"BEGIN TRAN", R, K::transaction, none},
      {"BEGIN TRANSACTION", R, K::transaction, none},
      {"BEGIN DISTRIBUTED TRANSACTION", R, K::transaction, none},
      {"BEGIN SELECT 1 END", W, K::other, none},
      {"END", W, K::other, none},
      {"SAVE TRANSACTION s", R, K::transaction, none},
      {"SELECT * INTO #tmp FROM t", W, K::select, none},
      {"DELETE TOP (10) FROM t", W, K::delete_, D::delete_without_where},
      {"DELETE TOP (10) FROM t WHERE id = 5", W, K::delete_, none},
      {"DELETE t WHERE id = 5", W, K::delete_, none},
      {"DELETE t FROM t JOIN o ON t.id = o.id WHERE o.x = 1", W, K::delete_, none},
      {"DELETE t FROM t JOIN o ON o.x = 1", W, K::delete_, D::delete_without_where},
      {"EXEC sp_who", W, K::call, none},
      {"SET NOCOUNT ON", R, K::set, none},
      {"SELECT @@ROWCOUNT", R, K::select, none},
  };
  check_all(Flavor::sqlserver, cases);
}

TEST(ClassifySql, Oracle) {
  // BEGIN and DECLARE open an anonymous block here, which is a call that writes, and not a
  // transaction as in the shared rules. The inner semicolons belong to the block, so each of these
  // texts must stay one statement. EXPLAIN PLAN FOR only explains, so the DELETE behind it is not
  // counted.
  const Case cases[] = {
      {"BEGIN NULL; END;", W, K::call, none},
      {"DECLARE x NUMBER; BEGIN NULL; END;", W, K::call, none},
      {"SELECT * FROM dual", R, K::select, none},
      {"EXPLAIN PLAN FOR DELETE FROM t", R, K::explain, none},
      {"ALTER SESSION SET CURRENT_SCHEMA = x", W, K::alter, none},
      {"UPDATE t SET a = :1", W, K::update, D::update_without_where},
  };
  check_all(Flavor::oracle, cases);
}

TEST(ClassifySql, ClickHouse) {
  // A trailing FORMAT belongs to the statement and changes neither kind nor writes. The braces in
  // {id:UInt32} are a parameter, and the statement with them is still a single SELECT. OPTIMIZE
  // has no kind of its own and is expected as other and as a write.
  const Case cases[] = {
      {"SELECT 1 FORMAT JSON", R, K::select, none},
      {"INSERT INTO t FORMAT JSONEachRow", W, K::insert, none},
      {"OPTIMIZE TABLE t FINAL", W, K::other, none},
      {"ALTER TABLE t DROP PARTITION 1", W, K::alter, D::alter_drop},
      {"EXPLAIN PIPELINE SELECT 1", R, K::explain, none},
      {"SELECT * FROM t WHERE id = {id:UInt32}", R, K::select, none},
  };
  check_all(Flavor::clickhouse, cases);
}

// A mutation whose WHERE holds for every row removes or changes every row,
// as a DELETE or UPDATE without WHERE does.
TEST(ClassifySql, ClickHouseMutationsOfEveryRowAreAskedAbout) {
  // The WHERE judged is that of each mutation in the list. In "UPDATE v = 0 WHERE id = 1, DELETE
  // WHERE 1" the first one filters and the second does not, so the reason is the DELETE's. A
  // DELETE that follows MODIFY TTL is part of the time-to-live rule and is not a mutation, even
  // with WHERE 1 behind it.
  const Case cases[] = {
      {"ALTER TABLE t DELETE WHERE 1", W, K::alter, D::delete_without_where},
      {"ALTER TABLE t DELETE WHERE true", W, K::alter, D::delete_without_where},
      {"alter table db.t delete where 1=1", W, K::alter, D::delete_without_where},
      {"ALTER TABLE `db`.`t` ON CLUSTER main DELETE WHERE 1 SETTINGS mutations_sync = 2", W,
       K::alter, D::delete_without_where},
      {"ALTER TABLE t DELETE IN PARTITION 202401 WHERE 1", W, K::alter,
       D::delete_without_where},
      {"ALTER TABLE t UPDATE v = 0 WHERE 1", W, K::alter, D::update_without_where},
      {"ALTER TABLE t UPDATE v = 0, w = 1 WHERE true", W, K::alter, D::update_without_where},
      {"ALTER TABLE t UPDATE v = 0 WHERE id = 1, DELETE WHERE 1", W, K::alter,
       D::delete_without_where},
      {"ALTER TABLE t DELETE", W, K::alter, D::delete_without_where},
      // A real filter, a time-to-live action and other ALTERs stay unasked.
      {"ALTER TABLE t DELETE WHERE id = 1", W, K::alter, none},
      {"ALTER TABLE t UPDATE v = 0 WHERE 1 = 2", W, K::alter, none},
      {"ALTER TABLE t UPDATE v = 1 WHERE id IN (SELECT id FROM u WHERE 1)", W, K::alter, D::update_without_where},
      {"ALTER TABLE t MODIFY TTL d + INTERVAL 1 DAY DELETE", W, K::alter, none},
      {"ALTER TABLE t MODIFY TTL d + INTERVAL 1 DAY DELETE WHERE 1", W, K::alter, none},
      {"ALTER TABLE t ADD COLUMN c UInt8", W, K::alter, none},
  };
  // IN PARTITION and ON CLUSTER stand between the verb and its WHERE and are skipped, and SETTINGS
  // ends the condition. Narrowing a DELETE to one partition still removes all rows there, so with
  // WHERE 1 it is asked about.
  check_all(Flavor::clickhouse, cases);
  // Elsewhere a DELETE in an ALTER is a referential action.
  const Case postgres[] = {
      {"ALTER TABLE t ADD CONSTRAINT f FOREIGN KEY (a) REFERENCES u (id) ON DELETE CASCADE", W,
       K::alter, none},
  };
  // The word DELETE also appears after ON in a foreign key. Read as a mutation without WHERE this
  // would be asked about on every such constraint, so the mutation rule must not apply to this
  // flavor.
  check_all(Flavor::postgres, postgres);
}

TEST(ClassifySql, DuckDb) {
  // COPY is expected as a write of kind insert in both directions, even where it only writes a
  // file as in "COPY t TO 'x.csv'". A question mark is a parameter, so the last DELETE compares a
  // column with a constant and picks rows.
  const Case cases[] = {
      {"SELECT 42", R, K::select, none},
      {"COPY t TO 'x.csv'", W, K::insert, none},
      {"SET threads = 4", R, K::set, none},
      {"ATTACH 'x.db' AS x", W, K::other, none},
      {"DELETE FROM t WHERE a = ?", W, K::delete_, none},
  };
  check_all(Flavor::duckdb, cases);
}

TEST(ClassifySql, Sqlite) {
  // The DELETE without WHERE inside the trigger is only stored by CREATE TRIGGER, so the statement
  // is a create without a reason; the semicolon in its body must not end it. REPLACE INTO counts
  // as an insert, as in MySQL.
  const Case cases[] = {
      {"SELECT * FROM t WHERE a = :a", R, K::select, none},
      {"PRAGMA table_info(t)", W, K::other, none},
      {"EXPLAIN QUERY PLAN DELETE FROM t", R, K::explain, none},
      {"REPLACE INTO t VALUES (1)", W, K::insert, none},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM u; END", W, K::create, none},
  };
  check_all(Flavor::sqlite, cases);
}

TEST(ClassifySql, Snowflake) {
  // BEGIN alone, or with TRANSACTION or WORK, starts a transaction and reads. Followed by
  // statements it opens a scripting block, which is a call that writes and runs through to its
  // END, semicolons included. $1 and @stage are a column and a source in a SELECT and do not
  // change its kind.
  const Case cases[] = {
      {"BEGIN TRANSACTION", R, K::transaction, none},
      {"BEGIN WORK", R, K::transaction, none},
      {"BEGIN", R, K::transaction, none},
      {"BEGIN LET x := 1; RETURN x; END", W, K::call, none},
      {"DECLARE x INT", W, K::call, none},
      {"SHOW TABLES", R, K::show, none},
      {"ALTER SESSION SET QUERY_TAG = 'x'", W, K::alter, none},
      {"SELECT $1 FROM @stage", R, K::select, none},
  };
  check_all(Flavor::snowflake, cases);
}

TEST(ClassifySql, BigQuery) {
  // Scripting words lead to call here, and that takes in "BEGIN TRANSACTION", which in the SQL
  // Server and Snowflake tables is a transaction that reads. The MERGE with ON false matches no
  // pair and only inserts, so no reason is expected.
  const Case cases[] = {
      {"SELECT @id", R, K::select, none},
      {"DECLARE x INT64", W, K::call, none},
      {"IF x THEN SELECT 1; END IF", W, K::call, none},
      {"BEGIN TRANSACTION", W, K::call, none},
      {"DELETE FROM d.t WHERE true", W, K::delete_, D::delete_without_where},
      {"MERGE d.t USING s ON false WHEN NOT MATCHED THEN INSERT ROW", W, K::merge, none},
  };
  check_all(Flavor::bigquery, cases);
}

TEST(ClassifySql, Vertica) {
  // PROFILE is not treated as a kind of EXPLAIN: it is expected as other and as a write, even in
  // front of a SELECT.
  const Case cases[] = {
      {"SELECT 1", R, K::select, none},
      {"PROFILE SELECT 1", W, K::other, none},
      {"DELETE FROM t", W, K::delete_, D::delete_without_where},
  };
  check_all(Flavor::vertica, cases);
}

TEST(ClassifySql, PartiQl) {
  // PartiQL goes through the same check for a missing WHERE as SQL. The braces in VALUE {'a': 1}
  // hold an item and must not confuse the tokenizer or the search for the end of the statement.
  const Case cases[] = {
      {"SELECT * FROM t WHERE pk = ?", R, K::select, none},
      {"INSERT INTO t VALUE {'a': 1}", W, K::insert, none},
      {"UPDATE t SET a = 1 WHERE pk = 1", W, K::update, none},
      {"DELETE FROM t WHERE pk = 1", W, K::delete_, none},
      {"DELETE FROM t", W, K::delete_, D::delete_without_where},
  };
  check_all(Flavor::partiql, cases);
}

TEST(ClassifySql, Cql) {
  // A batch is one statement of kind merge up to APPLY BATCH, although it has semicolons inside;
  // check_all fails if it is split. The words that steer the shell, such as CONSISTENCY, PAGING,
  // TRACING and EXPAND, count as set and read, so they can be used in a read-only session.
  const Case cases[] = {
      {"BEGIN BATCH INSERT INTO t (a) VALUES (1); DELETE FROM t WHERE a = 2; APPLY BATCH", W,
       K::merge, none},
      {"CONSISTENCY QUORUM", R, K::set, none},
      {"SERIAL CONSISTENCY SERIAL", R, K::set, none},
      {"PAGING OFF", R, K::set, none},
      {"TRACING ON", R, K::set, none},
      {"EXPAND ON", R, K::set, none},
      {"LIST ROLES", R, K::show, none},
      {"SELECT * FROM ks.t WHERE k = 1", R, K::select, none},
      {"USE ks", R, K::use, none},
      {"DESCRIBE TABLES", R, K::explain, none},
      {"TRUNCATE ks.t", W, K::truncate, D::truncate},
      {"DROP KEYSPACE ks", W, K::drop, D::drop},
      {"UPDATE t SET a = 1 WHERE k = 1", W, K::update, none},
      {"DELETE FROM t", W, K::delete_, D::delete_without_where},
  };
  check_all(Flavor::cql, cases);
}

// A flavour byte outside the known languages is read with the SQL rules.
TEST(ClassifySql, UnknownFlavorUsesSqlRules) {
  // The text is tokenized as PostgreSQL because the tokenizer is not what is tested; only
  // classify_statement gets the unknown flavor. The answer has to be the full one, reason
  // included, so an unknown value cannot let a DELETE of every row pass unasked.
  const std::string_view script = "DELETE FROM t";
  std::vector<Token> significant;
  for (const Token& t : tokenize_sql(script, Flavor::postgres)) {
    if (is_significant(t)) significant.push_back(t);
  }
  EXPECT_EQ(classify_statement(script, significant, static_cast<Flavor>(200)),
            (StatementClass{W, K::delete_, D::delete_without_where}));
}

// Every cut of a statement the guard reads (as typed so far in the editor)
// is read without running past its last token; the sanitizers of the test
// build stop the run at any read beyond it.
TEST(ClassifyUnfinished, EveryCutOfAGuardedStatementIsReadWithinIt) {
  // The texts pack as many different constructs as possible into few statements, so that a cut can
  // fall inside each of them: after BETWEEN 1, inside CAST(, behind a row of NOTs or signs. Two of
  // the SELECT's calls are even left open at the end. What they are classified as is of no
  // interest here.
  const char* statements[] = {
      "DELETE FROM keepme k USING keepme k2 WHERE k.a = k2.a AND (a BETWEEN 1 AND 5 OR v NOT LIKE "
      "'x%' ESCAPE '!') RETURNING *",
      "MERGE INTO keepme k USING (SELECT max(a) m FROM keepme) s ON k.a <= s.m AND k.b IN (1, 2, "
      "CAST(? AS int)) WHEN MATCHED AND NOT (k.c IS NULL) THEN DELETE",
      "UPDATE \"keepme\" SET v = 1 WHERE \"r\" = CASE ? WHEN 'inf' THEN 9e999 ELSE CAST(? AS REAL) "
      "END AND id::text = $1 OR a <=> NULL || b = {p1:String}",
      "ALTER TABLE keepme ALTER v TYPE text USING CAST((v)::text AS varchar(3)), ENGINE = "
      "'blackhole', EXCHANGE PARTITION p WITH TABLE x",
      "ALTER IGNORE TABLE keepme ADD INDEX (v), MODIFY v int",
      "DELETE FROM t WHERE NOT NOT NOT (a > -3 AND length(v) >= 0 OR lower(v) ~* 'ab' OR x IS NOT "
      "DISTINCT FROM -+-1 OR a NOT BETWEEN SYMMETRIC 5 AND 1)",
      "DELETE FROM t WHERE a IN (SELECT 1) AND b = (SELECT 'x') AND c = CURRENT_TIMESTAMP() - "
      "INTERVAL '1' DAY AND d IS TRUE AND CURRENT OF c",
      "SELECT lo_unlink(+(16385)::oid), lo_unlink(",
  };
  for (const char* full : statements) {
    const std::string s(full);
    // n runs from 0 to the full length, both included, so the empty text and the whole statement
    // are read too. For the empty one classify_statement gets no tokens at all and has to cope
    // with that.
    for (std::size_t n = 0; n <= s.size(); ++n) {
      // The cut is a string of its own instead of a view into s. That makes a read past its end
      // leave the buffer, where the sanitizers can see it; in a view such a read would quietly
      // find the rest of the statement.
      const std::string cut = s.substr(0, n);
      for (Flavor flavor :
           {Flavor::postgres, Flavor::mysql, Flavor::sqlite, Flavor::duckdb, Flavor::clickhouse}) {
        std::vector<Token> significant;
        // There is nothing to compare afterwards: the results are discarded, and the test passes
        // when each call returns. Both routes are called for every cut, since analyze_statements
        // does work of its own around the classifier.
        for (const Token& t : tokenize_sql(cut, flavor)) {
          if (is_significant(t)) significant.push_back(t);
        }
        (void)classify_statement(cut, significant, flavor);
        (void)analyze_statements(cut, flavor);
      }
    }
  }
  // Scripts read as one, what each statement makes known to the next.
  const char* made[] = {
      "CREATE DEFINER = `r`@`%` TRIGGER tw AFTER INSERT ON o FOR EACH ROW DELETE FROM t; INSERT INTO o VALUES (1); "
      "CREATE FUNCTION f() RETURNS int BEGIN UPDATE t SET v = 1; RETURN 1; END; SELECT f()",
      "CREATE RULE r AS ON INSERT TO o DO INSTEAD (DELETE FROM t; DELETE FROM u); CREATE TEMP TABLE t (n int); "
      "ALTER TABLE public.t RENAME TO x; RENAME TABLE x TO y, t TO x; ALTER TABLE x ALTER n TYPE int",
      "SET STATEMENT sql_mode = '' FOR ALTER TABLE t MODIFY e ENUM('a', 'b'), MODIFY st SET('x''y')",
      "INSERT INTO t AS k SELECT * FROM t WHERE id = 1 ON CONFLICT (id) DO UPDATE SET v = NULL WHERE k.id = 2; "
      "REPLACE t (id) SELECT id FROM t LIMIT 1",
      "DELETE a FROM t a JOIN t b ON a.id = b.id + 1 AND a.v = b.v STRAIGHT_JOIN o USING (id) NATURAL JOIN u",
  };
  // These are scripts of several statements, cut in the same way, so that the state carried from
  // one to the next is built from unfinished input as well: a trigger without its body, a rename
  // without its target, an ENUM without its closing bracket. Only the analysis is run, as this
  // state does not exist in a single classification.
  for (const char* full : made) {
    const std::string s(full);
    for (std::size_t n = 0; n <= s.size(); ++n) {
      const std::string cut = s.substr(0, n);
      for (Flavor flavor : {Flavor::postgres, Flavor::mysql}) {
        // Made anew for each cut and flavor and alive for the call below it, so type changes are
        // looked up and go through the comparison of old and new type. No further catalogue is
        // given, so questions about tables, modes or prepared texts have no answer here.
        const ColumnTypeSource types(flavor == Flavor::mysql ? &mysql_column_type : &postgres_column_type);
        (void)analyze_statements(cut, flavor);
      }
    }
  }
  // Redis scripts carried by EVAL, with Lua strings and long brackets that are left open or
  // nested. The cuts then end inside a quoted text within a quoted text, where both the outer
  // tokenizer and the reading of the script have to notice the end.
  const char* scripts[] = {"EVAL \"return redis . call('SET', KEYS[1], ARGV[1]) -- [[ x\" 1 k",
                           "EVAL \"local t = [==[ a ]==] redis.pcall 'GET' redis.call(\" 0",
                           "EVAL 'redis.call(\"DEL\", \"\\\\' 0"};
  for (const char* full : scripts) {
    const std::string s(full);
    for (std::size_t n = 0; n <= s.size(); ++n) {
      const std::string cut = s.substr(0, n);
      std::vector<Token> significant;
      for (const Token& t : tokenize_sql(cut, Flavor::redis)) {
        if (is_significant(t)) significant.push_back(t);
      }
      // For this flavor a cut without any significant token is not classified, unlike in the SQL
      // loop above, which passes the empty list on. The first cut, n = 0, is such a case.
      if (!significant.empty()) (void)classify_statement(cut, significant, Flavor::redis);
    }
  }
  // A raw string, so the quotes of the JSON need no escapes; only the pair inside the query
  // string, \"c d\", is escaped, and that is for the JSON. It nests a query language with its own
  // brackets and ranges inside the body, which gives a cut more levels to end in.
  const char* bodies[] = {
      R"({"query":{"bool":{"must_not":[{"term":{"a":1}}],"should":[{"query_string":{"query":"a:(b OR \"c d\") AND +e:[1 TO 2]","fields":["x^2"]}}]}}})"};
  for (const char* full : bodies) {
    const std::string s = std::string("POST /o/_delete_by_query\n") + full;
    // The request line with its line break has 25 characters, so the first cut of 26 holds it
    // whole plus the opening brace. The shorter cuts would only test the request line; if its text
    // is changed, this start has to move with it.
    for (std::size_t n = 26; n <= s.size(); ++n) {
      const std::string cut = s.substr(0, n);
      std::vector<Token> significant;
      for (const Token& t : tokenize_sql(cut, Flavor::query_dsl)) {
        if (is_significant(t)) significant.push_back(t);
      }
      if (!significant.empty()) (void)classify_statement(cut, significant, Flavor::query_dsl);
    }
  }
}

}  // namespace
}  // namespace cv
