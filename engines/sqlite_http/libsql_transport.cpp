/*
 * Runs SQL on a libSQL server by posting Hrana pipelines and turning the replies into row sets,
 * change counts or errors. Reads and grid edits start streams of their own, while execute, close
 * and the keep-alive take turns on one session stream, kept in stream_ under stream_slot_. Whoever
 * uses that stream first moves it out and stores it again only when a reply brings the next baton,
 * so a failed request leaves no stale baton behind. HTTP failures are sorted out in send_pipeline;
 * a failed statement arrives inside a successful reply and goes through map_hrana_error.
 */
#include "engines/sqlite_http/libsql_transport.hpp"

#include <fmt/format.h>

#include "core/engine/row_identity.hpp"
#include "core/redact.hpp"
#include "engines/sqlite/errors.hpp"

namespace cv::sqlite_http {
namespace {

using namespace std::chrono_literals;
using hrana::PipelineReply;
using hrana::StreamResult;

constexpr std::string_view kForeignKeysOn = "PRAGMA foreign_keys = ON";
// Marker code that send_pipeline puts on an error when the server no longer knows the stream;
// execute looks for it to choose between a retry and reporting a lost transaction.
constexpr std::string_view kStreamGone = "STREAM_GONE";

AppError internal(std::string_view message) { return AppError::internal(message); }

AppError lost_transaction_error() {
  return AppError::server(
             "The server closed this session's stream, and with it the open transaction: its "
             "changes were rolled back.")
      .with_action("Run the transaction again.")
      .with_transaction_lost();
}

}  // namespace

std::shared_ptr<LibsqlTransport> LibsqlTransport::open(HttpClient client) {
  std::shared_ptr<LibsqlTransport> transport(new LibsqlTransport(std::move(client)));
  // The thread holds only a weak reference, otherwise it would keep the transport alive for good.
  // The KeepAlive block is shared outright, so its mutex and condition variable outlive the
  // transport while the thread still uses them.
  std::weak_ptr<LibsqlTransport> weak = transport;
  std::shared_ptr<KeepAlive> control = transport->keep_alive_;
  transport->keep_alive_thread_ = std::thread([weak, control] {
    std::unique_lock lock(control->mutex);
    // With a predicate, wait_for returns false only when the period passes without a stop, so a
    // spurious wake-up runs no round and a stop ends the loop at once.
    while (!control->wake.wait_for(lock, kKeepAlivePeriod, [&] { return control->stop; })) {
      // The mutex must be free during the round: if strong turns out to be the last reference, the
      // destructor runs on this thread and locks the same mutex. strong goes out of scope before
      // the lock is taken again.
      lock.unlock();
      if (std::shared_ptr<LibsqlTransport> strong = weak.lock()) {
        strong->keep_alive_round(std::chrono::steady_clock::now());
      } else {
        return;
      }
      lock.lock();
    }
  });
  return transport;
}

LibsqlTransport::~LibsqlTransport() {
  {
    // Setting stop under the mutex keeps the thread from checking the flag just before the change
    // and then sleeping through the notification.
    std::lock_guard lock(keep_alive_->mutex);
    keep_alive_->stop = true;
  }
  keep_alive_->wake.notify_all();
  if (keep_alive_thread_.joinable()) {
    // The keep-alive itself may drop the last reference after its round.
    if (keep_alive_thread_.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself. Detaching works here because the rest of the loop touches
      // only the KeepAlive block, which the thread co-owns, and it ends on seeing stop.
      keep_alive_thread_.detach();
    } else {
      keep_alive_thread_.join();
    }
  }
}

std::optional<SessionStream> LibsqlTransport::held_stream() {
  std::lock_guard lock(stream_slot_);
  return stream_;
}

// The kind comes from the message text, except for SQL_PARSE_ERROR, which is a syntax error
// whatever the text says. The token is masked before the message goes anywhere, and a code sent by
// the server replaces the one set by the classification.
AppError LibsqlTransport::map_hrana_error(const hrana::HranaError& error) const {
  const std::string message = mask_token(client_, error.message);
  AppError out;
  if (error.code == "SQL_PARSE_ERROR") {
    out = AppError::syntax(message);
  } else {
    const sqlite::ErrorClass c = sqlite::classify_sqlite_error(message);
    out = AppError::make(c.kind, message);
    if (c.action) out.action = std::string(*c.action);
  }
  if (error.code) out.code = *error.code;
  return out;
}

// A null result means that the reply held no entry for the statement. The columns and rows are
// moved out, so a result can be read only once.
Result<RowSet> LibsqlTransport::row_set_from_result(StreamResult* result) const {
  if (result) {
    // This has to come before the std::get below, which throws when the variant holds an error.
    if (const auto* error = std::get_if<hrana::HranaError>(result)) return std::unexpected(map_hrana_error(*error));
  }
  hrana::ExecuteResponse* execute = nullptr;
  if (result) execute = std::get_if<hrana::ExecuteResponse>(&std::get<hrana::StreamOk>(*result).response);
  if (!execute) return std::unexpected(internal("the libSQL server sent no statement result"));
  // One unreadable value fails the whole result instead of handing over partial rows.
  if (execute->result.value_error) return std::unexpected(internal(*execute->result.value_error));
  RowSet rows;
  // The rows move: a large result is held once.
  rows.columns = std::move(execute->result.cols);
  rows.rows = std::move(execute->result.rows);
  rows.changes = execute->result.affected_row_count;
  return rows;
}

// A null stream sends no baton, which asks the server for a new stream at the configured address.
// The passed stream is not updated: its baton is used up, and the caller must store the one in the
// reply.
Result<PipelineReply> LibsqlTransport::send_pipeline(const std::vector<hrana::RequestJson>& requests,
                                                     const CallControl& control,
                                                     const SessionStream* stream) {
  const std::string base =
      stream && stream->base_url ? *stream->base_url : client_.base_url;
  std::optional<std::string> baton;
  if (stream) baton = stream->baton;
  Result<HttpReply> reply = post_json(client_, hrana::pipeline_url(base),
                                      hrana::pipeline_body(baton, requests), control);
  // Time-outs and cancels pass through unchanged, because callers test them with cut_short.
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status >= 200 && reply->status <= 299) {
    auto read = hrana::read_pipeline_reply(std::string_view(reply->body));
    if (!read) {
      return std::unexpected(
          internal(fmt::format("unexpected reply from the libSQL server: {}", read.error())));
    }
    // The token goes only to the configured server: another place named by
    // the reply is not followed.
    if (read->base_url && !same_origin(client_, *read->base_url)) read->base_url.reset();
    return std::move(*read);
  }
  const hrana::ErrorBody body = hrana::read_error_body(reply->masked_text(client_), reply->document());
  const std::string message = mask_token(client_, body.message);
  // Only a request that named a stream can find it gone. Either the code or the wording is enough:
  // a 400 with code STREAM_EXPIRED matches, and so does one without a code whose message mentions
  // a baton.
  if (reply->status == 400 && stream &&
      ((body.code && body.code->size() >= 7 && body.code->starts_with("STREAM_")) ||
       body.message.find("stream") != std::string::npos ||
       body.message.find("baton") != std::string::npos)) {
    return std::unexpected(AppError::server(message).with_code(kStreamGone));
  }
  if (reply->status == 401 || reply->status == 403) {
    return std::unexpected(
        AppError::auth(message.empty() ? "The server refused the auth token." : message)
            .with_action("Check the auth token (Turso: turso db tokens create <database>). The "
                         "saved token was not changed."));
  }
  if (reply->status == 404) {
    return std::unexpected(
        AppError::not_found("This server does not speak libSQL over HTTP (no /v3/pipeline).")
            .with_action("Check the host and port of the Turso database or sqld server."));
  }
  // An empty message still gets a text, so a bare 500 reads "The server answered HTTP 500." and is
  // classified like any other.
  const std::string text =
      message.empty() ? fmt::format("The server answered HTTP {}.", reply->status) : message;
  const sqlite::ErrorClass c = sqlite::classify_sqlite_error(text);
  AppError error = AppError::make(c.kind, text);
  if (c.action) error.action = std::string(*c.action);
  return std::unexpected(std::move(error));
}

