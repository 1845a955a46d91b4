/*
 * Pins the exact JSON text of plan nodes, row counts and key roles by comparing whole strings, so
 * a change of field order, number format or null handling fails here. The plan tests build their
 * nodes from one helper that sets just a label, then fill in the fields under test. Absent
 * optionals are expected as null and empty lists as [], never left out.
 */
#include "core/engine/records.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace cv {
namespace {

// Everything but the label keeps its default: the optionals are empty and both lists have no
// entries.
PlanNode leaf(std::string label) {
  PlanNode node;
  node.label = std::move(label);
  return node;
}

TEST(PlanNodeJson, LeafWritesNullsAndEmptyLists) {
  EXPECT_EQ(json::to_json(leaf("Seq Scan")),
            R"({"label":"Seq Scan","detail":null,"cost":null,"rows":null,"actual_ms":null,)"
            R"("actual_rows":null,"loops":null,"props":[],"children":[]})");
}

TEST(PlanNodeJson, NumbersUseTheShortestFormAndNonFiniteIsNull) {
  struct Case {
    double value;
    const char* text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Whole doubles keep a ".0" so they still read as floating point. The pair 9999999999999998 and
  // 1e16 marks where plain digits give way to an exponent. JSON has no NaN or infinity, hence null
  // for those.
  const Case cases[] = {
      {1000, "1000.0"}, {0.5, "0.5"},
      {1234, "1234.0"}, {0.001234, "0.001234"},
      {1e21, "1e21"},   {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},   {9999999999999998, "9999999999999998.0"},
      {0, "0.0"},       {nan, "null"},
      {inf, "null"},    {-inf, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PlanNode node = leaf("n");
    // One optional double carries each value; the other fields stay null, so only the number's
    // text differs between cases.
    node.actual_ms = c.value;
    const std::string expected = std::string(R"({"label":"n","detail":null,"cost":null,)") +
                                 R"("rows":null,"actual_ms":)" + c.text +
                                 R"(,"actual_rows":null,"loops":null,"props":[],"children":[]})";
    EXPECT_EQ(json::to_json(node), expected);
  }
}

TEST(PlanNodeJson, WritesEveryFieldPropertiesInOrderAndNestedChildren) {
  PlanNode root = leaf("Hash Join");
  root.detail = "Hash Cond: (a.id = b.id)";
  root.cost = 12.5;
  root.rows = 1000;
  root.actual_ms = 0.25;
  root.actual_rows = 998;
  root.loops = 1;
  // The same name twice shows that properties are neither merged nor sorted.
  root.props = {{"Filter", "x > 1"}, {"Filter", "y < 2"}};
  PlanNode middle = leaf("Hash");
  // The quotes inside the label must come out escaped.
  PlanNode bottom = leaf("Index \"Scan\"");
  middle.children.push_back(bottom);
  root.children.push_back(middle);
  root.children.push_back(leaf("Seq Scan"));
  // The tail stops right after the "children" key, so each use appends that node's own list.
  constexpr const char* kEmptyTail =
      R"("detail":null,"cost":null,"rows":null,"actual_ms":null,"actual_rows":null,)"
      R"("loops":null,"props":[],"children":)";
  // The first piece needs the j delimiter because its text contains )" after b.id, which would end
  // a plain raw string. The brackets in "[]}]}" close, in turn, the innermost empty list, the
  // index node, the list of "Hash" and "Hash" itself.
  const std::string expected =
      std::string(R"j({"label":"Hash Join","detail":"Hash Cond: (a.id = b.id)","cost":12.5,)j") +
      R"("rows":1000.0,"actual_ms":0.25,"actual_rows":998.0,"loops":1.0,)" +
      R"("props":[["Filter","x > 1"],["Filter","y < 2"]],"children":[)" + R"({"label":"Hash",)" +
      kEmptyTail + R"([{"label":"Index \"Scan\"",)" + kEmptyTail +
      "[]}]},{\"label\":\"Seq Scan\"," + kEmptyTail + "[]}]}";
  EXPECT_EQ(json::to_json(root), expected);
}

TEST(SmallResultJson, RowCountsAndKeyRoles) {
  EXPECT_EQ(json::to_json(RowCount{1200, false}), R"({"count":1200,"exact":false})");
  EXPECT_EQ(json::to_json(RowCount{0, true}), R"({"count":0,"exact":true})");
  // The count is signed, so a negative value is written as it is.
  EXPECT_EQ(json::to_json(RowCount{-1, true}), R"({"count":-1,"exact":true})");

  EXPECT_EQ(json::to_json(std::vector<KeyRole>{}), "[]");
  EXPECT_EQ(json::to_json(std::vector<KeyRole>{{"tenant", KeyRoleKind::partition, false},
                                               {"at", KeyRoleKind::clustering, true}}),
            R"([{"column":"tenant","role":"partition","descending":false},)"
            R"({"column":"at","role":"clustering","descending":true}])");
}

}  // namespace
}  // namespace cv
