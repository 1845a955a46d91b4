// The read path of CQL SELECT statements.
#include "core/sql/cql_read_path.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace cv {
namespace {

// The schema is left unset, which the JSON test below expects to be written as null.
ObjectRef cql_table(std::string keyspace, std::string name) {
  ObjectRef table;
  table.kind = ObjectKind::table;
  table.database = std::move(keyspace);
  table.name = std::move(name);
  return table;
}

// Partition key (a, b), clustering column c.
std::vector<KeyRole> two_part_key() {
  // The last member is the descending flag. The clustering column is there to show that it plays
  // no part in the verdict.
  return {{"a", KeyRoleKind::partition, false},
          {"b", KeyRoleKind::partition, false},
          {"c", KeyRoleKind::clustering, true}};
}

// Unquoted names are expected in lower case and double-quoted ones unchanged. Text in single
// quotes is a string, not a name, so it gives no target either as the table or after the keyspace.
// A comment before SELECT is skipped, and a comment alone leaves no token to read.
TEST(CqlSelectTarget, NamesAndKeyspaces) {
  struct Case {
    const char* text;
    const char* current;
    std::optional<ObjectRef> target;
  };
  const Case cases[] = {
      {"SELECT * FROM Shop.Orders", "", cql_table("shop", "orders")},
      {"select a from \"Shop\".\"My \"\"T\"\"\"", "", cql_table("Shop", "My \"T\"")},
      {"SELECT * FROM orders WHERE a = 1", "ks", cql_table("ks", "orders")},
      {"SELECT * FROM orders", "", std::nullopt},
      {"SELECT * FROM", "ks", std::nullopt},
      {"SELECT now()", "ks", std::nullopt},
      {"SELECT * FROM 'x'", "ks", std::nullopt},
      {"SELECT * FROM ks.'x'", "ks", std::nullopt},
      {"INSERT INTO t (a) VALUES (1)", "ks", std::nullopt},
      {"-- only a comment", "ks", std::nullopt},
      {"/* lead */ SELECT * FROM t", "ks", cql_table("ks", "t")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cql_select_target(c.text, c.current), c.target);
  }
}

// The rows pin down how operators that contain "=" are classed: ">=", "<=" and "!=" must be other,
// not equality. A bare column is still recorded, as other, while "1 = a" gives an empty list
// because its first token is no identifier.
TEST(RecordCqlRestriction, ClassesAndColumns) {
  struct Case {
    const char* predicate;
    std::vector<CqlRestriction> recorded;
  };
  const Case cases[] = {
      {"a = 1", {{"a", RestrictionClass::equality}}},
      {"a >= 1", {{"a", RestrictionClass::other}}},
      {"a <= 1", {{"a", RestrictionClass::other}}},
      {"a != 1", {{"a", RestrictionClass::other}}},
      {"a > 1", {{"a", RestrictionClass::other}}},
      {"A IN (1, 2)", {{"a", RestrictionClass::in}}},
      {"tags CONTAINS 'x'", {{"tags", RestrictionClass::other}}},
      {"(a, b) IN ((1, 2))", {{"a", RestrictionClass::in}, {"b", RestrictionClass::in}}},
      {"(a, \"B\") = (1, 2)",
       {{"a", RestrictionClass::equality}, {"B", RestrictionClass::equality}}},
      {"token(a) > 100", {{"token", RestrictionClass::other}}},
      {"a", {{"a", RestrictionClass::other}}},
      {"1 = a", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.predicate);
    std::vector<Token> tokens = tokenize_sql(c.predicate, Flavor::cql);
    // The function takes significant tokens, so blanks are removed first. Left in, a blank at the
    // front would be taken for the column position.
    std::erase_if(tokens, [](const Token& t) { return !is_significant(t); });
    std::vector<CqlRestriction> recorded;
    record_cql_restriction(c.predicate, tokens, recorded);
    EXPECT_EQ(recorded, c.recorded);
  }
}

// The messages are written out again instead of shared with the code, so a change of wording there
// has to be repeated here. The key is (a, b) throughout, which is why the partial message names
// both columns even when just one is unrestricted.
TEST(AnalyzeCqlRead, Verdicts) {
  const char* kAllow =
      "ALLOW FILTERING: Cassandra reads whole partitions and discards rows that do not match. It "
      "can be slow and time out on large tables.";
  const char* kFull = "Full table scan: without WHERE every partition on every node is read.";
  const char* kToken = "Token range scan: reads the partitions whose token falls in the range.";
  const char* kSingle = "Single-partition read. Partition key fully specified, no ALLOW FILTERING.";
  const char* kMulti =
      "Multi-partition read: IN on the partition key queries several partitions, often on several "
      "nodes.";
  const char* kPartial =
      "The partition key (a, b) is not fully restricted with = or IN; Cassandra rejects this "
      "without ALLOW FILTERING or an index.";
  struct Case {
    const char* text;
    AdviceLevel level;
    const char* message;
  };
  // Several rows fix the order of the checks: a token range wins over a fully specified key, and
  // ALLOW FILTERING wins over both. In "a = 1 LIMIT 5 AND b = 2" the clause ends at LIMIT, so b is
  // never recorded. A quoted "A" keeps its case and does not match column a, whereas the unquoted
  // A does.
  const Case cases[] = {
      {"SELECT * FROM t", AdviceLevel::caution, kFull},
      {"SELECT * FROM t ALLOW FILTERING", AdviceLevel::caution, kAllow},
      {"SELECT * FROM t WHERE a = 1 AND b = 2", AdviceLevel::good, kSingle},
      {"select * from t where A = 1 and B = 2 and c > 3", AdviceLevel::good, kSingle},
      {"SELECT * FROM t WHERE a = 1 AND b IN (2, 3)", AdviceLevel::info, kMulti},
      {"SELECT * FROM t WHERE a = 1", AdviceLevel::caution, kPartial},
      {"SELECT * FROM t WHERE a = 1 AND b >= 2", AdviceLevel::caution, kPartial},
      {"SELECT * FROM t WHERE token(a, b) > 100 AND a = 1 AND b = 2", AdviceLevel::info, kToken},
      {"SELECT * FROM t WHERE token(a, b) > 100 ALLOW FILTERING", AdviceLevel::caution, kAllow},
      {"SELECT * FROM t WHERE a = 1 AND b = 2 ALLOW FILTERING", AdviceLevel::caution, kAllow},
      {"SELECT * FROM t WHERE (a, b) IN ((1, 2), (3, 4))", AdviceLevel::info, kMulti},
      {"SELECT * FROM t WHERE (a, b) = (1, 2) AND c = 3", AdviceLevel::good, kSingle},
      {"SELECT * FROM t WHERE a = 1 AND b = 2 ORDER BY c LIMIT 5", AdviceLevel::good, kSingle},
      {"SELECT * FROM t WHERE a = 1 LIMIT 5 AND b = 2", AdviceLevel::caution, kPartial},
      {"SELECT * FROM t WHERE a = 1 AND b = 2;", AdviceLevel::good, kSingle},
      {"SELECT * FROM t WHERE \"a\" = 1 AND b = 2", AdviceLevel::good, kSingle},
      {"SELECT * FROM t WHERE \"A\" = 1 AND b = 2", AdviceLevel::caution, kPartial},
  };
  const ObjectRef table = cql_table("ks", "t");
  const std::vector<KeyRole> keys = two_part_key();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ReadAdvice> advice = analyze_cql_read(c.text, table, keys);
    // Stops the test before the pointer reads below if there is no advice.
    ASSERT_TRUE(advice.has_value());
    EXPECT_EQ(advice->level, c.level);
    EXPECT_EQ(advice->message, c.message);
    EXPECT_EQ(advice->object, table);
    EXPECT_EQ(advice->keys, keys);
  }
}

