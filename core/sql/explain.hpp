// EXPLAIN statements of the server families without a plan reader of their
// own, and the readers that turn the server's plan output into a plan tree.
// The statement form and the reader are chosen together by an ExplainStyle.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/cell.hpp"
#include "core/engine/records.hpp"
#include "core/error.hpp"

namespace cv {

// Declared in core/engine/engine.hpp.
enum class ExplainStyle : std::uint8_t;

namespace json {
class Value;
}

// A plan as read from the server's output. `root` is absent when the output
// holds no node (MySQL's measured plan is a text tree that is not read).
struct QueryPlan {
  std::optional<PlanNode> root;
  std::string raw;
  bool analyzed = false;
  std::optional<double> planning_ms;
  std::optional<double> execution_ms;
};

// The statement, trimmed and without its trailing semicolons, in the EXPLAIN
// form of the style.
std::string explain_sql(ExplainStyle style, std::string_view sql, bool analyze);

// Reads the output of the statement explain_sql gave. Fails with kind
// internal: "unreadable plan: {}" (JSON styles, the parser's message),
// "empty plan" and "plan without a root node" (PostgreSQL JSON). Text plans
// never fail.
Result<QueryPlan> parse_plan_output(ExplainStyle style, std::string_view output, bool analyze);

// The readers behind parse_plan_output.
// One node of a PostgreSQL (or ClickHouse) JSON plan and its subtree.
PlanNode pg_plan_node(const json::Value& value);
// One node of a MySQL, MariaDB or SingleStore JSON plan, labelled `label`.
PlanNode mysql_plan_node(std::string label, const json::Value& value);
// A PostgreSQL-style text line "Seq Scan on t  (cost=0.00..1.50 rows=150 ...)".
PlanNode text_plan_node(std::string_view line);
// The leading run of digits, "," and "." as a number, commas dropped
// ("1,234 (100% of the table)" gives 1234).
std::optional<double> leading_number(std::string_view text);

// The output text of an EXPLAIN result: per row the display texts of its
// non-null cells joined by a tab, rows joined by a line feed (a row of only
// nulls is an empty line).
std::string plan_output_text(std::span<const CellRow> rows);

// The session answer of a plan. NOTE: ExplainResult cannot yet say "no
// node"; a plan without a root gives a node with an empty label.
ExplainResult to_explain_result(QueryPlan plan);

}  // namespace cv
