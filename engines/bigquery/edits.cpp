// Grid edits and imports as one BigQuery session transaction: BEGIN, each
// statement with its matched-row check, then COMMIT or ROLLBACK, and the
// session ended.
#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "engines/bigquery/session.hpp"

namespace cv::bigquery {
namespace {

struct EditContext {
  std::optional<std::string> session_id;
  std::optional<std::string> location;
  // The edit's cancel, and where each job is told as it is sent, so that
  // cancel stops it on the service too.
  CallLimits limits;
  std::function<void(const JobRef&)> sent;
};

// Creates the job in the edit's session and waits for it to complete.
Result<std::pair<JobRef, QueryPage>> run_in_session(const BigQueryClient& client,
                                                     QueryJobRequest request,
                                                     const EditContext& context) {
  request.session_id = context.session_id;
  request.location = context.location;
  auto job_id = new_job_id();
  if (!job_id) return std::unexpected(std::move(job_id.error()));
  const JobRef fallback{client.project, *job_id, request.location};
  if (context.sent) context.sent(fallback);
  auto inserted = insert_query_job(client, request, *job_id, context.limits);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  JobRef job = inserted_job_ref(*inserted, fallback);
  if (context.sent) context.sent(job);
  auto page = wait_for_results(client, job, 0, context.limits);
  if (!page) return std::unexpected(std::move(page.error()));
  return std::pair{std::move(job), std::move(*page)};
}

Result<void> run_session_statement(const BigQueryClient& client, std::string_view text,
                                   const EditContext& context) {
  QueryJobRequest request;
  request.query = std::string(text);
  auto ran = run_in_session(client, std::move(request), context);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return {};
}

Result<std::uint64_t> run_edit_statement(const BigQueryClient& client,
                                         const PlannedStatement& statement,
                                         const EditContext& context) {
  auto request = statement_request(client, statement.sql, statement.params, false);
  if (!request) return std::unexpected(std::move(request.error()));
  request->use_default_dataset = false;
  auto ran = run_in_session(client, std::move(*request), context);
  if (!ran) return std::unexpected(std::move(ran.error()));
  std::optional<std::uint64_t> count;
  if (ran->second.num_dml_affected_rows) count = unsigned_decimal(*ran->second.num_dml_affected_rows);
  if (!count) count = dml_affected_rows(job_statistics(client, ran->first, context.limits));
  const std::uint64_t matched = count ? *count : statement.expected_rows.value_or(0);
  if (statement.expected_rows && *statement.expected_rows != matched) {
    return std::unexpected(AppError::constraint(fmt::format(
        "Expected to change {} row(s) but {} matched. Nothing was saved; the row may have been "
        "changed or deleted by someone else.",
        *statement.expected_rows, matched)));
  }
  return matched;
}

// The location of the dataset the first statement writes to, from a dry run.
std::optional<std::string> dry_run_location(const BigQueryClient& client,
                                            const PlannedStatement& first, const CallLimits& limits) {
  auto request = statement_request(client, first.sql, first.params, false);
  if (!request) return std::nullopt;
  request->location.reset();
  request->use_default_dataset = false;
  request->dry_run = true;
  auto job_id = new_job_id();
  if (!job_id) return std::nullopt;
  auto inserted = insert_query_job(client, *request, *job_id, limits);
  if (!inserted) return std::nullopt;
  const json::Value* location = json_at(*inserted, {"jobReference", "location"});
  if (!location || !location->is_string()) return std::nullopt;
  return location->as_string();
}

}  // namespace

Result<void> BigQuerySession::apply_changes(std::string_view, const PlannedSource& statements) {
  if (info_.read_only) {
    return std::unexpected(
        AppError::permission("This connection is read-only.")
            .with_action("Edit the connection and turn off Read-only to change data."));
  }
  std::optional<PlannedItem> item = statements();
  if (!item) return {};
  if (!*item) return std::unexpected(std::move(item->error()));
  EditContext context;
  // A cancel ends the edit's wait at once and stops its job on the
  // service; the session's rollback and end go on after the answer.
  const auto [run, cancel] = start_run(JobRef{});
  struct Forgotten {
    BigQuerySession& session;
    std::uint64_t run;
    ~Forgotten() { session.forget_run(run); }
  } forgotten{*this, run};
  context.limits.cancel = cancel.get();
  context.sent = [this, run = run](const JobRef& job) { remember_job(run, job); };
  context.location = client_.location ? client_.location : dry_run_location(client_, **item, context.limits);

  QueryJobRequest begin;
  begin.query = "BEGIN TRANSACTION";
  begin.create_session = true;
  auto opened = run_in_session(client_, std::move(begin), context);
  if (!opened && cancel->raised()) return std::unexpected(statement_cancelled().with_detail("Nothing was saved."));
  if (!opened) return std::unexpected(std::move(opened.error()));
  const json::Value statistics = job_statistics(client_, opened->first, context.limits);
  const json::Value* session_id = json_at(statistics, {"sessionInfo", "sessionId"});
  if (!session_id || !session_id->is_string()) {
    // Without a session each statement would commit alone.
    return std::unexpected(
        AppError::server("BigQuery opened no session for this edit; nothing was saved."));
  }
  context.session_id = session_id->as_string();

  bool committing = false;
  Result<void> outcome = [&]() -> Result<void> {
    while (item) {
      if (!*item) return std::unexpected(std::move(item->error()));
      auto matched = run_edit_statement(client_, **item, context);
      if (!matched) return std::unexpected(std::move(matched.error()));
      item = statements();
    }
    committing = true;
    return run_session_statement(client_, "COMMIT TRANSACTION", context);
  }();
  if (cancel->raised()) {
    EditContext ending = context;
    ending.limits = CallLimits{};
    ending.limits.deadline = std::chrono::steady_clock::now() + kCancelWait;
    ending.sent = nullptr;
    std::lock_guard lock(enders_mutex_);
    enders_.emplace_back([this, ending = std::move(ending), committed = outcome.has_value()] {
      if (!committed) (void)run_session_statement(client_, "ROLLBACK TRANSACTION", ending);
      (void)run_session_statement(client_, "CALL BQ.ABORT_SESSION()", ending);
    });
    if (outcome) return outcome;
    return std::unexpected(statement_cancelled().with_detail(
        committing ? "It came as the changes were committed: they may have been saved on the service."
                   : "Nothing was saved; its transaction is rolled back."));
  }
  if (!outcome) (void)run_session_statement(client_, "ROLLBACK TRANSACTION", context);
  (void)run_session_statement(client_, "CALL BQ.ABORT_SESSION()", context);
  return outcome;
}

}  // namespace cv::bigquery