// The comment and the empty text leave no significant token, so the function has to test for an
// empty list before it looks at the first one. UPDATE is refused despite its WHERE clause.
TEST(AnalyzeCqlRead, NotASelectGivesNoAdvice) {
  const std::vector<KeyRole> keys = two_part_key();
  for (const char* text : {"INSERT INTO t (a) VALUES (1)", "UPDATE t SET x = 1 WHERE a = 1",
                           "-- a comment alone", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(analyze_cql_read(text, cql_table("ks", "t"), keys).has_value());
  }
}

// With an empty key list no column can fail the check, so the level is good although x is not
// known to be a key column.
TEST(AnalyzeCqlRead, NoPartitionColumnIsASinglePartitionRead) {
  const auto advice = analyze_cql_read("SELECT * FROM t WHERE x = 1", cql_table("ks", "t"), {});
  ASSERT_TRUE(advice.has_value());
  EXPECT_EQ(advice->level, AdviceLevel::good);
}

TEST(ReadAdvice, JsonForm) {
  ReadAdvice advice{"Full table scan: without WHERE every partition on every node is read.",
                    cql_table("ks", "t"),
                    {{"a", KeyRoleKind::partition, false}},
                    AdviceLevel::caution};
  // The comparison is on exact text, so the order of the members and the lack of blanks are part
  // of what is tested. The adjacent raw strings join into one literal.
  EXPECT_EQ(json::to_json(advice),
            R"({"level":"caution","message":"Full table scan: without WHERE every partition on )"
            R"(every node is read.","object":{"kind":"table","database":"ks","schema":null,)"
            R"("name":"t"},"keys":[{"column":"a","role":"partition","descending":false}]})");
}

}  // namespace
}  // namespace cv
