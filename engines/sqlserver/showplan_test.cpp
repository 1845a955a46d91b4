// Showplan documents as plan trees: small documents in the layout the
// server writes (estimated and actual plans, batches, parallel operators,
// subqueries in predicates), names by namespace, numbers that do not read,
// and documents that are not well-formed.
#include "engines/sqlserver/showplan.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace cv::sqlserver {
namespace {

std::string document(std::string_view statements) {
  return fmt::format(
      R"x(<ShowPlanXML xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" Version="1.564" Build="16.0.1000.6" )x"
      R"x(xmlns="http://schemas.microsoft.com/sqlserver/2004/07/showplan"><BatchSequence><Batch><Statements>{})x"
      R"x(</Statements></Batch></BatchSequence></ShowPlanXML>)x",
      statements);
}

// The statement text ends in a carriage return, a line feed and two blanks. The first two are
// written as character references because XML turns literal line breaks in an attribute into
// blanks; all four have to be trimmed away. ColumnReference carries Schema and Table as well, but
// only an Object may name what the operator reads. AvgRowSize stands before Parallel here and
// comes last in the expected outline, since the reader follows its own list of attributes and not
// the document's order.
constexpr std::string_view kScan =
    R"x(<StmtSimple StatementText="SELECT id, total FROM dbo.Orders&#xD;&#xA;  " StatementId="1" StatementCompId="1" )x"
    R"x(StatementType="SELECT" RetrievedFromCache="false" StatementSubTreeCost="0.0032853" StatementEstRows="3">)x"
    R"x(<StatementSetOptions ANSI_NULLS="true" QUOTED_IDENTIFIER="true"/>)x"
    R"x(<QueryPlan CachedPlanSize="16" CompileTime="1" CompileCPU="1" CompileMemory="104">)x"
    R"x(<RelOp NodeId="0" PhysicalOp="Clustered Index Scan" LogicalOp="Clustered Index Scan" EstimateRows="3" )x"
    R"x(EstimateIO="0.003125" EstimateCPU="0.0001603" AvgRowSize="19" EstimatedTotalSubtreeCost="0.0032853" )x"
    R"x(TableCardinality="3" Parallel="0" EstimateRebinds="0" EstimateRewinds="0" EstimatedExecutionMode="Row">)x"
    R"x(<OutputList><ColumnReference Database="[shop]" Schema="[dbo]" Table="[Orders]" Column="id"/></OutputList>)x"
    R"x(<IndexScan Ordered="0" ForcedIndex="0" ForceScan="0" NoExpandHint="0" Storage="RowStore">)x"
    R"x(<Object Database="[shop]" Schema="[dbo]" Table="[Orders]" Index="[PK_Orders]" IndexKind="Clustered"/>)x"
    R"x(</IndexScan></RelOp></QueryPlan></StmtSimple>)x";

// A join over a filtered scan and a seek; the seek's key and the join's
// residual are not predicates shown on their own.
constexpr std::string_view kJoin =
    R"x(<StmtSimple StatementText="SELECT o.id FROM dbo.Orders o JOIN dbo.Lines l ON l.order_id = o.id WHERE o.total > 100" )x"
    R"x(StatementType="SELECT" StatementSubTreeCost="0.02" StatementEstRows="40"><QueryPlan>)x"
    R"x(<RelOp NodeId="0" PhysicalOp="Hash Match" LogicalOp="Inner Join" EstimateRows="40" EstimatedTotalSubtreeCost="0.02">)x"
    R"x(<Hash><HashKeysBuild/><ProbeResidual><ScalarOperator ScalarString="[l].[order_id]=[o].[id]"/></ProbeResidual>)x"
    R"x(<RelOp NodeId="1" PhysicalOp="Clustered Index Scan" LogicalOp="Clustered Index Scan" EstimateRows="2" EstimatedTotalSubtreeCost="0.003">)x"
    R"x(<IndexScan><Object Schema="[dbo]" Table="[Orders]" Index="[PK_Orders]" Alias="[o]"/>)x"
    R"x(<Predicate><ScalarOperator ScalarString="[shop].[dbo].[Orders].[total] as [o].[total]&gt;(100.00)">)x"
    R"x(<Compare CompareOp="GT"><ScalarOperator><Identifier/></ScalarOperator></Compare></ScalarOperator></Predicate>)x"
    R"x(</IndexScan></RelOp>)x"
    R"x(<RelOp NodeId="2" PhysicalOp="Index Seek" LogicalOp="Index Seek" EstimateRows="20" EstimatedTotalSubtreeCost="0.01" Parallel="0">)x"
    R"x(<IndexScan><Object Schema="[dbo]" Table="[Lines]" Index="[IX_Lines_order]"/><SeekPredicates><SeekPredicateNew>)x"
    R"x(<SeekKeys><Prefix ScanType="EQ"><RangeExpressions><ScalarOperator ScalarString="[o].[id]"/></RangeExpressions>)x"
    R"x(</Prefix></SeekKeys></SeekPredicateNew></SeekPredicates><Object Schema="[dbo]" Table="[Other]"/></IndexScan></RelOp>)x"
    R"x(</Hash></RelOp></QueryPlan></StmtSimple>)x";

