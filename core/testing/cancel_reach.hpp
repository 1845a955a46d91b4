// For engine tests: what one cancel stops on a session where four callers
// run side by side — the editor's statement, a grid page, and the exports of
// two jobs. Each case names the cancel and the callers it must stop: those
// end at once as cancelled, the others run to their end (and are checked to
// be still running when the cancel comes, so that the case proves
// something), and the session runs the next statement.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "core/engine/engine.hpp"
#include "core/engine/job_scope.hpp"

namespace cv::testing {

// The texts the callers run: a long one (tens of seconds, so that a cancel
// that misses shows without hanging the test) and one that ends by itself
// after a second or more.
struct ReachTexts {
  std::string long_statement;
  std::string finite_statement;
  std::string long_read;  // a page or an export
  std::string finite_read;
  // The database a page or an export names.
  std::string database;
};

enum class Caller : std::uint8_t { editor, grid, job, other_job };
inline constexpr std::array<const char*, 4> kCallerNames = {"the editor's statement", "the grid's page",
                                                           "the job's export", "another job's export"};

struct ReachCase {
  const char* name;
  // Who cancels: nullopt is the whole session's cancel; a job's id is
  // filled in for Caller::job.
  std::optional<Caller> cancels;
  std::array<bool, 4> stops;
};

inline constexpr ReachCase kReachCases[] = {
    {"a job's cancel", Caller::job, {false, false, true, false}},
    {"the editor's and the grid's cancel", Caller::editor, {true, true, false, false}},
    {"the session's cancel", std::nullopt, {true, true, true, true}},
};

inline void check_cancel_reach(EngineSession& session, const ReachTexts& texts, const ReachCase& c) {
  using Clock = std::chrono::steady_clock;
  SCOPED_TRACE(c.name);
  const JobId job = new_job_id();
  const JobId other_job = new_job_id();
  const auto text_for = [&](Caller caller, bool statement) -> const std::string& {
    const bool stopped = c.stops[static_cast<std::size_t>(caller)];
    if (statement) return stopped ? texts.long_statement : texts.finite_statement;
    return stopped ? texts.long_read : texts.finite_read;
  };
  struct Ended {
    std::optional<AppError> error;
    Clock::time_point at;
  };
  const auto ended = [](auto result) {
    return Ended{result ? std::nullopt : std::optional<AppError>(result.error()), Clock::now()};
  };
  const auto exporting = [&](JobId id, const std::string& sql) {
    return std::async(std::launch::async, [&session, &texts, &ended, id, sql] {
      const JobScope scope(id);
      return ended(session.stream_rows(texts.database, sql, {},
                                       [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> {
                                         return {};
                                       }));
    });
  };
  std::array<std::future<Ended>, 4> running = {
      std::async(std::launch::async,
                 [&, sql = text_for(Caller::editor, true)] { return ended(session.execute(sql, {}, 10, 0)); }),
      std::async(std::launch::async,
                 [&, sql = text_for(Caller::grid, false)] {
                   return ended(session.query_page(texts.database, sql, {}, CellLimits{}));
                 }),
      exporting(job, text_for(Caller::job, false)),
      exporting(other_job, text_for(Caller::other_job, false)),
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  for (std::size_t i = 0; i < running.size(); ++i) {
    EXPECT_EQ(running[i].wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << kCallerNames[i] << " ended before the cancel: the case proves nothing";
  }
  const Clock::time_point cancelled_at = Clock::now();
  if (!c.cancels) {
    EXPECT_TRUE(session.cancel());
  } else {
    EXPECT_TRUE(session.cancel_for(*c.cancels == Caller::job ? job : kNoJob));
  }
  for (std::size_t i = 0; i < running.size(); ++i) {
    SCOPED_TRACE(kCallerNames[i]);
    const Ended end = running[i].get();
    if (c.stops[i]) {
      ASSERT_TRUE(end.error) << "ran to its end past the cancel";
      EXPECT_EQ(end.error->kind, ErrorKind::cancelled) << end.error->message;
      EXPECT_LT(end.at - cancelled_at, std::chrono::milliseconds(2500)) << "ran on past the cancel";
    } else {
      EXPECT_FALSE(end.error) << "stopped by a cancel that does not name it: " << end.error->message;
    }
  }
  auto next = session.execute(texts.finite_statement, {}, 10, 0);
  EXPECT_TRUE(next) << "the next statement: " << next.error().message;
}

}  // namespace cv::testing
