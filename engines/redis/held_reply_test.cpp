// A command whose bytes reach the server and whose reply is then held on
// the way back: at the time-out, at a cancel or when the link goes. Redis
// runs what it received and cannot undo it, so a write is told as possibly
// run (running it again as told would apply it twice) and a read as having
// changed nothing; neither is told as stopped. The server's own values say
// what ran.
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/cell.hpp"
#include "core/engine/cancel_wait.hpp"
#include "core/testing/latency_proxy.hpp"
#include "engines/redis/redis_test_env.hpp"
#include "engines/redis/session.hpp"

namespace cv::redis {
namespace {

using namespace std::chrono_literals;

enum class Ends : std::uint8_t { timed_out, cancelled, lost };

struct HeldCase {
  const char* name;
  const char* command;
  const char* key;    // what the command sends (the proxy holds its reply)
  const char* judge;  // read on the server afterwards
  const char* ran;    // the judge's answer afterwards: what the command left, or a read's nothing
  Ends ends;
  bool writes;
};

const HeldCase kHeld[] = {
    {"INCR at the time-out", "INCR cv:held:ctr", "cv:held:ctr", "GET cv:held:ctr", "1",
     Ends::timed_out, true},
    {"LPUSH at the time-out", "LPUSH cv:held:l1 x", "cv:held:l1", "LLEN cv:held:l1", "1",
     Ends::timed_out, true},
    {"INCR cancelled", "INCR cv:held:c2", "cv:held:c2", "GET cv:held:c2", "1", Ends::cancelled,
     true},
    {"LPUSH cancelled", "LPUSH cv:held:l2 x", "cv:held:l2", "LLEN cv:held:l2", "1", Ends::cancelled,
     true},
    {"SET, the link lost", "SET cv:held:s v", "cv:held:s", "GET cv:held:s", "v", Ends::lost, true},
    {"GET at the time-out", "GET cv:held:r1", "cv:held:r1", "EXISTS cv:held:r1", "0",
     Ends::timed_out, false},
    {"GET cancelled", "GET cv:held:r2", "cv:held:r2", "EXISTS cv:held:r2", "0", Ends::cancelled,
     false},
};

std::string first_cell(const Result<StatementResult>& result) {
  if (!result) return "(error) " + result.error().message;
  if (!result->page || result->page->rows.empty() || result->page->rows[0].empty()) return "(none)";
  return cell_display_text(result->page->rows[0][0]).value_or("NULL");
}

class RedisHeldReply : public ::testing::Test {
 protected:
  void SetUp() override {
    CV_REQUIRE_REDIS();
    ASSERT_TRUE(linked_.start(0ms));
    auto direct = RedisSession::open(linked_.direct());
    ASSERT_TRUE(direct) << direct.error().message;
    direct_ = std::move(*direct);
    const ConnectRequest request = linked_.through_link();
    auto session = RedisSession::open(request);
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
  }
  void TearDown() override {
    if (session_) (void)session_->close();
    if (direct_) (void)direct_->close();
    session_.reset();
    direct_.reset();
    linked_.stop();
  }

  // Waits until the server shows what `c` does, then ends its wait as `c`
  // says; false if the command never reached the server.
  bool end_once_ran(const HeldCase& c) {
    const std::string want = c.ran;
    if (c.writes) {
      for (int i = 0; i < 500 && first_cell(direct_->execute(c.judge, {}, 10, 5)) != want; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      if (first_cell(direct_->execute(c.judge, {}, 10, 5)) != want) return false;
    } else {
      // A read leaves nothing to see: it has crossed the loopback link by then.
      std::this_thread::sleep_for(300ms);
    }
    if (c.ends == Ends::cancelled) return session_->cancel().has_value();
    if (c.ends == Ends::lost) {
      // The server closes the editor's connection, and the close passes.
      auto killed = direct_->execute("CLIENT KILL TYPE normal SKIPME yes", {}, 10, 5);
      return killed.has_value();
    }
    return true;
  }

  testing::LinkedServer linked_;
  std::shared_ptr<RedisSession> direct_;
  std::shared_ptr<RedisSession> session_;
};

TEST_F(RedisHeldReply, ACommandSentWhoseReplyIsHeldSaysWhetherItMayHaveRun) {
  for (const HeldCase& c : kHeld) {
    SCOPED_TRACE(c.name);
    // The editor is open, so the held connection is the command's own.
    ASSERT_TRUE(session_->execute("PING", {}, 10, 5));
    linked_.link->trickle_when_sent(c.key, 0ms, false, c.ends == Ends::lost);
    const std::uint32_t timeout = c.ends == Ends::timed_out ? 2 : 0;
    auto running = std::async(std::launch::async,
                              [&] { return session_->execute(c.command, {}, 10, timeout); });
    ASSERT_TRUE(end_once_ran(c)) << "the command did not reach the server";
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    const Result<StatementResult> ended = running.get();
    ASSERT_FALSE(ended) << "answered " << first_cell(ended);
    const AppError& error = ended.error();
    const std::string action = error.action.value_or("");
    EXPECT_EQ(error.message.find("stopped"), std::string::npos) << error.message;
    if (c.writes) {
      // Running a write again as told would apply it twice.
      EXPECT_EQ(action.find("Try again"), std::string::npos) << action;
      EXPECT_EQ(action.find("Run the command again"), std::string::npos) << action;
      EXPECT_NE(error.message.find("it may have run on the server"), std::string::npos)
          << error.message;
      EXPECT_NE(action.find("to see whether it ran"), std::string::npos) << action;
    } else {
      EXPECT_NE(error.message.find("nothing that changes data ran"), std::string::npos)
          << error.message;
    }
    if (c.ends == Ends::timed_out) {
      EXPECT_EQ(error.kind, ErrorKind::timeout) << error.message;
    }
    // What the server holds: the write ran once, the read changed nothing.
    EXPECT_EQ(first_cell(direct_->execute(c.judge, {}, 10, 5)), c.ran);
  }
  // The editor opens a new connection and runs the next command.
  auto next = session_->execute("INCR cv:held:ctr", {}, 10, 5);
  EXPECT_EQ(first_cell(next), "2");
}

}  // namespace
}  // namespace cv::redis
