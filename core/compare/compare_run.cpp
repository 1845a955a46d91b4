#include "core/compare/compare_run.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/bounded_channel.hpp"
#include "core/engine/engine.hpp"

namespace cv {
namespace {

constexpr std::size_t kChannelBatches = 4;
constexpr std::chrono::milliseconds kCancelPoll{200};

using Batch = std::vector<CellRow>;

AppError cancelled_error() { return AppError::cancelled("The transfer was cancelled."); }

// A read the time-out gave up with its connection (a server silent, or a
// reply trickling in, for that long) is told as the compare's, naming the
// table; the engine's words stay in the detail.
AppError read_error(const SideRead& read, AppError error) {
  if (error.kind != ErrorKind::timeout || !is_connection_lost(error) || read.timeout_secs == 0 ||
      !error.message.starts_with("The server")) {
    return error;
  }
  AppError told = AppError::timeout(fmt::format(
      "The rows of {} did not arrive within the statement timeout of {} s, and the compare was stopped; its "
      "connections to the server were closed.",
      read.table, read.timeout_secs));
  told.code = error.code;
  told.action = "Check the network link to the server, or raise the statement timeout in Settings.";
  told.detail = std::move(error.message);
  return told;
}

class SideReader {
 public:
  explicit SideReader(const SideRead& read) : session_(*read.session), channel_(kChannelBatches) {
    thread_ = std::thread([this, read] {
      const RowSink sink = [this](std::span<const ColumnMeta>, Batch& batch) -> Result<void> {
        if (batch.empty()) return {};
        if (!channel_.send(std::move(batch))) {
          return std::unexpected(AppError::cancelled("The compare stopped."));
        }
        return {};
      };
      outcome_ = session_.stream_rows_each_within(read.database, read.sql, read.params, sink, read.timeout_secs);
      if (!outcome_) outcome_ = std::unexpected(read_error(read, std::move(outcome_.error())));
      channel_.finish();
    });
  }
  SideReader(const SideReader&) = delete;
  SideReader& operator=(const SideReader&) = delete;
  ~SideReader() { stop(); }

  BoundedChannel<Batch>& channel() { return channel_; }
  Result<void> outcome() {
    join();
    return outcome_;
  }
  // Drops the channel so a sending reader ends, asks the server to stop a
  // statement that may still be waiting, and waits for the thread.
  void stop() {
    ask_to_stop();
    join();
  }
  // The same without the wait, so that both sides' stops run together: a
  // server that does not answer holds each for its stop's bound.
  void ask_to_stop() {
    if (!thread_.joinable()) return;
    channel_.stop_receiving();
    (void)session_.cancel();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  EngineSession& session_;
  BoundedChannel<Batch> channel_;
  Result<void> outcome_;
  std::thread thread_;
};

}  // namespace

Result<void> run_keyed_merge(const SideRead& source, const SideRead& target, CompareState& state,
                             const MergeControl& control) {
  SideReader readers[2] = {SideReader(source), SideReader(target)};
  const auto fail = [&](AppError error) -> Result<void> {
    for (auto& reader : readers) reader.ask_to_stop();
    for (auto& reader : readers) reader.join();
    return std::unexpected(std::move(error));
  };
  while (!state.complete()) {
    std::optional<CompareSideId> wait;
    if (state.queue_empty(CompareSideId::source) && !state.side_done(CompareSideId::source)) {
      wait = CompareSideId::source;
    } else if (state.queue_empty(CompareSideId::target) && !state.side_done(CompareSideId::target)) {
      wait = CompareSideId::target;
    }
    if (wait) {
      SideReader& reader = readers[static_cast<std::size_t>(*wait)];
      if (control.cancelled && control.cancelled()) return fail(cancelled_error());
      Batch batch;
      switch (reader.channel().receive_for(kCancelPoll, batch)) {
        case BoundedChannel<Batch>::Wait::timeout:
          continue;
        case BoundedChannel<Batch>::Wait::item:
          if (auto st = state.add_rows(*wait, std::move(batch)); !st) return fail(std::move(st.error()));
          continue;
        case BoundedChannel<Batch>::Wait::closed:
          if (auto st = reader.outcome(); !st) {
            // A read the cancel broke off reports the cancel, whatever the engine made of it.
            if (control.cancelled && control.cancelled()) return fail(cancelled_error());
            if (control.read_failed) control.read_failed(*wait);
            return fail(std::move(st.error()));
          }
          state.finish_side(*wait);
          break;
      }
    }
    if (auto st = state.merge_step(); !st) return fail(std::move(st.error()));
    if (control.progress) control.progress(state.rows_taken());
  }
  return {};
}

}  // namespace cv
