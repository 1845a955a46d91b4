/*
 * Settles how a save that ended early is reported, how the time limit carries over to a call's
 * later requests, and how a received value is handed to the SQLite conversions. cut_short is the
 * gate for save_cut_short, which words the message by the stage reached. Nothing here keeps state,
 * so concurrent callers need no lock.
 */
#include "engines/sqlite_http/transport.hpp"

#include <fmt/format.h>

namespace cv::sqlite_http {

bool cut_short(const AppError& error) {
  return error.kind == ErrorKind::cancelled || error.kind == ErrorKind::timeout;
}

// Expects an error that cut_short accepts: any kind but cancelled is worded as a timeout. The kind
// is passed on, so callers can still test it.
AppError save_cut_short(const AppError& error, const CallControl& control, SaveStage stage) {
  const bool cancelled = error.kind == ErrorKind::cancelled;
  std::string how = "The save was cancelled";
  if (!cancelled) {
    // Whole seconds, rounded down: a limit of 2500 ms reads as 2 s.
    how = control.time_limit
              ? fmt::format("The save ran longer than {} s and was stopped",
                            std::chrono::duration_cast<std::chrono::seconds>(*control.time_limit).count())
              : std::string("The save did not finish in time and was stopped");
  }
  constexpr std::string_view kReload = "Reload the table to see whether they were saved before saving again.";
  switch (stage) {
    case SaveStage::uncommitted:
      return AppError::make(error.kind, how + "; nothing was committed.")
          .with_action("The server may still run the changes in their transaction, which it rolls back "
                       "once it drops the abandoned stream. Reload the table before saving again.");
    case SaveStage::committing:
      return AppError::make(error.kind,
                            how + " while the server committed it: the changes may or may not have been saved.")
          .with_action(kReload);
    case SaveStage::whole:
      break;
  }
  return AppError::make(error.kind,
                        how + ": the changes may or may not have been saved (the service may have run them).")
      .with_action(kReload);
}

CallControl rest_of(const CallControl& control, std::chrono::steady_clock::time_point started) {
  CallControl rest = control;
  if (control.time_limit) {
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // With a limit of 5000 ms and 5200 ms spent the difference is -200 ms, so 1 ms is passed on.
    // The silence limit is copied unchanged.
    rest.time_limit = std::max(*control.time_limit - spent, std::chrono::milliseconds(1));
  }
  return rest;
}

sqlite::SqliteValueView value_view(const SqliteValue& value) {
  using sqlite::SqliteValueView;
  // The cases follow the order of SqliteValue's alternatives; reordering the variant means
  // renumbering them.
  switch (value.index()) {
    case 1: return SqliteValueView::of_integer(std::get<std::int64_t>(value));
    case 2: return SqliteValueView::of_real(std::get<double>(value));
    case 3: return SqliteValueView::of_text(std::get<std::string>(value));
    case 4: return SqliteValueView::of_blob(std::get<Blob>(value).bytes);
    default: return SqliteValueView::null();
  }
}

}  // namespace cv::sqlite_http
