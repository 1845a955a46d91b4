// A server that breaks the protocol: replies nobody asked for, tokens out of
// place, packets cut short with the socket open or closed, and a server that
// stops answering. The statement ends within its time-out plus a few seconds,
// a connection out of step is given up as lost, and the next statement shows
// its own result on a new connection.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <span>
#include <thread>

#include "core/testing/peer_faults.hpp"
#include "engines/sqlserver/fake_server.hpp"
#include "engines/sqlserver/session.hpp"

namespace cv::sqlserver {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::script_entry;

constexpr std::string_view kNext = "SELECT n FROM numbers(2)";

std::string text_of(const Cell& cell) { return cell_display_text(cell).value_or("NULL"); }

std::vector<std::string> first_column(const StatementResult& result) {
  std::vector<std::string> out;
  if (!result.page) return out;
  for (const CellRow& row : result.page->rows) out.push_back(text_of(row.at(0)));
  return out;
}

// The request of a session whose connect time-out is long: a wait bounded by
// it instead of by the statement's own time-out would show.
ConnectRequest patient_request(const FakeServer& fake) {
  ConnectRequest request = fake.request();
  request.config.connect_timeout_secs = 30;
  return request;
}

// How the faulty statement ends.
enum class Ends : std::uint8_t { answered_then_lost, lost, timed_out, cancelled };

struct FaultCase {
  const char* name;
  const char* sql;
  const char* reply;  // the fake's reply to `sql`
  Ends ends;
  std::uint32_t timeout_secs = 0;
};

const FaultCase kFaults[] = {
    {"an unasked reply in the same write", "SELECT fault",
     R"({"columns": [["n", "int"]], "rows": [[1]], "unasked": {"columns": [["n", "int"]], "rows": [[99]]}})",
     Ends::lost},
    {"an unasked reply after the reply", "SELECT fault",
     R"({"columns": [["n", "int"]], "rows": [[1]], "unasked": {"columns": [["n", "int"]], "rows": [[99]]},
         "unasked_delay": 0.3})",
     Ends::answered_then_lost},
    {"an unasked reply after row counts", "UPDATE t SET a = 2", R"({"count": 1, "unasked": {"count": 5}})",
     Ends::lost},
    {"a closing DONE among the rows", "SELECT fault",
     R"({"columns": [["n", "int"]], "rows": [[1], [2], [3]], "final_after": 1})", Ends::lost},
    {"a login acknowledgement in a statement's reply", "SELECT fault",
     R"({"columns": [["n", "int"]], "rows": [[1]], "login_ack": true})", Ends::lost},
    {"a packet cut short, then closed", "SELECT fault",
     R"({"columns": [["n", "int"]], "rows": [[1]], "cut": "closed"})", Ends::lost},
    {"a packet cut short, the socket open", "SELECT fault",
     R"({"columns": [["n", "int"]], "rows": [[1]], "cut": "open"})", Ends::timed_out, 1},
    {"a server that stops answering", "SELECT fault", R"({"stall": true})", Ends::timed_out, 1},
    {"a server that stops answering, cancelled", "SELECT fault", R"({"stall": true})", Ends::cancelled},
};

// One case; its assertions end only this case.
void check_fault(const FaultCase& c) {
  FakeServer fake({}, "{" + script_entry(c.sql, c.reply) + "}");
  auto opened = SqlServerSession::open(patient_request(fake));
  ASSERT_TRUE(opened) << opened.error().message;
  SqlServerSession& session = **opened;

  auto [faulty, took] = cv::testing::timed_call([&] { return session.execute(c.sql, {}, 10, c.timeout_secs); },
                                                c.ends == Ends::cancelled ? 300ms : 0ms,
                                                [&] { EXPECT_TRUE(session.cancel()); });
  EXPECT_LT(took, std::chrono::seconds(c.timeout_secs) + 3s);
  switch (c.ends) {
    case Ends::answered_then_lost: {
      ASSERT_TRUE(faulty) << faulty.error().message;
      EXPECT_EQ(first_column(*faulty), (std::vector<std::string>{"1"}));
      std::this_thread::sleep_for(600ms);
      auto next = session.execute(kNext, {}, 10, 5);
      ASSERT_FALSE(next) << "the unasked rows became the next result";
      EXPECT_TRUE(cv::testing::reports_connection_lost(next.error()));
      break;
    }
    case Ends::lost:
      ASSERT_FALSE(faulty);
      EXPECT_TRUE(cv::testing::reports_connection_lost(faulty.error()));
      break;
    case Ends::timed_out:
      ASSERT_FALSE(faulty);
      EXPECT_EQ(faulty.error().kind, ErrorKind::timeout) << faulty.error().message;
      break;
    case Ends::cancelled:
      ASSERT_FALSE(faulty);
      EXPECT_EQ(faulty.error().kind, ErrorKind::cancelled) << faulty.error().message;
      break;
  }

  // The next statement shows its own rows, on a connection of its own; an
  // Attention nobody answers is given up within a few seconds.
  const auto next_start = Clock::now();
  auto after = session.execute(kNext, {}, 10, 5);
  EXPECT_LT(Clock::now() - next_start, 7s);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(first_column(*after), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(after->notices, (std::vector<std::string>{std::string(kReopened)}));
  EXPECT_EQ(fake.count("login"), 2u);
  session.close();
}

TEST(SqlServerPeerFaults, AFaultyReplyNeverBecomesTheNextStatementsResult) {
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.name);
    check_fault(c);
  }
}

