// The SQLite dialect's forms read back by SQLite itself.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"
#include "engines/sqlite/test_util.hpp"

namespace cv::sqlite {
namespace {

using testing::ref;
using testing::TempDirTest;

// Feeds the text that the SQLite dialect generates to a real in-memory database and checks what
// the engine stores or returns, so a form that merely looks right does not pass. SetUp opens one
// session per test, and the statements of a test share its database through that session. Tests
// send statements through run when success is enough and through query when they need rows. The
// last test compares the dialect's fixed answers directly, without SQL.
class DialectRoundTrip : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    session_ = open_session(":memory:");
    // A fatal failure in SetUp keeps the test body from running, so the tests use session_ without
    // checking it.
    ASSERT_TRUE(session_);
  }

  // Passes an error on to the caller; a statement that succeeds without a result page gives an
  // empty page.
  Result<ResultPage> query(const std::string& sql, std::vector<json::Value> params = {}) {
    Result<StatementResult> result = session_->execute(sql, params, 1000, 0);
    if (!result) return std::unexpected(result.error());
    return result->page.value_or(ResultPage{});
  }

  void run(const std::string& sql) {
    Result<StatementResult> result = session_->execute(sql, {}, 1000, 0);
    // A fatal assertion leaves only this helper, not the test that called it, so later statements
    // still run after a failure here.
    ASSERT_TRUE(result) << sql << ": " << result.error().message;
  }

  const SqlDialect& d_ = sqlite_dialect();
  std::shared_ptr<SqliteSession> session_;
};

TEST_F(DialectRoundTrip, StringLiteralsReadBackUnchanged) {
  // Each text would change the statement if it escaped its quotes: a comment would swallow the
  // rest, "?1 :a @b $c" would become parameters with nothing bound, and the semicolon would start
  // a second statement.
  const std::string texts[] = {"", "it's", "''", "back\\slash", "line\nfeed", "tab\there",
                               "héllo ✓ 🚀", "-- not a comment", "/* nor this */", "?1 :a @b $c",
                               "semi;colon"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Result<ResultPage> page = query("SELECT " + d_.string_literal(text));
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->rows.at(0).at(0), Cell::text(text));
  }
}

TEST_F(DialectRoundTrip, QuotedNamesCreateAndNameObjects) {
  // The tables are not dropped between rounds and SQLite compares table names without regard to
  // ASCII case, so no two names here may differ only in case.
  const std::string names[] = {"plain", "Orders", "order", "1st", "order items", "a\"b",
                               "\"\"", "naïve", "my_col$", "select"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ObjectRef table = ref(ObjectKind::table, "main", name);
    // Table and column share the name, so each round tries it in both places, once always quoted
    // and once quoted only if needed.
    run("CREATE TABLE " + d_.table_reference(table) + " (" + d_.quote_identifier(name) + ")");
    run("INSERT INTO " + d_.qualified_name(table) + " (" + d_.quote_if_needed(name) +
        ") VALUES (1)");
    Result<ResultPage> page = query("SELECT " + d_.quote_if_needed(name) + " FROM " +
                                    d_.table_reference(ref(ObjectKind::table, "", name)));
    ASSERT_TRUE(page) << page.error().message;
    // The column heading must be the bare name, without the quotes it was written in.
    EXPECT_EQ(page->columns.at(0).name, name);
    // The name is bound as a value here, so this check does not rely on the quoting under test.
    Result<ResultPage> listed = query("SELECT name FROM sqlite_master WHERE name = ?1",
                                      testing::texts({name.c_str()}));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->rows.size(), 1u);
  }
  // An unquoted name that the rule calls safe is read back unchanged.
  EXPECT_FALSE(d_.needs_quoting("my_col$"));
  EXPECT_EQ(d_.quote_identifier(""), "\"\"");
}

TEST_F(DialectRoundTrip, BinaryBooleanAndPlaceholders) {
  // Placeholder 2 stands before placeholder 1 on purpose: they are numbered, so "second" comes
  // back ahead of "first".
  Result<ResultPage> page = query("SELECT " + d_.binary_literal("00ff7f") + ", " +
                                  std::string(d_.boolean_literal(true)) + ", " +
                                  std::string(d_.boolean_literal(false)) + ", " +
                                  d_.placeholder(2) + ", " + d_.typed_placeholder(1, "INTEGER"),
                                  testing::texts({"first", "second"}));
  ASSERT_TRUE(page) << page.error().message;
  // The length is given because the bytes begin with a zero, which would end a C string at once.
  EXPECT_EQ(page->rows[0][0], binary_cell(std::string_view("\x00\xff\x7f", 3), 32));
  // SQLite has no boolean class; the literals come back as the numbers 1 and 0.
  EXPECT_EQ(page->rows[0][1], Cell::number("1"));
  EXPECT_EQ(page->rows[0][2], Cell::number("0"));
  EXPECT_EQ(page->rows[0][3], Cell::text("second"));
  // The INTEGER placeholder leaves a text that is not a number as it is.
  EXPECT_EQ(page->rows[0][4], Cell::text("first"));
  EXPECT_EQ(d_.max_parameters(), 32766u);
}

