/*
 * Tests the building of compare plans and the grouping of type names on structures made in memory,
 * with no database behind them. The helpers col, table and index build a minimal structure, and a
 * test then sets the few fields it is about, such as row_identity, generated or identity. The
 * structures go to build_compare_plan with a dialect for each side, and the tests check the plan's
 * columns, key source, notices or error text. Running the same structures under two dialects shows
 * which rules belong to one engine.
 */
#include "core/compare/compare_plan.hpp"

#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/json/writer.hpp"

namespace cv {
namespace {

// Columns are editable unless a test says otherwise; generated and identity are set afterwards by
// the tests that need them.
StructureColumn col(std::string name, std::string type, bool editable = true) {
  StructureColumn c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.editable = editable;
  return c;
}

// Sets no index and no row identity, so a plan built from the bare result fails for want of a key
// unless the test adds one or chooses key columns.
TableStructure table(std::vector<StructureColumn> columns, ObjectKind kind = ObjectKind::table) {
  TableStructure s;
  s.object.kind = kind;
  s.object.name = "t";
  s.columns = std::move(columns);
  return s;
}

IndexInfo index(std::vector<std::string> columns, bool unique, bool primary) {
  IndexInfo i;
  i.columns = std::move(columns);
  i.unique = unique;
  i.primary = primary;
  return i;
}

// Gives the error text for a failed assertion. The error may be read only when there is no plan,
// hence the test of r first.
std::string message(const Result<ComparePlan>& r) { return r ? "ok" : r.error().message; }

TEST(TypeClass, GroupsDeclaredTypesAcrossEngines) {
  // Some rows pin the order of the tests in type_class: tinyint(1) against tinyint(4), timestamp
  // against time, and point against the types that end in int. "bit varying" is cut to bit at the
  // space, and "  Interval " shows the trimming, the lower-casing and the fall through to the base
  // name.
  const std::pair<const char*, const char*> cases[] = {
      {"integer", "integer"},     {"bigint", "integer"},     {"int8", "integer"},
      {"uint64", "integer"},      {"UInt32", "integer"},     {"bigserial", "integer"},
      {"tinyint", "integer"},     {"tinyint(4)", "integer"}, {"tinyint(1)", "bool"},
      {"boolean", "bool"},        {"bit varying", "bool"},   {"numeric(10,2)", "number"},
      {"float8", "number"},       {"double precision", "number"}, {"money", "number"},
      {"timestamp with time zone", "timestamp"}, {"datetime", "timestamp"},
      {"datetime2", "timestamp"}, {"time(3)", "time"},      {"date", "date"},
      {"jsonb", "json"},          {"bytea", "binary"},       {"longblob", "binary"},
      {"varchar(20)", "text"},    {"character varying", "text"}, {"uuid", "text"},
      {"enum('a','b')", "text"},  {"point", "point"},        {"int4[]", "integer"},
      {"  Interval ", "interval"},
  };
  // Prints the declared type on failure, since the expected class alone would not tell which row
  // broke.
  for (const auto& [type, expected] : cases) EXPECT_EQ(type_class(type), expected) << type;
}

TEST(ComparePlan, ChoosesTheKeyAndMarksWhatASyncMayWrite) {
  // Id and ID differ in case, so this pair depends on the loose name match. The column extra has
  // no partner and must not take a slot in the plan.
  TableStructure source = table({col("Id", "integer"), col("name", "text"), col("price", "numeric(10,2)"),
                                 col("img", "bytea"), col("extra", "text")});
  source.indexes = {index({"Id"}, true, true)};
  source.row_identity = {"Id"};
  // The PostgreSQL engine reports bytea as not editable in the grid.
  TableStructure target = table({col("ID", "bigint"), col("name", "varchar(20)"), col("price", "float8"),
                                 col("img", "bytea", false), col("calc", "integer", false), col("only_t", "date"),
                                 col("thumb", "bytea", false), col("tags", "bytea[]")});
  // Position 6 is thumb in the target's list. In the plan thumb sits at 5, because plan columns
  // follow the source's order and skip extra.
  target.columns[6].generated = true;
  source.columns.push_back(col("calc", "integer"));
  source.columns.push_back(col("thumb", "bytea"));
  source.columns.push_back(col("tags", "bytea[]"));
  auto plan = build_compare_plan(source, postgres_dialect(), target, postgres_dialect(), {});
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->key_source, KeySource::primary);
  // The source has eight columns by now and extra is unpaired, which leaves Id, name, price, img,
  // calc, thumb and tags at positions 0 to 6.
  ASSERT_EQ(plan->columns.size(), 7u);
  EXPECT_EQ(plan->columns[0].name, "Id");
  EXPECT_EQ(plan->columns[0].target_name, "ID");
  EXPECT_TRUE(plan->columns[0].key && plan->columns[0].compared);
  // The target's bigint is wider than the source's integer, so no value is lost and the types
  // count as matching.
  EXPECT_FALSE(plan->columns[0].type_mismatch);
  EXPECT_FALSE(plan->columns[2].type_mismatch);  // numeric against float8
  EXPECT_TRUE(plan->columns[3].synced);           // binary: written from its bytes
  EXPECT_FALSE(plan->columns[4].synced);          // not editable
  EXPECT_FALSE(plan->columns[5].synced);          // binary the server generates
  // The column is editable here, yet its class is binary and it does not take plain bytes, so the
  // grid's word is not asked.
  EXPECT_FALSE(plan->columns[6].synced);          // an array of byte strings
  EXPECT_TRUE(plan->columns[1].synced);
  // Unpaired columns are reported by name and do not make the plan fail.
  EXPECT_EQ(plan->only_in_source, std::vector<std::string>{"extra"});
  EXPECT_EQ(plan->only_in_target, std::vector<std::string>{"only_t"});
  EXPECT_EQ(plan_key_count(*plan), 1u);

