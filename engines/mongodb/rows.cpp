// Grid pages and export streams of a MongoDB session: one read-only shell
// statement run outside the editor's state (no transaction, no open result,
// no running tag), its documents turned into rows.
#include <array>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/redact.hpp"
#include "core/sql/split_statements.hpp"
#include "engines/mongodb/result_tables.hpp"
#include "engines/mongodb/checked_stream.hpp"
#include "engines/mongodb/session.hpp"
#include "engines/mongodb/shell_format.hpp"
#include "engines/mongodb/shell_statement.hpp"

namespace cv::mongodb {
namespace {

constexpr std::size_t kBatchDocuments = 1000;
constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();

std::unexpected<AppError> invalid(std::string_view message) {
  return std::unexpected(AppError::invalid_input(redact_secrets(message)));
}

Result<void> no_parameters(Params params) {
  if (!params.empty()) return invalid("MongoDB statements take no parameters.");
  return {};
}

// Reads the command's documents in buffers of 1000, each handed to `take`.
template <class Take>
Result<void> read_documents(const ShellCommand& command, Cursor* cursor,
                            const Document* reply, Take take) {
  if (reply) {
    if (auto docs = shaped_documents(command, *reply)) return take(*docs);
    return {};
  }
  std::vector<Document> buffer;
  buffer.reserve(kBatchDocuments);
  for (;;) {
    auto next = cursor->next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    buffer.push_back(std::move(**next));
    if (buffer.size() == kBatchDocuments) {
      CV_TRY(take(buffer));
      buffer.clear();
    }
  }
  return take(buffer);
}

// Documents as the server encoded them, copied out of the cursor, whose
// bytes last only until its next call.
struct EncodedBatch {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> ends;  // where each document ends in `bytes`
  std::optional<AppError> error;  // the cursor's failure after the documents
  bool last = false;              // nothing comes after the documents
};

// The batches one thread receives, handed in order to the thread that turns
// them into rows. One waits at most: with the one being received and the two
// being turned into rows, four are in flight.
class BatchHandoff {
 public:
  // Waits for room; false when `stop` came first.
  bool put(EncodedBatch batch, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stop, [&] { return !waiting_; })) return false;
    waiting_ = std::move(batch);
    changed_.notify_all();
    return true;
  }
  // Waits for the next batch: the receiving thread puts one with `last` set
  // before it ends, unless stopped.
  EncodedBatch take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_.has_value(); });
    EncodedBatch batch = std::move(*std::exchange(waiting_, std::nullopt));
    changed_.notify_all();
    return batch;
  }
  // A batch done with, kept to be filled again with its room: the batches in
  // flight are the same few from start to end, their room allocated once.
  void give_back(EncodedBatch batch) {
    batch.bytes.clear();
    batch.ends.clear();
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(batch));
  }
  EncodedBatch spare() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    EncodedBatch batch = std::move(spare_.back());
    spare_.pop_back();
    return batch;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<EncodedBatch> waiting_;  // guarded by mutex_, as spare_
  std::vector<EncodedBatch> spare_;
};

// The receiving thread: the cursor's documents in batches, until its end,
// its failure or `stop`.
void receive_batches(std::stop_token stop, Cursor& cursor, BatchHandoff& handoff) {
  for (;;) {
    EncodedBatch batch = handoff.spare();
    while (batch.ends.size() < kBatchDocuments) {
      if (stop.stop_requested()) return;
      auto next = cursor.next_encoded();
      if (!next) {
        batch.error = std::move(next.error());
      } else if (!next->empty()) {
        batch.bytes.insert(batch.bytes.end(), next->begin(), next->end());
        batch.ends.push_back(batch.bytes.size());
        continue;
      }
      batch.last = true;
      break;
    }
    const bool last = batch.last;
    if (!handoff.put(std::move(batch), stop) || last) return;
  }
}

std::span<const std::uint8_t> document_of(const EncodedBatch& batch, std::size_t i) {
  const std::size_t begin = i == 0 ? 0 : batch.ends[i - 1];
  return std::span<const std::uint8_t>(batch.bytes).subspan(begin, batch.ends[i] - begin);
}

// The first batch fixes the columns from its documents' entries.
Result<void> send_first_batch(const EncodedBatch& batch, DocumentBatchState& state) {
  std::vector<FlatDocument> first(batch.ends.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    CV_TRY(flatten_bson_into(document_of(batch, i), kWhole, kWhole, first[i]));
  }
  if (batch.error) return std::unexpected(*batch.error);
  return move_document_batch(state, first);
}

