// Query plans on the query connection: EXPLAIN PLAN read back from
// PLAN_TABLE as a tree, or a measured run shown by DBMS_XPLAN.DISPLAY_CURSOR.
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "core/engine/watchdog.hpp"
#include "engines/oracle/catalog_query.hpp"
#include "engines/oracle/errors.hpp"
#include "engines/oracle/session.hpp"
#include "engines/oracle/statement_text.hpp"

namespace cv::oracle {

namespace {

// Succeeds only if the whole text is a number: "4" gives 4.0, while "x", "4 " and an empty text
// give nothing. from_chars ignores the locale, so a decimal comma setting cannot change how a cost
// is read.
std::optional<double> number_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  double v = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// Reads columns by position, in the order of the plan_table SELECT in explain(): 2 operation, 3
// options, 4 owner, 5 name, 6 cost, 7 cardinality, 8 bytes, 9 access, 10 filter. Reordering that
// SELECT silently puts values in the wrong fields.
PlanNode node_of(const CatalogRow& row) {
  PlanNode node;
  const std::optional<std::string> options = row_text(row, 3);
  node.label = options ? fmt::format("{} {}", row_text_or_empty(row, 2), *options) : row_text_or_empty(row, 2);
  // An owner without an object name gives no detail; a name without an owner is shown alone.
  if (std::optional<std::string> name = row_text(row, 5)) {
    const std::optional<std::string> owner = row_text(row, 4);
    node.detail = owner ? fmt::format("{}.{}", *owner, *name) : *name;
  }
  node.cost = number_of(row_text(row, 6));
  node.rows = number_of(row_text(row, 7));
  if (std::optional<std::string> access = row_text(row, 9)) node.props.emplace_back("Access", *access);
  if (std::optional<std::string> filter = row_text(row, 10)) node.props.emplace_back("Filter", *filter);
  // Added last although its column comes before the predicates, so the order of props is Access,
  // Filter, Bytes.
  if (std::optional<std::string> bytes = row_text(row, 8)) node.props.emplace_back("Bytes", *bytes);
  return node;
}

// Puts a newline between rows but none after the last. A null line counts as an empty one, so the
// rows "a" and null give "a" followed by one newline.
std::string joined_text(const std::vector<CatalogRow>& rows) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += row_text_or_empty(rows[i], 0);
  }
  return out;
}

// Yields "CV" and at most twelve digits, which fits the 30 characters of plan_table's
// STATEMENT_ID. It consists of letters and digits only, so explain() can place it inside a quoted
// literal. The remainder repeats after 10^12 ns, about 17 minutes, which is enough to tell apart
// rows that are deleted right after reading.
std::string statement_id() {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return fmt::format("CV{}", nanos < 0 ? 0 : nanos % 1000000000000LL);
}

}  // namespace

// Builds the tree from the last row backwards, so the rows must be sorted by id with each parent
// ahead of its children. For ids 0, 1 (under 0), 2 and 3 (both under 1), it moves 3 into 1, then 2
// into 1, then the finished 1 into 0.
std::optional<PlanNode> assemble_plan_tree(const std::vector<CatalogRow>& rows) {
  struct Entry {
    std::optional<std::int64_t> parent;
    std::int64_t id;
    PlanNode node;
  };
  std::vector<Entry> entries;
  for (const CatalogRow& row : rows) entries.push_back({row_int(row, 1), row_int(row, 0).value_or(0), node_of(row)});
  if (entries.empty()) return std::nullopt;
  while (entries.size() > 1) {
    Entry taken = std::move(entries.back());
    entries.pop_back();
    if (!taken.parent) break;
    auto parent = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == *taken.parent; });
    if (parent == entries.end()) break;
    // By now the taken node has received its own children, as their rows came later. Inserting at
    // the front undoes the backward walk: 3 goes in first, then 2 before it, giving 2, 3.
    parent->node.children.insert(parent->node.children.begin(), std::move(taken.node));
  }
  return std::move(entries.back().node);
}