  const std::string json = json::to_json(*plan);
  // Pins the field names and their order in the JSON as well as the values of the first column.
  EXPECT_TRUE(json.starts_with(
      R"({"columns":[{"name":"Id","target_name":"ID","source_type":"integer","target_type":"bigint","key":true,"compared":true,"type_mismatch":false,"synced":true},)"))
      << json;
  // The notice lists thumb alone: calc is not editable either, but it is not generated, so it is
  // still compared.
  EXPECT_NE(json.find(R"("key_source":"primary","only_in_source":["extra"],"only_in_target":["only_t"],)"
                      R"("notices":[{"kind":"not_compared","reason":"generated","columns":["thumb"],)"),
            std::string::npos)
      << json;
}

// DuckDB reads a list, a struct or a map back from its text, so a sync
// writes them though the grid does not edit them; a UNION's text may go to
// another member, and a value the server computes is its own.
TEST(ComparePlan, DuckDbNestedColumnsAreWrittenFromTheirText) {
  // The two array forms without a size and the one with a size share the closing bracket. UNION
  // matches none of the accepted forms and stays unsynced.
  const std::pair<const char*, bool> cases[] = {
      {"INTEGER[]", true}, {"VARCHAR[][]", true}, {"INTEGER[2]", true}, {"STRUCT(a INTEGER, s VARCHAR)", true},
      {"MAP(VARCHAR, INTEGER)", true}, {"UNION(num INTEGER, s VARCHAR)", false}};
  for (const auto& [type, synced] : cases) {
    SCOPED_TRACE(type);
    // The columns v and g have the same type and neither is editable, so the generated mark set on
    // g below is the one difference between them.
    TableStructure source = table({col("id", "INTEGER"), col("v", type, false), col("g", type, false)});
    source.row_identity = {"id"};
    // A copy, so marking g as generated leaves the source as it was.
    TableStructure target = source;
    target.columns[2].generated = true;
    auto plan = build_compare_plan(source, duckdb_dialect(), target, duckdb_dialect(), {});
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->columns[1].synced, synced);
    // Being generated wins over the nested type, even for a type that is written from its text.
    EXPECT_FALSE(plan->columns[2].synced);
    // Elsewhere the grid's word stands.
    auto other = build_compare_plan(source, postgres_dialect(), target, postgres_dialect(), {});
    ASSERT_TRUE(other) << other.error().message;
    // The same structures under PostgreSQL: the text rule is DuckDB's alone, so the uneditable v
    // is not synced.
    EXPECT_FALSE(other->columns[1].synced);
  }
}