// The statement and the close travel in one request, so no stream is left over. It takes no lock
// and runs outside the session's transaction, even while an execute is under way.
Result<RowSet> LibsqlTransport::query(const CallControl& control, const std::string& sql,
                                      const TextParams& params) {
  Result<PipelineReply> reply =
      send_pipeline({hrana::execute_request(sql, params), hrana::close_request()}, control, nullptr);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return row_set_from_result(reply->results.empty() ? nullptr : &reply->results.front());
}

Result<RowSet> LibsqlTransport::execute(const CallControl& control, const std::string& sql,
                                        const TextParams& params) {
  const hrana::RequestJson statement = hrana::execute_request(sql, params);
  // Held across the whole round trip, since two statements must not send the same baton.
  std::lock_guard lock(stream_slot_);
  // The flag is cleared as it is reported, and the statement is not sent. The execute after this
  // one starts on a new stream.
  if (transaction_abandoned_) {
    transaction_abandoned_ = false;
    return std::unexpected(lost_transaction_error());
  }
  std::optional<SessionStream> held = std::move(stream_);
  // A moved-from optional still counts as holding a value, so it is emptied explicitly. Each early
  // return below then leaves no session stream.
  stream_.reset();

  // Runs at most twice: only the first attempt can continue, and the second has no held stream.
  for (int attempt = 0;; ++attempt) {
    const bool fresh = !held;
    std::vector<hrana::RequestJson> requests;
    // SQLite keeps this setting per connection, so each new stream has to turn it on before its
    // first statement.
    if (fresh) requests.push_back(hrana::execute_request(kForeignKeysOn, {}));
    requests.push_back(statement);
    // Asked last, so that it tells the state after the statement: a BEGIN makes it false, a COMMIT
    // true.
    requests.push_back(hrana::get_autocommit_request());

    Result<PipelineReply> reply = send_pipeline(requests, control, held ? &*held : nullptr);
    if (!reply) {
      const bool in_transaction = held && held->in_transaction;
      if (reply.error().code == kStreamGone && attempt == 0) {
        if (!in_transaction) {
          held.reset();
          continue;  // the server let an idle stream go: start a new one quietly
        }
        return std::unexpected(lost_transaction_error());
      }
      if (reply.error().code == kStreamGone) reply.error().code.reset();
      // The caller learns only of the time-out or cancel here. The flag makes the next execute
      // report the lost transaction instead of running its statement outside it.
      if (in_transaction && cut_short(reply.error())) transaction_abandoned_ = true;
      return std::unexpected(std::move(reply.error()));
    }

    std::vector<StreamResult>& results = reply->results;
    bool is_autocommit = true;
    if (!results.empty()) {
      if (const auto* ok = std::get_if<hrana::StreamOk>(&results.back())) {
        if (const auto* answer = std::get_if<hrana::AutocommitResponse>(&ok->response)) {
          is_autocommit = answer->is_autocommit;
        }
      }
      results.pop_back();
    }
    std::size_t next = 0;
    if (fresh && !results.empty()) {
      if (const auto* error = std::get_if<hrana::HranaError>(&results.front())) {
        return std::unexpected(map_hrana_error(*error));
      }
      next = 1;
    }
    // Stored before the statement's own result is looked at, so a failed statement keeps the
    // stream and its open transaction. Without a baton the server has closed the stream, and
    // stream_ stays empty.
    if (reply->baton) {
      SessionStream stream;
      stream.baton = *reply->baton;
      stream.base_url = reply->base_url ? reply->base_url : (held ? held->base_url : std::nullopt);
      stream.last_used = std::chrono::steady_clock::now();
      stream.in_transaction = !is_autocommit;
      stream_ = std::move(stream);
    }
    return row_set_from_result(next < results.size() ? &results[next] : nullptr);
  }
}