// A value bound as text lands as the class it was shown from: the column's
// affinity converts what it can, the typed placeholder the rest (numbers and
// hex bytes in a column without a type, bytes in a BLOB column, the
// infinities in numeric ones); any other text stays the text it is.
TEST_F(DialectRoundTrip, TypedPlaceholdersStoreWhatTheTextShows) {
  struct Case {
    const char* declared;
    const char* text;
    const char* stored;  // quote() of the value stored
  };
  // Without a declared type, a text becomes a number only if it is written the way that number is
  // shown: "5.0" becomes a real, while "007", "1.50", "12." and "-0" stay texts, since converting
  // them would lose characters. -9223372036854775808 is the smallest 64-bit integer and stays an
  // integer; 9223372036854775808 is one above the largest and becomes a real. Bytes need whole
  // pairs of hex digits after the prefix, so "\\x0" and "\\xzz" stay texts. In TEXT and VARCHAR
  // columns everything remains text.
  const Case cases[] = {
      {"", "5", "5"},
      {"", "-9223372036854775808", "-9223372036854775808"},
      {"", "9223372036854775808", "9.2233720368547758078e+18"},
      {"", "2.5", "2.5"},
      {"", "5.0", "5.0"},
      {"", "007", "'007'"},
      {"", "1.50", "'1.50'"},
      {"", " 5", "' 5'"},
      {"", "5x", "'5x'"},
      {"", "", "''"},
      {"", "\\x00ff", "X'00FF'"},
      {"", "\\x", "X''"},
      {"", "\\xzz", "'\\xzz'"},
      {"", "\\x0", "'\\x0'"},
      {"", "inf", "Inf"},
      {"", "-inf", "-Inf"},
      {"BLOB", "\\x00ff", "X'00FF'"},
      {"BLOB", "5", "5"},
      {"", "1000000000000000000000", "1.0e+21"},
      {"", "0.000001", "1.0e-06"},
      {"", "-0", "'-0'"},
      {"", "12.", "'12.'"},
      {"", "1.5.1", "'1.5.1'"},
      {"", "1-2", "'1-2'"},
      {"REAL", "inf", "Inf"},
      {"DOUBLE", "-inf", "-Inf"},
      {"INTEGER", "12", "12"},
      {"NUMERIC", "1.5", "1.5"},
      {"TEXT", "5", "'5'"},
      {"TEXT", "\\x00", "'\\x00'"},
      {"VARCHAR(3)", "inf", "'inf'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.declared) + " " + c.text);
    // Each case declares the column differently, so the table is made anew.
    run("DROP TABLE IF EXISTS t");
    run(std::string("CREATE TABLE t(v ") + c.declared + ")");
    // The placeholder gets the same declared type as the column, because the stored class results
    // from both together.
    Result<StatementResult> insert = session_->execute(
        "INSERT INTO t VALUES (" + d_.typed_placeholder(1, c.declared) + ")",
        testing::texts({c.text}), 1000, 0);
    ASSERT_TRUE(insert) << insert.error().message;
    // quote() shows class and value in one text: 5 is a number, '5' a text and X'..' bytes, so a
    // wrong class cannot pass as equal.
    Result<ResultPage> page = query("SELECT quote(v) FROM t");
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->rows.at(0).at(0), Cell::text(c.stored));
  }
}

TEST_F(DialectRoundTrip, InsertsPagingAndTransactions) {
  run("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT DEFAULT 'dflt')");
  const std::vector<std::string> rows = {"(1, 'a')", "(2, 'b')", "(3, 'c')"};
  run(d_.multi_row_insert("\"t\"", "\"id\", \"v\"", rows));
  // The id is left out, so SQLite assigns the largest one plus one, here 4, and v takes its
  // default.
  run(d_.default_values_insert("\"t\"", "\"id\""));
  // Offset comes before limit: skipping 2 of the four rows and taking 1 leaves id 3.
  Result<ResultPage> page = query(d_.limit_offset("SELECT id, v FROM t ORDER BY id", true, 2, 1));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(page->rows[0][0], Cell::number("3"));
  EXPECT_EQ(query(d_.limit_offset("SELECT id FROM t ORDER BY id", true, 0, 10))->rows.size(), 4u);
  EXPECT_EQ(query("SELECT v FROM t WHERE id = 4")->rows[0][0], Cell::text("dflt"));

  // The rolled-back DELETE must leave all four rows and the committed one removes id 4, so the
  // count is 3. Had the rollback done nothing, it would be 0.
  run(std::string(d_.begin_statement()));
  run("DELETE FROM t");
  run(std::string(d_.rollback_statement()));
  run(std::string(d_.begin_statement()));
  run("DELETE FROM t WHERE id = 4");
  run(std::string(d_.commit_statement()));
  EXPECT_EQ(query("SELECT count(*) FROM t")->rows[0][0], Cell::number("3"));
}

