// Row edits without transactions: one statement as a conditional write
// whose answer says whether it applied, up to 20 as one logged batch, more
// one by one with at most 16 in flight.
#include <deque>
#include <future>
#include <span>

#include <fmt/format.h>

#include "core/redact.hpp"
#include "core/text.hpp"
#include "engines/cassandra/session.hpp"

namespace cv::cassandra {
namespace {

// Also the border between apply_changes and the preview's two layouts: 20 statements still make
// one batch, 21 run one by one.
constexpr std::size_t kBatchLimit = 20;
constexpr std::size_t kInFlight = 16;

// Both views point at string literals, so a copy of this struct stays valid after conditional_form
// returns.
struct ConditionalForm {
  std::string_view added;
  std::string_view conflict;
};

// Picks the clause by the first word of an uppercase copy, so "insert into ..." gets IF NOT EXISTS
// like "INSERT INTO ...". Empty for text that already holds " IF " and for other statements;
// apply_changes then does not judge the answer either.
std::optional<ConditionalForm> conditional_form(std::string_view sql) {
  const std::string upper = sql_text::ascii_upper(sql);
  if (upper.find(" IF ") != std::string::npos) return std::nullopt;
  const std::string_view trimmed = sql_text::trim_spaces(upper);
  const std::string_view word = trimmed.substr(0, trimmed.find_first_of(" \t\r\n"));
  if (word == "INSERT") return ConditionalForm{" IF NOT EXISTS", "A row with this primary key already exists."};
  if (word == "UPDATE" || word == "DELETE") {
    return ConditionalForm{" IF EXISTS", "The row changed or no longer exists. Reload."};
  }
  return std::nullopt;
}

// A lone statement runs as a conditional write so that its answer says
// whether it matched a row.
std::string conditional_text(std::string_view sql, const std::optional<ConditionalForm>& form) {
  if (!form) return std::string(sql);
  while (!sql.empty() && sql.back() == ';') sql.remove_suffix(1);
  // The clause has to stand inside the statement, so the closing semicolons are gone by now:
  // "INSERT ... ;;" becomes "INSERT ... IF NOT EXISTS".
  return std::string(sql) + std::string(form->added);
}

}  // namespace

// The batch goes as one BATCH message of its statements; the preview
// writes it as the logged batch statement a user would type for it.
std::string CassandraSession::edits_as_sent(std::span<const std::string> statements) const {
  // Goes through the same two helpers as apply_changes, so a change to the added clause reaches
  // the preview and the node together.
  if (statements.size() == 1) return conditional_text(statements.front(), conditional_form(statements.front())) + ";\n";
  const bool batched = statements.size() <= kBatchLimit;
  std::string text = batched ? "BEGIN BATCH\n" : "";
  for (const std::string& sql : statements) text.append(batched ? "  " : "").append(sql).append(";\n");
  if (batched) text += "APPLY BATCH;\n";
  return text;
}

// Text without parameters goes out as it is, with the consistency from the settings, or
// local_quorum when that name does not parse. With parameters build_request binds them, and a
// value that does not fit fails here, before the statement is run.
Result<CqlRequest> CassandraSession::build_edit_request(std::string_view text, Params params) {
  CqlRequest request;
  if (!params.empty()) {
    Result<CqlRequest> bound = build_request(text, params, kEditorPageSize, 0, false);
    if (!bound) return std::unexpected(std::move(bound.error()));
    request = std::move(*bound);
  } else {
    request.text = std::string(text);
    request.consistency =
        parse_consistency_name(settings_snapshot().consistency).value_or(Consistency::local_quorum);
  }
  request.page_size = 0;  // unpaged
  return request;
}

Result<ResultMessage> CassandraSession::run_edit_request(const CqlRequest& request) {
  QueryParameters p;
  p.consistency = request.consistency;
  p.values = request.values;
  p.serial_consistency = request.serial;
  // The frame can only be built once the connection has chosen a stream id, hence the callback. It
  // refers to `request` and `p`, which live until the answer is back.
  Result<Frame> frame = send(
      [&](std::int16_t id) {
        return request.prepared ? encode_execute(id, request.prepared->id, p, false)
                                : encode_query(id, request.text, p, false);
      },
      0, nullptr);
  if (!frame) return std::unexpected(std::move(frame.error()));
  Result<ResultMessage> result = read_result(frame->body);
  // The node has answered by now, so the write may have taken effect although the caller gets an
  // error. The connection is given up with it.
  if (!result) {
    drop_connection();
    return std::unexpected(AppError::internal(fmt::format("Could not read the result: {}", result.error().message)));
  }
  return result;
}

// Read-only is checked before the source is asked for anything, so even an empty edit is refused.
Result<void> CassandraSession::apply_changes(std::string_view, const PlannedSource& source) {
  if (server_.read_only) return std::unexpected(read_only_error());
  std::vector<PlannedStatement> held;
  // Reads up to 21 statements, one more than a batch takes: the 21st is what shows that the edit
  // is too long for one. Nothing has been sent while this loop runs, so an error from the source
  // here leaves the data untouched.
  while (held.size() <= kBatchLimit) {
    std::optional<PlannedItem> item = source();
    if (!item) break;
    if (!*item) return std::unexpected(std::move(item->error()));
    held.push_back(std::move(**item));
  }
  if (held.empty()) return {};
  if (held.size() > kBatchLimit) return apply_one_by_one(std::move(held), source);
  // Every statement that runs matches one row, so another count can be
  // refused before anything is sent.
  for (const PlannedStatement& s : held) CV_TRY(check_rows_matched(s.expected_rows, 1));

  if (held.size() == 1) {
    const PlannedStatement& s = held.front();
    const std::optional<ConditionalForm> form = conditional_form(s.sql);
    const std::string sent = conditional_text(s.sql, form);
    Result<CqlRequest> request = build_edit_request(sent, s.params);
    if (!request) return std::unexpected(std::move(request.error()));
    Result<ResultMessage> answer = run_edit_request(*request);
    if (!answer) return std::unexpected(std::move(answer.error()));
    Result<std::vector<ValueRow>> rows = collect_result_rows(*answer);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (form) {
      // A conditional write answers with a row whose first column is a boolean telling whether it
      // applied. No row, a null or another type counts as not applied.
      const bool applied = !rows->empty() && !rows->front().empty() && rows->front().front() &&
                           rows->front().front()->kind == CqlKind::boolean && rows->front().front()->boolean;
      if (!applied) return std::unexpected(AppError::constraint(redact_secrets(form->conflict)));
    }
    return {};
  }

  std::vector<BatchStatement> batch;
  // Every statement is bound before the batch is sent, so one bad value in the third refuses the
  // first two as well.
  for (const PlannedStatement& s : held) {
    Result<CqlRequest> request = build_edit_request(s.sql, s.params);
    if (!request) return std::unexpected(std::move(request.error()));
    BatchStatement entry;
    if (request->prepared) entry.prepared_id = request->prepared->id;
    entry.cql = s.sql;
    entry.values = std::move(request->values);
    batch.push_back(std::move(entry));
  }
  // A BATCH message carries one consistency for all its statements; those in the single requests
  // are not used.
  const Consistency consistency =
      parse_consistency_name(settings_snapshot().consistency).value_or(Consistency::local_quorum);
  // At most 20 statements: the size check of the encoder cannot fail here.
  Result<Frame> frame = send(
      [&](std::int16_t id) { return encode_batch(id, batch, consistency, std::nullopt, false).value_or(""); }, 0,
      nullptr);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return {};
}

// Takes over the statements already read and pulls the rest from the source as places come free.
// They go out without the added IF clause, and what was applied before a failure stays applied.
Result<void> CassandraSession::apply_one_by_one(std::vector<PlannedStatement> first, const PlannedSource& source) {
  // Runs on a thread of its own. The row count is checked here, so a wrong one fails that
  // statement alone, unsent, while its neighbours go on.
  const auto run = [this](PlannedStatement s) -> Result<void> {
    CV_TRY(check_rows_matched(s.expected_rows, 1));
    Result<CqlRequest> request = build_edit_request(s.sql, s.params);
    if (!request) return std::unexpected(std::move(request.error()));
    Result<ResultMessage> answer = run_edit_request(*request);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
  };
  std::deque<PlannedStatement> pending(std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()));
  // Kept in the order of starting, which gives "before" and "after" in the messages below their
  // meaning.
  std::deque<std::future<Result<void>>> running;
  bool source_done = false;
  std::optional<AppError> failed_item;  // an error element, which starts nothing
  const auto start_next = [&] {
    while (running.size() < kInFlight && !failed_item) {
      // The source is asked only when nothing is pending, so the statements read first keep their
      // place, and only by the calling thread, never by the running statements.
      if (pending.empty() && !source_done) {
        std::optional<PlannedItem> item = source();
        if (!item) source_done = true;
        else if (!*item) failed_item = std::move(item->error());
        else pending.push_back(std::move(**item));
      }
      if (pending.empty()) return;
      // The async policy matters: a deferred task would not start until get(), and nothing would
      // run side by side.
      running.push_back(std::async(std::launch::async, run, std::move(pending.front())));
      pending.pop_front();
    }
  };
  std::size_t applied = 0;
  start_next();
  while (!running.empty()) {
    // Waits for the oldest, not for whichever finishes first. With 21 statements, 0 to 15 start at
    // once and 16 starts when 0 has succeeded.
    Result<void> done = running.front().get();
    running.pop_front();
    if (!done) {
      // No new statement starts; the ones already running finish.
      std::size_t after = 0;
      for (auto& r : running) after += r.get() ? 1 : 0;
      AppError error = std::move(done.error());
      error.message = fmt::format("{} {} statements before it were applied.", error.message, applied);
      if (after > 0) error.message += fmt::format(" {} statements after it were applied too.", after);
      error.message = redact_secrets(error.message);
      return std::unexpected(std::move(error));
    }
    ++applied;
    start_next();
  }
  // Reached once the statements started before the error element have all succeeded; had one of
  // them failed, its error would have been returned instead.
  if (failed_item) {
    AppError error = std::move(*failed_item);
    error.message = redact_secrets(fmt::format("{} {} statements before it were applied.", error.message, applied));
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace cv::cassandra
