// A server that stops answering, answers out of step or does not hear a
// cancel: every wait ends by the statement's time-out on this side, a cancel
// ends the statement at once, and a session whose server cannot be followed
// any more is lost, once, every later call failing at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "core/engine/job_scope.hpp"
#include "engines/mongodb/session.hpp"
#include "engines/mongodb/session_test_util.hpp"

namespace cv::mongodb {
namespace {

using testing::expect_lost;
using testing::FakeMongo;
using testing::open_ok;
using Clock = std::chrono::steady_clock;

// Runs `call` on a thread of its own: its result, or none when it did not
// end within `bound` (the thread is then left to end when it can, holding
// what `call` holds).
template <class T>
std::optional<T> within(std::chrono::seconds bound, std::function<T()> call) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  std::thread([promise, call = std::move(call)] { promise->set_value(call()); }).detach();
  if (future.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return future.get();
}

using Ran = Result<StatementResult>;

std::function<Ran()> statement(std::shared_ptr<Session> s, std::string text, std::uint32_t timeout_secs) {
  return [s = std::move(s), text = std::move(text), timeout_secs] { return s->execute(text, {}, 10, timeout_secs); };
}

void run_ok(Session& s, std::string_view text) {
  auto r = s.execute(text, {}, 10, 5);
  ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The server stops answering after `fault`, run first; a find with a
// time-out of 2 s then ends with the time-out's own error within
// `bound_secs`, and the statement after it ends within 5 s: its result.
Ran next_after_find_times_out(const std::shared_ptr<Session>& s, const char* fault, double bound_secs) {
  run_ok(*s, fault);
  const Clock::time_point start = Clock::now();
  auto timed_out = within<Ran>(std::chrono::seconds(30), statement(s, "db.orders.find()", 2));
  if (!timed_out) {
    ADD_FAILURE() << "the statement outlived its time-out";
    return std::unexpected(AppError::internal("no result"));
  }
  EXPECT_LT(seconds_since(start), bound_secs);
  EXPECT_FALSE(timed_out->has_value());
  if (!timed_out->has_value()) {
    EXPECT_EQ(timed_out->error().kind, ErrorKind::timeout) << timed_out->error().message;
    EXPECT_EQ(timed_out->error().message, "The statement ran longer than 2 s and was stopped.");
  }
  auto next = within<Ran>(std::chrono::seconds(5), statement(s, "db.orders.count()", 5));
  if (!next) {
    ADD_FAILURE() << "the next statement waited for the one that timed out";
    return std::unexpected(AppError::internal("no result"));
  }
  return std::move(*next);
}

// A statement whose answer never comes ends with the time-out's own error,
// and the session goes on at once: its connection was given back, not held
// until the operating system gives up on it.
TEST(MongoPeerFaults, AStalledAnswerEndsAtTheTimeOutAndTheSessionGoesOn) {
  FakeMongo fake;
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  Ran next = next_after_find_times_out(s, "db.runCommand({ fakeFault: 1, fault: 'stall', command: 'find' })", 2 + 4);
  EXPECT_TRUE(next.has_value()) << next.error().message;
}

// A server that takes every request and answers none: the statement ends
// with its time-out, and the cancel of its server operation gets no answer
// either, so the session is lost and says so at once from then on.
TEST(MongoPeerFaults, ASilentServerEndsTheStatementAtTheTimeOutAndLosesTheSession) {
  FakeMongo fake;
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  Ran next = next_after_find_times_out(s, "db.runCommand({ fakeSilence: 1 })", 2 + 7);
  ASSERT_FALSE(next.has_value());
  expect_lost(next.error(), "The server did not answer the cancel.");
  const Clock::time_point after = Clock::now();
  auto again = s->execute("db.orders.count()", {}, 10, 5);
  ASSERT_FALSE(again.has_value());
  expect_lost(again.error(), "The server did not answer the cancel.");
  EXPECT_LT(seconds_since(after), 0.5);
}

// A cancel ends a statement whose answer does not come at once, whether the
// server hears the cancel and still does not answer, or hears nothing at
// all: the wait is abandoned and the session lost.
TEST(MongoPeerFaults, ACancelEndsAStatementTheServerDoesNotAnswer) {
  struct Case {
    const char* name;
    const char* fault;
    const char* detail;
  };
  const Case cases[] = {
      {"the statement's answer stalls", "db.runCommand({ fakeFault: 1, fault: 'stall', command: 'find' })",
       "The server did not end the statement it was asked to cancel."},
      {"the server falls silent", "db.runCommand({ fakeSilence: 1 })", "The server did not answer the cancel."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMongo fake;
    auto s = open_ok(fake.request());
    ASSERT_TRUE(s);
    run_ok(*s, c.fault);
    auto promise = std::make_shared<std::promise<Ran>>();
    std::future<Ran> running = promise->get_future();
    std::thread([promise, run = statement(s, "db.orders.find()", 0)] { promise->set_value(run()); }).detach();
    const Clock::time_point start = Clock::now();
    // Cancel until the statement has started and is cancelled.
    while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready &&
           seconds_since(start) < 20) {
      auto cancelled = within<bool>(std::chrono::seconds(8), [s] { return s->cancel().has_value(); });
      ASSERT_TRUE(cancelled) << "the cancel did not end";
    }
    ASSERT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the cancel did not end it";
    EXPECT_LT(seconds_since(start), 6);
    Ran result = running.get();
    ASSERT_FALSE(result.has_value());
    expect_lost(result.error(), c.detail);
    const Clock::time_point after = Clock::now();
    auto next = within<Ran>(std::chrono::seconds(5), statement(s, "db.orders.count()", 5));
    ASSERT_TRUE(next);
    ASSERT_FALSE(next->has_value());
    expect_lost(next->error(), c.detail);
    EXPECT_LT(seconds_since(after), 0.5);
  }
}

// A second answer after the first came whole answers nothing: the next
// request is not sent on a connection that is out of step with its server.
TEST(MongoPeerFaults, AnAnswerNoRequestAskedForLosesTheSession) {
  FakeMongo fake;
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  run_ok(*s, "db.orders.insertOne({ _id: 1 })");
  run_ok(*s, "db.runCommand({ fakeFault: 1, fault: 'extra_reply', command: 'count' })");
  auto first = s->execute("db.orders.count()", {}, 10, 5);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  auto next = s->execute("db.orders.insertOne({ _id: 2 })", {}, 10, 5);
  ASSERT_FALSE(next.has_value());
  expect_lost(next.error(), "The server sent a message that answers no request.");
  // The insert never reached the server.
  auto reconnected = open_ok(fake.request());
  ASSERT_TRUE(reconnected);
  auto count = reconnected->execute("db.orders.countDocuments()", {}, 10, 5);
  ASSERT_TRUE(count.has_value()) << count.error().message;
  ASSERT_TRUE(count->page.has_value());
  ASSERT_EQ(count->page->rows.size(), 1u);
  const auto* n = count->page->rows[0].at(0).get_if<Cell::Number>();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->value, "1");
}

// An export whose next batch does not come ends as soon as it is cancelled,
// whether the server stops between its answers or in the middle of one (the
// session is lost then: its connection cannot be followed any more).
TEST(MongoPeerFaults, ACancelEndsAStalledExportAtOnce) {
  struct Case {
    const char* name;
    const char* fault;
    bool loses_session;
  };
  const Case cases[] = {
      {"the next batch never comes", "db.runCommand({ fakeFault: 1, fault: 'stall', command: 'getMore' })", false},
      {"the next batch stops in its middle",
       "db.runCommand({ fakeFault: 1, fault: 'short_frame', command: 'getMore' })", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMongo fake;
    auto s = open_ok(fake.request());
    ASSERT_TRUE(s);
    std::string documents;
    for (int id = 0; id < 300; ++id) documents += (id ? ", { _id: " : "{ _id: ") + std::to_string(id) + " }";
    run_ok(*s, "db.orders.insertMany([" + documents + "])");
    run_ok(*s, c.fault);
    const RowSink sink = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; };
    auto promise = std::make_shared<std::promise<Result<void>>>();
    std::future<Result<void>> running = promise->get_future();
    std::thread([promise, s, sink] { promise->set_value(s->stream_rows("", "db.orders.find()", {}, sink)); })
        .detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(s->cancel().has_value());
    ASSERT_EQ(running.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready)
        << "the export did not end within 1.5 s of the cancel";
    EXPECT_LT(seconds_since(start), 1.5);
    Result<void> result = running.get();
    ASSERT_FALSE(result.has_value());
    auto next = within<Ran>(std::chrono::seconds(5), statement(s, "db.orders.countDocuments()", 5));
    ASSERT_TRUE(next) << "the next statement waited for the export";
    if (c.loses_session) {
      ASSERT_FALSE(next->has_value());
      EXPECT_EQ(next->error().code, "CONNECTION_LOST") << next->error().message;
    } else {
      EXPECT_TRUE(next->has_value()) << next->error().message;
    }
  }
}

// A grid page whose answer does not come ends as soon as the grid's cancel
// comes, as cancelled, and the next statement runs.
TEST(MongoPeerFaults, ACancelEndsAStalledGridPageAtOnce) {
  FakeMongo fake;
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  run_ok(*s, "db.orders.insertMany([{ _id: 1 }, { _id: 2 }])");
  run_ok(*s, "db.runCommand({ fakeFault: 1, fault: 'stall', command: 'find' })");
  auto promise = std::make_shared<std::promise<Result<ResultPage>>>();
  std::future<Result<ResultPage>> running = promise->get_future();
  std::thread([promise, s] {
    promise->set_value(s->query_page("", "db.orders.find()", {}, CellLimits{}));
  }).detach();
  ASSERT_EQ(running.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(s->cancel_for(kNoJob).has_value());
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_LT(seconds_since(start), 1.5) << "the page waited on past the cancel";
  Result<ResultPage> page = running.get();
  ASSERT_FALSE(page.has_value()) << "the stalled page answered";
  EXPECT_EQ(page.error().kind, ErrorKind::cancelled) << page.error().message;
  EXPECT_EQ(page.error().message, "The statement was cancelled.");
  auto next = within<Ran>(std::chrono::seconds(5), statement(s, "db.orders.countDocuments()", 5));
  ASSERT_TRUE(next) << "the next statement waited for the page";
  EXPECT_TRUE(next->has_value()) << next->error().message;
}

// One job's cancel ends that job's page at once, while a grid page and an
// editor statement whose answers come later run to their end.
TEST(MongoPeerFaults, AJobsCancelEndsThatJobsPageAndNoOtherWork) {
  FakeMongo fake;
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  run_ok(*s, "db.orders.insertMany([{ _id: 1 }, { _id: 2 }])");
  run_ok(*s, "db.runCommand({ fakeFault: 1, fault: 'stall', command: 'find' })");
  run_ok(*s, "db.runCommand({ fakeFault: 1, fault: 'delay', seconds: 2, command: 'aggregate' })");
  run_ok(*s, "db.runCommand({ fakeFault: 1, fault: 'delay', seconds: 2, command: 'distinct' })");
  const JobId job = new_job_id();
  const auto page_on_thread = [s](JobId for_job, std::string text) {
    auto promise = std::make_shared<std::promise<Result<ResultPage>>>();
    std::future<Result<ResultPage>> future = promise->get_future();
    std::thread([promise, s, for_job, text = std::move(text)] {
      const JobScope scope(for_job);
      promise->set_value(s->query_page("", text, {}, CellLimits{}));
    }).detach();
    return future;
  };
  std::future<Result<ResultPage>> jobs_page = page_on_thread(job, "db.orders.find()");
  std::future<Result<ResultPage>> grid_page = page_on_thread(kNoJob, "db.orders.aggregate([])");
  auto editor = std::async(std::launch::async, statement(s, "db.orders.distinct('_id')", 10));
  ASSERT_EQ(jobs_page.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  ASSERT_EQ(grid_page.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_EQ(editor.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(s->cancel_for(job).has_value());
  ASSERT_EQ(jobs_page.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_LT(seconds_since(start), 1.5) << "the job's page waited on past the cancel";
  Result<ResultPage> stopped = jobs_page.get();
  ASSERT_FALSE(stopped.has_value()) << "the stalled page answered";
  EXPECT_EQ(stopped.error().kind, ErrorKind::cancelled) << stopped.error().message;

  ASSERT_EQ(grid_page.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Result<ResultPage> grid = grid_page.get();
  ASSERT_TRUE(grid.has_value()) << "the grid's page: " << grid.error().message;
  EXPECT_EQ(grid->rows.size(), 2u);
  Ran ran = editor.get();
  EXPECT_TRUE(ran.has_value()) << "the editor's statement: " << ran.error().message;
}

// The calls that carry no time-out of their own (the object tree, a grid
// page, an export) give each wait on a server that stops answering the
// connect time-out and a few seconds; a page of a statement keeps to the
// statement's time-out. The session goes on after each.
TEST(MongoPeerFaults, CallsWithoutATimeoutEndOnAStalledAnswer) {
  FakeMongo fake;
  ConnectRequest request = fake.request();
  request.config.connect_timeout_secs = 1;
  auto s = open_ok(request);
  ASSERT_TRUE(s);
  std::string docs;
  for (int i = 0; i < 150; ++i) docs += (i ? ", " : "") + std::string("{ _id: ") + std::to_string(i) + " }";
  run_ok(*s, "db.orders.insertMany([" + docs + "])");
  const auto no_rows = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; };
  struct Case {
    const char* name;
    const char* stalled;  // the command whose answer never comes
    std::function<Result<void>()> call;
    const char* message;
  };
  const Case cases[] = {
      {"object tree", "listCollections",
       [s]() -> Result<void> {
         CV_TRY(s->list_children(ObjectRef{ObjectKind::database, "app", std::nullopt, "app", std::nullopt}));
         return {};
       },
       "The server did not answer for 4 s."},
      {"grid page", "find",
       [s]() -> Result<void> {
         CV_TRY(s->query_page("app", "db.orders.find()", {}, CellLimits{}));
         return {};
       },
       "The server did not answer for 4 s."},
      {"export", "find", [s, no_rows]() -> Result<void> { return s->stream_rows("app", "db.orders.find()", {}, no_rows); },
       "The server did not answer for 4 s."},
      // Read on the export's own batch-reading thread.
      {"export's next batch", "getMore",
       [s, no_rows]() -> Result<void> { return s->stream_rows("app", "db.orders.find()", {}, no_rows); },
       "The server did not answer for 4 s."},
      {"next page of a statement", "getMore",
       [s]() -> Result<void> {
         CV_TRY(s->fetch_more(100));
         return {};
       },
       "The statement ran longer than 2 s and was stopped."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_ok(*s, std::string("db.runCommand({ fakeFault: 1, fault: 'stall', command: '") + c.stalled + "' })");
    if (std::string_view(c.name) == "next page of a statement") {
      // Setting the fault is a statement too: it would close this result.
      auto first = s->execute("db.orders.find().batchSize(20)", {}, 10, 2);
      ASSERT_TRUE(first.has_value()) << first.error().message;
      ASSERT_TRUE(first->has_more);
    }
    const Clock::time_point start = Clock::now();
    auto ended = within<Result<void>>(std::chrono::seconds(30), c.call);
    ASSERT_TRUE(ended) << "still waiting";
    EXPECT_LT(seconds_since(start), 7);
    ASSERT_FALSE(ended->has_value());
    EXPECT_EQ(ended->error().kind, ErrorKind::timeout) << ended->error().message;
    EXPECT_EQ(ended->error().message, c.message);
    auto next = within<Ran>(std::chrono::seconds(5), statement(s, "db.orders.countDocuments()", 5));
    ASSERT_TRUE(next) << "the session did not go on";
    EXPECT_TRUE(next->has_value()) << next->error().message;
  }
}

}  // namespace
}  // namespace cv::mongodb