// The rows of a later batch, its documents numbered on from `seen` (the
// documents before it). A document whose fields are the columns in order is
// written straight from its encoding into its row, which keeps its cells'
// room from the batch before; the cursor's failure after the documents is
// the batch's.
Result<void> later_rows(const EncodedBatch& batch, const std::vector<DocumentColumn>& columns,
                        std::uint64_t seen, std::vector<CellRow>& rows) {
  DocumentBatchState state{columns, {}, seen};
  rows.resize(batch.ends.size());
  FlatDocument other;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::span<const std::uint8_t> bytes = document_of(batch, i);
    auto direct = encoded_row_into(bytes, columns, rows[i], Structure::checked_with_reply);
    if (!direct) return std::unexpected(std::move(direct.error()));
    if (*direct) {
      ++state.documents_seen;
    } else {
      CV_TRY(flatten_bson_into(bytes, kWhole, kWhole, other));
      CV_TRY(move_document_row(state, other, rows[i]));
    }
  }
  if (batch.error) return std::unexpected(*batch.error);
  return {};
}

// A thread that makes the rows of one batch while the caller makes the
// next's. One thread for the whole stream keeps its caches and its
// allocator's arena warm from batch to batch.
class RowMaker {
 public:
  RowMaker() : thread_([this](std::stop_token stop) { run(stop); }) {}
  void start(std::function<Result<void>()> work) {
    std::lock_guard lock(mutex_);
    work_ = std::move(work);
    changed_.notify_all();
  }
  Result<void> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_.has_value(); });
    return std::move(*std::exchange(done_, std::nullopt));
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (changed_.wait(lock, stop, [&] { return work_ != nullptr; })) {
      auto work = std::exchange(work_, nullptr);
      lock.unlock();
      Result<void> done = work();
      lock.lock();
      done_ = std::move(done);
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::function<Result<void>()> work_;  // guarded by mutex_, as done_
  std::optional<Result<void>> done_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// The cursor is read on a thread of its own. The rows of the batches after
// the first are made two at a time, one of them on a thread of its own, and
// handed to the sink in order; the first failure in that order ends the
// stream, the documents before it sent as they were.
Result<void> stream_cursor_rows(Cursor& cursor, DocumentBatchState& state) {
  BatchHandoff handoff;
  // Declared after the handoff: however the rows end, the receiving thread
  // is stopped and joined before the handoff goes. A getMore under way is
  // waited for.
  // The receiver's waits keep this thread's deadlines, a cancel's among them.
  std::jthread receiver(carrying_deadline([&](std::stop_token stop) { receive_batches(stop, cursor, handoff); }));
  EncodedBatch first = handoff.take();
  CV_TRY(send_first_batch(first, state));
  bool last = first.last;
  handoff.give_back(std::move(first));
  if (last) return {};
  const std::vector<DocumentColumn> columns = *state.columns;
  std::array<std::vector<CellRow>, 2> rows;
  RowMaker maker;
  while (!last) {
    EncodedBatch one = handoff.take();
    // Both batches are numbered from the documents before them, fixed here
    // before the helper starts: it shares nothing with this thread but the
    // batch and the rows it hands back through the maker.
    const std::uint64_t before_one = state.documents_seen;
    const std::uint64_t before_two = before_one + one.ends.size();
    maker.start([&one, &columns, &rows, before_one] { return later_rows(one, columns, before_one, rows[0]); });
    EncodedBatch two;
    Result<void> made_two;
    if (!one.last) {
      two = handoff.take();
      made_two = later_rows(two, columns, before_two, rows[1]);
    }
    CV_TRY(maker.wait());
    state.documents_seen = before_two;
    CV_TRY(send_document_rows(state, rows[0]));
    if (!one.last) {
      CV_TRY(made_two);
      state.documents_seen = before_two + two.ends.size();
      CV_TRY(send_document_rows(state, rows[1]));
    }
    last = one.last || two.last;
    handoff.give_back(std::move(one));
    handoff.give_back(std::move(two));
  }
  return {};
}

}  // namespace

Result<ShellCommand> Session::read_only_command(std::string_view database, std::string_view text) const {
  for (const StatementInfo& info : analyze_statements(text, Flavor::mongodb)) {
    if (info.writes) return invalid("Only read-only statements can run here.");
  }
  const std::string db = database.empty() ? info_.database : std::string(database);
  auto statement = parse_shell_statement(text);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (const auto* show = std::get_if<ShowStatement>(&*statement)) return compile_show_statement(show->what, db);
  if (const auto* call = std::get_if<CallStatement>(&*statement)) {
    // The shared read tag: the editor's cancel looks for its own tag only.
    return compile_db_method(*call, db, kReadTag, false, 0);
  }
  return invalid("Use a db.… statement here.");
}

Result<ResultPage> Session::query_page(std::string_view database, std::string_view sql, Params params,
                                       const CellLimits& limits) {
  const StreamDeadline bound = call_bound();
  CV_TRY(no_parameters(params));
  auto command = read_only_command(database, sql);
  if (!command) return std::unexpected(std::move(command.error()));
  // The grid's cancel runs every wait of the page out at once, as an
  // export's does.
  StreamDeadline cancelled(std::chrono::steady_clock::time_point::max(),
                           AppError::cancelled("The statement was cancelled."));
  const RunningWork::Entry listed(reads_, [&cancelled] { cancelled.cut(); });
  std::vector<FlatDocument> rows;
  std::vector<DocumentColumn> columns;
  auto take = [&](std::span<const Document> docs) -> Result<void> {
    for (const Document& d : docs) {
      rows.push_back(flatten_document(d, limits.max_text_bytes, limits.binary_head_bytes));
      document_field_union(columns, rows.back());
    }
    return {};
  };
  CV_TRY(run_read_command(*command, take));
  ResultPage page;
  page.columns = document_columns(columns);
  page.rows.reserve(rows.size());
  for (const FlatDocument& row : rows) page.rows.push_back(document_row(columns, row));
  return page;
}

