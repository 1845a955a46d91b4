/*
 * Streams a showplan document through expat and folds its start and end tags into a tree of
 * PlanNode values. parse_showplan_xml feeds the text in chunks with a Pass as user data; on_start
 * and on_end strip the namespace and forward each tag to its PlanReader. The reader keeps open
 * operators on a stack, moves a closed one into its parent or a pending list, and hands that list
 * to the statement when StmtSimple closes. After a parse without errors, assemble moves the
 * finished nodes out, so it runs once and last.
 */
#include "engines/sqlserver/showplan.hpp"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/redact.hpp"
#include "core/text.hpp"

namespace cv::sqlserver {
namespace {

// Namespace processing hands names over as "uri local"; a blank never occurs
// in a local name, so the local name is what follows the last one.
constexpr char kNameSeparator = ' ';
// 16,777,216 bytes a call, which fits the int length XML_Parse takes; longer text goes in over
// several calls.
constexpr std::size_t kChunkBytes = std::size_t{1} << 24;

// "urn:q EstimateRows" gives EstimateRows; a name without a namespace comes back whole. The view
// points into the given name, so it lives no longer than that.
std::string_view local_name(std::string_view name) {
  const std::size_t at = name.rfind(kNameSeparator);
  return at == std::string_view::npos ? name : name.substr(at + 1);
}

// A decimal number as the showplan writes it ("0.0032831", "1E+06"); the
// words inf and nan are not numbers here.
std::optional<double> number_of(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  // std::from_chars takes no leading plus, so "+4" has to become "4" first.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // from_chars would accept inf and nan; refusing letters other than e and E keeps them out while
  // "2.5e-3" still passes.
  if (t.empty() || std::ranges::any_of(t, [](char c) { return sql_text::is_letter(c) && c != 'e' && c != 'E'; })) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The whole text must be used up and fit a double: " 3" fails at the blank and "1e999" is out of
  // range, and both give nothing.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

// The attributes of one tag. Prefixed names come with their namespace in
// front, so they never equal a plain name.
class Attributes {
 public:
  explicit Attributes(const XML_Char** pairs) : pairs_(pairs) {}
  std::optional<std::string_view> find(std::string_view name) const {
    // expat lists names and values alternately and ends the array with a null name, hence the step
    // of two.
    for (const XML_Char** p = pairs_; p[0]; p += 2) {
      if (name == p[0]) return std::string_view(p[1]);
    }
    return std::nullopt;
  }

 private:
  const XML_Char** pairs_;
};

class PlanReader {
 public:
  void start(std::string_view name, const Attributes& a) {
    if (name == "StmtSimple") {
      PlanNode& s = statements_.emplace_back();
      s.label = std::string(a.find("StatementType").value_or("statement"));
      if (auto text = a.find("StatementText")) s.detail = std::string(sql_text::trim_spaces(*text));
      s.cost = number_of(a.find("StatementSubTreeCost"));
      s.rows = number_of(a.find("StatementEstRows"));
    } else if (name == "RelOp") {
      start_operator(a);
    } else if (name == "Object") {
      read_object(a);
    } else if (name == "ScalarOperator") {
      // The current tag is not on the stack yet, so back() is its parent: a ScalarOperator
      // directly under Predicate counts, one under Compare or ProbeResidual does not.
      if (!elements_.empty() && elements_.back().ends_with("Predicate") && !operators_.empty()) {
        if (auto text = a.find("ScalarString")) operators_.back().props.emplace_back(elements_.back(), *text);
      }
    } else if (name == "QueryTimeStats") {
      // A later element overwrites an earlier one, even with nothing when its time does not read.
      statement_ms_ = number_of(a.find("ElapsedTime"));
    } else if (name == "RunTimeCountersPerThread") {
      add_thread_counters(a);
    }
    // Pushed only after the branches above, which need back() to be the parent.
    elements_.emplace_back(name);
  }

  void end(std::string_view name) {
    if (elements_.empty()) return;
    elements_.pop_back();
    if (name == "RelOp" && !operators_.empty()) {
      // Taken off the stack before the test below, so that back() there is the enclosing operator.
      PlanNode done = std::move(operators_.back());
      operators_.pop_back();
      (operators_.empty() ? pending_ : operators_.back().children).push_back(std::move(done));
    } else if (name == "StmtSimple" && !statements_.empty()) {
      statements_.back().children = std::move(pending_);
      // A moved-from vector has no promised content, so it is emptied before the next statement
      // collects its operators.
      pending_.clear();
    }
  }

  // Counts operators open at the same time; closed siblings have left the stack.
  bool too_deep() const { return operators_.size() > kMaxPlanDepth; }

  PlanNode assemble() && {
    if (statements_.empty()) return pending_.empty() ? PlanNode{} : std::move(pending_.back());
    if (statements_.size() == 1) {
      PlanNode& statement = statements_.front();
      // With no operator or several there is no single root, so the statement node itself stays on
      // top.
      if (statement.children.size() != 1) return std::move(statement);
      PlanNode root = std::move(statement.children.front());
      root.props.insert(root.props.begin(), {"Statement", statement.detail.value_or("")});
      return root;
    }
    PlanNode batch;
    batch.label = "batch";
    batch.children = std::move(statements_);
    return batch;
  }

  std::optional<double> statement_ms() const { return statement_ms_; }

 private:
  void start_operator(const Attributes& a) {
    PlanNode& op = operators_.emplace_back();
    const auto physical = a.find("PhysicalOp");
    op.label = std::string(physical.value_or("Operator"));
    op.cost = number_of(a.find("EstimatedTotalSubtreeCost"));
    op.rows = number_of(a.find("EstimateRows"));
    // A missing PhysicalOp also compares unequal, so the logical name is then shown.
    if (auto logical = a.find("LogicalOp"); logical && logical != physical) op.props.emplace_back("Logical Op", *logical);
    for (const char* shown : {"EstimateIO", "EstimateCPU", "Parallel", "EstimatedExecutionMode", "AvgRowSize"}) {
      if (auto value = a.find(shown)) op.props.emplace_back(shown, *value);
    }
  }

  // The first Object inside an operator names what it reads.
  void read_object(const Attributes& a) {
    // Only the innermost open operator is filled, and only once; an Object that yields no name
    // leaves detail unset for the next.
    if (operators_.empty() || operators_.back().detail) return;
    std::string joined;
    for (const char* part : {"Schema", "Table"}) {
      if (auto value = a.find(part)) {
        if (!joined.empty()) joined += '.';
        joined += showplan_name_attribute(*value);
      }
    }
    const auto index = a.find("Index");
    const std::string_view index_name = index ? showplan_name_attribute(*index) : std::string_view{};
    std::optional<std::string>& detail = operators_.back().detail;
    if (!joined.empty() && index) {
      detail = fmt::format("{} using {}", joined, index_name);
    } else if (joined.empty() && !index_name.empty()) {
      detail = std::string(index_name);
    } else if (!index && !joined.empty()) {
      detail = std::move(joined);
    }
  }

  // One element per thread: rows and runs add up, the slowest thread's time
  // stands for the operator.
  void add_thread_counters(const Attributes& a) {
    if (operators_.empty()) return;
    PlanNode& op = operators_.back();
    if (auto rows = number_of(a.find("ActualRows"))) op.actual_rows = op.actual_rows.value_or(0) + *rows;
    if (auto runs = number_of(a.find("ActualExecutions"))) op.loops = op.loops.value_or(0) + *runs;
    if (auto ms = number_of(a.find("ActualElapsedms"))) op.actual_ms = std::max(op.actual_ms.value_or(*ms), *ms);
  }

  std::vector<std::string> elements_;
  std::vector<PlanNode> operators_;
  std::vector<PlanNode> statements_;
  std::vector<PlanNode> pending_;
  std::optional<double> statement_ms_;
};

// What the callbacks share through expat's user data pointer. The parser is borrowed here; the
// unique_ptr in parse_showplan_xml frees it.
struct Pass {
  XML_Parser parser;
  PlanReader reader;
  bool too_deep = false;
};

void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* pass = static_cast<Pass*>(data);
  pass->reader.start(local_name(name), Attributes(attributes));
  if (pass->reader.too_deep()) {
    pass->too_deep = true;
    // XML_FALSE makes the stop final: XML_Parse reports an error status, which ends the chunk
    // loop.
    XML_StopParser(pass->parser, XML_FALSE);
  }
}

void on_end(void* data, const XML_Char* name) { static_cast<Pass*>(data)->reader.end(local_name(name)); }

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

std::string_view showplan_name_attribute(std::string_view value) {
  const auto bracket = [](char c) { return c == '[' || c == ']'; };
  while (!value.empty() && bracket(value.front())) value.remove_prefix(1);
  while (!value.empty() && bracket(value.back())) value.remove_suffix(1);
  return value;
}

Result<ExplainResult> parse_showplan_xml(std::string xml, bool analyzed) {
  // The text is UTF-8 whatever its declaration says: it was decoded from
  // the server's UTF-16 on the way in.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(XML_ParserCreateNS("UTF-8", kNameSeparator));
  if (!parser) return std::unexpected(AppError::internal("unreadable plan: out of memory"));
  Pass pass{parser.get(), {}, false};
  XML_SetUserData(parser.get(), &pass);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  std::string_view rest = xml;
  XML_Status status = XML_STATUS_OK;
  // Runs at least once, so that an empty text still gets its final call and is reported as having
  // no element.
  do {
    const std::size_t n = std::min(rest.size(), kChunkBytes);
    status = XML_Parse(parser.get(), rest.data(), static_cast<int>(n), n == rest.size());
    rest.remove_prefix(n);
  } while (status == XML_STATUS_OK && !rest.empty());
  // Checked before the status, because stopping the parser sets an error too, one that would not
  // mention the depth.
  if (pass.too_deep) {
    return std::unexpected(AppError::internal(
        fmt::format("unreadable plan: operators are nested more than {} deep", kMaxPlanDepth)));
  }
  if (status != XML_STATUS_OK) {
    const std::string fault =
        fmt::format("{} at line {}, column {}", XML_ErrorString(XML_GetErrorCode(parser.get())),
                    XML_GetCurrentLineNumber(parser.get()), XML_GetCurrentColumnNumber(parser.get()));
    return std::unexpected(AppError::internal(redact_secrets(fmt::format("unreadable plan: {}", fault))));
  }
  ExplainResult out;
  out.execution_ms = pass.reader.statement_ms();
  out.plan = std::move(pass.reader).assemble();
  // rest is a view into xml, so the text moves out only after parsing.
  out.raw = std::move(xml);
  out.analyzed = analyzed;
  return out;
}

}  // namespace cv::sqlserver