TEST_F(DialectRoundTrip, FiltersCastsAndOrdering) {
  run("CREATE TABLE t(v)");
  run("INSERT INTO t VALUES ('100%'), ('100 x'), ('a_b'), ('axb'), (12), (x'41')");
  // The pattern is %0\%%: anything, "0", a literal percent sign, anything. Without the escape "100
  // x" would match as well. With one row left, the ordering is only shown to be valid SQL.
  Result<ResultPage> like = query(
      "SELECT " + d_.select_expression("v", "") + " FROM t WHERE " +
      d_.contains_filter("v", d_.string_literal("%0\\%%")) + " ORDER BY " +
      d_.binary_order("v", "TEXT"));
  ASSERT_TRUE(like) << like.error().message;
  ASSERT_EQ(like->rows.size(), 1u);
  EXPECT_EQ(like->rows[0][0], Cell::text("100%"));
  // The escaped underscore matches only itself, so a_b is found and axb is not.
  Result<ResultPage> underscore = query("SELECT v FROM t WHERE " +
                                        d_.contains_filter("v", d_.string_literal("%a\\_b%")));
  ASSERT_EQ(underscore->rows.size(), 1u);
  // Rowids follow the order of insertion, so 5 is the integer 12 and 6 is the blob x'41', whose
  // byte reads as "A" when cast to text.
  Result<ResultPage> cast = query("SELECT " + d_.cast_to_text("v") + " FROM t WHERE rowid >= 5");
  EXPECT_EQ(cast->rows[0][0], Cell::text("12"));
  EXPECT_EQ(cast->rows[1][0], Cell::text("A"));
}

// is_key_type answers "no" exactly for the declared types to which SQLite
// gives blob affinity: text stays text and integers stay integers there.
TEST_F(DialectRoundTrip, KeyTypesMatchSqlitesBlobAffinity) {
  // SQLite looks for INT in the type name first, then CHAR, CLOB or TEXT, and only then BLOB.
  // INTBLOB therefore has integer affinity and TEXTBLOB text affinity, while JSON and DATE match
  // no rule and become numeric.
  const char* types[] = {"BLOB",     "blob(16)", "mediumblob", "LONGBLOB(10)", "binary blob",
                         "INTEGER",  "TEXT",     "varchar(10)", "CLOB",        "INTBLOB",
                         "TEXTBLOB", "REAL",     "NUMERIC",    "JSON",         "DATE"};
  for (const char* type : types) {
    SCOPED_TRACE(type);
    run("DROP TABLE IF EXISTS a");
    run(std::string("CREATE TABLE a(c ") + type + ")");
    // The pair tells blob affinity from the rest: numeric kinds turn the text '12' into a number,
    // text affinity turns the number 12 into a text, and only blob affinity keeps both as
    // inserted.
    run("INSERT INTO a VALUES ('12'), (12)");
    Result<ResultPage> stored = query("SELECT typeof(c) FROM a ORDER BY rowid");
    ASSERT_TRUE(stored);
    const bool blob_affinity = stored->rows[0][0] == Cell::text("text") &&
                               stored->rows[1][0] == Cell::text("integer");
    EXPECT_EQ(d_.is_key_type(type), !blob_affinity);
  }
  // A column without a type has blob affinity too but still counts as a key type, so it is checked
  // apart from the loop.
  EXPECT_TRUE(d_.is_key_type(""));
}

TEST_F(DialectRoundTrip, NamespaceAndFixedAnswers) {
  EXPECT_EQ(d_.flavor(), Flavor::sqlite);
  EXPECT_EQ(d_.object_namespace(ref(ObjectKind::table, "main", "t")), "main");
  // An empty database name means no namespace at all, not an empty one.
  EXPECT_EQ(d_.object_namespace(ref(ObjectKind::table, "", "t")), std::nullopt);
  EXPECT_EQ(d_.qualified_name(ref(ObjectKind::table, "main", "Order Items")),
            "main.\"Order Items\"");
  // table_reference quotes both parts even when they need no quotes, whereas qualified_name above
  // leaves main bare.
  EXPECT_EQ(d_.table_reference(ref(ObjectKind::table, "main", "orders")), "\"main\".\"orders\"");
  EXPECT_FALSE(d_.uses_three_part_names());
  EXPECT_TRUE(d_.copies_identity_values());
  EXPECT_FALSE(d_.error_aborts_transaction());
  EXPECT_FALSE(d_.normalizes_zoned_time());
  EXPECT_FALSE(d_.identity_excludes_default());
  EXPECT_FALSE(d_.emulates_offset());
  EXPECT_TRUE(d_.can_sort());
  EXPECT_EQ(d_.copy_structure_clause(), "INCLUDING ALL");
  EXPECT_EQ(d_.identity_clause(), std::optional<std::string_view>(""));
  EXPECT_EQ(d_.max_insert_rows(), kNoInsertRowLimit);
}

}  // namespace
}  // namespace cv::sqlite
