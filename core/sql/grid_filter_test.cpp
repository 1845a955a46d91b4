// The grid's WHERE clause and the check of the free filter expression.
#include "core/sql/grid_filter.hpp"

#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"

namespace cv {
namespace {

// The type is stored as given. It comes back in the expected casts, such as `$1::integer`, and in
// the refusal for json columns, so its spelling here must match the expected texts.
StructureColumn filter_column(std::string name, std::string type, bool nullable = true) {
  StructureColumn column;
  column.name = std::move(name);
  column.data_type = std::move(type);
  column.nullable = nullable;
  return column;
}

// One column for each behaviour the tests need: `id` takes typed comparisons, `name` takes the
// LIKE searches, and `doc` is json, which can be searched but not compared. All names are lower
// case, so `Name`, `ID` and `NAME` can stand for unknown columns.
TableStructure filter_table() {
  TableStructure table;
  // The order matters: RequireColumn expects `name` at index 1.
  table.columns = {filter_column("id", "integer", false), filter_column("name", "text"),
                   filter_column("doc", "json")};
  table.row_identity = {"id"};
  return table;
}

// `text` must not be null, since a std::string cannot be built from a null pointer. A case without
// a filter passes std::nullopt instead.
std::optional<std::string> words(const char* text) { return std::string(text); }

// The free expression: accepted texts come back trimmed; each refusal names
// the first offending token from the left.
TEST(ValidateFilter, AcceptsAndRefuses) {
  // `message` decides which way a case goes. When it is null the filter must pass, and an absent
  // `accepted` then means that it passes with nothing left to filter.
  struct Case {
    const char* name;
    Flavor flavor;
    std::optional<std::string> filter;
    std::optional<std::string> accepted;  // the result when it passes
    const char* message;                  // the refusal otherwise
  };
  const char* kSemicolon = "The filter must be a single expression without `;`.";
  const char* kLineComment = "Line comments are not allowed in a filter.";
  const char* kOpen = "The filter has an unterminated quote or comment.";
  // Equal counts of parentheses are not enough. `a = 1) OR (b = 2` has one of each, but inside the
  // parentheses the WHERE clause puts around the expression it would read `(a = 1) OR (b = 2)`,
  // and its second half would stand outside the group. The last case has two faults, a `;` and
  // then an open `(`, and reports the one further left.
  const Case cases[] = {
      {"absent", Flavor::postgres, std::nullopt, std::nullopt, nullptr},
      {"blank", Flavor::postgres, words(" \n\t\r\n "), std::nullopt, nullptr},
      {"trimmed", Flavor::postgres, words("  a = 1\n"), "a = 1", nullptr},
      {"unicode blanks trimmed", Flavor::postgres, words("\u00a0a = 1\u3000"), "a = 1", nullptr},
      {"or stays whole", Flavor::postgres, words("a = 1 OR b = 2"), "a = 1 OR b = 2", nullptr},
      {"second statement", Flavor::postgres, words("a = 1; DROP TABLE t"), std::nullopt,
       kSemicolon},
      {"trailing semicolon", Flavor::postgres, words("a = 1;"), std::nullopt, kSemicolon},
      {"dash comment", Flavor::postgres, words("a = 1 -- rest"), std::nullopt, kLineComment},
      {"hash comment", Flavor::mysql, words("a = 1 # rest"), std::nullopt, kLineComment},
      {"closed block comment", Flavor::postgres, words("a = 1 /* why */"), "a = 1 /* why */",
       nullptr},
      {"open block comment", Flavor::postgres, words("a = 1 /* why"), std::nullopt, kOpen},
      {"open string", Flavor::postgres, words("name = 'x"), std::nullopt, kOpen},
      {"closed string", Flavor::postgres, words("name = 'x'"), "name = 'x'", nullptr},
      {"closed quoted name", Flavor::postgres, words("\"Name\" = 'x'"), "\"Name\" = 'x'", nullptr},
      {"open quoted name", Flavor::postgres, words("\"Name = 'x'"), std::nullopt, kOpen},
      {"bracket name", Flavor::sqlserver, words("[my col] = 1"), std::nullopt, kOpen},
      {"alternative quote", Flavor::oracle, words("a = q'[x]'"), std::nullopt, kOpen},
      {"snowflake slash comment", Flavor::snowflake, words("a = 1 // rest"), std::nullopt, kOpen},
      {"snowflake slash comment ending in star slash", Flavor::snowflake, words("a = 1 // rest */"),
       "a = 1 // rest */", nullptr},
      {"unmatched close first", Flavor::postgres, words("a = 1) OR (b = 2"), std::nullopt,
       "The filter has an unmatched `)`."},
      {"unmatched open", Flavor::postgres, words("(a = 1"), std::nullopt,
       "The filter has an unmatched `(`."},
      {"balanced", Flavor::postgres, words("(a = 1) AND (b IN (1, 2))"),
       "(a = 1) AND (b IN (1, 2))", nullptr},
      {"semicolon before open paren", Flavor::postgres, words("a = 1; ("), std::nullopt,
       kSemicolon},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validate_filter(dialect_for_flavor(c.flavor), c.filter);
    if (c.message != nullptr) {
      // An ASSERT leaves the test at once, which keeps the reads of error() below from running on
      // a result that passed. It also means the cases after a failing one are not run.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, ErrorKind::invalid_input);
      EXPECT_EQ(result.error().message, c.message);
      EXPECT_FALSE(result.error().code.has_value());
      EXPECT_FALSE(result.error().action.has_value());
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      // Compares optionals, not just texts: for the absent and the blank filter the result must be
      // empty, and an empty string would not be equal to it.
      EXPECT_EQ(*result, c.accepted);
    }
  }
}

// An escape string or a dollar-quoted string passes the first-and-last
// character check whatever its end, so whether it is closed is decided
// separately: an open one would swallow the rest of the statement.
TEST(ValidateFilter, EscapeAndDollarStringsMustBeClosed) {
  // An accepted text must come back unchanged, so the input serves as the expected result too.
  struct Case {
    const char* filter;
    bool accepted;
  };
  // In an E string a backslash takes the next quote into the text: `E'it\'s'` closes at its last
  // quote, while `E'x\'` ends in an escaped one and stays open. A dollar string closes only at a
  // repeat of its own opening tag, so `$t$x$$` is still open, and a lone `$$` is just an opening
  // although it starts and ends with a dollar sign.
  const Case cases[] = {
      {"a = E'x'", true},
      {"a = e'it\\'s'", true},
      {"a = E'x' AND b = 1", true},
      {"a = E'x", false},
      {"a = E'x\\'", false},
      {"a = E'", false},
      {"a = $$x$$", true},
      {"a = $t$x$t$", true},
      {"a = $$x$$ OR b = $$y$$", true},
      {"a = $$x", false},
      {"a = $$", false},
      {"a = $t$x$t", false},
      {"a = $t$x$$", false},
      // A doubled quote at the end is a quote inside the string, not its end.
      {"a = 'x''", false},
      {"a = 'x'''", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // PostgreSQL is used for the whole table because both E strings and dollar quotes belong to
    // its syntax.
    auto result = validate_filter(postgres_dialect(), std::string(c.filter));
    if (c.accepted) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, std::string(c.filter));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, "The filter has an unterminated quote or comment.");
    }
  }
}

