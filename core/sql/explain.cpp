// EXPLAIN statement forms and the readers of JSON and text plan output.
#include "core/sql/explain.hpp"

#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/engine/engine.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/sql/display.hpp"
#include "core/text.hpp"

namespace cv {

namespace {

// A float as the servers write one in plan texts and JSON strings.
std::optional<double> parse_plan_float(std::string_view text) {
  // from_chars accepts a minus sign but no plus sign, so "+1.5" would be refused without this
  // step.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters make the number absent: "12 ms" is refused here, while leading_number
  // would read 12 from it.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// A JSON number, or a JSON string holding one; absent for anything else.
std::optional<double> plan_number(const json::Value* value) {
  // Null is accepted so that callers can pass the result of find directly, whether or not the key
  // exists.
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->as_double();
  if (value->is_string()) return parse_plan_float(value->as_string());
  return std::nullopt;
}

// The pointer refers to the string inside the object and is valid only as long as that object.
// Null stands for both a missing key and a value of another type.
const std::string* plan_string(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// Text after the last "..", the upper end of a "start..end" range.
std::string_view range_end(std::string_view value) {
  // "0.00..35.50" gives "35.50"; a value without dots is returned whole.
  const std::size_t dots = value.rfind("..");
  return dots == std::string_view::npos ? value : value.substr(dots + 2);
}

// The lines of a plan text: split at line feeds, a carriage return before
// one dropped, blank lines left out.
std::vector<std::string_view> plan_lines(std::string_view output) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // With start equal to the size the loop runs once more, for the empty piece after a final line
  // feed; the blank check drops it. The next start is past the size, which ends the loop.
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Only the test uses the trimmed text. The line is stored with its leading spaces because the
    // readers measure indentation from them. The views point into the output, which has to outlive
    // them.
    if (!sql_text::trim_spaces(line).empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The open nodes of an indented text plan. A node is closed when a line at
// its indentation or less opens another; it then becomes a child of the node
// below it, or a top-level node.
class OpenPlanNodes {
 public:
  // With nodes open at 0, 2 and 4, a call with 2 closes 4 and then 2, so the next node becomes a
  // child of the one at 0. Call it before open whenever a node may already be open.
  void close_from(std::size_t indent) {
    while (!open_.empty() && open_.back().first >= indent) close_innermost();
  }
  void open(std::size_t indent, PlanNode node) { open_.emplace_back(indent, std::move(node)); }
  // The pointer refers into open_, so use it before the next open or close. Null means that no
  // node is open.
  PlanNode* innermost() { return open_.empty() ? nullptr : &open_.back().second; }
  std::vector<PlanNode> finish() {
    while (!open_.empty()) close_innermost();
    // Hands the collected nodes over by moving them, so it is the last call on the object.
    return std::move(top_);
  }

 private:
  // Needs at least one open node. The node is moved out before pop_back destroys its slot, and it
  // already has all its children because closing runs from the innermost outwards.
  void close_innermost() {
    PlanNode node = std::move(open_.back().second);
    open_.pop_back();
    if (open_.empty()) {
      top_.push_back(std::move(node));
    } else {
      open_.back().second.children.push_back(std::move(node));
    }
  }

  // Open nodes from outermost to innermost, with indentation strictly rising; close_from relies on
  // that order to stop at the first smaller one.
  std::vector<std::pair<std::size_t, PlanNode>> open_;
  std::vector<PlanNode> top_;
};

// The width of the CockroachDB tree drawing before a line's text, counted in
// characters, and the byte offset where the text starts.
std::pair<std::size_t, std::size_t> cockroach_indent(std::string_view line) {
  // Each of these glyphs takes three bytes in UTF-8 but one column on screen. For "├── • scan" the
  // result is 4 characters and byte offset 10; comparing byte offsets instead would misjudge depth
  // between lines drawn with glyphs and lines drawn with spaces.
  static constexpr std::array<std::string_view, 5> kBoxDrawing = {"─", "│", "┌", "└", "├"};
  std::size_t chars = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    if (line[pos] == ' ') {
      ++pos;
      ++chars;
      continue;
    }
    bool box = false;
    for (std::string_view glyph : kBoxDrawing) {
      if (line.substr(pos).starts_with(glyph)) {
        pos += glyph.size();
        box = true;
        break;
      }
    }
    // The first character that is neither a space nor a glyph starts the text.
    if (!box) break;
    ++chars;
  }
  return {chars, pos};
}

// A bullet line opens a node; a "key: value" line belongs to the innermost open node, whatever its
// own indentation. Before the first bullet such lines describe the whole plan.
QueryPlan read_cockroach_text(std::string_view output) {
  static constexpr std::string_view kBullet = "•";
  QueryPlan plan;
  OpenPlanNodes nodes;
  std::vector<std::pair<std::string, std::string>> plan_props;
  for (std::string_view line : plan_lines(output)) {
    const auto [indent, text_start] = cockroach_indent(line);
    const std::string_view text = line.substr(text_start);
    if (text.starts_with(kBullet)) {
      // Closing comes first, so that a bullet at the same depth becomes a sibling and not a child.
      nodes.close_from(indent);
      PlanNode node;
      node.label = std::string(sql_text::trim_spaces(text.substr(kBullet.size())));
      nodes.open(indent, std::move(node));
      continue;
    }
    const std::size_t colon = text.find(':');
    // Lines without a colon add nothing to the tree; they remain in the raw text.
    if (colon == std::string_view::npos) continue;
    const std::string_view key = sql_text::trim_spaces(text.substr(0, colon));
    const std::string_view value = sql_text::trim_spaces(text.substr(colon + 1));
    if (PlanNode* node = nodes.innermost()) {
      // The first table or index becomes the detail. A later one fails this test, matches none of
      // the other keys and ends up among the properties.
      if ((key == "table" || key == "index") && !node->detail) {
        node->detail = std::string(value);
      } else if (key == "execution time") {
        // The same key has two meanings: under a node it is that node's time, before the first
        // node it is the time of the whole plan.
        node->actual_ms = parse_duration_ms(value);
      } else if (key == "actual row count") {
        node->actual_rows = leading_number(value);
      } else if (key == "estimated row count") {
        // leading_number stops at the first other character, so "1,234 (12% of the table)" is
        // stored as 1234.
        node->rows = leading_number(value);
      } else {
        node->props.emplace_back(key, value);
      }
    } else if (key == "planning time") {
      plan.planning_ms = parse_duration_ms(value);
    } else if (key == "execution time") {
      plan.execution_ms = parse_duration_ms(value);
    } else {
      plan_props.emplace_back(key, value);
    }
  }
  std::vector<PlanNode> top = nodes.finish();
  // A single top node serves as the root only when there are no plan-wide properties. Otherwise a
  // "plan" node is put above the top nodes to hold those properties, or to join several trees into
  // one.
  if (top.size() == 1 && plan_props.empty()) {
    plan.root = std::move(top.front());
  } else if (!top.empty()) {
    PlanNode root;
    root.label = "plan";
    root.props = std::move(plan_props);
    root.children = std::move(top);
    plan.root = std::move(root);
  }
  plan.raw = std::string(output);
  return plan;
}

// Strips dashes and spaces in any mixture from both ends: "----- Some note -----" gives "Some
// note", and a line of dashes alone gives an empty view. Dashes inside the text stay.
std::string_view trim_dashes(std::string_view text) {
  while (!text.empty()) {
    if (text.front() == '-') {
      text.remove_prefix(1);
    } else if (std::size_t n = sql_text::space_length_at(text, 0)) {
      text.remove_prefix(n);
    } else {
      break;
    }
  }
  while (!text.empty()) {
    if (text.back() == '-') {
      text.remove_suffix(1);
    } else if (std::size_t n = sql_text::space_length_before(text, text.size())) {
      text.remove_suffix(n);
    } else {
      break;
    }
  }
  return text;
}

// Reads a tree whose nodes start with "->", except the first, which is recognised by its "(cost="
// group. The order of the tests decides where a line goes: dashed lines, arrows, "key: value"
// pairs, then everything else.
QueryPlan read_plain_text(std::string_view output) {
  QueryPlan plan;
  OpenPlanNodes nodes;
  std::vector<std::string_view> loose_lines;
  for (std::string_view line : plan_lines(output)) {
    const std::size_t indent = sql_text::skip_spaces(line, 0);
    const std::string_view t = line.substr(indent);
    // Dashed lines are held back for the root, because the innermost open node is merely the last
    // one printed and they need not concern it.
    if (t.starts_with("-----")) {
      loose_lines.push_back(trim_dashes(t));
      continue;
    }
    if (t.starts_with("->")) {
      nodes.close_from(indent);
      nodes.open(indent, text_plan_node(t.substr(2)));
      continue;
    }
    // The space after the colon is required, so a "::" cast does not split a line: "Filter:
    // (a::text = b)" has the key "Filter".
    if (const std::size_t colon = t.find(": "); colon != std::string_view::npos) {
      const std::string_view key = sql_text::trim_spaces(t.substr(0, colon));
      const std::string_view value = sql_text::trim_spaces(t.substr(colon + 2));
      // Checked before the open nodes, since a time printed after the tree would otherwise become
      // a property of the deepest node still open.
      if (key == "Planning Time" || key == "Planning time") {
        // The unit is cut off and not converted: "0.123 ms" gives 0.123, taken as milliseconds.
        plan.planning_ms = leading_number(value);
        continue;
      }
      if (key == "Execution Time" || key == "Execution time") {
        plan.execution_ms = leading_number(value);
        continue;
      }
      if (PlanNode* node = nodes.innermost()) {
        node->props.emplace_back(key, value);
        continue;
      }
    }
    // Reached by lines without ": " and, while no node is open, by lines that have one. Under a
    // node they are kept as notes.
    if (PlanNode* node = nodes.innermost()) {
      node->props.emplace_back("note", t);
    } else if (t.find("(cost=") != std::string_view::npos) {
      // No close_from is needed, because this branch runs only when no node is open.
      nodes.open(indent, text_plan_node(t));
    } else {
      loose_lines.push_back(t);
    }
  }
  std::vector<PlanNode> top = nodes.finish();
  if (top.size() == 1) {
    plan.root = std::move(top.front());
  } else if (!top.empty()) {
    PlanNode root;
    root.label = "plan";
    root.children = std::move(top);
    plan.root = std::move(root);
  }
  // Loose lines can be attached only now, when the root is known. Without a root they survive just
  // in the raw text.
  if (plan.root) {
    for (std::string_view line : loose_lines) {
      // A separator made of dashes alone was trimmed to nothing and is left out.
      if (!line.empty()) plan.root->props.emplace_back("note", line);
    }
  }
  plan.raw = std::string(output);
  return plan;
}

// Fails on output that is not JSON and, for PostgreSQL, on a missing array element or "Plan" key.
// The other styles accept any JSON value, because mysql_plan_node can turn each kind into a node.
Result<QueryPlan> read_json_plan(ExplainStyle style, std::string_view output) {
  Result<json::Value> value = json::parse(output);
  if (!value) {
    return std::unexpected(
        AppError::internal(fmt::format("unreadable plan: {}", value.error().message)));
  }
  QueryPlan plan;
  // The raw text is the parsed value printed again with indentation, so its spacing can differ
  // from what the server sent.
  plan.raw = json::to_json_pretty(*value);
  if (style != ExplainStyle::postgres) {
    plan.root = mysql_plan_node("query", *value);
    return plan;
  }
  // PostgreSQL wraps the plan in an array. The check also keeps front() from being called on an
  // empty one.
  if (!value->is_array() || value->as_array().empty()) {
    return std::unexpected(AppError::internal("empty plan"));
  }
  const json::Value& first = value->as_array().front();
  const json::Value* root = first.find("Plan");
  if (root == nullptr) return std::unexpected(AppError::internal("plan without a root node"));
  plan.root = pg_plan_node(*root);
  // The times stand beside "Plan", not inside it. When one is missing its field stays absent, and
  // the plan is still valid.
  if (const json::Value* t = first.find("Planning Time"); t != nullptr && t->is_number()) {
    plan.planning_ms = t->as_double();
  }
  if (const json::Value* t = first.find("Execution Time"); t != nullptr && t->is_number()) {
    plan.execution_ms = t->as_double();
  }
  return plan;
}

}  // namespace

// Trailing semicolons are removed after the outer spaces: " select 1; " for CockroachDB becomes
// "EXPLAIN (VERBOSE) select 1". The rest of the statement is inserted unchanged.
std::string explain_sql(ExplainStyle style, std::string_view sql, bool analyze) {
  std::string_view statement = sql_text::trim_spaces(sql);
  while (statement.ends_with(';')) statement.remove_suffix(1);
  // Every form is a prefix, a space and the statement.
  std::string_view prefix = "EXPLAIN";
  // The form chosen here fixes the output format, so it has to agree with the reader that
  // parse_plan_output picks for the same style and analyze flag. Change the two together.
  switch (style) {
    case ExplainStyle::postgres:
      prefix = analyze ? "EXPLAIN (FORMAT JSON, VERBOSE, ANALYZE, BUFFERS)"
                       : "EXPLAIN (FORMAT JSON, VERBOSE)";
      break;
    case ExplainStyle::cockroachdb:
      prefix = analyze ? "EXPLAIN ANALYZE (VERBOSE)" : "EXPLAIN (VERBOSE)";
      break;
    case ExplainStyle::redshift:
      prefix = "EXPLAIN";
      break;
    case ExplainStyle::mysql:
      // The two MySQL forms differ in format: only the one without ANALYZE asks for JSON.
      prefix = analyze ? "EXPLAIN ANALYZE" : "EXPLAIN FORMAT=JSON";
      break;
    case ExplainStyle::mariadb:
      prefix = analyze ? "ANALYZE FORMAT=JSON" : "EXPLAIN FORMAT=JSON";
      break;
    case ExplainStyle::singlestore:
      prefix = analyze ? "PROFILE" : "EXPLAIN JSON";
      break;
  }
  return fmt::format("{} {}", prefix, statement);
}

// Pass the same style and analyze flag that explain_sql was given; the format is not detected from
// the output. The two text readers always return a plan, possibly without a root, while the JSON
// reader can return an error.
Result<QueryPlan> parse_plan_output(ExplainStyle style, std::string_view output, bool analyze) {
  Result<QueryPlan> plan;
  switch (style) {
    case ExplainStyle::cockroachdb:
      plan = read_cockroach_text(output);
      break;
    case ExplainStyle::redshift:
      plan = read_plain_text(output);
      break;
    case ExplainStyle::mysql:
      if (analyze) {
        // MySQL measures into a text tree that is shown as it came.
        plan = QueryPlan{};
        plan->raw = std::string(output);
        break;
      }
      plan = read_json_plan(style, output);
      break;
    // Covers PostgreSQL, MariaDB and SingleStore, whose forms ask for JSON or are read as such.
    default:
      plan = read_json_plan(style, output);
      break;
  }
  // Repeats what the caller asked for; it is not worked out from the output. An error passes
  // through untouched.
  if (plan) plan->analyzed = analyze;
  return plan;
}

// Builds the node and, by calling itself for each entry of "Plans", the whole tree below it.
// Missing or unusable numbers leave their fields absent.
PlanNode pg_plan_node(const json::Value& value) {
  // Keys that are not copied into the properties. Some fill a field, the detail or the children;
  // others, such as "Alias" and "Plan Width", are dropped from the node and seen only in the raw
  // text. A key added to a field below belongs here too, or it is shown twice.
  static constexpr std::array<std::string_view, 17> kShownElsewhere = {
      "Plans",
      "Alias",
      "Schema",
      "Node Type",
      "Plan Rows",
      "Plan Width",
      "Total Cost",
      "Index Name",
      "Actual Rows",
      "Startup Cost",
      "Actual Loops",
      "Relation Name",
      "Async Capable",
      "Parallel Aware",
      "Actual Total Time",
      "Actual Startup Time",
      "Parent Relationship",
  };
  PlanNode node;
  // The label that remains when the value is not an object or has no "Node Type".
  node.label = "Node";
  if (!value.is_object()) return node;
  if (const std::string* type = plan_string(value, "Node Type")) node.label = *type;
  node.cost = plan_number(value.find("Total Cost"));
  node.rows = plan_number(value.find("Plan Rows"));
  node.actual_ms = plan_number(value.find("Actual Total Time"));
  node.actual_rows = plan_number(value.find("Actual Rows"));
  node.loops = plan_number(value.find("Actual Loops"));

  // Read ahead of the branches because it serves two of them: "public.users using users_pkey" with
  // a relation, "using users_pkey" without one.
  const std::string* index = plan_string(value, "Index Name");
  if (const std::string* relation = plan_string(value, "Relation Name")) {
    std::string detail = *relation;
    if (const std::string* schema = plan_string(value, "Schema")) {
      detail = fmt::format("{}.{}", *schema, detail);
    }
    if (index != nullptr) detail = fmt::format("{} using {}", detail, *index);
    node.detail = std::move(detail);
  } else if (index != nullptr) {
    node.detail = fmt::format("using {}", *index);
  } else {
    // The first name found in this order is used. These keys are not in the list above, so they
    // also appear as properties.
    for (std::string_view key : {"CTE Name", "Subplan Name", "Function Name"}) {
      if (const std::string* name = plan_string(value, key)) {
        node.detail = *name;
        break;
      }
    }
  }

  for (const json::Member& member : value.as_object()) {
    bool skip = false;
    for (std::string_view key : kShownElsewhere) skip = skip || member.key == key;
    if (!skip) node.props.emplace_back(member.key, json_value_text(member.value));
  }
  if (const json::Value* plans = value.find("Plans"); plans != nullptr && plans->is_array()) {
    for (const json::Value& child : plans->as_array()) node.children.push_back(pg_plan_node(child));
  }
  return node;
}

// The label comes from the caller because these objects carry no name of their own; it is usually
// the key under which the object was found. Known keys fill the fields, then every member is
// sorted into children or properties.
PlanNode mysql_plan_node(std::string label, const json::Value& value) {
  PlanNode node;
  node.label = std::move(label);
  // Happens when the top value is not an object, or when a single-entry array element holds a
  // plain value. The value is kept as a property instead of being lost.
  if (!value.is_object()) {
    node.props.emplace_back("value", json_value_text(value));
    return node;
  }
  if (const std::string* table = plan_string(value, "table_name")) node.detail = *table;
  if (const json::Value* cost_info = value.find("cost_info");
      cost_info != nullptr && cost_info->is_object()) {
    // The first cost that parses is used, in the order query_cost, prefix_cost, then the object's
    // own "cost". plan_number also accepts numbers written as strings, such as "1.25".
    node.cost = plan_number(cost_info->find("query_cost"));
    if (!node.cost) node.cost = plan_number(cost_info->find("prefix_cost"));
  }
  if (!node.cost) node.cost = plan_number(value.find("cost"));
  node.rows = plan_number(value.find("rows_produced_per_join"));
  if (!node.rows) node.rows = plan_number(value.find("rows"));
  node.actual_rows = plan_number(value.find("r_rows"));
  node.actual_ms = plan_number(value.find("r_total_time_ms"));
  node.loops = plan_number(value.find("r_loops"));

  for (const json::Member& member : value.as_object()) {
    const json::Value& v = member.value;
    if (v.is_object()) {
      // Cost details are no plan step, so they become properties like "cost.query_cost" instead of
      // a child.
      if (member.key == "cost_info") {
        for (const json::Member& entry : v.as_object()) {
          node.props.emplace_back(fmt::format("cost.{}", entry.key), json_value_text(entry.value));
        }
      } else {
        node.children.push_back(mysql_plan_node(member.key, v));
      }
      continue;
    }
    // An empty array has to be excluded: the check below would find nothing against it, and it
    // would vanish without a child or a property.
    if (v.is_array() && !v.as_array().empty()) {
      bool all_objects = true;
      for (const json::Value& element : v.as_array())
        all_objects = all_objects && element.is_object();
      // An array with even one element that is not an object is not split; it becomes one property
      // with its elements joined.
      if (all_objects) {
        const json::Value::Array& elements = v.as_array();
        for (std::size_t i = 0; i < elements.size(); ++i) {
          const json::Value::Object& entries = elements[i].as_object();
          // An element such as {"table": {...}} only names its content, so the child is labelled
          // "table" directly. An element with several entries, or none, gets its position, as in
          // "nested_loop[1]".
          if (entries.size() == 1) {
            node.children.push_back(mysql_plan_node(entries.front().key, entries.front().value));
          } else {
            node.children.push_back(
                mysql_plan_node(fmt::format("{}[{}]", member.key, i), elements[i]));
          }
        }
        continue;
      }
    }
    if (member.key == "table_name") continue;
    node.props.emplace_back(member.key, json_value_text(v));
  }
  return node;
}

// Example: "Seq Scan on users  (cost=0.00..35.50 rows=25 width=4) (actual time=0.01..0.20 rows=10
// loops=1)" gives label "Seq Scan", detail "users", cost 35.5, rows 25, actual time 0.2, actual
// rows 10 and loops 1.
PlanNode text_plan_node(std::string_view line) {
  PlanNode node;
  // Two spaces are required before the parenthesis, so one that follows a single space stays in
  // the name. Without a match the whole line is the name and there are no figures.
  const std::size_t cut = line.find("  (");
  const std::string_view head = sql_text::trim_spaces(line.substr(0, cut));
  const std::string_view tail =
      cut == std::string_view::npos ? std::string_view{} : line.substr(cut + 2);

  // " on " is tried first, so "Index Scan using idx on t" has the label "Index Scan using idx" and
  // the detail "t". " using " splits only names without " on ".
  std::size_t split = head.find(" on ");
  std::size_t split_len = 4;
  if (split == std::string_view::npos) {
    split = head.find(" using ");
    split_len = 7;
  }
  if (split == std::string_view::npos) {
    node.label = std::string(head);
  } else {
    node.label = std::string(sql_text::trim_spaces(head.substr(0, split)));
    node.detail = std::string(sql_text::trim_spaces(head.substr(split + split_len)));
  }

  // Each group runs from one opening parenthesis to the next, or to the end. Closing parentheses
  // are stripped from its end afterwards.
  std::size_t open = tail.find('(');
  while (open != std::string_view::npos) {
    const std::size_t next = tail.find('(', open + 1);
    std::string_view group = sql_text::trim_spaces(tail.substr(
        open + 1, next == std::string_view::npos ? std::string_view::npos : next - open - 1));
    while (group.ends_with(')')) group.remove_suffix(1);
    // "rows" occurs in both groups; this flag decides whether it is the estimate or the measured
    // count.
    const bool actual = group.size() > 5 && group.starts_with("actual");
    std::size_t pos = sql_text::skip_spaces(group, 0);
    while (pos < group.size()) {
      const std::size_t end = sql_text::find_space(group, pos);
      const std::string_view word = group.substr(pos, end - pos);
      pos = sql_text::skip_spaces(group, end);
      const std::size_t eq = word.find('=');
      // Skips words that are not pairs, such as "actual" itself. Pairs with other keys, such as
      // width, fall through the tests below.
      if (eq == std::string_view::npos) continue;
      const std::string_view key = word.substr(0, eq);
      const std::string_view value = word.substr(eq + 1);
      if (key == "cost") {
        node.cost = parse_plan_float(range_end(value));
      } else if (key == "rows") {
        (actual ? node.actual_rows : node.rows) = parse_plan_float(value);
      } else if (key == "time" && actual) {
        node.actual_ms = parse_plan_float(range_end(value));
      } else if (key == "loops") {
        node.loops = parse_plan_float(value);
      }
    }
    open = next;
  }
  return node;
}

// Reads digits and dots up to the first other character and drops commas as thousands separators:
// "1,234 rows" gives 1234. A text that starts with anything else, including a minus sign or a
// space, leaves no digits and is absent.
std::optional<double> leading_number(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (sql_text::is_digit(c) || c == '.') {
      digits += c;
    } else if (c != ',') {
      break;
    }
  }
  return parse_plan_float(digits);
}

// Rows become lines and cells are joined by tabs. Separators are written before every item but the
// first, so nothing trails at the end.
std::string plan_output_text(std::span<const CellRow> rows) {
  std::string out;
  bool first_row = true;
  for (const CellRow& row : rows) {
    if (!first_row) out += '\n';
    first_row = false;
    bool first_cell = true;
    for (const Cell& cell : row) {
      std::optional<std::string> text = cell_display_text(cell);
      // A cell without display text leaves no tab behind. A row made only of such cells still
      // takes up an empty line.
      if (!text) continue;
      if (!first_cell) out += '\t';
      first_cell = false;
      out += *text;
    }
  }
  return out;
}

// Takes the plan by value so that the tree and the raw text can be moved, not copied. Without a
// root, result.plan stays as constructed and the raw text is what remains to show.
ExplainResult to_explain_result(QueryPlan plan) {
  ExplainResult result;
  if (plan.root) result.plan = std::move(*plan.root);
  result.raw = std::move(plan.raw);
  result.analyzed = plan.analyzed;
  result.planning_ms = plan.planning_ms;
  result.execution_ms = plan.execution_ms;
  return result;
}

}  // namespace cv