// Plain mode asks for the plan without running the statement and fills the tree; measured mode
// really runs it and returns the plan as raw text only, leaving the tree at its default. The work
// sits in an inner lambda so that each early return still passes through the stop of the watchdog
// and the reset of running_.
Result<ExplainResult> OracleSession::explain(std::string_view sql, const BindValues& params, bool analyze,
                                             std::uint32_t timeout_secs) {
  const std::uint32_t t = std::min(timeout_secs, kMaxTimeoutSecs);
  // Held to the end, because the steps below depend on session state and on which statement ran
  // last on this connection.
  std::lock_guard<FifoLock> lock(query_lock_);
  // The watchdog's lambda holds its own copy of this pointer, so the canceller outlives a late
  // interrupt.
  std::shared_ptr<const OracleCanceller> canceller = current_canceller();
  Connection& c = *canceller->query;
  const std::string text(normalize_oracle_statement(sql));
  // Read before anything runs; it later decides whether the transaction may be ended here or
  // belongs to the user.
  const bool keep_transaction = in_transaction_;
  running_->store(++runs_);
  std::optional<Watchdog> watchdog;
  if (t > 0) watchdog.emplace(t, [canceller] { interrupt_statement(*canceller); });
  const auto mapped = [&](const ClientError& e) { return map_oracle_error(e, secret()); };
  Result<ExplainResult> outcome = [&]() -> Result<ExplainResult> {
    ExplainResult plan;
    if (!analyze) {
      const std::string id = statement_id();
      // The parameters are not bound: EXPLAIN PLAN accepts placeholders without values.
      if (Result<void> explained = oracle_run(c, fmt::format("EXPLAIN PLAN SET STATEMENT_ID = '{}' FOR {}", id, text),
                                              secret());
          !explained) {
        return std::unexpected(std::move(explained.error()));
      }
      Result<std::vector<CatalogRow>> rows = oracle_catalog_rows(
          c,
          "SELECT id, parent_id, operation, options, object_owner, object_name, cost, cardinality, bytes, "
          "access_predicates, filter_predicates FROM plan_table WHERE statement_id = :1 ORDER BY id",
          {id});
      Result<std::vector<CatalogRow>> display = oracle_catalog_rows(
          c, "SELECT plan_table_output FROM TABLE(DBMS_XPLAN.DISPLAY('PLAN_TABLE', :1, 'TYPICAL'))", {id});
      (void)oracle_catalog_rows(c, "DELETE FROM plan_table WHERE statement_id = :1", {id});
      // The DELETE already removed the plan rows; a COMMIT would also end
      // the user's open transaction.
      if (!keep_transaction) (void)c.commit();
      // Checked only after the DELETE, so a failed read does not leave plan rows behind. A failed
      // display is tolerated and merely leaves raw unset, since the tree is the main result.
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (display) plan.raw = joined_text(*display);
      std::optional<PlanNode> root = assemble_plan_tree(*rows);
      if (!root) return std::unexpected(AppError::internal("the server returned no plan"));
      plan.plan = std::move(*root);
      return plan;
    }
    // Without this level the server does not collect the row counts and times per step that
    // ALLSTATS prints.
    if (Result<void> all = oracle_run(c, "ALTER SESSION SET STATISTICS_LEVEL = ALL", secret()); !all) {
      return std::unexpected(std::move(all.error()));
    }
    const auto start = std::chrono::steady_clock::now();
    Result<void> ran = [&]() -> Result<void> {
      ClientResult<std::unique_ptr<Statement>> s = prepare_oracle_statement(c, text, params, false, 0);
      if (!s) return std::unexpected(mapped(s.error()));
      if (ClientResult<void> run = (*s)->execute(); !run) return std::unexpected(mapped(run.error()));
      // Fetches to the end and drops the rows. The statistics of a query are complete only once
      // its last row is fetched, and the measured time is meant to include that.
      while (true) {
        ClientResult<bool> more = (*s)->next();
        if (!more) return std::unexpected(mapped(more.error()));
        if (!*more) return {};
      }
    }();
    plan.execution_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    Result<std::vector<CatalogRow>> display;
    if (ran) {
      // The two NULLs select the last statement run in this session, so no other statement may be
      // slipped in between the fetch loop and this query.
      display = oracle_catalog_rows(
          c, "SELECT plan_table_output FROM TABLE(DBMS_XPLAN.DISPLAY_CURSOR(NULL, NULL, 'ALLSTATS LAST'))");
    }
    (void)oracle_run(c, "ALTER SESSION SET STATISTICS_LEVEL = TYPICAL");
    // The measured statement may have changed data. Outside a transaction that is undone; inside
    // one the changes stay part of the user's transaction.
    if (!keep_transaction) (void)c.rollback();
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (!display) return std::unexpected(std::move(display.error()));
    plan.raw = joined_text(*display);
    plan.analyzed = true;
    return plan;
  }();
  // Stops the watchdog before asking it, so it cannot fire into a later statement and its answer
  // is final.
  const bool timed_out = watchdog && (watchdog->stop(), watchdog->timed_out());
  running_->store(0);
  // Both conditions are needed: a cancel by the user stays a cancel, and a timer that fires just
  // as the work succeeds does not discard the result. The text names the capped limit t, not the
  // requested one.
  if (!outcome && outcome.error().kind == ErrorKind::cancelled && timed_out) {
    return std::unexpected(AppError::timeout(fmt::format("The statement ran longer than {} s and was stopped.", t))
                               .with_action("Narrow the query or raise the statement timeout in Settings."));
  }
  return outcome;
}

}  // namespace cv::oracle