Result<void> Session::stream_rows(std::string_view database, std::string_view sql, Params params,
                                  const RowSink& sink) {
  const StreamDeadline bound = call_bound();
  CV_TRY(no_parameters(params));
  auto command = read_only_command(database, sql);
  if (!command) return std::unexpected(std::move(command.error()));
  DocumentBatchState state{std::nullopt, sink, 0};
  std::vector<FlatDocument> flat;
  // A cancel runs every wait of the export out at once; the connection it
  // stopped on is not used again.
  StreamDeadline cancelled(std::chrono::steady_clock::time_point::max(),
                           AppError::cancelled("The export was cancelled."));
  const RunningWork::Entry listed(reads_, [&cancelled] { cancelled.cut(); });
  if (command->shape.kind == ShapeKind::cursor) {
    auto cursor = open_server_cursor(pool_->lease(), command->database, command->command);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    return stream_cursor_rows(*cursor, state);
  }
  auto take = [&](std::span<const Document> docs) -> Result<void> {
    flat.clear();
    for (const Document& d : docs) flat.push_back(flatten_document(d, kWhole, kWhole));
    return move_document_batch(state, flat);
  };
  return run_read_command(*command, take);
}

Result<void> Session::run_read_command(const ShellCommand& command,
                                       const std::function<Result<void>(std::span<const Document>)>& take) {
  if (command.shape.kind == ShapeKind::cursor) {
    auto cursor = open_server_cursor(pool_->lease(), command.database, command.command);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    return read_documents(command, &*cursor, nullptr, take);
  }
  Lease lease = pool_->lease();
  auto reply = run_server_command(lease, command.database, command.command);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_documents(command, nullptr, &*reply, take);
}

namespace {

// Runs one statement of a change set inside its transaction; the number of
// documents it matched.
Result<std::uint64_t> run_in_transaction(const ClientSession& txn, const ShellCommand& command) {
  if (command.shape.kind == ShapeKind::cursor) {
    auto cursor = open_server_cursor(txn, command.database, command.command);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    return 0;
  }
  auto reply = run_server_command(txn.lease(), command.database, command.command, txn.get());
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (auto docs = shaped_documents(command, *reply)) return docs->size();
  if (command.shape.kind == ShapeKind::acknowledged) return 0;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(integer_field(*reply, "n").value_or(0), 0));
}

}  // namespace

Result<void> Session::apply_changes(std::string_view database, const PlannedSource& statements) {
  const StreamDeadline bound = call_bound();
  if (read_only_) {
    return std::unexpected(AppError::permission("This connection is read-only.")
                               .with_action("Edit the connection and turn off Read-only to change data."));
  }
  const std::string db = database.empty() ? info_.database : std::string(database);
  auto txn = ClientSession::start(pool_->lease());
  if (!txn) return std::unexpected(std::move(txn.error()));
  bson_error_t error;
  if (!mongoc_client_session_start_transaction((*txn)->get(), nullptr, &error)) {
    return std::unexpected(map_client_error(client_error(error)));
  }
  auto run = [&]() -> Result<void> {
    while (auto item = statements()) {
      if (!*item) return std::unexpected(std::move(item->error()));
      const PlannedStatement& planned = **item;
      if (!planned.params.empty()) return invalid("MongoDB statements take no parameters.");
      auto statement = parse_shell_statement(planned.sql);
      if (!statement) return std::unexpected(std::move(statement.error()));
      const auto* call = std::get_if<CallStatement>(&*statement);
      if (!call) return invalid("Only db.… statements can run in a transaction.");
      auto command = compile_db_method(*call, db, kGridEditTag, false, 0);
      if (!command) return std::unexpected(std::move(command.error()));
      auto matched = run_in_transaction(**txn, *command);
      if (!matched) return std::unexpected(std::move(matched.error()));
      CV_TRY(check_rows_matched(planned.expected_rows, *matched));
    }
    return {};
  };
  if (auto ran = run(); !ran) {
    bson_error_t ignored;
    (void)mongoc_client_session_abort_transaction((*txn)->get(), &ignored);
    return ran;
  }
  bson_t reply;
  const bool committed = mongoc_client_session_commit_transaction((*txn)->get(), &reply, &error);
  std::optional<AppError> failure;
  if (!committed) failure = map_client_error(client_error(error, &reply));
  bson_destroy(&reply);
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace cv::mongodb