TEST(ValidateFilter, LengthLimitAfterTrimming) {
  // A run of one letter reads as a single plain word, so no rule but the length can refuse it.
  const std::string limit(8000, 'a');
  // The input is 8003 bytes with its blanks and passes, because only the 8000 left after trimming
  // count. The argument is a temporary string, and the result can be read on the next lines
  // because it holds a string of its own.
  auto ok = validate_filter(postgres_dialect(), "  " + limit + "\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, limit);
  // 8001 bytes with nothing to trim, one over the limit.
  auto long_one = validate_filter(postgres_dialect(), limit + "b");
  ASSERT_FALSE(long_one.has_value());
  EXPECT_EQ(long_one.error().message, "The filter is too long.");
}

TEST(BuildWhereClause, NothingToRestrictGivesNoClause) {
  StatementBuilder builder(postgres_dialect(), false);
  RowFilter filter;
  filter.filter = "   \n ";
  // An empty search is dropped before its column is looked up; otherwise this name would be
  // refused as unknown.
  filter.searches = {{"no_such_column", ""}};
  auto clause = build_where_clause(builder, filter_table(), filter);
  ASSERT_TRUE(clause.has_value()) << clause.error().message;
  // Not even the word WHERE may remain, since a statement ending in a bare WHERE is a syntax
  // error.
  EXPECT_EQ(*clause, "");
  EXPECT_TRUE(builder.params.empty());
}

// All four parts, ANDed, with values numbered matches first, then searches,
// then conditions.
TEST(BuildWhereClause, PartsInOrderWithNumberedValues) {
  StatementBuilder builder(postgres_dialect(), false);
  RowFilter filter;
  // The OR is here to show why the expression gets its own parentheses. AND binds tighter than OR,
  // so without them every row with `a = 1` would pass whatever the other parts say.
  filter.filter = " a = 1 OR b = 2 ";
  // The match without a value becomes `IS NULL`, because `=` is never true for NULL. It binds
  // nothing, so the search that follows gets `$2` and not `$3`.
  filter.matches = {{"id", "7"}, {"name", std::nullopt}};
  filter.searches = {{"name", "x"}, {"missing", ""}};
  filter.conditions = {{"id", FilterOp::gt, "5"}, {"name", FilterOp::eq, "z"}};
  // Affects only how the conditions are joined to each other; the other parts are still joined to
  // them by AND.
  filter.match_any = true;
  auto clause = build_where_clause(builder, filter_table(), filter);
  ASSERT_TRUE(clause.has_value()) << clause.error().message;
  EXPECT_EQ(*clause,
            " WHERE (a = 1 OR b = 2) AND \"id\" = $1::integer AND \"name\" IS NULL AND "
            "\"name\"::text ILIKE $2::text AND (\"id\" > $3::integer OR \"name\" = "
            "$4::text)");
  // Four values for five restrictions, as the NULL match has none. The search text `x` is bound
  // with a wildcard on both sides.
  EXPECT_EQ(builder.params, (BoundValues{"7", "%x%", "5", "z"}));

  filter.match_any = false;
  // A new builder is needed because values pile up in `params`: the first one already holds four,
  // so its next placeholder would be `$5`.
  StatementBuilder and_builder(postgres_dialect(), false);
  auto joined = build_where_clause(and_builder, filter_table(), filter);
  ASSERT_TRUE(joined.has_value());
  // The group keeps its parentheses when joined by AND as well, and the numbering does not depend
  // on the join.
  EXPECT_TRUE(joined->ends_with("AND (\"id\" > $3::integer AND \"name\" = $4::text)"))
      << *joined;
}

TEST(BuildWhereClause, OneConditionWithoutParentheses) {
  StatementBuilder builder(postgres_dialect(), false);
  RowFilter filter;
  filter.conditions = {{"id", FilterOp::lte, "3"}};
  // With a single condition there is nothing to join, so `match_any` changes nothing and no
  // parentheses are written.
  filter.match_any = true;
  auto clause = build_where_clause(builder, filter_table(), filter);
  ASSERT_TRUE(clause.has_value());
  EXPECT_EQ(*clause, " WHERE \"id\" <= $1::integer");
}

// CQL refuses a parenthesised AND, so its parts stay bare relations.
TEST(BuildWhereClause, CqlJoinsBareRelationsWithAnd) {
  // The CQL placeholder is a bare `?` without a number, so values are tied to their places by
  // order alone.
  StatementBuilder builder(cql_dialect(), false);
  RowFilter filter;
  filter.filter = " id = 5 AND name = 'x' ";
  filter.conditions = {{"id", FilterOp::gt, "5"}, {"name", FilterOp::eq, "z"}};
  auto clause = build_where_clause(builder, filter_table(), filter);
  ASSERT_TRUE(clause.has_value()) << clause.error().message;
  EXPECT_EQ(*clause, " WHERE id = 5 AND name = 'x' AND \"id\" > ? AND \"name\" = ?");

  // The refusal depends on there being two conditions to join, as the next step shows.
  filter.match_any = true;
  StatementBuilder any_builder(cql_dialect(), false);
  auto any = build_where_clause(any_builder, filter_table(), filter);
  ASSERT_FALSE(any.has_value());
  EXPECT_EQ(any.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(any.error().message, "CQL has no OR: a row can only be required to match all conditions.");

  // `match_any` is still set, but one condition needs no OR, so the same filter is now accepted.
  filter.conditions.resize(1);
  StatementBuilder one_builder(cql_dialect(), false);
  auto one = build_where_clause(one_builder, filter_table(), filter);
  ASSERT_TRUE(one.has_value()) << one.error().message;
  EXPECT_EQ(*one, " WHERE id = 5 AND name = 'x' AND \"id\" > ?");
}

TEST(BuildWhereClause, Refusals) {
  struct Case {
    const char* name;
    RowFilter filter;
    std::string message;
  };
  RowFilter bad_match;
  // Differs from the column `name` only in its capital letter.
  bad_match.matches = {{"Name", "x"}};
  RowFilter bad_search;
  bad_search.searches = {{"nope", "x"}};
  RowFilter long_search;
  // One byte over the search limit; the column exists, so the length is the only reason to refuse.
  long_search.searches = {{"name", std::string(1001, 's')}};
  RowFilter many;
  // The conditions name a missing column on purpose. If they were built before being counted, the
  // error would be about `nope` and not about their number.
  many.conditions.assign(101, FilterCondition{"nope", FilterOp::eq, "1"});
  RowFilter filter_first;
  filter_first.filter = "a = 1;";
  // Both parts are faulty, so the message tells which is checked first.
  filter_first.matches = {{"nope", "x"}};
  const Case cases[] = {
      {"match on a differently cased column", bad_match, "Unknown column `Name`."},
      {"search on a missing column", bad_search, "Unknown column `nope`."},
      {"long search", long_search, "A column search is limited to 1000 characters."},
      {"101 conditions, before any is looked at", many, "Use at most 100 filter conditions."},
      {"the free expression first", filter_first,
       "The filter must be a single expression without `;`."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own builder, so values bound before a refusal cannot reach the next case.
    StatementBuilder builder(postgres_dialect(), false);
    auto clause = build_where_clause(builder, filter_table(), c.filter);
    ASSERT_FALSE(clause.has_value());
    EXPECT_EQ(clause.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(clause.error().message, c.message);
  }
}

TEST(BuildWhereClause, HundredConditionsAndLongSearchLimit) {
  RowFilter filter;
  // The same condition may be repeated; duplicates are neither merged nor refused, and each counts
  // towards the limit of 100.
  filter.conditions.assign(100, FilterCondition{"id", FilterOp::is_null, ""});
  filter.searches = {{"name", std::string(1000, 's')}};
  StatementBuilder builder(postgres_dialect(), false);
  auto clause = build_where_clause(builder, filter_table(), filter);
  ASSERT_TRUE(clause.has_value()) << clause.error().message;
  // `is_null` binds nothing, so the only value is the search pattern. Its 1000 characters are at
  // the limit, which applies to the text before the wildcards are added.
  EXPECT_EQ(builder.params.size(), 1u);
}

TEST(BuildWhereClause, SearchTextMatchedLiterally) {
  StatementBuilder builder(postgres_dialect(), false);
  RowFilter filter;
  // The typed text is `1%_\`, each special character of LIKE once.
  filter.searches = {{"name", "1%_\\"}};
  auto clause = build_where_clause(builder, filter_table(), filter);
  ASSERT_TRUE(clause.has_value());
  // Bound as `%1\%\_\\%`: only the first and last `%` are wildcards, and each special character
  // between them has its own backslash.
  EXPECT_EQ(builder.params, (BoundValues{"%1\\%\\_\\\\%"}));
}

// Every operator in PostgreSQL, on an integer column `id`, a text column
// `name` and a json column `doc`.
TEST(BuildFilterCondition, EveryOperator) {
  // `message` is read only when `sql` is null, and `params` only when it is not.
  struct Case {
    const char* name;
    FilterCondition condition;
    const char* sql;  // nullptr: refused with `message`
    BoundValues params;
    const char* message;
  };
  // `in` splits at commas, trims each piece and drops empty ones, so `red, blue, ,` binds two
  // values. On json even `, ,` is refused for the type, which shows that the column is checked
  // before the values are counted. The length of the value is checked for `is_null` too, although
  // that operator does not use it. `not_contains` negates the whole LIKE, so a row whose name is
  // NULL matches neither it nor `contains`.
  const Case cases[] = {
      {"eq", {"id", FilterOp::eq, "5"}, "\"id\" = $1::integer", {"5"}, nullptr},
      {"ne", {"id", FilterOp::ne, "5"}, "\"id\" <> $1::integer", {"5"}, nullptr},
      {"gt", {"id", FilterOp::gt, "5"}, "\"id\" > $1::integer", {"5"}, nullptr},
      {"gte", {"id", FilterOp::gte, "5"}, "\"id\" >= $1::integer", {"5"}, nullptr},
      {"lt", {"id", FilterOp::lt, "5"}, "\"id\" < $1::integer", {"5"}, nullptr},
      {"lte", {"id", FilterOp::lte, "5"}, "\"id\" <= $1::integer", {"5"}, nullptr},
      {"contains",
       {"name", FilterOp::contains, "a%b"},
       "\"name\"::text ILIKE $1::text",
       {"%a\\%b%"},
       nullptr},
      {"not_contains",
       {"name", FilterOp::not_contains, "a"},
       "NOT (\"name\"::text ILIKE $1::text)",
       {"%a%"},
       nullptr},
      {"starts_with",
       {"name", FilterOp::starts_with, "a_"},
       "\"name\"::text ILIKE $1::text",
       {"a\\_%"},
       nullptr},
      {"ends_with",
       {"name", FilterOp::ends_with, "a"},
       "\"name\"::text ILIKE $1::text",
       {"%a"},
       nullptr},
      {"in",
       {"name", FilterOp::in, "red, blue, ,"},
       "\"name\" IN ($1::text, $2::text)",
       {"red", "blue"},
       nullptr},
      {"in trims unicode blanks",
       {"id", FilterOp::in, "\u00a01\u00a0,2"},
       "\"id\" IN ($1::integer, $2::integer)",
       {"1", "2"},
       nullptr},
      {"is_null", {"name", FilterOp::is_null, "ignored"}, "\"name\" IS NULL", {}, nullptr},
      {"is_not_null", {"name", FilterOp::is_not_null, ""}, "\"name\" IS NOT NULL", {}, nullptr},
      {"contains on json",
       {"doc", FilterOp::contains, "k"},
       "\"doc\"::text ILIKE $1::text",
       {"%k%"},
       nullptr},
      {"eq on json",
       {"doc", FilterOp::eq, "{}"},
       nullptr,
       {},
       "`doc` (json) cannot be compared with values."},
      {"in on json",
       {"doc", FilterOp::in, ", ,"},
       nullptr,
       {},
       "`doc` (json) cannot be compared with values."},
      {"in of only commas",
       {"id", FilterOp::in, " , ,, "},
       nullptr,
       {},
       "`in` needs 1–100 comma-separated values."},
      {"unknown column", {"ID", FilterOp::eq, "1"}, nullptr, {}, "Unknown column `ID`."},
      {"long value on is_null",
       {"name", FilterOp::is_null, std::string(1001, 'v')},
       nullptr,
       {},
       "The value for `name` is longer than 1000 characters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new builder makes each case start at `$1`.
    StatementBuilder builder(postgres_dialect(), false);
    auto sql = build_filter_condition(builder, filter_table(), c.condition);
    if (c.sql == nullptr) {
      ASSERT_FALSE(sql.has_value());
      EXPECT_EQ(sql.error().kind, ErrorKind::invalid_input);
      EXPECT_EQ(sql.error().message, c.message);
    } else {
      ASSERT_TRUE(sql.has_value()) << sql.error().message;
      EXPECT_EQ(*sql, c.sql);
      EXPECT_EQ(builder.params, c.params);
    }
  }
}

TEST(BuildFilterCondition, ValueLengthCountsBytes) {
  // 500 two-byte characters are 1000 bytes and pass; 501 fail.
  std::string value;
  for (int i = 0; i < 500; ++i) value += "é";
  StatementBuilder builder(postgres_dialect(), false);
  EXPECT_TRUE(build_filter_condition(builder, filter_table(), {"name", FilterOp::eq, value}));
  auto refused =
      build_filter_condition(builder, filter_table(), {"name", FilterOp::eq, value + "é"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "The value for `name` is longer than 1000 characters.");
}

TEST(BuildFilterCondition, InLimits) {
  std::string hundred;
  // The text ends in a comma, so its last piece is empty and is dropped, leaving exactly 100
  // values. At 292 bytes it is far below the limit for a condition's value, so only the count is
  // tested.
  for (int i = 1; i <= 100; ++i) hundred += std::to_string(i) + ",";
  StatementBuilder builder(postgres_dialect(), false);
  auto ok = build_filter_condition(builder, filter_table(), {"id", FilterOp::in, hundred});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(builder.params.size(), 100u);
  EXPECT_EQ(builder.params.back(), "100");
  auto refused =
      build_filter_condition(builder, filter_table(), {"id", FilterOp::in, hundred + "101"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "`in` needs 1–100 comma-separated values.");
}

// The same conditions through other dialects: quoting, placeholders and the
// contains form come from the dialect.
TEST(BuildFilterCondition, DialectForms) {
  // The three expected texts belong to one statement, so their placeholders count on from `eq`
  // through `contains` to `in`. The dialect is held by reference and must outlive the table.
  struct Case {
    const char* name;
    const SqlDialect& dialect;
    const char* eq;
    const char* contains;
    const char* in;
  };
  // MySQL takes a backslash as the escape of LIKE by default and needs no ESCAPE clause, while
  // SQLite, SQL Server and Oracle have no default escape and must name it. Oracle gets its
  // case-insensitive match by lowering both the column and the pattern.
  const Case cases[] = {
      {"mysql", mysql_dialect(), "`id` = ?", "CAST(`name` AS CHAR) LIKE ?", "`id` IN (?, ?)"},
      {"sqlite", sqlite_dialect(), "\"id\" = ?1", "CAST(\"name\" AS TEXT) LIKE ?2 ESCAPE '\\'",
       "\"id\" IN (?3, ?4)"},
      {"sqlserver", sqlserver_dialect(), "[id] = CAST(@P1 AS integer)",
       "CONVERT(nvarchar(max), [name]) LIKE @P2 ESCAPE '\\'",
       "[id] IN (CAST(@P3 AS integer), CAST(@P4 AS integer))"},
      {"oracle", oracle_dialect(), "\"id\" = :1",
       "LOWER(TO_CHAR(\"name\")) LIKE LOWER(:2) ESCAPE '\\'", "\"id\" IN (:3, :4)"},
      {"redshift", redshift_dialect(), "\"id\" = $1::integer",
       "\"name\"::varchar(65535) ILIKE $2::text", "\"id\" IN ($3::integer, $4::integer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared by the three calls below, which must stay in this order: `eq` takes position 1,
    // `contains` 2, and the two values of `in` 3 and 4.
    StatementBuilder builder(c.dialect, false);
    const TableStructure table = filter_table();
    EXPECT_EQ(build_filter_condition(builder, table, {"id", FilterOp::eq, "1"}).value(), c.eq);
    EXPECT_EQ(build_filter_condition(builder, table, {"name", FilterOp::contains, "x"}).value(),
              c.contains);
    EXPECT_EQ(build_filter_condition(builder, table, {"id", FilterOp::in, "2,3"}).value(), c.in);
    EXPECT_EQ(builder.params, (BoundValues{"1", "%x%", "2", "3"}));
  }
}

TEST(StatementBuilder, LiteralModeWritesValuesIntoTheText) {
  StatementBuilder builder(mysql_dialect(), true);
  // MySQL reads a backslash inside a string as an escape, so it is doubled like the quote. Left
  // single, the one at the end would escape the closing quote and the literal would run on into
  // the statement.
  EXPECT_EQ(builder.bind("it's \\", "text"), "'it''s \\\\'");
  // Written without quotes, since `'NULL'` would be a text of four letters.
  EXPECT_EQ(builder.bind(std::nullopt, "int"), "NULL");
  // The pattern is taken as it stands: the wildcards come from the caller and are not escaped
  // here. It is written as text although the column is an int.
  EXPECT_EQ(contains_predicate(builder, filter_column("c", "int"), "%a%"),
            "CAST(`c` AS CHAR) LIKE '%a%'");
  EXPECT_TRUE(builder.params.empty());
}

TEST(StatementBuilder, ParameterModeBindsNullAsAbsent) {
  StatementBuilder builder(postgres_dialect(), false);
  // An absent value still takes a position, so the next one is `$2`. Placeholder n thus always
  // belongs to entry n - 1 of `params`.
  EXPECT_EQ(builder.bind(std::nullopt, "date"), "$1::date");
  EXPECT_EQ(builder.bind("x", "text"), "$2::text");
  EXPECT_EQ(builder.params, (BoundValues{std::nullopt, "x"}));
  const std::vector<ParamValue> values = to_param_values(builder.params);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_TRUE(values[0].is_null());
  EXPECT_EQ(values[1], ParamValue("x"));
}

TEST(EscapeLikePattern, EscapesTheWildcardsAndTheEscape) {
  // The backslash needs escaping as well, or one typed by the user would act on the character
  // after it. `a\b%c_d` becomes `a\\b\%c\_d`.
  EXPECT_EQ(escape_like_pattern("a\\b%c_d"), "a\\\\b\\%c\\_d");
  EXPECT_EQ(escape_like_pattern(""), "");
  // Text outside ASCII passes through, as no byte of a multi-byte UTF-8 character equals one of
  // the three escaped characters.
  EXPECT_EQ(escape_like_pattern("plain é"), "plain é");
}

TEST(RequireColumn, ExactNameOnly) {
  // Kept in a local variable because the pointer found below refers into its columns.
  const TableStructure table = filter_table();
  auto found = require_column(table.columns, "name");
  ASSERT_TRUE(found.has_value());
  // Compares addresses, so a pointer to an equal copy of the column would fail.
  EXPECT_EQ(*found, &table.columns[1]);
  auto missing = require_column(table.columns, "NAME");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Unknown column `NAME`.");
}

}  // namespace
}  // namespace cv
