/*
 * Checks how named parameters are found in a statement and paired with the user's values.
 * Discovery is tested by itself over several flavors, then through binding, which runs the same
 * discovery first. Pairing is tested in both modes, by order of first appearance and by the number
 * in the name, including the cases that switch from one to the other. A count mismatch must come
 * back as an error that states both numbers.
 */
#include "core/sql/params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv {
namespace {

using Names = std::vector<std::string>;

}  // namespace

// Declared in cv itself, between the two unnamed namespaces, because GoogleTest finds it by
// argument-dependent lookup, which does not look inside an unnamed namespace.
void PrintTo(const ParamBinding& b, std::ostream* os) {
  *os << b.name << "=" << (b.value ? *b.value : std::string("NULL"));
}

namespace {

TEST(NamedParameters, ListsDistinctNamesInOrder) {
  struct Case {
    const char* name;
    Flavor flavor;
    const char* statement;
    Names expected;
  };
  // "@@version" must not yield a name, nor must the braces of a Cypher map be read as a ClickHouse
  // parameter. A name of digits counts in Cypher ($0), while PostgreSQL's $1 stays positional.
  const Case cases[] = {
      {"bigquery", Flavor::bigquery, "SELECT @a, @b, @a", {"a", "b"}},
      {"bigquery system variable", Flavor::bigquery, "SELECT @@version, @x", {"x"}},
      {"cypher", Flavor::cypher, "MATCH (n {id: $id}) RETURN $id, $0", {"id", "0"}},
      {"clickhouse", Flavor::clickhouse, "SELECT {id:UInt32}, {id:UInt32}, {m:Map(String, UInt8)}", {"id", "m"}},
      {"postgres has no named parameters", Flavor::postgres, "SELECT $name, $1", {}},
      {"sqlite names are not bound by name", Flavor::sqlite, "SELECT $name, :x, @y", {}},
      {"names in strings do not count", Flavor::bigquery, "SELECT '@a'", {}},
      {"names compare byte for byte", Flavor::bigquery, "SELECT @a, @A", {"a", "A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(named_parameters(c.statement, c.flavor), c.expected);
  }
}

std::vector<ParamBinding> bind(const char* statement, Flavor flavor, std::vector<TextParam> values) {
  auto result = bind_named_parameters(statement, flavor, values);
  // EXPECT rather than ASSERT, since ASSERT can only return from a void function; a failed binding
  // is reported here and yields an empty list.
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
  return result ? *result : std::vector<ParamBinding>{};
}

TEST(NamedParameters, BindsInOrderOfFirstAppearance) {
  EXPECT_EQ(bind("SELECT @a, @b, @a", Flavor::bigquery, {"1", std::nullopt}),
            (std::vector<ParamBinding>{{"a", "1"}, {"b", std::nullopt}}));
  EXPECT_EQ(bind("SELECT 1", Flavor::bigquery, {}), std::vector<ParamBinding>{});
}

TEST(NamedParameters, BindsNumberedNamesByTheirNumber) {
  EXPECT_EQ(bind("RETURN $p2, $p1", Flavor::cypher, {"x", "y"}),
            (std::vector<ParamBinding>{{"p2", "y"}, {"p1", "x"}}));
  EXPECT_EQ(bind("RETURN $p2, $p1", Flavor::cypher, {"x", "y"}).front().value, "y");
  // p3 lies beyond two values: all names take values in order.
  EXPECT_EQ(bind("RETURN $p1, $p3", Flavor::cypher, {"x", "y"}),
            (std::vector<ParamBinding>{{"p1", "x"}, {"p3", "y"}}));
  // "p" alone is no number, and one such name turns the mode off for all.
  EXPECT_EQ(bind("RETURN $p2, $p", Flavor::cypher, {"x", "y"}),
            (std::vector<ParamBinding>{{"p2", "x"}, {"p", "y"}}));
  EXPECT_EQ(bind("SELECT {p2:String}, {p1:String}", Flavor::clickhouse, {"x", "y"}),
            (std::vector<ParamBinding>{{"p2", "y"}, {"p1", "x"}}));
}

TEST(NamedParameters, RefusesAWrongNumberOfValues) {
  // Three values match the three occurrences but not the two distinct names, so they are refused.
  const std::vector<TextParam> values = {"1", "2", "3"};
  const auto result = bind_named_parameters("SELECT @a, @b, @a", Flavor::bigquery, values);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(result.error().message, "The statement has 2 parameter(s) but 3 value(s) were given.");

  const auto none = bind_named_parameters("SELECT @a", Flavor::bigquery, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "The statement has 1 parameter(s) but 0 value(s) were given.");
}

}  // namespace
}  // namespace cv
