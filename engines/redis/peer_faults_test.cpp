// A peer that breaks the protocol, against the scripted fake: replies nobody
// asked for (at once, later, or as a push), a transaction answered with the
// wrong count, replies cut short with the socket open or closed, and a server
// that stops answering. No answer shifts to a later command; a connection out
// of step is reported lost, and the next command runs on a new one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/testing/peer_faults.hpp"
#include "engines/redis/redis_test_env.hpp"
#include "engines/redis/session.hpp"

namespace cv::redis {
namespace {

using namespace std::chrono_literals;
using testing::fake_connect_script;
using testing::FakeRedis;
using testing::request_for;

std::string first_cell(const StatementResult& result) {
  if (!result.page || result.page->rows.empty() || result.page->rows[0].empty()) return "(none)";
  return cell_display_text(result.page->rows[0][0]).value_or("NULL");
}

// How the faulty command ends.
enum class Ends : std::uint8_t { answered_then_lost, lost, timed_out, timed_out_lost, cancelled_lost };

struct FaultCase {
  const char* name;
  const char* command;
  const char* script;  // the fake's entry for `command`
  Ends ends;
  std::uint32_t timeout_secs = 5;
  bool next_runs = true;  // false: the server stays hung
};

const FaultCase kFaults[] = {
    {"a second reply in the same write", "DEL k", R"("DEL k": ":1\r\n:1\r\n")", Ends::lost},
    {"a reply sent later", "DEL k", R"("DEL k": {"raw": ":1\r\n", "later": ":1\r\n", "later_delay": 0.3})",
     Ends::answered_then_lost},
    {"a push as the answer", "GET k", R"("GET k": ">2\r\n+invalidate\r\n+k\r\n")", Ends::lost},
    {"a push before the answer", "GET k", R"("GET k": ">2\r\n+invalidate\r\n+k\r\n$2\r\nok\r\n")", Ends::lost},
    {"a reply cut short, then closed", "GET k", R"("GET k": {"raw": "$10\r\nabc", "close": true})", Ends::lost},
    {"a reply cut short, the socket open", "GET k", R"("GET k": "$10\r\nabc")", Ends::timed_out, 1},
    {"a connection that stops answering", "GET k", R"("GET k": {"raw": "", "stall": "connection"})",
     Ends::timed_out, 1},
    {"a server that stops answering", "GET k", R"("GET k": {"raw": "", "stall": "server"})", Ends::timed_out_lost, 1,
     false},
    {"a server that stops answering, cancelled", "GET k", R"("GET k": {"raw": "", "stall": "server"})",
     Ends::cancelled_lost, 0, false},
};

// The lost connection with the editor's own next step: the next command
// opens a new connection by itself. A write that was sent may have run, so
// its words say so and send the user to the data first.
::testing::AssertionResult reports_lost_and_reopens(const AppError& error,
                                                    bool sent_write = false) {
  // A read that was sent changed nothing, whatever became of it; one never
  // sent is told only as the loss.
  const bool unsent = error.code && *error.code == kConnectionLostUnsentCode;
  const std::string_view message = sent_write ? "The connection to the server was lost after the "
                                                "command was sent. Redis cannot stop a command it "
                                                "has received: it may have run on the server."
                                   : unsent   ? "The connection to the server was lost."
                                              : "The connection to the server was lost after the "
                                                "command was sent. The command only reads, so "
                                                "nothing that changes data ran.";
  const bool action_fits =
      sent_write ? error.action.value_or("").starts_with("Read the keys the command writes")
                 : error.action == kReopensAction;
  if (!is_connection_lost(error) || error.kind != ErrorKind::network || error.message != message ||
      !action_fits || error.detail.value_or("").empty()) {
    return ::testing::AssertionFailure() << "not a lost connection that reopens: " << error.message << " (code "
                                         << error.code.value_or("none") << ", action " << error.action.value_or("none") << ")";
  }
  return ::testing::AssertionSuccess();
}

// One case; its assertions end only this case.
void check_fault(const FaultCase& c) {
  FakeRedis fake(fake_connect_script(std::string(c.script) + R"(, "GET good": "$2\r\nok\r\n")"));
  ConnectRequest request = request_for(fake.port());
  // A wait bounded by the connect time-out instead of the command's would show.
  request.config.connect_timeout_secs = 30;
  auto opened = RedisSession::open(request);
  ASSERT_TRUE(opened) << opened.error().message;
  RedisSession& session = **opened;

  auto [faulty, took] = cv::testing::timed_call([&] { return session.execute(c.command, {}, 10, c.timeout_secs); },
                                                c.ends == Ends::cancelled_lost ? 300ms : 0ms,
                                                [&] { EXPECT_TRUE(session.cancel()); });
  // The time-out, then a stop that gets no answer is given up within a few
  // seconds.
  EXPECT_LT(took, std::chrono::seconds(c.timeout_secs) + 4s);
  switch (c.ends) {
    case Ends::answered_then_lost: {
      ASSERT_TRUE(faulty) << faulty.error().message;
      EXPECT_EQ(faulty->affected_rows, 1u);
      std::this_thread::sleep_for(600ms);
      auto next = session.execute("GET good", {}, 10, 5);
      ASSERT_FALSE(next) << "the unasked reply became GET's answer: " << first_cell(*next);
      EXPECT_TRUE(reports_lost_and_reopens(next.error()));
      break;
    }
    case Ends::lost:
      ASSERT_FALSE(faulty) << "answered " << first_cell(*faulty);
      EXPECT_TRUE(reports_lost_and_reopens(faulty.error(), command_writes(c.command)));
      break;
    case Ends::cancelled_lost:
      // The user's cancel is told as a cancel, and that the connection went
      // with it.
      ASSERT_FALSE(faulty) << "answered " << first_cell(*faulty);
      EXPECT_EQ(faulty.error().kind, ErrorKind::cancelled) << faulty.error().message;
      EXPECT_EQ(faulty.error().message,
                "The command was cancelled; the server did not answer the request to stop it, so "
                "the connection to "
                "it was closed. The command only reads, so nothing that changes data ran.");
      EXPECT_TRUE(is_connection_lost(faulty.error())) << faulty.error().code.value_or("no code");
      EXPECT_EQ(faulty.error().action, kReopensAction);
      break;
    case Ends::timed_out:
      ASSERT_FALSE(faulty);
      EXPECT_EQ(faulty.error().kind, ErrorKind::timeout) << faulty.error().message;
      break;
    case Ends::timed_out_lost:
      // Nobody asked to stop anything: the time-out is told as the time-out,
      // and that the connection went with it.
      ASSERT_FALSE(faulty) << "answered " << first_cell(*faulty);
      EXPECT_EQ(faulty.error().kind, ErrorKind::timeout);
      EXPECT_EQ(
          faulty.error().message,
          fmt::format(
              "The server did not answer the command within the statement timeout of {} s, nor the "
              "request to stop it, so the connection to the server was closed. The command only "
              "reads, "
              "so nothing that changes data ran.",
              c.timeout_secs));
      EXPECT_TRUE(is_connection_lost(faulty.error())) << faulty.error().code.value_or("no code");
      EXPECT_EQ(faulty.error().action, kReopensAction);
      break;
  }
  if (!c.next_runs) return;
  auto good = session.execute("GET good", {}, 10, 5);
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(first_cell(*good), "ok");
}

TEST(RedisPeerFaults, NoAnswerShiftsToTheNextCommand) {
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.name);
    check_fault(c);
  }
}

// EXEC answers every queued command once; a reply of another count fits no
// request and ends the connection.
TEST(RedisPeerFaults, ATransactionAnsweredWithTheWrongCountIsRefused) {
  FakeRedis fake(R"({"MULTI": "+OK\r\n", "SET a 1": "+QUEUED\r\n", "SET b 2": "+QUEUED\r\n",
                     "EXEC": "*1\r\n+OK\r\n", "PING": "+PONG\r\n"})");
  auto settings = build_redis_client(request_for(fake.port()));
  ASSERT_TRUE(settings) << settings.error().message;
  auto connection = Connection::open(*settings);
  ASSERT_TRUE(connection) << connection.error().description;
  auto replies = (*connection)->pipeline({{"SET", "a", "1"}, {"SET", "b", "2"}}, Clock::now() + 5s, true);
  ASSERT_FALSE(replies) << replies->size() << " replies";
  EXPECT_EQ(replies.error().type, Failure::Type::protocol);
  EXPECT_EQ(replies.error().description, "The server answered 2 commands of a transaction with 1 replies.");
  EXPECT_TRUE((*connection)->broken());
}

}  // namespace
}  // namespace cv::redis