Result<RowSet> LibsqlTransport::finish_transaction(bool commit, const SessionStream& stream,
                                                  const CallControl& control) {
  Result<PipelineReply> reply = send_pipeline(
      {hrana::execute_request(commit ? "COMMIT" : "ROLLBACK", {}), hrana::close_request()}, control,
      &stream);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return row_set_from_result(reply->results.empty() ? nullptr : &reply->results.front());
}

// Sends the edits as one batch in an open transaction, checks the row counts, then sends COMMIT or
// ROLLBACK on the same stream. The counts come back in the order of the statements.
Result<std::vector<std::uint64_t>> LibsqlTransport::apply_edits(
    const CallControl& control, const std::vector<GuardedStatement>& statements) {
  // Taken before the batch so that the batch and the COMMIT share one time limit.
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, TextParams>> steps;
  steps.reserve(statements.size());
  for (const GuardedStatement& s : statements) steps.emplace_back(s.sql, s.params);
  // The batch opens its transaction and leaves it open: until the COMMIT is
  // sent, a save cut short has saved nothing.
  Result<PipelineReply> reply = send_pipeline(
      {hrana::execute_request(kForeignKeysOn, {}), hrana::transaction_batch(steps)}, control, nullptr);
  if (!reply) {
    if (cut_short(reply.error())) return std::unexpected(save_cut_short(reply.error(), control, SaveStage::uncommitted));
    return std::unexpected(std::move(reply.error()));
  }

  auto outcome = [&]() -> Result<std::vector<std::uint64_t>> {
    if (reply->results.size() < 2) {
      return std::unexpected(internal("the libSQL server sent no batch result"));
    }
    const StreamResult& second = reply->results[1];
    if (const auto* error = std::get_if<hrana::HranaError>(&second)) {
      return std::unexpected(map_hrana_error(*error));
    }
    const auto* batch = std::get_if<hrana::BatchResponse>(&std::get<hrana::StreamOk>(second).response);
    if (!batch) return std::unexpected(internal("the libSQL server sent no batch result"));
    for (const std::optional<hrana::HranaError>& error : batch->result.step_errors) {
      if (error) return std::unexpected(map_hrana_error(*error));
    }
    std::vector<std::uint64_t> counts;
    for (std::size_t k = 0; k < statements.size(); ++k) {
      const auto& results = batch->result.step_results;
      // Step 0 of the batch is its BEGIN, so statement 0 has its result at index 1. A missing
      // result counts as 0 rows.
      const std::uint64_t count = k + 1 < results.size() && results[k + 1]
                                      ? results[k + 1]->affected_row_count
                                      : 0;
      // A mismatch leaves only the lambda, so the ROLLBACK below is still sent.
      CV_TRY(check_rows_matched(statements[k].expected_rows, count));
      counts.push_back(count);
    }
    return counts;
  }();

  if (!reply->baton) {
    if (outcome) {
      // Without a baton there is no stream left to COMMIT on.
      return std::unexpected(
          AppError::server("The server closed the stream before COMMIT. Nothing was saved."));
    }
    return outcome;
  }
  SessionStream stream{*reply->baton, reply->base_url, std::chrono::steady_clock::now(), true};
  const CallControl rest = rest_of(control, started);
  if (outcome) {
    // Last point at which a cancel can promise that nothing was committed, as the COMMIT has not
    // been sent.
    if (control.cancel && control.cancel->raised()) {
      const AppError cancelled = AppError::cancelled("The save was cancelled.");
      return std::unexpected(save_cut_short(cancelled, control, SaveStage::uncommitted));
    }
    Result<RowSet> committed = finish_transaction(true, stream, rest);
    if (!committed) {
      // The server may have run the COMMIT although its answer never came, so the stage passed on
      // here leaves the outcome open.
      if (cut_short(committed.error())) {
        return std::unexpected(save_cut_short(committed.error(), control, SaveStage::committing));
      }
      return std::unexpected(std::move(committed.error()));
    }
    return outcome;
  }
  (void)finish_transaction(false, stream, rest);
  // The caller gets the error that stopped the edits; how the ROLLBACK went is ignored.
  return outcome;
}