// An actual plan: one operator on four threads, then the statement's times.
constexpr std::string_view kMeasured =
    R"x(<StmtSimple StatementText="SELECT COUNT(*) FROM dbo.Big" StatementType="SELECT"><QueryPlan DegreeOfParallelism="4">)x"
    R"x(<QueryTimeStats CpuTime="3" ElapsedTime="1"/>)x"
    R"x(<RelOp NodeId="0" PhysicalOp="Clustered Index Scan" LogicalOp="Clustered Index Scan" EstimateRows="100" )x"
    R"x(EstimatedTotalSubtreeCost="1.5" Parallel="1" EstimatedExecutionMode="Batch"><RunTimeInformation>)x"
    R"x(<RunTimeCountersPerThread Thread="1" ActualRows="10" ActualExecutions="1" ActualElapsedms="5"/>)x"
    R"x(<RunTimeCountersPerThread Thread="2" ActualRows="20" ActualExecutions="1" ActualElapsedms="9"/>)x"
    R"x(<RunTimeCountersPerThread Thread="3" ActualRows="30" ActualExecutions="1" ActualElapsedms="7"/>)x"
    R"x(<RunTimeCountersPerThread Thread="4" ActualRows="40" ActualExecutions="1" ActualElapsedms="8"/>)x"
    R"x(</RunTimeInformation><IndexScan><Object Schema="[dbo]" Table="[Big]" Index="[PK_Big]"/></IndexScan></RelOp>)x"
    R"x(<QueryTimeStats CpuTime="20" ElapsedTime="12.5"/></QueryPlan></StmtSimple>)x";

// A filter whose predicate holds a subquery with a plan of its own.
constexpr std::string_view kSubquery =
    R"x(<StmtSimple StatementText="SELECT 1 WHERE EXISTS (SELECT * FROM t WHERE a = 1)" StatementType="SELECT"><QueryPlan>)x"
    R"x(<RelOp PhysicalOp="Filter" LogicalOp="Filter"><Filter StartupExpression="1">)x"
    R"x(<RelOp PhysicalOp="Constant Scan" LogicalOp="Constant Scan"/>)x"
    R"x(<Predicate><ScalarOperator ScalarString="EXISTS(...)"><Subquery Operation="EXISTS"><RelOp PhysicalOp="Table Scan" LogicalOp="Table Scan">)x"
    R"x(<TableScan><Object Table="[t]"/><Predicate><ScalarOperator ScalarString="[t].[a]=(1)"/></Predicate></TableScan>)x"
    R"x(</RelOp></Subquery></ScalarOperator></Predicate></Filter></RelOp></QueryPlan></StmtSimple>)x";

// One line per node, indented by depth: label [detail] numbers {props}.
void outline(const PlanNode& node, int depth, std::string& out) {
  // Two blanks per level, so a node's parent is the nearest line above it with a smaller indent,
  // and a child attached to the wrong operator changes the text.
  out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + node.label;
  // A detail that is present but empty prints as " []", which keeps it apart from a missing one
  // that prints nothing.
  if (node.detail) out += fmt::format(" [{}]", *node.detail);
  // Absent numbers are left out, while a zero would print as "=0", so the expected text also shows
  // which fields were never set. fmt writes the shortest form that reads back as the same double:
  // 0.0032853 stays as it is, 1E+06 becomes 1000000 and 100.0 becomes 100.
  const auto number = [&](const char* name, const std::optional<double>& v) {
    if (v) out += fmt::format(" {}={}", name, *v);
  };
  // The expected trees depend on this order: cost, rows, ms, actual, loops.
  number("cost", node.cost);
  number("rows", node.rows);
  number("ms", node.actual_ms);
  number("actual", node.actual_rows);
  number("loops", node.loops);
  if (!node.props.empty()) {
    out += " {";
    // Properties print in stored order, so the cases also check that Statement comes first and
    // that predicates follow the operator's own attributes.
    for (std::size_t i = 0; i < node.props.size(); ++i) {
      out += fmt::format("{}{}={}", i ? "; " : "", node.props[i].first, node.props[i].second);
    }
    out += "}";
  }
  out += "\n";
  // Children follow their parent at once, in document order.
  for (const PlanNode& child : node.children) outline(child, depth + 1, out);
}

