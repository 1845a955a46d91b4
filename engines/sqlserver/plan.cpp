// Query plans: SQL Server has no EXPLAIN, so the plan option is switched on
// for the one statement on the query connection and the server's showplan
// document is read from the results.
#include <algorithm>

#include "core/cell.hpp"
#include "engines/sqlserver/session.hpp"
#include "engines/sqlserver/showplan.hpp"

namespace cv::sqlserver {
namespace {

constexpr std::string_view kPlanMark = "<ShowPlanXML";

struct PlanOption {
  std::string_view on;
  std::string_view off;
};

PlanOption plan_option(bool measured) {
  if (measured) return {"SET STATISTICS XML ON", "SET STATISTICS XML OFF"};
  return {"SET SHOWPLAN_XML ON", "SET SHOWPLAN_XML OFF"};
}

// Reads the whole reply and keeps the first text that holds a plan
// document: under STATISTICS XML the statement's own results come first.
// Nothing else is kept, so a measured run of a large result costs one row at
// a time.
// The first server error is the answer once the reply is read.
Result<std::optional<std::string>> read_plan_document(TdsConnection& c, Clock::time_point deadline, Waker* waker) {
  std::optional<std::string> document;
  std::optional<AppError> refused;
  std::size_t width = 0;
  for (;;) {
    auto next = c.next_token(deadline, waker);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    Token& token = **next;
    if (auto* meta = std::get_if<ColMetadata>(&token)) {
      width = meta->columns.size();
    } else if (auto* row = std::get_if<Row>(&token); row && !document) {
      const std::size_t n = std::min(width, row->values.size());
      for (std::size_t i = 0; i < n && !document; ++i) {
        std::optional<std::string> text = cell_display_text(sqlserver_cell(row->values[i], kNoLimit, kNoLimit));
        if (text && text->find(kPlanMark) != std::string::npos) document = std::move(text);
      }
      // Long values after the plan are skipped as read, not kept.
      if (document) c.set_value_limits(0, 0);
    } else if (auto* m = std::get_if<ServerMessage>(&token); m && m->error && !refused) {
      refused = c.failure(TdsFailure::server(*m));
    }
  }
  if (refused) return std::unexpected(std::move(*refused));
  return document;
}

}  // namespace

Result<ExplainResult> SqlServerSession::explain(std::string_view sql, const TextParams& params, bool measured,
                                                std::uint32_t timeout_secs) {
  // A measured plan runs the statement.
  if (measured) CV_TRY(refuse_writes(sql));
  timeout_secs = std::min(timeout_secs, kMaxTimeoutSecs);
  const PlanOption option = plan_option(measured);
  std::lock_guard lock(query_mutex_);
  if (open_) stop_query_connection();
  CV_TRY(ensure_query_connection());
  TdsConnection& c = *query_;
  const bool had_transaction = c.in_transaction();
  const auto deadline = statement_deadline(timeout_secs);
  c.set_value_limits(kNoLimit, kNoLimit);
  if (auto on = c.run_batch(option.on, deadline); !on) {
    return std::unexpected(statement_failure(std::move(on.error()), had_transaction, timeout_secs));
  }
  cancel_requested_ = false;
  waker_.drain();
  busy_ = true;
  Result<std::optional<std::string>> document = [&]() -> Result<std::optional<std::string>> {
    CV_TRY(params.empty() ? c.send_batch(sql, deadline) : c.send_executesql(sql, params, deadline));
    return read_plan_document(c, deadline, &waker_);
  }();
  busy_ = false;
  if (!document) document = std::unexpected(statement_failure(std::move(document.error()), had_transaction, timeout_secs));
  // The option stays off between requests; a lost connection opens anew
  // with both off.
  settle_attention();
  if (query_) {
    const auto wait = std::chrono::seconds(std::max<std::uint32_t>(settings_->request.config.connect_timeout_secs, 1));
    (void)query_->run_batch(option.off, Clock::now() + wait);
    if (query_->broken() || query_->in_reply()) stop_query_connection();
  }
  if (!document) return std::unexpected(std::move(document.error()));
  if (!*document) return std::unexpected(AppError::internal("the server returned no plan"));
  return parse_showplan_xml(std::move(**document), measured);
}

}  // namespace cv::sqlserver