// A MySQL BIT stores the bytes it is given as its bits, so a sync writes it
// though the grid does not edit it; elsewhere a bit type is the grid's.
TEST(ComparePlan, MysqlBitsAreWrittenFromTheirBytes) {
  // Neither b nor p is editable, so a true synced mark can come only from the rule for types that
  // take bytes.
  TableStructure source = table({col("id", "int(11)"), col("b", "bit(8)", false), col("p", "point", false)});
  source.row_identity = {"id"};
  auto plan = build_compare_plan(source, mysql_dialect(), source, mysql_dialect(), {});
  ASSERT_TRUE(plan) << plan.error().message;
  // The class of bit(8) is bool, not binary; it is the byte test under the MySQL flavor that lets
  // it through.
  EXPECT_TRUE(plan->columns[1].synced);
  EXPECT_FALSE(plan->columns[2].synced);
  auto other = build_compare_plan(source, postgres_dialect(), source, postgres_dialect(), {});
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_FALSE(other->columns[1].synced);
}

// Each case starts from two equal tables and changes only what it is about. Success and failure
// are both reduced to one string, so a single loop can check them.
TEST(ComparePlan, KeySelectionCases) {
  // Builds a new structure at each call, so the changes made to one case cannot reach another or
  // the other side.
  const auto two = [] {
    return table({col("a", "integer"), col("b", "text"), col("doc", "json"), col("price", "numeric")});
  };
  struct Case {
    const char* name;
    TableStructure source;
    TableStructure target;
    DataCompareOptions options;
    std::string expected;  // the failure, or the key names joined and the source
  };
  std::vector<Case> cases;
  {
    // Both sides are of a wrong kind here, so the expected text shows that the target's kind is
    // checked before the source's.
    Case c{"target view is tested first", two(), two(), {}, "The target must be a table."};
    c.source.object.kind = ObjectKind::index;
    c.target.object.kind = ObjectKind::view;
    cases.push_back(c);
  }
  {
    Case c{"source index refused", two(), two(), {}, "The source must be a table or view."};
    c.source.object.kind = ObjectKind::index;
    cases.push_back(c);
  }
  {
    // No row identity is set, so the key comes from the search through the unique indexes.
    Case c{"materialized view source", two(), two(), {}, "a|unique"};
    c.source.object.kind = ObjectKind::materialized_view;
    c.source.indexes = {index({"a"}, true, false)};
    cases.push_back(c);
  }
  {
    // The same columns as the primary key, but b first: the key keeps the order of the identity
    // and is not labelled primary.
    Case c{"row identity in another order is unique", two(), two(), {}, "b,a|unique"};
    c.source.indexes = {index({"a", "b"}, true, true)};
    c.source.row_identity = {"b", "a"};
    cases.push_back(c);
  }
  {
    Case c{"row identity equal to the primary key", two(), two(), {}, "a,b|primary"};
    c.source.indexes = {index({"a", "b"}, true, true)};
    c.source.row_identity = {"a", "b"};
    cases.push_back(c);
  }
  {
    Case c{"primary key missing on the target falls back to a unique index", two(), two(), {}, "b|unique"};
    // Added to the source only, so neither the row identity nor the primary index on id can be
    // used and the search goes on to the index on b.
    c.source.columns.push_back(col("id", "integer"));
    c.source.indexes = {index({"id"}, true, true), index({"b"}, true, false)};
    c.source.row_identity = {"id"};
    cases.push_back(c);
  }
  {
    Case c{"a whole-row match is no key", two(), two(), {},
           "The source has no primary or unique key the target also has. Choose key columns that identify a row."};
    // Both columns are shared, so without full_row_key this identity would be accepted as the key
    // a, b.
    c.source.row_identity = {"a", "b"};
    c.source.full_row_key = true;
    cases.push_back(c);
  }
  {
    // No index is needed when the key is chosen, and the order of the choice is kept.
    Case c{"chosen keys", two(), two(), {}, "b,a|chosen"};
    c.options.key_columns = {"b", "a"};
    cases.push_back(c);
  }
  {
    Case c{"chosen names match exactly", two(), two(), {}, "Key column `A` is not in both tables."};
    // Column pairing would accept a difference in case, but an option must use the source's own
    // spelling.
    c.options.key_columns = {"A"};
    cases.push_back(c);
  }
  {
    Case c{"chosen twice", two(), two(), {}, "Key column `a` is chosen twice."};
    // Both names are shared, so the first check passes and the repeat is found in the later loop
    // over the key.
    c.options.key_columns = {"a", "a"};
    cases.push_back(c);
  }
  {
    Case c{"json cannot be a key", two(), two(), {}, "`doc` (json) cannot be part of a key."};
    // The column is in both tables, so what refuses it is its type.
    c.options.key_columns = {"doc"};
    cases.push_back(c);
  }
  {
    Case c{"compared column not shared", two(), two(), {}, "Column `nope` is not in both tables."};
    // A valid key is needed to get as far as the check of the listed columns; without it the
    // missing key would be reported first.
    c.options.key_columns = {"a"};
    c.options.columns = {"nope"};
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    // Both sides use PostgreSQL, so the MySQL rule about bytes against text plays no part in these
    // cases.
    auto plan = build_compare_plan(c.source, postgres_dialect(), c.target, postgres_dialect(), c.options);
    std::string got;
    if (plan) {
      // Names are joined in plan order, so "b,a" also proves that the key columns keep their
      // order.
      for (const auto& column : plan->columns) {
        if (column.key) got += (got.empty() ? "" : ",") + column.name;
      }
      got += plan->key_source == KeySource::primary ? "|primary"
             : plan->key_source == KeySource::unique ? "|unique"
                                                      : "|chosen";
    } else {
      got = plan.error().message;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// On MariaDB and MySQL a key of bytes on one side and text on the other
// pairs no row, so it is refused; bytes against bytes, or text against
// text, pair as before.
TEST(ComparePlan, AMySqlKeyOfBytesAgainstTextIsRefused) {
  const auto plan_of = [](const char* source_type, const char* target_type) {
    TableStructure source = table({col("k", source_type), col("v", "int")});
    TableStructure target = table({col("k", target_type), col("v", "int")});
    // The row identity alone supplies the key here; the tables have no index.
    source.row_identity = {"k"};
    auto plan = build_compare_plan(source, mysql_dialect(), target, mysql_dialect(), DataCompareOptions{});
    return plan ? std::string("ok") : plan.error().message;
  };
  EXPECT_EQ(plan_of("varchar(10)", "varbinary(10)"),
            "Key column `k` holds bytes on one side and not on the other (varchar(10) against varbinary(10)): rows "
            "cannot be paired by it. Choose key columns of the same kind on both sides.");
  // Checks the opposite direction, bytes in the source and text in the target, and leaves the
  // wording to the case above.
  EXPECT_NE(plan_of("binary(4)", "char(4)"), "ok");
  // Only the kind has to agree; a different length on the two sides is no reason to refuse the
  // key.
  EXPECT_EQ(plan_of("varbinary(10)", "varbinary(12)"), "ok");
  EXPECT_EQ(plan_of("varchar(10)", "varchar(12)"), "ok");
}

TEST(ComparePlan, ListedColumnsLimitWhatIsCompared) {
  TableStructure source = table({col("id", "integer"), col("name", "text"), col("price", "numeric")});
  source.row_identity = {"id"};
  DataCompareOptions options;
  // The key column id is not listed, yet it has to appear among the compared columns below.
  options.columns = {"price"};
  auto plan = build_compare_plan(source, postgres_dialect(), source, mysql_dialect(), options);
  ASSERT_TRUE(plan) << message(plan);
  EXPECT_EQ(plan_source_columns(*plan), (std::vector<std::string>{"id", "price"}));
  // The column that was left out stays in the plan with compared set to false, so the plan still
  // describes the whole pairing.
  EXPECT_FALSE(plan->columns[1].compared);
  // The byte-equal partner wins over one equal but for case.
  TableStructure target = table({col("id", "integer"), col("Name", "text"), col("name", "text"),
                                 col("price", "numeric")});
  // Name stands before name in the target, so a single pass that ignores case would have picked
  // the wrong one.
  plan = build_compare_plan(source, postgres_dialect(), target, postgres_dialect(), {});
  ASSERT_TRUE(plan) << message(plan);
  EXPECT_EQ(plan->columns[1].target_name, "name");
  // The column that lost the match is reported as existing only in the target.
  EXPECT_EQ(plan->only_in_target, std::vector<std::string>{"Name"});
}

// A column the target computes from its others is compared only when
// named: a sync could never make it match. A numbering column is compared.
TEST(ComparePlan, AColumnTheTargetComputesIsComparedOnlyWhenNamed) {
  TableStructure source = table({col("id", "integer"), col("a", "integer"), col("g", "integer"), col("n", "integer")});
  source.row_identity = {"id"};
  TableStructure target = source;
  // The column g is computed by the target. The column n below is generated as well, but its
  // identity mark keeps it among the compared ones.
  target.columns[2].generated = true;
  target.columns[2].editable = false;
  target.columns[3].generated = true;
  target.columns[3].identity = true;
  auto plan = build_compare_plan(source, postgres_dialect(), target, postgres_dialect(), {});
  ASSERT_TRUE(plan) << message(plan);
  // With no columns listed, g is the one left out; it keeps its slot at position 2 of the plan.
  EXPECT_EQ(plan_source_columns(*plan), (std::vector<std::string>{"id", "a", "n"}));
  EXPECT_FALSE(plan->columns[2].synced);
  // What is left out is said, by column and reason: the numbering column is compared.
  ASSERT_EQ(plan->notices.size(), 1u);
  EXPECT_EQ(plan->notices[0].kind, "not_compared");
  EXPECT_EQ(plan->notices[0].reason, "generated");
  EXPECT_EQ(plan->notices[0].columns, std::vector<std::string>{"g"});
  DataCompareOptions named;
  // Naming g brings it in and leaves out a and n, while id stays as the key.
  named.columns = {"g"};
  plan = build_compare_plan(source, postgres_dialect(), target, postgres_dialect(), named);
  ASSERT_TRUE(plan) << message(plan);
  EXPECT_EQ(plan_source_columns(*plan), (std::vector<std::string>{"id", "g"}));
  // Columns the user leaves out are the user's choice, not news.
  EXPECT_TRUE(plan->notices.empty());
  // As the key it is compared whatever is named.
  target.row_identity = {"g"};
  DataCompareOptions keyed;
  // No column list is given, so g would be left out as computed; being the key overrides that. It
  // also moves to the front, ahead of id, and the others follow in source order.
  keyed.key_columns = {"g"};
  plan = build_compare_plan(source, postgres_dialect(), target, postgres_dialect(), keyed);
  ASSERT_TRUE(plan) << message(plan);
  EXPECT_EQ(plan_source_columns(*plan), (std::vector<std::string>{"g", "id", "a", "n"}));
}

// The notice reads as the window shows it, for one column or several.
TEST(ComparePlan, TheNoticeOfColumnsLeftOutNamesThemAll) {
  // One name and three names cover both wordings, the joining by comma and "and", and the change
  // from "it" to "them" inside the reason.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"g"}, "Column g is not compared: the target computes it from its other columns, so rows that differ only "
              "there count as identical. Tick its Compare box to compare it."},
      {{"g", "h", "i"}, "Columns g, h and i are not compared: the target computes them from its other columns, so "
                        "rows that differ only there count as identical. Tick their Compare boxes to compare them."},
  };
  for (const auto& [computed, text] : cases) {
    TableStructure source = table({col("id", "integer")});
    source.row_identity = {"id"};
    for (const std::string& name : computed) source.columns.push_back(col(name, "integer"));
    TableStructure target = source;
    // Starts at 1 to leave id an ordinary column; as the key it would be compared in any case.
    for (std::size_t i = 1; i < target.columns.size(); ++i) target.columns[i].generated = true;
    auto plan = build_compare_plan(source, postgres_dialect(), target, postgres_dialect(), {});
    ASSERT_TRUE(plan) << message(plan);
    ASSERT_EQ(plan->notices.size(), 1u);
    // The names must come in the source's column order, which is also the order used in the text.
    EXPECT_EQ(plan->notices[0].columns, computed);
    EXPECT_EQ(plan->notices[0].text, text);
  }
}

}  // namespace
}  // namespace cv