// A connection of the pool that got a reply nobody asked for is not handed
// out again: the next catalog query sees its own rows.
TEST(SqlServerPeerFaults, APooledConnectionOutOfStepIsNotReused) {
  FakeServer fake({}, "{" +
                          script_entry("SELECT fault", R"({"columns": [["n", "int"]], "rows": [[1]],
                              "unasked": {"columns": [["n", "int"]], "rows": [[99]]}})") +
                          "}");
  auto opened = SqlServerSession::open(fake.request());
  ASSERT_TRUE(opened) << opened.error().message;
  SqlServerSession& session = **opened;
  auto faulty = session.catalog_rows("", "SELECT fault");
  ASSERT_FALSE(faulty);
  EXPECT_EQ(faulty.error().message, "The server sent data no request asked for.");
  auto next = session.catalog_rows("", std::string(kNext));
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_EQ(next->size(), 2u);
  EXPECT_EQ((*next)[0][0], "1");
  EXPECT_EQ((*next)[1][0], "2");
}

// Calls without a statement time-out (catalogue queries, grid pages,
// exports, edits) run on pooled or edit connections: against a server that
// stops answering they end as timed out a few seconds past the connect
// time-out, and the connection given up is not handed out again.
TEST(SqlServerPeerFaults, PooledCallsGiveUpOnAServerThatStopsAnswering) {
  FakeServer fake({}, "{" + script_entry("SELECT fault", R"({"stall": true})") + "," +
                          script_entry("UPDATE t SET a = 1", R"({"stall": true})") + "}");
  ConnectRequest request = fake.request();
  request.config.connect_timeout_secs = 1;
  auto opened = SqlServerSession::open(request);
  ASSERT_TRUE(opened) << opened.error().message;
  SqlServerSession& session = **opened;
  const auto no_rows = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; };
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
  };
  const Case cases[] = {
      {"catalogue query", [&]() -> Result<void> {
         CV_TRY(session.catalog_rows("", "SELECT fault"));
         return {};
       }},
      {"grid page", [&]() -> Result<void> {
         CV_TRY(session.query_page("", "SELECT fault", {}, CellLimits{}));
         return {};
       }},
      {"export", [&]() -> Result<void> {
         CV_TRY(session.stream_rows("", "SELECT fault", {}, no_rows));
         return {};
       }},
      {"edit", [&]() -> Result<void> {
         return session.apply_changes("", planned_source({PlannedStatement{"UPDATE t SET a = 1", {}, 1}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [result, took] = cv::testing::timed_call(c.call, 0ms, [] {});
    EXPECT_LT(took, 7s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::timeout) << result.error().message;
  }
  auto next = session.catalog_rows("", std::string(kNext));
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_EQ(next->size(), 2u);
  EXPECT_EQ((*next)[1][0], "2");
}

}  // namespace
}  // namespace cv::sqlserver

namespace cv::sqlserver {
namespace {

// An export or a grid page whose server stops in the middle of the rows
// ends when it is cancelled, not when the server speaks again; its
// connection is not pooled.
TEST(SqlServerPeerFaults, ACancelEndsAStalledExportOrPageAtOnce) {
  const RowSink sink = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; };
  struct Case {
    const char* name;
    std::function<Result<void>(SqlServerSession&)> read;
  };
  const Case cases[] = {
      {"an export", [&](SqlServerSession& s) -> Result<void> {
         CV_TRY(s.stream_rows("", "SELECT fault", {}, sink));
         return {};
       }},
      {"a grid page", [](SqlServerSession& s) -> Result<void> {
         CV_TRY(s.query_page("", "SELECT fault", {}, CellLimits{}));
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake({}, "{" +
                            script_entry("SELECT fault", R"({"columns": [["n", "int"]], "rows": [[1], [2], [3]],
                                "cut": "open"})") +
                            "}");
    auto opened = SqlServerSession::open(patient_request(fake));
    ASSERT_TRUE(opened) << opened.error().message;
    SqlServerSession& session = **opened;
    const std::size_t logins = fake.count("login");
    auto running = std::async(std::launch::async, [&] { return c.read(session); });
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(session.cancel());
    // Without the cancel reaching it the read waits for ever: the fake's
    // end stops it then, so the test fails instead of hanging.
    const bool ended = running.wait_for(1500ms) == std::future_status::ready;
    if (!ended) fake.stop();
    auto streamed = running.get();
    EXPECT_TRUE(ended) << "the read did not end within 1.5 s of the cancel";
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().kind, ErrorKind::cancelled) << streamed.error().message;
    if (!ended) continue;

    auto next = session.catalog_rows("", std::string(kNext));
    ASSERT_TRUE(next) << next.error().message;
    ASSERT_EQ(next->size(), 2u);
    EXPECT_EQ((*next)[1][0], "2");
    EXPECT_EQ(fake.count("login"), logins + 2) << "the stalled connection went back to the pool";
    session.close();
  }
}

}  // namespace
}  // namespace cv::sqlserver