void LibsqlTransport::close() {
  std::lock_guard lock(stream_slot_);
  std::optional<SessionStream> held = std::move(stream_);
  stream_.reset();
  // An explicit close ends the session, so a later execute has no lost transaction to report.
  transaction_abandoned_ = false;
  if (!held) return;
  CallControl control;
  control.time_limit = kKeepAlivePeriod;
  (void)send_pipeline({hrana::close_request()}, control, &*held);
}

void LibsqlTransport::keep_alive_round(std::chrono::steady_clock::time_point now) {
  // A busy slot means that a statement or close is using the stream, so this round is skipped
  // instead of waiting.
  std::unique_lock lock(stream_slot_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // A stream without a transaction is left to expire, since execute can replace it unnoticed. A
  // statement that ended 1 s before this round is not pinged yet; the next round finds it idle for
  // about 5 s and pings it.
  if (!stream_ || !stream_->in_transaction || now - stream_->last_used < kKeepAlivePeriod) return;
  SessionStream held = std::move(*stream_);
  stream_.reset();
  CallControl control;
  control.time_limit = kKeepAlivePeriod;
  Result<PipelineReply> reply = send_pipeline({hrana::get_autocommit_request()}, control, &held);
  if (!reply || !reply->baton) {
    // The transaction is gone with the stream; the next statement says so.
    transaction_abandoned_ = true;
    return;
  }
  // Each reply brings the baton for the next request, so the old one must be replaced even after a
  // mere ping.
  held.baton = *reply->baton;
  if (reply->base_url) held.base_url = reply->base_url;
  held.last_used = std::chrono::steady_clock::now();
  stream_ = std::move(held);
}

}  // namespace cv::sqlite_http