// The form the tests call: the whole tree as one string, from depth 0, so that a failed comparison
// shows both trees in full.
std::string outline(const PlanNode& node) {
  std::string out;
  outline(node, 0, out);
  return out;
}

// Each document is parsed and its whole outline compared, so an extra property, a lost number or a
// changed order fails as surely as a wrong label.
TEST(Showplan, DocumentsAsPlanTrees) {
  // The name goes into the failure trace, xml is given to the parser unchanged, and tree is the
  // complete outline with a line break after every node.
  struct Case {
    const char* name;
    std::string xml;
    std::string tree;
  };
  // Some values traced: the four threads of kMeasured give 10 + 20 + 30 + 40 = 100 rows, 4 runs
  // and the largest of 5, 9, 7 and 8, so ms=9. In kJoin the texts under ProbeResidual and
  // RangeExpressions are not shown, as those names do not end in "Predicate", and the seek keeps
  // dbo.Lines because its second Object comes too late. In the case of unreadable numbers,
  // ActualRows "x" adds nothing and "+4" then gives actual=4, while "inf" leaves ms unset.
  const Case cases[] = {
      {"one scan: the operator is the root and carries the statement; equal logical op not repeated",
       document(kScan),
       "Clustered Index Scan [dbo.Orders using PK_Orders] cost=0.0032853 rows=3 {Statement=SELECT id, total FROM "
       "dbo.Orders; EstimateIO=0.003125; EstimateCPU=0.0001603; Parallel=0; EstimatedExecutionMode=Row; "
       "AvgRowSize=19}\n"},
      {"a join: logical op first, predicates of filters only, the first object of an operator",
       document(kJoin),
       "Hash Match cost=0.02 rows=40 {Statement=SELECT o.id FROM dbo.Orders o JOIN dbo.Lines l ON l.order_id = o.id "
       "WHERE o.total > 100; Logical Op=Inner Join}\n"
       "  Clustered Index Scan [dbo.Orders using PK_Orders] cost=0.003 rows=2 {Predicate=[shop].[dbo].[Orders].[total] "
       "as [o].[total]>(100.00)}\n"
       "  Index Seek [dbo.Lines using IX_Lines_order] cost=0.01 rows=20 {Parallel=0}\n"},
      {"parallel threads add up rows and runs, the slowest time stands",
       document(kMeasured),
       "Clustered Index Scan [dbo.Big using PK_Big] cost=1.5 rows=100 ms=9 actual=100 loops=4 {Statement=SELECT "
       "COUNT(*) FROM dbo.Big; Parallel=1; EstimatedExecutionMode=Batch}\n"},
      {"operators of a subquery stay below the enclosing operator",
       document(kSubquery),
       "Filter {Statement=SELECT 1 WHERE EXISTS (SELECT * FROM t WHERE a = 1); Predicate=EXISTS(...)}\n"
       "  Constant Scan\n"
       "  Table Scan [t] {Predicate=[t].[a]=(1)}\n"},
      {"two statements: a batch; a SET without plan has no children",
       document(R"x(<StmtSimple StatementText="SET NOCOUNT ON" StatementType="SET ON/OFF"/>)x" + std::string(kScan)),
       "batch\n"
       "  SET ON/OFF [SET NOCOUNT ON]\n"
       "  SELECT [SELECT id, total FROM dbo.Orders] cost=0.0032853 rows=3\n"
       "    Clustered Index Scan [dbo.Orders using PK_Orders] cost=0.0032853 rows=3 {EstimateIO=0.003125; "
       "EstimateCPU=0.0001603; Parallel=0; EstimatedExecutionMode=Row; AvgRowSize=19}\n"},
      {"one statement with two top operators is the root itself",
       document(R"x(<StmtSimple StatementType="SELECT" StatementEstRows="1"><QueryPlan><RelOp PhysicalOp="A"/>)x"
                R"x(</QueryPlan><QueryPlan><RelOp PhysicalOp="B"/></QueryPlan></StmtSimple>)x"),
       "SELECT rows=1\n  A\n  B\n"},
      {"defaults: no type, no text, no physical op; the logical op shown alone",
       document(R"x(<StmtSimple><QueryPlan><RelOp LogicalOp="Compute Scalar"/></QueryPlan></StmtSimple>)x"),
       "Operator {Statement=; Logical Op=Compute Scalar}\n"},
      {"a statement text of blanks only reads as empty",
       document(R"x(<StmtSimple StatementText=" &#x9; " StatementType="SELECT"/>)x"), "SELECT []\n"},
      {"operators without a statement: the last one is the plan",
       R"x(<RelOp PhysicalOp="First"/><!-- -->)x", "First\n"},
      {"objects: the index alone, the table alone; one without a name leaves the place to the next",
       document(R"x(<StmtSimple StatementType="X"><RelOp PhysicalOp="A"><Object Index="[IX]"/></RelOp>)x"
                R"x(<RelOp PhysicalOp="B"><Object Database="[d]" Table="[T]"/></RelOp>)x"
                R"x(<RelOp PhysicalOp="C"><Object Database="[d]" Index=""/><Object Table="late"/></RelOp></StmtSimple>)x"),
       "X\n  A [IX]\n  B [T]\n  C [late]\n"},
      {"numbers that do not read leave their field empty; exponents read",
       document(R"x(<StmtSimple StatementType="S" StatementSubTreeCost="1E+06" StatementEstRows="nan"><RelOp PhysicalOp="A" )x"
                R"x(EstimateRows=" 3" EstimatedTotalSubtreeCost="2.5e-3"><RunTimeCountersPerThread ActualRows="x" )x"
                R"x(ActualElapsedms="inf"/><RunTimeCountersPerThread ActualRows="+4" ActualExecutions=""/></RelOp>)x"
                R"x(<RelOp PhysicalOp="B" EstimateRows="1e999"/></StmtSimple>)x"),
       "S cost=1000000\n  A cost=0.0025 actual=4\n  B\n"},
      {"names by namespace: a prefixed element matches, a prefixed attribute never does",
       R"x(<p:ShowPlanXML xmlns:p="http://schemas.microsoft.com/sqlserver/2004/07/showplan" xmlns:q="urn:q">)x"
       R"x(<p:StmtSimple StatementType="SELECT"><p:RelOp PhysicalOp="Table Scan" q:EstimateRows="9">)x"
       R"x(<p:Object q:Table="[hidden]" Table="[shown]"/></p:RelOp></p:StmtSimple></p:ShowPlanXML>)x",
       "Table Scan [shown] {Statement=}\n"},
      {"a byte-order mark, a UTF-16 declaration, comments, CDATA, processing instructions and a doctype are passed by",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-16\"?><!DOCTYPE ShowPlanXML><?pi x?><ShowPlanXML>"
       "<!-- c --><StmtSimple StatementText=\"SELECT N'caf\xC3\xA9'\" StatementType=\"SELECT\"><![CDATA[<RelOp>]]>"
       "text</StmtSimple></ShowPlanXML>",
       "SELECT [SELECT N'caf\xC3\xA9']\n"},
  };
  for (const Case& c : cases) {
    // Adds the case name to failures in this round of the loop, as they all report the same source
    // lines.
    SCOPED_TRACE(c.name);
    auto plan = parse_showplan_xml(c.xml, false);
    // Fatal on purpose: the lines below read through plan, which holds no value after an error.
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(outline(plan->plan), c.tree);
    // The text must come back byte for byte, with the byte-order mark and the declaration that
    // names another encoding.
    EXPECT_EQ(plan->raw, c.xml);
    // A showplan read here yields no planning time, so the field has to stay unset and not become
    // zero.
    EXPECT_FALSE(plan->planning_ms);
  }
}

// Follows the caller's flag and the statement time through the parser; the outline shows neither.
TEST(Showplan, MeasuredPlansKeepTheFlagAndTheLastStatementTime) {
  auto measured = parse_showplan_xml(document(kMeasured), true);
  ASSERT_TRUE(measured) << measured.error().message;
  EXPECT_TRUE(measured->analyzed);
  // kMeasured holds two QueryTimeStats, 1 before the operator and 12.5 after it; the later one
  // stands.
  EXPECT_EQ(measured->execution_ms, 12.5);
  // A second statement whose time is the word "soon" follows the measured one. Its element comes
  // last, so it has to clear the 12.5 read before and not leave it standing as if it belonged to
  // the whole document.
  const std::string unreadable_time = document(std::string(kMeasured) +
                                               R"x(<StmtSimple><QueryPlan><QueryTimeStats ElapsedTime="soon"/></QueryPlan></StmtSimple>)x");
  auto later = parse_showplan_xml(unreadable_time, true);
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_FALSE(later->execution_ms);
  // kScan has no QueryTimeStats at all, so the time is unset because nothing was read, unlike the
  // case above, where something was read and did not parse.
  auto estimated = parse_showplan_xml(document(kScan), false);
  ASSERT_TRUE(estimated);
  EXPECT_FALSE(estimated->analyzed);
  EXPECT_FALSE(estimated->execution_ms);
}

// An empty batch is well-formed XML and so no error. The reader meets neither StmtSimple nor
// RelOp, and assemble answers a default PlanNode.
TEST(Showplan, ADocumentWithoutStatementsOrOperatorsHasNoPlanButKeepsItsText) {
  const std::string xml = document("");
  auto plan = parse_showplan_xml(xml, false);
  // Success is part of the contract here: a caller tells "no plan" by the empty label and the
  // missing children, not by an error.
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_TRUE(plan->plan.label.empty());
  EXPECT_TRUE(plan->plan.children.empty());
  // The text is kept even though no node came out of it.
  EXPECT_EQ(plan->raw, xml);
}

// Covers both ways to fail: faults that expat finds itself and the depth limit that stops it from
// outside. Both have to arrive as the same kind of error with the same opening words.
TEST(Showplan, DocumentsThatAreNotWellFormedAreUnreadable) {
  std::string deep;
  // The <= opens 1001 operators, one more than the limit of 1000, so the last tag is the one that
  // stops the parser. None of them is closed: the message must name the depth and not the
  // unfinished document.
  for (std::size_t i = 0; i <= kMaxPlanDepth; ++i) deep += "<RelOp>";
  // Only the start of the message is given, since the parser puts expat's line and column after
  // the description and most cases leave that position open.
  struct Case {
    const char* name;
    std::string xml;
    std::string message_start;
  };
  // The wrapper that document() adds takes up about the first 200 characters, so a cut at 300
  // falls inside the StmtSimple tag and expat sees a token without its end. The mismatched tag
  // fails in expat itself, before on_end could take a RelOp off the stack for it. The entity is
  // undefined because there is no doctype that could declare it.
  const Case cases[] = {
      {"truncated", document(kScan).substr(0, 300), "unreadable plan: unclosed token at line 1"},
      {"mismatched end tag", "<ShowPlanXML><RelOp></StmtSimple></ShowPlanXML>", "unreadable plan: mismatched tag"},
      {"empty", "", "unreadable plan: no element found"},
      {"undeclared prefix", "<p:ShowPlanXML/>", "unreadable plan: unbound prefix"},
      {"unknown entity", R"x(<RelOp PhysicalOp="&nope;"/>)x", "unreadable plan: undefined entity"},
      {"text after the document", "<ShowPlanXML/>junk", "unreadable plan: junk after document element"},
      {"operators too deeply nested", deep, "unreadable plan: operators are nested more than 1000 deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = parse_showplan_xml(c.xml, false);
    // Fatal, as plan.error() may only be read when there is no value.
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind, ErrorKind::internal);
    EXPECT_TRUE(plan.error().message.starts_with(c.message_start)) << plan.error().message;
    // Code and detail stay unset; whatever there is to say about the fault is in the message.
    EXPECT_FALSE(plan.error().code);
    EXPECT_FALSE(plan.error().detail);
  }
}

// Only the ends are stripped. "[a]]b]" loses its first and last character and stops at a and b, so
// the doubled bracket inside stays. For "[]" the front loop takes both characters, as it accepts
// either bracket, and the check for an empty view ends it.
TEST(Showplan, NameAttributesLoseTheirBrackets) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[dbo]", "dbo"}, {"dbo", "dbo"}, {"[a]]b]", "a]]b"}, {"[[x]]", "x"}, {"[]", ""}, {"", ""}, {"a[b]c", "a[b]c"},
  };
  // The input is added to a failure because several cases share the same expected text.
  for (const auto& [given, shown] : cases) EXPECT_EQ(showplan_name_attribute(given), shown) << given;
}

}  // namespace
}  // namespace cv::sqlserver
